// Two-series kernels: covariance, correlation and regression, by direct evaluation for
// short windows and exact sums of products for long ones.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

// r limited to [-1, 1] lane by lane, NaN kept (two passes may carry a correlation past 1).
template <class V>
[[gnu::always_inline]] inline V vclamp1(const V& r) {
  if constexpr (std::is_same_v<V, double>) {
    return r > 1.0 ? 1.0 : r < -1.0 ? -1.0 : r;
  } else {
    const v8 one = v8{} + 1.0;
    const v8 a = r.a > one ? one : r.a < -one ? -one : r.a;
    const v8 b = r.b > one ? one : r.b < -one ? -one : r.b;
    return V{a, b};
  }
}

// Covariance, correlation and regression slope by two passes over each window pair,
// deviations taken from the pair's first values and then from the means.
struct PairF {
  const double* a;
  const double* b;
  std::size_t w;
  Kernel2 kind;

  template <class V>
  [[gnu::always_inline]] V at(std::size_t k) const {
    const double* pa = a + k;
    const double* pb = b + k;
    const V Ka = ld<V>(pa), Kb = ld<V>(pb);
    V sa = bcast<V>(0.0), sb = sa;
    for (std::size_t j = 0; j < w; ++j) {
      sa += ld<V>(pa + j) - Ka;
      sb += ld<V>(pb + j) - Kb;
    }
    const V ma = sa / double(w), mb = sb / double(w);
    V cab = bcast<V>(0.0), caa = cab, cbb = cab;
    for (std::size_t j = 0; j < w; ++j) {
      const V da = (ld<V>(pa + j) - Ka) - ma;
      const V db = (ld<V>(pb + j) - Kb) - mb;
      cab += da * db;
      caa += da * da;
      if (kind == Kernel2::Correlation) cbb += db * db;
    }
    const double dw = double(w);
    switch (kind) {
      case Kernel2::Covariance: return cab / dw;
      case Kernel2::Correlation: return vclamp1((cab / dw) / (vsqrt(caa / dw) * vsqrt(cbb / dw)));
      case Kernel2::Regression: return cab / caa;
    }
    return cab;
  }
};

// The raw-moment formulas, evaluated directly over one window (windows holding
// infinities, and huge magnitudes).
double direct_cov(const double* a, const double* b, std::size_t w) {
  const double dw = double(w);
  double s_ab = 0.0, s_a = 0.0, s_b = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    s_ab += a[j] * b[j];
    s_a += a[j];
    s_b += b[j];
  }
  return s_ab / dw - (s_a / dw) * (s_b / dw);
}

double direct_reg(const double* x, const double* y, std::size_t w) {
  const double dw = double(w);
  double s_x = 0.0, s_y = 0.0, s_xy = 0.0, s_x2 = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    s_x += x[j];
    s_y += y[j];
    s_xy += x[j] * y[j];
    s_x2 += x[j] * x[j];
  }
  const double mx = s_x / dw, my = s_y / dw;
  return (s_xy - mx * my * dw) / (s_x2 - mx * mx * dw);
}

// ---------------------------------------------------------------------------------
// Exact sums for two series (long windows of covariance, correlation, regression):
// Cab = w Sab - Sa Sb, Caa = w Saa - Sa^2, Cbb likewise, formed exactly (each series in
// its own unit), each rounded once; then covariance = Cab / w^2, regression = Cab / Caa,
// correlation = Cab / (sqrt(Caa) sqrt(Cbb)) in floating point.

// A correlation within [-1, 1]: the exact numerators obey |Cab| <= sqrt(Caa Cbb), but the
// three roundings and the product may carry a quotient an ulp past 1 (NaN kept).
[[gnu::always_inline]] inline double clamp1(double r) { return r > 1.0 ? 1.0 : r < -1.0 ? -1.0 : r; }

// The power of two a result carries when the series are scaled by 2^-ta and 2^-tb:
// covariance ta + tb, regression tb - ta; correlation does not depend on scale.
inline int pair_power(Kernel2 kind, int ta, int tb) {
  return kind == Kernel2::Covariance ? ta + tb : kind == Kernel2::Regression ? tb - ta : 0;
}

