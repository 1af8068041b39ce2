// Series too wide for 64-bit units as two exact integer parts: dispersion, zscore and the
// mean offsets by sums of 64-bit factors.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

// From RN(D) in out: var = RN(D) / w^2, std = sqrt(var), zscore = dz / sqrt(RN(D)); by
// vectors where they serve (the same IEEE operations).
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
TESSIVO_AVX512 void dispersion_finish_avx512(Ex mode, std::size_t m, double ww, const double* dz, double* out) {
  const __m512d vww = _mm512_set1_pd(ww);
  for (std::size_t k = 0; k < m; k += 8) {
    const __mmask8 t = m - k >= 8 ? 0xff : __mmask8((1u << (m - k)) - 1);
    const __m512d d = _mm512_maskz_loadu_pd(t, out + k);
    __m512d r;
    if (mode == Ex::Var) {
      r = _mm512_div_pd(d, vww);
    } else if (mode == Ex::Std) {
      r = _mm512_sqrt_pd(_mm512_div_pd(d, vww));
    } else {
      r = _mm512_div_pd(_mm512_maskz_loadu_pd(t, dz + k), _mm512_sqrt_pd(d));
    }
    _mm512_mask_storeu_pd(out + k, t, r);
  }
}
#pragma GCC diagnostic pop
#endif
void dispersion_finish(Ex mode, std::size_t m, double ww, const double* dz, double* out) {
#if defined(__x86_64__)
  if (kAvx512) return dispersion_finish_avx512(mode, m, ww, dz, out);
#endif
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = mode == Ex::Var ? out[k] / ww : mode == Ex::Std ? std::sqrt(out[k] / ww) : dz[k] / std::sqrt(out[k]);
  }
}


#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The parts of split_parts by vectors: the same operations, NaN and infinities as zeros.
TESSIVO_AVX512 void split_parts_avx512(const double* x, std::size_t n, double s, double su, double sv,
                                       std::int64_t* U, std::int64_t* V) {
  const __m512d vs = _mm512_set1_pd(s), vsu = _mm512_set1_pd(su), vsv = _mm512_set1_pd(sv);
  const __m512d dinf = _mm512_set1_pd(kInf);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512d v = _mm512_maskz_loadu_pd(t, x + i);
    const __mmask8 f = _mm512_cmp_pd_mask(_mm512_abs_pd(v), dinf, _CMP_LT_OQ);
    const __m512d q = _mm512_maskz_sub_pd(f, _mm512_add_pd(v, vs), vs);
    _mm512_mask_storeu_epi64(U + i, t, _mm512_cvttpd_epi64(_mm512_mul_pd(q, vsu)));
    _mm512_mask_storeu_epi64(V + i, t, _mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_maskz_sub_pd(f, v, q), vsv)));
  }
}
#pragma GCC diagnostic pop
#endif

bool split_parts(const double* x, std::size_t n, std::size_t w, SplitParts& p) {
  const Scan sc = scan(x, n);
  if (!(sc.amin <= sc.amax)) return false;  // no finite nonzero value
  const int emin = exponent_field(sc.amin), emax = exponent_field(sc.amax);
  if (emin == 0) return false;  // subnormal values
  const int hi = emax - 1022;    // every |x| < 2^hi
  int e0 = emin - 1075;
  const int lw = bit_length(w);
  auto fits = [&](int e) { return hi - e - 32 <= 50 && hi - e - 32 + lw <= 59; };
  if (!fits(e0)) {
    e0 = lowest_bit_normal(x, n);
    if (!fits(e0)) return false;
  }
  const int G = e0 + 32;
  if (e0 < -1000 || G > 970) return false;
  p.e0 = e0;
  p.nonfinite = sc.nonfinite;
  p.U.resize(n);
  p.V.resize(n);
  const double s = 1.5 * pow2(52 + G), su = pow2(-G), sv = pow2(-e0);
#if defined(__x86_64__)
  if (kAvx512) {
    split_parts_avx512(x, n, s, su, sv, p.U.data(), p.V.data());
    return true;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::isfinite(x[i]) ? x[i] : 0.0;
    const double q = (v + s) - s;
    p.U[i] = std::int64_t(q * su);
    p.V[i] = std::int64_t((v - q) * sv);
  }
  return true;
}

