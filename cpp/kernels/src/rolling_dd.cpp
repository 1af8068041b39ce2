// var and std by double-double window sums with a proven error bound.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

// Dispersion by double-double sums with an error bound. RN(D), D = w S2 - S1^2, is all
// var and std need. D is formed from window sums carried as unevaluated pairs hi + lo,
// with a rigorous bound on its distance to the exact D. Where no rounding boundary lies
// within the bound, the pair's rounding is RN(D); elsewhere (windows of equal values, D
// on or next to a midpoint) the window is summed exactly as before. Either way the result
// is the exact value rounded once, bit for bit what the exact paths give.
//
// Layout: each of the 8 vector lanes takes a segment of R values (R a multiple of 8). Pass 1
// forms each segment's prefix sums of x and x^2 (x^2 = p + q exactly by fma): each step adds
// to hi without error (two-sum) and accumulates the error into lo, the only rounding. The
// segments either cut the series (R >= w, lane j from jR on), so that a window spans at most
// two of them, or, where windows are long against the series, start S apart and overlap
// (R >= S + w), so that each lane holds its S windows whole: cut segments of R >= w would
// cover 8w values where the series may hold far fewer. Pass 2 forms window k = jS + i (S = R
// when cut) as row(i + w) - row(i) of lane j or, when the window runs into segment j + 1, as
// (total_j + row(i + w - R) of lane j + 1) - row(i) of lane j. Segments may also cut the
// series shorter than the window (8R > n, R < w): a window from lane j then ends q = Q or
// Q + 1 segments on (Q = w / R), at (T_q + row(i + w - qR) of lane j + q) - row(i) of lane j,
// T_q the totals of segments j .. j + q - 1 joined pair by pair. A series barely longer than
// its window is carried in one lane instead (R = n): pass 1 value by value, with no value read
// twice, and pass 2 eight consecutive windows a vector.
//
// Bound, u = 2^-53. Hk bounds every |hi| of sum k (1.01 times a lane's sum of |x|; the
// largest total of squares) and Mk is the largest |lo| met in pass 1. A prefix carries at
// most R roundings of at most u Mk + 2.01 u^2 Hk (the second term: rounding e + q for
// squares); a cross-segment row adds a total's error and two roundings, the window
// difference two more. So each window sum sk + tk lies within Ck + 1.1 u^2 |sk| of the
// exact sum, Ck = 1.02 (3R + 11)(u Mk + 2.1 u^2 Hk), and |tk| <= Tk + 1.01 u |sk|, Tk =
// 3.02 Mk + 2.02 u Hk. D's leading pair w s2 - s1^2 = Ah + Al - Bh - Bl is exact (fma,
// then a two-difference ch + ce); the small terms cl = Al - Bl + ce + w t2 - 2 s1 t1 take
// five roundings and t1^2 is left out. Adding the propagated sum errors (w d2 + 2.01 |s1| d1
// + (|t1| + d1)^2), the roundings (8.3 u^2 (Ah + Bh) + 5.2 u (w |t2| + 2 |s1| |t1|)), the
// rounding of cl +- bound (at most u |cl|) and the bounds on tk gives |D - (ch + cl)| <=
// K0 + K1 |s1| + 27 u^2 (Ah + Bh), K0 = w C2 + A0^2 + 6.3 u w T2, K1 = 2.01 C1 + 2.04 u A0 +
// 12.6 u T1, A0 = T1 + C1. RN(D) is decided when ch + (cl - bound) and ch + (cl + bound)
// round alike; a factor 1 + 2^-30 on the constants covers the rounding of the bound's own
// evaluation. Across segments shorter than the window, T_q carries its q totals' roundings
// and two more a join, the end row two more: a window sum carries at most (q + 2) R + 2q + 2
// roundings, which take the place of 3R + 4 above; every lo met (the joined totals' and the
// end rows') lies within Mk + MTk, MTk the largest |lo| of the joined totals, and every hi
// within the whole series' bounds (the lanes' sums of |x| and totals of squares, added): so
// the bound holds with these for R, Mk and Hk. Values stay within [2^-300, 2^300], so no
// product underflows or overflows; other series take the exact paths.
//
// Whole numbers, X = max |x|, B = R X <= 2^50 and w B^2 <= 2^100: every partial sum of x is
// an integer below 2^51 (exact in hi, lo zero, so t1 = 0); x^2 = p + q, the two-sum errors
// and every lo are integers below 2^50 (at most R of them, each at most R X^2 2^-53), and so
// are t2, w t2, Al, Bl and ce. Every operation is then exact, ch + cl = D, and with a bound
// of zero both ends are RN(ch + cl) = RN(D).
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace dd {

// One row of pass 1: the prefixes of the 8 segments before their i-th value.
struct Row {
  __m512d h1, l1, h2, l2;
};
constexpr std::size_t kRow = 32;  // doubles per stored row

TESSIVO_AVX512 inline Row load_row(const double* r) {
  return Row{_mm512_loadu_pd(r), _mm512_loadu_pd(r + 8), _mm512_loadu_pd(r + 16), _mm512_loadu_pd(r + 24)};
}

TESSIVO_AVX512 inline void two_sum(__m512d a, __m512d b, __m512d& s, __m512d& e) {
  s = _mm512_add_pd(a, b);
  const __m512d bb = _mm512_sub_pd(s, a);
  e = _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(b, bb));
}

