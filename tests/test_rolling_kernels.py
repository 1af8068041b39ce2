"""Window kernels against two-pass numpy references over rolling_window, and the native ops
against the Python kernels."""
from fractions import Fraction

import numpy as np
import pytest

import tessivo.rolling as R
from tessivo.utils import rolling_window

WINDOWS = [1, 3, 9, 130]


def ref(name, x, w):
    """Two-pass reference computed on the window matrix."""
    M = rolling_window(x, w)
    if name == "ma":
        return M.mean(1)
    if name == "sum":
        return M.sum(1)
    if name == "ema":
        a = 2.0 / (w + 1)
        return (M * (a * (1 - a) ** np.arange(w - 1, -1, -1.0))).sum(1)
    if name == "wma":
        return (M * (2 * np.arange(1, w + 1) / (w * (w + 1)))).sum(1)
    if name == "slope":
        t = np.arange(w, dtype=float)
        tc = t - t.mean()
        # windows holding infinities follow the plain formula (NaN there)
        sumx, sumxsqr = t.sum(), w * (w - 1) * (2 * w - 1) / 6
        plain = (M.sum(1) * sumx - w * (M * t).sum(1)) / (sumx * sumx - w * sumxsqr)
        return np.where(np.isfinite(M).all(1), (M * tc).sum(1) / (tc * tc).sum(), plain)
    if name == "ts_min":
        return M.min(1)
    if name == "ts_max":
        return M.max(1)
    if name == "ts_argmin":
        return M.argmin(1).astype(float)
    if name == "ts_argmax":
        return M.argmax(1).astype(float)
    if name == "ts_rank":  # stable double sort: ties keep window order, NaN last
        order = np.argsort(M, axis=1, kind="stable")
        return np.argsort(order, axis=1, kind="stable")[:, -1] / w
    if name == "count":
        return (M != 0).sum(1)
    if name == "product":
        return M.prod(1)
    mu = M.mean(1, keepdims=True)
    d = M - mu
    m2 = (d * d).mean(1)
    if name == "var":
        return m2
    if name == "std":
        return np.sqrt(m2)
    if name == "avedev":
        return np.abs(d).mean(1)
    if name == "zscore":
        return (x[w - 1:] - mu[:, 0]) / np.sqrt(m2)
    if name == "skew":
        s = (d ** 3).mean(1) / np.sqrt(m2) ** 3
        return s * np.sqrt(w * (w - 1)) / (w - 2) if w > 2 else s
    if name == "kurt":
        if w <= 3:
            return np.full(len(M), {1: -3.0, 2: -2.0, 3: -1.5}[w])
        m4 = (d ** 4).mean(1)
        return 1.0 / ((w - 2) * (w - 3)) * ((w ** 2 - 1.0) * m4 / m2 ** 2 - 3 * (w - 1) * (w - 1))
    raise KeyError(name)


def ref2(name, a, b, w):
    A, B = rolling_window(a, w), rolling_window(b, w)
    finite = np.isfinite(A).all(1) & np.isfinite(B).all(1)
    da, db = A - A.mean(1, keepdims=True), B - B.mean(1, keepdims=True)
    cov = (da * db).mean(1)
    if name == "covariance":  # windows with infinities: the raw-moment formula
        return np.where(finite, cov, (A * B).mean(1) - A.mean(1) * B.mean(1))
    if name == "correlation":
        return cov / (np.sqrt((da * da).mean(1)) * np.sqrt((db * db).mean(1)))
    raw = ((A * B).sum(1) - A.mean(1) * B.mean(1) * w) / ((A * A).sum(1) - A.mean(1) * A.mean(1) * w)
    return np.where(finite, cov / (da * da).mean(1), raw)


# Magnitude an error is measured against: the result itself, or the natural scale of a
# result that can be near zero by cancellation (1 for dimensionless statistics).
SCALE = {"ma": "abs", "sum": "abs", "ema": "abs", "wma": "abs", "slope": "std", "std": "std",
         "var": "var", "avedev": "std", "zscore": 1, "skew": 1, "kurt": 1, "product": "self",
         "covariance": "var", "correlation": 1, "regression": 1}


def assert_close(name, got, exp, x, w):
    assert got.shape == exp.shape
    both_nan = np.isnan(got) & np.isnan(exp)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(exp))
    same_inf = np.isinf(exp)
    np.testing.assert_array_equal(got[same_inf], exp[same_inf])
    ok = ~(both_nan | same_inf)
    kind = SCALE.get(name, 0)
    with np.errstate(all="ignore"):
        M = rolling_window(np.where(np.isfinite(x), x, 0.0), w)
        if kind == "abs":
            scale = np.abs(M).mean(1) * (w if name == "sum" else 1)
        elif kind in ("std", "var"):
            scale = M.std(1)
            scale = np.where(scale > 0, scale, 1.0) ** (2 if kind == "var" else 1)
        elif kind == "self":
            scale = np.abs(exp)
        else:
            scale = np.full(len(exp), float(kind))
    tol = 1e-10 * np.maximum(np.abs(exp), scale)
    with np.errstate(all="ignore"):
        err = np.abs(got - exp)
    assert (err[ok] <= tol[ok]).all(), (name, w, np.max((err / np.where(tol > 0, tol, 1))[ok]))


