// The evaluation engine: execute_factor, the end-date clamp, the per-stock walk and
// the whole-table evaluators. The per-stock walk runs as a compiled native plan,
// in parallel over stocks with the GIL released, whenever every function of the
// tree has a native kernel; otherwise it walks the evaluable form through Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessivo/kernels/ops.hpp"
#include "tessivo/kernels/plan.hpp"
#include "tessivo_py/dates.hpp"
#include "tessivo_py/errors.hpp"
#include "tessivo_py/frames.hpp"
#include "tessivo_py/interrupt.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/recycle.hpp"
#include "tessivo_py/shown.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
namespace k = tessivo::kernels;
using tessivo_py::is_instance;

namespace {

struct State {
  py::object mod, np, pd, numbers_real;
  py::object leaf_factor, slicewise_factor, fixed_factor, factor_leaf, abstract_factor;
  py::object get_leaves, use_dynavg, is_slicewise, get_fixed_order_book_ids;
  py::object pricing, runscope_class, universe_mask_fn;
  py::object window_call, combined_window_call;  // evaluable forms of the rolling nodes
  py::object native_call;                          // cross-sectional kernels on bare blocks
  py::object column_maps;                          // see column_map
  py::object probe_market = py::none(), probe_key = py::none(), probe_value;  // see ensure_end_date
  // Native op registry: function object -> op.
  k::OpTable table;
  py::dict* func_keys = nullptr;          // function object -> registry key
  std::unordered_map<std::string, const k::Op*> ops;
  bool registry_ready = false;
};
State* S = nullptr;

py::object ostrel() { return S->mod.attr("ostrel"); }

bool is_real(py::handle x) { return is_instance(x, S->numbers_real); }

bool is_leaf_like(py::handle x) {
  return is_instance(x, S->leaf_factor) || is_instance(x, S->slicewise_factor) ||
         is_instance(x, S->fixed_factor);
}

py::object slice_from(py::handle start) {
  return py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), Py_None, Py_None));
}

// --------------------------------------------------------------------------------
// Registry of native ops, keyed by the Python function objects they stand for.

void ensure_registry() {
  if (S->registry_ready) return;
  k::register_numpy_ops(S->table);
  k::register_shift_ops(S->table);
  k::register_func_ops(S->table);
  k::register_dynavg_ops(S->table);
  k::register_rolling_ops(S->table);
  S->func_keys = new py::dict();
  for (auto& [key, op] : S->table) {
    // "module.qual.name": import the longest importable module prefix, then walk attributes.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= key.size(); ++i)
      if (i == key.size() || key[i] == '.') {
        parts.push_back(key.substr(start, i - start));
        start = i + 1;
      }
    py::object obj;
    std::size_t used = 0;
    for (std::size_t n = parts.size() - 1; n >= 1; --n) {
      std::string modname;
      for (std::size_t i = 0; i < n; ++i) modname += (i ? "." : "") + parts[i];
      PyObject* m = PyImport_ImportModule(modname.c_str());
      if (m) {
        obj = py::reinterpret_steal<py::object>(m);
        used = n;
        break;
      }
      PyErr_Clear();
    }
    if (!used) continue;
    bool ok = true;
    for (std::size_t i = used; i < parts.size() && ok; ++i) {
      PyObject* a = PyObject_GetAttrString(obj.ptr(), parts[i].c_str());
      if (!a) {
        PyErr_Clear();
        ok = false;
        break;
      }
      obj = py::reinterpret_steal<py::object>(a);
    }
    if (!ok) continue;
    (*S->func_keys)[obj] = py::str(key);
    S->ops[key] = &op;
  }
  S->registry_ready = true;
}

// --------------------------------------------------------------------------------
// Plan compilation.

struct Compiler {
  k::Plan plan;
  py::dict leaf_index;            // leaf-like node -> index (by the node's own hash/eq)
  std::vector<py::object> leaves;  // in first-occurrence order
  std::vector<k::Value> shapes;    // inferred shape per plan node

  // A call of the evaluable form being compiled: its operands so far.
  struct Frame {
    py::object func;
    const k::Op* op;
    std::string name;
    bool counts;  // operands that count days (windows, lags) are read as Python ints
    py::tuple operands;
    std::size_t next = 0;
    std::vector<std::size_t> args;
  };

  // The plan node of an evaluable form, or nullopt when the form has no native plan.
  // Iterative: the operands of each call are compiled before it, with an explicit
  // stack, so forms of any depth compile.
  std::optional<std::size_t> compile(py::handle expr) {
    bool call = false;
    std::optional<std::size_t> r = atom(expr, call);
    if (!call) return r;
    std::vector<Frame> stack;
    if (!open(expr, stack)) return std::nullopt;
    while (true) {
      Frame& f = stack.back();
      if (f.next < f.operands.size()) {
        py::object a = f.operands[f.next++];
        if (f.counts) a = tessivo_py::python_int(a);
        call = false;
        r = atom(a, call);
        if (call) {
          if (!open(a, stack)) return std::nullopt;
        } else if (!r) {
          return std::nullopt;
        } else {
          f.args.push_back(*r);
        }
        continue;
      }
      r = close(f);
      stack.pop_back();
      if (!r || stack.empty()) return r;
      stack.back().args.push_back(*r);
    }
  }

  // A constant or leaf-like operand's node; sets `call` (and adds nothing) for a call.
  std::optional<std::size_t> atom(py::handle expr, bool& call) {
    k::PlanNode node;
    if (is_real(expr)) {
      k::Scalar s;
      if (PyBool_Check(expr.ptr())) {
        s = k::Scalar::from_bool(expr.ptr() == Py_True);
      } else if (PyFloat_Check(expr.ptr())) {
        s = k::Scalar::from_float(PyFloat_AsDouble(expr.ptr()));
      } else if (PyLong_Check(expr.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(expr.ptr(), &overflow);
        if (overflow) return std::nullopt;
        s = k::Scalar::from_int(v);
      } else {
        return std::nullopt;  // numpy scalars and other reals: Python keeps their types
      }
      node.kind = k::PlanNode::Kind::Const;
      node.constant = s;
      shapes.push_back(s);
      plan.nodes.push_back(node);
      return plan.nodes.size() - 1;
    }
    if (is_leaf_like(expr)) {
      py::object key = py::reinterpret_borrow<py::object>(expr);
      std::size_t idx;
      PyObject* found = PyDict_GetItemWithError(leaf_index.ptr(), key.ptr());
      if (found) {
        idx = py::cast<std::size_t>(found);
      } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        idx = leaves.size();
        leaf_index[key] = py::int_(idx);
        leaves.push_back(key);
      }
      py::object shift = tessivo_py::python_int(key.attr("shift"));
      if (!PyLong_Check(shift.ptr())) return std::nullopt;
      long long sh = shift.cast<long long>();
      if (sh < 0) return std::nullopt;
      node.kind = k::PlanNode::Kind::Leaf;
      node.leaf = idx;
      node.shift = static_cast<std::size_t>(sh);
      shapes.push_back(k::Array::placeholder(k::DType::Float64));
      plan.nodes.push_back(node);
      return plan.nodes.size() - 1;
    }
    if (!PyTuple_Check(expr.ptr())) {
      k::Scalar s;
      if (PyUnicode_Check(expr.ptr())) {
        s.kind = k::Scalar::Kind::Str;
        s.s = expr.cast<std::string>();
      } else if (expr.is_none()) {
        s.kind = k::Scalar::Kind::None;
      } else {
        return std::nullopt;  // array constants and other objects: Python path
      }
      node.kind = k::PlanNode::Kind::Const;
      node.constant = s;
      shapes.push_back(s);
      plan.nodes.push_back(node);
      return plan.nodes.size() - 1;
    }
    call = true;
    return std::nullopt;
  }

