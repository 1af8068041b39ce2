// Factor-test pipeline: named preprocessing steps (winsorisation, standardisation,
// neutralisation) and analysers (information coefficient, quantile portfolios,
// factor-weighted portfolio) run over a factor value table.
//
// The steps orchestrate pandas / scipy calls; every loop over the dates of a whole
// table (per-date correlations, quantile labels, staggered sub-portfolios) runs in
// the kernel library with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "tessivo/kernels/analysis_pipeline.hpp"
#include "tessivo/kernels/evaluation.hpp"
#include "tessivo/kernels/preprocess.hpp"
#include "tessivo_py/byteorder.hpp"
#include "tessivo_py/frames.hpp"
#include "tessivo_py/icstats.hpp"
#include "tessivo_py/errors.hpp"
#include "tessivo_py/numeric.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"
#include "tessivo_py/tables.hpp"
#include "tessivo_py/warnings.hpp"

namespace py = pybind11;
namespace ev = tessivo::kernels::eval;
namespace pl = tessivo::kernels::pipeline;
namespace pre = tessivo::kernels::pre;
using tessivo_py::ClassBuilder;
using namespace pybind11::literals;

namespace {

struct State {
  py::module_ m, np, pd, stats, special, warnings, ostrel, builtins, datetime;
  py::object weak_wrappers;  // wrapper made by _get_ic_func -> whether it ranks
  py::object preprocessor, analyser, ic_class;
  py::object calc_residuals;  // the panel kernel as imported (not a replacement)
  py::object invalid_argument;  // the pipeline's refusals: InvalidArgument and ValueError at once
};
State* S = nullptr;

// --- small helpers ---------------------------------------------------------------

bool truthy(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle a, const char* s) { return equals(a, py::str(s)); }

template <class... A>
py::str fmt(const char* f, A&&... args) {
  return py::str(f).format(std::forward<A>(args)...);
}

void warn(py::handle message) { S->warnings.attr("warn")(message); }

[[noreturn]] void raise(PyObject* type, py::handle message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

py::object type_of(py::handle o) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))); }

// The interpreter's message for an annotated argument of the wrong type.
void require_exact(py::handle value, PyTypeObject* type, const char* arg, const char* expected) {
  if (Py_TYPE(value.ptr()) == type) return;
  raise(PyExc_TypeError, py::str("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)")
                             .attr("__mod__")(py::make_tuple(arg, expected, type_of(value).attr("__name__"))));
}

py::object mod(const char* name) { return S->m.attr(name); }

// Holding periods are counts of rows: positive integers. An analyser given none has
// nothing to compute; the pipeline needs one, and refuses with its own error type.
void check_period_counts(py::handle periods, bool pipeline = false) {
  bool ok = !pipeline || py::len(periods) > 0;
  for (py::handle p : periods) ok = ok && tessivo_py::integer_at_least(p, 1);
  if (ok) return;
  py::str message = fmt("periods: expect positive integers, got {!r}", periods);
  if (pipeline) raise(S->invalid_argument.ptr(), message);
  raise(PyExc_ValueError, message);
}

// Buckets of the quantile analysis: an integer count of at least one.
void check_quantile(py::handle quantile) {
  if (!tessivo_py::integer_at_least(quantile, 1))
    raise(PyExc_ValueError, fmt("quantile: expect an integer >= 1, got {!r}", quantile));
}

// Buckets above the stocks of the table: most stay empty on every date, and the
// labelling would cost as much as the count. Refused before any work.
void check_quantile_stocks(py::handle quantile, py::handle factor_data) {
  if (!tessivo_py::is_instance(factor_data, S->pd.attr("DataFrame"))) return;
  py::int_ stocks(py::len(factor_data.attr("columns")));
  if (py::reinterpret_borrow<py::object>(quantile) > stocks)
    raise(PyExc_ValueError, fmt("quantile: expect an integer from 1 to the {} stocks of factor_data, got {!r}", stocks,
                                quantile));
}

// The tables an analysis reads by label: every date and stock once, numbers only
// (the checks of every analysis entry). Objects other than tables are left to the
// analysis.
void check_tables(py::handle factor_data, py::handle returns) {
  py::object frame = S->pd.attr("DataFrame");
  py::object invalid = S->invalid_argument;
  for (auto [table, arg] : {std::pair{factor_data, "factor_data"}, std::pair{returns, "returns"}}) {
    if (!tessivo_py::is_instance(table, frame)) continue;
    tessivo_py::require_unique_labels(table, arg, invalid);
    tessivo_py::require_numeric_columns(table, arg, invalid);
  }
}

// A table of numbers as the analysers compute on it: booleans and nullable
// numbers (whose cells numpy sees as generic objects) read as floats, missing as
// NaN, in a new table; a table of plain floats or integers comes back as it is.
py::object as_number_table(py::object table) {
  if (!tessivo_py::is_instance(table, S->pd.attr("DataFrame"))) return table;
  bool plain = true;
  for (py::handle dtype : table.attr("dtypes")) {
    py::object kind = py::getattr(dtype, "kind", py::none());
    plain = plain && tessivo_py::is_instance(dtype, S->np.attr("dtype")) && (equals(kind, "f") || equals(kind, "i") ||
                                                                              equals(kind, "u"));
  }
  if (plain) return table;
  py::object values = table.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = S->np.attr("nan"));
  return S->pd.attr("DataFrame")(values, "index"_a = table.attr("index"), "columns"_a = table.attr("columns"));
}

// The decay lags 1 .. max_decay - 1, cut to the lags a table of `n_dates` dates has
// (later lags pair no date), with a warning that says so.
py::object decay_lags(py::object max_decay, std::size_t n_dates) {
  py::object limit = max_decay;
  if (!tessivo_py::integer_or_none(max_decay).is_none() && py::int_(n_dates) < max_decay) {
    limit = py::int_(n_dates);
    warn(fmt("max_decay {} is more than the {} dates of the analysis: the decay is cut to lags below {}.", max_decay,
             n_dates, n_dates));
  }
  return S->builtins.attr("range")(1, limit);
}

py::object slice_all() { return S->builtins.attr("slice")(py::none()); }

// float64 view of a 2-D array (copied only when it is not float64 already).
py::array_t<double> as_f64(py::handle values) {
  return py::array_t<double>::ensure(S->np.attr("asarray")(values, "float64"));
}

ev::View view_of(const py::array_t<double>& a) {
  ev::View v;
  v.data = a.data();
  v.rows = static_cast<std::size_t>(a.shape(0));
  v.cols = static_cast<std::size_t>(a.ndim() > 1 ? a.shape(1) : 1);
  v.row_stride = a.ndim() > 1 ? a.strides(0) / 8 : 1;
  v.col_stride = a.ndim() > 1 ? a.strides(1) / 8 : 1;
  return v;
}

// In-place forms of the table library's operations are deprecated; each step
// below rebinds its table to the new one instead, with the same result.

// --- module functions ---------------------------------------------------------------

py::list get_return_fields(py::object columns) {
  py::list out;
  for (py::handle label : columns)
    if (truthy(label.attr("startswith")("P_"))) out.append(label);
  return out;
}

py::object validate_data_frame(py::object df, py::object name) {
  if (!tessivo_py::is_instance(df, S->pd.attr("DataFrame")))
    raise(PyExc_ValueError, fmt("{}: expect pd.DataFrame, got {}", name, type_of(df)));
  py::object index = df.attr("index");
  if (!tessivo_py::is_instance(index, S->pd.attr("DatetimeIndex")))
    raise(PyExc_ValueError, fmt("{}: expect index type=pd.DatetimeIndex, got {}", name, type_of(index)));
  if (truthy(df.attr("empty"))) raise(PyExc_ValueError, py::str("Empty factor data source!"));
  return py::none();
}

py::object get_datetime_freq(py::object index) {
  auto all = [](py::object cond) { return truthy(S->np.attr("all")(cond)); };
  if (!all(index.attr("second").attr("__eq__")(0))) return py::str("tick");
  if (!all(index.attr("minute").attr("__eq__")(0))) return py::str("1m");
  py::object midnight = S->datetime.attr("time")(0, 0);
  if (all(S->np.attr("equal")(index.attr("time"), midnight))) return py::str("1d");
  raise(PyExc_ValueError, fmt("Unknown datetime index: {}", index));
}

bool is_date_frequency_index(py::object index) { return equals(mod("_get_datetime_freq")(index), "1d"); }

// Industry classification histories.

py::object get_all_industry_data(py::object source) {
  py::object field = mod("FIELD_MAPPING").attr("get")(source);
  py::object df;
  if (equals(source, "citics_2019")) {
    py::object data = S->ostrel.attr("client").attr("get_client")().attr("execute")("__internal__zx2019_industry");
    df = S->pd.attr("DataFrame")(data, "columns"_a = py::list(py::make_tuple(field, "order_book_id", "start_date")));
  } else if (equals(source, "sws")) {
    field = py::str("index_name");
    py::object data = S->ostrel.attr("client").attr("get_client")().attr("execute")("__internal__shenwan_industry");
    df = S->pd.attr("DataFrame")(data, "columns"_a = py::list(py::make_tuple(field, "order_book_id", "start_date", "version")));
    df.attr("__setitem__")("select", 1);
    py::object start = df.attr("__getitem__")("start_date");
    py::object loc = df.attr("loc");
    loc.attr("__setitem__")(py::make_tuple(start.attr("__gt__")(S->pd.attr("Timestamp")("2014-01-01")), "select"), 2);
    loc.attr("__setitem__")(py::make_tuple(start.attr("__gt__")(S->pd.attr("Timestamp")("2021-07-31")), "select"), 3);
    df = df.attr("__getitem__")(df.attr("__getitem__")("version").attr("__eq__")(df.attr("__getitem__")("select")));
  } else {
    raise(PyExc_ValueError, fmt("source: invalid source={}, expect one of [sws, citics_2019]", source));
  }
  df = df.attr("sort_values")(py::list(py::make_tuple("order_book_id", "start_date")));
  return df.attr("__getitem__")(py::list(py::make_tuple(field, "order_book_id", "start_date")));
}

py::object get_all_industry_category(py::object source) {
  py::object data = mod("get_all_industry_data")(source).attr("copy")();
  py::object field = mod("FIELD_MAPPING").attr("__getitem__")(source);
  data.attr("__setitem__")(field, data.attr("__getitem__")(field).attr("astype")("category").attr("cat").attr("codes"));
  py::object df = data.attr("pivot")("index"_a = "start_date", "columns"_a = "order_book_id", "values"_a = field);
  // Before its first record a stock has no industry (-1): a later record says
  // nothing about the dates before it.
  df = df.attr("ffill")().attr("fillna")(-1);
  return df.attr("astype")(S->builtins.attr("int"));
}

// The industry records as a table of codes by start date and stock (NaN where a
// stock has no record starting on that date) and the names of the codes.
std::pair<py::object, py::object> industry_records(py::object source) {
  py::object data = mod("get_all_industry_data")(source);
  py::object field = mod("FIELD_MAPPING").attr("__getitem__")(source);
  // Names through their codes, so that a record without a name ends the name
  // before it, as in the code table of the neutralisation step.
  py::object category = data.attr("__getitem__")(field).attr("astype")("category").attr("cat");
  py::object names = category.attr("categories");
  py::dict code_column;
  code_column[field] = category.attr("codes");
  py::object codes = data.attr("assign")(**code_column);
  py::object df = codes.attr("pivot")("index"_a = "start_date", "columns"_a = "order_book_id", "values"_a = field);
  return {df, names};
}

// The industry code in force on every date for every stock (dates x stocks, NaN or
// a negative code where there is none) and the names of the codes.
std::pair<py::object, py::object> industry_code_table(py::object order_book_ids, py::object dates, py::object source) {
  auto [df, names] = industry_records(source);
  // Each date takes the record in force on it: the last one starting on or before
  // it, so a record starting on a non-trading day applies from the next trading
  // day and dates after the last record keep its class; before a stock's first
  // record there is none.
  df = df.attr("ffill")().attr("reindex")("columns"_a = order_book_ids).attr("reindex")("index"_a = dates,
                                                                                         "method"_a = "ffill");
  return {df, names};
}

py::object load_industry_data(py::object order_book_ids, py::object dates, py::object source) {
  auto [df, names] = industry_code_table(order_book_ids, dates, source);
  // The table library's stack keeps missing cells now; pairs without a name are absent.
  py::object stacked = df.attr("stack")().attr("dropna")();
  stacked = stacked.attr("__getitem__")(stacked.attr("__ge__")(0));
  py::object labels = names.attr("take")(stacked.attr("astype")("int64").attr("to_numpy")());
  return S->pd.attr("Series")(labels.attr("to_numpy")(), "index"_a = stacked.attr("index"),
                              "dtype"_a = names.attr("dtype"));
}