inline double pair_finish(Kernel2 kind, double cab, double caa, double cbb, double ww) {
  switch (kind) {
    case Kernel2::Covariance: return cab / ww;
    case Kernel2::Correlation: return clamp1(cab / (std::sqrt(caa) * std::sqrt(cbb)));
    case Kernel2::Regression: return cab / caa;
  }
  return kNaN;
}

// Two narrow series with w H < 2^63 each: every sum and numerator in registers,
// |Cab| <= w^2 Ha Hb < 2^126.
template <Kernel2 K>
[[gnu::noinline]] void pair_numerators(const std::int64_t* a, const std::int64_t* b, std::size_t n,
                                       std::size_t w, limb* c) {
  const std::size_t m = n - w + 1;
  limb *ch = c, *cl = c + m, *cs = c + 2 * m, *ah = c + 3 * m, *al = c + 4 * m, *bh = c + 5 * m,
       *bl = c + 6 * m;
  std::uint64_t sa = 0, sb = 0;
  u128 sab = 0, saa = 0, sbb = 0;
  auto add = [&](std::int64_t x, std::int64_t y) {
    sa += std::uint64_t(x);
    sb += std::uint64_t(y);
    sab += u128(__int128(x) * y);
    if constexpr (K != Kernel2::Covariance) saa += sq(x);
    if constexpr (K == Kernel2::Correlation) sbb += sq(y);
  };
  auto sub = [&](std::int64_t x, std::int64_t y) {
    sa -= std::uint64_t(x);
    sb -= std::uint64_t(y);
    sab -= u128(__int128(x) * y);
    if constexpr (K != Kernel2::Covariance) saa -= sq(x);
    if constexpr (K == Kernel2::Correlation) sbb -= sq(y);
  };
  for (std::size_t i = 0; i + 1 < w; ++i) add(a[i], b[i]);
  for (std::size_t k = 0; k < m; ++k) {
    add(a[k + w - 1], b[k + w - 1]);
    const std::int64_t Sa = std::int64_t(sa), Sb = std::int64_t(sb);
    const __int128 C = __int128(mulw(sab, w) - u128(__int128(Sa) * Sb));
    const limb neg = limb(C >> 127);
    const u128 mag = neg ? -u128(C) : u128(C);
    ch[k] = limb(mag >> 64);
    cl[k] = limb(mag);
    cs[k] = neg << 63;
    if constexpr (K != Kernel2::Covariance) {
      const u128 D = mulw(saa, w) - u128(__int128(Sa) * Sa);
      ah[k] = limb(D >> 64);
      al[k] = limb(D);
    }
    if constexpr (K == Kernel2::Correlation) {
      const u128 D = mulw(sbb, w) - u128(__int128(Sb) * Sb);
      bh[k] = limb(D >> 64);
      bl[k] = limb(D);
    }
    sub(a[k], b[k]);
  }
}

// out[k] (|Cab| rounded) with its sign, finished with caa and cbb; one loop per kind
// so that each vectorises.
template <Kernel2 K>
[[gnu::always_inline]] inline void pair_finish_loop(const limb* cs, const double* caa, const double* cbb,
                                                    double ww, std::size_t m, double* out) {
  for (std::size_t k = 0; k < m; ++k) {
    std::uint64_t bits;
    std::memcpy(&bits, &out[k], sizeof bits);
    bits ^= cs[k];
    double cab;
    std::memcpy(&cab, &bits, sizeof cab);
    if constexpr (K == Kernel2::Covariance) {
      out[k] = cab / ww;
    } else if constexpr (K == Kernel2::Regression) {
      out[k] = cab / caa[k];
    } else {
      out[k] = clamp1(cab / (std::sqrt(caa[k]) * std::sqrt(cbb[k])));
    }
  }
}

