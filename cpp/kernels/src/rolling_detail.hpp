// Shared parts of the window kernels, private to cpp/kernels/src/rolling*.cpp: constants,
// the exact integer arithmetic every exact path rounds with, the series representations the
// exact paths share, and the entry points of each family's file.
#pragma once

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "rolling_simd.hpp"
#include "tessivo/kernels/rolling.hpp"

namespace tessivo::kernels::rolling::detail {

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

// out[0, 2N) += a b for N-limb magnitudes a and b (out zero there: the product itself).
template <int N>
inline void mul_limbs(const limb* a, const limb* b, limb* out) {
  #pragma GCC unroll 8
  for (int u = 0; u < N; ++u) {
    limb c = 0;
    for (int v = 0; v < N; ++v) {
      const u128 pr = u128(a[u]) * b[v] + out[u + v] + c;
      out[u + v] = limb(pr);
      c = limb(pr >> 64);
    }
    out[u + N] = c;
  }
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

// top 2^e rounded to nearest, for top >= 2^63 whose lowest bit is sticky (set when any
// bit below it is) and e <= -1022. Where the result is subnormal, top is rounded once at
// the subnormal unit 2^-1074 (rounding it to 53 bits first and then to the unit would
// round twice); where it is normal, to 53 bits and scaled exactly.
inline double round_low(limb top, int e) {
  const int s = -1074 - e;  // bits of top below the unit
  if (s <= 11) return std::ldexp(double(top), e);  // top 2^e >= 2^-1022
  if (s > 64) return 0.0;                         // below half the unit
  const limb q = s == 64 ? 0 : top >> s;
  const limb r = s == 64 ? top : top & ((limb(1) << s) - 1), half = limb(1) << (s - 1);
  return double(q + (r > half || (r == half && (q & 1)))) * 0x1p-1074;  // exact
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
  if (k < -1022) return round_low(top, k);
  return k <= 1023 ? v * pow2(k) : std::ldexp(v, k);
}

// Bits of the unsigned n-limb integer a (0 for zero).
inline int bits_of(const limb* a, int n) {
  int i = n - 1;
  while (i >= 0 && a[i] == 0) --i;
  return i < 0 ? 0 : 64 * i + 64 - __builtin_clzll(a[i]);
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

int decompose(const double* x, std::size_t n, std::vector<Rec>& rec, int& e0);

inline int bit_length(std::size_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// Offset: the window's mean minus its first value, (S1 - w x_first) / w.
enum class Ex : std::uint8_t { Sum, Mean, Var, Std, Zscore, Offset };

inline bool second_order(Ex mode) { return mode == Ex::Var || mode == Ex::Std || mode == Ex::Zscore; }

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
  if (k < -1022) return round_low(top, k - 1);
  return k <= 1023 ? v * pow2(k) : std::ldexp(v, k);
}

// w * a modulo 2^128 (two multiplications).
[[gnu::always_inline]] inline u128 mulw(u128 a, limb w) {
  return u128(limb(a)) * w + (u128(limb(a >> 64) * w) << 64);
}

[[gnu::always_inline]] inline u128 sq(std::int64_t v) { return u128(__int128(v) * v); }

// The unsigned 192-bit (a2, a1, a0) times 2^E, as to_double.
[[gnu::always_inline]] inline double u192_to_double(limb a2, limb a1, limb a0, int E) {
  if (!a2) return u128_to_double((u128(a1) << 64) | a0, E);
  const int lz = __builtin_clzll(a2);
  const u128 y = ((u128(a2) << 64) | a1) << lz;
  const limb top = limb(y >> 64) | limb((limb(y) | a0) != 0);  // the rest as a sticky bit
  const double v = double(std::int64_t((top >> 1) | (top & 1)));
  const int k = 129 - lz + E;
  if (k < -1022) return round_low(top, k - 1);
  return k <= 1023 ? v * pow2(k) : std::ldexp(v, k);
}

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

// A series as the two integer parts u and v of its values in units 2^e0 (zeros for NaN and
// infinities), when its span allows for window w.
struct SplitParts {
  std::vector<std::int64_t> U, V;
  int e0 = 0;
  bool nonfinite = false;
};


struct Scan {
  double amin, amax;  // over the finite nonzero values
  double xmin, xmax;  // over the finite values
  bool nonfinite;
};

inline int exponent_field(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return int(b >> 52) & 0x7ff;
}

// Central moments by two passes over each window: the mean of the deviations from the
// window's first value, then powers of the deviations from the mean. A window of equal
// values has deviations of exactly zero; a NaN or infinity makes every sum NaN.
enum class Mom : std::uint8_t { Var, Std, Avedev, Zscore, Skew, Kurt };

template <class F>
void by_type(DType in, const void* x, F f) {
  switch (in) {
    case DType::Float64: f(static_cast<const double*>(x)); break;
    case DType::Int64: f(static_cast<const std::int64_t*>(x)); break;
    case DType::Bool: f(static_cast<const bool_t*>(x)); break;
  }
}

// Integer and boolean series (rolling_integers.cpp).
void sum_i64(const std::int64_t* x, std::size_t n, std::size_t w, std::int64_t* out);
void ma_i64(const std::int64_t* x, std::size_t n, std::size_t w, double* out);
// Windows' counts of nonzero values, divided by div when Out is double.
template <class T, class Out>
void count_nonzero(const T* x, std::size_t n, std::size_t w, Out* out, double div);
void product_i64(const std::int64_t* x, std::size_t n, std::size_t w, std::int64_t* out);
void product_bool(const bool_t* x, std::size_t n, std::size_t w, std::int64_t* out);

// ts_min, ts_max, ts_argmin, ts_argmax and ts_rank (rolling_extremes.cpp).
void order_kernel(Kernel k, DType in, const void* x, std::size_t n, std::size_t w, void* out);

// Direct evaluation and the choice of scheme for one series (rolling_direct.cpp).
void sum_f64(const double* x, std::size_t n, std::size_t w, double* out, bool mean);
void ema_f64(const double* x, std::size_t n, std::size_t w, double* out);
void wma_f64(const double* x, std::size_t n, std::size_t w, double* out);
void slope_f64(const double* x, std::size_t n, std::size_t w, double* out);
void product_f64(const double* x, std::size_t n, std::size_t w, double* out);
void moment_f64(Mom kind, const double* x, std::size_t n, std::size_t w, double* out);

// Two-series kernels (rolling_pairs.cpp).
void pair_f64(Kernel2 kind, const double* a, const double* b, std::size_t n, std::size_t w, double* out);

// Scans of a series (rolling_scan.cpp).
int lowest_bit(const double* x, std::size_t n);
int lowest_bit_normal(const double* x, std::size_t n, int stop = INT_MIN);
bool all_integers(const double* x, std::size_t n);
Scan scan(const double* x, std::size_t n);
// Windows holding a NaN or an infinity, after a pass that ignored them: only the windows
// around the non-finite values are visited (at pos, in order, when given).
void nonfinite_windows(Ex mode, const double* x, std::size_t n, std::size_t w, double* out);
void nonfinite_windows(Ex mode, const double* x, std::size_t n, std::size_t w, double* out,
                       const std::vector<idx>& pos);
// Magnitudes from which a window's sums of squares and products may leave the doubles'
// range (or lose precision below it), as powers of two: 2^kFar and 2^-kFar, and for the
// third and fourth powers (skew, kurt) 2^kFarPowers and 2^-kFarPowers. Such windows of the
// moments and of the two-series kernels are evaluated at a scaled exponent.
constexpr int kFar = 400, kFarPowers = 200;
// Whether some finite value is at least 2^far in magnitude (or, with tiny, some nonzero one
// below 2^-far).
bool extreme_magnitudes(const double* x, std::size_t n, bool tiny, int far = kFar);

// Whether a window lies at extreme magnitudes: M, its largest finite magnitude, outside
// [2^-far, 2^far), with e = ilogb(M); false, with e = 0, otherwise (or for windows of zeros).
inline bool window_scale(const double* p, std::size_t w, int& scale, int far = kFar) {
  scale = 0;
  double M = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    const double a = std::fabs(p[j]);
    if (a <= DBL_MAX && a > M) M = a;
  }
  if (M == 0.0) return false;
  const int e = std::ilogb(M);
  if (e >= -far && e < far) return false;
  scale = e;
  return true;
}

// Direct evaluation at such a window: the window scaled by 2^-e into buf (exact but where a
// value falls below the subnormal unit, far below M's precision); buf untouched where it is
// not one. Results scale back by powers of 2^e: every operation of the evaluation commutes
// with the scaling.
inline bool scaled_window(const double* p, std::size_t w, double* buf, int& scale, int far = kFar) {
  if (!window_scale(p, w, scale, far)) return false;
  for (std::size_t j = 0; j < w; ++j) buf[j] = std::ldexp(p[j], -scale);
  return true;
}
#if defined(__x86_64__)
TESSIVO_AVX512 int lowest_bit_avx512(const double* x, std::size_t n, int stop = INT_MIN);
TESSIVO_AVX512 bool all_integers_avx512(const double* x, std::size_t n);
TESSIVO_AVX512 std::uint64_t finite_max(const double* x, std::size_t n);
#endif

// Many exact magnitudes to doubles (rolling_convert.cpp). Post: 0 the values, 1 divided by
// div, 2 the square roots of those quotients.
template <int Post = 0>
void u128_to_double_n(const limb* hi, const limb* lo, std::size_t m, int E, double* out, double div = 1.0);
void u192_to_double_n(const limb* a2, const limb* a1, const limb* a0, std::size_t m, int E, double* out);

// Exact sums of narrow series (rolling_narrow.cpp).
bool narrow(const double* x, std::size_t n, std::size_t w, Narrow& s);
bool exact_narrow(Ex mode, const double* x, std::size_t n, std::size_t w, double* out);

// Sums and means through 64-bit prefix sums, and the grid sums of wide series
// (rolling_sums.cpp, rolling_grid.cpp); AVX-512 only.
#if defined(__x86_64__)
TESSIVO_AVX512 bool split_sums_avx512(bool mean, const double* x, std::size_t n, std::size_t w, double* out);
TESSIVO_AVX512 bool grid_sums_avx512(bool mean, const double* x, std::size_t n, std::size_t w,
                                     double* out, std::uint64_t amax, std::uint64_t amin, bool nf);
TESSIVO_AVX512 bool grid_first(bool mean, const double* x, std::size_t n, std::size_t w, double* out);
#endif

// Series too wide for 64-bit units, as two integer parts (rolling_split.cpp).
bool split_parts(const double* x, std::size_t n, std::size_t w, SplitParts& p);
bool split_dispersion(Ex mode, const double* x, std::size_t n, std::size_t w, double* out);

// Dispersion by double-double sums with an error bound (rolling_dd.cpp).
bool dd_dispersion(Ex mode, const double* x, std::size_t n, std::size_t w, double* out);

// Exact running sums of any series, by the fastest scheme that holds them (rolling_exact.cpp).
void exact(Ex mode, const double* x, std::size_t n, std::size_t w, double* out, bool fast = true);

}  // namespace tessivo::kernels::rolling::detail
