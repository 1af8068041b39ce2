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
  Scan s;
  for (std::size_t i = 0; i < n; ++i) {
    double a = std::fabs(x[i]);
    if (a <= DBL_MAX) {
      if (a > s.max_abs) s.max_abs = a;
    } else {
      s.all_finite = false;
    }
  }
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

template <bool Mean>
void sum_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  const double dw = double(w);
  auto fin_out = [dw](double s) { return Mean ? s / dw : s; };
  Scan sc = scan(x, n);
  if (sc.max_abs > linear_limit(w)) {
    for (std::size_t k = 0; k < m; ++k) out[k] = fin_out(direct_sum(x + k, w));
    return;
  }
  Acc acc;
  if (sc.all_finite) {
    for (std::size_t i = 0; i < w; ++i) acc.add(x[i]);
    out[0] = fin_out(acc.get());
    for (std::size_t i = w; i < n; ++i) {
      acc.add(x[i] - x[i - w]);
      out[i - w + 1] = fin_out(acc.get());
    }
    return;
  }
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    acc.add(i >= w ? fin(x[i]) - fin(x[i - w]) : fin(x[i]));
    if (i + 1 >= w) {
      idx k = idx(i + 1 - w);
      out[k] = nf.any(k) ? nf.sum_class(k) : fin_out(acc.get());
    }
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

template <class T, bool Max>
void extreme(const T* x, std::size_t n, std::size_t w, T* out) {
  std::vector<std::size_t> dq(n);
  std::size_t head = 0, tail = 0;
  idx last_nan = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const T v = x[i];
    if (is_nan(v)) {
      last_nan = idx(i);
    } else {
      if constexpr (Max) {
        while (tail > head && x[dq[tail - 1]] <= v) --tail;
      } else {
        while (tail > head && x[dq[tail - 1]] >= v) --tail;
      }
      dq[tail++] = i;
    }
    if (i + 1 >= w) {
      const std::size_t k = i + 1 - w;
      if (last_nan >= idx(k)) {
        if constexpr (std::is_floating_point_v<T>) out[k] = kNaN;
      } else {
        while (dq[head] < k) ++head;
        out[k] = x[dq[head]];
      }
    }
  }
}

