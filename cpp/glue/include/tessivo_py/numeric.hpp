// Factor values must be numbers: a column of text (or dates, categories, complex
// numbers) is refused with a message naming the argument before any statistic
// runs, instead of failing deep inside a reduction.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <optional>

namespace tessivo_py {

namespace py = pybind11;

// What the values of one column are when some are not real numbers (a missing
// marker counts as a number): the type of the first such value of an object
// column, else the column's dtype. Nothing when every value is a number.
inline std::optional<py::str> not_numbers(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) {
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    if (kind && std::strchr("biuf", kind)) return {};
    if (kind != 'O') return py::str(dtype);
  } else {
    // pandas' own dtypes: nullable numbers pass; text, categories and the like do not
    py::object types = py::module_::import("pandas.api.types");
    if (py::bool_(types.attr("is_numeric_dtype")(dtype)) && !py::bool_(types.attr("is_complex_dtype")(dtype)))
      return {};
    return py::str(dtype);
  }
  py::object real = py::module_::import("numbers").attr("Real");
  py::object na = py::module_::import("pandas").attr("NA");
  py::object cells = column.attr("to_numpy")();
  for (py::handle v : cells) {
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || v.is_none() || v.is(na)) continue;
    const int is_real = PyObject_IsInstance(v.ptr(), real.ptr());
    if (is_real < 0) throw py::error_already_set();
    if (!is_real) return py::str(py::type::handle_of(v).attr("__name__"));
  }
  return {};
}

// Refuses a Series or DataFrame holding anything but numbers, as
// "<where>: expect <name> of numbers, got <what> values[ in column <label>]."
// Other objects pass (they fail in their first operation, as before).
inline void require_numbers(py::handle data, const char* where, const char* name) {
  py::module_ pd = py::module_::import("pandas");
  if (py::isinstance(data, pd.attr("DataFrame"))) {
    py::object columns = data.attr("columns");
    py::list dtypes = data.attr("dtypes").attr("tolist")();
    PyObject* passed = nullptr;  // columns mostly share one dtype object: test it once
    for (py::size_t i = 0; i < dtypes.size(); ++i) {
      PyObject* d = PyList_GET_ITEM(dtypes.ptr(), static_cast<Py_ssize_t>(i));
      if (d == passed) continue;
      if (py::isinstance<py::dtype>(d)) {
        const char kind = py::reinterpret_borrow<py::dtype>(d).kind();
        if (kind && std::strchr("biuf", kind)) {
          passed = d;
          continue;
        }
      }
      py::object column = data.attr("iloc")[py::make_tuple(py::slice(), py::int_(i))];
      if (auto what = not_numbers(column))
        throw py::value_error(py::str("{}: expect {} of numbers, got {} values in column {}.")
                                  .format(where, name, *what, py::repr(columns[py::int_(i)])));
    }
    return;
  }
  if (!py::isinstance(data, pd.attr("Series"))) return;
  if (auto what = not_numbers(data))
    throw py::value_error(py::str("{}: expect {} of numbers, got {} values.").format(where, name, *what));
}

// +inf and -inf, for isin.
inline py::list infinities() {
  py::list both;
  both.append(std::numeric_limits<double>::infinity());
  both.append(-std::numeric_limits<double>::infinity());
  return both;
}

// Whether every column of a Series or DataFrame is a numpy float.
inline bool float_columns(py::handle data) {
  const bool table = py::isinstance(data, py::module_::import("pandas").attr("DataFrame"));
  py::list dtypes = table ? py::list(data.attr("dtypes").attr("tolist")()) : py::list(py::make_tuple(data.attr("dtype")));
  PyObject* passed = nullptr;
  for (py::handle d : dtypes) {
    if (d.ptr() == passed) continue;
    if (!py::isinstance<py::dtype>(d) || py::reinterpret_borrow<py::dtype>(d).kind() != 'f') return false;
    passed = d.ptr();
  }
  return true;
}

// The cells of a Series or DataFrame of numbers that are +inf or -inf (a boolean
// object of the same shape), or None when there is none. Float data is scanned
// by numpy first, so the ordinary case costs one pass.
inline py::object infinite_cells(py::handle data) {
  if (float_columns(data)) {
    py::object np = py::module_::import("numpy");
    if (!py::bool_(np.attr("isinf")(data.attr("to_numpy")()).attr("any")())) return py::none();
  }
  py::object cells = data.attr("isin")(infinities());
  if (!py::bool_(cells.attr("to_numpy")().attr("any")())) return py::none();
  return cells;
}

}  // namespace tessivo_py
