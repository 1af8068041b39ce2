// Sums and means of series of any precision and range on a grid where every partial sum
// is exact (AVX-512).
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Windows per chunk of the grid sums (their prefix sums restart at each chunk), and the
// values nc a chunk spans, which the grid's conditions are stated for.
constexpr std::size_t kChunk = 4096;
inline std::size_t chunk_values(std::size_t n, std::size_t w) { return std::min(n, kChunk + w - 1); }

// Sum or mean of every window of a series of any precision and range, exact and without
// integers. Every finite value is a multiple of 2^e0; with g = 2^G it splits exactly into
// q = x rounded to a multiple of g ((x + s) - s, s = 1.5 2^(52 + G)) and r = x - q, a
// multiple of 2^e0 with |r| <= g / 2. G is any with nc X <= 2^(52 + G) (nc the
// values of a chunk, X the largest |x|), and the series qualifies when nc g / 2 <=
// 2^(53 + e0): every sum of consecutive q of a chunk is then a multiple of g below
// 2^53 g, every sum of consecutive r a multiple of 2^e0 below 2^(53 + e0), both exact
// doubles whatever the order of addition. Prefix sums and their differences are exact,
// and each window sum T is A + B with A (the q) and B (the r) exact doubles: the sum is
// RN(A + B), rounded once. The mean, with |T| <= 2^(e0 + 102) and y = RN(1 / w):
// hi = RN(A + B) and lo = A + B - hi exactly (fast two-sum, A a multiple of ulp(B));
// q0 = RN(hi y), within 2.2 ulp(q0) of hi / w; r1 = hi - q0 w (one fma) and
// rem = r1 + lo = T - q0 w are exact (multiples of min(ulp(q0), 2^e0), below 2^53 of
// them); c = rem / w by one corrected reciprocal product, rem / w itself when that is a
// double, else within 2^-50.6 ulp(q0) of it; the mean is RN(q0 + c). T / w = q0 + rem / w
// either is a double or a midpoint between two (rem / w is then a multiple of
// ulp(q0) / 4 below 5 ulp(q0), a double, so q0 + c is T / w itself), or it lies at least
// min(2^e0, ulp(q0) / 4) / w from every midpoint, more than c's error: RN(q0 + c) =
// RN(T / w).
//
// One pass of the grid sums with the grid 2^G. With Scan, the pass also gathers what a
// scan would (the largest finite and smallest nonzero magnitude as bit patterns, and the
// positions of the NaN and infinities, in order), treating every value as possibly
// non-finite.
template <bool Scan>
TESSIVO_AVX512 void grid_pass(bool mean, const double* x, std::size_t n, std::size_t w, double* out, int G,
                              bool nf, std::uint64_t* amax = nullptr, std::uint64_t* amin = nullptr,
                              std::vector<idx>* pos = nullptr) {
  const std::size_t nc = chunk_values(n, w);
  thread_local std::vector<double> buf;
  const std::size_t stride = nc + 16;
  buf.resize(2 * stride);
  double* Pq = buf.data();
  double* Pr = Pq + stride;
  const __m512d s = _mm512_set1_pd(1.5 * pow2(52 + G)), dinf = _mm512_set1_pd(kInf);
  const __m512d vw = _mm512_set1_pd(double(w)), y = _mm512_set1_pd(1.0 / double(w));
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i infb = _mm512_set1_epi64(0x7ff0000000000000);
  __m512i mx = _mm512_setzero_si512(), mn = _mm512_set1_epi64(-1);
  const std::size_t m = n - w + 1;
  if constexpr (Scan) pos->clear();
  std::size_t seen = 0;  // values before it were scanned (chunks overlap by w - 1)
  for (std::size_t k0 = 0; k0 < m; k0 += kChunk) {
    const std::size_t mc = std::min(m - k0, kChunk), len = mc + w - 1;
    const double* xs = x + k0;
    Pq[0] = Pr[0] = 0.0;
    __m512d cq = _mm512_setzero_pd(), cr = cq;
    double* o = out + k0;
    std::size_t k = 0;
    for (std::size_t b = 0; b < len; b += kBlock) {
      const std::size_t e = std::min(len, b + kBlock);
      for (std::size_t i = b; i < e; i += 8) {
        const bool full = e - i >= 8;
        const __mmask8 t = full ? 0xff : __mmask8((1u << (e - i)) - 1);
        const __m512d v = load(xs + i, t, full);
        // the window ending at value i + kAheadOut
        if (i + kAheadOut >= w - 1 && i + kAheadOut - (w - 1) < mc) prefetch_w(o + i + kAheadOut - (w - 1));
        __mmask8 f;
        if constexpr (Scan) {
          _mm_prefetch(reinterpret_cast<const char*>(xs + i + kAhead), _MM_HINT_T0);
          const __m512i a = _mm512_and_si512(_mm512_castpd_si512(v), absm);
          f = _mm512_cmplt_epu64_mask(a, infb);
          mx = _mm512_mask_max_epu64(mx, f, mx, a);
          mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
          if (f != 0xff) [[unlikely]] {
            for (unsigned left = __mmask8(~f); left; left &= left - 1) {
              const std::size_t p = k0 + i + std::size_t(__builtin_ctz(left));
              if (p >= seen) pos->push_back(idx(p));
            }
          }
        } else {
          f = nf ? _mm512_cmp_pd_mask(_mm512_abs_pd(v), dinf, _CMP_LT_OQ) : __mmask8(0xff);
        }
        const __m512d q = _mm512_maskz_mov_pd(f, _mm512_sub_pd(_mm512_add_pd(v, s), s));
        const __m512d r = _mm512_maskz_sub_pd(f, v, q);
        _mm512_storeu_pd(Pq + i + 1, prefix8d(q, cq));
        _mm512_storeu_pd(Pr + i + 1, prefix8d(r, cr));
      }
      const std::size_t kend = windows_to(k, e, w, e == len ? mc : 0);
      for (; k < kend; k += 8) {
        const bool full = kend - k >= 8;
        const __mmask8 t = full ? 0xff : __mmask8((1u << (kend - k)) - 1);
        const __m512d A = _mm512_sub_pd(_mm512_loadu_pd(Pq + k + w), _mm512_loadu_pd(Pq + k));
        const __m512d B = _mm512_sub_pd(_mm512_loadu_pd(Pr + k + w), _mm512_loadu_pd(Pr + k));
        const __m512d hi = _mm512_add_pd(A, B);
        if (!mean) {
          store(o + k, t, full, hi);
          continue;
        }
        const __m512d lo = _mm512_sub_pd(B, _mm512_sub_pd(hi, A));
        const __m512d q0 = _mm512_mul_pd(hi, y);
        const __m512d rem = _mm512_add_pd(_mm512_fnmadd_pd(q0, vw, hi), lo);
        store(o + k, t, full, corrected(q0, rem, vw, y));
      }
    }
    seen = k0 + len;
  }
  if constexpr (Scan) {
    *amax = _mm512_reduce_max_epu64(mx);
    *amin = _mm512_reduce_min_epu64(mn) + 1;
  }
}

