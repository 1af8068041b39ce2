// Native counterparts of the numpy functions behind the factor operators.
#include <cmath>
#include <cstdint>

#include "tessivo/kernels/elementwise.hpp"
#include "tessivo/kernels/numpy_ops.hpp"
#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels {
namespace {

using ew::Cat;

// Both operands need a category ew knows; a wrong count or an unknown kind on either side gives
// nullopt, which each infer turns into a fallback.
std::optional<std::pair<Cat, Cat>> cats2(std::span<const Value> args) {
  if (args.size() != 2) return std::nullopt;
  auto a = ew::category(args[0]), b = ew::category(args[1]);
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

// A scalar result is reported as a Python float; otherwise as an array of dt.
Value shape_of(bool scalar, DType dt) {
  if (scalar) return Scalar::from_float(0.0);
  return Array::placeholder(dt);
}

// Arithmetic over two operands. `bool_ok` says whether numpy keeps bool inputs bool
// (add, multiply); `int_result` whether integers stay integers (false: true division).
struct ArithSpec {
  // When false, a pair promoting to Bool is refused by infer.
  bool bool_ok;
  // When false, a pair promoting to Int64 is refused by infer.
  bool int_ok;
  // Forces a float64 array result and the double kernel whatever the promotion; infer checks it
  // before the two flags above.
  bool always_float;
};

template <class FD, class FI, class FB>
Op arith(ArithSpec kind, FD fd, FI fi, FB fb) {
  Op op;
  op.infer = [kind](std::span<const Value> args) -> std::optional<Value> {
    auto c = cats2(args);
    if (!c) return std::nullopt;
    // Two numbers with no array give a float scalar, computed in run by fd on doubles; e.g. 2.5
    // and 1.5 under add give 4.0.
    bool scalar = !ew::any_array(args);
    if (scalar) return Scalar::from_float(0.0);
    if (kind.always_float) return Array::placeholder(DType::Float64);
    DType dt = ew::promote(c->first, c->second);
    if (dt == DType::Bool && !kind.bool_ok) return std::nullopt;
    if (dt == DType::Int64 && !kind.int_ok) return std::nullopt;
    return shape_of(false, dt);
  };
  op.run = [kind, fd, fi, fb](std::span<const Value> args) -> Value {
    if (!ew::any_array(args)) {
      return Scalar::from_float(fd(as_scalar(args[0]).as_double(), as_scalar(args[1]).as_double()));
    }
    auto c = *cats2(args);
    // Run repeats infer's promotion, so the kernel type matches the dtype infer promised.
    DType dt = kind.always_float ? DType::Float64 : ew::promote(c.first, c.second);
    switch (dt) {
      case DType::Float64: return ew::map2<double, double>(args[0], args[1], fd);
      case DType::Int64: return ew::map2<std::int64_t, std::int64_t>(args[0], args[1], fi);
      // Only a Bool promotion reaches this kernel, which infer allows just when bool_ok is set.
      default: return ew::map2<bool_t, bool_t>(args[0], args[1], fb);
    }
  };
  return op;
}

// Comparisons give bool arrays; operands are compared in their promoted type.
template <class F>
Op compare(F f) {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    auto c = cats2(args);
    if (!c || !ew::any_array(args)) return std::nullopt;
    return Array::placeholder(DType::Bool);
  };
  op.run = [f](std::span<const Value> args) -> Value {
    auto c = *cats2(args);
    switch (ew::promote(c.first, c.second)) {
      // The generic comparison is instantiated per promoted type: double, int64, or bool_t for a
      // Bool pair.
      case DType::Float64: return ew::map2<double, bool_t>(args[0], args[1], f);
      case DType::Int64: return ew::map2<std::int64_t, bool_t>(args[0], args[1], f);
      default: return ew::map2<bool_t, bool_t>(args[0], args[1], f);
    }
  };
  return op;
}

// Logical functions: truth of each operand (NaN is true), bool result.
template <class F>
Op logical(F f) {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    auto c = cats2(args);
    if (!c || !ew::any_array(args)) return std::nullopt;
    return Array::placeholder(DType::Bool);
  };
  op.run = [f](std::span<const Value> args) -> Value {
    // Each operand is read as double and tested against 0, so an int64 5 is true and NaN, unequal
    // to 0, is true as well.
    return ew::map2<double, bool_t>(args[0], args[1],
                                    [f](double a, double b) { return f(a != 0.0, b != 0.0); });
  };
  return op;
}

Op negative() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 1) return std::nullopt;
    auto c = ew::category(args[0]);
    if (!c || *c == Cat::Bool) return std::nullopt;  // numpy refuses negating booleans
    // A float scalar stays a float scalar; an Int64 category keeps int64 and anything else becomes
    // float64.
    if (*c == Cat::FloatScalar) return Scalar::from_float(0.0);
    return Array::placeholder(*c == Cat::Int64 ? DType::Int64 : DType::Float64);
  };
  op.run = [](std::span<const Value> args) -> Value {
    // A non-array operand here is negated through its float field.
    if (!is_array(args[0])) return Scalar::from_float(-as_scalar(args[0]).f);
    if (as_array(args[0]).dtype() == DType::Int64)
      return ew::map1<std::int64_t, std::int64_t>(args[0], [](std::int64_t x) { return npy::wrap_neg(x); });
    return ew::map1<double, double>(args[0], [](double x) { return -x; });
  };
  return op;
}