def series(seed, n=700, holes=True, offset=0.0):
    """Random series with NaN and inf holes, a constant run and a rounded (tie-rich) stretch."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n) * 3 + offset
    x[400:470] = np.round(x[400:470])
    x[200:260] = x[200]
    if holes:
        x[rng.integers(0, n, 12)] = np.nan
        x[rng.integers(0, n, 4)] = np.inf
        x[rng.integers(0, n, 4)] = -np.inf
    return x


ONE = ["ma", "sum", "ema", "wma", "slope", "ts_min", "ts_max", "ts_argmin", "ts_argmax", "ts_rank",
       "count", "product", "std", "var", "avedev", "zscore", "skew", "kurt"]


@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name", ONE)
@pytest.mark.parametrize("offset", [0.0, 1000.0])
def test_one_input_kernels_match_numpy(name, w, offset):
    x = series(11, offset=offset)
    if name == "product":  # keep products in range: growth factors around 1
        x = np.where(np.isfinite(x), 1 + (x - offset) / 100, x)
    with np.errstate(all="ignore"):
        exp = ref(name, x, w)
    got = getattr(R, name)(x, w)
    assert got.dtype == (np.int64 if name == "count" else np.float64)
    if name in ("ts_argmin", "ts_argmax", "ts_rank", "count", "ts_min", "ts_max"):
        np.testing.assert_array_equal(got, exp)
    else:
        assert_close(name, got, exp, x, w)


@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_two_input_kernels_match_numpy(name, w):
    a = series(21, offset=50.0)
    rng = np.random.default_rng(22)
    b = 0.3 * np.where(np.isfinite(a), a, 0) + rng.standard_normal(len(a))
    b[rng.integers(0, len(b), 6)] = np.nan
    b[rng.integers(0, len(b), 3)] = np.inf
    with np.errstate(all="ignore"):
        exp = ref2(name, a, b, w)
    assert_close(name, getattr(R, name)(w, a, b), exp, b, w)


@pytest.mark.parametrize("name", ["ma", "sum", "var", "ema", "ts_rank", "count", "correlation"])
def test_results_in_fresh_memory_are_whole(name):
    # a series long enough that its result lands in pages never touched before, which the
    # kernels map ahead of writing: every value, the first page's included, is the kernel's
    x = series(31, n=60_000)
    w = 20
    with np.errstate(all="ignore"):
        if name == "correlation":
            b = np.sin(np.arange(len(x)) / 7.0) + np.where(np.isfinite(x), x, 0) / 10
            got, exp = R.correlation(w, x, b), ref2(name, x, b, w)
        else:
            got, exp = getattr(R, name)(x, w), ref(name, x, w)
    assert len(got) == len(x) - w + 1
    if name in ("ts_rank", "count"):
        np.testing.assert_array_equal(got, exp)
    else:
        assert_close(name, got, exp, x, w)


def exact(name, v, w):
    """Exact value of one window statistic (rational arithmetic, one final rounding)."""
    v = [Fraction(t) for t in v]
    mu = sum(v) / w
    d = [t - mu for t in v]
    m = [sum(t ** p for t in d) / w for p in (2, 3, 4)]
    if name == "ma":
        return float(mu)
    if name == "var":
        return float(m[0])
    if name == "std":
        return float(m[0]) ** 0.5
    if name == "avedev":
        return float(sum(abs(t) for t in d) / w)
    if name == "zscore":
        return float(d[-1]) / float(m[0]) ** 0.5
    if name == "skew":
        return float(m[1] / m[0] ** 2) / float(m[0]) ** -0.5 * (w * (w - 1)) ** 0.5 / (w - 2)
    if name == "kurt":
        return 1.0 / ((w - 2) * (w - 3)) * ((w ** 2 - 1.0) * float(m[2] / m[0] ** 2) - 3 * (w - 1) * (w - 1))
    if name == "slope":
        t = [Fraction(j) - Fraction(w - 1, 2) for j in range(w)]
        return float(sum(a * b for a, b in zip(t, d)) / sum(a * a for a in t))
    raise KeyError(name)


def exact2(name, a, b, w):
    a, b = [Fraction(t) for t in a], [Fraction(t) for t in b]
    ma, mb = sum(a) / w, sum(b) / w
    cab = sum((x - ma) * (y - mb) for x, y in zip(a, b)) / w
    caa = sum((x - ma) ** 2 for x in a) / w
    cbb = sum((y - mb) ** 2 for y in b) / w
    if name == "covariance":
        return float(cab)
    if name == "correlation":
        return float(cab / caa) * (float(caa) / float(cbb)) ** 0.5
    return float(cab / caa)


def test_drifting_series_keeps_accuracy():
    """A random walk far from zero, then a quiet stretch at a far level, a jump back and a
    nearly constant stretch: errors stay relative to each window, not to the history."""
    rng = np.random.default_rng(8)
    n = 2400
    x = 1e4 + np.cumsum(rng.standard_normal(n))
    x[1000:1300] = 5e6 + 1e-3 * rng.standard_normal(300)
    x[2000:2300] = x[1999] + 1e-6 * rng.standard_normal(300)
    y = np.sin(np.arange(float(n))) + x * 1e-3
    for w in (3, 20, 250):
        ks = sorted({*range(0, n - w + 1, 173), 1300 - w, 1310, 2300 - w, 2000, n - w})
        for name in ("ma", "var", "std", "avedev", "zscore", "skew", "kurt", "slope"):
            if name == "kurt" and w < 4:
                continue
            got = getattr(R, name)(x, w)[ks]
            exp = np.array([exact(name, x[k:k + w], w) for k in ks])
            tol = 1e-10 * (np.abs(exp) + (1.0 if name in ("zscore", "skew", "kurt") else 0.0))
            assert (np.abs(got - exp) <= tol).all(), (name, w, np.max(np.abs(got - exp) / tol))
        for name in ("covariance", "correlation", "regression"):
            got = getattr(R, name)(w, x, y)[ks]
            exp = np.array([exact2(name, x[k:k + w], y[k:k + w], w) for k in ks])
            scale = np.array([np.std(x[k:k + w]) * np.std(y[k:k + w]) for k in ks])
            tol = 1e-10 * (np.abs(exp) + (1.0 if name == "correlation" else 0.0) +
                           (scale if name == "covariance" else 0.0))
            assert (np.abs(got - exp) <= tol).all(), (name, w, np.max(np.abs(got - exp) / tol))


def test_bool_and_int_series_match_numpy():
    rng = np.random.default_rng(4)
    b = rng.random(300) > 0.4
    i = rng.integers(-5, 6, 300)
    for x in (b, i):
        for name in ONE:
            for w in (1, 4, 37):
                with np.errstate(all="ignore"):
                    exp = ref(name, x.astype(float), w)
                got = getattr(R, name)(x, w)
                if name in ("ts_min", "ts_max"):
                    assert got.dtype == x.dtype
                    np.testing.assert_array_equal(got, rolling_window(x, w).min(1) if name == "ts_min"
                                                  else rolling_window(x, w).max(1))
                elif name in ("sum", "product"):
                    assert got.dtype == np.int64
                    np.testing.assert_array_equal(got, getattr(rolling_window(x, w), name if name == "sum" else "prod")(1))
                else:
                    np.testing.assert_allclose(got, exp, rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("name", ONE + ["covariance", "correlation", "regression"])
def test_other_byte_order_is_read_as_its_values(name):
    """Arrays in the other byte order (read from files of other machines) give the values."""
    w = 9
    x = series(13, offset=50.0)
    swapped = x.astype(x.dtype.newbyteorder())
    with np.errstate(all="ignore"):
        if name in ONE:
            exp, got = ref(name, x, w), getattr(R, name)(swapped, w)
            native = R._native_call(name, swapped, w)
        else:
            y = series(14)
            exp, got = ref2(name, x, y, w), getattr(R, name)(w, swapped, y.astype(">f8"))
            native = R._native_call(name, w, swapped, y.astype(">f8"))
    assert got.dtype == (np.int64 if name == "count" else np.float64) and got.dtype.isnative
    if name in ("ts_argmin", "ts_argmax", "ts_rank", "count", "ts_min", "ts_max"):
        np.testing.assert_array_equal(got, exp)
    else:
        assert_close(name, got, exp, x, w)
    np.testing.assert_array_equal(native, got)
    i = np.random.default_rng(3).integers(-50, 50, 200)
    if name in ONE:
        for dt in (">i8", ">i4", ">u2"):
            with np.errstate(all="ignore"):
                np.testing.assert_array_equal(getattr(R, name)(i.astype(dt), w), getattr(R, name)(i.astype(dt).astype(dt[1:]), w))


# --- native ops -----------------------------------------------------------------------------

@pytest.mark.parametrize("name", ONE)
@pytest.mark.parametrize("dtype", [np.float64, np.bool_, np.int64])
def test_native_ops_equal_python_kernels(name, dtype):
    x = series(31, n=400)
    if dtype is np.bool_:
        x = x > 0.5
    elif dtype is np.int64:
        x = np.where(np.isfinite(x), x, 0).astype(np.int64)
    for w in WINDOWS:
        py = getattr(R, name)(x, w)
        nat = R._native_call(name, x, w)
        assert nat.dtype == py.dtype
        np.testing.assert_array_equal(nat, py)


@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_native_two_input_ops_equal_python_kernels(name):
    a, b = series(41), series(42, offset=3.0)
    for w in WINDOWS:
        np.testing.assert_array_equal(R._native_call(name, w, a, b), getattr(R, name)(w, a, b))
    np.testing.assert_array_equal(R._native_call(name, 3, a > 0, b), getattr(R, name)(3, a > 0, b))


def test_native_ops_decline_what_they_do_not_reproduce_and_raise_like_python():
    x = np.arange(10.0)
    assert R._native_call("ma", x, 3.0) is None       # float window
    assert R._native_call("ma", x, True) is None      # bool window
    assert R._native_call("ma", x, 0) is None         # not a positive window
    assert R._native_call("ma", 3.0, 3) is None       # scalar series
    assert R._native_call("covariance", 3, x, 1.0) is None
    assert R._native_call("ma", x.astype(np.float32), 3) is None
    with pytest.raises(ValueError, match=r"^ma: series of length 10 is shorter than the window 11$"):
        R._native_call("ma", x, 11)
    with pytest.raises(ValueError, match=r"^ma: series of length 10 is shorter than the window 11$"):
        R.ma(x, 11)
    with pytest.raises(ValueError, match="series lengths differ"):
        R._native_call("regression", 2, x, x[:5].copy())


# --- position independence ------------------------------------------------------------------
# A window's result must be a function of that window's values alone: the engine hands each
# stock's series starting at a date that moves with the request, and a last-bit difference
# reorders exact ties in cross-sectional ranks downstream.

POS_WINDOWS = [1, 2, 3, 9, 20, 130, 250]


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    if a.dtype == np.float64:
        a, b = a.view(np.int64), b.view(np.int64)
        nan_a, nan_b = np.isnan(np.asarray(a).view(np.float64)), np.isnan(np.asarray(b).view(np.float64))
        np.testing.assert_array_equal(nan_a, nan_b)
        a, b = a[~nan_a], b[~nan_b]
    np.testing.assert_array_equal(a, b)


def drifting(seed, n=700):
    """Random walk far from zero with NaN/inf holes, a constant run, a tie-rich stretch and a
    stretch of tiny values (a wide exponent range)."""
    rng = np.random.default_rng(seed)
    x = 1000 + np.cumsum(rng.standard_normal(n)) * 3
    x[100:140] = rng.standard_normal(40) * 1e-12
    x[200:260] = x[200]
    x[400:470] = np.round(x[400:470])
    x[rng.integers(0, n, 8)] = np.nan
    x[rng.integers(0, n, 3)] = np.inf
    x[rng.integers(0, n, 3)] = -np.inf
    return x


@pytest.mark.parametrize("w", POS_WINDOWS)
@pytest.mark.parametrize("name", ONE)
def test_one_input_kernels_do_not_depend_on_the_series_start(name, w):
    rng = np.random.default_rng(w)
    for x in (series(51, offset=1000.0), drifting(52), series(53, holes=False) > 0.5,
              np.where(np.isfinite(series(54)), series(54), 0).astype(np.int64)):
        if name == "product" and x.dtype == np.float64:
            x = np.where(np.isfinite(x), 1 + (x - np.nanmean(x[np.isfinite(x)])) / 1e4, x)
        with np.errstate(all="ignore"):
            full = getattr(R, name)(x, w)
            for k in sorted({1, 2, 3, *rng.integers(1, len(x) - w + 1, 6).tolist()}):
                same_bits(full[k:], getattr(R, name)(x[k:].copy(), w))
                same_bits(full[:len(x) - w + 1 - k], getattr(R, name)(x[:len(x) - k].copy(), w))
                same_bits(full[k:], R._native_call(name, x[k:].copy(), w))


@pytest.mark.parametrize("w", POS_WINDOWS)
@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_two_input_kernels_do_not_depend_on_the_series_start(name, w):
    rng = np.random.default_rng(w)
    a = drifting(61)
    b = 0.3 * np.where(np.isfinite(a), a, 0) + rng.standard_normal(len(a))
    b[rng.integers(0, len(b), 5)] = np.nan
    b[rng.integers(0, len(b), 2)] = -np.inf
    with np.errstate(all="ignore"):
        full = getattr(R, name)(w, a, b)
        for k in sorted({1, 2, *rng.integers(1, len(a) - w + 1, 6).tolist()}):
            same_bits(full[k:], getattr(R, name)(w, a[k:].copy(), b[k:].copy()))
            same_bits(full[k:], R._native_call(name, w, a[k:].copy(), b[k:].copy()))


def test_exact_ties_stay_ties_whatever_the_start():
    """Window-2 correlations of +-1 and covariances of small integers that are equal in exact
    arithmetic come out with the same bits at every offset of the series."""
    rng = np.random.default_rng(9)
    n = 400
    a = np.cumsum(rng.standard_normal(n)) * 7 + 300
    b = np.cumsum(rng.standard_normal(n)) * 0.01 + 2
    with np.errstate(all="ignore"):
        corr = R.correlation(2, a, b)
    assert set(np.unique(np.abs(np.round(corr, 12)))) == {1.0}
    # integer ranks repeating one pattern: every window of a period has the same covariance
    p = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0])
    ia, ib = np.tile(p, 50), np.tile(p[::-1], 50)
    for w in (8, 16, 40, 200):
        for name in ("covariance", "correlation", "regression"):
            out = getattr(R, name)(w, ia, ib)
            ref_ = out[::8]
            assert (ref_.view(np.int64) == ref_[0].view(np.int64)).all(), (name, w)
        for name in ("var", "std", "ma", "sum", "skew", "kurt", "zscore", "avedev", "slope", "wma", "ema"):
            out = getattr(R, name)(ia, w)[::8]
            assert (out.view(np.int64) == out[0].view(np.int64)).all(), (name, w)
    for k in range(1, 9):
        with np.errstate(all="ignore"):
            same_bits(corr[k:], R.correlation(2, a[k:].copy(), b[k:].copy()))


# --- exact window sums ----------------------------------------------------------------------
# Long windows of sum, ma, var, std and zscore come from the exact sums of the window's values
# and squares, each rounded once: the results equal the rational computation bit for bit,
# whichever integer width the series' range and precision call for.

def exact_sums_ref(name, v, w):
    """The kernels' formulas over the exact sums (rational arithmetic, one rounding each;
    the mean is the exact quotient rounded once)."""
    f = [Fraction(t) for t in v]
    s1 = sum(f)
    if name == "sum":
        return float(s1)
    if name == "ma":
        return float(s1 / w)
    d = float(w * sum(t * t for t in f) - s1 * s1)   # w^2 times the variance
    if name == "var":
        return d / (w * w)
    if name == "std":
        return (d / (w * w)) ** 0.5
    return float(w * f[-1] - s1) / d ** 0.5


def exact_sum_series():
    rng = np.random.default_rng(77)
    walk = lambda n, lo, hi: np.exp(np.linspace(np.log(lo), np.log(hi), n) + 0.01 * rng.standard_normal(n))
    wide = walk(600, 1.0, 900.0)                      # range of about 2^10 at full precision
    tiny = walk(600, 50.0, 60.0)
    tiny[37] = 3e-12                                  # one value far below the others' precision
    volume = np.round(walk(600, 1e4, 3e8), -2)        # integers with trailing zero bits
    signed = rng.standard_normal(600) * 0.02          # crossing zero
    signed[::17] = 0.0
    holes = walk(600, 20.0, 30.0)
    holes[[5, 300, 301]] = [np.nan, np.inf, -np.inf]
    return {"prices": walk(600, 20.0, 40.0), "wide": wide, "tiny": tiny, "volume": volume,
            "signed": signed, "holes": holes, "negative_holes": -holes}


@pytest.mark.parametrize("w", [1, 2, 7, 14, 33, 64, 130, 250])
@pytest.mark.parametrize("kind", ["prices", "wide", "tiny", "volume", "signed", "holes",
                                  "negative_holes"])
def test_window_sums_are_the_exact_sums_rounded(kind, w):
    x = exact_sum_series()[kind]
    ks = sorted({0, 1, 2, 3, 5, 300 - w, 301, 302, 150, *range(len(x) - w - 40, len(x) - w + 1, 13)})
    ks = [k for k in ks if 0 <= k <= len(x) - w]
    # dispersion from exact sums from 16 days on; sums and means at every length
    for name in ("sum", "ma") + (("var", "std", "zscore") if w >= 16 else ()):
        got = getattr(R, name)(x, w)
        with np.errstate(all="ignore"):
            exp_nonfinite = getattr(R, name)(np.where(np.isfinite(x), x, 0.0), w)
        for k in ks:
            win = x[k:k + w]
            if not np.isfinite(win).all():
                assert np.isnan(got[k]) or (name in ("sum", "ma") and np.isinf(got[k])), (name, k)
                continue
            with np.errstate(all="ignore"):
                exp = exact_sums_ref(name, win, w) if (name != "zscore" or np.ptp(win) > 0) else np.nan
            same_bits(got[k:k + 1], np.array([exp]))
            same_bits(got[k:k + 1], exp_nonfinite[k:k + 1])


def exact_pair_ref(name, a, b, w):
    fa, fb = [Fraction(t) for t in a], [Fraction(t) for t in b]
    sa, sb = sum(fa), sum(fb)
    cab = float(w * sum(x * y for x, y in zip(fa, fb)) - sa * sb)
    caa = float(w * sum(x * x for x in fa) - sa * sa)
    cbb = float(w * sum(y * y for y in fb) - sb * sb)
    if name == "covariance":
        return cab / (w * w)
    if name == "regression":
        return cab / caa if caa else np.nan
    return cab / (caa ** 0.5 * cbb ** 0.5) if caa and cbb else np.nan


@pytest.mark.parametrize("w", [16, 64, 250])
@pytest.mark.parametrize("kinds", [("prices", "holes"), ("wide", "prices"), ("tiny", "signed"),
                                   ("volume", "prices")])
@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_long_window_pairs_are_the_exact_sums_rounded(name, kinds, w):
    s = exact_sum_series()
    a, b = s[kinds[0]], s[kinds[1]]
    got = getattr(R, name)(w, a, b)
    for k in sorted({0, 1, 7, 250, 290, 295, 300, len(a) - w - 1, len(a) - w}):
        wa, wb = a[k:k + w], b[k:k + w]
        if np.isfinite(wa).all() and np.isfinite(wb).all():
            same_bits(got[k:k + 1], np.array([exact_pair_ref(name, wa, wb, w)]))
        elif name == "correlation" or np.isnan(wa).any() or np.isnan(wb).any():
            assert np.isnan(got[k])


@pytest.mark.parametrize("c", [10.37, 0.1, 1 / 3, 7.77e-9, 123456.789, -2.5e7, 3e-300])
def test_a_constant_window_averages_to_the_constant_at_every_length(c):
    # a constant stretch inside a series whose other values need a finer unit (the
    # wide integer path) and alone (the fast path)
    rng = np.random.default_rng(5)
    mixed = np.concatenate([rng.standard_normal(40) * 1e-9, np.full(300, c), [1e12, 3.0]])
    for x in (np.full(300, c), mixed):
        first = 0 if len(x) == 300 else 40
        for w in range(1, 301):
            ma = R.ma(x, w)
            sm = R.sum(x, w)
            assert (ma[first:first + 301 - w] == c).all(), w
            assert (sm[first:first + 301 - w] == float(Fraction(c) * w)).all(), w


@pytest.mark.parametrize("x", [
    [1.0, 1.0 + 2 ** -52],                      # mean on a midpoint: ties to even, down
    [1.0 + 2 ** -52, 1.0 + 2 ** -51],           # ... and up
    [3.0, 3.0, 3.0 + 2 ** -51, 0.1],            # a third of an odd ulp
    [1e16, 1.0, -1e16, 3.0, 2.0 ** -30],        # cancellation
])
def test_window_means_are_the_exact_means_rounded_once(x):
    x = np.asarray(x)
    for w in range(1, len(x) + 1):
        want = [float(sum(map(Fraction, x[k:k + w])) / w) for k in range(len(x) - w + 1)]
        same_bits(R.ma(x, w), np.array(want))


def midpoint_rich_series():
    rng = np.random.default_rng(2024)
    one_binade = 64.0 + 64.0 * rng.random(203)            # one exponent: T / 4 on midpoints often
    big_ints = np.ldexp(rng.integers(2 ** 52, 2 ** 53, 203).astype(float), rng.integers(0, 4, 203))
    span62 = rng.random(203) * 1023.0                       # lowest bit 2^-52 and |x| < 2^10
    span62[::9] = 1.0 + 2 ** -52
    span63 = span62.copy()
    span63[100] = 2000.0                                    # one more bit of range
    # a window of 98 holding one of these averages to 1 + 3 2^-53, a midpoint that a product
    # with the rounded 1/49 misses
    tie49 = np.ones(203)
    tie49[[97, 195]] = 1.0 + 147 * 2.0 ** -52
    return {"one_binade": one_binade, "big_ints": big_ints, "mixed_signs": one_binade * np.sign(
        rng.standard_normal(203)), "span62": span62, "span63": span63, "tie49": tie49,
            "tie49_negated": -tie49, "small_sums": rng.integers(-50, 50, 203) * (1.0 + 2 ** -52)}


@pytest.mark.parametrize("w", [1, 3, 8, 20, 21, 49, 64, 98, 203])
@pytest.mark.parametrize("kind", ["one_binade", "big_ints", "mixed_signs", "span62", "span63",
                                  "tie49", "tie49_negated", "small_sums"])
def test_every_window_mean_is_the_exact_mean_rounded_once(kind, w):
    # every window (lengths that leave partial vectors), divisors odd, powers of two and
    # mixed, sums far above and near their series' unit; the exact quotient often lies
    # on a rounding midpoint of its doubles
    x = midpoint_rich_series()[kind]
    f = [Fraction(t) for t in x]
    sums = [sum(f[k:k + w]) for k in range(len(x) - w + 1)]
    same_bits(R.sum(x, w), np.array([float(s) for s in sums]))
    same_bits(R.ma(x, w), np.array([float(s / w) for s in sums]))


def test_window_means_on_midpoints_are_covered():
    # the series above do put exact means on rounding midpoints (odd divisors included)
    def midpoints(x, w):
        c = 0
        for k in range(len(x) - w + 1):
            q = sum(map(Fraction, x[k:k + w])) / w
            lo = Fraction(float(q))
            c += abs(q - lo) == Fraction(np.spacing(abs(float(q)))) / 2
        return c
    s = midpoint_rich_series()
    assert midpoints(s["one_binade"], 20) > 0
    assert midpoints(s["big_ints"], 3) > 0
    assert midpoints(s["tie49"], 98) > 0


@pytest.mark.parametrize("kind,scale", [(k, s) for k in ("prices", "wide", "volume", "signed")
                                         for s in (1.0, 2.0 ** -300, 2.0 ** -470, 2.0 ** 440)]
                         + [("prices", 2.0 ** 500), ("signed", 2.0 ** 500)])
@pytest.mark.parametrize("w", [16, 250])
def test_dispersion_numerators_from_step_to_step_stay_exact(kind, scale, w):
    # numerators carried from one window to the next by one product (64- or 128-bit
    # factors, by the series' range), divided by w^2 with or without a reciprocal (by
    # how far the values lie from the ends of the exponent range)
    x = exact_sum_series()[kind] * scale
    for name in ("var", "std", "zscore"):
        got = getattr(R, name)(x, w)
        for k in sorted({0, 1, 2, 97, 250, len(x) - w - 1, len(x) - w}):
            win = x[k:k + w]
            with np.errstate(all="ignore"):
                exp = exact_sums_ref(name, win, w) if (name != "zscore" or np.ptp(win) > 0) else np.nan
            same_bits(got[k:k + 1], np.array([exp]))


# --- window sums of wide series -------------------------------------------------------------
# Series whose values span more bits than 64-bit units hold (returns, lognormal values, prices
# with one tiny value) are summed from two exact parts of every value; series wider still, or
# near the ends of the exponent range, from multi-limb integers. Either way every window sum
# and mean is the exact rational value rounded once, whatever the series around the window.

def exact_window_sums(x, w):
    """Exact sums of every window of the finite series x, from rational prefix sums."""
    p = [Fraction(0)]
    for v in x:
        p.append(p[-1] + Fraction(float(v)))
    return [p[k + w] - p[k] for k in range(len(x) - w + 1)]


def wide_series(n=700):
    rng = np.random.default_rng(31)
    returns = rng.normal(0, 0.02, n)
    returns[::23] = 0.0
    # values of one binade: exact means often on rounding midpoints; one tiny value widens
    # the series beyond 64-bit units
    ties = 64.0 + 64.0 * rng.random(n)
    ties[n - 50] = 1e-6
    # pairs of large opposite values among returns: window sums that cancel
    cancel = rng.normal(0, 0.02, n)
    cancel[100:n - 100:50] = 1e3 + rng.random(len(range(100, n - 100, 50)))
    cancel[103:n - 97:50] = -cancel[100:n - 100:50]
    return {"returns": returns, "lognormal": rng.lognormal(0, 2, n), "ties": ties,
            "cancel": cancel, "exponents": rng.normal(0, 1, n) * 2.0 ** rng.integers(-40, 40, n)}


@pytest.mark.parametrize("sign", [1.0, -1.0])
@pytest.mark.parametrize("w", [1, 2, 5, 20, 49, 250])
@pytest.mark.parametrize("kind", ["returns", "lognormal", "ties", "cancel", "exponents"])
def test_wide_series_window_sums_are_the_exact_sums_rounded(kind, w, sign):
    x = sign * wide_series()[kind]
    sums = exact_window_sums(x, w)
    same_bits(R.sum(x, w), np.array([float(s) for s in sums]))
    same_bits(R.ma(x, w), np.array([float(s / w) for s in sums]))
    same_bits(R.ma(x[37:].copy(), w), R.ma(x, w)[37:])


def test_wide_series_ties_and_cancellations_are_covered():
    # the series above do put exact means on rounding midpoints and sums far below their terms
    s = wide_series()
    means = [t / 20 for t in exact_window_sums(s["ties"], 20)]
    assert sum(abs(q - Fraction(float(q))) == Fraction(np.spacing(float(q))) / 2 for q in means) > 0
    sums = exact_window_sums(s["cancel"], 5)
    assert any(0 < abs(t) < 1 and abs(s["cancel"][k:k + 5]).max() > 999 for k, t in enumerate(sums))


@pytest.mark.parametrize("scale", [2.0 ** 900, 2.0 ** 500, 2.0 ** -600, 2.0 ** -900, 2.0 ** -1040])
def test_wide_series_near_the_ends_of_the_exponent_range(scale):
    # far from the ends the two-part sums serve; near them (and with subnormal values) the
    # multi-limb integers
    x = wide_series(300)["returns"] * scale
    for w in (1, 5, 20, 250):
        sums = exact_window_sums(x, w)
        same_bits(R.sum(x, w), np.array([float(s) for s in sums]))
        same_bits(R.ma(x, w), np.array([float(s / w) for s in sums]))


def test_wide_series_windows_with_nan_and_infinities():
    x = wide_series()["lognormal"] * np.sign(np.random.default_rng(3).standard_normal(700))
    x[[40, 41, 300, 301, 302, 500]] = [np.nan, np.inf, -np.inf, 5.0, np.inf, -np.inf]
    finite = np.where(np.isfinite(x), x, 0.0)
    for w in (1, 5, 20, 250):
        sums = exact_window_sums(finite, w)
        got_sum, got_ma = R.sum(x, w), R.ma(x, w)
        for k, t in enumerate(sums):
            win = x[k:k + w]
            if np.isfinite(win).all():
                same_bits(got_sum[k:k + 1], np.array([float(t)]))
                same_bits(got_ma[k:k + 1], np.array([float(t / w)]))
            else:
                with np.errstate(invalid="ignore"):
                    cls = np.array([win.sum()])   # NaN, or the sign of the infinities
                same_bits(got_sum[k:k + 1], cls)
                same_bits(got_ma[k:k + 1], cls)


@pytest.mark.parametrize("w", [5, 250])
def test_long_wide_series_window_sums_are_exact_across_blocks(w):
    # more windows than one block of the two-part sums holds
    x = np.random.default_rng(8).normal(0, 0.02, 9000)
    sums = exact_window_sums(x, w)
    same_bits(R.sum(x, w), np.array([float(s) for s in sums]))
    same_bits(R.ma(x, w), np.array([float(s / w) for s in sums]))


def long_series(n=2600):
    """Series several blocks long, each with the quirk that picks its way of summing."""
    rng = np.random.default_rng(12)
    prices = 100.0 * np.exp(np.cumsum(0.02 * rng.standard_normal(n)))
    volumes = np.maximum(np.round(np.exp(rng.normal(13.0, 1.0, n)), -2), 100.0)
    volumes[7] = 100.0                             # more than 62 bits from 100's lowest to the top
    fraction = volumes.copy()
    fraction[2300] += 0.5                          # whole numbers but one, in a late block
    big_whole = rng.integers(2 ** 49, 2 ** 50, n).astype(float)   # whole, window sums above 2^53
    small_runs = big_whole.copy()
    small_runs[[*range(700, 760), *range(1500, 1530)]] = rng.integers(1, 1000, 90)   # sums far below the terms
    late = {}
    for name, pos, v in (("zero", 2000, 0.0), ("negative", 1500, -3.0), ("nan", 1100, np.nan),
                         ("inf", 2500, np.inf)):
        late[name] = prices.copy()
        late[name][pos] = v                        # positive at first, then not
    leading_nan = prices.copy()
    leading_nan[:10] = np.nan
    # positive series that leave the range of their first values far behind, or hold a NaN
    # among them
    far_above, far_below, early_nan, whole_far_above = prices.copy(), prices.copy(), prices.copy(), volumes.copy()
    far_above[1800:] *= 40.0
    far_below[1800:] /= 40.0
    early_nan[[20, 90, 127]] = np.nan
    whole_far_above[1900] *= 1e4
    returns = rng.normal(0.0, 0.02, n)
    jump = returns.copy()
    jump[2000] = 3e4                               # far above what the first block suggests
    holes = returns.copy()
    holes[[1030, 1500, 1501, 2590]] = [np.nan, np.inf, -np.inf, np.inf]
    zeros = returns.copy()
    zeros[rng.choice(n, 300, replace=False)] = 0.0   # days without a trade
    zeros[[50, 51, 900]] = -0.0
    tiny = returns.copy()
    tiny[1700] = 1e-30                             # far below the last bits the others need
    return {"prices": prices, "volumes": volumes, "fraction": fraction, "big_whole": big_whole,
            "small_runs": small_runs,
            "returns": returns, "returns_jump": jump, "returns_holes": holes, "returns_zeros": zeros,
            "returns_tiny": tiny,
            "lognormal": rng.lognormal(0.0, 2.0, n), "signed_whole": rng.integers(-10 ** 6, 10 ** 6, n) * 1.0,
            "huge": prices * 1e305, "leading_nan": leading_nan, "far_above": far_above,
            "far_below": far_below, "early_nan": early_nan, "whole_far_above": whole_far_above,
            **{"late_" + k: v for k, v in late.items()}}


def rounded(q):
    """The rational q rounded to a double, overflowing to an infinity."""
    try:
        return float(q)
    except OverflowError:
        return np.inf if q > 0 else -np.inf


@pytest.mark.parametrize("kind", list(long_series()))
def test_window_sums_of_long_series_are_exact_across_blocks(kind):
    # every window, whether it ends within a block, on its last value or in a later one
    x = long_series()[kind]
    finite = np.where(np.isfinite(x), x, 0.0)
    p = [Fraction(0)]
    for v in finite:
        p.append(p[-1] + Fraction(float(v)))
    for w in (1, 5, 20, 250, 511, 512, 513, 1023, 1024, 1025, 2100):
        sums = [p[k + w] - p[k] for k in range(len(x) - w + 1)]
        want_sum = np.array([rounded(t) for t in sums])
        want_ma = np.array([rounded(t / w) for t in sums])
        bad = ~np.isfinite(rolling_window(x, w)).all(axis=1)
        if bad.any():
            with np.errstate(invalid="ignore"):
                cls = rolling_window(x, w)[bad].sum(axis=1)   # NaN, or the sign of the infinities
            want_sum[bad], want_ma[bad] = cls, cls
        with np.errstate(over="ignore"):
            same_bits(R.sum(x, w), want_sum)
            same_bits(R.ma(x, w), want_ma)


def exact_dispersion(name, v, w):
    """var, std and zscore from the exact numerators w S2 - S1^2 and w x_new - S1, each
    rounded once, then the kernels' floating-point steps."""
    f = [Fraction(float(t)) for t in v]
    s1 = sum(f)
    d = float(w * sum(t * t for t in f) - s1 * s1)
    if name == "var":
        return d / (w * w)
    if name == "std":
        return float(np.sqrt(d / (w * w)))
    return float(w * f[-1] - s1) / float(np.sqrt(d)) if d else np.nan


