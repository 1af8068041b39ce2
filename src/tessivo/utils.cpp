// Package utilities: the window matrix of the rolling kernels, the look-back
// node of CROSS, and the tree queries the engine runs before an evaluation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "tessivo_py/nodewalk.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;
using tessivo_py::require;
namespace walk = tessivo_py::nodewalk;

namespace {

py::module_* M = nullptr;
py::object* AbstractFactor = nullptr;
py::object* LeafFactor = nullptr;

// A class of a module that may not be importable yet (the cross-sectional and
// pinned node modules load after this one). Returns None when the module is
// missing: no instance of its classes can exist then.
py::object optional_class(const char* module, const char* name) {
  PyObject* mod = PyImport_ImportModule(module);
  if (!mod) {
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
      PyErr_Clear();
      return py::none();
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(mod).attr(name);
}

bool is_optional_instance(py::handle obj, const py::object& cls) {
  return !cls.is_none() && is_instance(obj, cls);
}

// --- rolling_window ------------------------------------------------------------

py::object rolling_window(py::object x, py::object window) {
  py::array a = py::module_::import("numpy").attr("asarray")(x);
  if (a.ndim() != 1) {
    throw py::value_error("rolling_window: x should be one-dimensional, got " +
                          std::to_string(a.ndim()) + " dimensions");
  }
  PyObject* idx = PyNumber_Index(window.ptr());
  if (!idx) throw py::error_already_set();
  py::object index = py::reinterpret_steal<py::object>(idx);
  int overflow = 0;
  long long w = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (w == -1 && PyErr_Occurred()) throw py::error_already_set();
  py::ssize_t n = a.shape(0);
  if (overflow) w = overflow > 0 ? static_cast<long long>(n) + 1 : 0;
  if (w < 1 || w > n) {
    throw py::value_error("rolling_window: window should be between 1 and the series length " +
                          std::to_string(n) + ", got " + std::string(py::str(window)));
  }
  py::ssize_t stride = a.strides(0);
  std::vector<py::ssize_t> shape{n - static_cast<py::ssize_t>(w) + 1, static_cast<py::ssize_t>(w)};
  std::vector<py::ssize_t> strides{stride, stride};
  // A view of x's memory, kept alive by x; read-only so no caller can write
  // through overlapping rows.
  py::array view(a.dtype(), shape, strides, a.data(), a);
  py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return view;
}

// --- tree queries ------------------------------------------------------------------

struct TreeKinds {
  py::object slicewise, fixed;
  TreeKinds()
      : slicewise(optional_class("tessivo.slicewise", "SlicewiseFactor")),
        fixed(optional_class("tessivo.fix", "FixedFactor")) {}
};

// Visits the leaf-like nodes of a tree in first-seen order, descending into the
// sub-factors of cross-sectional nodes and the wrapped factor of pinned nodes
// (each such node once). Iterative, so nodes nested to any depth are visited.
template <class Visit>
void walk_dependencies(py::handle factor, const TreeKinds& k, Visit&& visit) {
  std::unordered_set<PyObject*> seen;
  std::vector<py::object> keep;  // alive while their addresses are in `seen`
  struct Level {
    std::vector<py::object> nodes;
    std::size_t next;
    bool subs;  // trees whose dependencies come next; else dependencies to visit
  };
  auto objects = [](py::handle seq) {
    std::vector<py::object> out;
    for (py::handle h : seq) out.push_back(py::reinterpret_borrow<py::object>(h));
    return out;
  };
  std::vector<Level> stack;
  stack.push_back(Level{{py::reinterpret_borrow<py::object>(factor)}, 0, true});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.nodes.size()) {
      stack.pop_back();
      continue;
    }
    py::object d = top.nodes[top.next++];
    if (top.subs) {
      stack.push_back(Level{objects(d.attr("dependencies")), 0, false});
      continue;
    }
    visit(d);
    bool sw = is_optional_instance(d, k.slicewise);
    bool fx = !sw && is_optional_instance(d, k.fixed);
    if (!sw && !fx) continue;
    if (!seen.insert(d.ptr()).second) continue;
    keep.push_back(d);
    if (sw) stack.push_back(Level{objects(d.attr("sub_factors")), 0, true});
    else stack.push_back(Level{{d.attr("factor")}, 0, true});
  }
}

py::list get_leaves(py::object factor) {
  TreeKinds k;
  py::dict found;  // keyed by the leaves' own hashing and equality
  py::list out;
  walk_dependencies(factor, k, [&](py::handle d) {
    if (!is_instance(d, *LeafFactor) || found.contains(d)) return;
    found[d] = py::none();
    out.append(d);
  });
  return out;
}

py::list get_fixed_order_book_ids(py::object factor, py::object order_book_ids) {
  TreeKinds k;
  py::list out;
  if (k.fixed.is_none()) return out;
  py::list requested(order_book_ids);
  walk_dependencies(factor, k, [&](py::handle d) {
    if (!is_instance(d, k.fixed)) return;
    py::object code = d.attr("order_book_id");
    if (requested.contains(code) || out.contains(code)) return;
    out.append(code);
  });
  return out;
}

