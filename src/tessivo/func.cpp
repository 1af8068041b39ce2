// Element-wise, reference and smoothing operators: factories that build nodes of
// the expression model and the kernels those nodes apply to one stock's
// valid-day series.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessivo/kernels/fill.hpp"
#include "tessivo/kernels/ops.hpp"
#include "tessivo/kernels/reference.hpp"
#include "tessivo_py/byteorder.hpp"
#include "tessivo_py/errors.hpp"
#include "tessivo_py/nodewalk.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
namespace k = tessivo::kernels;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;
using tessivo_py::require;
namespace walk = tessivo_py::nodewalk;

namespace {

// Module handle, set once at the start of PYBIND11_MODULE before any function here can run. attr()
// reads through it, so names such as CombinedFactor or rolling_window resolve to whatever the
// module attribute holds at call time.
py::module_* M = nullptr;
// numpy module object, set in PYBIND11_MODULE before any function here can run. np() reads through
// it for every numpy function the kernels and factories use.
py::object* NP = nullptr;

// Looks the name up on each call instead of caching it, so a module attribute reassigned from
// Python is seen by every later call.
py::object attr(const char* name) { return M->attr(name); }
py::object np(const char* name) { return NP->attr(name); }

// Tests against the module's AbstractFactor attribute, which PYBIND11_MODULE copies from
// tessivo.interface. It separates nodes of the expression model from plain numbers and arrays
// throughout the factories.
bool is_factor(py::handle obj) { return is_instance(obj, attr("AbstractFactor")); }

// C API calls return a new reference, or null with a Python error set. Null is turned into
// error_already_set, so the pending Python exception reaches the caller unchanged.
py::object steal_or_throw(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// PyObject_IsTrue gives -1 when __bool__ raises, for example for a numpy array with more than one
// element. That error is rethrown rather than read as false.
bool truth(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `a OP b` exactly as the interpreter evaluates it (no identity shortcut, so a NaN
// is unequal to itself).
bool compare(py::handle a, py::handle b, int op) {
  // The rich comparison result is itself passed through truth(), so a comparison returning an
  // array with more than one element raises instead of giving a bool.
  return truth(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// A value unequal to itself counts as NaN-like. float('nan') and numpy.nan qualify, while 3 or 'a'
// compare equal to themselves and do not.
bool is_nan_like(py::handle v) { return compare(v, v, Py_NE); }

// --- numpy arrays the native kernels read ----------------------------------------------

// A one-dimensional float64 numpy array in native byte order (any stride, any
// writeability), or nothing.
bool is_f8_series(py::handle obj) {
  // The native fill kernels read raw doubles, so anything else goes to the numpy route. This
  // includes other dtypes, 2-d arrays, non-native byte order and non-array objects.
  if (!py::isinstance<py::array>(obj)) return false;
  py::array a = py::reinterpret_borrow<py::array>(obj);
  return a.ndim() == 1 && a.dtype().equal(py::dtype::of<double>()) &&
         a.dtype().attr("isnative").cast<bool>();
}

// Contiguous float64 data of such an array (a copy only for strided views).
py::array_t<double> contiguous_f8(py::handle obj) {
  // c_style with forcecast returns the input itself when it is already contiguous float64. The
  // kernels then receive its data pointer directly.
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
}

// A pandas Series or Index, an extension array, a list or a tuple as the numpy array of
// its values, so a kernel gives for it what it gives for those values as an array: by
// position (a Series' labels take no part), and through the same native or numpy road.
// Arrays (and their subclasses), numbers and other objects are left as they are.
py::object values_of(py::object s) {
  PyObject* p = s.ptr();
  // Python numbers and numpy arrays pass through untouched, so ndarray subclasses keep their
  // class.
  if (PyFloat_Check(p) || PyLong_Check(p) || py::isinstance<py::array>(s)) return s;
  // numpy scalars (np.generic) and strings are kept as they are, so a scalar stays a scalar. Any
  // other object exposing __array__ becomes a plain ndarray; for example [1, 2] becomes array([1,
  // 2]).
  if (PyList_Check(p) || PyTuple_Check(p) ||
      (py::hasattr(s, "__array__") && !is_instance(s, np("generic")) && !PyUnicode_Check(p))) {
    return np("asarray")(s);
  }
  return s;
}

// --- as_float ---------------------------------------------------------------------

py::object as_float(py::object s) {
  // a Series keeps its own astype (a Series back); a list or a tuple has none
  if (PyList_Check(s.ptr()) || PyTuple_Check(s.ptr())) s = values_of(s);
  // builtins.float is used as the dtype target because numpy maps it to float64.
  py::object float_type = py::module_::import("builtins").attr("float");
  // dtype == float is true for float64, so a float64 input is returned as the very same object,
  // not a copy. Only other dtypes reach astype.
  if (compare(s.attr("dtype"), float_type, Py_EQ)) return s;
  // astype returns a new object of the input's own kind; a Series stays a Series.
  return s.attr("astype")(float_type);
}

// --- RefFactor ---------------------------------------------------------------------------

py::object ref_kernel(py::object s, py::object n) {
  // Builds the slice s[:-n], which drops the last n values; for n = 2 and five values the first
  // three remain. n = 0 would slice s[:0], which is empty, but REF never builds a node with 0
  // because it returns the factor itself.
  py::object stop = steal_or_throw(PyNumber_Negative(n.ptr()));
  py::object sl = steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
  return s[sl];
}

// --- cross -------------------------------------------------------------------------------

// Element k of a 1-d numeric array, or a repeated number, as T.
template <class T>
struct Reader {
  // Null p means the operand is a number: operator() then returns scalar for every index, which is
  // how a number stands for itself repeated.
  const char* p = nullptr;
  // Byte step between elements, taken from the array's own strides, so strided views are read in
  // place without a copy.
  std::ptrdiff_t stride = 0;
  // Says how the bytes at each element are decoded. Only these three kinds are ever set by
  // cross_operand.
  char kind = 'f';  // 'f' float64, 'i' int64, 'b' bool
  T scalar{};
  // Converts each element to T at read time, so one comparison kernel serves float64, int64 and
  // bool inputs.
  T operator()(std::size_t i) const {
    if (!p) return scalar;
    const char* q = p + static_cast<std::ptrdiff_t>(i) * stride;
    if (kind == 'f') {
      double v;
      // memcpy instead of a pointer cast, because a strided view's elements need not be aligned
      // for a direct double read.
      std::memcpy(&v, q, 8);
      return static_cast<T>(v);
    }
    if (kind == 'i') {
      std::int64_t v;
      std::memcpy(&v, q, 8);
      return static_cast<T>(v);
    }
    // A bool element is one byte; any nonzero byte reads as 1.
    return static_cast<T>(*q != 0);
  }
};

// What the native cross kernel can read: kind, scalar value (when not an array).
struct CrossOperand {
  // ok means the native kernel can read this operand. array means arr holds the data. is_float
  // makes the pair compare as doubles instead of int64.
  bool ok = false, array = false, is_float = false;
  char kind = 'f';
  double f = 0;
  std::int64_t i = 0;
  py::array arr;
};

// Classifies one operand for the native cross kernel. Anything left with ok false sends the whole
// call to the numpy fallback.
CrossOperand cross_operand(py::handle obj) {
  CrossOperand c;
  if (py::isinstance<py::array>(obj)) {
    py::array a = py::reinterpret_borrow<py::array>(obj);
    // Multi-dimensional arrays and foreign byte order are declined, because Reader decodes raw
    // native-endian bytes.
    if (a.ndim() != 1 || !a.dtype().attr("isnative").cast<bool>()) return c;
    char kind = a.dtype().kind();
    // Only 8-byte floats, 8-byte signed ints and bools are accepted. float32, int32, unsigned and
    // other dtypes fall through to numpy.
    if (kind == 'f' && a.itemsize() == 8) c.kind = 'f';
    else if (kind == 'i' && a.itemsize() == 8) c.kind = 'i';
    else if (kind == 'b') c.kind = 'b';
    else return c;
    c.ok = c.array = true;
    c.is_float = c.kind == 'f';
    c.arr = a;
    return c;
  }
  // Checked before the int branch because Python's bool is a subclass of int.
  if (PyBool_Check(obj.ptr())) {
    c.kind = 'b';
    c.i = obj.ptr() == Py_True;
    c.ok = true;
  } else if (PyFloat_CheckExact(obj.ptr())) {
    c.kind = 'f';
    c.is_float = true;
    c.f = PyFloat_AS_DOUBLE(obj.ptr());
    c.ok = true;
  } else if (PyLong_CheckExact(obj.ptr())) {
    int overflow = 0;
    // Integers outside int64 set overflow, leaving ok false so numpy handles them.
    c.i = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    c.kind = 'i';
    c.ok = overflow == 0;
  }
  return c;
}

template <class T>
Reader<T> reader_of(const CrossOperand& c) {
  Reader<T> r;
  r.kind = c.kind;
  if (c.array) {
    r.p = static_cast<const char*>(c.arr.data());
    r.stride = c.arr.strides(0);
  } else {
    r.scalar = c.kind == 'f' ? static_cast<T>(c.f) : static_cast<T>(c.i);
  }
  return r;
}

// Both operands are first reduced to their numpy values, so a Series is compared by position.
py::object cross(py::object s1, py::object s2) {
  s1 = values_of(s1);
  s2 = values_of(s2);
  py::object ndarray = np("ndarray");
  const bool array1 = is_instance(s1, ndarray), array2 = is_instance(s2, ndarray);
  // When s1 is a number and s2 is also not sized, len(s2) raises the interpreter's usual TypeError
  // before any other work.
  if (!array1) (void)py::len(s2);  // two numbers: the interpreter's TypeError for len()
  CrossOperand a = cross_operand(s1), b = cross_operand(s2);
  // The native path needs both operands readable and at least one of them an array. Two numbers
  // never get here because of the len check above.
  if (a.ok && b.ok && (a.array || b.array)) {
    // A number operand stands for itself repeated to the other's length.
    std::size_t na = a.array ? a.arr.shape(0) : b.arr.shape(0);
    std::size_t nb = b.array ? b.arr.shape(0) : a.arr.shape(0);
    // Each output element covers an adjacent pair (i, i + 1), so it is the pair counts na - 1 and
    // nb - 1 that must broadcast. An empty side counts as 0 pairs.
    std::optional<std::size_t> n = k::broadcast_size(na ? na - 1 : 0, nb ? nb - 1 : 0);
    if (n) {
      // The output is allocated with the GIL held; only the comparison loop runs without it.
      py::array_t<bool> out(static_cast<py::ssize_t>(*n));
      auto* o = reinterpret_cast<std::uint8_t*>(out.mutable_data());
      {
        // The kernel touches only raw buffers kept alive by a, b and out, so other Python threads
        // may run meanwhile.
        py::gil_scoped_release release;
        // If either side is float, both are compared as doubles, so int 2 against float 2.5
        // compares by value. Otherwise int64 is used, keeping large integers exact.
        if (a.is_float || b.is_float) {
          k::cross(reader_of<double>(a), na, reader_of<double>(b), nb, o);
        } else {
          k::cross(reader_of<std::int64_t>(a), na, reader_of<std::int64_t>(b), nb, o);
        }
      }
      return std::move(out);
    }
    // Unpairable lengths: numpy's own broadcasting error below.
  }
  // numpy fallback: a number operand is repeated to the other's length, so both slices below have
  // matching shapes or numpy raises its broadcasting error.
  if (array1) {
    if (!array2) s2 = np("repeat")(s2, py::len(s1));
  } else {
    s1 = np("repeat")(s1, py::len(s2));
  }
  py::slice tail(1, {}, {});
  py::slice head({}, -1, {});
  // result[i] is s1[i+1] > s2[i+1] and s1[i] <= s2[i], meaning s1 crosses above s2 between i and
  // i+1. For s1 = [1, 3] and s2 = [2, 2] the result is [True].
  return np("logical_and")(np("greater")(s1[tail], s2[tail]), np("less_equal")(s1[head], s2[head]));
}

// --- fills --------------------------------------------------------------------------------

// A plain number numpy treats as a weak scalar; its value as a double.
bool weak_number(py::handle v, double& out) {
  // PyFloat_Check also admits float subclasses such as numpy.float64. bool is read as 0.0 or 1.0.
  if (PyBool_Check(v.ptr()) || PyFloat_Check(v.ptr())) {
    out = PyFloat_AsDouble(v.ptr());
    return !PyErr_Occurred();
  }
  // Only exact ints are accepted. An int beyond long long sets overflow and returns false, so
  // numpy decides how to fill with it.
  if (PyLong_CheckExact(v.ptr())) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    out = static_cast<double>(i);
    return overflow == 0;
  }
  return false;
}

// The native route needs a float64 series and a plain number fill. It always returns a fresh
// array, even when nothing was NaN.
py::object fillna_value(py::object s, py::object v) {
  s = values_of(s);
  double fill;
  // Only a float64 series with a plain number fill takes the native loop; any other pair goes to
  // numpy.where below.
  if (is_f8_series(s) && weak_number(v, fill)) {
    py::array_t<double> x = contiguous_f8(s);
    std::size_t n = x.shape(0);
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    const double* p = x.data();
    double* o = out.mutable_data();
    {
      py::gil_scoped_release release;
      // The per-position lambda returns the same fill every time.
      k::fillna_value(p, n, [fill](std::size_t) { return fill; }, o);
    }
    return std::move(out);
  }
  // Other inputs follow numpy's promotion for where: an integer array or a string fill decides the
  // result dtype the numpy way.
  return np("where")(np("isnan")(s), v, s);
}

py::object fillna_forward(py::object s, py::object n) {
  s = values_of(s);
  double limit;
  // Admits ints, bools (bool is an int) and floats as limits for the native route; any other limit
  // type uses numpy.
  bool plain_limit = PyLong_Check(n.ptr()) ? true : PyFloat_Check(n.ptr());
  if (plain_limit && is_f8_series(s)) {
    if (PyLong_Check(n.ptr())) {
      // Limits beyond the double range compare like infinities.
      limit = PyLong_AsDouble(n.ptr());
      if (limit == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        limit = compare(n, py::int_(0), Py_GT) ? INFINITY : -INFINITY;
      }
    } else {
      limit = PyFloat_AsDouble(n.ptr());
    }
    py::array_t<double> x = contiguous_f8(s);
    std::size_t len = x.shape(0);
    const double* p = x.data();
    bool nan;
    {
      py::gil_scoped_release release;
      nan = k::any_nan(p, len);
    }
    // With nothing to fill, the input comes back as the same object, not a copy.
    if (!nan) return s;
    py::array_t<double> out(static_cast<py::ssize_t>(len));
    double* o = out.mutable_data();
    {
      py::gil_scoped_release release;
      k::fillna_forward(p, len, limit, o);
    }
    return std::move(out);
  }
  // Other inputs: the same steps in numpy.
  py::object flag = np("isnan")(s);
  // numpy route: no NaN means the input is returned unchanged, as in the native route.
  if (!truth(flag.attr("any")())) return s;
  py::object r = np("arange")(py::len(s));
  py::object r1 = r.attr("copy")();
  // Positions of NaNs are zeroed, so the running maximum below carries the index of the last
  // non-NaN value forward.
  r1[flag] = 0;
  py::object last = np("maximum").attr("accumulate")(r1);
  // r2 is each position's distance from that last non-NaN value. For s = [1, nan, nan, nan] and n
  // = 2, last is [0, 0, 0, 0] and r2 is [0, 1, 2, 3].
  py::object r2 = r - last;
  // Only NaNs at distance <= n are filled. In the example above the mask is [F, T, T, F], giving
  // [1, 1, 1, nan]. Leading NaNs point at index 0, itself NaN, so they stay NaN.
  py::object good = np("logical_and")(flag, steal_or_throw(PyObject_RichCompare(r2.ptr(), n.ptr(), Py_LE)));
  py::object s1 = s.attr("copy")();
  // Values are written into a copy, so the caller's series is never modified.
  s1[good] = s[last[good]];
  return s1;
}

py::object fillna_mean(py::object s, py::object n) {
  s = values_of(s);
  // The native route needs float64 data and an int window. A float window goes to the numpy route,
  // which checks it.
  if (is_f8_series(s) && PyLong_Check(n.ptr())) {
    py::array_t<double> x = contiguous_f8(s);
    const std::size_t len = x.shape(0);
    int overflow = 0;
    // Windows beyond long long are not errors here: overflow only picks the clamped start below.
    long long w = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Positions from window - 1 on, with Python's slice rules for the start.
    long long start = overflow > 0 ? static_cast<long long>(len) : overflow < 0 ? 0 : w - 1;
    // A negative start counts from the end, as in Python. For len 5 and w = 0, start is -1 and
    // becomes 4.
    if (start < 0) start = std::max(0LL, start + static_cast<long long>(len));
    if (start > static_cast<long long>(len)) start = static_cast<long long>(len);
    const double* p = x.data();
    // Only positions from start on are ever filled, so with no NaN there the input is returned as
    // is. An invalid window then raises nothing.
    if (!k::any_nan(p + start, len - static_cast<std::size_t>(start))) return s;
    // The window is validated only once something needs filling, matching the numpy route, where
    // rolling_window runs after the mask check.
    if (overflow || w < 1 || w > static_cast<long long>(len)) {
      // rolling_window is called just for its own error message. The value_error after it covers a
      // window that it would accept.
      attr("rolling_window")(s, n);  // raises the window error
      throw py::value_error("fillna_mean: window should be at least 1");
    }
    py::array_t<double> out(static_cast<py::ssize_t>(len));
    double* o = out.mutable_data();
    {
      // A window without values leaves NaN, which is the fill wanted: no warning.
      py::gil_scoped_release release;
      // The whole loop works on raw doubles, so it runs with the GIL released.
      k::fillna_mean(p, len, static_cast<std::size_t>(w), o);
    }
    return std::move(out);
  }
  // Other inputs: the same steps in numpy.
  py::object one = py::int_(1);
  // Same start n - 1 as the native route, computed with Python arithmetic so any int-like n works.
  py::object start = steal_or_throw(PyNumber_Subtract(n.ptr(), one.ptr()));
  py::object tail = steal_or_throw(PySlice_New(start.ptr(), nullptr, nullptr));
  // The mask is forced into a contiguous bool array, because nan_windows reads its raw data.
  py::array_t<bool, py::array::c_style | py::array::forcecast> nan = np("isnan")(s);
  py::object mask = nan[tail];
  if (!truth(mask.attr("any")())) return s;
  // Called only after the no-NaN early return, so an invalid window raises only when there is
  // something to fill.
  py::object s_r = attr("rolling_window")(s, n);  // checks the window
  // nanmean sums each window on its own, so a window's mean does not depend on
  // which others are averaged with it: only the windows filled from are averaged.
  // A window without values (from the NaN mask's running count) is left NaN, the
  // fill wanted, where nanmean would also warn. When nearly every position is to be
  // filled and every window holds a value, the whole view is averaged: copying the
  // rows out would cost more than the rows left out save.
  const std::size_t len = static_cast<std::size_t>(nan.size());
  const std::size_t rows = static_cast<std::size_t>(py::len(s_r));
  py::array_t<std::int64_t> at(static_cast<py::ssize_t>(len));
  py::array_t<bool> has(static_cast<py::ssize_t>(len));
  bool every = true;
  // len + 1 - rows recovers the window width from the row count; 10 values in 8 rows gives 3. As
  // the branches below read them, the kernel returns k rows to fill, writes their indices into at
  // and per-row flags into has, and clears every when a row holds no value.
  const std::size_t k =
      k::nan_windows(nan.data(), len, len + 1 - rows, at.mutable_data(), has.mutable_data(), every);
  py::object s_mean;
  // More than five sixths of the rows need filling: for 12 rows, 11 or 12. The whole view is then
  // averaged and masked.
  if (6 * k > 5 * rows && every) {
    s_mean = np("nanmean")(s_r, py::arg("axis") = 1)[mask];
  } else {
    py::object rows_at = at[py::slice(0, static_cast<py::ssize_t>(k), 1)];
    py::object filled = has[py::slice(0, static_cast<py::ssize_t>(k), 1)];
    // Every selected window holds a value, so nanmean runs once over exactly those rows.
    if (every || truth(filled.attr("all")())) {
      s_mean = np("nanmean")(s_r[rows_at], py::arg("axis") = 1);
    } else {
      py::object part = np("nanmean")(s_r[rows_at[filled]], py::arg("axis") = 1);
      // Windows without any value keep the NaN from full, the fill wanted; nanmean runs only on
      // rows that hold values.
      s_mean = np("full")(k, np("nan"), py::arg("dtype") = part.attr("dtype"));
      s_mean[filled] = part;
    }
  }
  py::object s1 = s.attr("copy")();
  py::object view = s1[tail];
  // view is a basic slice of the copy s1, so assigning through it writes the means into s1 at the
  // masked positions.
  view[mask] = s_mean;
  return s1;
}

// --- factories ------------------------------------------------------------------------------

py::object unary(const py::object& func, py::object factor) {
  // Builds an expression-model node that applies func to the factor's series.
  return attr("UnaryCombinedFactor")(func, factor);
}

// Shared by MIN, FMIN, MAX and FMAX: a factor operand yields a node over the named numpy ufunc,
// and two plain values are resolved immediately.
py::object binary_or_plain(const char* ufunc, py::object left, py::object right, bool fmode,
                           int order_op) {
  if (is_factor(left) || is_factor(right)) return attr("BinaryCombinedFactor")(np(ufunc), left, right);
  // For plain values, a NaN operand wins in MIN/MAX but is skipped in FMIN/FMAX: MIN(nan, 3) is
  // nan, FMIN(nan, 3) is 3.
  if (is_nan_like(left)) return fmode ? right : left;
  if (is_nan_like(right)) return fmode ? left : right;
  // order_op is < for the minimums and > for the maximums. On ties the comparison fails, so right
  // is returned.
  return compare(left, right, order_op) ? left : right;
}

// Leaf-like nodes (data leaves, cross-sectional and pinned nodes) always reach
// kernels as float64 series.
bool reaches_as_float(py::handle f) {
  // The import is repeated on each call; Python returns the cached module after the first.
  if (is_instance(f, py::module_::import("tessivo.interface").attr("LeafFactor"))) return true;
  for (auto [mod, name] : {std::pair{"tessivo.slicewise", "SlicewiseFactor"},
                           std::pair{"tessivo.fix", "FixedFactor"}}) {
    // Only modules already loaded are checked, so these imports are never triggered here. A class
    // from an unloaded module has no instances to match.
    py::object sys_modules = py::module_::import("sys").attr("modules");
    if (!sys_modules.contains(mod)) continue;
    py::object m = sys_modules[py::str(mod)];
    if (py::hasattr(m, name) && is_instance(f, m.attr(name))) return true;
  }
  return false;
}

// The dynamic moving average kernels take float64 only: boolean or integer
// series (comparisons, counts) are converted first.
py::object float_operand(py::object f) {
  // Plain numbers and nodes known to yield float64 pass through; other nodes are wrapped in an
  // as_float node.
  if (!is_factor(f) || reaches_as_float(f)) return f;
  return unary(attr("as_float"), f);
}

// A smoothing factor outside (0, 1] makes the recursion diverge (above 1) or freeze
// on the first value (0): refused when the node is built.
py::object DYNAVG(py::object factor, py::object alpha) {
  // A factor alpha gives a per-day smoothing factor through dynavg_array. Its values are not
  // range-checked when the node is built.
  if (is_factor(alpha)) {
    return attr("CombinedFactor")(attr("dynavg_array"), float_operand(factor), float_operand(alpha));
  }
  py::object a = steal_or_throw(PyNumber_Float(alpha.ptr()));
  const double value = a.cast<double>();
  // Written as a negated test so NaN fails too. 0 and 1.5 are refused, while 1 is accepted.
  if (!(value > 0.0 && value <= 1.0)) tessivo_py::bad_parameter("DYNAVG", "alpha", "a number in (0, 1]", alpha);
  // The converted float a is passed on, not the caller's original object.
  return attr("CombinedFactor")(attr("dynavg"), float_operand(factor), a);
}

// bool passes PyLong_Check, so True acts as shift 1. Any value that fails either test raises
// through require.
py::object REF(py::object factor, py::object shift) {
  if (!compare(shift, py::int_(0), Py_GE) || !PyLong_Check(shift.ptr()))
    require(false, py::str("REF: shift should be an int of at least 0, got {!r}").format(shift).cast<std::string>().c_str());
  // The upper bound keeps the shift within long long for code downstream of this node.
  if (compare(shift, py::int_(LLONG_MAX), Py_GT))
    require(false, py::str("REF: shift should be an int of at most {}, got {!r}")
                       .format(LLONG_MAX, shift)
                       .cast<std::string>()
                       .c_str());
  // A zero shift returns the factor itself; no RefFactor node is built.
  if (compare(shift, py::int_(0), Py_EQ)) return factor;
  return attr("RefFactor")(factor, shift);
}

py::object TS_FILLNA(py::object factor, py::object nv, py::object method) {
  // The accepted methods are whatever FILLNA_METHODS holds at call time, set up in PYBIND11_MODULE
  // as value, forward and MA.
  py::dict methods = attr("FILLNA_METHODS");
  if (!methods.contains(method)) {
    throw py::value_error(py::str("TS_FILLNA: method should be one of {}, got {}")
                              .format(py::list(methods.attr("keys")()), method));
  }
  // forward and MA take a count, so nv must be a positive int within long long. value accepts any
  // nv as the fill.
  if (compare(method, py::str("forward"), Py_EQ) || compare(method, py::str("MA"), Py_EQ)) {
    if (!PyLong_Check(nv.ptr()) || compare(nv, py::int_(0), Py_LE)) {
      throw py::value_error(py::str("TS_FILLNA: nv should be an int greater than 0, got {}").format(nv));
    }
    if (compare(nv, py::int_(LLONG_MAX), Py_GT))
      throw py::value_error(py::str("TS_FILLNA: nv should be an int of at most {}, got {}").format(LLONG_MAX, nv));
  }
  // The node calls the chosen kernel with the series and nv as its two arguments.
  return attr("UnaryCombinedFactor")(methods[method], factor, nv);
}

// --- native op test hook -------------------------------------------------------------------------

k::OpTable* Ops = nullptr;

// Every DType other than Bool and Int64 maps to float64.
py::dtype dtype_of(k::DType dt) {
  if (dt == k::DType::Bool) return py::dtype::of<bool>();
  if (dt == k::DType::Int64) return py::dtype::of<std::int64_t>();
  return py::dtype::of<double>();
}

// Converts one Python operand into a native Value for the op table. Arrays are copied into native
// storage and numbers, strings and None become Scalars.
k::Value to_value(py::handle given) {
  py::object o = tessivo_py::native_order(given);
  if (py::isinstance<py::array>(o)) {
    py::array a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != 1) throw py::type_error("one-dimensional arrays only");
    char kind = a.dtype().kind();
    // Other kinds are provisionally labelled float64, then rejected by the exact dtype check
    // below. int32, float32 and unsigned arrays raise TypeError.
    k::DType dt = kind == 'b' ? k::DType::Bool : kind == 'i' ? k::DType::Int64 : k::DType::Float64;
    if (!a.dtype().equal(dtype_of(dt))) throw py::type_error("bool, int64 or float64 arrays only");
    // Made contiguous first so one memcpy copies every element in order.
    py::array c = np("ascontiguousarray")(a);
    k::Array out = k::Array::alloc(dt, c.shape(0));
    // Skipped for empty arrays, whose data pointer is not read.
    if (c.nbytes()) std::memcpy(out.mutable_data<char>(), c.data(), c.nbytes());
    return out;
  }
  // A default Scalar serves both as the string's holder and as the value returned for None.
  k::Scalar s;
  // Checked before int because Python's bool is an int subclass.
  if (PyBool_Check(o.ptr())) return k::Scalar::from_bool(o.ptr() == Py_True);
  if (PyLong_Check(o.ptr())) return k::Scalar::from_int(o.cast<std::int64_t>());
  if (PyFloat_Check(o.ptr())) return k::Scalar::from_float(o.cast<double>());
  if (PyUnicode_Check(o.ptr())) {
    s.kind = k::Scalar::Kind::Str;
    s.s = o.cast<std::string>();
    return s;
  }
  if (o.is_none()) return s;
  throw py::type_error("unsupported operand");
}

// Turns a native result back into Python: arrays become fresh numpy arrays of the matching dtype,
// and scalars become Python objects.
py::object from_value(const k::Value& v) {
  if (k::is_array(v)) {
    const k::Array& a = k::as_array(v);
    const py::ssize_t n = static_cast<py::ssize_t>(a.size());
    py::array out = a.dtype() == k::DType::Bool    ? py::array(py::array_t<bool>(n))
                    : a.dtype() == k::DType::Int64 ? py::array(py::array_t<std::int64_t>(n))
                                                   : py::array(py::array_t<double>(n));
    // Raw bytes are copied; the byte count is the element count times the dtype's item size, e.g.
    // 4 int64 values give 32 bytes.
    if (n) std::memcpy(out.mutable_data(), a.data<char>(), a.size() * k::itemsize(a.dtype()));
    return std::move(out);
  }
  const k::Scalar& s = k::as_scalar(v);
  switch (s.kind) {
    case k::Scalar::Kind::Bool: return py::bool_(s.b);
    case k::Scalar::Kind::Int: return py::int_(s.i);
    case k::Scalar::Kind::Float: return py::float_(s.f);
    case k::Scalar::Kind::Str: return py::str(s.s);
    // Any other scalar kind comes back as None.
    default: return py::none();
  }
}

// Runs the registered native op `name` on the given operands: NotImplemented when
// the op declines them (the engine would use Python), else the result.
py::object native_call(py::str name, py::args args) {
  // An unknown op name raises KeyError with that name.
  auto it = Ops->find(name.cast<std::string>());
  if (it == Ops->end()) throw py::key_error(name.cast<std::string>());
  std::vector<k::Value> values, shapes;
  for (py::handle a : args) {
    values.push_back(to_value(a));
    // infer sees arrays only as dtype placeholders without data, so it decides on kinds and scalar
    // values alone.
    shapes.push_back(k::is_array(values.back())
                         ? k::Value(k::Array::placeholder(k::as_array(values.back()).dtype()))
                         : values.back());
  }
  std::optional<k::Value> shape = it->second.infer(shapes);
  // NotImplemented marks operands the op declines. The op itself is never run in that case.
  if (!shape) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  k::Value result;
  try {
    // The values are native copies, so the op runs without the GIL.
    py::gil_scoped_release release;
    result = it->second.run(values);
  } catch (const k::OpError& e) {
    py::object type = py::module_::import("builtins").attr(e.type.c_str());
    tessivo_py::raise_object(type, e.what());
  }
  // The compiled plan relies on infer's answer: check it against the result.
  bool same = k::is_array(*shape) == k::is_array(result) &&
              (!k::is_array(result) || k::as_array(*shape).dtype() == k::as_array(result).dtype());
  if (!same) throw std::logic_error("native op result differs from its inferred shape");
  return from_value(result);
}

// --- documentation ------------------------------------------------------------------------------

const char* DOC_AS_FLOAT_KERNEL = R"(
    转为浮点数

    Parameters
    ----------
    s: numpy.ndarray, pandas.Series

    Returns
    -------
    numpy.ndarray, pandas.Series
    )";
const char* DOC_AS_FLOAT = R"(
    转换为浮点数

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor

    Returns
    -------
    tessivo.interface.UnaryCombinedFactor
    )";
const char* DOC_SIGN = R"(
    求符号

    x < 0 时为 -1, x == 0 时为 0, x > 0 时为 1, x 为 nan 时为 nan

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor

    Returns
    -------
    tessivo.interface.UnaryCombinedFactor
    )";
const char* DOC_LOG = R"(
    自然对数（自然常数e为底的对数）

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor

