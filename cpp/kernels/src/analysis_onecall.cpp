/*
 * Cross-sectional factor analysis over a pooled layout where date d owns cells pools.offset[d] ..
 * offset[d+1], each cell mapped to a stock through pools.stock. preprocess fills those cells from
 * the factor table, then clips, standardises and neutralises them in place and counts what
 * remains. test takes per-cell values in the same layout and writes each date's long-short return,
 * IC, bucket labels and means, and IC decay. turnover walks dates in order over such labels, and
 * segment_corr applies the same pair rules as test's IC to index segments. preprocess and test
 * split dates across threads, each chunk with its own scratch.
 */
#include "tessivo/kernels/analysis_onecall.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tessivo/kernels/cross_section.hpp"
#include "tessivo/kernels/evalstats.hpp"
#include "tessivo/kernels/evaluation.hpp"
#include "tessivo/kernels/parallel.hpp"
#include "tessivo/kernels/preprocess.hpp"
#include "tessivo/kernels/reduce.hpp"

namespace tessivo::kernels::onecall {
namespace {

// Quiet NaN marks a missing value in every output written here.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A negative row or column index marks a date or stock absent from the table and yields NaN
// without reading memory.
double read(const double* table, std::ptrdiff_t row_step, std::ptrdiff_t col_step, std::int64_t row, std::int64_t col) {
  if (col < 0 || row < 0) return kNaN;
  return table[static_cast<std::ptrdiff_t>(row) * row_step + static_cast<std::ptrdiff_t>(col) * col_step];
}

// Sum of the values with NaN counted as 0, in the table library's order (the
// whole column, pairwise); `buf` is scratch.
double filled_sum(const double* v, std::size_t n, std::vector<double>& buf) {
  buf.resize(n);
  for (std::size_t i = 0; i < n; ++i) buf[i] = std::isnan(v[i]) ? 0.0 : v[i];
  return pairwise_sum(buf.data(), n);
}

// One coefficient of (sign * x, y) over the positions given by `at` (null: the
// first m), the status rules of `test`.
void corr_one(const double* x, const double* y, const std::uint32_t* at, std::size_t m, bool rank, double sign,
              std::vector<double>& xs_, std::vector<double>& ys_, double& r, std::int64_t& n, std::uint8_t& status) {
  // Pairs with NaN on either side are dropped. The sign multiplies x before the coefficient, so
  // sign -1 negates a Pearson result and reverses the factor ranks under Spearman.
  xs_.clear();
  ys_.clear();
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = at ? at[j] : j;
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    xs_.push_back(x[i] * sign);
    ys_.push_back(y[i]);
  }
  // n counts kept pairs even when no coefficient results; with no pairs r stays NaN and status
  // kLibrary without calling corr_pairs.
  n = static_cast<std::int64_t>(xs_.size());
  r = kNaN;
  status = kLibrary;
  if (xs_.empty()) return;
  const std::uint8_t st = eval::corr_pairs(xs_.data(), ys_.data(), xs_.size(), rank, r);
  // Any status other than kCorrOk from corr_pairs is reported as kLibrary, keeping whatever r it
  // left.
  status = st == eval::kCorrOk ? kDone : kLibrary;
}

}  // namespace

