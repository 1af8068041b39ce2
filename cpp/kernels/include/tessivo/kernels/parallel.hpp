// Parallel loops over a small process-wide thread pool.
#pragma once

#include <cstddef>
#include <functional>

namespace tessivo::kernels {

// Number of threads parallel_for uses (the caller included): the CPUs the process
// may run on, capped by the environment variable TESSIVO_NUM_THREADS when set.
std::size_t parallel_threads();

// Runs body(begin, end) over disjoint chunks covering [0, n), on the pool and the
// calling thread, and returns when all chunks are done. Calls made from inside a
// pool worker run serially, so kernels may nest freely. The first exception thrown
// by a chunk is rethrown in the caller after every chunk has finished.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body,
                  std::size_t min_chunk = 1);

}  // namespace tessivo::kernels
