/*
 * Evaluates a factor plan over many stocks and moves data between wide and long layouts. run_plan
 * takes each stock's list of valid day positions, gathers each leaf column at those positions,
 * evaluates the plan's nodes in list order, and writes the last node's value back into the stock's
 * row of out at the same positions, leaving every other day NaN. Stocks are split across threads
 * by parallel_for, and a failing stock records its error without stopping the rest.
 * positive_positions builds such position lists from the days a column holds a positive value, and
 * scatter_long spreads long-format rows into a column-major grid.
 */
#include "tessivo/kernels/plan.hpp"

#include <cmath>
#include <limits>

#include "tessivo/kernels/parallel.hpp"

namespace tessivo::kernels {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A pinned leaf serves the same data to every stock; otherwise the stock's column index picks a
// block, with col_stride 0 meaning ndays: column 3 with 250 days starts at offset 750.
Array gather(const LeafData& leaf, std::size_t stock, const std::vector<std::uint32_t>& pos,
             std::size_t ndays) {
  Array a = Array::alloc(DType::Float64, pos.size());
  double* o = a.mutable_data<double>();
  const double* src = nullptr;
  if (leaf.pinned) {
    src = leaf.data;
  } else if (leaf.column[stock] >= 0) {
    src = leaf.data + static_cast<std::size_t>(leaf.column[stock]) * (leaf.col_stride ? leaf.col_stride : ndays);
  }
  // A negative column index gives an all-NaN series of the right length.
  if (!src) {
    for (std::size_t i = 0; i < pos.size(); ++i) o[i] = NaN;
  } else {
    for (std::size_t i = 0; i < pos.size(); ++i) o[i] = src[pos[i]];
  }
  return a;
}

void place(const Value& v, const std::vector<std::uint32_t>& pos, double* col) {
  // A number fills every valid position of the stock.
  if (!is_array(v)) {
    double x = as_scalar(v).as_double();
    for (std::uint32_t p : pos) col[p] = x;
    return;
  }
  const Array& a = as_array(v);
  std::size_t L = a.size(), V = pos.size();
  // An empty array, or one longer than the positions, raises ValueError with a broadcast message.
  if (L == 0 || L > V) {
    throw OpError("ValueError", "shape mismatch: value array of shape (" + std::to_string(L) +
                                    ",) could not be broadcast to indexing result of shape (" +
                                    std::to_string(V) + ",)");
  }
  // A shorter result is aligned to the latest positions: L = 7 over V = 10 writes pos[3] through
  // pos[9], and the earlier days stay NaN.
  const std::uint32_t* p = pos.data() + (V - L);
  switch (a.dtype()) {
    case DType::Float64: {
      const double* s = a.data<double>();
      for (std::size_t i = 0; i < L; ++i) col[p[i]] = s[i];
      break;
    }
    case DType::Int64: {
      const std::int64_t* s = a.data<std::int64_t>();
      for (std::size_t i = 0; i < L; ++i) col[p[i]] = static_cast<double>(s[i]);
      break;
    }
    case DType::Bool: {
      const bool_t* s = a.data<bool_t>();
      for (std::size_t i = 0; i < L; ++i) col[p[i]] = s[i] ? 1.0 : 0.0;
      break;
    }
  }
}

}  // namespace