namespace {

// Residualises y in place against k regressors stored row-major as x[i * k + j], optionally after
// removing per-industry means. Rows with NaN in y or in any regressor become NaN and take no part.
// industry is read only when dummies is set, so Code only types the pointer in the style case,
// which passes null.
template <class Code>
void fit_residuals(double* y, std::size_t m, const double* x, std::size_t k, const Code* industry, bool dummies) {
  std::vector<std::size_t> used;
  used.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    bool ok = !std::isnan(y[i]);
    for (std::size_t j = 0; ok && j < k; ++j) ok = !std::isnan(x[i * k + j]);
    if (ok)
      used.push_back(i);
    else
      y[i] = kNaN;
  }
  const std::size_t u = used.size();
  if (u == 0) return;
  std::vector<double> z(u * k), w(u);
  for (std::size_t a = 0; a < u; ++a) {
    w[a] = y[used[a]];
    for (std::size_t j = 0; j < k; ++j) z[a * k + j] = x[used[a] * k + j];
  }
  double scale = 0.0;
  if (dummies) {
    // Group sums over the used tagged rows, then each tagged row less its group mean.
    std::int64_t top = -1;
    // g is one more than the largest code among used rows. Negative codes mark untagged rows,
    // which neither enter a group sum nor are demeaned; with no tagged row top stays -1 and g is
    // 0.
    for (std::size_t a = 0; a < u; ++a) top = std::max<std::int64_t>(top, industry[used[a]]);
    const std::size_t g = static_cast<std::size_t>(top + 1);
    std::vector<double> sum(g * (k + 1), 0.0);
    std::vector<double> cnt(g, 0.0);
    for (std::size_t a = 0; a < u; ++a) {
      const std::int64_t c = industry[used[a]];
      if (c < 0) continue;
      double* s = &sum[static_cast<std::size_t>(c) * (k + 1)];
      s[0] += w[a];
      for (std::size_t j = 0; j < k; ++j) s[j + 1] += z[a * k + j];
      cnt[static_cast<std::size_t>(c)] += 1.0;
    }
    // scale, the largest group size here and later also the largest raw sum of squares of a
    // regressor column, sets the eigenvalue cutoff relative to the data's magnitude.
    for (double c : cnt) scale = std::max(scale, c);
    for (std::size_t a = 0; a < u; ++a) {
      const std::int64_t c = industry[used[a]];
      if (c < 0) continue;
      const double* s = &sum[static_cast<std::size_t>(c) * (k + 1)];
      const double n = cnt[static_cast<std::size_t>(c)];
      // Subtracting each group's mean from y and from every regressor turns group values {1, 3}
      // into {-1, 1}, so the regression below sees only variation within groups.
      w[a] -= s[0] / n;
      for (std::size_t j = 0; j < k; ++j) z[a * k + j] -= s[j + 1] / n;
    }
  }
  if (k > 0) {
    std::vector<double> gram(k * k, 0.0), xty(k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
      double s = 0.0;
      for (std::size_t a = 0; a < u; ++a) {
        const double v = x[used[a] * k + j];
        s += v * v;
      }
      scale = std::max(scale, s);
    }
    // gram and xty come from the demeaned z and w, while scale above used the raw columns of x.
    xs::normal_equations(z.data(), w.data(), u, k, gram.data(), xty.data());
    bool finite = std::isfinite(scale);
    for (double v : gram) finite = finite && std::isfinite(v);
    for (double v : xty) finite = finite && std::isfinite(v);
    // A non-finite scale, Gram entry or x'y entry sets every used row to NaN and skips the fit.
    if (!finite) {
      for (std::size_t a = 0; a < u; ++a) y[used[a]] = kNaN;
      return;
    }
    std::vector<double> vals(k), vecs(k * k), beta(k, 0.0);
    xs::symmetric_eigen(gram.data(), k, vals.data(), vecs.data());
    // Eigenvalues at or below 1e-24 times scale, or NaN through the negated comparison, add
    // nothing to beta, so collinear or constant regressors never divide by a near-zero eigenvalue.
    const double cutoff = 1e-24 * scale;
    for (std::size_t e = 0; e < k; ++e) {
      if (!(vals[e] > cutoff)) continue;
      double proj = 0.0;
      // vecs is read by column, vecs[i * k + e] being component i of eigenvector e; each kept
      // direction adds its projection of xty, divided by its eigenvalue, to beta.
      for (std::size_t i = 0; i < k; ++i) proj += vecs[i * k + e] * xty[i];
      proj /= vals[e];
      for (std::size_t i = 0; i < k; ++i) beta[i] += vecs[i * k + e] * proj;
    }
    for (std::size_t a = 0; a < u; ++a) {
      double fit = 0.0;
      for (std::size_t j = 0; j < k; ++j) fit += z[a * k + j] * beta[j];
      w[a] -= fit;
    }
  }
  // Only used rows are written back; the dropped rows already hold NaN.
  for (std::size_t a = 0; a < u; ++a) y[used[a]] = w[a];
}

}  // namespace

