"""Chart builders: figure contents (glyphs, data, titles, hovers, ranges), the
module frame, in-place effects on the caller's tables, and HTML output."""
import math
import subprocess
import sys
import textwrap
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

# bokeh's own DataFrame handling under pandas 3.1
pytestmark = pytest.mark.filterwarnings("ignore:The inplace keyword in DataFrame.reset_index")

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
    "StrictVersion", "np", "pd", "ostrel", "figure", "ColumnDataSource", "HoverTool", "DatetimeTickFormatter",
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
    assert set(ns) == PUBLIC and len(PUBLIC) == 36
    assert not hasattr(plot, "__all__")
    assert callable(plot._figure) and callable(plot._ensure_column)


def test_imported_names_are_the_libraries_own_objects():
    import bokeh.models
    from distutils.version import StrictVersion
    assert plot.np is np and plot.pd is pd and plot.ostrel is ostrel and plot.bokeh is bokeh
    assert plot.StrictVersion is StrictVersion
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


@pytest.mark.parametrize("version, keyword, value", [
    ("0.12.9", "responsive", True),
    ("0.12.10", "sizing_mode", "scale_width"),
    ("1.0.4", "sizing_mode", "scale_width"),
])
def test_figure_maker_chosen_by_version_at_import(version, keyword, value):
    code = textwrap.dedent(f"""
        import bokeh
        bokeh.__version__ = {version!r}
        import tessivo.analysis.plot as plot
        seen = []
        plot.figure = lambda *a, **k: seen.append(list(k.items()))
        plot._figure(title="t")
        assert seen == [[({keyword!r}, {value!r}), ("title", "t")]], seen
        try:
            plot._figure(**{{{keyword!r}: 1}})
        except TypeError:
            pass
        else:
            raise AssertionError("no TypeError")
        bokeh.__version__ = "0.1"  # read once: later changes do not switch makers
        plot._figure(title="u")
        assert seen[-1][0] == ({keyword!r}, {value!r})
    """)
    run_python(code)


def test_unparsable_library_version_fails_the_import():
    out = run_python("import bokeh\nbokeh.__version__ = '3.0.0rc1'\nimport tessivo.analysis.plot\n", check=False)
    assert out.returncode != 0 and "ValueError" in out.stderr


def run_python(code, check=True):
    root = Path(__file__).resolve().parents[1]
    env = {"PYTHONPATH": f"{root / 'src'}:{root / 'ostrel' / 'src'}", "PATH": "/usr/bin:/bin"}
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
    assert (g.x, g.top, g.bottom, g.width, g.fill_color, g.fill_alpha) == ("index", "value", 0, 0.4, "firebrick", 0.7)
    assert isinstance(fig.x_range, FactorRange) and list(fig.x_range.factors) == ["银行", "电子", "化工"]
    assert fig.xaxis[0].major_label_orientation == np.pi / 2
    assert fig.xaxis[0].major_label_overrides == {0: "银行", 1: "电子", 2: "化工"}
    assert hover(fig).tooltips == [("申万一级", "@industry"), ("IC", "@value{0.0000}")]
    assert fig.legend == [] or legend_labels(fig) == []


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


def test_quantile_factor_returns_integer_rows_need_a_benchmark(market):
    table = quantile_table([0, 1])
    with pytest.raises(UnboundLocalError):
        plot.quantile_factor_returns(table)
    assert list(table.index) == ["0", "1"]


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
