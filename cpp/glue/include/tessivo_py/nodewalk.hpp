// Depth-safe walks of factor trees. The node protocol (`expr`, `dependencies`,
// `shift`) and the printed form of the library's own node classes are computed
// with explicit stacks instead of each node asking its operands in turn, so a
// generated chain of any depth needs neither C stack nor interpreter recursion.
// A node whose class replaces the member being computed (a user's subclass, or a
// class this file does not know) is asked through attribute lookup, as always:
// only the library's own getters are unrolled.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessivo_py/operands.hpp"

namespace tessivo_py::nodewalk {

namespace py = pybind11;

enum class Kind : unsigned char {
  Other,  // asked through attribute lookup
  Unary,
  Shifted,
  Binary,
  Combined,
  FixShift,
  Rolling,
  CombinedRolling,
  Ref,
  Fixed,
  UnarySlicewise,
  CombinedSlicewise,
};

enum Member { Expr, Deps, Shift, Repr, NMembers };

namespace detail {

struct Known {
  const char* module;
  const char* cls;
  Kind kind;
};

// The node classes whose getters are unrolled, by module.
inline constexpr Known known[] = {
    {"tessivo.interface", "UnaryCombinedFactor", Kind::Unary},
    {"tessivo.interface", "ShiftedFactor", Kind::Shifted},
    {"tessivo.interface", "BinaryCombinedFactor", Kind::Binary},
    {"tessivo.interface", "CombinedFactor", Kind::Combined},
    {"tessivo.utils", "FixShift", Kind::FixShift},
    {"tessivo.rolling", "RollingWindowFactor", Kind::Rolling},
    {"tessivo.rolling", "CombinedRollingWindowFactor", Kind::CombinedRolling},
    {"tessivo.func", "RefFactor", Kind::Ref},
    {"tessivo.fix", "FixedFactor", Kind::Fixed},
    {"tessivo.slicewise", "UnarySlicewiseFactor", Kind::UnarySlicewise},
    {"tessivo.slicewise", "CombinedSlicewiseFactor", Kind::CombinedSlicewise},
};
inline constexpr std::size_t n_known = sizeof(known) / sizeof(known[0]);

// Whether the walks below compute `member` for nodes of `kind` (other getters,
// such as the leaf-like nodes' `expr`, ask no operand and are simply called).
inline bool unrolled(int member, Kind kind) {
  switch (member) {
    case Expr:
    case Deps:
      return kind != Kind::Fixed && kind != Kind::UnarySlicewise && kind != Kind::CombinedSlicewise;
    case Shift:
      return kind == Kind::Unary || kind == Kind::Shifted || kind == Kind::FixShift || kind == Kind::Rolling ||
             kind == Kind::Ref || kind == Kind::Fixed || kind == Kind::UnarySlicewise;
    default:
      return true;
  }
}

// Getter objects (class dict entries) -> kind, per member. Classes live as long
// as the process; their modules may load after the first walk, so a miss looks
// again until every module has been seen.
struct Registry {
  std::unordered_map<PyObject*, Kind> kinds[NMembers];
  py::object names[NMembers];
  py::object classes[n_known];
  bool seen[n_known] = {};
  bool complete = false;
  std::vector<py::object> keep;

  Registry() {
    const char* member_names[NMembers] = {"expr", "dependencies", "shift", "__repr__"};
    for (int m = 0; m < NMembers; ++m) {
      PyObject* s = PyUnicode_InternFromString(member_names[m]);
      if (!s) throw py::error_already_set();
      names[m] = py::reinterpret_steal<py::object>(s);
    }
  }

