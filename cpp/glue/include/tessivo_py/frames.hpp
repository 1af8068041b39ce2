// pandas <-> native array helpers shared by the modules that reshape tables.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tessivo/kernels/plan.hpp"
#include "tessivo_py/recycle.hpp"

namespace tessivo_py {

namespace py = pybind11;

inline py::module_& pandas() {
  static py::module_* pd = new py::module_(py::module_::import("pandas"));
  return *pd;
}
inline py::module_& numpy() {
  static py::module_* np = new py::module_(py::module_::import("numpy"));
  return *np;
}

using f64array = py::array_t<double, py::array::f_style | py::array::forcecast>;

inline std::vector<std::int64_t> to_int64_vector(py::handle arr) {
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a =
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
          numpy().attr("asarray")(arr, "int64"));
  if (!a) throw py::error_already_set();
  return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// Calls f with a typed pointer to the data of an integer code array.
template <class F>
void with_codes(const py::array& a, F&& f) {
  switch (a.dtype().itemsize()) {
    case 1: f(static_cast<const std::int8_t*>(a.data())); break;
    case 2: f(static_cast<const std::int16_t*>(a.data())); break;
    case 4: f(static_cast<const std::int32_t*>(a.data())); break;
    default: f(static_cast<const std::int64_t*>(a.data())); break;
  }
}

// Unstacks long series indexed by (order_book_id, date) on "order_book_id" into
// dates-by-codes float64 tables, one per series; all series share the index `mi`.
// With `target` (a DatetimeIndex), rows are `target`: code-date pairs missing from a
// date that the answer holds read `fill` and dates the answer lacks read NaN (pandas:
// unstack(fill_value=fill).reindex(target)). Without it, rows are the answer's dates
// and missing pairs read NaN (plain unstack). Columns are the codes present in the
// answer, in the index level's order. The tables share their row and column labels.
inline py::list long_to_wide_many(py::object mi, const std::vector<py::object>& series, py::object target,
                                  double fill) {
  py::list tables;
  py::list names = mi.attr("names");
  Py_ssize_t ob_level = -1;
  for (Py_ssize_t i = 0; i < (Py_ssize_t)names.size(); ++i)
    if (py::str(names[i]).cast<std::string>() == "order_book_id" && !names[i].is_none()) ob_level = i;
  if (ob_level < 0 || names.size() != 2) {
    // Not the client's long form: let pandas do it (and report what is wrong).
    for (const py::object& s : series) {
      py::object wide = fill == fill && !target.is_none()
                            ? s.attr("unstack")("order_book_id", py::arg("fill_value") = fill)
                            : s.attr("unstack")("order_book_id");
      tables.append(target.is_none() ? wide : wide.attr("reindex")(target));
    }
    return tables;
  }
  Py_ssize_t date_level = 1 - ob_level;
  py::list codes = mi.attr("codes");
  py::list levels = mi.attr("levels");
  py::array ob_codes = py::array::ensure(codes[ob_level], py::array::c_style);
  py::array date_codes = py::array::ensure(codes[date_level], py::array::c_style);
  if (!ob_codes || !date_codes) throw py::error_already_set();
  py::object ob_values = levels[ob_level];
  py::object date_values = levels[date_level];
  const std::size_t nrows = static_cast<std::size_t>(ob_codes.size());
  const std::size_t nlev = py::len(ob_values), ndl = py::len(date_values);

  // Where each code's rows lie (grouped in the client's code-major order), and
  // which dates the answer holds.
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> first(nlev, none), last(nlev, 0);
  std::vector<std::uint8_t> date_seen(ndl, 0);
  bool grouped = true;
  with_codes(ob_codes, [&](auto* p) {
    py::gil_scoped_release release;
    grouped = tessivo::kernels::code_runs(p, nrows, first, last);
  });
  with_codes(date_codes, [&](auto* p) {
    py::gil_scoped_release release;
    tessivo::kernels::mark_codes_parallel(p, nrows, date_seen);
  });

  // Columns: level codes present, in level order.
  std::vector<std::int64_t> col_of_code(nlev, -1), present_codes;
  for (std::size_t c = 0; c < nlev; ++c)
    if (first[c] != none) {
      col_of_code[c] = static_cast<std::int64_t>(present_codes.size());
      present_codes.push_back(static_cast<std::int64_t>(c));
    }
  py::object columns = ob_values.attr("take")(py::array_t<std::int64_t>(present_codes.size(), present_codes.data()));
  columns.attr("name") = py::str("order_book_id");

  // Rows.
  std::vector<std::int64_t> row_of_code(ndl, -1);
  py::object row_index;
  bool fill_present;
  if (!target.is_none()) {
    row_of_code = to_int64_vector(target.attr("get_indexer")(date_values));
    row_index = target;
    fill_present = true;
  } else {
    std::vector<std::int64_t> present;
    for (std::size_t c = 0; c < ndl; ++c)
      if (date_seen[c]) {
        row_of_code[c] = static_cast<std::int64_t>(present.size());
        present.push_back(static_cast<std::int64_t>(c));
      }
    row_index = date_values.attr("take")(py::array_t<std::int64_t>(present.size(), present.data()));
    fill_present = false;
  }
  const std::size_t nout = py::len(row_index), ncols = present_codes.size();
  using carray = py::array_t<double, py::array::c_style | py::array::forcecast>;
  std::vector<carray> keep;
  std::vector<py::array> outs;  // large tables on the block pool, as results are
  std::vector<const double*> in_ptrs;
  std::vector<double*> out_ptrs;
  py::object nan = numpy().attr("nan");  // float columns: no copy, NaN already missing
  for (const py::object& s : series) {
    carray values = carray::ensure(s.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan));
    if (!values) throw py::error_already_set();
    if ((std::size_t)values.size() != nrows) throw py::value_error("long table values do not match their index");
    in_ptrs.push_back(values.data());
    keep.push_back(std::move(values));
    outs.push_back(recycled_table<double>((py::ssize_t)nout, (py::ssize_t)ncols, true));
    out_ptrs.push_back(static_cast<double*>(outs.back().mutable_data()));
  }
  // Every column starts as `fill` on the dates the answer holds, NaN on the others.
  std::vector<double> base(nout, std::numeric_limits<double>::quiet_NaN());
  if (fill_present)
    for (std::size_t c = 0; c < ndl; ++c)
      if (date_seen[c] && row_of_code[c] >= 0) base[static_cast<std::size_t>(row_of_code[c])] = fill;
  with_codes(ob_codes, [&](auto* ob) {
    with_codes(date_codes, [&](auto* dt) {
      py::gil_scoped_release release;
      tessivo::kernels::scatter_codes_many(ob, dt, present_codes.data(), first, last, grouped, row_of_code.data(),
                                           col_of_code.data(), in_ptrs, nrows, ncols, nout, base, out_ptrs);
    });
  });
  for (auto& out : outs)
    tables.append(pandas().attr("DataFrame")(out, py::arg("index") = row_index, py::arg("columns") = columns,
                                             py::arg("copy") = false));
  return tables;
}

inline py::object long_to_wide(py::object series, py::object target, double fill) {
  return long_to_wide_many(series.attr("index"), {series}, target, fill)[0];
}

}  // namespace tessivo_py
