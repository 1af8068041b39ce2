#include "tessivo/kernels/rolling.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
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

// Running sum with a compensation term: `hi` is the rounded sum, `lo` collects the
// rounding error of every addition (TwoSum), so the pair stays exact to about twice
// the working precision however many values enter and leave.
struct Acc {
  double hi = 0.0, lo = 0.0;
  inline void add(double v) {
    double s = hi + v;
    double bp = s - hi;
    lo += (hi - (s - bp)) + (v - bp);
    hi = s;
  }
  inline double get() const { return hi + lo; }
  inline void reset() { hi = lo = 0.0; }
};

// Exact product a * b = p + e (Dekker), valid while nothing overflows.
inline void split(double a, double& h, double& l) {
  double c = 134217729.0 * a;
  h = c - (c - a);
  l = a - h;
}
inline void two_prod(double a, double b, double& p, double& e) {
  p = a * b;
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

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

struct Scan {
  bool all_finite = true;
  double max_abs = 0.0;
};
Scan scan(const double* x, std::size_t n) {
  // Four independent lanes without branches; NaN fails every comparison.
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  bool ok[4] = {true, true, true, true};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int l = 0; l < 4; ++l) {
      double a = std::fabs(x[i + l]);
      ok[l] &= a <= DBL_MAX;
      m[l] = a > m[l] && a <= DBL_MAX ? a : m[l];
    }
  }
  for (; i < n; ++i) {
    double a = std::fabs(x[i]);
    ok[0] &= a <= DBL_MAX;
    m[0] = a > m[0] && a <= DBL_MAX ? a : m[0];
  }
  Scan s;
  s.all_finite = ok[0] && ok[1] && ok[2] && ok[3];
  s.max_abs = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  return s;
}

// Largest magnitude for which sums of values, of squares and of fourth powers of
// deviations over a window of w cannot overflow; beyond it windows are computed
// directly (O(w) each), which gives the plain formulas' overflow behaviour.
inline double linear_limit(std::size_t w) { return 1e300 / double(w); }
inline double quadratic_limit(std::size_t w) { return 0.25 * std::sqrt(1e300 / double(w)); }
inline double quartic_limit(std::size_t w) { return 0.25 * std::pow(1e300 / double(w), 0.25); }

// Run length of equal finite values ending at each position, for exact zero
// dispersion of constant windows.
struct Run {
  std::size_t len = 0;
  inline void see(const double* x, std::size_t i) {
    len = (i > 0 && x[i] == x[i - 1] && finite(x[i])) ? len + 1 : (finite(x[i]) ? 1 : 0);
  }
};

// ---------------------------------------------------------------------------------
// Sums and means

double direct_sum(const double* p, std::size_t w) {
  double s = 0.0;
  for (std::size_t j = 0; j < w; ++j) s += p[j];
  return s;
}

// Window sums by blocks of w values: a window is the tail of one block plus the head
// of the next, so each sum is a suffix sum plus a prefix sum of values inside the
// window (error bounded by the window's own values, nothing carried from earlier
// days). Prefix and suffix sums run as two independent chains in one loop. Checked:
// non-finite values count as 0 and their windows are overwritten afterwards. Returns
// false when a non-finite value (unchecked) or an overflow turned up.
template <bool Mean, bool Checked>
bool sum_blocks(const double* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  const double dw = double(w);
  auto val = [x](std::size_t i) { return Checked ? fin(x[i]) : x[i]; };
  std::vector<double> pre(n), suf(n);
  double total = 0.0;  // non-finite exactly when a value or a block sum is
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    const std::size_t len = e - b;
    double p = 0.0, q = 0.0;
    for (std::size_t t = 0; t < len; ++t) {
      pre[b + t] = p += val(b + t);
      suf[e - 1 - t] = q += val(e - 1 - t);
    }
    total += p * 0.0;
  }
  for (std::size_t b = 0; b < m; b += w) {
    out[b] = Mean ? pre[b + w - 1] / dw : pre[b + w - 1];
    const std::size_t e = std::min(b + w, m);
    const double* sp = suf.data();
    const double* pp = pre.data() + (w - 1);
    for (std::size_t k = b + 1; k < e; ++k) {
      const double v = sp[k] + pp[k];
      out[k] = Mean ? v / dw : v;
    }
  }
  if constexpr (Checked) {
    NonFinite nf;
    for (std::size_t i = 0; i < n; ++i) {
      nf.see(x[i], idx(i));
      if (i + 1 >= w && nf.any(idx(i + 1 - w))) {
        const double c = nf.sum_class(idx(i + 1 - w));
        out[i + 1 - w] = c;  // an infinity divided by w stays itself
      }
    }
  }
  return total == 0.0;
}

