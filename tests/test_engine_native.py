"""Native plans against the Python walk of the same trees."""
import operator
import random

import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.engine_v2.runcore as runcore
from tessivo.engine_v2.runcore import execute_factor
from tessivo.interface import ShiftedFactor, UnaryCombinedFactor
from tessivo.leaf import Factor

LEAVES = [Factor("close"), Factor("open"), Factor("high"), Factor("volume"), Factor("pe_ratio")]
BINARY = [operator.add, operator.sub, operator.mul, operator.truediv, operator.floordiv, operator.mod,
          operator.pow, operator.lt, operator.le, operator.gt, operator.ge, operator.ne,
          operator.and_, operator.or_, operator.xor]
UNARY = [operator.neg, abs, operator.invert]
CONSTANTS = [0, 1, 2, -1.5, 0.5, 3]


def random_tree(rng, depth):
    if depth == 0 or rng.random() < 0.2:
        leaf = rng.choice(LEAVES)
        return ShiftedFactor(leaf, rng.randint(1, 3)) if rng.random() < 0.15 else leaf
    r = rng.random()
    if r < 0.2:
        return rng.choice(UNARY)(random_tree(rng, depth - 1))
    left = random_tree(rng, depth - 1)
    right = random_tree(rng, depth - 1) if rng.random() < 0.7 else rng.choice(CONSTANTS)
    if rng.random() < 0.3 and not isinstance(right, (int, float)):
        left, right = right, left
    return rng.choice(BINARY)(left, right)


def evaluate(factor, codes, native):
    runcore._NATIVE_PLANS = native
    try:
        with np.errstate(all="ignore"):
            return execute_factor(factor, codes, "2022-01-04", "2022-06-30")
    except Exception as e:  # both paths must fail alike
        return e
    finally:
        runcore._NATIVE_PLANS = True


def native_dtypes_only(expr):
    """Whether numpy keeps every intermediate of the form in bool, int64 or float64
    (bool // bool, bool % bool and bool ** bool give int8, which stays in Python)."""
    def walk(e):
        if isinstance(e, tuple):
            func, args = e
            with np.errstate(all="ignore"):
                r = func(*[walk(a) for a in args])
            if np.asarray(r).dtype not in (np.bool_, np.int64, np.float64):
                raise TypeError
            return r
        return e if isinstance(e, (int, float)) else np.ones(2)
    try:
        walk(expr)
    except TypeError:
        return False
    return True


def uses_power(factor):
    return "power(" in repr(factor)


@pytest.fixture(scope="module")
def diff_market():
    m = ostrel.init(n_stocks=40, seed=11, start_date="2021-06-01", today="2022-06-30")
    yield list(ostrel.all_instruments("CS")["order_book_id"])


@pytest.mark.parametrize("seed", range(60))
def test_random_trees_native_equals_python(diff_market, seed):
    rng = random.Random(seed)
    factor = random_tree(rng, rng.randint(1, 4))
    native = evaluate(factor, diff_market, True)
    python = evaluate(factor, diff_market, False)
    # every tree that numpy accepts runs natively
    if not isinstance(python, Exception) and native_dtypes_only(factor.expr):
        assert runcore._native_plan(factor.expr) is not None, repr(factor)
    if isinstance(python, Exception):
        assert type(native) is type(python), (repr(factor), native, python)
        assert str(native) == str(python)
        return
    assert isinstance(native, pd.DataFrame), (repr(factor), native)
    assert native.index.equals(python.index) and list(native.columns) == list(python.columns)
    a, b = native.to_numpy(), python.to_numpy()
    if uses_power(factor):
        # numpy's pow may differ from the C library's in the last bit
        np.testing.assert_allclose(a, b, rtol=1e-13, atol=0, equal_nan=True)
    else:
        np.testing.assert_array_equal(a, b)


def test_trees_with_user_functions_take_the_python_path(diff_market):
    def clip_at_zero(x):
        return np.maximum(x, 0)

    calls = []

    def spy(x):
        calls.append(len(x))
        return clip_at_zero(x)

    factor = UnaryCombinedFactor(spy, Factor("close") - Factor("open"))
    assert runcore._native_plan(factor.expr) is None
    got = execute_factor(factor, diff_market[:5], "2022-01-04", "2022-01-31")
    assert len(calls) > 0
    plain = execute_factor(Factor("close") - Factor("open"), diff_market[:5], "2022-01-04", "2022-01-31")
    pd.testing.assert_frame_equal(got, plain.clip(lower=0))


@pytest.mark.parametrize("expr,error", [
    (lambda c, o: (c > o) - (o > c), TypeError),      # numpy refuses subtracting booleans
    (lambda c, o: -(c > o), TypeError),
])
def test_numpy_errors_are_raised_alike(diff_market, expr, error):
    factor = expr(Factor("close"), Factor("open"))
    for native in (True, False):
        assert isinstance(evaluate(factor, diff_market[:5], native), error)


def test_boolean_arithmetic_keeps_numpy_types(diff_market):
    c, o = Factor("close"), Factor("open")
    for factor in ((c > o) + (o > c), (c > o) * (c > 10), (c > o) / 2, (c > o) + 1):
        native = evaluate(factor, diff_market, True)
        python = evaluate(factor, diff_market, False)
        np.testing.assert_array_equal(native.to_numpy(), python.to_numpy())