  void refresh() {
    PyObject* modules = PyImport_GetModuleDict();
    bool all = true;
    for (std::size_t i = 0; i < n_known; ++i) {
      if (seen[i]) continue;
      PyObject* mod = PyDict_GetItemString(modules, known[i].module);
      PyObject* cls = mod ? PyObject_GetAttrString(mod, known[i].cls) : nullptr;
      if (!cls) {
        PyErr_Clear();
        all = false;
        continue;
      }
      py::object c = py::reinterpret_steal<py::object>(cls);
      PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
      for (int m = 0; m < NMembers; ++m) {
        PyObject* getter = PyType_Check(cls) ? PyDict_GetItemWithError(dict, names[m].ptr()) : nullptr;
        if (!getter) {
          PyErr_Clear();
          continue;
        }
        if (!unrolled(m, known[i].kind)) continue;
        keep.push_back(py::reinterpret_borrow<py::object>(getter));
        kinds[m][getter] = known[i].kind;
      }
      classes[i] = c;
      seen[i] = true;
    }
    complete = all;
  }
};

inline Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: outlives the interpreter's objects
  return *r;
}

inline Kind lookup(Registry& r, int member, PyObject* getter) {
  auto& map = r.kinds[member];
  auto it = map.find(getter);
  if (it != map.end()) return it->second;
  if (r.complete) return Kind::Other;
  r.refresh();
  it = map.find(getter);
  return it == map.end() ? Kind::Other : it->second;
}

}  // namespace detail

// How `node`'s class computes `member`: one of the unrolled kinds, or Other.
inline Kind kind_of(py::handle node, Member member) {
  detail::Registry& r = detail::registry();
  PyObject* getter = _PyType_Lookup(Py_TYPE(node.ptr()), r.names[member].ptr());
  if (!getter) return Kind::Other;
  return detail::lookup(r, member, getter);
}

namespace detail {

inline std::vector<py::object> as_objects(py::handle seq) {
  std::vector<py::object> out;
  for (py::handle h : seq) out.push_back(py::reinterpret_borrow<py::object>(h));
  return out;
}

// The operand nodes whose evaluable forms an unrolled `expr` reads, in order.
inline std::vector<py::object> expr_operands(py::handle node, Kind kind) {
  switch (kind) {
    case Kind::Binary:
      return {node.attr("_arg1"), node.attr("_arg2")};
    case Kind::Combined:
      return as_objects(node.attr("_args"));
    case Kind::CombinedRolling:
      return as_objects(node.attr("_factors"));
    default:
      return {node.attr("_factor")};
  }
}

// A module's attribute, read at each use (a function may be rebound).
inline py::object module_attr(const char* module, const char* name) {
  PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), module);
  if (mod) return py::reinterpret_borrow<py::object>(mod).attr(name);
  return py::module_::import(module).attr(name);
}

// The class the nodes of `kind` belong to (its module is loaded: one of its nodes exists).
inline const py::object& class_of(Kind kind) {
  Registry& r = registry();
  for (std::size_t i = 0; i < n_known; ++i)
    if (known[i].kind == kind) {
      if (!r.seen[i]) r.refresh();
      return r.classes[i];
    }
  throw std::logic_error("nodewalk: unknown kind");
}

// The evaluable-form types of the rolling nodes, as the rolling module made them.
inline py::object window_call(bool combined) {
  static py::object* types[2] = {nullptr, nullptr};
  if (!types[combined])
    types[combined] = new py::object(module_attr("tessivo.rolling", combined ? "_CombinedWindowCall" : "_WindowCall"));
  return *types[combined];
}

// A node's evaluable form from its operands' forms.
inline py::object assemble_expr(py::handle node, Kind kind, std::vector<py::object>& forms) {
  switch (kind) {
    case Kind::Unary: {
      py::tuple args = node.attr("_args");
      py::tuple ops(args.size() + 1);
      ops[0] = forms[0];
      for (std::size_t i = 0; i < args.size(); ++i) ops[i + 1] = args[i];
      return py::make_tuple(node.attr("_func"), ops);
    }
    case Kind::Shifted:
      return py::make_tuple(class_of(Kind::Shifted).attr("_shift"),
                            py::make_tuple(forms[0], node.attr("_n")));
    case Kind::Binary:
      return py::make_tuple(node.attr("_func"), py::make_tuple(forms[0], forms[1]));
    case Kind::Combined: {
      py::tuple ops(forms.size());
      for (std::size_t i = 0; i < forms.size(); ++i) ops[i] = forms[i];
      return py::make_tuple(node.attr("_func"), ops);
    }
    case Kind::FixShift:
      return forms[0];
    case Kind::Rolling:
      return window_call(false)(
          py::make_tuple(node.attr("_func"), py::make_tuple(forms[0], node.attr("_window"))));
    case Kind::CombinedRolling: {
      py::tuple ops(forms.size() + 1);
      ops[0] = node.attr("_window");
      for (std::size_t i = 0; i < forms.size(); ++i) ops[i + 1] = forms[i];
      return window_call(true)(py::make_tuple(node.attr("_func"), ops));
    }
    case Kind::Ref:
      return py::make_tuple(module_attr("tessivo.func", "RefFactor").attr("_ref"),
                            py::make_tuple(forms[0], node.attr("_n")));
    default:
      throw std::logic_error("nodewalk: no evaluable form for this kind");
  }
}

}  // namespace detail

