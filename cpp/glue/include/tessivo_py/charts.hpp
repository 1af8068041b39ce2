// Chart pages: bokeh's process-wide output settings and the charts' data sources.
//
// bokeh keeps one output target for the process: reset_output, output_file (or
// output_notebook) and show are separate steps on it, so two threads drawing at once
// write pages under each other's names or not at all. Every road that runs such a
// sequence holds the page lock (`tessivo._threads._page_lock`, an RLock: one road
// may call another) from its first output step to its last show. A fork takes the
// lock before it copies the process, as it takes the import guard, so a child never
// finds it held by a thread it does not have.
#pragma once

#include <pybind11/pybind11.h>

namespace tessivo_py {

// The page lock held for its lifetime: waited for with the GIL released (the
// RLock's own acquire), released on every way out.
class PageLock {
 public:
  PageLock() : lock_(lock()) { lock_.attr("acquire")(); }
  ~PageLock() {
    // Keep an error on its way out intact while the lock is released.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  PageLock(const PageLock&) = delete;
  PageLock& operator=(const PageLock&) = delete;

 private:
  static pybind11::object lock() {
    static pybind11::object* held =
        new pybind11::object(pybind11::module_::import("tessivo._threads").attr("_page_lock"));
    return *held;
  }
  pybind11::object lock_;
};

// A bokeh ColumnDataSource of a chart's table: the index (a plain one) as the column
// the glyphs and hover boxes name, its own name or "index" ("level_0" beside a column
// labelled "index", as reset_index names it), then every (plain) column under its
// label, each a writable copy of its values. Handed the table itself, bokeh would
// flatten the index with reset_index(inplace=True), which pandas 3 deprecates. Any
// other data (a dict of columns) goes to the class as it is.
inline pybind11::object column_data_source(pybind11::handle source_class, pybind11::handle data) {
  namespace py = pybind11;
  static py::object* frame = new py::object(py::module_::import("pandas").attr("DataFrame"));
  py::object cls = py::reinterpret_borrow<py::object>(source_class);
  const int is_frame = PyObject_IsInstance(data.ptr(), frame->ptr());
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame) return cls(data);
  py::object index = data.attr("index");
  py::object name = index.attr("name");
  if (name.is_none()) name = py::str("index");
  if (name.equal(py::str("index")) && data.attr("columns").contains(name)) name = py::str("level_0");
  py::dict columns;
  columns[name] = index.attr("to_numpy")(py::arg("copy") = true);
  for (py::handle item : data.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    columns[pair[0]] = pair[1].attr("to_numpy")(py::arg("copy") = true);
  }
  return cls(columns);
}

}  // namespace tessivo_py