// Whether the grid 2^G serves a series of chunks of nc values (nc X <= 2^(52 + G) is
// checked apart), e0 bounding its lowest set bit from below.
inline bool grid_fits(int G, std::size_t nc, int e0) {
  return G + bit_length(nc) <= 54 + e0 && G <= e0 + 50 && e0 >= -800 && G <= 900;
}

TESSIVO_AVX512 bool grid_sums_avx512(bool mean, const double* x, std::size_t n, std::size_t w,
                                     double* out, std::uint64_t amax, std::uint64_t amin, bool nf) {
  double X;
  std::memcpy(&X, &amax, sizeof X);
  const std::size_t nc = chunk_values(n, w);
  const int G = std::ilogb(double(nc) * X) + 1 - 52;  // nc X <= 2^(52 + G)
  int e0 = int(amin >> 52) - 1075;
  if (!grid_fits(G, nc, e0)) {
    e0 = lowest_bit_avx512(x, n);
    if (!grid_fits(G, nc, e0)) return false;
  }
  grid_pass<false>(mean, x, n, w, out, G, nf);
  if (nf) nonfinite_windows(mean ? Ex::Mean : Ex::Sum, x, n, w, out);
  return true;
}

// The grid sums without a scan before them (series of either sign, such as returns, or of
// a wide span, such as lognormal values): the grid is taken from the largest magnitude of
// the first values, with room for values up to 64 times larger (of lognormal series with
// sigma 2 over 2500 days, 2.5% outgrow 32 times their first 128 values and 0.5% 64 times,
// and each one that does costs a second pass; more room makes the grid too coarse for some
// series' lowest bits), and the pass itself gathers the magnitudes; when they show the grid
// does not serve, the results are dropped (false).
TESSIVO_AVX512 bool grid_first(bool mean, const double* x, std::size_t n, std::size_t w, double* out) {
  const std::uint64_t first = finite_max(x, std::min(n, kGuess));
  if (first < (std::uint64_t(1) << 52)) return false;  // zeros or subnormal values only
  double X;
  std::memcpy(&X, &first, sizeof X);
  const std::size_t nc = chunk_values(n, w);
  const int G = std::ilogb(double(nc) * X) + 7 - 52;
  if (G > 900) return false;
  std::uint64_t amax, amin;
  thread_local std::vector<idx> pos;
  grid_pass<true>(mean, x, n, w, out, G, false, &amax, &amin, &pos);
  const bool nf = !pos.empty();
  if (amin == 0 || amin >= 0x7ff0000000000000 || (amin >> 52) == 0) return false;
  std::memcpy(&X, &amax, sizeof X);
  if (std::ilogb(double(nc) * X) + 1 - 52 > G || !grid_fits(G, nc, int(amin >> 52) - 1075)) return false;
  if (nf) nonfinite_windows(mean ? Ex::Mean : Ex::Sum, x, n, w, out, pos);
  return true;
}

#pragma GCC diagnostic pop
#endif

}  // namespace tessivo::kernels::rolling::detail
