// Exact running sums, narrow series. Most series (prices, volumes) have every finite
// value an integer multiple of 2^e0 below 2^(e0 + 62): each value then converts once,
// exactly, to a 64-bit integer, shifted by a constant c of the series to centre them
// (|u| <= H). All window sums then live in registers: the value sum in 64 bits (w H <
// 2^63), the sums of squares and products and the dispersion numerators in 128 bits
// (below w^2 H^2 < 2^126, so they can be formed modulo 2^128). The numerators do not
// depend on c, and every conversion rounds correctly, so the results equal those of
// the general limbs bit for bit.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

// u[i] = x[i] * scale - c, exact (an integer below 2^62); 0 for NaN and infinities.
template <bool Checked>
[[gnu::always_inline]] inline void to_fixed_body(const double* x, std::size_t n, double scale,
                                                 std::int64_t c, std::int64_t* u) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] * scale;
    if constexpr (Checked) {
      u[i] = std::fabs(v) <= DBL_MAX ? std::int64_t(v) - c : 0;
    } else {
      u[i] = std::int64_t(v) - c;
    }
  }
}

#if defined(__x86_64__)
template <bool Checked>
TESSIVO_AVX512 void to_fixed_avx512(const double* x, std::size_t n,
                                                                 double scale, std::int64_t c,
                                                                 std::int64_t* u) {
  to_fixed_body<Checked>(x, n, scale, c, u);
}
#endif
template <bool Checked>
void to_fixed_base(const double* x, std::size_t n, double scale, std::int64_t c, std::int64_t* u) {
  to_fixed_body<Checked>(x, n, scale, c, u);
}

void to_fixed(bool checked, const double* x, std::size_t n, double scale, std::int64_t c,
              std::int64_t* u) {
#if defined(__x86_64__)
  if (kAvx512) {
    return checked ? to_fixed_avx512<true>(x, n, scale, c, u) : to_fixed_avx512<false>(x, n, scale, c, u);
  }
#endif
  checked ? to_fixed_base<true>(x, n, scale, c, u) : to_fixed_base<false>(x, n, scale, c, u);
}

bool narrow(const double* x, std::size_t n, std::size_t w, Narrow& s) {
  const Scan sc = scan(x, n);
  s.nonfinite = sc.nonfinite;
  s.u.resize(n);
  std::int64_t* u = s.u.data();
  if (!(sc.amin <= sc.amax)) {  // no finite nonzero value
    s.e0 = 0;
    s.c = 0;
    s.vmax = 0;
    s.H = 0;
    s.tight = true;
    std::fill_n(u, n, 0);
    return true;
  }
  const int emin = exponent_field(sc.amin), emax = exponent_field(sc.amax);
  if (emin == 0) return false;  // subnormal values
  const int hi = emax - 1022;    // every |x| < 2^hi
  int lo = emin - 1075;          // every x a multiple of 2^lo
  if (hi - lo > 62) {
    lo = hi <= 62 && all_integers(x, n) ? 0 : lowest_bit_normal(x, n, hi - 63);
    if (hi - lo > 62) return false;
  }
  if (lo < -1022) return false;
  s.e0 = lo;
  const double scale = pow2(-lo);
  // exact: x / 2^e0 is an integer below 2^62
  const std::int64_t vmin = std::int64_t(sc.xmin * scale), vmax = std::int64_t(sc.xmax * scale);
  const std::int64_t c = vmin + std::int64_t((std::uint64_t(vmax) - std::uint64_t(vmin)) / 2);
  const std::uint64_t H = std::max(std::uint64_t(vmax - c), std::uint64_t(c - vmin));
  s.tight = u128(H) * w < (u128(1) << 63);
  s.H = H;
  s.c = c;
  s.vmax = std::max(vmax < 0 ? std::uint64_t(-vmax) : std::uint64_t(vmax),
                    vmin < 0 ? std::uint64_t(-vmin) : std::uint64_t(vmin));
  to_fixed(sc.nonfinite, x, n, scale, c, u);
  return true;
}

