// Native ops for the kernels of tessivo.func and the numpy functions its
// operators attach. Each infer accepts only operand types whose numpy result
// (dtype included) the op reproduces; everything else stays with Python.
#include <cmath>
#include <cstdint>
#include <memory>

#include "tessivo/kernels/elementwise.hpp"
#include "tessivo/kernels/fill.hpp"
#include "tessivo/kernels/func_kernels.hpp"
#include "tessivo/kernels/ops.hpp"
#include "tessivo/kernels/reference.hpp"

namespace tessivo::kernels {
namespace {

using fk::Elem;

// Every infer below answers through this, giving the result's dtype with no values computed.
Value placeholder(DType dt) { return Array::placeholder(dt); }

// Result length comes from fk::broadcast over all operands, even ones f does not read; f(i) yields
// element i and is cast to Out, so a comparison's bool lands in a bool_t array.
template <class Out, class F>
Array map_n(std::span<const Value> args, F f) {
  const std::size_t n = fk::broadcast(args);
  Array out = Array::alloc(ew::dtype_of<Out>(), n);
  Out* o = out.mutable_data<Out>();
  for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<Out>(f(i));
  return out;
}

// sign: float64 -> float64 (NaN stays, -0.0 gives 0.0), int64 -> int64.
Op sign_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 1 || !is_array(args[0])) return std::nullopt;
    DType dt = as_array(args[0]).dtype();
    if (dt == DType::Bool) return std::nullopt;  // numpy has no boolean sign
    return placeholder(dt);
  };
  op.run = [](std::span<const Value> args) -> Value {
    // Infer has turned Bool away, so any dtype other than Int64 reaches the double path below.
    if (as_array(args[0]).dtype() == DType::Int64) {
      Elem<std::int64_t> x(args[0]);
      return map_n<std::int64_t>(args, [&](std::size_t i) {
        std::int64_t v = x(i);
        // Branch-free sign: for v = -7 this is 0 - 1 = -1, for v = 0 it is 0 - 0 = 0.
        return (v > 0) - (v < 0);
      });
    }
    Elem<double> x(args[0]);
    return map_n<double>(args, [&](std::size_t i) {
      double v = x(i);
      // NaN fails all three comparisons and is returned unchanged; -0.0 compares equal to 0 and so
      // comes out as +0.0.
      return v > 0 ? 1.0 : v < 0 ? -1.0 : v == 0 ? 0.0 : v;
    });
  };
  return op;
}

// log, exp: float64 or int64 -> float64 (booleans go to float16 in numpy).
Op transcendental(double (*f)(double)) {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    // Int64 passes because Elem<double> reads it as double below, giving the float64 result infer
    // promised.
    if (args.size() != 1 || !is_array(args[0]) || as_array(args[0]).dtype() == DType::Bool)
      return std::nullopt;
    return placeholder(DType::Float64);
  };
  // The function pointer is captured by value; an out-of-domain input gives whatever std::log or
  // std::exp return, e.g. log(-1) is NaN.
  op.run = [f](std::span<const Value> args) -> Value {
    Elem<double> x(args[0]);
    return map_n<double>(args, [&](std::size_t i) { return f(x(i)); });
  };
  return op;
}

// Two operands whose numpy result is float64 (a float64 array or a Python float
// among them, at least one array).
std::optional<Value> infer_float2(std::span<const Value> args) {
  if (args.size() != 2 || !ew::any_array(args)) return std::nullopt;
  auto a = ew::category(args[0]), b = ew::category(args[1]);
  // Pairs promoting to Bool or Int64 are refused, e.g. two int64 arrays, since float_binary always
  // computes and returns float64; an unknown category on either side also falls back.
  if (!a || !b || ew::promote(*a, *b) != DType::Float64) return std::nullopt;
  return placeholder(DType::Float64);
}

template <class F>
Op float_binary(F f) {
  Op op;
  op.infer = infer_float2;
  op.run = [f](std::span<const Value> args) -> Value {
    // Both operands are read as double whatever their own dtype, so an int64 array paired with a
    // Python float is converted element by element.
    Elem<double> a(args[0]), b(args[1]);
    return map_n<double>(args, [&](std::size_t i) { return f(a(i), b(i)); });
  };
  return op;
}