  // Starts a call (function, operands): false when its function has no native op.
  bool open(py::handle expr, std::vector<Frame>& stack) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(expr);
    if (t.size() != 2 || !PyTuple_Check(t[1].ptr())) return false;
    py::object func = t[0];
    PyObject* key = PyDict_GetItemWithError(S->func_keys->ptr(), func.ptr());
    if (!key) {
      if (PyErr_Occurred()) PyErr_Clear();  // unhashable callable
      return false;
    }
    std::string name = py::cast<std::string>(key);
    const k::Op* op = S->ops.at(name);
    // Windows and lags only count days: a numpy integer there is its Python int.
    const bool counts = name.rfind("tessivo.rolling.", 0) == 0 || name == "tessivo.interface.ShiftedFactor._shift" ||
                        name == "tessivo.func.RefFactor._ref";
    stack.push_back(Frame{func, op, std::move(name), counts, py::reinterpret_borrow<py::tuple>(t[1])});
    return true;
  }

  // The call's node once its operands are compiled, or nullopt when its op declines them.
  std::optional<std::size_t> close(Frame& f) {
    std::vector<k::Value> arg_shapes;
    for (std::size_t a : f.args) arg_shapes.push_back(shapes[a]);
    std::optional<k::Value> out = f.op->infer(arg_shapes);
    if (!out) return std::nullopt;
    if (f.name.rfind("numpy.", 0) == 0 && !numpy_agrees_once(f.func, arg_shapes, *out)) return std::nullopt;
    k::PlanNode node;
    node.kind = k::PlanNode::Kind::Call;
    node.op = f.op;
    node.args = std::move(f.args);
    shapes.push_back(*out);
    plan.nodes.push_back(node);
    return plan.nodes.size() - 1;
  }

  // numpy's answer for one function and operand kinds (scalars with their values),
  // asked once per compilation: a generated chain repeats the same call sites.
  std::unordered_map<std::string, bool> agreed;
  bool numpy_agrees_once(const py::object& func, const std::vector<k::Value>& args, const k::Value& out) {
    PyObject* fn = func.ptr();  // alive: the form being compiled holds it
    std::string key(reinterpret_cast<const char*>(&fn), sizeof fn);
    auto add = [&key](const k::Value& v) {
      if (k::is_array(v)) {
        key += 'a';
        key += static_cast<char>(k::as_array(v).dtype());
        return;
      }
      const k::Scalar& s = k::as_scalar(v);
      key += 's';
      key += static_cast<char>(s.kind);
      key.append(reinterpret_cast<const char*>(&s.f), sizeof s.f);
      key.append(reinterpret_cast<const char*>(&s.i), sizeof s.i);
      key += s.b ? '1' : '0';
      key += s.s;
      key += '\0';
    };
    for (const k::Value& v : args) add(v);
    key += '>';
    add(out);
    auto it = agreed.find(key);
    if (it != agreed.end()) return it->second;
    bool ok = numpy_agrees(func, args, out);
    agreed.emplace(std::move(key), ok);
    return ok;
  }

  // Runs the numpy function on tiny operands of the inferred types and checks that
  // numpy agrees on the result type (and raises nothing, e.g. for booleans).
  static bool numpy_agrees(py::object func, const std::vector<k::Value>& args, const k::Value& out) {
    py::list dummies;
    for (const k::Value& v : args) {
      if (k::is_array(v)) {
        const char* dt = k::as_array(v).dtype() == k::DType::Bool    ? "bool"
                         : k::as_array(v).dtype() == k::DType::Int64 ? "int64"
                                                                     : "float64";
        dummies.append(S->np.attr("ones")(2, py::arg("dtype") = dt));
      } else {
        const k::Scalar& s = k::as_scalar(v);
        if (s.kind == k::Scalar::Kind::Float) dummies.append(py::float_(s.f == s.f ? s.f : 1.0));
        else if (s.kind == k::Scalar::Kind::Int) dummies.append(py::int_(s.i));
        else if (s.kind == k::Scalar::Kind::Bool) dummies.append(py::bool_(s.b));
        else return false;
      }
    }
    py::object result;
    try {
      py::object state = S->np.attr("errstate")(py::arg("all") = "ignore");
      state.attr("__enter__")();
      try {
        result = func(*dummies);
      } catch (...) {
        state.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
      }
      state.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set&) {
      return false;
    }
    if (k::is_array(out)) {
      if (!is_instance(result, S->np.attr("ndarray"))) return false;
      std::string kind = py::str(result.attr("dtype"));
      const char* want = k::as_array(out).dtype() == k::DType::Bool    ? "bool"
                         : k::as_array(out).dtype() == k::DType::Int64 ? "int64"
                                                                       : "float64";
      return kind == want;
    }
    return is_instance(result, S->np.attr("float64")) || PyFloat_Check(result.ptr());
  }
};

// --------------------------------------------------------------------------------
// Python walk (the reference path; also used for trees without native kernels and
// for execution contexts of other classes).

// Pinned mode: a result shorter than the longest operand is padded in front with NaN.
py::object pad_fixed(py::object r, py::handle args) {
  std::optional<Py_ssize_t> maxlen;
  for (py::handle a : args) {
    if (PyObject_HasAttrString(a.ptr(), "__len__")) {
      Py_ssize_t n = py::len(a);
      if (!maxlen || n > *maxlen) maxlen = n;
    }
  }
  if (!maxlen) throw py::value_error("max() arg is an empty sequence");
  Py_ssize_t n = py::len(r);
  if (n == *maxlen) return r;
  py::object v = S->np.attr("full")(*maxlen, NAN, py::arg("dtype") = py::module_::import("builtins").attr("float"));
  v[slice_from(py::int_(*maxlen - n))] = r;
  return v;
}

py::object exec_func(py::object func, py::args args, bool fixed) {
  py::object r = func(*args);
  if (!fixed) return r;
  return pad_fixed(r, args);
}

