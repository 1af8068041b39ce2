"""Memory over a long session: repeated evaluations over changing ranges settle at a
steady resident size. Each case runs in a child interpreter (allocator state is the
process's own)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from subprocess_env import child_pythonpath

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and glibc's mallinfo2")


def run_child(code, env_extra=None, timeout=300):
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    for k in ("MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"):
        env.pop(k, None)
    env.update(env_extra or {})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


SESSION = """
    import contextlib, gc, io, json
    import pandas as pd
    import ostrel
    from tessivo import CS_ZSCORE, INDUSTRY_NEUTRALIZE, MA, RANK, REF, STD, TS_MAX, TS_RANK, Factor
    from tessivo.engine_v2 import execute_factor

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    ostrel.init(n_stocks=400, seed=2, start_date="2016-01-01", today="2024-12-31")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    c, v = Factor("close"), Factor("volume")
    curve = []
    for p in range(8):
        with contextlib.redirect_stdout(io.StringIO()):
            fs = [t(w) for w in range(3, 9) for t in (
                lambda w: MA(c, w), lambda w: TS_RANK(v, w), lambda w: RANK(c / REF(c, w)),
                lambda w: CS_ZSCORE(STD(c, w)), lambda w: INDUSTRY_NEUTRALIZE(TS_MAX(c, w) / c))]
        for i, f in enumerate(fs):
            first = pd.Timestamp("2019-01-01") + pd.Timedelta(days=41 * (i % 17))
            r = execute_factor(f, codes[: len(codes) - 7 * (i % 5)], first, "2024-12-31")
            del r
        gc.collect()
        curve.append(rss())
    print(json.dumps(curve))
"""


def test_long_session_settles():
    # tables of many sizes (ranges and code lists change from one evaluation to the next)
    curve = run_child(SESSION)
    assert curve[-1] <= curve[1] * 1.05, [round(x / 2 ** 20) for x in curve]