// equal: compared in the promoted type, boolean result.
Op equal_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || !ew::any_array(args)) return std::nullopt;
    // Any promoted type is accepted here, unlike infer_float2, because run picks the comparison
    // type itself.
    if (!ew::category(args[0]) || !ew::category(args[1])) return std::nullopt;
    return placeholder(DType::Bool);
  };
  op.run = [](std::span<const Value> args) -> Value {
    // Promotion is recomputed at run time; everything but Float64, a Bool/Bool pair included, is
    // compared as int64, where true and false read as 1 and 0.
    DType dt = ew::promote(*ew::category(args[0]), *ew::category(args[1]));
    if (dt == DType::Float64) {
      Elem<double> a(args[0]), b(args[1]);
      return map_n<bool_t>(args, [&](std::size_t i) { return a(i) == b(i); });
    }
    Elem<std::int64_t> a(args[0]), b(args[1]);
    return map_n<bool_t>(args, [&](std::size_t i) { return a(i) == b(i); });
  };
  return op;
}

// where(c, a, b) with a float64 result; any non-zero condition (NaN included) is true.
Op where_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 3 || !ew::any_array(args)) return std::nullopt;
    // The condition may be any array, but among numbers only a Python float; an int or bool scalar
    // condition falls back.
    if (!is_array(args[0]) && as_scalar(args[0]).kind != Scalar::Kind::Float) return std::nullopt;
    auto a = ew::category(args[1]), b = ew::category(args[2]);
    if (!a || !b || ew::promote(*a, *b) != DType::Float64) return std::nullopt;
    return placeholder(DType::Float64);
  };
  op.run = [](std::span<const Value> args) -> Value {
    Elem<double> c(args[0]), a(args[1]), b(args[2]);
    // NaN compares unequal to 0, so c = NaN selects a(i), as does c = -0.5; only an exact zero
    // selects b(i).
    return map_n<double>(args, [&](std::size_t i) { return c(i) != 0 ? a(i) : b(i); });
  };
  return op;
}

// as_float: float64 passes through (the same array), bool and int64 convert.
Op as_float_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 1 || !is_array(args[0])) return std::nullopt;  // numbers have no dtype
    return placeholder(DType::Float64);
  };
  op.run = [](std::span<const Value> args) -> Value {
    // A float64 array is returned as the incoming Value itself, without the conversion loop below.
    if (fk::array_of(args[0], DType::Float64)) return args[0];
    Elem<double> x(args[0]);
    // One operand and no broadcasting, so the output takes the input's own length.
    Array out = Array::alloc(DType::Float64, as_array(args[0]).size());
    double* o = out.mutable_data<double>();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = x(i);
    return out;
  };
  return op;
}

// RefFactor._ref(s, n) = s[:-n], a view.
Op ref_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || !is_array(args[0]) || is_array(args[1])) return std::nullopt;
    const Scalar& n = as_scalar(args[1]);
    // INT64_MIN is refused because run negates n, and -INT64_MIN overflows int64.
    if (n.kind == Scalar::Kind::Int && n.i == INT64_MIN) return std::nullopt;
    // A bool n counts as 0 or 1; floats and other kinds fall back.
    if (n.kind != Scalar::Kind::Int && n.kind != Scalar::Kind::Bool) return std::nullopt;
    return placeholder(as_array(args[0]).dtype());
  };
  op.run = [](std::span<const Value> args) -> Value {
    const Array& s = as_array(args[0]);
    const Scalar& n = as_scalar(args[1]);
    const std::int64_t len = static_cast<std::int64_t>(s.size());
    // stop = -n as in s[:-n]: with len 10, n = 3 gives -3 and then 7; n = 12 gives -2, clamped to
    // 0; n = -4 gives stop 4; n = 0 gives 0, an empty view just like s[:-0].
    std::int64_t stop = n.kind == Scalar::Kind::Bool ? -static_cast<std::int64_t>(n.b) : -n.i;
    if (stop < 0) stop = std::max<std::int64_t>(0, stop + len);
    // A negative n larger than the length, e.g. n = -15 on 10 values, is capped at the full
    // series.
    if (stop > len) stop = len;
    // The view is handed this shared Array built from s as its keep argument, tying the source's
    // lifetime to the returned view.
    auto keep = std::make_shared<Array>(s);
    return Array::view(s.dtype(), s.data<char>(), static_cast<std::size_t>(stop), keep);
  };
  return op;
}

