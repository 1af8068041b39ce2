// Notebook factor test: the one-call entry that takes a factor or a factor value
// table, computes the table through the engine when given a factor, aligns it to
// the trading calendar and hands it to the one-call analysis with one shared
// analysis data source; and the engine wrapper it evaluates factors through.
//
// The engine, the analysis package and the data-source module are imported when
// the functions run, never when the module loads. Module globals (pd,
// AbstractFactor, _evalfeed, execute_factor) are read at call time so that a
// caller may replace them.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tessivo_py/dates.hpp"
#include "tessivo_py/imports.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/shown.hpp"
#include "tessivo_py/signatures.hpp"
#include "tessivo_py/tables.hpp"

namespace py = pybind11;
using tessivo_py::is_instance;

namespace {

py::module_* M = nullptr;

py::object g(const char* name) { return M->attr(name); }

bool truth(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool less(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equal(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
  PyObject* r = op(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw py::error_already_set();
}

// The same error with a note under its message (the traceback shows it): the fixed
// message stays as it is, the note tells the user what to change.
[[noreturn]] void value_error(const char* message, const py::object& note) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
  error.attr("add_note")(note);
  PyErr_SetObject(PyExc_ValueError, error.ptr());
  throw py::error_already_set();
}

// `from <module> import <name>`: the module is imported (or found loaded) and the
// name read from it; a missing name is an ImportError, as the statement gives. The
// first call loads the analysis (scipy.stats, statsmodels): under the import guard.
py::object import_from(const char* module, const char* name) {
  py::module_ mod = tessivo_py::import_whole(module);
  if (py::hasattr(mod, name)) return mod.attr(name);
  std::string where = py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none()
                          ? std::string(py::str(mod.attr("__file__")))
                          : std::string("unknown location");
  std::string text = std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")";
  py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
      text, py::arg("name") = module, py::arg("path") = where == "unknown location" ? py::object(py::none())
                                                                                       : py::object(py::str(where)));
  PyErr_SetObject(PyExc_ImportError, error.ptr());
  throw py::error_already_set();
}

// A date string of the table's index whose day and month would be guessed, or that
// names no real day: the index is refused as one that gives no dates, the note says why.
[[noreturn]] void guessed_label(py::handle label, const tessivo_py::DateText& text = {}) {
  value_error("index must be datetime likely object",
              py::str("f's index holds {!r}; {}")
                  .format(label, text.reason.empty() ? tessivo_py::year_first_forms() : text.reason));
}

// A truth value (Python or numpy bool), which Python counts among the ints.
bool bool_label(py::handle label) {
  static py::object* np_bool = new py::object(py::module_::import("numpy").attr("bool_"));
  return PyBool_Check(label.ptr()) || is_instance(label, *np_bool);
}

// An int label of the table's index (Python or numpy integer, not a truth value):
// read as the day it spells, YYYYMMDD, as execute_factor reads an int date.
bool int_label(py::handle label) {
  static py::object* np_integer = new py::object(py::module_::import("numpy").attr("integer"));
  if (bool_label(label)) return false;
  return PyLong_Check(label.ptr()) || is_instance(label, *np_integer);
}

// A float label (Python or numpy float): a date column of ints holding a blank
// comes back from a CSV as floats, 20240102.0.
bool float_label(py::handle label) {
  static py::object* np_floating = new py::object(py::module_::import("numpy").attr("floating"));
  return PyFloat_Check(label.ptr()) || is_instance(label, *np_floating);
}

// A label no day is read from, refused as an index that gives no dates: the note
// names it and says why.
[[noreturn]] void refused_label(py::handle label, const char* why) {
  value_error("index must be datetime likely object", py::str("f's index holds {!r}: {}").format(label, why));
}

// The day an int label spells, or a float label whose value is a whole number as
// the int it is; one that spells none is refused as an index that gives no dates,
// the note naming it (the engine's own refusal as the context).
py::object int_label_day(py::handle label) {
  py::object number = py::reinterpret_borrow<py::object>(label);
  const bool is_float = float_label(label);
  if (is_float) {
    const double v = PyFloat_AsDouble(label.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(v) || v != std::floor(v))
      refused_label(label, "a float label is read as the day its whole number spells as YYYYMMDD, as an int "
                           "label is, and it is no whole number");
    number = py::reinterpret_steal<py::object>(PyLong_FromDouble(v));
    if (!number) throw py::error_already_set();
  }
  py::object original;
  try {
    return tessivo_py::calendar_day(number, "factor_analysis", "f's index label");
  } catch (py::value_error& e) {
    original = py::reinterpret_borrow<py::object>(PyExc_ValueError)(e.what());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    original = e.value();
  }
  py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)("index must be datetime likely object");
  error.attr("add_note")(py::str("f's index holds {!r}: {} is read as the day it spells as YYYYMMDD (as "
                                 "execute_factor reads an int date), and {!r} spells no day from 1677-09-22 to "
                                 "2262-04-11")
                             .format(label, is_float ? "a whole-number float label" : "an int label", label));
  PyException_SetContext(error.ptr(), original.release().ptr());
  PyErr_SetObject(PyExc_ValueError, error.ptr());
  throw py::error_already_set();
}

// The columns of a caller's table that name no stock the market-data client knows
// are left out of the analysis (its pools are the client's stocks): said as
// execute_factor says it of unknown codes, with the count and the first codes.
// Nothing is said when no column is a known stock or a column is no code text:
// the one-call analysis refuses such a table.
void warn_unknown_codes(py::handle columns) {
  py::object instruments = py::module_::import("ostrel").attr("all_instruments")("CS");
  py::set known = instruments.is_none() ? py::set() : py::set(instruments["order_book_id"]);
  py::list unknown;
  bool any_known = false;
  for (py::handle code : columns) {
    if (!PyUnicode_Check(code.ptr())) return;
    if (known.contains(code)) any_known = true;
    else unknown.append(code);
  }
  const Py_ssize_t n = py::len(unknown);
  if (n == 0 || !any_known) return;
  std::string text = "factor_analysis: " + std::to_string(n) +
                     (n == 1 ? " code of f is not a stock the market-data client knows, its column is"
                             : " codes of f are not stocks the market-data client knows, their columns are") +
                     " left out of the analysis: " + tessivo_py::first_shown(unknown);
  py::module_::import("warnings").attr("warn")(text);
}

// Text of a timestamp as "%Y-%m-%d", for comparisons with listing dates.
py::object day_text(py::handle ts) { return ts.attr("strftime")("%Y-%m-%d"); }

// How to pass a long Series instead: a table of dates by codes is its unstacked
// form, on the code level (the last one for (date, code), the first for the
// client's own (code, date) order). None when `f` is no Series of two levels.
py::object unstack_hint(py::handle f, py::handle pd) {
  if (!is_instance(f, pd.attr("Series"))) return py::none();
  py::object index = f.attr("index");
  if (!is_instance(index, pd.attr("MultiIndex")) || py::len(index.attr("levels")) != 2) return py::none();
  py::object is_dates = pd.attr("api").attr("types").attr("is_datetime64_any_dtype");
  py::object levels = index.attr("levels");
  const bool code_first = !truth(is_dates(levels[py::int_(0)])) && truth(is_dates(levels[py::int_(1)]));
  return py::str(code_first ? "f is a Series indexed by (order_book_id, date): pass f.unstack(0), its table of "
                              "dates by order_book_ids"
                            : "f is a Series indexed by (date, order_book_id): pass f.unstack(), its table of "
                              "dates by order_book_ids");
}

// The trading dates of `trading_dates` that `index` lacks, as a note: how many,
// and the first of them as "%Y-%m-%d" texts.
py::object missing_dates_note(py::handle trading_dates, py::handle index) {
  constexpr std::size_t kShown = 20;
  std::vector<std::string> missing;
  std::size_t total = 0;
  for (py::handle d : trading_dates) {
    if (index.contains(d)) continue;
    if (missing.size() < kShown) missing.push_back(py::str(day_text(d)));
    ++total;
  }
  std::string note = "the table lacks " + std::to_string(total) + " trading date(s) between its first and last date: ";
  for (std::size_t i = 0; i < missing.size(); ++i) note += (i ? ", " : "") + missing[i];
  if (total > missing.size()) note += ", ... (" + std::to_string(total - missing.size()) + " more)";
  return py::str(note);
}

// When labels of the table carry a time of day (as read, a zoned one on its own wall
// clock), a note naming the first of them as the caller gave it: no such label is
// ever a trading date, which is a day at midnight. None when every label is at midnight.
py::object time_of_day_note(py::handle labels, py::handle index) {
  py::object past = binary(PyNumber_And, index.attr("notna")(), compare(index, index.attr("normalize")(), Py_NE));
  py::object at = py::module_::import("numpy").attr("flatnonzero")(past);
  if (py::len(at) == 0) return py::none();
  return py::str("f's index holds times of day (the first: {!r}), while trading dates are days at midnight: "
                 "normalise the index first (f.index = pd.to_datetime(f.index).normalize())")
      .format(labels[at[py::int_(0)]]);
}

// Listed by the range's last date and not delisted before its first: a stock that
// joins or leaves the market during the range is computed, and the analysis's own
// rules (delisting, listing age, suspension, ST, membership) decide each date.
// Leaving such stocks out would bias the test towards the survivors.
bool trades_in_range(py::handle listed, py::handle delisted, py::handle s_start, py::handle s_end) {
  if (less(s_end, listed)) return false;
  static const char* kNotDelisted = "0000-00-00";
  return equal(delisted, py::str(kNotDelisted)) || !less(delisted, s_start);
}

py::object factor_analysis(py::object f, py::object period, py::object start_date, py::object end_date,
                           py::object frequency, py::object universe, py::object shift, py::object rank_ic,
                           py::object quantile, py::object ascending, py::object winzorization,
                           py::object normalization, py::object neutralization, py::object include_st,
                           py::object include_new, py::object benchmark) {
  // The one data source of the process, made before any argument is examined.
  py::object feed = g("_evalfeed");
  if (feed.is_none()) {
    py::object cls = import_from("tessivo.analysis.evalfeed", "Evalfeed");
    feed = cls();
    M->attr("_evalfeed") = feed;
  }
  py::object one_call = import_from("tessivo.analysis", "factor_analysis");

  if (benchmark.is_none()) value_error("Benchmark required!");

  py::object pd = g("pd");
  py::object frame_type = pd.attr("DataFrame");
  const bool is_factor = is_instance(f, g("AbstractFactor"));
  if (f.is_none() || (is_instance(f, frame_type) && truth(f.attr("empty"))) ||
      !(is_instance(f, frame_type) || is_factor)) {
    static const char* kRequired = "non-empty dataframe or AbstractFactor object is required!";
    py::object hint = unstack_hint(f, pd);
    if (!hint.is_none()) value_error(kRequired, hint);
    value_error(kRequired);
  }

  if (is_factor && (start_date.is_none() || end_date.is_none()))
    value_error("both start_date and end_date must not be None!");
  // The one-call analysis's own checks of the options, made before the engine runs;
  // a table's dates come from the table.
  py::object check = import_from("tessivo.analysis.evalrun", "_check_arguments");
  check(period, frequency, universe, benchmark, is_factor ? start_date : py::none(),
        is_factor ? end_date : py::none(), quantile);
  py::object invalid = py::module_::import("tessivo.exception").attr("InvalidArgument");
  // "all" is every stock: no index bounds the selection.
  const bool by_index = !universe.is_none() && !equal(universe, py::str("all"));

  if (is_factor) {
    py::object trading_dates = feed.attr("get_trading_dates")(start_date, end_date);
    if (py::len(trading_dates) == 0) {
      PyErr_SetObject(invalid.ptr(), py::str("expect trading dates from start_date {} to end_date {}, got none.")
                                         .format(start_date, end_date)
                                         .ptr());
      throw py::error_already_set();
    }
    py::object first = trading_dates[py::int_(0)];
    py::object prev_start_date = feed.attr("get_previous_trading_date")(first);
    end_date = trading_dates[py::int_(-1)];
    py::object s_start = day_text(first);
    py::object s_end = day_text(end_date);

    py::list order_book_ids;
    if (!by_index) {
      py::object all_stocks = feed.attr("all_instruments")("CS");
      py::object listed = all_stocks["listed_date"];
      py::object delisted = all_stocks["de_listed_date"];
      // the same test as trades_in_range, on whole columns
      py::object living = binary(PyNumber_Or, compare(delisted, py::str("0000-00-00"), Py_EQ),
                                 compare(delisted, s_start, Py_GE));
      py::object keep = binary(PyNumber_And, compare(listed, s_end, Py_LE), living);
      order_book_ids = py::list(all_stocks["order_book_id"][keep].attr("tolist")());
    } else {
      // Every stock that was a member at some time of the range.
      py::object members = feed.attr("get_combined_index_components")(universe, first, end_date);
      py::object records = feed.attr("instruments")(py::list(members));
      for (py::handle record : records) {
        if (trades_in_range(record.attr("listed_date"), record.attr("de_listed_date"), s_start, s_end))
          order_book_ids.append(record.attr("order_book_id"));
      }
    }
    // as many quantile groups as the selected stocks can fill, known before the engine runs
    import_from("tessivo.analysis.evalrun", "_check_quantile")(quantile, py::len(order_book_ids));
    f = g("execute_factor")(f, order_book_ids, py::arg("start_date") = prev_start_date,
                            py::arg("end_date") = end_date, py::arg("universe") = universe);
  }

  if (is_instance(f, frame_type)) {
    py::object index;
    // Date strings are read as the dates of every entry are: the year first, or
    // the table is refused (a day-first index would be read month first where
    // its days allow, and its rows shuffled).
    // Int labels are read as YYYYMMDD, as execute_factor reads an int date (the
    // table library would take them for nanoseconds since 1970), and so are floats
    // that are whole numbers; full-width and other non-ASCII digits as their ASCII
    // forms. Truth values and periods are no dates: refused before the table
    // library turns them into its own TypeError.
    py::object labels = f.attr("index");
    py::object source = labels;
    std::vector<std::pair<Py_ssize_t, tessivo_py::DateText>> texts;
    if (!is_instance(labels, pd.attr("DatetimeIndex"))) {
      Py_ssize_t at = 0;
      py::list days;
      bool rewritten = false;
      for (py::handle label : labels) {
        if (PyUnicode_Check(label.ptr())) {
          // the table library is handed the text the rule checked
          py::object given = tessivo_py::date_text(label);
          tessivo_py::DateText text = tessivo_py::read_date_text(tessivo_py::utf8_text(given));
          if (text.guessed) guessed_label(label, text);
          texts.emplace_back(at, text);
          py::object parsed = tessivo_py::parser_text(given);
          days.append(parsed);
          rewritten = rewritten || !parsed.is(label);
        } else if (int_label(label) || float_label(label)) {
          days.append(int_label_day(label));
          rewritten = true;
        } else if (bool_label(label)) {
          refused_label(label, "a truth value is no date");
        } else if (is_instance(label, pd.attr("Period"))) {
          refused_label(label, "a period is not read as a date (f.to_timestamp() gives the table indexed by the "
                               "periods' start times)");
        } else {
          days.append(label);
        }
        ++at;
      }
      if (rewritten)
        source = pd.attr("Index")(days, py::arg("dtype") = "object", py::arg("name") = labels.attr("name"));
    }
    try {
      index = pd.attr("to_datetime")(source);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      py::error_already_set original = std::move(e);
      PyErr_SetString(PyExc_ValueError, "index must be datetime likely object");
      py::error_already_set replaced;
      PyException_SetContext(replaced.value().ptr(), original.value().inc_ref().ptr());
      replaced.restore();
      throw py::error_already_set();
    }
    for (const auto& [at, text] : texts) {
      py::object ts = index[py::int_(at)];
      if (!ts.is(pd.attr("NaT")) && !tessivo_py::agrees(text, ts)) guessed_label(labels[py::int_(at)]);
    }
    f.attr("index") = index;
    // The table's own faults are refused before the calendar is asked, with the
    // words of the one-call analysis: repeated dates or stocks, columns of no numbers.
    tessivo_py::require_unique_labels(f, "f", invalid);
    tessivo_py::require_numeric_columns(f, "f", invalid);
    // Zoned dates are read on their own wall clock, as every entry reads them.
    f = tessivo_py::on_wall_clock(f);
    index = f.attr("index");
    // The table's span: its earliest and latest dates, whatever the row order.
    py::object trading_dates = feed.attr("get_trading_dates")(index.attr("min")(), index.attr("max")());
    if (py::len(trading_dates) < 2) {
      PyErr_SetObject(invalid.ptr(), py::str("expect a factor table over at least 2 trading dates, got {}.")
                                         .format(py::len(trading_dates))
                                         .ptr());
      throw py::error_already_set();
    }
    if (py::len(trading_dates) > py::len(index)) {
      // Labels off midnight match no trading date: that, not the dates it lacks, is the cause.
      py::object note = time_of_day_note(labels, index);
      value_error("not enough trading dates!", note.is_none() ? missing_dates_note(trading_dates, index) : note);
    }
    py::list out_dates;
    for (py::handle d : trading_dates) {
      if (!index.contains(d)) out_dates.append(d);
    }
    if (py::len(out_dates) > 0) {
      std::string text = py::str("Ambiguous index! dates {} is outside the index!").format(out_dates);
      py::object note = time_of_day_note(labels, index);
      if (!note.is_none()) value_error(text.c_str(), note);
      value_error(text.c_str());
    }
    if (!is_factor) warn_unknown_codes(f.attr("columns"));
    f = f.attr("reindex")(trading_dates);
    py::object aligned = f.attr("index");
    start_date = aligned[py::int_(1)];
    end_date = aligned[py::int_(-1)];
  }

  return one_call(f, feed, period, py::arg("frequency") = frequency, py::arg("universe") = universe,
                  py::arg("shift") = shift, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
                  py::arg("rank_ic") = rank_ic, py::arg("quantile") = quantile, py::arg("ascending") = ascending,
                  py::arg("winzorization") = winzorization, py::arg("normalization") = normalization,
                  py::arg("neutralization") = neutralization, py::arg("include_st") = include_st,
                  py::arg("include_new") = include_new, py::arg("benchmark") = benchmark,
                  py::arg("update_class") = py::none());
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date, py::object end_date,
                          py::object universe) {
  py::object engine = import_from("tessivo.engine_v2", "execute_factor");
  return engine(factor, order_book_ids, start_date, end_date, py::arg("universe") = universe);
}

const char* kFactorAnalysisDoc = R"(因子检验

对因子表达式或因子值表做一次完整的因子检验。

Parameters
----------
f : pandas.DataFrame 或 AbstractFactor
    待检验的因子值表（行为日期，列为 order_book_id），或待计算并检验的因子
period : int
    调仓周期（作为一键分析的 interval 参数）
start_date : str, int, float, datetime.date 或 datetime.datetime, 默认 None
    检验开始日期；传入因子时必须给出，传入因子值表时不使用
end_date : str, int, float, datetime.date 或 datetime.datetime, 默认 None
    检验结束日期；传入因子时必须给出，传入因子值表时不使用
frequency : str, 默认 'D'
    调仓频率：'D' 每日，'W' 每周，'M' 每月
universe : str, 默认 None
    股票池，以指数代码给出，如 '000300.XSHG'
shift : int, 默认 1
    因子值与收益匹配前的滞后期数
rank_ic : bool, 默认 True
    True 使用 Spearman 秩相关系数，False 使用 Pearson 相关系数
quantile : int, 默认 5
    分位数分组的组数
ascending : bool, 默认 True
    因子值的排序方向。True 表示因子值越小越好：分组从最小值开始（q0），多空组合
    做多小值；rank_ic 为 True 时 IC 按取负后的因子值计算，因此高因子值对应高收益
    的因子显示为负的 IC。False 表示因子值越大越好，IC 按因子值本身计算。
    rank_ic 为 False 时 IC 不取负
winzorization : {'mad', 'percentile', 'std', 'none'}, 默认 'mad'
    去极值方法：'mad' 保留中位数 ± 3 倍绝对中位差，'percentile' 保留 2.5% 至
    97.5% 分位数，'std' 保留均值 ± 3 倍标准差，'none' 不去极值
normalization : bool, 默认 True
    是否对每个截面做标准化
neutralization : {'none', 'industry', 'market', 'industry_market', 'style', 'industry_style'}, 默认 'none'
    中性化方法：不做中性化，行业中性化，市值中性化（对数市值），行业与市值中性化，
    风格中性化，或行业与风格中性化。
    两种风格方法可传入 (方法, 风格因子列表) 二元组指定风格因子，不指定时使用
    全部风格因子。可用的风格因子：beta, book_to_price, earnings_yield, growth,
    leverage, liquidity, momentum, non_linear_size, residual_volatility, size。
    风格因子名称直接传给行情数据客户端，不做检查
include_st : bool, 默认 True
    股票池是否包含 ST 股票
include_new : bool, 默认 True
    股票池是否包含新股（上市不满 180 个自然日的股票）
benchmark : str, 默认 '000300.XSHG'
    基准指数代码

Returns
-------
FactorEvalsheet
    因子检验结果；调用其 show 或 draw 方法绘制图表，在 notebook 内核中运行时
    图表显示在 notebook 中

Examples
--------
>>> from tessivo import Factor
>>> from tessivo.notebook import factor_analysis
>>> result = factor_analysis(Factor('close'), period=5, start_date='20170101', end_date='20170601')
>>> result.show()
)";

