"""tessivo.rolling: node classes, factories, aliases, worked values and kernel rules."""
import warnings

import numpy as np
import pytest

import tessivo.rolling as R
from tessivo.exception import TessivoUserException
from tessivo.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from tessivo.leaf import Factor

CLOSE, OPEN = Factor("close"), Factor("open")

ALL = ["COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE",
       "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA",
       "WMA", "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX",
       "HHV", "LLV"]

ONE_INPUT = {  # factory -> kernel name
    "COUNT": "count", "TS_RANK": "ts_rank", "PRODUCT": "product", "TS_ZSCORE": "zscore",
    "TS_SKEW": "skew", "TS_KURT": "kurt", "AVEDEV": "avedev", "TS_ARGMAX": "ts_argmax",
    "TS_ARGMIN": "ts_argmin", "MA": "ma", "EMA": "ema", "WMA": "wma", "STD": "std", "VAR": "var",
    "SLOPE": "slope", "SUM": "sum", "TS_MIN": "ts_min", "TS_MAX": "ts_max",
}


def arr(*v):
    return np.array(v, dtype=float)


# --- module layout -------------------------------------------------------------------

def test_all_order_star_import_and_aliases():
    assert R.__all__ == ALL
    ns = {}
    exec("from tessivo.rolling import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    assert "RollingWindowFactor" not in ns and "ma" not in ns
    for alias, target in [("COV", "COVARIANCE"), ("CORR", "CORRELATION"), ("SMA", "MA"),
                          ("DECAY_LINEAR", "WMA"), ("STDDEV", "STD"), ("HHV", "TS_MAX"), ("LLV", "TS_MIN")]:
        assert getattr(R, alias) is getattr(R, target)
    assert R.CORR.__name__ == "CORRELATION"
    assert R.rolling_window is __import__("tessivo.utils", fromlist=["x"]).rolling_window
    assert "简单移动平均" in R.MA.__doc__ and "tessivo.rolling.RollingWindowFactor" in R.MA.__doc__
    assert "tessivo.interface.BinaryCombinedFactor" in R.EVERY.__doc__
    assert "TS_ARGMIN: vice versa" in R.TS_ARGMAX.__doc__


# --- RollingWindowFactor ---------------------------------------------------------------

def test_rolling_node_protocol_and_text():
    inner = R.MA(CLOSE, 5)
    outer = R.MA(inner, 10)
    assert isinstance(outer, R.RollingWindowFactor) and isinstance(outer, AbstractFactor)
    assert outer.shift == 13 and inner.shift == 4
    assert repr(outer) == "ma(ma(Factor('close'), 5), 10)"
    assert outer.expr == (R.ma, ((R.ma, (CLOSE, 5)), 10))
    assert outer.dependencies == [CLOSE]
    assert R.MA(CLOSE, 1).shift == 0
    assert R.RollingWindowFactor(func=R.sum, window=3, factor=CLOSE + OPEN).dependencies == [CLOSE, OPEN]
    assert R.SUM(CLOSE + CLOSE, 2).dependencies == [CLOSE, CLOSE]
    assert repr(R.SUM(CLOSE, 3)) == "sum(Factor('close'), 3)"
    assert repr(R.HHV(CLOSE, 3)) == "ts_max(Factor('close'), 3)"


def test_rolling_node_identity_truth_and_operators():
    a, b = R.MA(CLOSE, 5), R.SMA(CLOSE, 5)
    assert a is not b and repr(a) == repr(b)
    assert (a == b) is False and hash(a) != hash(b)
    assert isinstance(a != b, BinaryCombinedFactor)
    with pytest.raises(TessivoUserException, match="please use IF instead"):
        bool(a)
    assert (a + 1).shift == 4


@pytest.mark.parametrize("operand", [5, np.arange(3.0), None])
def test_rolling_node_refuses_non_factor(operand):
    with pytest.raises(AssertionError):
        R.RollingWindowFactor(R.ma, 3, operand)
    with pytest.raises(AssertionError):
        R.MA(operand, 10)


def test_user_kernel_node_is_not_validated():
    node = R.RollingWindowFactor(len, "w", CLOSE)
    with pytest.raises(TypeError):
        node.shift


# --- CombinedRollingWindowFactor --------------------------------------------------------

def test_combined_node_aligns_operands():
    node = R.CombinedRollingWindowFactor(R.correlation, 10, R.MA(CLOSE, 5), OPEN)
    assert node.shift == 13
    assert repr(node) == "correlation(ma(Factor('close'), 5), shift(Factor('open'), 4))"
    assert repr(R.CombinedRollingWindowFactor(R.correlation, 3, R.MA(CLOSE, 5), OPEN)) == repr(node)
    first, second = node._factors
    assert isinstance(second, ShiftedFactor) and second._n == 4 and second._factor is OPEN
    assert node.expr == (R.correlation, (10, first.expr, (ShiftedFactor._shift, (OPEN, 4))))
    assert node.dependencies == [CLOSE, OPEN]


def test_combined_node_equal_shifts_single_operand_and_duplicates():
    a, b = R.MA(CLOSE, 3), R.MA(OPEN, 3)
    node = R.CombinedRollingWindowFactor(R.covariance, 1, a, b)
    assert node._factors == [a, b] and node.shift == 2
    single = R.CombinedRollingWindowFactor(R.ma, 4, CLOSE)
    assert single.expr == (R.ma, (4, CLOSE)) and single.shift == 3
    three = R.CombinedRollingWindowFactor(R.ma, 2, CLOSE, R.MA(OPEN, 3), R.MA(CLOSE, 3))
    assert [type(f).__name__ for f in three._factors] == ["ShiftedFactor", "RollingWindowFactor", "RollingWindowFactor"]
    dup = R.CombinedRollingWindowFactor(R.ma, 2, CLOSE + OPEN, OPEN)
    assert dup.dependencies == [CLOSE, OPEN, OPEN]


def test_combined_node_failures():
    with pytest.raises(ValueError, match="empty"):
        R.CombinedRollingWindowFactor(R.ma, 2)
    with pytest.raises(AssertionError):
        R.CombinedRollingWindowFactor(R.ma, 2, CLOSE, 1.0)
    with pytest.raises(TypeError):
        R.CombinedRollingWindowFactor(R.ma)


# --- factories -------------------------------------------------------------------------

@pytest.mark.parametrize("factory,kernel", sorted(ONE_INPUT.items()))
def test_one_input_factories_build_nodes_of_their_kernel(factory, kernel):
    node = getattr(R, factory)(CLOSE, 7)
    assert type(node) is R.RollingWindowFactor
    assert node._func is getattr(R, kernel) and node._window == 7 and node._factor is CLOSE
    assert repr(node) == f"{kernel}(Factor('close'), 7)"
    assert node.shift == 6


def test_two_input_factories_and_argument_names():
    cov = R.COV(a=CLOSE, b=OPEN, window=5)
    assert cov.expr == (R.covariance, (5, CLOSE, OPEN))
    reg = R.TS_REGRESSION(Y=CLOSE, X=R.MA(OPEN, 2), window=5)
    assert reg.expr[0] is R.regression
    assert repr(reg) == "regression(ma(Factor('open'), 2), shift(Factor('close'), 1))"
    assert R.TS_ARGMAX(CLOSE, n=3).shift == 2
    with pytest.raises(TypeError):
        R.TS_ARGMAX(CLOSE, window=3)
    with pytest.raises(TypeError):
        R.MA(CLOSE)
    with pytest.raises(TypeError):
        R.ma(arr(1, 2), n=1, x=arr(1))


def test_every_is_equality_of_count_with_window():
    node = R.EVERY(CLOSE, 5)
    count = R.COUNT(CLOSE, 5)
    assert type(node) is BinaryCombinedFactor
    assert repr(node) == "equal(count(Factor('close'), 5), 5)"
    assert node.shift == count.shift == 4 and node.dependencies == count.dependencies
    func, (inner, constant) = node.expr
    assert func is np.equal and inner == (R.count, (CLOSE, 5)) and constant == 5.0
    assert type(constant) is float


@pytest.mark.parametrize("factory", ["MA", "COUNT", "EVERY", "TS_ARGMIN", "CORRELATION", "TS_REGRESSION"])
@pytest.mark.parametrize("window", [0, -3, 2.0, 2.5, True, "5", None])
def test_factories_reject_windows_that_are_not_positive_integers(factory, window):
    f = getattr(R, factory)
    args = (CLOSE, OPEN, window) if factory in ("CORRELATION", "TS_REGRESSION") else (CLOSE, window)
    with pytest.raises(ValueError, match=f"^{factory}: window must be a positive integer, got "):
        f(*args)


@pytest.mark.parametrize("factory", ["MA", "COUNT", "EVERY", "TS_ARGMIN", "CORRELATION", "TS_REGRESSION"])
def test_factories_reject_windows_no_kernel_can_take(factory):
    f = getattr(R, factory)
    for window in (2 ** 63, 2 ** 64, np.uint64(2 ** 63)):
        args = (CLOSE, OPEN, window) if factory in ("CORRELATION", "TS_REGRESSION") else (CLOSE, window)
        with pytest.raises(ValueError) as info:
            f(*args)
        assert str(info.value).startswith(f"{factory}: window must be a positive integer of at most "
                                          f"9223372036854775807, got ")
        assert str(int(window)) in str(info.value)
    f(*((CLOSE, OPEN, 2 ** 63 - 1) if factory in ("CORRELATION", "TS_REGRESSION") else (CLOSE, 2 ** 63 - 1)))


NUMPY_INTS = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


@pytest.mark.parametrize("kind", NUMPY_INTS)
def test_numpy_integer_windows_and_lags_count_as_python_ints(kind):
    """Windows and lags of any numpy integer type give the shift of the Python int (they
    never wrap) and compile to the native plan."""
    import tessivo.engine_v2.runcore as runcore
    from tessivo.func import EMA_CN, SMA_CN, RefFactor
    from tessivo.indicators import KDJ
    from tessivo.utils import FixShift

    builders = [
        lambda n: R.MA(R.MA(CLOSE, n(100)), n(100)),                 # shift 198: int8 wrapped to -58
        lambda n: R.TS_RANK(CLOSE, n(9)) - R.SUM(OPEN, n(3)),
        lambda n: R.EVERY(CLOSE > OPEN, n(4)),
        lambda n: R.CORRELATION(R.MA(CLOSE, n(5)), OPEN, n(7)),
        lambda n: R.RollingWindowFactor(R.ma, n(6), CLOSE),
        lambda n: ShiftedFactor(R.MA(CLOSE, n(3)), n(120)),
        lambda n: RefFactor(R.MA(CLOSE, n(100)), n(100)) + R.TS_MAX(CLOSE, n(2)),
        lambda n: SMA_CN(CLOSE, n(120), n(2)) + EMA_CN(OPEN, n(127)),
        lambda n: FixShift(RefFactor(CLOSE, n(100)), n(100)),
        lambda n: KDJ(n(100), n(100), n(3)).J,
    ]
    for build in builders:
        plain, numpy_ = build(int), build(kind)
        assert numpy_.shift == plain.shift and type(numpy_.shift) is int, repr(plain)
        assert numpy_.expr == plain.expr
        assert runcore._native_plan(numpy_.expr) is not None
    assert R.MA(R.MA(CLOSE, kind(100)), kind(100)).shift == 198


# --- worked values -------------------------------------------------------------------------

WORKED = [
    ("ma", arr(1, 2, 3, 4), 3, [2.0, 3.0]),
    ("sum", arr(1, 2, 3, 4), 3, [6.0, 9.0]),
    ("ema", arr(1, 2, 3, 4), 3, [2.125, 3.0]),
    ("wma", arr(1, 2, 3, 4), 3, [14 / 6, 20 / 6]),
    ("slope", arr(1, 2, 3, 4), 3, [1.0, 1.0]),
    ("slope", arr(1, 2, 4), 3, [1.5]),
    ("ts_min", arr(3, 1, 2, 5, 4), 3, [1.0, 1.0, 2.0]),
    ("ts_max", arr(3, 1, 2, 5, 4), 3, [3.0, 5.0, 5.0]),
    ("ts_argmin", arr(3, 1, 2, 5, 4), 3, [1.0, 0.0, 0.0]),
    ("ts_argmax", arr(3, 1, 2, 5, 4), 3, [0.0, 2.0, 1.0]),
    ("ts_rank", arr(3, 1, 2, 5, 4), 3, [1 / 3, 2 / 3, 1 / 3]),
    ("count", arr(1, 0, np.nan, 2, 3), 3, [2, 2, 3]),
    ("product", arr(1, 0, np.nan, 2, 3), 3, [np.nan] * 3),
    ("product", arr(1, 2, 3, 4), 2, [2.0, 6.0, 12.0]),
    ("std", arr(1, 2, 4), 3, [1.247219128924647]),
    ("var", arr(1, 2, 4), 3, [1.5555555555555554]),
    ("avedev", arr(1, 2, 4), 3, [1.1111111111111112]),
    ("skew", arr(1, 2, 4), 3, [0.9352195295828197]),
    ("zscore", arr(1, 2, 3, 4), 3, [1.224744871391589] * 2),
    ("kurt", arr(1, 2, 3, 4), 4, [-1.2]),
    ("ts_max", arr(1, np.nan, 3), 3, [np.nan]),
    ("ts_argmax", arr(1, np.nan, 3), 3, [1.0]),
    ("ts_argmin", arr(1, np.nan, 3), 3, [1.0]),
    ("ts_rank", arr(1, np.nan, 3), 3, [1 / 3]),
]


@pytest.mark.parametrize("name,x,w,expected", WORKED, ids=[f"{c[0]}-{i}" for i, c in enumerate(WORKED)])
def test_worked_values(name, x, w, expected):
    out = getattr(R, name)(x, w)
    np.testing.assert_allclose(out, expected, rtol=1e-13, atol=0)


def test_two_series_worked_values():
    a, b = arr(1, 2, 3), arr(2, 4, 7)
    np.testing.assert_allclose(R.covariance(3, a, b), [5 / 3], rtol=1e-14)
    np.testing.assert_allclose(R.covariance(3, b, a), [5 / 3], rtol=1e-14)
    np.testing.assert_allclose(R.correlation(3, a, b), [0.99339926779878], rtol=0, atol=1e-14)
    np.testing.assert_allclose(R.correlation(3, b, a), R.correlation(3, a, b), rtol=1e-15)
    assert R.regression(3, a, b)[0] == 2.5          # TS_REGRESSION(b, a, 3): b on a
    np.testing.assert_allclose(R.regression(3, b, a), [15 / 38], rtol=1e-14)


def test_every_evaluates_like_count_equal_window():
    x = arr(1, 0, np.nan, 2, 3)
    np.testing.assert_array_equal(np.equal(R.count(x, 3), 3.0), [False, False, True])
    np.testing.assert_array_equal(R.count(np.full(4, np.nan), 2), [2, 2, 2])


# --- window edge cases ----------------------------------------------------------------------

def test_window_one():
    x = arr(2, np.nan, -1, 0, 5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the kernels report nothing through warnings
        for name in ("ma", "sum", "wma", "ema", "ts_min", "ts_max"):
            np.testing.assert_array_equal(getattr(R, name)(x, 1), x)
        for name in ("ts_argmax", "ts_argmin", "ts_rank"):
            np.testing.assert_array_equal(getattr(R, name)(x, 1), np.zeros(5))
        for name in ("std", "var", "avedev"):
            np.testing.assert_array_equal(getattr(R, name)(x, 1), [0, np.nan, 0, 0, 0])
        for name in ("zscore", "skew", "slope"):
            assert np.isnan(getattr(R, name)(x, 1)).all()
        np.testing.assert_array_equal(R.kurt(x, 1), np.full(5, -3.0))
        np.testing.assert_array_equal(R.count(x, 1), [1, 1, 1, 0, 1])
        np.testing.assert_array_equal(R.product(x, 1), x)
        np.testing.assert_array_equal(R.covariance(1, x, x[::-1].copy()), [0, np.nan, 0, np.nan, 0])
        assert np.isnan(R.correlation(1, x, x)).all() and np.isnan(R.regression(1, x, x)).all()


@pytest.mark.parametrize("w,value", [(1, -3.0), (2, -2.0), (3, -1.5)])
@pytest.mark.parametrize("dtype", [float, bool])
def test_kurt_small_windows_are_float_constants(w, value, dtype):
    x = np.array([1, 0, 1, 1, 0, 1], dtype=dtype)
    out = R.kurt(x, w)
    assert out.dtype == np.float64 and len(out) == 6 - w + 1
    assert (out == value).all()


def test_short_windows():
    np.testing.assert_allclose(R.slope(arr(3, 7, 6), 2), [4.0, -1.0])
    np.testing.assert_allclose(R.wma(arr(3, 6), 2), [3 / 3 + 2 * 6 / 3])
    np.testing.assert_allclose(R.ema(arr(3, 6), 2), [3 * 2 / 9 + 6 * 2 / 3])
    assert abs(R.skew(arr(1, 5), 2)[0]) < 1e-15
    out = R.ma(arr(1, 2, 3), 3)
    assert out.shape == (1,)


def test_monotone_and_constant_series_order_statistics():
    up, down, flat = np.arange(10.0), np.arange(10.0)[::-1].copy(), np.full(10, 4.0)
    w = 4
    np.testing.assert_array_equal(R.ts_argmax(up, w), np.full(7, 3.0))
    np.testing.assert_array_equal(R.ts_argmin(up, w), np.zeros(7))
    np.testing.assert_array_equal(R.ts_rank(up, w), np.full(7, 0.75))
    np.testing.assert_array_equal(R.ts_argmax(down, w), np.zeros(7))
    np.testing.assert_array_equal(R.ts_argmin(down, w), np.full(7, 3.0))
    np.testing.assert_array_equal(R.ts_rank(down, w), np.zeros(7))
    np.testing.assert_array_equal(R.ts_argmax(flat, w), np.zeros(7))
    np.testing.assert_array_equal(R.ts_argmin(flat, w), np.zeros(7))
    # ties: the newest value takes the highest rank among its equals, for every window length
    for n in (4, 16, 17, 100):
        np.testing.assert_array_equal(R.ts_rank(np.full(n + 3, 4.0), n), np.full(4, (n - 1) / n))


# --- constant windows: exact zero dispersion -------------------------------------------------

@pytest.mark.parametrize("c", [5.0, 0.1, -7.3, 1e-300, 123456.789])
def test_constant_windows_have_exactly_zero_dispersion(c):
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.standard_normal(40) * 50, np.full(30, c), rng.standard_normal(10)])
    w = 6
    const = slice(40, 70 - w + 1)  # windows lying wholly inside the constant run
    for name in ("std", "var", "avedev"):
        assert (getattr(R, name)(x, w)[const] == 0.0).all(), name
    for name in ("zscore", "skew", "kurt"):
        assert np.isnan(getattr(R, name)(x, w)[const]).all(), name
    y = rng.standard_normal(len(x))
    assert (R.covariance(w, x, y)[const] == 0.0).all()
    assert (R.covariance(w, y, x)[const] == 0.0).all()
    assert np.isnan(R.correlation(w, x, y)[const]).all()
    assert np.isnan(R.regression(w, x, y)[const]).all()        # x constant: 0 / 0
    assert (R.regression(w, y, x)[const] == 0.0).all()          # y constant: slope 0
    # the windows next to the run are ordinary numbers again
    assert np.isfinite(R.zscore(x, w)[const.stop:]).all()


