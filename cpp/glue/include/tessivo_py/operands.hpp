// Operands of the factories and node constructors: windows, lags and shifts given as
// numpy integers, and the message for an operand that is not a factor.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <string>

namespace tessivo_py {

namespace py = pybind11;

// Windows, lags and shifts are counted in Python ints: numpy arithmetic would wrap
// (uint8 9 - 10 is 255) and a numpy scalar in an evaluable form keeps the tree off
// the native plan. A numpy integer scalar of any width as the Python int of its value; any other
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

// "<where>: a factor expected, got <repr> (<type>)", with a hint when a field name
// was given as text.
inline std::string not_a_factor(const std::string& where, py::handle value) {
  std::string got = py::repr(value).cast<std::string>();
  std::string msg = where + ": a factor expected, got " + got + " (" +
                    py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + ")";
  if (PyUnicode_Check(value.ptr())) msg += "; write Factor(" + got + ") for a data field";
  return msg;
}

// Parameters checked when a factor is built, so that a bad one fails at once with
// ValueError "<who>: <name> must be <what>, got <value>" instead of a wrong result
// or an internal error at evaluation.
[[noreturn]] inline void bad_parameter(const std::string& who, const char* name, const std::string& what,
                                       py::handle value) {
  const std::string message = who + ": " + name + " must be " + what + ", got " + py::repr(value).cast<std::string>();
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw py::error_already_set();
}

// A count of days (window, lag, smoothing length): an integer (numpy integers
// included, bools not) from `least` (0 or 1) to 2**63 - 1, the largest count a
// kernel takes.
inline void check_count(const std::string& who, const char* name, py::handle value, int least) {
  const std::string what = least > 0 ? "a positive integer" : "an integer of at least 0";
  PyObject* v = value.ptr();
  if (PyBool_Check(v) || !PyIndex_Check(v)) bad_parameter(who, name, what, value);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // numpy booleans say they are indexes, then refuse
    bad_parameter(who, name, what, value);
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) bad_parameter(who, name, what + " of at most " + std::to_string(LLONG_MAX), value);
  if (overflow < 0 || n < least) bad_parameter(who, name, what, value);
}

// A real number (numpy floats and integers included, bools not) that is finite and
// positive.
inline void check_positive_number(const std::string& who, const char* name, py::handle value,
                                  const std::string& what = "a positive number") {
  static py::object* real = new py::object(py::module_::import("numbers").attr("Real"));
  PyObject* v = value.ptr();
  int is_real = PyObject_IsInstance(v, real->ptr());
  if (is_real < 0) throw py::error_already_set();
  if (PyBool_Check(v) || !is_real) bad_parameter(who, name, what, value);
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!(d > 0.0) || d == HUGE_VAL) bad_parameter(who, name, what, value);
}

}  // namespace tessivo_py