// A rolling kernel returns one value per window: len(x) - window + 1 of them. Any
// other count would be right-aligned onto the wrong days.
void check_window_result(py::handle func, const py::tuple& args, bool window_first, py::handle r) {
  py::handle x = args[window_first ? 1 : 0], w = args[window_first ? 0 : 1];
  if (!PyObject_HasAttrString(x.ptr(), "__len__") || PyBool_Check(w.ptr()) || !PyIndex_Check(w.ptr())) return;
  py::object expected = py::int_(py::len(x)) - tessivo_py::python_int(w) + py::int_(1);
  py::object name = py::getattr(func, "__qualname__", py::getattr(func, "__name__", py::repr(func)));
  // A single number (a 0-d array included) has no length: broadcast, it would fill
  // every day with the one value.
  Py_ssize_t got = PyObject_HasAttrString(r.ptr(), "__len__") ? PyObject_Size(r.ptr()) : -1;
  if (got < 0) {
    PyErr_Clear();
    tessivo_py::raise("InvalidUserFactor",
                      py::str("rolling kernel {} returned a single value {!r}, expected an array of {} values, one "
                              "per window (a series of {} values, window {})")
                          .format(name, r, expected, py::len(x), w));
  }
  if (expected.equal(py::int_(got))) return;
  tessivo_py::raise("InvalidUserFactor",
                    py::str("rolling kernel {} returned {} values, expected {} (a series of {} values, window {})")
                        .format(name, got, expected, py::len(x), w));
}

// One stock's value of an evaluable form. Iterative (operands before their call, on
// an explicit stack), so forms of any depth evaluate.
py::object exec_expr(py::object expr, py::object order_book_id, py::object runscope, bool fixed) {
  // A plain or leaf-like operand's value; sets `call` for a (function, operands) pair.
  auto atom = [&](py::handle e, bool& call) -> py::object {
    call = false;
    if (is_real(e)) return py::reinterpret_borrow<py::object>(e);
    if (is_leaf_like(e)) return runscope.attr("get_factor_value")(e, order_book_id);
    if (!PyTuple_Check(e.ptr())) return py::reinterpret_borrow<py::object>(e);
    Py_ssize_t n = PyTuple_GET_SIZE(e.ptr());
    if (n != 2) {
      throw py::value_error(n < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(n) + ")"
                                  : "too many values to unpack (expected 2)");
    }
    call = true;
    return py::object();
  };
  struct Frame {
    py::tuple form;
    py::tuple operands;
    py::list values;
    std::size_t next = 0;
  };
  auto open = [](py::handle e) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(e);
    return Frame{t, py::tuple(py::object(t[1])), py::list()};
  };
  bool call = false;
  py::object v = atom(expr, call);
  if (!call) return v;
  std::vector<Frame> stack;
  stack.push_back(open(expr));
  while (true) {
    Frame& f = stack.back();
    if (f.next < f.operands.size()) {
      py::object a = f.operands[f.next++];
      v = atom(a, call);
      if (call) stack.push_back(open(a));
      else f.values.append(v);
      continue;
    }
    py::handle form = reinterpret_cast<PyObject*>(Py_TYPE(f.form.ptr()));
    py::object func = f.form[0];
    py::tuple args(f.values);
    if (form.is(S->window_call) || form.is(S->combined_window_call)) {
      py::object r = func(*args);
      check_window_result(func, args, form.is(S->combined_window_call), r);
      v = fixed ? pad_fixed(r, args) : r;
    } else {
      v = exec_func(func, args, fixed);
    }
    stack.pop_back();
    if (stack.empty()) return v;
    stack.back().values.append(v);
  }
}

// --------------------------------------------------------------------------------
// Tables between phases. A per-stock phase writes a dates-by-codes block; a
// cross-sectional node reads its operands' blocks and writes one; a tree reads the
// blocks of its cross-sectional and pinned nodes as leaves. With our own context
// class, these stay bare blocks, kept in the context's `_blocks` beside its frames:
// a frame (or a pinned node's Series) is built only when a Python phase reads one.

struct Table {
  py::object frame;  // a table from a Python phase or a node's own execute
  py::array values;  // or a bare block over the codes evaluated (column-major)
  bool bare() const { return !frame; }
};

// Our own context class with its own lookups: its tables are read directly.
bool native_scope(py::handle runscope) {
  if (!S->mod.attr("_NATIVE_PLANS").cast<bool>()) return false;
  if (!is_instance(runscope, S->runscope_class)) return false;
  py::object cls = py::type::of(runscope);
  for (const char* name : {"get_factor_value", "get_mask_for", "_resolve", "update"})
    if (!cls.attr(name).is(S->runscope_class.attr(name))) return false;
  return true;
}

// The context's bare blocks: node -> (values, codes, pinned code or None).
py::dict blocks_of(py::handle runscope) {
  py::dict d = runscope.attr("__dict__");
  if (!d.contains("_blocks")) d["_blocks"] = py::dict();
  return d["_blocks"];
}

bool unique_codes(py::handle codes) {
  return py::len(py::set(py::reinterpret_borrow<py::object>(codes))) == py::len(codes);
}

// The column index of `codes`, built once per context and code list.
py::object codes_index(py::handle runscope, py::handle codes) {
  if (!PyObject_HasAttrString(runscope.ptr(), "__dict__")) return S->pd.attr("Index")(codes);
  py::dict d = runscope.attr("__dict__");
  if (d.contains("_codes_index")) {
    py::tuple held = d["_codes_index"];
    if (py::object(held[0]).is(py::reinterpret_borrow<py::object>(codes))) return held[1];
  }
  py::object index = S->pd.attr("Index")(codes);
  d["_codes_index"] = py::make_tuple(codes, index);
  return index;
}

py::object frame_of(const Table& t, py::handle codes, py::handle runscope) {
  if (!t.bare()) return t.frame;
  return S->pd.attr("DataFrame")(py::arg("index") = runscope.attr("index"),
                                 py::arg("columns") = codes_index(runscope, codes), py::arg("data") = t.values,
                                 py::arg("copy") = false);
}

// A stored block as the value a Python phase reads: the frame, or a pinned code's column.
py::object block_value(py::tuple entry, py::handle runscope) {
  py::object df = frame_of(Table{py::object(), py::reinterpret_borrow<py::array>(entry[0])}, entry[1], runscope);
  return entry[2].is_none() ? df : py::object(df[entry[2]]);
}

// Before a Python phase reads the tree's cross-sectional and pinned nodes.
void materialize(py::object factor, py::handle runscope) {
  if (!py::dict(runscope.attr("__dict__")).contains("_blocks")) return;
  py::dict blocks = blocks_of(runscope);
  py::dict context = runscope.attr("_context");
  for (py::handle node : factor.attr("dependencies")) {
    if (!blocks.contains(node) || context.contains(node)) continue;
    runscope.attr("update")(node, block_value(blocks[node], runscope));
  }
}

