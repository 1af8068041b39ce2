// Panel residual kernel: per-date least-squares residuals (no intercept) of a
// dates-by-stocks panel on a dates-by-stocks-by-regressors stack of exposures.
// Native float64 arrays are read in place and fitted in the kernel library,
// parallel over dates with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "tessivo/kernels/preprocess.hpp"
#include "tessivo_py/byteorder.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
namespace pre = tessivo::kernels::pre;

namespace {

// Set once at module import and never freed, so every call to calc_residuals reaches numpy through
// it.
py::module_* np = nullptr;

// True only for a numpy array whose dtype equals float64; Python sequences and other dtypes fail
// here.
bool native_float64(py::handle a) {
  return py::isinstance<py::array>(a) &&
         py::reinterpret_borrow<py::array>(a).dtype().equal(py::dtype::of<double>());
}

std::string dtype_name(py::handle a) { return py::str(a.attr("dtype")).cast<std::string>(); }

py::object calc_residuals(py::object endog, py::object exog) {
  endog = tessivo_py::native_order(endog);
  exog = tessivo_py::native_order(exog);
  // The shape is read before any validation, so n_obj and m_obj come from the caller's object, not
  // from a converted array.
  py::object shape = endog.attr("shape");
  py::object n_obj = shape[py::int_(0)];
  py::object m_obj = shape[py::int_(1)];

  bool direct = false;
  if (native_float64(endog) && native_float64(exog)) {
    py::array e = py::reinterpret_borrow<py::array>(endog), x = py::reinterpret_borrow<py::array>(exog);
    // The fast path needs a 2-D endog and a 3-D exog whose first two axes match, e.g. endog (250,
    // 3000) with exog (250, 3000, 5).
    direct = e.ndim() == 2 && x.ndim() == 3 && x.shape(0) == e.shape(0) && x.shape(1) == e.shape(1);
  }
  if (!direct) {
    // Let numpy report what is wrong with the shapes (and refuse object arrays)
    // exactly as building the usable-cell mask over the whole panel does.
    py::object mask = np->attr("invert")(np->attr("bitwise_or")(
        np->attr("isnan")(endog), np->attr("isnan")(exog).attr("any")(py::arg("axis") = 2)));
    // For a 3-D exog, any(axis=2) leaves two axes, so a mismatch shows up as a broadcast error or
    // a mask of another rank.
    const int dims = mask.attr("ndim").cast<int>();
    if (dims != 2)
      throw py::value_error("calc_residuals: the usable-cell mask must be two-dimensional, got " +
                            std::to_string(dims) + " dimensions");
    // An empty panel returns a (0, m) array of NaN before the float64 check, so its dtype is never
    // tested.
    if (n_obj.cast<py::ssize_t>() == 0)
      return np->attr("full")(py::make_tuple(n_obj, m_obj), np->attr("nan"));
    endog = np->attr("asarray")(endog);
    exog = np->attr("asarray")(exog);
    // Nothing is converted: the fit works on float64 only.
    for (auto [name, arr] : {std::pair<const char*, py::handle>{"endog", endog}, {"exog", exog}})
      if (!native_float64(arr))
        throw py::value_error(std::string("calc_residuals: ") + name + " must hold float64 values, found " +
                              dtype_name(arr));
    py::array e = py::reinterpret_borrow<py::array>(endog), x = py::reinterpret_borrow<py::array>(exog);
    // Reached only after the mask built without error, so this catches shapes that broadcast but
    // are not equal.
    if (x.ndim() != 3 || x.shape(0) != e.shape(0) || x.shape(1) != e.shape(1))
      throw py::index_error("calc_residuals: exog of shape " + py::str(exog.attr("shape")).cast<std::string>() +
                            " does not match endog of shape " + py::str(endog.attr("shape")).cast<std::string>());
  }

  // The kernel reads through a raw double pointer, so a misaligned array is copied first; an
  // aligned one is used in place.
  auto aligned = [](py::object a) -> py::array {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    if (arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) return arr;
    return py::reinterpret_borrow<py::array>(np->attr("array")(a, py::arg("copy") = true));
  };
  py::array e = aligned(endog), x = aligned(exog);
  const std::size_t n = static_cast<std::size_t>(e.shape(0)), m = static_cast<std::size_t>(e.shape(1));
  // Byte strides become element strides: a C-ordered 3 by 4 float64 endog has strides (32, 8),
  // which become (4, 1).
  pre::Mat y{static_cast<const double*>(e.data()), n, m, e.strides(0) / 8, e.strides(1) / 8};
  pre::Cube c{static_cast<const double*>(x.data()), n, m, static_cast<std::size_t>(x.shape(2)),
              x.strides(0) / 8, x.strides(1) / 8, x.strides(2) / 8};
  py::array_t<double> result({n, m});
  double* out = result.mutable_data();
  {
    // e, x and result stay referenced in this frame, so their buffers outlive the released
    // section.
    py::gil_scoped_release release;
    pre::panel_residuals(y, c, out);
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(resfit, m) {
  py::options options;
  options.disable_function_signatures();
  np = new py::module_(py::module_::import("numpy"));
  m.attr("np") = *np;
  m.def("calc_residuals", &calc_residuals, py::arg("endog"), py::arg("exog"));

  tessivo_py::text_signatures(m, {
      {"calc_residuals", "(endog, exog)"},
  });
}
