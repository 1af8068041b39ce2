// Native per-stock operations: the values a compiled factor plan passes between
// nodes, and the table that maps a Python function's qualified name to its native
// counterpart. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>

namespace tessivo::kernels {

// Element types of valid-day series, laid out as numpy's bool_, int64 and float64.
enum class DType : std::uint8_t { Bool, Int64, Float64 };

using bool_t = std::uint8_t;  // numpy bool: one byte, 0 or 1

inline std::size_t itemsize(DType dt) { return dt == DType::Bool ? 1 : 8; }

// A contiguous one-dimensional array that shares ownership of its buffer.
// A placeholder (no buffer, size 0) describes an operand by dtype alone while a
// plan is being compiled.
class Array {
 public:
  Array() = default;

  static Array alloc(DType dt, std::size_t n) {
    Array a;
    a.dtype_ = dt;
    a.size_ = n;
    a.buf_ = std::shared_ptr<std::byte[]>(new std::byte[n * itemsize(dt) + 1]);
    return a;
  }
  static Array placeholder(DType dt) {
    Array a;
    a.dtype_ = dt;
    return a;
  }
  // Wraps memory owned elsewhere; `keep` holds it alive.
  static Array view(DType dt, const void* data, std::size_t n, std::shared_ptr<void> keep) {
    Array a;
    a.dtype_ = dt;
    a.size_ = n;
    a.buf_ = std::shared_ptr<std::byte[]>(keep, static_cast<std::byte*>(const_cast<void*>(data)));
    return a;
  }

  DType dtype() const { return dtype_; }
  std::size_t size() const { return size_; }
  bool is_placeholder() const { return !buf_; }

  template <class T>
  const T* data() const {
    return reinterpret_cast<const T*>(buf_.get() + offset_ * itemsize(dtype_));
  }
  template <class T>
  T* mutable_data() {
    return reinterpret_cast<T*>(buf_.get() + offset_ * itemsize(dtype_));
  }

  // The array without its first k elements (a view; k is clamped to the size).
  Array drop_front(std::size_t k) const {
    Array a = *this;
    if (k > size_) k = size_;
    a.offset_ += k;
    a.size_ -= k;
    return a;
  }

 private:
  std::shared_ptr<std::byte[]> buf_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  DType dtype_ = DType::Float64;
};

// A plain operand as written in an evaluable form: a Python bool, int, float, str
// or None. Numbers produced by kernels are Float (or Int / Bool).
struct Scalar {
  enum class Kind : std::uint8_t { Bool, Int, Float, Str, None };
  Kind kind = Kind::None;
  bool b = false;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;

  static Scalar from_float(double v) { Scalar x; x.kind = Kind::Float; x.f = v; return x; }
  static Scalar from_int(std::int64_t v) { Scalar x; x.kind = Kind::Int; x.i = v; return x; }
  static Scalar from_bool(bool v) { Scalar x; x.kind = Kind::Bool; x.b = v; return x; }
  bool is_number() const { return kind == Kind::Bool || kind == Kind::Int || kind == Kind::Float; }
  double as_double() const { return kind == Kind::Float ? f : kind == Kind::Int ? double(i) : double(b); }
};

using Value = std::variant<Scalar, Array>;

inline bool is_array(const Value& v) { return std::holds_alternative<Array>(v); }
inline const Array& as_array(const Value& v) { return std::get<Array>(v); }
inline const Scalar& as_scalar(const Value& v) { return std::get<Scalar>(v); }

// An error the engine re-raises as the Python exception `type` ("ValueError",
// "ZeroDivisionError", "TypeError", ...) with `message`.
struct OpError : std::runtime_error {
  std::string type;
  OpError(std::string t, const std::string& message) : std::runtime_error(message), type(std::move(t)) {}
};

struct Op {
  // Called once per call site when a plan is compiled, with placeholders for array
  // operands (dtype only) and the actual scalars. Returns the result shape (a
  // placeholder Array of the result dtype, or a Scalar of the result kind), or
  // nullopt when this native op does not cover the call exactly as Python would
  // run it; the engine then evaluates the factor through Python.
  std::function<std::optional<Value>(std::span<const Value>)> infer;
  // Runs the op for one stock. Array operands of a well-formed plan have equal
  // sizes, but run must check what it relies on and never read out of bounds.
  // Runs without the GIL, concurrently for many stocks: no shared mutable state.
  std::function<Value(std::span<const Value>)> run;
};

// Key: the Python function's module and qualified name, e.g. "tessivo.rolling.ma",
// "numpy.add", "tessivo.interface.ShiftedFactor._shift".
using OpTable = std::unordered_map<std::string, Op>;

// Registration, one function per kernel family.
void register_numpy_ops(OpTable& table);      // operator-table ufuncs (engine)
void register_shift_ops(OpTable& table);      // ShiftedFactor._shift (engine)
void register_func_ops(OpTable& table);       // tessivo.func kernels + numpy functions it attaches
void register_dynavg_ops(OpTable& table);     // tessivo._dynavg
void register_rolling_ops(OpTable& table);    // tessivo.rolling kernels

}  // namespace tessivo::kernels
