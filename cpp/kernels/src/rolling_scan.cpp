// Scans of a series the exact paths choose their units and ranges by: the lowest set bit,
// whole numbers, magnitudes and extremes, and the windows holding a NaN or an infinity.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

// Smallest exponent of a set bit over the finite nonzero values (-2000 with a subnormal).
int lowest_bit(const double* x, std::size_t n) {
  int lo = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t b;
    std::memcpy(&b, &x[i], sizeof b);
    const int E = int(b >> 52) & 0x7ff;
    const std::uint64_t f = b & ((std::uint64_t(1) << 52) - 1);
    if (E == 0x7ff || (b << 1) == 0) continue;
    if (E == 0) return -2000;
    lo = std::min(lo, E - 1075 + __builtin_ctzll(f | (std::uint64_t(1) << 52)));
  }
  return lo;
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Exponent of the lowest set bit over the finite nonzero values, all of them normal:
// E - 1075 + ctz(m), ctz(m) = 63 - lzcnt(m & -m).
// Stops early, returning a value <= stop, once some value's lowest bit is there.
TESSIVO_AVX512 int lowest_bit_avx512(const double* x, std::size_t n, int stop) {
  const __m512i fmask = _mm512_set1_epi64((std::int64_t(1) << 52) - 1);
  const __m512i hidden = _mm512_set1_epi64(std::int64_t(1) << 52), e11 = _mm512_set1_epi64(0x7ff);
  const __m512i c63 = _mm512_set1_epi64(63), zero = _mm512_setzero_si512();
  __m512i lo = _mm512_set1_epi64(INT64_MAX);
  const __m512i vstop = _mm512_set1_epi64(std::int64_t(stop) + 1075);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512i b = _mm512_maskz_loadu_epi64(t, x + i);
    const __m512i E = _mm512_and_si512(_mm512_srli_epi64(b, 52), e11);
    const __m512i m = _mm512_or_si512(_mm512_and_si512(b, fmask), hidden);
    const __m512i low = _mm512_and_si512(m, _mm512_sub_epi64(zero, m));
    const __m512i bit = _mm512_add_epi64(E, _mm512_sub_epi64(c63, _mm512_lzcnt_epi64(low)));
    const __mmask8 use = t & _mm512_cmpneq_epi64_mask(E, e11) & _mm512_cmpneq_epi64_mask(E, zero);
    lo = _mm512_mask_min_epi64(lo, use, lo, bit);
    if (_mm512_cmple_epi64_mask(lo, vstop)) break;
  }
  return int(_mm512_reduce_min_epi64(lo)) - 1075;
}
#endif

#if defined(__x86_64__)
TESSIVO_AVX512 bool all_integers_avx512(const double* x, std::size_t n) {
  const __m512d dinf = _mm512_set1_pd(kInf);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512d v = _mm512_maskz_loadu_pd(t, x + i);
    const __mmask8 f = _mm512_cmp_pd_mask(_mm512_abs_pd(v), dinf, _CMP_LT_OQ);
    if (_mm512_mask_cmp_pd_mask(f, _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), v,
                                _CMP_NEQ_UQ)) {
      return false;
    }
  }
  return true;
}
#pragma GCC diagnostic pop
#endif

// Whether every finite value (all below 2^62 in magnitude) is an integer, stopping at the
// first that is not: a series of whole numbers (volumes) has its unit at 2^0 or above,
// found without a scan for the lowest bit.
bool all_integers(const double* x, std::size_t n) {
#if defined(__x86_64__)
  if (kAvx512) return all_integers_avx512(x, n);
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(x[i]) && double(std::int64_t(x[i])) != x[i]) return false;
  }
  return true;
}

// lowest_bit for series without subnormal values, by vectors where they serve (which may
// stop early, with a value <= stop, once some value's lowest bit is there).
int lowest_bit_normal(const double* x, std::size_t n, int stop) {
#if defined(__x86_64__)
  if (kAvx512) return lowest_bit_avx512(x, n, stop);
#endif
  return lowest_bit(x, n);
}

