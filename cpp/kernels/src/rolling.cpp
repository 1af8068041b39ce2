#include "tessivo/kernels/rolling.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessivo::kernels::rolling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using idx = std::ptrdiff_t;

inline bool finite(double v) { return std::isfinite(v); }
inline double fin(double v) { return std::isfinite(v) ? v : 0.0; }

// Positions of the latest NaN, +inf and -inf seen so far: a window starting at k
// holds one when the position is >= k.
struct NonFinite {
  idx nan = -1, pinf = -1, ninf = -1;
  inline void see(double v, idx i) {
    if (!std::isfinite(v)) {
      if (v != v) nan = i;
      else if (v > 0) pinf = i;
      else ninf = i;
    }
  }
  inline bool any(idx k) const { return nan >= k || pinf >= k || ninf >= k; }
  inline bool has_nan(idx k) const { return nan >= k; }
  // The IEEE result of a positively weighted sum over a window holding non-finite values.
  inline double sum_class(idx k) const {
    if (nan >= k) return kNaN;
    bool p = pinf >= k, m = ninf >= k;
    if (p && m) return kNaN;
    return p ? kInf : -kInf;
  }
};
void sum_i64(const std::int64_t* x, std::size_t n, std::size_t w, std::int64_t* out) {
  // Wrapping integer arithmetic, as the array library's int64 sums.
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += std::uint64_t(x[i]);
    if (i >= w) s -= std::uint64_t(x[i - w]);
    if (i + 1 >= w) out[i + 1 - w] = std::int64_t(s);
  }
}

void ma_i64(const std::int64_t* x, std::size_t n, std::size_t w, double* out) {
  __int128 s = 0;
  const double dw = double(w);
  for (std::size_t i = 0; i < n; ++i) {
    s += x[i];
    if (i >= w) s -= x[i - w];
    if (i + 1 >= w) out[i + 1 - w] = double(s) / dw;
  }
}

template <class T, class Out>
void count_nonzero(const T* x, std::size_t n, std::size_t w, Out* out, double div) {
  std::int64_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c += x[i] != T(0);
    if (i >= w) c -= x[i - w] != T(0);
    if (i + 1 >= w) {
      if constexpr (std::is_same_v<Out, double>) {
        out[i + 1 - w] = double(c) / div;
      } else {
        out[i + 1 - w] = c;
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Extremes, their positions and the time-series rank

template <class T>
inline bool is_nan(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v != v;
  } else {
    return false;
  }
}

// Sliding extremes by blocks of w values (van Herk / Gil-Werman): a window is the
// tail of one block and the head of the next, so its extreme is the better of a
// suffix extreme and a prefix extreme, without data-dependent branches. Windows that
// hold a NaN are overwritten afterwards (block values never reach other windows:
// both parts lie inside the window).
template <class T, bool Max>
void extreme(const T* x, std::size_t n, std::size_t w, T* out) {
  const std::size_t m = n - w + 1;
  auto better = [](T a, T b) {
    if constexpr (Max) {
      return a > b ? a : b;
    } else {
      return a < b ? a : b;
    }
  };
  std::vector<T> pre(n), suf(n);
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    T p = x[b];
    pre[b] = p;
    for (std::size_t i = b + 1; i < e; ++i) pre[i] = p = better(p, x[i]);
    p = x[e - 1];
    suf[e - 1] = p;
    for (std::size_t i = e - 1; i-- > b;) suf[i] = p = better(x[i], p);
  }
  std::size_t r = 0;
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = r == 0 ? pre[k + w - 1] : better(suf[k], pre[k + w - 1]);
    if (++r == w) r = 0;
  }
  if constexpr (std::is_floating_point_v<T>) {
    idx last_nan = -1;
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != x[i]) last_nan = idx(i);
      if (i + 1 >= w && last_nan >= idx(i + 1 - w)) out[i + 1 - w] = kNaN;
    }
  }
}

// Position of the oldest extreme in each window, by the same blocks; NaN counts as
// the extreme (the oldest NaN wins) for both the minimum and the maximum.
template <class T, bool Max>
void arg_extreme(const T* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  auto beats = [](T a, T b) {  // a strictly better than b
    if constexpr (Max) {
      return a > b;
    } else {
      return a < b;
    }
  };
  std::vector<std::size_t> pre(n), suf(n);
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    std::size_t ci = b;
    T cv = x[b];
    pre[b] = ci;
    for (std::size_t i = b + 1; i < e; ++i) {
      const bool t = beats(x[i], cv);  // ties keep the older position
      ci = t ? i : ci;
      cv = t ? x[i] : cv;
      pre[i] = ci;
    }
    ci = e - 1;
    cv = x[e - 1];
    suf[e - 1] = ci;
    for (std::size_t i = e - 1; i-- > b;) {
      const bool t = !beats(cv, x[i]);  // ties move to the older position
      ci = t ? i : ci;
      cv = t ? x[i] : cv;
      suf[i] = ci;
    }
  }
  std::size_t r = 0;
  for (std::size_t k = 0; k < m; ++k) {
    std::size_t j = pre[k + w - 1];
    if (r != 0) {
      const std::size_t s = suf[k];
      j = beats(x[j], x[s]) ? j : s;
    }
    out[k] = double(j - k);
    if (++r == w) r = 0;
  }
  if constexpr (std::is_floating_point_v<T>) {
    std::size_t next = n;  // oldest NaN at or after the window start
    for (std::size_t i = n; i-- > m;) {
      if (x[i] != x[i]) next = i;
    }
    for (std::size_t k = m; k-- > 0;) {
      if (x[k] != x[k]) next = k;
      if (next < k + w) out[k] = double(next - k);
    }
  }
}

std::size_t count_le_scalar(const double* p, std::size_t m, double v) {
  std::size_t c = 0;
  for (std::size_t j = 0; j < m; ++j) c += p[j] <= v;
  return c;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t count_le_avx2(const double* p, std::size_t m,
                                                           double v) {
  const __m256d vv = _mm256_set1_pd(v);
  __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    // A true comparison is all ones, -1 as an integer lane.
    c0 = _mm256_sub_epi64(c0, _mm256_castpd_si256(_mm256_cmp_pd(_mm256_loadu_pd(p + j), vv, _CMP_LE_OQ)));
    c1 = _mm256_sub_epi64(c1, _mm256_castpd_si256(_mm256_cmp_pd(_mm256_loadu_pd(p + j + 4), vv, _CMP_LE_OQ)));
  }
  c0 = _mm256_add_epi64(c0, c1);
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), c0);
  std::size_t c = std::size_t(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
  for (; j < m; ++j) c += p[j] <= v;
  return c;
}
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// rank of the newest value = number of older values <= it (NaN older values never
// are; a NaN newest value sorts last), divided by the window.
template <class T>
void ts_rank(const T* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  const double dw = double(w);
  for (std::size_t k = 0; k < m; ++k) {
    const T v = x[k + w - 1];
    std::size_t c;
    if constexpr (std::is_floating_point_v<T>) {
      if (v != v) {
        c = w - 1;
      } else {
#if defined(__x86_64__)
        c = kHasAvx2 ? count_le_avx2(x + k, w - 1, v) : count_le_scalar(x + k, w - 1, v);
#else
        c = count_le_scalar(x + k, w - 1, v);
#endif
      }
    } else {
      c = 0;
      for (std::size_t j = 0; j + 1 < w; ++j) c += x[k + j] <= v;
    }
    out[k] = double(c) / dw;
  }
}

// ---------------------------------------------------------------------------------
// Products: each window is the suffix product of one block of w values times the
// prefix product of the next, so every value is multiplied a bounded number of times.

template <class T, class Mul>
void block_product(const T* x, std::size_t n, std::size_t w, T* out, T one, Mul mul) {
  const std::size_t m = n - w + 1;
  std::vector<T> pre(n), suf(n);
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    T p = one;
    for (std::size_t i = b; i < e; ++i) pre[i] = p = mul(p, x[i]);
    p = one;
    for (std::size_t i = e; i-- > b;) suf[i] = p = mul(x[i], p);
  }
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = (k % w == 0) ? pre[k + w - 1] : mul(suf[k], pre[k + w - 1]);
  }
}

void product_i64(const std::int64_t* x, std::size_t n, std::size_t w, std::int64_t* out) {
  block_product(x, n, w, out, std::int64_t(1), [](std::int64_t a, std::int64_t b) {
    return std::int64_t(std::uint64_t(a) * std::uint64_t(b));
  });
}

void product_bool(const bool_t* x, std::size_t n, std::size_t w, std::int64_t* out) {
  idx last_false = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (!x[i]) last_false = idx(i);
    if (i + 1 >= w) out[i + 1 - w] = last_false >= idx(i + 1 - w) ? 0 : 1;
  }
}


// ---------------------------------------------------------------------------------
// Position independence. Every kernel's result for a window is a function of that
// window's values alone: nothing is carried from values before the window, and no
// partial result is shared through blocks counted from the start of the series (the
// engine hands each stock's series starting at a date that moves with the request,
// and a last-bit difference there reorders exact ties downstream). Two schemes:
//
// - Direct evaluation: each window is reduced on its own, in one fixed order of
//   operations (oldest value first). Loops run over the offset within the window
//   outside and over 16 consecutive windows inside, as the lanes of one vector; the
//   vector and scalar forms perform the same IEEE operations per window, so a
//   window's bits do not depend on which form computed it.
// - Exact running sums (sum and ma at every window length, so a constant window
//   averages to its constant; long windows of var, std, zscore, the two-series
//   kernels, and the mean offsets of skew, kurt and avedev): the sums of the values,
//   their squares and products are kept as integers in units of the smallest power
//   of two that divides every finite value of the series, added and removed without
//   error. The integers then equal the exact sums over the window, the numerators
//   formed from them are exact, and their one correctly rounded conversion to double
//   (the mean: the exact quotient by w, rounded once) depends on the window alone, whatever unit, centring or integer width (registers
//   for narrow series, limbs otherwise) the series needed. Series too wide for 64-bit
//   units split every value exactly into two parts, whose sums are exact doubles (sum,
//   ma) or 64-bit integers (var, std, zscore): the same exact sums, the same single
//   rounding. Which scheme a kernel uses depends on its window length only.

#if defined(__x86_64__)
const bool kAvx2 = __builtin_cpu_supports("avx2");
#else
const bool kAvx2 = false;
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
const bool kAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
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

// Plain sum (or mean) of each window, oldest value first.
struct SumF {
  const double* x;
  std::size_t w;
  bool mean;
  template <class V>
  [[gnu::always_inline]] V at(std::size_t k) const {
    const double* p = x + k;
    V s = ld<V>(p);
    for (std::size_t j = 1; j < w; ++j) s += ld<V>(p + j);
    return mean ? s / double(w) : s;
  }
};

// Weighted sum with fixed weights (ema, wma).
struct WeightedF {
  const double* x;
  const double* c;
  std::size_t w;
  template <class V>
  [[gnu::always_inline]] V at(std::size_t k) const {
    const double* p = x + k;
    V s = ld<V>(p) * c[0];
    for (std::size_t j = 1; j < w; ++j) s += ld<V>(p + j) * c[j];
    return s;
  }
};

// Least-squares slope against time as sum (t_j - tbar) (x_j - x_0) / sum (t_j - tbar)^2:
// deviations from the window's first value keep rounding relative to the window's own
// spread. Any infinity gives NaN, as the plain formula does (the z term).
struct SlopeF {
  const double* x;
  const double* tc;
  double den;
  std::size_t w;
  template <class V>
  [[gnu::always_inline]] V at(std::size_t k) const {
    const double* p = x + k;
    const V K = ld<V>(p);
    V num = bcast<V>(0.0), z = bcast<V>(0.0);
    for (std::size_t j = 0; j < w; ++j) {
      const V d = ld<V>(p + j) - K;
      num += d * tc[j];
      z += d * 0.0;
    }
    return num / den + z;
  }
};

struct ProductF {
  const double* x;
  std::size_t w;
  template <class V>
  [[gnu::always_inline]] V at(std::size_t k) const {
    const double* p = x + k;
    V s = ld<V>(p);
    for (std::size_t j = 1; j < w; ++j) s *= ld<V>(p + j);
    return s;
  }
};

// Central moments by two passes over each window: the mean of the deviations from the
// window's first value, then powers of the deviations from the mean. A window of equal
// values has deviations of exactly zero; a NaN or infinity makes every sum NaN.
enum class Mom : std::uint8_t { Var, Std, Avedev, Zscore, Skew, Kurt };

struct MomentF {
  const double* x;
  std::size_t w;
  Mom kind;
  double adj, ka, kb, kc;  // skew adjustment; kurt coefficients
  const double* mean = nullptr;  // the windows' mean offsets from their first values, when given

  template <class V>
  [[gnu::always_inline]] V at(std::size_t k) const {
    const double* p = x + k;
    // Deviations (x - K) - mu from the first value K and the mean mu of the deviations
    // (given, or summed here).
    const V K = ld<V>(p);
    V mu;
    if (mean) {
      mu = ld<V>(mean + k);
    } else {
      V s = bcast<V>(0.0);
      for (std::size_t j = 0; j < w; ++j) s += ld<V>(p + j) - K;
      mu = s / double(w);
    }
    V q2 = bcast<V>(0.0), q3 = q2, q4 = q2, qa = q2;
    switch (kind) {
      case Mom::Var:
      case Mom::Std:
      case Mom::Zscore:
        for (std::size_t j = 0; j < w; ++j) {
          const V d = (ld<V>(p + j) - K) - mu;
          q2 += d * d;
        }
        if (kind == Mom::Zscore) qa = (ld<V>(p + w - 1) - K) - mu;
        break;
      case Mom::Avedev:
        for (std::size_t j = 0; j < w; ++j) qa += vabs((ld<V>(p + j) - K) - mu);
        break;
      case Mom::Skew:
        for (std::size_t j = 0; j < w; ++j) {
          const V d = (ld<V>(p + j) - K) - mu;
          const V d2 = d * d;
          q2 += d2;
          q3 += d2 * d;
        }
        break;
      case Mom::Kurt:
        for (std::size_t j = 0; j < w; ++j) {
          const V d = (ld<V>(p + j) - K) - mu;
          const V d2 = d * d;
          q2 += d2;
          q4 += d2 * d2;
        }
        break;
    }
    return moments_finish(q2, q3, q4, qa);
  }

  template <class V>
  [[gnu::always_inline]] V moments_finish(const V& q2, const V& q3, const V& q4, const V& qa) const {
    // The operations of finish, lane by lane.
    const double dw = double(w);
    switch (kind) {
      case Mom::Var: return q2 / dw;
      case Mom::Std: return vsqrt(q2 / dw);
      case Mom::Avedev: return qa / dw;
      case Mom::Zscore: return qa / vsqrt(q2 / dw);
      case Mom::Skew: {
        const V sd = vsqrt(q2 / dw);
        const V r = (q3 / dw) / (sd * sd * sd);
        return w > 2 ? r * adj : r;
      }
      case Mom::Kurt: {
        const V m2 = q2 / dw;
        return ((q4 / dw) * kb / (m2 * m2) - kc) * ka;
      }
    }
    return q2;
  }
};

// Covariance, correlation and regression slope by two passes over each window pair,
// deviations taken from the pair's first values and then from the means.
struct PairF {
  const double* a;
  const double* b;
  std::size_t w;
  Kernel2 kind;

  template <class V>
  [[gnu::always_inline]] V at(std::size_t k) const {
    const double* pa = a + k;
    const double* pb = b + k;
    const V Ka = ld<V>(pa), Kb = ld<V>(pb);
    V sa = bcast<V>(0.0), sb = sa;
    for (std::size_t j = 0; j < w; ++j) {
      sa += ld<V>(pa + j) - Ka;
      sb += ld<V>(pb + j) - Kb;
    }
    const V ma = sa / double(w), mb = sb / double(w);
    V cab = bcast<V>(0.0), caa = cab, cbb = cab;
    for (std::size_t j = 0; j < w; ++j) {
      const V da = (ld<V>(pa + j) - Ka) - ma;
      const V db = (ld<V>(pb + j) - Kb) - mb;
      cab += da * db;
      caa += da * da;
      if (kind == Kernel2::Correlation) cbb += db * db;
    }
    const double dw = double(w);
    switch (kind) {
      case Kernel2::Covariance: return cab / dw;
      case Kernel2::Correlation: return (cab / dw) / (vsqrt(caa / dw) * vsqrt(cbb / dw));
      case Kernel2::Regression: return cab / caa;
    }
    return cab;
  }
};

// ---------------------------------------------------------------------------------
// Exact running sums

using limb = unsigned long long;
using u128 = unsigned __int128;

// A finite nonzero double as +-m 2^e, m its significand.
struct Parts {
  limb m;
  int e;
  bool neg;
};

inline bool parts(double v, Parts& p) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  const unsigned E = unsigned(b >> 52) & 0x7ff;
  limb m = b & ((std::uint64_t(1) << 52) - 1);
  if (E == 0x7ff) return false;
  if (E) {
    m |= std::uint64_t(1) << 52;
  } else if (!m) {
    return false;
  }
  p.m = m;
  p.e = E ? int(E) - 1075 : -1074;
  p.neg = b >> 63;
  return true;
}

inline unsigned char addc(unsigned char c, limb a, limb b, limb* out) {
#if defined(__x86_64__)
  return _addcarry_u64(c, a, b, out);
#else
  limb s;
  unsigned char c1 = __builtin_add_overflow(a, b, &s);
  unsigned char c2 = __builtin_add_overflow(s, limb(c), out);
  return c1 | c2;
#endif
}

inline unsigned char subb(unsigned char c, limb a, limb b, limb* out) {
#if defined(__x86_64__)
  return _subborrow_u64(c, a, b, out);
#else
  limb s;
  unsigned char c1 = __builtin_sub_overflow(a, b, &s);
  unsigned char c2 = __builtin_sub_overflow(s, limb(c), out);
  return c1 | c2;
#endif
}

