/*
 * Provides evaluation kernels over row-major views: per-row and single-pair Pearson or Spearman
 * correlation, quantile bucket codes from ranks, and returns of buckets and of weighted
 * portfolios. The correlation kernels also return a status that tells the caller whether to
 * recompute. Correlation reuses a Scratch of buffers and takes its means and sums with
 * pairwise_sum. quantile_subportfolios takes codes in the form quantile_codes writes them: rows by
 * columns, holding a bucket or -1 for NaN. Its ret and turnover outputs are laid out as Q blocks
 * of T rows, cell k * T + i. Both return kernels average over every holding-period offset.
 */
#include "tessivo/kernels/evaluation.hpp"
#include "tessivo/kernels/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "tessivo/kernels/evalstats.hpp"
#include "tessivo/kernels/parallel.hpp"
#include "radix_sort.hpp"

namespace tessivo::kernels::eval {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// Average ranks (1-based) of v, ties sharing the mean of their positions.
void average_ranks(const std::vector<double>& v, std::vector<std::size_t>&, std::vector<double>& out) {
  out.resize(v.size());
  evalstats::average_ranks(v.data(), v.size(), out.data());
}

bool constant(const std::vector<double>& v) {
  for (double e : v)
    if (e != v[0]) return false;
  return true;
}

// Per-thread buffers reused across rows; pearson borrows rx and ry for the centred values and tmp
// for the terms it sums.
struct Scratch {
  std::vector<double> x, y, rx, ry, tmp;
  std::vector<std::size_t> order;
};

// Pearson as the library computes it: centred, scaled by the largest deviation,
// normalised, dotted. Returns false for a (nearly) constant side.
bool pearson(const std::vector<double>& x, const std::vector<double>& y, Scratch& s, double& r) {
  const std::size_t n = x.size();
  const double xmean = pairwise_sum(x.data(), n) / static_cast<double>(n);
  const double ymean = pairwise_sum(y.data(), n) / static_cast<double>(n);
  std::vector<double>& xm = s.rx;
  std::vector<double>& ym = s.ry;
  xm.resize(n);
  ym.resize(n);
  double xmax = 0.0, ymax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    xm[i] = x[i] - xmean;
    ym[i] = y[i] - ymean;
    xmax = std::max(xmax, std::fabs(xm[i]));
    ymax = std::max(ymax, std::fabs(ym[i]));
  }
  // A zero or NaN largest deviation means the side is constant or unusable, and the caller then
  // keeps NaN with a recheck status.
  if (!(xmax > 0.0) || !(ymax > 0.0)) return false;
  s.tmp.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.tmp[i] = (xm[i] / xmax) * (xm[i] / xmax);
  const double normx = xmax * std::sqrt(pairwise_sum(s.tmp.data(), n));
  for (std::size_t i = 0; i < n; ++i) s.tmp[i] = (ym[i] / ymax) * (ym[i] / ymax);
  const double normy = ymax * std::sqrt(pairwise_sum(s.tmp.data(), n));
  // A norm below about 1.8e-12 times the mean's magnitude counts as nearly constant, for example
  // values near 1e6 that differ only in their last bits.
  const double threshold = std::pow(std::numeric_limits<double>::epsilon(), 0.75);
  if (normx < threshold * std::fabs(xmean) || normy < threshold * std::fabs(ymean)) return false;
  for (std::size_t i = 0; i < n; ++i) s.tmp[i] = (xm[i] / normx) * (ym[i] / normy);
  r = pairwise_sum(s.tmp.data(), n);
  r = std::min(1.0, std::max(-1.0, r));
  return true;
}

// Spearman as a 2 x 2 correlation matrix of average ranks.
void spearman(const std::vector<double>& x, const std::vector<double>& y, Scratch& s, double& r) {
  std::vector<double> rx, ry;
  average_ranks(x, s.order, rx);
  average_ranks(y, s.order, ry);
  r = spearman_of_ranks(rx.data(), ry.data(), x.size());
}

}  // namespace