// Branch-free, four lanes at a time.
[[gnu::always_inline]] inline Scan scan_body(const double* x, std::size_t n) {
  const v4 zero = {}, inf = zero + kInf, big = zero + DBL_MAX;
  const v4i absmask = v4i{} + INT64_MAX;
  v4 amin = inf, amax = zero, xmin = inf, xmax = -inf;
  v4i nf = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const v4 v = *reinterpret_cast<const v4u*>(x + i);
    const v4 a = v4(v4i(v) & absmask);
    const v4i fin = a <= big;
    nf |= ~fin;
    const v4 t = (fin & (a != zero)) ? a : inf;
    amin = t < amin ? t : amin;
    const v4 f = fin ? a : zero;
    amax = f > amax ? f : amax;
    const v4 lo = fin ? v : inf, hi = fin ? v : -inf;
    xmin = lo < xmin ? lo : xmin;
    xmax = hi > xmax ? hi : xmax;
  }
  Scan s{kInf, 0.0, kInf, -kInf, false};
  for (int l = 0; l < 4; ++l) {
    s.amin = std::min(s.amin, amin[l]);
    s.amax = std::max(s.amax, amax[l]);
    s.xmin = std::min(s.xmin, xmin[l]);
    s.xmax = std::max(s.xmax, xmax[l]);
    s.nonfinite |= nf[l] != 0;
  }
  for (; i < n; ++i) {
    const double v = x[i], a = std::fabs(v);
    if (!(a <= DBL_MAX)) {
      s.nonfinite = true;
      continue;
    }
    if (a != 0.0) s.amin = std::min(s.amin, a);
    s.amax = std::max(s.amax, a);
    s.xmin = std::min(s.xmin, v);
    s.xmax = std::max(s.xmax, v);
  }
  return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) Scan scan_avx2(const double* x, std::size_t n) { return scan_body(x, n); }
#endif
Scan scan_base(const double* x, std::size_t n) { return scan_body(x, n); }

Scan scan(const double* x, std::size_t n) {
#if defined(__x86_64__)
  if (kAvx2) return scan_avx2(x, n);
#endif
  return scan_base(x, n);
}

namespace {

// Magnitudes as bit patterns: a finite one at least 2^far lies in [above, inf), a nonzero
// one below 2^-far in [1, below) (zero wraps to the top when lowered by one).
constexpr std::uint64_t kBitsInf = 0x7ff0000000000000;
constexpr std::uint64_t bits_above(int far) { return std::uint64_t(1023 + far) << 52; }
constexpr std::uint64_t bits_below(int far) { return std::uint64_t(1023 - far) << 52; }

#if defined(__x86_64__)
// Only a mask ORed per vector: no dependency chain through minima and maxima.
TESSIVO_AVX512 bool extreme_avx512(const double* x, std::size_t n, bool tiny, int far) {
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i above = _mm512_set1_epi64(std::int64_t(bits_above(far)));
  const __m512i span = _mm512_set1_epi64(std::int64_t(kBitsInf - bits_above(far)));
  const __m512i below = _mm512_set1_epi64(tiny ? std::int64_t(bits_below(far) - 1) : 0);
  __mmask8 any = 0;
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi64(t, x + i), absm);
    any |= _mm512_cmplt_epu64_mask(_mm512_sub_epi64(a, above), span) |
           _mm512_cmplt_epu64_mask(_mm512_sub_epi64(a, one), below);
  }
  return any != 0;
}
#endif

}  // namespace

bool extreme_magnitudes(const double* x, std::size_t n, bool tiny, int far) {
#if defined(__x86_64__)
  if (kAvx512) return extreme_avx512(x, n, tiny, far);
#endif
  const std::uint64_t above = bits_above(far), below = tiny ? bits_below(far) - 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t a;
    std::memcpy(&a, x + i, sizeof a);
    a &= ~(std::uint64_t(1) << 63);
    if (a - above < kBitsInf - above || a - 1 < below) return true;
  }
  return false;
}