// Correlation function of the decay and industry views.

py::object make_ic_func(py::object rank_ic) {
  const bool rank = truthy(rank_ic);
  py::object corr = S->stats.attr(rank ? "spearmanr" : "pearsonr");
  py::cpp_function wrapper(
      [corr, rank](py::object fs, py::object rs) -> py::object {
        py::object mask = S->np.attr("isnan")(fs).attr("__or__")(S->np.attr("isnan")(rs)).attr("__invert__")();
        // Below two pairs there is no coefficient: NaN, not a 0 that would read
        // as a measured one (and a p-value of 0 as significant).
        if (!truthy(mask.attr("sum")().attr("__gt__")(1))) return py::make_tuple(NAN, NAN);
        py::object x = fs.attr("__getitem__")(mask), y = rs.attr("__getitem__")(mask);
        // A constant side has no correlation: NaN, which is the answer wanted (scipy
        // gives it too, with a warning, so it is not asked).
        if (tessivo_py::constant_side(x, y, !rank)) return py::make_tuple(NAN, NAN);
        // an infinite value makes numpy's mean subtraction invalid inside scipy: NaN too
        tessivo_py::NumpyErrstate invalid("invalid", "ignore");
        return corr(x, y);
      },
      py::name("wrapper"), "fs"_a, "rs"_a);
  S->weak_wrappers.attr("__setitem__")(wrapper, py::bool_(rank));
  return wrapper;
}

// -1: not a wrapper of _get_ic_func; else whether it ranks.
int ic_func_kind(py::handle f) {
  py::object kind = S->weak_wrappers.attr("get")(f);
  if (kind.is_none()) return -1;
  return truthy(kind) ? 1 : 0;
}

// --- step bases ----------------------------------------------------------------------

[[noreturn]] void not_implemented(const char* what) {
  PyErr_SetString(PyExc_NotImplementedError, what);
  throw py::error_already_set();
}

// --- preprocessing steps ------------------------------------------------------------

void winzorization_init(py::object self, py::object method) {
  py::object valid = mod("VALID_WINSORIZE_METHODS");
  if (!truthy(valid.attr("__contains__")(method)))
    raise(PyExc_ValueError, fmt("method: expect one of {}, got {}", valid, method));
  self.attr("method") = method;
}

// A preprocessing step works on a whole factor table.
void require_frame(py::handle factor_data) {
  if (!tessivo_py::is_instance(factor_data, S->pd.attr("DataFrame")))
    raise(PyExc_ValueError, fmt("{}: expect pd.DataFrame, got {}", "factor_data", type_of(factor_data)));
}

py::object winzorization_process(py::object self, py::object factor_data) {
  require_frame(factor_data);
  tessivo_py::require_numbers(factor_data, "Winzorization", "factor_data");
  py::object method = self.attr("method");
  py::object batch = mod("BATCH_WINSORIZE_METHODS");
  py::object fn;
  try {
    fn = batch.attr("__getitem__")(method);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object row = mod("WINSORIZE_METHODS").attr("__getitem__")(method);
    return factor_data.attr("apply")(row, "axis"_a = 1);
  }
  return fn(factor_data);
}

py::object normalization_process(py::object, py::object factor_data) {
  require_frame(factor_data);
  tessivo_py::require_numbers(factor_data, "Normalization", "factor_data");
  // A date's mean and deviation come from its finite values: one infinite cell
  // would make every z-score of its date NaN. Its own z-score is infinite, so 0.
  py::object infinite = tessivo_py::infinite_cells(factor_data);
  py::object counted = infinite.is_none() ? factor_data : factor_data.attr("mask")(infinite);
  py::object mean = counted.attr("mean")("axis"_a = 1);
  py::object std = counted.attr("std")("axis"_a = 1);
  py::object z = factor_data.attr("sub")(mean, "axis"_a = 0).attr("div")(std, "axis"_a = 0);
  // numpy's isinf refuses object columns: those are compared instead
  py::object finite = (tessivo_py::float_columns(z) ? S->np.attr("isinf")(z) : z.attr("isin")(tessivo_py::infinities()))
                          .attr("__invert__")();
  return z.attr("where")(finite, 0);
}

void neutralization_init(py::object self, py::object industry, py::object style_factors, py::object other_factors) {
  py::object valid = mod("VALID_INDUSTRY_SOURCE");
  if (truthy(industry) && !truthy(valid.attr("__contains__")(industry)))
    raise(PyExc_ValueError, fmt("industry: expect one of {}, got {}", valid, industry));
  if (industry.is_none() && style_factors.is_none() && other_factors.is_none())
    raise(PyExc_ValueError,
          py::str("Expect at least one of [industry, style_factors, other_factors] not None, but get both None."));
  // A misspelt style would otherwise be dropped from the fit unnoticed.
  if (truthy(style_factors) && !equals(style_factors, "all")) {
    py::tuple valid = mod("_STYLE_FACTORS");
    bool known = true;
    if (PyUnicode_Check(style_factors.ptr())) {
      known = truthy(valid.attr("__contains__")(style_factors));
    } else if (PyList_Check(style_factors.ptr()) || PyTuple_Check(style_factors.ptr())) {
      for (py::handle name : style_factors) known = known && truthy(valid.attr("__contains__")(name));
    }
    if (!known) raise(PyExc_ValueError, fmt("style_factors: expect 'all' or names of {}, got {}", valid, style_factors));
  }
  self.attr("industry") = industry;
  self.attr("style_neutralize") = py::bool_(truthy(style_factors));
  self.attr("style_factors") = equals(style_factors, "all") ? py::none() : style_factors;
  self.attr("other_factors") = other_factors;
}

[[noreturn]] void no_style_exposures(py::object index) {
  auto day = [](py::handle ts) { return py::str(ts.attr("strftime")("%Y-%m-%d")); };
  py::str first = day(index[py::int_(0)]), last = day(index[py::int_(-1)]);
  py::str when = equals(first, last) ? fmt("on {}", first) : fmt("from {} to {}", first, last);
  tessivo_py::raise("TessivoDataUnavailable",
                    fmt("Neutralization: no style factor exposures {} for the factor's stocks", when));
}

py::object style_exposures(py::object self, py::list order_book_ids, py::object start, py::object end) {
  return S->ostrel.attr("get_style_factor_exposure")("order_book_ids"_a = order_book_ids, "start_date"_a = start,
                                                     "end_date"_a = end, "factors"_a = self.attr("style_factors"));
}

py::list other_tables(py::object self, py::object index, py::list order_book_ids) {
  py::list others;
  py::object given = self.attr("other_factors");
  if (!given.is_none()) {
    for (py::handle f : given) {
      if (f.is_none() || py::len(f) == 0) continue;
      others.append(f.attr("reindex")("index"_a = index, "columns"_a = order_book_ids));
    }
  }
  return others;
}

// The residuals as a table; an array of the step's own is taken without a copy.
py::object residual_table(py::object result, py::object index, py::list order_book_ids, bool own = false) {
  if (own)
    return S->pd.attr("DataFrame")("data"_a = result, "index"_a = index, "columns"_a = order_book_ids, "copy"_a = false);
  return S->pd.attr("DataFrame")("data"_a = result, "index"_a = index, "columns"_a = order_book_ids);
}

// The step as one panel of regressors for a replaced `calc_residuals`: style,
// industry dummy and other layers stacked along a third axis.
py::object neutralization_panel(py::object self, py::object df) {
  py::object index = df.attr("index");
  py::list order_book_ids = df.attr("columns").attr("tolist")();
  py::object n_style = py::int_(0), n_industries = py::int_(0);
  py::object style_df = py::none(), cat = py::none();
  py::list style_names;
  if (truthy(self.attr("style_neutralize"))) {
    style_df = style_exposures(self, order_book_ids, index[py::int_(0)], index[py::int_(-1)]);
    if (style_df.is_none()) no_style_exposures(index);
    style_names = style_df.attr("columns").attr("tolist")();
    if (truthy(mod("_is_date_frequency_index")(index))) {
      style_df = style_df.attr("unstack")("order_book_id").attr("reindex")(index);
    } else {
      style_df = style_df.attr("unstack")("order_book_id").attr("reindex")(index.attr("date"));
      style_df.attr("index") = index;
    }
    n_style = py::int_(py::len(style_names));
  }
  if (truthy(self.attr("industry"))) {
    cat = mod("get_all_industry_category")(self.attr("industry"))
              .attr("reindex")("columns"_a = order_book_ids, "fill_value"_a = -1)
              .attr("reindex")("index"_a = index, "method"_a = "ffill")
              .attr("fillna")(-1)  // a date before every record: no stock classified
              .attr("astype")(S->builtins.attr("int"));
    n_industries = S->np.attr("max")(cat.attr("values")) + py::int_(1);
  }
  py::list others = other_tables(self, index, order_book_ids);
  py::object endog = df.attr("values");
  py::object k = n_style + n_industries + py::int_(py::len(others));
  py::object exog = S->np.attr("full")(py::make_tuple(py::len(df), py::len(order_book_ids), k), S->np.attr("nan"),
                                       "dtype"_a = S->builtins.attr("float"));
  const long ns = n_style.cast<long>();
  for (long j = 0; j < ns; ++j)
    exog.attr("__setitem__")(py::make_tuple(slice_all(), slice_all(), j),
                             style_df.attr("__getitem__")(style_names[j]).attr("reindex")("columns"_a = order_book_ids));
  long ni = 0;
  if (!cat.is_none()) {
    ni = n_industries.cast<long>();
    py::object codes = cat.attr("values");
    for (long j = 0; j < ni; ++j)
      exog.attr("__setitem__")(py::make_tuple(slice_all(), slice_all(), ns + j), codes.attr("__eq__")(j));
  }
  for (std::size_t j = 0; j < others.size(); ++j)
    exog.attr("__setitem__")(py::make_tuple(slice_all(), slice_all(), ni + ns + static_cast<long>(j)), others[j]);
  py::object result = mod("calc_residuals")(endog, exog);
  return residual_table(result, index, order_book_ids);
}

template <class T>
pl::Mapped<T> mapped(const py::array& a, const std::int64_t* row_of, const std::int64_t* col_of) {
  return {static_cast<const T*>(a.data()), a.strides(0) / static_cast<py::ssize_t>(sizeof(T)),
          a.strides(1) / static_cast<py::ssize_t>(sizeof(T)), row_of, col_of};
}

py::array_t<std::int64_t> indexer(py::object found) {
  return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      S->np.attr("asarray")(found, "int64"));
}

// One request's style exposures read in place as layers over some rows: the long
// table's row of every (date, stock) cell, through its index codes.
struct StyleColumns {
  std::vector<std::int64_t> row_of_cell;  // stock code * dates + date code -> row
  py::array_t<std::int64_t> rows, cols;   // date and stock codes of the layers' cells
  std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>> values;
  std::vector<const double*> data;
  pl::LongColumns view;
};

void style_columns(py::object answer, py::object dates, py::list order_book_ids, StyleColumns& out) {
  py::object mi = answer.attr("index");
  py::list names = mi.attr("names");
  Py_ssize_t ob = -1;
  if (tessivo_py::is_instance(mi, S->pd.attr("MultiIndex")) && names.size() == 2)
    for (Py_ssize_t i = 1; i >= 0; --i)
      if (equals(names[i], "order_book_id")) ob = i;
  if (ob < 0) {
    answer.attr("unstack")("order_book_id");  // pandas names what is wrong
    raise(PyExc_ValueError, fmt("Neutralization: style exposures must be indexed by order_book_id and date, got {}",
                                names));
  }
  py::list codes = mi.attr("codes"), levels = mi.attr("levels");
  py::array stock_codes = py::array::ensure(codes[ob], py::array::c_style);
  py::array date_codes = py::array::ensure(codes[1 - ob], py::array::c_style);
  if (!stock_codes || !date_codes) throw py::error_already_set();
  const std::size_t n_stocks = py::len(levels[ob]), n_dates = py::len(levels[1 - ob]);
  const std::size_t n_rows = static_cast<std::size_t>(stock_codes.size());
  out.row_of_cell.assign(n_stocks * n_dates, -1);
  bool twice = false;
  tessivo_py::with_codes(stock_codes, [&](auto* sc) {
    tessivo_py::with_codes(date_codes, [&](auto* dc) {
      for (std::size_t i = 0; i < n_rows; ++i) {
        if (sc[i] < 0 || dc[i] < 0) continue;
        std::int64_t& at = out.row_of_cell[static_cast<std::size_t>(sc[i]) * n_dates + static_cast<std::size_t>(dc[i])];
        twice = twice || at >= 0;
        at = static_cast<std::int64_t>(i);
      }
    });
  });
  if (twice) {
    answer.attr("unstack")("order_book_id");
    raise(PyExc_ValueError, py::str("Index contains duplicate entries, cannot reshape"));
  }
  out.rows = indexer(levels[1 - ob].attr("get_indexer")(dates));
  out.cols = indexer(levels[ob].attr("get_indexer")(order_book_ids));
  for (py::handle name : answer.attr("columns")) {
    py::object column = answer.attr("__getitem__")(name).attr("to_numpy")("dtype"_a = "float64",
                                                                          "na_value"_a = S->np.attr("nan"));
    out.values.push_back(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column));
    if (!out.values.back()) throw py::error_already_set();
    if (static_cast<std::size_t>(out.values.back().size()) != n_rows)
      raise(PyExc_ValueError, fmt("Neutralization: style exposure column {} does not match its index", name));
    out.data.push_back(out.values.back().data());
  }
  out.view.row = {out.row_of_cell.data(), 1, static_cast<std::ptrdiff_t>(n_dates), out.rows.data(), out.cols.data()};
  out.view.data = out.data.data();
  out.view.count = out.data.size();
}

