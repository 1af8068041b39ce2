// Python signatures for the functions and classes a module makes in C++.
//
// inspect.signature() and help() read a builtin function's signature from the first line of its
// docstring in the form "name(params)\n--\n\n" (__doc__ then leaves that header out, so docstrings stay
// as written), and a class's from its __text_signature__, which CPython takes from the type's C-level
// doc; for classes made at run time that is separate from __doc__, which stays as written too.
//
// Functions made by pybind11 are bound to a function record, which help() shows as
// "method of pybind11_... instance". They are rebound to their module instead: the object keeps its
// identity (kernel lookups and aliases stay valid) and forwards every call to a twin still bound to
// the record. Each rebound function gets its own C entry point, so functions of one module never
// compare or hash equal.
//
// Every module lists its public callables once, at the end of its initialisation:
//   tessivo_py::text_signatures(m, {
//       {"MA", "(factor, window)"},
//       {"Winzorization", "(method='mad')"},            // class: its own __init__ gets (self, method='mad')
//       {"Winzorization.process", "(self, factor_data)"},
//   });
// Functions and methods of the module that the list leaves out are rebound too, without a signature.
//
// A call whose arguments do not fit a listed signature fails with the interpreter's own message
// ("f() got an unexpected keyword argument 'x'", "... missing 1 required positional argument ..."):
// when pybind11 refuses the arguments, they are bound once more to a Python function of the same
// signature, whose error replaces pybind11's list of accepted argument types (kept as its suppressed
// __context__).
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessivo_py {

namespace py = pybind11;

struct TextSignature {
  const char* target;  // "name" in the module, or "Class.name"
  const char* params;  // "(a, b=1, *args, **kwargs)"; defaults must be plain ASCII literals
  const char* doc = nullptr;  // docstring for a callable that has none of its own
};

namespace detail_sig {

constexpr int kSlots = 1024;

// Call targets of the rebound functions of this module (modules link with hidden visibility, so every
// module has its own table).
inline PyObject* twins[kSlots];
inline int used = 0;

// Per slot: the signature a call is bound against when pybind11 refuses its arguments (empty: none
// listed), and the Python function made from it on first need.
struct Binding {
  std::string name, qualname, params;
  PyObject* stub = nullptr;
};
inline Binding bindings[kSlots];

// A Python function `def name(params): pass` named `qualname`, for the interpreter's binding messages.
inline PyObject* binding_stub(Binding& b) {
  if (b.stub) return b.stub;
  py::dict ns;
  py::module_::import("builtins").attr("exec")(py::str("def " + b.name + b.params + ": pass"), ns);
  py::object fn = ns[py::str(b.name)];
  fn.attr("__qualname__") = py::str(b.qualname);
  b.stub = fn.release().ptr();
  return b.stub;
}

// After a failed call: when pybind11 refused the arguments and the signature refuses them too, the
// signature's TypeError replaces pybind11's. `call` binds the arguments to the stub.
template <typename Call>
void explain_refusal(int slot, Call&& call) {
  Binding& b = bindings[slot];
  if (b.params.empty() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  const char* c = text ? PyUnicode_AsUTF8(text) : nullptr;
  const bool refused = c && std::strstr(c, "incompatible function arguments");
  Py_XDECREF(text);
  PyErr_Clear();
  if (refused) {
    PyObject* r = nullptr;
    try {
      r = call(binding_stub(b));
    } catch (py::error_already_set& e) {
      e.restore();
    } catch (...) {
    }
    if (r == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
      // The signature's own error stands; pybind11's stays reachable as its (hidden) context.
      PyObject *t2, *v2, *tb2;
      PyErr_Fetch(&t2, &v2, &tb2);
      PyErr_NormalizeException(&t2, &v2, &tb2);
      PyErr_NormalizeException(&type, &value, &trace);
      if (v2 && value) {
        if (trace) PyException_SetTraceback(value, trace);
        PyException_SetContext(v2, value);  // steals value
        value = nullptr;
        PyObject_SetAttrString(v2, "__suppress_context__", Py_True);
      }
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      PyErr_Restore(t2, v2, tb2);
      return;
    }
    Py_XDECREF(r);
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

// A call a function may answer before its twin is asked (see tessivo_py::shortcut).
using Shortcut = PyObject* (*)(void* data, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
inline Shortcut shortcuts[kSlots];
inline void* shortcut_data[kSlots];

// Entry points in the calling convention of the original (the object's vectorcall slot was set for it).
template <int I>
PyObject* forward_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (Shortcut s = shortcuts[I]) {
    if (PyObject* r = s(shortcut_data[I], args, nargs, kwnames)) return r;
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject* r = PyObject_Vectorcall(twins[I], args, static_cast<size_t>(nargs), kwnames);
  if (!r)
    explain_refusal(I, [&](PyObject* stub) {
      return PyObject_Vectorcall(stub, args, static_cast<size_t>(nargs), kwnames);
    });
  return r;
}

template <int I>
PyObject* forward_tuple(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* r = PyObject_Call(twins[I], args, kwargs);
  if (!r) explain_refusal(I, [&](PyObject* stub) { return PyObject_Call(stub, args, kwargs); });
  return r;
}

using Entry = void (*)();

template <int... I>
const Entry fast_entries[] = {reinterpret_cast<Entry>(&forward_fast<I>)...};

template <int... I>
const Entry tuple_entries[] = {reinterpret_cast<Entry>(&forward_tuple<I>)...};

template <std::size_t... I>
const Entry* make_entries(bool fast, std::index_sequence<I...>) {
  return fast ? fast_entries<static_cast<int>(I)...> : tuple_entries<static_cast<int>(I)...>;
}

inline Entry entry(bool fast, int slot) { return make_entries(fast, std::make_index_sequence<kSlots>())[slot]; }

inline char* copy(const std::string& s) {
  char* out = static_cast<char*>(PyObject_Malloc(s.size() + 1));
  if (!out) throw std::bad_alloc();
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

inline void fail(const std::string& what) { throw std::runtime_error("text_signatures: " + what); }

// Gives builtin `fn` the text signature `params` and binds it to `module`.
// Without `params`, only rebinds (docstring unchanged).
inline void set_function(PyObject* fn, const char* params, PyObject* module, const char* new_doc = nullptr,
                         const std::string& qualname = std::string()) {
  if (!PyCFunction_Check(fn)) fail("not a builtin function");
  auto* f = reinterpret_cast<PyCFunctionObject*>(fn);
  PyMethodDef* old = f->m_ml;
  const char* doc = old->ml_doc ? old->ml_doc : "";
  if (std::strstr(doc, ")\n--\n\n")) fail(std::string(old->ml_name) + " already has a signature");
  if (new_doc) {
    if (*doc) fail(std::string(old->ml_name) + " already has a docstring");
    doc = new_doc;
  }
  const bool rebind = f->m_self != nullptr && !PyModule_Check(f->m_self);
  if (!params && !rebind) return;
  // The method definition and its strings live as long as the process, like the module.
  auto* def = new PyMethodDef(*old);
  if (params) def->ml_doc = copy(std::string(old->ml_name) + params + "\n--\n\n" + doc);
  if (!rebind) {
    f->m_ml = def;
    return;
  }
  if (used == kSlots) fail("too many functions in one module");
  const int flags = old->ml_flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
  if (flags == (METH_FASTCALL | METH_KEYWORDS)) {
    def->ml_meth = reinterpret_cast<PyCFunction>(entry(true, used));
  } else if (flags == (METH_VARARGS | METH_KEYWORDS)) {
    def->ml_meth = reinterpret_cast<PyCFunction>(entry(false, used));
  } else {
    fail(std::string(old->ml_name) + " has an unsupported calling convention");
  }
  PyObject* twin = PyCFunction_NewEx(old, f->m_self, f->m_module);
  if (!twin) throw py::error_already_set();
  twins[used] = twin;
  if (params) bindings[used] = {old->ml_name, qualname.empty() ? old->ml_name : qualname, params};
  ++used;
  f->m_ml = def;
  PyObject* bound = f->m_self;
  Py_INCREF(module);
  f->m_self = module;
  Py_DECREF(bound);
}

// The function object inside a class attribute: instancemethod, staticmethod, classmethod or plain.
inline PyObject* function_of(PyObject* attr) {
  if (PyInstanceMethod_Check(attr)) return PyInstanceMethod_GET_FUNCTION(attr);
  if (PyObject_TypeCheck(attr, &PyStaticMethod_Type) || PyObject_TypeCheck(attr, &PyClassMethod_Type)) {
    PyObject* f = PyObject_GetAttrString(attr, "__func__");
    if (!f) throw py::error_already_set();
    Py_DECREF(f);  // still held by the descriptor
    return f;
  }
  return attr;
}

// A class's signature goes to its C-level doc (read by __text_signature__), and, when the class defines
// __init__ itself, to that __init__ with `self` in front.
inline void set_class(PyTypeObject* type, const char* params, PyObject* module, const char* new_doc = nullptr) {
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) fail(std::string(type->tp_name) + " is not a heap type");
  if (new_doc) {
    PyObject* current = PyDict_GetItemString(type->tp_dict, "__doc__");
    if (current && current != Py_None) fail(std::string(type->tp_name) + " already has a docstring");
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__doc__", py::str(new_doc).ptr()) < 0)
      throw py::error_already_set();
  }
  const char* dot = std::strrchr(type->tp_name, '.');
  std::string name = dot ? dot + 1 : type->tp_name;
  char* doc = copy(name + params + "\n--\n\n");
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = doc;
  PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");
  if (init && PyInstanceMethod_Check(init)) {
    std::string inner(params + 1);  // without "("
    std::string self_params = inner == ")" ? "(self)" : "(self, " + inner;
    set_function(PyInstanceMethod_GET_FUNCTION(init), self_params.c_str(), module, nullptr, name + ".__init__");
  }
}

// Rebinds the functions of module `m` and the methods of its classes that no signature named.
inline void rebind_rest(py::module_& m) {
  PyObject* name = PyModule_GetNameObject(m.ptr());
  if (!name) throw py::error_already_set();
  py::object module_name = py::reinterpret_steal<py::object>(name);
  auto ours = [&](PyObject* fn) {
    if (!PyCFunction_Check(fn)) return false;
    auto* f = reinterpret_cast<PyCFunctionObject*>(fn);
    if (!f->m_self || PyModule_Check(f->m_self) || !f->m_module || !PyUnicode_Check(f->m_module)) return false;
    return PyUnicode_Compare(f->m_module, module_name.ptr()) == 0;
  };
  auto visit = [&](PyObject* attr) {
    PyObject* fn = function_of(attr);
    if (ours(fn)) set_function(fn, nullptr, m.ptr());
  };
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  PyObject* dict = PyModule_GetDict(m.ptr());
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (PyType_Check(value)) {
      auto* type = reinterpret_cast<PyTypeObject*>(value);
      PyObject* owner = PyDict_GetItemString(type->tp_dict, "__module__");
      if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !owner || !PyUnicode_Check(owner) ||
          PyUnicode_Compare(owner, module_name.ptr()) != 0)
        continue;
      PyObject *k2, *v2;
      Py_ssize_t pos2 = 0;
      while (PyDict_Next(type->tp_dict, &pos2, &k2, &v2)) visit(v2);
    } else {
      visit(value);
    }
  }
}

}  // namespace detail_sig

// Lets `s` answer calls of the module's function `name` (rebound by text_signatures, in the fast
// calling convention) before pybind11's dispatch: `s` returns a new reference, or nullptr without
// an error to leave the call to the function as defined. For the everyday call of small kernels,
// where the dispatch costs as much as the work.
inline void shortcut(py::module_& m, const char* name, detail_sig::Shortcut s, void* data) {
  PyObject* fn = PyDict_GetItemString(PyModule_GetDict(m.ptr()), name);
  if (!fn || !PyCFunction_Check(fn)) detail_sig::fail(std::string(name) + " is not a function of the module");
  auto meth = reinterpret_cast<detail_sig::Entry>(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_meth);
  for (int i = 0; i < detail_sig::used; ++i) {
    if (detail_sig::entry(true, i) == meth) {
      detail_sig::shortcuts[i] = s;
      detail_sig::shortcut_data[i] = data;
      return;
    }
  }
  detail_sig::fail(std::string(name) + " is not rebound in the fast calling convention");
}

inline void text_signatures(py::module_& m, std::initializer_list<TextSignature> signatures) {
  for (const TextSignature& s : signatures) {
    std::string target = s.target;
    if (s.params[0] != '(') detail_sig::fail(target + ": parameters must be in parentheses");
    // CPython reads text signatures as ASCII: write other characters of defaults as \\u escapes.
    for (const char* c = s.params; *c; ++c)
      if (static_cast<unsigned char>(*c) > 127) detail_sig::fail(target + ": signature is not ASCII");
    py::object owner = m;
    std::string name = target;
    std::size_t dot = target.rfind('.');
    if (dot != std::string::npos) {
      owner = m.attr(target.substr(0, dot).c_str());
      name = target.substr(dot + 1);
    }
    PyObject* attr;
    if (PyType_Check(owner.ptr())) {
      attr = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict, name.c_str());
      if (!attr) detail_sig::fail(target + " is not defined by its class");
    } else {
      attr = PyDict_GetItemString(PyModule_GetDict(owner.ptr()), name.c_str());
      if (!attr) detail_sig::fail(target + " is not in the module");
    }
    if (PyType_Check(attr))
      detail_sig::set_class(reinterpret_cast<PyTypeObject*>(attr), s.params, m.ptr(), s.doc);
    else
      detail_sig::set_function(detail_sig::function_of(attr), s.params, m.ptr(), s.doc, target);
  }
  detail_sig::rebind_rest(m);
}

}  // namespace tessivo_py
