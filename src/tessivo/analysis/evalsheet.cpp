// Result objects of the factor-test pipeline: the IC, quantile-return and
// factor-return results with their statistics, cached summaries and chart layouts.
//
// Every module-level name (stats, np, pd, the bokeh modules, the chart builders,
// USE_JUPYTER_NOTEBOOK) is looked up in the module namespace at call time, as a
// Python module body would, so rebinding or patching one of them takes effect.
#include <pybind11/pybind11.h>

#include <string>

#include "tessivo_py/charts.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using tessivo_py::ClassBuilder;

namespace {

py::module_* M = nullptr;

py::object g(const char* name) { return M->attr(name); }

py::object fmt(const char* pattern, py::handle value) { return py::str(pattern).format(value); }

// x[1:]
py::object tail(py::handle x) {
  py::object sl = py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), Py_None, Py_None));
  if (!sl) throw py::error_already_set();
  return x[sl];
}

// --- ColorGenerator -----------------------------------------------------------------

void color_init(py::object self) { self.attr("idx") = py::int_(0); }

py::object nxt_color(py::object self) {
  // Past the palette's end the colours start again: a chart may hold more lines
  // (holding periods) than the palette has colours.
  py::object palette = g("Category20_20");
  py::object idx = self.attr("idx");
  py::object position = py::reinterpret_steal<py::object>(PyNumber_Remainder(idx.ptr(), py::int_(py::len(palette)).ptr()));
  if (!position) throw py::error_already_set();
  py::object color = palette[position];
  self.attr("idx") = idx + py::int_(1);
  return color;
}

// --- BaseResult -------------------------------------------------------------------

// The page goes to the working folder whatever the step is called: path separators
// in the name ("../x", "/tmp/x") become "_", so the name stays one file name there,
// and so do the dots that open it, so the page is no hidden file ("" and ".." would
// give ".html" and "...html").
void set_fig_name(py::object self, py::object name) {
  py::object text = py::str(name);
  py::module_ os = py::module_::import("os");
  for (py::handle sep : {py::object(os.attr("sep")), py::object(os.attr("altsep")), py::object(py::str("/"))})
    if (!sep.is_none()) text = text.attr("replace")(sep, "_");
  py::object rest = text.attr("lstrip")(".");
  const std::size_t dots = py::len(text) - py::len(rest);
  text = py::str(std::string(dots, '_')) + rest;
  if (py::len(text) == 0) text = py::str("_");
  self.attr("fig_name") = fmt("{}.html", text);
}

py::object new_figure(py::kwargs kwargs) {
  py::dict settings;
  settings["width"] = 600;
  settings["height"] = 300;
  settings["x_axis_type"] = "datetime";
  settings["tools"] = g("TOOLS");
  settings["sizing_mode"] = "scale_width";
  // bokeh 3 names the figure size `width`/`height`; the older keywords still set it.
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    if (key == "plot_width") key = "width";
    if (key == "plot_height") key = "height";
    settings[py::str(key)] = item.second;
  }
  py::object fig = g("plotting").attr("figure")(**settings);
  fig.attr("xgrid").attr("grid_line_color") = "white";
  fig.attr("ygrid").attr("grid_line_color") = "white";
  fig.attr("background_fill_color") = "#EFE8E2";
  fig.attr("title").attr("text_font_size") = "12pt";
  py::object axis_type = settings["x_axis_type"];
  if (axis_type.equal(py::str("datetime"))) {
    fig.attr("xaxis").attr("formatter") = g("DatetimeTickFormatter")(py::arg("months") = "%Y-%m");
  }
  return fig;
}

py::object base_figs(py::object, py::args, py::kwargs) { return py::none(); }

// The page names the result: its kind (the class's doc text) and the page's name,
// e.g. "IC检验结果 - ic".
py::object page_title(const py::object& self) {
  py::str name = self.attr("fig_name");
  py::object stem = py::module_::import("re").attr("sub")("\\.html$", "", name);
  py::object doc = py::getattr(py::type::of(self), "__doc__", py::none());
  if (doc.is_none()) return stem;
  py::object kind = doc.attr("strip")();
  if (py::len(kind) == 0) return stem;
  return py::str("{} - {}").format(kind, stem);
}

