// Plain Python classes whose methods are C++ functions.
//
// Node classes are ordinary heap types (instances of `type`, instance state in
// __dict__) rather than pybind11 class_ wrappers: Python subclasses then behave
// exactly like subclasses of a Python class (optional super().__init__(),
// overridable properties, super().shift, pickling of attributes), and a class may
// derive from classes made in other extension modules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace tessivo_py {

namespace py = pybind11;

class ClassBuilder {
 public:
  // Creates class `name` in module `m` with the given bases (empty: object).
  ClassBuilder(py::module_& m, const char* name, py::tuple bases = py::tuple(),
               const char* doc = nullptr) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    cls_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        py::str(name), bases, ns);
    m.attr(name) = cls_;
  }

  // Instance method; the C++ callable takes the instance as its first argument.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls_), extra...);
    py::setattr(cls_, name, cf);
    return *this;
  }

  // __init__: pybind11 treats any function named __init__ as a constructor of its
  // own instances, so the C++ callable is wrapped by a plain C function that
  // forwards to it. Name every parameter, the instance included:
  //   .def_init([](py::object self, py::object v) {...}, py::arg("self"), py::arg("value"))
  template <typename F, typename... Extra>
  ClassBuilder& def_init(F&& f, const Extra&... extra) {
    std::string qualname = py::str(cls_.attr("__qualname__"));
    py::cpp_function inner(std::forward<F>(f), py::name(qualname.c_str()), extra...);
    static PyMethodDef def = {"__init__", reinterpret_cast<PyCFunction>(forward_call),
                              METH_VARARGS | METH_KEYWORDS, nullptr};
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&def, inner.ptr()));
    if (!fn) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls_, "__init__", method);
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls_, name, py::staticmethod(cf));
    return *this;
  }

  // Read-only property; the getter takes the instance.
  template <typename F>
  ClassBuilder& def_property(const char* name, F&& getter, const char* doc = nullptr) {
    py::cpp_function fget(std::forward<F>(getter), py::name(name));
    py::object property = py::module_::import("builtins").attr("property");
    py::object pydoc = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::setattr(cls_, name, property(fget, py::none(), py::none(), pydoc));
    return *this;
  }

  // Class attribute.
  ClassBuilder& attr(const char* name, py::object value) {
    py::setattr(cls_, name, std::move(value));
    return *this;
  }

  // Binds `name` to the very object stored under `existing` in the class dict.
  ClassBuilder& alias(const char* name, const char* existing) {
    py::object obj = cls_.attr("__dict__")[existing];
    py::setattr(cls_, name, obj);
    return *this;
  }

  const py::object& cls() const { return cls_; }

 private:
  static PyObject* forward_call(PyObject* inner, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(inner, args, kwargs);
  }
  py::object cls_;
};

// True when `obj` is an instance of class `cls` (subclasses included).
inline bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// assert-like precondition that holds even in optimised interpreters.
inline void require(bool cond, const char* message = nullptr) {
  if (!cond) {
    if (message) {
      PyErr_SetString(PyExc_AssertionError, message);
    } else {
      PyErr_SetNone(PyExc_AssertionError);
    }
    throw py::error_already_set();
  }
}

}  // namespace tessivo_py
