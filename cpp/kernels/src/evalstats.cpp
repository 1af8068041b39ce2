/*
 * Computes Pearson or Spearman correlation of one fixed double vector against each row of a
 * strided matrix, in parallel over rows. corr_rows drops positions where either side is NaN,
 * multiplies the fixed side by op, and passes each row's pairs to pearson or spearman. Those
 * functions write the coefficient and return a status: corr_done when the value is final, or
 * corr_library when the row is left for the library path with a NaN value. average_ranks serves
 * spearman and is also exported.
 */
#include "tessivo/kernels/evalstats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "radix_sort.hpp"
#include "tessivo/kernels/parallel.hpp"

namespace tessivo::kernels::evalstats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double e : v) s += e;
  return s / static_cast<double>(v.size());
}

bool constant(const std::vector<double>& v) {
  for (double e : v)
    if (!(e == v[0])) return false;
  return true;
}

// scipy.stats.pearsonr: centred vectors scaled by their largest magnitude before
// the norm, then the dot product of the unit vectors, clipped to [-1, 1].
std::uint8_t pearson(const std::vector<double>& x, const std::vector<double>& y, double& r) {
  const std::size_t n = x.size();
  // Fewer than 2 pairs or a constant side goes to the library path (corr_library) without writing
  // r.
  if (n < 2 || constant(x) || constant(y)) return corr_library;
  const double xmean = mean_of(x), ymean = mean_of(y);
  // A NaN mean, from a NaN or from infinities of both signs, gives a final NaN.
  if (std::isnan(xmean) || std::isnan(ymean)) {
    r = kNaN;
    return corr_done;
  }
  std::vector<double> xm(n), ym(n);
  double xmax = 0.0, ymax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    xm[i] = x[i] - xmean;
    ym[i] = y[i] - ymean;
    xmax = std::max(xmax, std::fabs(xm[i]));
    ymax = std::max(ymax, std::fabs(ym[i]));
  }
  double sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = xm[i] / xmax, b = ym[i] / ymax;
    sx += a * a;
    sy += b * b;
  }
  const double normx = xmax * std::sqrt(sx), normy = ymax * std::sqrt(sy);
  const double threshold = std::pow(std::numeric_limits<double>::epsilon(), 0.75);
  // A norm below about 1.8e-12 (eps^0.75) times the mean's magnitude marks a nearly constant side,
  // and that side is also left for the library.
  if (normx < threshold * std::fabs(xmean) || normy < threshold * std::fabs(ymean)) return corr_library;
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) dot += (xm[i] / normx) * (ym[i] / normy);
  r = std::clamp(dot, -1.0, 1.0);
  return corr_done;
}

// scipy.stats.spearmanr: np.corrcoef of the average ranks.
std::uint8_t spearman(const std::vector<double>& x, const std::vector<double>& y, double& r) {
  const std::size_t n = x.size();
  if (n <= 1) {
    r = kNaN;
    return corr_done;
  }
  if (constant(x) || constant(y)) return corr_library;
  // Any NaN gives a final NaN here, so average_ranks only ever sees NaN-free input.
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(x[i]) || std::isnan(y[i])) {
      r = kNaN;
      return corr_done;
    }
  std::vector<double> rx(n), ry(n);
  average_ranks(x.data(), n, rx.data());
  average_ranks(y.data(), n, ry.data());
  const double mx = mean_of(rx), my = mean_of(ry);
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = rx[i] - mx, b = ry[i] - my;
    sxx += a * a;
    syy += b * b;
    sxy += a * b;
  }
  // This is the covariance divided by each standard deviation in turn, with every term using the n
  // - 1 divisor.
  const double f = 1.0 / static_cast<double>(n - 1);
  double c = sxy * f;
  c /= std::sqrt(sxx * f);
  c /= std::sqrt(syy * f);
  r = std::clamp(c, -1.0, 1.0);
  return corr_done;
}

}  // namespace

void average_ranks(const double* v, std::size_t n, double* ranks) {
  // radix-sorted order keys (callers leave NaN out); tied values share one rank,
  // so their order among themselves does not matter
  thread_local std::vector<detail::Entry> cells;
  cells.resize(n);
  // Each cell pairs the value's order key with its position, so after sorting the position says
  // where each rank is written.
  for (std::size_t i = 0; i < n; ++i) cells[i] = {detail::order_key(v[i]), static_cast<std::int32_t>(i)};
  detail::radix_sort(cells);
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && cells[j].k == cells[i].k) ++j;
    // positions i..j-1 (0-based) share the mean rank (i + 1 + j) / 2
    const double rank = 0.5 * static_cast<double>(i + 1 + j);
    // Example: the values 5, 3, 5 sort to 3, 5, 5, so the 3 gets rank 1 and the two 5s share 0.5 *
    // (1 + 1 + 3) = 2.5.
    for (std::size_t k = i; k < j; ++k) ranks[cells[k].c] = rank;
    i = j;
  }
  detail::trim_scratch(cells);
}

void corr_rows(const double* x, std::size_t n, const double* y, std::size_t rows, std::ptrdiff_t row_stride,
               std::ptrdiff_t col_stride, CorrKind kind, double op, double* out, std::uint8_t* status) {
  // Positions where x is NaN are dropped once, for all rows.
  std::vector<std::size_t> keep;
  keep.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(x[i])) keep.push_back(i);
  parallel_for(rows, [&](std::size_t begin, std::size_t end) {
    std::vector<double> xs, ys;
    xs.reserve(keep.size());
    ys.reserve(keep.size());
    for (std::size_t r = begin; r < end; ++r) {
      // row_stride and col_stride count doubles, not bytes.
      const double* row = y + static_cast<std::ptrdiff_t>(r) * row_stride;
      xs.clear();
      ys.clear();
      for (std::size_t i : keep) {
        const double v = row[static_cast<std::ptrdiff_t>(i) * col_stride];
        if (std::isnan(v)) continue;
        // A negative op flips the sign of the resulting correlation.
        xs.push_back(x[i] * op);
        ys.push_back(v);
      }
      // A row with fewer than 2 usable pairs gets a final NaN.
      if (xs.size() < 2) {
        out[r] = kNaN;
        status[r] = corr_done;
        continue;
      }
      double value = kNaN;
      // value stays NaN when the chosen function leaves the row for the library.
      status[r] = kind == CorrKind::pearson ? pearson(xs, ys, value) : spearman(xs, ys, value);
      out[r] = value;
    }
  });
}

}  // namespace tessivo::kernels::evalstats
