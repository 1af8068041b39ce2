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
      out[i] = static_cast<double>(i - last) <= limit ? s[last] : s[i];
    }
  }
}

std::size_t fillna_mean(const double* s, std::size_t n, std::size_t window, double* out) {
  std::size_t empty = 0;
  std::vector<double> row(window);
  for (std::size_t i = 0; i < n; ++i) out[i] = s[i];
  for (std::size_t j = window - 1; j < n; ++j) {
    if (!std::isnan(s[j])) continue;
    std::size_t count = 0;
    for (std::size_t k = 0; k < window; ++k) {
      double v = s[j + 1 - window + k];
      bool nan = std::isnan(v);
      row[k] = nan ? 0.0 : v;
      count += !nan;
    }
    if (count == 0) ++empty;
    out[j] = pairwise_sum(row.data(), window) / static_cast<double>(count);
  }
  return empty;
}

}  // namespace tessivo::kernels
