// Large result blocks kept for reuse by the whole process, mapped from the system
// apart from malloc's heaps.
//
// The pool lives in the shared library of the worker pool, so every extension module
// takes from and returns to one pool with one budget.
#pragma once

#include <cstddef>

#include "tessivo/kernels/parallel.hpp"

namespace tessivo::kernels {

// Smaller requests are left to malloc's own bins.
inline constexpr std::size_t block_min_bytes = std::size_t(1) << 20;
// Idle bytes the pool keeps at most; past it the oldest idle blocks are freed.
inline constexpr std::size_t block_idle_budget = std::size_t(256) << 20;
// Every block's data starts this far in (the block's capacity is stored before it).
inline constexpr std::size_t block_header = 64;

// A block with room for `bytes` (an idle one when one is at most a quarter larger);
// returns its data, aligned to `block_header` bytes. Throws std::bad_alloc.
TESSIVO_PARALLEL_API void* take_block(std::size_t bytes);

// Returns a block taken with take_block (its data pointer) to the pool.
TESSIVO_PARALLEL_API void give_block(void* data) noexcept;

// Bytes of the idle blocks the pool holds.
TESSIVO_PARALLEL_API std::size_t idle_block_bytes() noexcept;

// Gives the free pages of malloc's heaps (the pool threads' ones included) back to
// the system, after a long call whose threads freed their scratch there (glibc;
// nothing elsewhere).
TESSIVO_PARALLEL_API void trim_free_heap() noexcept;

}  // namespace tessivo::kernels
