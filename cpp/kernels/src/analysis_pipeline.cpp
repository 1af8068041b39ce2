/*
 * Whole-table kernels over views whose rows are successive dates and whose columns are stocks:
 * lagged IC, per-group correlation, cumulative growth, forward returns, gathers, integer code
 * grouping, string label columns and per-row neutralisation. Spearman paths sort each factor set
 * once with the radix sort and take ranks of any subset from subset_ranks, one walk over that
 * order. Spearman cases with under three pairs, an infinity or a constant side are left NaN with
 * eval::kCorrRecheck for the caller to settle. neutral_residuals runs onecall::residuals on finite
 * rows and a dense pre::fit_residuals otherwise.
 */
#include "tessivo/kernels/analysis_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "tessivo/kernels/analysis_onecall.hpp"
#include "tessivo/kernels/evalstats.hpp"
#include "tessivo/kernels/parallel.hpp"
#include "radix_sort.hpp"

namespace tessivo::kernels::pipeline {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Average ranks of the cells of `order` (cells sorted by value) that `in` admits,
// written to rank_at[cell]: a subset of a sorted sequence stays sorted, so one walk
// ranks it.
template <class In>
void subset_ranks(const std::vector<std::uint32_t>& order, const double* value, In in, double* rank_at,
                  std::vector<std::uint32_t>& kept) {
  kept.clear();
  for (std::uint32_t c : order)
    if (in(c)) kept.push_back(c);
  const std::size_t n = kept.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && value[kept[j]] == value[kept[i]]) ++j;
    // Tied runs share the average 1-based rank: kept values {5, 7, 7, 9} give a run i = 1, j = 3
    // with rank 0.5 * (2 + 3) = 2.5, so ranks 1, 2.5, 2.5, 4. Entries of rank_at for cells not
    // kept are left untouched.
    const double rank = 0.5 * static_cast<double>(i + 1 + j);
    for (std::size_t k = i; k < j; ++k) rank_at[kept[k]] = rank;
    i = j;
  }
}

// Cells of v[0 .. cols) admitted by `in` (none NaN), sorted by value.
template <class In>
void sorted_cells(const double* v, std::size_t cols, In in, std::vector<std::uint32_t>& order,
                  std::vector<detail::Entry>& keyed) {
  keyed.clear();
  for (std::size_t c = 0; c < cols; ++c)
    if (in(c)) keyed.push_back({detail::order_key(v[c]), static_cast<std::int32_t>(c)});
  // Callers admit no NaN cell, so every key sorted here comes from a present value.
  detail::radix_sort(keyed);
  order.resize(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = static_cast<std::uint32_t>(keyed[i].c);
}

// False for an empty list, any non-finite value, or all values equal, the cases the Spearman paths
// leave to the caller.
bool finite_and_varying(const double* v, const std::vector<std::size_t>& cells) {
  for (std::size_t c : cells)
    if (!std::isfinite(v[c])) return false;
  for (std::size_t c : cells)
    if (v[c] != v[cells[0]]) return true;
  return false;
}

}  // namespace

