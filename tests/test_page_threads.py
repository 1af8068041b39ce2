"""Chart pages written from several threads at once. bokeh's output target is one for the
process: every page must still land whole under its own name, none missing, and a child
forked while a page is being written must be able to write its own."""
import base64
import gzip
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import bokeh.io.saving
import numpy as np
import pandas as pd
import pytest

import ostrel
from subprocess_env import child_pythonpath
from tessivo.analysis import evalrun
from tessivo.analysis import evalsheet as E
from tessivo.analysis.evalfeed import Evalfeed

SPLIT = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]


@pytest.fixture(scope="module")
def record():
    ostrel.init(n_stocks=20, seed=5, start_date="2021-01-01", today="2022-06-30")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-09-30"))
    table = pd.DataFrame(np.random.default_rng(2).normal(size=(len(dates), len(codes))), index=dates,
                         columns=codes)
    return evalrun.factor_analysis(table, Evalfeed(), 5, start_date="2021-06-01", benchmark="000300.XSHG")


@pytest.fixture
def slow_pages(monkeypatch, opened_pages):
    """bokeh's file step takes a while, so threads interleave around it; no browser opens."""
    real = bokeh.io.saving._save_helper

    def slowed(*args, **kwargs):
        time.sleep(0.005)
        return real(*args, **kwargs)

    monkeypatch.setattr(bokeh.io.saving, "_save_helper", slowed)


def page_arrays(path):
    """The float arrays of the document a page holds."""
    text = path.read_text(encoding="utf-8")
    doc = json.loads(re.search(r'<script type="application/json" id="[^"]*">\s*(.*?)\s*</script>', text, re.S)[1])
    found = []

    def walk(node):
        if isinstance(node, dict):
            if node.get("type") == "ndarray" and node["dtype"] == "float64":
                raw = base64.b64decode(node["array"]["data"])
                found.append(np.frombuffer(gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw, "<f8"))
            else:
                for value in node.values():
                    walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(doc)
    return found


def holds(path, values):
    values = np.asarray(values, dtype=float)
    return any(a.shape == values.shape and np.array_equal(a, values, equal_nan=True) for a in page_arrays(path))


def own_record(record, k):
    """The record with every charted value times k: data of its own, in tables of its own
    (the quantile charts relabel their tables)."""
    return record._replace(ic=record.ic * k, ic_decay=record.ic_decay * k,
                           ic_industry_distribute=record.ic_industry_distribute * k,
                           quantile_factor_returns=record.quantile_factor_returns * k,
                           quantile_turnover=record.quantile_turnover * k,
                           benchmark_return=record.benchmark_return * k)


def own_sheet(k, name):
    days = pd.DatetimeIndex(pd.date_range("2021-02-01", periods=30, freq="B"), name="datetime")
    spread = pd.DataFrame(np.random.default_rng(5).normal(0, 0.05, (30, 2)) * k, index=days, columns=["P_1", "P_5"])
    return E.FactorReturnEvalsheet(factor_returns=spread, name=name)


def _run_and_check_pages(jobs, tmp_path, expected):
    """Runs each list of `jobs` on a thread of its own, all started at once, then checks that
    the pages written are those `expected` ({page: values}), each holding its own values."""
    errors = []
    start = threading.Barrier(len(jobs))

    def worker(t):
        start.wait()
        try:
            for job in jobs[t]:
                job()
        except BaseException as e:   # noqa: B036 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    written = sorted(p.name for p in tmp_path.glob("*.html"))
    assert written == sorted(expected)
    assert [name for name in written if not holds(tmp_path / name, expected[name])] == []


