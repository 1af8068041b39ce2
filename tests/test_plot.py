"""Chart builders: figure contents (glyphs, data, titles, hovers, ranges), the
module frame, in-place effects on the caller's tables, and HTML output."""
import math
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import bokeh
import bokeh.palettes
import bokeh.plotting
import numpy as np
import pandas as pd
import pytest
from bokeh.io import save
from bokeh.models import (BoxZoomTool, ColorBar, DatetimeAxis, FactorRange, HoverTool, Line, LinearAxis,
                          PanTool, Quad, Range1d, Rect, ResetTool, SaveTool, Scatter, Segment, Span, VBar,
                          WheelZoomTool)
from bokeh.resources import CDN

import ostrel
import tessivo.analysis.plot as plot
from subprocess_env import child_pythonpath

TOOL_TYPES = [HoverTool, SaveTool, PanTool, BoxZoomTool, ResetTool, WheelZoomTool]
DAY_MS = 86400 * 1000


@pytest.fixture(scope="module")
def market():
    ostrel.init(n_stocks=6, seed=3, start_date="2021-01-01", today="2021-12-31")
    return ostrel


# ---------------------------------------------------------------- helpers

def renderers(fig, glyph_type):
    return [r for r in fig.renderers if type(r.glyph) is glyph_type]


def only(fig, glyph_type):
    found = renderers(fig, glyph_type)
    assert len(found) == 1, [type(r.glyph).__name__ for r in fig.renderers]
    return found[0]


def hover(fig):
    return fig.select_one(HoverTool)


def legend_labels(fig):
    return [item.label.value for item in fig.legend[0].items] if fig.legend else []


def assert_look(fig, title, xgrid_white, tools=True, legend=False):
    """The look the builders share: 600x300 scaling with the width, background, white grids, 12pt title."""
    assert fig.sizing_mode == "scale_width"
    assert (fig.width, fig.height) == (600, 300)
    assert fig.title.text == title
    assert fig.title.text_font_size == "12pt"
    assert fig.background_fill_color == "#EFE8E2"
    assert fig.ygrid[0].grid_line_color == "white"
    assert (fig.xgrid[0].grid_line_color == "white") is xgrid_white
    if tools:
        assert [type(t) for t in fig.tools] == TOOL_TYPES
    if legend:
        assert fig.legend[0].location == "top_left"
        assert fig.legend[0].background_fill_alpha == 0.4


def assert_month_ticks(fig):
    assert isinstance(fig.xaxis[0], DatetimeAxis)
    assert fig.xaxis[0].formatter.months == "%Y-%m"


def col(renderer, name):
    return renderer.data_source.data[name]


def dates(n, start="2021-01-04", freq="D"):
    return pd.date_range(start, periods=n, freq=freq)


def ic(n=30, seed=0, start="2021-01-04", freq="D"):
    rng = np.random.default_rng(seed)
    return pd.Series(rng.normal(0.02, 0.1, n), index=dates(n, start, freq))


def quantile_table(rows, n=8, seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(0, 0.02, (len(rows), n)).cumsum(axis=1), index=list(rows), columns=dates(n))


# ---------------------------------------------------------------- frame

PUBLIC = {
    "np", "pd", "ostrel", "figure", "ColumnDataSource", "HoverTool", "DatetimeTickFormatter",
    "Span", "Range1d", "LinearAxis", "LinearColorMapper", "ColorBar", "BasicTicker", "PrintfTickFormatter",
    "Set1_5", "Spectral5", "Spectral6", "Category20_20", "bokeh", "NAME_MAPPING", "factor_distribute", "TOOLS",
    "factor_correlation", "factor_industry_distribute", "MARKET_CAP_LABELS", "factor_market_cap_distribute",
    "ic_series", "HEATMAP_COLORS", "ic_heatmap", "ic_histogram", "ic_industry_distribute", "ic_decay",
    "quantile_factor_returns", "top_bottom_spread_returns", "quantile_turnover",
}


def test_star_import_gives_exactly_the_public_names():
    ns = {}
    exec("from tessivo.analysis.plot import *", ns)
    ns.pop("__builtins__")
    assert set(ns) == PUBLIC and len(PUBLIC) == 35
    assert not hasattr(plot, "__all__")
    assert callable(plot._figure) and callable(plot._ensure_column)


def test_imported_names_are_the_libraries_own_objects():
    import bokeh.models
    assert plot.np is np and plot.pd is pd and plot.ostrel is ostrel and plot.bokeh is bokeh
    assert plot.figure is bokeh.plotting.figure
    for name in ["ColumnDataSource", "HoverTool", "DatetimeTickFormatter", "Span", "Range1d", "LinearAxis",
                 "LinearColorMapper", "ColorBar", "BasicTicker", "PrintfTickFormatter"]:
        assert getattr(plot, name) is getattr(bokeh.models, name)
    for name in ["Set1_5", "Spectral5", "Spectral6", "Category20_20"]:
        assert getattr(plot, name) is getattr(bokeh.palettes, name)


def test_module_tables():
    assert plot.TOOLS == "hover, save, pan, box_zoom, reset, wheel_zoom"
    assert list(plot.NAME_MAPPING.items()) == [("sws", "申万一级"), ("citics_2019", "中信一级")]
    assert list(plot.MARKET_CAP_LABELS.items()) == [
        ("smallest", "超小型"), ("small", "小型"), ("medium", "中型"), ("large", "大型"), ("largest", "超大型")]
    assert plot.HEATMAP_COLORS == ["#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf", "#fee090",
                                   "#fdae61", "#f46d43", "#d73027", "#a50026"]


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return "made"