// For each return row s and lag d in 1..lags, correlates factor row t = s - d with every returns
// field on row s. Results go to slot at = (d - 1) * rows + t, coefficient and status at at *
// fields + f. keep[at] is set once some cell is present on both sides; other slots stay NaN,
// kCorrRecheck and keep 0.
void ic_decay(const eval::View& x, const eval::View* returns, std::size_t fields, std::size_t lags, bool rank,
              double* coef, std::uint8_t* status, std::uint8_t* keep) {
  const std::size_t rows = x.rows, cols = x.cols;
  std::fill(keep, keep + lags * rows, 0);
  std::fill(coef, coef + lags * rows * fields, kNaN);
  std::fill(status, status + lags * rows * fields, eval::kCorrRecheck);
  // Rows read as contiguous runs (copied only when a view's columns are strided).
  std::vector<std::vector<double>> copies;
  auto rows_of = [&](const eval::View& v) -> std::pair<const double*, std::ptrdiff_t> {
    // Views with unit column stride are read in place; others are copied into a dense row-major
    // buffer, one per view, held in copies until the call returns.
    if (v.col_stride == 1) return {v.data, v.row_stride};
    copies.emplace_back(v.rows * v.cols);
    std::vector<double>& buf = copies.back();
    for (std::size_t t = 0; t < v.rows; ++t)
      for (std::size_t c = 0; c < v.cols; ++c) buf[t * v.cols + c] = v.at(t, c);
    return {buf.data(), static_cast<std::ptrdiff_t>(v.cols)};
  };
  copies.reserve(fields + 1);
  const auto [x0, xstride] = rows_of(x);
  std::vector<const double*> y0(fields);
  std::vector<std::ptrdiff_t> ystride(fields);
  for (std::size_t f = 0; f < fields; ++f) std::tie(y0[f], ystride[f]) = rows_of(returns[f]);
  auto xrow = [&](std::size_t t) { return x0 + static_cast<std::ptrdiff_t>(t) * xstride; };
  auto yrow = [&](std::size_t f, std::size_t t) { return y0[f] + static_cast<std::ptrdiff_t>(t) * ystride[f]; };
  // Spearman: every factor row's present cells sorted once; the ranks of any
  // subset then come from one walk instead of a sort per lag.
  std::vector<std::vector<std::uint32_t>> xorder(rank ? rows : 0);
  // xorder[t] lists factor row t's non-NaN cells sorted by value, computed once and shared by
  // every lag that reads row t.
  if (rank)
    parallel_for(rows, [&](std::size_t begin, std::size_t end) {
      std::vector<detail::Entry> keyed;
      for (std::size_t t = begin; t < end; ++t) {
        const double* xr = xrow(t);
        sorted_cells(xr, cols, [&](std::size_t c) { return !std::isnan(xr[c]); }, xorder[t], keyed);
      }
    });
  parallel_for(rows, [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t> all, use;
    std::vector<std::uint8_t> member(cols, 0);
    std::vector<std::vector<std::uint32_t>> yorder(fields);
    std::vector<std::vector<double>> yfull(fields);
    std::vector<std::uint8_t> yfull_ok(fields);
    std::vector<std::uint32_t> kept;
    std::vector<detail::Entry> keyed;
    std::vector<double> xs, ys, rx, ry, rank_x(cols), rank_y(cols);
    for (std::size_t s = begin; s < end; ++s) {  // s: the return row
      // cells with every field present on row s
      for (std::size_t c : all) member[c] = 0;
      all.clear();
      for (std::size_t c = 0; c < cols; ++c) {
        bool ok = true;
        for (std::size_t f = 0; ok && f < fields; ++f) ok = !std::isnan(yrow(f, s)[c]);
        if (!ok) continue;
        all.push_back(c);
        member[c] = 1;
      }
      // Per field, yorder sorts the cells of all by return. When all has at least 3 finite,
      // non-constant returns, their ranks over all are kept in yfull, in the order of all, for
      // lags whose factor covers every cell.
      if (rank)
        for (std::size_t f = 0; f < fields; ++f) {
          const double* yr = yrow(f, s);
          sorted_cells(yr, cols, [&](std::size_t c) { return member[c] != 0; }, yorder[f], keyed);
          // the ranks over every cell, for lags whose factor covers them all
          yfull_ok[f] = all.size() >= 3 && finite_and_varying(yr, all);
          if (!yfull_ok[f]) continue;
          subset_ranks(yorder[f], yr, [](std::uint32_t) { return true; }, rank_y.data(), kept);
          yfull[f].resize(all.size());
          for (std::size_t a = 0; a < all.size(); ++a) yfull[f][a] = rank_y[all[a]];
        }
      // d <= s keeps t = s - d non-negative, so the first return rows have fewer lags.
      for (std::size_t d = 1; d <= lags && d <= s; ++d) {
        const std::size_t t = s - d;
        const double* xr = xrow(t);
        use.clear();
        for (std::size_t c : all)
          if (!std::isnan(xr[c])) use.push_back(c);
        const std::size_t at = (d - 1) * rows + t;
        // With no cell present on both sides the slot keeps keep 0, NaN and kCorrRecheck.
        if (use.empty()) continue;
        keep[at] = 1;
        double* out = coef + at * fields;
        std::uint8_t* st = status + at * fields;
        const std::size_t n = use.size();
        // Pearson hands every present pair to corr_pairs and stores its status as returned.
        if (!rank) {
          xs.resize(n);
          ys.resize(n);
          for (std::size_t a = 0; a < n; ++a) xs[a] = xr[use[a]];
          for (std::size_t f = 0; f < fields; ++f) {
            const double* yr = yrow(f, s);
            for (std::size_t a = 0; a < n; ++a) ys[a] = yr[use[a]];
            st[f] = eval::corr_pairs(xs.data(), ys.data(), n, false, out[f]);
          }
          continue;
        }
        // below three pairs, an infinity or a constant side: the caller settles it
        if (n < 3 || !finite_and_varying(xr, use)) continue;
        // xorder[t] already excludes NaN factors, so restricting it to member cells ranks exactly
        // the cells of use.
        subset_ranks(xorder[t], xr, [&](std::uint32_t c) { return member[c] != 0; }, rank_x.data(), kept);
        rx.resize(n);
        for (std::size_t a = 0; a < n; ++a) rx[a] = rank_x[use[a]];
        // When every cell of all has a factor value, use equals all and the precomputed return
        // ranks line up with rx. Otherwise return ranks are recomputed over use, and fields whose
        // returns there are non-finite or constant are left for the caller.
        const bool whole = n == all.size();
        for (std::size_t f = 0; f < fields; ++f) {
          const double* yr = yrow(f, s);
          const double* ranks_y;
          if (whole && yfull_ok[f]) {
            ranks_y = yfull[f].data();
          } else {
            if (!finite_and_varying(yr, use)) continue;
            subset_ranks(yorder[f], yr, [&](std::uint32_t c) { return !std::isnan(xr[c]); }, rank_y.data(), kept);
            ry.resize(n);
            for (std::size_t a = 0; a < n; ++a) ry[a] = rank_y[use[a]];
            ranks_y = ry.data();
          }
          out[f] = eval::spearman_of_ranks(rx.data(), ranks_y, n);
          st[f] = eval::kCorrOk;
        }
      }
    }
  });
}

