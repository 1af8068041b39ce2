// SIMD helpers of the window kernels, private to cpp/kernels/src/rolling*.cpp: the 16-lane
// vectors of direct evaluation and their sweep over windows, the CPU feature flags, and the
// AVX-512 helpers the exact sums share (prefix sums of eight lanes, masked loads and stores,
// the corrected reciprocal quotient).
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessivo::kernels::rolling::detail {

#if defined(__x86_64__)
inline const bool kAvx2 = __builtin_cpu_supports("avx2");
#else
inline const bool kAvx2 = false;
#endif

// 16 lanes as two 8-wide vectors (one AVX-512 register each, two AVX or four SSE
// registers otherwise).
using v4 = double __attribute__((vector_size(32)));
using v8 = double __attribute__((vector_size(64)));
using v8u = double __attribute__((vector_size(64), aligned(8)));
using v4u = double __attribute__((vector_size(32), aligned(8)));  // unaligned loads
using v4i = std::int64_t __attribute__((vector_size(32)));
using v4iu = std::int64_t __attribute__((vector_size(32), aligned(8)));
using v8i = std::int64_t __attribute__((vector_size(64)));
using v8iu = std::int64_t __attribute__((vector_size(64), aligned(8)));
struct v16 {
  v8 a, b;
  double& lane(int i) { return i < 8 ? a[i] : b[i - 8]; }
  double lane(int i) const { return i < 8 ? a[i] : b[i - 8]; }
};
constexpr int kLanes = 16;

#define TESSIVO_V16_OP(OP)                                                           \
  [[gnu::always_inline]] inline v16 operator OP(const v16& x, const v16& y) {        \
    return v16{x.a OP y.a, x.b OP y.b};                                              \
  }                                                                                  \
  [[gnu::always_inline]] inline v16 operator OP(const v16& x, double y) {            \
    return v16{x.a OP y, x.b OP y};                                                  \
  }                                                                                  \
  [[gnu::always_inline]] inline v16& operator OP##=(v16& x, const v16& y) {          \
    x.a = x.a OP y.a;                                                                \
    x.b = x.b OP y.b;                                                                \
    return x;                                                                        \
  }
TESSIVO_V16_OP(+)
TESSIVO_V16_OP(-)
TESSIVO_V16_OP(*)
TESSIVO_V16_OP(/)
#undef TESSIVO_V16_OP

template <class V>
[[gnu::always_inline]] inline V ld(const double* p) {
  if constexpr (std::is_same_v<V, double>) {
    return *p;
  } else {
    const v8u* q = reinterpret_cast<const v8u*>(p);
    return v16{q[0], q[1]};
  }
}

template <class V>
[[gnu::always_inline]] inline V bcast(double c) {
  if constexpr (std::is_same_v<V, double>) {
    return c;
  } else {
    const v8 v{c, c, c, c, c, c, c, c};
    return V{v, v};
  }
}

template <class V>
[[gnu::always_inline]] inline V vabs(const V& d) {
  // Clearing the sign bit: the same sums as d < 0 ? -d : d (they differ on -0 only,
  // which adds like +0 to a sum that starts at +0).
  if constexpr (std::is_same_v<V, double>) {
    return std::fabs(d);
  } else {
    const v8i m = v8i{} + INT64_MAX;
    return V{v8(v8i(d.a) & m), v8(v8i(d.b) & m)};
  }
}

// Correctly rounded square roots, lane by lane (the same bits as the scalar form).
template <class V>
[[gnu::always_inline]] inline V vsqrt(const V& d) {
  if constexpr (std::is_same_v<V, double>) {
    return std::sqrt(d);
  } else {
#define TESSIVO_SQRT8(x)                                                                   \
  v8 {                                                                                     \
    __builtin_sqrt(x[0]), __builtin_sqrt(x[1]), __builtin_sqrt(x[2]), __builtin_sqrt(x[3]), \
        __builtin_sqrt(x[4]), __builtin_sqrt(x[5]), __builtin_sqrt(x[6]), __builtin_sqrt(x[7]) \
  }
    return V{TESSIVO_SQRT8(d.a), TESSIVO_SQRT8(d.b)};
#undef TESSIVO_SQRT8
  }
}

// out[k] = f.at<V>(k) for k in [0, m).
template <class F>
[[gnu::always_inline]] inline void sweep_body(std::size_t m, double* out, const F& f) {
  std::size_t k = 0;
  for (; k + kLanes <= m; k += kLanes) {
    const v16 r = f.template at<v16>(k);
    v8u* o = reinterpret_cast<v8u*>(out + k);
    o[0] = r.a;
    o[1] = r.b;
  }
  for (; k < m; ++k) out[k] = f.template at<double>(k);
}

