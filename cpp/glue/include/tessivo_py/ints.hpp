// Windows, lags and shifts given as numpy integers. They are counted in Python ints:
// numpy arithmetic would wrap (uint8 9 - 10 is 255) and a numpy scalar in an
// evaluable form keeps the tree off the native plan.
#pragma once

#include <pybind11/pybind11.h>

namespace tessivo_py {

namespace py = pybind11;

// A numpy integer scalar of any width as the Python int of its value; any other
// value (Python ints and bools, floats, factors, ...) unchanged.
inline py::object python_int(py::handle value) {
  static py::object* integer = new py::object(py::module_::import("numpy").attr("integer"));
  PyObject* v = value.ptr();
  if (!PyLong_Check(v) && PyObject_IsInstance(v, integer->ptr()) == 1) {
    PyObject* i = PyNumber_Index(v);
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace tessivo_py