template <bool Mean>
void sum_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  if (sum_blocks<Mean, false>(x, n, w, out)) return;
  if (sum_blocks<Mean, true>(x, n, w, out)) return;
  // The finite values overflow: sum each window directly.
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    const double v = nf.any(idx(k)) ? nf.sum_class(idx(k)) : direct_sum(x + k, w);
    out[k] = Mean ? v / double(w) : v;
  }
}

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
// Weighted averages and slope

std::vector<double> ema_weights(std::size_t w) {
  const double alpha = 2.0 / double(w + 1);
  std::vector<double> wt(w);
  for (std::size_t j = 0; j < w; ++j) wt[j] = alpha * std::pow(1.0 - alpha, double(w - 1 - j));
  return wt;
}

void ema_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  const double alpha = 2.0 / double(w + 1);
  const double q = 1.0 - alpha;
  const std::vector<double> wt = ema_weights(w);
  Scan sc = scan(x, n);
  if (sc.max_abs > linear_limit(w)) {
    for (std::size_t k = 0; k < m; ++k) {
      double s = 0.0;
      for (std::size_t j = 0; j < w; ++j) s += x[k + j] * wt[j];
      out[k] = s;
    }
    return;
  }
  // E(k+1) = q E(k) + alpha x(new) - alpha q^w x(old): a contraction, so rounding
  // errors decay instead of accumulating.
  const double c_old = wt[0] * q;
  NonFinite nf;
  double e = 0.0;
  for (std::size_t i = 0; i < w; ++i) {
    nf.see(x[i], idx(i));
    e += fin(x[i]) * wt[i];
  }
  out[0] = nf.any(0) ? nf.sum_class(0) : e;
  for (std::size_t i = w; i < n; ++i) {
    nf.see(x[i], idx(i));
    e = q * e + (alpha * fin(x[i]) - c_old * fin(x[i - w]));
    idx k = idx(i + 1 - w);
    out[k] = nf.any(k) ? nf.sum_class(k) : e;
  }
}

// Sliding S = sum x[k+j] and W = sum (j+1) x[k+j] (j = 0 .. w-1), both compensated:
// W(k+1) = W(k) - S(k) + w x(k+w). Calls emit(k, S, W) for every finite window and
// emit_nonfinite(k, nf) for the others.
template <class Emit, class EmitNF>
void linear_scan(const double* x, std::size_t n, std::size_t w, Emit emit, EmitNF emit_nf) {
  const double dw = double(w);
  Acc S, W;
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    double v = fin(x[i]);
    double p, e;
    if (i < w) {
      two_prod(double(i + 1), v, p, e);
    } else {
      W.add(-S.hi);
      W.add(-S.lo);
      two_prod(dw, v, p, e);
      S.add(-fin(x[i - w]));
    }
    W.add(p);
    W.add(e);
    S.add(v);
    if (i + 1 >= w) {
      idx k = idx(i + 1 - w);
      if (nf.any(k)) {
        emit_nf(k, nf);
      } else {
        emit(k, S, W);
      }
    }
  }
}

void wma_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  const double denom = double(w) * double(w + 1);
  if (scan(x, n).max_abs > 1e290 / (double(w) * double(w))) {
    std::vector<double> wt(w);
    for (std::size_t j = 0; j < w; ++j) wt[j] = 2.0 * double(j + 1) / denom;
    for (std::size_t k = 0; k < m; ++k) {
      double s = 0.0;
      for (std::size_t j = 0; j < w; ++j) s += x[k + j] * wt[j];
      out[k] = s;
    }
    return;
  }
  linear_scan(
      x, n, w, [&](idx k, const Acc&, const Acc& W) { out[k] = 2.0 * W.get() / denom; },
      [&](idx k, const NonFinite& nf) { out[k] = nf.sum_class(k); });
}