// a +-= mag * 2^s, N limbs, two's complement modulo 2^(64 N) (every sum read back fits).
// Branch-free: the shifted term is spread over all N limbs and added in one carry chain.
template <int N>
[[gnu::always_inline]] inline void addsh(limb* a, u128 mag, unsigned s, bool sub) {
  const unsigned q = s >> 6, r = s & 63;
  const limb lo = limb(mag), hi = limb(mag >> 64);
  const limb w0 = lo << r;
  const limb w1 = (hi << r) | ((lo >> 1) >> (63 - r));
  const limb w2 = (hi >> 1) >> (63 - r);
  unsigned char c = 0;
#pragma GCC unroll 16
  for (unsigned i = 0; i < unsigned(N); ++i) {
    const limb t = i == q ? w0 : i == q + 1 ? w1 : i == q + 2 ? w2 : 0;
    c = sub ? subb(c, a[i], t, &a[i]) : addc(c, a[i], t, &a[i]);
  }
}

// |a| into m; returns whether a is negative.
template <int N>
[[gnu::always_inline]] inline bool magnitude(const limb* a, limb* m) {
  const bool neg = a[N - 1] >> 63;
  if (!neg) {
    #pragma GCC unroll 8
    for (int i = 0; i < N; ++i) m[i] = a[i];
  } else {
    unsigned char c = 1;
    #pragma GCC unroll 8
    for (int i = 0; i < N; ++i) c = addc(c, ~a[i], 0, &m[i]);
  }
  return neg;
}

inline double pow2(int k) {  // 2^k for -1022 <= k <= 1023
  const std::uint64_t b = std::uint64_t(k + 1023) << 52;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// The unsigned n-limb integer a times 2^E, rounded to nearest: the top 64 bits with
// the rest folded into a sticky bit round exactly as the whole number would. Depends
// only on the value, not on how many limbs or which unit represent it.
inline double to_double(const limb* a, int n, int E) {
  int i = n - 1;
  while (i >= 0 && a[i] == 0) --i;
  if (i < 0) return 0.0;
  const int lz = __builtin_clzll(a[i]);
  limb top = a[i] << lz;
  bool sticky = false;
  if (i > 0) {
    if (lz) {
      top |= a[i - 1] >> (64 - lz);
      sticky = (a[i - 1] << lz) != 0;
    } else {
      sticky = a[i - 1] != 0;
    }
    for (int j = 0; j + 1 < i; ++j) sticky |= a[j] != 0;
  }
  top |= limb(sticky);
  const int k = 64 * i - lz + E;
  const double v = double(top);
  return k >= -1022 && k <= 1023 ? v * pow2(k) : std::ldexp(v, k);
}

// The unsigned n-limb integer a divided by w, times 2^E, correctly rounded: the
// quotient carries 128 bits below the units, the remainder folds into a sticky bit,
// so its top 64 bits round as the exact quotient would (a >= 1 makes it at least
// 2^128 / w, well above 64 bits).
inline limb div_step(limb hi, limb lo, limb w, limb* rem) {  // (hi 2^64 + lo) / w, hi < w
#if defined(__x86_64__)
  limb q, r;
  asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(w) : "cc");
  *rem = r;
  return q;
#else
  const u128 c = (u128(hi) << 64) | lo;
  *rem = limb(c % w);
  return limb(c / w);
#endif
}

inline double div_to_double(const limb* a, int n, std::uint64_t w, int E) {
  constexpr int kMax = 72;
  limb q[kMax + 2];
  limb r = 0;
  for (int i = n + 1; i >= 0; --i) q[i] = div_step(r, i >= 2 ? a[i - 2] : 0, w, &r);
  q[0] |= limb(r != 0);
  return to_double(q, n + 2, E - 128);
}

// Every value decomposed once (zero and non-finite values have m = 0), with the
// smallest unit exponent e0 and the span in bits of the finite nonzero values.
struct Rec {
  limb m;
  int e;
  bool neg;
};

int decompose(const double* x, std::size_t n, std::vector<Rec>& rec, int& e0) {
  rec.resize(n);
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  for (std::size_t i = 0; i < n; ++i) {
    Parts p;
    if (!parts(x[i], p)) {
      rec[i] = Rec{0, 0, false};
      continue;
    }
    rec[i] = Rec{p.m, p.e, p.neg};
    lo = std::min(lo, p.e);
    hi = std::max(hi, p.e + 64 - __builtin_clzll(p.m));
  }
  if (lo > hi) {
    e0 = 0;
    return 0;
  }
  e0 = lo;
  return hi - lo;
}

inline int bit_length(std::size_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// Offset: the window's mean minus its first value, (S1 - w x_first) / w.
enum class Ex : std::uint8_t { Sum, Mean, Var, Std, Zscore, Offset };

inline bool second_order(Ex mode) { return mode == Ex::Var || mode == Ex::Std || mode == Ex::Zscore; }

// Windows by exact sums: S1 = sum of values, S2 = sum of squares, in units 2^e0 and
// 2^(2 e0). Variance = (w S2 - S1^2) / w^2 with the numerator formed exactly (zero for
// a window of equal values); zscore = (w x_new - S1) / w / sqrt(variance).
template <int N1, int N2>
void exact_sums(Ex mode, const double* x, const Rec* rec, std::size_t n, std::size_t w, double* out,
                int e0) {
  constexpr int ND = N2 + 1 > 2 * N1 ? N2 + 1 : 2 * N1;
  const bool second = second_order(mode);
  const double dw = double(w), ww = dw * dw;
  // Up to two limbs the value sum lives in one 128-bit register pair.
  constexpr bool small = N1 <= 2;
  limb S1[N1] = {}, S2[N2] = {};
  __int128 s1 = 0;
  auto add1 = [&](limb m, unsigned sh, bool neg) {
    if constexpr (small) {
      const __int128 t = __int128(u128(m) << sh);
      s1 += neg ? -t : t;
    } else {
      addsh<N1>(S1, m, sh, neg);
    }
  };
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    const Rec& p = rec[i];
    if (p.m) {
      const unsigned s = unsigned(p.e - e0);
      add1(p.m, s, p.neg);
      if (second) addsh<N2>(S2, u128(p.m) * p.m, 2 * s, false);
    }
    nf.see(x[i], idx(i));
    if (i >= w && rec[i - w].m) {
      const Rec& q = rec[i - w];
      const unsigned s = unsigned(q.e - e0);
      add1(q.m, s, !q.neg);
      if (second) addsh<N2>(S2, u128(q.m) * q.m, 2 * s, true);
    }
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (nf.any(idx(k))) {
      out[k] = mode <= Ex::Mean ? nf.sum_class(idx(k)) : kNaN;
      continue;
    }
    if (mode == Ex::Offset) {
      // S1 - w x_first
      const Rec& q = rec[k];
      limb m[N1];
      bool tn;
      if constexpr (small) {
        __int128 T = s1;
        if (q.m) {
          const __int128 t = __int128((u128(q.m) * w) << unsigned(q.e - e0));
          T -= q.neg ? -t : t;
        }
        tn = T < 0;
        const u128 u = tn ? -u128(T) : u128(T);
        m[0] = limb(u);
        if constexpr (N1 == 2) m[1] = limb(u >> 64);
      } else {
        limb T[N1];
        for (int u = 0; u < N1; ++u) T[u] = S1[u];
        if (q.m) addsh<N1>(T, u128(q.m) * w, unsigned(q.e - e0), !q.neg);
        tn = magnitude<N1>(T, m);
      }
      const double dev = to_double(m, N1, e0) / dw;
      out[k] = tn ? -dev : dev;
      continue;
    }
    limb a[N1];
    bool neg;
    if constexpr (small) {
      neg = s1 < 0;
      const u128 u = neg ? -u128(s1) : u128(s1);
      a[0] = limb(u);
      if constexpr (N1 == 2) a[1] = limb(u >> 64);
    } else {
      neg = magnitude<N1>(S1, a);
    }
    if (!second) {
      const double r = mode == Ex::Mean ? div_to_double(a, N1, w, e0) : to_double(a, N1, e0);
      out[k] = neg ? -r : r;
      continue;
    }
    // D = w S2 - |S1|^2
    limb sq[ND] = {}, t[ND] = {}, D[ND];
    #pragma GCC unroll 8
    for (int u = 0; u < N1; ++u) {
      limb c = 0;
      for (int v = 0; v < N1; ++v) {
        const u128 pr = u128(a[u]) * a[v] + sq[u + v] + c;
        sq[u + v] = limb(pr);
        c = limb(pr >> 64);
      }
      sq[u + N1] = c;
    }
    {
      limb c = 0;
      #pragma GCC unroll 8
      for (int u = 0; u < N2; ++u) {
        const u128 pr = u128(S2[u]) * w + c;
        t[u] = limb(pr);
        c = limb(pr >> 64);
      }
      t[N2] = c;
    }
    unsigned char b = 0;
    #pragma GCC unroll 8
    for (int u = 0; u < ND; ++u) b = subb(b, t[u], sq[u], &D[u]);
    const double dd = to_double(D, ND, 2 * e0), var = dd / ww;
    if (mode == Ex::Var) {
      out[k] = var;
    } else if (mode == Ex::Std) {
      out[k] = std::sqrt(var);
    } else {
      // w x_new - S1
      limb m[N1];
      bool tn;
      if constexpr (small) {
        __int128 T = -s1;
        if (p.m) {
          const __int128 t = __int128((u128(p.m) * w) << unsigned(p.e - e0));
          T += p.neg ? -t : t;
        }
        tn = T < 0;
        const u128 u = tn ? -u128(T) : u128(T);
        m[0] = limb(u);
        if constexpr (N1 == 2) m[1] = limb(u >> 64);
      } else {
        limb T[N1];
        for (int u = 0; u < N1; ++u) T[u] = ~S1[u];
        addsh<N1>(T, 1, 0, false);
        if (p.m) addsh<N1>(T, u128(p.m) * w, unsigned(p.e - e0), p.neg);
        tn = magnitude<N1>(T, m);
      }
      const double dev = to_double(m, N1, e0);
      out[k] = (tn ? -dev : dev) / std::sqrt(dd);
    }
  }
}

// ---------------------------------------------------------------------------------
// Exact running sums, narrow series. Most series (prices, volumes) have every finite
// value an integer multiple of 2^e0 below 2^(e0 + 62): each value then converts once,
// exactly, to a 64-bit integer, shifted by a constant c of the series to centre them
// (|u| <= H). All window sums then live in registers: the value sum in 64 bits (w H <
// 2^63), the sums of squares and products and the dispersion numerators in 128 bits
// (below w^2 H^2 < 2^126, so they can be formed modulo 2^128). The numerators do not
// depend on c, and every conversion rounds correctly, so the results equal those of
// the general limbs bit for bit.

// a times 2^E rounded to nearest, the same function of the value as to_double.
[[gnu::always_inline]] inline double u128_to_double(u128 a, int E) {
  const limb hi = limb(a >> 64), lo = limb(a);
  const int lz = hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(lo | 1);
  const u128 y = a << lz;
  const limb top = limb(y >> 64) | limb(limb(y) != 0);
  // top >= 2^63 (or a = 0): halve it keeping the lowest bit sticky, as the unsigned
  // conversion does
  const double v = double(std::int64_t((top >> 1) | (top & 1)));
  const int k = 65 - lz + E;
  return k >= -1022 && k <= 1023 ? v * pow2(k) : std::ldexp(v, k);
}

// w * a modulo 2^128 (two multiplications).
[[gnu::always_inline]] inline u128 mulw(u128 a, limb w) {
  return u128(limb(a)) * w + (u128(limb(a >> 64) * w) << 64);
}

[[gnu::always_inline]] inline u128 sq(std::int64_t v) { return u128(__int128(v) * v); }

// A series as centred 64-bit integers u = x / 2^e0 - c (0 for NaN and infinities),
// when it is narrow enough for window w.
struct Narrow {
  std::vector<std::int64_t> u;
  int e0 = 0;
  std::int64_t c = 0;
  std::uint64_t vmax = 0;  // largest |x| / 2^e0
  std::uint64_t H = 0;     // largest |u|
  bool tight = true;       // w H < 2^63
  bool nonfinite = false;
};

// Smallest exponent of a set bit over the finite nonzero values (-2000 with a subnormal).
int lowest_bit(const double* x, std::size_t n) {
  int lo = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t b;
    std::memcpy(&b, &x[i], sizeof b);
    const int E = int(b >> 52) & 0x7ff;
    const std::uint64_t f = b & ((std::uint64_t(1) << 52) - 1);
    if (E == 0x7ff || (b << 1) == 0) continue;
    if (E == 0) return -2000;
    lo = std::min(lo, E - 1075 + __builtin_ctzll(f | (std::uint64_t(1) << 52)));
  }
  return lo;
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Exponent of the lowest set bit over the finite nonzero values, all of them normal:
// E - 1075 + ctz(m), ctz(m) = 63 - lzcnt(m & -m).
// Stops early, returning a value <= stop, once some value's lowest bit is there.
TESSIVO_AVX512 int lowest_bit_avx512(const double* x, std::size_t n, int stop = INT_MIN) {
  const __m512i fmask = _mm512_set1_epi64((std::int64_t(1) << 52) - 1);
  const __m512i hidden = _mm512_set1_epi64(std::int64_t(1) << 52), e11 = _mm512_set1_epi64(0x7ff);
  const __m512i c63 = _mm512_set1_epi64(63), zero = _mm512_setzero_si512();
  __m512i lo = _mm512_set1_epi64(INT64_MAX);
  const __m512i vstop = _mm512_set1_epi64(std::int64_t(stop) + 1075);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512i b = _mm512_maskz_loadu_epi64(t, x + i);
    const __m512i E = _mm512_and_si512(_mm512_srli_epi64(b, 52), e11);
    const __m512i m = _mm512_or_si512(_mm512_and_si512(b, fmask), hidden);
    const __m512i low = _mm512_and_si512(m, _mm512_sub_epi64(zero, m));
    const __m512i bit = _mm512_add_epi64(E, _mm512_sub_epi64(c63, _mm512_lzcnt_epi64(low)));
    const __mmask8 use = t & _mm512_cmpneq_epi64_mask(E, e11) & _mm512_cmpneq_epi64_mask(E, zero);
    lo = _mm512_mask_min_epi64(lo, use, lo, bit);
    if (_mm512_cmple_epi64_mask(lo, vstop)) break;
  }
  return int(_mm512_reduce_min_epi64(lo)) - 1075;
}
#endif

#if defined(__x86_64__)
TESSIVO_AVX512 bool all_integers_avx512(const double* x, std::size_t n) {
  const __m512d dinf = _mm512_set1_pd(kInf);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512d v = _mm512_maskz_loadu_pd(t, x + i);
    const __mmask8 f = _mm512_cmp_pd_mask(_mm512_abs_pd(v), dinf, _CMP_LT_OQ);
    if (_mm512_mask_cmp_pd_mask(f, _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), v,
                                _CMP_NEQ_UQ)) {
      return false;
    }
  }
  return true;
}
#pragma GCC diagnostic pop
#endif

// Whether every finite value (all below 2^62 in magnitude) is an integer, stopping at the
// first that is not: a series of whole numbers (volumes) has its unit at 2^0 or above,
// found without a scan for the lowest bit.
bool all_integers(const double* x, std::size_t n) {
#if defined(__x86_64__)
  if (kAvx512) return all_integers_avx512(x, n);
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(x[i]) && double(std::int64_t(x[i])) != x[i]) return false;
  }
  return true;
}

// lowest_bit for series without subnormal values, by vectors where they serve (which may
// stop early, with a value <= stop, once some value's lowest bit is there).
int lowest_bit_normal(const double* x, std::size_t n, int stop = INT_MIN) {
#if defined(__x86_64__)
  if (kAvx512) return lowest_bit_avx512(x, n, stop);
#endif
  return lowest_bit(x, n);
}

struct Scan {
  double amin, amax;  // over the finite nonzero values
  double xmin, xmax;  // over the finite values
  bool nonfinite;
};

// Branch-free, four lanes at a time.
[[gnu::always_inline]] inline Scan scan_body(const double* x, std::size_t n) {
  const v4 zero = {}, inf = zero + kInf, big = zero + DBL_MAX;
  const v4i absmask = v4i{} + INT64_MAX;
  v4 amin = inf, amax = zero, xmin = inf, xmax = -inf;
  v4i nf = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const v4 v = *reinterpret_cast<const v4u*>(x + i);
    const v4 a = v4(v4i(v) & absmask);
    const v4i fin = a <= big;
    nf |= ~fin;
    const v4 t = (fin & (a != zero)) ? a : inf;
    amin = t < amin ? t : amin;
    const v4 f = fin ? a : zero;
    amax = f > amax ? f : amax;
    const v4 lo = fin ? v : inf, hi = fin ? v : -inf;
    xmin = lo < xmin ? lo : xmin;
    xmax = hi > xmax ? hi : xmax;
  }
  Scan s{kInf, 0.0, kInf, -kInf, false};
  for (int l = 0; l < 4; ++l) {
    s.amin = std::min(s.amin, amin[l]);
    s.amax = std::max(s.amax, amax[l]);
    s.xmin = std::min(s.xmin, xmin[l]);
    s.xmax = std::max(s.xmax, xmax[l]);
    s.nonfinite |= nf[l] != 0;
  }
  for (; i < n; ++i) {
    const double v = x[i], a = std::fabs(v);
    if (!(a <= DBL_MAX)) {
      s.nonfinite = true;
      continue;
    }
    if (a != 0.0) s.amin = std::min(s.amin, a);
    s.amax = std::max(s.amax, a);
    s.xmin = std::min(s.xmin, v);
    s.xmax = std::max(s.xmax, v);
  }
  return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) Scan scan_avx2(const double* x, std::size_t n) { return scan_body(x, n); }
#endif
Scan scan_base(const double* x, std::size_t n) { return scan_body(x, n); }

// u[i] = x[i] * scale - c, exact (an integer below 2^62); 0 for NaN and infinities.
template <bool Checked>
[[gnu::always_inline]] inline void to_fixed_body(const double* x, std::size_t n, double scale,
                                                 std::int64_t c, std::int64_t* u) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] * scale;
    if constexpr (Checked) {
      u[i] = std::fabs(v) <= DBL_MAX ? std::int64_t(v) - c : 0;
    } else {
      u[i] = std::int64_t(v) - c;
    }
  }
}

#if defined(__x86_64__)
template <bool Checked>
TESSIVO_AVX512 void to_fixed_avx512(const double* x, std::size_t n,
                                                                 double scale, std::int64_t c,
                                                                 std::int64_t* u) {
  to_fixed_body<Checked>(x, n, scale, c, u);
}
#endif
template <bool Checked>
void to_fixed_base(const double* x, std::size_t n, double scale, std::int64_t c, std::int64_t* u) {
  to_fixed_body<Checked>(x, n, scale, c, u);
}