bool is_slicewise(py::object factor) {
  return is_optional_instance(factor, optional_class("tessivo.slicewise", "SlicewiseFactor"));
}

// True when the evaluable form of the tree (including the trees below
// cross-sectional and pinned nodes) calls one of the dynamic moving average kernels.
bool use_dynavg(py::object factor) {
  TreeKinds k;
  py::module_ dyn = py::module_::import("tessivo._dynavg");
  py::object k1 = dyn.attr("dynavg"), k2 = dyn.attr("dynavg_array");
  std::unordered_set<PyObject*> seen;
  std::vector<py::object> keep;
  std::vector<py::object> stack{factor.attr("expr")};
  while (!stack.empty()) {
    py::object e = std::move(stack.back());
    stack.pop_back();
    if (is_instance(e, *AbstractFactor)) {
      if (!seen.insert(e.ptr()).second) continue;
      keep.push_back(e);  // alive while its address is in `seen`
      if (is_optional_instance(e, k.slicewise)) {
        for (py::handle sub : e.attr("sub_factors")) stack.push_back(sub.attr("expr"));
      } else if (is_optional_instance(e, k.fixed)) {
        stack.push_back(e.attr("factor").attr("expr"));
      }
      continue;
    }
    if (!PyTuple_Check(e.ptr()) || PyTuple_GET_SIZE(e.ptr()) != 2) continue;
    py::tuple t = py::reinterpret_borrow<py::tuple>(e);
    py::object func = t[0];
    if (func.is(k1) || func.is(k2)) return true;
    if (!PyTuple_Check(t[1].ptr())) continue;
    for (py::handle op : py::reinterpret_borrow<py::tuple>(t[1])) {
      stack.push_back(py::reinterpret_borrow<py::object>(op));
    }
  }
  return false;
}

// --- FixShift ------------------------------------------------------------------------

const char* DOC_FIXSHIFT = R"(
    固定平移因子类：在被包装因子的shift上增加n，表达式与依赖不变

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    n: int
    )";

}  // namespace

PYBIND11_MODULE(utils, m) {
  py::options options;
  options.disable_function_signatures();
  M = new py::module_(m);
  py::module_ interface = py::module_::import("tessivo.interface");
  AbstractFactor = new py::object(interface.attr("AbstractFactor"));
  LeafFactor = new py::object(interface.attr("LeafFactor"));
  m.attr("np") = py::module_::import("numpy");
  m.attr("AbstractFactor") = *AbstractFactor;
  m.attr("LeafFactor") = *LeafFactor;

  m.def("rolling_window", &rolling_window, py::arg("x"), py::arg("window"),
        "rolling_window(x, window)\n\n"
        "滑动窗口矩阵：形状为 (len(x) - window + 1, window) 的只读视图，第k行为 x[k:k + window]。\n"
        "window 必须在 1 与 len(x) 之间，否则抛出 ValueError。");

  ClassBuilder fixshift(m, "FixShift", py::make_tuple(*AbstractFactor), DOC_FIXSHIFT);
  fixshift
      .def_init(
          [](py::object self, py::object factor, py::object n) {
            if (!is_instance(factor, *AbstractFactor))
              require(false, tessivo_py::not_a_factor("FixShift", factor).c_str());
            self.attr("_factor") = factor;
            self.attr("_n") = n;
          },
          py::arg("self"), py::arg("factor"), py::arg("n"))
      .def_property("expr", [](py::object s) { return walk::expr(s, walk::Kind::FixShift); })
      .def_property("dependencies", [](py::object s) { return walk::dependencies(s, walk::Kind::FixShift); })
      .def_property("shift", [](py::object s) { return walk::shift(s, walk::Kind::FixShift); })
      .def("__repr__", [](py::object s) { return walk::repr(s, walk::Kind::FixShift); });

  m.def("get_leaves", &get_leaves, py::arg("factor"),
        "get_leaves(factor)\n\n因子树的数据叶子节点（字段叶子与用户自定义叶子），按首次出现顺序，各一次。");
  m.def("use_dynavg", &use_dynavg, py::arg("factor"),
        "use_dynavg(factor)\n\n因子树是否使用动态移动平均。");
  m.def("is_slicewise", &is_slicewise, py::arg("factor"),
        "is_slicewise(factor)\n\n是否为横截面因子。");
  m.def("get_fixed_order_book_ids", &get_fixed_order_book_ids, py::arg("factor"),
        py::arg("order_book_ids"),
        "get_fixed_order_book_ids(factor, order_book_ids)\n\n"
        "因子树中固定因子所指定、且不在order_book_ids中的股票代码，各一次。");

  tessivo_py::text_signatures(m, {
      {"FixShift", "(factor, n)"},
      {"get_fixed_order_book_ids", "(factor, order_book_ids)"},
      {"get_leaves", "(factor)"},
      {"is_slicewise", "(factor)"},
      {"rolling_window", "(x, window)"},
      {"use_dynavg", "(factor)"},
  });
}
