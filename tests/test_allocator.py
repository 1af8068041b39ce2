"""The process's allocator belongs to the user: importing tessivo and running its
entries leaves glibc's malloc settings as the environment made them. Each case runs
in a child interpreter (allocator settings are the process's own)."""
import ctypes
import json
import os
import subprocess
import sys
import textwrap

import pytest

from subprocess_env import child_pythonpath


def _has_mallinfo2():
    """glibc 2.33 or newer; musl and older glibc lack it."""
    try:
        return hasattr(ctypes.CDLL("libc.so.6"), "mallinfo2")
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux") or not _has_mallinfo2(),
                                reason="reads glibc's mallinfo2 (glibc 2.33 or newer)")

USE = {
    "import": "",
    # result tables and price tables of more than 1 MiB (800 stocks over 500 days)
    "evaluation": """
        from tessivo import MA, RANK, Factor
        from tessivo.engine_v2 import execute_factor
        ostrel.init(n_stocks=800, seed=3, start_date="2020-01-01", today="2022-12-31")
        codes = sorted(ostrel.all_instruments("CS").order_book_id)
        c = Factor("close")
        execute_factor(RANK(MA(c, 5) / c), codes, "2021-01-01", "2022-12-31")
    """,
    "one-call analysis": """
        import numpy as np, pandas as pd
        from tessivo.analysis.evalfeed import Evalfeed
        from tessivo.analysis.evalrun import factor_analysis
        ostrel.init(n_stocks=300, seed=3, start_date="2020-01-01", today="2022-12-31")
        codes = sorted(ostrel.all_instruments("CS").order_book_id)
        dates = pd.to_datetime(ostrel.get_trading_dates("2021-01-01", "2022-06-30"))
        table = pd.DataFrame(np.random.default_rng(4).normal(size=(len(dates), len(codes))), index=dates,
                             columns=codes)
        factor_analysis(table, Evalfeed(), 5)
    """,
}

PROBE = """
    import contextlib, ctypes, io, json, warnings
    import ostrel
    import tessivo, tessivo.engine_v2, tessivo.analysis.evalrun  # loads the native libraries
    warnings.simplefilter("ignore")
    with contextlib.redirect_stdout(io.StringIO()):
{use}

    class Info(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Info
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    size = 4 << 20
    # Left dynamic, glibc raises its mapping threshold past a mapped block once that
    # block is freed: the next block of that size comes from the heap.
    libc.free(libc.malloc(size))
    before = libc.mallinfo2().hblks
    block = libc.malloc(size)
    mapped = libc.mallinfo2().hblks - before
    libc.free(block)
    print(json.dumps(mapped))
"""


def mapped_after(use, env_extra):
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    for k in ("MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"):
        env.pop(k, None)
    env.update(env_extra)
    body = textwrap.indent(textwrap.dedent(USE[use]).strip() or "pass", " " * 8)
    code = textwrap.dedent(PROBE.format(use=body))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("use", sorted(USE))
def test_glibc_threshold_stays_dynamic(use):
    # a 4 MiB block freed and asked for again is served from the heap, not mapped afresh
    assert mapped_after(use, {}) == 0


@pytest.mark.parametrize("env", [
    {"MALLOC_MMAP_THRESHOLD_": str(1 << 20)},
    {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=1048576"},
])
def test_threshold_the_user_set_is_kept(env):
    # a fixed 1 MiB threshold maps every 4 MiB block, whatever was freed before
    assert mapped_after("evaluation", env) == 1
