// Outlier clipping of factor values: one date's cross-section by the standard
// deviation, percentile or median-deviation rule, a whole factor table by the
// median-deviation rule, the method tables and the dispatcher.
//
// Plain float64 pandas objects with numeric parameters are clipped by the native
// kernels (GIL released); anything else takes the table library's own road, so
// other inputs behave, and fail, as the library makes them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "tessivo/kernels/preprocess.hpp"
#include "tessivo_py/errors.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
namespace pre = tessivo::kernels::pre;

namespace {

struct State {
  py::module_ np, pd;
  py::object series_type, frame_type, float64;
  py::dict methods;
};
State* S = nullptr;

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
  if (plain_float64(series, S->series_type) && real_scalar(n)) {
    if (auto v = series_values(series)) {
      const double k = as_double(n);
      return clip_native(*v, series, [&](const pre::Vec& x, std::vector<double>&) { return pre::std_bounds(x, k); });
    }
  }
  py::object mean = series.attr("mean")();
  py::object std = series.attr("std")();
  return fresh(series.attr("clip")(mean - std * n, mean + std * n), series);
}

py::object winsorize_percentile(py::object series, py::object left, py::object right) {
  if (plain_float64(series, S->series_type) && real_scalar(left) && real_scalar(right)) {
    if (auto v = series_values(series)) {
      // The percentages as the caller forms them, then numpy's fractions of them.
      const double q[2] = {as_double(left) * 100.0 / 100.0, as_double(right) * 100.0 / 100.0};
      for (double f : q)
        if (!(0.0 <= f && f <= 1.0)) throw py::value_error("Percentiles must be in the range [0, 100]");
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
  py::object q = S->np.attr("nanpercentile")(series, percents);
  py::object lower = q[py::int_(0)], upper = q[py::int_(1)];
  if (collapsed(lower, upper)) return series.attr("copy")();
  return fresh(series.attr("clip")(lower, upper), series);
}

py::object winsorize_mad(py::object series, py::object n) {
  if (plain_float64(series, S->series_type) && real_scalar(n)) {
    if (auto v = series_values(series)) {
      const double k = as_double(n);
      return clip_native(*v, series, [&](const pre::Vec& x, std::vector<double>& buf) {
        return pre::unless_collapsed(pre::mad_bounds(x, k, buf));
      });
    }
  }
  py::object median = series.attr("median")();
  py::object mad = (series - median).attr("abs")().attr("median")();
  py::object lower = median - mad * n, upper = median + mad * n;
  if (collapsed(lower, upper)) return series.attr("copy")();
  return fresh(series.attr("clip")(lower, upper), series);
}

bool all_float64(py::handle df) {
  for (py::handle d : df.attr("dtypes").attr("tolist")())
    if (!py::isinstance<py::dtype>(d) || !py::reinterpret_borrow<py::dtype>(d).equal(py::dtype::of<double>()))
      return false;
  return true;
}

py::object batch_winsorize_mad(py::object df, py::object n) {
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
  py::object median = df.attr("median")(py::arg("axis") = 1);
  py::object mad = df.attr("subtract")(median, py::arg("axis") = 0).attr("abs")().attr("median")(py::arg("axis") = 1);
  py::object lower = median - mad * n, upper = median + mad * n;
  // rows whose bounds coincide keep their values (a missing bound clips nothing)
  py::object distinct = lower.attr("__ne__")(upper);
  return df.attr("clip")(lower.attr("where")(distinct), upper.attr("where")(distinct), py::arg("axis") = 0);
}

py::object winsorize(py::object series, py::object how) {
  if (!S->methods.contains(how)) {
    py::object keys = py::list(S->methods.attr("keys")());
    tessivo_py::raise("InvalidArgument",
                      py::str("invalid winsorize method: {}. valid methods: {}").format(how, keys).cast<std::string>());
  }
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