py::object show(py::object self, py::args args, py::kwargs kwargs) {
  py::object figs = self.attr("_figs")(*args, **kwargs);
  if (figs.is_none()) return py::none();
  tessivo_py::PageLock pages;  // bokeh's output target is the process's: held until shown
  // BokehJS goes into the page itself (and into the notebook once per kernel session),
  // so the charts show without a network.
  if (py::bool_(g("USE_JUPYTER_NOTEBOOK"))) {
    py::module_::import("tessivo.analysis.plot").attr("_notebook_output")(g("output_notebook"));
  } else {
    g("output_file")(self.attr("fig_name"), py::arg("title") = page_title(self), py::arg("mode") = "inline");
  }
  py::object layout = g("layouts").attr("column")(figs, py::arg("sizing_mode") = "stretch_both");
  g("plotting").attr("show")(layout);
  return py::none();
}

// One line per column of a date-indexed table, legend at the top left and a hover
// box with the date and every column to four decimals.
py::object lines_per_column(py::object self, py::object table, const char* title) {
  py::object fig = self.attr("new_figure")(py::arg("title") = title);
  py::object cg = g("ColorGenerator")();
  py::object source =
      tessivo_py::column_data_source(g("models").attr("ColumnDataSource"), table.attr("reset_index")());
  py::list tooltips;
  tooltips.append(py::make_tuple("日期", "@datetime{%Y-%m-%d}"));
  for (py::handle period : table.attr("columns")) {
    fig.attr("line")(py::arg("x") = "datetime", py::arg("y") = period, py::arg("legend_label") = period,
                     py::arg("color") = cg.attr("nxt_color")(), py::arg("line_width") = 2,
                     py::arg("source") = source);
    tooltips.append(py::make_tuple(period, py::str("@") + period + py::str("{0.0000}")));
  }
  py::object hover = fig.attr("select_one")(g("HoverTool"));
  py::dict formatters;
  formatters["@datetime"] = "datetime";
  hover.attr("formatters") = formatters;
  hover.attr("tooltips") = tooltips;
  fig.attr("legend").attr("location") = "top_left";
  fig.attr("legend").attr("background_fill_alpha") = 0.4;
  return fig;
}

// --- ICEvalsheet ------------------------------------------------------------------

void ic_init(py::object self, py::object ic, py::object ic_p_value, py::object ic_decay,
             py::object ic_industry_distribute, py::object name) {
  self.attr("ic") = ic;
  self.attr("ic_decay") = ic_decay;
  self.attr("ic_industry_distribute") = ic_industry_distribute;
  self.attr("_ic_summary") = py::none();
  self.attr("_ic_p_value") = ic_p_value;
  self.attr("_set_fig_name")(name);
}

py::object ic_rolling(py::object self, py::object window) {
  return self.attr("ic").attr("rolling")(py::arg("window") = window).attr("mean")();
}

py::object ic_summary(py::object self) {
  py::object cached = self.attr("_ic_summary");
  if (!cached.is_none()) return cached;
  py::object np = g("np");
  py::object stats = g("stats");
  py::object ic = self.attr("ic").attr("dropna")();
  py::object p = self.attr("_ic_p_value");
  // Below two coefficients the t-test, skew and kurtosis are NaN by definition, and
  // scipy would say so with its small-sample and division warnings: nothing the
  // caller can act on. They are not asked: NaN of scipy's shape and type (one per
  // column, in the table's floating type) stands for each.
  py::object t_stat, p_value, skew, kurtosis;
  if (py::len(ic) < 2) {
    py::object values = np.attr("asarray")(ic);
    py::object dtype = values.attr("dtype");
    if (!py::cast<bool>(np.attr("issubdtype")(dtype, np.attr("inexact")))) dtype = np.attr("dtype")("float64");
    py::tuple whole = values.attr("shape");
    py::tuple shape(whole.size() - 1);  // the axis of dates goes
    for (std::size_t i = 1; i < whole.size(); ++i) shape[i - 1] = whole[i];
    auto undefined = [&]() -> py::object { return np.attr("full")(shape, np.attr("nan"), dtype)[py::tuple()]; };
    t_stat = undefined();
    p_value = undefined();
    skew = undefined();
    kurtosis = undefined();
  } else {
    py::object ttest = stats.attr("ttest_1samp")(ic, 0);
    t_stat = ttest[py::int_(0)];
    p_value = ttest[py::int_(1)];
    skew = stats.attr("skew")(ic);
    kurtosis = stats.attr("kurtosis")(ic);
  }
  // Column-wise counts: numpy's sum of a table reduces over both axes in current pandas.
  auto count = [&](py::object mask) { return np.attr("sum")(mask, py::arg("axis") = 0); };
  py::object zero = py::int_(0);
  py::object level = py::float_(0.01);
  py::object significant = p.attr("__lt__")(level);
  py::int_ n_ic(py::len(ic));
  py::int_ n_p(py::len(p));
  py::dict mapping;
  mapping["mean"] = ic.attr("mean")();
  mapping["std"] = ic.attr("std")();
  mapping["positive"] = count(ic.attr("__ge__")(zero));
  mapping["negative"] = count(ic.attr("__lt__")(zero));
  mapping["significance"] = count(significant) / n_p;
  mapping["sig_positive"] = count(ic.attr("__gt__")(zero) & significant) / n_ic;
  mapping["sig_negative"] = count(ic.attr("__lt__")(zero) & significant) / n_ic;
  mapping["t_stat"] = t_stat;
  mapping["p_value"] = p_value;
  mapping["skew"] = skew;
  mapping["kurtosis"] = kurtosis;
  mapping["ir"] = ic.attr("mean")() / ic.attr("std")();
  py::object summary = g("pd").attr("DataFrame").attr("from_dict")(mapping).attr("T");
  self.attr("_ic_summary") = summary;
  return summary;
}

