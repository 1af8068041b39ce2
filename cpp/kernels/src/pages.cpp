#include "tessivo/kernels/pages.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Results kept by the caller land in memory the process has just taken from the system,
// whose first touch costs a page fault a page: about 1.8 µs each here, several times a
// kernel's own time on a series of 2500 days. Mapping the pages with MADV_POPULATE_WRITE
// (Linux 5.14) saves the fault's entry and exit on each. On memory already mapped the same
// call only walks the page tables, about 0.4 µs wasted, so one store first tells the two
// apart: a fault takes thousands of cycles, a store to a mapped page under a thousand even
// when it misses every cache.

namespace tessivo::kernels {

#if defined(__linux__) && defined(__x86_64__)
namespace {
constexpr std::uintptr_t kPage = 4096;
// Pages mapped beyond the probed one for the call to pay for itself.
constexpr std::uintptr_t kMinPages = 2;
constexpr std::uint64_t kFaultCycles = 1500;
#ifndef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = 23;
#else
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#endif

// Whether reading the counter is cheap here: a hypervisor that traps the instruction makes
// each read cost about what the probe is meant to save, and every store look like a fault.
bool counter_cheap() noexcept {
  std::uint64_t best = ~std::uint64_t(0);
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t a = __rdtsc(), b = __rdtsc();
    best = std::min(best, b - a);
  }
  return best < 200;
}
}  // namespace
#endif

void map_fresh_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(__x86_64__)
  static const bool cheap = counter_cheap();
  if (!cheap) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  // the page holding the last byte is taken too: the mapping covers it whole
  const std::uintptr_t end = (begin + bytes + kPage - 1) & ~(kPage - 1);
  if (end < first + (kMinPages + 1) * kPage) return;  // empty or small results too
  const std::uint64_t t0 = __rdtsc();
  *reinterpret_cast<volatile unsigned char*>(first) = 0;
  const std::uint64_t t1 = __rdtsc();
  if (t1 - t0 < kFaultCycles) return;
  // Errors (an older kernel) leave the pages to fault as they are written.
  (void)madvise(reinterpret_cast<void*>(first + kPage), end - first - kPage, kPopulateWrite);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace tessivo::kernels
