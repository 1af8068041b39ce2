#include "tessivo/kernels/analysis_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tessivo/kernels/evalstats.hpp"
#include "tessivo/kernels/parallel.hpp"

namespace tessivo::kernels::pipeline {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool varies(const std::vector<double>& v) {
  for (double e : v)
    if (e != v[0]) return true;
  return false;
}

}  // namespace

void ic_decay(const eval::View& x, const eval::View* returns, std::size_t fields, std::size_t lags, bool rank,
              double* coef, std::uint8_t* status, std::uint8_t* keep) {
  const std::size_t rows = x.rows, cols = x.cols;
  std::fill(keep, keep + lags * rows, 0);
  std::fill(coef, coef + lags * rows * fields, kNaN);
  std::fill(status, status + lags * rows * fields, eval::kCorrRecheck);
  parallel_for(rows, [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t> all, use, ranked_on;
    std::vector<std::vector<double>> yr(fields), yv(fields);
    std::vector<double> xs, ys, rx, ry;
    for (std::size_t s = begin; s < end; ++s) {  // s: the return row
      // cells with every field present on row s, and (Spearman) their return ranks
      all.clear();
      bool finite = true;
      for (std::size_t c = 0; c < cols; ++c) {
        bool ok = true;
        for (std::size_t f = 0; ok && f < fields; ++f) ok = !std::isnan(returns[f].at(s, c));
        if (!ok) continue;
        all.push_back(c);
      }
      bool y_ok = rank && all.size() >= 3;
      for (std::size_t f = 0; f < fields; ++f) {
        yv[f].resize(all.size());
        for (std::size_t a = 0; a < all.size(); ++a) {
          yv[f][a] = returns[f].at(s, all[a]);
          finite = finite && std::isfinite(yv[f][a]);
        }
        y_ok = y_ok && finite && varies(yv[f]);
      }
      if (y_ok)
        for (std::size_t f = 0; f < fields; ++f) {
          yr[f].resize(all.size());
          evalstats::average_ranks(yv[f].data(), all.size(), yr[f].data());
        }
      ranked_on.clear();
      for (std::size_t d = 1; d <= lags && d <= s; ++d) {
        const std::size_t t = s - d;
        use.clear();
        for (std::size_t c : all)
          if (!std::isnan(x.at(t, c))) use.push_back(c);
        const std::size_t at = (d - 1) * rows + t;
        if (use.empty()) continue;
        keep[at] = 1;
        double* out = coef + at * fields;
        std::uint8_t* st = status + at * fields;
        if (y_ok && use.size() == all.size()) {
          // the factor covers every cell: reuse the return ranks
          xs.resize(use.size());
          bool x_ok = true;
          for (std::size_t a = 0; a < use.size(); ++a) {
            xs[a] = x.at(t, use[a]);
            x_ok = x_ok && std::isfinite(xs[a]);
          }
          if (x_ok && varies(xs)) {
            rx.resize(use.size());
            evalstats::average_ranks(xs.data(), use.size(), rx.data());
            for (std::size_t f = 0; f < fields; ++f) {
              out[f] = eval::spearman_of_ranks(rx.data(), yr[f].data(), use.size());
              st[f] = eval::kCorrOk;
            }
            continue;
          }
        }
        xs.resize(use.size());
        ys.resize(use.size());
        for (std::size_t a = 0; a < use.size(); ++a) xs[a] = x.at(t, use[a]);
        for (std::size_t f = 0; f < fields; ++f) {
          for (std::size_t a = 0; a < use.size(); ++a) ys[a] = returns[f].at(s, use[a]);
          st[f] = eval::corr_pairs(xs.data(), ys.data(), use.size(), rank, out[f]);
        }
      }
    }
  });
}

void group_corr(const double* x, const double* y, const std::int64_t* members, const std::int64_t* offset,
                std::size_t groups, bool rank, double* r, std::int64_t* n, std::uint8_t* status) {
  parallel_for(groups, [&](std::size_t begin, std::size_t end) {
    std::vector<double> xs, ys;
    for (std::size_t g = begin; g < end; ++g) {
      xs.clear();
      ys.clear();
      for (std::int64_t k = offset[g]; k < offset[g + 1]; ++k) {
        const double a = x[members[k]], b = y[members[k]];
        if (std::isnan(a) || std::isnan(b)) continue;
        xs.push_back(a);
        ys.push_back(b);
      }
      n[g] = static_cast<std::int64_t>(xs.size());
      r[g] = kNaN;
      status[g] = xs.empty() ? eval::kCorrRecheck : eval::corr_pairs(ys.data(), xs.data(), xs.size(), rank, r[g]);
    }
  });
}

}  // namespace tessivo::kernels::pipeline
