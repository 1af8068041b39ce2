// Large result tables on blocks of the process's block pool: when the array dies,
// its memory goes back to the pool for the next table of about its size.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "tessivo/kernels/blocks.hpp"

namespace tessivo_py {

namespace py = pybind11;

// An uninitialised rows x cols table, column-major or row-major, on recycled memory
// when large.
template <class T>
py::array recycled_table(py::ssize_t rows, py::ssize_t cols, bool column_major) {
  namespace tk = tessivo::kernels;
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  std::vector<py::ssize_t> shape{rows, cols};
  if (bytes < tk::block_min_bytes) {
    return column_major ? py::array(py::array_t<T, py::array::f_style>(shape))
                        : py::array(py::array_t<T, py::array::c_style>(shape));
  }
  void* data = tk::take_block(bytes);
  py::capsule owner(data, [](void* d) { tk::give_block(d); });
  const py::ssize_t item = static_cast<py::ssize_t>(sizeof(T));
  std::vector<py::ssize_t> strides = column_major ? std::vector<py::ssize_t>{item, item * rows}
                                                  : std::vector<py::ssize_t>{item * cols, item};
  return py::array(py::dtype::of<T>(), shape, strides, static_cast<T*>(data), owner);
}

}  // namespace tessivo_py
