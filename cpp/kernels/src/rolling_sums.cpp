// Sums and means of every window through 64-bit prefix sums (AVX-512).
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The windows [k, kend) of the 64-bit sums (see split_sums_avx512), in a function of their own:
// the loop keeps its state in registers however its caller splits the windows (a test added
// inside it cost 10-40% in spills).
struct Win {
  const std::int64_t* Ph;
  const std::int64_t* Pl;
  double* out;
  std::size_t w;
  bool small, divide, split, big;
  __m512d vw, vinv, qbig, two32;
  __m512i low, wch, wcl;
  __m512d oscale;
};

TESSIVO_AVX512 __attribute__((noinline)) void windows64(const Win& c, std::size_t k, std::size_t kend) {
  // copies: the result stores could otherwise alias the vectors held in c
  const std::int64_t* const Ph = c.Ph;
  const std::int64_t* const Pl = c.Pl;
  double* const out = c.out;
  const std::size_t w = c.w;
  const bool small = c.small, divide = c.divide, split = c.split, big = c.big;
  const __m512d vw = c.vw, vinv = c.vinv, qbig = c.qbig, two32 = c.two32, oscale = c.oscale;
  const __m512i low = c.low, wch = c.wch, wcl = c.wcl;
  for (; k < kend; k += 8) {
    const bool full = kend - k >= 8;
    const __mmask8 t = full ? 0xff : __mmask8((1u << (kend - k)) - 1);
    __m512i H = _mm512_sub_epi64(_mm512_loadu_si512(Ph + k + w), _mm512_loadu_si512(Ph + k)), L;
    if (small) {
      // T exact: the remainder as below with s's rounding error zero
      const __m512d s = _mm512_cvtepi64_pd(H);
      if (!divide) {
        store(out + k, t, full, _mm512_mul_pd(s, oscale));
        continue;
      }
      const __m512d q = _mm512_mul_pd(s, vinv);
      store(out + k, t, full, _mm512_mul_pd(corrected(q, _mm512_fnmadd_pd(q, vw, s), vw, vinv), oscale));
      continue;
    }
    if (split) {
      L = _mm512_sub_epi64(_mm512_loadu_si512(Pl + k + w), _mm512_loadu_si512(Pl + k));
    } else {
      L = _mm512_add_epi64(_mm512_and_si512(H, low), wcl);
      H = _mm512_add_epi64(_mm512_srai_epi64(H, 32), wch);
    }
    const __m512d a = _mm512_mul_pd(_mm512_cvtepi64_pd(H), two32), bl = _mm512_cvtepi64_pd(L);
    const __m512d s = _mm512_add_pd(a, bl);
    if (!divide) {
      store(out + k, t, full, _mm512_mul_pd(s, oscale));
      continue;
    }
    const __m512d q = _mm512_mul_pd(s, vinv);
    // rem = T - q wo, exact: as (a - q wo) + b when every |q| >= w 2^34 (a - q wo is then a
    // multiple of ulp(q) below 2^53 of them), otherwise through the rounding error of s
    __m512d rem;
    if (big || (_mm512_cmp_pd_mask(_mm512_abs_pd(q), qbig, _CMP_GE_OQ) & t) == t) {
      rem = _mm512_add_pd(_mm512_fnmadd_pd(q, vw, a), bl);
    } else {
      const __m512d bb = _mm512_sub_pd(s, a);
      const __m512d ee = _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(bl, bb));
      rem = _mm512_add_pd(_mm512_fnmadd_pd(q, vw, s), ee);
    }
    store(out + k, t, full, _mm512_mul_pd(corrected(q, rem, vw, vinv), oscale));
  }
}