// The step fitted date by date in the kernel library, in parallel with the GIL
// released, without a panel of dummies: industry codes are read from the memoised
// code table and style exposures from the client's long answers, through maps.
// The exposures come in requests over spans of rows (one request for a table of
// ordinary size), so a long table never holds more than two spans of them.
py::object neutralization_process(py::object self, py::object df) {
  tessivo_py::require_numbers(df, "Neutralization", "df");
  if (!mod("calc_residuals").is(S->calc_residuals)) return neutralization_panel(self, df);
  py::object index = df.attr("index");
  py::list order_book_ids = df.attr("columns").attr("tolist")();
  const std::size_t n = py::len(index), m = order_book_ids.size();
  const bool style = truthy(self.attr("style_neutralize"));

  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t span = std::max<std::size_t>(n, 1);
  if (style && n > 0 && truthy(index.attr("is_monotonic_increasing"))) {
    // A quarter of a factor table of exposures per request (every style at most),
    // at least 2^20 cells.
    const std::size_t cells = std::max<std::size_t>(n * m / 4, std::size_t(1) << 20);
    span = std::max<std::size_t>(cells / std::max<std::size_t>(m * py::len(mod("_STYLE_FACTORS")), 1), 1);
  }
  for (std::size_t r0 = 0; r0 < n || spans.empty(); r0 += span) spans.emplace_back(r0, std::min(n, r0 + span));
  auto fetch = [&](const std::pair<std::size_t, std::size_t>& rows) {
    py::object start = index[py::int_(rows.first)];
    py::object end = index[py::int_(rows.second) - py::int_(1)];
    return style_exposures(self, order_book_ids, start, end);
  };
  py::object answer = py::none(), days = py::none();
  if (style) {
    answer = fetch(spans[0]);
    if (answer.is_none() && spans.size() == 1) no_style_exposures(index);
    // Intraday rows take the exposures of their calendar day.
    if (truthy(mod("_is_date_frequency_index")(index)))
      days = index;
    else
      days = (index.attr("tz").is_none() ? index : tessivo_py::exchange_clock_index(index)).attr("normalize")();
  }

  py::array codes;
  py::array_t<std::int64_t> code_rows, code_cols;
  std::optional<pl::Mapped<std::int64_t>> industry;
  if (truthy(self.attr("industry"))) {
    // The record in force on each date (none before a stock's first one or for a
    // stock outside the history).
    py::object table = mod("get_all_industry_category")(self.attr("industry"));
    codes = py::array::ensure(S->np.attr("asarray")(table.attr("to_numpy")(), "int64"));
    code_rows = indexer(table.attr("index").attr("get_indexer")(index, "method"_a = "ffill"));
    code_cols = indexer(table.attr("columns").attr("get_indexer")(order_book_ids));
    industry = mapped<std::int64_t>(codes, code_rows.data(), code_cols.data());
  }
  py::list others = other_tables(self, index, order_book_ids);
  std::vector<py::array_t<double>> other_values;
  for (py::handle f : others) other_values.push_back(as_f64(f.attr("values")));

  py::object values = tessivo_py::native_order(df.attr("values"));
  if (!py::isinstance<py::array>(values) ||
      !py::reinterpret_borrow<py::array>(values).dtype().equal(py::dtype::of<double>()))
    // What the fit cannot read is refused as the panel kernel refuses it.
    return residual_table(S->calc_residuals(values, S->np.attr("empty")(py::make_tuple(n, m, 0))), index,
                          order_book_ids);
  py::array endog = py::reinterpret_borrow<py::array>(values);
  const std::ptrdiff_t ers = endog.strides(0) / 8, ecs = endog.strides(1) / 8;

  py::array_t<double> result({n, m});
  double* out = result.mutable_data();
  bool answered = false;
  // Each span is fitted on a thread of its own while the next one is asked for
  // and read; its regressors live until that fit is joined (also when a request
  // raises: the fit never touches Python, so joining with the GIL held is safe).
  struct SpanFit {
    StyleColumns exposures;
    std::vector<pl::Mapped<double>> layers;
    pl::Mapped<std::int64_t> industry;
    std::thread thread;
    std::exception_ptr error;
    void join() {
      if (thread.joinable()) thread.join();
    }
    ~SpanFit() { join(); }
  };
  auto finish = [](std::unique_ptr<SpanFit>& fit) {
    if (!fit) return;
    {
      py::gil_scoped_release release;
      fit->join();
    }
    if (fit->error) std::rethrow_exception(fit->error);
  };
  std::unique_ptr<SpanFit> running;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [r0, r1] = spans[i];
    auto fit = std::make_unique<SpanFit>();
    if (style) {
      if (i > 0) answer = fetch(spans[i]);
      if (answer.is_none()) {
        std::fill(out + r0 * m, out + r1 * m, NAN);
        continue;
      }
      answered = true;
      style_columns(answer, days[S->builtins.attr("slice")(r0, r1)], order_book_ids, fit->exposures);
      answer = py::none();
    }
    for (const py::array_t<double>& a : other_values) {
      fit->layers.push_back(mapped<double>(a, nullptr, nullptr));
      fit->layers.back().data += static_cast<std::ptrdiff_t>(r0) * fit->layers.back().row_stride;
    }
    if (industry) {
      fit->industry = *industry;
      fit->industry.row_of += r0;
    }
    finish(running);
    const pre::Mat y{static_cast<const double*>(endog.data()) + static_cast<std::ptrdiff_t>(r0) * ers, r1 - r0, m,
                     ers, ecs};
    SpanFit* f = fit.get();
    const pl::LongColumns* exposures = style ? &f->exposures.view : nullptr;
    const pl::Mapped<std::int64_t>* codes_of = industry ? &f->industry : nullptr;
    double* rows_out = out + r0 * m;
    f->thread = std::thread([f, y, exposures, codes_of, rows_out] {
      try {
        pl::neutral_residuals(y, exposures, codes_of, f->layers.data(), f->layers.size(), rows_out);
      } catch (...) {
        f->error = std::current_exception();
      }
    });
    running = std::move(fit);
  }
  finish(running);
  if (style && !answered) no_style_exposures(index);
  return residual_table(result, index, order_book_ids, true);
}

// --- IC analysis ---------------------------------------------------------------------

void ic_init(py::object self, py::object rank_ic, py::object industry, py::object max_decay) {
  if (!industry.is_none() && !PyUnicode_Check(industry.ptr()) && !PyDict_Check(industry.ptr()) &&
      !tessivo_py::is_instance(industry, S->pd.attr("Series")))
    raise(PyExc_ValueError,
          fmt("Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got type={}",
              type_of(industry)));
  py::object valid = mod("VALID_INDUSTRY_SOURCE");
  if (PyUnicode_Check(industry.ptr()) && !truthy(valid.attr("__contains__")(industry)))
    raise(PyExc_ValueError, fmt("industry_classification: expect one of {}, got {}", valid, industry));
  // 0 or None: no decay table
  if (!max_decay.is_none() && !tessivo_py::integer_at_least(max_decay, 0))
    raise(PyExc_ValueError, fmt("max_decay: expect None or an integer >= 0 (0: no decay), got {!r}", max_decay));
  self.attr("rank_ic") = rank_ic;
  self.attr("ic_func") = mod("_get_ic_func")(rank_ic);
  self.attr("industry") = industry;
  self.attr("max_decay") = max_decay;
}

py::object ic_get_industry_data(py::object self, py::object factor_data) {
  py::object industry = self.attr("industry");
  py::object index = factor_data.attr("index");
  py::object ids = index.attr("get_level_values")("order_book_id").attr("unique")();
  if (PyUnicode_Check(industry.ptr())) {
    py::object dates = index.attr("get_level_values")("datetime").attr("unique")();
    return mod("_load_industry_data")("order_book_ids"_a = ids, "dates"_a = dates, "source"_a = industry);
  }
  py::object mapping;
  if (PyDict_Check(industry.ptr())) {
    mapping = S->pd.attr("Series")(industry);
  } else if (tessivo_py::is_instance(industry, S->pd.attr("Series"))) {
    mapping = industry.attr("copy")();
  } else {
    raise(PyExc_RuntimeError, fmt("Invalid industry type, expect str/dict/pd.Series, go {} ", type_of(industry)));
  }
  mapping = mapping.attr("reindex")(ids).attr("fillna")("Unknown");
  py::object labels = mapping.attr("reindex")(index.attr("get_level_values")("order_book_id")).attr("to_numpy")();
  return S->pd.attr("Series")(labels, "index"_a = index, "name"_a = mapping.attr("name"));
}

// Per-date correlations of two aligned 2-D float arrays: coefficients and pairs
// counted natively; p-values of the regular dates from the library's own
// distributions; the other dates settled by calling `corr` itself.
struct RowCorr {
  std::vector<double> r;
  std::vector<std::int64_t> n;
  std::vector<std::uint8_t> status;
};

RowCorr corr_rows(const py::array_t<double>& x, const py::array_t<double>& y, const std::uint8_t* usable, bool rank) {
  RowCorr out;
  const std::size_t rows = static_cast<std::size_t>(x.shape(0));
  out.r.resize(rows);
  out.n.resize(rows);
  out.status.resize(rows);
  ev::View xv = view_of(x), yv = view_of(y);
  {
    py::gil_scoped_release release;
    ev::corr_rows(xv, yv, usable, rank, out.r.data(), out.n.data(), out.status.data());
  }
  return out;
}

py::object ic_calc_ic(py::object self, py::object factor, py::object ret_table, py::object ret_fields) {
  require_exact(ret_table, &PyDict_Type, "ret_table", "dict");
  const bool rank = truthy(self.attr("rank_ic"));
  py::object corr = S->stats.attr(rank ? "spearmanr" : "pearsonr");
  py::list fields(ret_fields);
  const std::size_t nf = fields.size();
  const std::size_t rows = static_cast<std::size_t>(py::len(factor));
  py::array_t<double> ic({rows, nf}), pv({rows, nf});
  auto icm = ic.mutable_unchecked<2>();
  auto pvm = pv.mutable_unchecked<2>();
  for (std::size_t i = 0; i < nf; ++i) {
    py::object returns = ret_table.attr("__getitem__")(fields[i]);
    // The whole-array mask, so shapes that numpy cannot combine fail as it makes them.
    py::object mask = S->np.attr("isnan")(factor).attr("__or__")(S->np.attr("isnan")(returns)).attr("__invert__")();
    py::object shape = mask.attr("shape");
    py::array_t<double> fx = as_f64(S->np.attr("broadcast_to")(factor, shape));
    py::array_t<double> ry = as_f64(S->np.attr("broadcast_to")(returns, shape));
    if (fx.ndim() != 2 || static_cast<std::size_t>(fx.shape(0)) != rows)
      throw py::value_error("factor and returns must be two-dimensional arrays of one shape");
    RowCorr rc = corr_rows(fx, ry, nullptr, rank);
    std::vector<double> rr, nn;
    std::vector<std::size_t> at;
    // an infinite value makes numpy's mean subtraction invalid inside scipy: NaN too
    tessivo_py::NumpyErrstate invalid("invalid", "ignore");
    for (std::size_t t = 0; t < rows; ++t) {
      if (rc.status[t] == ev::kCorrOk) {
        rr.push_back(rc.r[t]);
        nn.push_back(static_cast<double>(rc.n[t]));
        at.push_back(t);
        continue;
      }
      // Fewer than two pairs: no coefficient, and no error that would end the run.
      if (rc.n[t] < 2) {
        icm(t, i) = NAN;
        pvm(t, i) = NAN;
        continue;
      }
      py::object row_mask = mask[py::int_(t)];
      py::object x = fx[py::int_(t)].attr("__getitem__")(row_mask), y = ry[py::int_(t)].attr("__getitem__")(row_mask);
      // A constant row has no correlation: NaN (scipy gives it too, with a warning).
      if (tessivo_py::constant_side(x, y, !rank)) {
        icm(t, i) = NAN;
        pvm(t, i) = NAN;
        continue;
      }
      py::object result = corr(x, y);
      icm(t, i) = py::float_(result[py::int_(0)]).cast<double>();
      pvm(t, i) = py::float_(result[py::int_(1)]).cast<double>();
    }
    if (!at.empty()) {
      py::array_t<double> p = tessivo_py::ic_p_values(rr, nn, rank);
      const double* pp = p.data();
      for (std::size_t j = 0; j < at.size(); ++j) {
        icm(at[j], i) = rr[j];
        pvm(at[j], i) = pp[j];
      }
    }
  }
  return py::make_tuple(ic, pv);
}

