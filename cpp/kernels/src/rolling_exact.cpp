// Exact running sums of any series in limbs, and the choice of the exact scheme that
// holds a series.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

int decompose(const double* x, std::size_t n, std::vector<Rec>& rec, int& e0) {
  rec.resize(n);
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  for (std::size_t i = 0; i < n; ++i) {
    Parts p;
    if (!parts(x[i], p)) {
      rec[i] = Rec{0, 0, false};
      continue;
    }
    rec[i] = Rec{p.m, p.e, p.neg};
    lo = std::min(lo, p.e);
    hi = std::max(hi, p.e + 64 - __builtin_clzll(p.m));
  }
  if (lo > hi) {
    e0 = 0;
    return 0;
  }
  e0 = lo;
  return hi - lo;
}


// Windows by exact sums: S1 = sum of values, S2 = sum of squares, in units 2^e0 and
// 2^(2 e0). Variance = (w S2 - S1^2) / w^2 with the numerator formed exactly (zero for
// a window of equal values); zscore = (w x_new - S1) / w / sqrt(variance).
template <int N1, int N2>
void exact_sums(Ex mode, const double* x, const Rec* rec, std::size_t n, std::size_t w, double* out,
                int e0) {
  constexpr int ND = N2 + 1 > 2 * N1 ? N2 + 1 : 2 * N1;
  const bool second = second_order(mode);
  const double dw = double(w), ww = dw * dw;
  // Up to two limbs the value sum lives in one 128-bit register pair.
  constexpr bool small = N1 <= 2;
  limb S1[N1] = {}, S2[N2] = {};
  __int128 s1 = 0;
  auto add1 = [&](limb m, unsigned sh, bool neg) {
    if constexpr (small) {
      const __int128 t = __int128(u128(m) << sh);
      s1 += neg ? -t : t;
    } else {
      addsh<N1>(S1, m, sh, neg);
    }
  };
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    const Rec& p = rec[i];
    if (p.m) {
      const unsigned s = unsigned(p.e - e0);
      add1(p.m, s, p.neg);
      if (second) addsh<N2>(S2, u128(p.m) * p.m, 2 * s, false);
    }
    nf.see(x[i], idx(i));
    if (i >= w && rec[i - w].m) {
      const Rec& q = rec[i - w];
      const unsigned s = unsigned(q.e - e0);
      add1(q.m, s, !q.neg);
      if (second) addsh<N2>(S2, u128(q.m) * q.m, 2 * s, true);
    }
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (nf.any(idx(k))) {
      out[k] = mode <= Ex::Mean ? nf.sum_class(idx(k)) : kNaN;
      continue;
    }
    if (mode == Ex::Offset) {
      // S1 - w x_first
      const Rec& q = rec[k];
      limb m[N1];
      bool tn;
      if constexpr (small) {
        __int128 T = s1;
        if (q.m) {
          const __int128 t = __int128((u128(q.m) * w) << unsigned(q.e - e0));
          T -= q.neg ? -t : t;
        }
        tn = T < 0;
        const u128 u = tn ? -u128(T) : u128(T);
        m[0] = limb(u);
        if constexpr (N1 == 2) m[1] = limb(u >> 64);
      } else {
        limb T[N1];
        for (int u = 0; u < N1; ++u) T[u] = S1[u];
        if (q.m) addsh<N1>(T, u128(q.m) * w, unsigned(q.e - e0), !q.neg);
        tn = magnitude<N1>(T, m);
      }
      const double dev = to_double(m, N1, e0) / dw;
      out[k] = tn ? -dev : dev;
      continue;
    }
    limb a[N1];
    bool neg;
    if constexpr (small) {
      neg = s1 < 0;
      const u128 u = neg ? -u128(s1) : u128(s1);
      a[0] = limb(u);
      if constexpr (N1 == 2) a[1] = limb(u >> 64);
    } else {
      neg = magnitude<N1>(S1, a);
    }
    if (!second) {
      const double r = mode == Ex::Mean ? div_to_double(a, N1, w, e0) : to_double(a, N1, e0);
      out[k] = neg ? -r : r;
      continue;
    }
    // D = w S2 - |S1|^2
    limb sq[ND] = {}, t[ND] = {}, D[ND];
    mul_limbs<N1>(a, a, sq);
    {
      limb c = 0;
      #pragma GCC unroll 8
      for (int u = 0; u < N2; ++u) {
        const u128 pr = u128(S2[u]) * w + c;
        t[u] = limb(pr);
        c = limb(pr >> 64);
      }
      t[N2] = c;
    }
    unsigned char b = 0;
    #pragma GCC unroll 8
    for (int u = 0; u < ND; ++u) b = subb(b, t[u], sq[u], &D[u]);
    // A numerator beyond the doubles' range (var or std of huge values, zscore of huge
    // or tiny ones, std of tiny ones, whose variance would lose precision below it) is
    // rounded at D 2^(2 e0 - 2 t), t chosen to bring it near 1, and the result scaled back
    // by 2^t: what the same operations give without exponent limits.
    double dd = to_double(D, ND, 2 * e0);
    if (mode != Ex::Zscore) {
      if (dd > DBL_MAX || (mode == Ex::Std && dd < DBL_MIN * ww && bits_of(D, ND))) {
        const int t = (bits_of(D, ND) + 2 * e0) >> 1;
        const double q = to_double(D, ND, 2 * e0 - 2 * t) / ww;
        out[k] = mode == Ex::Var ? std::ldexp(q, 2 * t) : std::ldexp(std::sqrt(q), t);
      } else {
        out[k] = mode == Ex::Var ? dd / ww : std::sqrt(dd / ww);
      }
    } else {
      // w x_new - S1
      limb m[N1];
      bool tn;
      if constexpr (small) {
        __int128 T = -s1;
        if (p.m) {
          const __int128 t = __int128((u128(p.m) * w) << unsigned(p.e - e0));
          T += p.neg ? -t : t;
        }
        tn = T < 0;
        const u128 u = tn ? -u128(T) : u128(T);
        m[0] = limb(u);
        if constexpr (N1 == 2) m[1] = limb(u >> 64);
      } else {
        limb T[N1];
        for (int u = 0; u < N1; ++u) T[u] = ~S1[u];
        addsh<N1>(T, 1, 0, false);
        if (p.m) addsh<N1>(T, u128(p.m) * w, unsigned(p.e - e0), p.neg);
        tn = magnitude<N1>(T, m);
      }
      double dev = to_double(m, N1, e0);
      if (dd > DBL_MAX || (dd < DBL_MIN && bits_of(D, ND)) || (dev < DBL_MIN && dev != 0.0)) {
        const int t = (bits_of(D, ND) + 2 * e0) >> 1;
        dd = to_double(D, ND, 2 * e0 - 2 * t);
        dev = to_double(m, N1, e0 - t);
      }
      out[k] = (tn ? -dev : dev) / std::sqrt(dd);
    }
  }
}

