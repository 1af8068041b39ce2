// Warnings of the libraries the analysis calls, prevented where they arise.
//
// The process's warning filters are one list shared by every thread, and
// warnings.catch_warnings saves and restores the whole list: two threads scoping
// filters at once leave one's filter behind or drop a filter the caller added
// meanwhile. So no library call touches the filters. A case the library handles
// itself (a constant input, a window without values, bokeh's own table handling)
// is kept from warning instead: numpy's error state is per thread (a context
// variable), a scipy call on input it would only warn about and answer NaN is not
// made, and bokeh is given columns rather than a table.
#pragma once

#include <pybind11/pybind11.h>

#include "tessivo_py/imports.hpp"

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

// A bokeh ColumnDataSource of a pandas table, made from its columns. Handed a table,
// bokeh flattens its index with reset_index(inplace=True), which pandas 3 deprecates
// with a warning on every chart; the columns made here are those bokeh would make:
// a copy with MultiIndex columns joined by "_" and categorical column labels as a
// list, the index as a column named as bokeh names it ("index" unless it has a name,
// or names all text, joined by "_"), and every column as a writable array converted
// as bokeh converts it (through narwhals, or `.values` where that is missing). Any
// other data goes to the class as it is.
inline pybind11::object column_data_source(pybind11::handle source_class, pybind11::handle data) {
  namespace py = pybind11;
  py::module_ pd = py::module_::import("pandas");
  py::object cls = py::reinterpret_borrow<py::object>(source_class);
  if (!py::isinstance(data, pd.attr("DataFrame"))) return cls(data);
  py::object df = data.attr("copy")();
  if (py::isinstance(df.attr("columns"), pd.attr("MultiIndex"))) {
    py::list joined;
    try {
      for (py::handle col : df.attr("columns").attr("values")) joined.append(py::str("_").attr("join")(col));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      throw py::type_error("Could not flatten MultiIndex columns. use string column names or flatten manually");
    }
    df.attr("columns") = joined;
  }
  if (py::isinstance(df.attr("columns"), pd.attr("CategoricalIndex")))
    df.attr("columns") = df.attr("columns").attr("tolist")();

  py::object index = df.attr("index");
  py::object name = py::str("index");
  if (py::bool_(index.attr("name"))) {
    name = index.attr("name");
  } else if (py::bool_(index.attr("names"))) {
    try {
      name = py::str("_").attr("join")(index.attr("names"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
    }
  }
  if (name.equal(py::str("index")))
    df.attr("index") = pd.attr("Index")(index.attr("values"));
  else
    df.attr("index") = pd.attr("Index")(index.attr("values"), py::arg("name") = name);
  df = df.attr("reset_index")();

  py::object nw = py::none();
  try {
    nw = import_whole("narwhals.stable.v1");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  py::dict columns;
  if (nw.is_none()) {
    for (py::handle item : df.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      columns[pair[0]] = pair[1].attr("values");
    }
    return cls(columns);
  }
  py::object frame = nw.attr("from_native")(df, py::arg("eager_only") = true);
  py::dict series = frame.attr("to_dict")(py::arg("as_series") = true);
  for (auto [column, values] : series) {
    py::object array = values.attr("to_numpy")();
    try {
      array.attr("flags").attr("writeable") = true;  // the table's own memory is read-only under copy-on-write
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      array = array.attr("copy")();
    }
    columns[column] = array;
  }
  return cls(columns);
}

}  // namespace tessivo_py