// cross(s1, s2): a number operand repeats to the array's length.
Op cross_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || !ew::any_array(args)) return std::nullopt;
    for (const Value& v : args)
      if (!is_array(v) && !fk::numeric_scalar(v)) return std::nullopt;
    return placeholder(DType::Bool);
  };
  op.run = [](std::span<const Value> args) -> Value {
    const Value &a = args[0], &b = args[1];
    // A number operand takes the length of the other operand, which infer guarantees is an array.
    const std::size_t na = is_array(a) ? as_array(a).size() : as_array(b).size();
    const std::size_t nb = is_array(b) ? as_array(b).size() : as_array(a).size();
    // Output length is each length minus one, broadcast: lengths 10 and 10 give 9, lengths 2 and
    // 10 broadcast 1 with 9 to give 9; an empty side counts as 0.
    const std::size_t la = na ? na - 1 : 0, lb = nb ? nb - 1 : 0;
    auto n = broadcast_size(la, lb);
    // Reduced lengths that do not broadcast, e.g. 3 and 5, raise with those shapes in the message.
    if (!n) {
      std::string shapes[2] = {fk::shape_text(la), fk::shape_text(lb)};
      fk::broadcast_error(shapes);
    }
    // Values are compared as double when either side is float64 or a Python float; otherwise, bool
    // operands included, as int64.
    bool is_float = fk::array_of(a, DType::Float64) || fk::array_of(b, DType::Float64) ||
                    (!is_array(a) && as_scalar(a).kind == Scalar::Kind::Float) ||
                    (!is_array(b) && as_scalar(b).kind == Scalar::Kind::Float);
    Array out = Array::alloc(DType::Bool, *n);
    auto run = [&](auto tag) {
      using T = decltype(tag);
      Elem<T> ra(a), rb(b);
      // The kernel pairs the two series itself: read arrays element by element.
      ra.step = ra.p != nullptr;
      rb.step = rb.p != nullptr;
      cross(ra, na, rb, nb, out.mutable_data<bool_t>());
    };
    if (is_float) run(double{});
    else run(std::int64_t{});
    return out;
  };
  return op;
}

// fillna_value(s, v) = where(isnan(s), v, s) for a float64 series.
Op fillna_value_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || !fk::array_of(args[0], DType::Float64)) return std::nullopt;
    if (!is_array(args[1]) && !fk::numeric_scalar(args[1])) return std::nullopt;
    return placeholder(DType::Float64);
  };
  op.run = [](std::span<const Value> args) -> Value {
    // Broadcast over the same operand list as where(isnan(s), v, s), so the length and any shape
    // error match that expression.
    Value operands[3] = {args[0], args[1], args[0]};
    const std::size_t n = fk::broadcast(operands);
    Elem<double> s(args[0]), v(args[1]);
    Array out = Array::alloc(DType::Float64, n);
    double* o = out.mutable_data<double>();
    // Only NaN entries of s take v(i); e.g. s = [1, NaN, 3] with v = 0 gives [1, 0, 3].
    for (std::size_t i = 0; i < n; ++i) o[i] = std::isnan(s(i)) ? v(i) : s(i);
    return out;
  };
  return op;
}

