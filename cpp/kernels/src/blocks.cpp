#include "tessivo/kernels/blocks.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

#if defined(__unix__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessivo::kernels {
namespace {

// Blocks are mapped from the system directly, apart from malloc's heaps: tables
// of shifting sizes (ranges, code lists) would leave holes there that malloc never
// returns, and a long session's resident memory would grow pass after pass. An
// unmapped block's pages go back to the system at once; malloc's own settings,
// which belong to the whole process, are left as they are.
constexpr std::size_t block_grain = std::size_t(1) << 21;

char* map_block(std::size_t cap) {
#if defined(__unix__)
  void* b = mmap(nullptr, cap + block_header, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return b == MAP_FAILED ? nullptr : static_cast<char*>(b);
#else
  return static_cast<char*>(std::aligned_alloc(block_header, cap + block_header));
#endif
}

void unmap_block(char* b, std::size_t cap) noexcept {
#if defined(__unix__)
  munmap(b, cap + block_header);
#else
  (void)cap;
  std::free(b);
#endif
}

// Evaluations over one range allocate tables of nearly one size again and again;
// a pooled block spares faulting and zeroing every page of a fresh one, work that
// runs on one lock of the kernel for all threads.
class Pool {
 public:
  Pool() {
    // A child forked while a thread held the lock would wait on it forever.
    pthread_atfork([] { pool().mu_.lock(); }, [] { pool().mu_.unlock(); }, [] { pool().mu_.unlock(); });
  }

  static Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: arrays may outlive static destruction
    return *p;
  }

  char* take(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::size_t best = idle_.size();
      for (std::size_t i = 0; i < idle_.size(); ++i) {
        const std::size_t cap = capacity(idle_[i]);
        if (cap >= bytes && cap - bytes <= bytes / 4 && (best == idle_.size() || cap < capacity(idle_[best])))
          best = i;
      }
      if (best != idle_.size()) {
        char* b = idle_[best];
        idle_held_ -= capacity(b);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
        return b;
      }
    }
    if (bytes > std::numeric_limits<std::size_t>::max() - block_header - block_grain) throw std::bad_alloc();
    // whole grains, the header included
    const std::size_t cap = ((bytes + block_header + block_grain - 1) & ~(block_grain - 1)) - block_header;
    char* b = map_block(cap);
    if (!b) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(b) = cap;
    return b;
  }

  void give(char* b) noexcept {
    const std::size_t cap = capacity(b);
    if (cap > block_idle_budget) {  // too large to keep: the idle blocks stay
      unmap_block(b, cap);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Full: the oldest blocks go, so the sizes of the current range stay.
    std::size_t n = 0;
    while (n < idle_.size() && idle_held_ + cap > block_idle_budget) {
      idle_held_ -= capacity(idle_[n]);
      unmap_block(idle_[n], capacity(idle_[n]));
      ++n;
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    if (idle_.size() == idle_.capacity() && !grow()) {  // no room for its entry
      unmap_block(b, cap);
      return;
    }
    idle_.push_back(b);
    idle_held_ += cap;
  }

  std::size_t idle_bytes() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_held_;
  }

 private:
  bool grow() noexcept {
    try {
      idle_.reserve(idle_.size() * 2 + 8);
      return true;
    } catch (...) {
      return false;
    }
  }
  static std::size_t capacity(const char* b) { return *reinterpret_cast<const std::size_t*>(b); }
  std::mutex mu_;
  std::vector<char*> idle_;  // oldest first
  std::size_t idle_held_ = 0;
};

}  // namespace

void* take_block(std::size_t bytes) { return Pool::pool().take(bytes) + block_header; }

void give_block(void* data) noexcept { Pool::pool().give(static_cast<char*>(data) - block_header); }

std::size_t idle_block_bytes() noexcept { return Pool::pool().idle_bytes(); }

void trim_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tessivo::kernels
