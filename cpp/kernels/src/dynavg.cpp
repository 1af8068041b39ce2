/*
 * Exponentially weighted smoothing of a strided double series: each output is alpha times the new
 * input plus one minus alpha times the previous output, starting from the first input.
 * dynavg_array reads a separate alpha for each position from its own strided view.
 */
#include "tessivo/kernels/dynavg.hpp"

#include <cstring>

namespace tessivo::kernels {
namespace {

// Strides are in bytes, so a contiguous array passes sizeof(double).
inline double load(const char* base, std::ptrdiff_t stride, std::size_t i) {
  double v;  // views need not be aligned
  std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
  return v;
}

}  // namespace

void dynavg(const void* s, std::ptrdiff_t s_stride, std::size_t n, double alpha, double* out) {
  if (n == 0) return;
  const char* p = static_cast<const char*>(s);
  const double m_alpha = 1.0 - alpha;
  // Example with alpha 0.5 and inputs 2, 4: the outputs are 2, then 0.5 * 4 + 0.5 * 2 = 3. A NaN
  // input makes every later output NaN.
  double y = load(p, s_stride, 0);
  out[0] = y;
  for (std::size_t i = 1; i < n; ++i) {
    // Two rounded products, then the sum (the build forbids contraction into FMA).
    y = load(p, s_stride, i) * alpha + y * m_alpha;
    out[i] = y;
  }
}

void dynavg_array(const void* s, std::ptrdiff_t s_stride, const void* alpha,
                  std::ptrdiff_t alpha_stride, std::size_t n, double* out) {
  if (n == 0) return;
  const char* p = static_cast<const char*>(s);
  const char* a = static_cast<const char*>(alpha);
  double y = load(p, s_stride, 0);
  out[0] = y;
  for (std::size_t i = 1; i < n; ++i) {
    // alpha[0] is never read, because the first output is the first input.
    const double ai = load(a, alpha_stride, i);
    y = ai * load(p, s_stride, i) + (1.0 - ai) * y;
    out[i] = y;
  }
}

}  // namespace tessivo::kernels