#if defined(__x86_64__)
template <class F>
__attribute__((target("avx2"))) void sweep_avx2(std::size_t m, double* out, const F& f) {
  sweep_body(m, out, f);
}
// AVX-512 with the mask, doubleword/quadword and byte/word extensions (masks of
// vector comparisons) and the conflict-detection one (leading zero counts).
inline const bool kAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512cd");
#define TESSIVO_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512cd")))
template <class F>
TESSIVO_AVX512 void sweep_avx512(std::size_t m, double* out, const F& f) {
  sweep_body(m, out, f);
}
#endif

template <class F>
void sweep_base(std::size_t m, double* out, const F& f) {
  sweep_body(m, out, f);
}

template <class F>
void sweep(std::size_t m, double* out, const F& f) {
#if defined(__x86_64__)
  if (kAvx512) return sweep_avx512(m, out, f);
  if (kAvx2) return sweep_avx2(m, out, f);
#endif
  sweep_base(m, out, f);
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Inclusive prefix sums of eight 64-bit integers after `carry`, the last one the next carry.
TESSIVO_AVX512 inline __m512i prefix8(__m512i v, __m512i& carry) {
  const __m512i z = _mm512_setzero_si512();
  v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, z, 7));
  v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, z, 6));
  v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, z, 4));
  v = _mm512_add_epi64(v, carry);
  carry = _mm512_permutexvar_epi64(_mm512_set1_epi64(7), v);
  return v;
}

// The passes run by blocks of values: a block's prefix sums, then the windows ending in
// it, so that what one block reads and writes stays in the first-level cache.
constexpr std::size_t kBlock = 512;
// Values ahead of the scans' position fetched into the cache (a series is usually read
// from memory once, by the scan).
constexpr std::size_t kAhead = 128;
// The same for a pass that reads the series from memory itself: at about 20 cycles a vector
// of arithmetic, lines asked for 128 values ahead arrive late.
constexpr std::size_t kAheadPass = 512;
// The first values from which a pass guesses a series' bounds before reading on: 16 lines,
// which arrive from memory together, where a block's 64 would take several round trips.
constexpr std::size_t kGuess = 128;
// How far ahead of the values read the result lines are asked for (values).
constexpr std::size_t kAheadOut = 32;

// The end of the windows [k, end) whose sums the prefix sums up to position e hold,
// eight at a time; all m windows when m > 0 (the last block).
inline std::size_t windows_to(std::size_t k, std::size_t e, std::size_t w, std::size_t m) {
  if (m) return m;
  return e + 1 > w + k ? k + (e + 1 - w - k) / 8 * 8 : k;
}

// Inclusive prefix sums of eight doubles after `carry`, the last one the next carry.
TESSIVO_AVX512 inline __m512d prefix8d(__m512d v, __m512d& carry) {
  const __m512i z = _mm512_setzero_si512();
  v = _mm512_add_pd(v, _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(v), z, 7)));
  v = _mm512_add_pd(v, _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(v), z, 6)));
  v = _mm512_add_pd(v, _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(v), z, 4)));
  v = _mm512_add_pd(v, carry);
  carry = _mm512_permutexvar_pd(_mm512_set1_epi64(7), v);
  return v;
}

// q + rem / b, rem / b by one corrected reciprocal product (y = RN(1 / b)): exact when
// rem / b is a double, within 2^-50.6 ulp(q) of it otherwise (the means' proofs above).
TESSIVO_AVX512 inline __m512d corrected(__m512d q, __m512d rem, __m512d b, __m512d y) {
  const __m512d c0 = _mm512_mul_pd(rem, y);
  return _mm512_add_pd(q, _mm512_fmadd_pd(_mm512_fnmadd_pd(c0, b, rem), y, c0));
}

// Asks for a line about to be written, owned for writing: fresh result memory then
// arrives while the loop computes instead of stalling the stores that reach it.
inline void prefetch_w(const void* p) { asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p))); }

// Whole vectors load and store without a mask: a mask register set up per vector costs
// a port the passes are short of.
TESSIVO_AVX512 inline __m512d load(const double* p, __mmask8 t, bool full) {
  return full ? _mm512_loadu_pd(p) : _mm512_maskz_loadu_pd(t, p);
}
TESSIVO_AVX512 inline void store(double* p, __mmask8 t, bool full, __m512d v) {
  full ? _mm512_storeu_pd(p, v) : _mm512_mask_storeu_pd(p, t, v);
}
#pragma GCC diagnostic pop
#endif

}  // namespace tessivo::kernels::rolling::detail