void residuals(double* y, std::size_t m, const double* x, std::size_t k, const std::int64_t* industry,
               bool dummies) {
  fit_residuals(y, m, x, k, industry, dummies);
}

// Each date's cells are filled and transformed independently, so dates are split across threads; a
// chunk returns as soon as a stop is requested, leaving its later dates unwritten.
void preprocess(const Panel& panel, const Pools& pools, const Preprocess& opt, double* value, std::int64_t* count) {
  parallel_for(pools.dates, [&](std::size_t begin, std::size_t end) {
    std::vector<double> buf, tmp, x;
    for (std::size_t d = begin; d < end; ++d) {
      if (stop_requested()) return;
      const std::size_t lo = static_cast<std::size_t>(pools.offset[d]), hi = static_cast<std::size_t>(pools.offset[d + 1]);
      const std::size_t m = hi - lo;
      double* v = value + lo;
      // factor_col maps a stock to its table column; a negative column reads as NaN.
      for (std::size_t i = 0; i < m; ++i) v[i] = read(panel.factor, panel.factor_row_step, panel.factor_col_step, pools.row[d], pools.factor_col[pools.stock[lo + i]]);
      // clipping
      if (opt.winsor != Winsor::none) {
        pre::Vec vec{v, m, 1};
        pre::Bounds b{kNaN, kNaN};
        if (opt.winsor == Winsor::std_dev) {
          b = pre::std_bounds(vec, 3.0);
        } else if (opt.winsor == Winsor::mad) {
          // mad and quantile bounds pass through unless_collapsed; std bounds are used as
          // computed.
          b = pre::unless_collapsed(pre::mad_bounds(vec, 3.0, buf));
        } else {
          const double q[2] = {0.025 * 100.0 / 100.0, 0.975 * 100.0 / 100.0};
          double bounds[2];
          pre::nan_quantiles(vec, q, 2, bounds, buf);
          b = pre::unless_collapsed({bounds[0], bounds[1]});
        }
        // clip_scalar writes into tmp, which is then copied back over v.
        tmp.resize(m);
        pre::clip_scalar(vec, b.lower, b.upper, tmp.data());
        std::copy(tmp.begin(), tmp.end(), v);
      }
      // standardisation
      if (opt.normalize) {
        pre::Vec vec{v, m, 1};
        // Both statistics skip NaN. A zero standard deviation sends every present value to 0
        // instead of dividing by zero, and NaN cells stay NaN.
        const double sd = pre::nan_std(vec);
        const double mean = pre::nan_mean(vec);
        for (std::size_t i = 0; i < m; ++i) {
          if (std::isnan(v[i])) continue;
          v[i] = sd == 0.0 ? 0.0 : (v[i] - mean) / sd;
        }
      }
      // neutralisation
      const bool has = pools.has_exog == nullptr || pools.has_exog[d] != 0;
      const double* ex = pools.exog ? pools.exog + lo * pools.k : nullptr;
      switch (opt.neutral) {
        case Neutral::none:
          break;
        case Neutral::market:
        case Neutral::industry_market: {
          // log caps; a non-positive cap is missing
          x.resize(m * pools.k);
          // Regressors are logs of the exposures. Zero, negative or NaN exposures fail the test
          // and become NaN, which drops the cell from the fit and makes its value NaN.
          for (std::size_t i = 0; i < m * pools.k; ++i) x[i] = ex[i] > 0.0 ? std::log(ex[i]) : kNaN;
          fit_residuals(v, m, x.data(), pools.k, pools.industry + lo, opt.neutral == Neutral::industry_market);
          break;
        }
        case Neutral::industry:
          fit_residuals(v, m, nullptr, 0, pools.industry + lo, true);
          break;
        case Neutral::style:
          // Raw style exposures with no industry step; the template argument only types the null
          // industry pointer.
          fit_residuals<std::int32_t>(v, m, ex, pools.k, nullptr, false);
          break;
        case Neutral::industry_style:
          fit_residuals(v, m, has ? ex : nullptr, has ? pools.k : 0, pools.industry + lo, true);
          break;
      }
      // count[d] is the number of cells still present after clipping, standardising and
      // neutralising.
      std::int64_t c = 0;
      for (std::size_t i = 0; i < m; ++i) c += std::isnan(v[i]) ? 0 : 1;
      count[d] = c;
    }
  });
}