// Dispersion of series too wide for 64-bit units, exact. In units 2^e0 every finite value
// is x' = 2^32 u + v: u = x / 2^(e0 + 32) rounded to an integer ((x + s) - s), |u| <= 2^a
// with a <= 50, and v the rest, |v| <= 2^31, both exact. Then
// D = w S2 - S1^2 = 2^64 Duu + 2^33 Duv + Dvv, with Duu = w Suu - Su^2, Duv = w Suv - Su Sv
// and Dvv = w Svv - Sv^2 over the window's sums of u, v and their products. Each is carried
// from window to window by products of 64-bit factors (old value o, new value e, d = e - o,
// sums S before the step): Duu += d (w (e + o) - 2 Su - d), and Duv += du (w ev - Sv - dv)
// + dv (w ou - Su); with a + log2(w) < 59 every factor fits 64 bits and every D is below
// 2^118, exact modulo 2^128. D, below 2^182, is assembled in 192 bits and rounded once, as
// the other exact paths round it; zscore's w x_new - S1 = 2^32 (w eu - Su) + (w ev - Sv),
// and the mean offsets S1 - w x_first, likewise.
template <Ex mode>
bool split_dispersion(const double* x, std::size_t n, std::size_t w, double* out) {
  thread_local SplitParts p;
  if (!split_parts(x, n, w, p)) return false;
  const int e0 = p.e0;
  const std::int64_t* U = p.U.data();
  const std::int64_t* V = p.V.data();
  thread_local std::vector<double> zbuf;
  thread_local std::vector<limb> lbuf;  // RN(D)'s limbs, converted afterwards
  lbuf.resize(3 * n);
  limb* l0 = lbuf.data();
  limb* l1 = l0 + n;
  limb* l2 = l1 + n;
  double* dz = nullptr;
  if constexpr (mode == Ex::Zscore) {
    zbuf.resize(n);
    dz = zbuf.data();
  }
  const std::int64_t iw = std::int64_t(w);
  const std::size_t m = n - w + 1;
  if constexpr (mode == Ex::Offset) {
    // S1 - w x_first = 2^32 (Su - w u_first) + (Sv - w v_first), then / w
    const double dw = double(w);
    std::int64_t Su = 0, Sv = 0;
    for (std::size_t i = 0; i + 1 < w; ++i) {
      Su += U[i];
      Sv += V[i];
    }
    for (std::size_t k = 0; k < m; ++k) {
      Su += U[k + w - 1];
      Sv += V[k + w - 1];
      const __int128 T = (__int128(Su) - __int128(U[k]) * iw) * (__int128(1) << 32) + (__int128(Sv) - __int128(V[k]) * iw);
      const bool neg = T < 0;
      const double dev = u128_to_double(neg ? -u128(T) : u128(T), e0) / dw;
      out[k] = neg ? -dev : dev;
      Su -= U[k];
      Sv -= V[k];
    }
    if (p.nonfinite) nonfinite_windows(mode, x, n, w, out);
    return true;
  }
  std::int64_t Su = 0, Sv = 0;
  u128 Suu = 0, Svv = 0;
  __int128 Suv = 0;
  for (std::size_t i = 0; i < w; ++i) {
    Su += U[i];
    Sv += V[i];
    Suu += sq(U[i]);
    Svv += sq(V[i]);
    Suv += __int128(U[i]) * V[i];
  }
  u128 Duu = mulw(Suu, w) - u128(__int128(Su) * Su);
  u128 Dvv = mulw(Svv, w) - u128(__int128(Sv) * Sv);
  u128 Duv = mulw(u128(Suv), w) - u128(__int128(Su) * Sv);
  const double dw = double(w), ww = dw * dw;
  for (std::size_t k = 0;; ++k) {
    // D = 2^64 Duu + 2^33 Duv + Dvv, Duv sign-extended
    const limb vlo = limb(Duv), vhi = limb(Duv >> 64);
    const limb t0 = vlo << 33, t1 = (vhi << 33) | (vlo >> 31), t2 = limb(std::int64_t(vhi) >> 31);
    limb r1;
    unsigned char c = addc(0, limb(Dvv), t0, &l0[k]);
    c = addc(c, limb(Dvv >> 64), t1, &r1);
    limb r2 = t2 + c;
    c = addc(0, r1, limb(Duu), &l1[k]);
    l2[k] = r2 + limb(Duu >> 64) + c;
    if constexpr (mode == Ex::Zscore) {
      const std::size_t j = k + w - 1;
      const __int128 T = (__int128(U[j]) * iw - Su) * (__int128(1) << 32) + (__int128(V[j]) * iw - Sv);
      const bool neg = T < 0;
      const double dev = u128_to_double(neg ? -u128(T) : u128(T), e0);
      dz[k] = neg ? -dev : dev;
    }
    if (k + 1 == m) break;
    const std::int64_t eu = U[k + w], ou = U[k], ev = V[k + w], ov = V[k];
    const std::int64_t du = eu - ou, dv = ev - ov;
    Duu += u128(__int128(du) * (iw * (eu + ou) - 2 * Su - du));
    Dvv += u128(__int128(dv) * (iw * (ev + ov) - 2 * Sv - dv));
    Duv += u128(__int128(du) * (iw * ev - Sv - dv) + __int128(dv) * (iw * ou - Su));
    Su += du;
    Sv += dv;
  }
  u192_to_double_n(l2, l1, l0, m, 2 * e0, out);
  dispersion_finish(mode, m, ww, dz, out);
  if (p.nonfinite) nonfinite_windows(mode, x, n, w, out);
  return true;
}

bool split_dispersion(Ex mode, const double* x, std::size_t n, std::size_t w, double* out) {
  switch (mode) {
    case Ex::Var: return split_dispersion<Ex::Var>(x, n, w, out);
    case Ex::Std: return split_dispersion<Ex::Std>(x, n, w, out);
    case Ex::Zscore: return split_dispersion<Ex::Zscore>(x, n, w, out);
    case Ex::Offset: return split_dispersion<Ex::Offset>(x, n, w, out);
    default: return false;
  }
}

}  // namespace tessivo::kernels::rolling::detail
