// Kernels of the analysis pipeline over whole dates-by-stocks tables: compounded
// wealth and forward returns, aligned copies of a table, the IC decay over many
// lags and return fields at once, and coefficients of pooled groups (the industry
// breakdown). Python-free; parallel over rows, columns or groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessivo/kernels/evaluation.hpp"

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

}  // namespace tessivo::kernels::pipeline
