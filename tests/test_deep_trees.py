"""Deep factor trees: generated chains of thousands of nodes build, print and evaluate."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.engine_v2.runcore as runcore
from tessivo.engine_v2 import execute_factor
from tessivo.exception import InvalidArgument
from tessivo.fix import FIX
from tessivo.func import IF, REF
from tessivo.interface import BinaryCombinedFactor, UnaryCombinedFactor
from tessivo.leaf import Factor
from tessivo.rolling import MA, TS_RANK
from tessivo.slicewise import RANK
from subprocess_env import child_pythonpath

N = 10_000
CLOSE = Factor("close")
START, END = "2022-05-04", "2022-06-30"


def windows(n):
    return [2 + i % 4 for i in range(n)]


def lags(n):
    return [1 + i % 3 for i in range(n)]


def chain(step, n=N):
    f = CLOSE
    for i in range(n):
        f = step(f, i)
    return f


def balanced(terms):
    while len(terms) > 1:
        terms = [terms[i] + terms[i + 1] if i + 1 < len(terms) else terms[i] for i in range(0, len(terms), 2)]
    return terms[0]


# name: (step, printed form, shift, number of dependencies)
SHAPES = {
    "plus_one": (lambda f, i: f + 1,
                 "add(" * N + "Factor('close')" + ", 1)" * N, 0, 1),
    "plus_ts_rank": (lambda f, i: f + TS_RANK(CLOSE, windows(N)[i]),
                     "add(" * N + "Factor('close')"
                     + "".join(f", ts_rank(Factor('close'), {w}))" for w in windows(N)), 4, N + 1),
    "plus_ref": (lambda f, i: f + REF(CLOSE, lags(N)[i]),
                 "add(" * N + "Factor('close')" + "".join(f", REF(Factor('close'), {k}))" for k in lags(N)), 3, N + 1),
    "negate": (lambda f, i: -f,
               "negative(" * N + "Factor('close')" + ")" * N, 0, 1),
    "window_of_one": (lambda f, i: MA(f, 1),
                      "ma(" * N + "Factor('close')" + ", 1)" * N, 0, 1),
    "condition": (lambda f, i: IF(CLOSE > 0, f, CLOSE),
                  "where(greater(Factor('close'), 0), " * N + "Factor('close')" + ", Factor('close'))" * N,
                  0, 2 * N + 1),
}


@pytest.fixture(scope="module")
def codes():
    ostrel.init(n_stocks=4, seed=5, start_date="2021-06-01", today="2022-06-30")
    return list(ostrel.all_instruments("CS")["order_book_id"])


def evaluate(factor, codes, native):
    runcore._NATIVE_PLANS = native
    try:
        return execute_factor(factor, codes, START, END)
    finally:
        runcore._NATIVE_PLANS = True


def expected_values(name, codes):
    """The chain's values computed without it: numpy over the close table, or the
    balanced tree of the same terms."""
    base = execute_factor(CLOSE, codes, START, END)
    v = base.to_numpy()
    if name == "plus_one":
        for _ in range(N):
            v = v + 1.0
    elif name == "negate":
        v = v if N % 2 == 0 else -v
    elif name == "plus_ts_rank":
        return evaluate(balanced([CLOSE] + [TS_RANK(CLOSE, w) for w in windows(N)]), codes, True)
    elif name == "plus_ref":
        return evaluate(balanced([CLOSE] + [REF(CLOSE, k) for k in lags(N)]), codes, True)
    return pd.DataFrame(v, index=base.index, columns=base.columns)


@pytest.mark.parametrize("name", SHAPES)
def test_chain_builds_prints_and_evaluates_on_both_paths(codes, name):
    step, text, shift, n_deps = SHAPES[name]
    f = chain(step)
    assert repr(f) == text
    if isinstance(f, BinaryCombinedFactor):
        assert f._repr == text  # the stored text it used to be, now written when read
    assert f.shift == shift
    assert len(f.dependencies) == n_deps and all(d is CLOSE for d in f.dependencies)
    assert f == f and hash(f) == hash(f) and f in {f}
    assert runcore._native_plan(f.expr) is not None
    native = evaluate(f, codes, True)
    python = evaluate(f, codes, False)
    pd.testing.assert_frame_equal(native, python)
    expected = expected_values(name, codes)
    assert native.notna().to_numpy().sum() > 100
    if name in ("plus_ts_rank", "plus_ref"):  # another summation order
        pd.testing.assert_frame_equal(native, expected, check_exact=False, rtol=1e-10)
    else:
        pd.testing.assert_frame_equal(native, expected, check_exact=True)


def test_overridden_members_inside_a_deep_chain_are_asked(codes):
    class Tagged(BinaryCombinedFactor):
        def __repr__(self):
            return "tagged"

    class Halved(UnaryCombinedFactor):
        @property
        def expr(self):
            return (np.multiply, (super().expr, 0.5))

    f = CLOSE
    for i in range(N):
        if i == N // 2:
            f = Halved(np.negative, Tagged(np.add, f, 1))
        else:
            f = f + 1
    half = N // 2
    assert repr(f) == "add(" * (half - 1) + "negative(tagged)" + ", 1)" * (half - 1)
    v = execute_factor(CLOSE, codes, START, END).to_numpy()
    for _ in range(half + 1):
        v = v + 1.0
    v = -v * 0.5
    for _ in range(half - 1):
        v = v + 1.0
    for native in (True, False):
        got = evaluate(f, codes, native)
        np.testing.assert_array_equal(got.to_numpy(), v)


def test_hundred_thousand_nodes_on_a_small_thread_stack():
    # Every walk (construction, text, protocol, plan, both evaluation paths) on a
    # thread whose stack a recursion through the chain would overflow.
    script = textwrap.dedent("""
        import threading
        import numpy as np
        import ostrel
        import tessivo.engine_v2.runcore as runcore
        from tessivo.engine_v2 import execute_factor
        from tessivo.leaf import Factor

        ostrel.init(n_stocks=2, seed=5, start_date="2021-06-01", today="2022-06-30")
        codes = list(ostrel.all_instruments("CS")["order_book_id"])
        out = []

        def run():
            close = Factor("close")
            f = close
            for _ in range(100_000):
                f = f - 1
            assert repr(f) == "subtract(" * 100_000 + "Factor('close')" + ", 1)" * 100_000
            assert f.shift == 0 and len(f.dependencies) == 1
            v = execute_factor(close, codes, "2022-06-01", "2022-06-30").to_numpy()
            for _ in range(100_000):
                v = v - 1.0
            for native in (True, False):
                runcore._NATIVE_PLANS = native
                got = execute_factor(f, codes, "2022-06-01", "2022-06-30").to_numpy()
                np.testing.assert_array_equal(got, v)
            del f
            out.append("ok")

        threading.stack_size(512 * 1024)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(out)
    """)
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, PYTHONPATH=child_pythonpath()))
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.strip() == "['ok']", p.stderr[-2000:]


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")
def test_factor_analysis_of_a_deep_chain(monkeypatch):
    from tessivo.notebook import exposure
    monkeypatch.setattr(exposure, "_evalfeed", None)
    ostrel.init(n_stocks=30, seed=2, start_date="2016-06-01", today="2017-12-29")
    deep = chain(lambda f, i: f + 1)
    got = exposure.factor_analysis(deep, 5, start_date="20170301", end_date="20170630")
    # Adding a constant moves no stock against another: the same test as of close + N.
    expected = exposure.factor_analysis(CLOSE + N, 5, start_date="20170301", end_date="20170630")
    assert got.ic.notna().sum() > 10
    pd.testing.assert_series_equal(got.ic, expected.ic, check_exact=False, rtol=1e-10)
    pd.testing.assert_series_equal(got.ic_decay, expected.ic_decay, check_exact=False, rtol=1e-10)
    pd.testing.assert_frame_equal(got.quantile_factor_returns, expected.quantile_factor_returns,
                                  check_exact=False, rtol=1e-10)
    assert got.ic_summary == pytest.approx(expected.ic_summary, rel=1e-10)


def test_cross_sectional_nesting_is_bounded_before_any_request(codes, monkeypatch):
    # Ranking a ranking changes nothing: 500 nested ranks are one rank.
    f = CLOSE
    for _ in range(500):
        f = RANK(f)
    pd.testing.assert_frame_equal(execute_factor(f, codes, START, END), execute_factor(RANK(CLOSE), codes, START, END))
    asked = []
    monkeypatch.setattr(ostrel, "get_price", lambda *a, **k: asked.append(a))
    for deeper in (RANK(f), FIX(f, codes[0])):
        with pytest.raises(InvalidArgument, match=r"nests cross-sectional and pinned nodes more than 500 levels deep"):
            execute_factor(deeper + 1, codes, START, END)
    assert asked == []