py::object ic_figs(py::object self, py::object rolling) {
  py::list figs;
  py::object ic = self.attr("ic");
  for (py::handle period : ic.attr("columns")) {
    figs.append(g("ic_series")(ic[period], py::arg("title") = fmt("IC 变化图 - {}", period),
                               py::arg("rolling") = rolling));
    py::object industry = self.attr("ic_industry_distribute");
    if (!industry.is_none()) {
      py::object column = industry[period];
      // The analyser tags its industry table with the classification it used; a
      // selected column loses that tag, so hand it on to the chart, which otherwise
      // labels every breakdown with the Shenwan name: a classification name it
      // knows, or the caller's own mapping (a dict or Series), which it labels plainly.
      py::object source = py::getattr(industry, "industry", py::none());
      const bool named = py::isinstance<py::str>(source) && g("NAME_MAPPING").contains(source);
      const bool own = py::isinstance<py::dict>(source) || py::isinstance(source, g("pd").attr("Series"));
      if (named || own) {
        // A plain instance attribute, never a cell of the Series.
        if (PyObject_GenericSetAttr(column.ptr(), py::str("industry").ptr(), source.ptr()) < 0)
          throw py::error_already_set();
      }
      figs.append(g("ic_industry_distribute")(column, py::arg("title") = fmt("IC行业分布 - {}", period)));
    }
    py::object decay = self.attr("ic_decay");
    if (!decay.is_none()) {
      py::object by_lag = decay[period].attr("groupby")(py::arg("level") = "decay").attr("mean")();
      figs.append(g("ic_decay")(by_lag, py::arg("title") = fmt("IC衰减率 - {}", period)));
    }
  }
  return figs;
}

// --- QuantileReturnEvalsheet ---------------------------------------------------------

void quantile_init(py::object self, py::object quantile_turnover, py::object quantile_returns,
                   py::object quantile_detail, py::object benchmark_return, py::object top_minus_bottom_returns,
                   py::object quantile_annualized_returns, py::object quantile_excess_annulized_returns,
                   py::object name) {
  self.attr("quantile_turnover") = quantile_turnover;
  self.attr("quantile_returns") = quantile_returns;
  self.attr("quantile_detail") = quantile_detail;
  self.attr("benchmark_return") = benchmark_return;
  self.attr("top_minus_bottom_returns") = top_minus_bottom_returns;
  self.attr("quantile_annualized_returns") = quantile_annualized_returns;
  self.attr("quantile_excess_annualized_returns") = quantile_excess_annulized_returns;
  self.attr("_set_fig_name")(name);
}

py::object fig_top_minus_bottom_returns(py::object self) {
  return lines_per_column(self, self.attr("top_minus_bottom_returns"), "分组多空收益率");
}

