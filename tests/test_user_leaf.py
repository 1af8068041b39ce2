import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.exception import InvalidUserFactor
from tessivo.interface import AbstractUserDefinedLeafFactor, LeafFactor, UserDefinedLeafFactor

from subprocess_env import child_pythonpath

START, END = "2022-03-01", "2022-03-31"


def _codes():
    return list(ostrel.all_instruments("CS")["order_book_id"][:3])


def _good(codes, start, end):
    dates = pd.to_datetime(ostrel.get_trading_dates(start, end))
    return pd.DataFrame(np.arange(len(dates) * len(codes), dtype=float).reshape(len(dates), -1),
                        index=dates, columns=codes)


def _make(result_of):
    def my_func(codes, start, end):
        return result_of(codes, start, end)
    return UserDefinedLeafFactor("my_leaf", my_func)


BAD_RESULTS = [
    ("none", lambda c, s, e: None,
     "function my_func's returned value expect a pandas.DataFrame object, but got <class 'NoneType'>."),
    ("series", lambda c, s, e: _good(c, s, e)[c[0]],
     "function my_func's returned value expect a pandas.DataFrame object, but got "
     "<class 'pandas.Series'>."),
    ("no rows", lambda c, s, e: _good(c, s, e).iloc[:0],
     "function my_func returned an unexpect empty DataFrame."),
    ("no columns", lambda c, s, e: _good(c, s, e).iloc[:, :0],
     "function my_func returned an unexpect empty DataFrame."),
    ("string dates", lambda c, s, e: _good(c, s, e).set_axis(
        _good(c, s, e).index.strftime("%Y%m%d"), axis=0),
     "function my_func's returned value index should be pandas.DatetimeIndex."),
    ("missing day", lambda c, s, e: _good(c, s, e).iloc[1:],
     f"function my_func's returned value index mismatch, expect trading dates from {START} to {END}."),
    ("repeated day", lambda c, s, e: _good(c, s, e).iloc[[0] + list(range(len(_good(c, s, e)) - 1))],
     f"function my_func's returned value index mismatch, expect trading dates from {START} to {END}."),
    ("descending", lambda c, s, e: _good(c, s, e).iloc[::-1],
     f"function my_func's returned value index mismatch, expect trading dates from {START} to {END}."),
    ("missing code", lambda c, s, e: _good(c, s, e)[c[:2]],
     "function my_func's returned value columns mismatch, expect order_book_ids as columns."),
    ("extra code", lambda c, s, e: _good(c + ["999999.XSHE"], s, e),
     "function my_func's returned value columns mismatch, expect order_book_ids as columns."),
    ("duplicate column", lambda c, s, e: pd.concat([_good(c, s, e), _good(c, s, e)[c[:1]]], axis=1),
     "function my_func's returned value columns mismatch, expect order_book_ids as columns."),
    ("text column", lambda c, s, e: _good(c, s, e).astype({c[0]: str}),
     "function my_func's returned value should hold numbers, got dtype str in column '{}'."),
    ("numbers as objects", lambda c, s, e: _good(c, s, e).astype({c[1]: object}),
     "function my_func's returned value should hold numbers, got dtype object in column '{}'."),
]


@pytest.mark.parametrize("name,result_of,message", BAD_RESULTS, ids=[r[0] for r in BAD_RESULTS])
def test_bad_results_are_refused(market, name, result_of, message):
    leaf = _make(result_of)
    with pytest.raises(InvalidUserFactor) as info:
        leaf.execute(_codes(), START, END)
    assert str(info.value) == message.format(_codes()[1 if name == "numbers as objects" else 0])


def test_good_result_passes_unchanged(market):
    codes = _codes()
    table = _good(codes, START, END)[codes[::-1]]
    leaf = _make(lambda c, s, e: table)
    assert leaf.execute(codes, START, END) is table
    # repeated codes are compared as sets
    assert leaf.execute(codes + codes[:1], START, END) is table


def test_errors_of_the_function_pass_through(market):
    def broken(codes, start, end):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        UserDefinedLeafFactor("x", broken).execute(_codes(), START, END)