// One coefficient per return column of `g` against its factor column, the return
// column first (as the column-wise apply of the grouped passes), as a series by field.
py::object field_coefficients(py::object ic_func, py::object g, py::object fields) {
  py::object sub = g.attr("__getitem__")(fields);
  py::object factor = g.attr("__getitem__")("factor");
  py::list values;
  for (py::handle f : sub.attr("columns")) values.append(ic_func(sub.attr("__getitem__")(f), factor)[py::int_(0)]);
  return S->pd.attr("Series")(values, "index"_a = sub.attr("columns"), "dtype"_a = "float64");
}

py::object with_decay_level(py::object table, long d) {
  table.attr("__setitem__")("decay", d);
  return table.attr("set_index")("decay", "append"_a = true);
}

// The decay parts of lags 1 .. max_decay - 1 from wide tables ordered as the
// stacked table's levels (dates and stocks sorted): the native per-date correlation
// over the stocks whose factor and every return field are present; the library
// settles what the kernel declines, the return column first.
void decay_parts(py::object ic_func, bool rank, py::object lags, const py::array_t<double>& fx,
                 const std::vector<py::array_t<double>>& rets, py::object dates, py::list fields, py::list& parts) {
  const std::size_t T = static_cast<std::size_t>(fx.shape(0)), N = static_cast<std::size_t>(fx.shape(1));
  const std::size_t L = py::len(lags), F = rets.size();
  std::vector<ev::View> rv;
  for (const auto& r : rets) rv.push_back(view_of(r));
  std::vector<double> coefs(L * T * F);
  std::vector<std::uint8_t> status(L * T * F), keeps(L * T);
  {
    const ev::View xv = view_of(fx);
    py::gil_scoped_release release;
    pl::ic_decay(xv, rv.data(), F, L, rank, coefs.data(), status.data(), keeps.data());
  }
  for (py::handle dh : lags) {
    const long d = dh.cast<long>();
    const std::size_t rows = static_cast<std::size_t>(d) < T ? T - static_cast<std::size_t>(d) : 0;
    std::vector<std::size_t> keep;
    for (std::size_t t = 0; t < rows; ++t)
      if (keeps[(d - 1) * T + t]) keep.push_back(t);
    py::array_t<double> coef({keep.size(), F});
    auto cm = coef.mutable_unchecked<2>();
    for (std::size_t j = 0; j < keep.size(); ++j) {
      const std::size_t t = keep[j], at = ((d - 1) * T + t) * F;
      for (std::size_t f = 0; f < F; ++f) {
        if (status[at + f] == ev::kCorrOk) {
          cm(j, f) = coefs[at + f];
          continue;
        }
        // the library settles the rest, the return column first
        std::vector<double> a, b;
        for (std::size_t s = 0; s < N; ++s) {
          bool ok = !std::isnan(fx.at(t, s));
          for (std::size_t g = 0; ok && g < F; ++g) ok = !std::isnan(rets[g].at(t + d, s));
          if (!ok) continue;
          a.push_back(rets[f].at(t + d, s));
          b.push_back(fx.at(t, s));
        }
        py::object res = ic_func(py::array_t<double>(a.size(), a.data()), py::array_t<double>(b.size(), b.data()));
        cm(j, f) = py::float_(res[py::int_(0)]).cast<double>();
      }
    }
    py::array_t<std::int64_t> pos(keep.size());
    for (std::size_t j = 0; j < keep.size(); ++j) pos.mutable_data()[j] = static_cast<std::int64_t>(keep[j]);
    py::object part = S->pd.attr("DataFrame")(coef, "index"_a = dates.attr("take")(pos), "columns"_a = fields);
    parts.append(with_decay_level(part, d));
  }
}

py::object ic_calc_ic_decay(py::object self, py::object factor_data, py::object ic) {
  py::object max_decay = self.attr("max_decay");
  if (!truthy(max_decay)) return py::none();
  py::object ic_func = self.attr("ic_func");
  py::list fields = mod("_get_return_fields")(factor_data.attr("columns"));
  py::list parts;
  parts.append(with_decay_level(ic.attr("copy")(), 0));
  py::object lags = decay_lags(max_decay, py::len(ic));
  const int kind = ic_func_kind(ic_func);
  if (kind < 0) {
    // A correlation function of the caller's: the grouped pass, one call per date.
    py::object fields_c = fields;
    py::cpp_function ic_calculate(
        [ic_func, fields_c](py::object g) { return field_coefficients(ic_func, g, fields_c); },
        "g"_a);
    for (py::handle d : lags) {
      py::object shifted = factor_data.attr("__getitem__")(fields)
                               .attr("unstack")("order_book_id")
                               .attr("shift")(py::int_(-d.cast<long>()))
                               .attr("stack")("order_book_id");
      shifted.attr("__setitem__")("factor", factor_data.attr("__getitem__")("factor"));
      shifted = shifted.attr("dropna")();
      py::object part = shifted.attr("groupby")("level"_a = "datetime").attr("apply")(ic_calculate);
      parts.append(with_decay_level(part, d.cast<long>()));
    }
  } else {
    // Wide tables once; per lag, the native per-date correlation over the rows
    // whose factor and every return field are present.
    py::object wide_factor = factor_data.attr("__getitem__")("factor").attr("unstack")("order_book_id");
    py::object dates = wide_factor.attr("index");
    py::object columns = wide_factor.attr("columns");
    py::array_t<double> fx = as_f64(wide_factor.attr("to_numpy")());
    std::vector<py::array_t<double>> rets;
    for (py::handle f : fields)
      rets.push_back(as_f64(factor_data.attr("__getitem__")(f).attr("unstack")("order_book_id")
                                .attr("reindex")("index"_a = dates, "columns"_a = columns)
                                .attr("to_numpy")()));
    decay_parts(ic_func, kind == 1, lags, fx, rets, dates, fields, parts);
  }
  return S->pd.attr("concat")(parts).attr("sort_index")();
}

// Coefficient of every return field against the factor over each group's pooled
// pairs (offset / members as group_corr reads them; x and ys flat, one cell per
// stacked row), as a groups x fields table; the library settles what the kernel
// declines, the return column first.
py::object pooled_ic(py::object ic_func, bool rank, const py::array_t<double>& x, const std::vector<py::array_t<double>>& ys,
                     const std::vector<std::int64_t>& offset, const std::vector<std::int64_t>& members, py::object index,
                     py::object columns) {
  const std::size_t G = offset.size() - 1, F = ys.size();
  py::array_t<double> out({G, F});
  auto om = out.mutable_unchecked<2>();
  const double* xd = x.data();
  std::vector<const double*> yd;
  for (const auto& y : ys) yd.push_back(y.data());
  std::vector<double> r(G * F);
  std::vector<std::int64_t> n(G * F);
  std::vector<std::uint8_t> st(G * F);
  {
    py::gil_scoped_release release;
    pl::group_corr(xd, yd.data(), F, members.data(), offset.data(), G, rank, r.data(), n.data(), st.data());
  }
  for (std::size_t f = 0; f < F; ++f) {
    for (std::size_t g = 0; g < G; ++g) {
      if (st[g * F + f] == ev::kCorrOk) {
        om(g, f) = r[g * F + f];
        continue;
      }
      std::vector<double> a, b;
      for (auto k = offset[g]; k < offset[g + 1]; ++k) {
        a.push_back(yd[f][members[k]]);
        b.push_back(xd[members[k]]);
      }
      om(g, f) = py::float_(ic_func(py::array_t<double>(a.size(), a.data()), py::array_t<double>(b.size(), b.data()))[py::int_(0)]).cast<double>();
    }
  }
  return S->pd.attr("DataFrame")(out, "index"_a = index, "columns"_a = columns);
}

py::object ic_calc_ic_industry_distribute(py::object self, py::object factor_data) {
  if (self.attr("industry").is_none()) return py::none();
  py::object industry_data = self.attr("_get_industry_data")(factor_data);
  py::object ic_func = self.attr("ic_func");
  py::list fields = mod("_get_return_fields")(factor_data.attr("columns"));
  const int kind = ic_func_kind(ic_func);
  if (kind >= 0 && tessivo_py::is_instance(industry_data, S->pd.attr("Series"))) {
    // The groups' pooled pairs natively, in the grouping's order (sorted names,
    // rows without a name left out); the library settles what the kernel declines.
    py::object key = industry_data;
    if (!truthy(key.attr("index").attr("equals")(factor_data.attr("index"))))
      key = key.attr("reindex")(factor_data.attr("index"));
    py::tuple fz = S->pd.attr("factorize")(key, "sort"_a = true);
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fz[0]);
    py::object names = fz[1];
    const std::size_t G = py::len(names), rows = static_cast<std::size_t>(codes.size());
    std::vector<std::int64_t> offset(G + 1, 0), members;
    for (std::size_t i = 0; i < rows; ++i)
      if (codes.data()[i] >= 0) ++offset[codes.data()[i] + 1];
    for (std::size_t g = 0; g < G; ++g) offset[g + 1] += offset[g];
    members.resize(offset[G]);
    std::vector<std::int64_t> fill(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < rows; ++i)
      if (codes.data()[i] >= 0) members[fill[codes.data()[i]]++] = static_cast<std::int64_t>(i);
    py::array_t<double> x = as_f64(factor_data.attr("__getitem__")("factor").attr("to_numpy")());
    std::vector<py::array_t<double>> ys;
    for (py::handle f : fields) ys.push_back(as_f64(factor_data.attr("__getitem__")(f).attr("to_numpy")()));
    py::object index = S->pd.attr("Index")(names, "name"_a = key.attr("name"));
    return pooled_ic(ic_func, kind == 1, x, ys, offset, members, index, factor_data.attr("__getitem__")(fields).attr("columns"));
  }
  py::object fields_c = fields;
  py::cpp_function classify(
      [ic_func, fields_c](py::object group) { return field_coefficients(ic_func, group, fields_c); },
      "group"_a);
  return factor_data.attr("groupby")(industry_data).attr("apply")(classify);
}

// Whether an instance takes ICAnalysis's own `name` (no override in a subclass or
// on the instance).
bool ic_own(py::object self, const char* name) {
  if (!type_of(self).attr(name).is(S->ic_class.attr(name))) return false;
  py::object d = py::getattr(self, "__dict__", py::none());
  return d.is_none() || !truthy(d.attr("__contains__")(name));
}

bool all_float64(py::object df) {
  return truthy(S->np.attr("all")(df.attr("dtypes").attr("__eq__")(S->np.attr("dtype")("float64"))));
}

std::vector<std::int64_t> positions(py::object index, py::object labels) {
  auto p = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(index.attr("get_indexer")(labels));
  return std::vector<std::int64_t>(p.data(), p.data() + p.size());
}

// Positions of the last label on or before each of `labels` (a monotonic index), -1 for none.
std::vector<std::int64_t> positions_pad(py::object index, py::object labels) {
  auto p = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      index.attr("get_indexer")(labels, "method"_a = "pad"));
  return std::vector<std::int64_t>(p.data(), p.data() + p.size());
}

std::vector<std::int64_t> level_order(py::object labels) {
  // the order of the labels in the level a product index makes of them
  py::object codes = S->pd.attr("Categorical")(labels, "ordered"_a = false).attr("codes");
  auto p = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      S->np.attr("argsort")(codes, "kind"_a = "stable"));
  return std::vector<std::int64_t>(p.data(), p.data() + p.size());
}