// Computes the sample correlation of two rank vectors, with covariance and both deviations using n
// - 1, and clamps the result to [-1, 1]. Callers in this file pass at least 3 values.
double spearman_of_ranks(const double* rx, const double* ry, std::size_t n) {
  const double mx = pairwise_sum(rx, n) / static_cast<double>(n);
  const double my = pairwise_sum(ry, n) / static_cast<double>(n);
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = rx[i] - mx, b = ry[i] - my;
    sxx += a * a;
    syy += b * b;
    sxy += a * b;
  }
  const double d = static_cast<double>(n - 1);
  const double cxy = sxy / d, sx = std::sqrt(sxx / d), sy = std::sqrt(syy / d);
  return std::min(1.0, std::max(-1.0, (cxy / sx) / sy));
}

// Pairs the cells of x and y in each row t and records their count in n[t]. Row t gets kCorrOk
// with its value, or NaN with kCorrRecheck in any of these cases: fewer than 3 pairs, any infinite
// or masked-in NaN value, a constant side, or a pearson refusal.
void corr_rows(const View& x, const View& y, const std::uint8_t* usable, bool rank, double* r, std::int64_t* n,
               std::uint8_t* status) {
  const std::size_t cols = x.cols;
  parallel_for(x.rows, [&](std::size_t begin, std::size_t end) {
    Scratch s;
    for (std::size_t t = begin; t < end; ++t) {
      s.x.clear();
      s.y.clear();
      bool finite = true;
      for (std::size_t c = 0; c < cols; ++c) {
        const double a = x.at(t, c), b = y.at(t, c);
        // usable is a rows x cols byte mask indexed t * cols + c. Without it, a pair is used when
        // neither side is NaN.
        const bool ok = usable ? usable[t * cols + c] != 0 : !(std::isnan(a) || std::isnan(b));
        if (!ok) continue;
        finite = finite && std::isfinite(a) && std::isfinite(b);
        s.x.push_back(a);
        s.y.push_back(b);
      }
      n[t] = static_cast<std::int64_t>(s.x.size());
      r[t] = kNaN;
      // These defaults make every early continue leave NaN and a recheck status.
      status[t] = kCorrRecheck;
      if (s.x.size() < 3 || !finite || constant(s.x) || constant(s.y)) continue;
      if (rank) {
        spearman(s.x, s.y, s, r[t]);
      } else if (!pearson(s.x, s.y, s, r[t])) {
        r[t] = kNaN;
        continue;
      }
      status[t] = kCorrOk;
    }
  }, 4);
}

std::uint8_t corr_pairs(const double* x, const double* y, std::size_t n, bool rank, double& r) {
  // One scratch per thread is reused across calls. The Trim guard passes every buffer to
  // trim_scratch on each return, early ones included.
  thread_local Scratch s;
  // a pool thread keeps its scratch for ordinary pools only (see trim_scratch)
  struct Trim {
    Scratch& s;
    ~Trim() {
      detail::trim_scratch(s.x);
      detail::trim_scratch(s.y);
      detail::trim_scratch(s.rx);
      detail::trim_scratch(s.ry);
      detail::trim_scratch(s.tmp);
      detail::trim_scratch(s.order);
    }
  } trim{s};
  s.x.assign(x, x + n);
  s.y.assign(y, y + n);
  r = kNaN;
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(x[i]) && std::isfinite(y[i]);
  // These are the same rejection rules as corr_rows, so a single pair set and a row get the same
  // status.
  if (n < 3 || !finite || constant(s.x) || constant(s.y)) return kCorrRecheck;
  if (rank) {
    spearman(s.x, s.y, s, r);
  } else if (!pearson(s.x, s.y, s, r)) {
    r = kNaN;
    return kCorrRecheck;
  }
  return kCorrOk;
}

