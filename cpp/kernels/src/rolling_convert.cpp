// Many exact 128- and 192-bit magnitudes to correctly rounded doubles, eight at a time where
// AVX-512 serves (the same bits as the scalar conversions).
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

// Many 128-bit magnitudes (hi, lo) to doubles times 2^E, each exactly as u128_to_double.
#if defined(__x86_64__)
// (GCC 12 warns about its own undefined-register idiom in the AVX-512 headers.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Post: 0 the values, 1 divided by div, 2 the square roots of those quotients.
template <int Post>
[[gnu::always_inline]] inline double post_op(double v, double div) {
  if constexpr (Post == 0) {
    return v;
  } else if constexpr (Post == 1) {
    return v / div;
  } else {
    return std::sqrt(v / div);
  }
}

// Eight 128-bit magnitudes (h, l) normalised: their top 64 bits, the rest folded into the
// lowest as a sticky bit, converted to double (rounded once, as the whole value would be),
// and their leading zero counts in lz.
TESSIVO_AVX512 inline __m512d top64_pd(__m512i h, __m512i l, __m512i& lz) {
  const __m512i c64 = _mm512_set1_epi64(64), one = _mm512_set1_epi64(1);
  const __mmask8 hz = _mm512_cmpeq_epi64_mask(h, _mm512_setzero_si512());
  const __m512i lzh = _mm512_lzcnt_epi64(h), lzl = _mm512_lzcnt_epi64(l);
  // shifts by 64 give 0
  __m512i top = _mm512_or_si512(_mm512_sllv_epi64(h, lzh), _mm512_srlv_epi64(l, _mm512_sub_epi64(c64, lzh)));
  const __m512i rest = _mm512_sllv_epi64(l, lzh);
  top = _mm512_or_si512(top, _mm512_maskz_mov_epi64(_mm512_test_epi64_mask(rest, rest), one));
  top = _mm512_mask_mov_epi64(top, hz, _mm512_sllv_epi64(l, lzl));
  lz = _mm512_mask_add_epi64(lzh, hz, lzl, c64);
  return _mm512_cvtepu64_pd(top);
}

template <int Post>
TESSIVO_AVX512 void u128_to_double_avx512(
    const limb* hi, const limb* lo, std::size_t m, int E, double div, double* out) {
  const __m512d vdiv = _mm512_set1_pd(div), vrec = _mm512_set1_pd(1.0 / div);
  // values below 2^(E + 128), quotients above 2^(E - 2 log2(div)): far from both ends
  const bool recip = E + 130 <= 1020 && E - 2 * std::ilogb(div) >= -960;
  const __m512i kbase = _mm512_set1_epi64(64 + E);
  const __m512i kmin = _mm512_set1_epi64(-1022), kmax = _mm512_set1_epi64(1023);
  const __m512i bias = _mm512_set1_epi64(1023);
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m512i h = _mm512_loadu_si512(hi + k), l = _mm512_loadu_si512(lo + k);
    __m512i lz;
    const __m512d v = top64_pd(h, l, lz);
    const __m512i kk = _mm512_sub_epi64(kbase, lz);
    const __mmask8 ok = _mm512_cmpge_epi64_mask(kk, kmin) & _mm512_cmple_epi64_mask(kk, kmax);
    const __m512d p = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(kk, bias), 52));
    __m512d r = _mm512_mul_pd(v, p);
    if constexpr (Post >= 1) {
      if (recip) {
        // the quotient from the rounded reciprocal, one product and two fused steps:
        // correctly rounded (a faithful quotient corrected by its exact remainder times
        // the correctly rounded reciprocal) while nothing overflows or underflows
        const __m512d y = _mm512_mul_pd(r, vrec);
        r = _mm512_fmadd_pd(_mm512_fnmadd_pd(y, vdiv, r), vrec, y);
      } else {
        r = _mm512_div_pd(r, vdiv);
      }
    }
    if constexpr (Post == 2) r = _mm512_sqrt_pd(r);
    _mm512_storeu_pd(out + k, r);
    if (ok != 0xff) {
      for (int j = 0; j < 8; ++j) {
        if (!(ok >> j & 1)) {
          out[k + j] = post_op<Post>(u128_to_double((u128(hi[k + j]) << 64) | lo[k + j], E), div);
        }
      }
    }
  }
  for (; k < m; ++k) out[k] = post_op<Post>(u128_to_double((u128(hi[k]) << 64) | lo[k], E), div);
}
#pragma GCC diagnostic pop
#endif