namespace {

// Positions of the NaN and infinities, in order, appended to pos.
void nonfinite_positions_scalar(const double* x, std::size_t i, std::size_t n, std::vector<idx>& pos) {
  for (; i < n; ++i) {
    if (!std::isfinite(x[i])) pos.push_back(idx(i));
  }
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Positions only, 64 values a step: their sum times zero is zero unless some value is NaN
// or infinite (or the sum overflows), and only such steps are looked at value by value.
TESSIVO_AVX512 void nonfinite_only_avx512(const double* x, std::size_t n, std::vector<idx>& pos) {
  const __m512d zero = _mm512_setzero_pd(), dinf = _mm512_set1_pd(kInf);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const double* p = x + i;
    const __m512d s = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(p), _mm512_loadu_pd(p + 8)),
                      _mm512_add_pd(_mm512_loadu_pd(p + 16), _mm512_loadu_pd(p + 24))),
        _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(p + 32), _mm512_loadu_pd(p + 40)),
                      _mm512_add_pd(_mm512_loadu_pd(p + 48), _mm512_loadu_pd(p + 56))));
    if (!_mm512_cmp_pd_mask(_mm512_mul_pd(s, zero), zero, _CMP_NEQ_UQ)) continue;
    for (std::size_t r = 0; r < 64; r += 8) {
      const __mmask8 f = _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_loadu_pd(p + r)), dinf, _CMP_NLT_UQ);
      for (unsigned left = f; left; left &= left - 1) pos.push_back(idx(i + r + __builtin_ctz(left)));
    }
  }
  nonfinite_positions_scalar(x, i, n, pos);
}

#pragma GCC diagnostic pop
#endif

}  // namespace

// Windows holding a NaN or an infinity, after a pass that ignored them: only the windows
// around the non-finite values are visited, each set as a pass over the whole series
// would (the latest NaN, +inf and -inf at or before its end decide it).
void nonfinite_windows(Ex mode, const double* x, std::size_t n, std::size_t w, double* out) {
  thread_local std::vector<idx> pos;
  pos.clear();
#if defined(__x86_64__)
  if (kAvx512) {
    nonfinite_only_avx512(x, n, pos);
  } else {
    nonfinite_positions_scalar(x, 0, n, pos);
  }
#else
  nonfinite_positions_scalar(x, 0, n, pos);
#endif
  nonfinite_windows(mode, x, n, w, out, pos);
}

void nonfinite_windows(Ex mode, const double* x, std::size_t n, std::size_t w, double* out,
                       const std::vector<idx>& pos) {
  const std::size_t m = n - w + 1, np = pos.size();
  // Sums and means follow the signs of the infinities; everything else, and every window
  // of a series without infinities, is NaN.
  bool classes = false;
  if (mode <= Ex::Mean) {
    for (std::size_t q = 0; q < np && !classes; ++q) classes = x[pos[q]] == x[pos[q]];
  }
  NonFinite nf;
  std::size_t j = 0;  // positions seen so far
  std::size_t next = 0;  // windows before it are done
  for (std::size_t q = 0; q < np; ++q) {
    const std::size_t p = std::size_t(pos[q]);
    std::size_t lo = p + 1 >= w ? p + 1 - w : 0;
    const std::size_t hi = std::min(p, m - 1);
    lo = std::max(lo, next);
    if (lo > hi) continue;
    if (classes) {
      for (std::size_t k = lo; k <= hi; ++k) {
        for (; j < np && std::size_t(pos[j]) <= k + w - 1; ++j) nf.see(x[pos[j]], pos[j]);
        out[k] = nf.sum_class(idx(k));
      }
    } else {
      std::fill(out + lo, out + hi + 1, kNaN);
    }
    next = hi + 1;
  }
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The largest finite magnitude, as a bit pattern.
TESSIVO_AVX512 std::uint64_t finite_max(const double* x, std::size_t n) {
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), infb = _mm512_set1_epi64(0x7ff0000000000000);
  __m512i mx = _mm512_setzero_si512();
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 t = n - i >= 8 ? 0xff : __mmask8((1u << (n - i)) - 1);
    const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi64(t, x + i), absm);
    mx = _mm512_mask_max_epu64(mx, _mm512_cmplt_epu64_mask(a, infb), mx, a);
  }
  return _mm512_reduce_max_epu64(mx);
}
#pragma GCC diagnostic pop
#endif

}  // namespace tessivo::kernels::rolling::detail