bool is_identity(const std::vector<std::int64_t>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != static_cast<std::int64_t>(i)) return false;
  return true;
}

py::array_t<double> forward_table(const ev::View& g, const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols,
                                  std::int64_t period) {
  py::array_t<double> out({rows.size(), cols.size()});
  double* o = out.mutable_data();
  py::gil_scoped_release release;
  pl::forward_returns(g, rows.data(), rows.size(), cols.data(), cols.size(), period, o);
  return out;
}

py::array_t<double> gathered(const ev::View& x, const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols,
                             bool negate) {
  py::array_t<double> out({rows.size(), cols.size()});
  double* o = out.mutable_data();
  py::gil_scoped_release release;
  pl::gather(x, rows.data(), rows.size(), cols.data(), cols.size(), negate, o);
  return out;
}

py::array_t<double> growth_of(const py::array_t<double>& r) {
  py::array_t<double> g({static_cast<std::size_t>(r.shape(0)), static_cast<std::size_t>(r.shape(1))});
  const ev::View v = view_of(r);
  double* o = g.mutable_data();
  py::gil_scoped_release release;
  pl::growth(v, o);
  return g;
}

// The IC views straight from the aligned dates-by-stocks arrays, without the
// stacked table: taken when the tables are plain float tables with unique labels,
// the periods and the decay plain integers, and no step of the analysis replaced
// (the stacked table is what a replaced step would be handed). None otherwise.
py::object ic_analysis_wide(py::object self, py::object factor_data, py::object returns, py::object periods,
                            py::object ascending) {
  py::object frame = S->pd.attr("DataFrame");
  if (!tessivo_py::is_instance(factor_data, frame) || !tessivo_py::is_instance(returns, frame)) return py::none();
  for (py::handle p : periods)
    if (!PyLong_CheckExact(p.ptr())) return py::none();
  py::object max_decay = self.attr("max_decay");
  py::object industry = self.attr("industry");
  const bool want_decay = truthy(max_decay);
  const bool want_industry = !industry.is_none();
  if (want_decay && !PyLong_CheckExact(max_decay.ptr())) return py::none();
  const bool mapping = PyDict_Check(industry.ptr()) || tessivo_py::is_instance(industry, S->pd.attr("Series"));
  if (want_industry && !PyUnicode_Check(industry.ptr()) && !mapping) return py::none();
  if (!ic_own(self, "_calc_ic_decay") || !ic_own(self, "_calc_ic_industry_distribute") ||
      !ic_own(self, "_get_industry_data"))
    return py::none();
  py::object ic_func = self.attr("ic_func");
  const int kind = ic_func_kind(ic_func);
  if ((want_decay || want_industry) && kind < 0) return py::none();
  for (py::handle t : {factor_data, returns})
    if (!truthy(t.attr("index").attr("is_unique")) || !truthy(t.attr("columns").attr("is_unique")) || !all_float64(py::reinterpret_borrow<py::object>(t)))
      return py::none();
  py::object common = factor_data.attr("index").attr("intersection")(returns.attr("index")).attr("rename")("datetime");
  const std::size_t T = py::len(common);
  if (T == 0) return py::none();
  py::object columns = returns.attr("columns");
  const std::size_t N = py::len(columns);

  const std::vector<std::int64_t> ret_rows = positions(returns.attr("index"), common);
  const std::vector<std::int64_t> fac_rows = positions(factor_data.attr("index"), common);
  const std::vector<std::int64_t> fac_cols = positions(factor_data.attr("columns"), columns);
  std::vector<std::int64_t> all_cols(N);
  for (std::size_t j = 0; j < N; ++j) all_cols[j] = static_cast<std::int64_t>(j);
  py::array_t<double> r = as_f64(returns.attr("to_numpy")());
  py::array_t<double> g = growth_of(r);
  py::array_t<double> fx = as_f64(factor_data.attr("to_numpy")());
  const bool negate = truthy(self.attr("rank_ic")) && truthy(ascending);

  py::dict ret_table;
  std::vector<std::int64_t> period_of;
  for (py::handle p : periods) {
    py::object label = fmt("P_{}", p);
    if (truthy(ret_table.attr("__contains__")(label))) continue;
    period_of.push_back(p.cast<std::int64_t>());
    ret_table[label] = forward_table(view_of(g), ret_rows, all_cols, period_of.back());
  }
  py::array_t<double> factor_values = gathered(view_of(fx), fac_rows, fac_cols, negate);
  py::list ret_fields(ret_table);
  py::tuple res = self.attr("_calc_ic")(factor_values, ret_table, ret_fields);
  py::object ic = S->pd.attr("DataFrame")(res[0], "index"_a = common, "columns"_a = ret_fields);
  py::object ic_p = S->pd.attr("DataFrame")(res[1], "index"_a = common, "columns"_a = ret_fields);
  std::vector<py::array_t<double>> fwd;
  for (py::handle f : ret_fields) fwd.push_back(py::array_t<double>::ensure(ret_table[f]));

  py::object decay = py::none();
  if (want_decay) {
    py::list parts;
    parts.append(with_decay_level(ic.attr("copy")(), 0));
    py::object lags = decay_lags(max_decay, T);
    // The decay walks dates and stocks in the sorted order of the stacked levels.
    const std::vector<std::int64_t> row_order = level_order(common), col_order = level_order(columns);
    py::array_t<std::int64_t> take(T);
    std::copy(row_order.begin(), row_order.end(), take.mutable_data());
    py::object dates = common.attr("take")(take);
    if (is_identity(row_order) && is_identity(col_order)) {
      decay_parts(ic_func, kind == 1, lags, factor_values, fwd, dates, ret_fields, parts);
    } else {
      std::vector<std::int64_t> rows(T), frows(T), cols(N), fcols(N);
      for (std::size_t i = 0; i < T; ++i) rows[i] = ret_rows[row_order[i]], frows[i] = fac_rows[row_order[i]];
      for (std::size_t j = 0; j < N; ++j) cols[j] = col_order[j], fcols[j] = fac_cols[col_order[j]];
      std::vector<py::array_t<double>> sorted;
      for (std::int64_t p : period_of) sorted.push_back(forward_table(view_of(g), rows, cols, p));
      decay_parts(ic_func, kind == 1, lags, gathered(view_of(fx), frows, fcols, negate), sorted, dates, ret_fields,
                  parts);
    }
    decay = S->pd.attr("concat")(parts).attr("sort_index")();
  }

  py::object by_industry = py::none();
  if (want_industry) {
    // One code per stacked row (row-major over dates x stocks), the groups in the
    // sorted order of their names.
    py::array_t<double> codes;
    ev::View cv;
    py::object names, name = py::none();
    std::size_t n_codes = 0;
    if (mapping) {
      py::object m = PyDict_Check(industry.ptr()) ? S->pd.attr("Series")(industry) : industry.attr("copy")();
      m = m.attr("reindex")(columns).attr("fillna")("Unknown");
      name = m.attr("name");
      py::tuple fz = S->pd.attr("factorize")(S->pd.attr("Series")(m.attr("to_numpy")(), "name"_a = name), "sort"_a = true);
      codes = as_f64(fz[0]);
      names = fz[1];
      cv = view_of(codes);
      cv.rows = T;
      cv.cols = N;
      cv.row_stride = 0;
      cv.col_stride = 1;
    } else {
      // the code table's forward fill and reindexing, natively
      auto [records, category_names] = industry_records(industry);
      py::array_t<double> by_start = as_f64(records.attr("to_numpy")());
      const std::vector<std::int64_t> rows = positions_pad(records.attr("index"), common);
      const std::vector<std::int64_t> cols = positions(records.attr("columns"), columns);
      codes = py::array_t<double>({T, N});
      {
        const ev::View rv = view_of(by_start);
        double* o = codes.mutable_data();
        py::gil_scoped_release release;
        pl::ffill_gather(rv, rows.data(), T, cols.data(), N, o);
      }
      names = category_names;
      cv = view_of(codes);
    }
    n_codes = py::len(names);
    std::vector<std::int64_t> used, offset, members;
    {
      py::gil_scoped_release release;
      pl::code_groups(cv, n_codes, used, offset, members);
    }
    py::array_t<std::int64_t> take(used.size());
    std::copy(used.begin(), used.end(), take.mutable_data());
    py::object index = S->pd.attr("Index")(names.attr("take")(take), "name"_a = name);
    by_industry = pooled_ic(ic_func, kind == 1, factor_values, fwd, offset, members, index,
                            S->pd.attr("Index")(ret_fields));
    if (PyObject_GenericSetAttr(by_industry.ptr(), py::str("industry").ptr(), industry.ptr()) < 0)
      throw py::error_already_set();
  }
  return mod("ICEvalsheet")("ic"_a = ic, "ic_p_value"_a = ic_p, "ic_decay"_a = decay,
                            "ic_industry_distribute"_a = by_industry, "name"_a = self.attr("step_name"));
}

py::object ic_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                       py::object ascending) {
  check_period_counts(periods);
  check_tables(factor_data, returns);
  factor_data = as_number_table(tessivo_py::on_exchange_clock(factor_data));
  returns = as_number_table(tessivo_py::on_exchange_clock(returns));
  py::object wide = ic_analysis_wide(self, factor_data, returns, periods, ascending);
  if (!wide.is_none()) return wide;
  py::dict ret_table;
  py::object present = returns.attr("notna")();
  py::object growth = returns.attr("fillna")(0).attr("add")(1).attr("cumprod")().attr("where")(present);
  py::object common = factor_data.attr("index").attr("intersection")(returns.attr("index")).attr("rename")("datetime");
  for (py::handle p : periods) {
    py::object label = fmt("P_{}", p);
    py::object neg = py::reinterpret_steal<py::object>(PyNumber_Negative(p.ptr()));
    if (!neg) throw py::error_already_set();
    py::object fwd = growth.attr("shift")(neg).attr("__truediv__")(growth).attr("reindex")(common).attr("__sub__")(1);
    ret_table[label] = fwd.attr("values");
  }
  py::object columns = returns.attr("columns");
  py::object aligned = factor_data.attr("reindex")("index"_a = common, "columns"_a = columns);
  if (truthy(self.attr("rank_ic")) && truthy(ascending)) aligned = aligned.attr("__neg__")();
  py::object mi = S->pd.attr("MultiIndex").attr("from_product")(py::make_tuple(common, columns),
                                                                "names"_a = py::make_tuple("datetime", "order_book_id"));
  py::dict data;
  for (auto item : ret_table) data[item.first] = item.second.attr("ravel")();
  py::object factor_values = aligned.attr("values");
  data["factor"] = factor_values.attr("ravel")();
  py::object df = S->pd.attr("DataFrame")(data, "index"_a = mi);
  py::list ret_fields(ret_table);
  py::tuple res = self.attr("_calc_ic")(factor_values, ret_table, ret_fields);
  py::object ic = S->pd.attr("DataFrame")(res[0], "index"_a = common, "columns"_a = ret_fields);
  py::object ic_p = S->pd.attr("DataFrame")(res[1], "index"_a = common, "columns"_a = ret_fields);
  py::object decay = self.attr("_calc_ic_decay")(df, ic);
  py::object industry = self.attr("_calc_ic_industry_distribute")(df);
  if (!industry.is_none()) {
    // A plain instance attribute (not a column), without the table library's warning.
    if (PyObject_GenericSetAttr(industry.ptr(), py::str("industry").ptr(), self.attr("industry").ptr()) < 0)
      throw py::error_already_set();
  }
  return mod("ICEvalsheet")("ic"_a = ic, "ic_p_value"_a = ic_p, "ic_decay"_a = decay,
                            "ic_industry_distribute"_a = industry, "name"_a = self.attr("step_name"));
}

// --- quantile return analysis -------------------------------------------------------

void quantile_init(py::object self, py::object quantile, py::object benchmark) {
  check_quantile(quantile);
  self.attr("quantile") = quantile;
  self.attr("benchmark") = py::none();
  if (benchmark.is_none()) return;
  py::object ins = S->ostrel.attr("instruments")(benchmark);
  if (ins.is_none() || !equals(ins.attr("type"), "INDX")) {
    warn(fmt("Invalid benchmark: {} is not INDX order_book_id.", benchmark));
    return;
  }
  self.attr("benchmark") = benchmark;
}

