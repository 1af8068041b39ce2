// Arrays in the other byte order (e.g. '>f8' read from a file written on another
// machine). Kernels read native-order memory only, so bindings pass such arrays
// through `native_order` first: one converted copy, same values and kind.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>

namespace tessivo_py {

namespace py = pybind11;

// True when the dtype's items are stored in the machine's byte order.
inline bool is_native(const py::dtype& dt) {
  const char order = dt.byteorder();
  if constexpr (std::endian::native == std::endian::little) return order != '>';
  else return order != '<';
}

// `obj` itself unless it is a numpy array in the other byte order; then a copy in
// native order (same dtype otherwise).
inline py::object native_order(py::handle obj) {
  if (py::isinstance<py::array>(obj)) {
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (!is_native(a.dtype())) return a.attr("astype")(a.dtype().attr("newbyteorder")("="));
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// `df` itself unless some of its columns hold numpy values in the other byte order;
// then a copy with those columns converted to native order.
inline py::object native_table(py::object df) {
  py::dict change;
  py::object columns = df.attr("columns");
  py::list dtypes = df.attr("dtypes").attr("tolist")();
  for (py::size_t i = 0; i < dtypes.size(); ++i) {
    py::handle dt = dtypes[i];
    if (py::isinstance<py::dtype>(dt) && !is_native(py::reinterpret_borrow<py::dtype>(dt)))
      change[columns[py::int_(i)]] = dt.attr("newbyteorder")("=");
  }
  return change.empty() ? df : df.attr("astype")(change);
}

}  // namespace tessivo_py