void run_plan(const Plan& plan, const std::vector<LeafData>& leaves,
              const std::vector<std::vector<std::uint32_t>>& valid, std::size_t ndays,
              std::size_t top_shift, double* out, std::vector<StockError>& errors) {
  const std::size_t nstocks = valid.size();
  errors.assign(nstocks, StockError{});
  // A node's value is dropped once its last consumer has run, so a long chain holds
  // a few series per stock at a time rather than one per node.
  std::vector<std::size_t> last_use(plan.nodes.size(), 0);
  // last_use[a] ends as the last node listing a as an argument; nodes never used keep 0.
  for (std::size_t k = 0; k < plan.nodes.size(); ++k)
    for (std::size_t a : plan.nodes[k].args) last_use[a] = k;
  parallel_for(nstocks, [&](std::size_t begin, std::size_t end) {
    // Scratch buffers belong to one chunk of stocks and are reused across its stocks.
    std::vector<Value> vals(plan.nodes.size());
    std::vector<Array> gathered(leaves.size());
    std::vector<bool> have(leaves.size());
    std::vector<Value> args;
    for (std::size_t s = begin; s < end; ++s) {
      if (stop_requested()) return;  // a stock's whole tree can take long: stop between stocks
      const auto& pos = valid[s];
      // The row is NaN-filled first, so skipped or failed stocks and days outside pos read NaN.
      std::fill(out + s * ndays, out + (s + 1) * ndays, NaN);
      // A stock with no more valid days than the largest shift is left all NaN: top_shift 5 with 5
      // days would shift everything away.
      if (pos.size() <= top_shift) continue;
      try {
        std::fill(have.begin(), have.end(), false);
        for (std::size_t k = 0; k < plan.nodes.size(); ++k) {
          const PlanNode& node = plan.nodes[k];
          switch (node.kind) {
            case PlanNode::Kind::Const:
              vals[k] = node.constant;
              break;
            case PlanNode::Kind::Leaf:
              // Each leaf is gathered once per stock and shared by all Leaf nodes using it, each
              // taking its own shift by dropping leading values.
              if (!have[node.leaf]) {
                gathered[node.leaf] = gather(leaves[node.leaf], s, pos, ndays);
                have[node.leaf] = true;
              }
              vals[k] = gathered[node.leaf].drop_front(node.shift);
              break;
            case PlanNode::Kind::Call:
              args.clear();
              for (std::size_t a : node.args) args.push_back(vals[a]);
              vals[k] = node.op->run(args);
              for (std::size_t a : node.args)
                if (last_use[a] == k) vals[a] = Value{};
              break;
          }
        }
        // The last node is the plan's result.
        place(vals.back(), pos, out + s * ndays);
      } catch (const OpError& e) {
        // An OpError keeps its exception type name; other exceptions become RuntimeError; either
        // way the next stock carries on.
        errors[s] = StockError{true, e.type, e.what()};
      } catch (const std::exception& e) {
        errors[s] = StockError{true, "RuntimeError", e.what()};
      }
      // Cleared per stock so no series outlives the stock that made it.
      for (auto& v : vals) v = Value{};
      for (auto& g : gathered) g = Array{};
    }
  });
}

std::vector<std::vector<std::uint32_t>> positive_positions(const double* data, std::size_t ndays,
                                                           const std::vector<std::int64_t>& columns,
                                                           std::size_t col_stride) {
  // col_stride 0 means columns lie ndays apart.
  if (!col_stride) col_stride = ndays;
  std::vector<std::vector<std::uint32_t>> out(columns.size());
  parallel_for(columns.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      // A negative column leaves that stock with no positions.
      if (columns[s] < 0) continue;
      const double* col = data + static_cast<std::size_t>(columns[s]) * col_stride;
      auto& v = out[s];
      // Only values above 0 count; NaN fails the test, so 0, negatives and NaN are all excluded.
      for (std::size_t d = 0; d < ndays; ++d)
        if (col[d] > 0) v.push_back(static_cast<std::uint32_t>(d));
    }
  });
  return out;
}

void scatter_long(const std::int64_t* col_of_row, const std::int64_t* date_of_row,
                  const double* values, std::size_t nrows, std::size_t ncols, std::size_t ndates,
                  bool fill_present, double fill, double* out) {
  // out is column-major: column c, date d sits at c * ndates + d.
  std::fill(out, out + ncols * ndates, NaN);
  // With fill_present, every date that appears on some row gets fill in all columns, so a column
  // with no row on such a date reads fill rather than NaN.
  if (fill_present) {
    std::vector<bool> present(ndates, false);
    for (std::size_t r = 0; r < nrows; ++r)
      if (date_of_row[r] >= 0) present[static_cast<std::size_t>(date_of_row[r])] = true;
    for (std::size_t c = 0; c < ncols; ++c) {
      double* col = out + c * ndates;
      for (std::size_t d = 0; d < ndates; ++d)
        if (present[d]) col[d] = fill;
    }
  }
  // Rows with a negative date or column are skipped; a repeated (column, date) keeps the last
  // row's value.
  for (std::size_t r = 0; r < nrows; ++r) {
    std::int64_t d = date_of_row[r], c = col_of_row[r];
    if (d < 0 || c < 0) continue;
    out[static_cast<std::size_t>(c) * ndates + static_cast<std::size_t>(d)] = values[r];
  }
}

}  // namespace tessivo::kernels