const char* kExecuteFactorDoc = R"(因子计算

Parameters
----------
factor : AbstractFactor
    因子对象
order_book_ids : list of str
    股票代码列表
start_date : str, int, float, datetime.date 或 datetime.datetime
    开始日期
end_date : str, int, float, datetime.date 或 datetime.datetime
    结束日期
universe : str, 默认 None
    股票池，以指数代码给出；不在股票池中的股票对应的因子值为空

Returns
-------
pandas.DataFrame
    因子值表，行为交易日，列为股票代码
)";

}  // namespace

PYBIND11_MODULE(exposure, m) {
  py::options options;
  options.disable_function_signatures();
  M = new py::module_(m);

  m.attr("pd") = py::module_::import("pandas");
  m.attr("AbstractFactor") = py::module_::import("tessivo.interface").attr("AbstractFactor");
  m.attr("_evalfeed") = py::none();
  m.def("factor_analysis", &factor_analysis, kFactorAnalysisDoc, py::arg("f"), py::arg("period"),
        py::arg("start_date") = py::none(), py::arg("end_date") = py::none(), py::arg("frequency") = "D",
        py::arg("universe") = py::none(), py::arg("shift") = 1, py::arg("rank_ic") = true, py::arg("quantile") = 5,
        py::arg("ascending") = true, py::arg("winzorization") = "mad", py::arg("normalization") = true,
        py::arg("neutralization") = "none", py::arg("include_st") = true, py::arg("include_new") = true,
        py::arg("benchmark") = "000300.XSHG");
  m.def("execute_factor", &execute_factor, kExecuteFactorDoc, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none());

  tessivo_py::text_signatures(m, {
      {"execute_factor", "(factor, order_book_ids, start_date, end_date, universe=None)"},
      {"factor_analysis", "(f, period, start_date=None, end_date=None, frequency='D', universe=None, shift=1, "
       "rank_ic=True, quantile=5, ascending=True, winzorization='mad', normalization=True, neutralization='none', "
       "include_st=True, include_new=True, benchmark='000300.XSHG')"},
  });
}
