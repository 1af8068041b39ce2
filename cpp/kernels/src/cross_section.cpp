/*
 * Per-date (cross-sectional) kernels over a Block whose rows are dates and whose columns are
 * stocks: ranks and rank flags, scaling, demeaning and z-scores, quantile buckets, group means,
 * regression residuals and symmetric orthogonalisation. Each public function hands one of three
 * drivers a per-row or per-tile body: over_dates runs rows in parallel chunks, over_dates_staged
 * also copies strided tables into row-major tiles, and over_tiles sweeps 64-date tiles in either
 * layout. Workers keep their scratch in thread_local vectors that persist between rows and calls,
 * so every body clears or resizes them before use. Results go to an Out view, and cells with no
 * result are written as NaN (or 0 for flags).
 */
#include "tessivo/kernels/cross_section.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "radix_sort.hpp"
#include "tessivo/kernels/parallel.hpp"

namespace tessivo::kernels::xs {
namespace {

// Marks cells without a result; the row kernels prefill their output with it, so any cell they
// skip stays NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dates are independent; a few dates per chunk keeps scheduling cheap on narrow blocks.
template <class F>
void over_dates(const Block& x, F&& body) {
  // body receives each absolute row index of its chunk, so per-row work can be written without
  // knowing the chunking.
  parallel_for(x.rows, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) body(r);
  }, 4);
}

// Row kernels over tables whose rows are not contiguous (pandas' column-major
// layout): tiles of kStage dates are copied into a row-major buffer, each column's
// dates read contiguously, the kernel runs on the buffer's rows, and its results go
// back column by column, so no access strides across the whole table. Every result
// cell is written once. row(x, r, out) sees row r of a block and of its output.
constexpr std::size_t kStage = 16;

// The row kernel must take the block and output only from its arguments: on the staged path it
// sees a tile and local row indices 0..nr-1, not the caller's table and absolute rows.
template <class T, class Row>
void over_dates_staged(const Block& x, const Out<T>& out, Row&& row) {
  // Both sides already hold each date's stocks contiguously, so rows are processed in place with
  // no copying.
  if (x.col_stride == 1 && out.col_stride == 1) {
    over_dates(x, [&](std::size_t r) { row(x, r, out); });
    return;
  }
  const std::size_t n = x.cols;
  // Number of 16-date tiles, rounded up: 40 dates give 3 tiles, the last holding 8 dates.
  parallel_for((x.rows + kStage - 1) / kStage, [&](std::size_t tb, std::size_t te) {
    thread_local std::vector<double> in;
    thread_local std::vector<T> res;
    // Resized on every call because the column count can differ between calls sharing the same
    // worker thread.
    in.resize(kStage * n);
    res.resize(kStage * n);
    for (std::size_t t = tb; t < te; ++t) {
      // A short final tile: with 40 dates, tile 2 starts at r0 = 32 and holds nr = 8 dates.
      const std::size_t r0 = t * kStage, nr = std::min(kStage, x.rows - r0);
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t i = 0; i < nr; ++i) in[i * n + c] = x.at(r0 + i, c);
      // Row-major view of the tile: stride n between dates and 1 between stocks, matching the
      // fast-path condition.
      const Block tile{in.data(), nr, n, static_cast<std::ptrdiff_t>(n), 1};
      const Out<T> to{res.data(), static_cast<std::ptrdiff_t>(n), 1};
      for (std::size_t i = 0; i < nr; ++i) row(tile, i, to);
      // The tile's results are written back column by column, each output cell exactly once.
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t i = 0; i < nr; ++i) out.at(r0 + i, c) = res[i * n + c];
    }
  });
}

using detail::Entry;
using detail::order_key;

