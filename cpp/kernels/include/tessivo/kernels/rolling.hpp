// Trailing-window kernels over one stock's valid-day series. Python-free.
//
// A kernel with window w over a series of n values writes n - w + 1 outputs, output k
// belonging to the window x[k] .. x[k + w - 1]. Reductions do not skip NaN: a NaN or an
// infinity affects exactly the windows that contain it, following IEEE arithmetic of
// the plain formulas (population dispersion, divisor w).
//
// Cost per output does not grow with the window, except for avedev and ts_rank (a pass
// over the window). Running sums carry a compensation term; dispersion sums are taken
// around a shift that is moved to the window mean whenever the mean drifts away from
// it; extremes use monotone deques. A window of equal finite values has exactly zero
// dispersion. No kernel starts threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels::rolling {

// One-series kernels, called as kernel(series, window).
enum class Kernel : std::uint8_t {
  Ma, Ema, Wma, Sum, Slope,
  TsMin, TsMax, TsArgmin, TsArgmax, TsRank,
  Count, Product,
  Std, Var, Avedev, Zscore, Skew, Kurt,
};

// Two-series kernels, called as kernel(window, a, b).
enum class Kernel2 : std::uint8_t { Covariance, Correlation, Regression };

const char* name(Kernel k);
const char* name(Kernel2 k);

// Element type of the result for an input of element type `in`.
DType result_dtype(Kernel k, DType in);

// Error message when a window of w over n values cannot be computed (w < 1 or
// w > n), else nullopt. `name` is the kernel's name.
std::optional<std::string> window_error(const char* name, std::size_t n, std::int64_t w);
// Error message when two series differ in length, else nullopt.
std::optional<std::string> length_error(const char* name, std::size_t na, std::size_t nb);

// Runs kernel k over x (n values of element type `in`) with window w, 1 <= w <= n,
// writing n - w + 1 values of result_dtype(k, in) to out.
void run(Kernel k, DType in, const void* x, std::size_t n, std::size_t w, void* out);

// Runs kernel k over a and b (n values each) with window w, 1 <= w <= n, writing
// n - w + 1 float64 values to out. Booleans and integers take part as numbers.
void run2(Kernel2 k, DType ta, const void* a, DType tb, const void* b, std::size_t n,
          std::size_t w, double* out);

}  // namespace tessivo::kernels::rolling
