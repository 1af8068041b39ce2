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

void growth(const eval::View& x, double* out) {
  const std::size_t rows = x.rows, cols = x.cols;
  // blocks of columns walked row by row: every product in row order, rows read whole
  parallel_for(
      cols,
      [&](std::size_t begin, std::size_t end) {
        std::vector<double> acc(end - begin, 1.0);
        for (std::size_t t = 0; t < rows; ++t) {
          double* o = out + t * cols;
          for (std::size_t c = begin; c < end; ++c) {
            const double v = x.at(t, c);
            if (std::isnan(v)) {
              o[c] = kNaN;
              continue;
            }
            acc[c - begin] = acc[c - begin] * (v + 1.0);
            o[c] = acc[c - begin];
          }
        }
      },
      64);
}

void forward_returns(const eval::View& g, const std::int64_t* rows, std::size_t n_rows, const std::int64_t* cols,
                     std::size_t n_cols, std::int64_t period, double* out) {
  const auto total = static_cast<std::int64_t>(g.rows);
  parallel_for(n_rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* o = out + i * n_cols;
      const std::int64_t from = rows[i], to = rows[i] + period;
      if (from < 0 || from >= total || to < 0 || to >= total) {
        std::fill(o, o + n_cols, kNaN);
        continue;
      }
      for (std::size_t j = 0; j < n_cols; ++j) {
        if (cols[j] < 0) {
          o[j] = kNaN;
          continue;
        }
        const auto c = static_cast<std::size_t>(cols[j]);
        o[j] = g.at(static_cast<std::size_t>(to), c) / g.at(static_cast<std::size_t>(from), c) - 1.0;
      }
    }
  });
}

void gather(const eval::View& x, const std::int64_t* rows, std::size_t n_rows, const std::int64_t* cols,
            std::size_t n_cols, bool negate, double* out) {
  parallel_for(n_rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* o = out + i * n_cols;
      for (std::size_t j = 0; j < n_cols; ++j) {
        const double v = rows[i] < 0 || cols[j] < 0 ? kNaN
                                                    : x.at(static_cast<std::size_t>(rows[i]), static_cast<std::size_t>(cols[j]));
        o[j] = negate ? -v : v;
      }
    }
  });
}

void code_groups(const eval::View& codes, std::size_t n_codes, std::vector<std::int64_t>& used,
                 std::vector<std::int64_t>& offset, std::vector<std::int64_t>& members) {
  const std::size_t cells = codes.rows * codes.cols;
  std::vector<std::int64_t> code(cells), count(n_codes, 0);
  for (std::size_t t = 0, i = 0; t < codes.rows; ++t)
    for (std::size_t c = 0; c < codes.cols; ++c, ++i) {
      const double v = codes.at(t, c);
      std::int64_t k = -1;
      if (!std::isnan(v) && v >= 0 && v < static_cast<double>(n_codes)) k = static_cast<std::int64_t>(v);
      code[i] = k;
      if (k >= 0) ++count[static_cast<std::size_t>(k)];
    }
  std::vector<std::int64_t> group_of(n_codes, -1);
  used.clear();
  offset.assign(1, 0);
  for (std::size_t k = 0; k < n_codes; ++k) {
    if (count[k] == 0) continue;
    group_of[k] = static_cast<std::int64_t>(used.size());
    used.push_back(static_cast<std::int64_t>(k));
    offset.push_back(offset.back() + count[k]);
  }
  members.resize(static_cast<std::size_t>(offset.back()));
  std::vector<std::int64_t> fill(offset.begin(), offset.end() - 1);
  for (std::size_t i = 0; i < cells; ++i)
    if (code[i] >= 0) members[static_cast<std::size_t>(fill[static_cast<std::size_t>(group_of[code[i]])]++)] =
        static_cast<std::int64_t>(i);
}

}  // namespace tessivo::kernels::pipeline
