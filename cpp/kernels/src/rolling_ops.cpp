// Native counterparts of the tessivo.rolling window kernels for compiled plans.
#include <string>

#include "tessivo/kernels/ops.hpp"
#include "tessivo/kernels/rolling.hpp"

namespace tessivo::kernels {

namespace {

namespace rk = rolling;

// The window operand as the Python kernels accept it: a plain positive int.
bool is_window(const Value& v) {
  // Arrays are rejected before as_scalar is called, so as_scalar only ever sees a non-array value.
  if (is_array(v)) return false;
  const Scalar& s = as_scalar(v);
  // Only an integer of at least 1 passes: 0, negative counts and a float such as 3.0 all fail.
  return s.kind == Scalar::Kind::Int && s.i >= 1;
}

// The Op's infer only checks the operands (array, window) and predicts the output dtype from the
// kernel and input dtype; run does the computation.
Op unary_op(rk::Kernel k) {
  Op op;
  op.infer = [k](std::span<const Value> args) -> std::optional<Value> {
    // Returning nullopt means this op does not accept these operands; it is not an error.
    if (args.size() != 2 || !is_array(args[0]) || !is_window(args[1])) return std::nullopt;
    return Value(Array::placeholder(rk::result_dtype(k, as_array(args[0]).dtype())));
  };
  op.run = [k](std::span<const Value> args) -> Value {
    const Array& x = as_array(args[0]);
    const std::int64_t w = as_scalar(args[1]).i;
    // The window is validated before the allocation, whose length x.size() - w + 1 only makes
    // sense when the window fits: 10 values with w = 3 give 8 outputs.
    if (auto e = rk::window_error(rk::name(k), x.size(), w)) throw OpError("ValueError", *e);
    Array out = Array::alloc(rk::result_dtype(k, x.dtype()), x.size() - std::size_t(w) + 1);
    rk::run(k, x.dtype(), x.data<std::byte>(), x.size(), std::size_t(w),
            out.mutable_data<std::byte>());
    return out;
  };
  return op;
}

Op binary_op(rk::Kernel2 k) {
  Op op;
  // The pair kernels always produce Float64, whatever the input dtypes, so k is not needed here.
  op.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 3 || !is_window(args[0]) || !is_array(args[1]) || !is_array(args[2])) {
      return std::nullopt;
    }
    return Value(Array::placeholder(DType::Float64));
  };
  op.run = [k](std::span<const Value> args) -> Value {
    const std::int64_t w = as_scalar(args[0]).i;
    const Array& a = as_array(args[1]);
    const Array& b = as_array(args[2]);
    // The lengths must match first, because the window is then checked against a.size() alone and
    // b is read over that same length.
    if (auto e = rk::length_error(rk::name(k), a.size(), b.size())) throw OpError("ValueError", *e);
    if (auto e = rk::window_error(rk::name(k), a.size(), w)) throw OpError("ValueError", *e);
    Array out = Array::alloc(DType::Float64, a.size() - std::size_t(w) + 1);
    rk::run2(k, a.dtype(), a.data<std::byte>(), b.dtype(), b.data<std::byte>(), a.size(),
             std::size_t(w), out.mutable_data<double>());
    return out;
  };
  return op;
}

}  // namespace

// Each kernel is stored under "tessivo.rolling." followed by its name, so a key is looked up
// exactly as the kernel names it.
void register_rolling_ops(OpTable& table) {
  using K = rk::Kernel;
  for (K k : {K::Ma, K::Ema, K::Wma, K::Sum, K::Slope, K::TsMin, K::TsMax, K::TsArgmin,
              K::TsArgmax, K::TsRank, K::Count, K::Product, K::Std, K::Var, K::Avedev,
              K::Zscore, K::Skew, K::Kurt}) {
    table[std::string("tessivo.rolling.") + rk::name(k)] = unary_op(k);
  }
  using K2 = rk::Kernel2;
  for (K2 k : {K2::Covariance, K2::Correlation, K2::Regression}) {
    table[std::string("tessivo.rolling.") + rk::name(k)] = binary_op(k);
  }
}

}  // namespace tessivo::kernels
