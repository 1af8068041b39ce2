#include "tessivo/kernels/preprocess.hpp"
#include "tessivo/kernels/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tessivo/kernels/cross_section.hpp"
#include "tessivo/kernels/parallel.hpp"

namespace tessivo::kernels::pre {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();


// Median of buf[0..cnt) (reordered); NaN when empty.
double median_of(double* buf, std::size_t cnt) {
  if (cnt == 0) return kNaN;
  const std::size_t k = cnt / 2;
  std::nth_element(buf, buf + k, buf + cnt);
  const double hi = buf[k];
  if (cnt % 2 == 1) return hi;
  const double lo = *std::max_element(buf, buf + k);
  return (lo + hi) / 2.0;
}

// Median of |v - med| over values[0..cnt), NaN differences (no median) skipped.
double mad_of(const double* values, std::size_t cnt, double med, std::vector<double>& buf) {
  buf.clear();
  for (std::size_t i = 0; i < cnt; ++i) {
    const double d = std::fabs(values[i] - med);
    if (!std::isnan(d)) buf.push_back(d);
  }
  return median_of(buf.data(), buf.size());
}

// One cell clipped by two bounds; both tests look at the original value, so with
// lower > upper a cell below both keeps the lower bound and one above both gets the
// upper bound (the table library's order). NaN cells are left alone; a missing bound
// is passed as the infinity that clips nothing.
inline double clip_cell(double v, double lower, double upper) {
  if (std::isnan(v)) return v;
  double r = v;
  if (!(v >= lower)) r = lower;
  if (!(v <= upper)) r = upper;
  return r;
}

// Mean and sample standard deviation of the finite values: missing and infinite
// cells count as 0 in the same pairwise sums, so finite data sums as before.
double finite_mean(const Vec& x, std::vector<double>& filled, std::size_t& cnt) {
  filled.resize(x.size);
  cnt = 0;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    const bool ok = std::isfinite(v);
    filled[i] = ok ? v : 0.0;
    cnt += ok ? 1 : 0;
  }
  if (cnt == 0) return kNaN;
  return pairwise_sum(filled.data(), x.size) / static_cast<double>(cnt);
}

double finite_std(const Vec& x, std::vector<double>& filled) {
  std::size_t cnt = 0;
  finite_mean(x, filled, cnt);
  if (cnt <= 1) return kNaN;
  const double avg = pairwise_sum(filled.data(), x.size) / static_cast<double>(cnt);
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    const double d = avg - v;
    filled[i] = std::isfinite(v) ? d * d : 0.0;
  }
  return std::sqrt(pairwise_sum(filled.data(), x.size) / static_cast<double>(cnt - 1));
}

void finite_values(const Vec& x, std::vector<double>& buf) {
  buf.clear();
  for (std::size_t i = 0; i < x.size; ++i)
    if (std::isfinite(x[i])) buf.push_back(x[i]);
}

}  // namespace

double nan_mean(const Vec& x) {
  std::vector<double> filled(x.size);
  std::size_t cnt = 0;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    if (std::isnan(v)) {
      filled[i] = 0.0;
    } else {
      filled[i] = v;
      ++cnt;
    }
  }
  if (cnt == 0) return kNaN;
  return pairwise_sum(filled.data(), x.size) / static_cast<double>(cnt);
}

double nan_std(const Vec& x) {
  std::vector<double> filled(x.size);
  std::size_t cnt = 0;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    filled[i] = std::isnan(v) ? 0.0 : v;
    cnt += std::isnan(v) ? 0 : 1;
  }
  if (cnt <= 1) return kNaN;
  const double avg = pairwise_sum(filled.data(), x.size) / static_cast<double>(cnt);
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    const double d = avg - v;
    filled[i] = std::isnan(v) ? 0.0 : d * d;
  }
  return std::sqrt(pairwise_sum(filled.data(), x.size) / static_cast<double>(cnt - 1));
}

double nan_median(const Vec& x, std::vector<double>& buf) {
  buf.clear();
  for (std::size_t i = 0; i < x.size; ++i)
    if (!std::isnan(x[i])) buf.push_back(x[i]);
  return median_of(buf.data(), buf.size());
}