Op absolute() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 1) return std::nullopt;
    auto c = ew::category(args[0]);
    if (!c) return std::nullopt;
    if (*c == Cat::FloatScalar) return Scalar::from_float(0.0);
    // An array keeps its own dtype, Bool included, unlike negative.
    return Array::placeholder(as_array(args[0]).dtype());
  };
  op.run = [](std::span<const Value> args) -> Value {
    if (!is_array(args[0])) return Scalar::from_float(std::fabs(as_scalar(args[0]).f));
    switch (as_array(args[0]).dtype()) {
      case DType::Int64:
        return ew::map1<std::int64_t, std::int64_t>(
            args[0], [](std::int64_t x) { return x < 0 ? npy::wrap_neg(x) : x; });
      case DType::Bool:
        // Booleans are already non-negative, so each element is copied as is.
        return ew::map1<bool_t, bool_t>(args[0], [](bool_t x) { return x; });
      default:
        return ew::map1<double, double>(args[0], [](double x) { return std::fabs(x); });
    }
  };
  return op;
}

Op logical_not() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 1 || !is_array(args[0])) return std::nullopt;
    return Array::placeholder(DType::Bool);
  };
  op.run = [](std::span<const Value> args) -> Value {
    // Read as double, true only at exact zero; NaN is not zero and so gives false.
    return ew::map1<double, bool_t>(args[0], [](double x) { return x == 0.0; });
  };
  return op;
}

}  // namespace

void register_numpy_ops(OpTable& t) {
  // Bool kernel for ops whose spec leaves bool_ok false; their infer refuses Bool promotions.
  auto no_bool = [](bool_t, bool_t) -> bool_t { return 0; };
  // On bools add is logical or, so true + true stays true.
  t["numpy.add"] = arith({true, true, false}, [](double a, double b) { return a + b; },
                         [](std::int64_t a, std::int64_t b) { return npy::wrap_add(a, b); },
                         [](bool_t a, bool_t b) -> bool_t { return a | b; });
  t["numpy.subtract"] = arith({false, true, false}, [](double a, double b) { return a - b; },
                              [](std::int64_t a, std::int64_t b) { return npy::wrap_sub(a, b); }, no_bool);
  // On bools multiply is logical and.
  t["numpy.multiply"] = arith({true, true, false}, [](double a, double b) { return a * b; },
                              [](std::int64_t a, std::int64_t b) { return npy::wrap_mul(a, b); },
                              [](bool_t a, bool_t b) -> bool_t { return a & b; });
  // always_float makes run pick the double kernel for every array input, so the int64 and bool
  // kernels given here are never chosen.
  t["numpy.divide"] = arith({true, true, true}, [](double a, double b) { return a / b; },
                            [](std::int64_t, std::int64_t) -> std::int64_t { return 0; }, no_bool);
  t["numpy.floor_divide"] = arith({false, true, false},
                                  [](double a, double b) { return npy::floor_divide(a, b); },
                                  [](std::int64_t a, std::int64_t b) { return npy::floor_divide(a, b); },
                                  no_bool);
  t["numpy.remainder"] = arith({false, true, false},
                               [](double a, double b) { return npy::remainder(a, b); },
                               [](std::int64_t a, std::int64_t b) { return npy::remainder(a, b); }, no_bool);
  // The int64 kernel raises for a negative exponent, e.g. int64 arrays raised to -1, instead of
  // producing a fraction.
  t["numpy.power"] = arith({false, true, false}, [](double a, double b) { return std::pow(a, b); },
                           [](std::int64_t a, std::int64_t b) -> std::int64_t {
                             if (b < 0)
                               throw OpError("ValueError",
                                             "Integers to negative integer powers are not allowed.");
                             return npy::ipow(a, b);
                           },
                           no_bool);
  t["numpy.negative"] = negative();
  t["numpy.absolute"] = absolute();
  // Comparisons are generic lambdas so one body serves double, int64 and bool_t.
  t["numpy.less"] = compare([](auto a, auto b) -> bool_t { return a < b; });
  t["numpy.less_equal"] = compare([](auto a, auto b) -> bool_t { return a <= b; });
  t["numpy.greater"] = compare([](auto a, auto b) -> bool_t { return a > b; });
  t["numpy.greater_equal"] = compare([](auto a, auto b) -> bool_t { return a >= b; });
  t["numpy.not_equal"] = compare([](auto a, auto b) -> bool_t { return a != b; });
  t["numpy.logical_and"] = logical([](bool a, bool b) { return a && b; });
  t["numpy.logical_or"] = logical([](bool a, bool b) { return a || b; });
  t["numpy.logical_xor"] = logical([](bool a, bool b) { return a != b; });
  t["numpy.logical_not"] = logical_not();
}

void register_shift_ops(OpTable& t) {
  // ShiftedFactor._shift: drops the n oldest values; numbers pass unchanged.
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || is_array(args[1])) return std::nullopt;
    const Scalar& n = as_scalar(args[1]);
    // n must be an int of at least 0; a bool or float n falls back.
    if (n.kind != Scalar::Kind::Int || n.i < 0) return std::nullopt;
    if (!is_array(args[0]) && !as_scalar(args[0]).is_number()) return std::nullopt;
    // Infer answers with the first operand itself, whose dtype and kind the result keeps.
    return args[0];
  };
  op.run = [](std::span<const Value> args) -> Value {
    if (!is_array(args[0])) return args[0];
    // n is known non-negative from infer, so the cast to size_t is exact.
    return as_array(args[0]).drop_front(static_cast<std::size_t>(as_scalar(args[1]).i));
  };
  t["tessivo.interface.ShiftedFactor._shift"] = op;
}

}  // namespace tessivo::kernels