void to_fixed(bool checked, const double* x, std::size_t n, double scale, std::int64_t c,
              std::int64_t* u) {
#if defined(__x86_64__)
  if (kAvx512) {
    return checked ? to_fixed_avx512<true>(x, n, scale, c, u) : to_fixed_avx512<false>(x, n, scale, c, u);
  }
#endif
  checked ? to_fixed_base<true>(x, n, scale, c, u) : to_fixed_base<false>(x, n, scale, c, u);
}

Scan scan(const double* x, std::size_t n) {
#if defined(__x86_64__)
  if (kAvx2) return scan_avx2(x, n);
#endif
  return scan_base(x, n);
}

inline int exponent_field(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return int(b >> 52) & 0x7ff;
}

bool narrow(const double* x, std::size_t n, std::size_t w, Narrow& s) {
  const Scan sc = scan(x, n);
  s.nonfinite = sc.nonfinite;
  s.u.resize(n);
  std::int64_t* u = s.u.data();
  if (!(sc.amin <= sc.amax)) {  // no finite nonzero value
    s.e0 = 0;
    s.c = 0;
    s.vmax = 0;
    s.H = 0;
    s.tight = true;
    std::fill_n(u, n, 0);
    return true;
  }
  const int emin = exponent_field(sc.amin), emax = exponent_field(sc.amax);
  if (emin == 0) return false;  // subnormal values
  const int hi = emax - 1022;    // every |x| < 2^hi
  int lo = emin - 1075;          // every x a multiple of 2^lo
  if (hi - lo > 62) {
    lo = hi <= 62 && all_integers(x, n) ? 0 : lowest_bit_normal(x, n, hi - 63);
    if (hi - lo > 62) return false;
  }
  if (lo < -1022) return false;
  s.e0 = lo;
  const double scale = pow2(-lo);
  // exact: x / 2^e0 is an integer below 2^62
  const std::int64_t vmin = std::int64_t(sc.xmin * scale), vmax = std::int64_t(sc.xmax * scale);
  const std::int64_t c = vmin + std::int64_t((std::uint64_t(vmax) - std::uint64_t(vmin)) / 2);
  const std::uint64_t H = std::max(std::uint64_t(vmax - c), std::uint64_t(c - vmin));
  s.tight = u128(H) * w < (u128(1) << 63);
  s.H = H;
  s.c = c;
  s.vmax = std::max(vmax < 0 ? std::uint64_t(-vmax) : std::uint64_t(vmax),
                    vmin < 0 ? std::uint64_t(-vmin) : std::uint64_t(vmin));
  to_fixed(sc.nonfinite, x, n, scale, c, u);
  return true;
}

// Windows holding a NaN or an infinity, after a pass that ignored them.
void nonfinite_windows(Ex mode, const double* x, std::size_t n, std::size_t w, double* out) {
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (nf.any(idx(k))) out[k] = mode <= Ex::Mean ? nf.sum_class(idx(k)) : kNaN;
  }
}

// The window sum T = a + b (a, b exact) times scale, or T / w correctly rounded:
// hi + lo = T exactly (two-sum), q = hi / w, the remainder hi - q w formed exactly
// (w < 2^26, so q w splits into two exact products) plus lo, and one correction
// q + rem / w. T / w (T an integer) lies either on a rounding midpoint (rem / w is
// then exact) or at least half an ulp of q over w away from one, far beyond the
// correction's own error of about 2^-53 ulp of q.
template <bool Mean, class V>
[[gnu::always_inline]] inline V finish_sum(const V& a, const V& b, double dw, double scale) {
  const V hi = a + b;
  if constexpr (!Mean) {
    return hi * scale;
  } else {
    const V bb = hi - a;
    const V lo = (a - (hi - bb)) + (b - bb);
    const V q = hi / dw;
    const V p = q * dw;
    const V t = q * 134217729.0;  // Veltkamp split of q into 26 + 27 bits
    const V qh = t - (t - q);
    const V ql = q - qh;
    const V pe = (qh * dw - p) + ql * dw;
    const V rem = ((hi - p) - pe) + lo;
    return (q + rem / dw) * scale;
  }
}

// Window sums T = s + w c (|T| < 2^73) as doubles: T = y 2^23 + r with |y| < 2^51 and
// 0 <= r < 2^24 both exact doubles, so one addition rounds T correctly; scaling by
// 2^e0 is exact (checked by the caller). 16 windows per step from prefix sums; the
// integer to double conversions by the exponent-bias trick.
template <bool Mean>
[[gnu::always_inline]] inline void fixed_sums_body(const std::int64_t* P, std::size_t m, std::size_t w,
                                                   std::int64_t Wh, std::int64_t Wl, double scale,
                                                   double* out) {
  const double dw = double(w);
  // bias 2^63 (as unsigned) so that the shift is logical; 2^63 >> 23 = 2^40
  const std::int64_t yoff = Wh - (std::int64_t(1) << 40);
  const std::int64_t magic_i = 0x4338000000000000;  // bits of 1.5 * 2^52
  const double magic = 6755399441055744.0;
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const v8i a = *reinterpret_cast<const v8iu*>(P + k + w);
    const v8i b = *reinterpret_cast<const v8iu*>(P + k);
    using v8ul = std::uint64_t __attribute__((vector_size(64)));
    const v8ul s = v8ul(a - b) + (std::uint64_t(1) << 63);
    const v8i y = v8i(s >> 23) + yoff;
    const v8i r = v8i(s & ((std::uint64_t(1) << 23) - 1)) + Wl;
    const v8 yd = v8(y + magic_i) - magic;
    const v8 rd = v8(r + magic_i) - magic;
    *reinterpret_cast<v8u*>(out + k) = finish_sum<Mean>(yd * 8388608.0, rd, dw, scale);
  }
  for (; k < m; ++k) {
    const std::uint64_t s = std::uint64_t(P[k + w] - P[k]) + (std::uint64_t(1) << 63);
    const std::int64_t y = std::int64_t(s >> 23) + yoff;
    const std::int64_t r = std::int64_t(s & ((std::uint64_t(1) << 23) - 1)) + Wl;
    out[k] = finish_sum<Mean>(double(y) * 8388608.0, double(r), dw, scale);
  }
}

#if defined(__x86_64__)
template <bool Mean>
TESSIVO_AVX512 void fixed_sums_avx512(const std::int64_t* P, std::size_t m, std::size_t w,
                                                          std::int64_t Wh, std::int64_t Wl, double scale,
                                                          double* out) {
  fixed_sums_body<Mean>(P, m, w, Wh, Wl, scale, out);
}
template <bool Mean>
__attribute__((target("avx2"))) void fixed_sums_avx2(const std::int64_t* P, std::size_t m, std::size_t w,
                                                     std::int64_t Wh, std::int64_t Wl, double scale,
                                                     double* out) {
  fixed_sums_body<Mean>(P, m, w, Wh, Wl, scale, out);
}
#endif
template <bool Mean>
void fixed_sums_base(const std::int64_t* P, std::size_t m, std::size_t w, std::int64_t Wh,
                     std::int64_t Wl, double scale, double* out) {
  fixed_sums_body<Mean>(P, m, w, Wh, Wl, scale, out);
}

// Sum or mean of narrow windows; false when T or its scaling leaves the fast range.
bool narrow_plain(bool mean, const Narrow& s, std::size_t n, std::size_t w, double* out) {
  if (!s.tight || u128(s.vmax) * w >= (u128(1) << 73) || s.e0 + 74 > 1023) return false;
  // the mean's exact remainder needs w < 2^26, and its scaling no subnormal results
  if (mean && (w >= (std::size_t(1) << 26) || s.e0 < -1022 + 60)) return false;
  thread_local std::vector<std::int64_t> P;
  P.resize(n + 1);
  std::uint64_t acc = 0;  // prefix sums modulo 2^64: window differences are exact
  P[0] = 0;
  const std::int64_t* u = s.u.data();
  for (std::size_t i = 0; i < n; ++i) P[i + 1] = std::int64_t(acc += std::uint64_t(u[i]));
  const __int128 wc = __int128(s.c) * std::int64_t(w);
  const std::int64_t Wh = std::int64_t(wc >> 23), Wl = std::int64_t(wc & ((1 << 23) - 1));
  const double scale = pow2(s.e0);
  const std::size_t m = n - w + 1;
#if defined(__x86_64__)
  if (kAvx512) {
    mean ? fixed_sums_avx512<true>(P.data(), m, w, Wh, Wl, scale, out)
         : fixed_sums_avx512<false>(P.data(), m, w, Wh, Wl, scale, out);
    return true;
  }
  if (kAvx2) {
    mean ? fixed_sums_avx2<true>(P.data(), m, w, Wh, Wl, scale, out)
         : fixed_sums_avx2<false>(P.data(), m, w, Wh, Wl, scale, out);
    return true;
  }
#endif
  mean ? fixed_sums_base<true>(P.data(), m, w, Wh, Wl, scale, out)
       : fixed_sums_base<false>(P.data(), m, w, Wh, Wl, scale, out);
  return true;
}

// The unsigned 192-bit (a2, a1, a0) times 2^E, as to_double.
[[gnu::always_inline]] inline double u192_to_double(limb a2, limb a1, limb a0, int E) {
  if (!a2) return u128_to_double((u128(a1) << 64) | a0, E);
  const int lz = __builtin_clzll(a2);
  const u128 y = ((u128(a2) << 64) | a1) << lz;
  const limb top = limb(y >> 64) | limb((limb(y) | a0) != 0);  // the rest as a sticky bit
  const double v = double(std::int64_t((top >> 1) | (top & 1)));
  const int k = 129 - lz + E;
  return k >= -1022 && k <= 1023 ? v * pow2(k) : std::ldexp(v, k);
}

// Narrow series whose centred sums need more than the tight bounds (w H >= 2^63): the
// value sum in 128 bits, the sum of squares and the numerators in 192 (w^2 H^2 < 2^140).
template <Ex mode>
void narrow_sums(const Narrow& s, std::size_t n, std::size_t w, double* out) {
  constexpr bool second = mode >= Ex::Var;
  const std::int64_t* u = s.u.data();
  const int e0 = s.e0;
  const double dw = double(w), ww = dw * dw;
  const __int128 wc = __int128(s.c) * std::int64_t(w);
  __int128 s1 = 0;
  limb q0 = 0, q1 = 0, q2 = 0;  // sum of squares
  auto add2 = [&](std::int64_t v) {
    const u128 t = sq(v);
    unsigned char c = addc(0, q0, limb(t), &q0);
    c = addc(c, q1, limb(t >> 64), &q1);
    q2 += c;
  };
  auto sub2 = [&](std::int64_t v) {
    const u128 t = sq(v);
    unsigned char c = subb(0, q0, limb(t), &q0);
    c = subb(c, q1, limb(t >> 64), &q1);
    q2 -= c;
  };
  for (std::size_t i = 0; i + 1 < w; ++i) {
    s1 += u[i];
    if constexpr (second) add2(u[i]);
  }
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0; k < m; ++k) {
    const std::int64_t un = u[k + w - 1], uo = u[k];
    s1 += un;
    if constexpr (second) add2(un);
    if constexpr (!second) {
      const __int128 T = s1 + wc;
      const bool neg = T < 0;
      const u128 mag = neg ? -u128(T) : u128(T);
      double r;
      if constexpr (mode == Ex::Mean) {
        const limb a[2] = {limb(mag), limb(mag >> 64)};
        r = div_to_double(a, 2, w, e0);
      } else {
        r = u128_to_double(mag, e0);
      }
      out[k] = neg ? -r : r;
    } else {
      // D = w q - |s1|^2 over 192 bits
      const u128 a = s1 < 0 ? -u128(s1) : u128(s1);
      const limb a0 = limb(a), a1 = limb(a >> 64);
      const u128 p00 = u128(a0) * a0, p01 = u128(a0) * a1;
      limb r0 = limb(p00), r1, r2;
      unsigned char c = addc(0, limb(p00 >> 64), limb(p01 << 1), &r1);
      r2 = limb(p01 >> 63) + a1 * a1 + c;
      const u128 w0 = u128(q0) * w, w1 = u128(q1) * w;
      limb t0 = limb(w0), t1, t2;
      c = addc(0, limb(w0 >> 64), limb(w1), &t1);
      t2 = limb(w1 >> 64) + q2 * w + c;
      c = subb(0, t0, r0, &t0);
      c = subb(c, t1, r1, &t1);
      t2 = t2 - r2 - c;
      const double dd = u192_to_double(t2, t1, t0, 2 * e0), var = dd / ww;
      if constexpr (mode == Ex::Var) {
        out[k] = var;
      } else if constexpr (mode == Ex::Std) {
        out[k] = std::sqrt(var);
      } else {
        const __int128 T = __int128(un) * std::int64_t(w) - s1;
        const bool tn = T < 0;
        const double dev = u128_to_double(tn ? -u128(T) : u128(T), e0);
        out[k] = (tn ? -dev : dev) / std::sqrt(dd);
      }
    }
    s1 -= uo;
    if constexpr (second) sub2(uo);
  }
}

// Many 128-bit magnitudes (hi, lo) to doubles times 2^E, each exactly as u128_to_double.
#if defined(__x86_64__)
// (GCC 12 warns about its own undefined-register idiom in the AVX-512 headers.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Post: 0 the values, 1 divided by div, 2 the square roots of those quotients.
template <int Post>
[[gnu::always_inline]] inline double post_op(double v, double div) {
  if constexpr (Post == 0) {
    return v;
  } else if constexpr (Post == 1) {
    return v / div;
  } else {
    return std::sqrt(v / div);
  }
}

// Eight 128-bit magnitudes (h, l) normalised: their top 64 bits, the rest folded into the
// lowest as a sticky bit, converted to double (rounded once, as the whole value would be),
// and their leading zero counts in lz.
TESSIVO_AVX512 inline __m512d top64_pd(__m512i h, __m512i l, __m512i& lz) {
  const __m512i c64 = _mm512_set1_epi64(64), one = _mm512_set1_epi64(1);
  const __mmask8 hz = _mm512_cmpeq_epi64_mask(h, _mm512_setzero_si512());
  const __m512i lzh = _mm512_lzcnt_epi64(h), lzl = _mm512_lzcnt_epi64(l);
  // shifts by 64 give 0
  __m512i top = _mm512_or_si512(_mm512_sllv_epi64(h, lzh), _mm512_srlv_epi64(l, _mm512_sub_epi64(c64, lzh)));
  const __m512i rest = _mm512_sllv_epi64(l, lzh);
  top = _mm512_or_si512(top, _mm512_maskz_mov_epi64(_mm512_test_epi64_mask(rest, rest), one));
  top = _mm512_mask_mov_epi64(top, hz, _mm512_sllv_epi64(l, lzl));
  lz = _mm512_mask_add_epi64(lzh, hz, lzl, c64);
  return _mm512_cvtepu64_pd(top);
}

template <int Post>
TESSIVO_AVX512 void u128_to_double_avx512(
    const limb* hi, const limb* lo, std::size_t m, int E, double div, double* out) {
  const __m512d vdiv = _mm512_set1_pd(div), vrec = _mm512_set1_pd(1.0 / div);
  // values below 2^(E + 128), quotients above 2^(E - 2 log2(div)): far from both ends
  const bool recip = E + 130 <= 1020 && E - 2 * std::ilogb(div) >= -960;
  const __m512i kbase = _mm512_set1_epi64(64 + E);
  const __m512i kmin = _mm512_set1_epi64(-1022), kmax = _mm512_set1_epi64(1023);
  const __m512i bias = _mm512_set1_epi64(1023);
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m512i h = _mm512_loadu_si512(hi + k), l = _mm512_loadu_si512(lo + k);
    __m512i lz;
    const __m512d v = top64_pd(h, l, lz);
    const __m512i kk = _mm512_sub_epi64(kbase, lz);
    const __mmask8 ok = _mm512_cmpge_epi64_mask(kk, kmin) & _mm512_cmple_epi64_mask(kk, kmax);
    const __m512d p = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(kk, bias), 52));
    __m512d r = _mm512_mul_pd(v, p);
    if constexpr (Post >= 1) {
      if (recip) {
        // the quotient from the rounded reciprocal, one product and two fused steps:
        // correctly rounded (a faithful quotient corrected by its exact remainder times
        // the correctly rounded reciprocal) while nothing overflows or underflows
        const __m512d y = _mm512_mul_pd(r, vrec);
        r = _mm512_fmadd_pd(_mm512_fnmadd_pd(y, vdiv, r), vrec, y);
      } else {
        r = _mm512_div_pd(r, vdiv);
      }
    }
    if constexpr (Post == 2) r = _mm512_sqrt_pd(r);
    _mm512_storeu_pd(out + k, r);
    if (ok != 0xff) {
      for (int j = 0; j < 8; ++j) {
        if (!(ok >> j & 1)) {
          out[k + j] = post_op<Post>(u128_to_double((u128(hi[k + j]) << 64) | lo[k + j], E), div);
        }
      }
    }
  }
  for (; k < m; ++k) out[k] = post_op<Post>(u128_to_double((u128(hi[k]) << 64) | lo[k], E), div);
}
#pragma GCC diagnostic pop
#endif

template <int Post = 0>
void u128_to_double_n(const limb* hi, const limb* lo, std::size_t m, int E, double* out,
                      double div = 1.0) {
#if defined(__x86_64__)
  if (kAvx512) return u128_to_double_avx512<Post>(hi, lo, m, E, div, out);
#endif
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = post_op<Post>(u128_to_double((u128(hi[k]) << 64) | lo[k], E), div);
  }
}

