// Factor-test kernels over whole dates-by-stocks tables: per-date correlations
// (rank or linear information coefficients), per-date quantile labels, the
// staggered quantile sub-portfolios and the factor-weighted portfolio returns.
//
// NaN marks a missing value. Views are strided (strides counted in elements) so
// numpy arrays are read in place. Python-free; parallel over dates (or stocks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessivo::kernels::eval {

// A read-only dates-by-stocks view.
struct View {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;
  double at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// Outcome of one date's correlation.
enum CorrStatus : std::uint8_t {
  kCorrOk = 0,       // r holds the coefficient of n >= 3 finite, non-constant pairs
  kCorrRecheck = 1,  // too few pairs, an input constant or nearly so, or an infinity:
                     // the caller settles the date with the library itself
};

// For every row t: the pairs (x[t, s], y[t, s]) with neither side NaN (and, when
// `usable` is given, usable[t * cols + s] non-zero; such cells must not be NaN) are
// correlated. rank: Spearman (Pearson of average ranks, as a 2 x 2 corrcoef);
// otherwise Pearson (centred, norm-scaled dot product). r is clipped to [-1, 1].
// Writes r[t], n[t] (number of pairs) and status[t]. x and y share a shape.
void corr_rows(const View& x, const View& y, const std::uint8_t* usable, bool rank, double* r, std::int64_t* n,
               std::uint8_t* status);

// Spearman's coefficient from the average ranks of n >= 2 non-constant pairs.
double spearman_of_ranks(const double* rx, const double* ry, std::size_t n);

// One coefficient of the n pairs (x[i], y[i]) (no NaN among them) with the rules of
// corr_rows, on the calling thread; returns the status.
std::uint8_t corr_pairs(const double* x, const double* y, std::size_t n, bool rank, double& r);

// Quantile label of every cell: the values of each row are ranked 1..n among the
// row's non-NaN cells (ties by column order; descending when !ascending), q + 1
// edges are placed by linear interpolation over the ranks (the first lowered by 1)
// and each rank gets the right-closed interval it falls in. codes[t * cols + s] is
// the bucket 0..q-1, or -1 for a NaN cell. Parallel over rows.
void quantile_codes(const View& x, bool ascending, std::int64_t q, std::int64_t* codes);

// Staggered quantile sub-portfolios of holding period `period` (1 <= period < rows).
// codes: row-major rows x cols labels from quantile_codes (of the lagged factor);
// cum: rows x cols compounded wealth. For sub-portfolio lv = 1..period, row i >= lv
// holds the labels of its latest rebalancing row r = lv + period * floor((i - lv) /
// period) and measures each stock from the wealth on row r - 1. Per label and
// row: the level is the mean growth factor of the label's stocks (NaN skipped); the
// per-row return is the change of the forward-filled level over the rows on which
// the sub-portfolio holds any label, except on every period-th such row (from the
// first), where it is the level minus 1; the turnover is the share of the label's
// members that were not members on its previous row with members (0 on its first).
// ret and turnover (q x rows, row-major) receive the mean over the sub-portfolios
// that have a value; NaN where none has.
void quantile_subportfolios(const std::int64_t* codes, const View& cum, std::int64_t q, std::int64_t period,
                            double* ret, double* turnover);

// Factor-weighted portfolio of holding period `period` (>= 1). weights: rows x cols
// target weights (row-major); cum: rows x cols compounded wealth. Sub-portfolio lv
// = 1..period takes each stock's latest non-NaN weight and base wealth (the wealth
// on the row before) from its rebalancing rows lv, lv + period, ...; its change in
// value wr (sum of weight x growth - 1 over the stocks where the product is not NaN,
// 0 for none) gives the row return (1 + wr) / (1 + wr on the row before) - 1, or wr
// on a rebalancing row. out[i] is the mean over the sub-portfolios (NaN on row 0).
void factor_portfolio_returns(const View& weights, const View& cum, std::int64_t period, double* out);

}  // namespace tessivo::kernels::eval
