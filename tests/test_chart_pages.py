"""The pages and notebook output the charts go to: BokehJS carried inline (they open
without a network, a notebook carrying it once per kernel session), titled by their chart,
and every page rendered in a real browser (headless chromium driven by selenium, networking off)."""
import os
import shutil
import time
import uuid
from pathlib import Path

import bokeh
import bokeh.io
import bokeh.io.notebook
import bokeh.io.util
import bokeh.plotting
import numpy as np
import pandas as pd
import pytest
from bokeh.io import save
from bokeh.resources import CDN, INLINE

import ostrel
import tessivo.analysis.plot as plot
from tessivo import Factor
from tessivo.analysis import evalrun
from tessivo.analysis import evalsheet as E

from subprocess_env import child_pythonpath

CHARTS = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]
CHART_TITLES = ["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"]
WHOLE_TEST = "因子检验结果"
WINDOW = (1920, 2000)


@pytest.fixture(autouse=True)
def clean_output(monkeypatch):
    """Drawing sets bokeh's process-wide output target; no test leaves one behind or opens a browser."""
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    bokeh.io.reset_output()
    yield
    bokeh.io.reset_output()


@pytest.fixture(scope="module")
def record():
    """A real one-call run on the built-in market (from 2021) through the notebook entry: half a year of a
    price factor, five-day holding periods, against the CSI 300."""
    ostrel.init(start_date="2021-01-01")
    from tessivo.notebook import factor_analysis
    end = ostrel.get_latest_trading_date()
    start = end - pd.Timedelta(days=182)
    rec = factor_analysis(Factor("close") / Factor("open"), period=5, start_date=start.strftime("%Y%m%d"),
                          end_date=end.strftime("%Y%m%d"))
    assert len(rec.ic) > 10 and len(rec.ic_industry_distribute) > 5 and len(rec.quantile_factor_returns) == 5
    return rec


def page(path):
    html = Path(path).read_text(encoding="utf-8")
    title = html.split("<title>", 1)[1].split("</title>", 1)[0]
    return html, title


def assert_offline(html):
    assert "cdn.bokeh.org" not in html and "<script src=" not in html
    assert len(html) > 500_000  # BokehJS itself


# ---------------------------------------------------------------- pages and output on the models

@pytest.mark.parametrize("mode, pages", [
    ("split", [("res%s.html" % c, t) for c, t in zip(CHARTS, CHART_TITLES)]),
    ("column", [("res.html", WHOLE_TEST)]),
    ("grid", [("res.html", WHOLE_TEST)]),
])
def test_saved_pages_are_offline_and_titled(record, tmp_path, mode, pages):
    record.save_figs(mode, to=str(tmp_path / "res.html"))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(name for name, _ in pages)
    for name, title in pages:
        html, found = page(tmp_path / name)
        assert found == title
        assert_offline(html)


def test_draw_outside_a_notebook_writes_offline_titled_pages(record, tmp_path, monkeypatch):
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: str(tmp_path / ("drawn." + ext)))
    titles = []
    original = bokeh.plotting.show

    def show(obj, *a, **k):
        original(obj, *a, **k)
        titles.append(page(tmp_path / "drawn.html")[1])
        assert_offline(page(tmp_path / "drawn.html")[0])

    monkeypatch.setattr(bokeh.plotting, "show", show)
    record.draw("split")
    record.draw()
    assert titles == CHART_TITLES + [WHOLE_TEST]


def notebook_output(record, monkeypatch, draw, fresh=True):
    """What drawing inside a notebook kernel publishes to the notebook, bundle by bundle; `fresh`
    makes it the first chart of a kernel session."""
    published = []
    if fresh:
        plot._reset_notebook_session()
    monkeypatch.setattr(bokeh.io.notebook, "publish_display_data",
                        lambda data, metadata=None, **k: published.append(data))
    if draw == "one-call":
        monkeypatch.setattr(evalrun, "USE_JUPYTER_NOTEBOOK", True)
        record.draw("grid")
        titles = CHART_TITLES
    else:
        monkeypatch.setattr(E, "USE_JUPYTER_NOTEBOOK", True)
        E.FactorReturnEvalsheet(factor_returns=record.total_return.to_frame("P_5"), name="fr").show()
        titles = ["因子收益率"]
    return published, titles