// Gives each non-NaN cell of a row its bucket 0..q-1 from its rank among the row's values, and
// gives each NaN cell -1. codes uses the same rows x cols layout as x.
void quantile_codes(const View& x, bool ascending, std::int64_t q, std::int64_t* codes) {
  if (q < 1) throw std::invalid_argument("quantile_codes: expect at least 1 bucket");
  const std::size_t cols = x.cols;
  parallel_for(x.rows, [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t> idx;
    std::vector<detail::Entry> keyed;
    std::vector<double> bins(static_cast<std::size_t>(q) + 1);
    std::size_t bins_for = 0;  // number of values the edges were placed for
    for (std::size_t t = begin; t < end; ++t) {
      std::int64_t* out = codes + t * cols;
      idx.clear();
      for (std::size_t c = 0; c < cols; ++c) {
        if (std::isnan(x.at(t, c))) {
          out[c] = -1;
        } else {
          idx.push_back(c);
        }
      }
      const std::size_t n = idx.size();
      if (n == 0) continue;
      // Ranks 1..n: stable order by value, ties by column (a stable radix sort of
      // the order keys, inverted for descending ranks).
      keyed.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t key = detail::order_key(x.at(t, idx[k]));
        keyed[k] = {ascending ? key : ~key, static_cast<std::int32_t>(idx[k])};
      }
      detail::radix_sort(keyed);
      for (std::size_t k = 0; k < n; ++k) idx[k] = static_cast<std::size_t>(keyed[k].c);
      // Edges depend only on n and q, so they are rebuilt only when a row's count of values
      // differs from the previous row in this chunk.
      if (bins_for != n) {
        // Edges over the sorted ranks 1..n, in the order of operations of
        // linspace, the interpolation and the lowered first edge.
        const double step = 1.0 / static_cast<double>(q);
        const double span = static_cast<double>(n - 1);
        for (std::int64_t j = 0; j <= q; ++j) {
          // Example with n = 4 and q = 2: ls is 0, 0.5, 1 and id is 0, 1.5, 3, so the edges are 1,
          // 2.5, 4, and after the first is lowered they are 0, 2.5, 4.
          const double ls = j == q ? 1.0 : static_cast<double>(j) * step + 0.0;
          const double id = ls * span;
          const double fraction = std::fmod(id, 1.0);
          const std::size_t pos = static_cast<std::size_t>(id);
          const double a = static_cast<double>(pos + 1);
          // When pos + 1 equals n, id equals span and fraction is 0, so b has no effect.
          const double b = pos + 1 < n ? static_cast<double>(pos + 2) : 1.0;
          bins[static_cast<std::size_t>(j)] = a + (b - a) * fraction;
        }
        // Lowering the first edge puts rank 1 strictly above it, so rank 1 lands in bucket 0.
        bins[0] -= 1.0;
        bins_for = n;
      }
      for (std::size_t k = 0; k < n; ++k) {
        const double v = static_cast<double>(k + 1);
        // lower_bound finds the first edge not below the rank. With edges 0, 2.5, 4, ranks 1 and 2
        // give index 1 (code 0), and ranks 3 and 4 give index 2 (code 1).
        const std::size_t bucket = static_cast<std::size_t>(std::lower_bound(bins.begin(), bins.end(), v) - bins.begin());
        out[idx[k]] = static_cast<std::int64_t>(bucket) - 1;
      }
    }
  }, 16);
}

