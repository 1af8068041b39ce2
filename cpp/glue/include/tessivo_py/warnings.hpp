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

}  // namespace tessivo_py