// Many 192-bit magnitudes (a2, a1, a0) to doubles times 2^E, each exactly as
// u192_to_double: those with a2 = 0 as the 128 bits (a1, a0), the others as (a2, a1) times
// 2^64 with a0 folded into the lowest bit (below the 64 bits kept, so a sticky bit as good).
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TESSIVO_AVX512 void u192_to_double_avx512(const limb* a2, const limb* a1, const limb* a0, std::size_t m,
                                          int E, double* out) {
  const __m512i c64 = _mm512_set1_epi64(64), one = _mm512_set1_epi64(1);
  const __m512i kmin = _mm512_set1_epi64(-1022), kmax = _mm512_set1_epi64(1023);
  const __m512i bias = _mm512_set1_epi64(1023), kbase = _mm512_set1_epi64(64 + E);
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m512i x2 = _mm512_loadu_si512(a2 + k), x1 = _mm512_loadu_si512(a1 + k);
    const __m512i x0 = _mm512_loadu_si512(a0 + k);
    const __mmask8 wide = _mm512_test_epi64_mask(x2, x2);
    const __m512i h = _mm512_mask_mov_epi64(x1, wide, x2);
    const __m512i l = _mm512_mask_mov_epi64(x0, wide,
                                            _mm512_or_si512(x1, _mm512_maskz_mov_epi64(_mm512_test_epi64_mask(x0, x0), one)));
    __m512i lz;
    const __m512d v = top64_pd(h, l, lz);
    const __m512i kk = _mm512_sub_epi64(_mm512_mask_add_epi64(kbase, wide, kbase, c64), lz);
    const __mmask8 ok = _mm512_cmpge_epi64_mask(kk, kmin) & _mm512_cmple_epi64_mask(kk, kmax);
    const __m512d p = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(kk, bias), 52));
    _mm512_storeu_pd(out + k, _mm512_mul_pd(v, p));
    if (ok != 0xff) {
      for (int j = 0; j < 8; ++j) {
        if (!(ok >> j & 1)) out[k + j] = u192_to_double(a2[k + j], a1[k + j], a0[k + j], E);
      }
    }
  }
  for (; k < m; ++k) out[k] = u192_to_double(a2[k], a1[k], a0[k], E);
}
#pragma GCC diagnostic pop
#endif

void u192_to_double_n(const limb* a2, const limb* a1, const limb* a0, std::size_t m, int E, double* out) {
#if defined(__x86_64__)
  if (kAvx512) return u192_to_double_avx512(a2, a1, a0, m, E, out);
#endif
  for (std::size_t k = 0; k < m; ++k) out[k] = u192_to_double(a2[k], a1[k], a0[k], E);
}

// Dispersion numerators D = w S2 - S1^2 of every window (and for zscore |w u_new - S1| <
// 2 w H < 2^64 with its sign), in one sliding pass with the sums in registers: the first
// from the sums, each next from the previous one (exact integers, so the same values):
// with d = u_new - u_old, D' = D + d (w (u_new + u_old) - 2 S1 - d), one product per step
// and no sum of squares to carry. The factor is below 4 w H + 2 H, in 64 bits when Narrow64 (checked by the
// caller), in 128 otherwise; D stays exact modulo 2^128.
template <bool Z, bool Narrow64>
[[gnu::noinline]] void narrow_numerators(const std::int64_t* u, std::size_t n, std::size_t w,
                                              limb* dh, limb* dl, limb* tm, limb* ts) {
  using F = std::conditional_t<Narrow64, std::int64_t, __int128>;
  const std::int64_t iw = std::int64_t(w);
  std::int64_t s1 = 0;
  u128 s2 = 0;
  for (std::size_t i = 0; i < w; ++i) {
    s1 += u[i];
    s2 += sq(u[i]);
  }
  u128 D = mulw(s2, w) - u128(__int128(s1) * s1);
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0;; ++k) {
    dh[k] = limb(D >> 64);
    dl[k] = limb(D);
    if constexpr (Z) {
      const __int128 T = __int128(u[k + w - 1]) * iw - s1;
      const bool neg = T < 0;
      tm[k] = neg ? -limb(T) : limb(T);
      ts[k] = limb(neg) << 63;
    }
    if (k + 1 == m) break;
    const std::int64_t a = u[k + w], b = u[k], d = a - b;
    const F f = F(iw) * (a + b) - 2 * F(s1) - d;
    D += u128(__int128(d) * f);
    s1 += d;
  }
}

// z = +-RN(tm) 2^e0 / sqrt(RN(D) 2^(2 e0)), the second factor already in out.
[[gnu::always_inline]] inline void zscore_body(const limb* tm, const limb* ts, std::size_t m,
                                               double scale, double* out) {
  for (std::size_t k = 0; k < m; ++k) {
    const double q = double(tm[k]) * scale;
    std::uint64_t b;
    std::memcpy(&b, &q, sizeof b);
    b ^= ts[k];
    double sd;
    std::memcpy(&sd, &b, sizeof sd);
    out[k] = sd / std::sqrt(out[k]);
  }
}
#if defined(__x86_64__)
TESSIVO_AVX512 void zscore_avx512(const limb* tm, const limb* ts, std::size_t m,
                                                                double scale, double* out) {
  zscore_body(tm, ts, m, scale, out);
}
#endif
void zscore_base(const limb* tm, const limb* ts, std::size_t m, double scale, double* out) {
  zscore_body(tm, ts, m, scale, out);
}

void narrow_dispersion(Ex mode, const Narrow& s, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  thread_local std::vector<limb> buf;
  const bool z = mode == Ex::Zscore;
  buf.resize((z ? 4 : 2) * m);
  limb* dh = buf.data();
  limb* dl = dh + m;
  limb* tm = z ? dl + m : nullptr;
  limb* ts = z ? tm + m : nullptr;
  const bool f64 = u128(s.H) * (4 * u128(w) + 2) < (u128(1) << 63);
  if (z) {
    f64 ? narrow_numerators<true, true>(s.u.data(), n, w, dh, dl, tm, ts)
        : narrow_numerators<true, false>(s.u.data(), n, w, dh, dl, tm, ts);
  } else {
    f64 ? narrow_numerators<false, true>(s.u.data(), n, w, dh, dl, tm, ts)
        : narrow_numerators<false, false>(s.u.data(), n, w, dh, dl, tm, ts);
  }
  const double dw = double(w), ww = dw * dw;
  if (mode == Ex::Var) return u128_to_double_n<1>(dh, dl, m, 2 * s.e0, out, ww);
  if (mode == Ex::Std) return u128_to_double_n<2>(dh, dl, m, 2 * s.e0, out, ww);
  // zscore
  u128_to_double_n(dh, dl, m, 2 * s.e0, out);
  // RN(tm) 2^e0 is exact: 2^e0 <= it < 2^(e0 + 64) <= 2^1023 (checked by the caller)
  const double scale = pow2(s.e0);
#if defined(__x86_64__)
  if (kAvx512) return zscore_avx512(tm, ts, m, scale, out);
#endif
  zscore_base(tm, ts, m, scale, out);
}

// (S1 - w u_first) / w of every window: the mean's offset from the first value.
void narrow_offset(const Narrow& s, std::size_t n, std::size_t w, double* out) {
  const std::int64_t* u = s.u.data();
  const double dw = double(w);
  __int128 s1 = 0;
  for (std::size_t i = 0; i + 1 < w; ++i) s1 += u[i];
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0; k < m; ++k) {
    s1 += u[k + w - 1];
    const __int128 T = s1 - __int128(u[k]) * std::int64_t(w);
    const bool neg = T < 0;
    const double v = u128_to_double(neg ? -u128(T) : u128(T), s.e0) / dw;
    out[k] = neg ? -v : v;
    s1 -= u[k];
  }
}

// Sum or mean of every window of a series whose finite values are multiples of 2^e0
// below 2^(e0 + 62), without centring: each u = x / 2^e0 splits into h = u >> 32 and
// l = u mod 2^32, whose window sums (|H| < w 2^30, 0 <= L < w 2^32) come from 64-bit
// prefix sums taken modulo 2^64 and are exact doubles for w < 2^21; T = H 2^32 + L is
// then rounded once by one addition (series whose range allows: one prefix sum of
// centred values, split likewise; series with w max |u| < 2^53: one prefix sum of u,
// whose window differences T are exact doubles). The mean is (T / wo) 2^-z, wo = w / 2^z odd, by
// multiplications with 1/wo: q ~ T / wo, the remainder rem = T - q wo formed exactly,
// c = rem / wo by one corrected reciprocal product (exact whenever rem / wo is a
// double, within 2^-50 ulp(q) otherwise), and q + c rounded once. That rounds like the
// exact quotient: it is either a rounding midpoint (then q + c equals it, |c| being a
// few half ulps of q) or at least min(1, ulp(q) / 2) / wo away from one, far beyond
// the error. AVX-512 only; elsewhere the centred sums serve.
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

// Sum or mean of every window of a series of any precision and range, exact and without
// integers. Every finite value is a multiple of 2^e0; with g = 2^G it splits exactly into
// q = x rounded to a multiple of g ((x + s) - s, s = 1.5 2^(52 + G)) and r = x - q, a
// multiple of 2^e0 with |r| <= g / 2. G is any with nc X <= 2^(52 + G) (nc the
// values of a chunk, X the largest |x|), and the series qualifies when nc g / 2 <=
// 2^(53 + e0): every sum of consecutive q of a chunk is then a multiple of g below
// 2^53 g, every sum of consecutive r a multiple of 2^e0 below 2^(53 + e0), both exact
// doubles whatever the order of addition. Prefix sums and their differences are exact,
// and each window sum T is A + B with A (the q) and B (the r) exact doubles: the sum is
// RN(A + B), rounded once. The mean, with |T| <= 2^(e0 + 102) and y = RN(1 / w):
// hi = RN(A + B) and lo = A + B - hi exactly (fast two-sum, A a multiple of ulp(B));
// q0 = RN(hi y), within 2.2 ulp(q0) of hi / w; r1 = hi - q0 w (one fma) and
// rem = r1 + lo = T - q0 w are exact (multiples of min(ulp(q0), 2^e0), below 2^53 of
// them); c = rem / w by one corrected reciprocal product, rem / w itself when that is a
// double, else within 2^-50.6 ulp(q0) of it; the mean is RN(q0 + c). T / w = q0 + rem / w
// either is a double or a midpoint between two (rem / w is then a multiple of
// ulp(q0) / 4 below 5 ulp(q0), a double, so q0 + c is T / w itself), or it lies at least
// min(2^e0, ulp(q0) / 4) / w from every midpoint, more than c's error: RN(q0 + c) =
// RN(T / w). AVX-512 only; amax and amin are the bit patterns of the largest finite and
// the smallest nonzero magnitude, all normal; nf tells whether a NaN or infinity is there.
// q + rem / b, rem / b by one corrected reciprocal product (y = RN(1 / b)): exact when
// rem / b is a double, within 2^-50.6 ulp(q) of it otherwise (the means' proofs above).
TESSIVO_AVX512 inline __m512d corrected(__m512d q, __m512d rem, __m512d b, __m512d y) {
  const __m512d c0 = _mm512_mul_pd(rem, y);
  return _mm512_add_pd(q, _mm512_fmadd_pd(_mm512_fnmadd_pd(c0, b, rem), y, c0));
}

// Whole vectors load and store without a mask: a mask register set up per vector costs
// a port the passes are short of.
TESSIVO_AVX512 inline __m512d load(const double* p, __mmask8 t, bool full) {
  return full ? _mm512_loadu_pd(p) : _mm512_maskz_loadu_pd(t, p);
}
TESSIVO_AVX512 inline void store(double* p, __mmask8 t, bool full, __m512d v) {
  full ? _mm512_storeu_pd(p, v) : _mm512_mask_storeu_pd(p, t, v);
}

// Windows per chunk of the grid sums (their prefix sums restart at each chunk), and the
// values nc a chunk spans, which the grid's conditions are stated for.
constexpr std::size_t kChunk = 4096;
inline std::size_t chunk_values(std::size_t n, std::size_t w) { return std::min(n, kChunk + w - 1); }

// One pass of the grid sums with the grid 2^G. With Scan, the pass also gathers what a
// scan would (the largest finite and smallest nonzero magnitude as bit patterns, and
// whether a NaN or an infinity is there), treating every value as possibly non-finite.
template <bool Scan>
TESSIVO_AVX512 void grid_pass(bool mean, const double* x, std::size_t n, std::size_t w, double* out, int G,
                              bool nf, std::uint64_t* amax = nullptr, std::uint64_t* amin = nullptr,
                              bool* anynf = nullptr) {
  const std::size_t nc = chunk_values(n, w);
  thread_local std::vector<double> buf;
  const std::size_t stride = nc + 16;
  buf.resize(2 * stride);
  double* Pq = buf.data();
  double* Pr = Pq + stride;
  const __m512d s = _mm512_set1_pd(1.5 * pow2(52 + G)), dinf = _mm512_set1_pd(kInf);
  const __m512d vw = _mm512_set1_pd(double(w)), y = _mm512_set1_pd(1.0 / double(w));
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i infb = _mm512_set1_epi64(0x7ff0000000000000);
  __m512i mx = _mm512_setzero_si512(), mn = _mm512_set1_epi64(-1);
  const std::size_t m = n - w + 1;
  for (std::size_t k0 = 0; k0 < m; k0 += kChunk) {
    const std::size_t mc = std::min(m - k0, kChunk), len = mc + w - 1;
    const double* xs = x + k0;
    Pq[0] = Pr[0] = 0.0;
    __m512d cq = _mm512_setzero_pd(), cr = cq;
    double* o = out + k0;
    std::size_t k = 0;
    for (std::size_t b = 0; b < len; b += kBlock) {
      const std::size_t e = std::min(len, b + kBlock);
      for (std::size_t i = b; i < e; i += 8) {
        const bool full = e - i >= 8;
        const __mmask8 t = full ? 0xff : __mmask8((1u << (e - i)) - 1);
        const __m512d v = load(xs + i, t, full);
        __mmask8 f;
        if constexpr (Scan) {
          _mm_prefetch(reinterpret_cast<const char*>(xs + i + kAhead), _MM_HINT_T0);
          const __m512i a = _mm512_and_si512(_mm512_castpd_si512(v), absm);
          f = _mm512_cmplt_epu64_mask(a, infb);
          mx = _mm512_max_epu64(mx, a);  // NaN and infinities included: one mask fewer
          mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
        } else {
          f = nf ? _mm512_cmp_pd_mask(_mm512_abs_pd(v), dinf, _CMP_LT_OQ) : __mmask8(0xff);
        }
        const __m512d q = _mm512_maskz_mov_pd(f, _mm512_sub_pd(_mm512_add_pd(v, s), s));
        const __m512d r = _mm512_maskz_sub_pd(f, v, q);
        _mm512_storeu_pd(Pq + i + 1, prefix8d(q, cq));
        _mm512_storeu_pd(Pr + i + 1, prefix8d(r, cr));
      }
      const std::size_t kend = windows_to(k, e, w, e == len ? mc : 0);
      for (; k < kend; k += 8) {
        const bool full = kend - k >= 8;
        const __mmask8 t = full ? 0xff : __mmask8((1u << (kend - k)) - 1);
        const __m512d A = _mm512_sub_pd(_mm512_loadu_pd(Pq + k + w), _mm512_loadu_pd(Pq + k));
        const __m512d B = _mm512_sub_pd(_mm512_loadu_pd(Pr + k + w), _mm512_loadu_pd(Pr + k));
        const __m512d hi = _mm512_add_pd(A, B);
        if (!mean) {
          store(o + k, t, full, hi);
          continue;
        }
        const __m512d lo = _mm512_sub_pd(B, _mm512_sub_pd(hi, A));
        const __m512d q0 = _mm512_mul_pd(hi, y);
        const __m512d rem = _mm512_add_pd(_mm512_fnmadd_pd(q0, vw, hi), lo);
        store(o + k, t, full, corrected(q0, rem, vw, y));
      }
    }
  }
  if constexpr (Scan) {
    *amax = _mm512_reduce_max_epu64(mx);  // a NaN or an infinity included
    *amin = _mm512_reduce_min_epu64(mn) + 1;
    *anynf = *amax >= 0x7ff0000000000000;
  }
}

// Whether the grid 2^G serves a series of chunks of nc values (nc X <= 2^(52 + G) is
// checked apart), e0 bounding its lowest set bit from below.
inline bool grid_fits(int G, std::size_t nc, int e0) {
  return G + bit_length(nc) <= 54 + e0 && G <= e0 + 50 && e0 >= -800 && G <= 900;
}

TESSIVO_AVX512 bool grid_sums_avx512(bool mean, const double* x, std::size_t n, std::size_t w,
                                     double* out, std::uint64_t amax, std::uint64_t amin, bool nf) {
  double X;
  std::memcpy(&X, &amax, sizeof X);
  const std::size_t nc = chunk_values(n, w);
  const int G = std::ilogb(double(nc) * X) + 1 - 52;  // nc X <= 2^(52 + G)
  int e0 = int(amin >> 52) - 1075;
  if (!grid_fits(G, nc, e0)) {
    e0 = lowest_bit_avx512(x, n);
    if (!grid_fits(G, nc, e0)) return false;
  }
  grid_pass<false>(mean, x, n, w, out, G, nf);
  if (nf) nonfinite_windows(mean ? Ex::Mean : Ex::Sum, x, n, w, out);
  return true;
}

// The largest finite magnitude, as a bit pattern.
TESSIVO_AVX512 std::uint64_t finite_max(const double* x, std::size_t n) {
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), infb = _mm512_set1_epi64(0x7ff0000000000000);
  __m512i mx = _mm512_setzero_si512();
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi64(t, x + i), absm);
    mx = _mm512_mask_max_epu64(mx, _mm512_cmplt_epu64_mask(a, infb), mx, a);
  }
  return _mm512_reduce_max_epu64(mx);
}

// The grid sums without a scan before them (series of either sign, such as returns, or of
// a wide span, such as lognormal values): the grid is taken from the first block's largest
// magnitude, with room for values up to eight times larger, and the pass itself gathers
// the magnitudes; when they show the grid does not serve, the results are dropped (false).
TESSIVO_AVX512 bool grid_first(bool mean, const double* x, std::size_t n, std::size_t w, double* out) {
  const std::uint64_t first = finite_max(x, std::min(n, kBlock));
  if (first < (std::uint64_t(1) << 52)) return false;  // zeros or subnormal values only
  double X;
  std::memcpy(&X, &first, sizeof X);
  const std::size_t nc = chunk_values(n, w);
  const int G = std::ilogb(double(nc) * X) + 4 - 52;
  if (G > 900) return false;
  std::uint64_t amax, amin;
  bool nf;
  grid_pass<true>(mean, x, n, w, out, G, false, &amax, &amin, &nf);
  if (nf) amax = finite_max(x, n);
  if (amin == 0 || amin >= 0x7ff0000000000000 || (amin >> 52) == 0) return false;
  std::memcpy(&X, &amax, sizeof X);
  if (std::ilogb(double(nc) * X) + 1 - 52 > G || !grid_fits(G, nc, int(amin >> 52) - 1075)) return false;
  if (nf) nonfinite_windows(mean ? Ex::Mean : Ex::Sum, x, n, w, out);
  return true;
}

