// Trailing-window operators: the two rolling node classes, the window kernels the
// engine calls per stock, the upper-case factories that build nodes, and aliases.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tessivo/kernels/ops.hpp"
#include "tessivo/kernels/pages.hpp"
#include "tessivo/kernels/rolling.hpp"
#include "tessivo_py/byteorder.hpp"
#include "tessivo_py/nodewalk.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
namespace tk = tessivo::kernels;
namespace rk = tessivo::kernels::rolling;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;
using tessivo_py::require;
namespace walk = tessivo_py::nodewalk;

namespace {

// Module-wide handles set once while the module initialises and never deleted, so the factories
// and constructors below can reach the module and the interface classes without a lookup per call.
py::module_* M = nullptr;
py::object* AbstractFactor = nullptr;
py::object* ShiftedFactor = nullptr;
py::object* BinaryCombinedFactor = nullptr;
py::object* RollingWindowFactor = nullptr;
py::object* CombinedRollingWindowFactor = nullptr;
// Evaluable forms of the rolling nodes: plain tuples to every reader, but of their own
// types, so that the engine can hold a kernel to its length contract (the window is
// the second operand of one-input forms and the first of combined ones).
py::object* WindowCall = nullptr;
py::object* CombinedWindowCall = nullptr;

// Funnels every validation failure into a Python ValueError; marked noreturn so callers can use it
// in branches that must not fall through.
[[noreturn]] void value_error(const std::string& msg) { throw py::value_error(msg); }

// --- window and series checks -------------------------------------------------------

// A window is a positive Python integer (bool excluded). Returns it, or nullopt.
std::optional<std::int64_t> positive_window(py::handle window, bool* overflow_out = nullptr) {
  // bool is rejected before the index check because it is an int subclass and would otherwise pass
  // as 0 or 1; any object with __index__, such as a numpy integer, is accepted.
  PyObject* w = window.ptr();
  if (PyBool_Check(w) || !PyIndex_Check(w)) return std::nullopt;
  PyObject* i = PyNumber_Index(w);
  if (!i) throw py::error_already_set();
  // Owns the index object so its reference is released on every return path, including the early
  // nullopt ones.
  py::object index = py::reinterpret_steal<py::object>(i);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Negative overflow or a value below 1 is not a window; positive overflow is still a valid
  // window, just too large for int64.
  if (overflow < 0 || (overflow == 0 && v < 1)) return std::nullopt;
  if (overflow_out) *overflow_out = overflow > 0;
  // A huge window such as 2**70 comes back as INT64_MAX with the overflow flag set, so
  // check_length can report it by its original text rather than by the clamped number.
  return overflow > 0 ? INT64_MAX : v;
}

// Returns the window, or raises ValueError naming the op and the repr of what was given; the
// optional flag reports a window too large for int64.
std::int64_t check_window(const char* op, py::handle window, bool* overflow = nullptr) {
  auto w = positive_window(window, overflow);
  if (!w) {
    value_error(std::string(op) + ": window must be a positive integer, got " +
                std::string(py::repr(window)));
  }
  return *w;
}

// Operands are factors: an assertion, with a message naming the factory.
void require_factor(const char* op, py::handle factor) {
  // A non-factor operand goes to require with a message naming the factory, rather than failing
  // later inside the node.
  if (!is_instance(factor, *AbstractFactor)) require(false, tessivo_py::not_a_factor(op, factor).c_str());
}

// arr holds the (possibly converted) array and keeps its buffer alive while the kernel reads it; n
// is its length and dtype the kernel's view of its element type.
struct Series {
  py::array arr;
  tk::DType dtype;
  std::size_t n;
};

// The kernel's view of a series: a contiguous one-dimensional array of bool, int64 or
// float64 (other integer types become int64, every other type float64).
Series as_series(const char* op, py::handle x) {
  // (numpy looked up only for conversions: a per-call lookup is a fair share of a short
  // series' time)
  py::array a = py::isinstance<py::array>(x) ? py::reinterpret_borrow<py::array>(x)
                                             : py::array(M->attr("np").attr("asarray")(x));
  // Only one-dimensional input is accepted; a 2-D array fails here with its dimension count rather
  // than being flattened.
  if (a.ndim() != 1) {
    value_error(std::string(op) + ": expected a one-dimensional series, got " +
                std::to_string(a.ndim()) + " dimensions");
  }
  const char kind = a.dtype().kind();
  const auto size = a.itemsize();
  Series s;
  const char* target;
  // Mapping examples: int32 and uint16 become int64, while uint64 falls through to float64 because
  // it may not fit in int64; strings or objects also go to float64 and fail inside numpy if they
  // cannot convert.
  if (kind == 'b') {
    s.dtype = tk::DType::Bool;
    target = "bool";
  } else if (kind == 'i' || (kind == 'u' && size < 8)) {
    s.dtype = tk::DType::Int64;
    target = "int64";
  } else {
    s.dtype = tk::DType::Float64;
    target = "float64";
  }
  // Only bool, int64 and float64 in native byte order are used as they are; for instance a
  // big-endian float64 or any small integer type is not exact and gets copied.
  const bool exact = ((kind == 'b') || (kind == 'i' && size == 8) || (kind == 'f' && size == 8)) &&
                     tessivo_py::is_native(a.dtype());
  // Non-contiguous input, such as a strided slice x[::2], is also copied so the kernel can read a
  // dense buffer.
  if (!exact || !(a.flags() & py::array::c_style)) {
    a = py::array(M->attr("np").attr("ascontiguousarray")(a, py::arg("dtype") = target));
  }
  s.arr = a;
  s.n = static_cast<std::size_t>(a.shape(0));
  return s;
}

// Any dtype other than Bool or Int64 maps to float64, matching as_series, which never yields
// anything else.
py::dtype numpy_dtype(tk::DType dt) {
  switch (dt) {
    case tk::DType::Bool: return py::dtype::of<bool>();
    case tk::DType::Int64: return py::dtype::of<std::int64_t>();
    default: return py::dtype::of<double>();
  }
}

std::size_t check_length(const char* op, std::size_t n, std::int64_t w, bool overflow,
                         py::handle window) {
  // An overflowed window is always longer than any series, so it is reported with the window's own
  // text; otherwise window_error decides, for example when the window exceeds n.
  if (overflow) {
    value_error(std::string(op) + ": series of length " + std::to_string(n) +
                " is shorter than the window " + std::string(py::str(window)));
  }
  if (auto e = rk::window_error(op, n, w)) value_error(*e);
  // The cast is lossless here because a window that passed these checks is at most n.
  return static_cast<std::size_t>(w);
}

// --- kernels --------------------------------------------------------------------------

// The everyday call: a contiguous native float64 series and an int window that fits it. Read
// straight from the array and the int, without the general road's conversions: on a short
// series those cost more than the window arithmetic.
PyObject* kernel1_fast(rk::Kernel k, PyObject* x, PyObject* window) {
  auto& api = py::detail::npy_api::get();
  // PyLong_CheckExact also rules out bool and int subclasses; anything declined here returns null
  // with no error so kernel1 falls back to the checked road.
  if (!PyLong_CheckExact(window) || !api.PyArray_Check_(x)) return nullptr;
  auto* arr = py::detail::array_proxy(x);
  const auto* descr = py::detail::array_descriptor_proxy(arr->descr);
  constexpr int c_contiguous = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_;
  constexpr char native = std::endian::native == std::endian::little ? '<' : '>';
  // Only a one-dimensional, C-contiguous float64 array in native order qualifies; '=' and the
  // explicit native byte-order character both mean native.
  if (arr->nd != 1 || descr->type_num != py::detail::npy_api::NPY_DOUBLE_ ||
      (descr->byteorder != '=' && descr->byteorder != native) || !(arr->flags & c_contiguous))
    return nullptr;
  int overflow = 0;
  const long long w = PyLong_AsLongLongAndOverflow(window, &overflow);
  const auto n = static_cast<long long>(arr->dimensions[0]);
  // A window that overflows, is below 1 or exceeds n is left to the general road, which produces
  // the proper error; the kernel must also keep float64 output, since the buffer below is
  // allocated as double.
  if (overflow || w < 1 || w > n || rk::result_dtype(k, tk::DType::Float64) != tk::DType::Float64) {
    // Clears any error the int conversion may have left, so the caller sees a clean null and not a
    // stale exception.
    PyErr_Clear();
    return nullptr;
  }
  // One output per full window: a series of 10 with window 3 gives 10 - 3 + 1 = 8 values.
  Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(n - w + 1)};
  PyObject* out = api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_),
                                            1, dims, nullptr, nullptr, 0, nullptr);
  if (!out) throw py::error_already_set();
  void* o = py::detail::array_proxy(out)->data;
  const void* in = arr->data;
  {
    // Raw pointers are taken before the GIL is released so the block touches no Python objects
    // while the kernel runs.
    py::gil_scoped_release release;
    tk::map_fresh_pages(o, static_cast<std::size_t>(dims[0]) * sizeof(double));
    rk::run(k, tk::DType::Float64, in, static_cast<std::size_t>(n), static_cast<std::size_t>(w), o);
  }
  return out;
}