# --- NaN and infinity locality -------------------------------------------------------------

FLOAT_KERNELS = ["ma", "sum", "ema", "wma", "slope", "ts_min", "ts_max", "product", "std", "var",
                 "avedev", "zscore", "skew", "kurt"]


@pytest.mark.parametrize("name", FLOAT_KERNELS)
def test_nan_blanks_exactly_the_windows_that_hold_it(name):
    rng = np.random.default_rng(5)
    x = rng.uniform(1, 2, 60)
    p, w = 30, 7
    x[p] = np.nan
    out = getattr(R, name)(x, w)
    nan_at = np.flatnonzero(np.isnan(out))
    np.testing.assert_array_equal(nan_at, np.arange(p - w + 1, p + 1))


@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_nan_in_either_series_blanks_its_windows(name):
    rng = np.random.default_rng(6)
    a, b = rng.uniform(1, 2, 50), rng.uniform(1, 2, 50)
    a[10], b[30] = np.nan, np.nan
    out = getattr(R, name)(5, a, b)
    np.testing.assert_array_equal(np.flatnonzero(np.isnan(out)), np.r_[6:11, 26:31])


def test_order_statistics_never_yield_nan():
    x = arr(1, np.nan, 3, np.nan, np.nan, 2)
    for name in ("ts_argmax", "ts_argmin", "ts_rank"):
        assert not np.isnan(getattr(R, name)(x, 3)).any()
    np.testing.assert_array_equal(R.ts_argmax(x, 3), [1, 0, 1, 0])
    np.testing.assert_array_equal(R.ts_argmin(x, 3), [1, 0, 1, 0])
    np.testing.assert_array_equal(R.ts_rank(x, 3), [1 / 3, 2 / 3, 2 / 3, 0])