// r[c] lane j <- r[j] lane c.
TESSIVO_AVX512 inline void transpose8(__m512d* r) {
  __m512d t[8], v[8];
  #pragma GCC unroll 8
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm512_unpacklo_pd(r[k], r[k + 1]);
    t[k + 1] = _mm512_unpackhi_pd(r[k], r[k + 1]);
  }
  #pragma GCC unroll 8
  for (int k = 0; k < 8; k += 4) {
    v[k] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0x88);
    v[k + 1] = _mm512_shuffle_f64x2(t[k + 1], t[k + 3], 0x88);
    v[k + 2] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0xDD);
    v[k + 3] = _mm512_shuffle_f64x2(t[k + 1], t[k + 3], 0xDD);
  }
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm512_shuffle_f64x2(v[k], v[k + 4], 0x88);
    r[k + 4] = _mm512_shuffle_f64x2(v[k], v[k + 4], 0xDD);
  }
}

TESSIVO_AVX512 inline __mmask8 head(std::size_t avail) {
  return avail >= 8 ? __mmask8(0xff) : __mmask8((1u << avail) - 1);
}

// Pass 1 over segments of R values (R a multiple of 8): the rows, the segment totals,
// bounds H1, H2 on every |hi| (1.01 times a lane's sum of |x|; the largest total of
// squares), the largest |lo| of each sum (M1, M2) and the range of the finite nonzero |x|.
struct Pass1 {
  Row tot;
  double H1, H2, M1, M2, amin, amax;
  double G1, G2;  // H1 and H2 over the whole series (sums across the lanes)
  bool whole;   // every finite value is an integer
  bool nonneg;  // no finite value has its sign bit set
};

// What the screening of pass 1 found, into p: the range of the finite nonzero magnitudes
// (largest finite mx, smallest nonzero mn - 1, as bit patterns), the signs and whole numbers.
TESSIVO_AVX512 inline void screened(Pass1& p, __m512i mx, __m512i mn, __m512i sign, __mmask8 fraction) {
  const std::uint64_t amax = _mm512_reduce_max_epu64(mx);
  const std::uint64_t amin = _mm512_reduce_min_epu64(mn) + 1;
  p.whole = !fraction;
  p.nonneg = _mm512_test_epi64_mask(sign, _mm512_set1_epi64(INT64_MIN)) == 0;
  std::memcpy(&p.amax, &amax, sizeof amax);
  if (amin >= 0x7ff0000000000000) {
    p.amin = kInf;  // no finite nonzero value
  } else {
    std::memcpy(&p.amin, &amin, sizeof amin);
  }
}

