// The analysis data source: one stateless adapter through which the one-call
// analysis and the notebook entry read calendars, closes, stock status,
// industries, style exposures, market caps and index members from ostrel.
// Any attribute the class does not define is the client module's own, so one
// object serves as both adapter and client.
//
// Module globals (ostrel, logging, pd, np, ensure_date_int) are looked up at
// call time, as a Python module's functions would look them up.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "tessivo_py/dates.hpp"
#include "tessivo_py/frames.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using tessivo_py::ClassBuilder;

namespace {

py::module_* M = nullptr;

py::object g(const char* name) { return M->attr(name); }
py::object ostrel() { return g("ostrel"); }
py::object pd() { return g("pd"); }

bool truth(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }

// A single code given as text stands for a one-element list.
py::object as_code_list(py::object ids) {
  if (!is_str(ids)) return ids;
  py::list l;
  l.append(ids);
  return l;
}

py::object query_client() { return ostrel().attr("client").attr("get_client")(); }

// The client had no answer at all: logged like the missing style exposures, and
// the caller gets an empty result instead of an error from inside the reshaping.
void log_none(const char* what, py::handle when) {
  g("logging").attr("warning")(py::str("got none {} {}, ignore.").format(what, when));
}

// A one-dimensional boolean array, also when there is no code (so `~` stays a
// logical not for the callers), filled in place.
py::array_t<bool> status_array(py::handle codes) {
  return py::array_t<bool>(static_cast<py::ssize_t>(py::len(codes)));
}

// --- calendar and prices ------------------------------------------------------

py::object get_trading_dates(py::object start, py::object end) {
  return pd().attr("to_datetime")(ostrel().attr("get_trading_dates")(start, end));
}

py::object get_close_price(py::object order_book_ids, py::object start_date, py::object end_date) {
  py::object answer = ostrel().attr("get_price")(order_book_ids, start_date, end_date, py::arg("fields") = "close",
                                                 py::arg("adjust_type") = "post", py::arg("expect_df") = true);
  if (answer.is_none()) return pd().attr("DataFrame")();
  // the long answer unstacked on the codes, natively (the table library's unstack
  // sorts the whole long index again)
  return tessivo_py::long_to_wide(answer["close"], py::none(), std::numeric_limits<double>::quiet_NaN());
}

py::object get_price_change_rate(py::object stocks, py::object start_date, py::object end_date) {
  stocks = as_code_list(stocks);
  py::object prev = ostrel().attr("get_previous_trading_date")(start_date);
  py::object close =
      ostrel().attr("get_price")(stocks, prev, end_date, py::arg("fields") = "close", py::arg("adjust_type") = "post");
  if (close.is_none()) {
    log_none("price change rate", py::str("from {} to {}").format(start_date, end_date));
    return pd().attr("DataFrame")(py::arg("index") = pd().attr("DatetimeIndex")(py::list()),
                                  py::arg("columns") = stocks, py::arg("dtype") = "float64");
  }
  // A missing close carries the last earlier one forward before the change is
  // taken (pandas' pct_change no longer fills by itself).
  py::object returns = close.attr("ffill")().attr("pct_change")();
  py::object rest = py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), Py_None, Py_None));
  return returns.attr("iloc")[rest];
}

// --- stock status -------------------------------------------------------------

py::object is_st_stock(py::object order_book_ids, py::object date) {
  py::object d = g("ensure_date_int")(date);
  order_book_ids = as_code_list(order_book_ids);
  py::object answer = query_client().attr("execute")("get_st_days", order_book_ids, d, d);
  if (answer.is_none()) log_none("st days at date:", date);
  py::list codes = py::list(order_book_ids);
  auto flags = status_array(codes);
  bool* out = flags.mutable_data();
  const bool plain = PyDict_CheckExact(answer.ptr());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codes.ptr()); ++i) {
    py::handle code = PyList_GET_ITEM(codes.ptr(), i);
    bool flag = false;
    if (!answer.is_none()) {
      // a plain mapping is read directly; a missing code still fails with the lookup's error
      PyObject* value = plain ? PyDict_GetItemWithError(answer.ptr(), code.ptr()) : nullptr;
      if (PyErr_Occurred()) throw py::error_already_set();
      flag = value ? truth(value) : truth(answer[code]);
    }
    out[i] = flag;
  }
  return flags;
}