// Correlates x with each field ys[f] inside each group, whose cells are members[offset[g] ..
// offset[g+1]); results go to g * fields + f. Tasks run largest group first, equal sizes kept in
// group order by the stable sort.
void group_corr(const double* x, const double* const* ys, std::size_t fields, const std::int64_t* members,
                const std::int64_t* offset, std::size_t groups, bool rank, double* r, std::int64_t* n,
                std::uint8_t* status) {
  std::vector<std::size_t> by_size(groups);
  for (std::size_t g = 0; g < groups; ++g) by_size[g] = g;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return offset[a + 1] - offset[a] > offset[b + 1] - offset[b];
  });
  // Spearman: each group's factor values (member order) sorted once for every field
  std::vector<std::vector<double>> xv(rank ? groups : 0);
  std::vector<std::vector<std::uint32_t>> xorder(rank ? groups : 0);
  // xv[g] holds the group's factor values in member order; xorder[g] holds member positions with a
  // non-NaN factor, sorted by value and shared by every field.
  if (rank)
    parallel_for(groups, [&](std::size_t begin, std::size_t end) {
      std::vector<detail::Entry> keyed;
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t g = by_size[k];
        const std::int64_t* m = members + offset[g];
        const std::size_t size = static_cast<std::size_t>(offset[g + 1] - offset[g]);
        xv[g].resize(size);
        keyed.clear();
        for (std::size_t i = 0; i < size; ++i) {
          xv[g][i] = x[m[i]];
          if (!std::isnan(xv[g][i])) keyed.push_back({detail::order_key(xv[g][i]), static_cast<std::int32_t>(i)});
        }
        detail::radix_sort(keyed);
        xorder[g].resize(keyed.size());
        for (std::size_t i = 0; i < keyed.size(); ++i) xorder[g][i] = static_cast<std::uint32_t>(keyed[i].c);
      }
    });
  parallel_for(groups * fields, [&](std::size_t begin, std::size_t end) {
    std::vector<double> xs, yp, rx, ry, rank_at;
    std::vector<std::uint32_t> kept;
    std::vector<detail::Entry> keyed;
    for (std::size_t task = begin; task < end; ++task) {
      const std::size_t g = by_size[task / fields], f = task % fields;
      const std::int64_t* m = members + offset[g];
      const std::size_t size = static_cast<std::size_t>(offset[g + 1] - offset[g]);
      const double* y = ys[f];
      const std::size_t at = g * fields + f;
      xs.clear();
      yp.clear();
      for (std::size_t i = 0; i < size; ++i) {
        const double a = x[m[i]], b = y[m[i]];
        if (std::isnan(a) || std::isnan(b)) continue;
        xs.push_back(a);
        yp.push_back(b);
      }
      const std::size_t count = xs.size();
      n[at] = static_cast<std::int64_t>(count);
      // n counts pairs present on both sides. NaN and kCorrRecheck are what an empty group, or a
      // Spearman case with under three pairs, an infinity or a constant side, leaves.
      r[at] = kNaN;
      status[at] = eval::kCorrRecheck;
      if (count == 0) continue;
      if (!rank) {
        // Pearson passes the return side first to corr_pairs.
        status[at] = eval::corr_pairs(yp.data(), xs.data(), count, false, r[at]);
        continue;
      }
      bool finite = true, x_varies = false, y_varies = false;
      for (std::size_t i = 0; i < count; ++i) {
        finite = finite && std::isfinite(xs[i]) && std::isfinite(yp[i]);
        x_varies = x_varies || xs[i] != xs[0];
        y_varies = y_varies || yp[i] != yp[0];
      }
      if (count < 3 || !finite || !x_varies || !y_varies) continue;
      // factor ranks by walking its sorted order over the pairs; return ranks by a sort
      rank_at.resize(size);
      // Factor ranks among members whose return is present; since xorder[g] already excludes NaN
      // factors the walk ranks exactly the pairs. rx is then gathered in member order, the order
      // xs and yp were built in.
      subset_ranks(xorder[g], xv[g].data(), [&](std::uint32_t i) { return !std::isnan(y[m[i]]); }, rank_at.data(),
                   kept);
      rx.resize(count);
      keyed.clear();
      for (std::size_t i = 0, j = 0; i < size; ++i) {
        if (std::isnan(xv[g][i]) || std::isnan(y[m[i]])) continue;
        rx[j] = rank_at[i];
        keyed.push_back({detail::order_key(yp[j]), static_cast<std::int32_t>(j)});
        ++j;
      }
      detail::radix_sort(keyed);
      ry.resize(count);
      std::size_t i = 0;
      // Return ranks come from a radix sort of the pair values; tied keys share the average
      // 1-based rank, written back by pair index.
      while (i < count) {
        std::size_t j = i + 1;
        while (j < count && keyed[j].k == keyed[i].k) ++j;  // equal keys: equal values
        const double rk = 0.5 * static_cast<double>(i + 1 + j);
        for (std::size_t q = i; q < j; ++q) ry[static_cast<std::size_t>(keyed[q].c)] = rk;
        i = j;
      }
      // the return column first, as the library is called
      r[at] = eval::spearman_of_ranks(ry.data(), rx.data(), count);
      status[at] = eval::kCorrOk;
    }
  });
}