// The universe mask over the context's dates and `codes`, as `DataFrame.where` aligns it.
py::object universe_cells(py::handle runscope, py::handle mask, py::handle codes) {
  py::dict d = runscope.attr("__dict__");
  if (d.contains("_mask_cells")) {
    py::tuple held = d["_mask_cells"];
    if (py::object(held[0]).is(py::reinterpret_borrow<py::object>(mask)) &&
        py::object(held[1]).equal(py::reinterpret_borrow<py::object>(codes)))
      return held[2];
  }
  py::object ones = S->pd.attr("DataFrame")(1.0, py::arg("index") = runscope.attr("index"),
                                            py::arg("columns") = codes);
  py::object cells = ones.attr("where")(mask).attr("notna")().attr("to_numpy")();
  d["_mask_cells"] = py::make_tuple(mask, codes, cells);
  return cells;
}

Table exec_table(py::object factor, py::object order_book_ids, py::object runscope);

std::string node_text(py::handle node) {
  try {
    return py::repr(node).cast<std::string>();
  } catch (py::error_already_set&) {  // a kernel without __name__ cannot be printed
    return "of " + py::type::handle_of(node).attr("__name__").cast<std::string>();
  }
}

std::string first_codes(const py::list& codes) {
  constexpr std::size_t shown = 5;
  std::string text;
  for (std::size_t i = 0; i < codes.size() && i < shown; ++i)
    text += (i ? ", " : "") + py::repr(codes[i]).cast<std::string>();
  if (codes.size() > shown) text += ", ...";
  return text;
}

// A cross-sectional node's table is read one code column at a time: a code without
// a column would silently read as NaN, and anything but a table cannot be read.
void check_cross_section_result(py::handle node, py::handle result, py::handle order_book_ids) {
  if (!is_instance(result, S->pd.attr("DataFrame"))) {
    tessivo_py::raise("InvalidUserFactor",
                      py::str("cross-sectional node {} returned {}, expected a pandas.DataFrame with the dates of "
                              "its input tables as index and the requested codes as columns")
                          .format(node_text(node), py::type::handle_of(result).attr("__qualname__")));
  }
  py::object columns = result.attr("columns");
  py::object codes = py::reinterpret_borrow<py::object>(order_book_ids);
  if (py::len(columns) == py::len(codes) && columns.attr("equals")(S->pd.attr("Index")(codes)).cast<bool>()) return;
  // Each label named once, in order.
  auto absent = [](py::handle labels, const py::set& from) {
    py::set named;
    py::list out;
    for (py::handle c : labels) {
      if (from.contains(c) || named.contains(c)) continue;
      named.add(c);
      out.append(c);
    }
    return out;
  };
  py::list missing = absent(codes, py::set(columns)), extra = absent(columns, py::set(codes));
  if (missing.empty() && extra.empty() && columns.attr("is_unique").cast<bool>()) return;
  std::string why;
  if (!missing.empty()) why += std::to_string(missing.size()) + " missing (" + first_codes(missing) + ")";
  if (!extra.empty())
    why += std::string(why.empty() ? "" : ", ") + std::to_string(extra.size()) + " not requested (" +
           first_codes(extra) + ")";
  if (why.empty()) why = "repeated columns";
  tessivo_py::raise("InvalidUserFactor", "cross-sectional node " + node_text(node) + " returned " +
                                             std::to_string(py::len(columns)) + " columns, expected the " +
                                             std::to_string(py::len(codes)) + " requested codes as columns: " + why);
}

Table exec_slicewise_table(py::object factor, py::object order_book_ids, py::object runscope) {
  std::vector<Table> subs;
  for (py::handle f : factor.attr("sub_factors"))
    subs.push_back(exec_table(py::reinterpret_borrow<py::object>(f), order_book_ids, runscope));
  py::object mask = runscope.attr("universe_mask");
  bool bare = native_scope(runscope) && unique_codes(order_book_ids);
  py::object float64 = S->np.attr("dtype")("float64");
  for (const Table& t : subs)
    bare = bare && t.bare() && t.values.ndim() == 2 && t.values.dtype().equal(float64);
  if (bare) {
    py::list blocks;
    for (const Table& t : subs) {
      if (mask.is_none()) blocks.append(t.values);
      else blocks.append(S->np.attr("where")(universe_cells(runscope, mask, order_book_ids), t.values, NAN));
    }
    py::object r = S->native_call(factor, blocks, runscope.attr("index"), order_book_ids);
    if (!r.is_none()) return Table{py::object(), py::reinterpret_borrow<py::array>(r)};
  }
  py::list tables;
  for (const Table& t : subs) tables.append(frame_of(t, order_book_ids, runscope));
  if (!mask.is_none()) {
    py::list masked;
    for (py::handle t : tables) masked.append(t.attr("where")(mask));
    tables = masked;
  }
  py::object result = factor.attr("execute")(*tables);
  check_cross_section_result(factor, result, order_book_ids);
  return Table{result, py::array()};
}

py::object exec_slicewise(py::object factor, py::object order_book_ids, py::object runscope) {
  return frame_of(exec_slicewise_table(factor, order_book_ids, runscope), order_book_ids, runscope);
}

void precompute(py::object factor, py::object order_book_ids, py::object runscope);

// A pinned node's values: a 1-D array, the inner table's column, or (bare) the
// inner block's entry for the context's `_blocks`.
py::object exec_fixed_value(py::object factor, py::object order_book_ids, py::object runscope) {
  py::object inner = factor.attr("factor");
  py::object ob = factor.attr("order_book_id");
  if (S->is_slicewise(inner).cast<bool>()) {
    Table t = exec_slicewise_table(inner, order_book_ids, runscope);
    if (t.bare()) {
      py::list codes(order_book_ids);
      if (codes.attr("count")(ob).cast<std::size_t>() == 1) return py::make_tuple(t.values, order_book_ids, ob);
    }
    return frame_of(t, order_book_ids, runscope)[ob];
  }
  // Cross-sectional and pinned nodes inside the pinned tree are evaluated over the
  // requested codes first, as for any tree.
  precompute(inner, order_book_ids, runscope);
  materialize(inner, runscope);
  py::object s = exec_expr(inner.attr("expr"), ob, runscope, true);
  py::object v = S->np.attr("full")(runscope.attr("ndays"), NAN);
  py::object mask = runscope.attr("get_mask_for")(ob);
  py::object indexes = S->np.attr("nonzero")(mask)[py::int_(0)];
  if (is_real(s)) {
    v[indexes] = s;
  } else {
    Py_ssize_t n = py::len(s);
    v[indexes[slice_from(py::int_(-n))]] = s;
  }
  return v;
}

py::object exec_fixed(py::object factor, py::object order_book_ids, py::object runscope) {
  py::object v = exec_fixed_value(factor, order_book_ids, runscope);
  return PyTuple_Check(v.ptr()) ? block_value(v, runscope) : v;
}