// Non-missing cells of row r sorted by value (descending when !ascending), ties in
// column order.
void sorted_row(const Block& x, std::size_t r, bool ascending, std::vector<Entry>& buf) {
  // The buffer is thread_local and reused across rows, so stale entries from the previous row must
  // go first.
  buf.clear();
  for (std::size_t c = 0; c < x.cols; ++c) {
    const double v = x.at(r, c);
    if (!std::isnan(v)) {
      const std::uint64_t k = order_key(v);
      // Complementing the key reverses its unsigned order, so one ascending radix sort also gives
      // the descending order; entries are pushed in column order.
      buf.push_back({ascending ? k : ~k, static_cast<std::int32_t>(c)});
    }
  }
  detail::radix_sort(buf);
}

}  // namespace

// Percentile rank per date over non-NaN cells; NaN cells stay NaN. Ascending, row [3, 1, 3, NaN]
// sorts to 1(c1), 3(c0), 3(c2); Average gives 1/3, 2.5/3, 2.5/3, NaN, while Dense gives 0.5, 1.0,
// 1.0, NaN.
void rank_pct(const Block& x, RankMethod method, bool ascending, const Out<double>& out) {
  over_dates_staged(x, out, [&](const Block& x, std::size_t r, const Out<double>& out) {
    thread_local std::vector<Entry> buf;
    // Only sorted entries are written below, so this prefill is what leaves missing cells NaN.
    for (std::size_t c = 0; c < x.cols; ++c) out.at(r, c) = kNaN;
    sorted_row(x, r, ascending, buf);
    const std::size_t n = buf.size();
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i;
      while (j + 1 < n && buf[j + 1].k == buf[i].k) ++j;
      ++distinct;
      const double dups = static_cast<double>(j - i + 1);
      double shared = 0.0;
      switch (method) {
        case RankMethod::Average: {
          double sum = 0.0;
          // Average: the mean of the 1-based positions i+1..j+1 that the tie group spans.
          for (std::size_t p = i; p <= j; ++p) sum += static_cast<double>(p + 1);
          shared = sum / dups;
          break;
        }
        case RankMethod::Min: shared = static_cast<double>(i + 1); break;
        case RankMethod::Max: shared = static_cast<double>(j + 1); break;
        case RankMethod::Dense: shared = static_cast<double>(distinct); break;
        // First: no shared rank; each member keeps its own position, which follows column order
        // within the tie.
        case RankMethod::First: break;
      }
      for (std::size_t p = i; p <= j; ++p) {
        out.at(r, buf[p].c) = method == RankMethod::First ? static_cast<double>(p + 1) : shared;
      }
      i = j + 1;
    }
    // Dense divides by the count of distinct values and the other methods by the count of
    // non-missing cells, so the top rank maps to 1.0.
    const double denom = static_cast<double>(method == RankMethod::Dense ? distinct : n);
    // An all-NaN row leaves buf empty, so this loop never divides by a zero count.
    for (const Entry& e : buf) out.at(r, e.c) = out.at(r, e.c) / denom;
  });
}

// Flags 1 where a cell's 1-based sorted position (divided by the non-missing count when pct) is at
// most threshold; largest sorts descending. Ties take consecutive positions in column order, so a
// tie straddling the threshold is split. With 5 values, pct and threshold 0.4, positions 1 and 2
// (0.2, 0.4) are flagged.
void rank_flags(const Block& x, bool largest, bool pct, double threshold,
                const Out<std::int64_t>& out) {
  over_dates_staged(x, out, [&](const Block& x, std::size_t r, const Out<std::int64_t>& out) {
    thread_local std::vector<Entry> buf;
    // Missing cells and unflagged cells both stay 0; there is no NaN marker here.
    for (std::size_t c = 0; c < x.cols; ++c) out.at(r, c) = 0;
    sorted_row(x, r, !largest, buf);
    const double n = static_cast<double>(buf.size());
    for (std::size_t p = 0; p < buf.size(); ++p) {
      double rank = static_cast<double>(p + 1);
      if (pct) rank = rank / n;
      if (rank <= threshold) out.at(r, buf[p].c) = 1;
    }
  });
}

