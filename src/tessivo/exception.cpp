// The package's four user-facing exception types.
#include <pybind11/pybind11.h>
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;

namespace {

py::object make_exception(py::module_& m, const char* name, PyObject* base) {
  // PyErr_NewException gives __module__ "tessivo.exception" and a bare __qualname__,
  // and no body of its own: construction, args, str and repr are those of Exception.
  std::string full = std::string(PyModule_GetName(m.ptr())) + "." + name;
  PyObject* cls = PyErr_NewException(full.c_str(), base, nullptr);
  if (!cls) throw py::error_already_set();
  py::object obj = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = obj;
  return obj;
}

}  // namespace

PYBIND11_MODULE(exception, m) {
  py::object user = make_exception(m, "TessivoUserException", PyExc_Exception);
  make_exception(m, "InvalidArgument", user.ptr());
  make_exception(m, "TessivoDataUnavailable", PyExc_Exception);
  make_exception(m, "InvalidUserFactor", user.ptr());

  tessivo_py::text_signatures(m, {
      {"InvalidArgument", "(*args)"},
      {"InvalidUserFactor", "(*args)"},
      {"TessivoDataUnavailable", "(*args)"},
      {"TessivoUserException", "(*args)"},
  });
}