void precompute(py::object factor, py::object order_book_ids, py::object runscope) {
  py::set nodes(factor.attr("dependencies"));
  for (py::handle f : nodes) {
    py::object node = py::reinterpret_borrow<py::object>(f);
    if (is_instance(node, S->slicewise_factor)) {
      Table t = exec_slicewise_table(node, order_book_ids, runscope);
      if (t.bare()) blocks_of(runscope)[node] = py::make_tuple(t.values, order_book_ids, py::none());
      else runscope.attr("update")(node, t.frame);
    } else if (is_instance(node, S->fixed_factor)) {
      py::object v = exec_fixed_value(node, order_book_ids, runscope);
      if (PyTuple_Check(v.ptr())) blocks_of(runscope)[node] = v;
      else runscope.attr("update")(node, v);
    }
  }
}

py::object walk_python(py::object factor, py::object order_book_ids, py::object runscope, py::object result) {
  py::object expr = factor.attr("expr");
  py::object shift = factor.attr("shift");
  Py_ssize_t i = 0;
  for (py::handle ob_h : order_book_ids) {
    py::object ob = py::reinterpret_borrow<py::object>(ob_h);
    py::object mask = runscope.attr("get_mask_for")(ob);
    if (mask.attr("sum")() <= shift) {
      ++i;
      continue;
    }
    py::object s = exec_expr(expr, ob, runscope, false);
    py::object indexes = S->np.attr("nonzero")(mask)[py::int_(0)];
    if (is_real(s)) {
      result[py::make_tuple(indexes, i)] = s;
    } else {
      Py_ssize_t n = py::len(s);
      result[py::make_tuple(indexes[slice_from(py::int_(-n))], i)] = s;
    }
    ++i;
  }
  return result;
}

// A float64 table read in place when each of its columns is contiguous (a
// column-major table, or a run of rows of one), else as a column-major copy; sets
// `stride` to the elements from one column to the next (0: the row count).
py::array columns_in_place(py::object values, std::size_t& stride) {
  stride = 0;
  py::array a = py::array::ensure(values);
  if (a && a.ndim() == 2 && a.dtype().equal(py::dtype::of<double>()) && a.strides(0) == sizeof(double) &&
      a.strides(1) % sizeof(double) == 0 && (a.shape(1) <= 1 || a.strides(1) >= a.shape(0) * (py::ssize_t)sizeof(double))) {
    if (a.shape(1) > 1) stride = static_cast<std::size_t>(a.strides(1)) / sizeof(double);
    return a;
  }
  return tessivo_py::f64array::ensure(values);
}

// Each code's column in a table with `columns` (-1: none). The price tables of a
// context share one column index, and contexts over a range asked again share views
// of the tables' (`Index.is_` holds through views), so the positions for the last
// few column indexes are kept.
std::vector<std::int64_t> column_map(py::object columns, const py::list& codes) {
  py::list maps = S->column_maps;  // (columns, codes, positions), most recent last
  py::list seen = maps.attr("copy")();  // as it is now: lookups below may let other threads run
  for (std::size_t i = seen.size(); i-- > 0;) {
    py::tuple held = seen[i];
    if (py::object(held[0]).attr("is_")(columns).cast<bool>() && py::object(held[1]).equal(codes))
      return tessivo_py::to_int64_vector(held[2]);
  }
  py::object positions = columns.attr("get_indexer")(codes);
  maps.append(py::make_tuple(columns, py::list(codes), positions));
  while (maps.size() > 8) maps.attr("pop")(0);
  return tessivo_py::to_int64_vector(positions);
}

// Native walk. Returns false (having changed nothing observable) when the tree or
// the context cannot be run natively.
bool walk_native(py::object factor, py::object order_book_ids, py::object runscope, py::object result) {
  // Only our own context class: its lookups are known, so data can be read directly.
  if (!native_scope(runscope)) return false;

  ensure_registry();
  py::object shift_obj = tessivo_py::python_int(factor.attr("shift"));
  if (!PyLong_Check(shift_obj.ptr())) return false;
  long long top_shift = shift_obj.cast<long long>();
  if (top_shift < 0) return false;
  Compiler c;
  if (!c.compile(factor.attr("expr"))) return false;
  const k::Value& root = c.shapes.back();
  if (!k::is_array(root) && !k::as_scalar(root).is_number()) return false;
  if (!k::is_array(root) && k::as_scalar(root).kind == k::Scalar::Kind::Bool) return false;

  const std::size_t ndays = runscope.attr("ndays").cast<std::size_t>();
  std::vector<py::object> obs;
  for (py::handle ob : order_book_ids) obs.push_back(py::reinterpret_borrow<py::object>(ob));
  py::list ob_list;
  for (auto& ob : obs) ob_list.append(ob);

  // Valid days from the volume table, as get_mask_for computes them.
  py::dict context = runscope.attr("_context");
  py::object volume = context[runscope.attr("_volume_factor")];
  if (!volume.attr("columns").attr("is_unique").cast<bool>()) return false;
  std::size_t vol_stride = 0;
  py::array vol = columns_in_place(volume.attr("to_numpy")(py::arg("dtype") = "float64"), vol_stride);
  if (!vol || (std::size_t)vol.shape(0) != ndays) return false;
  std::vector<std::int64_t> vol_cols =
      column_map(volume.attr("columns"), ob_list);
  std::vector<std::vector<std::uint32_t>> valid;
  {
    py::gil_scoped_release release;
    valid = k::positive_positions(static_cast<const double*>(vol.data()), ndays, vol_cols, vol_stride);
  }
  bool any = false;
  for (auto& v : valid)
    if (v.size() > (std::size_t)top_shift) any = true;

  std::vector<k::LeafData> leaves(c.leaves.size());
  std::vector<py::object> keep;
  if (any) {
    py::object float64 = S->np.attr("dtype")("float64");
    py::dict blocks = blocks_of(runscope);
    for (std::size_t i = 0; i < c.leaves.size(); ++i) {
      py::object node = c.leaves[i];
      k::LeafData& ld = leaves[i];
      if (blocks.contains(node)) {
        // A cross-sectional or pinned node's bare block, over these codes.
        py::tuple entry = blocks[node];
        py::array values = entry[0];
        if (!values.dtype().equal(float64) || !py::list(entry[1]).equal(ob_list)) return false;
        tessivo_py::f64array a = tessivo_py::f64array::ensure(values);
        if (!a || (std::size_t)a.shape(0) != ndays) return false;
        keep.push_back(a);
        if (entry[2].is_none()) {
          ld.data = a.data();
          ld.column.resize(obs.size());
          for (std::size_t j = 0; j < obs.size(); ++j) ld.column[j] = static_cast<std::int64_t>(j);
        } else {
          py::list codes(entry[1]);
          ld.data = a.data() + codes.attr("index")(entry[2]).cast<std::size_t>() * ndays;
          ld.pinned = true;
        }
        continue;
      }
      py::object value = runscope.attr("_resolve")(node);
      if (is_instance(node, S->fixed_factor)) {
        py::object arr = S->np.attr("asarray")(value);
        py::object dt = arr.attr("dtype");
        if (!dt.equal(float64) || arr.attr("ndim").cast<int>() != 1 ||
            py::len(arr) != ndays)
          return false;
        tessivo_py::f64array a = tessivo_py::f64array::ensure(arr);
        keep.push_back(a);
        ld.data = a.data();
        ld.pinned = true;
        continue;
      }
      if (!is_instance(value, S->pd.attr("DataFrame"))) return false;
      if (!value.attr("columns").attr("is_unique").cast<bool>()) return false;
      if ((std::size_t)py::len(value) != ndays) return false;
      for (py::handle dt : value.attr("dtypes"))
        if (!py::reinterpret_borrow<py::object>(dt).equal(float64)) return false;
      py::array a = columns_in_place(value.attr("to_numpy")(), ld.col_stride);
      if (!a) return false;
      keep.push_back(a);
      ld.data = static_cast<const double*>(a.data());
      ld.column = column_map(value.attr("columns"), ob_list);
    }
  }

  tessivo_py::f64array out = tessivo_py::f64array::ensure(result);
  std::vector<k::StockError> errors;
  tessivo_py::run_interruptible([&] {
    k::run_plan(c.plan, leaves, valid, ndays, static_cast<std::size_t>(top_shift), out.mutable_data(), errors);
  });
  for (const auto& e : errors) {
    if (!e.set) continue;
    py::object builtins = py::module_::import("builtins");
    PyObject* type = PyObject_GetAttrString(builtins.ptr(), e.type.c_str());
    if (!type) {
      PyErr_Clear();
      type = PyExc_RuntimeError;
      Py_INCREF(type);
    }
    py::object t = py::reinterpret_steal<py::object>(type);
    tessivo_py::raise_object(t, e.message);
  }
  return true;
}