namespace {

// Row statistics run over tiles of consecutive dates. In a column-major block
// (pandas' own layout) a tile is swept column by column, reading each column's
// dates contiguously; every date still adds its stocks in column order.
constexpr std::size_t kTile = 64;

// cell(t, v) gets the date's index within the tile. Both branches add each date's stocks in column
// order, so sums come out the same in either layout.
template <class Cell>
void tile_accumulate(const Block& x, std::size_t b, std::size_t e, Cell&& cell) {
  if (x.row_stride == 1) {
    for (std::size_t c = 0; c < x.cols; ++c) {
      const double* col = x.data + static_cast<std::ptrdiff_t>(c) * x.col_stride;
      for (std::size_t r = b; r < e; ++r) cell(r - b, col[r]);
    }
  } else {
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t c = 0; c < x.cols; ++c) cell(r - b, x.at(r, c));
  }
}

// The column sweep needs both input and output to be column-major; otherwise it falls back to
// row-by-row access.
template <class F>
void tile_write(const Block& x, const Out<double>& out, std::size_t b, std::size_t e, F&& f) {
  if (x.row_stride == 1 && out.row_stride == 1) {
    for (std::size_t c = 0; c < x.cols; ++c) {
      const double* col = x.data + static_cast<std::ptrdiff_t>(c) * x.col_stride;
      double* o = out.data + static_cast<std::ptrdiff_t>(c) * out.col_stride;
      for (std::size_t r = b; r < e; ++r) o[r] = f(r - b, col[r]);
    }
  } else {
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t c = 0; c < x.cols; ++c) out.at(r, c) = f(r - b, x.at(r, c));
  }
}

// Tiles hold at most kTile dates, which is what lets callers use fixed stack arrays; 130 dates
// give [0,64), [64,128), [128,130).
template <class Body>
void over_tiles(const Block& x, Body&& body) {
  const std::size_t ntiles = (x.rows + kTile - 1) / kTile;
  parallel_for(ntiles, [&](std::size_t tb, std::size_t te) {
    for (std::size_t t = tb; t < te; ++t) body(t * kTile, std::min(x.rows, (t + 1) * kTile));
  });
}

// Per date of the tile: mean of the finite cells (NaN without any), and their count.
void tile_means(const Block& x, std::size_t b, std::size_t e, double* mean, std::size_t* cnt) {
  double sum[kTile];
  // Only the first e - b slots belong to this tile and need resetting.
  std::fill(sum, sum + (e - b), 0.0);
  std::fill(cnt, cnt + (e - b), 0);
  tile_accumulate(x, b, e, [&](std::size_t t, double v) {
    if (std::isfinite(v)) {
      sum[t] += v;
      ++cnt[t];
    }
  });
  for (std::size_t t = 0; t < e - b; ++t) {
    // A date with no finite cell gets a NaN mean, which makes every demeaned or z-scored cell of
    // that date NaN.
    mean[t] = cnt[t] ? sum[t] / static_cast<double>(cnt[t]) : kNaN;
  }
}

}  // namespace

// Divides each cell by the sum of the date's finite absolute values, optionally times `to`. Row
// [1, -3, NaN] has sum 4 and gives 0.25, -0.75, NaN; with to = 2, 0.5, -1.5, NaN. Non-finite cells
// still pass through the division.
void scale(const Block& x, double to, bool multiply, const Out<double>& out) {
  over_tiles(x, [&](std::size_t b, std::size_t e) {
    double sum[kTile];
    std::fill(sum, sum + (e - b), 0.0);
    tile_accumulate(x, b, e, [&](std::size_t t, double v) {
      // Taking the absolute value first means infinities of either sign fail isfinite and stay out
      // of the sum.
      v = std::fabs(v);
      if (std::isfinite(v)) sum[t] += v;
    });
    tile_write(x, out, b, e, [&](std::size_t t, double v) {
      const double q = v / sum[t];
      return multiply ? q * to : q;
    });
  });
}

