// Outlier clipping of factor values: one date's cross-section by the standard
// deviation, percentile or median-deviation rule, a whole factor table by the
// median-deviation rule, the method tables and the dispatcher.
//
// Every rule takes its bounds from the finite values; an infinity takes the bound on
// its side (or, where that side has none, the extreme finite value), so one
// infinite cell can neither spoil the bounds nor survive the clip. Parameters and
// values that are not numbers are refused up front.
//
// Plain float64 pandas objects with numeric parameters are clipped by the native
// kernels (GIL released); other numeric inputs (integers, objects, subclasses)
// take the table library's own road with the same rule.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/kernels/preprocess.hpp"
#include "tessivo_py/errors.hpp"
#include "tessivo_py/numeric.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
namespace pre = tessivo::kernels::pre;

namespace {

struct State {
  py::module_ np, pd;
  py::object series_type, frame_type, float64, real;
  py::dict methods;
};
State* S = nullptr;

// --- arguments -------------------------------------------------------------------

bool real_number(py::handle o) {
  if (PyBool_Check(o.ptr())) return false;
  if (PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr())) return true;
  const int real = PyObject_IsInstance(o.ptr(), S->real.ptr());
  if (real < 0) throw py::error_already_set();
  return real == 1;
}

// A multiple of a deviation: a number, not NaN, not negative (a negative one would
// turn the band inside out).
void check_multiple(py::handle n, const char* where) {
  if (!real_number(n) || !(py::float_(py::reinterpret_borrow<py::object>(n)).cast<double>() >= 0.0))
    throw py::value_error(py::str("{}: expect n as a non-negative number, got {}.").format(where, py::repr(n)));
}

// Percentile fractions: numbers in [0, 1], the left one not above the right one.
void check_fractions(py::handle left, py::handle right) {
  for (auto [name, f] : {std::pair<const char*, py::handle>{"left", left}, {"right", right}}) {
    if (!real_number(f)) {
      throw py::value_error(py::str("winsorize_percentile: expect {} as a fraction in [0, 1], got {}.")
                                .format(name, py::repr(f)));
    }
    const double v = py::float_(py::reinterpret_borrow<py::object>(f)).cast<double>();
    if (!(0.0 <= v && v <= 1.0))
      throw py::value_error(py::str("winsorize_percentile: expect {} as a fraction in [0, 1], got {}.")
                                .format(name, py::repr(f)));
  }
  if (py::float_(py::reinterpret_borrow<py::object>(left)).cast<double>() >
      py::float_(py::reinterpret_borrow<py::object>(right)).cast<double>())
    throw py::value_error(py::str("winsorize_percentile: expect left not above right, got left={}, right={}.")
                              .format(py::repr(left), py::repr(right)));
}

// A plain pandas object of this type whose values are native float64 (read in place).
bool plain_float64(py::handle obj, py::handle type) {
  if (!py::type::handle_of(obj).is(type)) return false;
  py::object dtype = obj.attr("dtype");
  return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).equal(py::dtype::of<double>());
}

bool real_scalar(py::handle o) { return PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr()); }