// Lane j sums the R values from j step on. Byte i + j of nf (i a multiple of 8) marks the
// non-finite values among j step + i .. j step + i + 7, bit c for the value at c: one store a
// block, where a branch recording each in the loop cost a spill of the loop's registers.
TESSIVO_AVX512 Pass1 prefixes(const double* x, std::size_t n, std::size_t R, std::size_t step, double* rows,
                              unsigned char* nf) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i infb = _mm512_set1_epi64(0x7ff0000000000000);
  __m512d h1 = zero, l1 = zero, h2 = zero, l2 = zero, sa = zero, m1 = zero, m2 = zero;
  // magnitudes as bit patterns: the largest finite and the smallest nonzero (zero wraps to
  // the top when lowered by one)
  __m512i mx = _mm512_setzero_si512(), mn = _mm512_set1_epi64(-1), sign = _mm512_setzero_si512();
  // whole numbers (volumes) are told apart on the way; a series whose first values are not
  // whole is not looked at further
  const bool maybe_whole = all_integers_avx512(x, std::min<std::size_t>(n, 8));
  __mmask8 fraction = maybe_whole ? 0 : 1;
  for (std::size_t i0 = 0; i0 < R; i0 += 8) {
    __m512d c[8];
    #pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t s = j * step + i0;
      // eight streams step apart, each a line a step: the hardware does not follow them all
      if (s + kAheadOut < n) _mm_prefetch(reinterpret_cast<const char*>(x + s + kAheadOut), _MM_HINT_T0);
      const __m512d v = s + 8 <= n ? _mm512_loadu_pd(x + s)
                                   : _mm512_maskz_loadu_pd(s < n ? head(n - s) : __mmask8(0), x + (s < n ? s : 0));
      const __m512i a = _mm512_and_si512(_mm512_castpd_si512(v), absm);
      const __mmask8 f = _mm512_cmplt_epu64_mask(a, infb);
      mx = _mm512_mask_max_epu64(mx, f, mx, a);
      mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
      c[j] = _mm512_maskz_mov_pd(f, v);
      sign = _mm512_or_si512(sign, _mm512_castpd_si512(c[j]));
      if (maybe_whole) {
        fraction |= _mm512_mask_cmp_pd_mask(f, _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), v,
                                            _CMP_NEQ_UQ);
      }
      nf[i0 + j] = static_cast<unsigned char>(~f);  // lanes past the end load as zeros
    }
    transpose8(c);
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < 8; ++r) {
      double* row = rows + kRow * (i0 + r);
      _mm512_storeu_pd(row, h1);
      _mm512_storeu_pd(row + 8, l1);
      _mm512_storeu_pd(row + 16, h2);
      _mm512_storeu_pd(row + 24, l2);
      const __m512d v = c[r];
      const __m512d p = _mm512_mul_pd(v, v);
      const __m512d q = _mm512_fmsub_pd(v, v, p);
      __m512d e1, e2;
      two_sum(h1, v, h1, e1);
      two_sum(h2, p, h2, e2);
      l1 = _mm512_add_pd(l1, e1);
      l2 = _mm512_add_pd(l2, _mm512_add_pd(e2, q));
      sa = _mm512_add_pd(sa, _mm512_abs_pd(v));
      m1 = _mm512_max_pd(m1, _mm512_abs_pd(l1));
      m2 = _mm512_max_pd(m2, _mm512_abs_pd(l2));
    }
  }
  Pass1 p;
  p.tot = Row{h1, l1, h2, l2};
  p.H1 = 1.01 * _mm512_reduce_max_pd(sa);
  p.H2 = _mm512_reduce_max_pd(h2);
  p.G1 = 1.01 * _mm512_reduce_add_pd(sa);
  p.G2 = 1.01 * _mm512_reduce_add_pd(h2);
  p.M1 = _mm512_reduce_max_pd(m1);
  p.M2 = _mm512_reduce_max_pd(m2);
  screened(p, mx, mn, sign, fraction);
  return p;
}

// Lanes moved down by one: lane j gets lane j + 1 (lane 7 gets zero).
TESSIVO_AVX512 inline __m512d next_lane(__m512d v) {
  return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_setzero_si512(), _mm512_castpd_si512(v), 1));
}

// A window of lane j that ends q segments on: its end row is that segment's row plus the
// totals of segments j .. j + q - 1 (T, a pair per sum), the row moved down q lanes (lane j
// gets lane j + q, zero past lane 7).
struct Cross {
  Row T;
  __m512i idx;
  __mmask8 live;
  std::size_t off;  // q R
};

// a + b with b's lanes moved by `on`, pair by pair: the hi by two-sum, its error and both lo
// into the lo.
template <class On>
TESSIVO_AVX512 inline Row joined(const Row& a, const Row& b, On on) {
  Row r;
  __m512d e1, e2;
  two_sum(a.h1, on(b.h1), r.h1, e1);
  two_sum(a.h2, on(b.h2), r.h2, e2);
  r.l1 = _mm512_add_pd(_mm512_add_pd(a.l1, on(b.l1)), e1);
  r.l2 = _mm512_add_pd(_mm512_add_pd(a.l2, on(b.l2)), e2);
  return r;
}

// Moves of a row's lanes: down q (a Cross) or down one.
struct LanesOn {
  const Cross& c;
  TESSIVO_AVX512 __m512d operator()(__m512d v) const { return _mm512_maskz_permutexvar_pd(c.live, c.idx, v); }
};
struct NextLane {
  TESSIVO_AVX512 __m512d operator()(__m512d v) const { return next_lane(v); }
};

TESSIVO_AVX512 inline Cross shift_by(std::size_t q, std::size_t R) {
  const __m512i j = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  return Cross{Row{}, _mm512_add_epi64(j, _mm512_set1_epi64(std::int64_t(q))),
               q >= 8 ? __mmask8(0) : __mmask8(0xffu >> q), q * R};
}

TESSIVO_AVX512 inline void two_diff(__m512d a, __m512d b, __m512d& s, __m512d& e) {
  s = _mm512_sub_pd(a, b);
  const __m512d bb = _mm512_sub_pd(s, a);
  e = _mm512_sub_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_add_pd(b, bb));
}

// The bound's constants (see above).
struct Bound {
  __m512d K0, K1, K2;
};

