// Crossing test over two valid-day series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessivo::kernels {

// Length of the result of comparing two sequences of lengths la and lb element by
// element, one-element sequences repeating (numpy broadcasting); nullopt when
// they cannot be paired.
inline std::optional<std::size_t> broadcast_size(std::size_t la, std::size_t lb) {
  if (la == lb || lb == 1) return la;
  if (la == 1) return lb;
  return std::nullopt;
}

// Crossing of series a (length na) above series b (length nb): element i is
// a[i] <= b[i] on the earlier day and a[i+1] > b[i+1] on the later day.
// `a`, `b` read element k as the comparison type. Returns the result length, or
// nullopt when the lengths cannot be paired (nothing written). `out` must hold
// max(na, nb) - 1 elements.
template <class RA, class RB>
std::optional<std::size_t> cross(RA a, std::size_t na, RB b, std::size_t nb, std::uint8_t* out) {
  const std::size_t la = na ? na - 1 : 0, lb = nb ? nb - 1 : 0;
  auto n = broadcast_size(la, lb);
  if (!n) return n;
  const bool ra = la == 1, rb = lb == 1;
  for (std::size_t i = 0; i < *n; ++i) {
    const std::size_t ia = ra ? 0 : i, ib = rb ? 0 : i;
    out[i] = (a(ia + 1) > b(ib + 1)) && (a(ia) <= b(ib));
  }
  return n;
}

}  // namespace tessivo::kernels