// Position of the oldest extreme in each window; NaN counts as the extreme (the
// oldest NaN wins) for both the minimum and the maximum.
template <class T, bool Max>
void arg_extreme(const T* x, std::size_t n, std::size_t w, double* out) {
  std::vector<std::size_t> dq(n);
  std::size_t head = 0, tail = 0;
  std::vector<std::size_t> nans;
  std::size_t np = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const T v = x[i];
    if (is_nan(v)) {
      nans.push_back(i);
    } else {
      if constexpr (Max) {
        while (tail > head && x[dq[tail - 1]] < v) --tail;
      } else {
        while (tail > head && x[dq[tail - 1]] > v) --tail;
      }
      dq[tail++] = i;
    }
    if (i + 1 >= w) {
      const std::size_t k = i + 1 - w;
      while (np < nans.size() && nans[np] < k) ++np;
      if (np < nans.size()) {
        out[k] = double(nans[np] - k);
      } else {
        while (dq[head] < k) ++head;
        out[k] = double(dq[head] - k);
      }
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
};

template <int P>
struct Moments {
  const double* x;
  std::size_t w;
  double inv_w;
  double K = 0.0;
  Acc s[P];

  Moments(const double* x_, std::size_t w_) : x(x_), w(w_), inv_w(1.0 / double(w_)) {}

  inline void terms(double v, double* t) const {
    double y = v - K;
    t[0] = y;
    if constexpr (P >= 2) t[1] = y * y;
    if constexpr (P >= 3) t[2] = t[1] * y;
    if constexpr (P >= 4) t[3] = t[1] * t[1];
  }
  // Non-finite values contribute nothing (windows holding them are not read).
  inline void add(double v) {
    if (!finite(v)) return;
    double t[P];
    terms(v, t);
    for (int p = 0; p < P; ++p) s[p].add(t[p]);
  }
  inline void replace(double vnew, double vold) {
    if (finite(vnew) && finite(vold)) {
      double a[P], b[P];
      terms(vnew, a);
      terms(vold, b);
      for (int p = 0; p < P; ++p) s[p].add(a[p] - b[p]);
      return;
    }
    if (finite(vold)) {
      double b[P];
      terms(vold, b);
      for (int p = 0; p < P; ++p) s[p].add(-b[p]);
    }
    add(vnew);
  }
  void rebuild(std::size_t k, double K_new) {
    K = K_new;
    for (int p = 0; p < P; ++p) s[p].reset();
    for (std::size_t j = k; j < k + w; ++j) add(x[j]);
  }
  inline Central raw() const {
    Central c{};
    double d = s[0].get() * inv_w;
    double a2 = s[1].get() * inv_w;
    c.mean = d;
    c.m2 = a2 - d * d;
    if constexpr (P >= 3) {
      double a3 = s[2].get() * inv_w;
      c.m3 = a3 - d * (3.0 * a2 - 2.0 * d * d);
      if constexpr (P >= 4) {
        double a4 = s[3].get() * inv_w;
        double d2 = d * d;
        c.m4 = a4 - 4.0 * d * a3 + 6.0 * d2 * a2 - 3.0 * d2 * d2;
      }
    }
    return c;
  }
  // Central moments of the finite, non-constant window starting at k; moves the
  // shift to the window mean first when the mean has drifted more than two standard
  // deviations away from it.
  inline Central at(std::size_t k) {
    Central c = raw();
    if (!(c.m2 > 0.0) || c.mean * c.mean > 4.0 * c.m2) {
      rebuild(k, K + c.mean);
      c = raw();
      if (c.m2 < 0.0) c.m2 = 0.0;
    }
    c.mean += K;
    return c;
  }
};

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

// Calls emit(k, central, newest) for finite non-constant windows, emit_const(k, value)
// for windows of equal finite values; other windows get NaN.
template <int P, class Emit, class EmitConst>
void moment_scan(const double* x, std::size_t n, std::size_t w, double* out, Emit emit,
                 EmitConst emit_const) {
  Scan sc = scan(x, n);
  const double limit = P >= 3 ? quartic_limit(w) : quadratic_limit(w);
  Run run;
  if (sc.max_abs > limit) {
    NonFinite nf;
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
        emit(k, direct_central(x + k, w, P), x[i]);
      }
    }
    return;
  }
  Moments<P> mo(x, w);
  for (std::size_t i = 0; i < n; ++i) {
    if (finite(x[i])) {
      mo.K = x[i];
      break;
    }
  }
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    run.see(x, i);
    if (i < w) {
      mo.add(x[i]);
    } else {
      mo.replace(x[i], x[i - w]);
    }
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (nf.any(idx(k))) {
      out[k] = kNaN;
    } else if (run.len >= w) {
      emit_const(k, x[i]);
    } else {
      emit(k, mo.at(k), x[i]);
    }
  }
}

void var_f64(const double* x, std::size_t n, std::size_t w, double* out, bool sd) {
  moment_scan<2>(
      x, n, w, out,
      [&](std::size_t k, const Central& c, double) { out[k] = sd ? std::sqrt(c.m2) : c.m2; },
      [&](std::size_t k, double) { out[k] = 0.0; });
}

void zscore_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  moment_scan<2>(
      x, n, w, out,
      [&](std::size_t k, const Central& c, double v) {
        out[k] = (v - c.mean) / std::sqrt(c.m2);
      },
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

// Mean absolute deviation: the mean from a compensated running sum, then one pass
// over the window.
void avedev_f64(const double* x, std::size_t n, std::size_t w, double* out) {
  const double dw = double(w);
  const bool direct = scan(x, n).max_abs > linear_limit(w);
  Acc acc;
  NonFinite nf;
  Run run;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(x[i], idx(i));
    run.see(x, i);
    acc.add(i >= w ? fin(x[i]) - fin(x[i - w]) : fin(x[i]));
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
    const double mu = direct ? direct_sum(p, w) / dw : acc.get() / dw;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= w; j += 4) {
      s0 += std::fabs(p[j] - mu);
      s1 += std::fabs(p[j + 1] - mu);
      s2 += std::fabs(p[j + 2] - mu);
      s3 += std::fabs(p[j + 3] - mu);
    }
    for (; j < w; ++j) s0 += std::fabs(p[j] - mu);
    out[k] = ((s0 + s1) + (s2 + s3)) / dw;
  }
}