py::object quantile_load_benchmark(py::object self, py::object index) {
  py::object benchmark = self.attr("benchmark");
  if (benchmark.is_none()) return py::none();
  py::object freq = mod("_get_datetime_freq")(index);
  py::str field = equals(freq, "tick") ? py::str("last") : py::str("close");
  py::object start = index[py::int_(0)].attr("date")(), end = index[py::int_(-1)].attr("date")();
  py::object price = S->ostrel.attr("get_price")(benchmark, "start_date"_a = start, "end_date"_a = end,
                                                 "frequency"_a = freq, "fields"_a = py::list(py::make_tuple(field)),
                                                 "expect_df"_a = true);
  if (price.is_none()) {
    warn(fmt("No price data for benchmark [{}] from %s to %s", benchmark)
             .attr("__mod__")(py::make_tuple(py::str(start), py::str(end))));
    return py::none();
  }
  py::object series = price.attr("__getitem__")(field);
  series.attr("index") = series.attr("index").attr("droplevel")("order_book_id");
  // Forward fill first: a date without a price carries the last earlier price.
  py::object returns = series.attr("reindex")(index).attr("ffill")().attr("pct_change")();
  returns = returns.attr("fillna")(0);
  returns.attr("name") = benchmark;
  return returns;
}

// Compounded wealth of the returns on the given dates and stocks (NaN where the
// returns lack either): the running product of 1 + return per stock, missing
// returns skipped and left missing. Computed natively for a plain float table with
// unique labels; None otherwise.
py::object wealth_on(py::object returns, py::object index, py::object columns) {
  if (!tessivo_py::is_instance(returns, S->pd.attr("DataFrame")) || !truthy(returns.attr("index").attr("is_unique")) ||
      !truthy(returns.attr("columns").attr("is_unique")) || !all_float64(returns))
    return py::none();
  py::array_t<double> g = growth_of(as_f64(returns.attr("to_numpy")()));
  return gathered(view_of(g), positions(returns.attr("index"), index), positions(returns.attr("columns"), columns), false);
}

// The quantile detail (dates x stocks label table) built column by column from
// Arrow string columns, as the table library makes them from label strings: a
// column with labels holds strings, a column without any stays object NaN. None
// when the library's strings are not Arrow-backed.
py::object label_frame(const py::array_t<std::int64_t>& codes, py::list labels, py::object index, py::object columns) {
  py::object probe = S->pd.attr("Series")(S->np.attr("array")(py::make_tuple(labels[0]), "dtype"_a = "object"));
  py::object dtype = probe.attr("dtype");
  if (!equals(py::getattr(dtype, "storage", py::none()), "pyarrow")) return py::none();
  py::module_ pa = py::module_::import("pyarrow");
  const std::size_t rows = static_cast<std::size_t>(codes.shape(0)), cols = static_cast<std::size_t>(codes.shape(1));
  std::string bytes;
  std::vector<std::int64_t> bounds{0};
  for (py::handle l : labels) {
    bytes += py::str(l).cast<std::string>();
    bounds.push_back(static_cast<std::int64_t>(bytes.size()));
  }
  std::vector<std::int64_t> offsets;
  std::vector<char> data;
  std::vector<std::uint8_t> valid, labelled;
  std::size_t missing = 0;
  {
    py::gil_scoped_release release;
    missing = pl::label_text(codes.data(), rows, cols, bytes.data(), bounds.data(), labels.size(), offsets, data, valid,
                             labelled);
  }
  auto buffer = [&](const void* p, std::size_t n) {
    return pa.attr("py_buffer")(py::bytes(static_cast<const char*>(p), n));
  };
  py::object text = pa.attr("LargeStringArray").attr("from_buffers")(
      rows * cols, buffer(offsets.data(), offsets.size() * 8), buffer(data.data(), data.size()),
      buffer(valid.data(), valid.size()), missing);
  py::object string_array = S->pd.attr("arrays").attr("ArrowStringArray");
  // thousands of column objects: no collection pass while they are made
  py::module_ gc = py::module_::import("gc");
  const bool collecting = truthy(gc.attr("isenabled")());
  gc.attr("disable")();
  struct Resume {
    py::module_& gc;
    bool on;
    ~Resume() {
      if (on) gc.attr("enable")();
    }
  } resume{gc, collecting};
  py::dict by_position;
  for (std::size_t c = 0; c < cols; ++c) {
    if (labelled[c]) {
      py::list chunk;
      chunk.append(text.attr("slice")(c * rows, rows));
      by_position[py::int_(c)] = string_array(pa.attr("chunked_array")(chunk), "dtype"_a = dtype);
    } else {
      by_position[py::int_(c)] = S->np.attr("full")(rows, S->np.attr("nan"), "dtype"_a = "object");
    }
  }
  py::object frame = S->pd.attr("DataFrame")(by_position, "index"_a = index, "copy"_a = false);
  frame.attr("columns") = columns;
  return frame;
}

py::object quantile_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                             py::object ascending) {
  check_period_counts(periods);
  check_quantile(self.attr("quantile"));
  check_quantile_stocks(self.attr("quantile"), factor_data);
  check_tables(factor_data, returns);
  factor_data = as_number_table(tessivo_py::on_exchange_clock(factor_data));
  returns = as_number_table(tessivo_py::on_exchange_clock(returns));
  const py::ssize_t T = py::len(factor_data);
  py::list unavailable, valid;
  for (py::handle p : periods) {
    if (py::reinterpret_borrow<py::object>(p) >= py::int_(T)) unavailable.append(p);
  }
  if (py::len(unavailable)) {
    py::list kept;
    for (py::handle p : periods)
      if (!truthy(unavailable.attr("__contains__")(p))) kept.append(p);
    if (py::len(kept) == 0) raise(PyExc_ValueError, fmt("Invalid periods, must be less than {}", T));
    warn(fmt("Invalid periods found: {}, will ignore.", unavailable));
    periods = kept;
  }
  py::object factor = factor_data.attr("shift")(1);
  py::object q = self.attr("quantile");
  py::list tag_list;
  for (py::handle i : S->builtins.attr("range")(1, q.attr("__add__")(1))) tag_list.append(fmt("q{}", i));
  py::object tags = S->np.attr("array")(tag_list);
  py::object wealth = wealth_on(returns, factor.attr("index"), factor.attr("columns"));
  py::object cum_index = factor.attr("index");
  if (wealth.is_none()) {
    py::object cum_returns = returns.attr("add")(1).attr("cumprod")().attr("reindex")(
        factor.attr("index"), "columns"_a = factor.attr("columns"));
    cum_index = cum_returns.attr("index");
    wealth = cum_returns.attr("to_numpy")();
  }
  py::object mi = S->pd.attr("MultiIndex").attr("from_product")(py::make_tuple(tags, cum_index),
                                                                "names"_a = py::make_tuple("tag", "datetime"));
  py::object quantile_returns = S->pd.attr("DataFrame")("index"_a = mi);
  py::object quantile_turnover = quantile_returns.attr("copy")();

  const std::int64_t nq = q.cast<std::int64_t>();
  py::array_t<double> fx = as_f64(factor.attr("to_numpy")());
  const std::size_t N = static_cast<std::size_t>(fx.shape(1));
  py::array_t<std::int64_t> codes({static_cast<std::size_t>(T), N});
  {
    ev::View v = view_of(fx);
    const bool asc = truthy(ascending);
    std::int64_t* c = codes.mutable_data();
    py::gil_scoped_release release;
    ev::quantile_codes(v, asc, nq, c);
  }

  py::array_t<double> cum = as_f64(wealth);
  for (py::handle p : periods) {
    const std::int64_t period = p.cast<std::int64_t>();
    py::object col = fmt("P_{}", p);
    py::array_t<double> ret({static_cast<std::size_t>(nq), static_cast<std::size_t>(T)});
    py::array_t<double> to({static_cast<std::size_t>(nq), static_cast<std::size_t>(T)});
    if (period >= 1) {
      ev::View cv = view_of(cum);
      const std::int64_t* c = codes.data();
      double* r = ret.mutable_data();
      double* o = to.mutable_data();
      py::gil_scoped_release release;
      ev::quantile_subportfolios(c, cv, nq, period, r, o);
    } else {
      std::fill(ret.mutable_data(), ret.mutable_data() + ret.size(), NAN);
      std::fill(to.mutable_data(), to.mutable_data() + to.size(), NAN);
    }
    quantile_returns.attr("__setitem__")(col, ret.attr("ravel")());
    quantile_turnover.attr("__setitem__")(col, to.attr("ravel")());
  }
  quantile_returns = quantile_returns.attr("fillna")(0);

  py::object loc = quantile_returns.attr("loc");
  py::object long_short = loc.attr("__getitem__")(tags[py::int_(0)])
                              .attr("__sub__")(loc.attr("__getitem__")(tags[py::int_(-1)]))
                              .attr("add")(1).attr("cumprod")().attr("sub")(1);

  py::object bench = self.attr("_load_benchmark_series")(factor.attr("index"));
  py::object excess = py::none();
  if (!bench.is_none()) {
    py::object bvalues = bench.attr("values").attr("__getitem__")(py::make_tuple(slice_all(), py::none()));
    py::cpp_function per_tag(
        [bvalues](py::object s) {
          const double power = 252.0 / static_cast<double>(py::len(s));
          return s.attr("__sub__")(bvalues).attr("__add__")(1).attr("prod")("axis"_a = 0).attr("__pow__")(power).attr(
              "__sub__")(1);
        },
        "s"_a);
    excess = quantile_returns.attr("groupby")("level"_a = "tag").attr("apply")(per_tag);
  }
  quantile_returns = quantile_returns.attr("add")(1).attr("groupby")("level"_a = "tag").attr("cumprod")().attr("sub")(1);
  py::cpp_function annualize(
      [](py::object s) {
        const double power = 252.0 / static_cast<double>(py::len(s));
        return s.attr("iloc")[py::int_(-1)].attr("__add__")(1).attr("__pow__")(power).attr("__sub__")(1);
      },
      "s"_a);
  py::object annualized = quantile_returns.attr("groupby")("level"_a = "tag").attr("apply")(annualize);
  py::object detail = T > 0 && N > 0 && nq > 0 ? label_frame(codes, tag_list, factor.attr("index"), factor.attr("columns"))
                                               : py::none();
  if (detail.is_none()) {
    // Label strings with NaN where a stock has no label (code -1 takes the last entry).
    py::list with_nan(tag_list);
    with_nan.append(S->np.attr("nan"));
    py::object tags_value = S->np.attr("array")(with_nan, "dtype"_a = "object").attr("__getitem__")(codes);
    detail = S->pd.attr("DataFrame")(tags_value, "index"_a = factor.attr("index"), "columns"_a = factor.attr("columns"));
  }
  py::object bench_returns = bench.is_none() ? py::none() : bench.attr("add")(1).attr("cumprod")().attr("sub")(1);
  return mod("QuantileReturnEvalsheet")("quantile_turnover"_a = quantile_turnover, "quantile_returns"_a = quantile_returns,
                                        "quantile_detail"_a = detail, "benchmark_return"_a = bench_returns,
                                        "top_minus_bottom_returns"_a = long_short,
                                        "quantile_annualized_returns"_a = annualized,
                                        "quantile_excess_annulized_returns"_a = excess, "name"_a = self.attr("step_name"));
}

// --- factor return analysis ---------------------------------------------------------

py::object factor_return_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                                  py::object ascending) {
  check_period_counts(periods);
  check_tables(factor_data, returns);
  factor_data = as_number_table(tessivo_py::on_exchange_clock(factor_data));
  returns = as_number_table(tessivo_py::on_exchange_clock(returns));
  py::object factor = factor_data.attr("shift")(1);
  py::object demean = factor.attr("sub")(factor.attr("mean")("axis"_a = 1), "axis"_a = 0);
  py::object weights = demean.attr("div")(demean.attr("abs")().attr("sum")("axis"_a = 1), "axis"_a = 0);
  if (truthy(ascending)) weights = weights.attr("__neg__")();
  py::object wealth = wealth_on(returns, factor.attr("index"), factor.attr("columns"));
  if (wealth.is_none())
    wealth = returns.attr("add")(1).attr("cumprod")().attr("reindex")("index"_a = factor.attr("index"),
                                                                      "columns"_a = factor.attr("columns"))
                 .attr("to_numpy")();
  py::list labels;
  for (py::handle p : periods) labels.append(fmt("P_{}", p));
  // A new index object: the caller's table keeps its own index name.
  py::object factor_returns = S->pd.attr("DataFrame")("index"_a = factor.attr("index").attr("rename")("datetime"),
                                                      "columns"_a = labels);
  py::array_t<double> w = as_f64(weights.attr("to_numpy")());
  py::array_t<double> cum = as_f64(wealth);
  const std::size_t T = static_cast<std::size_t>(w.shape(0));
  for (py::handle p : periods) {
    py::object col = fmt("P_{}", p);
    S->builtins.attr("range")(1, py::reinterpret_borrow<py::object>(p) + py::int_(1));  // what a period must allow
    const std::int64_t period = p.cast<std::int64_t>();
    if (period < 1) throw py::value_error("No objects to concatenate");
    py::array_t<double> out(T);
    {
      ev::View wv = view_of(w), cv = view_of(cum);
      double* o = out.mutable_data();
      py::gil_scoped_release release;
      ev::factor_portfolio_returns(wv, cv, period, o);
    }
    factor_returns.attr("__setitem__")(col, out);
  }
  factor_returns = factor_returns.attr("fillna")(0).attr("add")(1).attr("cumprod")().attr("sub")(1);
  return mod("FactorReturnEvalsheet")("factor_returns"_a = factor_returns, "name"_a = self.attr("step_name"));
}

