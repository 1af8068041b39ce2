// Imports made when a function first runs, finished before any fork.
//
// A child forked while another thread is inside an import gets the module half
// made and its import lock held by a thread the child does not have: its own import
// of that module waits for ever. The modules a call loads on first use (the
// analysis modules with scipy.stats and statsmodels, the fetch pool's
// multiprocessing modules, bokeh) are imported holding the process's one import
// guard (`tessivo._threads._import_guard`), which a fork takes before it copies the
// process (`os.register_at_fork`): the fork waits until such an import is whole.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace tessivo_py {

namespace py = pybind11;

// f() run holding the import guard (waited for with the GIL released).
template <typename F>
auto under_import_guard(F&& f) {
  static py::object* guard = new py::object(py::module_::import("tessivo._threads").attr("_import_guard"));
  guard->attr("acquire")();
  try {
    auto out = std::forward<F>(f)();
    guard->attr("release")();
    return out;
  } catch (...) {
    guard->attr("release")();
    throw;
  }
}

// The module `name`, imported under the import guard unless it is already whole.
inline py::module_ import_whole(const char* name) {
  if (PyObject* loaded = PyImport_GetModule(py::str(name).ptr())) {
    py::object mod = py::reinterpret_steal<py::object>(loaded);
    // a module another thread is still making has `_initializing` set on its import record
    py::object record = py::getattr(mod, "__spec__", py::none());
    const int making = record.is_none() ? 0 : PyObject_IsTrue(py::getattr(record, "_initializing", py::bool_(false)).ptr());
    if (making < 0) throw py::error_already_set();
    if (!making) return py::reinterpret_borrow<py::module_>(mod);
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return under_import_guard([&] { return py::module_::import(name); });
}

}  // namespace tessivo_py