// ---------------------------------------------------------------------------------
// Two-series statistics

struct Pair {
  double da, db, maa, mbb, cab;  // deviations of the means from the shifts, moments
};

struct PairMoments {
  const double* a;
  const double* b;
  std::size_t w;
  double inv_w;
  double Ka = 0.0, Kb = 0.0;
  Acc sa, sb, saa, sbb, sab;

  PairMoments(const double* a_, const double* b_, std::size_t w_)
      : a(a_), b(b_), w(w_), inv_w(1.0 / double(w_)) {}

  inline void terms(std::size_t i, double* t) const {
    double ya = finite(a[i]) ? a[i] - Ka : 0.0;
    double yb = finite(b[i]) ? b[i] - Kb : 0.0;
    t[0] = ya;
    t[1] = yb;
    t[2] = ya * ya;
    t[3] = yb * yb;
    t[4] = ya * yb;
  }
  inline void add(std::size_t i) {
    double t[5];
    terms(i, t);
    sa.add(t[0]);
    sb.add(t[1]);
    saa.add(t[2]);
    sbb.add(t[3]);
    sab.add(t[4]);
  }
  inline void replace(std::size_t inew, std::size_t iold) {
    double t[5], u[5];
    terms(inew, t);
    terms(iold, u);
    sa.add(t[0] - u[0]);
    sb.add(t[1] - u[1]);
    saa.add(t[2] - u[2]);
    sbb.add(t[3] - u[3]);
    sab.add(t[4] - u[4]);
  }
  inline Pair raw() const {
    Pair p;
    p.da = sa.get() * inv_w;
    p.db = sb.get() * inv_w;
    p.maa = saa.get() * inv_w - p.da * p.da;
    p.mbb = sbb.get() * inv_w - p.db * p.db;
    p.cab = sab.get() * inv_w - p.da * p.db;
    return p;
  }
  void rebuild(std::size_t k, double Ka_new, double Kb_new) {
    Ka = Ka_new;
    Kb = Kb_new;
    sa.reset();
    sb.reset();
    saa.reset();
    sbb.reset();
    sab.reset();
    for (std::size_t j = k; j < k + w; ++j) add(j);
  }
  inline Pair at(std::size_t k) {
    Pair p = raw();
    if (!(p.maa > 0.0) || !(p.mbb > 0.0) || p.da * p.da > 4.0 * p.maa ||
        p.db * p.db > 4.0 * p.mbb) {
      rebuild(k, Ka + p.da, Kb + p.db);
      p = raw();
      if (p.maa < 0.0) p.maa = 0.0;
      if (p.mbb < 0.0) p.mbb = 0.0;
    }
    return p;
  }
};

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
  PairMoments pm(a, b, w);
  for (std::size_t i = 0; i < n; ++i) {
    if (finite(a[i]) && finite(b[i])) {
      pm.Ka = a[i];
      pm.Kb = b[i];
      break;
    }
  }
  NonFinite nf;
  Run ra, rb;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(a[i], idx(i));
    nf.see(b[i], idx(i));
    ra.see(a, i);
    rb.see(b, i);
    if (!direct) {
      if (i < w) {
        pm.add(i);
      } else {
        pm.replace(i, i - w);
      }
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
    Pair p = pm.at(k);
    switch (kind) {
      case Kernel2::Covariance: out[k] = p.cab; break;
      case Kernel2::Correlation: out[k] = p.cab / (std::sqrt(p.maa) * std::sqrt(p.mbb)); break;
      case Kernel2::Regression: out[k] = p.cab / p.maa; break;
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
