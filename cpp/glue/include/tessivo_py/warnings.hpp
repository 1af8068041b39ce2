// Scoped silencing of one warning category (optionally one message) for a case
// the caller handles itself, such as a singular design or a constant input; every
// other warning still shows, and the caller's filters come back on leaving.
#pragma once

#include <pybind11/pybind11.h>

namespace tessivo_py {

class IgnoreWarnings {
 public:
  explicit IgnoreWarnings(pybind11::handle category, const char* message = nullptr) {
    namespace py = pybind11;
    py::module_ warnings = py::module_::import("warnings");
    guard_ = warnings.attr("catch_warnings")();
    guard_.attr("__enter__")();
    try {
      if (message)
        warnings.attr("filterwarnings")("ignore", py::arg("message") = message, py::arg("category") = category);
      else
        warnings.attr("simplefilter")("ignore", category);
    } catch (...) {
      leave();
      throw;
    }
  }
  ~IgnoreWarnings() { leave(); }
  IgnoreWarnings(const IgnoreWarnings&) = delete;
  IgnoreWarnings& operator=(const IgnoreWarnings&) = delete;

 private:
  void leave() {
    if (!guard_) return;
    // Keep an error on its way out intact while the filters are restored.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(guard_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, trace);
    guard_ = pybind11::object();
  }
  pybind11::object guard_;
};

// bokeh's ColumnDataSource flattens a table's index with reset_index(inplace=True),
// which pandas 3 deprecates with a Pandas4Warning on every chart: bokeh's own call,
// nothing a caller can change. Only that warning is silenced, around the one call.
// pandas before 3 has no such class (nor the warning): DeprecationWarning stands in,
// and the message keeps the filter to this one warning.
inline pybind11::object column_data_source(pybind11::handle source_class, pybind11::handle data) {
  namespace py = pybind11;
  py::object category =
      py::getattr(py::module_::import("pandas.errors"), "Pandas4Warning", py::handle(PyExc_DeprecationWarning));
  IgnoreWarnings quiet(category, "The inplace keyword in DataFrame.reset_index is deprecated");
  return py::reinterpret_borrow<py::object>(source_class)(data);
}

}  // namespace tessivo_py
