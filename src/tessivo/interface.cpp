// Factor expression model.
#include <pybind11/pybind11.h>

#include "tessivo_py/errors.hpp"

namespace py = pybind11;

namespace {
struct AbstractFactor {};
}  // namespace

PYBIND11_MODULE(interface, m) {
  py::module_::import("tessivo.exception");
  py::class_<AbstractFactor>(m, "AbstractFactor")
      .def(py::init<>())
      .def("__bool__", [](py::object) -> bool {
        tessivo_py::raise("TessivoUserException", "please use IF instead");
      });
}