// The window sum T = a + b (a, b exact) times scale, or T / w correctly rounded:
// hi + lo = T exactly (two-sum), q = hi / w, the remainder hi - q w formed exactly
// (w < 2^26, so q w splits into two exact products) plus lo, and one correction
// q + rem / w. T / w (T an integer) lies either on a rounding midpoint (rem / w is
// then exact) or at least half an ulp of q over w away from one, far beyond the
// correction's own error of about 2^-53 ulp of q.
template <bool Mean, class V>
[[gnu::always_inline]] inline V finish_sum(const V& a, const V& b, double dw, double scale) {
  const V hi = a + b;
  if constexpr (!Mean) {
    return hi * scale;
  } else {
    const V bb = hi - a;
    const V lo = (a - (hi - bb)) + (b - bb);
    const V q = hi / dw;
    const V p = q * dw;
    const V t = q * 134217729.0;  // Veltkamp split of q into 26 + 27 bits
    const V qh = t - (t - q);
    const V ql = q - qh;
    const V pe = (qh * dw - p) + ql * dw;
    const V rem = ((hi - p) - pe) + lo;
    return (q + rem / dw) * scale;
  }
}

// Window sums T = s + w c (|T| < 2^73) as doubles: T = y 2^23 + r with |y| < 2^51 and
// 0 <= r < 2^24 both exact doubles, so one addition rounds T correctly; scaling by
// 2^e0 is exact (checked by the caller). 16 windows per step from prefix sums; the
// integer to double conversions by the exponent-bias trick.
template <bool Mean>
[[gnu::always_inline]] inline void fixed_sums_body(const std::int64_t* P, std::size_t m, std::size_t w,
                                                   std::int64_t Wh, std::int64_t Wl, double scale,
                                                   double* out) {
  const double dw = double(w);
  // bias 2^63 (as unsigned) so that the shift is logical; 2^63 >> 23 = 2^40
  const std::int64_t yoff = Wh - (std::int64_t(1) << 40);
  const std::int64_t magic_i = 0x4338000000000000;  // bits of 1.5 * 2^52
  const double magic = 6755399441055744.0;
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const v8i a = *reinterpret_cast<const v8iu*>(P + k + w);
    const v8i b = *reinterpret_cast<const v8iu*>(P + k);
    using v8ul = std::uint64_t __attribute__((vector_size(64)));
    const v8ul s = v8ul(a - b) + (std::uint64_t(1) << 63);
    const v8i y = v8i(s >> 23) + yoff;
    const v8i r = v8i(s & ((std::uint64_t(1) << 23) - 1)) + Wl;
    const v8 yd = v8(y + magic_i) - magic;
    const v8 rd = v8(r + magic_i) - magic;
    *reinterpret_cast<v8u*>(out + k) = finish_sum<Mean>(yd * 8388608.0, rd, dw, scale);
  }
  for (; k < m; ++k) {
    const std::uint64_t s = std::uint64_t(P[k + w] - P[k]) + (std::uint64_t(1) << 63);
    const std::int64_t y = std::int64_t(s >> 23) + yoff;
    const std::int64_t r = std::int64_t(s & ((std::uint64_t(1) << 23) - 1)) + Wl;
    out[k] = finish_sum<Mean>(double(y) * 8388608.0, double(r), dw, scale);
  }
}

#if defined(__x86_64__)
template <bool Mean>
TESSIVO_AVX512 void fixed_sums_avx512(const std::int64_t* P, std::size_t m, std::size_t w,
                                                          std::int64_t Wh, std::int64_t Wl, double scale,
                                                          double* out) {
  fixed_sums_body<Mean>(P, m, w, Wh, Wl, scale, out);
}
template <bool Mean>
__attribute__((target("avx2"))) void fixed_sums_avx2(const std::int64_t* P, std::size_t m, std::size_t w,
                                                     std::int64_t Wh, std::int64_t Wl, double scale,
                                                     double* out) {
  fixed_sums_body<Mean>(P, m, w, Wh, Wl, scale, out);
}
#endif
template <bool Mean>
void fixed_sums_base(const std::int64_t* P, std::size_t m, std::size_t w, std::int64_t Wh,
                     std::int64_t Wl, double scale, double* out) {
  fixed_sums_body<Mean>(P, m, w, Wh, Wl, scale, out);
}