Table exec_table(py::object factor, py::object order_book_ids, py::object runscope) {
  if (is_instance(factor, S->slicewise_factor)) return exec_slicewise_table(factor, order_book_ids, runscope);
  precompute(factor, order_book_ids, runscope);
  // Column-major so that each stock's writes go to one contiguous column; the
  // native walk fills every column itself, in parallel.
  py::object result = tessivo_py::recycled_table<double>(runscope.attr("ndays").cast<py::ssize_t>(),
                                                         static_cast<py::ssize_t>(py::len(order_book_ids)), true);
  if (!walk_native(factor, order_book_ids, runscope, result)) {
    materialize(factor, runscope);
    result.attr("fill")(NAN);
    walk_python(factor, order_book_ids, runscope, result);
  }
  return Table{py::object(), py::reinterpret_borrow<py::array>(result)};
}

py::object exec_factor(py::object factor, py::object order_book_ids, py::object runscope) {
  return frame_of(exec_table(factor, order_book_ids, runscope), order_book_ids, runscope);
}

// --------------------------------------------------------------------------------

py::object to_timestamp(py::object value) { return S->pd.attr("Timestamp")(value); }

// `a OP b` as the interpreter evaluates it: a value that does not compare with a
// Timestamp raises TypeError instead of passing as NotImplemented.
bool compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// The latest date's volumes as the client gives them: (0,) with no stock listed to
// probe (taken as published), (1,) published, (2, previous trading date) not yet.
// Published means any listed stock has a volume that day: one suspended stock says
// nothing about the market.
py::tuple probe_latest(py::object date) {
  py::object stocks = ostrel().attr("all_instruments")("CS", py::arg("date") = date);
  if (stocks.is_none() || py::len(stocks) == 0) return py::make_tuple(0);
  py::object codes = stocks["order_book_id"].attr("tolist")();
  py::object probe = ostrel().attr("get_price")(codes, date, date, py::arg("fields") = "volume",
                                                py::arg("expect_df") = true);
  bool published = false;
  if (!probe.is_none() && py::len(probe) > 0) {
    py::object volume = probe["volume"];
    published = volume.attr("gt")(0).attr("any")().cast<bool>();
  }
  if (!published) return py::make_tuple(2, to_timestamp(ostrel().attr("get_previous_trading_date")(date)));
  return py::make_tuple(1);
}

py::object ensure_end_date(py::object end_date) {
  py::object date = to_timestamp(ostrel().attr("get_latest_trading_date")());
  if (!compare(end_date, date, Py_GE)) return end_date;
  py::object warn = py::module_::import("warnings").attr("warn");
  // What the client says of the latest date's volumes: asked once per market and
  // date (the market never changes), again for another market or client function.
  py::object market = ostrel().attr("get_market")();
  py::object key = py::make_tuple(date, ostrel().attr("all_instruments"), ostrel().attr("get_price"),
                                  ostrel().attr("get_previous_trading_date"));
  py::object held = S->probe_market.is_none() ? py::none() : S->probe_market();
  py::tuple probe;
  if (held.is(market) && key.equal(S->probe_key)) {
    probe = S->probe_value;
  } else {
    probe = probe_latest(date);
    S->probe_value = probe;
    S->probe_market = py::module_::import("weakref").attr("ref")(market);
    S->probe_key = key;
  }
  if (probe[0].cast<int>() == 2) {
    py::object prev_date = probe[1];
    warn(py::str("volumes at {} is not available currently! fallback to date: {}!").format(end_date, prev_date));
    return prev_date;
  }
  if (compare(end_date, date, Py_GT))
    warn(py::str("volumes after {} is not available currently! fallback to date: {}!").format(date, date));
  return date;
}

// Cross-sectional and pinned nodes are evaluated each inside the evaluation of the
// tree above it, a few native frames per level: their nesting is bounded so that
// a deep one is refused before any data is asked for, not by a stack overflow
// (about 2 KiB of stack per level: 500 levels fit a 1 MiB thread stack).
constexpr std::size_t kNestingLimit = 500;

// How many levels of cross-sectional and pinned nodes `factor` nests (counted up to
// `stop` + 1).
std::size_t nesting_depth(py::handle factor, std::size_t stop) {
  std::vector<py::object> level{py::reinterpret_borrow<py::object>(factor)};
  std::size_t depth = 0;
  while (depth <= stop) {
    std::vector<py::object> next, held;  // held: alive while their addresses are in `seen`
    std::unordered_set<PyObject*> seen, trees;
    auto add = [&](py::object tree) {
      if (trees.insert(tree.ptr()).second) next.push_back(std::move(tree));
    };
    for (const py::object& tree : level) {
      for (py::handle d : tree.attr("dependencies")) {
        if (!seen.insert(d.ptr()).second) continue;
        held.push_back(py::reinterpret_borrow<py::object>(d));
        if (is_instance(d, S->slicewise_factor)) {
          for (py::handle sub : d.attr("sub_factors")) add(py::reinterpret_borrow<py::object>(sub));
        } else if (is_instance(d, S->fixed_factor)) {
          add(d.attr("factor"));
        }
      }
    }
    if (next.empty()) break;
    ++depth;
    level = std::move(next);
  }
  return depth;
}