[[gnu::always_inline]] inline void pair_finish_body(Kernel2 kind, const limb* cs, const double* caa,
                                                    const double* cbb, double ww, std::size_t m,
                                                    double* out) {
  switch (kind) {
    case Kernel2::Covariance: return pair_finish_loop<Kernel2::Covariance>(cs, caa, cbb, ww, m, out);
    case Kernel2::Correlation: return pair_finish_loop<Kernel2::Correlation>(cs, caa, cbb, ww, m, out);
    case Kernel2::Regression: return pair_finish_loop<Kernel2::Regression>(cs, caa, cbb, ww, m, out);
  }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void pair_finish_avx2(Kernel2 kind, const limb* cs, const double* caa,
                                                      const double* cbb, double ww, std::size_t m,
                                                      double* out) {
  pair_finish_body(kind, cs, caa, cbb, ww, m, out);
}
#endif
void pair_finish_base(Kernel2 kind, const limb* cs, const double* caa, const double* cbb, double ww,
                      std::size_t m, double* out) {
  pair_finish_body(kind, cs, caa, cbb, ww, m, out);
}

void narrow_pair(Kernel2 kind, const Narrow& sa, const Narrow& sb, std::size_t n, std::size_t w,
                 double* out) {
  const std::size_t m = n - w + 1;
  thread_local std::vector<limb> buf;
  thread_local std::vector<double> dbl;
  buf.resize(7 * m);
  dbl.resize(2 * m);
  limb* c = buf.data();
  switch (kind) {
    case Kernel2::Covariance: pair_numerators<Kernel2::Covariance>(sa.u.data(), sb.u.data(), n, w, c); break;
    case Kernel2::Correlation: pair_numerators<Kernel2::Correlation>(sa.u.data(), sb.u.data(), n, w, c); break;
    case Kernel2::Regression: pair_numerators<Kernel2::Regression>(sa.u.data(), sb.u.data(), n, w, c); break;
  }
  double* caa = dbl.data();
  double* cbb = caa + m;
  u128_to_double_n(c, c + m, m, sa.e0 + sb.e0, out);
  if (kind != Kernel2::Covariance) u128_to_double_n(c + 3 * m, c + 4 * m, m, 2 * sa.e0, caa);
  if (kind == Kernel2::Correlation) u128_to_double_n(c + 5 * m, c + 6 * m, m, 2 * sb.e0, cbb);
  const double dw = double(w);
#if defined(__x86_64__)
  if (kAvx2) return pair_finish_avx2(kind, c + 2 * m, caa, cbb, dw * dw, m, out);
#endif
  pair_finish_base(kind, c + 2 * m, caa, cbb, dw * dw, m, out);
}

// Two's complement n-limb a to magnitude m; returns whether a is negative.
inline bool magnitude_n(const limb* a, int n, limb* m) {
  const bool neg = a[n - 1] >> 63;
  unsigned char c = neg;
  for (int i = 0; i < n; ++i) c = addc(c, neg ? ~a[i] : a[i], 0, &m[i]);
  return neg;
}

// The exact numerator w Sxy - Sx Sy of N-limb two's complement sums, rounded times 2^E.
template <int N>
double numerator(const limb* sxy, const limb* sx, const limb* sy, std::size_t w, int E, bool& neg,
                 int* nbits = nullptr) {
  constexpr int M = 2 * N + 1;
  limb p[M] = {}, q[M] = {}, mx[N], my[N];
  // p = w Sxy, sign-extended
  limb c = 0;
  for (int i = 0; i < N; ++i) {
    const u128 t = u128(sxy[i]) * w + c;
    p[i] = limb(t);
    c = limb(t >> 64);
  }
  // the top limb: w times the sign extension, modulo 2^64, plus the carry
  const limb ext = (sxy[N - 1] >> 63) ? ~limb(0) : 0;
  for (int i = N; i < M; ++i) {
    const u128 t = u128(ext) * w + c;
    p[i] = limb(t);
    c = limb(t >> 64);
  }
  // q = Sx Sy
  const bool nx = magnitude_n(sx, N, mx), ny = magnitude_n(sy, N, my);
  mul_limbs<N>(mx, my, q);
  if (nx != ny) {
    unsigned char cc = 1;
    for (int i = 0; i < M; ++i) cc = addc(cc, ~q[i], 0, &q[i]);
  }
  limb d[M], mag[M];
  unsigned char b = 0;
  for (int i = 0; i < M; ++i) b = subb(b, p[i], q[i], &d[i]);
  neg = magnitude_n(d, M, mag);
  if (nbits) *nbits = bits_of(mag, M);
  return to_double(mag, M, E);
}

// Any two series: the sums as N-limb two's complement integers in units of each series.
template <int N>
void general_pair(Kernel2 kind, const Rec* ra, const Rec* rb, int ea, int eb, std::size_t n,
                  std::size_t w, double* out) {
  limb Sa[N] = {}, Sb[N] = {}, Sab[N] = {}, Saa[N] = {}, Sbb[N] = {};
  auto step = [&](std::size_t i, bool sub) {
    const Rec& p = ra[i];
    const Rec& q = rb[i];
    const unsigned sa = unsigned(p.e - ea), sb = unsigned(q.e - eb);
    if (p.m) {
      addsh<N>(Sa, p.m, sa, p.neg != sub);
      addsh<N>(Saa, u128(p.m) * p.m, 2 * sa, sub);
    }
    if (q.m) {
      addsh<N>(Sb, q.m, sb, q.neg != sub);
      addsh<N>(Sbb, u128(q.m) * q.m, 2 * sb, sub);
    }
    if (p.m && q.m) addsh<N>(Sab, u128(p.m) * q.m, sa + sb, (p.neg != q.neg) != sub);
  };
  const double ww = double(w) * double(w);
  for (std::size_t i = 0; i < n; ++i) {
    step(i, false);
    if (i >= w) step(i - w, true);
    if (i + 1 < w) continue;
    bool neg, unused;
    int bab = 0, baa = 0, bbb = 0;
    double cab = numerator<N>(Sab, Sa, Sb, w, ea + eb, neg, &bab);
    double caa = kind == Kernel2::Covariance ? 0.0 : numerator<N>(Saa, Sa, Sa, w, 2 * ea, unused, &baa);
    double cbb = kind == Kernel2::Correlation ? numerator<N>(Sbb, Sb, Sb, w, 2 * eb, unused, &bbb) : 0.0;
    // Numerators beyond the doubles' range are rounded with each series scaled by 2^-t, t
    // bringing its own numerator near 1 (for the covariance, the product's), and the result
    // scaled back: what the same operations give without exponent limits.
    auto outside = [](double v, int bits) { return bits && !(v >= DBL_MIN && v <= DBL_MAX); };
    int back = 0;
    if (outside(cab, bab) || outside(caa, baa) || outside(cbb, bbb)) {
      const int ta = baa ? (baa + 2 * ea) >> 1 : 0;
      const int tb = bbb ? (bbb + 2 * eb) >> 1 : kind == Kernel2::Correlation || !bab ? 0 : bab + ea + eb - ta;
      cab = numerator<N>(Sab, Sa, Sb, w, ea + eb - ta - tb, neg);
      if (kind != Kernel2::Covariance) caa = numerator<N>(Saa, Sa, Sa, w, 2 * ea - 2 * ta, unused);
      if (kind == Kernel2::Correlation) cbb = numerator<N>(Sbb, Sb, Sb, w, 2 * eb - 2 * tb, unused);
      back = pair_power(kind, ta, tb);
    }
    if (neg) cab = -cab;
    const double r = pair_finish(kind, cab, caa, cbb, ww);
    out[i + 1 - w] = back ? std::ldexp(r, back) : r;
  }
}

// sign and RN(|2^64 c1 + 2^32 c2 + c3|) 2^E, for c1, c2, c3 below 2^127 and the value below
// 2^191 in magnitude (summed in 192-bit two's complement).
inline double signed_192_to_double(__int128 c1, __int128 c2, __int128 c3, int E) {
  const limb l3 = limb(c3), h3 = limb(u128(c3) >> 64);
  const limb l2 = limb(c2), h2 = limb(u128(c2) >> 64);
  limb r0, r1, r2;
  unsigned char c = addc(0, l3, l2 << 32, &r0);
  c = addc(c, h3, (h2 << 32) | (l2 >> 32), &r1);
  r2 = limb(std::int64_t(h3) >> 63) + limb(std::int64_t(h2) >> 32) + c;
  c = addc(0, r1, limb(c1), &r1);
  r2 += limb(u128(c1) >> 64) + c;
  const bool neg = r2 >> 63;
  if (neg) {
    c = addc(1, ~r0, 0, &r0);
    c = addc(c, ~r1, 0, &r1);
    r2 = ~r2 + c;
  }
  const double v = u192_to_double(r2, r1, r0, E);
  return neg ? -v : v;
}

// Two series too wide for 64-bit units (covariance, correlation, regression), exact. With
// each series as x' = 2^32 u + v in its own units (split_parts) and C(x, y) = w Sxy - Sx Sy
// over a window, w Sab - Sa Sb = 2^64 C(ua, ub) + 2^32 (C(ua, vb) + C(va, ub)) + C(va, vb),
// and likewise for a with a and b with b. Each C is carried from window to window by
// C += dx (w y_new - Sy - dy) + dy (w x_old - Sx) (sums before the step), every factor
// within 64 bits and every C below 2^118, exact modulo 2^128; the numerators are assembled
// and rounded once, as the other exact paths round them.
template <Kernel2 K>
void split_pair(const SplitParts& pa, const SplitParts& pb, std::size_t n, std::size_t w, double* out) {
  const std::int64_t *ua = pa.U.data(), *va = pa.V.data(), *ub = pb.U.data(), *vb = pb.V.data();
  const std::int64_t iw = std::int64_t(w);
  // the pairs (x, y) of parts: C(ua, ub), C(ua, vb), C(va, ub), C(va, vb), then a with a
  // and b with b
  constexpr int kPairs = K == Kernel2::Covariance ? 4 : K == Kernel2::Regression ? 7 : 10;
  const std::int64_t* xs[10] = {ua, ua, va, va, ua, ua, va, ub, ub, vb};
  const std::int64_t* ys[10] = {ub, vb, ub, vb, ua, va, va, ub, vb, vb};
  // sums of ua, va, ub, vb
  std::int64_t S[4] = {};
  const std::int64_t* parts[4] = {ua, va, ub, vb};
  auto sum_of = [&](const std::int64_t* p) { return p == ua ? 0 : p == va ? 1 : p == ub ? 2 : 3; };
  int xi[10], yi[10];
  for (int j = 0; j < kPairs; ++j) {
    xi[j] = sum_of(xs[j]);
    yi[j] = sum_of(ys[j]);
  }
  __int128 P[10] = {};
  for (std::size_t i = 0; i < w; ++i) {
    for (int t = 0; t < 4; ++t) S[t] += parts[t][i];
    for (int j = 0; j < kPairs; ++j) P[j] += __int128(xs[j][i]) * ys[j][i];
  }
  u128 C[10];
  for (int j = 0; j < kPairs; ++j) C[j] = mulw(u128(P[j]), w) - u128(__int128(S[xi[j]]) * S[yi[j]]);
  const double ww = double(w) * double(w);
  const int Eab = pa.e0 + pb.e0, Eaa = 2 * pa.e0, Ebb = 2 * pb.e0;
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0;; ++k) {
    const double cab = signed_192_to_double(__int128(C[0]), __int128(C[1] + C[2]), __int128(C[3]), Eab);
    double caa = 0.0, cbb = 0.0;
    if constexpr (K != Kernel2::Covariance) {
      caa = signed_192_to_double(__int128(C[4]), __int128(C[5] + C[5]), __int128(C[6]), Eaa);
    }
    if constexpr (K == Kernel2::Correlation) {
      cbb = signed_192_to_double(__int128(C[7]), __int128(C[8] + C[8]), __int128(C[9]), Ebb);
    }
    out[k] = pair_finish(K, cab, caa, cbb, ww);
    if (k + 1 == m) break;
    std::int64_t d[4];
    for (int t = 0; t < 4; ++t) d[t] = parts[t][k + w] - parts[t][k];
    for (int j = 0; j < kPairs; ++j) {
      const int x = xi[j], y = yi[j];
      const std::int64_t f1 = iw * ys[j][k + w] - S[y] - d[y], f2 = iw * xs[j][k] - S[x];
      C[j] += u128(__int128(d[x]) * f1 + __int128(d[y]) * f2);
    }
    for (int t = 0; t < 4; ++t) S[t] += d[t];
  }
}