// Sum or mean of narrow windows; false when T or its scaling leaves the fast range.
bool narrow_plain(bool mean, const Narrow& s, std::size_t n, std::size_t w, double* out) {
  if (!s.tight || u128(s.vmax) * w >= (u128(1) << 73) || s.e0 + 74 > 1023) return false;
  // the mean's exact remainder needs w < 2^26, and its scaling no subnormal results
  if (mean && (w >= (std::size_t(1) << 26) || s.e0 < -1022 + 60)) return false;
  thread_local std::vector<std::int64_t> P;
  P.resize(n + 1);
  std::uint64_t acc = 0;  // prefix sums modulo 2^64: window differences are exact
  P[0] = 0;
  const std::int64_t* u = s.u.data();
  for (std::size_t i = 0; i < n; ++i) P[i + 1] = std::int64_t(acc += std::uint64_t(u[i]));
  const __int128 wc = __int128(s.c) * std::int64_t(w);
  const std::int64_t Wh = std::int64_t(wc >> 23), Wl = std::int64_t(wc & ((1 << 23) - 1));
  const double scale = pow2(s.e0);
  const std::size_t m = n - w + 1;
#if defined(__x86_64__)
  if (kAvx512) {
    mean ? fixed_sums_avx512<true>(P.data(), m, w, Wh, Wl, scale, out)
         : fixed_sums_avx512<false>(P.data(), m, w, Wh, Wl, scale, out);
    return true;
  }
  if (kAvx2) {
    mean ? fixed_sums_avx2<true>(P.data(), m, w, Wh, Wl, scale, out)
         : fixed_sums_avx2<false>(P.data(), m, w, Wh, Wl, scale, out);
    return true;
  }
#endif
  mean ? fixed_sums_base<true>(P.data(), m, w, Wh, Wl, scale, out)
       : fixed_sums_base<false>(P.data(), m, w, Wh, Wl, scale, out);
  return true;
}

// Narrow series whose centred sums need more than the tight bounds (w H >= 2^63): the
// value sum in 128 bits, the sum of squares and the numerators in 192 (w^2 H^2 < 2^140).
template <Ex mode>
void narrow_sums(const Narrow& s, std::size_t n, std::size_t w, double* out) {
  constexpr bool second = mode >= Ex::Var;
  const std::int64_t* u = s.u.data();
  const int e0 = s.e0;
  const double dw = double(w), ww = dw * dw;
  const __int128 wc = __int128(s.c) * std::int64_t(w);
  __int128 s1 = 0;
  limb q0 = 0, q1 = 0, q2 = 0;  // sum of squares
  auto add2 = [&](std::int64_t v) {
    const u128 t = sq(v);
    unsigned char c = addc(0, q0, limb(t), &q0);
    c = addc(c, q1, limb(t >> 64), &q1);
    q2 += c;
  };
  auto sub2 = [&](std::int64_t v) {
    const u128 t = sq(v);
    unsigned char c = subb(0, q0, limb(t), &q0);
    c = subb(c, q1, limb(t >> 64), &q1);
    q2 -= c;
  };
  for (std::size_t i = 0; i + 1 < w; ++i) {
    s1 += u[i];
    if constexpr (second) add2(u[i]);
  }
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0; k < m; ++k) {
    const std::int64_t un = u[k + w - 1], uo = u[k];
    s1 += un;
    if constexpr (second) add2(un);
    if constexpr (!second) {
      const __int128 T = s1 + wc;
      const bool neg = T < 0;
      const u128 mag = neg ? -u128(T) : u128(T);
      double r;
      if constexpr (mode == Ex::Mean) {
        const limb a[2] = {limb(mag), limb(mag >> 64)};
        r = div_to_double(a, 2, w, e0);
      } else {
        r = u128_to_double(mag, e0);
      }
      out[k] = neg ? -r : r;
    } else {
      // D = w q - |s1|^2 over 192 bits
      const u128 a = s1 < 0 ? -u128(s1) : u128(s1);
      const limb a0 = limb(a), a1 = limb(a >> 64);
      const u128 p00 = u128(a0) * a0, p01 = u128(a0) * a1;
      limb r0 = limb(p00), r1, r2;
      unsigned char c = addc(0, limb(p00 >> 64), limb(p01 << 1), &r1);
      r2 = limb(p01 >> 63) + a1 * a1 + c;
      const u128 w0 = u128(q0) * w, w1 = u128(q1) * w;
      limb t0 = limb(w0), t1, t2;
      c = addc(0, limb(w0 >> 64), limb(w1), &t1);
      t2 = limb(w1 >> 64) + q2 * w + c;
      c = subb(0, t0, r0, &t0);
      c = subb(c, t1, r1, &t1);
      t2 = t2 - r2 - c;
      const double dd = u192_to_double(t2, t1, t0, 2 * e0), var = dd / ww;
      if constexpr (mode == Ex::Var) {
        out[k] = var;
      } else if constexpr (mode == Ex::Std) {
        out[k] = std::sqrt(var);
      } else {
        const __int128 T = __int128(un) * std::int64_t(w) - s1;
        const bool tn = T < 0;
        const double dev = u128_to_double(tn ? -u128(T) : u128(T), e0);
        out[k] = (tn ? -dev : dev) / std::sqrt(dd);
      }
    }
    s1 -= uo;
    if constexpr (second) sub2(uo);
  }
}