std::string shown_with_type(py::handle value) {
  return py::str("{!r} ({})").format(value, py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

py::list codes_list(py::object order_book_ids) {
  if (PyUnicode_Check(order_book_ids.ptr()) || PyBytes_Check(order_book_ids.ptr()))
    throw py::value_error(
        py::str("order_book_ids should be a list of codes, got the single string {!r}").format(order_book_ids));
  if (!PyList_Check(order_book_ids.ptr())) {
    PyObject* it = PyObject_GetIter(order_book_ids.ptr());
    if (!it) {
      PyErr_Clear();
      throw py::type_error("execute_factor: order_book_ids should be a list of code strings such as "
                           "['000001.XSHE'], got " + shown_with_type(order_book_ids));
    }
    Py_DECREF(it);
  }
  py::list codes(order_book_ids);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codes.ptr()); ++i) {
    py::handle code = PyList_GET_ITEM(codes.ptr(), i);
    if (!PyUnicode_Check(code.ptr()))
      throw py::type_error(py::str("execute_factor: order_book_ids should hold code strings such as '000001.XSHE', "
                                   "got {!r} ({}) at position {}")
                               .format(code, py::type::handle_of(code).attr("__name__"), i));
  }
  return codes;
}

// Codes the client does not know keep their column, all NaN; one warning names them.
void warn_unknown_codes(const py::list& codes) {
  if (py::len(codes) == 0) return;
  py::object instruments = ostrel().attr("all_instruments")();
  py::set known = instruments.is_none() ? py::set() : py::set(instruments["order_book_id"]);
  py::list unknown;
  py::set seen;
  for (py::handle code : codes) {
    if (known.contains(code) || seen.contains(code)) continue;
    seen.add(code);
    unknown.append(code);
  }
  const Py_ssize_t n = py::len(unknown);
  if (n == 0) return;
  std::string text = "execute_factor: " + std::to_string(n) + (n == 1 ? " code is" : " codes are") +
                     " unknown to the market-data client, their columns are NaN: " + tessivo_py::first_shown(unknown);
  py::module_::import("warnings").attr("warn")(text);
}

// The universe goes to the client as an index code: None, "all" or a code text.
void check_universe(py::handle universe) {
  if (universe.is_none() || PyUnicode_Check(universe.ptr())) return;
  throw py::type_error("execute_factor: universe should be None, 'all' or an index code such as '000300.XSHG', "
                       "got " + shown_with_type(universe));
}

// The context class is constructed and then asked through these operations.
void check_runscope_class(py::handle cls) {
  if (cls.is_none()) return;
  static const char* const operations[] = {"update", "get_mask_for", "get_factor_value"};
  std::string lacking;
  if (PyType_Check(cls.ptr())) {
    for (const char* name : operations) {
      PyObject* op = PyObject_GetAttrString(cls.ptr(), name);
      if (!op) PyErr_Clear();
      if (!op || !PyCallable_Check(op)) lacking += std::string(lacking.empty() ? "" : ", ") + name;
      Py_XDECREF(op);
    }
    if (lacking.empty()) return;
  }
  std::string text = "execute_factor: runscope_class should be None or an execution-context class such as "
                     "ThreadingRunscope, got " + shown_with_type(cls);
  if (!lacking.empty()) text += ", which lacks " + lacking;
  throw py::type_error(text);
}

// A field leaf's name goes to the client verbatim as a field name: only text is one.
void check_field_name(py::handle leaf) {
  if (!is_instance(leaf, S->factor_leaf)) return;
  py::object name = leaf.attr("name");
  if (PyUnicode_Check(name.ptr())) return;
  throw py::type_error("execute_factor: a field leaf's name should be a field name such as 'close', got " +
                       py::repr(leaf).cast<std::string>() + " with the name " + shown_with_type(name));
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date, py::object end_date,
                          py::object universe, py::object runscope_class) {
  if (!is_instance(factor, S->abstract_factor))
    throw py::type_error(tessivo_py::not_a_factor("execute_factor", factor));
  py::list codes = codes_list(order_book_ids);
  check_universe(universe);
  check_runscope_class(runscope_class);
  py::object start_ts = tessivo_py::calendar_day(start_date, "execute_factor", "start_date");
  py::object end_ts = tessivo_py::calendar_day(end_date, "execute_factor", "end_date");
  if (start_ts.attr("__gt__")(end_ts).cast<bool>())
    throw py::value_error(py::str("start_date {} is after end_date {}").format(start_date, end_date));
  if (nesting_depth(factor, kNestingLimit) > kNestingLimit)
    tessivo_py::raise("InvalidArgument", "execute_factor: the factor nests cross-sectional and pinned nodes more than " +
                                             std::to_string(kNestingLimit) + " levels deep; at most " +
                                             std::to_string(kNestingLimit) + " levels are evaluated");
  warn_unknown_codes(codes);

  if (is_instance(factor, S->factor_leaf) &&
      PySequence_Contains(S->pricing.ptr(), factor.ptr()) == 0) {
    check_field_name(factor);
    py::object name = factor.attr("name");
    py::object df = ostrel().attr("get_factor")(codes, name, start_date, end_date, py::arg("universe") = universe,
                                                py::arg("expect_df") = true);
    if (df.is_none()) {
      tessivo_py::raise("TessivoDataUnavailable",
                        py::str("factor {}@{} not available").format(name, end_ts.attr("strftime")("%Y-%m-%d")));
    }
    py::object wide = tessivo_py::long_to_wide(df[name], py::none(), 0.0);
    wide = wide.attr("reindex")(py::arg("columns") = codes);
    wide.attr("columns").attr("name") = py::none();
    py::object mask = S->universe_mask_fn(codes, start_date, end_date, universe);
    if (mask.is_none()) return wide;
    return wide.attr("where")(mask);
  }

  py::object leaves = S->get_leaves(factor);
  for (py::handle leaf : leaves) check_field_name(leaf);
  py::object shift = tessivo_py::python_int(factor.attr("shift"));
  py::object leaf_start = start_ts;
  // DYNAVG's recursion depends on its whole history: its warm-up applies even at
  // look-back 0, so that a value does not depend on the requested start date.
  bool dyn = S->use_dynavg(factor).cast<bool>();
  if (shift.attr("__gt__")(0).cast<bool>() || dyn) {
    shift = tessivo_py::python_int(factor.attr("shift"));
    py::object n = py::int_(0) - shift - py::int_(dyn ? 252 : 126);
    leaf_start = ostrel().attr("trading_date_offset")(start_ts, n);
  }
  py::object end = ensure_end_date(end_ts);
  if (runscope_class.is_none()) runscope_class = S->runscope_class;
  py::object fixed = S->get_fixed_order_book_ids(factor, codes);
  py::object runscope = runscope_class(leaves, codes + fixed, leaf_start, end, py::arg("universe") = universe);
  py::object universe_mask = S->universe_mask_fn(codes, leaf_start, end, universe);
  runscope.attr("universe_mask") = universe_mask;
  py::object df = exec_factor(factor, codes, runscope);
  // A leaf that no lookup asked for (no stock had a valid day) still reports its error.
  if (is_instance(runscope, S->runscope_class)) runscope.attr("_settle")();
  if (!universe_mask.is_none()) df = df.attr("where")(universe_mask);
  py::object sl = py::reinterpret_steal<py::object>(PySlice_New(start_ts.ptr(), end.ptr(), Py_None));
  return df.attr("loc")[sl];
}