bool nan_quantiles(const Vec& x, const double* q, std::size_t nq, double* out, std::vector<double>& buf) {
  finite_values(x, buf);
  const std::size_t cnt = buf.size();
  if (cnt == 0) {
    std::fill(out, out + nq, kNaN);
    return false;
  }
  std::sort(buf.begin(), buf.end());
  const double last = static_cast<double>(cnt - 1);
  for (std::size_t i = 0; i < nq; ++i) {
    // Position (count - 1) * q; positions at or past the end read the last value
    // with index -1 in the fraction, positions before the start the first value.
    const double virt = last * q[i];
    double prev = std::floor(virt);
    std::size_t lo, hi;
    if (virt >= last) {
      prev = -1.0;
      lo = hi = cnt - 1;
    } else if (virt < 0) {
      prev = 0.0;
      lo = hi = 0;
    } else {
      lo = static_cast<std::size_t>(prev);
      hi = lo + 1;
    }
    const double gamma = virt - prev;
    const double a = buf[lo], b = buf[hi];
    const double diff = b - a;
    out[i] = gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
  }
  return true;
}

Bounds std_bounds(const Vec& x, double n) {
  std::vector<double> filled;
  std::size_t cnt = 0;
  const double mean = finite_mean(x, filled, cnt);
  const double sd = finite_std(x, filled);
  return {mean - sd * n, mean + sd * n};
}

Bounds mad_bounds(const Vec& x, double n, std::vector<double>& buf) {
  finite_values(x, buf);
  std::vector<double> values(buf);
  const double med = median_of(buf.data(), buf.size());
  const double mad = mad_of(values.data(), values.size(), med, buf);
  return {med - mad * n, med + mad * n};
}

Bounds unless_collapsed(Bounds b) {
  if (b.lower == b.upper) return {kNaN, kNaN};
  return b;
}

Bounds infinity_targets(const Vec& x, Bounds b) {
  Bounds t = b;
  if (!std::isnan(t.lower) && !std::isnan(t.upper)) return t;
  bool any = false;
  double lo = kInf, hi = -kInf;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!any) lo = -kInf, hi = kInf;  // nothing finite to take: infinities stay
  if (std::isnan(t.lower)) t.lower = lo;
  if (std::isnan(t.upper)) t.upper = hi;
  return t;
}

void clip_scalar(const Vec& x, double lower, double upper, double* out) {
  double lo = lower, hi = upper;
  if (!std::isnan(lower) && !std::isnan(upper)) {
    lo = upper < lower ? upper : lower;
    hi = upper > lower ? upper : lower;
  }
  // An infinite value needs a finite place only when a side has no bound.
  bool infinite = false;
  for (std::size_t i = 0; i < x.size && !infinite; ++i) infinite = std::isinf(x[i]);
  Bounds to{lo, hi};
  if (infinite) to = infinity_targets(x, {lo, hi});
  if (std::isnan(lo)) lo = -kInf;
  if (std::isnan(hi)) hi = kInf;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    out[i] = v == kInf ? to.upper : v == -kInf ? to.lower : clip_cell(v, lo, hi);
  }
}