@pytest.mark.parametrize("w", [16, 20, 250])
@pytest.mark.parametrize("kind", ["returns", "lognormal", "cancel", "exponents"])
def test_wide_series_dispersion_is_the_exact_numerator_rounded(kind, w):
    # long windows of var, std and zscore from exact sums, however wide the series
    x = wide_series(400)[kind].copy()
    x[[200, 330]] = [np.nan, -np.inf]
    for name in ("var", "std", "zscore"):
        got = getattr(R, name)(x, w)
        for k in range(0, len(x) - w + 1, 3):
            win = x[k:k + w]
            if not np.isfinite(win).all():
                assert np.isnan(got[k])
                continue
            same_bits(got[k:k + 1], np.array([exact_dispersion(name, win, w)]))


@pytest.mark.parametrize("w", [16, 250])
@pytest.mark.parametrize("kinds", [("returns", "lognormal"), ("cancel", "returns"), ("lognormal", "exponents")])
@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_wide_series_pairs_are_the_exact_numerators_rounded(name, kinds, w):
    s = wide_series(400)
    a, b = s[kinds[0]], s[kinds[1]].copy()
    b[[120, 121]] = [np.nan, np.inf]
    got = getattr(R, name)(w, a, b)
    for k in range(0, len(a) - w + 1, 3):
        wa, wb = a[k:k + w], b[k:k + w]
        if not np.isfinite(wb).all():
            if name == "correlation" or np.isnan(wb).any():
                assert np.isnan(got[k])
            continue
        fa, fb = [Fraction(float(t)) for t in wa], [Fraction(float(t)) for t in wb]
        sa, sb = sum(fa), sum(fb)
        cab = float(w * sum(x * y for x, y in zip(fa, fb)) - sa * sb)
        caa = float(w * sum(x * x for x in fa) - sa * sa)
        cbb = float(w * sum(y * y for y in fb) - sb * sb)
        want = {"covariance": cab / (w * w), "regression": cab / caa,
                "correlation": cab / (float(np.sqrt(caa)) * float(np.sqrt(cbb)))}[name]
        same_bits(got[k:k + 1], np.array([want]))


