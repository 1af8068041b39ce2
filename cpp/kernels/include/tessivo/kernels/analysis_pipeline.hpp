// Kernels of the analysis pipeline over whole dates-by-stocks tables: compounded
// wealth and forward returns, aligned copies of a table, the IC decay over many
// lags and return fields at once, and coefficients of pooled groups (the industry
// breakdown), and the neutralisation step's per-date fits. Python-free; parallel
// over rows, columns or groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessivo/kernels/evaluation.hpp"
#include "tessivo/kernels/preprocess.hpp"

namespace tessivo::kernels::pipeline {

// For every lag d = 1..lags and row t < rows - d: the cells s where x[t, s] and
// every field's returns[f][t + d, s] are not NaN are usable; keep[(d-1) * rows + t]
// says whether any is, and coef / status[((d-1) * rows + t) * fields + f] hold the
// coefficient of (x[t], returns[f][t + d]) over them with corr_rows' status rules
// (kCorrRecheck: the caller settles it). Spearman ranks each return row once and
// the factor row once per distinct set of usable cells. Parallel over return rows.
void ic_decay(const eval::View& x, const eval::View* returns, std::size_t fields, std::size_t lags, bool rank,
              double* coef, std::uint8_t* status, std::uint8_t* keep);

// Coefficient of (ys[f][i], x[i]) for every field f over each group's pairs with
// neither side NaN: the pairs of group g are members[offset[g] .. offset[g + 1])
// (positions into x and the ys). Writes r, n and status[g * fields + f] with
// corr_rows' rules. Spearman sorts each group's factor values once for every
// field. Parallel over groups and fields, the largest groups first.
void group_corr(const double* x, const double* const* ys, std::size_t fields, const std::int64_t* members,
                const std::int64_t* offset, std::size_t groups, bool rank, double* r, std::int64_t* n,
                std::uint8_t* status);

// Compounded wealth of every column: out[t, c] (row-major) is the running product,
// in row order, of 1 + x[u, c] over the rows u <= t where x[u, c] is not NaN, and
// NaN where x[t, c] is NaN. Parallel over columns.
void growth(const eval::View& x, double* out);

// Forward returns over `period` rows from a wealth table g: out[i * n_cols + j] =
// g[rows[i] + period, cols[j]] / g[rows[i], cols[j]] - 1, NaN where rows[i] +
// period falls outside g or cols[j] < 0. Parallel over output rows.
void forward_returns(const eval::View& g, const std::int64_t* rows, std::size_t n_rows, const std::int64_t* cols,
                     std::size_t n_cols, std::int64_t period, double* out);

// Aligned copy: out[i * n_cols + j] = x[rows[i], cols[j]] (negated when asked), NaN
// (negated too) where rows[i] or cols[j] is negative. Parallel over output rows.
void gather(const eval::View& x, const std::int64_t* rows, std::size_t n_rows, const std::int64_t* cols,
            std::size_t n_cols, bool negate, double* out);

// Forward-filled, aligned copy of x: out[i * n_cols + j] is the last non-NaN
// x[r, cols[j]] over r <= rows[i], NaN where there is none or rows[i] or cols[j] is
// negative. Parallel over output columns.
void ffill_gather(const eval::View& x, const std::int64_t* rows, std::size_t n_rows, const std::int64_t* cols,
                  std::size_t n_cols, double* out);

// Pooled groups of the cells of a code table, in row-major cell order: a cell whose
// code c is not NaN and 0 <= c < n_codes joins the group of c; the groups are the
// codes that occur, in code order (used receives them). Fills offset (groups + 1)
// and members (cell positions row * cols + col) as group_corr reads them.
void code_groups(const eval::View& codes, std::size_t n_codes, std::vector<std::int64_t>& used,
                 std::vector<std::int64_t>& offset, std::vector<std::int64_t>& members);

// The labels of a rows x cols code table (row-major; code k names labels k, -1 or
// any code out of range none) as one column-major string column in Arrow's
// large-string layout: cell (t, c) is element c * rows + t. offsets receives
// rows * cols + 1 byte offsets, data the bytes, valid a bitmap (least significant
// bit first) and labelled[c] whether column c has any label. Returns the number of
// cells without a label. label_bytes: the labels concatenated; label_offsets:
// their n_labels + 1 boundaries. Parallel over columns.
std::size_t label_text(const std::int64_t* codes, std::size_t rows, std::size_t cols, const char* label_bytes,
                       const std::int64_t* label_offsets, std::size_t n_labels, std::vector<std::int64_t>& offsets,
                       std::vector<char>& data, std::vector<std::uint8_t>& valid, std::vector<std::uint8_t>& labelled);

// A dates-by-stocks table read through row and column maps: cell (r, c) of the
// aligned table is data[row_of[r] * row_stride + col_of[c] * col_stride], absent
// where either index is negative; a null map is the identity.
template <class T>
struct Mapped {
  const T* data = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  const std::int64_t* row_of = nullptr;
  const std::int64_t* col_of = nullptr;
  bool at(std::size_t r, std::size_t c, T& v) const {
    const std::int64_t i = row_of ? row_of[r] : static_cast<std::int64_t>(r);
    const std::int64_t j = col_of ? col_of[c] : static_cast<std::int64_t>(c);
    if (i < 0 || j < 0) return false;
    v = data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    return true;
  }
};

// Value columns of a long table (one row per stock and date) seen as dates-by-
// stocks layers: cell (r, c) of every layer is row `row.at(r, c)` of its column,
// absent where there is none or it is negative.
struct LongColumns {
  Mapped<std::int64_t> row;
  const double* const* data = nullptr;  // one contiguous column per layer
  std::size_t count = 0;
};

// Neutralisation residuals of every row of y (rows x cols): the cells whose value
// and every regressor (the long columns, then the `n_others` tables) are present
// and not NaN are fitted, without an added constant, on those regressors and one
// dummy per industry code (an absent or negative code: none); out (row-major
// rows x cols) receives their residuals and NaN elsewhere. A row whose fitted cells
// are all finite is solved as the one-call solves a date (onecall::residuals:
// exactly 0 for a stock alone in its industry); any other row with the panel
// kernel's algebra (pre::fit_residuals) on [long columns, dummies, tables]. Null
// `styles` or `industry`: none. Parallel over rows.
void neutral_residuals(const pre::Mat& y, const LongColumns* styles, const Mapped<std::int64_t>* industry,
                       const Mapped<double>* others, std::size_t n_others, double* out);

}  // namespace tessivo::kernels::pipeline