// kernel1_fast ahead of the dispatch, for two positional arguments.
PyObject* kernel1_shortcut(void* data, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only the plain call kernel(x, window) is taken; keywords or another argument count return null
  // with no error set.
  if (nargs != 2 || kwnames) return nullptr;
  try {
    // The kernel id arrives through data, where the shortcut loop at the end of module init stored
    // the enum value as a pointer.
    return kernel1_fast(static_cast<rk::Kernel>(reinterpret_cast<std::uintptr_t>(data)), args[0], args[1]);
  } catch (py::error_already_set& e) {
    // Exceptions must not cross this C entry point: a Python error is restored as the current
    // exception and any other is raised as RuntimeError, with null as the error return.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

py::object kernel1(rk::Kernel k, py::handle x, py::handle window) {
  // kernel1_fast returns a new reference, which is stolen so ownership passes to the returned
  // object.
  if (PyObject* fast = kernel1_fast(k, x.ptr(), window.ptr())) return py::reinterpret_steal<py::object>(fast);
  const char* op = rk::name(k);
  bool overflow = false;
  // The window is checked before the series is converted, so a bad window is reported even when
  // the series is also invalid.
  std::int64_t w = check_window(op, window, &overflow);
  Series s = as_series(op, x);
  std::size_t ww = check_length(op, s.n, w, overflow, window);
  // Unlike the fast path, the result type follows the kernel and the input type, so a bool or
  // int64 series may yield a non-float array.
  const tk::DType rd = rk::result_dtype(k, s.dtype);
  py::array out(numpy_dtype(rd), std::vector<py::ssize_t>{static_cast<py::ssize_t>(s.n - ww + 1)});
  const void* in = s.arr.data();
  void* o = out.mutable_data();
  const auto bytes = static_cast<std::size_t>(out.nbytes());
  {
    py::gil_scoped_release release;
    tk::map_fresh_pages(o, bytes);
    rk::run(k, s.dtype, in, s.n, ww, o);
  }
  return out;
}

// Two-input kernels take the window first, matching how the combined nodes order their operands;
// both series are converted independently and may have different dtypes.
py::object kernel2(rk::Kernel2 k, py::handle window, py::handle a, py::handle b) {
  const char* op = rk::name(k);
  bool overflow = false;
  std::int64_t w = check_window(op, window, &overflow);
  Series sa = as_series(op, a);
  Series sb = as_series(op, b);
  // Equal lengths are checked before the window, so the window is then measured against sa.n
  // alone.
  if (auto e = rk::length_error(op, sa.n, sb.n)) value_error(*e);
  std::size_t ww = check_length(op, sa.n, w, overflow, window);
  // Two-input results are always float64, whatever the operand dtypes.
  py::array_t<double> out(static_cast<py::ssize_t>(sa.n - ww + 1));
  const void* pa = sa.arr.data();
  const void* pb = sb.arr.data();
  double* o = out.mutable_data();
  const auto bytes = static_cast<std::size_t>(out.nbytes());
  {
    py::gil_scoped_release release;
    tk::map_fresh_pages(o, bytes);
    rk::run2(k, sa.dtype, pa, sb.dtype, pb, sa.n, ww, o);
  }
  return out;
}

// --- private hook: run a registered native op on numpy arrays -----------------------

tk::OpTable* ops() {
  // Built once on first use (function-local static initialisation is thread-safe) and never freed,
  // so references into the table stay valid.
  static tk::OpTable* table = [] {
    auto* t = new tk::OpTable();
    tk::register_rolling_ops(*t);
    return t;
  }();
  return table;
}

// Runs the native op registered for tessivo.rolling.<name> as the engine would:
// None when its infer step declines the operands, else the op's result.
py::object native_call(const std::string& name, py::args args) {
  auto it = ops()->find("tessivo.rolling." + name);
  // The lookup key is the name prefixed with "tessivo.rolling.", so callers pass the short name
  // (for example "ma"); an unknown name raises KeyError carrying the short name.
  if (it == ops()->end()) throw py::key_error(name);
  std::vector<tk::Value> values, shapes;
  // A shared token handed to every view; the arrays themselves stay alive through converted until
  // run returns.
  auto keep = std::make_shared<int>(0);
  std::vector<py::object> converted;
  for (py::handle given : args) {
    // native_order presumably yields a native-byte-order form of the argument; it is kept in
    // converted so any new array outlives the views made from it.
    converted.push_back(tessivo_py::native_order(given));
    py::handle a = converted.back();
    if (py::isinstance<py::array>(a)) {
      py::array arr = py::reinterpret_borrow<py::array>(a);
      // Anything the native op could not take as it is, such as a 2-D or strided array or another
      // dtype, makes the call return None instead of converting.
      if (arr.ndim() != 1 || !(arr.flags() & py::array::c_style)) return py::none();
      const char kind = arr.dtype().kind();
      tk::DType dt;
      if (kind == 'b') {
        dt = tk::DType::Bool;
      } else if (kind == 'i' && arr.itemsize() == 8) {
        dt = tk::DType::Int64;
      } else if (kind == 'f' && arr.itemsize() == 8) {
        dt = tk::DType::Float64;
      } else {
        return py::none();
      }
      values.push_back(tk::Array::view(dt, arr.data(), static_cast<std::size_t>(arr.shape(0)), keep));
      // Infer sees only the dtype of an array operand, but the full value of a scalar one.
      shapes.push_back(tk::Array::placeholder(dt));
    } else if (PyBool_Check(a.ptr())) {
      values.push_back(tk::Scalar::from_bool(a.ptr() == Py_True));
      shapes.push_back(values.back());
    } else if (PyLong_Check(a.ptr())) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(a.ptr(), &overflow);
      // An int outside the int64 range declines the call with None rather than raising.
      if (overflow) return py::none();
      values.push_back(tk::Scalar::from_int(v));
      shapes.push_back(values.back());
    } else if (PyFloat_Check(a.ptr())) {
      values.push_back(tk::Scalar::from_float(PyFloat_AsDouble(a.ptr())));
      shapes.push_back(values.back());
    } else {
      return py::none();
    }
  }
  const tk::Op& op = it->second;
  // The infer step decides first; when it declines the operands, None is returned and run is never
  // reached.
  if (!op.infer(shapes)) return py::none();
  tk::Value result;
  std::string err_type, err_msg;
  {
    py::gil_scoped_release release;
    try {
      result = op.run(values);
    } catch (const tk::OpError& e) {
      err_type = e.type;
      err_msg = e.what();
    }
  }
  if (!err_type.empty()) {
    // The error type is looked up by name in builtins, so an OpError whose type is "ValueError"
    // surfaces as ValueError.
    py::object type = py::module_::import("builtins").attr(err_type.c_str());
    PyErr_SetString(type.ptr(), err_msg.c_str());
    throw py::error_already_set();
  }
  if (tk::is_array(result)) {
    const tk::Array& r = tk::as_array(result);
    py::array out(numpy_dtype(r.dtype()), std::vector<py::ssize_t>{static_cast<py::ssize_t>(r.size())});
    // The result is copied into a fresh numpy array, so the returned array does not share memory
    // with the op's result.
    std::memcpy(out.mutable_data(), r.data<std::byte>(), r.size() * tk::itemsize(r.dtype()));
    return out;
  }
  const tk::Scalar& s = tk::as_scalar(result);
  switch (s.kind) {
    case tk::Scalar::Kind::Bool: return py::bool_(s.b);
    case tk::Scalar::Kind::Int: return py::int_(s.i);
    case tk::Scalar::Kind::Float: return py::float_(s.f);
    // A scalar of any other kind comes back as None.
    default: return py::none();
  }
}

// --- documentation ----------------------------------------------------------------------

const char* leak(std::string s) { return (new std::string(std::move(s)))->c_str(); }

// Builds a numpy-style docstring for a one-input factory; window_name labels the window parameter
// and see_also adds an optional section.
const char* doc_one(const char* title, const char* window_name = "window",
                    const char* see_also = nullptr) {
  // The string is never freed, so the returned pointer stays valid for the rest of the process.
  std::string d = std::string("\n    ") + title +
                  "\n\n    Parameters\n    ----------\n"
                  "    factor : tessivo.interface.AbstractFactor\n"
                  "    " + window_name + " : int\n\n";
  if (see_also) d += std::string("    See also\n    --------\n    ") + see_also + "\n\n";
  d += "    Returns\n    -------\n    tessivo.rolling.RollingWindowFactor\n    ";
  return leak(d);
}

const char* doc_every() {
  return leak(
      "\n    滑动计数全部为真\n\n    Parameters\n    ----------\n"
      "    factor : tessivo.interface.AbstractFactor\n    window : int\n\n"
      "    Returns\n    -------\n    tessivo.interface.BinaryCombinedFactor\n    ");
}

// p1 and p2 are the displayed parameter names, given in the order the factory's signature lists
// them.
const char* doc_two(const char* title, const char* p1, const char* p2) {
  return leak(std::string("\n    ") + title + "\n\n    Parameters\n    ----------\n    " + p1 +
              " : tessivo.interface.AbstractFactor\n    " + p2 +
              " : tessivo.interface.AbstractFactor\n    window : int\n\n"
              "    Returns\n    -------\n    tessivo.rolling.CombinedRollingWindowFactor\n    ");
}

const char* DOC_ROLLING = R"(
    滑动窗口因子类

    Parameters
    ----------
    func: function, 窗口函数
    window: int, 窗口大小
    factor: tessivo.interface.AbstractFactor
    )";

