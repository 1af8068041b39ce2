// Stable radix sort of doubles by value, shared by the rank kernels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessivo::kernels::detail {

// A value's order key and its position. Equal keys are equal values.
struct Entry {
  std::uint64_t k;
  std::int32_t c;
};

// A thread's scratch buffers are kept between calls up to this size; a larger one
// (a sort over a whole industry's cells) is let go, or every pool thread would
// hold the largest it ever sorted for the life of the process.
inline constexpr std::size_t kScratchKeepBytes = std::size_t(1) << 20;

template <class T>
inline void trim_scratch(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kScratchKeepBytes) std::vector<T>().swap(v);
}

// Order-preserving unsigned key of a non-NaN double; -0.0 and +0.0 share one key.
inline std::uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// Sorts `buf` by key, equal keys kept in their order: an LSD radix sort on 11-bit
// digits, the digit counts of every pass gathered in one sweep, a digit shared by
// every key skipped, buffers of ordinary sizes reused across calls on the same thread.
inline void radix_sort(std::vector<Entry>& buf) {
  constexpr int kBits = 11, kPasses = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  thread_local std::vector<Entry> tmp;
  thread_local std::vector<std::uint32_t> counts(kPasses * kBuckets);
  const std::size_t n = buf.size();
  if (n < 2) return;
  tmp.resize(n);
  std::fill(counts.begin(), counts.end(), 0);
  for (const Entry& e : buf)
    for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((e.k >> (p * kBits)) & (kBuckets - 1))];
  for (int p = 0; p < kPasses; ++p) {
    std::uint32_t* count = counts.data() + p * kBuckets;
    const int shift = p * kBits;
    if (count[(buf[0].k >> shift) & (kBuckets - 1)] == n) continue;
    std::uint32_t pos = 0;
    for (std::size_t d = 0; d < kBuckets; ++d) {
      const std::uint32_t c = count[d];
      count[d] = pos;
      pos += c;
    }
    for (const Entry& e : buf) tmp[count[(e.k >> shift) & (kBuckets - 1)]++] = e;
    buf.swap(tmp);
  }
  trim_scratch(tmp);
}

}  // namespace tessivo::kernels::detail