// Subtracts each date's mean of finite cells; NaN cells stay NaN and infinite cells stay infinite.
void demean(const Block& x, const Out<double>& out) {
  over_tiles(x, [&](std::size_t b, std::size_t e) {
    double mean[kTile];
    std::size_t cnt[kTile];
    tile_means(x, b, e, mean, cnt);
    tile_write(x, out, b, e, [&](std::size_t t, double v) { return v - mean[t]; });
  });
}

// Sample standard deviation (divisor count - 1) of finite cells: row [1, 2, 3] has mean 2, ss 2,
// sd 1 and gives -1, 0, 1. Fewer than two finite cells make sd NaN and the whole date NaN.
void zscore(const Block& x, const Out<double>& out) {
  over_tiles(x, [&](std::size_t b, std::size_t e) {
    double mean[kTile], ss[kTile], sd[kTile];
    std::size_t cnt[kTile];
    tile_means(x, b, e, mean, cnt);
    std::fill(ss, ss + (e - b), 0.0);
    tile_accumulate(x, b, e, [&](std::size_t t, double v) {
      if (std::isfinite(v)) ss[t] += (mean[t] - v) * (mean[t] - v);
    });
    for (std::size_t t = 0; t < e - b; ++t) {
      sd[t] = cnt[t] > 1 ? std::sqrt(ss[t] / static_cast<double>(cnt[t] - 1)) : kNaN;
    }
    tile_write(x, out, b, e, [&](std::size_t t, double v) { return (v - mean[t]) / sd[t]; });
  });
}

namespace {

// numpy's NaN-aware ordering (NaN sorts last).
inline bool nan_less(double a, double b) { return a < b || (b != b && a == a); }

}  // namespace

