// Parallel loops over one process-wide thread pool.
//
// The pool lives in its own shared library (libtessivo_parallel, installed in the
// package directory), so every extension module of the process uses the same
// pool and the same thread budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>

#define TESSIVO_PARALLEL_API __attribute__((visibility("default")))

namespace tessivo::kernels {

// A thread count as TESSIVO_NUM_THREADS gives it: decimal digits only, at least 1;
// 0 for anything else.
inline std::size_t parse_thread_count(const char* text) {
  if (!text || !*text) return 0;
  std::size_t n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || n > std::numeric_limits<std::size_t>::max() / 10 - 1) return 0;
    n = n * 10 + static_cast<std::size_t>(*c - '0');
  }
  return n;
}

// The thread budget: the number of threads parallel_for uses (the caller
// included). Set by the environment variable TESSIVO_NUM_THREADS (a positive
// integer) when the process first asks, else the CPUs the process may run on.
TESSIVO_PARALLEL_API std::size_t parallel_threads();

// Sets the thread budget (n >= 1; 0 is taken as 1). The pool keeps at most n - 1
// workers: it starts them when a loop needs them and stops the surplus here,
// after their current chunk.
TESSIVO_PARALLEL_API void set_parallel_threads(std::size_t n);

// Runs body(begin, end) over disjoint chunks covering [0, n), on the pool and the
// calling thread, and returns when all chunks are done. Calls made from inside a
// pool worker run serially, so kernels may nest freely. The first exception thrown
// by a chunk is rethrown in the caller after every chunk has finished.
// When the calling thread's stop flag (StopScope) is raised, chunks not yet begun
// are skipped and the loop throws Interrupted once the running ones are done.
TESSIVO_PARALLEL_API void parallel_for(std::size_t n,
                                       const std::function<void(std::size_t, std::size_t)>& body,
                                       std::size_t min_chunk = 1);

// Thrown by a loop that stopped because its stop flag was raised: its output is
// incomplete and must be dropped.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

// Sets the calling thread's stop flag (nullptr: none) and returns the previous one.
// Loops started in this thread watch the flag, and so do their chunks on the pool.
TESSIVO_PARALLEL_API const std::atomic<bool>* exchange_stop_flag(const std::atomic<bool>* flag) noexcept;

// Whether the loop whose chunk the calling thread runs has been asked to stop: long
// per-item work checks it between items and leaves the rest of its chunk undone.
TESSIVO_PARALLEL_API bool stop_requested() noexcept;

// Watches `flag` in the loops of this thread for the scope's lifetime.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>* flag) : previous_(exchange_stop_flag(flag)) {}
  ~StopScope() { exchange_stop_flag(previous_); }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

}  // namespace tessivo::kernels