TESSIVO_AVX512 bool split_sums_avx512(bool mean, const double* x, std::size_t n, std::size_t w,
                                      double* out) {
  if (w >= (std::size_t(1) << 21)) return false;
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i infb = _mm512_set1_epi64(0x7ff0000000000000);
  // The least and greatest value (-inf and +inf while unknown: the bounds then come from
  // the magnitudes), the largest and smallest nonzero magnitude as bit patterns, and
  // whether a NaN or an infinity is there.
  double lmin = -kInf, lmax = kInf;
  std::uint64_t amax = 0, amin = 0;
  bool nonfinite = false, known = false;
  const std::size_t h = std::min<std::size_t>(n, 8);
  const __mmask8 th = __mmask8((1u << h) - 1);
  const __m512d head = _mm512_maskz_loadu_pd(th, x);
  const __mmask8 pos = _mm512_mask_cmp_pd_mask(th, head, _mm512_setzero_pd(), _CMP_GT_OQ);
  // First values of either sign (returns), or spanning more than 56 bits from the lowest
  // set bit to the top (lognormal values): the series most likely is too wide for 64-bit
  // units, and goes to the grid sums without a scan.
  bool wide = pos && _mm512_mask_cmp_pd_mask(th, head, _mm512_setzero_pd(), _CMP_LT_OQ);
  if (!wide) {
    const __m512i a = _mm512_and_si512(_mm512_castpd_si512(head), absm);
    const std::uint64_t top = _mm512_mask_reduce_max_epu64(_mm512_cmplt_epu64_mask(a, infb), a);
    wide = top >= (std::uint64_t(1) << 52) && int(top >> 52) - 1022 - lowest_bit_avx512(x, h) > 56;
  }
  if (wide && grid_first(mean, x, n, w, out)) return true;
  // A series whose first values are positive (prices, volumes) is scanned for its least
  // and greatest value and a running sum, which turns NaN or infinite when some value is
  // (or when the sum overflows): when the least is positive and the sum finite, they are
  // the extreme magnitudes too.
  if (pos == th) {
    __m512d xmin = _mm512_set1_pd(kInf), xmax = _mm512_setzero_pd(), sum = _mm512_setzero_pd();
    __m512d xmin2 = xmin, xmax2 = xmax, sum2 = sum;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m512d v = _mm512_loadu_pd(x + i), v2 = _mm512_loadu_pd(x + i + 8);
      _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead + 8), _MM_HINT_T0);
      xmin = _mm512_min_pd(v, xmin);
      xmin2 = _mm512_min_pd(v2, xmin2);
      xmax = _mm512_max_pd(v, xmax);
      xmax2 = _mm512_max_pd(v2, xmax2);
      sum = _mm512_add_pd(sum, v);
      sum2 = _mm512_add_pd(sum2, v2);
    }
    for (; i < n; i += 8) {
      const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
      const __m512d v = _mm512_maskz_loadu_pd(t, x + i);
      xmin = _mm512_mask_min_pd(xmin, t, v, xmin);
      xmax = _mm512_mask_max_pd(xmax, t, v, xmax);
      sum = _mm512_add_pd(sum, v);
    }
    const double lo_ = _mm512_reduce_min_pd(_mm512_min_pd(xmin, xmin2));
    const double hi_ = _mm512_reduce_max_pd(_mm512_max_pd(xmax, xmax2));
    if (lo_ > 0 && std::isfinite(_mm512_reduce_add_pd(_mm512_add_pd(sum, sum2)))) {
      lmin = lo_, lmax = hi_, known = true;
      std::memcpy(&amin, &lo_, sizeof amin);
      std::memcpy(&amax, &hi_, sizeof amax);
    }
  }
  if (!known) {
    // Magnitudes as bit patterns: the largest (non-finite ones included) and the smallest
    // nonzero (zero wraps to the top when lowered by one).
    __m512i mx = _mm512_setzero_si512(), mn = _mm512_set1_epi64(-1);
    __m512i mx2 = mx, mn2 = mn;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead + 8), _MM_HINT_T0);
      const __m512i a = _mm512_and_si512(_mm512_loadu_si512(x + i), absm);
      const __m512i a2 = _mm512_and_si512(_mm512_loadu_si512(x + i + 8), absm);
      mx = _mm512_max_epu64(mx, a);
      mx2 = _mm512_max_epu64(mx2, a2);
      mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
      mn2 = _mm512_min_epu64(mn2, _mm512_sub_epi64(a2, one));
    }
    for (; i < n; i += 8) {
      const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
      const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi64(t, x + i), absm);
      mx = _mm512_max_epu64(mx, a);
      mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
    }
    amax = _mm512_reduce_max_epu64(_mm512_max_epu64(mx, mx2));
    amin = _mm512_reduce_min_epu64(_mm512_min_epu64(mn, mn2)) + 1;
    nonfinite = amax >= 0x7ff0000000000000;
    if (amin == 0 || amin >= 0x7ff0000000000000) return false;  // no finite nonzero value
    if (nonfinite) {
      // the finite values' largest magnitude, least and greatest value
      mx = _mm512_setzero_si512();
      __m512d xmin = _mm512_set1_pd(kInf), xmax = _mm512_set1_pd(-kInf);
      for (i = 0; i < n; i += 8) {
        const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
        const __m512i b = _mm512_maskz_loadu_epi64(t, x + i);
        const __m512i a = _mm512_and_si512(b, absm);
        const __mmask8 f = _mm512_cmplt_epu64_mask(a, infb) & t;
        mx = _mm512_mask_max_epu64(mx, f, mx, a);
        const __m512d v = _mm512_castsi512_pd(b);
        xmin = _mm512_mask_min_pd(xmin, f, v, xmin);
        xmax = _mm512_mask_max_pd(xmax, f, v, xmax);
      }
      amax = _mm512_reduce_max_epu64(mx);
      lmin = _mm512_reduce_min_pd(xmin), lmax = _mm512_reduce_max_pd(xmax);
    }
  }
  const int emin = int(amin >> 52), emax = int(amax >> 52);
  if (emin == 0) return false;  // subnormal values
  const int hi = emax - 1022;
  int lo = emin - 1075;
  // The smallest magnitude's own lowest set bit bounds the series' from above: when even
  // that leaves the span too wide, no scan for the lowest bit can help. (Any unit at or
  // below the lowest bit serves: the results do not depend on it.) A series that may be
  // whole numbers (volumes) is tried at unit 2^0 without a scan: the conversions to
  // integers raise the inexact flag (MXCSR.PE, read per block) when some value is not
  // one, and the unit is then looked for and the pass run again.
  bool whole = false;
  if (hi - lo > 62 && hi - (lo + __builtin_ctzll(amin | (std::uint64_t(1) << 52))) <= 62) {
    if (hi <= 62) lo = 0, whole = true;
    else lo = lowest_bit_avx512(x, n, hi - 63);
  }
  thread_local std::vector<std::int64_t> buf;
  buf.resize(2 * (n + 9));
  std::int64_t* Ph = buf.data();
  std::int64_t* Pl = Ph + n + 9;
  Ph[0] = Pl[0] = 0;
  const std::size_t m = n - w + 1;
  const int z = __builtin_ctzll(w);
  const bool divide = mean && (w >> z) > 1;
  const double dw = double(w >> z), inv = 1.0 / dw;
  const __m512d vw = _mm512_set1_pd(dw), vinv = _mm512_set1_pd(inv);
  const __m512d qbig = _mm512_set1_pd(double(w) * 0x1p34);
  const __m512d two32 = _mm512_set1_pd(4294967296.0), dinf = _mm512_set1_pd(kInf);
  const __m512i low = _mm512_set1_epi64(0xffffffff);
  for (;;) {
    if (hi - lo > 62) return grid_sums_avx512(mean, x, n, w, out, amax, amin, nonfinite);
    // 2^-e0 and the results' scaling stay normal (T < 2^83, T / w > 2^-21)
    if (lo < -1022 + 60 || lo + 84 > 1023) return grid_sums_avx512(mean, x, n, w, out, amax, amin, nonfinite);
    // Windows below 2^53 units (w max|u| < 2^53) have exact double sums T from one
    // prefix sum of u. Otherwise, centred on c, |u - c| <= H: when w H < 2^63 the
    // window sums S of u - c need one 64-bit prefix sum, and T = S + w c splits as
    // (S >> 32 + w c >> 32) 2^32 + the rest.
    const double sc = pow2(-lo);
    double X;
    std::memcpy(&X, &amax, sizeof X);
    const std::int64_t vmin = std::int64_t(std::max(lmin, -X) * sc);
    const std::int64_t vmax = std::int64_t(std::min(lmax, X) * sc);
    const std::uint64_t umax = std::max(vmax < 0 ? 0 - std::uint64_t(vmax) : std::uint64_t(vmax),
                                        vmin < 0 ? 0 - std::uint64_t(vmin) : std::uint64_t(vmin));
    const bool small = u128(umax) * w < (u128(1) << 53);
    const std::int64_t c = small ? 0 : vmin + std::int64_t((std::uint64_t(vmax) - std::uint64_t(vmin)) / 2);
    const std::uint64_t Hc = std::max(std::uint64_t(vmax - c), std::uint64_t(c - vmin));
    const bool split = !small && u128(Hc) * w >= (u128(1) << 63);
    // every value at least w 2^35 units: every window's |q| >= w 2^34
    const bool big = lmin > 0 && u128(vmin) >= u128(w) << 35;
    const __m512d scale = _mm512_set1_pd(sc), oscale = _mm512_set1_pd(pow2(mean ? lo - z : lo));
    const __m512i vc = _mm512_set1_epi64(c);
    const __int128 wc = __int128(c) * std::int64_t(w);
    const __m512i wch = _mm512_set1_epi64(std::int64_t(wc >> 32)), wcl = _mm512_set1_epi64(std::int64_t(wc & 0xffffffff));
    __m512i ch = _mm512_setzero_si512(), cl = ch;
    unsigned csr = 0;
    if (whole) asm volatile("stmxcsr %0" : "=m"(csr) : : "memory");  // restored after the pass
    const unsigned clear = csr & ~0x20u;
    bool inexact = false;
    std::size_t k = 0;
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t e = std::min(n, b + kBlock);
      if (whole) asm volatile("ldmxcsr %0" : : "m"(clear) : "memory");
      for (std::size_t i = b; i < e; i += 8) {
        const bool full = e - i >= 8;
        const __mmask8 t = full ? 0xff : __mmask8((1u << (e - i)) - 1);
        const __m512d v = load(x + i, t, full);
        const __m512d sv = _mm512_mul_pd(v, scale);
        const __m512i u = nonfinite ? _mm512_maskz_cvttpd_epi64(_mm512_cmp_pd_mask(_mm512_abs_pd(v), dinf, _CMP_LT_OQ), sv)
                                    : _mm512_cvttpd_epi64(sv);  // a tail's missing values load as zeros
        if (split) {
          _mm512_storeu_si512(Ph + i + 1, prefix8(_mm512_srai_epi64(u, 32), ch));
          _mm512_storeu_si512(Pl + i + 1, prefix8(_mm512_and_si512(u, low), cl));
        } else {
          _mm512_storeu_si512(Ph + i + 1, prefix8(_mm512_sub_epi64(u, vc), ch));
        }
      }
      if (whole) {
        unsigned now;
        asm volatile("stmxcsr %0" : "=m"(now) : : "memory");
        if (now & 0x20u) {  // some value is not a whole number
          inexact = true;
          break;
        }
      }
      const std::size_t kend = windows_to(k, e, w, e == n ? m : 0);
      for (; k < kend; k += 8) {
        const bool full = kend - k >= 8;
        const __mmask8 t = full ? 0xff : __mmask8((1u << (kend - k)) - 1);
        __m512i H = _mm512_sub_epi64(_mm512_loadu_si512(Ph + k + w), _mm512_loadu_si512(Ph + k)), L;
        if (small) {
          // T exact: the remainder as below with s's rounding error zero
          const __m512d s = _mm512_cvtepi64_pd(H);
          if (!divide) {
            store(out + k, t, full, _mm512_mul_pd(s, oscale));
            continue;
          }
          const __m512d q = _mm512_mul_pd(s, vinv);
          store(out + k, t, full, _mm512_mul_pd(corrected(q, _mm512_fnmadd_pd(q, vw, s), vw, vinv), oscale));
          continue;
        }
        if (split) {
          L = _mm512_sub_epi64(_mm512_loadu_si512(Pl + k + w), _mm512_loadu_si512(Pl + k));
        } else {
          L = _mm512_add_epi64(_mm512_and_si512(H, low), wcl);
          H = _mm512_add_epi64(_mm512_srai_epi64(H, 32), wch);
        }
        const __m512d a = _mm512_mul_pd(_mm512_cvtepi64_pd(H), two32), bl = _mm512_cvtepi64_pd(L);
        const __m512d s = _mm512_add_pd(a, bl);
        if (!divide) {
          store(out + k, t, full, _mm512_mul_pd(s, oscale));
          continue;
        }
        const __m512d q = _mm512_mul_pd(s, vinv);
        // rem = T - q wo, exact: as (a - q wo) + b when every |q| >= w 2^34 (a - q wo is then a
        // multiple of ulp(q) below 2^53 of them), otherwise through the rounding error of s
        __m512d rem;
        if (big || (_mm512_cmp_pd_mask(_mm512_abs_pd(q), qbig, _CMP_GE_OQ) & t) == t) {
          rem = _mm512_add_pd(_mm512_fnmadd_pd(q, vw, a), bl);
        } else {
          const __m512d bb = _mm512_sub_pd(s, a);
          const __m512d ee = _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(bl, bb));
          rem = _mm512_add_pd(_mm512_fnmadd_pd(q, vw, s), ee);
        }
        store(out + k, t, full, _mm512_mul_pd(corrected(q, rem, vw, vinv), oscale));
      }
    }
    if (whole) asm volatile("ldmxcsr %0" : : "m"(csr) : "memory");
    if (!inexact) break;
    whole = false;
    lo = lowest_bit_avx512(x, n, hi - 63);
  }
  if (nonfinite) nonfinite_windows(mean ? Ex::Mean : Ex::Sum, x, n, w, out);
  return true;
}

#pragma GCC diagnostic pop
#endif

bool exact_narrow(Ex mode, const double* x, std::size_t n, std::size_t w, double* out) {
  thread_local Narrow s;
  if (!narrow(x, n, w, s)) return false;
  switch (mode) {
    case Ex::Sum:
    case Ex::Mean:
      if (!narrow_plain(mode == Ex::Mean, s, n, w, out)) {
        mode == Ex::Mean ? narrow_sums<Ex::Mean>(s, n, w, out) : narrow_sums<Ex::Sum>(s, n, w, out);
      }
      break;
    case Ex::Var:
      s.tight ? narrow_dispersion(mode, s, n, w, out) : narrow_sums<Ex::Var>(s, n, w, out);
      break;
    case Ex::Std:
      s.tight ? narrow_dispersion(mode, s, n, w, out) : narrow_sums<Ex::Std>(s, n, w, out);
      break;
    case Ex::Zscore:
      s.tight && s.e0 + 64 <= 1023 ? narrow_dispersion(mode, s, n, w, out)
                                   : narrow_sums<Ex::Zscore>(s, n, w, out);
      break;
    case Ex::Offset: narrow_offset(s, n, w, out); break;
  }
  if (s.nonfinite) nonfinite_windows(mode, x, n, w, out);
  return true;
}

// From RN(D) in out: var = RN(D) / w^2, std = sqrt(var), zscore = dz / sqrt(RN(D)); by
// vectors where they serve (the same IEEE operations).
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
TESSIVO_AVX512 void dispersion_finish_avx512(Ex mode, std::size_t m, double ww, const double* dz, double* out) {
  const __m512d vww = _mm512_set1_pd(ww);
  for (std::size_t k = 0; k < m; k += 8) {
    const __mmask8 t = m - k >= 8 ? 0xff : __mmask8((1u << (m - k)) - 1);
    const __m512d d = _mm512_maskz_loadu_pd(t, out + k);
    __m512d r;
    if (mode == Ex::Var) {
      r = _mm512_div_pd(d, vww);
    } else if (mode == Ex::Std) {
      r = _mm512_sqrt_pd(_mm512_div_pd(d, vww));
    } else {
      r = _mm512_div_pd(_mm512_maskz_loadu_pd(t, dz + k), _mm512_sqrt_pd(d));
    }
    _mm512_mask_storeu_pd(out + k, t, r);
  }
}
#pragma GCC diagnostic pop
#endif
void dispersion_finish(Ex mode, std::size_t m, double ww, const double* dz, double* out) {
#if defined(__x86_64__)
  if (kAvx512) return dispersion_finish_avx512(mode, m, ww, dz, out);
#endif
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = mode == Ex::Var ? out[k] / ww : mode == Ex::Std ? std::sqrt(out[k] / ww) : dz[k] / std::sqrt(out[k]);
  }
}

// A series as the two integer parts u and v of its values in units 2^e0 (zeros for NaN and
// infinities), when its span allows for window w.
struct SplitParts {
  std::vector<std::int64_t> U, V;
  int e0 = 0;
  bool nonfinite = false;
};

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The parts of split_parts by vectors: the same operations, NaN and infinities as zeros.
TESSIVO_AVX512 void split_parts_avx512(const double* x, std::size_t n, double s, double su, double sv,
                                       std::int64_t* U, std::int64_t* V) {
  const __m512d vs = _mm512_set1_pd(s), vsu = _mm512_set1_pd(su), vsv = _mm512_set1_pd(sv);
  const __m512d dinf = _mm512_set1_pd(kInf);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512d v = _mm512_maskz_loadu_pd(t, x + i);
    const __mmask8 f = _mm512_cmp_pd_mask(_mm512_abs_pd(v), dinf, _CMP_LT_OQ);
    const __m512d q = _mm512_maskz_sub_pd(f, _mm512_add_pd(v, vs), vs);
    _mm512_mask_storeu_epi64(U + i, t, _mm512_cvttpd_epi64(_mm512_mul_pd(q, vsu)));
    _mm512_mask_storeu_epi64(V + i, t, _mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_maskz_sub_pd(f, v, q), vsv)));
  }
}
#pragma GCC diagnostic pop
#endif