void slope_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  const double dw = double(w);
  const double sumx = double(w * (w - 1) / 2);
  const double sumxsqr = double(w * (w - 1) * (2 * w - 1)) / 6.0;
  const double divisor = sumx * sumx - dw * sumxsqr;
  if (scan(x, n).max_abs > 1e290 / (dw * dw)) {
    for (std::size_t k = 0; k < m; ++k) {
      double s = 0.0, sj = 0.0;
      for (std::size_t j = 0; j < w; ++j) {
        s += x[k + j];
        sj += x[k + j] * double(j);
      }
      out[k] = (s * sumx - dw * sj) / divisor;
    }
    return;
  }
  // Numerator S * sumx - w * (W - S), formed exactly before the one rounding.
  linear_scan(
      x, n, w,
      [&](idx k, const Acc& S, const Acc& W) {
        Acc J = W;
        J.add(-S.hi);
        J.add(-S.lo);
        Acc num;
        double p, e;
        two_prod(S.hi, sumx, p, e);
        num.add(p);
        num.add(e);
        num.add(S.lo * sumx);
        two_prod(dw, J.hi, p, e);
        num.add(-p);
        num.add(-e);
        num.add(-(dw * J.lo));
        out[k] = num.get() / divisor;
      },
      // Any infinity meets a zero weight or an opposite infinity: NaN.
      [&](idx k, const NonFinite&) { out[k] = kNaN; });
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

void product_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  block_product(x, n, w, out, 1.0, [](double a, double b) { return a * b; });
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
// Dispersion and moments: compensated sums of powers of (x - K), K a shift kept near
// the window mean so that no moment is formed by cancelling large raw moments.

struct Central {
  double mean, m2, m3, m4;  // central moments with divisor w
  double dev;               // newest value less the mean
};

template <int P>
struct Sums {
  Acc s[P];
};

template <int P>
inline void power_terms(double v, double K, double* t) {
  double y = v - K;
  t[0] = y;
  if constexpr (P >= 2) t[1] = y * y;
  if constexpr (P >= 3) t[2] = t[1] * y;
  if constexpr (P >= 4) t[3] = t[1] * t[1];
}

// Sums of powers of (x - K) over one window from scratch (non-finite values add
// nothing: windows holding them are never read).
template <int P>
__attribute__((noinline)) Sums<P> build_sums(const double* p, std::size_t w, double K) {
  Sums<P> S;
  for (std::size_t j = 0; j < w; ++j) {
    if (!finite(p[j])) continue;
    double t[P];
    power_terms<P>(p[j], K, t);
    for (int q = 0; q < P; ++q) S.s[q].add(t[q]);
  }
  return S;
}

template <int P>
inline Central central_of(const Sums<P>& S, double inv_w) {
  Central c{};
  double d = S.s[0].get() * inv_w;
  double a2 = S.s[1].get() * inv_w;
  c.mean = d;
  c.m2 = a2 - d * d;
  if constexpr (P >= 3) {
    double a3 = S.s[2].get() * inv_w;
    c.m3 = a3 - d * (3.0 * a2 - 2.0 * d * d);
    if constexpr (P >= 4) {
      double a4 = S.s[3].get() * inv_w;
      double d2 = d * d;
      c.m4 = a4 - 4.0 * d * a3 + 6.0 * d2 * a2 - 3.0 * d2 * d2;
    }
  }
  return c;
}

// Squared distance of the window mean from the shift, in variances, beyond which the
// shift moves to the mean: the relative error of the p-th moment grows like
// eps (1 + distance)^p, so the bound is tighter for the higher moments.
template <int P>
constexpr double kDrift = P == 2 ? 1024.0 : 64.0;

// Two-pass central moments of one window (direct evaluation for huge magnitudes).
Central direct_central(const double* p, std::size_t w, int P) {
  const double dw = double(w);
  double s = 0.0;
  for (std::size_t j = 0; j < w; ++j) s += p[j];
  Central c{};
  c.mean = s / dw;
  double s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    double d = p[j] - c.mean;
    double d2 = d * d;
    s2 += d2;
    if (P >= 3) s3 += d2 * d;
    if (P >= 4) s4 += d2 * d2;
  }
  c.m2 = s2 / dw;
  c.m3 = s3 / dw;
  c.m4 = s4 / dw;
  return c;
}

