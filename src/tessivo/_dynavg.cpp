// Compiled kernels of the dynamic moving average. They read float64 buffers of
// any stride, read-only ones included (pandas copy-on-write and window views are
// read-only; the kernels never write to their inputs).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <cstring>
#include <string>

#include "tessivo/kernels/dynavg.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;

namespace {

// A one-dimensional native-order float64 buffer, released on destruction.
class Series {
 public:
  // Takes a strided, format-described view of `obj`. It raises TypeError when `obj` is None or
  // exposes no buffer, and ValueError when the view is not one-dimensional float64 in host byte
  // order.
  Series(const char* func, const char* arg, py::handle obj) {
    if (obj.is_none() || PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      // A failed PyObject_GetBuffer leaves a Python error set; clearing it lets the TypeError
      // below be the only one raised.
      PyErr_Clear();
      throw py::type_error(std::string(func) + "() argument '" + arg +
                           "' must be a one-dimensional float64 buffer, not " +
                           std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    // Set only once the view is acquired, so the destructor releases a view that was actually
    // taken.
    held_ = true;
    if (view_.ndim != 1) {
      fail(func, arg, "must be one-dimensional, got " + std::to_string(view_.ndim) + " dimensions");
    }
    // A buffer that reports no format holds unsigned bytes under the buffer protocol, so it is
    // refused below.
    const char* f = view_.format ? view_.format : "B";
    bool native = std::strcmp(f, "d") == 0 || std::strcmp(f, "@d") == 0 || std::strcmp(f, "=d") == 0;
    // Explicit byte order counts only when it matches the host: on a little-endian host '<d'
    // passes and '>d' fails.
    if constexpr (std::endian::native == std::endian::little) native = native || std::strcmp(f, "<d") == 0;
    else native = native || std::strcmp(f, ">d") == 0 || std::strcmp(f, "!d") == 0;
    if (!native || view_.itemsize != 8) {
      fail(func, arg, std::string("must hold native-order float64 values, got format '") + f + "'");
    }
  }
  ~Series() {
    if (held_) PyBuffer_Release(&view_);
  }
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  const void* data() const { return view_.buf; }
  // In bytes, and possibly negative for a reversed view. Without strides the buffer is
  // C-contiguous, so consecutive items are one itemsize apart.
  std::ptrdiff_t stride() const { return view_.strides ? view_.strides[0] : view_.itemsize; }
  std::size_t size() const { return static_cast<std::size_t>(view_.shape[0]); }

 private:
  [[noreturn]] void fail(const char* func, const char* arg, const std::string& what) {
    throw py::value_error(std::string(func) + "() argument '" + arg + "' " + what);
  }
  Py_buffer view_{};
  bool held_ = false;
};

// The result has one value per input element, so an empty input gives an empty array. Alpha may be
// any object with a float conversion.
py::array_t<double> dynavg(py::object s, py::object alpha) {
  Series x("dynavg", "s", s);
  double a = PyFloat_AsDouble(alpha.ptr());
  // -1.0 is also a legitimate alpha, so only a pending error marks a failed conversion.
  if (a == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  py::array_t<double> out(static_cast<py::ssize_t>(x.size()));
  double* o = out.mutable_data();
  {
    // The Series views and the output array stay alive in locals, so the loop needs no Python
    // objects and other threads may run.
    py::gil_scoped_release release;
    tessivo::kernels::dynavg(x.data(), x.stride(), x.size(), a, o);
  }
  return out;
}

py::array_t<double> dynavg_array(py::object s, py::object alpha) {
  Series x("dynavg_array", "s", s);
  Series a("dynavg_array", "alpha", alpha);
  // Each element needs its own alpha; unequal lengths raise a bare AssertionError.
  if (x.size() != a.size()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  py::array_t<double> out(static_cast<py::ssize_t>(x.size()));
  double* o = out.mutable_data();
  {
    py::gil_scoped_release release;
    tessivo::kernels::dynavg_array(x.data(), x.stride(), a.data(), a.stride(), x.size(), o);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_dynavg, m) {
  py::options options;
  // Each docstring starts with its own call line; the introspectable signatures are set at the end
  // of the module.
  options.disable_function_signatures();
  m.attr("np") = py::module_::import("numpy");
  m.def("dynavg", &dynavg, py::arg("s"), py::arg("alpha"),
        "dynavg(s, alpha)\n\n"
        "动态移动平均: Y[0] = X[0], Y[i] = X[i] * alpha + Y[i-1] * (1 - alpha)\n\n"
        "Parameters\n----------\ns: 一维float64数组\nalpha: float\n\n"
        "Returns\n-------\nnumpy.ndarray (float64)");
  m.def("dynavg_array", &dynavg_array, py::arg("s"), py::arg("alpha"),
        "dynavg_array(s, alpha)\n\n"
        "动态移动平均: Y[0] = X[0], Y[i] = X[i] * alpha[i] + Y[i-1] * (1 - alpha[i])\n\n"
        "Parameters\n----------\ns: 一维float64数组\nalpha: 一维float64数组, 长度与s相同\n\n"
        "Returns\n-------\nnumpy.ndarray (float64)");

  tessivo_py::text_signatures(m, {
      {"dynavg", "(s, alpha)"},
      {"dynavg_array", "(s, alpha)"},
  });
}