bool split_parts(const double* x, std::size_t n, std::size_t w, SplitParts& p) {
  const Scan sc = scan(x, n);
  if (!(sc.amin <= sc.amax)) return false;  // no finite nonzero value
  const int emin = exponent_field(sc.amin), emax = exponent_field(sc.amax);
  if (emin == 0) return false;  // subnormal values
  const int hi = emax - 1022;    // every |x| < 2^hi
  int e0 = emin - 1075;
  const int lw = bit_length(w);
  auto fits = [&](int e) { return hi - e - 32 <= 50 && hi - e - 32 + lw <= 59; };
  if (!fits(e0)) {
    e0 = lowest_bit_normal(x, n);
    if (!fits(e0)) return false;
  }
  const int G = e0 + 32;
  if (e0 < -1000 || G > 970) return false;
  p.e0 = e0;
  p.nonfinite = sc.nonfinite;
  p.U.resize(n);
  p.V.resize(n);
  const double s = 1.5 * pow2(52 + G), su = pow2(-G), sv = pow2(-e0);
#if defined(__x86_64__)
  if (kAvx512) {
    split_parts_avx512(x, n, s, su, sv, p.U.data(), p.V.data());
    return true;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::isfinite(x[i]) ? x[i] : 0.0;
    const double q = (v + s) - s;
    p.U[i] = std::int64_t(q * su);
    p.V[i] = std::int64_t((v - q) * sv);
  }
  return true;
}

// Dispersion of series too wide for 64-bit units, exact. In units 2^e0 every finite value
// is x' = 2^32 u + v: u = x / 2^(e0 + 32) rounded to an integer ((x + s) - s), |u| <= 2^a
// with a <= 50, and v the rest, |v| <= 2^31, both exact. Then
// D = w S2 - S1^2 = 2^64 Duu + 2^33 Duv + Dvv, with Duu = w Suu - Su^2, Duv = w Suv - Su Sv
// and Dvv = w Svv - Sv^2 over the window's sums of u, v and their products. Each is carried
// from window to window by products of 64-bit factors (old value o, new value e, d = e - o,
// sums S before the step): Duu += d (w (e + o) - 2 Su - d), and Duv += du (w ev - Sv - dv)
// + dv (w ou - Su); with a + log2(w) < 59 every factor fits 64 bits and every D is below
// 2^118, exact modulo 2^128. D, below 2^182, is assembled in 192 bits and rounded once, as
// the other exact paths round it; zscore's w x_new - S1 = 2^32 (w eu - Su) + (w ev - Sv),
// and the mean offsets S1 - w x_first, likewise.
template <Ex mode>
bool split_dispersion(const double* x, std::size_t n, std::size_t w, double* out) {
  thread_local SplitParts p;
  if (!split_parts(x, n, w, p)) return false;
  const int e0 = p.e0;
  const std::int64_t* U = p.U.data();
  const std::int64_t* V = p.V.data();
  thread_local std::vector<double> zbuf;
  thread_local std::vector<limb> lbuf;  // RN(D)'s limbs, converted afterwards
  lbuf.resize(3 * n);
  limb* l0 = lbuf.data();
  limb* l1 = l0 + n;
  limb* l2 = l1 + n;
  double* dz = nullptr;
  if constexpr (mode == Ex::Zscore) {
    zbuf.resize(n);
    dz = zbuf.data();
  }
  const std::int64_t iw = std::int64_t(w);
  const std::size_t m = n - w + 1;
  if constexpr (mode == Ex::Offset) {
    // S1 - w x_first = 2^32 (Su - w u_first) + (Sv - w v_first), then / w
    const double dw = double(w);
    std::int64_t Su = 0, Sv = 0;
    for (std::size_t i = 0; i + 1 < w; ++i) {
      Su += U[i];
      Sv += V[i];
    }
    for (std::size_t k = 0; k < m; ++k) {
      Su += U[k + w - 1];
      Sv += V[k + w - 1];
      const __int128 T = (__int128(Su) - __int128(U[k]) * iw) * (__int128(1) << 32) + (__int128(Sv) - __int128(V[k]) * iw);
      const bool neg = T < 0;
      const double dev = u128_to_double(neg ? -u128(T) : u128(T), e0) / dw;
      out[k] = neg ? -dev : dev;
      Su -= U[k];
      Sv -= V[k];
    }
    if (p.nonfinite) nonfinite_windows(mode, x, n, w, out);
    return true;
  }
  std::int64_t Su = 0, Sv = 0;
  u128 Suu = 0, Svv = 0;
  __int128 Suv = 0;
  for (std::size_t i = 0; i < w; ++i) {
    Su += U[i];
    Sv += V[i];
    Suu += sq(U[i]);
    Svv += sq(V[i]);
    Suv += __int128(U[i]) * V[i];
  }
  u128 Duu = mulw(Suu, w) - u128(__int128(Su) * Su);
  u128 Dvv = mulw(Svv, w) - u128(__int128(Sv) * Sv);
  u128 Duv = mulw(u128(Suv), w) - u128(__int128(Su) * Sv);
  const double dw = double(w), ww = dw * dw;
  for (std::size_t k = 0;; ++k) {
    // D = 2^64 Duu + 2^33 Duv + Dvv, Duv sign-extended
    const limb vlo = limb(Duv), vhi = limb(Duv >> 64);
    const limb t0 = vlo << 33, t1 = (vhi << 33) | (vlo >> 31), t2 = limb(std::int64_t(vhi) >> 31);
    limb r1;
    unsigned char c = addc(0, limb(Dvv), t0, &l0[k]);
    c = addc(c, limb(Dvv >> 64), t1, &r1);
    limb r2 = t2 + c;
    c = addc(0, r1, limb(Duu), &l1[k]);
    l2[k] = r2 + limb(Duu >> 64) + c;
    if constexpr (mode == Ex::Zscore) {
      const std::size_t j = k + w - 1;
      const __int128 T = (__int128(U[j]) * iw - Su) * (__int128(1) << 32) + (__int128(V[j]) * iw - Sv);
      const bool neg = T < 0;
      const double dev = u128_to_double(neg ? -u128(T) : u128(T), e0);
      dz[k] = neg ? -dev : dev;
    }
    if (k + 1 == m) break;
    const std::int64_t eu = U[k + w], ou = U[k], ev = V[k + w], ov = V[k];
    const std::int64_t du = eu - ou, dv = ev - ov;
    Duu += u128(__int128(du) * (iw * (eu + ou) - 2 * Su - du));
    Dvv += u128(__int128(dv) * (iw * (ev + ov) - 2 * Sv - dv));
    Duv += u128(__int128(du) * (iw * ev - Sv - dv) + __int128(dv) * (iw * ou - Su));
    Su += du;
    Sv += dv;
  }
  u192_to_double_n(l2, l1, l0, m, 2 * e0, out);
  dispersion_finish(mode, m, ww, dz, out);
  if (p.nonfinite) nonfinite_windows(mode, x, n, w, out);
  return true;
}

// ---------------------------------------------------------------------------------
// Dispersion by double-double sums with an error bound. RN(D), D = w S2 - S1^2, is all
// var and std need. D is formed from window sums carried as unevaluated pairs hi + lo,
// with a rigorous bound on its distance to the exact D. Where no rounding boundary lies
// within the bound, the pair's rounding is RN(D); elsewhere (windows of equal values, D
// on or next to a midpoint) the window is summed exactly as before. Either way the result
// is the exact value rounded once, bit for bit what the exact paths give.
//
// Layout: the series is cut into 8 segments of R values (R >= w, a multiple of 8), one
// per vector lane, so a window spans at most two segments. Pass 1 forms each segment's
// prefix sums of x and x^2 (x^2 = p + q exactly by fma): each step adds to hi without
// error (two-sum) and accumulates the error into lo, the only rounding. Pass 2 forms
// window k = jR + i as row(i + w) - row(i) of lane j or, when the window runs into segment
// j + 1, as (total_j + row(i + w - R) of lane j + 1) - row(i) of lane j.
//
// Bound, u = 2^-53. Hk bounds every |hi| of sum k (1.01 times a lane's sum of |x|; the
// largest total of squares) and Mk is the largest |lo| met in pass 1. A prefix carries at
// most R roundings of at most u Mk + 2.01 u^2 Hk (the second term: rounding e + q for
// squares); a cross-segment row adds a total's error and two roundings, the window
// difference two more. So each window sum sk + tk lies within Ck + 1.1 u^2 |sk| of the
// exact sum, Ck = 1.02 (3R + 11)(u Mk + 2.1 u^2 Hk), and |tk| <= Tk + 1.01 u |sk|, Tk =
// 3.02 Mk + 2.02 u Hk. D's leading pair w s2 - s1^2 = Ah + Al - Bh - Bl is exact (fma,
// then a two-difference ch + ce); the small terms cl = Al - Bl + ce + w t2 - 2 s1 t1 take
// five roundings and t1^2 is left out. Adding the propagated sum errors (w d2 + 2.01 |s1| d1
// + (|t1| + d1)^2), the roundings (8.3 u^2 (Ah + Bh) + 5.2 u (w |t2| + 2 |s1| |t1|)), the
// rounding of cl +- bound (at most u |cl|) and the bounds on tk gives |D - (ch + cl)| <=
// K0 + K1 |s1| + 27 u^2 (Ah + Bh), K0 = w C2 + A0^2 + 6.3 u w T2, K1 = 2.01 C1 + 2.04 u A0 +
// 12.6 u T1, A0 = T1 + C1. RN(D) is decided when ch + (cl - bound) and ch + (cl + bound)
// round alike; a factor 1 + 2^-30 on the constants covers the rounding of the bound's own
// evaluation. Values stay within [2^-300, 2^300], so no product underflows or overflows;
// other series take the exact paths.
//
// Whole numbers, X = max |x|, B = R X <= 2^50 and w B^2 <= 2^100: every partial sum of x is
// an integer below 2^51 (exact in hi, lo zero, so t1 = 0); x^2 = p + q, the two-sum errors
// and every lo are integers below 2^50 (at most R of them, each at most R X^2 2^-53), and so
// are t2, w t2, Al, Bl and ce. Every operation is then exact, ch + cl = D, and with a bound
// of zero both ends are RN(ch + cl) = RN(D).
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace dd {

// One row of pass 1: the prefixes of the 8 segments before their i-th value.
struct Row {
  __m512d h1, l1, h2, l2;
};
constexpr std::size_t kRow = 32;  // doubles per stored row

TESSIVO_AVX512 inline Row load_row(const double* r) {
  return Row{_mm512_loadu_pd(r), _mm512_loadu_pd(r + 8), _mm512_loadu_pd(r + 16), _mm512_loadu_pd(r + 24)};
}

TESSIVO_AVX512 inline void two_sum(__m512d a, __m512d b, __m512d& s, __m512d& e) {
  s = _mm512_add_pd(a, b);
  const __m512d bb = _mm512_sub_pd(s, a);
  e = _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(b, bb));
}

// r[c] lane j <- r[j] lane c.
TESSIVO_AVX512 inline void transpose8(__m512d* r) {
  __m512d t[8], v[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm512_unpacklo_pd(r[k], r[k + 1]);
    t[k + 1] = _mm512_unpackhi_pd(r[k], r[k + 1]);
  }
  for (int k = 0; k < 8; k += 4) {
    v[k] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0x88);
    v[k + 1] = _mm512_shuffle_f64x2(t[k + 1], t[k + 3], 0x88);
    v[k + 2] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0xDD);
    v[k + 3] = _mm512_shuffle_f64x2(t[k + 1], t[k + 3], 0xDD);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm512_shuffle_f64x2(v[k], v[k + 4], 0x88);
    r[k + 4] = _mm512_shuffle_f64x2(v[k], v[k + 4], 0xDD);
  }
}

TESSIVO_AVX512 inline __mmask8 head(std::size_t avail) {
  return avail >= 8 ? __mmask8(0xff) : __mmask8((1u << avail) - 1);
}

// Pass 1 over segments of R values (R a multiple of 8): the rows, the segment totals,
// bounds H1, H2 on every |hi| (1.01 times a lane's sum of |x|; the largest total of
// squares), the largest |lo| of each sum (M1, M2) and the range of the finite nonzero |x|.
struct Pass1 {
  Row tot;
  double H1, H2, M1, M2, amin, amax;
  bool nonfinite;
};

TESSIVO_AVX512 Pass1 prefixes(const double* x, std::size_t n, std::size_t R, double* rows) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i infb = _mm512_set1_epi64(0x7ff0000000000000);
  __m512d h1 = zero, l1 = zero, h2 = zero, l2 = zero, sa = zero, m1 = zero, m2 = zero;
  // magnitudes as bit patterns, without masks: the largest (NaN and infinities included)
  // and the smallest nonzero (zero wraps to the top when lowered by one)
  __m512i mx = _mm512_setzero_si512(), mn = _mm512_set1_epi64(-1);
  for (std::size_t i0 = 0; i0 < R; i0 += 8) {
    __m512d c[8];
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t s = j * R + i0;
      const __m512d v = s + 8 <= n ? _mm512_loadu_pd(x + s)
                                   : _mm512_maskz_loadu_pd(s < n ? head(n - s) : __mmask8(0), x + (s < n ? s : 0));
      const __m512i a = _mm512_and_si512(_mm512_castpd_si512(v), absm);
      mx = _mm512_max_epu64(mx, a);
      mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
      c[j] = _mm512_maskz_mov_pd(_mm512_cmplt_epu64_mask(a, infb), v);
    }
    transpose8(c);
    for (std::size_t r = 0; r < 8; ++r) {
      double* row = rows + kRow * (i0 + r);
      _mm512_storeu_pd(row, h1);
      _mm512_storeu_pd(row + 8, l1);
      _mm512_storeu_pd(row + 16, h2);
      _mm512_storeu_pd(row + 24, l2);
      const __m512d v = c[r];
      const __m512d p = _mm512_mul_pd(v, v);
      const __m512d q = _mm512_fmsub_pd(v, v, p);
      __m512d e1, e2;
      two_sum(h1, v, h1, e1);
      two_sum(h2, p, h2, e2);
      l1 = _mm512_add_pd(l1, e1);
      l2 = _mm512_add_pd(l2, _mm512_add_pd(e2, q));
      sa = _mm512_add_pd(sa, _mm512_abs_pd(v));
      m1 = _mm512_max_pd(m1, _mm512_abs_pd(l1));
      m2 = _mm512_max_pd(m2, _mm512_abs_pd(l2));
    }
  }
  Pass1 p;
  p.tot = Row{h1, l1, h2, l2};
  p.H1 = 1.01 * _mm512_reduce_max_pd(sa);
  p.H2 = _mm512_reduce_max_pd(h2);
  p.M1 = _mm512_reduce_max_pd(m1);
  p.M2 = _mm512_reduce_max_pd(m2);
  std::uint64_t amax = _mm512_reduce_max_epu64(mx);
  const std::uint64_t amin = _mm512_reduce_min_epu64(mn) + 1;
  p.nonfinite = amax >= 0x7ff0000000000000;
  if (p.nonfinite) amax = finite_max(x, n);
  std::memcpy(&p.amax, &amax, sizeof amax);
  if (amin >= 0x7ff0000000000000) {
    p.amin = kInf;  // no finite nonzero value
  } else {
    std::memcpy(&p.amin, &amin, sizeof amin);
  }
  return p;
}

// Lanes moved down by one: lane j gets lane j + 1 (lane 7 gets zero).
TESSIVO_AVX512 inline __m512d next_lane(__m512d v) {
  return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_setzero_si512(), _mm512_castpd_si512(v), 1));
}

TESSIVO_AVX512 inline void two_diff(__m512d a, __m512d b, __m512d& s, __m512d& e) {
  s = _mm512_sub_pd(a, b);
  const __m512d bb = _mm512_sub_pd(s, a);
  e = _mm512_sub_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_add_pd(b, bb));
}

// The bound's constants (see above).
struct Bound {
  __m512d K0, K1, K2;
};

// RN(D) of 8 windows from their start row a and end row b; ok marks the decided lanes.
TESSIVO_AVX512 inline __m512d window(const Row& a, const Row& b, __m512d vw, const Bound& k, __mmask8& ok) {
  __m512d s1, e1, s2, e2;
  two_diff(b.h1, a.h1, s1, e1);
  two_diff(b.h2, a.h2, s2, e2);
  const __m512d t1 = _mm512_add_pd(_mm512_sub_pd(b.l1, a.l1), e1);
  const __m512d t2 = _mm512_add_pd(_mm512_sub_pd(b.l2, a.l2), e2);
  // D = (w s2 - s1^2) + (Al - Bl + ce + w t2 - 2 s1 t1), the leading pair exact
  const __m512d Ah = _mm512_mul_pd(vw, s2), Al = _mm512_fmsub_pd(vw, s2, Ah);
  const __m512d Bh = _mm512_mul_pd(s1, s1), Bl = _mm512_fmsub_pd(s1, s1, Bh);
  __m512d ch, ce;
  two_diff(Ah, Bh, ch, ce);
  const __m512d z = _mm512_mul_pd(vw, t2);
  const __m512d y = _mm512_mul_pd(_mm512_add_pd(s1, s1), t1);
  const __m512d cl = _mm512_sub_pd(_mm512_add_pd(_mm512_add_pd(_mm512_sub_pd(Al, Bl), ce), z), y);
  // D lies within err of ch + cl: decided when both ends round alike (rounding is monotone)
  const __m512d err = _mm512_fmadd_pd(k.K2, _mm512_add_pd(Ah, Bh), _mm512_fmadd_pd(k.K1, _mm512_abs_pd(s1), k.K0));
  const __m512d hi = _mm512_add_pd(ch, _mm512_add_pd(cl, err));
  const __m512d lo = _mm512_add_pd(ch, _mm512_sub_pd(cl, err));
  ok = _mm512_cmp_pd_mask(hi, lo, _CMP_EQ_OQ);
  return hi;
}