double as_double(py::handle o) {
  const double d = PyFloat_AsDouble(o.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

struct Values {
  py::array array;  // keeps the memory alive while the GIL is released
  pre::Vec vec;
};

std::optional<Values> series_values(py::handle series) {
  py::array a = py::reinterpret_borrow<py::array>(series.attr("to_numpy")());
  if (!a.dtype().equal(py::dtype::of<double>()) || a.ndim() != 1 || !(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return {};
  Values v{a, {}};
  v.vec.data = static_cast<const double*>(a.data());
  v.vec.size = static_cast<std::size_t>(a.shape(0));
  v.vec.stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(double));
  return v;
}

// A new series with the input's index, name and metadata.
py::object new_series(py::array_t<double> values, py::handle like) {
  py::object s = S->pd.attr("Series")(values, py::arg("index") = like.attr("index"),
                                      py::arg("name") = like.attr("name"), py::arg("copy") = false);
  return s.attr("__finalize__")(like);
}

// The table library hands back its input itself when both bounds are missing;
// callers are promised a new object.
py::object fresh(py::object result, py::handle input) {
  if (result.is(input)) return result.attr("copy")();
  return result;
}

// Scalar bounds that coincide: the clip is not applied (see pre::unless_collapsed).
bool collapsed(py::handle lower, py::handle upper) {
  // not RichCompareBool: its identity shortcut would take a NaN bound for equal
  PyObject* eq = PyObject_RichCompare(lower.ptr(), upper.ptr(), Py_EQ);
  if (!eq) throw py::error_already_set();
  const int r = PyObject_IsTrue(eq);
  Py_DECREF(eq);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// --- the table library's road ----------------------------------------------------

// The cells of a pandas object that are +inf and -inf, and the object with both
// missing (the statistics are taken from the finite values).
struct Infinities {
  bool any = false;
  py::object pos, neg, finite;
};

Infinities infinities(py::object data) {
  Infinities r;
  r.finite = data;
  py::object infinite = tessivo_py::infinite_cells(data);
  r.any = !infinite.is_none();
  if (r.any) {
    py::float_ inf(std::numeric_limits<double>::infinity());
    r.pos = data.attr("__eq__")(inf);
    r.neg = data.attr("__eq__")(-inf.cast<double>());
    r.finite = data.attr("mask")(infinite);
  }
  return r;
}

bool missing(py::handle v) { return py::bool_(S->pd.attr("isna")(v)); }

// One cross-section's infinities placed on the applied bounds (None: not applied),
// else on the extreme finite values on their side; with no finite value they stay.
py::object place_infinities(py::object result, const Infinities& inf, py::object lower, py::object upper) {
  if (!inf.any) return result;
  if (lower.is_none() || missing(lower)) lower = inf.finite.attr("min")();
  if (upper.is_none() || missing(upper)) upper = inf.finite.attr("max")();
  if (!missing(upper)) result = result.attr("mask")(inf.pos, upper);
  if (!missing(lower)) result = result.attr("mask")(inf.neg, lower);
  return result;
}

template <class Bounds>
py::object clip_native(const Values& v, py::handle series, Bounds&& bounds) {
  py::array_t<double> out(static_cast<py::ssize_t>(v.vec.size));
  double* o = out.mutable_data();
  {
    py::gil_scoped_release release;
    std::vector<double> buf;
    const pre::Bounds b = bounds(v.vec, buf);
    pre::clip_scalar(v.vec, b.lower, b.upper, o);
  }
  return new_series(out, series);
}

py::object winsorize_std(py::object series, py::object n) {
  check_multiple(n, "winsorize_std");
  tessivo_py::require_numbers(series, "winsorize_std", "series");
  if (plain_float64(series, S->series_type) && real_scalar(n)) {
    if (auto v = series_values(series)) {
      const double k = as_double(n);
      return clip_native(*v, series, [&](const pre::Vec& x, std::vector<double>&) { return pre::std_bounds(x, k); });
    }
  }
  Infinities inf = infinities(series);
  py::object mean = inf.finite.attr("mean")();
  py::object std = inf.finite.attr("std")();
  py::object lower = mean - std * n, upper = mean + std * n;
  return place_infinities(fresh(series.attr("clip")(lower, upper), series), inf, lower, upper);
}

py::object winsorize_percentile(py::object series, py::object left, py::object right) {
  check_fractions(left, right);
  tessivo_py::require_numbers(series, "winsorize_percentile", "series");
  if (plain_float64(series, S->series_type) && real_scalar(left) && real_scalar(right)) {
    if (auto v = series_values(series)) {
      // The percentages as the caller forms them, then numpy's fractions of them.
      const double q[2] = {as_double(left) * 100.0 / 100.0, as_double(right) * 100.0 / 100.0};
      double bounds[2];
      bool any;
      {
        py::gil_scoped_release release;
        std::vector<double> buf;
        any = pre::nan_quantiles(v->vec, q, 2, bounds, buf);
      }
      // numpy's warning for a cross-section without values (an empty one is simply empty)
      if (!any && v->vec.size > 0 && PyErr_WarnEx(PyExc_RuntimeWarning, "All-NaN slice encountered", 1) < 0)
        throw py::error_already_set();
      return clip_native(*v, series, [&](const pre::Vec&, std::vector<double>&) {
        return pre::unless_collapsed({bounds[0], bounds[1]});
      });
    }
  }
  py::list percents;
  percents.append(left * py::int_(100));
  percents.append(right * py::int_(100));
  Infinities inf = infinities(series);
  py::object q = S->np.attr("nanpercentile")(inf.finite, percents);
  py::object lower = q[py::int_(0)], upper = q[py::int_(1)];
  if (collapsed(lower, upper)) return place_infinities(series.attr("copy")(), inf, py::none(), py::none());
  return place_infinities(fresh(series.attr("clip")(lower, upper), series), inf, lower, upper);
}

py::object winsorize_mad(py::object series, py::object n) {
  check_multiple(n, "winsorize_mad");
  tessivo_py::require_numbers(series, "winsorize_mad", "series");
  if (plain_float64(series, S->series_type) && real_scalar(n)) {
    if (auto v = series_values(series)) {
      const double k = as_double(n);
      return clip_native(*v, series, [&](const pre::Vec& x, std::vector<double>& buf) {
        return pre::unless_collapsed(pre::mad_bounds(x, k, buf));
      });
    }
  }
  Infinities inf = infinities(series);
  py::object median = inf.finite.attr("median")();
  py::object mad = (inf.finite - median).attr("abs")().attr("median")();
  py::object lower = median - mad * n, upper = median + mad * n;
  if (collapsed(lower, upper)) return place_infinities(series.attr("copy")(), inf, py::none(), py::none());
  return place_infinities(fresh(series.attr("clip")(lower, upper), series), inf, lower, upper);
}

bool all_float64(py::handle df) {
  for (py::handle d : df.attr("dtypes").attr("tolist")())
    if (!py::isinstance<py::dtype>(d) || !py::reinterpret_borrow<py::dtype>(d).equal(py::dtype::of<double>()))
      return false;
  return true;
}

py::object batch_winsorize_mad(py::object df, py::object n) {
  check_multiple(n, "batch_winsorize_mad");
  tessivo_py::require_numbers(df, "batch_winsorize_mad", "df");
  if (py::type::handle_of(df).is(S->frame_type) && real_scalar(n) && all_float64(df)) {
    py::array a = py::reinterpret_borrow<py::array>(df.attr("to_numpy")());
    if (a.dtype().equal(py::dtype::of<double>()) && a.ndim() == 2 && (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
      const double k = as_double(n);
      const std::size_t rows = static_cast<std::size_t>(a.shape(0)), cols = static_cast<std::size_t>(a.shape(1));
      pre::Mat x{static_cast<const double*>(a.data()), rows, cols, a.strides(0) / 8, a.strides(1) / 8};
      // Column-major, so the table wraps it without a copy.
      py::array_t<double, py::array::f_style> out({rows, cols});
      pre::OutMat o{out.mutable_data(), 1, static_cast<std::ptrdiff_t>(rows)};
      {
        py::gil_scoped_release release;
        pre::batch_mad_clip(x, k, o);
      }
      py::object result = S->pd.attr("DataFrame")(out, py::arg("index") = df.attr("index"),
                                                  py::arg("columns") = df.attr("columns"), py::arg("copy") = false);
      return result.attr("__finalize__")(df);
    }
  }
  Infinities inf = infinities(df);
  py::object median = inf.finite.attr("median")(py::arg("axis") = 1);
  py::object mad =
      inf.finite.attr("subtract")(median, py::arg("axis") = 0).attr("abs")().attr("median")(py::arg("axis") = 1);
  py::object lower = median - mad * n, upper = median + mad * n;
  // rows whose bounds coincide keep their values (a missing bound clips nothing)
  py::object distinct = lower.attr("__ne__")(upper);
  lower = lower.attr("where")(distinct);
  upper = upper.attr("where")(distinct);
  py::object result = df.attr("clip")(lower, upper, py::arg("axis") = 0);
  if (!inf.any) return result;
  // each row's infinities on its bounds, else on its extreme finite values
  py::float_ big(std::numeric_limits<double>::infinity());
  py::object to_pos = upper.attr("fillna")(inf.finite.attr("max")(py::arg("axis") = 1)).attr("fillna")(big);
  py::object to_neg = lower.attr("fillna")(inf.finite.attr("min")(py::arg("axis") = 1)).attr("fillna")(-big.cast<double>());
  result = result.attr("mask")(inf.pos, to_pos, py::arg("axis") = 0);
  return result.attr("mask")(inf.neg, to_neg, py::arg("axis") = 0);
}

py::object winsorize(py::object series, py::object how) {
  if (!S->methods.contains(how)) {
    py::object keys = py::list(S->methods.attr("keys")());
    tessivo_py::raise("InvalidArgument",
                      py::str("invalid winsorize method: {}. valid methods: {}").format(how, keys).cast<std::string>());
  }
  // "none" hands back whatever it is given, as its table entry does; the clipping
  // methods work on one date's cross-section of numbers.
  if (py::str(how).equal(py::str("none"))) return S->methods[how](series);
  if (!py::isinstance(series, S->series_type))
    throw py::value_error(py::str("winsorize: expect series as a pandas Series (one date's cross-section), got {}.")
                              .format(py::type::handle_of(series).attr("__name__")));
  tessivo_py::require_numbers(series, "winsorize", "series");
  return S->methods[how](series);
}

}  // namespace

PYBIND11_MODULE(winsorize, m) {
  py::options options;
  options.disable_function_signatures();
  S = new State();
  S->np = py::module_::import("numpy");
  S->pd = py::module_::import("pandas");
  S->series_type = S->pd.attr("Series");
  S->frame_type = S->pd.attr("DataFrame");
  S->real = py::module_::import("numbers").attr("Real");
  m.attr("np") = S->np;
  m.attr("InvalidArgument") = py::module_::import("tessivo.exception").attr("InvalidArgument");

  m.def("winsorize_std", &winsorize_std, py::arg("series"), py::arg("n") = 3);
  m.def("winsorize_percentile", &winsorize_percentile, py::arg("series"), py::arg("left") = 0.025,
        py::arg("right") = 0.975);
  m.def("winsorize_mad", &winsorize_mad, py::arg("series"), py::arg("n") = 3);
  m.def("batch_winsorize_mad", &batch_winsorize_mad, py::arg("df"), py::arg("n") = 3);
  m.def("winsorize", &winsorize, py::arg("series"), py::arg("how"));

  py::cpp_function identity([](py::object s) { return s; }, py::name("<lambda>"), py::arg("s"));
  S->methods["std"] = m.attr("winsorize_std");
  S->methods["percentile"] = m.attr("winsorize_percentile");
  S->methods["mad"] = m.attr("winsorize_mad");
  S->methods["none"] = identity;
  m.attr("WINSORIZE_METHODS") = S->methods;
  py::dict batch;
  batch["mad"] = m.attr("batch_winsorize_mad");
  m.attr("BATCH_WINSORIZE_METHODS") = batch;

  tessivo_py::text_signatures(m, {
      {"batch_winsorize_mad", "(df, n=3)"},
      {"winsorize", "(series, how)"},
      {"winsorize_mad", "(series, n=3)"},
      {"winsorize_percentile", "(series, left=0.025, right=0.975)"},
      {"winsorize_std", "(series, n=3)"},
  });
}
