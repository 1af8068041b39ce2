import json
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.engine_v2 import execute_factor
from tessivo.exception import InvalidUserFactor
from tessivo.interface import AbstractUserDefinedLeafFactor, LeafFactor, UserDefinedLeafFactor
from tessivo.leaf import Factor
from tessivo.rolling import MA
from tessivo.slicewise import RANK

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
import threading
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


def evaluated_on_a_thread(factor, codes, start, end):
    # a leaf's own thread, which the leaf waits for
    box = []
    worker = threading.Thread(target=lambda: box.append(execute_factor(factor, codes, start, end)))
    worker.start()
    worker.join()
    return box[0]


def nested(depth, offset=0.0, innermost=None, on_threads=False):
    # a leaf whose function evaluates a leaf whose function evaluates ... `depth` leaves,
    # each evaluation on the leaf's own thread or on the thread that runs the leaf
    evaluate = evaluated_on_a_thread if on_threads else execute_factor
    def bottom(codes, start, end):
        if innermost is not None:
            raise innermost
        return base(codes, start, end) + offset
    leaf = UserDefinedLeafFactor("depth 1", bottom)
    for k in range(2, depth + 1):
        def above(codes, start, end, inner=leaf):
            return evaluate(inner, codes, start, end) + 1.0
        leaf = UserDefinedLeafFactor(f"depth {k}", above)
    return leaf


def side_by_side(leaves):
    tree = leaves[0]
    for leaf in leaves[1:]:
        tree = tree + leaf
    return tree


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


@pytest.mark.parametrize("depth,count", [(2, 4), (2, 6), (2, 16), (6, 1), (6, 4), (6, 6)])
def test_leaves_that_evaluate_on_threads_of_their_own_answer(depth, count):
    # each leaf waits for a thread of its own that evaluates the next leaf down: as many
    # such leaves as the pool has workers, and more, hold every worker at once
    out = run_child(f"""
got = execute_factor(side_by_side([nested({depth}, offset=10.0 * i, on_threads=True) for i in range({count})]),
                     CODES, START, END)
want = sum(expected(10.0 * i + {depth} - 1) for i in range({count}))
print(json.dumps(same(got, want)))
""", timeout=120)
    assert out is True


def test_after_ctrl_c_with_every_worker_held_the_next_evaluation_answers():
    # Six leaves that wait on a gate hold all four workers; Ctrl-C reaches the
    # evaluation while they wait. The next evaluations answer with the gate still shut,
    # and once it opens the pool serves leaves that evaluate on threads of their own.
    out = run_child("""
import signal

gate, entered = threading.Event(), threading.Semaphore(0)

def held(codes, start, end):
    entered.release()
    gate.wait()
    return base(codes, start, end)

def ctrl_c_once_the_workers_are_held():
    for _ in range(4):
        entered.acquire()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Thread(target=ctrl_c_once_the_workers_are_held, daemon=True).start()
first = outcome(side_by_side([UserDefinedLeafFactor(f"held {i}", held) for i in range(6)]))
shut = [same(execute_factor(side_by_side([nested(1, offset=float(i)) for i in range(k)]), CODES, START, END),
             sum(expected(float(i)) for i in range(k))) for k in (1, 6)]
gate.set()
opened = same(execute_factor(side_by_side([nested(3, offset=float(i), on_threads=True) for i in range(6)]),
                             CODES, START, END),
              sum(expected(float(i) + 2) for i in range(6)))
print(json.dumps([first, shut, opened]))
""", timeout=120)
    assert out == [["KeyboardInterrupt", ""], [True, True], True]


def _failing(error):
    def failing_leaf(codes, start, end):
        if error is None:
            return _good(codes, start, end)
        raise error
    return UserDefinedLeafFactor("failing", failing_leaf)


def _known_but_never_traded():
    # the first two stocks suspended over every day of the market
    codes = list(ostrel.init(n_stocks=12, seed=7, start_date="2021-01-01", today="2022-06-30")
                 .all_instruments("CS")["order_book_id"][:2])
    ostrel.init(n_stocks=12, seed=7, start_date="2021-01-01", today="2022-06-30",
                suspend={c: [("2021-01-01", "2022-06-30")] for c in codes})
    return codes


def _unknown():
    ostrel.init(n_stocks=12, seed=7, start_date="2021-01-01", today="2022-06-30")
    return ["999998.XSHE", "999999.XSHE"]


@pytest.mark.parametrize("codes_of", [_unknown, _known_but_never_traded], ids=["unknown codes", "never traded"])
@pytest.mark.parametrize("shape", [
    lambda leaf: leaf,
    lambda leaf: leaf * Factor("close"),
    lambda leaf: MA(leaf, 5),
    lambda leaf: RANK(leaf),
], ids=["leaf", "with a price", "with a look-back", "cross-sectional"])
@pytest.mark.parametrize("error", [None, ValueError("no data"), KeyboardInterrupt("stop"), SystemExit(3)],
                         ids=["no error", "ValueError", "KeyboardInterrupt", "SystemExit"])
def test_a_leaf_error_reaches_the_caller_when_no_stock_has_a_valid_day(codes_of, shape, error):
    codes = codes_of()
    factor = shape(_failing(error))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the unknown codes are named in a warning
        if error is not None:
            with pytest.raises(type(error)) as info:
                execute_factor(factor, codes, START, END)
            assert info.value is error
            return
        got = execute_factor(factor, codes, START, END)
    # no stock has a value on any day
    want = pd.DataFrame(np.nan, index=pd.to_datetime(ostrel.get_trading_dates(START, END)), columns=codes)
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False)


@pytest.mark.parametrize("codes_of", [_unknown, _known_but_never_traded], ids=["unknown codes", "never traded"])
def test_a_fetch_error_of_a_named_field_reaches_the_caller_when_no_stock_has_a_valid_day(codes_of):
    codes = codes_of()
    with pytest.raises(ValueError) as asked:
        ostrel.get_factor(codes, "no_such_field", START, END, expect_df=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as info:
            execute_factor(Factor("no_such_field") * Factor("close"), codes, START, END)
    assert str(info.value) == str(asked.value)