// For each offset lv in 1..period, each row holds the members a bucket had on the rebalance row
// held(i). Their mean growth since the row before that rebalance becomes a level, and the levels
// become per-row returns. The share of members new to the bucket gives the turnover. ret and
// turnover are the means over all offsets, and NaN where nothing was counted.
void quantile_subportfolios(const std::int64_t* codes, const View& cum, std::int64_t q, std::int64_t period,
                            double* ret, double* turnover) {
  if (q < 1 || period < 1) throw std::invalid_argument("quantile_subportfolios: expect at least 1 bucket and period");
  const std::size_t T = cum.rows, N = cum.cols, Q = static_cast<std::size_t>(q);
  const std::size_t P = static_cast<std::size_t>(period);
  std::vector<double> ret_sum(Q * T, 0.0), to_sum(Q * T, 0.0);
  std::vector<std::int64_t> ret_cnt(Q * T, 0), to_cnt(Q * T, 0);
  std::vector<double> lsum(Q * T);
  std::vector<std::int64_t> lcnt(Q * T), members(Q * T), fresh(Q * T), prev(Q * T);
  std::vector<std::uint8_t> present(T);

  for (std::size_t lv = 1; lv <= P && lv < T; ++lv) {
    // This is the latest rebalance row at or before i. With period 3 and lv 2, rows 2 to 4 hold
    // row 2 and rows 5 to 7 hold row 5.
    auto held = [&](std::size_t i) { return lv + P * ((i - lv) / P); };
    std::fill(lsum.begin(), lsum.end(), 0.0);
    std::fill(lcnt.begin(), lcnt.end(), 0);
    std::fill(members.begin(), members.end(), 0);
    std::fill(fresh.begin(), fresh.end(), 0);
    std::fill(present.begin(), present.end(), 0);
    // Levels and memberships of every row.
    parallel_for(T, [&](std::size_t begin, std::size_t end) {
      // Each row writes only its own cells k * T + i and present[i], so no two chunks write the
      // same cell.
      for (std::size_t i = std::max(begin, lv); i < end; ++i) {
        const std::size_t r = held(i);
        const std::int64_t* lab = codes + r * N;
        for (std::size_t s = 0; s < N; ++s) {
          const std::int64_t k = lab[s];
          if (k < 0) continue;
          const std::size_t cell = static_cast<std::size_t>(k) * T + i;
          ++members[cell];
          // This is growth from the row before the rebalance to row i. A NaN ratio still counts as
          // a member but is left out of the level.
          const double g = cum.at(i, s) / cum.at(r - 1, s);
          if (!std::isnan(g)) {
            lsum[cell] += g;
            ++lcnt[cell];
          }
          present[i] = 1;
        }
      }
    }, 8);
    // Each label's previous row with members.
    for (std::size_t k = 0; k < Q; ++k) {
      std::int64_t last = -1;
      for (std::size_t i = 0; i < T; ++i) {
        prev[k * T + i] = last;
        if (members[k * T + i] > 0) last = static_cast<std::int64_t>(i);
      }
    }
    // Members that joined since that row.
    parallel_for(T, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = std::max(begin, lv); i < end; ++i) {
        const std::int64_t* lab = codes + held(i) * N;
        for (std::size_t s = 0; s < N; ++s) {
          const std::int64_t k = lab[s];
          if (k < 0) continue;
          const std::int64_t p = prev[static_cast<std::size_t>(k) * T + i];
          if (p < 0) continue;
          // A member is fresh when, on the previous row's rebalance, the same stock held a
          // different code.
          if (codes[held(static_cast<std::size_t>(p)) * N + s] != k) ++fresh[static_cast<std::size_t>(k) * T + i];
        }
      }
    }, 8);
    for (std::size_t k = 0; k < Q; ++k) {
      double last_level = kNaN;  // forward-filled level of the previous present row
      std::size_t pos = 0;
      bool started = false;
      for (std::size_t i = 0; i < T; ++i) {
        const std::size_t cell = k * T + i;
        if (members[cell] > 0) {
          // The first row with members has no earlier portfolio and counts as zero turnover.
          const double value = prev[cell] < 0 ? 0.0
                                               : static_cast<double>(fresh[cell]) / static_cast<double>(members[cell]);
          to_sum[cell] += value;
          ++to_cnt[cell];
        }
        if (!present[i]) continue;
        const double level = lcnt[cell] > 0 ? lsum[cell] / static_cast<double>(lcnt[cell]) : kNaN;
        double pct;
        // pos counts present rows only. On every P-th one the level is growth since the rebalance,
        // so level - 1 is the return; otherwise the return is the ratio to the previous level.
        // Example with P = 2 and levels 1.02, 1.05: the returns are 0.02, then 1.05 / 1.02 - 1,
        // about 0.029.
        if (pos % P == 0) {
          pct = level - 1.0;
        } else {
          // A NaN level repeats the previous level, giving a return of 0. Before any level exists
          // the return is NaN and is not counted.
          const double cur = std::isnan(level) ? last_level : level;
          pct = cur / last_level - 1.0;
        }
        if (!std::isnan(level)) last_level = level;
        if (!std::isnan(pct)) {
          ret_sum[cell] += pct;
          ++ret_cnt[cell];
        }
        ++pos;
        started = true;
      }
      (void)started;
    }
  }
  for (std::size_t c = 0; c < Q * T; ++c) {
    ret[c] = ret_cnt[c] ? ret_sum[c] / static_cast<double>(ret_cnt[c]) : kNaN;
    turnover[c] = to_cnt[c] ? to_sum[c] / static_cast<double>(to_cnt[c]) : kNaN;
  }
}