// Running product of (1 + x) down each column: a NaN cell writes NaN and leaves the product
// unchanged, so {0.1, NaN, -0.5} gives {1.1, NaN, 0.55}. out is dense row-major, cols values per
// row, and threads own blocks of columns.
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

// Each output is g at row rows[i] + period divided by g at row rows[i], minus 1. A start or end
// row outside the table fills the whole output row with NaN, and a negative column gives NaN
// there; period may be negative.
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

// Picks x at (rows[i], cols[j]) into an n_rows by n_cols row-major block; a negative index on
// either side gives NaN, and negate flips each sign.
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

void ffill_gather(const eval::View& x, const std::int64_t* rows, std::size_t n_rows, const std::int64_t* cols,
                  std::size_t n_cols, double* out) {
  // Each requested column is forward-filled over all of x's rows once, leading NaN staying NaN,
  // then sampled at the requested rows, so a row reads the last non-NaN value at or before it. A
  // negative column or row gives NaN.
  parallel_for(n_cols, [&](std::size_t begin, std::size_t end) {
    std::vector<double> filled(x.rows);
    for (std::size_t j = begin; j < end; ++j) {
      if (cols[j] < 0) {
        for (std::size_t i = 0; i < n_rows; ++i) out[i * n_cols + j] = kNaN;
        continue;
      }
      const auto c = static_cast<std::size_t>(cols[j]);
      double last = kNaN;
      for (std::size_t r = 0; r < x.rows; ++r) {
        const double v = x.at(r, c);
        if (!std::isnan(v)) last = v;
        filled[r] = last;
      }
      for (std::size_t i = 0; i < n_rows; ++i) out[i * n_cols + j] = rows[i] < 0 ? kNaN : filled[static_cast<std::size_t>(rows[i])];
    }
  }, 16);
}

// Counting-sort grouping: a cell's code is its value rounded down when not NaN and in [0,
// n_codes); other cells join no group. used lists the occurring codes ascending, offset each
// group's range in members, and members holds row-major cell indices t * cols + c ascending. Codes
// {1, NaN, 1, 0} with n_codes 3 give used {0, 1}, offset {0, 1, 3}, members {3, 0, 2}.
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