LOAD_MIME = "application/vnd.bokehjs_load.v0+json"
EXEC_MIME = "application/vnd.bokehjs_exec.v0+json"


@pytest.mark.parametrize("draw, then", [("one-call", "result"), ("result", "one-call"), ("one-call", "one-call")])
def test_notebook_output_carries_bokehjs_inline_once(record, monkeypatch, draw, then):
    published, _ = notebook_output(record, monkeypatch, draw)
    loader = "".join(str(d.get("application/javascript", "")) for d in published[:2])
    assert LOAD_MIME in published[1] and "cdn.bokeh.org" not in loader and len(loader) > 500_000
    assert any("text/html" in d for d in published[2:])  # the chart itself
    # Outside a kernel no execution is told from another: the session has loaded BokehJS, and
    # the one-call record and the pipeline's results share that.
    later, _ = notebook_output(record, monkeypatch, then, fresh=False)
    assert not [d for d in later if LOAD_MIME in d] and [d for d in later if EXEC_MIME in d]


@pytest.mark.parametrize("kw, sizing", [({}, "stretch_width"), ({"sizing_mode": "stretch_both"}, "stretch_both")])
def test_grid_follows_the_window_width(record, monkeypatch, kw, sizing):
    shown = []
    monkeypatch.setattr(bokeh.plotting, "show", lambda obj, **k: shown.append(obj))
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: os.devnull)
    record.draw("grid", **kw)
    record.draw("column")
    assert [type(o).__name__ for o in shown] == ["GridPlot", "Column"]
    assert shown[0].sizing_mode == sizing and shown[1].sizing_mode == "stretch_both"


# ---------------------------------------------------------------- in a notebook kernel

# Three one-call records of a small market and one pipeline result, made in the kernel.
KERNEL_SETUP = """\
import pandas as pd
import ostrel
from tessivo import Factor
from tessivo.notebook import factor_analysis
from tessivo.analysis.evalsheet import FactorReturnEvalsheet

ostrel.init(n_stocks=30, seed=2, start_date=pd.Timestamp.today().normalize() - pd.DateOffset(months=8))
end = ostrel.get_latest_trading_date()
start = ostrel.get_trading_dates(end - pd.Timedelta(days=120), end)[0]
records = [factor_analysis(f, 5, start_date=start, end_date=end)
           for f in [Factor("close") / Factor("open"), -Factor("close"), Factor("high") / Factor("low")]]
pending = iter(records[::2])
rec = records[1]
fr = FactorReturnEvalsheet(factor_returns=rec.total_return.to_frame("P_5"), name="fr")
"""


def bokeh_outputs(outputs):
    """(loaders, documents) among display data bundles; every loader carries BokehJS inline."""
    loaders = [d for d in outputs if LOAD_MIME in d]
    for d in loaders:
        js = d["application/javascript"]
        assert "cdn.bokeh.org" not in js and len(js) > 500_000
    return len(loaders), len([d for d in outputs if EXEC_MIME in d])


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    """A real IPython kernel with the setup run: a client and the kernel's directory."""
    jupyter_client = pytest.importorskip("jupyter_client")
    pytest.importorskip("ipykernel")
    cwd = tmp_path_factory.mktemp("kernel")
    km = jupyter_client.KernelManager(kernel_name="python3")
    km.start_kernel(cwd=str(cwd), env={**os.environ, "PYTHONPATH": child_pythonpath(), "BOKEH_BROWSER": "none"})
    kc = km.client()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=120)
        execute(kc, KERNEL_SETUP)
        yield kc, cwd
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


FRESH_SESSION = "import tessivo.analysis.plot; tessivo.analysis.plot._reset_notebook_session()\n"


def execute(kc, code, cell_id=None, timeout=300):
    """Runs `code` as a frontend runs a cell, with the frontend's cellId in the request's metadata
    when given; answers the display data bundles the execution published."""
    content = {"code": code, "silent": False, "store_history": True, "user_expressions": {},
               "allow_stdin": False, "stop_on_error": True}
    msg = kc.session.msg("execute_request", content, metadata={} if cell_id is None else {"cellId": cell_id})
    return published_by(kc, msg, timeout)


