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


FIRST_ANALYSIS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_analysis_fork.py")


@pytest.mark.parametrize("method,delay", [("os.fork", d) for d in (0.0, 0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2)] +
                         [("multiprocessing", d) for d in (0.1, 0.8)])
def test_a_child_forked_during_the_first_notebook_analysis_answers(method, delay):
    # a fresh parent for each fork: the modules load during its first analysis only
    full = dict(os.environ, PYTHONPATH=child_pythonpath())
    try:
        proc = subprocess.run([sys.executable, FIRST_ANALYSIS, str(delay), method, "60"], env=full,
                              capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        pytest.fail("the parent gave no answer within 600 s", pytrace=False)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["verdict"] == "answer", out


# A child's script: the BLAS libraries' thread counts, read before anything else runs.
BLAS_CHILD = """
import os, threading
import numpy as np, pandas as pd
from threadpoolctl import ThreadpoolController, threadpool_info
from tessivo.analysis import neutralize as nz

def blas():
    return [lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"]

outside = blas()
"""

# Then: fork while a thread is held inside the section, the child fits and reports its
# counts before and after, and the held thread is let go.
FORK_AND_FIT = """
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    forked = blas()
    s = pd.Series(np.arange(10.0), index=list("abcdefghij"))
    fitted = float(nz.neutralize(s, "style", None, s * 0 + 1).abs().max())   # the section's lock is free
    os.write(w, json.dumps([forked, fitted, blas()]).encode())
    os._exit(0)
os.close(w)
child = json.loads(os.read(r, 100000))
os.waitpid(pid, 0)
release.set()
"""


def test_a_child_forked_while_a_thread_fits_at_one_blas_thread_gets_the_callers_setting():
    # the parent's thread holds the one-BLAS-thread section of the fits while the main
    # thread forks: that thread is not in the child, so its share of the section is not either
    out = run_child(BLAS_CHILD + """
inside, release = threading.Event(), threading.Event()

def hold():
    nz._enter_one_blas_thread()
    inside.set()
    release.wait()
    nz._leave_one_blas_thread()

worker = threading.Thread(target=hold)
worker.start()
inside.wait()
held = blas()
""" + FORK_AND_FIT + """
worker.join()
print(json.dumps({"outside": outside, "held": held, "child": child, "after": blas()}))
""", timeout=120)
    outside = out["outside"]
    assert out["held"] == [1] * len(outside)
    assert out["child"] == [outside, 4.5, outside]
    assert out["after"] == outside


@pytest.mark.parametrize("step", ["limit", "restore"])
def test_a_child_forked_while_a_thread_sets_up_or_restores_the_blas_limit_gets_the_callers_setting(step):
    # the parent's thread stops inside the section's own change of the limit, one BLAS
    # library changed: the child has no such thread, and gets the caller's setting back
    out = run_child(BLAS_CHILD + f"step = {step!r}\n" + """
to = 1 if step == "limit" else outside[0]
inside, release = threading.Event(), threading.Event()
for cls in {type(lib) for lib in ThreadpoolController().select(user_api="blas").lib_controllers}:
    def patched(self, n, _original=cls.set_num_threads):
        result = _original(self, n)
        if threading.current_thread() is worker and n == to and not inside.is_set():
            inside.set()
            release.wait()
        return result
    cls.set_num_threads = patched

def hold():
    nz._enter_one_blas_thread()
    nz._leave_one_blas_thread()

worker = threading.Thread(target=hold)
worker.start()
inside.wait()
""" + FORK_AND_FIT + """
worker.join()
print(json.dumps({"outside": outside, "child": child, "after": blas()}))
""", timeout=120)
    outside = out["outside"]
    assert outside != [1] * len(outside)
    assert out["child"] == [outside, 4.5, outside]
    assert out["after"] == outside