// Bounds for a long positive series from its first kGuess values (NaN among them ignored),
// widened 2^gap times either way; false when those values do not allow a guess. Values of a
// narrow span are counted in units of the lower bound's last bit, with room for the bounds'
// exponents to lie 9 apart (53 + 9 bits of units fit the sums), or less where that keeps the
// sums centred in one 64-bit sum (two cost more than the room saves); wider ones may be
// whole numbers.
TESSIVO_AVX512 bool guessed_bounds(const double* x, std::size_t w, double& lmin, double& lmax) {
  __m512d xmin = _mm512_set1_pd(kInf), xmax = _mm512_setzero_pd();
  for (std::size_t i = 0; i < kGuess; i += 8) {
    const __m512d v = _mm512_loadu_pd(x + i);
    xmin = _mm512_min_pd(v, xmin);  // a NaN v leaves the bound as it was
    xmax = _mm512_max_pd(v, xmax);
  }
  const double lo = _mm512_reduce_min_pd(xmin), hi = _mm512_reduce_max_pd(xmax);
  if (!(lo > 0 && lo <= hi && hi < kInf)) return false;
  const int e1 = std::ilogb(lo), e2 = std::ilogb(hi);
  int gap = 4;
  if (e2 - e1 <= 3) {
    gap = (9 - (e2 - e1)) / 2;
    for (int g = gap; g >= 3; --g) {
      const int unit = e1 - g - 52;
      if (unit < -1022 + 60) break;
      const std::uint64_t a = std::uint64_t(std::ldexp(lo, -g - unit));
      const std::uint64_t d = std::uint64_t(std::ldexp(hi, g - unit)) - a;
      if (u128(d - d / 2) * w < (u128(1) << 63)) {
        gap = g;
        break;
      }
    }
  }
  if (e1 - gap < -1022 || e2 + gap > 1023) return false;
  lmin = std::ldexp(lo, -gap), lmax = std::ldexp(hi, gap);
  return true;
}

