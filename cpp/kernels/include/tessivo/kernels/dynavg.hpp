// Dynamic moving average: y[0] = x[0], y[i] = x[i] * alpha + y[i-1] * (1 - alpha).
// Inputs are read through byte strides (numpy views of any step, read-only or not).
#pragma once

#include <cstddef>

namespace tessivo::kernels {

// One smoothing factor for the whole series. `out` has n elements.
void dynavg(const void* s, std::ptrdiff_t s_stride, std::size_t n, double alpha, double* out);

// One smoothing factor per element; alpha[0] is never read.
void dynavg_array(const void* s, std::ptrdiff_t s_stride, const void* alpha,
                  std::ptrdiff_t alpha_stride, std::size_t n, double* out);

}  // namespace tessivo::kernels