// Per date, gives each non-NaN cell a bucket number from 1 to bins, cut at interpolated
// equal-count quantile edges; when not ascending the numbering runs from bins down to 1.
void quantile_buckets(const Block& x, std::int64_t bins, bool ascending, const Out<double>& out) {
  // A non-positive bin count has no edges, so the whole output is NaN.
  if (bins <= 0) {
    for (std::size_t r = 0; r < x.rows; ++r)
      for (std::size_t c = 0; c < x.cols; ++c) out.at(r, c) = kNaN;
    return;
  }
  // Quantile levels as the equal-count binning makes them: k/bins, nudged up by
  // one ulp where that fraction is not exact.
  const std::size_t nedges = static_cast<std::size_t>(bins) + 1;
  std::vector<double> levels(nedges);
  const double step = 1.0 / static_cast<double>(bins);
  for (std::size_t k = 0; k < nedges; ++k) {
    // The top level is exactly 1.0. With bins = 4 every k/4 is exact, so the levels stay 0, 0.25,
    // 0.5, 0.75 and 1.
    double q = k + 1 == nedges ? 1.0 : static_cast<double>(k) * step + 0.0;
    if (static_cast<double>(bins) * q != static_cast<double>(k)) q = std::nextafter(q, 1.0);
    levels[k] = q;
  }
  over_dates_staged(x, out, [&](const Block& x, std::size_t r, const Out<double>& out) {
    thread_local std::vector<double> sorted, edges, uniq;
    for (std::size_t c = 0; c < x.cols; ++c) out.at(r, c) = kNaN;
    sorted.clear();
    for (std::size_t c = 0; c < x.cols; ++c) {
      double v = x.at(r, c);
      if (!std::isnan(v)) sorted.push_back(v);
    }
    const std::size_t n = sorted.size();
    // A date with no non-NaN cell keeps its NaN prefill.
    if (n == 0) return;
    std::sort(sorted.begin(), sorted.end());
    // Linear interpolation between order statistics, numpy's formula (including
    // what it gives around infinities).
    edges.resize(nedges);
    // Trace: sorted [10, 20, 30, 40, 50] with bins = 4 gives vi = 0, 1, 2, 3, 4 and edges 10, 20,
    // 30, 40, 50.
    const double last = static_cast<double>(n - 1);
    for (std::size_t k = 0; k < nedges; ++k) {
      const double vi = last * levels[k];
      double a, b, gamma;
      if (vi >= last) {
        a = b = sorted[n - 1];
        // Here a equals b, so a finite last value yields itself; an infinite one makes diff = inf
        // - inf, and the edge becomes NaN.
        gamma = vi + 1.0;
      } else {
        const double prev = std::floor(vi);
        const std::size_t p = static_cast<std::size_t>(prev);
        a = sorted[p];
        b = sorted[p + 1];
        gamma = vi - prev;
      }
      const double diff = b - a;
      // Which formula is used depends on gamma: from gamma 0.5 upward the edge is interpolated
      // back from b, below it forward from a.
      edges[k] = gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
    }
    // Coinciding edges (NaN equal to NaN) leave no buckets, except with one bucket.
    if (nedges != 2) {
      uniq.assign(edges.begin(), edges.end());
      std::sort(uniq.begin(), uniq.end(), nan_less);
      for (std::size_t k = 1; k < nedges; ++k) {
        bool same = uniq[k] == uniq[k - 1] || (std::isnan(uniq[k]) && std::isnan(uniq[k - 1]));
        // Any repeated edge leaves the whole date NaN: sorted [1, 1, 1, 2] with bins = 2 gives
        // edges 1, 1, 2.
        if (same) return;
      }
    }
    // Left-side search of every cell in column order, numpy's procedure (the
    // edges may be out of order when an edge is NaN).
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(nedges);
    // Lower-bound search for the first edge not less than each key. The bounds carry over between
    // cells: a rising key keeps lo and resets hi, while any other key resets lo and widens hi by
    // one.
    std::ptrdiff_t lo = 0, hi = len;
    double last_key = x.at(r, 0);
    for (std::size_t c = 0; c < x.cols; ++c) {
      const double key = x.at(r, c);
      if (nan_less(last_key, key)) {
        hi = len;
      } else {
        lo = 0;
        hi = hi < len ? hi + 1 : len;
      }
      last_key = key;
      while (lo < hi) {
        const std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        if (nan_less(edges[mid], key)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      std::ptrdiff_t id = lo;
      // A key equal to the lowest edge would land at index 0; it is moved into bucket 1. With
      // edges 10..50, keys 10 and 20 go to bucket 1, 25 to bucket 2 and 50 to bucket 4.
      if (key == edges[0]) id = 1;
      // Index 0 or len means the key is outside the edges, so the cell keeps NaN.
      if (std::isnan(key) || id == len || id == 0) continue;
      // Descending numbering: with bins = 4, len is 5, so bucket 1 becomes 4.
      out.at(r, c) = static_cast<double>(ascending ? id : len - id);
    }
  });
}

// group[c] indexes the sums directly, so every entry must lie in [0, ngroups). Finite cells get
// their value minus their group's finite mean; other cells, and groups with no finite cell, give
// NaN.
void group_demean(const Block& x, const std::int32_t* group, std::size_t ngroups,
                  const Out<double>& out) {
  over_dates_staged(x, out, [&](const Block& x, std::size_t r, const Out<double>& out) {
    thread_local std::vector<double> sum, mean;
    thread_local std::vector<std::size_t> cnt;
    // The sums and counts are thread_local, so they are reset for every date.
    sum.assign(ngroups, 0.0);
    cnt.assign(ngroups, 0);
    mean.resize(ngroups);
    for (std::size_t c = 0; c < x.cols; ++c) {
      double v = x.at(r, c);
      if (std::isfinite(v)) {
        sum[group[c]] += v;
        ++cnt[group[c]];
      }
    }
    for (std::size_t g = 0; g < ngroups; ++g) {
      mean[g] = cnt[g] ? sum[g] / static_cast<double>(cnt[g]) : kNaN;
    }
    for (std::size_t c = 0; c < x.cols; ++c) {
      double v = x.at(r, c);
      out.at(r, c) = std::isfinite(v) ? v - mean[group[c]] : kNaN;
    }
  });
}

// Keeps finite cells and replaces each non-finite cell with its group's mean of finite cells:
// group values [1, NaN, 3] become [1, 2, 3]. A group with no finite cell fills NaN.
void group_fill(const Block& x, const std::int32_t* group, std::size_t ngroups,
                const Out<double>& out) {
  over_dates_staged(x, out, [&](const Block& x, std::size_t r, const Out<double>& out) {
    thread_local std::vector<double> sum, mean;
    thread_local std::vector<std::size_t> cnt;
    sum.assign(ngroups, 0.0);
    cnt.assign(ngroups, 0);
    mean.resize(ngroups);
    for (std::size_t c = 0; c < x.cols; ++c) {
      double v = x.at(r, c);
      if (std::isfinite(v)) {
        sum[group[c]] += v;
        ++cnt[group[c]];
      }
    }
    for (std::size_t g = 0; g < ngroups; ++g) {
      mean[g] = cnt[g] ? sum[g] / static_cast<double>(cnt[g]) : kNaN;
    }
    for (std::size_t c = 0; c < x.cols; ++c) {
      double v = x.at(r, c);
      out.at(r, c) = std::isfinite(v) ? v : mean[group[c]];
    }
  });
}

// Forms X'X and X'y from an n-by-p row-major design. Only the upper triangle is accumulated, and
// the lower is mirrored at the end. Rows (1,1), (2,1) with y = (3,5) give xtx [[5,3],[3,2]] and
// xty [13,8].
void normal_equations(const double* rows, const double* y, std::size_t n, std::size_t p, double* xtx,
                      double* xty) {
  // Sums held apart from the inputs, so that they stay in registers and cache and
  // the loop over b vectorises; every entry still adds its terms in row order.
  std::vector<double> sums(p * p + p, 0.0);
  double* __restrict g = sums.data();
  // The X'y sums sit just after the p*p Gram block in the same buffer, apart from the inputs, as
  // __restrict declares.
  double* __restrict v = g + p * p;
  for (std::size_t i = 0; i < n; ++i) {
    const double* __restrict row = rows + i * p;
    const double yi = y[i];
    for (std::size_t a = 0; a < p; ++a) {
      const double ra = row[a];
      v[a] += ra * yi;
      double* __restrict ga = g + a * p;
      for (std::size_t b = a; b < p; ++b) ga[b] += ra * row[b];
    }
  }
  std::copy(g, g + p * p, xtx);
  std::copy(v, v + p, xty);
  // Mirrors the upper triangle, so xtx is a full symmetric matrix.
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < a; ++b) xtx[a * p + b] = xtx[b * p + a];
}

// Cyclic Jacobi rotations. They diagonalise the row-major symmetric matrix a in place, so a is
// overwritten. values[e] is paired with column e of vectors, and the eigenvalues are left
// unsorted. It stops after 100 sweeps, or sooner once the off-diagonal sum is zero or non-finite.
void symmetric_eigen(double* a, std::size_t n, double* values, double* vectors) {
  auto A = [&](std::size_t i, std::size_t j) -> double& { return a[i * n + j]; };
  auto V = [&](std::size_t i, std::size_t j) -> double& { return vectors[i * n + j]; };
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) V(i, j) = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off += std::fabs(A(p, q));
    if (off == 0.0 || !std::isfinite(off)) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = A(p, q);
        if (apq == 0.0) continue;
        // Negligible against both diagonal entries: drop it (after a few sweeps,
        // so that early rotations are not skipped on tiny but relevant entries).
        const double g = 100.0 * std::fabs(apq);
        // Adding g leaves both diagonal magnitudes unchanged in floating point, so apq is below
        // their rounding and is zeroed without a rotation.
        if (sweep > 3 && std::fabs(A(p, p)) + g == std::fabs(A(p, p)) &&
            std::fabs(A(q, q)) + g == std::fabs(A(q, q))) {
          A(p, q) = A(q, p) = 0.0;
          continue;
        }
        // t is the tangent of the rotation angle, the smaller-magnitude root of t^2 + 2 tau t - 1
        // = 0, so |t| <= 1.
        const double tau = (A(q, q) - A(p, p)) / (2.0 * apq);
        double t;
        if (std::fabs(tau) > 1e150) {
          // For huge tau, squaring it would overflow; the root is then close to 1 / (2 tau).
          t = 0.5 / tau;
        } else {
          t = (tau >= 0.0 ? 1.0 : -1.0) / (std::fabs(tau) + std::sqrt(1.0 + tau * tau));
        }
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = t * c;
        // Applies the rotation to the columns and then the rows; the target entries are then set
        // to exactly zero, which discards rounding residue.
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = A(k, p), akq = A(k, q);
          A(k, p) = c * akp - s * akq;
          A(k, q) = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = A(p, k), aqk = A(q, k);
          A(p, k) = c * apk - s * aqk;
          A(q, k) = s * apk + c * aqk;
        }
        A(p, q) = A(q, p) = 0.0;
        // Accumulates the same rotation into V, so V's columns end up as the eigenvectors.
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = V(k, p), vkq = V(k, q);
          V(k, p) = c * vkp - s * vkq;
          V(k, q) = s * vkp + c * vkq;
        }
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = A(i, i);
}