py::object quantile_figs(py::object self) {
  py::list figs;
  figs.append(self.attr("_fig_top_minus_bottom_returns")());
  py::object turnover_table = self.attr("quantile_turnover");
  py::object tags = turnover_table.attr("index").attr("get_level_values")("tag").attr("unique")();
  // Numeric tag order (q2 before q10), so legend group k is tag qk.
  py::cpp_function tag_number([](py::object tag) { return py::int_(tail(tag)); });
  py::object ordered = py::module_::import("builtins").attr("sorted")(tags, py::arg("key") = tag_number);
  py::object tag_index = g("pd").attr("Index")(ordered, py::arg("name") = "tag");
  py::object returns_table = self.attr("quantile_returns");
  for (py::handle period : returns_table.attr("columns")) {
    py::object turnover = turnover_table[period].attr("unstack")("datetime").attr("reindex")(tag_index);
    figs.append(g("quantile_turnover")(turnover, py::arg("title") = fmt("分组换手率 - {}", period)));
    py::object returns = returns_table[period].attr("unstack")("datetime").attr("reindex")(tag_index);
    figs.append(g("quantile_factor_returns")(returns, py::arg("benchmark") = self.attr("benchmark_return"),
                                             py::arg("title") = fmt("分组累积收益分析 - {}", period)));
  }
  return figs;
}

// --- FactorReturnEvalsheet -----------------------------------------------------------

void factor_init(py::object self, py::object factor_returns, py::object name) {
  self.attr("factor_returns") = factor_returns;
  self.attr("_mdd") = py::none();
  self.attr("_set_fig_name")(name);
}

// The table holds cumulative returns (compounded path minus 1), so the wealth path
// is 1 + value; compounding the values again as per-period returns would measure
// nothing meaningful. Largest relative fall below the running peak of that path;
// the peak starts at the first value.
py::object calc_mdd(py::object x) {
  py::object np = g("np");
  py::object ret_cum = x.attr("add")(1.0);
  // numpy's running maximum carries a NaN forward (pandas' cummax would skip it).
  py::object max_ret = np.attr("maximum").attr("accumulate")(ret_cum);
  return ((max_ret - ret_cum) / max_ret).attr("max")();
}

py::object max_drawdown(py::object self) {
  py::object cached = self.attr("_mdd");
  if (!cached.is_none()) return cached;
  py::cpp_function calc(&calc_mdd, py::name("_calc_mdd"), py::arg("x"));
  py::object mdd = self.attr("factor_returns").attr("apply")(calc);
  self.attr("_mdd") = mdd;
  return mdd;
}

// Volatility of the per-period returns behind the cumulative table: each row's growth
// of 1 + value over the previous row's, the first row's value taken as it is.
py::object factor_std(py::object self, py::object ddof) {
  py::object cum = self.attr("factor_returns");
  py::object previous = cum.attr("shift")(1) + py::float_(1.0);  // no table: AttributeError
  py::object per = (cum + py::float_(1.0)) / previous - py::float_(1.0);
  if (py::len(per) > 0) per.attr("iloc")[py::int_(0)] = cum.attr("iloc")[py::int_(0)];
  return per.attr("std")(py::arg("ddof") = ddof);
}

py::object factor_figs(py::object self) {
  py::list figs;
  figs.append(lines_per_column(self, self.attr("factor_returns"), "因子收益率"));
  return figs;
}