// --- pipeline ----------------------------------------------------------------------------

void pipeline_init(py::object self) {
  self.attr("preprocess_pipelines") = py::list();
  self.attr("analysis_pipelines") = py::module_::import("collections").attr("defaultdict")(S->analyser);
  self.attr("_FactorEvalcore__exists_step_names") = py::list();
}

py::object pipeline_append(py::object self, py::object step) {
  require_exact(step, &PyTuple_Type, "step", "tuple");
  py::tuple pair = py::reinterpret_borrow<py::tuple>(step);
  if (pair.size() > 2) raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
  if (pair.size() < 2) raise(PyExc_ValueError, fmt("not enough values to unpack (expected 2, got {})", pair.size()));
  py::object name = pair[0], processor = pair[1];
  py::object names = self.attr("_FactorEvalcore__exists_step_names");
  if (truthy(names.attr("__contains__")(name)))
    throw std::runtime_error(
        fmt("pipeline step name={} already exists, please use another name.", name).cast<std::string>());
  if (tessivo_py::is_instance(processor, S->preprocessor)) {
    self.attr("preprocess_pipelines").attr("append")(step);
  } else if (tessivo_py::is_instance(processor, S->analyser)) {
    processor.attr("step_name") = name;
    self.attr("analysis_pipelines").attr("__setitem__")(name, processor);
  } else {
    raise(PyExc_ValueError, fmt("Invalid step={}, unknown processor={}", name, processor));
  }
  names.attr("append")(name);
  return py::none();
}

// A holding period given twice would label two result columns alike, and one
// below 1 has no forward return: both are refused before any data is read.
void check_periods(py::handle periods, bool seq) {
  py::list items;
  if (seq) {
    items = py::list(py::reinterpret_borrow<py::object>(periods));
  } else if (PyNumber_Check(periods.ptr())) {
    items.append(periods);
  }
  py::list repeated, not_positive;
  py::int_ zero(0);
  for (Py_ssize_t i = 0; i < py::len(items); ++i) {
    py::object p = items[i];
    if (PyNumber_Check(p.ptr()) && p <= zero) not_positive.append(p);
    bool seen = false;
    for (Py_ssize_t j = 0; j < i && !seen; ++j) seen = py::object(items[j]).equal(p);
    bool listed = false;
    for (py::handle r : repeated) listed = listed || py::reinterpret_borrow<py::object>(r).equal(p);
    if (seen && !listed) repeated.append(p);
  }
  if (py::len(repeated) == 0 && py::len(not_positive) == 0) return;
  std::string why;
  if (py::len(repeated) > 0) why += std::string(py::str("repeated: {}").format(repeated));
  if (py::len(not_positive) > 0) why += (why.empty() ? "" : "; ") + std::string(py::str("not positive: {}").format(not_positive));
  raise(S->invalid_argument.ptr(), fmt("periods: expect distinct positive holding periods, got {} ({})", periods, why));
}

// The last day of the "daily" returns: p_max trading days after the last factor
// date. A calendar that ends sooner (a store of one's own data ends on its last
// day) gives returns up to its last date, so the forward returns that reach past
// it are NaN, as for returns not published yet. A last factor date after the
// calendar's end keeps the client's error.
py::object daily_returns_end(py::object last, py::object p_max) {
  try {
    return S->ostrel.attr("get_next_trading_date")(last, p_max);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    py::list rest(S->ostrel.attr("get_trading_dates")(last, S->pd.attr("Timestamp").attr("max")));
    if (py::len(rest) == 0 || !(py::int_(py::len(rest)) <= p_max)) throw;
    return rest[py::len(rest) - 1];
  }
}

py::object day_text(py::handle d) {
  return d.is_none() ? py::str(d) : S->pd.attr("Timestamp")(d).attr("strftime")("%Y-%m-%d");
}

// Whether some date (row) of a table of numbers holds two finite values, as a
// cross-section needs (an infinity is no usable value either, as in the one-call
// analysis); stops at the first such date. A table that is no frame of numbers
// (a step of the caller's gave something else) is left to the analysers.
bool some_date_has_two_values(py::handle table) {
  if (!tessivo_py::is_instance(table, S->pd.attr("DataFrame"))) return true;
  py::array_t<double> a;
  try {
    a = as_f64(table.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = S->np.attr("nan")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return true;
  }
  if (a.ndim() != 2) return true;
  const ev::View v = view_of(a);
  for (std::size_t r = 0; r < v.rows; ++r) {
    int values = 0;
    for (std::size_t c = 0; c < v.cols && values < 2; ++c) values += std::isfinite(v.at(r, c)) ? 1 : 0;
    if (values == 2) return true;
  }
  return false;
}

// The table the analysers are given (after the preprocessing steps, which may
// fill it) with no date of two factor values has no cross-section to analyse:
// its statistics are NaN, said once. The run's dates are those of the caller's
// table `given` (a step's table may be indexed otherwise).
void warn_without_values(py::handle analysed, py::handle given, bool preprocessed) {
  if (some_date_has_two_values(analysed)) return;
  py::object index = given.attr("index");
  const Py_ssize_t n = py::len(index);
  py::object text = fmt("No date could be analysed from {} to {}: no date of factor_data{} has two factor values "
                        "({} {}), so the statistics of the factor are NaN",
                        day_text(index[py::int_(0)]), day_text(index[py::int_(-1)]),
                        preprocessed ? " after the preprocessing steps" : "", n, n == 1 ? "date" : "dates");
  if (PyErr_WarnEx(PyExc_UserWarning, py::str(text).cast<std::string>().c_str(), 1) < 0)
    throw py::error_already_set();
}

py::object pipeline_analysis(py::object self, py::object factor_data, py::object returns, py::object ascending,
                             py::object periods, py::object keep) {
  if (py::len(self.attr("preprocess_pipelines")) == 0 && py::len(self.attr("analysis_pipelines")) == 0) {
    warn(py::str("no pipelines to execute."));
    return py::none();
  }
  const bool seq = PyTuple_Check(periods.ptr()) || PyList_Check(periods.ptr());
  if (!Py_OptimizeFlag && !seq && !PyLong_Check(periods.ptr()))
    raise(PyExc_AssertionError, fmt("periods must be tuple/list/int, but got {}", type_of(periods)));
  check_periods(periods, seq);
  if (seq || PyLong_Check(periods.ptr())) check_period_counts(seq ? periods : py::make_tuple(periods), true);
  mod("_validate_data_frame")("df"_a = factor_data, "name"_a = "factor_data");
  check_tables(factor_data, py::none());
  // Zoned tables are read on the exchanges' clock (the returns of the "daily" mode
  // are dated without a zone); the caller's tables keep their zones and get the
  // axis names all the same.
  py::list named;
  named.append(factor_data);
  factor_data = tessivo_py::on_exchange_clock(factor_data);
  py::object given = factor_data;
  if (PyUnicode_Check(returns.ptr())) {
    if (!equals(returns, "daily"))
      raise(PyExc_ValueError, fmt("returns: expect pd.DataFrame or \"daily\", got {}", returns));
    py::object p_max = seq ? S->builtins.attr("max")(periods) : periods;
    py::object index = factor_data.attr("index");
    py::object end_date = daily_returns_end(index[py::int_(-1)], p_max);
    py::object ids = factor_data.attr("columns");
    py::object start_date = S->ostrel.attr("get_previous_trading_date")(index[py::int_(0)]);
    py::object price = S->ostrel.attr("get_price")("order_book_ids"_a = ids, "start_date"_a = start_date,
                                                   "end_date"_a = end_date, "fields"_a = "close",
                                                   "adjust_type"_a = "post", "expect_df"_a = true);
    // No answer, or none with closes: the dates lie outside the market data, or
    // the market knows none of the codes.
    if (price.is_none() || !truthy(price.attr("__contains__")("close")) || truthy(price.attr("empty"))) {
      tessivo_py::raise("TessivoUserException",
                        std::string(fmt("returns \"daily\": expect close prices of factor_data's stocks over its dates "
                                        "from {} to {}, got none.",
                                        day_text(index[py::int_(0)]), day_text(index[py::int_(-1)]))));
    }
    py::object close = price.attr("__getitem__")("close");
    // A day without a price repeats the last close (return 0), as the change of
    // the forward-filled closes.
    returns = close.attr("unstack")(0).attr("ffill")().attr("pct_change")().attr("iloc")[py::slice(1, {}, {})];
  } else {
    mod("_validate_data_frame")("df"_a = returns, "name"_a = "returns");
    check_tables(py::none(), returns);
    named.append(returns);
    returns = tessivo_py::on_exchange_clock(returns);
  }
  if (!seq) {
    py::list wrapped;
    wrapped.append(periods);
    periods = wrapped;
  }
  named.append(factor_data);
  named.append(returns);
  for (py::handle table : named) {
    table.attr("index").attr("name") = "datetime";
    table.attr("columns").attr("name") = "order_book_id";
  }
  py::dict result;
  for (py::handle item : self.attr("preprocess_pipelines")) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    factor_data = pair[1].attr("process")(factor_data);
    if (truthy(keep)) result[pair[0]] = factor_data.attr("copy")();
  }
  if (py::len(self.attr("analysis_pipelines")) > 0)
    warn_without_values(factor_data, given, py::len(self.attr("preprocess_pipelines")) > 0);
  for (py::handle item : self.attr("analysis_pipelines").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    result[pair[0]] = pair[1].attr("analysis")(factor_data, returns, periods, "ascending"_a = ascending);
  }
  return result;
}

// __init__ with a doc string of its own (ClassBuilder::def_init carries none).
PyObject* forward_init(PyObject* inner, PyObject* args, PyObject* kwargs) { return PyObject_Call(inner, args, kwargs); }

template <typename F, typename... Extra>
void def_init_doc(ClassBuilder& cls, const char* doc, F&& f, const Extra&... extra) {
  std::string qualname = py::str(cls.cls().attr("__qualname__"));
  py::cpp_function inner(std::forward<F>(f), py::name(qualname.c_str()), extra...);
  auto* def = new PyMethodDef{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward_init)),
                              METH_VARARGS | METH_KEYWORDS, doc};
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(def, inner.ptr()));
  if (!fn) throw py::error_already_set();
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls.cls(), "__init__", method);
}

const char* kNeutralizationDoc =
    " 因子中性化处理\n\n        :param industry: 行业中性化参数，指定行业数据源，默认='citics_2019', 可选citics_2019/sws/None, "
    "如果是None则不做行业中性化\n        :param style_factors: 风格因子中性化参数，默认='all', 如果指定None，则不做风格中性化处理\n"
    "        :param other_factors: 自定义的因子DataFrame列表\n\n        Note:\n        不可同时指定 industry 、style_factors 和 "
    "other_factors 为None\n        ";

const char* kICAnalysisDoc =
    " 因子IC分析\n\n        :param rank_ic: 默认=True，使用stats.spearmanr计算ic，否则使用 stats.pearsonr计算\n"
    "        :param industry_classification: IC行业分布计算，指定行业数据源，可选citics_2019/sws/None，也支持pd.Series/dict "
    "默认=None，不计算IC行业分布\n        :param max_decay: IC衰减期数，默认=None，不计算衰减\n\n        Notes\n"
    "        ---------\n        industry_classification 传入pd.Series时，格式如下\n        ::\n        order_book_id\n"
    "        600837.XSHG      金融服务\n        601857.XSHG        采掘\n        600547.XSHG      有色金属\n"
    "        600809.XSHG      食品饮料\n        600438.XSHG      电气设备\n\n"
    "        传入dict时，key为order_book_id, value为行业名称，如 {'000001.XSHE': '银行', '600837.XSHG': '金融服务'}\n"
    "        缺失的 order_book_id 将使用 Unknown 填充\n        ";

}  // namespace