def published_by(kc, msg, timeout=300):
    """Sends a request; the display data bundles published while the kernel handled it."""
    kc.shell_channel.send(msg)
    msg_id, published, errors = msg["header"]["msg_id"], [], []
    while True:
        m = kc.get_iopub_msg(timeout=timeout)
        if m["parent_header"].get("msg_id") != msg_id:
            continue
        if m["msg_type"] == "display_data":
            published.append(m["content"]["data"])
        elif m["msg_type"] == "error":
            errors.append("\n".join(m["content"]["traceback"]))
        elif m["msg_type"] == "status" and m["content"]["execution_state"] == "idle":
            break
    assert errors == [], errors
    return published


def test_kernel_session_loads_bokehjs_once_per_carrier_execution(kernel):
    kc, cwd = kernel
    steps = [  # code, the frontend's cellId, (loaders, documents) expected
        (FRESH_SESSION + "rec.show()", "a", (1, 1)),  # the session's first chart carries BokehJS
        ("rec.show()", "b", (0, 1)),  # another cell of the same source, told apart by its cellId
        ("fr.show()", "c", (0, 1)),  # the pipeline's results share the session with the records
        ("rec.show(); fr.show()", "a", (1, 2)),  # the carrier run again replaces its output: once per execution
        ("rec.draw('split')", "b", (0, 5)),
        ("fr.show()", None, (0, 1)),  # no cellId: known by its source text, no carrier's
        ("fr.show()", "c", (0, 1)),
    ]
    got = [bokeh_outputs(execute(kc, code, cell_id)) for code, cell_id, _ in steps]
    assert got == [expected for _, _, expected in steps]
    assert list(cwd.iterdir()) == []  # no page written besides the notebook output


def test_kernel_chart_outside_a_cell_carries_bokehjs_and_is_no_carrier(kernel):
    # A widget's callback runs on a comm message: its output goes where the kernel does not
    # tell, so it carries BokehJS itself and the cell that carried it stays the carrier.
    kc, _ = kernel
    execute(kc, "get_ipython().kernel.comm_manager.register_target('draw', lambda comm, msg: fr.show())")

    def callback():
        msg = kc.session.msg("comm_open", {"comm_id": uuid.uuid4().hex, "target_name": "draw", "data": {}})
        return bokeh_outputs(published_by(kc, msg))

    got = [bokeh_outputs(execute(kc, FRESH_SESSION + "fr.show()", "k")), callback(), callback(),
           bokeh_outputs(execute(kc, "fr.show()", "m")), bokeh_outputs(execute(kc, "fr.show()", "k"))]
    assert got == [(1, 1), (1, 1), (1, 1), (0, 1), (1, 1)]


# ---------------------------------------------------------------- in a real browser

@pytest.fixture(scope="module")
def browser():
    """Headless chromium at 1920x2000 with every host unresolvable and the network
    emulated offline, so a page that needs anything from the network fails."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if chromium is None or driver_path is None:
        pytest.skip("browser test needs chromium, chromedriver and a CJK font for the Chinese chart texts "
                    "(Debian: apt-get install chromium chromium-driver fonts-noto-cjk)")
    webdriver = pytest.importorskip("selenium.webdriver", reason="browser test needs selenium (pip install selenium)")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=%d,%d" % WINDOW, "--host-resolver-rules=MAP * ~NOTFOUND",
                "--proxy-server=http://127.0.0.1:9", "--disable-background-networking"]:
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.emulateNetworkConditions",
                               {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        yield driver
    finally:
        driver.quit()


PAGE_STATE = """
if (typeof Bokeh === "undefined") return null;
const Plot = Bokeh.Models.get("Plot");
const plots = [];
for (const doc of Bokeh.documents) {
  for (const m of doc.all_models) {
    if (!(m instanceof Plot)) continue;
    const v = Bokeh.index.find_one(m);
    const box = v == null ? null : v.el.getBoundingClientRect();
    plots.push({
      title: m.title == null ? null : m.title.text,
      finished: v != null && v.has_finished(),
      canvas: v == null ? [0, 0] : [v.canvas_view.bbox.width, v.canvas_view.bbox.height],
      renderers: m.renderers.length,
      drawn: m.renderers.filter(r => { const rv = Bokeh.index.find_one(r); return rv != null && rv.has_finished(); }).length,
      left: box == null ? null : box.left,
      right: box == null ? null : box.right,
    });
  }
}
return {version: Bokeh.version, idle: Bokeh.documents.length > 0 && Bokeh.documents.every(d => d.is_idle),
        documents: Bokeh.documents.length, title: document.title, width: window.innerWidth,
        scroll_width: document.documentElement.scrollWidth, plots: plots};