bool detect_notebook() {
  try {
    py::object shell = py::module_::import("IPython").attr("get_ipython")();
    py::object module = py::type::of(shell).attr("__module__");
    return module.attr("startswith")("ipykernel.").cast<bool>();
  } catch (py::error_already_set&) {
    return false;
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

}  // namespace

PYBIND11_MODULE(evalsheet, m) {
  py::options options;
  options.disable_function_signatures();
  M = new py::module_(m);

  m.attr("stats") = py::module_::import("scipy.stats");
  m.attr("plotting") = py::module_::import("bokeh.plotting");
  m.attr("layouts") = py::module_::import("bokeh.layouts");
  m.attr("models") = py::module_::import("bokeh.models");
  py::module_ bokeh_io = py::module_::import("bokeh.io");
  m.attr("output_notebook") = bokeh_io.attr("output_notebook");
  m.attr("output_file") = bokeh_io.attr("output_file");

  // Everything the chart module offers, as a star import would take it.
  py::module_ plot = py::module_::import("tessivo.analysis.plot");
  if (py::hasattr(plot, "__all__")) {
    for (py::handle name : plot.attr("__all__")) m.attr(name) = plot.attr(name);
  } else {
    for (auto item : plot.attr("__dict__").cast<py::dict>()) {
      if (!py::str(item.first).attr("startswith")("_").cast<bool>()) m.attr(item.first) = item.second;
    }
  }

  py::list all;
  all.append("ICEvalsheet");
  all.append("QuantileReturnEvalsheet");
  all.append("FactorReturnEvalsheet");
  m.attr("__all__") = all;

  m.attr("USE_JUPYTER_NOTEBOOK") = py::bool_(detect_notebook());

  ClassBuilder color(m, "ColorGenerator", py::tuple(), " 颜色生成器 ");
  color.def_init(&color_init, py::arg("self")).def("nxt_color", &nxt_color);

  ClassBuilder base(m, "BaseResult");
  base.attr("fig_name", py::str("Evalsheet.html"))
      .def("_set_fig_name", &set_fig_name, py::arg("name"), " 设置图像名称，初始化时进行设置，名称为管线步骤名称 ")
      .def_static("new_figure", &new_figure, " 生成统一figure ")
      .def("_figs", &base_figs, " 由子类继承，生成需要渲染展示的图像列表 ")
      .def("show", &show, " 图像展示 ");

  ClassBuilder ic(m, "ICEvalsheet", py::make_tuple(base.cls()), " IC检验结果 ");
  ic.def_init(&ic_init, py::arg("self"), py::arg("ic"), py::arg("ic_p_value"), py::arg("ic_decay"),
              py::arg("ic_industry_distribute"), py::arg("name"))
      .def("rolling", &ic_rolling, py::arg("window") = 12, "rolling ic")
      .def("summary", &ic_summary, " ic summary ")
      .def("_figs", &ic_figs, py::arg("rolling") = py::none(), " 绘制结果 ");

  ClassBuilder quantile(m, "QuantileReturnEvalsheet", py::make_tuple(base.cls()), " 分组收益率检验结果 ");
  quantile
      .def_init(&quantile_init, py::arg("self"), py::arg("quantile_turnover") = py::none(),
                py::arg("quantile_returns") = py::none(), py::arg("quantile_detail") = py::none(),
                py::arg("benchmark_return") = py::none(), py::arg("top_minus_bottom_returns") = py::none(),
                py::arg("quantile_annualized_returns") = py::none(),
                py::arg("quantile_excess_annulized_returns") = py::none(), py::arg("name") = py::none())
      .def("_fig_top_minus_bottom_returns", &fig_top_minus_bottom_returns)
      .def("_figs", &quantile_figs, " 绘制结果 ");

  ClassBuilder factor(m, "FactorReturnEvalsheet", py::make_tuple(base.cls()), " 因子收益率检验结果 ");
  factor
      .def_init(&factor_init, py::arg("self"), py::arg("factor_returns") = py::none(), py::arg("name") = py::none())
      .def("max_drawdown", &max_drawdown, " 计算最大回撤 ")
      .def("std", &factor_std, py::arg("ddof") = 1, " 波动率 ")
      .def("_figs", &factor_figs, " 绘制因子检验收益率曲线 ");

  tessivo_py::text_signatures(m, {
      {"BaseResult.new_figure", "(**kwargs)"},
      {"BaseResult.show", "(self, *args, **kwargs)"},
      {"ColorGenerator", "()"},
      {"ColorGenerator.nxt_color", "(self)"},
      {"FactorReturnEvalsheet", "(factor_returns=None, name=None)"},
      {"FactorReturnEvalsheet.max_drawdown", "(self)"},
      {"FactorReturnEvalsheet.std", "(self, ddof=1)"},
      {"ICEvalsheet", "(ic, ic_p_value, ic_decay, ic_industry_distribute, name)"},
      {"ICEvalsheet.rolling", "(self, window=12)"},
      {"ICEvalsheet.summary", "(self)"},
      {"QuantileReturnEvalsheet", "(quantile_turnover=None, quantile_returns=None, quantile_detail=None, "
       "benchmark_return=None, top_minus_bottom_returns=None, quantile_annualized_returns=None, "
       "quantile_excess_annulized_returns=None, name=None)"},
  });
}
