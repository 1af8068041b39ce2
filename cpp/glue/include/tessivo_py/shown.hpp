// Lists of values named in warnings, cut short so that a table of thousands of
// unknown codes gives a readable line.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tessivo_py {

namespace py = pybind11;

// The reprs of `items`, comma-separated: the first `shown` of them, and
// " (the first N shown)" after them when there are more.
inline std::string first_shown(const py::list& items, Py_ssize_t shown = 10) {
  const Py_ssize_t n = py::len(items);
  std::string text;
  for (Py_ssize_t i = 0; i < n && i < shown; ++i)
    text += (i ? ", " : "") + py::repr(items[static_cast<std::size_t>(i)]).cast<std::string>();
  if (n > shown) text += " (the first " + std::to_string(shown) + " shown)";
  return text;
}

}  // namespace tessivo_py