// Per date, regresses y on k factor blocks (plus a constant, placed in the last column), using
// cells where y and every factor are finite. Residuals are written there and NaN elsewhere. With a
// constant, x = (0,1,2) and y = (1,3,5) fit y = 1 + 2x exactly, and the residuals are 0.
void regression_residual(const Block& y, const Block* x, std::size_t k, bool add_const,
                         const Out<double>& out) {
  const std::size_t p = k + (add_const ? 1 : 0);
  over_dates(y, [&](std::size_t r) {
    thread_local std::vector<std::int32_t> used;
    thread_local std::vector<double> design, yv, xtx, xty, vals, vecs, coef;
    for (std::size_t c = 0; c < y.cols; ++c) out.at(r, c) = kNaN;
    used.clear();
    for (std::size_t c = 0; c < y.cols; ++c) {
      bool ok = std::isfinite(y.at(r, c));
      for (std::size_t j = 0; ok && j < k; ++j) ok = std::isfinite(x[j].at(r, c));
      if (ok) used.push_back(static_cast<std::int32_t>(c));
    }
    const std::size_t n = used.size();
    // Fewer usable stocks than coefficients is not rejected; the pseudo-inverse below copes with
    // the singular system.
    if (n == 0) return;
    design.resize(n * p);
    yv.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = used[i];
      for (std::size_t j = 0; j < k; ++j) design[i * p + j] = x[j].at(r, c);
      if (add_const) design[i * p + k] = 1.0;
      yv[i] = y.at(r, c);
    }
    xtx.resize(p * p);
    xty.resize(p);
    normal_equations(design.data(), yv.data(), n, p, xtx.data(), xty.data());
    // Overflowed sums make the date NaN instead of feeding the eigensolver.
    for (double v : xtx)
      if (!std::isfinite(v)) return;
    // Pseudo-inverse of the symmetric normal matrix: eigenvalues at or below
    // 1e-15 of the largest magnitude count as zero (numpy's default cut-off).
    vals.resize(p);
    vecs.resize(p * p);
    symmetric_eigen(xtx.data(), p, vals.data(), vecs.data());
    double top = 0.0;
    for (double v : vals) top = std::max(top, std::fabs(v));
    // An all-zero matrix gives cutoff 0 and no eigenvalue above it, so coef stays zero and each
    // residual equals y.
    const double cutoff = 1e-15 * top;
    coef.assign(p, 0.0);
    for (std::size_t e = 0; e < p; ++e) {
      // The negated comparison also skips NaN eigenvalues.
      if (!(std::fabs(vals[e]) > cutoff)) continue;
      double proj = 0.0;
      for (std::size_t a = 0; a < p; ++a) proj += vecs[a * p + e] * xty[a];
      proj /= vals[e];
      for (std::size_t a = 0; a < p; ++a) coef[a] += vecs[a * p + e] * proj;
    }
    for (std::size_t i = 0; i < n; ++i) {
      double fit = 0.0;
      for (std::size_t a = 0; a < p; ++a) fit += design[i * p + a] * coef[a];
      out.at(r, used[i]) = yv[i] - fit;
    }
  });
}

