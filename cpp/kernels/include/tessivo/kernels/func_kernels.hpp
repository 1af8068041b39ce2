// Element access and numpy broadcasting shared by the native ops of the
// element-wise, reference, fill and moving-average families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels::fk {

// Reads element i of an operand (array of any dtype, or number repeated) as T.
// One-element arrays repeat like numpy's broadcasting.
template <class T>
struct Elem {
  const void* p = nullptr;
  DType dt = DType::Float64;
  bool step = false;
  T scalar{};
  explicit Elem(const Value& v) {
    if (is_array(v)) {
      const Array& a = as_array(v);
      p = a.data<char>();
      dt = a.dtype();
      step = a.size() != 1;
    } else {
      const Scalar& s = as_scalar(v);
      scalar = s.kind == Scalar::Kind::Float ? static_cast<T>(s.f)
               : s.kind == Scalar::Kind::Int ? static_cast<T>(s.i)
                                             : static_cast<T>(s.b);
    }
  }
  T operator()(std::size_t i) const {
    if (!p) return scalar;
    const std::size_t k = step ? i : 0;
    switch (dt) {
      case DType::Bool: return static_cast<T>(static_cast<const bool_t*>(p)[k] != 0);
      case DType::Int64: return static_cast<T>(static_cast<const std::int64_t*>(p)[k]);
      default: return static_cast<T>(static_cast<const double*>(p)[k]);
    }
  }
};

inline std::string shape_text(std::size_t n) { return "(" + std::to_string(n) + ",)"; }

[[noreturn]] inline void broadcast_error(std::span<const std::string> shapes) {
  std::string text;
  for (const auto& s : shapes) text += s + " ";
  throw OpError("ValueError", "operands could not be broadcast together with shapes " + text);
}

// Length of an element-wise result over the operands (numbers and one-element
// arrays repeat); numpy's broadcasting error when two lengths cannot be paired.
inline std::size_t broadcast(std::span<const Value> args) {
  std::size_t n = 1;
  bool fixed = false, clash = false;
  for (const Value& v : args) {
    if (!is_array(v)) continue;
    const std::size_t m = as_array(v).size();
    if (m == 1) continue;
    if (!fixed) {
      n = m;
      fixed = true;
    } else if (m != n) {
      clash = true;
    }
  }
  if (clash) {
    std::vector<std::string> shapes;
    for (const Value& v : args) shapes.push_back(is_array(v) ? shape_text(as_array(v).size()) : "()");
    broadcast_error(shapes);
  }
  return n;
}

inline bool numeric_scalar(const Value& v) { return !is_array(v) && as_scalar(v).is_number(); }
inline bool array_of(const Value& v, DType dt) { return is_array(v) && as_array(v).dtype() == dt; }

}  // namespace tessivo::kernels::fk
