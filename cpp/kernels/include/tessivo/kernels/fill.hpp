// Time-series NaN fills over one valid-day series of float64.
#pragma once

#include "tessivo/kernels/reduce.hpp"  // pairwise_sum, used by callers of the fills

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tessivo::kernels {

// True when any of the n values is NaN.
bool any_nan(const double* s, std::size_t n);

// out[i] = v(i) where s[i] is NaN, else s[i]. `v` is any callable index -> double.
template <class V>
void fillna_value(const double* s, std::size_t n, V v, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::isnan(s[i]) ? static_cast<double>(v(i)) : s[i];
}

// Forward fill: within each run of NaN after a value, the NaN at most `limit`
// positions after that value take it; leading NaN stay. `out` receives all n
// values. Callers skip the call (and keep s itself) when s has no NaN.
void fillna_forward(const double* s, std::size_t n, double limit, double* out);

// Trailing-mean fill: from position window-1 on, a NaN takes the mean of the
// non-NaN values among the `window` values ending there (taken from s, never from
// filled values; NaN when there are none). Positions before window-1 are copied.
// Requires 1 <= window <= n. Returns how many filled positions had no value in
// their window.
std::size_t fillna_mean(const double* s, std::size_t n, std::size_t window, double* out);

// The positions to fill of a trailing-mean fill, from the NaN mask of a series of any
// dtype: for each NaN at position window-1 or later, in order, the row of its window
// (position - window + 1) in `at` and whether that window holds a value in `has`.
// Returns how many there are; `every` tells whether every window holds a value.
// Requires 1 <= window <= n; `at` and `has` hold n entries.
std::size_t nan_windows(const bool* nan, std::size_t n, std::size_t window, std::int64_t* at, bool* has,
                        bool& every);

}  // namespace tessivo::kernels