double direct_avedev(const double* p, std::size_t w) {
  const double mu = direct_sum(p, w) / double(w);
  double s = 0.0;
  for (std::size_t j = 0; j < w; ++j) s += std::fabs(p[j] - mu);
  return s / double(w);
}

// Calls emit(k, central, newest) for finite non-constant windows, emit_const(k, value)
// for windows of equal finite values; other windows get NaN.
template <int P, bool Checked, class Emit, class EmitConst>
bool moment_pass(const double* x, std::size_t n, std::size_t w, double* out, Emit& emit,
                 EmitConst& emit_const) {
  const double inv_w = 1.0 / double(w);
  double K = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (finite(x[i])) {
      K = x[i];
      break;
    }
  }
  Sums<P> S;
  NonFinite nf;
  Run run;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    double t[P], u[P];
    if constexpr (Checked) {
      nf.see(v, idx(i));
      run.see(x, i);
      if (finite(v)) {
        power_terms<P>(v, K, t);
      } else {
        for (int q = 0; q < P; ++q) t[q] = 0.0;
      }
      if (i >= w && finite(x[i - w])) {
        power_terms<P>(x[i - w], K, u);
        for (int q = 0; q < P; ++q) S.s[q].add(-u[q]);
      }
    } else {
      // Non-finite values and overflows leave the sums non-finite (checked below).
      run.len = (i > 0 && v == x[i - 1]) ? run.len + 1 : 1;
      power_terms<P>(v, K, t);
      if (i >= w) {
        power_terms<P>(x[i - w], K, u);
        for (int q = 0; q < P; ++q) S.s[q].add(-u[q]);
      }
    }
    // Each term enters and leaves through an exact TwoSum, so the sums carry no error
    // from values that have left the window.
    for (int q = 0; q < P; ++q) S.s[q].add(t[q]);
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (Checked && nf.any(idx(k))) {
      out[k] = kNaN;
    } else if (run.len >= w) {
      emit_const(k, v);
    } else {
      Central c = central_of<P>(S, inv_w);
      if (!(c.m2 > 0.0) || c.mean * c.mean > kDrift<P> * c.m2) {
        if (!Checked && !std::isfinite(c.m2)) return false;
        K += c.mean;
        S = build_sums<P>(x + k, w, K);
        c = central_of<P>(S, inv_w);
        if (c.m2 < 0.0) c.m2 = 0.0;
      }
      c.dev = (v - K) - c.mean;
      c.mean += K;
      emit(k, c, v);
    }
  }
  if constexpr (!Checked) {
    for (int q = 0; q < P; ++q) {
      if (!std::isfinite(S.s[q].hi) || !std::isfinite(S.s[q].lo)) return false;
    }
  }
  return true;
}

template <int P, class Emit, class EmitConst>
void moment_scan(const double* x, std::size_t n, std::size_t w, double* out, Emit emit,
                 EmitConst emit_const) {
  if (moment_pass<P, false>(x, n, w, out, emit, emit_const)) return;
  const double limit = P >= 3 ? quartic_limit(w) : quadratic_limit(w);
  if (scan(x, n).max_abs <= limit) {
    moment_pass<P, true>(x, n, w, out, emit, emit_const);
    return;
  }
  NonFinite nf;
  Run run;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    run.see(x, i);
    if (i + 1 < w) continue;
    std::size_t k = i + 1 - w;
    if (nf.any(idx(k))) {
      out[k] = kNaN;
    } else if (run.len >= w) {
      emit_const(k, x[i]);
    } else {
      Central c = direct_central(x + k, w, P);
      c.dev = x[i] - c.mean;
      emit(k, c, x[i]);
    }
  }
}