py::object is_suspended(py::object order_book_ids, py::object date) {
  py::object ts = tessivo_py::calendar_day(date, "Evalfeed.is_suspended", "date");
  py::object year = ts.attr("year"), month = ts.attr("month"), day = ts.attr("day");
  py::object d = year * py::int_(10000) + month * py::int_(100) + day;
  order_book_ids = as_code_list(order_book_ids);
  py::object answer = query_client().attr("execute")("get_suspended_days", order_book_ids, d, d);
  py::set suspended;
  if (answer.is_none()) {
    log_none("suspended days at date:", date);
    answer = py::dict();
  }
  if (PyDict_CheckExact(answer.ptr())) {
    // a plain mapping's pairs are read in place
    PyObject *code, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(answer.ptr(), &at, &code, &value))
      if (truth(value)) suspended.add(code);
  } else {
    for (py::handle item : answer.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      if (truth(pair[1])) suspended.add(pair[0]);
    }
  }
  py::list codes = py::list(order_book_ids);
  auto flags = status_array(codes);
  bool* out = flags.mutable_data();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codes.ptr()); ++i) {
    const int r = PySet_Contains(suspended.ptr(), PyList_GET_ITEM(codes.ptr(), i));
    if (r < 0) throw py::error_already_set();
    out[i] = r == 1;
  }
  return flags;
}

bool is_new_stock(py::object order_book_id, py::object date) {
  py::object record = ostrel().attr("instruments")(order_book_id);
  // An unknown code has no listing date to be new by.
  if (record.is_none()) {
    log_none("instrument for", order_book_id);
    return false;
  }
  py::object listed = pd().attr("Timestamp")(record.attr("listed_date"));
  py::object days = (date - listed).attr("days");
  return days < py::object(py::int_(180));
}

// --- industries, styles, market caps -----------------------------------------

// index.droplevel("date") of a (code, date) index. When every row is its own code,
// in the level's order (one day's answer), the codes are the level itself, which
// is taken as it is instead of row by row.
py::object without_date_level(py::object index) {
  if (py::isinstance(index, pd().attr("MultiIndex")) && py::len(index.attr("names")) == 2 &&
      py::str(py::list(index.attr("names"))[1]).equal(py::str("date"))) {
    py::object level = py::list(index.attr("levels"))[0];
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        py::list(index.attr("codes"))[0]);
    if (!codes) throw py::error_already_set();
    const std::int64_t* c = codes.data();
    bool identity = static_cast<std::size_t>(codes.size()) == py::len(level);
    for (py::ssize_t i = 0; identity && i < codes.size(); ++i) identity = c[i] == i;
    if (identity) return level;
  }
  return index.attr("droplevel")("date");
}

py::object get_industry_tag(py::object self, py::object order_book_ids, py::object date) {
  py::object ts = tessivo_py::calendar_day(date, "Evalfeed.get_industry_tag", "date");
  py::object answer = ostrel().attr("get_instrument_industry")(order_book_ids, py::arg("source") = "citics_2019",
                                                               py::arg("date") = ts);
  // No classified stock at all: an empty series, which the analysis treats as a
  // date without industry data instead of failing on it.
  if (answer.is_none())
    return pd().attr("Series")(py::list(), py::arg("dtype") = "object", py::arg("name") = "first_industry_name");
  return answer["first_industry_name"];
}

py::object get_style_factor(py::object stocks, py::object date, py::object factors) {
  py::object answer = ostrel().attr("get_style_factor_exposure")(stocks, date, date, factors);
  if (answer.is_none()) {
    g("logging").attr("warning")(py::str("got none style factors at date: {}, ignore.").format(date));
    return py::none();
  }
  // The date level is dropped on the answer itself (pandas deprecates the
  // in-place reset_index): callers get the client's table, indexed by code.
  answer.attr("index") = without_date_level(answer.attr("index"));
  return answer;
}

py::object get_market_cap(py::object stocks, py::object date) {
  py::object answer =
      ostrel().attr("get_factor")(stocks, "market_cap", date, date, py::arg("expect_df") = true);
  // No published value at all: an empty series, which the analysis treats as a
  // date without market caps instead of failing on it.
  if (answer.is_none())
    return pd().attr("Series")(py::list(), py::arg("dtype") = "float64", py::arg("name") = "market_cap");
  py::object cap = answer["market_cap"];
  return pd().attr("Series")(cap.attr("array"), py::arg("index") = without_date_level(cap.attr("index")),
                             py::arg("name") = cap.attr("name"), py::arg("copy") = false);
}

