// Direct evaluation: each window reduced on its own, 16 windows as the lanes of one vector
// (ma and sum, ema, wma, slope, product and the central moments), and the choice between it
// and the exact sums by window length.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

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
  const SlopeF f{x, tc.data(), den, w};
  sweep(n - w + 1, out, f);
  // A window of huge values whose differences left the doubles' range is evaluated scaled
  // by 2^-e and scaled back. Only those: a value the slope weighs by zero (the middle one of
  // an odd window) may be the largest, and scaling by it would lose the others.
  if (!extreme_magnitudes(x, n, false)) return;
  thread_local std::vector<double> buf;
  buf.resize(w);
  SlopeF g = f;
  g.x = buf.data();
  for (std::size_t k = 0; k + w <= n; ++k) {
    if (std::isfinite(out[k])) continue;
    int e;
    if (scaled_window(x + k, w, buf.data(), e)) out[k] = std::ldexp(g.at<double>(0), e);
  }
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
  // Windows whose powers would leave the doubles' range (or lose precision below it) are
  // evaluated scaled by 2^-e: var scales back by 2^2e, std and avedev by 2^e, zscore, skew
  // and kurt do not depend on scale (their third and fourth powers leave the range sooner). A
  // given mean offset is scaled alike where that is exact (scaled down, and finite);
  // otherwise the mean is summed from the scaled values.
  const int far = kind == Mom::Skew || kind == Mom::Kurt ? kFarPowers : kFar;
  if (extreme_magnitudes(x, n, true, far)) {
    thread_local std::vector<double> buf;
    buf.resize(w);
    MomentF g = f;
    g.x = buf.data();
    for (std::size_t k = 0; k + w <= n; ++k) {
      int e;
      if (!scaled_window(x + k, w, buf.data(), e, far)) continue;
      const double mk = f.mean ? std::ldexp(f.mean[k], -e) : 0.0;
      g.mean = f.mean && e > 0 && std::isfinite(mk) ? &mk : nullptr;
      const double r = g.at<double>(0);
      out[k] = kind == Mom::Var                          ? std::ldexp(r, 2 * e)
               : kind == Mom::Std || kind == Mom::Avedev ? std::ldexp(r, e)
                                                         : r;
    }
  }
}

}  // namespace tessivo::kernels::rolling::detail