// Variance by blocks of w values. A window is the tail of one block plus the head of
// the next; both parts are summed as deviations from one shift, the last value of the
// first block, which lies inside every window that reaches it. Deviations are then
// bounded by the window's own range R while its sum of squared deviations is at
// least R^2 / 2, so nothing cancels catastrophically; equal values give exactly zero,
// and a NaN or infinity only reaches the windows that hold it. Returns false (output
// unspecified) when magnitudes are too large for squared sums.
bool var_blocks(const double* x, std::size_t n, std::size_t w, double* out, bool sd) {
  const std::size_t m = n - w + 1;
  const double limit = quadratic_limit(w);
  const double dw = double(w);
  // suf1/suf2: sums from position i to the end of its block, around that block's
  // shift; pre1/pre2: sums from the start of a block to position i, around the
  // previous block's shift. Scratch space is kept per thread between calls.
  thread_local std::vector<double> scratch;
  if (scratch.size() < 4 * n) scratch.resize(4 * n);
  double* suf1 = scratch.data();
  double* suf2 = suf1 + n;
  double* pre1 = suf2 + n;
  double* pre2 = pre1 + n;
  bool huge = false;
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    const std::size_t len = e - b;
    const std::size_t next = e < n ? std::min(w, n - e) : 0;
    const double c = x[e - 1];
    // Four independent chains: the block's suffix sums and the next block's prefix sums.
    double s1 = 0.0, s2 = 0.0, p1 = 0.0, p2 = 0.0;
    std::size_t t = 0;
    for (; t < next && t < len; ++t) {
      const double d = x[e - 1 - t] - c, f = x[e + t] - c;
      huge |= std::fabs(x[e - 1 - t]) > limit && std::fabs(x[e - 1 - t]) != kInf;
      suf1[e - 1 - t] = s1 += d;
      suf2[e - 1 - t] = s2 += d * d;
      pre1[e + t] = p1 += f;
      pre2[e + t] = p2 += f * f;
    }
    for (; t < len; ++t) {
      const double d = x[e - 1 - t] - c;
      huge |= std::fabs(x[e - 1 - t]) > limit && std::fabs(x[e - 1 - t]) != kInf;
      suf1[e - 1 - t] = s1 += d;
      suf2[e - 1 - t] = s2 += d * d;
    }
  }
  if (huge) return false;
  const double inv_w = 1.0 / dw;
  auto finish = [inv_w](double s1, double s2) {
    const double m2 = s2 - s1 * (s1 * inv_w);
    return (m2 < 0.0 ? 0.0 : m2) * inv_w;
  };
  for (std::size_t b = 0; b < m; b += w) {
    out[b] = finish(suf1[b], suf2[b]);  // the window is block b exactly
    const std::size_t e = std::min(b + w, m);
    // later windows of the block end in the next block, at k + w - 1
    const double* q1 = pre1 + (w - 1);
    const double* q2 = pre2 + (w - 1);
    for (std::size_t k = b + 1; k < e; ++k) out[k] = finish(suf1[k] + q1[k], suf2[k] + q2[k]);
  }
  if (sd)
    for (std::size_t k = 0; k < m; ++k) out[k] = std::sqrt(out[k]);
  return true;
}

void var_f64(const double* x, std::size_t n, std::size_t w, double* out, bool sd) {
  if (var_blocks(x, n, w, out, sd)) return;
  moment_scan<2>(
      x, n, w, out,
      [&](std::size_t k, const Central& c, double) { out[k] = sd ? std::sqrt(c.m2) : c.m2; },
      [&](std::size_t k, double) { out[k] = 0.0; });
}

void zscore_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  moment_scan<2>(
      x, n, w, out,
      [&](std::size_t k, const Central& c, double) { out[k] = c.dev / std::sqrt(c.m2); },
      [&](std::size_t k, double) { out[k] = kNaN; });  // 0 / 0
}

void skew_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const double dw = double(w);
  const double adj = w > 2 ? std::pow(dw * (dw - 1.0), 0.5) / (dw - 2.0) : 1.0;
  moment_scan<3>(
      x, n, w, out,
      [&](std::size_t k, const Central& c, double) {
        double sd = std::sqrt(c.m2);
        double r = c.m3 / (sd * sd * sd);
        out[k] = w > 2 ? adj * r : r;
      },
      [&](std::size_t k, double) { out[k] = kNaN; });
}