// --- index membership ---------------------------------------------------------

py::object get_combined_index_components(py::object index_name, py::object start_date, py::object end_date) {
  py::object client = query_client();
  py::object to_int = g("ensure_date_int");
  py::object answer =
      client.attr("execute")("__internal__index_components", py::arg("index_name") = index_name,
                             py::arg("start_date") = to_int(start_date), py::arg("end_date") = to_int(end_date));
  // No answer at all counts as no membership change in the period.
  if (answer.is_none()) answer = py::list();
  py::set members;
  bool from_start = !truth(answer);
  if (!from_start) {
    py::object first = pd().attr("Timestamp")(answer[py::int_(0)]["trade_date"]);
    from_start =
        first > tessivo_py::calendar_day(start_date, "Evalfeed.get_combined_index_components", "start_date");
  }
  if (from_start) {
    // None: no members known on the start date (before the index's first data).
    py::object at_start = ostrel().attr("index_components")(index_name, start_date);
    if (at_start.is_none())
      log_none("index components", py::str("of {} at date: {}").format(index_name, start_date));
    else
      members = py::set(at_start);
  }
  for (py::handle record : answer) {
    for (py::handle code : record["component_ids"]) members.add(code);
  }
  return py::module_::import("builtins").attr("sorted")(members);
}

// --- forwarding ---------------------------------------------------------------

py::object forward(py::object self, py::object item) { return py::getattr(ostrel(), item); }

}  // namespace

PYBIND11_MODULE(evalfeed, m) {
  py::options options;
  options.disable_function_signatures();
  M = new py::module_(m);

  m.attr("ostrel") = py::module_::import("ostrel");
  m.attr("logging") = py::module_::import("logging");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  m.attr("ensure_date_int") = py::module_::import("ostrel.validators").attr("ensure_date_int");

  ClassBuilder feed(m, "Evalfeed");
  feed.def_init([](py::object) {}, py::arg("self"))
      .def_static("get_trading_dates", &get_trading_dates, py::arg("start"), py::arg("end"))
      .def_static("is_st_stock", &is_st_stock, py::arg("order_book_ids"), py::arg("date"))
      .def_static("get_close_price", &get_close_price, py::arg("order_book_ids"), py::arg("start_date"),
                  py::arg("end_date"))
      .def_static("is_new_stock", &is_new_stock, py::arg("order_book_id"), py::arg("date"))
      .def_static("is_suspended", &is_suspended, py::arg("order_book_ids"), py::arg("date"))
      .def("get_industry_tag", &get_industry_tag, py::arg("order_book_ids"), py::arg("date"))
      .def_static("get_price_change_rate", &get_price_change_rate, py::arg("stocks"), py::arg("start_date"),
                  py::arg("end_date"))
      .def_static("get_combined_index_components", &get_combined_index_components, py::arg("index_name"),
                  py::arg("start_date"), py::arg("end_date"))
      .def_static("get_style_factor", &get_style_factor, py::arg("stocks"), py::arg("date"), py::arg("factors"))
      .def_static("get_market_cap", &get_market_cap, py::arg("stocks"), py::arg("date"))
      .def("__getattr__", &forward, py::arg("item"));

  tessivo_py::text_signatures(m, {
      {"Evalfeed", "()"},
      {"Evalfeed.get_trading_dates", "(start, end)"},
      {"Evalfeed.is_st_stock", "(order_book_ids, date)"},
      {"Evalfeed.get_close_price", "(order_book_ids, start_date, end_date)"},
      {"Evalfeed.is_new_stock", "(order_book_id, date)"},
      {"Evalfeed.is_suspended", "(order_book_ids, date)"},
      {"Evalfeed.get_industry_tag", "(self, order_book_ids, date)"},
      {"Evalfeed.get_price_change_rate", "(stocks, start_date, end_date)"},
      {"Evalfeed.get_combined_index_components", "(index_name, start_date, end_date)"},
      {"Evalfeed.get_style_factor", "(stocks, date, factors)"},
      {"Evalfeed.get_market_cap", "(stocks, date)"},
  });
}