// b - a = s + e exactly for b >= a >= 0 (Fast2Sum of b and -a, |b| >= |-a|).
TESSIVO_AVX512 inline void ordered_diff(__m512d b, __m512d a, __m512d& s, __m512d& e) {
  s = _mm512_sub_pd(b, a);
  e = _mm512_sub_pd(_mm512_sub_pd(b, s), a);
}

// RN(D) of 8 windows from their start row a and end row b; ok marks the decided lanes.
// The prefixes of squares never fall (each step adds a p >= 0 and rounding is monotone; a
// cross-segment row adds a lane's total to a nonnegative prefix), so an end row's h2 is at
// least the start row's and three operations give their exact difference; so do the h1 of a
// series without negative values (Nonneg).
template <bool Nonneg>
TESSIVO_AVX512 inline __m512d window(const Row& a, const Row& b, __m512d vw, const Bound& k, __mmask8& ok) {
  __m512d s1, e1, s2, e2;
  if constexpr (Nonneg) {
    ordered_diff(b.h1, a.h1, s1, e1);
  } else {
    two_diff(b.h1, a.h1, s1, e1);
  }
  ordered_diff(b.h2, a.h2, s2, e2);
  const __m512d t1 = _mm512_add_pd(_mm512_sub_pd(b.l1, a.l1), e1);
  const __m512d t2 = _mm512_add_pd(_mm512_sub_pd(b.l2, a.l2), e2);
  // D = (w s2 - s1^2) + (Al - Bl + ce + w t2 - 2 s1 t1), the leading pair exact
  const __m512d Ah = _mm512_mul_pd(vw, s2), Al = _mm512_fmsub_pd(vw, s2, Ah);
  const __m512d Bh = _mm512_mul_pd(s1, s1), Bl = _mm512_fmsub_pd(s1, s1, Bh);
  __m512d ch, ce;
  two_diff(Ah, Bh, ch, ce);
  const __m512d z = _mm512_mul_pd(vw, t2);
  const __m512d y = _mm512_mul_pd(_mm512_add_pd(s1, s1), t1);
  const __m512d cl = _mm512_sub_pd(_mm512_add_pd(_mm512_add_pd(_mm512_sub_pd(Al, Bl), ce), z), y);
  // D lies within err of ch + cl: decided when both ends round alike (rounding is monotone)
  const __m512d err = _mm512_fmadd_pd(k.K2, _mm512_add_pd(Ah, Bh), _mm512_fmadd_pd(k.K1, _mm512_abs_pd(s1), k.K0));
  const __m512d hi = _mm512_add_pd(ch, _mm512_add_pd(cl, err));
  const __m512d lo = _mm512_add_pd(ch, _mm512_sub_pd(cl, err));
  ok = _mm512_cmp_pd_mask(hi, lo, _CMP_EQ_OQ);
  return hi;
}

// RN(d / b) for d >= 0 a double and b = w^2 with 2 <= w < 2^24, y = RN(1 / b), by
// multiplications: q = RN(d y) lies within 1.5 ulp(q) of d / b; rem = d - q b, a multiple
// of ulp(q) below 2^53 of them, is exact (one fma); c = RN(rem y) lies within 2^-51.4
// ulp(q) of rem / b. d / b is never a midpoint between two doubles (its odd numerator
// would need 54 bits), and when it is not a double it lies at least ulp(q) / (2 b) >
// 2^-51.4 ulp(q) from every midpoint (d and every midpoint times b are multiples of
// ulp(q) / 2): RN(q + c) = RN(d / b), what a division gives, at a fraction of a vector
// division's cost (and std leaves the divider, shared with the square root, to the roots).
TESSIVO_AVX512 inline __m512d quotient(__m512d d, __m512d b, __m512d y) {
  const __m512d q = _mm512_mul_pd(d, y);
  return _mm512_add_pd(q, _mm512_mul_pd(_mm512_fnmadd_pd(q, b, d), y));
}

// What pass 2 makes of RN(D): var = RN(D) / w^2 (by the quotient above for w < 2^24) or std
// its root, NaN for the windows the bit set nan marks (when given).
struct Finish {
  __m512d ww, yw, nanv;
  bool small_w, sd;
  const unsigned char* nan;
};

TESSIVO_AVX512 inline Finish finish_for(bool sd, std::size_t w, const unsigned char* nan) {
  const double w2 = double(w) * double(w);
  return Finish{_mm512_set1_pd(w2), _mm512_set1_pd(1.0 / w2), _mm512_set1_pd(kNaN), w < (std::size_t(1) << 24), sd,
                nan};
}

TESSIVO_AVX512 inline __m512d finished(const Finish& f, __m512d d) {
  const __m512d v = f.small_w ? quotient(d, f.ww, f.yw) : _mm512_div_pd(d, f.ww);
  return f.sd ? _mm512_sqrt_pd(v) : v;
}

