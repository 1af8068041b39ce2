// Per-date kernels across stocks on a dates-by-stocks float64 block.
//
// Every kernel reads a strided block (any memory layout, so pandas frames are read
// in place), writes a result of the same shape through a strided view and runs in
// parallel over dates. NaN marks a missing value. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessivo::kernels::xs {

// A read-only dates-by-stocks view; strides are counted in elements.
struct Block {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;

  double at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride +
                static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// A writable dates-by-stocks view; strides are counted in elements.
template <class T>
struct Out {
  T* data = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;

  T& at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride +
                static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

enum class RankMethod { Average, Min, Max, First, Dense };

// Percentile ranks per date (pandas `rank(axis=1, pct=True)`): NaN cells are not
// ranked and do not count; infinities rank as ordinary values; ties by `method`,
// "first" giving tied stocks consecutive ranks in column order in both directions.
void rank_pct(const Block& x, RankMethod method, bool ascending, const Out<double>& out);

// 1 where the stock's "first"-method rank (1 = largest when `largest`, else 1 =
// smallest; divided by the date's count when `pct`) is at most `threshold`, else 0.
void rank_flags(const Block& x, bool largest, bool pct, double threshold, const Out<std::int64_t>& out);

// x / sum(|finite x|) per date, times `to` when `multiply` (pandas order of operations).
void scale(const Block& x, double to, bool multiply, const Out<double>& out);

// x - mean(finite x) per date.
void demean(const Block& x, const Out<double>& out);

// (x - mean) / std per date, both over the finite values, std with divisor count - 1.
void zscore(const Block& x, const Out<double>& out);

// Equal-count bucket numbers 1..bins per date (bins..1 when !ascending), with edges
// at the linearly interpolated quantiles of the date's non-missing values, each
// bucket open below and closed above, the first also closed below. A date whose
// edges coincide (with bins >= 2) has no buckets: its row is NaN. bins <= 0: NaN.
void quantile_buckets(const Block& x, std::int64_t bins, bool ascending, const Out<double>& out);

// Industry groups: group[c] in [0, ngroups) for each column c. Infinities count as
// missing. Neutralise: finite cells minus their group's mean of finite cells that
// date, other cells NaN. Fill: finite cells kept, others take the group's mean of
// finite cells that date (NaN when the group has none).
void group_demean(const Block& x, const std::int32_t* group, std::size_t ngroups, const Out<double>& out);
void group_fill(const Block& x, const std::int32_t* group, std::size_t ngroups, const Out<double>& out);

// Residuals of the per-date least-squares fit of y on the columns x[0..k) (plus a
// trailing constant column when `add_const`), over the stocks finite in every
// table, coefficients pinv(X'X) X'y; other cells NaN. All blocks share one shape.
void regression_residual(const Block& y, const Block* x, std::size_t k, bool add_const,
                         const Out<double>& out);

// Symmetric orthogonalisation composite per date of k standardised blocks of one
// shape. A stock is complete on a date when no block is NaN there. Dates whose
// scatter matrix is not finite or not positive definite are NaN.
void symmetric_orth(const Block* z, std::size_t k, const Out<double>& out);

// One date: z is n x k row-major (complete stocks). Writes n composite values and
// returns true, or returns false (and writes NaN) when the date has no valid basis.
bool symmetric_orth_date(const double* z, std::size_t n, std::size_t k, double* out);

// Normal equations of least squares: xtx (p x p, full) and xty (p) from the n x p
// row-major design `rows` and the n targets y, accumulated row by row in a fixed order.
void normal_equations(const double* rows, const double* y, std::size_t n, std::size_t p, double* xtx,
                      double* xty);

// Symmetric eigen-decomposition (cyclic Jacobi) of the n x n row-major matrix `a`
// (destroyed). Eigenvalues to `values`, unit eigenvectors as columns of `vectors`.
void symmetric_eigen(double* a, std::size_t n, double* values, double* vectors);

}  // namespace tessivo::kernels::xs