    See also
    --------
    EXP

    Returns
    -------
    tessivo.interface.UnaryCombinedFactor
    )";
const char* DOC_EXP = R"(
    自然常数e为底的幂运算

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor

    See also
    --------
    LOG

    Returns
    -------
    tessivo.interface.UnaryCombinedFactor
    )";
const char* DOC_EQUAL = R"(
    left == right

    Parameters
    ----------
    left: float, tessivo.interface.AbstractFactor
    right: float, tessivo.interface.AbstractFactor

    Returns
    -------
    float, tessivo.interface.BinaryCombinedFactor
    )";
const char* DOC_SIGNEDPOWER = R"(
    SIGN(x) * (ABS(x) ** e)

    Parameters
    ----------
    x: tessivo.interface.AbstractFactor
    e: float, tessivo.interface.AbstractFactor

    See also
    --------
    SIGN, ABS

    Returns
    -------
    tessivo.interface.BinaryCombinedFactor
    )";
// Builds the shared docstring of MIN, FMIN, MAX and FMAX around one summary line.
std::string doc_two(const char* summary) {
  return std::string("\n    ") + summary + R"(

    Parameters
    ----------
    left: float, tessivo.interface.AbstractFactor
    right: float, tessivo.interface.AbstractFactor

    Returns
    -------
    float, tessivo.interface.BinaryCombinedFactor
    )";
}
const char* DOC_IF = R"(
    条件选择

    Parameters
    ----------
    condition: tessivo.interface.AbstractFactor, boolean_like object
    true_value: float, tessivo.interface.AbstractFactor
    false_value: float, tessivo.interface.AbstractFactor

    Returns
    -------
    float, tessivo.interface.CombinedFactor
    )";
