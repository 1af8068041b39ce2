// Native ops for the dynamic moving average kernels of tessivo._dynavg.
#include "tessivo/kernels/dynavg.hpp"
#include "tessivo/kernels/func_kernels.hpp"
#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels {

void register_dynavg_ops(OpTable& t) {
  // dynavg(s, alpha): float64 series and a number; every other operand is refused
  // (or converted) by the Python kernel, so it stays with Python.
  Op single;
  single.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || !fk::array_of(args[0], DType::Float64) || !fk::numeric_scalar(args[1]))
      return std::nullopt;
    return Array::placeholder(DType::Float64);
  };
  single.run = [](std::span<const Value> args) -> Value {
    const Array& s = as_array(args[0]);
    Array out = Array::alloc(DType::Float64, s.size());
    dynavg(s.data<double>(), sizeof(double), s.size(), as_scalar(args[1]).as_double(),
           out.mutable_data<double>());
    return out;
  };
  t["tessivo._dynavg.dynavg"] = std::move(single);

  Op series;
  series.infer = [](std::span<const Value> args) -> std::optional<Value> {
    if (args.size() != 2 || !fk::array_of(args[0], DType::Float64) || !fk::array_of(args[1], DType::Float64))
      return std::nullopt;
    return Array::placeholder(DType::Float64);
  };
  series.run = [](std::span<const Value> args) -> Value {
    const Array& s = as_array(args[0]);
    const Array& a = as_array(args[1]);
    if (s.size() != a.size()) throw OpError("AssertionError", "");
    Array out = Array::alloc(DType::Float64, s.size());
    dynavg_array(s.data<double>(), sizeof(double), a.data<double>(), sizeof(double), s.size(),
                 out.mutable_data<double>());
    return out;
  };
  t["tessivo._dynavg.dynavg_array"] = std::move(series);
}

}  // namespace tessivo::kernels