void kurt_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const double dw = double(w);
  const double a = 1.0 / (double(w - 2) * double(w - 3));
  const double b = dw * dw - 1.0;
  const double c3 = 3.0 * double(w - 1) * double(w - 1);
  moment_scan<4>(
      x, n, w, out,
      [&](std::size_t k, const Central& c, double) {
        out[k] = a * (b * c.m4 / (c.m2 * c.m2) - c3);
      },
      [&](std::size_t k, double) { out[k] = kNaN; });
}

// Mean absolute deviation, two passes over each window around its first value, so the
// deviations are accurate relative to the window's own spread.
void avedev_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const double dw = double(w);
  NonFinite nf;
  Run run;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    run.see(x, i);
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (nf.any(idx(k))) {
      out[k] = kNaN;
      continue;
    }
    if (run.len >= w) {
      out[k] = 0.0;
      continue;
    }
    const double* p = x + k;
    const double K = p[0];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= w; j += 4) {
      s0 += p[j] - K;
      s1 += p[j + 1] - K;
      s2 += p[j + 2] - K;
      s3 += p[j + 3] - K;
    }
    for (; j < w; ++j) s0 += p[j] - K;
    const double d = ((s0 + s1) + (s2 + s3)) / dw;
    s0 = s1 = s2 = s3 = 0.0;
    for (j = 0; j + 4 <= w; j += 4) {
      s0 += std::fabs((p[j] - K) - d);
      s1 += std::fabs((p[j + 1] - K) - d);
      s2 += std::fabs((p[j + 2] - K) - d);
      s3 += std::fabs((p[j + 3] - K) - d);
    }
    for (; j < w; ++j) s0 += std::fabs((p[j] - K) - d);
    const double r = ((s0 + s1) + (s2 + s3)) / dw;
    out[k] = std::isfinite(r) ? r : direct_avedev(p, w);
  }
}

// ---------------------------------------------------------------------------------
// Two-series statistics

// From sums around the shifts: sa, sb, and w^2 times the central moments (the factor
// cancels in correlation and regression, which then need no division by w).
struct Pair {
  double sa, sb, A, B, C;  // A = w Saa - Sa^2, B = w Sbb - Sb^2, C = w Sab - Sa Sb
};

// Sums of a', b', a'^2, b'^2 and a'b' with a' = a - Ka, b' = b - Kb.
struct PairSums {
  Acc s[5];
};

inline void pair_terms(double a, double b, double Ka, double Kb, double* t) {
  double ya = finite(a) ? a - Ka : 0.0;
  double yb = finite(b) ? b - Kb : 0.0;
  t[0] = ya;
  t[1] = yb;
  t[2] = ya * ya;
  t[3] = yb * yb;
  t[4] = ya * yb;
}

__attribute__((noinline)) PairSums build_pair_sums(const double* a, const double* b,
                                                    std::size_t w, double Ka, double Kb) {
  PairSums S;
  for (std::size_t j = 0; j < w; ++j) {
    double t[5];
    pair_terms(a[j], b[j], Ka, Kb, t);
    for (int q = 0; q < 5; ++q) S.s[q].add(t[q]);
  }
  return S;
}

inline Pair pair_of(const PairSums& S, double dw) {
  Pair p;
  p.sa = S.s[0].get();
  p.sb = S.s[1].get();
  p.A = dw * S.s[2].get() - p.sa * p.sa;
  p.B = dw * S.s[3].get() - p.sb * p.sb;
  p.C = dw * S.s[4].get() - p.sa * p.sb;
  return p;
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

double direct_corr(const double* a, const double* b, std::size_t w) {
  const double dw = double(w);
  double s_a = 0.0, s_b = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    s_a += a[j];
    s_b += b[j];
  }
  const double ma = s_a / dw, mb = s_b / dw;
  double qa = 0.0, qb = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    qa += (a[j] - ma) * (a[j] - ma);
    qb += (b[j] - mb) * (b[j] - mb);
  }
  return direct_cov(a, b, w) / (std::sqrt(qa / dw) * std::sqrt(qb / dw));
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

