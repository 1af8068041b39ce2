"""Result objects of the factor-test pipeline: statistics against numpy/scipy written
out here, caches, figure layouts and the notebook / HTML-file output."""
import json
import os
import subprocess
import sys
import textwrap
import warnings

import bokeh.io
import bokeh.plotting
import numpy as np
import pandas as pd
import pytest
from bokeh.io.state import curstate
from bokeh.models import DatetimeTickFormatter, HoverTool
from bokeh.models.glyphs import Line
from bokeh.palettes import Category20_20
from bokeh.resources import INLINE
from scipy import stats as sps

import ostrel
from tessivo.analysis import evalsheet as E
from tessivo.analysis import plot as P

TOOLS = "hover, save, pan, box_zoom, reset, wheel_zoom"
SUMMARY_ROWS = ["mean", "std", "positive", "negative", "significance", "sig_positive", "sig_negative",
                "t_stat", "p_value", "skew", "kurtosis", "ir"]
BENCHMARK = "000300.XSHG"


# --- fixtures -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def dates():
    """Trading dates of a small synthetic market (also serves the benchmark's record)."""
    ostrel.init(n_stocks=6, seed=11, start_date="2021-01-01", today="2021-12-31")
    return pd.DatetimeIndex(ostrel.get_trading_dates("2021-02-01", "2021-12-31"), name="datetime")


@pytest.fixture(autouse=True)
def clean_output():
    """`show` sets bokeh's process-wide output target; start and end each test without one."""
    bokeh.io.reset_output()
    yield
    bokeh.io.reset_output()


@pytest.fixture
def shown(monkeypatch):
    """Replaces bokeh's `show` by a recorder: what would be displayed, and the output target then."""
    calls = []

    def fake_show(obj, *args, **kwargs):
        state = curstate()
        calls.append({"obj": obj, "file": state.file and state.file.filename, "notebook": state.notebook})

    monkeypatch.setattr(bokeh.plotting, "show", fake_show)
    return calls


@pytest.fixture
def builders(monkeypatch):
    """Wraps the module's five chart builders: records each call (arguments copied before the
    builder relabels them) and still draws through the chart module."""
    calls = []

    def wrap(name):
        original = getattr(P, name)

        def recorder(*args, **kwargs):
            snap_args = [a.copy() if isinstance(a, (pd.Series, pd.DataFrame)) else a for a in args]
            snap_kwargs = {k: (v.copy() if isinstance(v, (pd.Series, pd.DataFrame)) else v)
                           for k, v in kwargs.items()}
            calls.append((name, snap_args, snap_kwargs, args, kwargs))
            return original(*args, **kwargs)

        monkeypatch.setattr(E, name, recorder)

    for name in ["ic_series", "ic_industry_distribute", "ic_decay", "quantile_turnover",
                 "quantile_factor_returns"]:
        wrap(name)
    return calls


def make_ic(dates, n=30, columns=("P_1", "P_5"), seed=3):
    rng = np.random.default_rng(seed)
    idx = dates[:n]
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (n, len(columns))), index=idx, columns=list(columns))
    p = pd.DataFrame(rng.uniform(0.0, 0.03, (n, len(columns))), index=idx, columns=list(columns))
    return ic, p


@pytest.fixture
def ic_tables(dates):
    """IC and p-values over 30 dates with the cases the summary must get right: an IC of exactly
    0 (significant), a date with P_5 missing whose P_1 is positive and significant, and a
    missing p-value."""
    ic, p = make_ic(dates)
    ic.iloc[3, 0] = 0.0
    p.iloc[3, 0] = 0.001
    ic.iloc[7, 1] = np.nan
    ic.iloc[7, 0] = 0.05
    p.iloc[7, 0] = 0.002
    p.iloc[10, 0] = np.nan
    return ic, p


def title(fig):
    return fig.title.text


def assert_offline_page(html, title):
    """BokehJS is in the page itself (no script fetched from elsewhere) and the page names its result."""
    assert "<title>%s</title>" % title in html
    assert "cdn.bokeh.org" not in html and "<script src=" not in html.replace(" ", "").lower()
    assert "Bokeh" in html and len(html) > 500_000  # the library's own code


def in_page(text, html):
    """Titles sit in the page's JSON document, non-ASCII characters escaped."""
    return json.dumps(text)[1:-1] in html


def lines(fig):
    return [r for r in fig.renderers if isinstance(r.glyph, Line)]


# --- independent references ------------------------------------------------------------

