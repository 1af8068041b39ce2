// Kernels of the analysis pipeline's IC views over whole dates-by-stocks tables:
// the IC decay over many lags and return fields at once, and coefficients of
// pooled groups (the industry breakdown). Python-free; parallel over return rows
// or groups.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Coefficient of (y[i], x[i]) over each group's pairs with neither side NaN: the
// pairs of group g are members[offset[g] .. offset[g + 1]) (positions into x and
// y). Writes r[g], n[g] and status[g] with corr_rows' rules. Parallel over groups.
void group_corr(const double* x, const double* y, const std::int64_t* members, const std::int64_t* offset,
                std::size_t groups, bool rank, double* r, std::int64_t* n, std::uint8_t* status);

}  // namespace tessivo::kernels::pipeline