def test_infinities_follow_ieee_rules():
    x = arr(1, np.inf, 2, -np.inf, 3, 4, 5)
    np.testing.assert_array_equal(R.sum(x, 2), [np.inf, np.inf, -np.inf, -np.inf, 7, 9])
    np.testing.assert_array_equal(R.ma(x, 3)[:2], [np.inf, np.nan])
    assert np.isnan(R.slope(x, 3)[:3]).all() and np.isnan(R.std(x, 2)[:4]).all()
    np.testing.assert_array_equal(R.ts_max(x, 2), [np.inf, np.inf, 2, 3, 4, 5])
    np.testing.assert_array_equal(R.product(arr(0, np.inf, 2, 0, 3), 2), [np.nan, np.inf, 0, 0])
    # covariance follows the raw-moment formula over a window holding an infinity
    a, b = arr(np.inf, 0, 0), arr(1, -5, -5)
    with np.errstate(all="ignore"):
        expected = np.mean(a * b) - np.mean(a) * np.mean(b)
    np.testing.assert_array_equal(R.covariance(3, a, b), [expected])
    assert np.isnan(R.correlation(3, a, b)).all()


# --- dtypes -------------------------------------------------------------------------------

def test_dtype_rules():
    b = np.array([True, False, True, True, False])
    assert R.sum(b, 2).dtype == np.int64 and list(R.sum(b, 2)) == [1, 1, 2, 1]
    assert R.count(b, 2).dtype == np.int64 and list(R.count(b, 2)) == [1, 1, 2, 1]
    assert R.product(b, 2).dtype == np.int64 and list(R.product(b, 2)) == [0, 0, 1, 0]
    assert R.ts_min(b, 2).dtype == np.bool_ and list(R.ts_min(b, 2)) == [False, False, True, False]
    assert R.ts_max(b, 2).dtype == np.bool_ and list(R.ts_max(b, 2)) == [True, True, True, True]
    np.testing.assert_array_equal(R.ma(b, 2), [0.5, 0.5, 1.0, 0.5])
    np.testing.assert_array_equal(R.ts_argmax(b, 3), [0, 1, 0])
    np.testing.assert_array_equal(R.ts_argmin(b, 3), [1, 0, 2])
    np.testing.assert_array_equal(R.ts_rank(b, 2), [0, 0.5, 0.5, 0])
    np.testing.assert_allclose(R.std(b, 5), [np.std(b.astype(float))])
    np.testing.assert_allclose(R.correlation(5, b, b.astype(float)), [1.0])
    for name in ("ma", "ema", "wma", "slope", "ts_argmax", "ts_rank", "std", "zscore", "kurt"):
        assert getattr(R, name)(arr(1, 2, 3, 4, 5), 2).dtype == np.float64
    i = np.array([3, -1, 4, 1, 5], dtype=np.int64)
    assert R.sum(i, 2).dtype == np.int64 and list(R.sum(i, 2)) == [2, 3, 5, 6]
    assert R.ts_max(i, 3).dtype == np.int64 and list(R.ts_max(i, 3)) == [4, 4, 5]
    assert R.product(i, 2).dtype == np.int64 and list(R.product(i, 2)) == [-3, -4, 4, 5]
    np.testing.assert_allclose(R.ma(i, 2), [1.0, 1.5, 2.5, 3.0])
    np.testing.assert_allclose(R.ma(np.array([1, 2, 3], dtype=np.int32), 2), [1.5, 2.5])
    np.testing.assert_allclose(R.ma([1, 2, 3], 2), [1.5, 2.5])