# --- dispersion decided from approximate sums ------------------------------------------------
# var and std of long windows are formed from carried sums with an error bound; a window whose
# rounding the bound leaves open is summed exactly. The open cases are numerators of zero (flat
# runs) and numerators lying on a rounding midpoint.

def midpoint_windows(n, w, scale):
    # a lone odd value v among zeros: D = (w - 1) v^2, an odd integer of 54 bits for w = 16
    x = np.zeros(n)
    x[::w + 3] = 24504693.0
    return x * scale


@pytest.mark.parametrize("scale", [1.0, -(2.0 ** -30), 2.0 ** 40])
def test_dispersion_on_rounding_midpoints(scale):
    w = 16
    x = midpoint_windows(300, w, scale)
    d = Fraction(w - 1) * Fraction(24504693.0 * abs(scale)) ** 2
    lo = Fraction(float(d))
    assert abs(d - lo) == Fraction(np.spacing(float(d))) / 2    # the numerator is a midpoint
    for name in ("var", "std"):
        got = getattr(R, name)(x, w)
        for k in range(len(x) - w + 1):
            same_bits(got[k:k + 1], np.array([exact_dispersion(name, x[k:k + w], w)]))


def flat_runs(n):
    rng = np.random.default_rng(12)
    x = rng.normal(0, 0.02, n)
    x[:40] = 0.0                       # at the start
    x[300:700] = 0.0                   # across several lanes of the carried sums
    x[900:1000] = 0.0135               # a constant that is not zero
    x[1200:1260] = -3.5
    x[n - 30:] = 0.0                   # at the end
    x[1500:1502] = [np.nan, np.inf]
    return x