// Builds rows * cols string elements in column-major order, element e being row e % rows of column
// e / rows, from row-major codes. offsets[e + 1] ends element e's bytes in data; codes outside [0,
// n_labels) are missing, take no bytes and leave bit e % 8 of valid byte e / 8 clear. labelled[c]
// flags columns with any label; the result counts missing elements.
std::size_t label_text(const std::int64_t* codes, std::size_t rows, std::size_t cols, const char* label_bytes,
                       const std::int64_t* label_offsets, std::size_t n_labels, std::vector<std::int64_t>& offsets,
                       std::vector<char>& data, std::vector<std::uint8_t>& valid, std::vector<std::uint8_t>& labelled) {
  const std::size_t cells = rows * cols;
  auto label_of = [&](std::size_t e) -> std::int64_t {
    const std::int64_t k = codes[(e % rows) * cols + e / rows];
    return k >= 0 && static_cast<std::size_t>(k) < n_labels ? k : -1;
  };
  // bytes of every column, then each column's offsets and bytes in place
  std::vector<std::int64_t> column_bytes(cols + 1, 0), column_missing(cols, 0);
  labelled.assign(cols, 0);
  // Threads write only their own columns' counts; the serial loop then turns byte counts into each
  // column's starting byte.
  parallel_for(cols, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c)
      for (std::size_t t = 0; t < rows; ++t) {
        const std::int64_t k = label_of(c * rows + t);
        if (k < 0) {
          ++column_missing[c];
          continue;
        }
        column_bytes[c + 1] += label_offsets[k + 1] - label_offsets[k];
      }
  });
  std::size_t missing = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    column_bytes[c + 1] += column_bytes[c];
    missing += static_cast<std::size_t>(column_missing[c]);
    labelled[c] = column_missing[c] < static_cast<std::int64_t>(rows);
  }
  offsets.assign(cells + 1, 0);
  data.resize(static_cast<std::size_t>(column_bytes[cols]));
  // Each column writes from its own start, so columns fill in parallel. rows = 2, cols = 2, codes
  // {0, 1, -1, 0} and labels "ab", "c" give elements "ab", missing, "c", "ab", offsets {0, 2, 2,
  // 3, 5}, data "abcab", valid byte 13 and 1 missing.
  parallel_for(cols, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      std::int64_t at = column_bytes[c];
      for (std::size_t t = 0; t < rows; ++t) {
        const std::size_t e = c * rows + t;
        const std::int64_t k = label_of(e);
        if (k >= 0) {
          std::copy(label_bytes + label_offsets[k], label_bytes + label_offsets[k + 1], data.data() + at);
          at += label_offsets[k + 1] - label_offsets[k];
        }
        offsets[e + 1] = at;
      }
    }
  });
  valid.assign((cells + 7) / 8, 0);
  // valid is split across threads by byte, so no two threads set bits in the same byte.
  parallel_for(valid.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b)
      for (std::size_t e = b * 8; e < std::min(cells, b * 8 + 8); ++e)
        if (label_of(e) >= 0) valid[b] |= static_cast<std::uint8_t>(1u << (e - b * 8));
  });
  return missing;
}