// Returns come from the same table row as the factor, pools.row[d]. Bucket edges for date d are
// edges[d * (q + 1) .. d * (q + 1) + q], compared with 1-based ranks of the sorted factor values.
void test(const Panel& panel, const Pools& pools, const double* value, const double* edges, const Test& opt,
          const TestOut& out) {
  if (opt.quantile < 1) throw std::invalid_argument("test: expect at least 1 bucket");
  const std::size_t q = static_cast<std::size_t>(opt.quantile);
  // decay counts return rows including the current one: decay 3 gives 2 lag slots, and decay 0 or
  // 1 gives none.
  const std::size_t lags = opt.decay > 0 ? opt.decay - 1 : 0;
  parallel_for(pools.dates, [&](std::size_t begin, std::size_t end) {
    std::vector<double> buf, xs_, ys_, w, cum, y, rx, ry;
    std::vector<std::size_t> idx, held;
    for (std::size_t d = begin; d < end; ++d) {
      if (stop_requested()) return;
      const std::size_t lo = static_cast<std::size_t>(pools.offset[d]), hi = static_cast<std::size_t>(pools.offset[d + 1]);
      const std::size_t m = hi - lo;
      const double* v = value + lo;
      double* r = out.ret + lo;
      const std::int64_t row = pools.row[d];
      for (std::size_t i = 0; i < m; ++i) r[i] = read(panel.returns, panel.return_row_step, panel.return_col_step, row, pools.return_col[pools.stock[lo + i]]);

      // long-short
      {
        const pre::Vec vec{v, m, 1};
        const double mean = pre::nan_mean(vec);
        w.resize(m);
        // Weights are deviations from the NaN-skipping mean over their total absolute size, NaN
        // counted as 0. v = {1, 2, 3} gives mean 2, total 2 and weights {-0.5, 0, 0.5}, flipped to
        // {0.5, 0, -0.5} when ascending. Cells whose weight is NaN are skipped before the pairwise
        // sum.
        for (std::size_t i = 0; i < m; ++i) w[i] = std::fabs(v[i] - mean);
        const double total = filled_sum(w.data(), m, buf);
        ys_.clear();
        for (std::size_t i = 0; i < m; ++i) {
          double wi = (v[i] - mean) / total;
          if (opt.ascending) wi = -wi;
          if (std::isnan(wi)) continue;
          ys_.push_back(wi * r[i]);
        }
        out.long_short[d] = pairwise_sum(ys_.data(), ys_.size());
      }

      // IC
      corr_one(v, r, nullptr, m, opt.rank, opt.sign, xs_, ys_, out.ic[d], out.ic_n[d], out.ic_status[d]);

      // bucket labels and means
      {
        std::int32_t* lab = out.label + lo;
        idx.clear();
        for (std::size_t i = 0; i < m; ++i) {
          lab[i] = -1;
          if (!std::isnan(v[i])) idx.push_back(i);
        }
        // Stable sorts keep stored cell order among equal factor values, so tied cells get
        // consecutive ranks.
        if (opt.ascending)
          std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
        else
          std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
        const double* e = edges + d * (q + 1);
        for (std::size_t k = 0; k < idx.size(); ++k) {
          const double rk = static_cast<double>(k + 1);
          // Bucket j takes ranks in (e[j], e[j+1]], with e[0] itself put in the first bucket. For
          // q = 2 and edges {1, 2.5, 5}: rank 1 equals e[0] and goes to bucket 0, rank 2 to bucket
          // 0, ranks 3 to 5 to bucket 1, and rank 6 lies past e[q] and stays -1.
          std::size_t id = static_cast<std::size_t>(std::lower_bound(e, e + q + 1, rk) - e);
          if (rk == e[0]) id = 1;
          lab[idx[k]] = (id == 0 || id > q) ? -1 : static_cast<std::int32_t>(id) - 1;
        }
        double* mean = out.bucket_mean + d * q;
        std::int64_t* size = out.bucket_size + d * q;
        // bucket_size counts every labelled cell, but the mean averages only non-NaN returns: NaN
        // adds 0 to the pairwise sum and is left out of the divisor, and a bucket with no valid
        // return gets NaN.
        for (std::size_t j = 0; j < q; ++j) {
          ys_.clear();
          std::int64_t members = 0, valid = 0;
          for (std::size_t i = 0; i < m; ++i) {
            if (lab[i] != static_cast<std::int64_t>(j)) continue;
            ++members;
            const bool ok = !std::isnan(r[i]);
            valid += ok ? 1 : 0;
            ys_.push_back(ok ? r[i] : 0.0);
          }
          size[j] = members;
          mean[j] = valid == 0 ? kNaN : pairwise_sum(ys_.data(), ys_.size()) / static_cast<double>(valid);
        }
      }

      // IC decay: compounded returns of rows row..row+lag
      {
        double* dic = out.decay_ic + d * lags;
        std::uint8_t* dst = out.decay_status + d * lags;
        for (std::size_t l = 0; l < lags; ++l) {
          dic[l] = kNaN;
          dst[l] = kDone;
        }
        // left is the number of return rows from row to the table's end, 0 for a negative row.
        // rows caps it at decay, and decay_lags[d] reports how many slots, rows - 1, can hold
        // results.
        const std::size_t left = row < 0 ? 0 : panel.return_rows - std::min<std::size_t>(panel.return_rows, static_cast<std::size_t>(row));
        const std::size_t rows = std::min(left, opt.decay);
        out.decay_lags[d] = rows >= 2 ? static_cast<std::int64_t>(rows - 1) : 0;
        cum.assign(m, 1.0);
        y.resize(m);
        // Spearman over the factor's cells: the factor side is ranked once and reused
        // for every lag whose returns cover exactly those cells (the usual case).
        bool ranked = false, x_ok = true;
        held.clear();
        for (std::size_t i = 0; i < m; ++i)
          if (!std::isnan(v[i])) {
            held.push_back(i);
            x_ok = x_ok && std::isfinite(v[i]);
          }
        // cum is each cell's product of (1 + return) over rows row..row+t, skipping NaN returns,
        // while y is NaN wherever this row's return is NaN. Slot t - 1 holds the horizon
        // row..row+t, so t = 0 only accumulates.
        for (std::size_t t = 0; t < rows; ++t) {
          for (std::size_t i = 0; i < m; ++i) {
            const double ri = read(panel.returns, panel.return_row_step, panel.return_col_step, row + static_cast<std::int64_t>(t), pools.return_col[pools.stock[lo + i]]);
            if (!std::isnan(ri)) cum[i] *= ri + 1.0;
            y[i] = std::isnan(ri) ? kNaN : cum[i] - 1.0;
          }
          if (t == 0) continue;
          std::int64_t n = 0;
          // The fast Spearman path needs at least 3 factor cells, all finite, each with a finite
          // compounded return. Its pairs are then exactly those corr_one would keep, and the
          // signed factor ranks, computed once, serve every such lag; otherwise corr_one handles
          // the lag.
          bool fast = opt.rank && x_ok && held.size() >= 3;
          for (std::size_t a = 0; fast && a < held.size(); ++a) fast = std::isfinite(y[held[a]]);
          if (!fast) {
            corr_one(v, y.data(), nullptr, m, opt.rank, opt.sign, xs_, ys_, dic[t - 1], n, dst[t - 1]);
            continue;
          }
          if (!ranked) {
            xs_.resize(held.size());
            for (std::size_t a = 0; a < held.size(); ++a) xs_[a] = v[held[a]] * opt.sign;
            rx.resize(held.size());
            evalstats::average_ranks(xs_.data(), held.size(), rx.data());
            ranked = true;
          }
          ys_.resize(held.size());
          for (std::size_t a = 0; a < held.size(); ++a) ys_[a] = y[held[a]];
          bool varies_x = false, varies_y = false;
          for (std::size_t a = 1; a < held.size(); ++a) {
            varies_x = varies_x || rx[a] != rx[0];
            varies_y = varies_y || ys_[a] != ys_[0];
          }
          if (!varies_x || !varies_y) {  // a constant side: the library's answer
            dic[t - 1] = kNaN;
            dst[t - 1] = kLibrary;
            continue;
          }
          ry.resize(held.size());
          evalstats::average_ranks(ys_.data(), held.size(), ry.data());
          dic[t - 1] = eval::spearman_of_ranks(rx.data(), ry.data(), held.size());
          dst[t - 1] = kDone;
        }
      }
    }
  });
}

