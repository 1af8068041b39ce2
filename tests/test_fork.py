"""Forked children and Ctrl-C. Each test runs in a fresh interpreter (with a timeout), which
forks its own children (each with a timeout of its own) or sends itself SIGINT: a child that
hangs is reported, not waited for."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from subprocess_env import child_pythonpath

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

PRELUDE = """
import json, logging, warnings
logging.disable(logging.CRITICAL)
warnings.simplefilter("ignore")
import fork_cases as fc
"""


def run_child(body, timeout=600, env=None):
    full = dict(os.environ, PYTHONPATH=child_pythonpath())
    full.pop("TESSIVO_NUM_THREADS", None)
    full.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=full,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


ALL_ANSWER = {name: "answer" for name in ("native_tree", "non_price_field", "user_leaf", "neutralised_alpha",
                                          "one_call_analysis", "set_num_threads")}


@pytest.mark.parametrize("method", ["os.fork", "multiprocessing"])
@pytest.mark.parametrize("env", [{}, {"TESSIVO_NUM_THREADS": "1"}])
def test_a_forked_child_answers_like_its_parent(method, env):
    # every case in its own child: a native tree, a named non-price field, a user leaf, an
    # industry-neutralised alpha, a one-call analysis and a change of the thread budget;
    # forked before the parent used anything, then after it used them all
    out = run_child(f"""
fc.init()
before = fc.before_use([{method!r}])[{method!r}]
print(json.dumps([before, fc.after_use({method!r})]))
""", env=env)
    assert out == [ALL_ANSWER, ALL_ANSWER]


@pytest.mark.parametrize("method", ["os.fork", "multiprocessing"])
def test_children_forked_while_four_threads_compute_answer(method):
    out, wrong = run_child(f"""
fc.init()
print(json.dumps(fc.while_busy({method!r}, forks=20, threads=4)))
""")
    assert len(out) == 20
    assert [verdict for _, verdict in out] == ["answer"] * 20, out
    assert wrong == []


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_evaluation_and_the_process_stays_usable(threads):
    # uninterrupted, the long tree takes many times the bound below on this budget
    out = run_child(f"""
import tessivo
fc.init(3000)
tessivo.set_num_threads({threads})
few = fc.long_evaluation(100, nodes=1200)
before = few().to_numpy()
stopped = fc.interrupted(fc.long_evaluation(3000, nodes=1200), after=0.5)
again = few().to_numpy()
print(json.dumps(dict(stopped, same=bool(fc.same(before, again)))))
""")
    assert out["interrupted"]
    assert out["latency"] < 3, out
    assert out["same"]


def test_ctrl_c_stops_a_long_analysis_and_the_next_one_is_whole():
    out = run_child("""
fc.init(3000)
run = fc.long_analysis(3000)
before = fc.record_values(run())
stopped = fc.interrupted(run, after=0.5)
after = fc.record_values(run())
print(json.dumps(dict(stopped, same=bool(fc.same(before, after)))))
""")
    assert out["interrupted"]
    assert out["latency"] < 3, out
    assert out["same"]


# A parent whose thread runs its first notebook analysis (its modules load then) forks one
# child `delay` seconds in; the child runs the same analysis. Nothing of the analysis is
# imported before the thread starts.
FIRST_ANALYSIS = """
import json, logging, os, pickle, select, signal, sys, threading, time, warnings
logging.disable(logging.CRITICAL)
warnings.simplefilter("ignore")
import multiprocessing
import numpy as np
import ostrel
import tessivo
from tessivo import notebook

assert not {"tessivo.analysis", "tessivo.engine_v2", "scipy.stats", "multiprocessing.dummy"} & set(sys.modules)
ostrel.init(n_stocks=40, seed=3, start_date="2020-06-01", today="2022-06-30")
# a named field too: the first evaluation makes the fetch pool
FACTOR = tessivo.MA(tessivo.Factor("close"), 5) / tessivo.Factor("close") * tessivo.RANK(tessivo.Factor("pe_ratio"))


def analysis():
    record = notebook.factor_analysis(FACTOR, 5, start_date="2021-09-01", end_date="2021-12-31",
                                      neutralization="industry")
    return [np.asarray(getattr(record, f), dtype=float).tolist() for f in (
        "ic", "ic_decay", "quantile_factor_returns", "quantile_turnover", "total_return", "max_drawdown")]


def answer(fd):
    try:
        message = ("answer", analysis())
    except BaseException as e:
        message = ("error", repr(e))
    data = pickle.dumps(message)
    while data:
        data = data[os.write(fd, data):]


done = {}
worker = threading.Thread(target=lambda: done.setdefault("parent", analysis()))
worker.start()
time.sleep(DELAY)
during = worker.is_alive()
r, w = os.pipe()
if METHOD == "os.fork":
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            answer(w)
        finally:
            os._exit(0)
    kill = lambda: os.kill(pid, signal.SIGKILL)
    reap = lambda: os.waitpid(pid, 0)
else:
    child = multiprocessing.get_context("fork").Process(target=answer, args=(w,))
    child.start()
    kill, reap = child.kill, child.join
os.close(w)
chunks, deadline = [], time.monotonic() + TIMEOUT
while True:
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([r], [], [], left)[0]:
        message = ("hang",)
        kill()
        break
    chunk = os.read(r, 1 << 20)
    if not chunk:
        message = pickle.loads(b"".join(chunks)) if chunks else ("error", "the child died")
        break
    chunks.append(chunk)
reap()
worker.join()
if message[0] == "answer":
    same = all(np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)
               for a, b in zip(message[1], done["parent"]))
    message = ("answer" if same else "wrong answer",)
print(json.dumps(dict(verdict=message[0] if message[0] != "error" else "error: " + message[1], during=during)))
"""


@pytest.mark.parametrize("method,delay", [("os.fork", d) for d in (0.0, 0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2)] +
                         [("multiprocessing", d) for d in (0.1, 0.8)])
def test_a_child_forked_during_the_first_notebook_analysis_answers(method, delay):
    script = f"DELAY, METHOD, TIMEOUT = {delay!r}, {method!r}, 60\n" + FIRST_ANALYSIS
    full = dict(os.environ, PYTHONPATH=child_pythonpath())
    try:
        proc = subprocess.run([sys.executable, "-c", script], env=full, capture_output=True, text=True,
                              timeout=600)
    except subprocess.TimeoutExpired:
        pytest.fail("the parent gave no answer within 600 s", pytrace=False)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["verdict"] == "answer", out