// Centres the n-by-k rows, builds their k-by-k scatter matrix and its inverse square root S, and
// sets out[i] to the sum of the entries of the uncentred row z_i times S. It returns false,
// leaving out NaN, when the scatter is non-finite or has an eigenvalue too small.
bool symmetric_orth_date(const double* z, std::size_t n, std::size_t k, double* out) {
  std::fill(out, out + n, kNaN);
  // The scatter matrix has rank at most n - 1: with no more stocks than factors
  // it is singular.
  if (k == 0 || n <= k) return false;
  std::vector<double> mean(k, 0.0), m(k * k, 0.0), vals(k), vecs(k * k), s(k * k, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < k; ++l) mean[l] += z[i * k + l];
  for (std::size_t l = 0; l < k; ++l) mean[l] /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < k; ++a) {
      const double da = z[i * k + a] - mean[a];
      for (std::size_t b = a; b < k; ++b) m[a * k + b] += da * (z[i * k + b] - mean[b]);
    }
  }
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < a; ++b) m[a * k + b] = m[b * k + a];
  for (double v : m)
    if (!std::isfinite(v)) return false;
  symmetric_eigen(m.data(), k, vals.data(), vecs.data());
  double top = 0.0;
  for (double v : vals) top = std::max(top, v);
  // The cut-off is relative to the largest eigenvalue: with k = 2 and top = 4 it is 8 *
  // DBL_EPSILON, about 1.8e-15.
  const double floor = static_cast<double>(k) * DBL_EPSILON * top;
  for (double v : vals)
    if (!(v > floor) || !std::isfinite(v)) return false;
  // S = U diag(D^-1/2) U', the inverse symmetric square root.
  for (std::size_t e = 0; e < k; ++e) {
    // Each eigenpair adds its outer product weighted by lambda^-1/2; eigenvalue 4 weighs 0.5.
    const double w = 1.0 / std::sqrt(vals[e]);
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < k; ++b) s[a * k + b] += vecs[a * k + e] * w * vecs[b * k + e];
  }
  for (std::size_t i = 0; i < n; ++i) {
    double total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      double zs = 0.0;
      for (std::size_t l = 0; l < k; ++l) zs += z[i * k + l] * s[l * k + j];
      total += zs;
    }
    out[i] = total;
  }
  return true;
}

