// Trailing-window kernels over one stock's valid-day series. Python-free.
//
// A kernel with window w over a series of n values writes n - w + 1 outputs, output k
// belonging to the window x[k] .. x[k + w - 1]. Reductions do not skip NaN: a NaN or an
// infinity affects exactly the windows that contain it, following IEEE arithmetic of
// the plain formulas (population dispersion, divisor w).
//
// A window's result depends on that window's values only, bit for bit, whatever comes
// before or after it in the series: windows are reduced on their own in a fixed order,
// or (long windows of sum, ma, var, std, zscore, covariance, correlation, regression,
// and the means that skew, kurt and avedev deviate from) from exact sums (integers, or
// doubles of parts of the values chosen so that every partial sum is exact), each
// rounded once. A window of equal finite values has exactly zero dispersion.
// No kernel starts threads.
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
