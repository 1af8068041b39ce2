// Compiled per-stock evaluation of a factor's evaluable form.
#pragma once

#include <cstddef>
#include <algorithm>
#include <atomic>
#include <mutex>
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
  std::size_t col_stride = 0;        // elements from one column to the next (rows of a longer table); 0: ndays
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
// positive, for each requested column index (-1: no valid day). Columns lie
// col_stride elements apart (0: ndays).
std::vector<std::vector<std::uint32_t>> positive_positions(const double* data, std::size_t ndays,
                                                           const std::vector<std::int64_t>& columns,
                                                           std::size_t col_stride = 0);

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

// Where each level code's rows lie in a long table: first[c] and last[c] (first[c]
// stays `none` for codes without rows), and whether the rows come grouped by code in
// ascending order (the client's code-major order; negative codes are skipped).
template <class Code>
bool code_runs(const Code* codes, std::size_t n, std::vector<std::size_t>& first,
               std::vector<std::size_t>& last) {
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  // Sorted codes (checked in parallel): each code's run found by binary search.
  std::atomic<bool> sorted{n == 0 || codes[0] >= 0};
  parallel_for(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = std::max<std::size_t>(b, 1); r < e; ++r)
      if (codes[r] < codes[r - 1]) {
        sorted = false;
        return;
      }
  }, std::size_t(1) << 16);
  if (sorted) {
    for (std::size_t r = 0; r < n;) {
      const Code c = codes[r];
      const std::size_t end = static_cast<std::size_t>(std::upper_bound(codes + r, codes + n, c) - codes);
      first[static_cast<std::size_t>(c)] = r;
      last[static_cast<std::size_t>(c)] = end - 1;
      r = end;
    }
    return true;
  }
  bool grouped = true;
  std::int64_t prev = -1;
  for (std::size_t r = 0; r < n; ++r) {
    const std::int64_t c = codes[r];
    if (c < 0) continue;
    if (c < prev) grouped = false;
    prev = c;
    const auto cu = static_cast<std::size_t>(c);
    if (first[cu] == none) first[cu] = r;
    last[cu] = r;
  }
  return grouped;
}

// Which level codes occur (negative codes are missing values), in parallel.
template <class Code>
void mark_codes_parallel(const Code* codes, std::size_t n, std::vector<std::uint8_t>& seen) {
  std::mutex mu;
  parallel_for(n, [&](std::size_t b, std::size_t e) {
    std::vector<std::uint8_t> local(seen.size(), 0);
    for (std::size_t r = b; r < e; ++r)
      if (codes[r] >= 0) local[static_cast<std::size_t>(codes[r])] = 1;
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < seen.size(); ++i) seen[i] |= local[i];
  }, std::size_t(1) << 16);
}

// Several value columns of one long table scattered at once, outs[k] receiving
// values[k] as scatter_codes writes it: output column j holds level code
// col_code[j], output row row_of_code[date code]; `base` is every column's starting
// pattern (fill on answered dates, NaN elsewhere). Each output column is written
// once, in parallel over fields and blocks of columns; grouped rows (see code_runs)
// are visited per column, other tables per field.
template <class ObCode, class DateCode>
void scatter_codes_many(const ObCode* ob, const DateCode* date, const std::int64_t* col_code,
                        const std::vector<std::size_t>& first, const std::vector<std::size_t>& last,
                        bool grouped, const std::int64_t* row_of_code, const std::int64_t* col_of_code,
                        const std::vector<const double*>& values, std::size_t nrows, std::size_t ncols,
                        std::size_t ndates, const std::vector<double>& base, const std::vector<double*>& outs) {
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  const std::size_t block = 32;
  const std::size_t nblocks = grouped ? (ncols + block - 1) / block : 1;
  parallel_for(outs.size() * nblocks, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t k = t / nblocks, blk = t % nblocks;
      const double* v = values[k];
      double* out = outs[k];
      const std::size_t c0 = grouped ? blk * block : 0;
      const std::size_t c1 = grouped ? std::min(ncols, c0 + block) : ncols;
      for (std::size_t c = c0; c < c1; ++c) std::copy(base.begin(), base.end(), out + c * ndates);
      if (grouped) {
        for (std::size_t c = c0; c < c1; ++c) {
          const auto code = static_cast<std::size_t>(col_code[c]);
          if (first[code] == none) continue;
          double* col = out + c * ndates;
          for (std::size_t r = first[code]; r <= last[code]; ++r) {
            if (static_cast<std::size_t>(ob[r]) != code || date[r] < 0) continue;
            const std::int64_t d = row_of_code[date[r]];
            if (d >= 0) col[d] = v[r];
          }
        }
      } else {
        for (std::size_t r = 0; r < nrows; ++r) {
          if (ob[r] < 0 || date[r] < 0) continue;
          const std::int64_t c = col_of_code[ob[r]], d = row_of_code[date[r]];
          if (c >= 0 && d >= 0) out[static_cast<std::size_t>(c) * ndates + static_cast<std::size_t>(d)] = v[r];
        }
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