// RN(d / b) for d >= 0 a double and b = w^2 with 2 <= w < 2^24, y = RN(1 / b), by
// multiplications: q = RN(d y) lies within 1.5 ulp(q) of d / b; rem = d - q b, a multiple
// of ulp(q) below 2^53 of them, is exact (one fma); c = RN(rem y) lies within 2^-51.4
// ulp(q) of rem / b. d / b is never a midpoint between two doubles (its odd numerator
// would need 54 bits), and when it is not a double it lies at least ulp(q) / (2 b) >
// 2^-51.4 ulp(q) from every midpoint (d and every midpoint times b are multiples of
// ulp(q) / 2): RN(q + c) = RN(d / b), what a division gives. std uses it to leave the
// divider (shared with the square root) to the square roots.
TESSIVO_AVX512 inline __m512d quotient(__m512d d, __m512d b, __m512d y) {
  const __m512d q = _mm512_mul_pd(d, y);
  return _mm512_add_pd(q, _mm512_mul_pd(_mm512_fnmadd_pd(q, b, d), y));
}

// var or std of every window into out, the windows the bound leaves undecided listed in
// `open`; false when the series lies outside the bound's range.
TESSIVO_AVX512 bool dispersion(bool sd, const double* x, std::size_t n, std::size_t w, bool whole, double* out,
                               std::vector<std::size_t>& open, bool& nonfinite) {
  const std::size_t R = (std::max((n + 8) / 8, w) + 7) & ~std::size_t(7);
  thread_local std::vector<double> rows;
  // rows on cache-line boundaries: each row's four vectors then load without splits
  rows.resize(kRow * R + 8);
  double* const base = rows.data() + (8 - reinterpret_cast<std::uintptr_t>(rows.data()) / 8 % 8) % 8;
  const Pass1 p = prefixes(x, n, R, base);
  nonfinite = p.nonfinite;
  if (p.amin <= p.amax && (exponent_field(p.amin) < 1023 - 300 || exponent_field(p.amax) > 1023 + 300)) {
    return false;
  }
  const double u = 0x1p-53, dw = double(w), c = 1.0 + 0x1p-30;
  // Whole numbers with B = R max|x| <= 2^50 and w B^2 <= 2^100 are carried without error
  // (see above): the bound is zero. Their numerators often fall on rounding midpoints.
  const double B = double(R) * p.amax;
  if (whole && !(B <= 0x1p50 && dw * B * B <= 0x1p100)) return false;
  const double e = whole ? 0.0 : c;
  const double R3 = 1.02 * double(3 * R + 11);
  const double C1 = R3 * (u * p.M1 + 2.1 * u * u * p.H1), C2 = R3 * (u * p.M2 + 2.1 * u * u * p.H2);
  const double T1 = 3.02 * p.M1 + 2.02 * u * p.H1, T2 = 3.02 * p.M2 + 2.02 * u * p.H2, A0 = T1 + C1;
  const Bound k{_mm512_set1_pd(e * (dw * C2 + A0 * A0 + 6.3 * u * dw * T2)),
                _mm512_set1_pd(e * (2.01 * C1 + 2.04 * u * A0 + 12.6 * u * T1)),
                _mm512_set1_pd(e * 27.0 * u * u)};
  const __m512d vw = _mm512_set1_pd(double(w)), ww = _mm512_set1_pd(double(w) * double(w));
  const __m512d yw = _mm512_set1_pd(1.0 / (double(w) * double(w)));
  const bool small_w = w < (std::size_t(1) << 24);
  const std::size_t m = n - w + 1;
  const double* rw = base;
  thread_local std::vector<std::uint64_t> flags;  // undecided lanes, a byte per row
  flags.assign(R / 8, 0);
  auto* lanes = reinterpret_cast<unsigned char*>(flags.data());
  open.clear();
  for (std::size_t i0 = 0; i0 < R; i0 += 8) {
    __m512d c[8];
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t i = i0 + r;
      Row b;
      if (i + w < R) {
        b = load_row(rw + kRow * (i + w));
      } else {  // the window ends in the next segment: its total plus that segment's row
        const Row nb = load_row(rw + kRow * (i + w - R));
        __m512d e1, e2;
        two_sum(p.tot.h1, next_lane(nb.h1), b.h1, e1);
        two_sum(p.tot.h2, next_lane(nb.h2), b.h2, e2);
        b.l1 = _mm512_add_pd(_mm512_add_pd(p.tot.l1, next_lane(nb.l1)), e1);
        b.l2 = _mm512_add_pd(_mm512_add_pd(p.tot.l2, next_lane(nb.l2)), e2);
      }
      __mmask8 ok;
      const __m512d d = window(load_row(rw + kRow * i), b, vw, k, ok);
      c[r] = sd ? _mm512_sqrt_pd(small_w ? quotient(d, ww, yw) : _mm512_div_pd(d, ww)) : _mm512_div_pd(d, ww);
      lanes[i] = static_cast<unsigned char>(~ok);
    }
    transpose8(c);
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t k = j * R + i0;
      if (k < m) store(out + k, head(m - k), m - k >= 8, c[j]);
    }
  }
  for (std::size_t q = 0; q < flags.size(); ++q) {
    if (!flags[q]) continue;
    for (std::size_t i = 8 * q; i < 8 * q + 8; ++i) {
      for (unsigned left = lanes[i]; left; left &= left - 1) {
        const std::size_t k = std::size_t(__builtin_ctz(left)) * R + i;
        if (k < m) open.push_back(k);
      }
    }
  }
  return true;
}

}  // namespace dd
#pragma GCC diagnostic pop
#endif

void exact(Ex mode, const double* x, std::size_t n, std::size_t w, double* out, bool fast = true);

// var and std through dd::dispersion, undecided windows summed exactly.
bool dd_dispersion(Ex mode, const double* x, std::size_t n, std::size_t w, double* out) {
#if defined(__x86_64__)
  if (!kAvx512) return false;
  thread_local std::vector<std::size_t> open;
  bool nonfinite = false;
  if (!dd::dispersion(mode == Ex::Std, x, n, w, all_integers_avx512(x, n), out, open, nonfinite)) return false;
  std::sort(open.begin(), open.end());
  for (std::size_t a = 0; a < open.size();) {  // runs of consecutive windows
    std::size_t b = a + 1;
    while (b < open.size() && open[b] == open[b - 1] + 1) ++b;
    const std::size_t k = open[a], len = b - a;
    exact(mode, x + k, len + w - 1, w, out + k, false);
    a = b;
  }
  if (nonfinite) nonfinite_windows(mode, x, n, w, out);
  return true;
#else
  return false;
#endif
}

// Picks the smallest limb counts that hold the sums of this series.
void exact(Ex mode, const double* x, std::size_t n, std::size_t w, double* out, bool fast) {
  if (fast && (mode == Ex::Var || mode == Ex::Std) && dd_dispersion(mode, x, n, w, out)) return;
  if (exact_narrow(mode, x, n, w, out)) return;
  switch (mode) {
    case Ex::Var: if (split_dispersion<Ex::Var>(x, n, w, out)) return; break;
    case Ex::Std: if (split_dispersion<Ex::Std>(x, n, w, out)) return; break;
    case Ex::Zscore: if (split_dispersion<Ex::Zscore>(x, n, w, out)) return; break;
    case Ex::Offset: if (split_dispersion<Ex::Offset>(x, n, w, out)) return; break;
    default: break;
  }
  thread_local std::vector<Rec> rec;
  int e0;
  const int span = decompose(x, n, rec, e0);
  const int lw = bit_length(w);
  // S1 (and w x - S1) below 2w 2^span, signed; S2 below w 2^(2 span), kept signed
  // between a removal and an addition.
  const int need1 = (span + lw + 2 + 63) / 64;
  const int need2 = second_order(mode) ? (2 * span + lw + 1 + 63) / 64 : 0;
#define TESSIVO_EXACT(A, B) \
  if (need1 <= A && need2 <= B) return exact_sums<A, B>(mode, x, rec.data(), n, w, out, e0)
  TESSIVO_EXACT(1, 2);
  TESSIVO_EXACT(2, 3);
  TESSIVO_EXACT(2, 4);
  TESSIVO_EXACT(3, 5);
  TESSIVO_EXACT(4, 8);
  TESSIVO_EXACT(8, 16);
  TESSIVO_EXACT(36, 70);
#undef TESSIVO_EXACT
}

// Window lengths from which exact running sums beat direct evaluation.
constexpr std::size_t kExactSum = 1;
constexpr std::size_t kExactVar = 16;
constexpr std::size_t kExactOffset = 100;

void sum_f64(const double* x, std::size_t n, std::size_t w, double* out, bool mean) {
#if defined(__x86_64__)
  if (w >= kExactSum && kAvx512 && split_sums_avx512(mean, x, n, w, out)) return;
#endif
  if (w >= kExactSum) return exact(mean ? Ex::Mean : Ex::Sum, x, n, w, out);
  sweep(n - w + 1, out, SumF{x, w, mean});
}

void ema_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const double alpha = 2.0 / double(w + 1);
  std::vector<double> c(w);
  for (std::size_t j = 0; j < w; ++j) c[j] = alpha * std::pow(1.0 - alpha, double(w - 1 - j));
  sweep(n - w + 1, out, WeightedF{x, c.data(), w});
}

void wma_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const double denom = double(w) * double(w + 1);
  std::vector<double> c(w);
  for (std::size_t j = 0; j < w; ++j) c[j] = 2.0 * double(j + 1) / denom;
  sweep(n - w + 1, out, WeightedF{x, c.data(), w});
}

void slope_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  std::vector<double> tc(w);
  const double mid = (double(w) - 1.0) / 2.0;
  double den = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    tc[j] = double(j) - mid;  // exact halves
    den += tc[j] * tc[j];
  }
  sweep(n - w + 1, out, SlopeF{x, tc.data(), den, w});
}

void product_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  sweep(n - w + 1, out, ProductF{x, w});
}

void moment_f64(Mom kind, const double* x, std::size_t n, std::size_t w, double* out) {
  if (w >= kExactVar && (kind == Mom::Var || kind == Mom::Std || kind == Mom::Zscore)) {
    return exact(kind == Mom::Var ? Ex::Var : kind == Mom::Std ? Ex::Std : Ex::Zscore, x, n, w, out);
  }
  const double dw = double(w);
  MomentF f{x, w, kind, 1.0, 0.0, 0.0, 0.0};
  // Long windows: the mean offsets from exact sums (one rounding, no first pass).
  thread_local std::vector<double> mean;
  if (w >= kExactOffset && kind != Mom::Zscore) {
    mean.resize(n - w + 1);
    exact(Ex::Offset, x, n, w, mean.data());
    f.mean = mean.data();
  }
  if (kind == Mom::Skew && w > 2) f.adj = std::pow(dw * (dw - 1.0), 0.5) / (dw - 2.0);
  if (kind == Mom::Kurt) {
    f.ka = 1.0 / (double(w - 2) * double(w - 3));
    f.kb = dw * dw - 1.0;
    f.kc = 3.0 * double(w - 1) * double(w - 1);
  }
  sweep(n - w + 1, out, f);
}

// The raw-moment formulas, evaluated directly over one window (windows holding
// infinities, and huge magnitudes).
double direct_cov(const double* a, const double* b, std::size_t w) {
  const double dw = double(w);
  double s_ab = 0.0, s_a = 0.0, s_b = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    s_ab += a[j] * b[j];
    s_a += a[j];
    s_b += b[j];
  }
  return s_ab / dw - (s_a / dw) * (s_b / dw);
}

double direct_reg(const double* x, const double* y, std::size_t w) {
  const double dw = double(w);
  double s_x = 0.0, s_y = 0.0, s_xy = 0.0, s_x2 = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    s_x += x[j];
    s_y += y[j];
    s_xy += x[j] * y[j];
    s_x2 += x[j] * x[j];
  }
  const double mx = s_x / dw, my = s_y / dw;
  return (s_xy - mx * my * dw) / (s_x2 - mx * mx * dw);
}

// ---------------------------------------------------------------------------------
// Exact sums for two series (long windows of covariance, correlation, regression):
// Cab = w Sab - Sa Sb, Caa = w Saa - Sa^2, Cbb likewise, formed exactly (each series in
// its own unit), each rounded once; then covariance = Cab / w^2, regression = Cab / Caa,
// correlation = Cab / (sqrt(Caa) sqrt(Cbb)) in floating point.

inline double pair_finish(Kernel2 kind, double cab, double caa, double cbb, double ww) {
  switch (kind) {
    case Kernel2::Covariance: return cab / ww;
    case Kernel2::Correlation: return cab / (std::sqrt(caa) * std::sqrt(cbb));
    case Kernel2::Regression: return cab / caa;
  }
  return kNaN;
}

// Two narrow series with w H < 2^63 each: every sum and numerator in registers,
// |Cab| <= w^2 Ha Hb < 2^126.
template <Kernel2 K>
[[gnu::noinline]] void pair_numerators(const std::int64_t* a, const std::int64_t* b, std::size_t n,
                                       std::size_t w, limb* c) {
  const std::size_t m = n - w + 1;
  limb *ch = c, *cl = c + m, *cs = c + 2 * m, *ah = c + 3 * m, *al = c + 4 * m, *bh = c + 5 * m,
       *bl = c + 6 * m;
  std::uint64_t sa = 0, sb = 0;
  u128 sab = 0, saa = 0, sbb = 0;
  auto add = [&](std::int64_t x, std::int64_t y) {
    sa += std::uint64_t(x);
    sb += std::uint64_t(y);
    sab += u128(__int128(x) * y);
    if constexpr (K != Kernel2::Covariance) saa += sq(x);
    if constexpr (K == Kernel2::Correlation) sbb += sq(y);
  };
  auto sub = [&](std::int64_t x, std::int64_t y) {
    sa -= std::uint64_t(x);
    sb -= std::uint64_t(y);
    sab -= u128(__int128(x) * y);
    if constexpr (K != Kernel2::Covariance) saa -= sq(x);
    if constexpr (K == Kernel2::Correlation) sbb -= sq(y);
  };
  for (std::size_t i = 0; i + 1 < w; ++i) add(a[i], b[i]);
  for (std::size_t k = 0; k < m; ++k) {
    add(a[k + w - 1], b[k + w - 1]);
    const std::int64_t Sa = std::int64_t(sa), Sb = std::int64_t(sb);
    const __int128 C = __int128(mulw(sab, w) - u128(__int128(Sa) * Sb));
    const limb neg = limb(C >> 127);
    const u128 mag = neg ? -u128(C) : u128(C);
    ch[k] = limb(mag >> 64);
    cl[k] = limb(mag);
    cs[k] = neg << 63;
    if constexpr (K != Kernel2::Covariance) {
      const u128 D = mulw(saa, w) - u128(__int128(Sa) * Sa);
      ah[k] = limb(D >> 64);
      al[k] = limb(D);
    }
    if constexpr (K == Kernel2::Correlation) {
      const u128 D = mulw(sbb, w) - u128(__int128(Sb) * Sb);
      bh[k] = limb(D >> 64);
      bl[k] = limb(D);
    }
    sub(a[k], b[k]);
  }
}

// out[k] (|Cab| rounded) with its sign, finished with caa and cbb; one loop per kind
// so that each vectorises.
template <Kernel2 K>
[[gnu::always_inline]] inline void pair_finish_loop(const limb* cs, const double* caa, const double* cbb,
                                                    double ww, std::size_t m, double* out) {
  for (std::size_t k = 0; k < m; ++k) {
    std::uint64_t bits;
    std::memcpy(&bits, &out[k], sizeof bits);
    bits ^= cs[k];
    double cab;
    std::memcpy(&cab, &bits, sizeof cab);
    if constexpr (K == Kernel2::Covariance) {
      out[k] = cab / ww;
    } else if constexpr (K == Kernel2::Regression) {
      out[k] = cab / caa[k];
    } else {
      out[k] = cab / (std::sqrt(caa[k]) * std::sqrt(cbb[k]));
    }
  }
}