// z points to k blocks read with the same dates and columns as z[0]. Stocks are kept where no
// factor is NaN; infinite values pass this check, make the scatter non-finite, and so leave the
// date NaN.
void symmetric_orth(const Block* z, std::size_t k, const Out<double>& out) {
  const Block& first = z[0];
  over_dates(first, [&](std::size_t r) {
    thread_local std::vector<std::int32_t> used;
    thread_local std::vector<double> block, comp;
    for (std::size_t c = 0; c < first.cols; ++c) out.at(r, c) = kNaN;
    used.clear();
    for (std::size_t c = 0; c < first.cols; ++c) {
      bool ok = true;
      for (std::size_t j = 0; ok && j < k; ++j) ok = !std::isnan(z[j].at(r, c));
      if (ok) used.push_back(static_cast<std::int32_t>(c));
    }
    const std::size_t n = used.size();
    if (n == 0) return;
    block.resize(n * k);
    comp.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < k; ++j) block[i * k + j] = z[j].at(r, used[i]);
    // On failure the date keeps its NaN prefill.
    if (!symmetric_orth_date(block.data(), n, k, comp.data())) return;
    for (std::size_t i = 0; i < n; ++i) out.at(r, used[i]) = comp[i];
  });
}

}  // namespace tessivo::kernels::xs