template <int Post>
void u128_to_double_n(const limb* hi, const limb* lo, std::size_t m, int E, double* out, double div) {
#if defined(__x86_64__)
  if (kAvx512) return u128_to_double_avx512<Post>(hi, lo, m, E, div, out);
#endif
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = post_op<Post>(u128_to_double((u128(hi[k]) << 64) | lo[k], E), div);
  }
}

// Many 192-bit magnitudes (a2, a1, a0) to doubles times 2^E, each exactly as
// u192_to_double: those with a2 = 0 as the 128 bits (a1, a0), the others as (a2, a1) times
// 2^64 with a0 folded into the lowest bit (below the 64 bits kept, so a sticky bit as good).
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TESSIVO_AVX512 void u192_to_double_avx512(const limb* a2, const limb* a1, const limb* a0, std::size_t m,
                                          int E, double* out) {
  const __m512i c64 = _mm512_set1_epi64(64), one = _mm512_set1_epi64(1);
  const __m512i kmin = _mm512_set1_epi64(-1022), kmax = _mm512_set1_epi64(1023);
  const __m512i bias = _mm512_set1_epi64(1023), kbase = _mm512_set1_epi64(64 + E);
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m512i x2 = _mm512_loadu_si512(a2 + k), x1 = _mm512_loadu_si512(a1 + k);
    const __m512i x0 = _mm512_loadu_si512(a0 + k);
    const __mmask8 wide = _mm512_test_epi64_mask(x2, x2);
    const __m512i h = _mm512_mask_mov_epi64(x1, wide, x2);
    const __m512i l = _mm512_mask_mov_epi64(x0, wide,
                                            _mm512_or_si512(x1, _mm512_maskz_mov_epi64(_mm512_test_epi64_mask(x0, x0), one)));
    __m512i lz;
    const __m512d v = top64_pd(h, l, lz);
    const __m512i kk = _mm512_sub_epi64(_mm512_mask_add_epi64(kbase, wide, kbase, c64), lz);
    const __mmask8 ok = _mm512_cmpge_epi64_mask(kk, kmin) & _mm512_cmple_epi64_mask(kk, kmax);
    const __m512d p = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(kk, bias), 52));
    _mm512_storeu_pd(out + k, _mm512_mul_pd(v, p));
    if (ok != 0xff) {
      for (int j = 0; j < 8; ++j) {
        if (!(ok >> j & 1)) out[k + j] = u192_to_double(a2[k + j], a1[k + j], a0[k + j], E);
      }
    }
  }
  for (; k < m; ++k) out[k] = u192_to_double(a2[k], a1[k], a0[k], E);
}
#pragma GCC diagnostic pop
#endif

void u192_to_double_n(const limb* a2, const limb* a1, const limb* a0, std::size_t m, int E, double* out) {
#if defined(__x86_64__)
  if (kAvx512) return u192_to_double_avx512(a2, a1, a0, m, E, out);
#endif
  for (std::size_t k = 0; k < m; ++k) out[k] = u192_to_double(a2[k], a1[k], a0[k], E);
}

template void u128_to_double_n<0>(const limb*, const limb*, std::size_t, int, double*, double);
template void u128_to_double_n<1>(const limb*, const limb*, std::size_t, int, double*, double);
template void u128_to_double_n<2>(const limb*, const limb*, std::size_t, int, double*, double);

}  // namespace tessivo::kernels::rolling::detail
