import math
import warnings

import numpy as np
import pandas as pd
import pytest

import tessivo.func as F
from tessivo.exception import TessivoUserException
from tessivo.interface import (
    BinaryCombinedFactor,
    CombinedFactor,
    ConstantFactor,
    ShiftedFactor,
    UnaryCombinedFactor,
)
from tessivo.leaf import Factor
from tessivo.utils import FixShift

nan = float("nan")
CLOSE = Factor("close")
OPEN = Factor("open")


def shifted(n):
    return ShiftedFactor(CLOSE, n)


def evaluate(expr):
    """Independent evaluator of an evaluable form over fixed leaf series."""
    if isinstance(expr, tuple):
        func, args = expr
        return func(*[evaluate(a) for a in args])
    if expr is CLOSE:
        return LEAF_VALUES["close"]
    if expr is OPEN:
        return LEAF_VALUES["open"]
    return expr


LEAF_VALUES = {}


def run(factor, close, open_=None):
    LEAF_VALUES["close"] = np.asarray(close, dtype=float)
    LEAF_VALUES["open"] = np.asarray(open_ if open_ is not None else close, dtype=float)
    return evaluate(factor.expr)


# --- module ---------------------------------------------------------------------------------

def test_star_import_and_aliases():
    ns = {}
    exec("from tessivo.func import *", ns)
    names = set(ns) - {"__builtins__"}
    assert names == set(F.__all__)
    assert F.__all__ == [
        "AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY", "DELTA",
        "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA", "DYNAVG", "SMA_CN",
        "EMA_CN",
    ]
    assert F.DELAY is F.REF
    assert F.ABS is abs
    assert list(F.FILLNA_METHODS) == ["value", "forward", "MA"]
    assert F.FILLNA_METHODS["MA"] is F.fillna_mean
    from tessivo import _dynavg
    assert F.dynavg is _dynavg.dynavg and F.dynavg_array is _dynavg.dynavg_array


# --- plain-value paths -------------------------------------------------------------------------

def same(a, b):
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return a == b and type(a) is type(b)


@pytest.mark.parametrize(
    "func,args,expected",
    [
        (F.MIN, (1, 2), 1), (F.MIN, (2, 1), 1), (F.MIN, (2, 2.0), 2.0), (F.MAX, (1, 1.0), 1.0),
        (F.MIN, (nan, 1), nan), (F.MIN, (1, nan), nan), (F.MAX, (nan, 5), nan), (F.MAX, (5, nan), nan),
        (F.MAX, (3, 2), 3),
        (F.FMIN, (nan, 1), 1), (F.FMIN, (1, nan), 1), (F.FMAX, (nan, 5), 5), (F.FMIN, (nan, nan), nan),
        (F.FMAX, (2, 2.0), 2.0),
        (F.EQUAL, (1, 1.0), True), (F.EQUAL, (1, 2), False), (F.EQUAL, (nan, 1), nan),
        (F.EQUAL, (nan, nan), nan), (F.EQUAL, (1, nan), nan),
        (F.IF, (3 > 2, "a", "b"), "a"), (F.IF, (nan, "a", "b"), "a"), (F.IF, (0, "a", "b"), "b"),
        (F.IF, (None, "a", "b"), "b"), (F.IF, (True, 1, 2), 1),
        (F.ABS, (-2,), 2), (F.REF, (5, 0), 5), (F.DELTA, (5, 0), 0),
    ],
)
def test_plain_value_paths(func, args, expected):
    assert same(func(*args), expected)


def test_plain_value_path_errors():
    with pytest.raises(TypeError):
        F.MIN(1, None)
    with pytest.raises(ValueError):
        F.IF(np.array([1, 2]), 1, 2)
    # IF with a factor branch but a plain condition returns the branch itself.
    assert F.IF(1, CLOSE, 2) is CLOSE


# --- factories and nodes -------------------------------------------------------------------------

@pytest.mark.parametrize("factory", [F.AS_FLOAT, F.SIGN, F.LOG, F.EXP])
@pytest.mark.parametrize("operand", [2, 2.0, None, np.array([1.0])])
def test_unary_factories_need_a_factor(factory, operand):
    with pytest.raises(AssertionError, match="factor expected"):
        factory(operand)


