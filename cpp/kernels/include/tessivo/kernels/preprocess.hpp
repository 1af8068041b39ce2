// Factor preprocessing kernels: outlier clipping of cross-sections and of whole
// dates-by-stocks tables, and per-date least-squares residuals over a panel.
//
// NaN marks a missing value everywhere. Views are strided (strides counted in
// elements), so numpy arrays and pandas blocks are read in place. Python-free.
#pragma once

#include <cstddef>
#include <vector>

namespace tessivo::kernels::pre {

// A read-only strided vector.
struct Vec {
  const double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;
  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// A read-only dates-by-stocks view.
struct Mat {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  double at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// A writable dates-by-stocks view.
struct OutMat {
  double* data = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  double& at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// A read-only dates x stocks x regressors view.
struct Cube {
  const double* data = nullptr;
  std::size_t n = 0, m = 0, k = 0;
  std::ptrdiff_t s0 = 0, s1 = 0, s2 = 0;
  double at(std::size_t t, std::size_t s, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(t) * s0 + static_cast<std::ptrdiff_t>(s) * s1 +
                static_cast<std::ptrdiff_t>(j) * s2];
  }
};

struct Bounds {
  double lower;
  double upper;
};

// --- one cross-section ----------------------------------------------------------

// Mean and sample standard deviation (divisor count - 1) of the non-NaN values,
// with pairwise summation; NaN when there are too few values.
double nan_mean(const Vec& x);
double nan_std(const Vec& x);

// Median of the non-NaN values (mean of the two middle ones for an even count);
// NaN when there is none. `buf` is scratch space.
double nan_median(const Vec& x, std::vector<double>& buf);

// Linearly interpolated quantiles (fractions q[0..nq)) of the finite values, with
// numpy's positions (count - 1) * q and its interpolation formula. Returns false
// (and NaN results) when there is no finite value.
bool nan_quantiles(const Vec& x, const double* q, std::size_t nq, double* out, std::vector<double>& buf);

// Clipping bounds come from the finite values alone (NaN and infinities skipped):
// mean -/+ n * std; median -/+ n * median(|x - median|).
Bounds std_bounds(const Vec& x, double n);
Bounds mad_bounds(const Vec& x, double n, std::vector<double>& buf);

// Bounds that coincide would pull a cross-section whose values differ onto one
// point: a discrete factor (a 0/1 flag, a rounded score, many zeros) has a zero
// median absolute deviation or equal outer percentiles, and clipping would erase
// it. Such bounds are dropped (NaN, which clips nothing); other bounds pass as
// they are. All values equal clip to themselves either way.
Bounds unless_collapsed(Bounds b);

// Where the infinities of x go under bounds b: a bound that is not NaN, else the
// extreme finite value of x on that side; with no finite value, the infinity itself.
Bounds infinity_targets(const Vec& x, Bounds b);

// Clips x to [lower, upper] into out (contiguous, x.size values). A NaN bound
// clips nothing on its side; two valid bounds are put in order first; NaN values
// stay NaN; an infinity goes where infinity_targets says.
void clip_scalar(const Vec& x, double lower, double upper, double* out);

// --- whole tables ---------------------------------------------------------------

// Every row clipped to its own median -/+ n * median absolute deviation of its
// finite values (bounds that coincide dropped, as unless_collapsed; infinities
// placed as infinity_targets says for the row), as
// row-aligned bound series clip: the bounds are not put in
// order, a cell below the lower bound takes it, a cell above the upper bound takes
// that (both tested on the original value, the upper bound winning); a NaN bound
// clips nothing. Parallel over rows. `out` has x's shape.
void batch_mad_clip(const Mat& x, double n, const OutMat& out);

// --- panel residuals --------------------------------------------------------------

// Scratch space of fit_residuals, reused across dates by one thread.
struct FitScratch {
  std::vector<std::size_t> keep, nz, nz_start;
  std::vector<double> xk, gram, vals, vecs, pinv, xty, beta;
};

// Least-squares residuals of one date: y (u values) on the columns of x (u x k,
// row-major, no NaN), without an added constant. Columns that are 0 in every row
// are dropped; beta = pinv(X'X) X'y with numpy's default cut-off (1e-15 of the
// largest singular value); resid[i] = y[i] - x[i] beta, every residual NaN when
// the normal matrix is not finite, and y itself when no column is left.
void fit_residuals(const double* y, const double* x, std::size_t u, std::size_t k, double* resid,
                   FitScratch& scratch);

// Per date t, over the stocks whose value and all k regressors are not NaN: the
// residuals of fit_residuals in those stocks' cells of row t; every other cell is
// NaN. `out` is row-major n x m. Parallel over dates.
void panel_residuals(const Mat& endog, const Cube& exog, double* out);

}  // namespace tessivo::kernels::pre