void pair_f64(Kernel2 kind, const double* a, const double* b, std::size_t n, std::size_t w,
              double* out) {
  Scan sa = scan(a, n), sb = scan(b, n);
  const bool direct = std::max(sa.max_abs, sb.max_abs) > quadratic_limit(w);
  const double dw = double(w);
  double Ka = 0.0, Kb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (finite(a[i]) && finite(b[i])) {
      Ka = a[i];
      Kb = b[i];
      break;
    }
  }
  PairSums S;
  NonFinite nf;
  Run ra, rb;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(a[i], idx(i));
    nf.see(b[i], idx(i));
    ra.see(a, i);
    rb.see(b, i);
    if (!direct) {
      double t[5], u[5];
      pair_terms(a[i], b[i], Ka, Kb, t);
      if (i >= w) {
        pair_terms(a[i - w], b[i - w], Ka, Kb, u);
        for (int q = 0; q < 5; ++q) S.s[q].add(-u[q]);
      }
      for (int q = 0; q < 5; ++q) S.s[q].add(t[q]);
    }
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (nf.has_nan(idx(k))) {
      out[k] = kNaN;
      continue;
    }
    const bool ca = ra.len >= w, cb = rb.len >= w;
    if (nf.any(idx(k)) || (direct && !ca && !cb)) {
      switch (kind) {
        case Kernel2::Covariance: out[k] = direct_cov(a + k, b + k, w); break;
        case Kernel2::Correlation: out[k] = nf.any(idx(k)) ? kNaN : direct_corr(a + k, b + k, w); break;
        case Kernel2::Regression: out[k] = direct_reg(a + k, b + k, w); break;
      }
      continue;
    }
    // A constant series has zero deviations: covariance 0, correlation 0 / 0, and a
    // regression slope 0 / var(x) (NaN when x is the constant one).
    if (ca || cb) {
      switch (kind) {
        case Kernel2::Covariance: out[k] = 0.0; break;
        case Kernel2::Correlation: out[k] = kNaN; break;
        case Kernel2::Regression: out[k] = ca ? kNaN : 0.0; break;
      }
      continue;
    }
    Pair p = pair_of(S, dw);
    if (!(p.A > 0.0) || !(p.B > 0.0) || p.sa * p.sa > kDrift<2> * p.A ||
        p.sb * p.sb > kDrift<2> * p.B) {
      Ka += p.sa / dw;
      Kb += p.sb / dw;
      S = build_pair_sums(a + k, b + k, w, Ka, Kb);
      p = pair_of(S, dw);
      if (p.A < 0.0) p.A = 0.0;
      if (p.B < 0.0) p.B = 0.0;
    }
    switch (kind) {
      case Kernel2::Covariance: out[k] = p.C / (dw * dw); break;
      case Kernel2::Correlation: out[k] = p.C / (std::sqrt(p.A) * std::sqrt(p.B)); break;
      case Kernel2::Regression: out[k] = p.C / p.A; break;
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
        sum_f64<true>(static_cast<const double*>(x), n, w, static_cast<double*>(out));
      } else if (in == DType::Int64) {
        ma_i64(static_cast<const std::int64_t*>(x), n, w, static_cast<double*>(out));
      } else {
        count_nonzero(static_cast<const bool_t*>(x), n, w, static_cast<double*>(out), double(w));
      }
      return;
    case Kernel::Sum:
      if (in == DType::Float64) {
        sum_f64<false>(static_cast<const double*>(x), n, w, static_cast<double*>(out));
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
      kurt_f64(as_f64(in, x, n, buf), n, w, static_cast<double*>(out));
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
    case Kernel::Std: var_f64(v, n, w, o, true); break;
    case Kernel::Var: var_f64(v, n, w, o, false); break;
    case Kernel::Avedev: avedev_f64(v, n, w, o); break;
    case Kernel::Zscore: zscore_f64(v, n, w, o); break;
    case Kernel::Skew: skew_f64(v, n, w, o); break;
    default: break;
  }
}

void run2(Kernel2 k, DType ta, const void* a, DType tb, const void* b, std::size_t n,
          std::size_t w, double* out) {
  std::vector<double> ba, bb;
  pair_f64(k, as_f64(ta, a, n, ba), as_f64(tb, b, n, bb), n, w, out);
}

}  // namespace tessivo::kernels::rolling
