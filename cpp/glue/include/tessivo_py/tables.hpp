// Checks of a caller's factor or returns table shared by every analysis entry (the
// one-call analysis, the notebook entry, the pipeline and its analysers), so each
// refuses the same faults with the same words before any work: repeated dates or
// stocks (a table lookup by label would be ambiguous) and columns that hold no
// numbers. Each raises `error` (a class) with a message naming the argument `arg`.
// And one reading of zoned dates for them all (`on_exchange_clock`).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tessivo_py/dates.hpp"

namespace tessivo_py {

namespace py = pybind11;

namespace detail {

inline bool truth(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

[[noreturn]] inline void raise_message(py::handle error, py::handle message) {
  PyErr_SetObject(error.ptr(), message.ptr());
  throw py::error_already_set();
}

// The first ten distinct labels that occur more than once, in order of appearance.
inline py::list first_repeats(py::object labels) {
  py::object repeated = labels[labels.attr("duplicated")()].attr("unique")();
  py::object first = repeated[py::slice(0, 10, 1)];
  return py::list(first.attr("tolist")());
}

}  // namespace detail

// Every column label and every date of `table` occurs once. Dates are shown as
// 'YYYY-MM-DD' text when the index holds timestamps.
inline void require_unique_labels(py::handle table, const char* arg, py::handle error) {
  py::object columns = table.attr("columns");
  if (!detail::truth(columns.attr("is_unique")))
    detail::raise_message(error, py::str("expect {} with unique columns, got repeated order_book_ids {}.")
                                     .format(arg, detail::first_repeats(columns)));
  py::object index = table.attr("index");
  if (!detail::truth(index.attr("is_unique"))) {
    py::object shown = py::hasattr(index, "strftime") ? index.attr("strftime")("%Y-%m-%d") : index;
    detail::raise_message(error, py::str("expect {} with unique dates, got repeated dates {}.")
                                     .format(arg, py::list(detail::first_repeats(shown))));
  }
}

// Every column of `table` is of a numeric type (integers, floats, booleans); text
// or generic object columns are refused, with the first ten such columns named.
inline void require_numeric_columns(py::handle table, const char* arg, py::handle error) {
  static py::object* is_numeric =
      new py::object(py::module_::import("pandas").attr("api").attr("types").attr("is_numeric_dtype"));
  py::object columns = table.attr("columns");
  py::object dtypes = table.attr("dtypes");
  py::list not_numbers;
  const Py_ssize_t n = py::len(dtypes);
  for (Py_ssize_t i = 0; i < n && py::len(not_numbers) < 10; ++i) {
    py::object dtype = dtypes.attr("iloc")[py::int_(i)];
    if (!detail::truth((*is_numeric)(dtype)))
      not_numbers.append(py::make_tuple(columns[py::int_(i)], py::str(dtype)));
  }
  if (py::len(not_numbers) > 0)
    detail::raise_message(error, py::str("expect {} of numbers, got columns of other types (order_book_id, dtype): {}.")
                                     .format(arg, not_numbers));
}

// A zoned DatetimeIndex read on the exchanges' clock, zone dropped: the day each
// label falls on in Asia/Shanghai, as every entry reads a zoned date (a label made
// at midnight in UTC, Shanghai or any zone west of it gives its own day). Where
// several labels fall on one day there (intraday rows), their times of day there.
inline py::object exchange_clock_index(py::object index) {
  py::object local = index.attr("tz_convert")(exchange_zone).attr("tz_localize")(py::none());
  py::object days = local.attr("normalize")();
  return detail::truth(days.attr("is_unique")) ? days : local;
}

// `table` read on the exchanges' clock: a table whose index holds zoned timestamps
// comes back as a new table over the same values, its index read by
// exchange_clock_index; any other object comes back as it is. The caller's table
// keeps its zone.
inline py::object on_exchange_clock(py::object table) {
  static py::object* frame = new py::object(py::module_::import("pandas").attr("DataFrame"));
  static py::object* dates = new py::object(py::module_::import("pandas").attr("DatetimeIndex"));
  const int is_frame = PyObject_IsInstance(table.ptr(), frame->ptr());
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame) return table;
  py::object index = table.attr("index");
  const int is_dates = PyObject_IsInstance(index.ptr(), dates->ptr());
  if (is_dates < 0) throw py::error_already_set();
  if (!is_dates || index.attr("tz").is_none()) return table;
  return table.attr("set_axis")(exchange_clock_index(index), py::arg("axis") = 0);
}

}  // namespace tessivo_py