def test_pages_saved_from_eight_threads_each_land_under_their_own_name(record, slow_pages, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)   # a result's page goes to the working folder
    rounds = 3
    expected = {}   # page -> values only its own record or result charts
    jobs = [[] for _ in range(8)]
    for t in range(8):
        for r in range(rounds):
            k = 1 + t + 8 * r
            rec = own_record(record, k)
            prefix = f"rec_{t}_{r}"
            expected.update({
                prefix + "_ic.html": rec.ic.to_numpy(),
                prefix + "_ic_decay.html": rec.ic_decay.to_numpy(),
                prefix + "_ic_industry_distribute.html": rec.ic_industry_distribute.to_numpy(),
                prefix + "_quantile_factor_returns.html": rec.quantile_factor_returns.iloc[0].to_numpy(),
                prefix + "_quantile_turnover.html": rec.quantile_turnover.iloc[0].to_numpy(),
                f"grid_{t}_{r}.html": rec.ic.to_numpy(),
            })
            sheet = own_sheet(k, f"fr_{t}_{r}")
            expected[f"fr_{t}_{r}.html"] = sheet.factor_returns["P_5"].to_numpy()
            jobs[t].append(lambda rec=rec, prefix=prefix: rec.save_figs(to=str(tmp_path / prefix)))
            jobs[t].append(lambda rec=rec, t=t, r=r: rec.save_figs("grid", to=str(tmp_path / f"grid_{t}_{r}.html")))
            jobs[t].append(sheet.show)
    _run_and_check_pages(jobs, tmp_path, expected)


@pytest.fixture
def slow_output_file(monkeypatch, opened_pages):
    """bokeh's output_file, which points the process's one output target at a page, takes a
    while before and after it does, so another thread could point the target elsewhere
    between a sheet's output_file and its show; no browser opens."""
    real = E.output_file

    def slowed(*args, **kwargs):
        time.sleep(0.003)
        real(*args, **kwargs)
        time.sleep(0.003)

    monkeypatch.setattr(E, "output_file", slowed)


def test_sheets_shown_from_eight_threads_each_hold_their_own_values(slow_output_file, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)   # a sheet's page goes to the working folder
    sheets = [[own_sheet(1 + t + 8 * r, f"sheet_{t}_{r}") for r in range(4)] for t in range(8)]
    expected = {sheet.fig_name: sheet.factor_returns["P_5"].to_numpy() for row in sheets for sheet in row}
    _run_and_check_pages([[sheet.show for sheet in row] for row in sheets], tmp_path, expected)


def test_a_road_called_from_another_does_not_wait_for_it(record, slow_pages, tmp_path, monkeypatch):
    """A chart builder that itself shows a result (one road inside another's sequence)."""
    import tessivo.analysis.plot as plot
    monkeypatch.chdir(tmp_path)
    real = plot.ic_decay

    def ic_decay(*args):
        own_sheet(1, "inner").show()
        return real(*args)

    monkeypatch.setattr(plot, "ic_decay", ic_decay)
    done = []
    thread = threading.Thread(target=lambda: done.append(record.save_figs("column", to=str(tmp_path / "outer"))),
                              daemon=True)
    thread.start()
    thread.join(60)
    assert done == [None]
    assert sorted(p.name for p in tmp_path.glob("*.html")) == ["inner.html", "outer.html"]
    assert holds(tmp_path / "outer.html", record.ic.to_numpy())


CHILD = """
import json, os, signal, threading, time
import bokeh.io.saving, bokeh.io.showing
import numpy as np, pandas as pd
from tessivo.analysis import evalsheet as E

class NoBrowser:
    def open(self, *args, **kwargs):
        pass

bokeh.io.showing.get_browser_controller = lambda browser=None: NoBrowser()
real = bokeh.io.saving._save_helper
writing = threading.Event()

def slowed(*args, **kwargs):
    writing.set()
    time.sleep(0.5)
    return real(*args, **kwargs)

bokeh.io.saving._save_helper = slowed
days = pd.date_range("2021-02-01", periods=30, freq="B", name="datetime")
sheet = E.FactorReturnEvalsheet(factor_returns=pd.DataFrame({"P_1": np.linspace(0, 1, 30)}, index=days),
                                name="parent")
thread = threading.Thread(target=sheet.show)
thread.start()
writing.wait()
pid = os.fork()   # while the thread writes its page
if pid == 0:
    signal.alarm(20)
    bokeh.io.saving._save_helper = real
    sheet._set_fig_name("child")
    sheet.show()
    os._exit(0)
_, status = os.waitpid(pid, 0)
thread.join()
print(json.dumps([os.waitstatus_to_exitcode(status), sorted(p for p in os.listdir(".") if p.endswith(".html"))]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_while_a_page_is_written_writes_its_own(tmp_path):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, PYTHONPATH=child_pythonpath()))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == [0, ["child.html", "parent.html"]]
