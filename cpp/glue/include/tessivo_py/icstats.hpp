// Two-sided p-values of correlation coefficients, as scipy's spearmanr (Student t
// with n - 2 degrees of freedom) and pearsonr (the exact beta distribution) give
// them, for many (r, n) pairs in one vectorised call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace tessivo_py {

inline pybind11::array_t<double> ic_p_values(const std::vector<double>& r, const std::vector<double>& n, bool rank) {
  namespace py = pybind11;
  py::module_ np = py::module_::import("numpy");
  py::module_ special = py::module_::import("scipy.special");
  py::array_t<double> ra(r.size(), r.data()), na(n.size(), n.data());
  py::object errstate = np.attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
  errstate.attr("__enter__")();
  py::object p;
  try {
    if (rank) {
      py::object dof = na.attr("__sub__")(2);
      py::object t = ra.attr("__mul__")(np.attr("sqrt")(
          dof.attr("__truediv__")(ra.attr("__add__")(1.0).attr("__mul__")(ra.attr("__rsub__")(1.0))).attr("clip")(0)));
      p = special.attr("stdtr")(dof, np.attr("abs")(t).attr("__neg__")()).attr("__rmul__")(2);
    } else {
      py::object ab = na.attr("__truediv__")(2).attr("__sub__")(1);
      py::object x = np.attr("abs")(ra).attr("__sub__")(-1).attr("__truediv__")(2);
      p = special.attr("betaincc")(ab, ab, x).attr("__rmul__")(2);
    }
  } catch (...) {
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  errstate.attr("__exit__")(py::none(), py::none(), py::none());
  return py::array_t<double>::ensure(p);
}

}  // namespace tessivo_py