const char* DOC_COMBINED_ROLLING = R"(
    组合滑动因子类

    Parameters
    ----------
    func: function, 窗口函数
    window: int, 窗口大小
    args: tessivo.interface.AbstractFactor, 一个或多个因子

    Notes
    -----
    args中每个元素都必须是tessivo.interface.AbstractFactor子类的对象
    )";

// --- definitions ------------------------------------------------------------------------

void def_kernel(py::module_& m, rk::Kernel k, const char* xname, const char* wname) {
  // The kernel is exposed under its own name with the given parameter names, so count, ma and the
  // rest are callable directly on arrays.
  m.def(
      rk::name(k), [k](py::object x, py::object w) { return kernel1(k, x, w); },
      py::arg(xname), py::arg(wname));
}

void def_kernel2(py::module_& m, rk::Kernel2 k, const char* aname, const char* bname) {
  m.def(
      rk::name(k),
      [k](py::object window, py::object a, py::object b) { return kernel2(k, window, a, b); },
      py::arg("window"), py::arg(aname), py::arg(bname));
}

// One-input factory: RollingWindowFactor(<kernel looked up in the module>, window, factor).
void def_factory(py::module_& m, const char* fname, const char* kernel, const char* doc,
                 const char* wname = "window") {
  m.def(
      fname,
      [fname, kernel](py::object factor, py::object window) {
        // The factory's window must be a count of at least 1; the factor is then checked, and the
        // kernel is fetched from the module at call time, so a rebound module attribute is what
        // the node receives.
        tessivo_py::check_count(fname, "window", window, 1);
        require_factor(fname, factor);
        return (*RollingWindowFactor)(M->attr(kernel), window, factor);
      },
      doc, py::arg("factor"), py::arg(wname));
}

