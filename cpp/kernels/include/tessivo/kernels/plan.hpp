// Compiled per-stock evaluation of a factor's evaluable form.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessivo/kernels/ops.hpp"
#include "tessivo/kernels/parallel.hpp"

namespace tessivo::kernels {

// Values of one leaf-like node over the evaluation's dates, float64.
struct LeafData {
  const double* data = nullptr;  // ndays x ncols, column-major; or ndays values when pinned
  bool pinned = false;           // one sequence served to every stock on its own valid days
  std::vector<std::int64_t> column;  // per evaluated stock: its column in data, -1 for none (NaN)
};

struct PlanNode {
  enum class Kind : std::uint8_t { Leaf, Const, Call };
  Kind kind = Kind::Const;
  std::size_t leaf = 0;   // Leaf: index into the leaf table
  std::size_t shift = 0;  // Leaf: leading valid days the node drops
  Value constant;         // Const
  const Op* op = nullptr; // Call
  std::vector<std::size_t> args;  // Call: earlier nodes
};

// Nodes in evaluation order (operands before the call); the last node is the root.
struct Plan {
  std::vector<PlanNode> nodes;
};

struct StockError {
  bool set = false;
  std::string type;
  std::string message;
};

// Evaluates `plan` for every stock with more than `top_shift` valid days, in
// parallel over stocks, and writes each result right-aligned onto the stock's last
// valid days of its column of `out` (ndays x nstocks, column-major; every other
// cell is set to NaN). A number fills every valid day. valid[s] lists stock s's valid day
// positions, ascending. Errors are reported per stock; stocks after a failing one
// may or may not have been evaluated.
void run_plan(const Plan& plan, const std::vector<LeafData>& leaves,
              const std::vector<std::vector<std::uint32_t>>& valid, std::size_t ndays,
              std::size_t top_shift, double* out, std::vector<StockError>& errors);

// Positions (ascending) where column c of a column-major ndays x ncols table is
// positive, for each requested column index (-1: no valid day).
std::vector<std::vector<std::uint32_t>> positive_positions(const double* data, std::size_t ndays,
                                                           const std::vector<std::int64_t>& columns);

// Marks which level codes occur (negative codes are missing values).
template <class Code>
void mark_codes(const Code* codes, std::size_t n, std::vector<bool>& seen) {
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] >= 0) seen[static_cast<std::size_t>(codes[i])] = true;
}

// Long-to-wide scatter from level codes: row r goes to column col_of_code[ob[r]] and
// output row row_of_code[date[r]] (negative: dropped). Output as scatter_long.
template <class ObCode, class DateCode>
void scatter_codes(const ObCode* ob, const DateCode* date, const std::int64_t* col_of_code,
                   const std::int64_t* row_of_code, const double* values, std::size_t nrows,
                   std::size_t ncols, std::size_t ndates, bool fill_present, double fill, double* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::fill(out, out + ncols * ndates, nan);
  if (fill_present) {
    std::vector<bool> present(ndates, false);
    for (std::size_t r = 0; r < nrows; ++r) {
      std::int64_t d = date[r] >= 0 ? row_of_code[date[r]] : -1;
      if (d >= 0) present[static_cast<std::size_t>(d)] = true;
    }
    for (std::size_t c = 0; c < ncols; ++c) {
      double* col = out + c * ndates;
      for (std::size_t d = 0; d < ndates; ++d)
        if (present[d]) col[d] = fill;
    }
  }
  for (std::size_t r = 0; r < nrows; ++r) {
    if (ob[r] < 0 || date[r] < 0) continue;
    std::int64_t c = col_of_code[ob[r]], d = row_of_code[date[r]];
    if (c < 0 || d < 0) continue;
    out[static_cast<std::size_t>(c) * ndates + static_cast<std::size_t>(d)] = values[r];
  }
}

// Several value columns of one long table scattered at once, outs[k] receiving
// values[k] exactly as scatter_codes writes it. Each output column is written once,
// starting from its row pattern (fill or NaN), in parallel over fields and blocks of
// columns when the long rows come grouped by column (the client's code-major order),
// else in parallel over fields.
template <class ObCode, class DateCode>
void scatter_codes_many(const ObCode* ob, const DateCode* date, const std::int64_t* col_of_code,
                        const std::int64_t* row_of_code, const std::vector<const double*>& values,
                        std::size_t nrows, std::size_t ncols, std::size_t ndates, bool fill_present,
                        double fill, const std::vector<double*>& outs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> base(ndates, nan);
  std::vector<std::int64_t> dest(nrows, -1);
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> first(ncols, none), last(ncols, 0);
  bool grouped = true;
  std::int64_t prev = -1;
  for (std::size_t r = 0; r < nrows; ++r) {
    std::int64_t d = date[r] >= 0 ? row_of_code[date[r]] : -1;
    if (d >= 0 && fill_present) base[static_cast<std::size_t>(d)] = fill;
    if (ob[r] < 0 || d < 0) continue;
    std::int64_t c = col_of_code[ob[r]];
    if (c < 0) continue;
    dest[r] = c * static_cast<std::int64_t>(ndates) + d;
    if (c < prev) grouped = false;
    prev = c;
    const auto cu = static_cast<std::size_t>(c);
    if (first[cu] == none) first[cu] = r;
    last[cu] = r;
  }
  const std::size_t block = 32;
  const std::size_t nblocks = grouped ? (ncols + block - 1) / block : 1;
  const std::size_t nfields = outs.size();
  parallel_for(nfields * nblocks, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t k = t / nblocks, blk = t % nblocks;
      const double* v = values[k];
      double* out = outs[k];
      const std::size_t c0 = grouped ? blk * block : 0;
      const std::size_t c1 = grouped ? std::min(ncols, c0 + block) : ncols;
      for (std::size_t c = c0; c < c1; ++c) std::copy(base.begin(), base.end(), out + c * ndates);
      if (grouped) {
        for (std::size_t c = c0; c < c1; ++c) {
          if (first[c] == none) continue;
          for (std::size_t r = first[c]; r <= last[c]; ++r)
            if (dest[r] >= 0) out[dest[r]] = v[r];
        }
      } else {
        for (std::size_t r = 0; r < nrows; ++r)
          if (dest[r] >= 0) out[dest[r]] = v[r];
      }
    }
  });
}

// Long-to-wide scatter. Row r of the long table holds values[r] for column
// col_of_row[r] on output row date_of_row[r] (rows with a negative date are
// dropped). Output: ndates x ncols, column-major. With `fill_present`, every cell
// of an output row that some long row reaches starts at `fill` (pandas unstack with
// a fill value) and rows nobody reaches stay NaN; otherwise every cell starts NaN.
void scatter_long(const std::int64_t* col_of_row, const std::int64_t* date_of_row,
                  const double* values, std::size_t nrows, std::size_t ncols, std::size_t ndates,
                  bool fill_present, double fill, double* out);

}  // namespace tessivo::kernels