@pytest.mark.parametrize("w", [16, 20, 250])
def test_dispersion_over_flat_runs(w):
    x = flat_runs(2000)
    for name in ("var", "std"):
        got = getattr(R, name)(x, w)
        for k in list(range(0, 60)) + list(range(280, 720, 7)) + list(range(880, 1280, 5)) \
                + list(range(1480, 1505)) + list(range(len(x) - w - 40, len(x) - w + 1)):
            win = x[k:k + w]
            if not np.isfinite(win).all():
                assert np.isnan(got[k])
                continue
            same_bits(got[k:k + 1], np.array([exact_dispersion(name, win, w)]))
        assert (got[320:700 - w + 1] == 0.0).all()


@pytest.mark.parametrize("n,w", [(16, 16), (17, 16), (40, 20), (129, 16), (130, 16), (250, 250),
                                 (251, 250), (300, 250), (500, 120), (1000, 250), (1999, 250),
                                 (2001, 250), (2500, 20), (2500, 250)])
def test_dispersion_at_series_lengths_around_the_lanes(n, w):
    # the series is carried in 8 segments, cut (windows cross from one to the next) or, for
    # windows long against the series, overlapping: short series and the last window
    x = np.random.default_rng(n * 7 + w).lognormal(0, 2, n)
    for name in ("var", "std"):
        got = getattr(R, name)(x, w)
        assert len(got) == n - w + 1
        step = max(1, (n - w + 1) // 150)
        for k in sorted(set(range(0, n - w + 1, step)) | {n - w}):
            same_bits(got[k:k + 1], np.array([exact_dispersion(name, x[k:k + w], w)]))


@pytest.mark.parametrize("kind", ["flat", "midpoints", "volumes", "holes", "returns"])
@pytest.mark.parametrize("n,w", [(60, 40), (120, 118), (130, 120), (300, 250), (500, 250), (700, 120)])
def test_dispersion_of_short_series_with_long_windows(kind, n, w):
    # segments shorter than the window (a window's sum joins the totals of up to seven of them),
    # overlapping, or one lane for the whole series: flat runs, numerators on rounding midpoints
    # and whole numbers (windows the carried sums leave open or carry exactly), NaN and
    # infinities seen by several segments at once, values of both signs
    rng = np.random.default_rng(n + w)
    if kind == "volumes":
        x = np.maximum(np.round(np.exp(rng.normal(13.5, 1.0, n)), -2), 100.0)
    elif kind == "returns":
        # a large pair that cancels, a run of zeros longer than a segment, and a constant
        # that is not zero over the last windows (each a numerator of zero, from sums carried
        # across the series)
        x = rng.normal(0, 0.02, n)
        x[[3, n // 3]] = [1e4, -1e4]
        x[n // 3 + 1:n // 3 + 41] = 0.0
        x[n - w - 2:] = 0.0135
    else:
        x = 30.0 * np.exp(np.cumsum(0.02 * rng.standard_normal(n)))
    if kind == "flat":
        x[:w + 5] = 31.25
        x[n - w - 3:] = 0.0
    if kind == "midpoints":
        # a lone odd v among zeros: D = (w - 1) v^2 is an odd integer of 54 bits (times 2^-60)
        v = int(np.sqrt(1.5 * 2.0 ** 53 / (w - 1))) | 1
        assert 2 ** 53 <= (w - 1) * v * v < 2 ** 54
        x = np.zeros(n)
        x[::w + 3] = v * 2.0 ** -30
    if kind == "holes":
        x[[w - 3, w + 1, n - w // 2]] = [np.nan, np.inf, np.nan]
    for name in ("var", "std"):
        got = getattr(R, name)(x, w)
        for k in range(n - w + 1):
            win = x[k:k + w]
            if not np.isfinite(win).all():
                assert np.isnan(got[k])
                continue
            same_bits(got[k:k + 1], np.array([exact_dispersion(name, win, w)]))


@pytest.mark.parametrize("w", [20, 250])
def test_dispersion_of_whole_numbers_on_midpoints(w):
    # volumes in lots of 100: long windows' numerators often need one bit beyond a double
    # and lie on a rounding midpoint
    x = np.maximum(np.round(np.exp(np.random.default_rng(250).normal(13.5, 1.0, 2500)), -2), 100.0)
    on_midpoint = 0
    ks = range(0, len(x) - w + 1, 5)
    for name in ("var", "std"):
        got = getattr(R, name)(x, w)
        for k in ks:
            same_bits(got[k:k + 1], np.array([exact_dispersion(name, x[k:k + w], w)]))
    for k in ks:
        f = [Fraction(float(t)) for t in x[k:k + w]]
        d = w * sum(t * t for t in f) - sum(f) ** 2
        on_midpoint += abs(d - Fraction(float(d))) == Fraction(np.spacing(float(d))) / 2
    if w == 250:
        assert on_midpoint > 0
