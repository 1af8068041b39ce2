// Dates given by callers, read one way in every public entry: a date-like value
// stands for its calendar day. A time of day is dropped; a timezone-aware value is
// the day on its own wall clock (what the market-data client does too).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tessivo_py {

namespace py = pybind11;

// The accepted forms, for messages.
inline const char* date_forms() {
  return "expected 'YYYYMMDD', 'YYYY-MM-DD', an int YYYYMMDD, a date, a datetime, a numpy datetime64 or a "
         "Timestamp";
}

// `value` as the tz-naive midnight Timestamp of its calendar day. Integers are
// YYYYMMDD, as the client reads them (pandas would take them for nanoseconds since
// 1970); other numbers, None and values that give no date raise ValueError naming
// `who` and the argument `what`, and so do days outside the range pandas tables
// can index (1677-09-22 to 2262-04-11).
inline py::object calendar_day(py::handle value, const char* who, const char* what) {
  static py::object* pd = new py::object(py::module_::import("pandas"));
  static py::object* np = new py::object(py::module_::import("numpy"));
  static py::object* real = new py::object(py::module_::import("numbers").attr("Real"));
  auto refuse = [&]() {
    throw py::value_error(
        py::str("{}: cannot read {} {!r} as a date; {}").format(who, what, value, date_forms()).cast<std::string>());
  };
  auto is_a = [](py::handle v, const py::object& type) {
    int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  PyObject* v = value.ptr();
  const bool boolean = PyBool_Check(v) || is_a(value, np->attr("bool_"));
  py::object ts;
  if (!boolean && (PyLong_Check(v) || is_a(value, np->attr("integer")))) {
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(value)).ptr(), &overflow);
    if (overflow || d < 10000101 || d > 99991231) refuse();
    try {
      ts = pd->attr("Timestamp")(py::arg("year") = d / 10000, py::arg("month") = d / 100 % 100,
                                 py::arg("day") = d % 100);
    } catch (py::error_already_set&) {
      refuse();
    }
  } else {
    if (boolean || is_a(value, *real) || value.is_none()) refuse();
    try {
      ts = pd->attr("Timestamp")(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
      refuse();
    }
    if (ts.is(pd->attr("NaT"))) refuse();
  }
  if (!ts.attr("tzinfo").is_none()) ts = ts.attr("tz_localize")(py::none());
  ts = ts.attr("normalize")();
  try {
    ts.attr("as_unit")("ns");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    throw py::value_error(py::str("{}: {} {!r} is out of range; expected a date from 1677-09-22 to 2262-04-11")
                              .format(who, what, value)
                              .cast<std::string>());
  }
  return ts;
}

}  // namespace tessivo_py