// Results r of windows q..q + 7 (q a multiple of 8), NaN where marked.
TESSIVO_AVX512 inline __m512d marked(const Finish& f, __m512d r, std::size_t q) {
  return f.nan ? _mm512_mask_mov_pd(r, f.nan[q / 8], f.nanv) : r;
}

// Pass 2: var or std of every window into out, window j step + i from row i of lane j, the
// undecided lanes of row i in lanes[i]. Lanes that overlap (step + w <= R) hold their windows;
// cut ones end Q segments on (cr[0]) or Q + 1 (cr[1]), Q = w / R, or in their own (Q = 0).
template <bool Nonneg, bool Spans>
TESSIVO_AVX512 void windows(const Finish f, const Cross* cr, const double* rw, std::size_t R, std::size_t step,
                            std::size_t n, std::size_t w, const Bound& k, double* out, unsigned char* lanes) {
  const __m512d vw = _mm512_set1_pd(double(w));
  const std::size_t m = n - w + 1;
  const Row tot = cr[1].T;
  const std::size_t further = cr[1].off;  // where windows end one segment further on
  for (std::size_t i0 = 0; i0 < step; i0 += 8) {
    __m512d c[8];
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t i = i0 + r, e = i + w;
      Row b;
      if constexpr (Spans) {
        const Cross& x = e < further ? cr[0] : cr[1];
        b = joined(x.T, load_row(rw + kRow * (e - x.off)), LanesOn{x});
      } else if (e < R) {
        b = load_row(rw + kRow * e);
      } else {  // the window ends in the next segment: its total plus that segment's row
        b = joined(tot, load_row(rw + kRow * (e - R)), NextLane{});
      }
      __mmask8 ok;
      const __m512d d = window<Nonneg>(load_row(rw + kRow * i), b, vw, k, ok);
      c[r] = finished(f, d);
      lanes[i] = static_cast<unsigned char>(~ok);
    }
    transpose8(c);
    #pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t q = j * step + i0;
      if (q + kAheadOut < m) prefetch_w(out + q + kAheadOut);
      if (q < m) store(out + q, head(m - q), m - q >= 8, marked(f, c[j], q));
    }
  }
}

// Pass 1 in one lane over the whole series: the prefixes before each value p = 0..n in four
// arrays L apart (h1, l1, h2, l2), the same bounds as the lanes' (R = n). The values are
// screened 8 at a time; the carried sums run value by value. Byte i / 8 of nf marks the
// non-finite values among i .. i + 7 as prefixes does.
TESSIVO_AVX512 Pass1 prefixes_one(const double* x, std::size_t n, double* P, std::size_t L, unsigned char* nf) {
  const __m512i absm = _mm512_set1_epi64(INT64_MAX), one = _mm512_set1_epi64(1);
  const __m512i infb = _mm512_set1_epi64(0x7ff0000000000000);
  __m512i mx = _mm512_setzero_si512(), mn = _mm512_set1_epi64(-1), sign = _mm512_setzero_si512();
  __m512d sa = _mm512_setzero_pd();
  const bool maybe_whole = all_integers_avx512(x, std::min<std::size_t>(n, 8));
  __mmask8 fraction = maybe_whole ? 0 : 1;
  double* const H1 = P;
  double* const L1 = P + L;
  double* const H2 = P + 2 * L;
  double* const L2 = P + 3 * L;
  double h1 = 0.0, l1 = 0.0, h2 = 0.0, l2 = 0.0;
  alignas(64) double c[8];
  for (std::size_t i0 = 0; i0 < n; i0 += 8) {
    const __mmask8 t = head(n - i0);
    const __m512d v = _mm512_maskz_loadu_pd(t, x + i0);
    const __m512i a = _mm512_and_si512(_mm512_castpd_si512(v), absm);
    const __mmask8 f = _mm512_cmplt_epu64_mask(a, infb);
    mx = _mm512_mask_max_epu64(mx, f, mx, a);
    mn = _mm512_min_epu64(mn, _mm512_sub_epi64(a, one));
    const __m512d cv = _mm512_maskz_mov_pd(f, v);
    sign = _mm512_or_si512(sign, _mm512_castpd_si512(cv));
    sa = _mm512_add_pd(sa, _mm512_abs_pd(cv));
    if (maybe_whole) {
      fraction |= _mm512_mask_cmp_pd_mask(f, _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), v,
                                          _CMP_NEQ_UQ);
    }
    nf[i0 / 8] = static_cast<unsigned char>(~f);  // lanes past the end load as zeros
    // the values themselves, or, in a block holding a non-finite one, the block with zeros in
    // their place (read back from a vector store, which costs a forwarding stall a value)
    const double* src = x + i0;
    if (f != 0xff) {
      _mm512_store_pd(c, cv);
      src = c;
    }
    const std::size_t e = std::min<std::size_t>(8, n - i0);
    for (std::size_t r = 0; r < e; ++r) {
      const std::size_t i = i0 + r;
      H1[i] = h1;
      L1[i] = l1;
      H2[i] = h2;
      L2[i] = l2;
      const double y = src[r], p = y * y, q = std::fma(y, y, -p);
      double s1 = h1 + y, b1 = s1 - h1;
      const double e1 = (h1 - (s1 - b1)) + (y - b1);
      double s2 = h2 + p, b2 = s2 - h2;
      const double e2 = (h2 - (s2 - b2)) + (p - b2);
      h1 = s1;
      h2 = s2;
      l1 += e1;
      l2 += e2 + q;
    }
  }
  H1[n] = h1;
  L1[n] = l1;
  H2[n] = h2;
  L2[n] = l2;
  // the largest |lo| of each sum
  __m512d m1 = _mm512_setzero_pd(), m2 = _mm512_setzero_pd();
  for (std::size_t i = 0; i <= n; i += 8) {
    const __mmask8 t = head(n + 1 - i);
    m1 = _mm512_max_pd(m1, _mm512_abs_pd(_mm512_maskz_loadu_pd(t, L1 + i)));
    m2 = _mm512_max_pd(m2, _mm512_abs_pd(_mm512_maskz_loadu_pd(t, L2 + i)));
  }
  Pass1 p;
  p.tot = Row{_mm512_set1_pd(h1), _mm512_set1_pd(l1), _mm512_set1_pd(h2), _mm512_set1_pd(l2)};
  p.H1 = 1.01 * _mm512_reduce_add_pd(sa);
  p.H2 = h2;
  p.G1 = p.H1;
  p.G2 = h2;
  p.M1 = _mm512_reduce_max_pd(m1);
  p.M2 = _mm512_reduce_max_pd(m2);
  screened(p, mx, mn, sign, fraction);
  return p;
}