// fillna_forward(s, n): a series without NaN (any boolean or integer series) comes
// back as itself.
Op fillna_forward_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    // The second operand must be a number; the result keeps s's dtype since non-float series come
    // back unchanged.
    if (args.size() != 2 || !is_array(args[0]) || !fk::numeric_scalar(args[1])) return std::nullopt;
    return placeholder(as_array(args[0]).dtype());
  };
  op.run = [](std::span<const Value> args) -> Value {
    if (!fk::array_of(args[0], DType::Float64)) return args[0];
    const Array& s = as_array(args[0]);
    // A float64 series with no NaN is also returned as is, skipping the allocation.
    if (!any_nan(s.data<double>(), s.size())) return args[0];
    Array out = Array::alloc(DType::Float64, s.size());
    // n reaches the kernel as a double whatever its scalar kind.
    fillna_forward(s.data<double>(), s.size(), as_scalar(args[1]).as_double(), out.mutable_data<double>());
    return out;
  };
  return op;
}

// fillna_mean(s, n) with an integer window of at least 1.
Op fillna_mean_op() {
  Op op;
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || !is_array(args[0]) || is_array(args[1])) return std::nullopt;
    const Scalar& n = as_scalar(args[1]);
    if (n.kind != Scalar::Kind::Int && n.kind != Scalar::Kind::Bool) return std::nullopt;
    // Only float64 series need a valid window: for them a false bool or an integer below 1 falls
    // back, while other dtypes accept any n since run returns them untouched.
    if (fk::array_of(args[0], DType::Float64) && (n.kind == Scalar::Kind::Bool ? !n.b : n.i < 1))
      return std::nullopt;
    return placeholder(as_array(args[0]).dtype());
  };
  op.run = [](std::span<const Value> args) -> Value {
    if (!fk::array_of(args[0], DType::Float64)) return args[0];
    const Array& s = as_array(args[0]);
    const Scalar& n = as_scalar(args[1]);
    // A bool window reaching here is true and means 1.
    const std::size_t w = n.kind == Scalar::Kind::Bool ? 1 : static_cast<std::size_t>(n.i);
    // Returned unchanged when the window exceeds the length or no NaN appears from index w - 1 on;
    // e.g. w = 3 over 10 values scans indices 2 to 9, so NaN only in the first two leaves the
    // series as is.
    if (w > s.size() || !any_nan(s.data<double>() + (w - 1), s.size() - (w - 1))) return args[0];
    Array out = Array::alloc(DType::Float64, s.size());
    fillna_mean(s.data<double>(), s.size(), w, out.mutable_data<double>());
    return out;
  };
  return op;
}

}  // namespace

void register_func_ops(OpTable& t) {
  t["numpy.sign"] = sign_op();
  // Each entry maps a qualified Python function name to its native op; log and exp share one infer
  // and differ only in the function passed.
  t["numpy.log"] = transcendental([](double v) { return std::log(v); });
  t["numpy.exp"] = transcendental([](double v) { return std::exp(v); });
  t["numpy.equal"] = equal_op();
  // NaN on either side propagates; on a tie the second operand is returned.
  t["numpy.minimum"] = float_binary([](double a, double b) {
    // NaN in a is returned ahead of NaN in b; minimum(0.0, -0.0) returns -0.0, the second operand,
    // since neither is less.
    return std::isnan(a) ? a : std::isnan(b) ? b : a < b ? a : b;
  });
  t["numpy.maximum"] = float_binary([](double a, double b) {
    return std::isnan(a) ? a : std::isnan(b) ? b : a > b ? a : b;
  });
  // A single NaN is skipped.
  t["numpy.fmin"] = float_binary([](double a, double b) {
    // fmin(NaN, 2) and fmin(2, NaN) both give 2; with both NaN, b is NaN so a, also NaN, is
    // returned.
    return std::isnan(b) ? a : std::isnan(a) ? b : a < b ? a : b;
  });
  t["numpy.fmax"] = float_binary([](double a, double b) {
    return std::isnan(b) ? a : std::isnan(a) ? b : a > b ? a : b;
  });
  t["numpy.where"] = where_op();
  t["tessivo.func.as_float"] = as_float_op();
  t["tessivo.func.RefFactor._ref"] = ref_op();
  t["tessivo.func.cross"] = cross_op();
  t["tessivo.func.fillna_value"] = fillna_value_op();
  t["tessivo.func.fillna_forward"] = fillna_forward_op();
  t["tessivo.func.fillna_mean"] = fillna_mean_op();
}

}  // namespace tessivo::kernels