def test_identity_hash_and_printing():
    def f(codes, start, end):
        pass

    a, b = UserDefinedLeafFactor("a", f), UserDefinedLeafFactor("b", f)
    assert hash(a) == hash(b) == id(f)
    assert not (a == b)
    assert len({a, b}) == 2
    assert repr(UserDefinedLeafFactor("turnover_rate_weekly", f)) == "UFactor(turnover_rate_weekly)"
    assert repr(UserDefinedLeafFactor(5, f)) == "UFactor(5)"
    assert a.name == "a" and a.expr is a and a.dependencies == [a] and a.shift == 0
    assert isinstance(a, AbstractUserDefinedLeafFactor) and isinstance(a, LeafFactor)
    with pytest.raises(AttributeError):
        UserDefinedLeafFactor("x", object())
    with pytest.raises(NotImplementedError):
        AbstractUserDefinedLeafFactor().execute([], START, END)


# Evaluations that must answer: each runs in a child interpreter with a timeout, so a
# hang fails its test instead of stopping the suite.
CHILD_PRELUDE = """
import json
import numpy as np
import pandas as pd
import ostrel
import tessivo
from tessivo.engine_v2 import execute_factor
from tessivo.interface import UserDefinedLeafFactor

ostrel.init(n_stocks=12, seed=7, start_date="2021-01-01", today="2022-06-30")
CODES = sorted(ostrel.all_instruments("CS")["order_book_id"])[:6]
START, END = "2022-03-01", "2022-03-31"


def base(codes, start, end):
    dates = pd.to_datetime(ostrel.get_trading_dates(start, end))
    return pd.DataFrame(np.arange(len(dates) * len(codes), dtype=float).reshape(len(dates), -1) % 7,
                        index=dates, columns=codes)


def expected(offset):
    # the leaf's values on each stock's traded days (positive volume), NaN elsewhere
    volume = ostrel.get_price(CODES, START, END, fields=["volume"], expect_df=True)["volume"]
    traded = volume.unstack("order_book_id").reindex(columns=CODES) > 0
    return (base(CODES, START, END) + offset).where(traded.to_numpy())


def nested(depth, offset=0.0, innermost=None):
    # a leaf whose function evaluates a leaf whose function evaluates ... `depth` leaves
    def bottom(codes, start, end):
        if innermost is not None:
            raise innermost
        return base(codes, start, end) + offset
    leaf = UserDefinedLeafFactor("depth 1", bottom)
    for k in range(2, depth + 1):
        def above(codes, start, end, inner=leaf):
            return execute_factor(inner, codes, start, end) + 1.0
        leaf = UserDefinedLeafFactor(f"depth {k}", above)
    return leaf


def same(got, want):
    return bool(got.index.equals(want.index) and list(got.columns) == list(want.columns)
                and np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True))


def outcome(factor):
    try:
        execute_factor(factor, CODES, START, END)
        return "no error"
    except BaseException as e:  # noqa: BLE001  reported to the test
        return [type(e).__name__, str(e)]
"""


def run_child(body, timeout=300):
    full = dict(os.environ, PYTHONPATH=child_pythonpath())
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)], env=full,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {timeout} s", pytrace=False)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("depth,side_by_side", [(2, 1), (4, 1), (5, 1), (8, 1), (8, 6)])
def test_leaves_that_evaluate_leaves_answer_at_any_depth(depth, side_by_side):
    # side by side: more nested chains than the pool has workers, every worker in one of them
    out = run_child(f"""
chains = [nested({depth}, offset=10.0 * i) for i in range({side_by_side})]
tree = chains[0]
for c in chains[1:]:
    tree = tree + c
got = execute_factor(tree, CODES, START, END)
want = sum(expected(10.0 * i + {depth} - 1) for i in range({side_by_side}))
print(json.dumps(same(got, want)))
""")
    assert out is True


@pytest.mark.parametrize("error", ["ValueError('deep')", "SystemExit(3)", "KeyboardInterrupt('deep')",
                                   "GeneratorExit('deep')"])
@pytest.mark.parametrize("depth", [1, 8])
def test_a_leaf_error_of_any_kind_reaches_the_caller_and_the_next_evaluation_answers(error, depth):
    # at depth 1 the leaf runs on a pool worker, deeper ones run inside a leaf's own evaluation
    out = run_child(f"""
failing = nested({depth}, innermost={error}) * tessivo.Factor("close")
first, again = outcome(failing), outcome(failing)
# then as many leaves as the pool has workers and more, each of them evaluated
fine = [nested(1, offset=float(i)) for i in range(6)]
tree = fine[0]
for leaf in fine[1:]:
    tree = tree + leaf
print(json.dumps([first, again,
                  same(execute_factor(tree, CODES, START, END), sum(expected(float(i)) for i in range(6)))]))
""")
    kind = error.split("(")[0]
    message = {"SystemExit": "3"}.get(kind, "deep")
    assert out == [[kind, message], [kind, message], True]