def summary_ref(ic, p):
    """The twelve statistics from numpy arrays, the p-values matched to the IC dates by label."""
    a = ic.to_numpy()
    complete = ~np.isnan(a).any(axis=1)
    c = a[complete]
    n = len(c)
    mean = c.mean(axis=0)
    std = c.std(axis=0, ddof=1)
    t = mean / (std / np.sqrt(n))
    pv = 2 * sps.t.sf(np.abs(t), n - 1)
    d = c - mean
    m2 = (d ** 2).mean(axis=0)
    skew = (d ** 3).mean(axis=0) / m2 ** 1.5
    kurt = (d ** 4).mean(axis=0) / m2 ** 2 - 3
    pa = p.to_numpy()
    sig_all = np.where(np.isnan(pa), False, pa < 0.01)
    pos = {d: i for i, d in enumerate(p.index)}
    sig_c = np.array([sig_all[pos[d]] for d in ic.index[complete]]).reshape(n, -1)
    return {
        "mean": mean, "std": std,
        "positive": (c >= 0).sum(axis=0).astype(float), "negative": (c < 0).sum(axis=0).astype(float),
        "significance": sig_all.sum(axis=0) / len(pa),
        "sig_positive": ((c > 0) & sig_c).sum(axis=0) / n, "sig_negative": ((c < 0) & sig_c).sum(axis=0) / n,
        "t_stat": t, "p_value": pv, "skew": skew, "kurtosis": kurt, "ir": mean / std,
    }


def mdd_ref(values):
    """Largest relative fall below the running peak of the compounded path, written as a loop;
    a missing value ends the usable part of the path."""
    path, peak, worst, value = [], None, 0.0, 1.0
    for x in values:
        if np.isnan(x):
            break
        value *= 1.0 + x
        peak = value if peak is None else max(peak, value)
        worst = max(worst, (peak - value) / peak)
    return worst if len(values) and not np.isnan(values[0]) else np.nan


# --- module frame ----------------------------------------------------------------------

def test_module_namespace():
    assert E.__all__ == ["ICEvalsheet", "QuantileReturnEvalsheet", "FactorReturnEvalsheet"]
    names = [k for k in vars(E) if not k.startswith("__")]
    order = ["stats", "plotting", "layouts", "models", "output_notebook", "output_file"]
    assert names[:6] == order
    tail = ["USE_JUPYTER_NOTEBOOK", "ColorGenerator", "BaseResult", "ICEvalsheet", "QuantileReturnEvalsheet",
            "FactorReturnEvalsheet"]
    assert names[-6:] == tail
    # everything public of the chart module arrives, nothing private
    public = [k for k in vars(P) if not k.startswith("_")]
    assert names[6:-6] == public
    for k in public:
        assert getattr(E, k) is getattr(P, k)
    for k in ["np", "pd", "TOOLS", "Category20_20", "DatetimeTickFormatter", "HoverTool", "NAME_MAPPING"]:
        assert k in names
    assert not hasattr(E, "_figure") and not hasattr(E, "_ensure_column")
    assert E.np is np and E.pd is pd and E.stats is sps
    assert E.plotting is bokeh.plotting and E.output_file is bokeh.io.output_file
    assert E.USE_JUPYTER_NOTEBOOK is False
    for cls in [E.ICEvalsheet, E.QuantileReturnEvalsheet, E.FactorReturnEvalsheet]:
        assert cls.__bases__ == (E.BaseResult,)
    assert E.BaseResult.__bases__ == (object,) and E.ColorGenerator.__bases__ == (object,)


def test_doc_strings():
    assert E.ColorGenerator.__doc__ == " 颜色生成器 "
    assert E.BaseResult.__doc__ is None
    assert E.ICEvalsheet.__doc__ == " IC检验结果 "
    assert E.QuantileReturnEvalsheet.__doc__ == " 分组收益率检验结果 "
    assert E.FactorReturnEvalsheet.__doc__ == " 因子收益率检验结果 "
    B = E.BaseResult
    assert B._set_fig_name.__doc__ == " 设置图像名称，初始化时进行设置，名称为管线步骤名称 "
    assert B.new_figure.__doc__ == " 生成统一figure "
    assert B._figs.__doc__ == " 由子类继承，生成需要渲染展示的图像列表 "
    assert B.show.__doc__ == " 图像展示 "
    assert E.ICEvalsheet.rolling.__doc__ == "rolling ic"
    assert E.ICEvalsheet.summary.__doc__ == " ic summary "
    assert E.ICEvalsheet._figs.__doc__ == " 绘制结果 "
    assert E.QuantileReturnEvalsheet._figs.__doc__ == " 绘制结果 "
    assert E.FactorReturnEvalsheet.max_drawdown.__doc__ == " 计算最大回撤 "
    assert E.FactorReturnEvalsheet.std.__doc__ == " 波动率 "
    assert E.FactorReturnEvalsheet._figs.__doc__ == " 绘制因子检验收益率曲线 "


NOTEBOOK_CASES = {
    "kernel shell": "class Shell: pass\nShell.__module__ = 'ipykernel.zmqshell'\nfake.get_ipython = lambda: Shell()",
    "terminal shell": "class Shell: pass\nShell.__module__ = 'IPython.terminal.interactiveshell'\n"
                      "fake.get_ipython = lambda: Shell()",
    "module named ipykernel only": "class Shell: pass\nShell.__module__ = 'ipykernel'\n"
                                   "fake.get_ipython = lambda: Shell()",
    "plain interpreter": "fake.get_ipython = lambda: None",
    "detection raises": "def boom(): raise RuntimeError('x')\nfake.get_ipython = boom",
    "no get_ipython": "pass",
    "IPython not installed": "fake = None",
}