// Dispersion numerators D = w S2 - S1^2 of every window (and for zscore |w u_new - S1| <
// 2 w H < 2^64 with its sign), in one sliding pass with the sums in registers: the first
// from the sums, each next from the previous one (exact integers, so the same values):
// with d = u_new - u_old, D' = D + d (w (u_new + u_old) - 2 S1 - d), one product per step
// and no sum of squares to carry. The factor is below 4 w H + 2 H, in 64 bits when Narrow64 (checked by the
// caller), in 128 otherwise; D stays exact modulo 2^128.
template <bool Z, bool Narrow64>
[[gnu::noinline]] void narrow_numerators(const std::int64_t* u, std::size_t n, std::size_t w,
                                              limb* dh, limb* dl, limb* tm, limb* ts) {
  using F = std::conditional_t<Narrow64, std::int64_t, __int128>;
  const std::int64_t iw = std::int64_t(w);
  std::int64_t s1 = 0;
  u128 s2 = 0;
  for (std::size_t i = 0; i < w; ++i) {
    s1 += u[i];
    s2 += sq(u[i]);
  }
  u128 D = mulw(s2, w) - u128(__int128(s1) * s1);
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0;; ++k) {
    dh[k] = limb(D >> 64);
    dl[k] = limb(D);
    if constexpr (Z) {
      const __int128 T = __int128(u[k + w - 1]) * iw - s1;
      const bool neg = T < 0;
      tm[k] = neg ? -limb(T) : limb(T);
      ts[k] = limb(neg) << 63;
    }
    if (k + 1 == m) break;
    const std::int64_t a = u[k + w], b = u[k], d = a - b;
    const F f = F(iw) * (a + b) - 2 * F(s1) - d;
    D += u128(__int128(d) * f);
    s1 += d;
  }
}

// z = +-RN(tm) 2^e0 / sqrt(RN(D) 2^(2 e0)), the second factor already in out.
[[gnu::always_inline]] inline void zscore_body(const limb* tm, const limb* ts, std::size_t m,
                                               double scale, double* out) {
  for (std::size_t k = 0; k < m; ++k) {
    const double q = double(tm[k]) * scale;
    std::uint64_t b;
    std::memcpy(&b, &q, sizeof b);
    b ^= ts[k];
    double sd;
    std::memcpy(&sd, &b, sizeof sd);
    out[k] = sd / std::sqrt(out[k]);
  }
}
#if defined(__x86_64__)
TESSIVO_AVX512 void zscore_avx512(const limb* tm, const limb* ts, std::size_t m,
                                                                double scale, double* out) {
  zscore_body(tm, ts, m, scale, out);
}
#endif
void zscore_base(const limb* tm, const limb* ts, std::size_t m, double scale, double* out) {
  zscore_body(tm, ts, m, scale, out);
}