// Averages, over each rebalance offset lv in 1..period, the per-row return of a stock portfolio
// weighted by weights. Weights and base levels are refreshed on that offset's rebalance rows.
// Between those rows, each stock adds its weight times its growth since the base.
void factor_portfolio_returns(const View& weights, const View& cum, std::int64_t period, double* out) {
  const std::size_t T = cum.rows, N = cum.cols, P = static_cast<std::size_t>(period);
  std::vector<double> sum(T, 0.0);
  std::vector<std::int64_t> cnt(T, 0);
  // Stocks are split into at most 64 blocks that are summed separately and then added in block
  // order, so a row's result does not depend on how blocks are shared among threads.
  const std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(N, 64));
  std::vector<double> partial(blocks * T);
  std::vector<double> wr(T);
  for (std::size_t lv = 1; lv <= P; ++lv) {
    std::fill(partial.begin(), partial.end(), 0.0);
    parallel_for(blocks, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) {
        double* acc = partial.data() + b * T;
        const std::size_t s0 = N * b / blocks, s1 = N * (b + 1) / blocks;
        // rows outer (the tables are read along their rows); each row's sum still
        // adds the block's stocks in order
        std::vector<double> w(s1 - s0, kNaN), base(s1 - s0, kNaN);
        for (std::size_t i = lv; i < T; ++i) {
          if ((i - lv) % P == 0)
            for (std::size_t s = s0; s < s1; ++s) {
              const double nw = weights.at(i, s);
              // A NaN weight or base keeps the value from the previous rebalance. A stock that was
              // never set keeps NaN, and its contributions are skipped.
              if (!std::isnan(nw)) w[s - s0] = nw;
              const double nb = cum.at(i - 1, s);
              if (!std::isnan(nb)) base[s - s0] = nb;
            }
          double a = acc[i];
          for (std::size_t s = s0; s < s1; ++s) {
            const double contribution = w[s - s0] * (cum.at(i, s) / base[s - s0] - 1.0);
            if (!std::isnan(contribution)) a += contribution;
          }
          acc[i] = a;
        }
      }
    });
    for (std::size_t i = 0; i < T; ++i) {
      double v = 0.0;
      for (std::size_t b = 0; b < blocks; ++b) v += partial[b * T + i];
      wr[i] = v;
    }
    double last = kNaN;  // forward-filled 1 + wr of the previous row
    for (std::size_t i = 0; i < T; ++i) {
      const double level = 1.0 + wr[i];
      double change;
      // On rebalance rows the summed growth is itself the return. Rows before lv have wr 0: row 0
      // gets a NaN change because there is nothing to compare, and each later such row adds a
      // change of 0.
      if (i >= lv && (i - lv) % P == 0) {
        change = wr[i];
      } else {
        const double cur = std::isnan(level) ? last : level;
        change = cur / last - 1.0;
      }
      if (!std::isnan(level)) last = level;
      if (!std::isnan(change)) {
        sum[i] += change;
        ++cnt[i];
      }
    }
  }
  // A row with no counted change in any offset is NaN.
  for (std::size_t i = 0; i < T; ++i) out[i] = cnt[i] ? sum[i] / static_cast<double>(cnt[i]) : kNaN;
}

}  // namespace tessivo::kernels::eval
