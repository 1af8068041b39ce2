// Window extremes, their positions and the time-series rank.
#include "rolling_detail.hpp"

namespace tessivo::kernels::rolling::detail {

// ---------------------------------------------------------------------------------
// Extremes, their positions and the time-series rank

template <class T>
inline bool is_nan(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v != v;
  } else {
    return false;
  }
}

// Sliding extremes by blocks of w values (van Herk / Gil-Werman): a window is the
// tail of one block and the head of the next, so its extreme is the better of a
// suffix extreme and a prefix extreme, without data-dependent branches. Windows that
// hold a NaN are overwritten afterwards (block values never reach other windows:
// both parts lie inside the window).
template <class T, bool Max>
void extreme(const T* x, std::size_t n, std::size_t w, T* out) {
  const std::size_t m = n - w + 1;
  auto better = [](T a, T b) {
    if constexpr (Max) {
      return a > b ? a : b;
    } else {
      return a < b ? a : b;
    }
  };
  std::vector<T> pre(n), suf(n);
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    T p = x[b];
    pre[b] = p;
    for (std::size_t i = b + 1; i < e; ++i) pre[i] = p = better(p, x[i]);
    p = x[e - 1];
    suf[e - 1] = p;
    for (std::size_t i = e - 1; i-- > b;) suf[i] = p = better(x[i], p);
  }
  std::size_t r = 0;
  for (std::size_t k = 0; k < m; ++k) {
    out[k] = r == 0 ? pre[k + w - 1] : better(suf[k], pre[k + w - 1]);
    if (++r == w) r = 0;
  }
  if constexpr (std::is_floating_point_v<T>) {
    idx last_nan = -1;
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != x[i]) last_nan = idx(i);
      if (i + 1 >= w && last_nan >= idx(i + 1 - w)) out[i + 1 - w] = kNaN;
    }
  }
}

// Position of the oldest extreme in each window, by the same blocks; NaN counts as
// the extreme (the oldest NaN wins) for both the minimum and the maximum.
template <class T, bool Max>
void arg_extreme(const T* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  auto beats = [](T a, T b) {  // a strictly better than b
    if constexpr (Max) {
      return a > b;
    } else {
      return a < b;
    }
  };
  std::vector<std::size_t> pre(n), suf(n);
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = std::min(b + w, n);
    std::size_t ci = b;
    T cv = x[b];
    pre[b] = ci;
    for (std::size_t i = b + 1; i < e; ++i) {
      const bool t = beats(x[i], cv);  // ties keep the older position
      ci = t ? i : ci;
      cv = t ? x[i] : cv;
      pre[i] = ci;
    }
    ci = e - 1;
    cv = x[e - 1];
    suf[e - 1] = ci;
    for (std::size_t i = e - 1; i-- > b;) {
      const bool t = !beats(cv, x[i]);  // ties move to the older position
      ci = t ? i : ci;
      cv = t ? x[i] : cv;
      suf[i] = ci;
    }
  }
  std::size_t r = 0;
  for (std::size_t k = 0; k < m; ++k) {
    std::size_t j = pre[k + w - 1];
    if (r != 0) {
      const std::size_t s = suf[k];
      j = beats(x[j], x[s]) ? j : s;
    }
    out[k] = double(j - k);
    if (++r == w) r = 0;
  }
  if constexpr (std::is_floating_point_v<T>) {
    std::size_t next = n;  // oldest NaN at or after the window start
    for (std::size_t i = n; i-- > m;) {
      if (x[i] != x[i]) next = i;
    }
    for (std::size_t k = m; k-- > 0;) {
      if (x[k] != x[k]) next = k;
      if (next < k + w) out[k] = double(next - k);
    }
  }
}

std::size_t count_le_scalar(const double* p, std::size_t m, double v) {
  std::size_t c = 0;
  for (std::size_t j = 0; j < m; ++j) c += p[j] <= v;
  return c;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t count_le_avx2(const double* p, std::size_t m,
                                                           double v) {
  const __m256d vv = _mm256_set1_pd(v);
  __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    // A true comparison is all ones, -1 as an integer lane.
    c0 = _mm256_sub_epi64(c0, _mm256_castpd_si256(_mm256_cmp_pd(_mm256_loadu_pd(p + j), vv, _CMP_LE_OQ)));
    c1 = _mm256_sub_epi64(c1, _mm256_castpd_si256(_mm256_cmp_pd(_mm256_loadu_pd(p + j + 4), vv, _CMP_LE_OQ)));
  }
  c0 = _mm256_add_epi64(c0, c1);
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), c0);
  std::size_t c = std::size_t(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
  for (; j < m; ++j) c += p[j] <= v;
  return c;
}
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// rank of the newest value = number of older values <= it (NaN older values never
// are; a NaN newest value sorts last), divided by the window.
template <class T>
void ts_rank(const T* x, std::size_t n, std::size_t w, double* out) {
  const std::size_t m = n - w + 1;
  const double dw = double(w);
  for (std::size_t k = 0; k < m; ++k) {
    const T v = x[k + w - 1];
    std::size_t c;
    if constexpr (std::is_floating_point_v<T>) {
      if (v != v) {
        c = w - 1;
      } else {
#if defined(__x86_64__)
        c = kHasAvx2 ? count_le_avx2(x + k, w - 1, v) : count_le_scalar(x + k, w - 1, v);
#else
        c = count_le_scalar(x + k, w - 1, v);
#endif
      }
    } else {
      c = 0;
      for (std::size_t j = 0; j + 1 < w; ++j) c += x[k + j] <= v;
    }
    out[k] = double(c) / dw;
  }
}

void order_kernel(Kernel k, DType in, const void* x, std::size_t n, std::size_t w, void* out) {
  by_type(in, x, [&](auto p) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    switch (k) {
      case Kernel::TsMin: extreme<T, false>(p, n, w, static_cast<T*>(out)); break;
      case Kernel::TsMax: extreme<T, true>(p, n, w, static_cast<T*>(out)); break;
      case Kernel::TsArgmin: arg_extreme<T, false>(p, n, w, static_cast<double*>(out)); break;
      case Kernel::TsArgmax: arg_extreme<T, true>(p, n, w, static_cast<double*>(out)); break;
      case Kernel::TsRank: ts_rank<T>(p, n, w, static_cast<double*>(out)); break;
      default: break;
    }
  });
}

}  // namespace tessivo::kernels::rolling::detail