void batch_mad_clip(const Mat& x, double n, const OutMat& out) {
  constexpr std::size_t kTile = 16;
  const std::size_t cols = x.cols;
  const std::size_t ntiles = (x.rows + kTile - 1) / kTile;
  parallel_for(ntiles, [&](std::size_t tb, std::size_t te) {
    std::vector<double> tile(kTile * cols), lower(kTile), upper(kTile), neg_inf(kTile), pos_inf(kTile), valid, scratch;
    for (std::size_t t = tb; t < te; ++t) {
      const std::size_t r0 = t * kTile;
      const std::size_t nr = std::min(kTile, x.rows - r0);
      // Gather the tile row-major, walking the input along its faster axis.
      if (std::abs(x.row_stride) <= std::abs(x.col_stride)) {
        for (std::size_t c = 0; c < cols; ++c)
          for (std::size_t r = 0; r < nr; ++r) tile[r * cols + c] = x.at(r0 + r, c);
      } else {
        for (std::size_t r = 0; r < nr; ++r)
          for (std::size_t c = 0; c < cols; ++c) tile[r * cols + c] = x.at(r0 + r, c);
      }
      bool infinite = false;
      for (std::size_t r = 0; r < nr; ++r) {
        const Vec row{&tile[r * cols], cols, 1};
        valid.clear();
        bool row_infinite = false;
        for (std::size_t c = 0; c < cols; ++c) {
          const double v = row[c];
          if (std::isfinite(v)) valid.push_back(v);
          else row_infinite = row_infinite || std::isinf(v);
        }
        infinite = infinite || row_infinite;
        const std::size_t cnt = valid.size();
        scratch.assign(valid.begin(), valid.end());
        const double med = median_of(scratch.data(), cnt);
        const double mad = mad_of(valid.data(), cnt, med, scratch);
        const Bounds b = unless_collapsed({med - mad * n, med + mad * n});
        const double lo = b.lower, hi = b.upper;
        lower[r] = std::isnan(lo) ? -kInf : lo;
        upper[r] = std::isnan(hi) ? kInf : hi;
        if (row_infinite) {
          const Bounds to = infinity_targets(row, b);
          neg_inf[r] = to.lower;
          pos_inf[r] = to.upper;
        }
      }
      // An infinite cell takes its row's bound on its side (or, without one, the
      // row's extreme finite value on that side); other cells are clipped.
      auto cell = [&](std::size_t r, std::size_t c) {
        const double v = tile[r * cols + c];
        if (infinite && std::isinf(v)) return v > 0 ? pos_inf[r] : neg_inf[r];
        return clip_cell(v, lower[r], upper[r]);
      };
      if (std::abs(out.row_stride) <= std::abs(out.col_stride)) {
        for (std::size_t c = 0; c < cols; ++c)
          for (std::size_t r = 0; r < nr; ++r) out.at(r0 + r, c) = cell(r, c);
      } else {
        for (std::size_t r = 0; r < nr; ++r)
          for (std::size_t c = 0; c < cols; ++c) out.at(r0 + r, c) = cell(r, c);
      }
    }
  });
}