[[gnu::always_inline]] inline void pair_finish_body(Kernel2 kind, const limb* cs, const double* caa,
                                                    const double* cbb, double ww, std::size_t m,
                                                    double* out) {
  switch (kind) {
    case Kernel2::Covariance: return pair_finish_loop<Kernel2::Covariance>(cs, caa, cbb, ww, m, out);
    case Kernel2::Correlation: return pair_finish_loop<Kernel2::Correlation>(cs, caa, cbb, ww, m, out);
    case Kernel2::Regression: return pair_finish_loop<Kernel2::Regression>(cs, caa, cbb, ww, m, out);
  }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void pair_finish_avx2(Kernel2 kind, const limb* cs, const double* caa,
                                                      const double* cbb, double ww, std::size_t m,
                                                      double* out) {
  pair_finish_body(kind, cs, caa, cbb, ww, m, out);
}
#endif
void pair_finish_base(Kernel2 kind, const limb* cs, const double* caa, const double* cbb, double ww,
                      std::size_t m, double* out) {
  pair_finish_body(kind, cs, caa, cbb, ww, m, out);
}

void narrow_pair(Kernel2 kind, const Narrow& sa, const Narrow& sb, std::size_t n, std::size_t w,
                 double* out) {
  const std::size_t m = n - w + 1;
  thread_local std::vector<limb> buf;
  thread_local std::vector<double> dbl;
  buf.resize(7 * m);
  dbl.resize(2 * m);
  limb* c = buf.data();
  switch (kind) {
    case Kernel2::Covariance: pair_numerators<Kernel2::Covariance>(sa.u.data(), sb.u.data(), n, w, c); break;
    case Kernel2::Correlation: pair_numerators<Kernel2::Correlation>(sa.u.data(), sb.u.data(), n, w, c); break;
    case Kernel2::Regression: pair_numerators<Kernel2::Regression>(sa.u.data(), sb.u.data(), n, w, c); break;
  }
  double* caa = dbl.data();
  double* cbb = caa + m;
  u128_to_double_n(c, c + m, m, sa.e0 + sb.e0, out);
  if (kind != Kernel2::Covariance) u128_to_double_n(c + 3 * m, c + 4 * m, m, 2 * sa.e0, caa);
  if (kind == Kernel2::Correlation) u128_to_double_n(c + 5 * m, c + 6 * m, m, 2 * sb.e0, cbb);
  const double dw = double(w);
#if defined(__x86_64__)
  if (kAvx2) return pair_finish_avx2(kind, c + 2 * m, caa, cbb, dw * dw, m, out);
#endif
  pair_finish_base(kind, c + 2 * m, caa, cbb, dw * dw, m, out);
}

// Two's complement n-limb a to magnitude m; returns whether a is negative.
inline bool magnitude_n(const limb* a, int n, limb* m) {
  const bool neg = a[n - 1] >> 63;
  unsigned char c = neg;
  for (int i = 0; i < n; ++i) c = addc(c, neg ? ~a[i] : a[i], 0, &m[i]);
  return neg;
}

// The exact numerator w Sxy - Sx Sy of N-limb two's complement sums, rounded times 2^E.
template <int N>
double numerator(const limb* sxy, const limb* sx, const limb* sy, std::size_t w, int E, bool& neg) {
  constexpr int M = 2 * N + 1;
  limb p[M] = {}, q[M] = {}, mx[N], my[N];
  // p = w Sxy, sign-extended
  limb c = 0;
  for (int i = 0; i < N; ++i) {
    const u128 t = u128(sxy[i]) * w + c;
    p[i] = limb(t);
    c = limb(t >> 64);
  }
  // the top limb: w times the sign extension, modulo 2^64, plus the carry
  const limb ext = (sxy[N - 1] >> 63) ? ~limb(0) : 0;
  for (int i = N; i < M; ++i) {
    const u128 t = u128(ext) * w + c;
    p[i] = limb(t);
    c = limb(t >> 64);
  }
  // q = Sx Sy
  const bool nx = magnitude_n(sx, N, mx), ny = magnitude_n(sy, N, my);
  for (int i = 0; i < N; ++i) {
    limb cc = 0;
    for (int j = 0; j < N; ++j) {
      const u128 t = u128(mx[i]) * my[j] + q[i + j] + cc;
      q[i + j] = limb(t);
      cc = limb(t >> 64);
    }
    q[i + N] = cc;
  }
  if (nx != ny) {
    unsigned char cc = 1;
    for (int i = 0; i < M; ++i) cc = addc(cc, ~q[i], 0, &q[i]);
  }
  limb d[M], mag[M];
  unsigned char b = 0;
  for (int i = 0; i < M; ++i) b = subb(b, p[i], q[i], &d[i]);
  neg = magnitude_n(d, M, mag);
  return to_double(mag, M, E);
}

// Any two series: the sums as N-limb two's complement integers in units of each series.
template <int N>
void general_pair(Kernel2 kind, const Rec* ra, const Rec* rb, int ea, int eb, std::size_t n,
                  std::size_t w, double* out) {
  limb Sa[N] = {}, Sb[N] = {}, Sab[N] = {}, Saa[N] = {}, Sbb[N] = {};
  auto step = [&](std::size_t i, bool sub) {
    const Rec& p = ra[i];
    const Rec& q = rb[i];
    const unsigned sa = unsigned(p.e - ea), sb = unsigned(q.e - eb);
    if (p.m) {
      addsh<N>(Sa, p.m, sa, p.neg != sub);
      addsh<N>(Saa, u128(p.m) * p.m, 2 * sa, sub);
    }
    if (q.m) {
      addsh<N>(Sb, q.m, sb, q.neg != sub);
      addsh<N>(Sbb, u128(q.m) * q.m, 2 * sb, sub);
    }
    if (p.m && q.m) addsh<N>(Sab, u128(p.m) * q.m, sa + sb, (p.neg != q.neg) != sub);
  };
  const double ww = double(w) * double(w);
  for (std::size_t i = 0; i < n; ++i) {
    step(i, false);
    if (i >= w) step(i - w, true);
    if (i + 1 < w) continue;
    bool neg, unused;
    double cab = numerator<N>(Sab, Sa, Sb, w, ea + eb, neg);
    if (neg) cab = -cab;
    const double caa = kind == Kernel2::Covariance ? 0.0 : numerator<N>(Saa, Sa, Sa, w, 2 * ea, unused);
    const double cbb = kind == Kernel2::Correlation ? numerator<N>(Sbb, Sb, Sb, w, 2 * eb, unused) : 0.0;
    out[i + 1 - w] = pair_finish(kind, cab, caa, cbb, ww);
  }
}

// sign and RN(|2^64 c1 + 2^32 c2 + c3|) 2^E, for c1, c2, c3 below 2^127 and the value below
// 2^191 in magnitude (summed in 192-bit two's complement).
inline double signed_192_to_double(__int128 c1, __int128 c2, __int128 c3, int E) {
  const limb l3 = limb(c3), h3 = limb(u128(c3) >> 64);
  const limb l2 = limb(c2), h2 = limb(u128(c2) >> 64);
  limb r0, r1, r2;
  unsigned char c = addc(0, l3, l2 << 32, &r0);
  c = addc(c, h3, (h2 << 32) | (l2 >> 32), &r1);
  r2 = limb(std::int64_t(h3) >> 63) + limb(std::int64_t(h2) >> 32) + c;
  c = addc(0, r1, limb(c1), &r1);
  r2 += limb(u128(c1) >> 64) + c;
  const bool neg = r2 >> 63;
  if (neg) {
    c = addc(1, ~r0, 0, &r0);
    c = addc(c, ~r1, 0, &r1);
    r2 = ~r2 + c;
  }
  const double v = u192_to_double(r2, r1, r0, E);
  return neg ? -v : v;
}

// Two series too wide for 64-bit units (covariance, correlation, regression), exact. With
// each series as x' = 2^32 u + v in its own units (split_parts) and C(x, y) = w Sxy - Sx Sy
// over a window, w Sab - Sa Sb = 2^64 C(ua, ub) + 2^32 (C(ua, vb) + C(va, ub)) + C(va, vb),
// and likewise for a with a and b with b. Each C is carried from window to window by
// C += dx (w y_new - Sy - dy) + dy (w x_old - Sx) (sums before the step), every factor
// within 64 bits and every C below 2^118, exact modulo 2^128; the numerators are assembled
// and rounded once, as the other exact paths round them.
template <Kernel2 K>
void split_pair(const SplitParts& pa, const SplitParts& pb, std::size_t n, std::size_t w, double* out) {
  const std::int64_t *ua = pa.U.data(), *va = pa.V.data(), *ub = pb.U.data(), *vb = pb.V.data();
  const std::int64_t iw = std::int64_t(w);
  // the pairs (x, y) of parts: C(ua, ub), C(ua, vb), C(va, ub), C(va, vb), then a with a
  // and b with b
  constexpr int kPairs = K == Kernel2::Covariance ? 4 : K == Kernel2::Regression ? 7 : 10;
  const std::int64_t* xs[10] = {ua, ua, va, va, ua, ua, va, ub, ub, vb};
  const std::int64_t* ys[10] = {ub, vb, ub, vb, ua, va, va, ub, vb, vb};
  // sums of ua, va, ub, vb
  std::int64_t S[4] = {};
  const std::int64_t* parts[4] = {ua, va, ub, vb};
  auto sum_of = [&](const std::int64_t* p) { return p == ua ? 0 : p == va ? 1 : p == ub ? 2 : 3; };
  int xi[10], yi[10];
  for (int j = 0; j < kPairs; ++j) {
    xi[j] = sum_of(xs[j]);
    yi[j] = sum_of(ys[j]);
  }
  __int128 P[10] = {};
  for (std::size_t i = 0; i < w; ++i) {
    for (int t = 0; t < 4; ++t) S[t] += parts[t][i];
    for (int j = 0; j < kPairs; ++j) P[j] += __int128(xs[j][i]) * ys[j][i];
  }
  u128 C[10];
  for (int j = 0; j < kPairs; ++j) C[j] = mulw(u128(P[j]), w) - u128(__int128(S[xi[j]]) * S[yi[j]]);
  const double ww = double(w) * double(w);
  const int Eab = pa.e0 + pb.e0, Eaa = 2 * pa.e0, Ebb = 2 * pb.e0;
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0;; ++k) {
    const double cab = signed_192_to_double(__int128(C[0]), __int128(C[1] + C[2]), __int128(C[3]), Eab);
    double caa = 0.0, cbb = 0.0;
    if constexpr (K != Kernel2::Covariance) {
      caa = signed_192_to_double(__int128(C[4]), __int128(C[5] + C[5]), __int128(C[6]), Eaa);
    }
    if constexpr (K == Kernel2::Correlation) {
      cbb = signed_192_to_double(__int128(C[7]), __int128(C[8] + C[8]), __int128(C[9]), Ebb);
    }
    out[k] = pair_finish(K, cab, caa, cbb, ww);
    if (k + 1 == m) break;
    std::int64_t d[4];
    for (int t = 0; t < 4; ++t) d[t] = parts[t][k + w] - parts[t][k];
    for (int j = 0; j < kPairs; ++j) {
      const int x = xi[j], y = yi[j];
      const std::int64_t f1 = iw * ys[j][k + w] - S[y] - d[y], f2 = iw * xs[j][k] - S[x];
      C[j] += u128(__int128(d[x]) * f1 + __int128(d[y]) * f2);
    }
    for (int t = 0; t < 4; ++t) S[t] += d[t];
  }
}

// Returns false when neither series holds a NaN or an infinity.
bool exact_pair(Kernel2 kind, const double* a, const double* b, std::size_t n, std::size_t w,
                double* out) {
  thread_local Narrow na, nb;
  if (narrow(a, n, w, na) && na.tight && narrow(b, n, w, nb) && nb.tight) {
    narrow_pair(kind, na, nb, n, w, out);
    return na.nonfinite || nb.nonfinite;
  }
  thread_local SplitParts pa, pb;
  if (split_parts(a, n, w, pa) && split_parts(b, n, w, pb)) {
    switch (kind) {
      case Kernel2::Covariance: split_pair<Kernel2::Covariance>(pa, pb, n, w, out); break;
      case Kernel2::Correlation: split_pair<Kernel2::Correlation>(pa, pb, n, w, out); break;
      case Kernel2::Regression: split_pair<Kernel2::Regression>(pa, pb, n, w, out); break;
    }
    return pa.nonfinite || pb.nonfinite;
  }
  thread_local std::vector<Rec> ra, rb;
  int ea, eb;
  const int span_a = decompose(a, n, ra, ea), span_b = decompose(b, n, rb, eb);
  // products below w 2^(span_a + span_b), squares likewise, signed
  const int need = (std::max(span_a + span_b, 2 * std::max(span_a, span_b)) + bit_length(w) + 2 + 63) / 64;
#define TESSIVO_PAIR(N)                                                   \
  if (need <= N) {                                                        \
    general_pair<N>(kind, ra.data(), rb.data(), ea, eb, n, w, out);       \
    return true;                                                          \
  }
  TESSIVO_PAIR(2);
  TESSIVO_PAIR(3);
  TESSIVO_PAIR(4);
  TESSIVO_PAIR(8);
  TESSIVO_PAIR(16);
  TESSIVO_PAIR(36);
  TESSIVO_PAIR(70);
#undef TESSIVO_PAIR
  return true;
}

// Window length from which exact sums beat direct evaluation of pairs.
constexpr std::size_t kExactPair = 16;

void pair_f64(Kernel2 kind, const double* a, const double* b, std::size_t n, std::size_t w,
              double* out) {
  if (w >= kExactPair) {
    if (!exact_pair(kind, a, b, n, w, out)) return;
  } else {
    sweep(n - w + 1, out, PairF{a, b, w, kind});
  }
  // Windows holding an infinity follow the raw-moment formulas (correlation: NaN).
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(a[i], idx(i));
    nf.see(b[i], idx(i));
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (!nf.any(idx(k))) continue;
    if (nf.has_nan(idx(k)) || kind == Kernel2::Correlation) {
      out[k] = kNaN;
    } else {
      out[k] = kind == Kernel2::Covariance ? direct_cov(a + k, b + k, w) : direct_reg(a + k, b + k, w);
    }
  }
}

// ---------------------------------------------------------------------------------
// Dispatch

// The series as float64 values (booleans and integers as numbers).
const double* as_f64(DType in, const void* x, std::size_t n, std::vector<double>& buf) {
  if (in == DType::Float64) return static_cast<const double*>(x);
  buf.resize(n);
  if (in == DType::Bool) {
    const bool_t* p = static_cast<const bool_t*>(x);
    for (std::size_t i = 0; i < n; ++i) buf[i] = p[i] ? 1.0 : 0.0;
  } else {
    const std::int64_t* p = static_cast<const std::int64_t*>(x);
    for (std::size_t i = 0; i < n; ++i) buf[i] = double(p[i]);
  }
  return buf.data();
}

template <class F>
void by_type(DType in, const void* x, F f) {
  switch (in) {
    case DType::Float64: f(static_cast<const double*>(x)); break;
    case DType::Int64: f(static_cast<const std::int64_t*>(x)); break;
    case DType::Bool: f(static_cast<const bool_t*>(x)); break;
  }
}

}  // namespace

const char* name(Kernel k) {
  switch (k) {
    case Kernel::Ma: return "ma";
    case Kernel::Ema: return "ema";
    case Kernel::Wma: return "wma";
    case Kernel::Sum: return "sum";
    case Kernel::Slope: return "slope";
    case Kernel::TsMin: return "ts_min";
    case Kernel::TsMax: return "ts_max";
    case Kernel::TsArgmin: return "ts_argmin";
    case Kernel::TsArgmax: return "ts_argmax";
    case Kernel::TsRank: return "ts_rank";
    case Kernel::Count: return "count";
    case Kernel::Product: return "product";
    case Kernel::Std: return "std";
    case Kernel::Var: return "var";
    case Kernel::Avedev: return "avedev";
    case Kernel::Zscore: return "zscore";
    case Kernel::Skew: return "skew";
    case Kernel::Kurt: return "kurt";
  }
  return "?";
}

const char* name(Kernel2 k) {
  switch (k) {
    case Kernel2::Covariance: return "covariance";
    case Kernel2::Correlation: return "correlation";
    case Kernel2::Regression: return "regression";
  }
  return "?";
}

DType result_dtype(Kernel k, DType in) {
  switch (k) {
    case Kernel::Sum:
    case Kernel::Product:
      return in == DType::Float64 ? DType::Float64 : DType::Int64;
    case Kernel::TsMin:
    case Kernel::TsMax:
      return in;
    case Kernel::Count:
      return DType::Int64;
    default:
      return DType::Float64;
  }
}

std::optional<std::string> window_error(const char* name, std::size_t n, std::int64_t w) {
  if (w < 1) {
    return std::string(name) + ": window must be a positive integer, got " + std::to_string(w);
  }
  if (std::uint64_t(w) > n) {
    return std::string(name) + ": series of length " + std::to_string(n) +
           " is shorter than the window " + std::to_string(w);
  }
  return std::nullopt;
}

std::optional<std::string> length_error(const char* name, std::size_t na, std::size_t nb) {
  if (na == nb) return std::nullopt;
  return std::string(name) + ": series lengths differ (" + std::to_string(na) + " and " +
         std::to_string(nb) + ")";
}

void run(Kernel k, DType in, const void* x, std::size_t n, std::size_t w, void* out) {
  std::vector<double> buf;
  switch (k) {
    case Kernel::Ma:
      if (in == DType::Float64) {
        sum_f64(static_cast<const double*>(x), n, w, static_cast<double*>(out), true);
      } else if (in == DType::Int64) {
        ma_i64(static_cast<const std::int64_t*>(x), n, w, static_cast<double*>(out));
      } else {
        count_nonzero(static_cast<const bool_t*>(x), n, w, static_cast<double*>(out), double(w));
      }
      return;
    case Kernel::Sum:
      if (in == DType::Float64) {
        sum_f64(static_cast<const double*>(x), n, w, static_cast<double*>(out), false);
      } else if (in == DType::Int64) {
        sum_i64(static_cast<const std::int64_t*>(x), n, w, static_cast<std::int64_t*>(out));
      } else {
        count_nonzero(static_cast<const bool_t*>(x), n, w, static_cast<std::int64_t*>(out), 1.0);
      }
      return;
    case Kernel::Count:
      by_type(in, x, [&](auto p) {
        count_nonzero(p, n, w, static_cast<std::int64_t*>(out), 1.0);
      });
      return;
    case Kernel::Product:
      if (in == DType::Float64) {
        product_f64(static_cast<const double*>(x), n, w, static_cast<double*>(out));
      } else if (in == DType::Int64) {
        product_i64(static_cast<const std::int64_t*>(x), n, w, static_cast<std::int64_t*>(out));
      } else {
        product_bool(static_cast<const bool_t*>(x), n, w, static_cast<std::int64_t*>(out));
      }
      return;
    case Kernel::TsMin:
      by_type(in, x, [&](auto p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        extreme<T, false>(p, n, w, static_cast<T*>(out));
      });
      return;
    case Kernel::TsMax:
      by_type(in, x, [&](auto p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        extreme<T, true>(p, n, w, static_cast<T*>(out));
      });
      return;
    case Kernel::TsArgmin:
      by_type(in, x, [&](auto p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        arg_extreme<T, false>(p, n, w, static_cast<double*>(out));
      });
      return;
    case Kernel::TsArgmax:
      by_type(in, x, [&](auto p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        arg_extreme<T, true>(p, n, w, static_cast<double*>(out));
      });
      return;
    case Kernel::TsRank:
      by_type(in, x, [&](auto p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        ts_rank<T>(p, n, w, static_cast<double*>(out));
      });
      return;
    case Kernel::Kurt:
      // Windows of 1 to 3 values have fixed values whatever the series holds.
      if (w <= 3) {
        const double c = w == 1 ? -3.0 : w == 2 ? -2.0 : -1.5;
        std::fill_n(static_cast<double*>(out), n - w + 1, c);
        return;
      }
      moment_f64(Mom::Kurt, as_f64(in, x, n, buf), n, w, static_cast<double*>(out));
      return;
    default:
      break;
  }
  const double* v = as_f64(in, x, n, buf);
  double* o = static_cast<double*>(out);
  switch (k) {
    case Kernel::Ema: ema_f64(v, n, w, o); break;
    case Kernel::Wma: wma_f64(v, n, w, o); break;
    case Kernel::Slope: slope_f64(v, n, w, o); break;
    case Kernel::Std: moment_f64(Mom::Std, v, n, w, o); break;
    case Kernel::Var: moment_f64(Mom::Var, v, n, w, o); break;
    case Kernel::Avedev: moment_f64(Mom::Avedev, v, n, w, o); break;
    case Kernel::Zscore: moment_f64(Mom::Zscore, v, n, w, o); break;
    case Kernel::Skew: moment_f64(Mom::Skew, v, n, w, o); break;
    default: break;
  }
}

void run2(Kernel2 k, DType ta, const void* a, DType tb, const void* b, std::size_t n,
          std::size_t w, double* out) {
  std::vector<double> ba, bb;
  pair_f64(k, as_f64(ta, a, n, ba), as_f64(tb, b, n, bb), n, w, out);
}

}  // namespace tessivo::kernels::rolling