PYBIND11_MODULE(evalcore, m) {
  py::options options;
  options.disable_function_signatures();
  S = new State();
  S->m = m;
  S->builtins = py::module_::import("builtins");
  // Steps and the pipeline refuse bad arguments with ValueError; the refusals they
  // share with the one-call analysis are its InvalidArgument too, so callers that
  // catch either keep working.
  {
    py::object bases = py::make_tuple(tessivo_py::error_type("InvalidArgument"), py::handle(PyExc_ValueError));
    PyObject* cls = PyErr_NewExceptionWithDoc("tessivo.analysis.evalcore._InvalidArgument",
                                              "InvalidArgument that is also a ValueError.", bases.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    S->invalid_argument = py::reinterpret_steal<py::object>(cls);
    m.attr("_InvalidArgument") = S->invalid_argument;  // found by name when pickled
  }

  // Standard library.
  S->datetime = py::module_::import("datetime");
  S->warnings = py::module_::import("warnings");
  m.attr("datetime") = S->datetime;
  m.attr("warnings") = S->warnings;
  py::module_ collections = py::module_::import("collections");
  m.attr("defaultdict") = collections.attr("defaultdict");
  m.attr("ChainMap") = collections.attr("ChainMap");
  py::module_ typing = py::module_::import("typing");
  m.attr("Dict") = typing.attr("Dict");
  m.attr("Sequence") = typing.attr("Sequence");
  // Dependencies.
  S->pd = py::module_::import("pandas");
  S->np = py::module_::import("numpy");
  S->stats = py::module_::import("scipy.stats");
  S->special = py::module_::import("scipy.special");
  m.attr("pd") = S->pd;
  m.attr("np") = S->np;
  m.attr("stats") = S->stats;
  // Market-data client.
  S->ostrel = py::module_::import("ostrel");
  m.attr("ostrel") = S->ostrel;
  py::object ttl_cache = py::module_::import("ostrel.decorators").attr("ttl_cache");
  m.attr("ttl_cache") = ttl_cache;
  // Winsorisation tables, result objects, residual kernel.
  py::module_ winsorize = py::module_::import("tessivo.analysis.winsorize");
  m.attr("WINSORIZE_METHODS") = winsorize.attr("WINSORIZE_METHODS");
  m.attr("BATCH_WINSORIZE_METHODS") = winsorize.attr("BATCH_WINSORIZE_METHODS");
  py::module_ evalsheet = py::module_::import("tessivo.analysis.evalsheet");
  py::object public_names;
  if (py::hasattr(evalsheet, "__all__")) {
    public_names = evalsheet.attr("__all__");
  } else {
    py::list names;
    for (py::handle key : evalsheet.attr("__dict__"))
      if (!py::str(key).cast<std::string>().starts_with("_")) names.append(key);
    public_names = names;
  }
  for (py::handle name : public_names) m.attr(name) = evalsheet.attr(name);
  S->calc_residuals = py::module_::import("tessivo.analysis.resfit").attr("calc_residuals");
  m.attr("calc_residuals") = S->calc_residuals;

  m.attr("__all__") = py::list(py::make_tuple("Winzorization", "Normalization", "Neutralization", "ICAnalysis",
                                              "QuantileReturnAnalysis", "FactorReturnAnalysis", "FactorEvalcore"));
  m.attr("VALID_INDUSTRY_SOURCE") = py::make_tuple("citics_2019", "sws");
  m.attr("_STYLE_FACTORS") =
      py::make_tuple("beta", "book_to_price", "earnings_yield", "growth", "leverage", "liquidity", "momentum",
                     "non_linear_size", "residual_volatility", "size");
  m.attr("VALID_WINSORIZE_METHODS") = py::module_::import("builtins").attr("set")(
      collections.attr("ChainMap")(m.attr("BATCH_WINSORIZE_METHODS"), m.attr("WINSORIZE_METHODS")));

  m.def("_get_return_fields", &get_return_fields, "columns"_a);
  m.def("_validate_data_frame", &validate_data_frame, "df"_a, "name"_a,
        py::doc(" 确保index为pd.DatetimeIndex， columns为order_book_ids "));
  py::dict field_mapping;
  field_mapping["citics_2019"] = "first_industry_name";
  field_mapping["sws"] = "index_name";
  m.attr("FIELD_MAPPING") = field_mapping;

  // Memoised per source: the public functions pass the source by position, so a
  // call without it, by position or by keyword shares one memo entry.
  py::object cache = ttl_cache(10800);
  for (auto [name, fn] : {std::pair{"get_all_industry_data", &get_all_industry_data},
                          std::pair{"get_all_industry_category", &get_all_industry_category}}) {
    py::object memo = cache(py::cpp_function(fn, py::name(name), "source"_a = "citics_2019"));
    m.attr(name) = py::cpp_function([memo](py::object source) { return memo(source); }, py::name(name),
                                    "source"_a = "citics_2019");
  }
  m.def("_load_industry_data", &load_industry_data, "order_book_ids"_a, "dates"_a, "source"_a = "citics_2019",
        py::doc("\n    加载行业分类数据\n\n    :return: MultiIndex(datetime, order_book_id) Series\n    "));
  S->weak_wrappers = py::module_::import("weakref").attr("WeakKeyDictionary")();
  m.def("_get_ic_func", &make_ic_func, "rank_ic"_a = false);
  m.def("_get_datetime_freq", &get_datetime_freq, "index"_a);
  m.def("_is_date_frequency_index", &is_date_frequency_index, "index"_a, py::doc(" 检查index是否为日频率 "));

  // Step bases.
  ClassBuilder pre(m, "FactorPreprocessor", py::tuple(), " 因子数据预处理基类 ");
  pre.def("process", [](py::object, py::object) -> py::object { not_implemented("Need implement FactorPreprocessor.process"); },
          "factor_data"_a);
  S->preprocessor = pre.cls();

  ClassBuilder win(m, "Winzorization", py::make_tuple(pre.cls()));
  def_init_doc(win, " 离群值数据处理\n\n        :param method: 处理方法，默认='mad'，可选 mad/std/percentile\n        ",
               &winzorization_init, "self"_a, "method"_a = "mad");
  win.def("process", &winzorization_process, "factor_data"_a);

  ClassBuilder norm(m, "Normalization", py::make_tuple(pre.cls()), " 标准化方法 ");
  norm.def("process", &normalization_process, "factor_data"_a);

  ClassBuilder neu(m, "Neutralization", py::make_tuple(pre.cls()));
  def_init_doc(neu, kNeutralizationDoc, &neutralization_init, "self"_a, "industry"_a = "citics_2019", "style_factors"_a = "all",
               "other_factors"_a = py::none());
  neu.def("process", &neutralization_process, "df"_a);

  ClassBuilder ana(m, "FactorAnalyser");
  ana.attr("step_name", py::str("FactorAnalysisStep"));
  ana.def("analysis",
          [](py::object, py::object, py::object, py::object, py::object) -> py::object {
            not_implemented("Need implement FactorAnalyser.analysis");
          },
          "factor_data"_a, "returns"_a, "periods"_a, "ascending"_a = true);
  S->analyser = ana.cls();

  ClassBuilder ic(m, "ICAnalysis", py::make_tuple(ana.cls()));
  def_init_doc(ic, kICAnalysisDoc, &ic_init, "self"_a, "rank_ic"_a = true, "industry_classification"_a = py::none(),
              "max_decay"_a = py::none());
  ic.def("_get_industry_data", &ic_get_industry_data, "factor_data"_a);
  ic.def("_calc_ic", &ic_calc_ic, "factor"_a, "ret_table"_a, "ret_fields"_a);
  ic.def("_calc_ic_decay", &ic_calc_ic_decay, "factor_data"_a, "ic"_a);
  ic.def("_calc_ic_industry_distribute", &ic_calc_ic_industry_distribute, "factor_data"_a);
  S->ic_class = ic.cls();
  ic.def("analysis", &ic_analysis, "factor_data"_a, "returns"_a, "periods"_a, "ascending"_a = true);

  ClassBuilder qr(m, "QuantileReturnAnalysis", py::make_tuple(ana.cls()));
  qr.def_init(&quantile_init, "self"_a, "quantile"_a = 5, "benchmark"_a = py::none());
  qr.def("_load_benchmark_series", &quantile_load_benchmark, "index"_a);
  qr.def("analysis", &quantile_analysis, "factor_data"_a, "returns"_a, "periods"_a, "ascending"_a = true,
         py::doc("\n        - quantile_factor_returns: 因子分组累积收益率\n        - quantile_turnover: 各期分组换手率\n"
                 "        - quantile_long_short_returns：因子分组多空收益率\n        "));

  ClassBuilder fr(m, "FactorReturnAnalysis", py::make_tuple(ana.cls()), " 分析器：因子收益率检验 ");
  fr.def("analysis", &factor_return_analysis, "factor_data"_a, "returns"_a, "periods"_a, "ascending"_a = true);

  ClassBuilder pipe(m, "FactorEvalcore", py::tuple(), " 因子检验引擎 ");
  pipe.def_init(&pipeline_init, "self"_a);
  pipe.def("append", &pipeline_append, "step"_a,
           py::doc(" 添加检验步骤\n\n        :param step: (步骤名称, 预处理器或分析器)，步骤名称不可重复\n\n"
                   "        Example:\n        >>> engine = FactorEvalcore()\n"
                   "        >>> engine.append(('winzorization-mad', Winzorization(method='mad')))\n"
                   "        >>> engine.append(('rank_ic_analysis', ICAnalysis(rank_ic=True)))\n        "));
  pipe.def("analysis", &pipeline_analysis, "factor_data"_a, "returns"_a, "ascending"_a = false, "periods"_a = 1,
           "keep_preprocess_result"_a = false,
           py::doc(" 执行因子检验\n\n        :param factor_data: 因子值，index为日期，columns为order_book_id\n"
                   "        :param returns: 收益率 DataFrame，或 'daily'（自动加载日收益率）\n"
                   "        :param ascending: 因子排序方向，默认=False（降序）\n"
                   "        :param periods: 持有期，int 或 int 列表，默认=1\n"
                   "        :param keep_preprocess_result: 是否保留各预处理步骤的结果，默认=False\n"
                   "        :return: dict，步骤名称 -> 检验结果\n\n"
                   "        Example:\n"
                   "        >>> import ostrel\n"
                   "        >>> from tessivo import Factor, MA\n"
                   "        >>> from tessivo.engine_v2 import execute_factor\n"
                   "        >>> stocks = ostrel.all_instruments('CS', date='2024-01-02')['order_book_id'].tolist()\n"
                   "        >>> factor_data = execute_factor(Factor('close') / MA(Factor('close'), 20), stocks,\n"
                   "        ...                              '2024-01-02', '2024-06-28')\n"
                   "        >>> engine = FactorEvalcore()\n"
                   "        >>> engine.append(('rank_ic_analysis', ICAnalysis(rank_ic=True)))\n"
                   "        >>> result = engine.analysis(factor_data, 'daily', periods=[1, 5])\n        "));

  tessivo_py::text_signatures(m, {
      {"FactorAnalyser.analysis", "(self, factor_data, returns, periods, ascending=True)"},
      {"FactorEvalcore", "()"},
      {"FactorEvalcore.append", "(self, step)"},
      {"FactorEvalcore.analysis", "(self, factor_data, returns, ascending=False, periods=1, "
       "keep_preprocess_result=False)"},
      {"FactorPreprocessor.process", "(self, factor_data)"},
      {"FactorReturnAnalysis.analysis", "(self, factor_data, returns, periods, ascending=True)"},
      {"ICAnalysis", "(rank_ic=True, industry_classification=None, max_decay=None)",
       "Analyser: information coefficient per date, its decay and its industry breakdown."},
      {"ICAnalysis.analysis", "(self, factor_data, returns, periods, ascending=True)"},
      {"Neutralization", "(industry='citics_2019', style_factors='all', other_factors=None)",
       "Preprocessing step: residuals of each date's cross-section on industry, style and other exposures."},
      {"Neutralization.process", "(self, df)"},
      {"Normalization.process", "(self, factor_data)"},
      {"QuantileReturnAnalysis", "(quantile=5, benchmark=None)",
       "Analyser: returns and turnover of quantile portfolios, and the top-minus-bottom spread."},
      {"QuantileReturnAnalysis.analysis", "(self, factor_data, returns, periods, ascending=True)"},
      {"Winzorization", "(method='mad')", "Preprocessing step: clip outliers of each date's cross-section."},
      {"Winzorization.process", "(self, factor_data)"},
  });
}