def test_unary_and_binary_nodes():
    node = F.SIGN(CLOSE)
    assert isinstance(node, UnaryCombinedFactor)
    assert repr(node) == "sign(Factor('close'))"
    assert repr(F.AS_FLOAT(CLOSE)) == "as_float(Factor('close'))"
    assert repr(F.MIN(CLOSE, 0)) == "minimum(Factor('close'), 0)"
    assert repr(F.EQUAL(CLOSE, 1)) == "equal(Factor('close'), 1)"
    m = F.MIN(shifted(4), OPEN)
    assert isinstance(m, BinaryCombinedFactor) and m.shift == 4
    out = run(m, np.arange(10.0), np.arange(10.0) + 0.5)
    np.testing.assert_array_equal(out, np.minimum(np.arange(4.0, 10.0), np.arange(10.0)[4:] + 0.5))
    with pytest.raises(ValueError, match="invalid constant value a"):
        F.MIN(CLOSE, "a")
    with pytest.raises(AssertionError, match="factor expected"):
        F.SIGNEDPOWER(2, CLOSE)
    node = F.IF(CLOSE > shifted(3), 1, 0)
    assert isinstance(node, CombinedFactor) and node.shift == 3
    a = F.EQUAL(CLOSE, OPEN)
    b = F.EQUAL(CLOSE, OPEN)
    assert (a == b) is False and hash(a) != hash(b)


