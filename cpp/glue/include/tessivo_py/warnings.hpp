// Warnings of the libraries the analysis calls, prevented where they arise.
//
// The process's warning filters are one list shared by every thread, and
// warnings.catch_warnings saves and restores the whole list: two threads scoping
// filters at once leave one's filter behind or drop a filter the caller added
// meanwhile. So no library call touches the filters. A case the library handles
// itself (a constant input, a window without values) is kept from warning instead:
// numpy's error state is per thread (a context variable), and a scipy call on input
// it would only warn about and answer NaN is not made. (bokeh is likewise given a
// chart's columns rather than its table: tessivo_py/charts.hpp.)
#pragma once

#include <pybind11/pybind11.h>

namespace tessivo_py {

// numpy's floating-point error handling for one kind of error (e.g. "invalid",
// "ignore") on the current thread, as `with numpy.errstate(...)`; restored on leaving.
class NumpyErrstate {
 public:
  NumpyErrstate(const char* error, const char* handling) {
    namespace py = pybind11;
    py::dict kwargs;
    kwargs[py::str(error)] = handling;
    state_ = py::module_::import("numpy").attr("errstate")(**kwargs);
    state_.attr("__enter__")();
  }
  ~NumpyErrstate() {
    // Keep an error on its way out intact while the state is restored.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(state_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  NumpyErrstate(const NumpyErrstate&) = delete;
  NumpyErrstate& operator=(const NumpyErrstate&) = delete;

 private:
  pybind11::object state_;
};

// Whether scipy's pearsonr (`floating`: it compares in a floating type) or spearmanr
// finds a side of these n >= 2 pairs (no NaN among them) constant: every value equal
// to the first, in the type both sides share. scipy then answers NaN for the
// coefficient and the p-value, with a ConstantInputWarning.
inline bool constant_side(pybind11::handle x, pybind11::handle y, bool floating) {
  namespace py = pybind11;
  py::module_ np = py::module_::import("numpy");
  py::object a = np.attr("asarray")(x), b = np.attr("asarray")(y);
  py::object common = np.attr("result_type")(a, b);
  if (floating && !py::cast<bool>(np.attr("issubdtype")(common, np.attr("inexact"))))
    common = np.attr("dtype")("float64");
  for (py::object side : {a, b}) {
    side = side.attr("astype")(common, py::arg("copy") = false);
    py::object first = side[py::int_(0)];
    if (py::cast<bool>(side.attr("__eq__")(first).attr("all")())) return true;
  }
  return false;
}

}  // namespace tessivo_py