// Any two series in limbs as wide as their spans need (NaN and infinities as zeros).
void limb_pair(Kernel2 kind, const double* a, const double* b, std::size_t n, std::size_t w, double* out) {
  thread_local std::vector<Rec> ra, rb;
  int ea, eb;
  const int span_a = decompose(a, n, ra, ea), span_b = decompose(b, n, rb, eb);
  // products below w 2^(span_a + span_b), squares likewise, signed
  const int need = (std::max(span_a + span_b, 2 * std::max(span_a, span_b)) + bit_length(w) + 2 + 63) / 64;
#define TESSIVO_PAIR(N)                                                   \
  if (need <= N) {                                                        \
    general_pair<N>(kind, ra.data(), rb.data(), ea, eb, n, w, out);       \
    return;                                                               \
  }
  TESSIVO_PAIR(2);
  TESSIVO_PAIR(3);
  TESSIVO_PAIR(4);
  TESSIVO_PAIR(8);
  TESSIVO_PAIR(16);
  TESSIVO_PAIR(36);
  TESSIVO_PAIR(70);
#undef TESSIVO_PAIR
}

// Returns false when neither series holds a NaN or an infinity.
bool exact_pair(Kernel2 kind, const double* a, const double* b, std::size_t n, std::size_t w,
                double* out) {
  // Series whose numerators may leave the doubles' range take the limbs, which round such
  // windows scaled (the other windows round alike on every path).
  const bool far = extreme_magnitudes(a, n, true) || extreme_magnitudes(b, n, true);
  thread_local Narrow na, nb;
  if (!far && narrow(a, n, w, na) && na.tight && narrow(b, n, w, nb) && nb.tight) {
    narrow_pair(kind, na, nb, n, w, out);
    return na.nonfinite || nb.nonfinite;
  }
  thread_local SplitParts pa, pb;
  if (!far && split_parts(a, n, w, pa) && split_parts(b, n, w, pb)) {
    switch (kind) {
      case Kernel2::Covariance: split_pair<Kernel2::Covariance>(pa, pb, n, w, out); break;
      case Kernel2::Correlation: split_pair<Kernel2::Correlation>(pa, pb, n, w, out); break;
      case Kernel2::Regression: split_pair<Kernel2::Regression>(pa, pb, n, w, out); break;
    }
    return pa.nonfinite || pb.nonfinite;
  }
  limb_pair(kind, a, b, n, w, out);
  return true;
}