// Dates must be walked in order: previous[stock] holds each stock's label on the last active date,
// -1 when absent. A bucket's turnover is the share of its members whose previous label differs, so
// 4 members with 1 carried over give 0.75; empty buckets, inactive dates and the first active date
// stay NaN.
void turnover(const Pools& pools, const std::uint8_t* active, const std::int32_t* stock, std::size_t n_stocks,
              const std::int32_t* label, std::int64_t quantile, double* out) {
  if (quantile < 1) throw std::invalid_argument("turnover: expect at least 1 bucket");
  const std::size_t q = static_cast<std::size_t>(quantile);
  std::fill(out, out + pools.dates * q, kNaN);
  std::vector<std::int64_t> previous(n_stocks, -1);
  std::vector<std::int64_t> members(q), fresh(q);
  std::int64_t last = -1;
  for (std::size_t d = 0; d < pools.dates; ++d) {
    if (!active[d]) continue;
    const std::size_t lo = static_cast<std::size_t>(pools.offset[d]), hi = static_cast<std::size_t>(pools.offset[d + 1]);
    if (last >= 0) {
      std::fill(members.begin(), members.end(), 0);
      std::fill(fresh.begin(), fresh.end(), 0);
      for (std::size_t c = lo; c < hi; ++c) {
        const std::int64_t j = label[c];
        if (j < 0) continue;
        ++members[static_cast<std::size_t>(j)];
        if (previous[static_cast<std::size_t>(stock[c])] != j) ++fresh[static_cast<std::size_t>(j)];
      }
      for (std::size_t j = 0; j < q; ++j)
        if (members[j] > 0) out[d * q + j] = static_cast<double>(fresh[j]) / static_cast<double>(members[j]);
      const std::size_t plo = static_cast<std::size_t>(pools.offset[last]), phi = static_cast<std::size_t>(pools.offset[last + 1]);
      // Clearing only the last active date's cells resets previous without touching every stock,
      // before the current labels are stored.
      for (std::size_t c = plo; c < phi; ++c) previous[static_cast<std::size_t>(stock[c])] = -1;
    }
    for (std::size_t c = lo; c < hi; ++c) previous[static_cast<std::size_t>(stock[c])] = label[c];
    last = static_cast<std::int64_t>(d);
  }
}

