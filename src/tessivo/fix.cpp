// Pinned factors: a factor evaluated for one fixed stock or index, whose values
// serve every stock of an evaluation.
#include <pybind11/pybind11.h>

#include "tessivo_py/nodewalk.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;
namespace walk = tessivo_py::nodewalk;

namespace {

// Holds the FixedFactor class once the module body has built it; it stays null until then, and
// fix() dereferences it for both its type checks and the construction.
py::object* fixed_cls = nullptr;

const char* DOC_FIXED = R"(
    固定股票因子类，对所有股票都使用指定股票的因子值

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor, 因子
    order_book_id: str, 股票代码

    Examples
    --------
    所有股票都使用平安银行的收盘价

    >>> FixedFactor(Factor('close'), '000001.XSHE')
    FIX(Factor('close'), 000001.XSHE)
    )";

const char* DOC_FIX = R"(    创建一个固定在指定股票上的因子对象

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor, 因子
    order_book_id: str, 股票代码

    Returns
    -------
    tessivo.fix.FixedFactor
    )";

// Formats the offending factor into the message through str.format and raises ValueError; being
// noreturn, callers continue only when the check passes.
[[noreturn]] void already_fixed(py::handle factor) {
  std::string msg = py::str("FIX: factor {} is already fixed").format(factor);
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  throw py::error_already_set();
}

// Refuses a factor that is already a FixedFactor, or whose dependencies contain one. For example,
// FIX(FIX(f, a), b) trips the first check, since the argument is itself fixed; otherwise a new
// FixedFactor wraps the factor and code.
py::object fix(py::object factor, py::object order_book_id) {
  if (is_instance(factor, *fixed_cls)) already_fixed(factor);
  for (py::handle dep : factor.attr("dependencies")) {
    if (is_instance(dep, *fixed_cls)) already_fixed(factor);
  }
  return (*fixed_cls)(factor, order_book_id);
}

}  // namespace

PYBIND11_MODULE(fix, m) {
  py::options options;
  options.disable_function_signatures();

  py::object abstract = py::module_::import("tessivo.interface").attr("AbstractFactor");
  m.attr("AbstractFactor") = abstract;
  m.attr("__all__") = py::list(py::make_tuple("FIX"));

  ClassBuilder fixed(m, "FixedFactor", py::make_tuple(abstract), DOC_FIXED);
  fixed
      .def("__hash__",
           [](py::object s) {
             // Hashes by the object's address, so two FixedFactors over the same factor and code
             // hash differently.
             return py::reinterpret_steal<py::int_>(PyLong_FromVoidPtr(s.ptr()));
           })
      .def_init(
          [](py::object s, py::object factor, py::object order_book_id) {
            s.attr("factor") = factor;
            s.attr("order_book_id") = order_book_id;
          },
          py::arg("self"), py::arg("factor"), py::arg("order_book_id"))
      .def("__repr__", [](py::object s) { return walk::repr(s, walk::Kind::Fixed); })
      .def_property("shift", [](py::object s) { return walk::shift(s, walk::Kind::Fixed); })
      .def_property("expr", [](py::object s) { return s; })
      .def_property("dependencies", [](py::object s) {
        // A FixedFactor lists itself as its only dependency and returns itself as expr, so it
        // stands as a leaf in whatever tree contains it.
        py::list out;
        out.append(s);
        return out;
      });
  // Keeps the finished class for fix(), which runs after module load.
  fixed_cls = new py::object(fixed.cls());

  m.def("FIX", &fix, DOC_FIX, py::arg("factor"), py::arg("order_book_id"));

  tessivo_py::text_signatures(m, {
      {"FixedFactor", "(factor, order_book_id)"},
      {"FIX", "(factor, order_book_id)"},
  });
}