"""


def load(driver, path, timeout=60.0):
    """Opens a page and waits until BokehJS has rendered its documents (or the page has failed);
    answers the page's state as BokehJS reports it and the console errors."""
    from selenium.webdriver.support.ui import WebDriverWait
    driver.get_log("browser")  # start with an empty console
    driver.get(Path(path).as_uri())

    last, missing_since = [], []

    def settled(d):
        # Documents of one page can be embedded one after another: a state counts once it repeats.
        # Notebook output defines BokehJS from timers after the page has loaded, so a page counts as
        # failed only once BokehJS has stayed undefined for a while after loading.
        state = d.execute_script(PAGE_STATE)
        complete = d.execute_script("return document.readyState") == "complete"
        if state is not None and state["idle"] and complete:
            stable = last == [state]
            last[:] = [state]
            return stable and state
        if not (complete and state is None):
            missing_since.clear()
            return False
        if not missing_since:
            missing_since.append(time.monotonic())
        return time.monotonic() - missing_since[0] > 5.0 and "failed"

    try:
        state = WebDriverWait(driver, timeout, poll_frequency=0.1).until(settled)
    except Exception:  # a page that never settles: report what the browser has
        state = driver.execute_script(PAGE_STATE)
    if state == "failed":
        state = None
    errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    return state, errors


def assert_rendered(driver, path, titles, title=None):
    state, errors = load(driver, path)
    assert errors == [], (path, errors)
    assert state is not None, (path, "BokehJS not loaded")
    assert state["version"] == bokeh.__version__ and state["idle"]
    if title is not None:
        assert state["title"] == title
    assert sorted(p["title"] for p in state["plots"]) == sorted(titles), path
    for p in state["plots"]:
        assert p["finished"] and p["canvas"][0] > 0 and p["canvas"][1] > 0, (path, p)
        assert p["drawn"] == p["renderers"] > 0, (path, p)
    return state


def test_browser_has_no_network(browser, tmp_path):
    # The same chart with BokehJS from the CDN: nothing loads, so an offline page proves itself.
    fig = plot.ic_decay(pd.Series([0.1, 0.05]))
    save(fig, tmp_path / "cdn.html", resources=CDN, title="cdn")
    state, errors = load(browser, tmp_path / "cdn.html")
    assert state is None
    assert any("Bokeh is not defined" in e for e in errors) and any("cdn.bokeh.org" in e for e in errors)


@pytest.mark.parametrize("mode", ["split", "column", "grid"])
def test_one_call_pages_render_offline(browser, record, tmp_path, mode):
    record.save_figs(mode, to=str(tmp_path / "res"))
    if mode == "split":
        for name, title in zip(CHARTS, CHART_TITLES):
            assert_rendered(browser, tmp_path / ("res%s.html" % name), [title], title)
        return
    state = assert_rendered(browser, tmp_path / "res.html", CHART_TITLES, WHOLE_TEST)
    # the whole page fits the window's width: no chart reaches past its right edge
    assert state["width"] == WINDOW[0] and state["scroll_width"] <= state["width"]
    assert all(0 <= p["left"] and p["right"] <= state["width"] + 0.5 for p in state["plots"]), state["plots"]