def test_element_wise_evaluation_table():
    x = np.array([-3.0, 0.0, 2.0, nan, 1000.0, -1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        np.testing.assert_array_equal(run(F.SIGN(CLOSE), x), [-1, 0, 1, nan, 1, -1])
        np.testing.assert_array_equal(run(F.LOG(CLOSE), [0.0, -1.0, np.inf]), [-np.inf, nan, np.inf])
        np.testing.assert_array_equal(run(F.EXP(CLOSE), [1000.0, -np.inf, nan]), [np.inf, 0.0, nan])
        np.testing.assert_array_equal(run(F.SIGNEDPOWER(CLOSE, 2), [-3.0, 0.0, 2.0]), [-9.0, 0.0, 4.0])
        assert run(F.SIGNEDPOWER(CLOSE, 0.5), [-4.0])[0] == -2.0
    assert repr(F.SIGNEDPOWER(CLOSE, 2)) == "multiply(sign(Factor('close')), power(absolute(Factor('close')), 2))"
    eq = run(F.EQUAL(CLOSE, 1), [1.0, nan, 2.0])
    assert eq.dtype == bool and eq.tolist() == [True, False, False]
    c, o = [1.0, nan, 3.0, 1.0], [2.0, 2.0, nan, 0.0]
    np.testing.assert_array_equal(run(F.IF(CLOSE > OPEN, 1, 0), c, o), [0.0, 0.0, 0.0, 1.0])
    np.testing.assert_array_equal(run(F.FMIN(CLOSE, OPEN), c, o), [1.0, 2.0, 3.0, 0.0])
    np.testing.assert_array_equal(run(F.MAX(CLOSE, OPEN), c, o), [2.0, nan, nan, 1.0])
    b = run(F.AS_FLOAT(CLOSE > OPEN), c, o)
    assert b.dtype == np.float64 and b.tolist() == [0.0, 0.0, 0.0, 1.0]


def test_as_float_kernel():
    x = np.array([1.0, 2.0])
    assert F.as_float(x) is x
    for arr in [np.array([True, False]), np.array([1, 2]), np.array([1.5, 2.5], dtype=np.float32)]:
        out = F.as_float(arr)
        assert out.dtype == np.float64
        np.testing.assert_array_equal(out, arr.astype(float))
    with pytest.raises(AttributeError):
        F.as_float(2.0)


# --- reference operators --------------------------------------------------------------------------

def test_ref_nodes():
    assert F.REF(CLOSE, 0) is CLOSE
    r = F.REF(CLOSE, 1)
    assert isinstance(r, F.RefFactor)
    assert repr(r) == "REF(Factor('close'), 1)" and repr(F.DELAY(CLOSE, 2)) == "REF(Factor('close'), 2)"
    assert r.shift == 1 and r.dependencies == [CLOSE]
    rr = F.REF(F.REF(shifted(2), 2), 3)
    assert rr.shift == 7
    assert rr.expr[0] is F.RefFactor._ref and rr.expr[1][1] == 3 and rr.expr[1][0][1][1] == 2
    assert (r == F.REF(CLOSE, 1)) is False
    for bad in (-1, 1.0, 2.5, np.int64(1)):
        with pytest.raises(AssertionError):
            F.REF(CLOSE, bad)
    with pytest.raises(TypeError):
        F.REF(CLOSE, "1")
    with pytest.raises(AssertionError):
        F.REF(3, 1)


def test_ref_kernel_is_a_view():
    x = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    out = F.RefFactor._ref(x, 2)
    np.testing.assert_array_equal(out, [1.0, 2.0, 3.0])
    assert np.shares_memory(out, x)
    assert len(F.RefFactor._ref(x[:2], 2)) == 0
    np.testing.assert_array_equal(F.RefFactor._ref(x[:3], 2), [1.0])


def test_reference_evaluations():
    s = [10.0, 11.0, 12.0, 13.0, 14.0]
    np.testing.assert_array_equal(run(F.REF(CLOSE, 2), s), [10.0, 11.0, 12.0])
    np.testing.assert_array_equal(run(F.DELTA(CLOSE, 2), s), [2.0, 2.0, 2.0])
    np.testing.assert_allclose(run(F.PCT_CHANGE(CLOSE, 1), s), np.array(s[1:]) / np.array(s[:-1]) - 1, rtol=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        np.testing.assert_array_equal(run(F.PCT_CHANGE(CLOSE, 1), [10.0, 11.0, 0.0, 5.0]), [11 / 10 - 1, -1.0, np.inf])
        assert np.isnan(run(F.PCT_CHANGE(CLOSE, 1), [0.0, 0.0])).all()
        np.testing.assert_array_equal(run(F.DELTA(CLOSE, 0), [1.0, nan, np.inf]), [0.0, nan, nan])
    assert repr(F.DELTA(CLOSE, 1)) == "subtract(Factor('close'), REF(Factor('close'), 1))"
    assert F.PCT_CHANGE(CLOSE, 3).shift == 3


# --- crossing ------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "s1,s2,expected",
    [
        ([1, 2, 3, 1, 4], 2.0, [False, True, False, True]),
        ([1, 2, 3, 1, 4], [2, 2, 2, 2, 2], [False, True, False, True]),
        ([2, 3], [2, 2], [True]),
        ([1, 2], [2, 2], [False]),
        (2.0, [3, 1], [True]),
        ([1, nan, 3], 2.0, [False, False]),
        ([5], 2.0, []),
        ([], 2.0, []),
    ],
)
def test_cross_kernel(s1, s2, expected):
    a = np.array(s1, dtype=float) if isinstance(s1, list) else s1
    b = np.array(s2, dtype=float) if isinstance(s2, list) else s2
    out = F.cross(a, b)
    assert out.dtype == bool and out.tolist() == expected


def test_cross_kernel_mixed_dtypes_and_errors():
    rng = np.random.default_rng(3)
    a, b = rng.integers(0, 3, 50), rng.random(50) * 3
    flags = rng.random(50) > 0.5
    for x, y in [(a, b), (flags, b), (a, a[::-1].copy()), (flags, flags[::-1].copy()), (b[::2], 1), (a, True)]:
        xs = x if isinstance(x, np.ndarray) else np.repeat(x, len(y))
        ys = y if isinstance(y, np.ndarray) else np.repeat(y, len(x))
        np.testing.assert_array_equal(F.cross(x, y), (xs[1:] > ys[1:]) & (xs[:-1] <= ys[:-1]))
    with pytest.raises(ValueError):
        F.cross(np.arange(5.0), np.arange(3.0))
    with pytest.raises(TypeError):
        F.cross(1.0, 2.0)


def test_cross_factory():
    node = F.CROSS(CLOSE, 50)
    assert isinstance(node, FixShift) and node.shift == 1 and node.dependencies == [CLOSE]
    assert node.expr[0] is F.cross
    assert F.CROSS(0, CLOSE).shift == 1
    assert F.CROSS(CLOSE, shifted(3)).shift == 4
    with pytest.raises(TessivoUserException) as info:
        F.CROSS(1, 2)
    assert str(info.value) == "CROSS: at least one factor expected, got two number: 1 2"
    with pytest.raises(ValueError, match="invalid constant value"):
        F.CROSS(CLOSE, "x")
    out = run(F.CROSS(CLOSE, OPEN), [1.0, 3.0, 2.0, 4.0], [2.0, 2.0, 2.0, 2.0])
    assert out.tolist() == [True, False, True]


# --- fills -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kernel,s,n,expected",
    [
        (F.fillna_value, [1, nan, 3], 0, [1, 0, 3]),
        (F.fillna_value, [1, nan, np.inf], -1.5, [1, -1.5, np.inf]),
        (F.fillna_forward, [1, nan, nan, nan, 5, nan], 2, [1, 1, 1, nan, 5, 5]),
        (F.fillna_forward, [nan, nan, 2, nan], 1, [nan, nan, 2, 2]),
        (F.fillna_mean, [1, 2, nan, 4, nan], 3, [1, 2, 1.5, 4, 4]),
        (F.fillna_mean, [nan, 2, 3, nan], 3, [nan, 2, 3, 2.5]),
        (F.fillna_mean, [1, nan, nan], 1, [1, nan, nan]),
    ],
)
def test_fill_kernels(kernel, s, n, expected):
    x = np.array(s, dtype=float)
    before = x.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = kernel(x, n)
    assert out is not x and out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize(
    "kernel,s,n",
    [
        (F.fillna_forward, [1.0, 2.0, np.inf], 2),
        (F.fillna_mean, [1.0, 2.0, 3.0], 2),
        (F.fillna_mean, [nan, 2.0, 3.0], 4),  # window longer than the series
        (F.fillna_mean, [nan, nan, 3.0], 3),  # NaN only before the first full window
    ],
)
def test_fill_kernels_return_the_same_object(kernel, s, n):
    x = np.array(s)
    assert kernel(x, n) is x


def filled_with_window_nanmeans(x, n):
    """x with each NaN from position n - 1 on replaced by numpy's nanmean of the n values up to it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        means = np.nanmean(np.lib.stride_tricks.sliding_window_view(x, n), axis=1)
    out = x.copy()
    tail = out[n - 1:]
    mask = np.isnan(x[n - 1:])
    tail[mask] = means[mask]
    return out


def forward_filled(x, n):
    """x with each NaN at most n positions after its latest value given that value."""
    out = x.copy()
    last = None
    for i, v in enumerate(x):
        if not np.isnan(v):
            last = i
        elif last is not None and i - last <= n:
            out[i] = x[last]
    return out


def test_fill_kernels_against_numpy_reference():
    rng = np.random.default_rng(7)
    x = rng.normal(size=400) * 10.0 ** rng.integers(-3, 4, 400)
    x[rng.random(400) < 0.3] = nan
    x[:5] = nan
    for n in [1, 2, 3, 7, 8, 9, 40, 150, 400]:
        exp = filled_with_window_nanmeans(x, n)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            np.testing.assert_array_equal(F.fillna_mean(x, n), exp)
        np.testing.assert_array_equal(F.fillna_forward(x, n), forward_filled(x, n))
    # strided input
    np.testing.assert_array_equal(F.fillna_value(x[::3], 0.0), np.where(np.isnan(x[::3]), 0.0, x[::3]))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])    # the native kernel and numpy's own road
def test_fillna_mean_is_silent_for_windows_without_values(dtype):
    x = np.array([1.0, nan, nan, nan], dtype=dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")                  # NaN is the fill wanted: no warning
        out = F.fillna_mean(x, 2)
    np.testing.assert_array_equal(np.asarray(out, dtype=float), [1.0, 1.0, nan, nan])


@pytest.mark.parametrize("dtype, window, layout", [
    (np.float32, 3, "runs"), (np.float32, 130, "runs"), (np.float16, 9, "runs"), (">f8", 5, "runs"),
    (np.float64, np.int64(1), "runs"), (np.float64, np.int64(4), "runs"), (np.float64, np.int64(40), "runs"),
    (np.float32, 60, "dense"), (np.float64, np.int64(130), "dense"), (np.float32, 6, "dense"),
])
def test_numpy_road_fills_each_nan_with_its_window_nanmean(dtype, window, layout):
    # runs: runs of NaN one shorter than, as long as and one longer than the window,
    # each after a value, so the windows without values are exactly those inside a
    # long run; dense: 90% NaN, nearly every position filled (every window holding a
    # value at the longer windows)
    w = int(window)
    rng = np.random.default_rng(12)
    x = rng.normal(size=900).astype(dtype)
    x[rng.random(900) < (0.9 if layout == "dense" else 0.3)] = nan
    if layout == "runs":
        x[: w + 2] = nan
        for start, length in [(300, w - 1), (300 + 2 * w + 5, w), (300 + 4 * w + 10, w + 1)]:
            x[start - 1] = 0.5
            x[start:start + length] = nan
    expected = filled_with_window_nanmeans(x, w)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = F.fillna_mean(x, window)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def crossed(a, b):
    return (a[1:] > b[1:]) & (a[:-1] <= b[:-1])


# Each kernel over one stock's series, and what numpy gives for the same values: (call, oracle,
# what the result is): an array whatever the series came as; an array for a list and a Series
# for a Series (as_float takes a Series' own astype); or a slice of what it is given (the lag).
_X = np.random.default_rng(11).normal(size=40)
_X[np.random.default_rng(12).random(40) < 0.4] = nan      # 17 NaN, runs of up to four among them
_Y = np.random.default_rng(13).normal(size=40)
KERNEL_CALLS = {
    "fillna_value": (lambda s: F.fillna_value(s(_X), 0.5), lambda v: np.where(np.isnan(v(_X)), 0.5, v(_X)), "array"),
    "fillna_forward": (lambda s: F.fillna_forward(s(_X), 2), lambda v: forward_filled(v(_X), 2), "array"),
    "fillna_forward, nothing to fill": (lambda s: F.fillna_forward(s(_Y), 2), lambda v: v(_Y), "array"),
    "fillna_mean": (lambda s: F.fillna_mean(s(_X), 3), lambda v: filled_with_window_nanmeans(v(_X), 3), "array"),
    # numpy's road (a list gives its values as float64, a Series keeps float32)
    "fillna_mean, float32": (lambda s: F.fillna_mean(s(_X.astype(np.float32)), 4),
                             lambda v: filled_with_window_nanmeans(v(_X.astype(np.float32)), 4), "array"),
    "fillna_mean, nothing to fill": (lambda s: F.fillna_mean(s(_Y), 3), lambda v: v(_Y), "array"),
    "cross of two series": (lambda s: F.cross(s(_X), s(_Y)), lambda v: crossed(v(_X), v(_Y)), "array"),
    "cross of a series and a number": (lambda s: F.cross(s(_Y), 0.0), lambda v: crossed(v(_Y), np.zeros(40)),
                                       "array"),
    "cross of a number and a series": (lambda s: F.cross(0.0, s(_Y)), lambda v: crossed(np.zeros(40), v(_Y)),
                                       "array"),
    "cross of truth values": (lambda s: F.cross(s(_Y > 0), s(_Y < 0.5)), lambda v: crossed(v(_Y > 0), v(_Y < 0.5)),
                              "array"),
    "as_float of integers": (lambda s: F.as_float(s(np.arange(40) - 7)), lambda v: np.arange(40.0) - 7, "astype"),
    "as_float of floats": (lambda s: F.as_float(s(_X)), lambda v: v(_X), "astype"),
    "lag": (lambda s: F.RefFactor._ref(s(_X), 3), lambda v: v(_X)[:-3], "slice"),
}
SERIES_KINDS = {
    "ndarray": lambda a: a.copy(),
    "Series": pd.Series,
    # labels that are no positions: a kernel reading by label would pick other values
    "Series with labels": lambda a: pd.Series(a, index=np.arange(len(a))[::-1] * 3 + 100),
    "list": lambda a: a.tolist(),
}


@pytest.mark.parametrize("kind", SERIES_KINDS.values(), ids=SERIES_KINDS.keys())
@pytest.mark.parametrize("call,oracle,result", KERNEL_CALLS.values(), ids=KERNEL_CALLS.keys())
def test_kernels_read_a_series_or_a_list_as_the_array_of_its_values(call, oracle, result, kind):
    given = []

    def made(a):
        given.append((kind(a), a.copy()))
        return given[-1][0]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = call(made)
        as_array = call(lambda a: np.asarray(kind(a)))     # the same values as an array
    expected = oracle(lambda a: np.asarray(kind(a)))
    got = np.asarray(out)
    assert got.dtype == as_array.dtype == expected.dtype
    np.testing.assert_array_equal(got, as_array)
    np.testing.assert_array_equal(got, expected)
    series = given[0][0]
    if result == "array" or (result == "astype" and not isinstance(series, pd.Series)):
        assert type(out) is np.ndarray
    else:
        assert type(out) is type(series)
    for value, before in given:     # the caller's series is left as it was
        np.testing.assert_array_equal(np.asarray(value), before)

def test_ts_fillna_factory():
    node = F.TS_FILLNA(shifted(2), 3, "forward")
    assert isinstance(node, UnaryCombinedFactor) and node.shift == 2
    assert repr(F.TS_FILLNA(CLOSE, 3, "forward")) == "fillna_forward(Factor('close'))"
    assert node.expr[0] is F.fillna_forward and node.expr[1][1] == 3
    assert F.TS_FILLNA(CLOSE, 5.0).expr[0] is F.fillna_value
    F.TS_FILLNA(CLOSE, -1, "value")
    F.TS_FILLNA(CLOSE, True, "MA")
    for nv, method in [(5.0, "forward"), (0, "MA"), (-1, "forward"), (False, "MA"), (None, "MA")]:
        with pytest.raises(ValueError) as info:
            F.TS_FILLNA(CLOSE, nv, method)
        assert str(info.value) == f"TS_FILLNA: nv should be an int greater than 0, got {nv}"
    with pytest.raises(ValueError) as info:
        F.TS_FILLNA(CLOSE, 3, "mean")
    assert str(info.value) == "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got mean"
    with pytest.raises(ValueError, match="method should be one of"):
        F.TS_FILLNA(CLOSE, 0.5, "ma")  # method checked before nv
    with pytest.raises(TypeError):
        F.TS_FILLNA(CLOSE, 3, ["MA"])
    with pytest.raises(AssertionError, match="factor expected"):
        F.TS_FILLNA(3.0, 3, "MA")
    out = run(F.TS_FILLNA(CLOSE, 3, "MA"), [1, 2, nan, 4, nan])
    np.testing.assert_array_equal(out, [1, 2, 1.5, 4, 4])


# --- dynamic moving average -----------------------------------------------------------------------------

def test_dynavg_factories():
    node = F.DYNAVG(CLOSE, 0.5)
    assert node.shift == 0 and node.dependencies == [CLOSE]
    assert node.expr == (F.dynavg, (CLOSE, 0.5))
    assert F.DYNAVG(CLOSE, 1).expr[1][1] == 1.0 and type(F.DYNAVG(CLOSE, 1).expr[1][1]) is float
    assert F.DYNAVG(CLOSE, "0.25").expr[1][1] == 0.25
    assert F.SMA_CN(CLOSE, 3, 1).expr[1][1] == 1.0 * 1 / 3
    assert F.EMA_CN(CLOSE, 12).expr[1][1] == 2.0 / 13
    g = shifted(3)
    s = F.DYNAVG(CLOSE, g)
    assert s.shift == 3 and s.expr[0] is F.dynavg_array
    assert s.dependencies == [CLOSE, CLOSE]
    with pytest.raises(ValueError):
        F.DYNAVG(CLOSE, "abc")
    with pytest.raises(TypeError):
        F.DYNAVG(CLOSE, None)
    with pytest.raises(AssertionError):
        F.DYNAVG(3.0, 0.5)
    assert F.DYNAVG(CLOSE, 0.5) is not F.DYNAVG(CLOSE, 0.5)
    # lengths given as factors smooth by a factor per day
    assert F.SMA_CN(CLOSE, shifted(1) + 3, 1).expr[0] is F.dynavg_array
    assert F.EMA_CN(CLOSE, shifted(1)).expr[0] is F.dynavg_array
    assert F.SMA_CN(CLOSE, np.int16(4), np.uint8(4)).expr[1][1] == 1.0


@pytest.mark.parametrize("call,message", [
    (lambda: F.SMA_CN(CLOSE, 0, 1), "SMA_CN: N must be a positive integer, got 0"),
    (lambda: F.SMA_CN(CLOSE, 0, 0), "SMA_CN: N must be a positive integer, got 0"),
    (lambda: F.SMA_CN(CLOSE, 5, 0), "SMA_CN: M must be a positive integer, got 0"),
    (lambda: F.SMA_CN(CLOSE, 5, 6), "SMA_CN: M must be at most N (5), got 6"),
    (lambda: F.SMA_CN(CLOSE, 2.5, 1), "SMA_CN: N must be a positive integer, got 2.5"),
    (lambda: F.SMA_CN(CLOSE, 2 ** 64, 1),
     "SMA_CN: N must be a positive integer of at most 9223372036854775807, got 18446744073709551616"),
    (lambda: F.EMA_CN(CLOSE, -1), "EMA_CN: N must be a positive integer, got -1"),
    (lambda: F.EMA_CN(CLOSE, 0), "EMA_CN: N must be a positive integer, got 0"),
    (lambda: F.EMA_CN(CLOSE, True), "EMA_CN: N must be a positive integer, got True"),
    (lambda: F.EMA_CN(CLOSE, "3"), "EMA_CN: N must be a positive integer, got '3'"),
    (lambda: F.DYNAVG(CLOSE, 0), "DYNAVG: alpha must be a number in (0, 1], got 0"),
    (lambda: F.DYNAVG(CLOSE, 1.5), "DYNAVG: alpha must be a number in (0, 1], got 1.5"),
    (lambda: F.DYNAVG(CLOSE, "-0.5"), "DYNAVG: alpha must be a number in (0, 1], got '-0.5'"),
    (lambda: F.DYNAVG(CLOSE, float("nan")), "DYNAVG: alpha must be a number in (0, 1], got nan"),
])
def test_smoothing_parameters_are_checked_when_built(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call,error,message", [
    (lambda: F.REF(CLOSE, 2 ** 64), AssertionError,
     "REF: shift should be an int of at most 9223372036854775807, got 18446744073709551616"),
    (lambda: F.DELTA(CLOSE, 2 ** 63), AssertionError,
     "REF: shift should be an int of at most 9223372036854775807, got 9223372036854775808"),
    (lambda: F.TS_FILLNA(CLOSE, 2 ** 64, "forward"), ValueError,
     "TS_FILLNA: nv should be an int of at most 9223372036854775807, got 18446744073709551616"),
])
def test_counts_too_large_for_a_kernel_are_refused_when_built(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_dynavg_evaluations():
    np.testing.assert_allclose(run(F.EMA_CN(CLOSE, 2), [3.0, 6.0, 9.0]), [3.0, 5.0, 7.666666666666667], rtol=1e-15)
    x = [1.0, 4.0, 2.0, 8.0]
    np.testing.assert_array_equal(run(F.EMA_CN(CLOSE, 1), x), x)
    np.testing.assert_array_equal(run(F.SMA_CN(CLOSE, 5, 5), x), x)
    np.testing.assert_array_equal(run(F.DYNAVG(CLOSE, 1), x), x)
    # series form: both operands aligned to the larger shift
    c = np.arange(1.0, 9.0)
    a = np.linspace(0.1, 0.8, 8)
    out = run(F.DYNAVG(CLOSE, ShiftedFactor(OPEN, 2)), c, a)
    y = [c[2]]
    for i in range(3, 8):
        y.append(a[i] * c[i] + (1 - a[i]) * y[-1])
    np.testing.assert_allclose(out, y, rtol=1e-15)


def test_dynavg_converts_boolean_and_integer_operands():
    node = F.EMA_CN(CLOSE > OPEN, 2)
    assert repr(node).startswith("dynavg(as_float(greater(Factor('close'), Factor('open'))), ")
    out = run(node, [1.0, 3.0, 2.0], [2.0, 2.0, 2.0])
    np.testing.assert_allclose(out, [0.0, 2 / 3, 2 / 9], rtol=1e-15)
    s = F.DYNAVG(CLOSE, CLOSE > OPEN)
    out = run(s, [1.0, 3.0, 2.0], [2.0, 2.0, 2.0])
    np.testing.assert_array_equal(out, [1.0, 3.0, 3.0])
