// Element-wise arithmetic with numpy's exact semantics for float64, int64 and bool.
#pragma once

#include <cmath>
#include <cstdint>

namespace tessivo::kernels::npy {

// numpy's float floor division / remainder pair (Python sign conventions).
inline double divmod(double a, double b, double* modulus) {
  double mod = std::fmod(a, b);
  if (!b) {
    *modulus = mod;
    return a / b;
  }
  double div = (a - mod) / b;
  // When mod and b differ in sign, mod moves to b's sign and the quotient drops by one: for a=-7,
  // b=2, fmod gives -1 and div -3, so the result is mod 1, div -4.
  if (mod) {
    if (std::isless(b, 0.0) != std::isless(mod, 0.0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // A zero remainder takes the sign of b.
    mod = std::copysign(0.0, b);
  }
  double floordiv;
  if (div) {
    floordiv = std::floor(div);
    // div is whole up to rounding error, so it is rounded to the nearest integer rather than only
    // floored.
    if (std::isgreater(div - floordiv, 0.5)) floordiv += 1.0;
  } else {
    // A zero quotient keeps the sign of a / b, so it can be -0.0.
    floordiv = std::copysign(0.0, a / b);
  }
  *modulus = mod;
  return floordiv;
}

inline double floor_divide(double a, double b) {
  if (!b) return a / b;
  double mod;
  return divmod(a, b, &mod);
}

inline double remainder(double a, double b) {
  if (!b) return std::fmod(a, b);
  double mod;
  divmod(a, b, &mod);
  return mod;
}

inline std::int64_t floor_divide(std::int64_t a, std::int64_t b) {
  if (b == 0) return 0;
  // INT64_MIN / -1 does not fit in int64; the wrapped result INT64_MIN is returned instead.
  if (a == INT64_MIN && b == -1) return INT64_MIN;
  std::int64_t q = a / b;
  // C++ division truncates toward zero; -7 / 2 gives -3, and the nonzero remainder with mixed
  // signs lowers it to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

inline std::int64_t remainder(std::int64_t a, std::int64_t b) {
  if (b == 0) return 0;
  // Any value mod -1 is 0, and this also keeps INT64_MIN % -1 from being computed.
  if (b == -1) return 0;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic wraps modulo 2^64 with defined behaviour, and the cast back gives the
  // two's-complement result.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_neg(std::int64_t a) {
  return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(a));
}

// Integer power by squaring with wrap-around; the exponent must be non-negative.
inline std::int64_t ipow(std::int64_t base, std::int64_t exp) {
  std::uint64_t result = 1, b = static_cast<std::uint64_t>(base);
  auto e = static_cast<std::uint64_t>(exp);
  while (e) {
    // For exp 5 (binary 101) and base 3, the result multiplies in 3 and then 81 (3^4) to give 243.
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return static_cast<std::int64_t>(result);
}

}  // namespace tessivo::kernels::npy