const char* DOC_REFFACTOR = R"(
    对因子值在时间序列上进行平移处理的因子类（方向往前）

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    n: int
    )";
const char* DOC_REF = R"(
    简单时间序列上的因子平移函数

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    shift: int, 大于或等于0，如果为0等价于factor

    Returns
    -------
    tessivo.func.RefFactor
    )";
const char* DOC_DELTA = R"(
    今日与d日前的值的差

    Parameters
    ----------
    x: tessivo.interface.AbstractFactor
    d: int, 必须大于0

    See also
    --------
    REF: 延期函数
    DELAY: REF别名函数

    Returns
    -------
    tessivo.interface.BinaryCombinedFactor
    )";
const char* DOC_PCT_CHANGE = R"(
    当前值与n日前值的变化率（增长率）

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    n: int, 必须大于0

    See also
    --------
    REF: 延期函数
    DELAY: REF别名函数

    Returns
    -------
    tessivo.interface.BinaryCombinedFactor
    )";
const char* DOC_CROSS_KERNEL = R"(
    交叉对比函数

    Parameters
    ----------
    s1: array_like
    s2: array_like

    Returns
    -------
    numpy.ndarray, bool数组
    )";
const char* DOC_CROSS = R"(
    交叉比较

    对于两个数组 [l1, l2, ..., lN] 与 [r1, r2, ..., rN]，结果为
    [(l1 <= r1) and (l2 > r2), (l2 <= r2) and (l3 > r3), ..., (lN-1 <= rN-1) and (lN > rN)]

    Parameters
    ----------
    f1: float, tessivo.interface.AbstractFactor
    f2: float, tessivo.interface.AbstractFactor

    Notes
    -----
    f1与f2至少有一个为tessivo.interface.AbstractFactor

    Returns
    -------
    tessivo.utils.FixShift
    )";