void fit_residuals(const double* y, const double* x, std::size_t u, std::size_t k, double* resid,
                   FitScratch& s) {
  // Regressors that are 0 for every row take no part.
  s.keep.clear();
  for (std::size_t j = 0; j < k; ++j) {
    bool any = false;
    for (std::size_t i = 0; i < u && !any; ++i) any = x[i * k + j] != 0;
    if (any) s.keep.push_back(j);
  }
  const std::size_t p = s.keep.size();
  if (p == 0) {
    std::copy(y, y + u, resid);
    return;
  }
  s.xk.resize(u * p);
  s.nz.clear();
  s.nz_start.assign(u + 1, 0);
  for (std::size_t i = 0; i < u; ++i) {
    for (std::size_t a = 0; a < p; ++a) {
      const double v = x[i * k + s.keep[a]];
      s.xk[i * p + a] = v;
      if (v != 0) s.nz.push_back(a);
    }
    s.nz_start[i + 1] = s.nz.size();
  }
  const std::vector<double>& xk = s.xk;
  const std::vector<std::size_t>& nz = s.nz;
  const std::vector<std::size_t>& nz_start = s.nz_start;
  // Normal matrix X'X, summed over rows in order; zero entries add nothing, so
  // only each row's nonzero regressors are visited (industry dummies).
  std::vector<double>& gram = s.gram;
  gram.assign(p * p, 0.0);
  for (std::size_t i = 0; i < u; ++i) {
    const double* xi = &xk[i * p];
    const std::size_t b0 = nz_start[i], b1 = nz_start[i + 1];
    for (std::size_t ia = b0; ia < b1; ++ia) {
      const std::size_t a = nz[ia];
      const double va = xi[a];
      double* grow = &gram[a * p];
      for (std::size_t ib = ia; ib < b1; ++ib) grow[nz[ib]] += va * xi[nz[ib]];
    }
  }
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < a; ++b) gram[a * p + b] = gram[b * p + a];
  bool finite = true;
  for (double v : gram) finite = finite && std::isfinite(v);
  if (!finite) {
    std::fill(resid, resid + u, kNaN);
    return;
  }
  // Moore-Penrose inverse of the symmetric normal matrix from its eigen-
  // decomposition; magnitudes at or below 1e-15 of the largest count as zero.
  s.vals.resize(p);
  s.vecs.resize(p * p);
  xs::symmetric_eigen(gram.data(), p, s.vals.data(), s.vecs.data());
  double top = 0.0;
  for (double v : s.vals) top = std::max(top, std::fabs(v));
  const double cutoff = 1e-15 * top;
  std::vector<double>& pinv = s.pinv;
  pinv.assign(p * p, 0.0);
  for (std::size_t e = 0; e < p; ++e) {
    if (!(std::fabs(s.vals[e]) > cutoff)) continue;
    const double inv = 1.0 / s.vals[e];
    for (std::size_t a = 0; a < p; ++a) {
      const double va = s.vecs[a * p + e] * inv;
      for (std::size_t b = 0; b < p; ++b) pinv[a * p + b] += va * s.vecs[b * p + e];
    }
  }
  std::vector<double>& beta = s.beta;
  beta.assign(p, 0.0);
  bool y_finite = true;
  for (std::size_t i = 0; i < u; ++i) y_finite = y_finite && std::isfinite(y[i]);
  if (y_finite) {
    s.xty.assign(p, 0.0);
    for (std::size_t i = 0; i < u; ++i)
      for (std::size_t ia = nz_start[i]; ia < nz_start[i + 1]; ++ia) s.xty[nz[ia]] += xk[i * p + nz[ia]] * y[i];
    for (std::size_t a = 0; a < p; ++a) {
      double sum = 0.0;
      for (std::size_t b = 0; b < p; ++b) sum += pinv[a * p + b] * s.xty[b];
      beta[a] = sum;
    }
  } else {
    // Infinite values: (pinv X') y in this grouping, so that infinities meet
    // the same zero and opposite-sign terms as in that product.
    for (std::size_t i = 0; i < u; ++i) {
      for (std::size_t a = 0; a < p; ++a) {
        double sum = 0.0;
        for (std::size_t b = 0; b < p; ++b) sum += pinv[a * p + b] * xk[i * p + b];
        beta[a] += sum * y[i];
      }
    }
  }
  for (std::size_t i = 0; i < u; ++i) {
    double fit = 0.0;
    for (std::size_t a = 0; a < p; ++a) fit += xk[i * p + a] * beta[a];
    resid[i] = y[i] - fit;
  }
}

void panel_residuals(const Mat& endog, const Cube& exog, double* out) {
  const std::size_t n = endog.rows, m = endog.cols, k = exog.k;
  parallel_for(n, [&](std::size_t tb, std::size_t te) {
    std::vector<std::size_t> used;
    std::vector<double> y, x, resid;
    FitScratch scratch;
    for (std::size_t t = tb; t < te; ++t) {
      double* row_out = out + t * m;
      std::fill(row_out, row_out + m, kNaN);
      used.clear();
      for (std::size_t s = 0; s < m; ++s) {
        bool ok = !std::isnan(endog.at(t, s));
        for (std::size_t j = 0; ok && j < k; ++j) ok = !std::isnan(exog.at(t, s, j));
        if (ok) used.push_back(s);
      }
      const std::size_t u = used.size();
      if (u == 0) continue;
      y.resize(u);
      x.resize(u * k);
      for (std::size_t i = 0; i < u; ++i) {
        y[i] = endog.at(t, used[i]);
        for (std::size_t j = 0; j < k; ++j) x[i * k + j] = exog.at(t, used[i], j);
      }
      resid.resize(u);
      fit_residuals(y.data(), x.data(), u, k, resid.data(), scratch);
      for (std::size_t i = 0; i < u; ++i) row_out[used[i]] = resid[i];
    }
  });
}

}  // namespace tessivo::kernels::pre