def test_drawn_page_renders_offline(browser, record, tmp_path, monkeypatch):
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: str(tmp_path / ("drawn." + ext)))
    record.draw("grid")
    state = assert_rendered(browser, tmp_path / "drawn.html", CHART_TITLES, WHOLE_TEST)
    assert state["scroll_width"] <= state["width"]


@pytest.mark.parametrize("draw", ["one-call", "result"])
def test_notebook_output_renders_offline(browser, record, tmp_path, monkeypatch, draw):
    # The published bundles in order, as a notebook's output area shows them: HTML as it is,
    # JavaScript run in place.
    published, titles = notebook_output(record, monkeypatch, draw)
    parts = []
    for data in published:
        if "text/html" in data:
            parts.append(data["text/html"])
        if "application/javascript" in data:
            parts.append("<script>%s</script>" % data["application/javascript"])
    cell = tmp_path / "cell.html"
    cell.write_text("<!DOCTYPE html><html><head><meta charset='utf-8'><title>cell</title></head><body>%s</body>"
                    "</html>" % "\n".join(parts), encoding="utf-8")
    assert_rendered(browser, cell, titles)


def chart_kinds():
    """One figure of each of the twelve chart kinds."""
    rng = np.random.default_rng(7)
    days = pd.date_range("2021-01-04", periods=120, freq="B")
    ic = pd.Series(rng.normal(0.02, 0.1, len(days)), index=days)
    groups = pd.DataFrame(rng.normal(0, 0.02, (5, 40)).cumsum(axis=1), index=["q%d" % i for i in range(5)],
                          columns=days[:40])
    industries = ["银行", "电子", "化工", "医药生物", "计算机", "有色金属"]
    factor = pd.DataFrame(rng.normal(size=(20, 30)), index=days[:20])
    caps = pd.DataFrame(rng.normal(size=(5, 20)), index=list(plot.MARKET_CAP_LABELS), columns=days[:20])
    bench = pd.Series(rng.normal(0, 0.02, 40).cumsum(), index=days[:40], name="000300.XSHG")
    return {
        "ic_series": plot.ic_series(ic),
        "ic_decay": plot.ic_decay(pd.Series(np.linspace(0.05, -0.02, 20))),
        "ic_industry_distribute": plot.ic_industry_distribute(pd.Series(rng.normal(0, 0.1, 6), index=industries),
                                                              "IC 行业分布"),
        "quantile_factor_returns": plot.quantile_factor_returns(groups.copy(), bench),
        "quantile_turnover": plot.quantile_turnover(groups.abs()),
        "top_bottom_spread_returns": plot.top_bottom_spread_returns(groups.diff(axis=1).fillna(0.0)),
        "ic_heatmap": plot.ic_heatmap(ic),
        "ic_histogram": plot.ic_histogram(ic),
        "factor_distribute": plot.factor_distribute(factor),
        "factor_correlation": plot.factor_correlation([0.9, 0.5, 0.1, -0.2, -0.4]),
        "factor_industry_distribute": plot.factor_industry_distribute(
            pd.DataFrame(rng.normal(size=(6, 4)), index=industries), "因子行业分布"),
        "factor_market_cap_distribute": plot.factor_market_cap_distribute(caps, "因子市值分布"),
    }


def test_every_chart_kind_renders_offline(browser, tmp_path):
    ostrel.init(n_stocks=6, seed=3)  # the benchmark's display name
    for name, fig in chart_kinds().items():
        path = tmp_path / (name + ".html")
        save(fig, path, resources=INLINE, title=fig.title.text)
        assert_rendered(browser, path, [fig.title.text])