// When swap is set the two factors are passed to the node in reverse order: TS_REGRESSION(Y, X,
// window) builds a node over (X, Y), so the regression kernel receives x then y as its (window, x,
// y) signature expects.
void def_factory2(py::module_& m, const char* fname, const char* kernel, const char* doc,
                  const char* p1, const char* p2, bool swap) {
  m.def(
      fname,
      [fname, kernel, swap](py::object a, py::object b, py::object window) {
        tessivo_py::check_count(fname, "window", window, 1);
        require_factor(fname, a);
        require_factor(fname, b);
        if (swap) return (*CombinedRollingWindowFactor)(M->attr(kernel), window, b, a);
        return (*CombinedRollingWindowFactor)(M->attr(kernel), window, a, b);
      },
      doc, py::arg(p1), py::arg(p2), py::arg("window"));
}

// Binds the same function object under a second name, so the alias shares its docstring and
// behaviour.
void alias(py::module_& m, const char* name, const char* target) { m.attr(name) = m.attr(target); }

}  // namespace

PYBIND11_MODULE(rolling, m) {
  py::options options;
  // Automatic signatures are turned off; text_signatures below supplies the displayed ones
  // instead.
  options.disable_function_signatures();
  // Kept on the heap and never deleted, so M stays usable from every later call.
  M = new py::module_(m);

  m.attr("chain") = py::module_::import("itertools").attr("chain");
  // np and the interface classes are stored as module attributes because as_series and EVERY look
  // numpy up through M.
  m.attr("np") = py::module_::import("numpy");
  py::module_ interface = py::module_::import("tessivo.interface");
  m.attr("AbstractFactor") = interface.attr("AbstractFactor");
  m.attr("ShiftedFactor") = interface.attr("ShiftedFactor");
  m.attr("BinaryCombinedFactor") = interface.attr("BinaryCombinedFactor");
  m.attr("rolling_window") = py::module_::import("tessivo.utils").attr("rolling_window");
  AbstractFactor = new py::object(interface.attr("AbstractFactor"));
  ShiftedFactor = new py::object(interface.attr("ShiftedFactor"));
  BinaryCombinedFactor = new py::object(interface.attr("BinaryCombinedFactor"));

  py::list all;
  for (const char* n :
       {"COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE",
        "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA",
        "EMA", "WMA", "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN",
        "TS_MAX", "HHV", "LLV"}) {
    all.append(n);
  }
  m.attr("__all__") = all;

  py::tuple abstract_base = py::make_tuple(*AbstractFactor);
  // Each form is made with type(name, (tuple,), ns); empty __slots__ keeps instances without a
  // per-instance dict, so they stay plain tuples apart from their type.
  for (auto [slot, name] : {std::pair{&WindowCall, "_WindowCall"}, {&CombinedWindowCall, "_CombinedWindowCall"}}) {
    py::dict ns;
    ns["__slots__"] = py::tuple();
    ns["__module__"] = py::str("tessivo.rolling");
    *slot = new py::object(py::module_::import("builtins").attr("type")(
        name, py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyTuple_Type))), ns));
    m.attr(name) = **slot;
  }

  // --- RollingWindowFactor ---
  ClassBuilder rolling(m, "RollingWindowFactor", abstract_base, DOC_ROLLING);
  rolling
      .def_init(
          [](py::object s, py::object func, py::object window, py::object factor) {
            // A non-factor is refused before anything is stored, so a failed construction leaves
            // no half-set attributes.
            if (!is_instance(factor, *AbstractFactor))
              require(false, tessivo_py::not_a_factor("RollingWindowFactor", factor).c_str());
            s.attr("_func") = func;
            s.attr("_factor") = factor;
            s.attr("_window") = window;
          },
          py::arg("self"), py::arg("func"), py::arg("window"), py::arg("factor"))
      .def_property("dependencies", [](py::object s) { return walk::dependencies(s, walk::Kind::Rolling); })
      .def_property("expr", [](py::object s) { return walk::expr(s, walk::Kind::Rolling); })
      .def_property("shift", [](py::object s) { return walk::shift(s, walk::Kind::Rolling); })
      .def("__repr__", [](py::object s) { return walk::repr(s, walk::Kind::Rolling); });
  // Stored for the factories, which call this class directly.
  RollingWindowFactor = new py::object(rolling.cls());

  def_kernel(m, rk::Kernel::Count, "x", "window");
  def_factory(m, "COUNT", "count", doc_one("滑动真值计数"));
  def_kernel(m, rk::Kernel::TsRank, "x", "window");
  def_factory(m, "TS_RANK", "ts_rank", doc_one("滑动排序（在时间序列上）"));
  m.def(
      "EVERY",
      [](py::object factor, py::object window) {
        // The window is normalised to a Python int first, because it is reused as the comparison
        // value below.
        window = tessivo_py::python_int(window);
        tessivo_py::check_count("EVERY", "window", window, 1);
        require_factor("EVERY", factor);
        // EVERY counts true values over the window and tests that the count equals the window:
        // with window 3, a count of 3 gives True and 2 gives False.
        py::object count = (*RollingWindowFactor)(M->attr("count"), window, factor);
        return (*BinaryCombinedFactor)(M->attr("np").attr("equal"), count, window);
      },
      doc_every(), py::arg("factor"), py::arg("window"));
  def_kernel(m, rk::Kernel::Product, "s", "window");
  def_factory(m, "PRODUCT", "product", doc_one("滑动乘积"));

  // --- CombinedRollingWindowFactor ---
  ClassBuilder combined(m, "CombinedRollingWindowFactor", abstract_base, DOC_COMBINED_ROLLING);
  combined
      .def_init(
          [](py::object s, py::object func, py::object window, py::args args) {
            // Every argument is checked before any shift is read, so a non-factor fails with the
            // factory's message rather than an attribute error.
            for (py::handle a : args)
              if (!is_instance(a, *AbstractFactor))
                require(false, tessivo_py::not_a_factor("CombinedRollingWindowFactor", a).c_str());
            py::list shifts;
            for (py::handle a : args) shifts.append(tessivo_py::python_int(a.attr("shift")));
            py::object max_shift = py::module_::import("builtins").attr("max")(shifts);
            py::list factors;
            for (py::handle a : args) {
              py::object sh = tessivo_py::python_int(a.attr("shift"));
              // Operands are aligned to the largest shift: with shifts 2 and 5, the first is
              // wrapped in ShiftedFactor by 3 and the second is kept as it is.
              if (sh < max_shift) {
                factors.append((*ShiftedFactor)(a, max_shift - sh));
              } else {
                factors.append(a);
              }
            }
            s.attr("_func") = func;
            s.attr("_window") = window;
            s.attr("_factors") = factors;
            // The node's shift adds the window's look-back: a largest shift of 5 with window 10
            // gives 5 + 10 - 1 = 14.
            s.attr("_shift") = max_shift + tessivo_py::python_int(window) - py::int_(1);
          },
          py::arg("self"), py::arg("func"), py::arg("window"))
      .def_property("expr", [](py::object s) { return walk::expr(s, walk::Kind::CombinedRolling); })
      .def_property("shift", [](py::object s) { return s.attr("_shift"); })
      .def_property("dependencies",
                    [](py::object s) { return walk::dependencies(s, walk::Kind::CombinedRolling); })
      .def("__repr__", [](py::object s) { return walk::repr(s, walk::Kind::CombinedRolling); });
  CombinedRollingWindowFactor = new py::object(combined.cls());

  def_kernel2(m, rk::Kernel2::Covariance, "a", "b");
  def_factory2(m, "COVARIANCE", "covariance", doc_two("滑动协方差", "a", "b"), "a", "b", false);
  alias(m, "COV", "COVARIANCE");
  def_kernel2(m, rk::Kernel2::Regression, "x", "y");
  def_factory2(m, "TS_REGRESSION", "regression", doc_two("滑动拟合回归", "Y", "X"), "Y", "X",
               true);
  def_kernel(m, rk::Kernel::Zscore, "s", "window");
  def_factory(m, "TS_ZSCORE", "zscore", doc_one("滑动z分数"));
  def_kernel(m, rk::Kernel::Skew, "s", "n");
  def_factory(m, "TS_SKEW", "skew", doc_one("滑动偏度"));
  def_kernel(m, rk::Kernel::Kurt, "s", "n");
  def_factory(m, "TS_KURT", "kurt", doc_one("滑动峰度"));
  def_kernel(m, rk::Kernel::Avedev, "s", "window");
  def_factory(m, "AVEDEV", "avedev", doc_one("滑动平均绝对离差"));
  def_kernel(m, rk::Kernel::TsArgmax, "x", "n");
  def_factory(m, "TS_ARGMAX", "ts_argmax",
              doc_one("滑动最大值索引", "window", "TS_ARGMIN: vice versa"), "n");
  def_kernel(m, rk::Kernel::TsArgmin, "x", "n");
  def_factory(m, "TS_ARGMIN", "ts_argmin",
              doc_one("滑动最小值索引", "window", "TS_ARGMAX: vice versa"), "n");
  def_kernel2(m, rk::Kernel2::Correlation, "a", "b");
  def_factory2(m, "CORRELATION", "correlation", doc_two("滑动皮尔逊相关系数", "a", "b"), "a",
               "b", false);
  alias(m, "CORR", "CORRELATION");
  def_kernel(m, rk::Kernel::Ma, "x", "n");
  def_factory(m, "MA", "ma", doc_one("简单移动平均"));
  alias(m, "SMA", "MA");
  def_kernel(m, rk::Kernel::Ema, "x", "n");
  def_factory(m, "EMA", "ema", doc_one("指数移动平均 (平滑系数=2)"));
  def_kernel(m, rk::Kernel::Wma, "x", "n");
  def_factory(m, "WMA", "wma", doc_one("加权移动平均"));
  alias(m, "DECAY_LINEAR", "WMA");
  def_kernel(m, rk::Kernel::Std, "x", "n");
  def_factory(m, "STD", "std", doc_one("移动标准差"));
  alias(m, "STDDEV", "STD");
  def_kernel(m, rk::Kernel::Var, "x", "n");
  def_factory(m, "VAR", "var", doc_one("移动方差"));
  def_kernel(m, rk::Kernel::Slope, "y", "n");
  def_factory(m, "SLOPE", "slope", doc_one("滑动线性拟合斜率"));
  def_kernel(m, rk::Kernel::Sum, "x", "n");
  def_factory(m, "SUM", "sum", doc_one("滑动求和"));
  def_kernel(m, rk::Kernel::TsMin, "x", "n");
  def_factory(m, "TS_MIN", "ts_min", doc_one("滑动最小值"));
  def_kernel(m, rk::Kernel::TsMax, "x", "n");
  def_factory(m, "TS_MAX", "ts_max", doc_one("滑动最大值"));
  alias(m, "HHV", "TS_MAX");
  alias(m, "LLV", "TS_MIN");

  m.def("_native_call", &native_call, py::arg("name"));

  // The signatures shown to users; the factories show the window as their last parameter, while
  // two-input kernels take it first.
  tessivo_py::text_signatures(m, {
      {"AVEDEV", "(factor, window)"},
      {"CORRELATION", "(a, b, window)"},
      {"COUNT", "(factor, window)"},
      {"COVARIANCE", "(a, b, window)"},
      {"CombinedRollingWindowFactor", "(func, window, *args)"},
      {"WMA", "(factor, window)"},
      {"EMA", "(factor, window)"},
      {"EVERY", "(factor, window)"},
      {"TS_MAX", "(factor, window)"},
      {"TS_MIN", "(factor, window)"},
      {"MA", "(factor, window)"},
      {"PRODUCT", "(factor, window)"},
      {"RollingWindowFactor", "(func, window, factor)"},
      {"SLOPE", "(factor, window)"},
      {"STD", "(factor, window)"},
      {"SUM", "(factor, window)"},
      {"TS_ARGMAX", "(factor, n)"},
      {"TS_ARGMIN", "(factor, n)"},
      {"TS_KURT", "(factor, window)"},
      {"TS_RANK", "(factor, window)"},
      {"TS_REGRESSION", "(Y, X, window)"},
      {"TS_SKEW", "(factor, window)"},
      {"TS_ZSCORE", "(factor, window)"},
      {"VAR", "(factor, window)"},
      {"avedev", "(s, window)"},
      {"correlation", "(window, a, b)"},
      {"count", "(x, window)"},
      {"covariance", "(window, a, b)"},
      {"ema", "(x, n)"},
      {"kurt", "(s, n)"},
      {"ma", "(x, n)"},
      {"product", "(s, window)"},
      {"regression", "(window, x, y)"},
      {"skew", "(s, n)"},
      {"slope", "(y, n)"},
      {"std", "(x, n)"},
      {"sum", "(x, n)"},
      {"ts_argmax", "(x, n)"},
      {"ts_argmin", "(x, n)"},
      {"ts_max", "(x, n)"},
      {"ts_min", "(x, n)"},
      {"ts_rank", "(x, window)"},
      {"var", "(x, n)"},
      {"wma", "(x, n)"},
      {"zscore", "(s, window)"},
  });
  // Only one-input kernels get the shortcut; each kernel id is cast to a pointer and passed as
  // data, which kernel1_shortcut casts back.
  for (rk::Kernel k : {rk::Kernel::Ma, rk::Kernel::Ema, rk::Kernel::Wma, rk::Kernel::Sum, rk::Kernel::Slope,
                       rk::Kernel::TsMin, rk::Kernel::TsMax, rk::Kernel::TsArgmin, rk::Kernel::TsArgmax,
                       rk::Kernel::TsRank, rk::Kernel::Count, rk::Kernel::Product, rk::Kernel::Std,
                       rk::Kernel::Var, rk::Kernel::Avedev, rk::Kernel::Zscore, rk::Kernel::Skew,
                       rk::Kernel::Kurt}) {
    tessivo_py::shortcut(m, rk::name(k), &kernel1_shortcut,
                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
  }
}