def test_figure_maker_passes_fixed_keyword_first(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(plot, "figure", rec)
    assert plot._figure(1, "b", title="t", width=5) == "made"
    assert plot._figure() == "made"
    assert rec.calls == [((1, "b"), [("sizing_mode", "scale_width"), ("title", "t"), ("width", 5)]),
                         ((), [("sizing_mode", "scale_width")])]
    with pytest.raises(TypeError, match="sizing_mode"):
        plot._figure(sizing_mode="fixed")
    assert len(rec.calls) == 2


@pytest.mark.parametrize("version", ["3.0.0", "3.10.0rc1", "3.10.0.dev3"])
def test_bokeh_3_and_later_import_with_the_width_scaling_maker(version):
    code = textwrap.dedent(f"""
        import bokeh
        bokeh.__version__ = {version!r}
        import tessivo.analysis.plot as plot
        import tessivo.analysis.evalsheet
        seen = []
        plot.figure = lambda *a, **k: seen.append(list(k.items()))
        plot._figure(title="t")
        assert seen == [[("sizing_mode", "scale_width"), ("title", "t")]], seen
        assert not hasattr(plot, "StrictVersion")
    """)
    run_python(code)


@pytest.mark.parametrize("version", ["2.4.3", "0.12.10", "dev"])
def test_older_bokeh_is_refused_at_import(version):
    out = run_python(f"import bokeh\nbokeh.__version__ = {version!r}\nimport tessivo.analysis.plot\n", check=False)
    last = out.stderr.strip().splitlines()[-1]
    assert out.returncode != 0
    assert last == f"ImportError: tessivo.analysis.plot needs bokeh >= 3, found bokeh {version}", out.stderr


def run_python(code, check=True):
    root = Path(__file__).resolve().parents[1]
    env = {"PYTHONPATH": child_pythonpath(), "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=root)
    if check:
        assert out.returncode == 0, out.stderr
    return out


def test_ensure_column_names_the_row_index_in_place():
    df = pd.DataFrame({"a": [1.0, 2.0]}, index=pd.Index([3, 4], name="old"))
    assert plot._ensure_column(df) is df
    assert df.index.name == "index" and list(df.index) == [3, 4]


def test_ensure_column_copies_a_table_with_categorical_columns():
    df = pd.DataFrame([[1.0, 2.0]], columns=pd.CategoricalIndex(["x", "y"]))
    out = plot._ensure_column(df)
    assert out is not df
    assert not isinstance(out.columns, pd.CategoricalIndex) and list(out.columns) == ["x", "y"]
    assert out.index.name == "index"
    assert isinstance(df.columns, pd.CategoricalIndex) and df.index.name is None
    np.testing.assert_array_equal(out.to_numpy(), df.to_numpy())


def test_ensure_column_leaves_a_shared_index_object_alone():
    # A transposed table shares its row index object with the original's columns.
    df = pd.DataFrame(np.ones((2, 3)), index=["q0", "q1"], columns=dates(3))
    plot._ensure_column(df.T)
    assert df.columns.name is None


# ---------------------------------------------------------------- IC series

def rolling_mean(values, window):
    out = np.full(len(values), np.nan)
    for i in range(window - 1, len(values)):
        out[i] = np.mean(values[i - window + 1:i + 1])
    return out


def test_ic_series_defaults():
    s = ic(40)
    s.iloc[15] = np.nan
    before = s.copy()
    fig = plot.ic_series(s)
    assert_look(fig, "IC 变化图", xgrid_white=True, legend=True)
    assert_month_ticks(fig)
    bars, line = only(fig, VBar), only(fig, Line)
    assert bars.data_source is line.data_source
    assert list(bars.data_source.data) == ["date", "value", "rolling"]
    assert (bars.glyph.x, bars.glyph.top, bars.glyph.bottom) == ("date", "value", 0)
    assert bars.glyph.width == pytest.approx(0.8 * 39 * DAY_MS / 40, rel=1e-15)
    pd.testing.assert_index_equal(pd.DatetimeIndex(col(bars, "date")), s.index)
    np.testing.assert_array_equal(col(bars, "value"), s.to_numpy())
    expected = rolling_mean(s.to_numpy(), 12)
    np.testing.assert_allclose(col(line, "rolling"), expected, rtol=1e-12)
    assert np.isnan(col(line, "rolling")[:11]).all() and np.isnan(col(line, "rolling")[15:27]).all()
    assert (line.glyph.x, line.glyph.y, line.glyph.line_color, line.glyph.line_width) == \
        ("date", "rolling", "firebrick", 2)
    assert legend_labels(fig) == ["IC", "滚动IC(n=12)"]
    h = hover(fig)
    assert h.formatters == {"@date": "datetime"}
    assert h.tooltips == [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}"), ("滚动IC", "@rolling{0.0000}")]
    pd.testing.assert_series_equal(s, before)


@pytest.mark.parametrize("rolling", [None, 0, False])
def test_ic_series_without_rolling_line(rolling):
    fig = plot.ic_series(ic(10), title="IC 变化图 - P_1", rolling=rolling)
    assert fig.title.text == "IC 变化图 - P_1"
    assert renderers(fig, Line) == []
    assert list(only(fig, VBar).data_source.data) == ["date", "value"]
    assert legend_labels(fig) == ["IC"]
    assert hover(fig).tooltips == [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}")]


def test_ic_series_window_and_widths():
    s = ic(12)
    fig = plot.ic_series(s, rolling=12)
    r = col(only(fig, Line), "rolling")
    assert np.isnan(r[:11]).all() and r[11] == pytest.approx(s.mean(), rel=1e-12)
    fig = plot.ic_series(ic(5), rolling=3)
    assert legend_labels(fig)[1] == "滚动IC(n=3)"
    # one value: zero-width bar; 70 dates over 100 days: 0.8 * 100 / 70 days
    assert only(plot.ic_series(ic(1)), VBar).glyph.width == 0
    idx = pd.DatetimeIndex(sorted(pd.Timestamp("2021-01-01") + pd.to_timedelta(
        np.r_[0, np.sort(np.random.default_rng(2).choice(np.arange(1, 100), 68, replace=False)), 100], unit="D")))
    fig = plot.ic_series(pd.Series(np.zeros(70), index=idx))
    assert only(fig, VBar).glyph.width == pytest.approx(0.8 * 100 * DAY_MS / 70, rel=1e-15)


@pytest.mark.parametrize("series, error", [
    (pd.Series([], dtype=float, index=pd.DatetimeIndex([])), IndexError),
    (pd.Series([0.1, 0.2], index=[1, 2]), AttributeError),
    (pd.Series([0.1, 0.2], index=["a", "b"]), TypeError),
])
def test_ic_series_bad_index(series, error):
    with pytest.raises(error):
        plot.ic_series(series)


def test_ic_series_bad_window_fails_after_bars():
    with pytest.raises(ValueError):
        plot.ic_series(ic(5), rolling=-1)


# ---------------------------------------------------------------- IC decay

def test_ic_decay():
    decay = pd.Series(np.linspace(0.05, -0.01, 20), index=range(20))
    fig = plot.ic_decay(decay)
    assert_look(fig, "IC衰减率", xgrid_white=False)
    bars = only(fig, VBar)
    assert list(bars.data_source.data) == ["period", "value"]
    np.testing.assert_array_equal(col(bars, "period"), np.arange(1, 21))
    np.testing.assert_array_equal(col(bars, "value"), decay.to_numpy())
    g = bars.glyph
    assert (g.x, g.top, g.bottom, g.width, g.fill_color, g.line_color) == ("period", "value", 0, 0.5, "purple", "purple")
    assert fig.legend == [] or legend_labels(fig) == []
    assert hover(fig).tooltips == [("滞后期数", "@period"), ("衰减率", "@value{0.0000}")]
    assert not isinstance(fig.xaxis[0], DatetimeAxis)


def test_ic_decay_places_bars_by_key():
    fig = plot.ic_decay(pd.Series([0.3, -0.1, 0.0], index=[3, 1, 2]), title="IC衰减率 - P_1")
    assert fig.title.text == "IC衰减率 - P_1"
    bars = only(fig, VBar)
    assert dict(zip(col(bars, "period"), col(bars, "value"))) == {4: 0.3, 2: -0.1, 3: 0.0}
    empty = only(plot.ic_decay(pd.Series([], dtype=float)), VBar)
    assert len(col(empty, "period")) == 0
    with pytest.raises(TypeError):
        plot.ic_decay(pd.Series([0.1], index=["a"]))


# ---------------------------------------------------------------- IC industry

def test_ic_industry_distribute():
    s = pd.Series([0.1, -0.2, np.nan], index=["银行", "电子", "化工"])
    fig = plot.ic_industry_distribute(s, "IC 行业分布")
    assert_look(fig, "IC 行业分布", xgrid_white=True)
    bars = only(fig, VBar)
    assert list(bars.data_source.data) == ["index", "industry", "value"]
    assert list(col(bars, "index")) == [1, 2, 3]
    assert list(col(bars, "industry")) == ["银行", "电子", "化工"]
    np.testing.assert_array_equal(col(bars, "value"), s.to_numpy())
    g = bars.glyph
    assert (g.x, g.top, g.bottom, g.width, g.fill_color, g.fill_alpha) == ("industry", "value", 0, 0.4, "firebrick", 0.7)
    assert isinstance(fig.x_range, FactorRange) and list(fig.x_range.factors) == ["银行", "电子", "化工"]
    assert fig.xaxis[0].major_label_orientation == np.pi / 2
    assert fig.xaxis[0].major_label_overrides == {0: "银行", 1: "电子", 2: "化工"}
    assert hover(fig).tooltips == [("申万一级", "@industry"), ("IC", "@value{0.0000}")]
    assert fig.legend == [] or legend_labels(fig) == []


@pytest.mark.parametrize("build", [
    lambda names: plot.ic_industry_distribute(pd.Series(np.arange(len(names)) - 1.5, index=names), "t"),
    lambda names: plot.factor_industry_distribute(
        pd.DataFrame(np.ones((len(names), 2)), index=names, columns=dates(2)), "t"),
])
def test_industry_bars_stand_under_their_own_labels(build):
    # On a categorical axis the k-th label sits at the centre of slot k; a bar placed by
    # its label stands there, one placed by a number would stand at that offset instead.
    names = ["银行", "电子", "化工", "医药生物"]
    fig = build(names)
    bars = only(fig, VBar)
    assert bars.glyph.x == "industry"
    assert list(col(bars, "industry")) == names == list(fig.x_range.factors)
    assert all(isinstance(x, str) for x in col(bars, "industry"))


@pytest.mark.parametrize("source, label", [
    ("sws", "申万一级"), ("citics_2019", "中信一级"),
    ({"000001.XSHE": "银行"}, "行业"), (pd.Series({"000001.XSHE": "银行"}), "行业"),
])
@pytest.mark.parametrize("build", ["ic", "factor"])
def test_industry_classification_label(source, label, build):
    if build == "ic":
        data, builder = pd.Series([0.1, 0.2], index=["a", "b"]), plot.ic_industry_distribute
    else:
        data, builder = pd.DataFrame([[1.0], [2.0]], index=["a", "b"]), plot.factor_industry_distribute
    object.__setattr__(data, "industry", source)
    assert hover(builder(data, "t")).tooltips[0] == (label, "@industry")


def test_ic_industry_classification_label():
    s = pd.Series([0.1, 0.2], index=["a", "b"])
    s.industry = "citics_2019"
    assert hover(plot.ic_industry_distribute(s, "t")).tooltips[0] == ("中信一级", "@industry")
    s.industry = "zx"
    with pytest.raises(KeyError):
        plot.ic_industry_distribute(s, "t")
    with pytest.raises(TypeError):
        plot.ic_industry_distribute(s)


# ---------------------------------------------------------------- quantile returns

def assert_group_lines(fig, table, rows, labels):
    lines = renderers(fig, Line)
    assert len(lines) == len(rows)
    source = lines[0].data_source
    assert all(r.data_source is source for r in lines)
    assert list(source.data) == ["index"] + rows
    pd.testing.assert_index_equal(pd.DatetimeIndex(source.data["index"]),
                                  pd.DatetimeIndex(table.columns, freq=None))
    for i, (r, q) in enumerate(zip(lines, rows)):
        assert (r.glyph.x, r.glyph.y, r.glyph.line_width) == ("index", q, 2)
        assert r.glyph.line_color == bokeh.palettes.Category20_20[i % 20]
    assert legend_labels(fig) == labels
    h = hover(fig)
    assert h.formatters == {"@index": "datetime"}
    names = [lab if lab.startswith("分组") else "基准" for lab in labels]
    assert h.tooltips == [("日期", "@index{%Y-%m-%d}")] + [(n, "@%s{0.0000}" % q) for n, q in zip(names, rows)]


def test_quantile_factor_returns_without_benchmark(market, monkeypatch):
    calls = []
    monkeypatch.setattr(ostrel, "instruments", lambda *a: calls.append(a))
    table = quantile_table(["q0", "q1", "q2", "q3", "q4"])
    values = table.to_numpy().copy()
    fig = plot.quantile_factor_returns(table)
    assert_look(fig, "分组累积收益分析", xgrid_white=True, legend=True)
    assert_month_ticks(fig)
    assert_group_lines(fig, table, ["q0", "q1", "q2", "q3", "q4"], ["分组%d" % i for i in range(1, 6)])
    source = renderers(fig, Line)[0].data_source
    for i, q in enumerate(table.index):
        np.testing.assert_array_equal(source.data[q], values[i])
    assert calls == []


def test_quantile_factor_returns_with_benchmark(market):
    table = quantile_table(["q0", "q1", "q2", "q3", "q4"])
    bench = pd.Series(np.linspace(0, 0.05, 8), index=table.columns, name="000300.XSHG")
    symbol = ostrel.instruments("000300.XSHG").symbol
    fig = plot.quantile_factor_returns(table, bench, "分组累积收益分析 - P_1")
    assert fig.title.text == "分组累积收益分析 - P_1"
    rows = ["q0", "q1", "q2", "q3", "q4", "benchmark"]
    labels = ["分组%d" % i for i in range(1, 6)] + ["基准（%s）" % symbol]
    assert_group_lines(fig, table, rows, labels)
    source = renderers(fig, Line)[0].data_source
    np.testing.assert_array_equal(source.data["benchmark"], bench.to_numpy())
    # the caller's table gets string labels but no benchmark row; the benchmark is only read
    assert list(table.index) == rows[:5] and table.columns.name is None
    assert bench.name == "000300.XSHG"
    again = plot.quantile_factor_returns(table, bench)
    assert legend_labels(again)[-1] == "基准（%s）" % symbol


def test_quantile_factor_returns_unknown_benchmark_code(market):
    table = quantile_table(["q0", "q1"], n=4)
    bench = pd.Series([0.0, 0.01, 0.02, 0.01], index=table.columns, name="999999.XSHG")
    assert ostrel.instruments("999999.XSHG") is None
    fig = plot.quantile_factor_returns(table, bench)
    assert legend_labels(fig)[-1] == "基准（999999_XSHG）"
    assert hover(fig).tooltips[-1] == ("基准", "@benchmark{0.0000}")


def test_quantile_factor_returns_benchmark_on_other_dates(market):
    table = quantile_table(["q0", "q1"], n=3)
    extra = table.columns[1:].append(pd.DatetimeIndex(["2021-02-01"]))
    bench = pd.Series([0.1, 0.2, 0.3], index=extra, name="000300.XSHG")
    fig = plot.quantile_factor_returns(table, bench)
    data = renderers(fig, Line)[0].data_source.data
    got = pd.DataFrame({k: data[k] for k in ["q0", "q1", "benchmark"]}, index=pd.DatetimeIndex(data["index"]))
    expected = pd.DataFrame({"q0": table.loc["q0"], "q1": table.loc["q1"], "benchmark": bench})
    pd.testing.assert_frame_equal(got.sort_index(), expected.sort_index(), check_freq=False, check_names=False)


def test_quantile_factor_returns_follow_row_order(market):
    table = quantile_table(["q2", "q0", "q1"])
    fig = plot.quantile_factor_returns(table)
    assert legend_labels(fig) == ["分组1", "分组2", "分组3"]
    assert [r.glyph.y for r in renderers(fig, Line)] == ["q2", "q0", "q1"]


@pytest.mark.parametrize("rows, with_benchmark", [
    ([0, 1, 2], False), ([0, 1, 2], True), (["top", "mid", "bottom"], False), (["top", "mid", "bottom"], True),
])
def test_quantile_factor_returns_any_row_labels_are_groups(market, rows, with_benchmark):
    # Only the appended row is the benchmark; group rows draw as groups whatever their labels.
    table = quantile_table(rows, n=4)
    bench = pd.Series([0.0, 0.01, 0.02, 0.01], index=table.columns, name="999999.XSHG") if with_benchmark else None
    fig = plot.quantile_factor_returns(table, bench)
    labels = [str(r) for r in rows]
    assert list(table.index) == labels
    groups = ["分组%d" % i for i in range(1, len(rows) + 1)]
    if with_benchmark:
        assert_group_lines(fig, table, labels + ["benchmark"], groups + ["基准（999999_XSHG）"])
    else:
        assert_group_lines(fig, table, labels, groups)


def test_quantile_factor_returns_group_named_like_the_benchmark(market):
    table = quantile_table(["q0", "benchmark"], n=4)
    bench = pd.Series([0.0, 0.01, 0.02, 0.01], index=table.columns, name="000300.XSHG")
    with pytest.raises(ValueError, match="a quantile row is labelled 'benchmark'"):
        plot.quantile_factor_returns(table, bench)
    assert legend_labels(plot.quantile_factor_returns(table)) == ["分组1", "分组2"]


# ---------------------------------------------------------------- quantile turnover

def test_quantile_turnover():
    table = quantile_table(["q0", "q1", "q2", "q3", "q4"]).abs()
    values = table.to_numpy().copy()
    fig = plot.quantile_turnover(table)
    assert_look(fig, "分组换手率", xgrid_white=True, legend=True)
    assert_month_ticks(fig)
    assert_group_lines(fig, table, ["q0", "q1", "q2", "q3", "q4"], ["分组%d" % i for i in range(1, 6)])
    source = renderers(fig, Line)[0].data_source
    for i, q in enumerate(table.index):
        np.testing.assert_array_equal(source.data[q], values[i])
    assert table.columns.name is None


def test_quantile_turnover_integer_rows_become_strings():
    table = quantile_table([1, 2, 3, 4, 5])
    fig = plot.quantile_turnover(table, title="分组换手率 - P_1")
    assert fig.title.text == "分组换手率 - P_1"
    assert list(table.index) == ["1", "2", "3", "4", "5"]
    assert_group_lines(fig, table, ["1", "2", "3", "4", "5"], ["分组%d" % i for i in range(1, 6)])


def test_quantile_turnover_colours_wrap_and_repeat_equal():
    rows = ["q%d" % i for i in range(22)]
    table = quantile_table(rows)
    fig = plot.quantile_turnover(table)
    assert_group_lines(fig, table, rows, ["分组%d" % i for i in range(1, 23)])
    lines = renderers(fig, Line)
    assert lines[20].glyph.line_color == lines[0].glyph.line_color
    again = plot.quantile_turnover(table)
    assert [r.glyph.y for r in renderers(again, Line)] == rows
    assert hover(again).tooltips == hover(fig).tooltips


# ---------------------------------------------------------------- top-minus-bottom spread

def spread_table(top, bottom, middle=None):
    cols = dates(len(top))
    rows = [top] + ([middle] if middle is not None else []) + [bottom]
    return pd.DataFrame(rows, index=["q1", "q2", "q3"][:len(rows)], columns=cols)


def compounded(diff):
    """1 + diff compounded from the first date, a missing spread left missing and skipped."""
    out, acc = [], 1.0
    for d in diff:
        if np.isnan(d):
            out.append(np.nan)
        else:
            acc *= 1 + d
            out.append(acc - 1)
    return np.array(out)


def test_top_bottom_spread_returns():
    rng = np.random.default_rng(5)
    top, mid, bottom = rng.normal(0, 0.02, (3, 10))
    table = spread_table(top, bottom, mid)
    before = table.copy()
    fig = plot.top_bottom_spread_returns(table)
    assert_look(fig, "高低分组收益分析", xgrid_white=True, legend=True)
    assert_month_ticks(fig)
    assert fig.toolbar_location == "above"
    bars, line = only(fig, VBar), only(fig, Line)
    assert bars.data_source is line.data_source
    assert list(bars.data_source.data) == ["date", "diff", "cumulative"]
    diff = top - bottom
    np.testing.assert_allclose(col(bars, "diff"), diff, rtol=1e-15)
    np.testing.assert_allclose(col(bars, "cumulative"), compounded(diff), rtol=1e-12)
    g = bars.glyph
    assert (g.x, g.top, g.bottom, g.fill_color, g.fill_alpha) == ("date", "diff", 0, bokeh.palettes.Spectral6[-1], 0.7)
    assert g.width == pytest.approx(0.63 * DAY_MS, rel=1e-15)
    assert bars.y_range_name == "default"
    assert (line.glyph.y, line.glyph.line_color, line.glyph.line_width, line.y_range_name) == \
        ("cumulative", "navy", 2, "Cumulative Returns")
    assert legend_labels(fig) == ["高低分组收益差值", "高低分组累积收益"]
    right = [a for a in fig.right if isinstance(a, LinearAxis)]
    assert len(right) == 1 and right[0].y_range_name == "Cumulative Returns"
    h = hover(fig)
    assert h.formatters == {"@date": "datetime"}
    assert h.tooltips == [("日期", "@date{%Y-%m-%d}"), ("高低分组收益差值", "@diff{0.0000}"),
                          ("高低分组累积收益", "@cumulative{0.0000}")]
    pd.testing.assert_frame_equal(table, before)


def ranges(fig):
    left, right = fig.y_range, fig.extra_y_ranges["Cumulative Returns"]
    assert isinstance(left, Range1d) and isinstance(right, Range1d)
    return (left.start, left.end), (right.start, right.end)


@pytest.mark.parametrize("top, bottom", [
    ([0.02, 0.01, 0.03], [0.0, 0.0, 0.0]),       # all spreads positive
    ([-0.02, -0.01, -0.03], [0.0, 0.0, 0.0]),    # all negative
    ([0.02, -0.05, 0.03], [0.0, 0.0, 0.0]),      # both signs
    ([np.nan, np.nan, np.nan], [0.0, 0.0, 0.0]),  # missing everywhere
])
def test_top_bottom_spread_ranges(top, bottom):
    diff = np.array(top) - np.array(bottom)
    cum = compounded(diff)

    def bounds(x):
        # 1.1 times the extremes, missing values skipped; the side towards zero stays at 0
        x = x[~np.isnan(x)]
        lo, hi = (x.min() * 1.1, x.max() * 1.1) if len(x) else (np.nan, np.nan)
        return (lo if lo < 0 else 0, hi if hi > 0 else 0)

    fig = plot.top_bottom_spread_returns(spread_table(top, bottom))
    left, right = ranges(fig)
    assert left == pytest.approx(bounds(diff), rel=1e-15)
    assert right == pytest.approx(bounds(cum), rel=1e-15)
    assert left[0] <= 0 <= left[1] and right[0] <= 0 <= right[1]


def test_top_bottom_spread_single_row_single_date_and_gap():
    one_row = pd.DataFrame([[0.01, 0.02, -0.01]], index=["q1"], columns=dates(3))
    fig = plot.top_bottom_spread_returns(one_row)
    np.testing.assert_array_equal(col(only(fig, VBar), "diff"), 0.0)
    np.testing.assert_array_equal(col(only(fig, VBar), "cumulative"), 0.0)
    assert ranges(fig) == ((0, 0), (0, 0))
    assert only(plot.top_bottom_spread_returns(spread_table([0.1], [0.0])), VBar).glyph.width == 0
    fig = plot.top_bottom_spread_returns(spread_table([0.1, np.nan, 0.1], [0.0, 0.0, 0.0]))
    got = col(only(fig, VBar), "cumulative")
    assert np.isnan(got[1]) and got[2] == pytest.approx(1.1 * 1.1 - 1, rel=1e-15)


# ---------------------------------------------------------------- IC heat map

def monthly_means(series):
    groups = {}
    for d, v in series.items():
        groups.setdefault((d.year, d.month), []).append(v)
    keys = sorted(groups)
    means = [np.nanmean(groups[k]) if not np.isnan(groups[k]).all() else np.nan for k in keys]
    return keys, np.array(means)


def test_ic_heatmap():
    s = ic(500, seed=8, start="2017-03-15", freq="B")
    s = s[s.index <= "2019-02-05"]
    fig = plot.ic_heatmap(s)
    keys, means = monthly_means(s)
    assert len(keys) == 24
    assert fig.title.text == "IC 热度图 (2017-2019)"
    assert fig.sizing_mode == "scale_width" and (fig.width, fig.height) == (600, 300)
    assert [type(t) for t in fig.tools] == TOOL_TYPES
    assert fig.toolbar_location == "above" and fig.xaxis[0] in fig.below
    assert list(fig.x_range.factors) == [str(m) for m in range(1, 13)]
    assert list(fig.y_range.factors) == ["2017", "2018", "2019"]
    cells = only(fig, Rect)
    assert list(cells.data_source.data) == ["year", "month", "ic"]
    assert col(cells, "year") == [str(y) for y, _ in keys]
    assert col(cells, "month") == [str(m) for _, m in keys]
    np.testing.assert_allclose(col(cells, "ic"), means, rtol=1e-12)
    g = cells.glyph
    assert (g.x, g.y, g.width, g.height, g.line_color) == ("month", "year", 1, 1, "white")
    mapper = g.fill_color.transform
    assert g.fill_color.field == "ic"
    assert list(mapper.palette) == plot.HEATMAP_COLORS and mapper.low is None and mapper.high is None
    bar = [r for r in fig.right if isinstance(r, ColorBar)]
    assert len(bar) == 1
    bar = bar[0]
    assert bar.color_mapper is mapper
    # an IC of 0.08 is labelled 0.08: the coefficient is no percentage
    assert bar.ticker.desired_num_ticks == 11 and bar.formatter.format == "%.2f"
    assert (bar.label_standoff, bar.major_label_text_font_size, bar.border_line_color, tuple(bar.location)) == \
        (6, "5pt", None, (0, 0))
    assert hover(fig).tooltips == [("日期", "@year年@month月"), ("IC值", "@ic{0.00}")]
    assert fig.xaxis[0].major_label_text_font_size == "10pt" and fig.yaxis[0].major_label_text_font_size == "10pt"
    # the library's own look: no shared background, grid colour or title size
    assert fig.background_fill_color != "#EFE8E2" and fig.title.text_font_size != "12pt"
    assert fig.ygrid[0].grid_line_color != "white"
    assert fig.legend == [] or legend_labels(fig) == []


def test_ic_heatmap_partial_year_and_missing_month():
    s = ic(120, seed=2, start="2020-03-02")          # 2 March .. 29 June 2020
    s = s[(s.index.month != 5)]                      # May has no date at all
    s[s.index.month == 4] = np.nan                   # April has only missing values
    fig = plot.ic_heatmap(s)
    cells = only(fig, Rect)
    assert list(fig.x_range.factors) == ["3", "4", "6"] and list(fig.y_range.factors) == ["2020"]
    assert fig.title.text == "IC 热度图 (2020-2020)"
    assert col(cells, "month") == ["3", "4", "6"]
    assert np.isnan(col(cells, "ic")[1])
    one = plot.ic_heatmap(ic(5, start="2021-10-04"))
    assert list(one.x_range.factors) == ["10"] and len(col(only(one, Rect), "ic")) == 1


@pytest.mark.parametrize("series, error", [
    (pd.Series([], dtype=float, index=pd.DatetimeIndex([])), IndexError),
    (pd.Series([0.1], index=["2020-01-01"]), TypeError),
    (pd.Series([0.1], index=[3]), AttributeError),
])
def test_ic_heatmap_bad_index(series, error):
    with pytest.raises(error):
        plot.ic_heatmap(series)


# ---------------------------------------------------------------- IC histogram

def normal_density(x, mu, sigma):
    from scipy.stats import norm
    return norm.pdf(x, loc=mu, scale=sigma)


def test_ic_histogram():
    s = pd.Series(np.random.default_rng(11).normal(0.03, 0.12, 250), index=dates(250))
    s.iloc[[3, 70]] = np.nan
    before = s.copy()
    fig = plot.ic_histogram(s)
    v = s.to_numpy()[~np.isnan(s.to_numpy())]
    mu, sigma = v.mean(), v.std(ddof=1)
    assert fig.title.text == "IC频率分布图(mu=%.2f, sigma=%.2f)" % (mu, sigma)
    assert fig.sizing_mode == "scale_width" and (fig.width, fig.height) == (600, 300)
    assert fig.title.text_font_size == "12pt" and fig.background_fill_color == "#EFE8E2"
    assert fig.ygrid[0].grid_line_color == "white" and fig.xgrid[0].grid_line_color != "white"

    bars, curve = only(fig, Quad), only(fig, Line)
    hist, edges = np.histogram(v, bins="auto", density=True)
    data = bars.data_source.data
    assert list(data) == ["interval", "point", "hist", "bottom", "left", "right"]
    np.testing.assert_array_equal(data["hist"], hist)
    np.testing.assert_array_equal(data["left"], edges[:-1])
    np.testing.assert_array_equal(data["right"], edges[1:])
    np.testing.assert_array_equal(data["bottom"], np.zeros(len(hist)))
    assert np.sum(hist * np.diff(edges)) == pytest.approx(1, rel=1e-12)
    assert [tuple(p) for p in data["interval"]] == [(round(a, 3), round(b, 3)) for a, b in zip(edges, edges[1:])]
    np.testing.assert_allclose(data["point"], normal_density((edges[:-1] + edges[1:]) / 2, mu, sigma), rtol=1e-10)
    g = bars.glyph
    assert (g.top, g.bottom, g.left, g.right) == ("hist", "bottom", "left", "right")
    assert (g.fill_color, g.line_color, g.fill_alpha) == (bokeh.palettes.Spectral6[-2], "firebrick", 0.7)

    x = curve.data_source.data["x"]
    assert list(curve.data_source.data) == ["x", "pdf"]
    np.testing.assert_allclose(x, np.linspace(v.min() - 0.05, v.max() + 0.05, 1000), rtol=1e-15)
    np.testing.assert_allclose(curve.data_source.data["pdf"], normal_density(x, mu, sigma), rtol=1e-10)
    assert (curve.glyph.line_color, curve.glyph.line_width, curve.glyph.line_alpha) == ("purple", 2, 0.7)

    spans = [r for r in fig.center if isinstance(r, Span)]
    assert len(spans) == 1
    sp = spans[0]
    assert (sp.dimension, sp.line_color, sp.line_dash, sp.line_width) == ("height", "white", [6], 3)
    assert sp.location == pytest.approx(mu, rel=1e-12)

    hovers = [t for t in fig.tools if isinstance(t, HoverTool)]
    assert len(hovers) == 1
    assert hovers[0].tooltips == [("IC", "(@interval)"), ("PDF", "@point{0.000}"), ("频率", "@hist")]
    assert HoverTool not in [type(t) for t in bokeh.plotting.figure().tools]  # only the added hover
    assert fig.legend == [] or legend_labels(fig) == []
    pd.testing.assert_series_equal(s, before)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_ic_histogram_degenerate_series():
    fig = plot.ic_histogram(pd.Series([np.nan] * 4))
    assert fig.title.text == "IC频率分布图(mu=nan, sigma=nan)"
    assert not [r for r in fig.center if isinstance(r, Span)]
    fig = plot.ic_histogram(pd.Series([0.3]))
    assert fig.title.text == "IC频率分布图(mu=0.30, sigma=nan)"
    assert [r.location for r in fig.center if isinstance(r, Span)] == [0.3]
    assert np.isnan(only(fig, Line).data_source.data["pdf"]).all()


# ---------------------------------------------------------------- factor distribution box plot

def test_factor_distribute():
    rng = np.random.default_rng(4)
    values = rng.normal(size=(10, 9))
    values[1, 2], values[1, 7], values[4, 0] = 9.0, -8.0, 7.0   # outliers
    values[5] = np.nan                                          # a date without values
    values[6] = [1.0] * 7 + [2.0, np.nan]                        # q1 == q3: 2.0 is an outlier
    values[7, 3] = np.nan
    factors = pd.DataFrame(values, index=dates(10), columns=["s%d" % i for i in range(9)])
    before = factors.copy()
    fig = plot.factor_distribute(factors)

    q1, q2, q3 = (np.array([np.nanquantile(r, q) if not np.isnan(r).all() else np.nan for r in values])
                  for q in (0.25, 0.5, 0.75))
    iqr = q3 - q1
    upper, lower = q3 + 1.5 * iqr, q1 - 1.5 * iqr
    ox, oy = [], []
    for d, r, up, lo in zip(factors.index, values, upper, lower):
        for v in r:
            if v > up or v < lo:
                ox.append(d)
                oy.append(v)
    assert (9.0 in oy) and (-8.0 in oy) and (2.0 in oy) and len(oy) >= 4

    assert fig.title.text == "因子分布箱形图"
    assert fig.sizing_mode == "scale_width" and (fig.width, fig.height) == (600, 300)
    assert HoverTool not in [type(t) for t in fig.tools]
    assert_month_ticks(fig)
    assert fig.background_fill_color == "#EFE8E2" and fig.title.text_font_size == "12pt"
    assert fig.ygrid[0].grid_line_color == "white" and fig.xgrid[0].grid_line_color != "white"
    assert fig.xgrid[0].grid_line_width == 2 and fig.ygrid[0].grid_line_width == 2

    kinds = [type(r.glyph) for r in fig.renderers]
    assert kinds == [Segment, Segment, VBar, VBar, Rect, Rect, Scatter]
    source = fig.renderers[0].data_source
    assert all(r.data_source is source for r in fig.renderers[:6])
    assert list(source.data) == ["index", "upper", "lower", "q1", "q2", "q3"]
    assert list(source.data["index"]) == list(factors.index)
    for name, expected in [("upper", upper), ("lower", lower), ("q1", q1), ("q2", q2), ("q3", q3)]:
        np.testing.assert_allclose(source.data[name], expected, rtol=1e-12, atol=1e-15)

    up_w, lo_w, up_box, lo_box, lo_cap, up_cap, dots = (r.glyph for r in fig.renderers)
    assert (up_w.x0, up_w.y0, up_w.x1, up_w.y1, up_w.line_color) == ("index", "upper", "index", "q3", "black")
    assert (lo_w.x0, lo_w.y0, lo_w.x1, lo_w.y1, lo_w.line_color) == ("index", "lower", "index", "q1", "black")
    assert (up_box.top, up_box.bottom, up_box.fill_color, up_box.line_color) == ("q3", "q2", "#E08E79", "black")
    assert (lo_box.top, lo_box.bottom, lo_box.fill_color, lo_box.line_color) == ("q2", "q1", "#3B8686", "black")
    assert up_box.width == lo_box.width == 54_432_000
    assert (lo_cap.y, up_cap.y) == ("lower", "upper")
    for cap in (lo_cap, up_cap):
        assert (cap.x, cap.width, cap.height, cap.line_color) == ("index", 27_216_000, 0.01, "black")
    assert (dots.marker, dots.size, dots.fill_color, dots.line_color, dots.fill_alpha) == \
        ("circle", 6, "#F38630", "#F38630", 0.6)
    dot_data = fig.renderers[6].data_source.data
    assert list(pd.DatetimeIndex(dot_data[dots.x])) == ox
    assert list(dot_data[dots.y]) == oy
    pd.testing.assert_frame_equal(factors, before)


def test_factor_distribute_fence_values_and_edges():
    # q1 1, q3 2: fences -0.5 and 3.5; a value on a fence is not an outlier, a missing cell never is
    factors = pd.DataFrame([[-0.5, 1, 1, 1, 2, 2, 2, 3, 3.5, np.nan],
                            [-0.5, 1, 1, 1, 2, 2, 2, 3, 3.6, np.nan]], index=dates(2), dtype=float)
    fig = plot.factor_distribute(factors)
    source = fig.renderers[0].data_source.data
    np.testing.assert_array_equal(source["upper"], [3.5, 3.5])
    np.testing.assert_array_equal(source["lower"], [-0.5, -0.5])
    dots = fig.renderers[6]
    assert list(dots.data_source.data[dots.glyph.y]) == [3.6]
    assert list(dots.data_source.data[dots.glyph.x]) == [factors.index[1]]
    one = plot.factor_distribute(factors.iloc[:1])
    assert one.renderers[2].glyph.width == 0 and one.renderers[4].glyph.width == 0
    with pytest.raises(IndexError):
        plot.factor_distribute(factors.iloc[:0])


# ---------------------------------------------------------------- autocorrelation

@pytest.mark.parametrize("corr", [[0.9, 0.4, -0.1], np.array([0.9, 0.4, -0.1]),
                                  pd.Series([0.9, 0.4, -0.1], index=[5, 6, 7])])
def test_factor_correlation(corr):
    fig = plot.factor_correlation(corr)
    assert_look(fig, "因子自相关性", xgrid_white=False)
    assert isinstance(fig.y_range, Range1d) and (fig.y_range.start, fig.y_range.end) == (1.1 * -0.1, 1.1)
    bars = only(fig, VBar)
    assert list(bars.data_source.data) == ["index", "correlation"]
    assert list(col(bars, "index")) == [0, 1, 2]
    np.testing.assert_array_equal(col(bars, "correlation"), [0.9, 0.4, -0.1])
    g = bars.glyph
    assert (g.x, g.top, g.bottom, g.width, g.fill_color, g.fill_alpha) == \
        ("index", "correlation", 0, 0.5, "#3B8686", 0.7)
    assert hover(fig).tooltips == [("滞后期数", "@index"), ("自相关系数", "@correlation")]


@pytest.mark.parametrize("corr, start, end", [
    ([0.9, 0.4, 0.1], 0, 1.1),
    ([0.5, -0.6, np.nan, -0.2], 1.1 * -0.6, 1.1),
    ([-0.3, -0.9], 1.1 * -0.9, 1.1),
    ([1.5, -0.2, np.inf], 1.1 * -0.2, 1.1 * 1.5),
    ([np.nan], 0, 1.1),
])
def test_factor_correlation_range_shows_every_coefficient(corr, start, end):
    # from 0 (or 10 % below the lowest coefficient) to 1.1 (or 10 % above the highest)
    fig = plot.factor_correlation(corr)
    assert (fig.y_range.start, fig.y_range.end) == (start, end)


def test_factor_correlation_empty():
    fig = plot.factor_correlation([])
    bars = only(fig, VBar)
    assert len(col(bars, "index")) == 0
    assert (fig.y_range.start, fig.y_range.end) == (0, 1.1)


# ---------------------------------------------------------------- factor industry distribution

def test_factor_industry_distribute():
    table = pd.DataFrame([[1.0, 2.0, 3.0], [np.nan, 4.0, np.nan], [np.nan] * 3],
                         index=["银行", "电子", "化工"], columns=dates(3))
    before = table.copy()
    fig = plot.factor_industry_distribute(table, "因子行业分布")
    assert_look(fig, "因子行业分布", xgrid_white=False)
    bars = only(fig, VBar)
    assert list(bars.data_source.data) == ["index", "industry", "value"]
    assert list(col(bars, "index")) == [1, 2, 3]
    assert list(col(bars, "industry")) == ["银行", "电子", "化工"]
    np.testing.assert_array_equal(col(bars, "value"), [2.0, 4.0, np.nan])
    g = bars.glyph
    assert (g.x, g.top, g.width, g.fill_color, g.fill_alpha) == ("industry", "value", 0.4, "firebrick", 0.7)
    assert list(fig.x_range.factors) == ["银行", "电子", "化工"]
    assert fig.xaxis[0].major_label_orientation == np.pi / 2
    assert fig.xaxis[0].major_label_overrides == {0: "银行", 1: "电子", 2: "化工"}
    assert hover(fig).tooltips == [("申万一级", "@industry"), ("因子值", "@value{0.0000}")]
    pd.testing.assert_frame_equal(table, before)


def test_factor_industry_distribute_classification():
    table = pd.DataFrame([[1.0], [2.0]], index=["a", "b"])
    table.industry = "citics_2019"
    assert hover(plot.factor_industry_distribute(table, "t")).tooltips[0] == ("中信一级", "@industry")
    table.industry = "unknown"
    with pytest.raises(KeyError):
        plot.factor_industry_distribute(table, "t")
    with pytest.raises(ValueError):
        plot.factor_industry_distribute(pd.Series([1.0], index=["a"]), "t")


# ---------------------------------------------------------------- market-cap distribution

def test_factor_market_cap_distribute():
    keys = ["largest", "small", "medium"]
    table = pd.DataFrame(np.random.default_rng(6).normal(size=(3, 6)), index=keys, columns=dates(6))
    fig = plot.factor_market_cap_distribute(table, "市值分布")
    assert_look(fig, "市值分布", xgrid_white=True, legend=True)
    assert_month_ticks(fig)
    lines = renderers(fig, Line)
    source = lines[0].data_source
    assert all(r.data_source is source for r in lines)
    assert list(source.data) == ["index"] + keys
    assert list(pd.DatetimeIndex(source.data["index"])) == list(table.columns)
    for i, (r, k) in enumerate(zip(lines, keys)):
        assert (r.glyph.x, r.glyph.y, r.glyph.line_width) == ("index", k, 2)
        assert r.glyph.line_color == bokeh.palettes.Set1_5[i]
        np.testing.assert_array_equal(source.data[k], table.loc[k].to_numpy())
    assert legend_labels(fig) == ["超大型", "小型", "中型"]
    h = hover(fig)
    assert h.formatters == {"@index": "datetime"}
    assert h.tooltips == [("日期", "@index{%Y-%m-%d}"), ("超大型", "@largest{0.0000}"), ("小型", "@small{0.0000}"),
                          ("中型", "@medium{0.0000}")]
    assert table.columns.name is None and list(table.index) == keys


def test_factor_market_cap_distribute_unknown_bucket():
    table = pd.DataFrame([[1.0, 2.0]], index=["tiny"], columns=dates(2))
    with pytest.raises(KeyError):
        plot.factor_market_cap_distribute(table, "t")


# ---------------------------------------------------------------- HTML output

def all_figures():
    t = quantile_table(["q0", "q1", "q2"])
    return {
        "ic_series": lambda: plot.ic_series(ic(30)),
        "ic_decay": lambda: plot.ic_decay(pd.Series([0.05, 0.03, 0.01])),
        "ic_industry_distribute": lambda: plot.ic_industry_distribute(
            pd.Series([0.1, -0.2], index=["银行", "电子"]), "IC 行业分布"),
        "quantile_factor_returns": lambda: plot.quantile_factor_returns(
            t.copy(), pd.Series(np.linspace(0, 0.1, 8), index=t.columns, name="000300.XSHG")),
        "quantile_turnover": lambda: plot.quantile_turnover(t.abs()),
        "top_bottom_spread_returns": lambda: plot.top_bottom_spread_returns(t),
        "ic_heatmap": lambda: plot.ic_heatmap(ic(90)),
        "ic_histogram": lambda: plot.ic_histogram(ic(90)),
        "factor_distribute": lambda: plot.factor_distribute(t.T),
        "factor_correlation": lambda: plot.factor_correlation([0.9, 0.5, 0.2]),
        "factor_industry_distribute": lambda: plot.factor_industry_distribute(
            pd.DataFrame([[1.0, 2.0], [3.0, 4.0]], index=["银行", "电子"]), "因子行业分布"),
        "factor_market_cap_distribute": lambda: plot.factor_market_cap_distribute(
            pd.DataFrame(np.ones((2, 4)), index=["small", "large"], columns=dates(4)), "市值分布"),
    }


@pytest.mark.parametrize("name", list(all_figures()))
def test_figures_save_as_html(name, tmp_path, market):
    path = tmp_path / (name + ".html")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        fig = all_figures()[name]()
        save(fig, path, resources=CDN, title=name)
    # bokeh's own reset_index(inplace=True) on a table (deprecated by pandas 3) stays inside the builder
    assert [str(w.message) for w in seen if issubclass(w.category, DeprecationWarning)] == []
    html = path.read_text(encoding="utf-8")
    assert "<html" in html and fig.id in html
