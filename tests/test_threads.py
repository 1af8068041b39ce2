"""The thread budget: one worker pool for the whole process, sized by TESSIVO_NUM_THREADS or
`set_num_threads`, and the client's gather threads held to the same budget. Thread counts are
read from /proc in child interpreters, so that no other test's threads are counted."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import ostrel
import tessivo
from subprocess_env import child_pythonpath

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/<pid>/task")

CPUS = len(os.sched_getaffinity(0))

PRELUDE = """
import json, logging, os, warnings
import numpy as np, pandas as pd

def threads():
    return len(os.listdir("/proc/self/task"))

def busy():
    # CPU ticks of every thread of the process
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            fields = open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = int(fields[11]) + int(fields[12])
    return out
"""


def run_child(body, env=None):
    full = dict(os.environ, PYTHONPATH=child_pythonpath())
    full.pop("TESSIVO_NUM_THREADS", None)
    full.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=full,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


WORKLOAD = """
import pyarrow, scipy.stats, statsmodels.api, bokeh.plotting
base = threads()   # with the third-party libraries' own threads (BLAS pools and the like)
import ostrel, tessivo
from tessivo.engine_v2 import execute_factor
from tessivo.analysis import winsorize, evalrun
from tessivo.analysis.evalfeed import Evalfeed
logging.disable(logging.CRITICAL)
warnings.simplefilter("ignore")
imported = threads()
ostrel.init(n_stocks=300, seed=3, start_date="2020-06-01", today="2022-06-30")
codes = sorted(ostrel.all_instruments("CS").order_book_id)
dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-12-31"))
execute_factor(tessivo.RANK(tessivo.Factor("close")), codes, "2021-06-01", "2021-12-31")
table = pd.DataFrame(np.random.default_rng(4).normal(size=(len(dates), len(codes))), index=dates, columns=codes)
winsorize.batch_winsorize_mad(table)
evalrun.factor_analysis(table, Evalfeed(), 5, benchmark="000300.XSHG", start_date="2021-06-01")
# a large answer: the client gathers it on its own threads
ostrel.get_price(codes, "2020-07-01", "2022-06-01", fields=["open", "close", "high", "low", "volume"],
                 expect_df=True)
"""


@pytest.mark.parametrize("env", [{}, {"TESSIVO_NUM_THREADS": "3"}])
def test_the_process_holds_one_pool_within_the_budget(env):
    out, _ = run_child(WORKLOAD + """
after = threads()
budget = tessivo.get_num_threads()
ostrel_budget = ostrel.get_num_threads()
tessivo.set_num_threads(1)
for _ in range(200):   # idle gather threads leave on their own
    if threads() <= imported:
        break
    import time; time.sleep(0.01)
print(json.dumps(dict(base=base, imported=imported, after=after, budget=budget, ostrel_budget=ostrel_budget,
                      lowered=threads())))
""", env)
    budget = int(env.get("TESSIVO_NUM_THREADS", CPUS))
    assert out["budget"] == out["ostrel_budget"] == budget
    # importing starts no threads: every pool starts when first needed
    assert out["imported"] == out["base"]
    # then: the kernels' pool (budget - 1 workers, however many modules ran loops) and the
    # client's gather helpers (at most 3, within the budget)
    assert out["after"] - out["imported"] <= (budget - 1) + (min(4, budget) - 1), out
    # a budget of one stops every worker of both
    assert out["lowered"] == out["imported"], out


@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
def test_the_budget_sets_the_threads_a_loop_uses():
    out, _ = run_child("""
import tessivo
from tessivo import slicewise
df = pd.DataFrame(np.random.default_rng(1).normal(size=(1500, 3000)))
start = threads()
seen = {}
for n in (4, 2, 3, 1, 2):
    tessivo.set_num_threads(n)
    slicewise.rank(df)
    workers = threads() - start
    used = 0
    for _ in range(10):   # a worker of a busy machine may get no chunk of one loop
        before = busy()
        slicewise.rank(df)
        after = busy()
        used = max(used, sum(after.get(t, 0) > ticks for t, ticks in before.items()))
        if used == n:
            break
    seen.setdefault(n, []).append((tessivo.get_num_threads(), workers, used))
print(json.dumps(seen))
""")
    for n, runs in out.items():
        n = int(n)
        for budget, workers, used in runs:
            assert budget == n and workers == n - 1
            assert used <= n and (n == 1 or used >= 2)


def test_the_environment_variable_sets_the_budget_of_both_libraries():
    out, err = run_child("""
import ostrel, tessivo
from tessivo import slicewise
start = threads()
slicewise.rank(pd.DataFrame(np.ones((400, 50))))
print(json.dumps([tessivo.get_num_threads(), ostrel.get_num_threads(), threads() - start]))
""", {"TESSIVO_NUM_THREADS": "2"})
    assert out == [2, 2, 1]


@pytest.mark.parametrize("value", ["abc", "0", " 3"])
def test_an_unreadable_setting_warns_and_leaves_the_default(value):
    out, err = run_child("""
import ostrel, tessivo
print(json.dumps([tessivo.get_num_threads(), ostrel.get_num_threads()]))
""", {"TESSIVO_NUM_THREADS": value})
    assert out == [CPUS, CPUS]
    assert f"RuntimeWarning: TESSIVO_NUM_THREADS={value!r} is not a positive integer: it is ignored" in err


@pytest.mark.parametrize("setter", [tessivo.set_num_threads, ostrel.set_num_threads])
@pytest.mark.parametrize("value, error, text", [
    (0, ValueError, "set_num_threads(): n must be at least 1, got 0"),
    (-3, ValueError, "set_num_threads(): n must be at least 1, got -3"),
    (2.0, TypeError, "set_num_threads() argument 'n' must be an integer, not float"),
    ("2", TypeError, "set_num_threads() argument 'n' must be an integer, not str"),
    (True, TypeError, "set_num_threads() argument 'n' must be an integer, not bool"),
    (None, TypeError, "set_num_threads() argument 'n' must be an integer, not NoneType"),
])
def test_bad_budgets_are_refused_and_change_nothing(setter, value, error, text):
    before = tessivo.get_num_threads(), ostrel.get_num_threads()
    with pytest.raises(error) as info:
        setter(value)
    assert str(info.value) == text
    assert (tessivo.get_num_threads(), ostrel.get_num_threads()) == before


def test_the_setter_sets_the_clients_budget_too():
    import numpy as np

    before = tessivo.get_num_threads(), ostrel.get_num_threads()
    try:
        tessivo.set_num_threads(np.int64(3))
        assert (tessivo.get_num_threads(), ostrel.get_num_threads()) == (3, 3)
        ostrel.set_num_threads(1)  # the client alone
        assert (tessivo.get_num_threads(), ostrel.get_num_threads()) == (3, 1)
    finally:
        tessivo.set_num_threads(before[0])
        ostrel.set_num_threads(before[1])