// Binds execute_factor's arguments as the interpreter binds a Python function's, with
// its messages: pybind11's own would print every argument (the whole code list).
py::object execute_factor_call(py::args args, py::kwargs kwargs) {
  static const char* const names[] = {"factor", "order_book_ids", "start_date", "end_date", "universe",
                                      "runscope_class"};
  constexpr std::size_t n_names = 6, n_required = 4;
  if (args.size() > n_names)
    throw py::type_error("execute_factor() takes from 4 to 6 positional arguments but " +
                         std::to_string(args.size()) + " were given");
  std::vector<py::object> bound(n_names);
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  for (auto [key, value] : kwargs) {
    std::string name = py::str(key);
    std::size_t i = 0;
    while (i < n_names && name != names[i]) ++i;
    if (i == n_names) throw py::type_error("execute_factor() got an unexpected keyword argument '" + name + "'");
    if (bound[i]) throw py::type_error("execute_factor() got multiple values for argument '" + name + "'");
    bound[i] = py::reinterpret_borrow<py::object>(value);
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n_required; ++i)
    if (!bound[i]) missing.push_back("'" + std::string(names[i]) + "'");
  if (!missing.empty()) {
    std::string list = missing.back();
    if (missing.size() > 1) {
      list = missing[missing.size() - 2] + " and " + list;
      for (std::size_t i = missing.size() - 2; i-- > 0;) list = missing[i] + ", " + list;
    }
    throw py::type_error("execute_factor() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() > 1 ? "s: " : ": ") + list);
  }
  for (std::size_t i = n_required; i < n_names; ++i)
    if (!bound[i]) bound[i] = py::none();
  return execute_factor(bound[0], bound[1], bound[2], bound[3], bound[4], bound[5]);
}

}  // namespace

PYBIND11_MODULE(runcore, m) {
  py::options options;
  options.disable_function_signatures();
  S = new State();
  S->mod = m;
  S->np = py::module_::import("numpy");
  m.attr("np") = S->np;
  S->pd = py::module_::import("pandas");
  m.attr("pd") = S->pd;
  py::module_ numbers = py::module_::import("numbers");
  m.attr("numbers") = numbers;
  S->numbers_real = numbers.attr("Real");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("ostrel") = py::module_::import("ostrel");
  S->leaf_factor = py::module_::import("tessivo.interface").attr("LeafFactor");
  S->abstract_factor = py::module_::import("tessivo.interface").attr("AbstractFactor");
  m.attr("LeafFactor") = S->leaf_factor;
  S->slicewise_factor = py::module_::import("tessivo.slicewise").attr("SlicewiseFactor");
  m.attr("SlicewiseFactor") = S->slicewise_factor;
  S->fixed_factor = py::module_::import("tessivo.fix").attr("FixedFactor");
  m.attr("FixedFactor") = S->fixed_factor;
  S->factor_leaf = py::module_::import("tessivo.leaf").attr("_Factor");
  m.attr("_Factor") = S->factor_leaf;
  py::module_ utils = py::module_::import("tessivo.utils");
  S->get_leaves = utils.attr("get_leaves");
  m.attr("get_leaves") = S->get_leaves;
  S->use_dynavg = utils.attr("use_dynavg");
  m.attr("use_dynavg") = S->use_dynavg;
  S->is_slicewise = utils.attr("is_slicewise");
  m.attr("is_slicewise") = S->is_slicewise;
  S->get_fixed_order_book_ids = utils.attr("get_fixed_order_book_ids");
  m.attr("get_fixed_order_book_ids") = S->get_fixed_order_book_ids;
  py::module_ rolling = py::module_::import("tessivo.rolling");
  S->window_call = rolling.attr("_WindowCall");
  S->combined_window_call = rolling.attr("_CombinedWindowCall");
  S->native_call = py::module_::import("tessivo.slicewise").attr("_native_call");
  S->column_maps = py::list();
  py::module_ runscope = py::module_::import("tessivo.engine_v2.runscope");
  S->pricing = runscope.attr("PRICING_FACTORS");
  m.attr("PRICING_FACTORS") = S->pricing;
  S->runscope_class = runscope.attr("ThreadingRunscope");
  m.attr("ThreadingRunscope") = S->runscope_class;
  S->universe_mask_fn = runscope.attr("get_universe_mask");
  m.attr("get_universe_mask") = S->universe_mask_fn;
  // Compiled per-stock plans; tests switch them off to compare with the Python walk.
  m.attr("_NATIVE_PLANS") = py::bool_(true);

  // Number of nodes of the native plan of an evaluable form, or None when it has none.
  m.def("_native_plan", [](py::object expr) -> py::object {
    ensure_registry();
    Compiler c;
    if (!c.compile(expr)) return py::none();
    return py::int_(c.plan.nodes.size());
  }, py::arg("expr"));
  m.def("ensure_end_date", &ensure_end_date, py::arg("end_date"));
  m.def("_exec_func", [](py::object func, py::args args, bool fixed) { return exec_func(func, args, fixed); },
        py::arg("func"), py::kw_only(), py::arg("fixed") = false);
  m.def("execute_factor", &execute_factor_call);
  m.def("_exec_factor", &exec_factor, py::arg("factor"), py::arg("order_book_ids"), py::arg("runscope"));
  m.def("_exec_expr", &exec_expr, py::arg("expr"), py::arg("order_book_id"), py::arg("runscope"),
        py::arg("fixed") = false);
  m.def("_exec_slicewise", &exec_slicewise, py::arg("factor"), py::arg("order_book_ids"), py::arg("runscope"));
  m.def("_exec_fixed", &exec_fixed, py::arg("factor"), py::arg("order_book_ids"), py::arg("runscope"));

  tessivo_py::text_signatures(m, {
      {"ensure_end_date", "(end_date)"},
      {"execute_factor", "(factor, order_book_ids, start_date, end_date, universe=None, runscope_class=None)",
       R"(Evaluate a factor into a table of trading dates by stocks.

Returns one row per trading date from start_date to end_date (ascending; an end date after
the latest published volumes moves back to it with a warning) and one float column per code
of order_book_ids, in their order: a code given twice gives two identical columns, and codes
the market-data client does not know give columns of NaN, named in one warning. Codes are
strings; anything else is refused. A date stands for its calendar day: a time of day is
dropped and a timezone-aware value is the day it falls on in Asia/Shanghai. Each stock is evaluated on its own traded days (positive volume): windows
and lags count those days, suspended days are skipped, and the stock's values are written on
its last traded days. Prices are post-adjusted. Look-back data before start_date is loaded
automatically. With universe an index code, cells of stocks outside the index on a date are
NaN; None or "all" masks nothing. runscope_class replaces the default execution context.)"},
  });
}
