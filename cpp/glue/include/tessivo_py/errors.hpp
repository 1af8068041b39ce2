// Raising the package's own exception types from any extension module.
// The classes live in tessivo.exception and are looked up there, never re-created.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tessivo_py {

namespace py = pybind11;

inline py::object error_type(const char* name) {
  return py::module_::import("tessivo.exception").attr(name);
}

// Throws error `name` of tessivo.exception with one argument, the finished message.
[[noreturn]] inline void raise(const char* name, const std::string& message) {
  py::object type = error_type(name);
  PyErr_SetObject(type.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

// Raises an arbitrary exception instance or class (e.g. a builtin) with one message.
[[noreturn]] inline void raise_object(py::handle type, const std::string& message) {
  PyErr_SetObject(type.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

}  // namespace tessivo_py