// The prefixes p..p + 7 of one lane's arrays.
TESSIVO_AVX512 inline Row lane_row(const double* P, std::size_t L, std::size_t p) {
  return Row{_mm512_loadu_pd(P + p), _mm512_loadu_pd(P + L + p), _mm512_loadu_pd(P + 2 * L + p),
             _mm512_loadu_pd(P + 3 * L + p)};
}

// Pass 2 in one lane: windows k0..k0 + 7 from the prefixes at k0 and k0 + w, the undecided
// ones of each 8 in lanes[k0 / 8].
template <bool Nonneg>
TESSIVO_AVX512 void windows_one(const Finish f, const double* P, std::size_t L, std::size_t n, std::size_t w,
                                const Bound& k, double* out, unsigned char* lanes) {
  const __m512d vw = _mm512_set1_pd(double(w));
  const std::size_t m = n - w + 1;
  for (std::size_t k0 = 0; k0 < m; k0 += 8) {
    __mmask8 ok;
    const __m512d d = window<Nonneg>(lane_row(P, L, k0), lane_row(P, L, k0 + w), vw, k, ok);
    if (k0 + kAheadOut < m) prefetch_w(out + k0 + kAheadOut);
    store(out + k0, head(m - k0), m - k0 >= 8, marked(f, finished(f, d), k0));
    lanes[k0 / 8] = static_cast<unsigned char>(~ok);
  }
}

// Bits lo..hi - 1 of the bit set b set.
inline void set_bits(std::uint64_t* b, std::size_t lo, std::size_t hi) {
  const std::size_t a = lo / 64, z = (hi - 1) / 64;
  const std::uint64_t first = ~std::uint64_t(0) << (lo % 64), last = ~std::uint64_t(0) >> (63 - (hi - 1) % 64);
  if (a == z) {
    b[a] |= first & last;
    return;
  }
  b[a] |= first;
  for (std::size_t q = a + 1; q < z; ++q) b[q] = ~std::uint64_t(0);
  b[z] |= last;
}

// The windows holding the value at v (of m windows of w values), a bit each in b.
inline void mark_windows(std::uint64_t* b, std::size_t v, std::size_t w, std::size_t m) {
  const std::size_t lo = v + 1 >= w ? v + 1 - w : 0, hi = std::min(v, m - 1);
  if (lo <= hi) set_bits(b, lo, hi + 1);
}

// A thread's working arrays, kept from call to call (one thread-local lookup a call).
struct Scratch {
  std::vector<double> rows;
  std::vector<unsigned char> nf;
  std::vector<std::uint64_t> flags, nanbits;
  std::vector<std::size_t> open;
};