const char* DOC_FILLNA_VALUE = R"(
    nan值填充

    Parameters
    ----------
    s: array_like
    v: 填充值

    Returns
    -------
    numpy.ndarray
    )";
const char* DOC_FILLNA_FORWARD = R"(
    向前填充

    Parameters
    ----------
    s: array_like
    n: int, 连续nan值最多填充的个数

    Returns
    -------
    numpy.ndarray
    )";
const char* DOC_FILLNA_MEAN = R"(
    滚动均值填充

    Parameters
    ----------
    s: array_like
    n: int, 滑动窗口大小

    Returns
    -------
    numpy.ndarray
    )";
const char* DOC_TS_FILLNA = R"(
    nan值填充

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    nv: float, int, 含义由method决定
    method: str, 'value', 'forward', 'MA' 之一, 默认为 'value'
        value: 用nv填充所有nan值
        forward: 沿时间序列向前填充, 连续nan值最多填充nv个
        MA: 用窗口大小为nv的滑动窗口均值填充

    Returns
    -------
    tessivo.interface.UnaryCombinedFactor
    )";
const char* DOC_DYNAVG = R"(
    动态移动平均, 参数alpha

    alpha为数值时: Y[i] = X[i] * alpha + Y[i-1] * (1 - alpha)
    alpha为序列时: Y[i] = X[i] * alpha[i] + Y[i-1] * (1 - alpha[i])
    其中 Y[0] = X[0]

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    alpha: array_like

    Returns
    -------
    tessivo.interface.CombinedFactor
    )";