@pytest.mark.parametrize("case,expected", [
    ("kernel shell", True), ("terminal shell", False), ("module named ipykernel only", False),
    ("plain interpreter", False), ("detection raises", False), ("no get_ipython", False),
    ("IPython not installed", False),
])
def test_notebook_detection_at_import(case, expected):
    code = "import sys, types\nfake = types.ModuleType('IPython')\n" + NOTEBOOK_CASES[case] + textwrap.dedent("""
        sys.modules['IPython'] = fake
        import tessivo.analysis.evalsheet as E
        print(E.USE_JUPYTER_NOTEBOOK)
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(expected)


# --- ColorGenerator ------------------------------------------------------------------

def test_color_generator_wraps_the_palette():
    cg = E.ColorGenerator()
    assert cg.idx == 0
    assert [cg.nxt_color() for _ in range(45)] == list(Category20_20) * 2 + list(Category20_20[:5])
    assert cg.idx == 45
    assert E.ColorGenerator().nxt_color() == Category20_20[0]


# --- BaseResult ------------------------------------------------------------------------

@pytest.mark.parametrize("name,expected", [("ic", "ic.html"), (5, "5.html"), (None, "None.html")])
def test_set_fig_name(name, expected):
    r = E.BaseResult()
    assert r.fig_name == "Evalsheet.html"
    assert r._set_fig_name(name) is None
    assert r.fig_name == expected
    assert E.BaseResult.fig_name == "Evalsheet.html"


def assert_styled(fig):
    assert all(g.grid_line_color == "white" for g in fig.xgrid + fig.ygrid)
    assert fig.background_fill_color == "#EFE8E2"
    assert fig.title.text_font_size == "12pt"


def test_new_figure_defaults():
    fig = E.BaseResult.new_figure()
    assert (fig.width, fig.height) == (600, 300)
    assert fig.sizing_mode == "scale_width"
    assert [type(t).__name__ for t in fig.tools] == ["HoverTool", "SaveTool", "PanTool", "BoxZoomTool",
                                                      "ResetTool", "WheelZoomTool"]
    assert_styled(fig)
    fmt = fig.xaxis[0].formatter
    assert isinstance(fmt, DatetimeTickFormatter)
    assert fmt.months == "%Y-%m"
    assert fmt.days == DatetimeTickFormatter().days
    assert type(fig.x_scale).__name__ == "LinearScale" and type(fig.xaxis[0]).__name__ == "DatetimeAxis"


def test_new_figure_keywords():
    fig = E.BaseResult().new_figure(plot_height=500, title="x", background_fill_color="red",
                                    title_location="below")
    assert (fig.width, fig.height) == (600, 500)
    assert fig.title.text == "x" and fig.title_location == "below"
    assert_styled(fig)
    fig = E.BaseResult.new_figure(tools="save", width=700)
    assert [type(t).__name__ for t in fig.tools] == ["SaveTool"] and fig.width == 700
    fig = E.BaseResult.new_figure(x_axis_type="linear")
    assert not isinstance(fig.xaxis[0].formatter, DatetimeTickFormatter)
    assert_styled(fig)


def test_new_figure_errors():
    with pytest.raises(TypeError):
        E.BaseResult.new_figure("x")
    with pytest.raises(AttributeError):
        E.BaseResult.new_figure(no_such_property=1)


class Recorded(E.BaseResult):
    def __init__(self, figs):
        self._set_fig_name("rec")
        self.result = figs
        self.seen = None

    def _figs(self, *args, **kwargs):
        self.seen = (args, kwargs)
        return self.result


def test_show_passes_arguments_and_lays_out_a_column(shown):
    figs = [E.BaseResult.new_figure(title="a"), E.BaseResult.new_figure(title="b")]
    r = Recorded(figs)
    assert r.show(3, rolling=12) is None
    assert r.seen == ((3,), {"rolling": 12})
    (call,) = shown
    layout = call["obj"]
    assert type(layout).__name__ == "Column" and layout.sizing_mode == "stretch_both"
    assert list(layout.children) == figs
    assert call["file"] == "rec.html" and call["notebook"] is False


def test_show_nothing_to_draw_leaves_output_alone(shown, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert E.BaseResult().show() is None
    assert Recorded(None).show("anything") is None
    assert shown == [] and curstate().file is None and os.listdir(tmp_path) == []


def test_show_in_notebook_when_flag_set(shown, monkeypatch):
    targets = []
    monkeypatch.setattr(E, "USE_JUPYTER_NOTEBOOK", True)
    monkeypatch.setattr(E, "output_notebook", lambda *a, **k: targets.append(("notebook", a, k)))
    monkeypatch.setattr(E, "output_file", lambda *a, **k: targets.append(("file", a, k)))
    P._reset_notebook_session()
    Recorded([E.BaseResult.new_figure()]).show()
    Recorded([E.BaseResult.new_figure()]).show()
    # BokehJS inline (the output shows without a network), loaded by the session's first show only;
    # both go to the notebook
    assert targets == [("notebook", (), {"resources": INLINE})] and len(shown) == 2
    assert shown[1]["notebook"] is True and shown[1]["file"] is None
    P._reset_notebook_session()
    Recorded([E.BaseResult.new_figure()]).show()
    assert targets == [("notebook", (), {"resources": INLINE})] * 2
    monkeypatch.setattr(E, "USE_JUPYTER_NOTEBOOK", False)
    Recorded([E.BaseResult.new_figure()]).show()
    assert targets[-1] == ("file", ("rec.html",), {"title": "rec", "mode": "inline"})


# --- ICEvalsheet -----------------------------------------------------------------------

def make_ic_result(ic, p, decay=None, industry=None, name="ic"):
    return E.ICEvalsheet(ic=ic, ic_p_value=p, ic_decay=decay, ic_industry_distribute=industry, name=name)


def test_ic_constructor(ic_tables):
    ic, p = ic_tables
    r = E.ICEvalsheet(ic, p, None, None, "ic_step")
    assert r.ic is ic and r._ic_p_value is p and r.ic_decay is None and r.ic_industry_distribute is None
    assert r._ic_summary is None and r.fig_name == "ic_step.html"
    assert list(vars(r)) == ["ic", "ic_decay", "ic_industry_distribute", "_ic_summary", "_ic_p_value",
                             "fig_name"]
    with pytest.raises(TypeError):
        E.ICEvalsheet(ic, p, None, None)


@pytest.mark.parametrize("p_order", ["same", "reversed"])
def test_ic_summary_against_numpy(ic_tables, p_order):
    ic, p = ic_tables
    if p_order == "reversed":
        p = p.iloc[::-1]
    s = make_ic_result(ic, p).summary()
    assert list(s.index) == SUMMARY_ROWS and list(s.columns) == ["P_1", "P_5"]
    assert (s.dtypes == np.float64).all()
    ref = summary_ref(ic, p)
    for key in ["positive", "negative"]:
        np.testing.assert_array_equal(s.loc[key].to_numpy(), ref[key])
    for key in SUMMARY_ROWS:
        np.testing.assert_allclose(s.loc[key].to_numpy(), ref[key], rtol=1e-10, atol=1e-15, err_msg=key)
    # the incomplete date is dropped from both columns, but not from the significance share
    assert s.loc["positive"].sum() + s.loc["negative"].sum() == 2 * 29
    assert s.loc["significance", "P_1"] == (p["P_1"] < 0.01).sum() / 30


def test_ic_summary_zero_and_shared_denominator(dates):
    ic, p = make_ic(dates, n=20)
    ic.iloc[[2, 9], 0] = 0.0
    p[:] = 0.005
    s = make_ic_result(ic, p).summary()
    assert s.loc["positive", "P_1"] == (ic["P_1"] > 0).sum() + 2
    zero_share = np.array([2 / 20, 0.0])
    np.testing.assert_allclose(s.loc["sig_positive"] + s.loc["sig_negative"],
                               s.loc["significance"] - zero_share, rtol=1e-15)
    np.testing.assert_array_equal(s.loc["significance"], [1.0, 1.0])


def test_ic_summary_without_complete_dates(dates):
    ic, p = make_ic(dates, n=6)
    ic.iloc[::2, 0] = np.nan
    ic.iloc[1::2, 1] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # statistics of empty columns
        s = make_ic_result(ic, p).summary()
    np.testing.assert_array_equal(s.loc["positive"], [0.0, 0.0])
    np.testing.assert_array_equal(s.loc["negative"], [0.0, 0.0])
    assert s.loc[["sig_positive", "sig_negative", "mean"]].isna().all().all()
    np.testing.assert_allclose(s.loc["significance"], (p < 0.01).sum() / 6)


def test_ic_summary_needs_tables(ic_tables):
    ic, p = ic_tables
    with pytest.raises(ValueError):
        make_ic_result(ic["P_1"], p["P_1"]).summary()


def test_ic_summary_is_cached(ic_tables):
    ic, p = ic_tables
    r = make_ic_result(ic, p)
    first = r.summary()
    assert r._ic_summary is first
    r.ic = ic * 2
    r._ic_p_value = p * 0
    assert r.summary() is first
    first.loc["mean", "P_1"] = 123.0
    assert r.summary().loc["mean", "P_1"] == 123.0


@pytest.mark.parametrize("window", [12, 5, 1])
def test_ic_rolling_against_numpy(ic_tables, window):
    ic, p = ic_tables
    r = make_ic_result(ic, p)
    out = r.rolling() if window == 12 else r.rolling(window)
    assert out.index.equals(ic.index) and list(out.columns) == list(ic.columns)
    a = ic.to_numpy()
    ref = np.full_like(a, np.nan)
    for i in range(window - 1, len(a)):
        ref[i] = a[i - window + 1:i + 1].mean(axis=0)  # a NaN in the window gives NaN
    np.testing.assert_allclose(out.to_numpy(), ref, rtol=1e-12, atol=1e-15)
    assert out.iloc[:window - 1].isna().all().all()
    assert r.rolling(window) is not r.rolling(window)


def make_decay(ic, max_decay=3, seed=5):
    rng = np.random.default_rng(seed)
    parts = []
    for lag in range(max_decay + 1):
        t = ic if lag == 0 else pd.DataFrame(rng.normal(0, 0.1, ic.shape), index=ic.index, columns=ic.columns)
        parts.append(t.assign(decay=lag).set_index("decay", append=True))
    return pd.concat(parts).sort_index()


def make_industry(ic, names=("银行", "电子", "医药")):
    rng = np.random.default_rng(9)
    return pd.DataFrame(rng.normal(0, 0.1, (len(names), ic.shape[1])), index=list(names), columns=ic.columns)


def test_ic_figs_only_ic_charts(ic_tables, builders):
    ic, p = make_ic(ic_tables[0].index, columns=("P_1", "P_5", "P_10"))
    figs = make_ic_result(ic, p)._figs()
    assert [title(f) for f in figs] == ["IC 变化图 - P_1", "IC 变化图 - P_5", "IC 变化图 - P_10"]
    for (name, args, kwargs, _, _), period in zip(builders, ["P_1", "P_5", "P_10"]):
        assert name == "ic_series" and kwargs == {"title": "IC 变化图 - {}".format(period), "rolling": None}
        pd.testing.assert_series_equal(args[0], ic[period])


def test_ic_figs_with_decay_and_industry(ic_tables, builders):
    ic, p = make_ic(ic_tables[0].index, columns=("P_1", "P_5", "P_10"))
    decay, industry = make_decay(ic), make_industry(ic)
    decay_before, industry_before = decay.copy(), industry.copy()
    figs = make_ic_result(ic, p, decay, industry)._figs(rolling=20)
    expected = []
    for period in ["P_1", "P_5", "P_10"]:
        expected += ["IC 变化图 - " + period, "IC行业分布 - " + period, "IC衰减率 - " + period]
    assert [title(f) for f in figs] == expected
    assert [c[0] for c in builders] == ["ic_series", "ic_industry_distribute", "ic_decay"] * 3
    for k, period in enumerate(["P_1", "P_5", "P_10"]):
        _, args, kwargs, _, _ = builders[3 * k]
        assert kwargs["rolling"] == 20
        _, args, kwargs, _, _ = builders[3 * k + 1]
        pd.testing.assert_series_equal(args[0], industry[period])
        _, args, kwargs, _, _ = builders[3 * k + 2]
        # mean IC per lag over all dates, written out per lag
        a = decay[period]
        ref = [a[a.index.get_level_values("decay") == lag].to_numpy().mean() for lag in range(4)]
        np.testing.assert_allclose(args[0].to_numpy(), ref, rtol=1e-12)
        assert list(args[0].index) == [0, 1, 2, 3] and args[0].index.name == "decay"
        assert kwargs == {"title": "IC衰减率 - " + period}
    pd.testing.assert_frame_equal(decay, decay_before)
    pd.testing.assert_frame_equal(industry, industry_before)


def test_ic_figs_rolling_line(ic_tables):
    ic, p = ic_tables
    r = make_ic_result(ic.fillna(0.0), p)
    assert all(len(lines(f)) == 0 for f in r._figs())
    assert all(len(lines(f)) == 0 for f in r._figs(0))
    assert all(len(lines(f)) == 1 for f in r._figs(rolling=20))


# a mapping of the caller's own is no published classification: labelled plainly
@pytest.mark.parametrize("source,label", [("citics_2019", "中信一级"), ("sws", "申万一级"), (None, "申万一级"),
                                          ({"000001.XSHE": "银行"}, "行业"),
                                          (pd.Series({"000001.XSHE": "银行"}), "行业")])
def test_ic_industry_chart_classification_label(ic_tables, builders, source, label):
    ic, p = ic_tables
    industry = make_industry(ic)
    if source is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pandas warns on a list-like attribute
            industry.industry = source
    figs = make_ic_result(ic, p, industry=industry)._figs()
    hover = figs[1].select_one(HoverTool)
    assert hover.tooltips[0] == (label, "@industry")
    _, _, _, passed, _ = builders[1]
    assert getattr(passed[0], "industry", None) is source


def test_ic_figs_errors(ic_tables):
    ic, p = ic_tables
    with pytest.raises(KeyError):
        make_ic_result(ic, p, industry=make_industry(ic)[["P_1"]])._figs()
    with pytest.raises(KeyError):
        make_ic_result(ic, p, decay=make_decay(ic)[["P_1"]])._figs()
    with pytest.raises(TypeError):
        make_ic_result(ic, p).show(unknown=1)


def test_ic_show_writes_html(ic_tables, tmp_path, monkeypatch, opened_pages):
    ic, p = ic_tables
    monkeypatch.chdir(tmp_path)
    make_ic_result(ic.fillna(0.0), p, name="ic").show(rolling=5)
    assert os.listdir(tmp_path) == ["ic.html"]
    html = (tmp_path / "ic.html").read_text(encoding="utf-8")
    assert in_page("IC 变化图 - P_1", html) and in_page("IC 变化图 - P_5", html)
    assert_offline_page(html, "IC检验结果 - ic")
    assert opened_pages == ["file://" + str(tmp_path / "ic.html")]


# --- QuantileReturnEvalsheet ---------------------------------------------------------------

def make_quantile_tables(dates, n_tags=12, periods=("P_1", "P_5"), n=25, seed=4):
    """Turnover and cumulative returns by (tag, date) in text tag order, a long-short table and
    the benchmark's cumulative return."""
    rng = np.random.default_rng(seed)
    idx = dates[:n]
    tags = sorted("q{}".format(k) for k in range(1, n_tags + 1))
    rows = pd.MultiIndex.from_product([tags, idx], names=["tag", "datetime"])
    turnover = pd.DataFrame(rng.uniform(0, 1, (len(rows), len(periods))), index=rows, columns=list(periods))
    returns = pd.DataFrame(rng.normal(0, 0.05, (len(rows), len(periods))), index=rows, columns=list(periods))
    spread = pd.DataFrame(rng.normal(0, 0.05, (n, len(periods))), index=idx, columns=list(periods))
    benchmark = pd.Series(rng.normal(0, 0.05, n), index=idx, name=BENCHMARK)
    return turnover, returns, spread, benchmark


def test_quantile_constructor():
    r = E.QuantileReturnEvalsheet()
    attrs = ["quantile_turnover", "quantile_returns", "quantile_detail", "benchmark_return",
             "top_minus_bottom_returns", "quantile_annualized_returns", "quantile_excess_annualized_returns"]
    assert list(vars(r)) == attrs + ["fig_name"]
    assert all(getattr(r, a) is None for a in attrs) and r.fig_name == "None.html"
    assert not hasattr(r, "name")
    x = object()
    assert E.QuantileReturnEvalsheet(quantile_excess_annulized_returns=x).quantile_excess_annualized_returns is x
    with pytest.raises(TypeError):
        E.QuantileReturnEvalsheet(quantile_excess_annualized_returns=x)
    values = [object() for _ in range(7)]
    r = E.QuantileReturnEvalsheet(*values, "qr")
    assert [getattr(r, a) for a in attrs] == values and r.fig_name == "qr.html"
    with pytest.raises(TypeError):
        E.QuantileReturnEvalsheet(*values, "qr", "extra")


def test_quantile_empty_result_draws_nothing(shown, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(AttributeError):
        E.QuantileReturnEvalsheet().show()
    assert shown == [] and curstate().file is None and os.listdir(tmp_path) == []


def test_quantile_long_short_chart(dates):
    spread = make_quantile_tables(dates, periods=("P_1", "P_5", "P_10"))[2]
    fig = E.QuantileReturnEvalsheet(top_minus_bottom_returns=spread)._fig_top_minus_bottom_returns()
    assert title(fig) == "分组多空收益率" and (fig.width, fig.height) == (600, 300)
    ls = lines(fig)
    assert [r.glyph.y for r in ls] == ["P_1", "P_5", "P_10"]
    assert [r.glyph.line_color for r in ls] == list(Category20_20[:3])
    assert all(r.glyph.x == "datetime" and r.glyph.line_width == 2 for r in ls)
    assert ls[0].data_source is ls[1].data_source is ls[2].data_source
    data = ls[0].data_source.data
    np.testing.assert_array_equal(np.asarray(data["datetime"]), spread.index.to_numpy())
    np.testing.assert_array_equal(np.asarray(data["P_5"]), spread["P_5"].to_numpy())
    assert [item.label.value for item in fig.legend[0].items] == ["P_1", "P_5", "P_10"]
    assert fig.legend[0].location == "top_left" and fig.legend[0].background_fill_alpha == 0.4
    hover = fig.select_one(HoverTool)
    assert hover.tooltips == [("日期", "@datetime{%Y-%m-%d}"), ("P_1", "@P_1{0.0000}"),
                              ("P_5", "@P_5{0.0000}"), ("P_10", "@P_10{0.0000}")]
    assert dict(hover.formatters) == {"@datetime": "datetime"}


def test_quantile_long_short_more_periods_than_colours(dates):
    spread = pd.DataFrame(np.zeros((5, 23)), index=dates[:5], columns=["P_{}".format(k) for k in range(23)])
    fig = E.QuantileReturnEvalsheet(top_minus_bottom_returns=spread)._fig_top_minus_bottom_returns()
    assert [r.glyph.line_color for r in lines(fig)] == list(Category20_20) + list(Category20_20[:3])


@pytest.mark.parametrize("periods", [("P_1", "P_5"), ("P_5", "P_1")])
def test_quantile_figs_order_and_tables(dates, builders, periods):
    turnover, returns, spread, _ = make_quantile_tables(dates)
    returns = returns[list(periods)]
    before = [t.copy() for t in (turnover, returns, spread)]
    r = E.QuantileReturnEvalsheet(quantile_turnover=turnover, quantile_returns=returns,
                                  top_minus_bottom_returns=spread, name="qr")
    figs = r._figs()
    expected = ["分组多空收益率"]
    for period in periods:
        expected += ["分组换手率 - " + period, "分组累积收益分析 - " + period]
    assert [title(f) for f in figs] == expected
    assert [c[0] for c in builders] == ["quantile_turnover", "quantile_factor_returns"] * 2
    numeric = ["q{}".format(k) for k in range(1, 13)]
    for k, period in enumerate(periods):
        for (name, args, kwargs, _, _), table in zip(builders[2 * k:2 * k + 2], (turnover, returns)):
            got = args[0]
            assert list(got.index) == numeric and got.index.name == "tag"
            assert list(got.columns) == list(dates[:25])
            for tag in numeric:
                np.testing.assert_array_equal(got.loc[tag].to_numpy(), table.loc[tag, period].to_numpy())
        assert builders[2 * k + 1][2]["benchmark"] is None
    # the builders' relabelling reaches only the new per-period tables
    for t, b in zip((turnover, returns, spread), before):
        pd.testing.assert_frame_equal(t, b)
    # row k of each per-period chart is group k
    for fig in figs[1:]:
        assert [item.label.value for item in fig.legend[0].items] == ["分组{}".format(k) for k in range(1, 13)]


def test_quantile_figs_missing_and_extra_tags(dates, builders):
    turnover, returns, spread, _ = make_quantile_tables(dates, n_tags=3)
    returns = returns.drop("q2", level="tag")
    returns = pd.concat([returns, returns.xs("q3", level="tag", drop_level=False).rename(index={"q3": "q9"})])
    E.QuantileReturnEvalsheet(quantile_turnover=turnover, quantile_returns=returns,
                              top_minus_bottom_returns=spread)._figs()
    got = builders[1][1][0]
    assert list(got.index) == ["q1", "q2", "q3"]
    assert got.loc["q2"].isna().all() and not got.loc["q3"].isna().any()


def test_quantile_figs_benchmark(dates, builders):
    turnover, returns, spread, benchmark = make_quantile_tables(dates, n_tags=5)
    before = benchmark.copy()
    r = E.QuantileReturnEvalsheet(quantile_turnover=turnover, quantile_returns=returns,
                                  benchmark_return=benchmark, top_minus_bottom_returns=spread)
    figs = r._figs()
    figs_again = r._figs()
    passed = [c[4]["benchmark"] for c in builders if c[0] == "quantile_factor_returns"]
    assert len(passed) == 4 and all(b is benchmark for b in passed)
    # the chart module only reads the series: every chart, in every drawing, names it by its symbol
    pd.testing.assert_series_equal(benchmark, before)
    assert r.benchmark_return is benchmark
    label = "基准（{}）".format(ostrel.instruments(BENCHMARK).symbol)
    for fig in (figs[2], figs[4], figs_again[2], figs_again[4]):
        assert [i.label.value for i in fig.legend[0].items][-1] == label
        assert len(lines(fig)) == 6
    assert all(len(lines(f)) == 5 for f in (figs[1], figs[3]))


def test_quantile_figs_ignore_unread_tables(dates):
    turnover, returns, spread, _ = make_quantile_tables(dates, n_tags=4)
    a = E.QuantileReturnEvalsheet(turnover, returns, None, None, spread, None, None, "a")._figs()
    b = E.QuantileReturnEvalsheet(turnover, returns, object(), None, spread, object(), object(), "b")._figs()
    assert [title(f) for f in a] == [title(f) for f in b] and len(a) == 5


@pytest.mark.parametrize("fault,error", [("no tag level", KeyError), ("period missing", KeyError),
                                         ("bad tag", ValueError), ("no long-short", AttributeError)])
def test_quantile_figs_errors(dates, fault, error):
    turnover, returns, spread, _ = make_quantile_tables(dates, n_tags=3)
    if fault == "no tag level":
        turnover = turnover.rename_axis(["group", "datetime"])
    elif fault == "period missing":
        turnover = turnover[["P_1"]]
    elif fault == "bad tag":
        turnover = turnover.rename(index={"q2": "qx"})
    elif fault == "no long-short":
        spread = None
    with pytest.raises(error):
        E.QuantileReturnEvalsheet(quantile_turnover=turnover, quantile_returns=returns,
                                  top_minus_bottom_returns=spread)._figs()
    with pytest.raises(TypeError):
        E.QuantileReturnEvalsheet(quantile_turnover=turnover, quantile_returns=returns,
                                  top_minus_bottom_returns=spread).show(1)


def test_quantile_show_writes_html(dates, tmp_path, monkeypatch):
    turnover, returns, spread, benchmark = make_quantile_tables(dates, n_tags=5)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    E.QuantileReturnEvalsheet(quantile_turnover=turnover, quantile_returns=returns, benchmark_return=benchmark,
                              top_minus_bottom_returns=spread, name="qr").show()
    assert os.listdir(tmp_path) == ["qr.html"]
    html = (tmp_path / "qr.html").read_text(encoding="utf-8")
    assert in_page("分组多空收益率", html) and in_page("分组累积收益分析 - P_5", html)
    assert_offline_page(html, "分组收益率检验结果 - qr")


# --- FactorReturnEvalsheet ---------------------------------------------------------------

def cumulative(per_period):
    """The analyser's table: per-period returns compounded, minus 1."""
    return np.cumprod(1 + np.asarray(per_period, dtype=float), axis=0) - 1


# per-period returns of the holding period, and the drawdown of their compounded path
@pytest.mark.parametrize("values,expected", [
    ([0.1, -0.2, 0.1], 0.2),
    ([-0.1, 0.05, -0.02], 0.02),
    ([0.0, 0.01, 0.0, 0.03], 0.0),
    ([0.1, -1.0, 0.2], 1.0),
    ([0.1, -0.2, np.nan, -0.5], 0.2),
    ([np.nan, -0.2, 0.1], np.nan),
])
def test_max_drawdown_of_the_cumulative_table(dates, values, expected):
    table = pd.DataFrame({"P_1": cumulative(values)}, index=dates[:len(values)])
    with np.errstate(all="ignore"):
        mdd = E.FactorReturnEvalsheet(factor_returns=table).max_drawdown()
    assert list(mdd.index) == ["P_1"]
    np.testing.assert_allclose(mdd["P_1"], expected, rtol=1e-12, atol=1e-15)


def test_max_drawdown_against_loop(dates):
    rng = np.random.default_rng(8)
    per = rng.normal(0.001, 0.03, (200, 3))
    table = pd.DataFrame(cumulative(per), index=dates[:200], columns=["P_1", "P_5", "P_10"])
    mdd = E.FactorReturnEvalsheet(factor_returns=table, name="fr").max_drawdown()
    ref = [mdd_ref(per[:, j]) for j in range(3)]
    np.testing.assert_allclose(mdd.to_numpy(), ref, rtol=1e-10)
    assert ref[0] > 0.05


def test_max_drawdown_is_cached(dates):
    table = pd.DataFrame({"P_1": cumulative([0.1, -0.2, 0.1])}, index=dates[:3])
    r = E.FactorReturnEvalsheet(factor_returns=table, name="fr")
    assert r._mdd is None
    first = r.max_drawdown()
    assert r.max_drawdown() is first and r._mdd is first
    r.factor_returns = table * 0
    assert r.max_drawdown() is first


@pytest.mark.parametrize("ddof", [None, 1, 0])
def test_factor_return_std_is_the_per_period_volatility(dates, ddof):
    rng = np.random.default_rng(2)
    per = rng.normal(0, 0.02, (40, 2))
    table = pd.DataFrame(cumulative(per), index=dates[:40], columns=["P_1", "P_5"])
    r = E.FactorReturnEvalsheet(factor_returns=table)
    out = r.std() if ddof is None else r.std(ddof)
    d = 1 if ddof is None else ddof
    np.testing.assert_allclose(out.to_numpy(), np.std(per, axis=0, ddof=d), rtol=1e-10)
    assert list(out.index) == ["P_1", "P_5"]


def test_factor_return_without_table():
    r = E.FactorReturnEvalsheet()
    assert r.factor_returns is None and r.fig_name == "None.html" and list(vars(r)) == ["factor_returns", "_mdd",
                                                                                          "fig_name"]
    for call in (r.max_drawdown, r.std, r._figs):
        with pytest.raises(AttributeError):
            call()
    assert r._mdd is None


def test_factor_return_chart(dates):
    rng = np.random.default_rng(6)
    table = pd.DataFrame(rng.normal(0, 0.02, (30, 3)), index=dates[:30], columns=["P_1", "P_5", "P_10"])
    (fig,) = E.FactorReturnEvalsheet(factor_returns=table, name="fr")._figs()
    assert title(fig) == "因子收益率" and isinstance(fig.xaxis[0].formatter, DatetimeTickFormatter)
    ls = lines(fig)
    assert [r.glyph.y for r in ls] == ["P_1", "P_5", "P_10"]
    assert [r.glyph.line_color for r in ls] == list(Category20_20[:3])
    np.testing.assert_array_equal(np.asarray(ls[2].data_source.data["P_10"]), table["P_10"].to_numpy())
    hover = fig.select_one(HoverTool)
    assert hover.tooltips == [("日期", "@datetime{%Y-%m-%d}"), ("P_1", "@P_1{0.0000}"),
                              ("P_5", "@P_5{0.0000}"), ("P_10", "@P_10{0.0000}")]
    assert dict(hover.formatters) == {"@datetime": "datetime"}
    assert fig.legend[0].location == "top_left" and fig.legend[0].background_fill_alpha == 0.4


def test_factor_return_chart_errors(dates):
    # bokeh 3 refuses non-text column names in the data source
    table = pd.DataFrame({1: [0.1, 0.2]}, index=dates[:2])
    with pytest.raises(ValueError):
        E.FactorReturnEvalsheet(factor_returns=table)._figs()
    with pytest.raises(TypeError):
        E.FactorReturnEvalsheet(factor_returns=table).show(1)


def test_factor_return_show_writes_html(dates, tmp_path, monkeypatch):
    table = pd.DataFrame({"P_1": [0.1, -0.05, 0.02]}, index=dates[:3])
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    E.FactorReturnEvalsheet(factor_returns=table, name="fr").show()
    assert os.listdir(tmp_path) == ["fr.html"]
    html = (tmp_path / "fr.html").read_text(encoding="utf-8")
    assert in_page("因子收益率", html)
    assert_offline_page(html, "因子收益率检验结果 - fr")
