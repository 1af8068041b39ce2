/*
 * Handles NaN in double series. It offers a NaN test, forward filling up to a gap limit, and
 * filling a NaN with the mean of its trailing window. It can also list, for each full window that
 * ends on a NaN, where that window starts and whether it holds any value.
 */
#include "tessivo/kernels/fill.hpp"

#include <cmath>
#include <vector>

namespace tessivo::kernels {

bool any_nan(const double* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(s[i])) return true;
  return false;
}

void fillna_forward(const double* s, std::size_t n, double limit, double* out) {
  std::size_t last = 0;  // latest position holding a value (0 before the first one)
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(s[i])) {
      last = i;
      out[i] = s[i];
    } else {
      // Example with limit 1 and input 1, NaN, NaN: the first NaN is 1 step from a value and
      // becomes 1, while the second is 2 steps away and stays NaN. A leading NaN copies s[0],
      // which is NaN.
      out[i] = static_cast<double>(i - last) <= limit ? s[last] : s[i];
    }
  }
}

std::size_t fillna_mean(const double* s, std::size_t n, std::size_t window, double* out) {
  std::size_t empty = 0;
  std::vector<double> row(window);
  for (std::size_t i = 0; i < n; ++i) out[i] = s[i];
  // Only NaNs at position window - 1 or later are filled. Reads come from s, so a filled value
  // never feeds a later window.
  for (std::size_t j = window - 1; j < n; ++j) {
    if (!std::isnan(s[j])) continue;
    std::size_t count = 0;
    for (std::size_t k = 0; k < window; ++k) {
      double v = s[j + 1 - window + k];
      bool nan = std::isnan(v);
      row[k] = nan ? 0.0 : v;
      count += !nan;
    }
    // A window with no value gives 0 / 0, which is NaN, and adds one to the returned count.
    if (count == 0) ++empty;
    out[j] = pairwise_sum(row.data(), window) / static_cast<double>(count);
  }
  return empty;
}

std::size_t nan_windows(const bool* nan, std::size_t n, std::size_t window, std::int64_t* at, bool* has,
                        bool& every) {
  std::size_t values = 0, k = 0;  // values in the window ending at j; positions listed
  every = true;
  for (std::size_t j = 0; j < n; ++j) {
    values += !nan[j];
    if (j >= window) values -= !nan[j - window];
    // Windows that are not yet full are skipped, so when n < window nothing is listed and every
    // stays true.
    if (j + 1 < window) continue;
    every &= values > 0;
    if (nan[j]) {
      // Example with window 3 and flags F, T, T, T: the window ending at 2 starts at 0 and has a
      // value. The window ending at 3 starts at 1 and has none, so every becomes false.
      at[k] = static_cast<std::int64_t>(j + 1 - window);
      has[k] = values > 0;
      ++k;
    }
  }
  return k;
}

}  // namespace tessivo::kernels