const char* DOC_SMA_CN = R"(
    简单移动平均

    Y[i] = X[i] * M / N + Y[i-1] * (1 - M / N)

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    N: int
    M: int

    Returns
    -------
    tessivo.interface.CombinedFactor
    )";
const char* DOC_EMA_CN = R"(
    指数移动平均

    Y[i] = X[i] * 2 / (N + 1) + Y[i-1] * (1 - 2 / (N + 1))

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    N: int

    Returns
    -------
    tessivo.interface.CombinedFactor
    )";

}  // namespace

// Order matters here: M and NP are set first because every helper reads them. Module attributes
// are copied in before any function that looks them up through attr() is defined.
PYBIND11_MODULE(func, m) {
  py::options options;
  // pybind's generated signatures are turned off; text_signatures supplies the Python-style ones
  // at the end.
  options.disable_function_signatures();
  // A heap copy of the module handle, so attr() has a module object to read through whenever it is
  // called.
  M = new py::module_(m);

  // Imports, in load order.
  py::module_ numpy = py::module_::import("numpy");
  NP = new py::object(numpy);
  // numpy is exposed as the module attribute np.
  m.attr("np") = numpy;
  py::module_ interface = py::module_::import("tessivo.interface");
  // These classes become module attributes so attr() can find them by name.
  for (const char* name : {"UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor"})
    m.attr(name) = interface.attr(name);
  py::module_ utils = py::module_::import("tessivo.utils");
  m.attr("FixShift") = utils.attr("FixShift");
  // rolling_window builds and validates the sliding windows used by fillna_mean's numpy route.
  m.attr("rolling_window") = utils.attr("rolling_window");
  m.attr("TessivoUserException") = py::module_::import("tessivo.exception").attr("TessivoUserException");
  py::module_ dyn = py::module_::import("tessivo._dynavg");
  // The scalar and per-day smoothing kernels that DYNAVG nodes apply.
  m.attr("dynavg") = dyn.attr("dynavg");
  m.attr("dynavg_array") = dyn.attr("dynavg_array");

  py::list all;
  // The public names for star imports. The lower-case kernels stay importable by name but are left
  // out.
  for (const char* name : {"AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY",
                           "DELTA", "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA",
                           "DYNAVG", "SMA_CN", "EMA_CN"})
    all.append(name);
  m.attr("__all__") = all;
  // ABS is Python's abs itself, so it applies to whatever operand's abs support is given.
  m.attr("ABS") = py::module_::import("builtins").attr("abs");

  // Element-wise operators.
  m.def("as_float", &as_float, py::arg("s"), DOC_AS_FLOAT_KERNEL);
  // Wraps the module attribute as_float, the kernel defined below, in a node.
  m.def("AS_FLOAT", [](py::object f) { return unary(attr("as_float"), f); }, py::arg("factor"), DOC_AS_FLOAT);
  m.def("SIGN", [](py::object f) { return unary(np("sign"), f); }, py::arg("factor"), DOC_SIGN);
  m.def("LOG", [](py::object f) { return unary(np("log"), f); }, py::arg("factor"), DOC_LOG);
  m.def("EXP", [](py::object f) { return unary(np("exp"), f); }, py::arg("factor"), DOC_EXP);
  m.def(
      "EQUAL",
      [](py::object left, py::object right) -> py::object {
        // A factor on either side yields a numpy.equal node; two plain values are compared at
        // once.
        if (is_factor(left) || is_factor(right)) return attr("BinaryCombinedFactor")(np("equal"), left, right);
        // A NaN operand is returned itself, so EQUAL(nan, 1) gives nan rather than False.
        if (is_nan_like(left)) return left;
        if (is_nan_like(right)) return right;
        return steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
      },
      py::arg("left"), py::arg("right"), DOC_EQUAL);
  m.def(
      "SIGNEDPOWER",
      [](py::object x, py::object e) {
        // SIGN is looked up on the module, so a factor x gets a sign node. Taking the power of the
        // absolute value before restoring the sign keeps fractional exponents of negative values
        // real.
        py::object sign = attr("SIGN")(x);
        py::object magnitude = steal_or_throw(PyNumber_Absolute(x.ptr()));
        py::object power = steal_or_throw(PyNumber_Power(magnitude.ptr(), e.ptr(), Py_None));
        return steal_or_throw(PyNumber_Multiply(sign.ptr(), power.ptr()));
      },
      py::arg("x"), py::arg("e"), DOC_SIGNEDPOWER);

  // Reference operators.
  ClassBuilder ref(m, "RefFactor", py::make_tuple(interface.attr("AbstractFactor")), DOC_REFFACTOR);
  // The constructor refuses non-factors through require, then stores the factor and shift for the
  // properties below.
  ref.def_init(
         [](py::object self, py::object factor, py::object n) {
           if (!is_factor(factor)) require(false, tessivo_py::not_a_factor("RefFactor", factor).c_str());
           self.attr("_factor") = factor;
           self.attr("_n") = n;
         },
         py::arg("self"), py::arg("factor"), py::arg("n"))
      .def_static("_ref", &ref_kernel, py::arg("s"), py::arg("n"))
      .def_property("expr", [](py::object self) { return walk::expr(self, walk::Kind::Ref); })
      .def_property("dependencies", [](py::object self) { return walk::dependencies(self, walk::Kind::Ref); })
      .def_property("shift", [](py::object self) { return walk::shift(self, walk::Kind::Ref); })
      .def("__repr__", [](py::object self) { return walk::repr(self, walk::Kind::Ref); });
  // REF validates the shift and returns the factor itself for 0. DELAY is bound to the very same
  // function object.
  m.def("REF", &REF, py::arg("factor"), py::arg("shift"), DOC_REF);
  m.attr("DELAY") = m.attr("REF");
  m.def(
      "DELTA",
      [](py::object x, py::object d) {
        // d = 0 passes REF's check and returns x itself, giving x - x.
        py::object r = REF(x, d);
        return steal_or_throw(PyNumber_Subtract(x.ptr(), r.ptr()));
      },
      py::arg("x"), py::arg("d"), DOC_DELTA);
  m.def(
      "PCT_CHANGE",
      [](py::object factor, py::object n) {
        // Ratio to the value n days back, minus 1: 110 today against 100 then gives 0.1.
        py::object r = REF(factor, n);
        py::object ratio = steal_or_throw(PyNumber_TrueDivide(factor.ptr(), r.ptr()));
        return steal_or_throw(PyNumber_Subtract(ratio.ptr(), py::int_(1).ptr()));
      },
      py::arg("factor"), py::arg("n"), DOC_PCT_CHANGE);

  // Two-operand element-wise operators and the conditional.
  static const std::string doc_min = doc_two("最小值"), doc_fmin = doc_two("最小值，尽可能忽略nan"),
                           doc_max = doc_two("最大值"), doc_fmax = doc_two("最大值，尽可能忽略nan");
  // MIN and MAX propagate NaN, while FMIN and FMAX skip it, both for numpy's ufuncs and for plain
  // values.
  m.def("MIN", [](py::object l, py::object r) { return binary_or_plain("minimum", l, r, false, Py_LT); },
        py::arg("left"), py::arg("right"), doc_min.c_str());
  m.def("FMIN", [](py::object l, py::object r) { return binary_or_plain("fmin", l, r, true, Py_LT); },
        py::arg("left"), py::arg("right"), doc_fmin.c_str());
  m.def("MAX", [](py::object l, py::object r) { return binary_or_plain("maximum", l, r, false, Py_GT); },
        py::arg("left"), py::arg("right"), doc_max.c_str());
  m.def("FMAX", [](py::object l, py::object r) { return binary_or_plain("fmax", l, r, true, Py_GT); },
        py::arg("left"), py::arg("right"), doc_fmax.c_str());
  m.def(
      "IF",
      [](py::object condition, py::object true_value, py::object false_value) -> py::object {
        // A plain condition picks a branch when the node is built. A factor condition yields a
        // numpy.where node evaluated per day.
        if (!is_factor(condition)) return truth(condition) ? true_value : false_value;
        return attr("CombinedFactor")(np("where"), condition, true_value, false_value);
      },
      py::arg("condition"), py::arg("true_value"), py::arg("false_value"), DOC_IF);

  // Crossing detector.
  m.def("cross", &cross, py::arg("s1"), py::arg("s2"), DOC_CROSS_KERNEL);
  // Needs at least one factor, since two numbers have nothing to compare over time.
  m.def(
      "CROSS",
      [](py::object f1, py::object f2) {
        if (!is_factor(f1) && !is_factor(f2)) {
          tessivo_py::raise("TessivoUserException",
                            py::str("CROSS: at least one factor expected, got two number: {} {}").format(f1, f2));
        }
        // cross yields one value per adjacent pair, one fewer than its inputs. The node is handed
        // to FixShift with 1.
        py::object node = attr("CombinedFactor")(attr("cross"), f1, f2);
        return attr("FixShift")(node, 1);
      },
      py::arg("f1"), py::arg("f2"), DOC_CROSS);

  // Time-series fills.
  m.def("fillna_value", &fillna_value, py::arg("s"), py::arg("v"), DOC_FILLNA_VALUE);
  m.def("fillna_mean", &fillna_mean, py::arg("s"), py::arg("n"), DOC_FILLNA_MEAN);
  m.def("fillna_forward", &fillna_forward, py::arg("s"), py::arg("n"), DOC_FILLNA_FORWARD);
  // TS_FILLNA both checks membership in this dict and takes its kernel from it, so the dict
  // defines the accepted methods.
  py::dict methods;
  methods["value"] = m.attr("fillna_value");
  methods["forward"] = m.attr("fillna_forward");
  methods["MA"] = m.attr("fillna_mean");
  m.attr("FILLNA_METHODS") = methods;
  // The default method value fills every NaN with nv.
  m.def("TS_FILLNA", &TS_FILLNA, py::arg("factor"), py::arg("nv"), py::arg("method") = "value", DOC_TS_FILLNA);

  // Dynamic moving averages.
  m.def("DYNAVG", &DYNAVG, py::arg("factor"), py::arg("alpha"), DOC_DYNAVG);
  m.def(
      "SMA_CN",
      [](py::object factor, py::object N, py::object M_) {
        // When N or M is given as a factor, the count check is skipped.
        N = tessivo_py::python_int(N);
        M_ = tessivo_py::python_int(M_);
        // Lengths given as factors make a smoothing factor per day, checked by nobody.
        if (!is_factor(N)) tessivo_py::check_count("SMA_CN", "N", N, 1);
        if (!is_factor(M_)) {
          tessivo_py::check_count("SMA_CN", "M", M_, 1);
          // M > N is refused when both are plain, which keeps alpha = M / N within (0, 1].
          if (!is_factor(N) && compare(M_, N, Py_GT))
            tessivo_py::bad_parameter("SMA_CN", "M", py::str("at most N ({})").format(N).cast<std::string>(), M_);
        }
        // Multiplying by 1.0 first makes the division float even when M is a factor. N = 3 and M =
        // 1 give alpha = 1/3.
        py::object scaled = steal_or_throw(PyNumber_Multiply(py::float_(1.0).ptr(), M_.ptr()));
        py::object alpha = steal_or_throw(PyNumber_TrueDivide(scaled.ptr(), N.ptr()));
        return DYNAVG(factor, alpha);
      },
      py::arg("factor"), py::arg("N"), py::arg("M"), DOC_SMA_CN);
  m.def(
      "EMA_CN",
      [](py::object factor, py::object N) {
        N = tessivo_py::python_int(N);
        if (!is_factor(N)) tessivo_py::check_count("EMA_CN", "N", N, 1);
        // alpha = 2 / (N + 1): N = 9 gives 0.2, and N = 1 gives 1.0, the largest value DYNAVG
        // accepts.
        py::object n1 = steal_or_throw(PyNumber_Add(N.ptr(), py::int_(1).ptr()));
        py::object alpha = steal_or_throw(PyNumber_TrueDivide(py::float_(2.0).ptr(), n1.ptr()));
        return DYNAVG(factor, alpha);
      },
      py::arg("factor"), py::arg("N"), DOC_EMA_CN);

  // Test hook: runs this family's native ops outside the engine.
  Ops = new k::OpTable();
  // Both registration calls fill the same table, so _native_call reaches these functions' ops as
  // well as the dynamic average ones.
  k::register_func_ops(*Ops);
  k::register_dynavg_ops(*Ops);
  // Any further positional arguments become the op's operands.
  m.def("_native_call", &native_call, py::arg("name"));

  // Attaches the Python-style call signatures for every public and kernel function, plus the
  // RefFactor constructor.
  tessivo_py::text_signatures(m, {
      {"AS_FLOAT", "(factor)"},
      {"CROSS", "(f1, f2)"},
      {"REF", "(factor, shift)"},
      {"DELTA", "(x, d)"},
      {"DYNAVG", "(factor, alpha)"},
      {"EMA_CN", "(factor, N)"},
      {"EQUAL", "(left, right)"},
      {"EXP", "(factor)"},
      {"FMAX", "(left, right)"},
      {"FMIN", "(left, right)"},
      {"IF", "(condition, true_value, false_value)"},
      {"LOG", "(factor)"},
      {"MAX", "(left, right)"},
      {"MIN", "(left, right)"},
      {"PCT_CHANGE", "(factor, n)"},
      {"RefFactor", "(factor, n)"},
      {"SIGN", "(factor)"},
      {"SIGNEDPOWER", "(x, e)"},
      {"SMA_CN", "(factor, N, M)"},
      {"TS_FILLNA", "(factor, nv, method='value')"},
      {"as_float", "(s)"},
      {"cross", "(s1, s2)"},
      {"fillna_forward", "(s, n)"},
      {"fillna_mean", "(s, n)"},
      {"fillna_value", "(s, v)"},
  });
}