// Residualises each row of y across its columns against k regressors: styles->count layers looked
// up through styles->row, then n_others mapped layers, with industry codes as optional dummies.
// Rows go in tiles of kTile, and out (rows by cols, row-major) is NaN wherever y or any regressor
// is NaN.
void neutral_residuals(const pre::Mat& y, const LongColumns* styles, const Mapped<std::int64_t>* industry,
                       const Mapped<double>* others, std::size_t n_others, double* out) {
  const std::size_t rows = y.rows, cols = y.cols;
  const std::size_t before = styles ? styles->count : 0, k = before + n_others;
  // Tiles of consecutive rows, each table read along its faster axis: a row of a
  // column-major table alone would touch one page per stock.
  constexpr std::size_t kTile = 8;
  // Visits every cell of a tile with the inner loop on the axis of smaller absolute stride, the
  // one adjacent in memory.
  auto walk = [cols](std::size_t nr, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, auto&& visit) {
    if (std::abs(row_stride) <= std::abs(col_stride)) {
      for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < nr; ++r) visit(r, c);
    } else {
      for (std::size_t r = 0; r < nr; ++r)
        for (std::size_t c = 0; c < cols; ++c) visit(r, c);
    }
  };
  parallel_for((rows + kTile - 1) / kTile, [&](std::size_t tb, std::size_t te) {
    // The tile's layers one after another (layer j, row r at (j * kTile + r) * cols);
    // each row's regressors interleaved in `xrow` for its fit.
    std::vector<double> ty(kTile * cols), tx(kTile * cols * k), xrow(cols * k), fy, fx, resid;
    std::vector<std::int64_t> tcode(kTile * cols, -1);
    std::vector<std::size_t> used;
    pre::FitScratch scratch;
    for (std::size_t tile = tb; tile < te; ++tile) {
      const std::size_t r0 = tile * kTile, nr = std::min(kTile, rows - r0);
      walk(nr, y.row_stride, y.col_stride, [&](std::size_t r, std::size_t c) { ty[r * cols + c] = y.at(r0 + r, c); });
      if (before > 0)
        walk(nr, styles->row.row_stride, styles->row.col_stride, [&](std::size_t r, std::size_t c) {
          std::int64_t at = -1;
          // A failed or negative row index lookup reads as NaN in every style layer.
          if (!styles->row.at(r0 + r, c, at)) at = -1;
          for (std::size_t j = 0; j < before; ++j)
            tx[(j * kTile + r) * cols + c] = at < 0 ? kNaN : styles->data[j][at];
        });
      for (std::size_t j = before; j < k; ++j) {
        const Mapped<double>& layer = others[j - before];
        walk(nr, layer.row_stride, layer.col_stride, [&](std::size_t r, std::size_t c) {
          double& v = tx[(j * kTile + r) * cols + c];
          if (!layer.at(r0 + r, c, v)) v = kNaN;
        });
      }
      if (industry)
        walk(nr, industry->row_stride, industry->col_stride, [&](std::size_t r, std::size_t c) {
          std::int64_t& code = tcode[r * cols + c];
          // Missing or negative codes become -1, untagged; without an industry table tcode keeps
          // the -1 it was built with.
          if (!industry->at(r0 + r, c, code) || code < 0) code = -1;
        });
      for (std::size_t r = 0; r < nr; ++r) {
        double* v = &ty[r * cols];
        double* x = xrow.data();
        for (std::size_t j = 0; j < k; ++j) {
          const double* layer = &tx[(j * kTile + r) * cols];
          // xrow interleaves the row's regressors as x[c * k + j], the layout onecall::residuals
          // reads.
          for (std::size_t c = 0; c < cols; ++c) x[c * k + j] = layer[c];
        }
        const std::int64_t* code = &tcode[r * cols];
        double* row_out = out + (r0 + r) * cols;
        bool finite = true;
        used.clear();
        for (std::size_t c = 0; c < cols; ++c) {
          bool ok = !std::isnan(v[c]), fin = std::isfinite(v[c]);
          for (std::size_t j = 0; j < k; ++j) {
            ok = ok && !std::isnan(x[c * k + j]);
            fin = fin && std::isfinite(x[c * k + j]);
          }
          if (!ok) continue;
          used.push_back(c);
          finite = finite && fin;
        }
        // With every used value finite, the in-place fit with industry demeaning runs on the tile
        // row; infinities take the dense path below.
        if (finite) {
          onecall::residuals(v, cols, x, k, code, industry != nullptr);
          std::copy(v, v + cols, row_out);
          continue;
        }
        // Infinities: the dense regressors [layers before, dummies, layers after].
        std::int64_t top = -1;
        for (std::size_t c : used) top = std::max(top, code[c]);
        const std::size_t g = static_cast<std::size_t>(top + 1), kk = k + g, u = used.size();
        fy.resize(u);
        fx.assign(u * kk, 0.0);
        for (std::size_t i = 0; i < u; ++i) {
          const std::size_t c = used[i];
          fy[i] = v[c];
          double* dense = &fx[i * kk];
          // Dense layout: with before = 1, g = 2 and k = 2, kk is 4 and columns are [style, dummy
          // 0, dummy 1, other]; a cell with code 1 gets 1.0 in column 2.
          for (std::size_t j = 0; j < k; ++j) dense[j < before ? j : j + g] = x[c * k + j];
          if (code[c] >= 0) dense[before + static_cast<std::size_t>(code[c])] = 1.0;
        }
        resid.resize(u);
        pre::fit_residuals(fy.data(), fx.data(), u, kk, resid.data(), scratch);
        // Cells outside used stay NaN in the output.
        std::fill(row_out, row_out + cols, kNaN);
        for (std::size_t i = 0; i < u; ++i) row_out[used[i]] = resid[i];
      }
    }
  });
}

}  // namespace tessivo::kernels::pipeline