def test_result_pages_render_offline(browser, tmp_path, monkeypatch):
    """The pages the pipeline's results write with `show`."""
    monkeypatch.chdir(tmp_path)
    days = pd.DatetimeIndex(pd.date_range("2021-02-01", periods=30, freq="B"), name="datetime")
    rng = np.random.default_rng(5)
    periods = ["P_1", "P_5"]
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (30, 2)), index=days, columns=periods)
    industry = pd.DataFrame(rng.normal(0, 0.1, (3, 2)), index=["银行", "电子", "化工"], columns=periods)
    decay = pd.concat([ic.assign(decay=k).set_index("decay", append=True) for k in range(3)]).sort_index()
    E.ICEvalsheet(ic=ic, ic_p_value=ic.abs() / 10, ic_decay=decay, ic_industry_distribute=industry, name="ic").show()
    tags = ["q1", "q2", "q3"]
    rows = pd.MultiIndex.from_product([tags, days], names=["tag", "datetime"])
    table = pd.DataFrame(rng.uniform(0, 1, (len(rows), 2)), index=rows, columns=periods)
    spread = pd.DataFrame(rng.normal(0, 0.05, (30, 2)), index=days, columns=periods)
    E.QuantileReturnEvalsheet(quantile_turnover=table, quantile_returns=table, top_minus_bottom_returns=spread,
                              name="qr").show()
    E.FactorReturnEvalsheet(factor_returns=spread, name="fr").show()

    per = [t % p for p in periods for t in ["IC 变化图 - %s", "IC行业分布 - %s", "IC衰减率 - %s"]]
    assert_rendered(browser, tmp_path / "ic.html", per, "IC检验结果 - ic")
    per = ["分组多空收益率"] + [t % p for p in periods for t in ["分组换手率 - %s", "分组累积收益分析 - %s"]]
    assert_rendered(browser, tmp_path / "qr.html", per, "分组收益率检验结果 - qr")
    assert_rendered(browser, tmp_path / "fr.html", ["因子收益率"], "因子收益率检验结果 - fr")


# nbconvert's lab page without the template's CDN scripts (RequireJS, MathJax, Mermaid, widgets):
# the page loads nothing from the network, so its charts draw from the BokehJS the notebook carries.
OFFLINE_TEMPLATE = """\
{%- extends 'index.html.j2' -%}
{%- block html_head_js -%}{%- endblock html_head_js -%}
{%- block jupyter_widgets -%}{%- endblock jupyter_widgets -%}
{%- block html_head_js_mathjax -%}{%- endblock html_head_js_mathjax -%}
{%- block html_head_js_mermaidjs -%}{%- endblock html_head_js_mermaidjs -%}
"""


def export_offline(nb, path):
    import jinja2
    nbconvert = pytest.importorskip("nbconvert")
    exporter = nbconvert.HTMLExporter(template_name="lab", template_file="offline.html.j2",
                                      extra_loaders=[jinja2.DictLoader({"offline.html.j2": OFFLINE_TEMPLATE})])
    body, _ = exporter.from_notebook_node(nb)
    assert "<script src=" not in body and "cdnjs" not in body
    path.write_text(body, encoding="utf-8")
    return path


def test_executed_notebook_carries_bokehjs_once_and_renders_offline(browser, tmp_path, monkeypatch):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    monkeypatch.setenv("PYTHONPATH", child_pythonpath())
    new = nbformat.v4.new_code_cell
    # The first chart cell shows the next record each time it runs.
    nb = nbformat.v4.new_notebook(cells=[new(KERNEL_SETUP), new("next(pending).show()"), new("records[1].show()")])
    client = nbclient.NotebookClient(nb, timeout=300, kernel_name="python3",
                                     resources={"metadata": {"path": str(tmp_path)}})

    def chart_cells():
        return [bokeh_outputs([o.get("data", {}) for o in c.outputs if o.output_type == "display_data"])
                for c in nb.cells[1:]]

    with client.setup_kernel():
        for index, cell in enumerate(nb.cells):
            client.execute_cell(cell, index)
        assert chart_cells() == [(1, 1), (0, 1)]
        saved = tmp_path / "two-charts.ipynb"
        nbformat.write(nb, saved)
        assert saved.stat().st_size < 10_000_000
        assert_rendered(browser, export_offline(nb, tmp_path / "two-charts.html"), CHART_TITLES * 2)

        # Run again, the carrier's output is replaced: the chart it draws now carries BokehJS.
        client.execute_cell(nb.cells[1], 1)
        assert chart_cells() == [(1, 1), (0, 1)]
        assert_rendered(browser, export_offline(nb, tmp_path / "rerun.html"), CHART_TITLES * 2)