// var or std of every window into out (NaN where the window holds a NaN or an infinity), the
// windows the bound leaves undecided listed in `s.open`; false when the series lies outside the
// bound's range.
TESSIVO_AVX512 bool dispersion(bool sd, const double* x, std::size_t n, std::size_t w, double* out, Scratch& s) {
  const std::size_t m = n - w + 1;
  // Cut segments (Rc rows, min(w, Rc) of them crossing into the next lane), segments shorter
  // than the window (Rs rows, every one crossing), overlapping ones (Ro rows, S windows) or one
  // lane, whichever costs least: in vector operations, pass 1 takes about 40 a row, pass 2
  // about 65 and a crossing 20 more; one lane about 24 a value and 5 a window.
  const std::size_t Rs = ((n + 8) / 8 + 7) & ~std::size_t(7), Rc = std::max(Rs, (w + 7) & ~std::size_t(7));
  const std::size_t S = ((m + 7) / 8 + 7) & ~std::size_t(7), Ro = (S + w + 7) & ~std::size_t(7);
  const std::size_t cut = 105 * Rc + 20 * std::min(w, Rc), over = 40 * Ro + 65 * S;
  const std::size_t span = Rs < w ? 125 * Rs + 60 : SIZE_MAX;
  const bool spans = span < std::min(cut, over);
  const bool overlap = !spans && over < cut;
  const bool single = 24 * n + 5 * m < std::min({cut, over, span});
  // one lane: the bound's R is the series' length
  const std::size_t R = single ? n : spans ? Rs : overlap ? Ro : Rc, step = overlap ? S : R;
  const std::size_t L = (n + 1 + 8 + 7) & ~std::size_t(7);  // one lane's array length
  std::vector<double>& rows = s.rows;
  // rows on cache-line boundaries: each row's four vectors then load without splits
  rows.resize((single ? 4 * L : kRow * R) + 8);
  double* const base = rows.data() + (8 - reinterpret_cast<std::uintptr_t>(rows.data()) / 8 % 8) % 8;
  // the non-finite values, a byte per 8: byte j of each 8 bytes from i on is lane j's block
  // at i (value j step + i + bit), or in one lane block i + j (value 8 (i + j) + bit)
  std::vector<unsigned char>& nf = s.nf;
  nf.assign(single ? (n + 63) / 64 * 8 : R, 0);
  Pass1 p = single ? prefixes_one(x, n, base, L, nf.data()) : prefixes(x, n, R, step, base, nf.data());
  if (p.amin <= p.amax && (exponent_field(p.amin) < 1023 - 300 || exponent_field(p.amax) > 1023 + 300)) {
    return false;
  }
  // Windows of lane j ending Q or Q + 1 segments on, and the totals they add (Q = 0: in
  // their own segment or the next, as cut segments of R >= w end them).
  const std::size_t Q = spans ? w / R : 0;
  Cross cr[2] = {shift_by(Q, R), shift_by(Q + 1, R)};
  double rounds = double(3 * R);  // roundings a window sum's pairs carry (see above)
  if (spans) {
    // Segments shorter than the window: the totals of q segments, each with its R roundings,
    // joined by two more a segment; a window sum then carries (q + 2) R + 2 q + 2 of them. Every
    // lo met lies within M + MT (MT the largest lo of the joined totals) and every hi within
    // the whole series' bounds G.
    Row T = p.tot;
    __m512d mt1 = _mm512_setzero_pd(), mt2 = _mm512_setzero_pd();
    for (std::size_t t = 1; t <= Q + 1; ++t) {
      mt1 = _mm512_max_pd(mt1, _mm512_abs_pd(T.l1));
      mt2 = _mm512_max_pd(mt2, _mm512_abs_pd(T.l2));
      if (t >= Q) cr[t - Q].T = T;
      const Cross on = shift_by(t, R);
      T = joined(T, p.tot, LanesOn{on});
    }
    p.M1 += _mm512_reduce_max_pd(mt1);
    p.M2 += _mm512_reduce_max_pd(mt2);
    p.H1 = p.G1;
    p.H2 = p.G2;
    rounds = double((Q + 3) * R + 2 * (Q + 1) + 2);
  } else {
    cr[1].T = p.tot;
  }
  const double u = 0x1p-53, dw = double(w), c = 1.0 + 0x1p-30;
  // Whole numbers with B = R max|x| <= 2^50 and w B^2 <= 2^100 are carried without error
  // (see above): the bound is zero. Their numerators often fall on rounding midpoints. (Sums
  // across segments shorter than the window span up to 8 R values.)
  const double B = double(spans ? 8 * R : R) * p.amax;
  if (p.whole && !(B <= 0x1p50 && dw * B * B <= 0x1p100)) return false;
  const double e = p.whole ? 0.0 : c;
  const double R3 = 1.02 * (rounds + 11.0);
  const double C1 = R3 * (u * p.M1 + 2.1 * u * u * p.H1), C2 = R3 * (u * p.M2 + 2.1 * u * u * p.H2);
  const double T1 = 3.02 * p.M1 + 2.02 * u * p.H1, T2 = 3.02 * p.M2 + 2.02 * u * p.H2, A0 = T1 + C1;
  const Bound k{_mm512_set1_pd(e * (dw * C2 + A0 * A0 + 6.3 * u * dw * T2)),
                _mm512_set1_pd(e * (2.01 * C1 + 2.04 * u * A0 + 12.6 * u * T1)),
                _mm512_set1_pd(e * 27.0 * u * u)};
  // undecided lanes, a byte per row: bit j of byte i is window j step + i, or in one lane
  // window 8 i + j
  std::vector<std::uint64_t>& flags = s.flags;
  const std::size_t bytes = single ? (m + 7) / 8 : step;
  flags.assign((bytes + 7) / 8, 0);
  auto* lanes = reinterpret_cast<unsigned char*>(flags.data());
  // the windows holding a non-finite value (whose values the sums took as zeros), a bit each,
  // for pass 2 to set to NaN as it stores
  std::vector<std::uint64_t>& nanbits = s.nanbits;
  const unsigned char* nan = nullptr;
  auto mark = [&](std::size_t v) {
    if (!nan) {
      nanbits.assign(m / 64 + 1, 0);
      nan = reinterpret_cast<const unsigned char*>(nanbits.data());
    }
    mark_windows(nanbits.data(), v, w, m);
  };
  const std::size_t jstep = single ? 8 : step, istep = single ? 8 : 1;
  for (std::size_t i = 0; i < nf.size(); i += 8) {  // overlapping lanes may mark a value twice
    std::uint64_t bits;
    std::memcpy(&bits, nf.data() + i, sizeof bits);
    for (; bits; bits &= bits - 1) {
      const unsigned b = unsigned(__builtin_ctzll(bits));
      mark((b / 8) * jstep + i * istep + b % 8);
    }
  }
  const Finish f = finish_for(sd, w, nan);
  if (single) {
    p.nonneg ? windows_one<true>(f, base, L, n, w, k, out, lanes) : windows_one<false>(f, base, L, n, w, k, out, lanes);
  } else {
    auto run = [&]<bool Nonneg, bool Spans>() { windows<Nonneg, Spans>(f, cr, base, R, step, n, w, k, out, lanes); };
    if (spans) {
      p.nonneg ? run.operator()<true, true>() : run.operator()<false, true>();
    } else {
      p.nonneg ? run.operator()<true, false>() : run.operator()<false, false>();
    }
  }
  // Lanes past the series' end (the tail of the last segments) hold no window, but their
  // flags are set more often than not; cleared here, the words holding them are skipped.
  if (single) {
    if (m % 8) lanes[m / 8] &= static_cast<unsigned char>((1u << (m % 8)) - 1);
  } else {
    for (std::size_t j = 0; j < 8; ++j) {
      const unsigned char keep = static_cast<unsigned char>(~(1u << j));
      for (std::size_t i = m > j * step ? m - j * step : 0; i < step; ++i) lanes[i] &= keep;
    }
  }
  const std::size_t per_byte = single ? 8 : 1, per_bit = single ? 1 : step;
  std::vector<std::size_t>& open = s.open;
  open.clear();
  for (std::size_t q = 0; q < flags.size(); ++q) {
    if (!flags[q]) continue;
    for (std::size_t i = 8 * q; i < std::min(bytes, 8 * q + 8); ++i) {
      for (unsigned left = lanes[i]; left; left &= left - 1) {
        const std::size_t kk = per_byte * i + per_bit * std::size_t(__builtin_ctz(left));
        if (kk < m && !(nan && nanbits[kk / 64] >> (kk % 64) & 1)) open.push_back(kk);
      }
    }
  }
  return true;
}

}  // namespace dd
#pragma GCC diagnostic pop
#endif

// var and std through dd::dispersion, undecided windows summed exactly.
bool dd_dispersion(Ex mode, const double* x, std::size_t n, std::size_t w, double* out) {
#if defined(__x86_64__)
  if (!kAvx512) return false;
  thread_local dd::Scratch s;
  if (!dd::dispersion(mode == Ex::Std, x, n, w, out, s)) return false;
  std::vector<std::size_t>& open = s.open;
  std::sort(open.begin(), open.end());
  for (std::size_t a = 0; a < open.size();) {  // runs of consecutive windows
    std::size_t b = a + 1;
    while (b < open.size() && open[b] == open[b - 1] + 1) ++b;
    const std::size_t k = open[a], len = b - a;
    exact(mode, x + k, len + w - 1, w, out + k, false);
    a = b;
  }
  return true;
#else
  return false;
#endif
}

}  // namespace tessivo::kernels::rolling::detail
