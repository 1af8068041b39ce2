// Charts of the analysis side: twelve builders that turn analysis tables into
// bokeh figures. A builder only builds: it never shows, saves or lays out a
// figure, and it sets no output target of the charting library. The module also
// keeps the kernel session's notebook-output state (`_notebook_output`), since
// both drawing modules import it.
//
// The module namespace is part of the interface (the results module star-imports
// it and takes np, pd, the palettes and the bokeh model classes from here), so the
// import binds exactly the public names below, in a fixed order, and builders
// look up the module tables, `_figure` and the client by name on every call.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "tessivo_py/charts.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The module's own namespace (leaked: it must outlive interpreter shutdown order).
py::dict* G = nullptr;

py::object global(const char* name) {
  PyObject* v = PyDict_GetItemString(G->ptr(), name);  // borrowed
  if (v == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// A chart's data source; the class is looked up by name like the module's other tables.
py::object column_source(py::handle data) { return tessivo_py::column_data_source(global("ColumnDataSource"), data); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

bool truthy(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object steal_or_throw(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Python's `a == b` as an object (no identity shortcut, so NaN != NaN).
py::object py_eq(py::handle a, py::handle b) { return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }
py::object py_lt(py::handle a, py::handle b) { return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)); }
py::object py_gt(py::handle a, py::handle b) { return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)); }
py::object py_pow(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object py_neg(py::handle a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }

double as_double(py::handle o) {
  const double d = PyFloat_AsDouble(o.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::object figure_with(const py::dict& kw) { return global("_figure")(**kw); }

py::tuple pair(const char* label, const char* field) { return py::make_tuple(py::str(label), py::str(field)); }

std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

// Seconds from the first to the last label of a date index (labels must subtract
// into a time span); an empty index fails on its last label.
double span_seconds(py::handle index) {
  py::object last = index[py::int_(-1)];
  py::object first = index[py::int_(0)];
  py::object delta = last - first;
  return as_double(delta.attr("total_seconds")());
}

// The bar width on a date axis, in milliseconds: `share` of the span per label.
double date_bar_width(py::handle index, double share) {
  const double seconds = span_seconds(index);
  const double n = static_cast<double>(py::len(index));
  return share * seconds * 1000 / n;
}

py::list positions(std::size_t from, std::size_t to_inclusive_plus_one) {
  // Plain ints: the charting library cannot serialise a `range` column.
  py::list out;
  for (std::size_t i = from; i < to_inclusive_plus_one; ++i) out.append(py::int_(i));
  return out;
}

py::dict enumerate_labels(py::handle index) {
  py::dict out;
  std::size_t i = 0;
  for (py::handle label : index) out[py::int_(i++)] = label;
  return out;
}

py::object month_formatter() { return global("DatetimeTickFormatter")("months"_a = "%Y-%m"); }

py::object hover_of(const py::object& fig) { return fig.attr("select_one")(global("HoverTool")); }

// The shared frame of the charts: 600 by 300 with the given title.
py::dict chart_kwargs(py::object title) {
  py::dict kw;
  kw["width"] = 600;
  kw["height"] = 300;
  kw["title"] = title;
  return kw;
}

// The hover label of an industry breakdown: the classification's own name for a
// named classification ("sws" when none is given), a plain "行业" for a mapping of
// the caller's own (a dict or Series), which is no published classification.
py::object classification_label(const py::object& distribute) {
  py::object source = py::getattr(distribute, "industry", py::str("sws"));
  if (!py::isinstance<py::str>(source)) return py::str("行业");
  return global("NAME_MAPPING")[source];
}

// One bar per industry, under its name, labelled by the industry names, with the
// classification's name and the value in the hover box.
py::object industry_bars(py::object distribute, py::object industries, py::object values, py::object title,
                         const char* value_name, bool white_xgrid) {
  py::dict data;
  data["index"] = positions(1, py::len(distribute) + 1);
  data["industry"] = industries;
  data["value"] = values;
  py::object source = column_source(data);

  py::dict kw = chart_kwargs(title);
  kw["x_range"] = distribute.attr("index").attr("tolist")();
  kw["tools"] = global("TOOLS");
  py::object p = figure_with(kw);

  // On a categorical axis a bar stands under its label only when placed by the
  // label itself: numeric positions are offsets from the range's left edge.
  p.attr("vbar")("x"_a = "industry", "top"_a = "value", "color"_a = "firebrick", "width"_a = 0.4, "alpha"_a = 0.7,
                 "source"_a = source);
  p.attr("xaxis").attr("major_label_orientation") = py::object(global("np").attr("pi")) / py::int_(2);
  p.attr("xaxis").attr("major_label_overrides") = enumerate_labels(distribute.attr("index"));

  py::object label = classification_label(distribute);
  py::list tooltips;
  tooltips.append(py::make_tuple(label, py::str("@industry")));
  tooltips.append(pair(value_name, "@value{0.0000}"));
  hover_of(p).attr("tooltips") = tooltips;

  if (white_xgrid) p.attr("xgrid").attr("grid_line_color") = "white";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

// ---------------------------------------------------------------- frame

py::object make_figure(py::args args, py::kwargs kwargs) {
  py::dict kw;
  kw["sizing_mode"] = "scale_width";
  for (auto item : kwargs) {
    if (kw.contains(item.first)) {
      PyErr_SetString(PyExc_TypeError, "figure() got multiple values for keyword argument 'sizing_mode'");
      throw py::error_already_set();
    }
    kw[item.first] = item.second;
  }
  return global("figure")(*args, **kw);
}

py::object ensure_column(py::object df) {
  if (py::isinstance(df.attr("columns"), global("pd").attr("CategoricalIndex"))) {
    df = df.attr("copy")();
    df.attr("columns") = py::list(df.attr("columns"));
  }
  // A renamed copy of the index rather than renaming the index object: a
  // transposed table shares its index object with the caller's columns.
  py::object index = df.attr("index").attr("copy")();
  index.attr("name") = "index";
  df.attr("index") = index;
  return df;
}

// ---------------------------------------------------------------- builders

py::object factor_distribute(py::object factors) {
  py::object q1 = factors.attr("quantile")(0.25, "axis"_a = 1);
  py::object q2 = factors.attr("quantile")(0.5, "axis"_a = 1);
  py::object q3 = factors.attr("quantile")(0.75, "axis"_a = 1);
  py::object iqr = q3 - q1;
  py::object upper = q3 + py::float_(1.5) * iqr;
  py::object lower = q1 - py::float_(1.5) * iqr;

  py::object mask = factors.attr("gt")(upper, "axis"_a = "index") | factors.attr("lt")(lower, "axis"_a = "index");
  py::object masked = factors[mask];

  // Outliers row by row, within a row in column order, missing cells skipped.
  py::object np = global("np");
  py::object values = masked.attr("to_numpy")();
  py::object keep = np.attr("logical_not")(np.attr("isnan")(values));
  py::tuple where = np.attr("nonzero")(keep);
  py::object outliers_x = masked.attr("index")[where[0]].attr("tolist")();
  py::object outliers_y = values[keep].attr("tolist")();

  py::object index = factors.attr("index");
  const double bar_width = date_bar_width(index, 0.7);
  const double cap_width = 0.5 * bar_width;

  py::dict data;
  data["index"] = py::list(index);
  data["upper"] = upper.attr("values");
  data["lower"] = lower.attr("values");
  data["q1"] = q1.attr("values");
  data["q2"] = q2.attr("values");
  data["q3"] = q3.attr("values");
  py::object source = column_source(data);

  py::dict kw;
  kw["width"] = 600;
  kw["height"] = 300;
  kw["title"] = "因子分布箱形图";
  kw["x_axis_type"] = "datetime";
  py::object p = figure_with(kw);
  p.attr("xaxis").attr("formatter") = month_formatter();

  p.attr("segment")("index", "upper", "index", "q3", "line_color"_a = "black", "source"_a = source);
  p.attr("segment")("index", "lower", "index", "q1", "line_color"_a = "black", "source"_a = source);
  p.attr("vbar")("x"_a = "index", "width"_a = bar_width, "top"_a = "q3", "bottom"_a = "q2", "fill_color"_a = "#E08E79",
                 "line_color"_a = "black", "source"_a = source);
  p.attr("vbar")("x"_a = "index", "width"_a = bar_width, "top"_a = "q2", "bottom"_a = "q1", "fill_color"_a = "#3B8686",
                 "line_color"_a = "black", "source"_a = source);
  p.attr("rect")("x"_a = "index", "y"_a = "lower", "width"_a = cap_width, "height"_a = 0.01, "line_color"_a = "black",
                 "source"_a = source);
  p.attr("rect")("x"_a = "index", "y"_a = "upper", "width"_a = cap_width, "height"_a = 0.01, "line_color"_a = "black",
                 "source"_a = source);
  p.attr("scatter")("x"_a = outliers_x, "y"_a = outliers_y, "marker"_a = "circle", "size"_a = 6, "color"_a = "#F38630",
                    "fill_alpha"_a = 0.6);

  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("grid").attr("grid_line_width") = 2;
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

// 0 to 1.1 for coefficients in [0, 1]; widened by the same 10 % margin to take in
// negative coefficients (and any value above 1), missing values left out.
py::tuple correlation_range(const py::object& corr) {
  py::object np = global("np");
  py::object values = np.attr("asarray")(corr, "dtype"_a = "float64");
  py::object finite = values[np.attr("isfinite")(values)];
  double low = 0.0, high = 1.1;
  if (py::len(finite) > 0) {
    low = std::min(low, 1.1 * as_double(finite.attr("min")()));
    high = std::max(high, 1.1 * as_double(finite.attr("max")()));
  }
  return py::make_tuple(low, high);
}

py::object factor_correlation(py::object corr) {
  py::dict kw;
  kw["width"] = 600;
  kw["height"] = 300;
  kw["y_range"] = correlation_range(corr);
  kw["title"] = "因子自相关性";
  kw["tools"] = global("TOOLS");
  py::object p = figure_with(kw);

  py::dict data;
  data["index"] = positions(0, py::len(corr));
  data["correlation"] = global("np").attr("array")(corr);
  py::object source = column_source(data);

  p.attr("vbar")("x"_a = "index", "top"_a = "correlation", "color"_a = "#3B8686", "width"_a = 0.5, "alpha"_a = 0.7,
                 "source"_a = source);

  py::list tooltips;
  tooltips.append(pair("滞后期数", "@index"));
  tooltips.append(pair("自相关系数", "@correlation"));
  hover_of(p).attr("tooltips") = tooltips;

  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

py::object factor_industry_distribute(py::object distribute, py::object title) {
  py::object data = distribute.attr("mean")("axis"_a = 1);
  return industry_bars(distribute, distribute.attr("index").attr("tolist")(), data.attr("values"), title, "因子值",
                       false);
}

py::object factor_market_cap_distribute(py::object distribute, py::object title) {
  py::dict kw = chart_kwargs(title);
  kw["tools"] = global("TOOLS");
  kw["x_axis_type"] = "datetime";
  py::object p = figure_with(kw);
  p.attr("xaxis").attr("formatter") = month_formatter();

  py::object source = column_source(global("_ensure_column")(distribute.attr("T")));

  py::object labels = global("MARKET_CAP_LABELS");
  py::list tooltips;
  tooltips.append(pair("日期", "@index{%Y-%m-%d}"));
  std::size_t i = 0;
  for (py::handle key : distribute.attr("index")) {
    py::object label = labels[key];
    p.attr("line")("x"_a = "index", "y"_a = key, "legend_label"_a = label, "line_width"_a = 2,
                   "color"_a = global("Set1_5")[py::int_(i)], "source"_a = source);
    tooltips.append(py::make_tuple(label, py::str("@" + text(key) + "{0.0000}")));
    ++i;
  }

  py::object hover = hover_of(p);
  py::dict formatters;
  formatters["@index"] = "datetime";
  hover.attr("formatters") = formatters;
  hover.attr("tooltips") = tooltips;

  p.attr("xgrid").attr("grid_line_color") = "white";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("legend").attr("location") = "top_left";
  p.attr("legend").attr("background_fill_alpha") = 0.4;
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

py::object ic_series(py::object series, py::object title, py::object rolling) {
  py::dict kw = chart_kwargs(title);
  kw["tools"] = global("TOOLS");
  kw["x_axis_type"] = "datetime";
  py::object p = figure_with(kw);
  p.attr("xaxis").attr("formatter") = month_formatter();

  py::object hover = hover_of(p);
  py::dict formatters;
  formatters["@date"] = "datetime";
  hover.attr("formatters") = formatters;
  py::list tooltips;
  tooltips.append(pair("日期", "@date{%Y-%m-%d}"));
  tooltips.append(pair("IC", "@value{0.0000}"));
  hover.attr("tooltips") = tooltips;

  py::dict data;
  data["date"] = series.attr("index");
  data["value"] = series.attr("values");
  py::object source = column_source(data);

  const double width = date_bar_width(series.attr("index"), 0.8);
  p.attr("vbar")("x"_a = "date", "top"_a = "value", "bottom"_a = 0, "width"_a = width, "legend_label"_a = "IC",
                 "source"_a = source);

  if (truthy(rolling)) {
    source.attr("data")["rolling"] = series.attr("rolling")("window"_a = rolling).attr("mean")().attr("values");
    p.attr("line")("x"_a = "date", "y"_a = "rolling", "legend_label"_a = py::str("滚动IC(n={})").format(rolling),
                   "color"_a = "firebrick", "line_width"_a = 2, "source"_a = source);
    hover.attr("tooltips").attr("append")(pair("滚动IC", "@rolling{0.0000}"));
  }

  p.attr("xgrid").attr("grid_line_color") = "white";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("legend").attr("location") = "top_left";
  p.attr("legend").attr("background_fill_alpha") = 0.4;
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

py::object ic_heatmap(py::object series) {
  py::cpp_function first_of_month([](py::object date) { return date.attr("replace")("day"_a = 1); });
  py::object s = series.attr("groupby")("by"_a = first_of_month).attr("mean")();
  py::object index = s.attr("index");

  py::list years, months;
  for (py::handle label : index) {
    years.append(py::str(label.attr("year")));
    months.append(py::str(label.attr("month")));
  }
  py::dict data;
  data["year"] = years;
  data["month"] = months;
  data["ic"] = s.attr("values");
  py::object source = column_source(data);

  py::object mapper = global("LinearColorMapper")("palette"_a = global("HEATMAP_COLORS"));

  py::object sorted = builtin("sorted");
  py::dict kw;
  kw["title"] = py::str("IC 热度图 ({}-{})").format(index[py::int_(0)].attr("year"), index[py::int_(-1)].attr("year"));
  kw["x_range"] = sorted(py::set(months), "key"_a = builtin("int"));
  kw["y_range"] = sorted(py::set(years));
  kw["tools"] = global("TOOLS");
  kw["toolbar_location"] = "above";
  kw["x_axis_location"] = "below";
  kw["width"] = 600;
  kw["height"] = 300;
  py::object p = figure_with(kw);

  py::dict fill;
  fill["field"] = "ic";
  fill["transform"] = mapper;
  p.attr("rect")("x"_a = "month", "y"_a = "year", "width"_a = 1, "height"_a = 1, "source"_a = source,
                 "fill_color"_a = fill, "line_color"_a = "white");

  py::object color_bar = global("ColorBar")(
      "color_mapper"_a = mapper,
      "ticker"_a = global("BasicTicker")("desired_num_ticks"_a = py::len(global("HEATMAP_COLORS"))),
      "formatter"_a = global("PrintfTickFormatter")("format"_a = "%.2f"), "label_standoff"_a = 6,
      "major_label_text_font_size"_a = "5pt", "border_line_color"_a = py::none(), "location"_a = py::make_tuple(0, 0));
  p.attr("add_layout")(color_bar, "right");

  py::list tooltips;
  tooltips.append(pair("日期", "@year年@month月"));
  tooltips.append(pair("IC值", "@ic{0.00}"));
  hover_of(p).attr("tooltips") = tooltips;

  p.attr("xaxis").attr("major_label_text_font_size") = "10pt";
  p.attr("yaxis").attr("major_label_text_font_size") = "10pt";
  return p;
}

// The normal density with mean `mu` and standard deviation `sigma` at `x`.
py::object normal_pdf(const py::object& x, const py::object& mu, const py::object& sigma) {
  py::object np = global("np");
  py::object scale = py::int_(1) / (sigma * np.attr("sqrt")(py::int_(2) * np.attr("pi")));
  py::object exponent = py_neg(py_pow(x - mu, py::int_(2))) / (py::int_(2) * py_pow(sigma, py::int_(2)));
  return scale * np.attr("exp")(exponent);
}

py::object ic_histogram(py::object series) {
  py::object np = global("np");
  py::object mu = series.attr("mean")();
  py::object sigma = series.attr("std")();
  py::tuple histogram = np.attr("histogram")(series.attr("dropna")(), "density"_a = true, "bins"_a = "auto");
  py::object hist = histogram[0];
  py::object edges = histogram[1];
  py::object low = series.attr("min")() - py::float_(0.05);
  py::object high = series.attr("max")() + py::float_(0.05);
  py::object x = np.attr("linspace")(low, high, 1000);
  py::object pdf = normal_pdf(x, mu, sigma);

  const py::ssize_t n_edges = static_cast<py::ssize_t>(py::len(edges));
  py::object round = builtin("round");
  py::list interval;
  for (py::ssize_t i = 1; i < n_edges; ++i) {
    interval.append(py::make_tuple(round(edges[py::int_(i - 1)], 3), round(edges[py::int_(i)], 3)));
  }
  py::object left = edges[py::slice(0, n_edges - 1, 1)];
  py::object right = edges[py::slice(1, n_edges, 1)];
  // The hover's per-bin "PDF": the normal density at the bin's centre.
  py::object centres = (left + right) / py::int_(2);

  py::dict source_data;
  source_data["interval"] = interval;
  source_data["point"] = normal_pdf(centres, mu, sigma);
  source_data["hist"] = hist;
  source_data["bottom"] = np.attr("zeros")(n_edges - 1);
  source_data["left"] = left;
  source_data["right"] = right;
  py::dict source_data_;
  source_data_["x"] = x;
  source_data_["pdf"] = pdf;
  py::object source = column_source(source_data);
  py::object source_ = column_source(source_data_);

  py::dict kw;
  kw["width"] = 600;
  kw["height"] = 300;
  kw["title"] = py::str("IC频率分布图(mu={:.2f}, sigma={:.2f})").format(mu, sigma);
  py::object p = figure_with(kw);

  p.attr("quad")("top"_a = "hist", "bottom"_a = "bottom", "left"_a = "left", "right"_a = "right",
                 "fill_color"_a = global("Spectral6")[py::int_(-2)], "line_color"_a = "firebrick", "alpha"_a = 0.7,
                 "source"_a = source);
  p.attr("line")("x"_a = "x", "y"_a = "pdf", "line_color"_a = "purple", "line_width"_a = 2, "alpha"_a = 0.7,
                 "source"_a = source_);

  if (truthy(py_eq(mu, mu))) {
    py::object mean_ic_data = global("Span")("location"_a = mu, "dimension"_a = "height", "line_color"_a = "white",
                                             "line_dash"_a = "dashed", "line_width"_a = 3);
    p.attr("add_layout")(mean_ic_data);
  }

  py::list tooltips;
  tooltips.append(pair("IC", "(@interval)"));
  tooltips.append(pair("PDF", "@point{0.000}"));
  tooltips.append(pair("频率", "@hist"));
  p.attr("add_tools")(global("HoverTool")("tooltips"_a = tooltips));

  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

py::object ic_industry_distribute(py::object distribute, py::object title) {
  return industry_bars(distribute, distribute.attr("index"), distribute.attr("values"), title, "IC", true);
}

py::object ic_decay(py::object decay, py::object title) {
  py::dict kw = chart_kwargs(title);
  kw["tools"] = global("TOOLS");
  py::object p = figure_with(kw);

  py::dict data;
  data["period"] = decay.attr("keys")() + py::int_(1);
  data["value"] = decay.attr("values");
  py::object source = column_source(data);

  p.attr("vbar")("x"_a = "period", "top"_a = "value", "bottom"_a = 0, "width"_a = 0.5, "color"_a = "purple",
                 "source"_a = source);

  py::list tooltips;
  tooltips.append(pair("滞后期数", "@period"));
  tooltips.append(pair("衰减率", "@value{0.0000}"));
  hover_of(p).attr("tooltips") = tooltips;

  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

// Lines of a groups-by-dates table on a date axis, one per row in row order,
// group numbers counted from 1. With a `benchmark_name`, the last row is the
// benchmark appended by the caller and shows under that name; every other row is
// a group, whatever its label.
void quantile_lines(const py::object& p, const py::object& table, const py::object* benchmark_name) {
  py::object source = column_source(global("_ensure_column")(table.attr("T")));

  py::list tooltips;
  tooltips.append(pair("日期", "@index{%Y-%m-%d}"));
  py::object labels = table.attr("index");
  const std::size_t n = py::len(labels);
  for (std::size_t i = 0; i < n; ++i) {
    py::object q = labels[py::int_(i)];
    const bool group = benchmark_name == nullptr || i + 1 < n;
    py::str number("分组" + std::to_string(i + 1));
    py::object legend = group ? py::object(number) : py::object(py::str("基准（" + text(*benchmark_name) + "）"));
    p.attr("line")("x"_a = "index", "y"_a = q, "legend_label"_a = legend,
                   "color"_a = global("Category20_20")[py::int_(i % 20)], "line_width"_a = 2, "source"_a = source);
    tooltips.append(py::make_tuple(group ? py::object(number) : py::object(py::str("基准")),
                                   py::str("@" + text(q) + "{0.0000}")));
  }

  py::object hover = hover_of(p);
  py::dict formatters;
  formatters["@index"] = "datetime";
  hover.attr("formatters") = formatters;
  hover.attr("tooltips") = tooltips;
}

py::object quantile_factor_returns(py::object cumulative_returns, py::object benchmark, py::object title) {
  py::dict kw = chart_kwargs(title);
  kw["x_axis_type"] = "datetime";
  kw["tools"] = global("TOOLS");
  py::object p = figure_with(kw);
  p.attr("xaxis").attr("formatter") = month_formatter();

  cumulative_returns.attr("index") = cumulative_returns.attr("index").attr("astype")(builtin("str"));

  py::object table = cumulative_returns;
  py::object benchmark_name;
  if (!benchmark.is_none()) {
    // The benchmark line is the source column "benchmark"; a group of that name would
    // collide with it (two columns of one name), so it is refused in plain words.
    if (truthy(cumulative_returns.attr("index").attr("__contains__")("benchmark"))) {
      PyErr_SetString(PyExc_ValueError,
                      "a quantile row is labelled 'benchmark', the name of the benchmark line; rename the row");
      throw py::error_already_set();
    }
    py::object code = benchmark.attr("name");
    py::object instrument = global("ostrel").attr("instruments")(code);
    py::object fallback = py::str(code).attr("replace")(".", "_");
    benchmark_name = py::hasattr(instrument, "symbol") ? instrument.attr("symbol") : fallback;

    py::object pd = global("pd");
    py::dict column;
    column["benchmark"] = benchmark;
    py::object row = pd.attr("DataFrame")(column).attr("T");
    table = pd.attr("concat")(py::make_tuple(table, row), "axis"_a = 0);
  }

  quantile_lines(p, table, benchmark.is_none() ? nullptr : &benchmark_name);

  p.attr("xgrid").attr("grid_line_color") = "white";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("legend").attr("location") = "top_left";
  p.attr("legend").attr("background_fill_alpha") = 0.4;
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

py::object top_bottom_spread_returns(py::object returns) {
  py::dict kw;
  kw["width"] = 600;
  kw["height"] = 300;
  kw["title"] = "高低分组收益分析";
  kw["x_axis_type"] = "datetime";
  kw["tools"] = global("TOOLS");
  kw["toolbar_location"] = "above";
  py::object p = figure_with(kw);
  p.attr("xaxis").attr("formatter") = month_formatter();

  py::object iloc = returns.attr("iloc");
  py::object diff = iloc[py::int_(0)] - iloc[py::int_(-1)];
  py::object cumulative = (diff + py::int_(1)).attr("cumprod")() - py::int_(1);

  py::int_ zero(0);
  py::float_ margin(1.1);
  auto below = [&](const py::object& v) { return truthy(py_lt(v, zero)) ? v : py::object(zero); };
  auto above = [&](const py::object& v) { return truthy(py_gt(v, zero)) ? v : py::object(zero); };
  py::object left_ymin = below(diff.attr("min")() * margin);
  py::object left_ymax = above(diff.attr("max")() * margin);
  py::object right_ymin = below(cumulative.attr("min")() * margin);
  py::object right_ymax = above(cumulative.attr("max")() * margin);

  py::dict data;
  data["date"] = diff.attr("index");
  data["diff"] = diff.attr("values");
  data["cumulative"] = cumulative.attr("values");
  py::object source = column_source(data);

  const double width = date_bar_width(diff.attr("index"), 0.7);
  p.attr("vbar")("x"_a = "date", "top"_a = "diff", "width"_a = width, "bottom"_a = 0,
                 "color"_a = global("Spectral6")[py::int_(-1)], "alpha"_a = 0.7, "legend_label"_a = "高低分组收益差值",
                 "source"_a = source);

  p.attr("y_range") = global("Range1d")(left_ymin, left_ymax);
  py::dict extra;
  extra["Cumulative Returns"] = global("Range1d")(right_ymin, right_ymax);
  p.attr("extra_y_ranges") = extra;
  p.attr("add_layout")(global("LinearAxis")("y_range_name"_a = "Cumulative Returns"), "right");
  p.attr("line")("x"_a = "date", "y"_a = "cumulative", "y_range_name"_a = "Cumulative Returns",
                 "legend_label"_a = "高低分组累积收益", "color"_a = "navy", "line_width"_a = 2, "source"_a = source);

  py::object hover = hover_of(p);
  py::dict formatters;
  formatters["@date"] = "datetime";
  hover.attr("formatters") = formatters;
  py::list tooltips;
  tooltips.append(pair("日期", "@date{%Y-%m-%d}"));
  tooltips.append(pair("高低分组收益差值", "@diff{0.0000}"));
  tooltips.append(pair("高低分组累积收益", "@cumulative{0.0000}"));
  hover.attr("tooltips") = tooltips;

  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("xgrid").attr("grid_line_color") = "white";
  p.attr("legend").attr("location") = "top_left";
  p.attr("legend").attr("background_fill_alpha") = 0.4;
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

py::object quantile_turnover(py::object turnover, py::object title) {
  py::dict kw = chart_kwargs(title);
  kw["x_axis_type"] = "datetime";
  kw["tools"] = global("TOOLS");
  py::object p = figure_with(kw);
  p.attr("xaxis").attr("formatter") = month_formatter();

  turnover.attr("index") = turnover.attr("index").attr("astype")(builtin("str"));

  quantile_lines(p, turnover, nullptr);

  p.attr("background_fill_color") = "#EFE8E2";
  p.attr("ygrid").attr("grid_line_color") = "white";
  p.attr("xgrid").attr("grid_line_color") = "white";
  p.attr("legend").attr("location") = "top_left";
  p.attr("legend").attr("background_fill_alpha") = 0.4;
  p.attr("title").attr("text_font_size") = "12pt";
  return p;
}

// The major number of a version text ("3.10.0rc1" -> 3), or -1 when it has none.
long major_version(const std::string& version) {
  std::size_t digits = 0;
  while (digits < version.size() && digits < 9 && version[digits] >= '0' && version[digits] <= '9') ++digits;
  if (digits == 0) return -1;
  return std::stol(version.substr(0, digits));
}

// --- notebook output -------------------------------------------------------------------
// BokehJS inline is ~8 MB, so a notebook gets it once per kernel session: the first chart
// output carries it and later outputs carry only their documents. Re-running the cell whose
// output carried it replaces that output, so a chart drawn by a new execution of that cell
// carries it again. A cell is known by the frontend's cellId (JupyterLab, Notebook 7), else
// by its source text; an execution by its request's msg_id, so one execution loads it once.

// (cell, execution) whose output carried BokehJS, None before the first chart.
py::object* bokehjs_carrier = nullptr;

py::object get_item(py::handle mapping, const char* key) {
  if (!py::isinstance<py::dict>(mapping)) return py::none();
  return py::reinterpret_borrow<py::dict>(mapping).attr("get")(key);
}

// (cell, execution) of the request being run; None when the kernel runs something that is
// no cell (a widget's callback), whose output goes to a place it does not tell. Without a
// kernel (the switch set by hand) the process is one session: (None, None).
py::object current_execution() {
  py::object parent;
  try {
    py::object shell = py::module_::import("IPython").attr("get_ipython")();
    if (shell.is_none()) return py::make_tuple(py::none(), py::none());
    parent = shell.attr("kernel").attr("get_parent")();
  } catch (py::error_already_set&) {
    return py::make_tuple(py::none(), py::none());
  }
  py::object execution = get_item(get_item(parent, "header"), "msg_id");
  py::object cell_id = get_item(get_item(parent, "metadata"), "cellId");
  py::object source = get_item(get_item(parent, "content"), "code");
  if (!cell_id.is_none()) return py::make_tuple(py::make_tuple("cellId", cell_id), execution);
  if (!source.is_none()) return py::make_tuple(py::make_tuple("source", source), execution);
  return py::none();
}

// Sends later shows to the notebook; `output_notebook` (bokeh's, or a caller's stand-in)
// loads BokehJS inline when this output must carry it. Called under the page lock
// (tessivo_py/charts.hpp), which guards the carrier too.
py::object notebook_output(py::object output_notebook) {
  py::object here = current_execution();
  const py::object& carrier = *bokehjs_carrier;
  const bool load = here.is_none() || carrier.is_none() ||
                    (truthy(py_eq(carrier[py::int_(0)], here[py::int_(0)])) &&
                     !truthy(py_eq(carrier[py::int_(1)], here[py::int_(1)])));
  if (load) {
    output_notebook("resources"_a = py::module_::import("bokeh.resources").attr("INLINE"));
    if (!here.is_none()) *bokehjs_carrier = here;
  } else {
    py::module_::import("bokeh.io.state").attr("curstate")().attr("output_notebook")();
  }
  return py::none();
}

// A fresh kernel session: the next chart output carries BokehJS.
py::object reset_notebook_session() {
  *bokehjs_carrier = py::none();
  return py::none();
}

}  // namespace

PYBIND11_MODULE(plot, m) {
  py::options options;
  options.disable_function_signatures();

  G = new py::dict(py::reinterpret_borrow<py::dict>(m.attr("__dict__")));
  bokehjs_carrier = new py::object(py::none());

  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("ostrel") = py::module_::import("ostrel");
  m.attr("figure") = py::module_::import("bokeh.plotting").attr("figure");
  py::module_ models = py::module_::import("bokeh.models");
  for (const char* name : {"ColumnDataSource", "HoverTool", "DatetimeTickFormatter", "Span", "Range1d", "LinearAxis"}) {
    m.attr(name) = models.attr(name);
  }
  for (const char* name : {"LinearColorMapper", "ColorBar", "BasicTicker", "PrintfTickFormatter"}) {
    m.attr(name) = models.attr(name);
  }
  py::module_ palettes = py::module_::import("bokeh.palettes");
  for (const char* name : {"Set1_5", "Spectral5", "Spectral6", "Category20_20"}) m.attr(name) = palettes.attr(name);
  m.attr("bokeh") = py::module_::import("bokeh");

  // The charts use bokeh 3's figure keywords and sizing modes; an older bokeh would
  // fail later, chart by chart, so it is refused here. Only the major number is read,
  // so pre-release and local version texts pass.
  const std::string version = py::str(m.attr("bokeh").attr("__version__")).cast<std::string>();
  if (major_version(version) < 3) {
    // A plain C++ exception reaches the importer as ImportError with this text.
    throw std::runtime_error("tessivo.analysis.plot needs bokeh >= 3, found bokeh " + version);
  }
  m.attr("_figure") = py::cpp_function(&make_figure, py::name("_figure"), py::scope(m));

  py::dict name_mapping;
  name_mapping["sws"] = "申万一级";
  name_mapping["citics_2019"] = "中信一级";
  m.attr("NAME_MAPPING") = name_mapping;

  m.def("factor_distribute", &factor_distribute, py::arg("factors"));

  m.attr("TOOLS") = "hover, save, pan, box_zoom, reset, wheel_zoom";

  m.def("factor_correlation", &factor_correlation, py::arg("corr"));
  m.def("factor_industry_distribute", &factor_industry_distribute, py::arg("distribute"), py::arg("title"));

  py::dict market_cap_labels;
  market_cap_labels["smallest"] = "超小型";
  market_cap_labels["small"] = "小型";
  market_cap_labels["medium"] = "中型";
  market_cap_labels["large"] = "大型";
  market_cap_labels["largest"] = "超大型";
  m.attr("MARKET_CAP_LABELS") = market_cap_labels;

  m.def("_ensure_column", &ensure_column, py::arg("df"));
  m.def("_notebook_output", &notebook_output, py::arg("output_notebook"));
  m.def("_reset_notebook_session", &reset_notebook_session);
  m.def("factor_market_cap_distribute", &factor_market_cap_distribute, py::arg("distribute"), py::arg("title"));
  m.def("ic_series", &ic_series, py::arg("series"), py::arg("title") = "IC 变化图", py::arg("rolling") = 12);

  py::list heatmap_colors;
  for (const char* c : {"#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf", "#fee090", "#fdae61",
                        "#f46d43", "#d73027", "#a50026"}) {
    heatmap_colors.append(c);
  }
  m.attr("HEATMAP_COLORS") = heatmap_colors;

  m.def("ic_heatmap", &ic_heatmap, py::arg("series"));
  m.def("ic_histogram", &ic_histogram, py::arg("series"));
  m.def("ic_industry_distribute", &ic_industry_distribute, py::arg("distribute"), py::arg("title"));
  m.def("ic_decay", &ic_decay, py::arg("decay"), py::arg("title") = "IC衰减率");
  m.def("quantile_factor_returns", &quantile_factor_returns, py::arg("cumulative_returns"),
        py::arg("benchmark") = py::none(), py::arg("title") = "分组累积收益分析");
  m.def("top_bottom_spread_returns", &top_bottom_spread_returns, py::arg("returns"));
  m.def("quantile_turnover", &quantile_turnover, py::arg("turnover"), py::arg("title") = "分组换手率");

  tessivo_py::text_signatures(m, {
      {"factor_correlation", "(corr)"},
      {"factor_distribute", "(factors)"},
      {"factor_industry_distribute", "(distribute, title)"},
      {"factor_market_cap_distribute", "(distribute, title)"},
      {"ic_decay", "(decay, title='IC\\u8870\\u51cf\\u7387')"},
      {"ic_heatmap", "(series)"},
      {"ic_histogram", "(series)"},
      {"ic_industry_distribute", "(distribute, title)"},
      {"ic_series", "(series, title='IC \\u53d8\\u5316\\u56fe', rolling=12)"},
      {"quantile_factor_returns", "(cumulative_returns, benchmark=None, "
       "title='\\u5206\\u7ec4\\u7d2f\\u79ef\\u6536\\u76ca\\u5206\\u6790')"},
      {"quantile_turnover", "(turnover, title='\\u5206\\u7ec4\\u6362\\u624b\\u7387')"},
      {"top_bottom_spread_returns", "(returns)"},
  });
}