def test_kernels_leave_input_unchanged_and_accept_strided_views():
    base = np.arange(20.0)
    x = base[::2]
    keep = base.copy()
    np.testing.assert_array_equal(R.ma(x, 2), (x[1:] + x[:-1]) / 2)
    R.zscore(x, 3), R.product(x, 3), R.covariance(2, x, x)
    np.testing.assert_array_equal(base, keep)


# --- kernel argument checks -----------------------------------------------------------------

@pytest.mark.parametrize("window", [0, -2, 2.0, True, None, "3"])
def test_kernels_reject_windows_that_are_not_positive_integers(window):
    with pytest.raises(ValueError, match=r"^ma: window must be a positive integer, got "):
        R.ma(arr(1, 2, 3), window)
    with pytest.raises(ValueError, match=r"^correlation: window must be a positive integer, got "):
        R.correlation(window, arr(1, 2, 3), arr(1, 2, 3))


def test_kernels_reject_short_unequal_or_multidimensional_series():
    with pytest.raises(ValueError, match=r"^ts_rank: series of length 3 is shorter than the window 4$"):
        R.ts_rank(arr(1, 2, 3), 4)
    with pytest.raises(ValueError, match="shorter than the window"):
        R.kurt(arr(1, 2), 3)
    with pytest.raises(ValueError, match="shorter than the window 1000000000000000000000"):
        R.sum(arr(1, 2), 10**21)
    with pytest.raises(ValueError, match=r"^regression: series lengths differ \(3 and 4\)$"):
        R.regression(2, arr(1, 2, 3), arr(1, 2, 3, 4))
    with pytest.raises(ValueError, match="one-dimensional"):
        R.ma(np.ones((3, 3)), 2)
