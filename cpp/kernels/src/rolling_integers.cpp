// Window kernels over integer and boolean series: wrapping sums, exact means, counts and
// products by blocks.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

void sum_i64(const std::int64_t* x, std::size_t n, std::size_t w, std::int64_t* out) {
  // Wrapping integer arithmetic, as the array library's int64 sums.
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += std::uint64_t(x[i]);
    if (i >= w) s -= std::uint64_t(x[i - w]);
    if (i + 1 >= w) out[i + 1 - w] = std::int64_t(s);
  }
}

namespace {

// s / w correctly rounded, for |s| > 2^53 (s is then no double, and rounding it before the
// division would round twice). The integer quotient q and the remainder: where q has 54 bits
// or more, the remainder only decides between q and the values above it (a sticky half);
// below, 64 bits of the fraction and a sticky bit follow q.
[[gnu::noinline]] double wide_mean(__int128 s, std::uint64_t w) {
  const bool neg = s < 0;
  const u128 a = neg ? -u128(s) : u128(s);
  limb r;
  const limb qh = div_step(0, limb(a >> 64), w, &r);
  const limb ql = div_step(r, limb(a), w, &r);
  const u128 q = (u128(qh) << 64) | ql;
  double v;
  if (q >> 53) {
    v = u128_to_double((q << 1) | u128(r != 0), -1);
  } else {
    const limb f = div_step(r, 0, w, &r);
    v = u128_to_double((q << 64) | f | limb(r != 0), -64);
  }
  return neg ? -v : v;
}

}  // namespace

void ma_i64(const std::int64_t* x, std::size_t n, std::size_t w, double* out) {
  // The exact window sum, divided once: a sum within 2^53 is a double, so one division
  // rounds the mean once.
  constexpr __int128 k53 = __int128(1) << 53;
  __int128 s = 0;
  const double dw = double(w);
  for (std::size_t i = 0; i < n; ++i) {
    s += x[i];
    if (i >= w) s -= x[i - w];
    if (i + 1 >= w) {
      out[i + 1 - w] = u128(s + k53) <= u128(2 * k53) ? double(std::int64_t(s)) / dw : wide_mean(s, w);
    }
  }
}

template <class T, class Out>
void count_nonzero(const T* x, std::size_t n, std::size_t w, Out* out, double div) {
  std::int64_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c += x[i] != T(0);
    if (i >= w) c -= x[i - w] != T(0);
    if (i + 1 >= w) {
      if constexpr (std::is_same_v<Out, double>) {
        out[i + 1 - w] = double(c) / div;
      } else {
        out[i + 1 - w] = c;
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Products: each window is the suffix product of one block of w values times the
// prefix product of the next, so every value is multiplied a bounded number of times.

template <class T, class Mul>
void block_product(const T* x, std::size_t n, std::size_t w, T* out, T one, Mul mul) {
  const std::size_t m = n - w + 1;
  std::vector<T> pre(n), suf(n);
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    T p = one;
    for (std::size_t i = b; i < e; ++i) pre[i] = p = mul(p, x[i]);
    p = one;
    for (std::size_t i = e; i-- > b;) suf[i] = p = mul(x[i], p);
  }
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = (k % w == 0) ? pre[k + w - 1] : mul(suf[k], pre[k + w - 1]);
  }
}

void product_i64(const std::int64_t* x, std::size_t n, std::size_t w, std::int64_t* out) {
  block_product(x, n, w, out, std::int64_t(1), [](std::int64_t a, std::int64_t b) {
    return std::int64_t(std::uint64_t(a) * std::uint64_t(b));
  });
}

void product_bool(const bool_t* x, std::size_t n, std::size_t w, std::int64_t* out) {
  idx last_false = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (!x[i]) last_false = idx(i);
    if (i + 1 >= w) out[i + 1 - w] = last_false >= idx(i + 1 - w) ? 0 : 1;
  }
}


template void count_nonzero(const bool_t*, std::size_t, std::size_t, double*, double);
template void count_nonzero(const bool_t*, std::size_t, std::size_t, std::int64_t*, double);
template void count_nonzero(const double*, std::size_t, std::size_t, std::int64_t*, double);
template void count_nonzero(const std::int64_t*, std::size_t, std::size_t, std::int64_t*, double);

}  // namespace tessivo::kernels::rolling::detail