// Sum or mean of every window of a series whose finite values are multiples of 2^e0
// below 2^(e0 + 62), without centring: each u = x / 2^e0 splits into h = u >> 32 and
// l = u mod 2^32, whose window sums (|H| < w 2^30, 0 <= L < w 2^32) come from 64-bit
// prefix sums taken modulo 2^64 and are exact doubles for w < 2^21; T = H 2^32 + L is
// then rounded once by one addition (series whose range allows: one prefix sum of
// centred values, split likewise; series with w max |u| < 2^53: one prefix sum of u,
// whose window differences T are exact doubles). The mean is (T / wo) 2^-z, wo = w / 2^z odd, by
// multiplications with 1/wo: q ~ T / wo, the remainder rem = T - q wo formed exactly,
// c = rem / wo by one corrected reciprocal product (exact whenever rem / wo is a
// double, within 2^-50 ulp(q) otherwise), and q + c rounded once. That rounds like the
// exact quotient: it is either a rounding midpoint (then q + c equals it, |c| being a
// few half ulps of q) or at least min(1, ulp(q) / 2) / wo away from one, far beyond
// the error. AVX-512 only; elsewhere the centred sums serve.
TESSIVO_AVX512 bool split_sums_avx512(bool mean, const double* x, std::size_t n, std::size_t w,
                                      double* out) {
  if (w >= (std::size_t(1) << 21)) return false;
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i infb = _mm512_set1_epi64(0x7ff0000000000000);
  // The least and greatest value (-inf and +inf while unknown: the bounds then come from
  // the magnitudes), the largest and smallest nonzero magnitude as bit patterns, and
  // whether a NaN or an infinity is there.
  double lmin = -kInf, lmax = kInf;
  std::uint64_t amax = 0, amin = 0;
  bool nonfinite = false, known = false;
  const std::size_t h = std::min<std::size_t>(n, 8);
  const __mmask8 th = __mmask8((1u << h) - 1);
  const __m512d head = _mm512_maskz_loadu_pd(th, x);
  const __mmask8 pos = _mm512_mask_cmp_pd_mask(th, head, _mm512_setzero_pd(), _CMP_GT_OQ);
  // First values of either sign (returns), or spanning more than 56 bits from the lowest
  // set bit to the top (lognormal values): the series most likely is too wide for 64-bit
  // units, and goes to the grid sums without a scan.
  bool wide = pos && _mm512_mask_cmp_pd_mask(th, head, _mm512_setzero_pd(), _CMP_LT_OQ);
  if (!wide) {
    const __m512i a = _mm512_and_si512(_mm512_castpd_si512(head), absm);
    const std::uint64_t top = _mm512_mask_reduce_max_epu64(_mm512_cmplt_epu64_mask(a, infb), a);
    wide = top >= (std::uint64_t(1) << 52) && int(top >> 52) - 1022 - lowest_bit_avx512(x, h) > 56;
  }
  if (wide && grid_first(mean, x, n, w, out)) return true;
  // positions of the NaN and infinities, noted by the scans below (memory-bound, so the
  // test costs them nothing) or by a pass on guessed bounds, in order
  thread_local std::vector<idx> nfpos;
  // A long series whose first values are positive (prices, volumes) is first summed on
  // bounds guessed from its first values, widened 2^gap times either way, without a scan:
  // a scan reads the series from memory on its own, where the pass, fetching ahead,
  // overlaps that read with its arithmetic. The pass checks every value against the bounds
  // before any window it reaches; a value outside them (or not a whole number in the
  // whole-number pass, or bounds leading elsewhere than the 64-bit sums) ends the attempt,
  // and the series is scanned and summed again. The results do not depend on the bounds.
  bool guess = pos == th && n > kGuess;
  for (;;) {
    nfpos.clear();
    lmin = -kInf, lmax = kInf, known = nonfinite = false;
    if (guess) guess = known = guessed_bounds(x, w, lmin, lmax);
    if (guess) {
      std::memcpy(&amin, &lmin, sizeof amin);
      std::memcpy(&amax, &lmax, sizeof amax);
    }
    // A series whose first values are positive is scanned for its least and greatest value
    // and a running sum, which turns NaN or infinite when some value is (or when the sum
    // overflows): when the least is positive and the sum finite, they are the extreme
    // magnitudes too.
    if (pos == th && !guess) {
      __m512d xmin = _mm512_set1_pd(kInf), xmax = _mm512_setzero_pd(), sum = _mm512_setzero_pd();
      __m512d xmin2 = xmin, xmax2 = xmax, sum2 = sum;
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16) {
        const __m512d v = _mm512_loadu_pd(x + i), v2 = _mm512_loadu_pd(x + i + 8);
        _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead + 8), _MM_HINT_T0);
        xmin = _mm512_min_pd(v, xmin);
        xmin2 = _mm512_min_pd(v2, xmin2);
        xmax = _mm512_max_pd(v, xmax);
        xmax2 = _mm512_max_pd(v2, xmax2);
        sum = _mm512_add_pd(sum, v);
        sum2 = _mm512_add_pd(sum2, v2);
        const unsigned nf = _mm512_fpclass_pd_mask(v, 0x99) | unsigned(_mm512_fpclass_pd_mask(v2, 0x99)) << 8;
        for (unsigned left = nf; left; left &= left - 1) nfpos.push_back(idx(i + std::size_t(__builtin_ctz(left))));
      }
      for (; i < n; i += 8) {
        const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
        const __m512d v = _mm512_maskz_loadu_pd(t, x + i);
        xmin = _mm512_mask_min_pd(xmin, t, v, xmin);
        xmax = _mm512_mask_max_pd(xmax, t, v, xmax);
        sum = _mm512_add_pd(sum, v);
        for (unsigned left = _mm512_fpclass_pd_mask(v, 0x99); left; left &= left - 1) {
          nfpos.push_back(idx(i + std::size_t(__builtin_ctz(left))));
        }
      }
      const double lo_ = _mm512_reduce_min_pd(_mm512_min_pd(xmin, xmin2));
      const double hi_ = _mm512_reduce_max_pd(_mm512_max_pd(xmax, xmax2));
      // The extremes pass NaN by (a NaN operand yields the other one): when they are finite
      // and positive, a sum that is not finite means NaN among the values (or an overflow of
      // the sum, which the masked pass below treats alike, unchanged).
      if (lo_ > 0 && lo_ <= hi_ && hi_ < kInf) {
        lmin = lo_, lmax = hi_, known = true;
        nonfinite = !std::isfinite(_mm512_reduce_add_pd(_mm512_add_pd(sum, sum2)));
        std::memcpy(&amin, &lo_, sizeof amin);
        std::memcpy(&amax, &hi_, sizeof amax);
      }
    }
    if (!known) {
      // Magnitudes as bit patterns: the largest (non-finite ones included) and the smallest
      // nonzero (zero wraps to the top when lowered by one).
      __m512i mx = _mm512_setzero_si512(), mn = _mm512_set1_epi64(-1);
      __m512i mx2 = mx, mn2 = mn;
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(x + i + kAhead + 8), _MM_HINT_T0);
        const __m512i a = _mm512_and_si512(_mm512_loadu_si512(x + i), absm);
        const __m512i a2 = _mm512_and_si512(_mm512_loadu_si512(x + i + 8), absm);
        mx = _mm512_max_epu64(mx, a);
        mx2 = _mm512_max_epu64(mx2, a2);
        mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
        mn2 = _mm512_min_epu64(mn2, _mm512_sub_epi64(a2, one));
      }
      for (; i < n; i += 8) {
        const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
        const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi64(t, x + i), absm);
        mx = _mm512_max_epu64(mx, a);
        mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
      }
      amax = _mm512_reduce_max_epu64(_mm512_max_epu64(mx, mx2));
      amin = _mm512_reduce_min_epu64(_mm512_min_epu64(mn, mn2)) + 1;
      nonfinite = amax >= 0x7ff0000000000000;
      if (amin == 0 || amin >= 0x7ff0000000000000) return false;  // no finite nonzero value
      if (nonfinite) {
        // the finite values' largest magnitude, least and greatest value
        mx = _mm512_setzero_si512();
        __m512d xmin = _mm512_set1_pd(kInf), xmax = _mm512_set1_pd(-kInf);
        nfpos.clear();
        for (i = 0; i < n; i += 8) {
          const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
          const __m512i b = _mm512_maskz_loadu_epi64(t, x + i);
          const __m512i a = _mm512_and_si512(b, absm);
          const __mmask8 f = _mm512_cmplt_epu64_mask(a, infb) & t;
          for (unsigned left = __mmask8(~f & t); left; left &= left - 1) {
            nfpos.push_back(idx(i + std::size_t(__builtin_ctz(left))));
          }
          mx = _mm512_mask_max_epu64(mx, f, mx, a);
          const __m512d v = _mm512_castsi512_pd(b);
          xmin = _mm512_mask_min_pd(xmin, f, v, xmin);
          xmax = _mm512_mask_max_pd(xmax, f, v, xmax);
        }
        amax = _mm512_reduce_max_epu64(mx);
        lmin = _mm512_reduce_min_pd(xmin), lmax = _mm512_reduce_max_pd(xmax);
      }
    }
    const int emin = int(amin >> 52), emax = int(amax >> 52);
    if (emin == 0) return false;  // subnormal values
    const int hi = emax - 1022;
    int lo = emin - 1075;
    bool strayed = false;
    // The smallest magnitude's own lowest set bit bounds the series' from above: when even
    // that leaves the span too wide, no scan for the lowest bit can help. (Any unit at or
    // below the lowest bit serves: the results do not depend on it.) A series that may be
    // whole numbers (volumes) is tried at unit 2^0 without a scan: the conversions to
    // integers raise the inexact flag (MXCSR.PE, read per block) when some value is not
    // one, and the unit is then looked for and the pass run again.
    bool whole = false;
    if (hi - lo > 62 && hi - (lo + __builtin_ctzll(amin | (std::uint64_t(1) << 52))) <= 62) {
      if (hi <= 62) lo = 0, whole = true;
      else if (guess) strayed = true;
      else lo = lowest_bit_avx512(x, n, hi - 63);
    }
    // the grid sums take the true bounds
    if (guess && (strayed || (!whole && hi - lo > 62) || lo < -1022 + 60 || lo + 84 > 1023)) {
      guess = false;
      continue;
    }
    thread_local std::vector<std::int64_t> buf;
    buf.resize(2 * (n + 9));
    std::int64_t* Ph = buf.data();
    std::int64_t* Pl = Ph + n + 9;
    Ph[0] = Pl[0] = 0;
    const std::size_t m = n - w + 1;
    const int z = __builtin_ctzll(w);
    const bool divide = mean && (w >> z) > 1;
    const double dw = double(w >> z), inv = 1.0 / dw;
    const __m512d vw = _mm512_set1_pd(dw), vinv = _mm512_set1_pd(inv);
    const __m512d qbig = _mm512_set1_pd(double(w) * 0x1p34);
    const __m512d two32 = _mm512_set1_pd(4294967296.0);
    const __m512i low = _mm512_set1_epi64(0xffffffff);
    for (;;) {
      if (hi - lo > 62) return grid_sums_avx512(mean, x, n, w, out, amax, amin, nonfinite);
      // 2^-e0 and the results' scaling stay normal (T < 2^83, T / w > 2^-21)
      if (lo < -1022 + 60 || lo + 84 > 1023) return grid_sums_avx512(mean, x, n, w, out, amax, amin, nonfinite);
      // Windows below 2^53 units (w max|u| < 2^53) have exact double sums T from one
      // prefix sum of u. Otherwise, centred on c, |u - c| <= H: when w H < 2^63 the
      // window sums S of u - c need one 64-bit prefix sum, and T = S + w c splits as
      // (S >> 32 + w c >> 32) 2^32 + the rest.
      const double sc = pow2(-lo);
      double X;
      std::memcpy(&X, &amax, sizeof X);
      const std::int64_t vmin = std::int64_t(std::max(lmin, -X) * sc);
      const std::int64_t vmax = std::int64_t(std::min(lmax, X) * sc);
      const std::uint64_t umax = std::max(vmax < 0 ? 0 - std::uint64_t(vmax) : std::uint64_t(vmax),
                                          vmin < 0 ? 0 - std::uint64_t(vmin) : std::uint64_t(vmin));
      const bool small = u128(umax) * w < (u128(1) << 53);
      const std::int64_t c = small ? 0 : vmin + std::int64_t((std::uint64_t(vmax) - std::uint64_t(vmin)) / 2);
      const std::uint64_t Hc = std::max(std::uint64_t(vmax - c), std::uint64_t(c - vmin));
      const bool split = !small && u128(Hc) * w >= (u128(1) << 63);
      // every value at least w 2^35 units: every window's |q| >= w 2^34
      const bool big = lmin > 0 && u128(vmin) >= u128(w) << 35;
      const __m512d scale = _mm512_set1_pd(sc), oscale = _mm512_set1_pd(pow2(mean ? lo - z : lo));
      const __m512i vc = _mm512_set1_epi64(c);
      const __int128 wc = __int128(c) * std::int64_t(w);
      const __m512i wch = _mm512_set1_epi64(std::int64_t(wc >> 32)), wcl = _mm512_set1_epi64(std::int64_t(wc & 0xffffffff));
      __m512i ch = _mm512_setzero_si512(), cl = ch;
      unsigned csr = 0;
      if (whole) asm volatile("stmxcsr %0" : "=m"(csr) : : "memory");  // restored after the pass
      const unsigned clear = csr & ~0x20u;
      bool inexact = false;
      std::size_t k = 0, held = 0;  // NaN positions before held lie before window k
      const Win win{Ph, Pl, out, w, small, divide, split, big, vw, vinv, qbig, two32, low, wch, wcl, oscale};
      __m512d gmin = _mm512_set1_pd(kInf), gmax = _mm512_set1_pd(-kInf);
      for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t e = std::min(n, b + kBlock);
        if (whole) asm volatile("ldmxcsr %0" : : "m"(clear) : "memory");
        for (std::size_t i = b; i < e; i += 8) {
          const bool full = e - i >= 8;
          const __mmask8 t = full ? 0xff : __mmask8((1u << (e - i)) - 1);
          const __m512d v = load(x + i, t, full);
          if (guess) {
            _mm_prefetch(reinterpret_cast<const char*>(x + i + kAheadPass), _MM_HINT_T0);
            // a NaN v leaves the bounds as they were
            gmin = full ? _mm512_min_pd(v, gmin) : _mm512_mask_min_pd(gmin, t, v, gmin);
            gmax = full ? _mm512_max_pd(v, gmax) : _mm512_mask_max_pd(gmax, t, v, gmax);
            for (unsigned left = _mm512_fpclass_pd_mask(v, 0x99) & t; left; left &= left - 1) {
              nfpos.push_back(idx(i + std::size_t(__builtin_ctz(left))));
            }
          }
          // the window ending at value i + kAheadOut
          if (i + kAheadOut >= w - 1 && i + kAheadOut - (w - 1) < m) prefetch_w(out + i + kAheadOut - (w - 1));
          const __m512d sv = _mm512_mul_pd(v, scale);
          // A NaN or an infinity converts to some integer: the prefix sums are taken modulo 2^64,
          // so it reaches only the windows holding it, set afterwards. (A tail's missing values
          // load as zeros.)
          const __m512i u = _mm512_cvttpd_epi64(sv);
          if (split) {
            _mm512_storeu_si512(Ph + i + 1, prefix8(_mm512_srai_epi64(u, 32), ch));
            _mm512_storeu_si512(Pl + i + 1, prefix8(_mm512_and_si512(u, low), cl));
          } else {
            _mm512_storeu_si512(Ph + i + 1, prefix8(_mm512_sub_epi64(u, vc), ch));
          }
        }
        if (whole) {
          unsigned now;
          asm volatile("stmxcsr %0" : "=m"(now) : : "memory");
          if (now & 0x20u) {  // some value is not a whole number
            inexact = true;
            break;
          }
        }
        // an infinity strays too
        if (guess && !(_mm512_reduce_min_pd(gmin) >= lmin && _mm512_reduce_max_pd(gmax) <= lmax)) {
          strayed = true;
          break;
        }
        const std::size_t kend = windows_to(k, e, w, e == n ? m : 0);
        // windows holding a NaN or an infinity known so far are set afterwards: the sums of
        // long runs of them (five NaN make 55% of the windows at w = 250) are skipped
        while (k < kend) {
          std::size_t stop = kend;
          if (w >= 64) {
            while (held < nfpos.size() && std::size_t(nfpos[held]) < k) ++held;
            if (held < nfpos.size()) {
              const std::size_t p = nfpos[held], first = p + 1 >= w ? p + 1 - w : 0;
              if (first <= k) {
                k = std::min(p + 1, kend);
                continue;
              }
              stop = std::min(first, kend);
            }
          }
          windows64(win, k, stop);
          k = stop;
        }
      }
      if (whole) asm volatile("ldmxcsr %0" : : "m"(csr) : "memory");
      if (inexact && guess) strayed = true;
      if (strayed || !inexact) break;
      whole = false;
      lo = lowest_bit_avx512(x, n, hi - 63);
    }
    if (strayed) {
      guess = false;
      continue;
    }
    if (guess) nonfinite = !nfpos.empty();
    if (nonfinite) nonfinite_windows(mean ? Ex::Mean : Ex::Sum, x, n, w, out, nfpos);
    return true;
  }
}

#pragma GCC diagnostic pop
#endif

}  // namespace tessivo::kernels::rolling::detail
