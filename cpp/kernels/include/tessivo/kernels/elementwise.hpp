// Helpers for element-wise native ops over Values (arrays of bool/int64/float64 or
// float scalars), shared by every family that reproduces numpy functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels::ew {

// Reads element i of an operand as its own element type.
// A length-1 array broadcasts like a number (step 0), as in numpy.
template <class T>
struct PtrReader {
  using type = T;
  const T* p;
  std::size_t step;
  T operator[](std::size_t i) const { return p[i * step]; }
};
struct ScalarReader {
  using type = double;
  double v;
  double operator[](std::size_t) const { return v; }
};

// Calls f with a reader matching the operand's runtime type.
template <class F>
decltype(auto) with_reader(const Value& v, F&& f) {
  if (!is_array(v)) return f(ScalarReader{as_scalar(v).as_double()});
  const Array& a = as_array(v);
  const std::size_t step = a.size() == 1 ? 0 : 1;
  switch (a.dtype()) {
    case DType::Bool:
      return f(PtrReader<bool_t>{a.data<bool_t>(), step});
    case DType::Int64:
      return f(PtrReader<std::int64_t>{a.data<std::int64_t>(), step});
    default:
      return f(PtrReader<double>{a.data<double>(), step});
  }
}

// Operand category used by dtype inference: an array dtype or a float scalar.
enum class Cat : std::uint8_t { Bool, Int64, Float64, FloatScalar };

inline std::optional<Cat> category(const Value& v) {
  if (is_array(v)) {
    switch (as_array(v).dtype()) {
      case DType::Bool: return Cat::Bool;
      case DType::Int64: return Cat::Int64;
      default: return Cat::Float64;
    }
  }
  if (as_scalar(v).kind == Scalar::Kind::Float) return Cat::FloatScalar;
  return std::nullopt;  // int, bool, str or None scalars: leave to Python
}

// numpy's result dtype for two operands of the given categories (Python floats are
// weak scalars: they never widen an array, but any float makes the result float).
inline DType promote(Cat a, Cat b) {
  if (a == Cat::Float64 || b == Cat::Float64 || a == Cat::FloatScalar || b == Cat::FloatScalar)
    return DType::Float64;
  if (a == Cat::Int64 || b == Cat::Int64) return DType::Int64;
  return DType::Bool;
}

// Size of the result of an element-wise op under numpy's broadcasting (a length-1
// array stretches to the others); throws numpy's error when lengths conflict.
inline std::size_t common_size(std::span<const Value> args) {
  std::size_t n = 1;
  bool conflict = false;
  for (const Value& v : args) {
    if (!is_array(v)) continue;
    std::size_t m = as_array(v).size();
    if (m == 1) continue;
    if (n != 1 && m != n) conflict = true;
    n = m;
  }
  if (conflict) {
    std::string shapes;
    for (const Value& w : args)
      if (is_array(w)) shapes += "(" + std::to_string(as_array(w).size()) + ",) ";
    throw OpError("ValueError", "operands could not be broadcast together with shapes " + shapes);
  }
  return n;
}

inline bool any_array(std::span<const Value> args) {
  for (const Value& v : args)
    if (is_array(v)) return true;
  return false;
}

template <class T>
constexpr DType dtype_of() {
  if constexpr (std::is_same_v<T, bool_t>) return DType::Bool;
  else if constexpr (std::is_same_v<T, std::int64_t>) return DType::Int64;
  else return DType::Float64;
}

// Element-wise binary map: out[i] = f(C(a[i]), C(b[i])) with the computation type C
// and output type Out.
template <class C, class Out, class F>
Array map2(const Value& a, const Value& b, F f) {
  Value pair[2] = {a, b};
  std::size_t n = common_size(pair);
  Array out = Array::alloc(dtype_of<Out>(), n);
  Out* o = out.mutable_data<Out>();
  with_reader(a, [&](auto ra) {
    with_reader(b, [&](auto rb) {
      for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<Out>(f(C(ra[i]), C(rb[i])));
    });
  });
  return out;
}

template <class C, class Out, class F>
Array map1(const Value& a, F f) {
  std::size_t n = as_array(a).size();  // a single operand keeps its length
  Array out = Array::alloc(dtype_of<Out>(), n);
  Out* o = out.mutable_data<Out>();
  with_reader(a, [&](auto ra) {
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<Out>(f(C(ra[i])));
  });
  return out;
}

// Calls f<C>() for the C++ type of dtype dt.
template <class F>
decltype(auto) with_type(DType dt, F&& f) {
  switch (dt) {
    case DType::Bool: return f(bool_t{});
    case DType::Int64: return f(std::int64_t{});
    default: return f(double{});
  }
}

}  // namespace tessivo::kernels::ew
