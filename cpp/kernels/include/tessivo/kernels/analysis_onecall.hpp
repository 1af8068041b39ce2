// Kernels of the one-call factor test over a whole run: every analysed date's
// pool is a list of cells (one per stock) into the run's factor and forward
// return tables, and each date is preprocessed (clipping, standardisation,
// neutralisation) and tested (IC, long-short, quantile buckets, IC decay)
// independently, in parallel over dates. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessivo::kernels::onecall {

enum class Winsor : std::uint8_t { none, std_dev, percentile, mad };
enum class Neutral : std::uint8_t { none, market, industry_market, industry, style, industry_style };

// The tables of the run, read in place in any layout (steps in elements between
// rows and between columns): row t of `factor` is the t-th analysis date's lagged
// factor values; row t of `returns` its forward returns (the returns table has at
// least as many rows as there are dates; later rows feed the IC decay).
struct Panel {
  const double* factor = nullptr;
  std::ptrdiff_t factor_row_step = 0, factor_col_step = 1;
  const double* returns = nullptr;
  std::size_t return_rows = 0;
  std::ptrdiff_t return_row_step = 0, return_col_step = 1;
};

// The pools: date d's cells are [offset[d], offset[d + 1]), in pool order. `row[d]`
// is the date's row in both tables; per cell, the stock id and the industry id (-1:
// none), 32-bit as the cells run to millions; per stock, its factor and returns
// columns (any column index < 0 reads NaN), so the cells carry no columns of their
// own. exog holds k
// regressors per cell (row-major; market caps for the cap methods, exposures for
// the style methods); has_exog[d] == 0 marks a date without them.
struct Pools {
  std::size_t dates = 0;
  const std::int64_t* offset = nullptr;
  const std::int64_t* row = nullptr;
  const std::int32_t* stock = nullptr;
  const std::int64_t* factor_col = nullptr;  // per stock
  const std::int64_t* return_col = nullptr;  // per stock
  const std::int32_t* industry = nullptr;
  const double* exog = nullptr;
  std::size_t k = 0;
  const std::uint8_t* has_exog = nullptr;
};

struct Preprocess {
  Winsor winsor = Winsor::mad;
  bool normalize = true;
  Neutral neutral = Neutral::none;
};

// Residuals of y (m cells, replaced in place) on [x, industry dummies] without an
// added constant, over the cells whose y and every column of x (m x k, row-major)
// are not NaN; the other cells become NaN. With `dummies`, industry[i] >= 0 gives
// cell i one intercept per industry, absorbed by demeaning within the industry (a
// stock alone in its industry gets exactly 0); a negative code has none. The
// columns of x are solved through the pseudo-inverse of their normal matrix,
// eigenvalues below 1e-24 of the largest squared column norm or industry size
// counting as zero, so collinear columns take no part; a normal matrix that is
// not finite makes every fitted cell NaN.
void residuals(double* y, std::size_t m, const double* x, std::size_t k, const std::int64_t* industry,
               bool dummies);

// Per cell: the factor value after clipping (median, standard deviation or
// percentile rule with the library defaults 3 / 3 / 2.5%-97.5%; median and
// percentile bounds that coincide are not applied), standardisation
// ((x - mean) / sample std; 0 for a pool without spread, missing values kept) and
// neutralisation (least-squares residual on log caps, exposures and/or one
// intercept per industry, no added constant, over the cells with a value and every
// regressor; a non-positive cap is missing; NaN for cells left out). `count[d]` is
// the number of non-NaN results of the date.
void preprocess(const Panel& panel, const Pools& pools, const Preprocess& opt, double* value, std::int64_t* count);

// Outcome of a coefficient.
enum : std::uint8_t {
  kDone = 0,     // the coefficient and pair count are final
  kLibrary = 1,  // fewer than three pairs or a constant or non-finite side: the
                 // caller settles it
};

struct Test {
  bool rank = true;          // Spearman, else Pearson
  double sign = 1.0;         // multiplies the factor side of every coefficient
  bool ascending = true;     // bucket and long-short direction
  std::int64_t quantile = 5;
  std::size_t decay = 20;    // return rows of the decay window (lags 1..decay-1)
};

struct TestOut {
  // per cell
  double* ret = nullptr;         // the date's forward return
  std::int32_t* label = nullptr; // bucket 0..quantile-1, -1 for no value
  // per date
  double* long_short = nullptr;
  double* ic = nullptr;
  std::int64_t* ic_n = nullptr;
  std::uint8_t* ic_status = nullptr;
  double* bucket_mean = nullptr;      // dates x quantile (NaN: no member or no return)
  std::int64_t* bucket_size = nullptr;// dates x quantile
  double* decay_ic = nullptr;         // dates x (decay - 1); lags beyond the returns: NaN
  std::uint8_t* decay_status = nullptr;
  std::int64_t* decay_lags = nullptr; // per date: lags available (rows left - 1, capped)
};

// Tests every date on the preprocessed values: IC of (sign * value, return) over the
// cells with both; the long-short return sum(w * r) with w the demeaned values over
// their absolute sum (negated when ascending), NaN when a weighted cell has no
// return, 0 for no weight; bucket labels from ranks 1..n (ties in pool order,
// descending when !ascending) cut at `edges` (dates x (quantile + 1), right-closed,
// the first edge included) and the bucket means of the returns (missing skipped);
// and the IC against the compounded returns of the next lags (missing returns
// skipped in the product, missing where the lag's own return is).
void test(const Panel& panel, const Pools& pools, const double* value, const double* edges, const Test& opt,
          const TestOut& out);

// Share of each bucket's members of an active date that were not in the same bucket
// on the previous active date: turnover[d * quantile + j], NaN where the bucket is
// empty, on the first active date and on inactive dates. `stock` gives each cell's
// stock id (< n_stocks).
void turnover(const Pools& pools, const std::uint8_t* active, const std::int32_t* stock, std::size_t n_stocks,
              const std::int32_t* label, std::int64_t quantile, double* out);

// Coefficient of (sign * x[at[i]], y[at[i]]) over each segment i in [offset[s],
// offset[s + 1]) of `at`, pairs with neither side NaN, with the status rules of
// `test`.
void segment_corr(const double* x, const double* y, const std::uint32_t* at, const std::int64_t* offset,
                  std::size_t segments, bool rank, double sign, double* r, std::int64_t* n, std::uint8_t* status);

}  // namespace tessivo::kernels::onecall
