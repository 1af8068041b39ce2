// Correlation kernels of the one-call factor test: one date's factor values
// against many return rows at once (the IC decay), with the numbers of scipy's
// Pearson and Spearman coefficients. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessivo::kernels::evalstats {

enum class CorrKind { pearson, spearman };

// Row outcome of corr_rows.
enum : std::uint8_t {
  corr_done = 0,     // out[r] holds the coefficient (possibly NaN, as scipy gives it)
  corr_library = 1,  // the library warns or raises here (constant input, too few
                     // pairs for Pearson, near-constant input): let it answer
};

// For every row r of y (rows x n, element (r, i) at y[r * row_stride + i * col_stride]):
// the coefficient of (x * op, y[r]) over the positions where neither x nor y[r]
// is NaN, as scipy.stats.pearsonr / spearmanr (average ranks for ties) give it.
// Fewer than two pairs give NaN. Rows run in parallel.
void corr_rows(const double* x, std::size_t n, const double* y, std::size_t rows, std::ptrdiff_t row_stride,
               std::ptrdiff_t col_stride, CorrKind kind, double op, double* out, std::uint8_t* status);

// Average ranks (1-based, ties share the mean of their positions) of v[0..n).
void average_ranks(const double* v, std::size_t n, double* ranks);

}  // namespace tessivo::kernels::evalstats
