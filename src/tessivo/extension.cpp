// The building blocks for user-written operators, re-exported from their home
// modules (the very objects, not copies).
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

PYBIND11_MODULE(extension, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = py::none();
  const char* names[][2] = {
      {"tessivo.rolling", "RollingWindowFactor"},
      {"tessivo.rolling", "CombinedRollingWindowFactor"},
      {"tessivo.slicewise", "UnarySlicewiseFactor"},
      {"tessivo.slicewise", "CombinedSlicewiseFactor"},
      {"tessivo.interface", "UserDefinedLeafFactor"},
      {"tessivo.interface", "CombinedFactor"},
      {"tessivo.utils", "rolling_window"},
  };
  py::list all;
  for (auto& [module, name] : names) {
    // A missing name fails the load with the interpreter's ImportError.
    py::object mod = py::module_::import(module);
    PyObject* obj = PyObject_GetAttrString(mod.ptr(), name);
    if (!obj) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ImportError,
                      (std::string("cannot import name '") + name + "' from '" + module + "'").c_str());
      throw py::error_already_set();
    }
    m.attr(name) = py::reinterpret_steal<py::object>(obj);
    all.append(name);
  }
  m.attr("__all__") = all;
}