// `root.expr` for a root whose getter is that of `kind`.
inline py::object expr(py::handle root, Kind kind) {
  struct Frame {
    py::object node;
    Kind kind;
    std::vector<py::object> operands, forms;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{py::reinterpret_borrow<py::object>(root), kind, detail::expr_operands(root, kind), {}});
  while (true) {
    Frame& top = stack.back();
    if (top.next < top.operands.size()) {
      py::object child = top.operands[top.next++];
      Kind k = kind_of(child, Expr);
      if (k == Kind::Other) {
        top.forms.push_back(child.attr("expr"));
        continue;
      }
      std::vector<py::object> ops = detail::expr_operands(child, k);
      stack.push_back(Frame{std::move(child), k, std::move(ops), {}});
      continue;
    }
    py::object form = detail::assemble_expr(top.node, top.kind, top.forms);
    stack.pop_back();
    if (stack.empty()) return form;
    stack.back().forms.push_back(std::move(form));
  }
}

// `root.dependencies`. A node that passes its operand's list on returns that very
// list; a node that joins lists returns a new one, operands in order.
inline py::object dependencies(py::handle root, Kind kind) {
  auto passes_on = [](Kind k) {
    return k == Kind::Unary || k == Kind::Shifted || k == Kind::FixShift || k == Kind::Rolling || k == Kind::Ref;
  };
  auto joins = [](Kind k) { return k == Kind::Binary || k == Kind::Combined || k == Kind::CombinedRolling; };
  py::object node = py::reinterpret_borrow<py::object>(root);
  while (passes_on(kind)) {
    node = node.attr("_factor");
    kind = kind_of(node, Deps);
  }
  if (!joins(kind)) return node.attr("dependencies");
  py::list out;
  std::vector<py::object> stack{node};
  bool first = true;
  while (!stack.empty()) {
    py::object n = std::move(stack.back());
    stack.pop_back();
    Kind k = first ? kind : kind_of(n, Deps);
    first = false;
    if (passes_on(k)) {
      stack.push_back(n.attr("_factor"));
    } else if (joins(k)) {
      std::vector<py::object> ops = detail::expr_operands(n, k);
      for (std::size_t i = ops.size(); i-- > 0;) stack.push_back(std::move(ops[i]));
    } else {
      for (py::handle d : n.attr("dependencies")) out.append(d);
    }
  }
  return std::move(out);
}

// `root.shift`: the look-backs that nodes add on the way down, applied bottom-up
// to the first node that stores or answers its own.
inline py::object shift(py::handle root, Kind kind) {
  struct Step {
    Kind kind;
    py::object operand;  // the lag, window or n the node adds (none for pass-through)
  };
  std::vector<Step> steps;
  py::object node = py::reinterpret_borrow<py::object>(root);
  while (true) {
    switch (kind) {
      case Kind::Unary:
      case Kind::UnarySlicewise:
        steps.push_back(Step{kind, py::none()});
        node = node.attr("_factor");
        break;
      case Kind::Fixed:
        steps.push_back(Step{kind, py::none()});
        node = node.attr("factor");
        break;
      case Kind::Shifted:
      case Kind::FixShift:
      case Kind::Ref:
        steps.push_back(Step{kind, node.attr("_n")});
        node = node.attr("_factor");
        break;
      case Kind::Rolling:
        steps.push_back(Step{kind, node.attr("_window")});
        node = node.attr("_factor");
        break;
      default:
        goto bottom;
    }
    kind = kind_of(node, Shift);
  }
bottom:
  py::object value = node.attr("shift");
  for (std::size_t i = steps.size(); i-- > 0;) {
    const Step& s = steps[i];
    switch (s.kind) {
      case Kind::Shifted:
      case Kind::FixShift:
        value = python_int(value) + python_int(s.operand);
        break;
      case Kind::Ref:
        value = python_int(s.operand) + python_int(value);
        break;
      case Kind::Rolling:
        value = python_int(s.operand) - py::int_(1) + python_int(value);
        break;
      default:
        break;  // passed on unchanged
    }
  }
  return value;
}

