// The process's thread budget: the threads the native loops use (one pool shared
// by every module) and, through the client's own setting, its fetch threads.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>

#include "tessivo/kernels/parallel.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;

namespace {

py::int_ get_num_threads() { return py::int_(tessivo::kernels::parallel_threads()); }

void set_num_threads(py::handle n) {
  if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
    throw py::type_error("set_num_threads() argument 'n' must be an integer, not " +
                         std::string(py::str(py::type::handle_of(n).attr("__name__"))));
  py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(n.ptr()));
  if (!value) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow < 0 || (!overflow && v < 1))
    throw py::value_error("set_num_threads(): n must be at least 1, got " + std::string(py::str(value)));
  if (overflow > 0)
    throw py::value_error("set_num_threads(): n is too large: " + std::string(py::str(value)));
  {
    py::gil_scoped_release nogil;  // waits for surplus workers to finish their chunk
    tessivo::kernels::set_parallel_threads(static_cast<std::size_t>(v));
  }
  py::module_::import("ostrel").attr("set_num_threads")(value);
}

}  // namespace

PYBIND11_MODULE(_threads, m) {
  py::options options;
  options.disable_function_signatures();
  m.def("get_num_threads", &get_num_threads,
        "The thread budget: how many threads a native loop uses, the calling thread included.\n\n"
        "Set by the environment variable TESSIVO_NUM_THREADS (a positive integer) before the\n"
        "first loop, else the number of CPUs the process may run on; changed by set_num_threads.");
  m.def("set_num_threads", &set_num_threads, py::arg("n"),
        "Sets the thread budget of the process to n (at least 1).\n\n"
        "Native loops use at most n threads, the calling thread included, from one pool shared by\n"
        "every module; workers beyond n - 1 stop once their current chunk is done. The market-data\n"
        "client's fetch threads are limited to the same budget (ostrel.set_num_threads).");

  // A setting that cannot be read is not silently replaced by the default.
  if (const char* v = std::getenv("TESSIVO_NUM_THREADS"); v && *v && !tessivo::kernels::parse_thread_count(v)) {
    std::string msg = std::string("TESSIVO_NUM_THREADS=") + std::string(py::repr(py::str(v))) +
                      " is not a positive integer: it is ignored, and the thread budget is " +
                      std::to_string(tessivo::kernels::parallel_threads()) + " (the CPUs this process may run on)";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
  }

  // The import guard of tessivo_py/imports.hpp: a fork waits for an import made
  // under it to finish, so the child never holds a half-made module. Reentrant: an
  // import under the guard may itself fork.
  py::object guard = py::module_::import("threading").attr("RLock")();
  m.attr("_import_guard") = guard;
  py::module_::import("os").attr("register_at_fork")(py::arg("before") = guard.attr("acquire"),
                                                     py::arg("after_in_parent") = guard.attr("release"),
                                                     py::arg("after_in_child") = guard.attr("release"));
  // The page lock of tessivo_py/charts.hpp, held by a fork in the same way. Registered
  // after the guard so that a fork takes it first ("before" handlers run in reverse
  // order), the order a page sequence takes them in (bokeh is imported within one).
  py::object pages = py::module_::import("threading").attr("RLock")();
  m.attr("_page_lock") = pages;
  py::module_::import("os").attr("register_at_fork")(py::arg("before") = pages.attr("acquire"),
                                                     py::arg("after_in_parent") = pages.attr("release"),
                                                     py::arg("after_in_child") = pages.attr("release"));

  tessivo_py::text_signatures(m, {
      {"get_num_threads", "()"},
      {"set_num_threads", "(n)"},
  });
}