void narrow_dispersion(Ex mode, const Narrow& s, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  thread_local std::vector<limb> buf;
  const bool z = mode == Ex::Zscore;
  buf.resize((z ? 4 : 2) * m);
  limb* dh = buf.data();
  limb* dl = dh + m;
  limb* tm = z ? dl + m : nullptr;
  limb* ts = z ? tm + m : nullptr;
  const bool f64 = u128(s.H) * (4 * u128(w) + 2) < (u128(1) << 63);
  if (z) {
    f64 ? narrow_numerators<true, true>(s.u.data(), n, w, dh, dl, tm, ts)
        : narrow_numerators<true, false>(s.u.data(), n, w, dh, dl, tm, ts);
  } else {
    f64 ? narrow_numerators<false, true>(s.u.data(), n, w, dh, dl, tm, ts)
        : narrow_numerators<false, false>(s.u.data(), n, w, dh, dl, tm, ts);
  }
  const double dw = double(w), ww = dw * dw;
  if (mode == Ex::Var) return u128_to_double_n<1>(dh, dl, m, 2 * s.e0, out, ww);
  if (mode == Ex::Std) return u128_to_double_n<2>(dh, dl, m, 2 * s.e0, out, ww);
  // zscore
  u128_to_double_n(dh, dl, m, 2 * s.e0, out);
  // RN(tm) 2^e0 is exact: 2^e0 <= it < 2^(e0 + 64) <= 2^1023 (checked by the caller)
  const double scale = pow2(s.e0);
#if defined(__x86_64__)
  if (kAvx512) return zscore_avx512(tm, ts, m, scale, out);
#endif
  zscore_base(tm, ts, m, scale, out);
}

// (S1 - w u_first) / w of every window: the mean's offset from the first value.
void narrow_offset(const Narrow& s, std::size_t n, std::size_t w, double* out) {
  const std::int64_t* u = s.u.data();
  const double dw = double(w);
  __int128 s1 = 0;
  for (std::size_t i = 0; i + 1 < w; ++i) s1 += u[i];
  const std::size_t m = n - w + 1;
  for (std::size_t k = 0; k < m; ++k) {
    s1 += u[k + w - 1];
    const __int128 T = s1 - __int128(u[k]) * std::int64_t(w);
    const bool neg = T < 0;
    const double v = u128_to_double(neg ? -u128(T) : u128(T), s.e0) / dw;
    out[k] = neg ? -v : v;
    s1 -= u[k];
  }
}

bool exact_narrow(Ex mode, const double* x, std::size_t n, std::size_t w, double* out) {
  thread_local Narrow s;
  if (!narrow(x, n, w, s)) return false;
  switch (mode) {
    case Ex::Sum:
    case Ex::Mean:
      if (!narrow_plain(mode == Ex::Mean, s, n, w, out)) {
        mode == Ex::Mean ? narrow_sums<Ex::Mean>(s, n, w, out) : narrow_sums<Ex::Sum>(s, n, w, out);
      }
      break;
    case Ex::Var:
      s.tight ? narrow_dispersion(mode, s, n, w, out) : narrow_sums<Ex::Var>(s, n, w, out);
      break;
    case Ex::Std:
      s.tight ? narrow_dispersion(mode, s, n, w, out) : narrow_sums<Ex::Std>(s, n, w, out);
      break;
    case Ex::Zscore:
      s.tight && s.e0 + 64 <= 1023 ? narrow_dispersion(mode, s, n, w, out)
                                   : narrow_sums<Ex::Zscore>(s, n, w, out);
      break;
    case Ex::Offset: narrow_offset(s, n, w, out); break;
  }
  if (s.nonfinite) nonfinite_windows(mode, x, n, w, out);
  return true;
}

}  // namespace tessivo::kernels::rolling::detail