// One coefficient per segment s over positions at[offset[s] .. offset[s+1]) of x and y, with
// corr_one's pair and status rules.
void segment_corr(const double* x, const double* y, const std::uint32_t* at, const std::int64_t* offset,
                  std::size_t segments, bool rank, double sign, double* r, std::int64_t* n, std::uint8_t* status) {
  // At most four segments at once: a segment holds about 90 bytes of scratch a
  // pair while it is ranked, and an industry's pairs over a whole run reach
  // hundreds of thousands, so a segment per thread would multiply the run's peak.
  constexpr std::size_t kAtOnce = 4;
  parallel_for(segments, [&](std::size_t begin, std::size_t end) {
    // room for the largest segment up front: grown pair by pair, a segment of a
    // whole industry's cells would leave its smaller buffers in the thread's heap
    std::size_t most = 0;
    for (std::size_t s = begin; s < end; ++s) most = std::max(most, static_cast<std::size_t>(offset[s + 1] - offset[s]));
    std::vector<double> xs_, ys_;
    xs_.reserve(most);
    ys_.reserve(most);
    for (std::size_t s = begin; s < end; ++s) {
      const std::size_t lo = static_cast<std::size_t>(offset[s]), hi = static_cast<std::size_t>(offset[s + 1]);
      corr_one(x, y, at + lo, hi - lo, rank, sign, xs_, ys_, r[s], n[s], status[s]);
    }
  }, (segments + kAtOnce - 1) / kAtOnce);
}

}  // namespace tessivo::kernels::onecall