// Window length from which exact sums beat direct evaluation of pairs.
constexpr std::size_t kExactPair = 16;

void pair_f64(Kernel2 kind, const double* a, const double* b, std::size_t n, std::size_t w,
              double* out) {
  if (w >= kExactPair) {
    if (!exact_pair(kind, a, b, n, w, out)) return;
  } else {
    sweep(n - w + 1, out, PairF{a, b, w, kind});
    // Windows whose products would leave the doubles' range (or lose precision below it)
    // are summed exactly, as long windows are, each numerator rounded once at a scaled
    // exponent. Scaling the direct evaluation is not enough: at such magnitudes a window's
    // values differ by more than a double's precision (1e300 beside 1), and the two passes
    // lose the small ones that the result hangs on.
    if (extreme_magnitudes(a, n, true) || extreme_magnitudes(b, n, true)) {
      for (std::size_t k = 0; k + w <= n; ++k) {
        int e;
        if (window_scale(a + k, w, e) || window_scale(b + k, w, e)) limb_pair(kind, a + k, b + k, w, w, out + k);
      }
    }
  }
  // Windows holding an infinity follow the raw-moment formulas (correlation: NaN).
  NonFinite nf;
  for (std::size_t i = 0; i < n; ++i) {
    nf.see(a[i], idx(i));
    nf.see(b[i], idx(i));
    if (i + 1 < w) continue;
    const std::size_t k = i + 1 - w;
    if (!nf.any(idx(k))) continue;
    if (nf.has_nan(idx(k)) || kind == Kernel2::Correlation) {
      out[k] = kNaN;
    } else {
      out[k] = kind == Kernel2::Covariance ? direct_cov(a + k, b + k, w) : direct_reg(a + k, b + k, w);
    }
  }
}

}  // namespace tessivo::kernels::rolling::detail