void exact(Ex mode, const double* x, std::size_t n, std::size_t w, double* out, bool fast) {
  if (fast && (mode == Ex::Var || mode == Ex::Std) && dd_dispersion(mode, x, n, w, out)) return;
  // Series whose numerators may leave the doubles' range take the limbs, which round
  // such windows at a scaled exponent (the other windows round alike on every path).
  const bool far = second_order(mode) && extreme_magnitudes(x, n, mode == Ex::Zscore || mode == Ex::Std);
  if (!far && exact_narrow(mode, x, n, w, out)) return;
  if (!far && mode != Ex::Sum && mode != Ex::Mean && split_dispersion(mode, x, n, w, out)) return;
  thread_local std::vector<Rec> rec;
  int e0;
  const int span = decompose(x, n, rec, e0);
  const int lw = bit_length(w);
  // S1 (and w x - S1) below 2w 2^span, signed; S2 below w 2^(2 span), kept signed
  // between a removal and an addition.
  const int need1 = (span + lw + 2 + 63) / 64;
  const int need2 = second_order(mode) ? (2 * span + lw + 1 + 63) / 64 : 0;
#define TESSIVO_EXACT(A, B) \
  if (need1 <= A && need2 <= B) return exact_sums<A, B>(mode, x, rec.data(), n, w, out, e0)
  TESSIVO_EXACT(1, 2);
  TESSIVO_EXACT(2, 3);
  TESSIVO_EXACT(2, 4);
  TESSIVO_EXACT(3, 5);
  TESSIVO_EXACT(4, 8);
  TESSIVO_EXACT(8, 16);
  TESSIVO_EXACT(36, 70);
#undef TESSIVO_EXACT
}

}  // namespace tessivo::kernels::rolling::detail