namespace detail {

// What `str.format` writes for "{}".
inline py::object formatted(py::handle value) {
  PyObject* s = PyObject_Format(value.ptr(), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

struct Piece {
  py::object obj;
  bool node;  // printed by its own form (walked); else a finished text
};

// A node's printed form as pieces: texts and operand nodes, in order.
inline void repr_pieces(py::handle node, Kind kind, std::vector<Piece>& out) {
  auto text = [&](py::object s) { out.push_back(Piece{std::move(s), false}); };
  auto lit = [&](const char* s) { text(py::str(s)); };
  auto sub = [&](py::object n) { out.push_back(Piece{std::move(n), true}); };
  auto joined = [&](const std::vector<py::object>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (i) lit(", ");
      sub(nodes[i]);
    }
  };
  // "<function name>(" and "<operand>, <value>)", the common parts of the forms.
  auto named = [&]() {
    text(formatted(node.attr("_func").attr("__name__")));
    lit("(");
  };
  auto then_value = [&](py::object operand, py::handle value) {
    sub(std::move(operand));
    lit(", ");
    text(formatted(value));
    lit(")");
  };
  switch (kind) {
    case Kind::Unary:
      named();
      sub(node.attr("_factor"));
      lit(")");
      return;
    case Kind::Shifted:
      lit("shift(");
      then_value(node.attr("_factor"), node.attr("_n"));
      return;
    case Kind::Binary: {
      // The operands as they were given (before alignment wrapped them); a text
      // stored by an older build of the node wins.
      PyObject* dict = PyObject_GenericGetDict(node.ptr(), nullptr);
      if (!dict) throw py::error_already_set();
      py::dict d = py::reinterpret_steal<py::dict>(dict);
      if (d.contains("_repr")) {
        text(py::object(d["_repr"]));
        return;
      }
      named();
      joined(as_objects(node.attr("_operands")));
      lit(")");
      return;
    }
    case Kind::Combined:
    case Kind::CombinedRolling:
      named();
      joined(expr_operands(node, kind));
      lit(")");
      return;
    case Kind::FixShift:
      sub(node.attr("_factor"));
      return;
    case Kind::Rolling:
      named();
      then_value(node.attr("_factor"), node.attr("_window"));
      return;
    case Kind::Ref:
      lit("REF(");
      then_value(node.attr("_factor"), node.attr("_n"));
      return;
    case Kind::Fixed:
      lit("FIX(");
      then_value(node.attr("factor"), node.attr("order_book_id"));
      return;
    case Kind::UnarySlicewise:
      lit("Slicewise(");
      text(formatted(node.attr("_func").attr("__name__")));
      lit(", ");
      sub(node.attr("_factor"));
      lit(")");
      return;
    case Kind::CombinedSlicewise: {
      lit("Slicewise(");
      text(formatted(node.attr("_func")));
      lit(", ");
      py::object factors = node.attr("_factors");
      if (!PyTuple_CheckExact(factors.ptr())) {
        text(formatted(factors));
      } else {
        std::vector<py::object> nodes = as_objects(factors);
        lit("(");
        joined(nodes);
        lit(nodes.size() == 1 ? ",)" : ")");
      }
      lit(")");
      return;
    }
    default:
      text(py::repr(node));
  }
}

}  // namespace detail

// `repr(root)` for a root whose `__repr__` is that of `kind`.
inline py::str repr(py::handle root, Kind kind) {
  std::vector<detail::Piece> stack, pieces;
  detail::repr_pieces(root, kind, pieces);
  py::list out;
  while (true) {
    for (std::size_t i = pieces.size(); i-- > 0;) stack.push_back(std::move(pieces[i]));
    pieces.clear();
    if (stack.empty()) break;
    detail::Piece p = std::move(stack.back());
    stack.pop_back();
    if (!p.node) {
      out.append(p.obj);
      continue;
    }
    Kind k = kind_of(p.obj, Repr);
    if (k == Kind::Other) {
      out.append(py::repr(p.obj));
      continue;
    }
    detail::repr_pieces(p.obj, k, pieces);
  }
  PyObject* text = PyUnicode_Join(py::str("").ptr(), out.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace tessivo_py::nodewalk
