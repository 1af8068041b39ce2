"""Window kernels at the ends of the double range, checked against exact rational references,
and windows holding a few non-finite values among finite ones."""
import math
from fractions import Fraction

import numpy as np
import pytest

import tessivo.rolling as R

TINY = 2.0 ** -1074


def windows(x, w):
    return [list(map(Fraction, x[k:k + w])) for k in range(len(x) - w + 1)]


def exact_moments(f):
    """w, S1 and the dispersion numerator D = w S2 - S1^2 of one window, exactly."""
    w = len(f)
    s1 = sum(f)
    return w, s1, w * sum(v * v for v in f) - s1 * s1


def scaled_float(q):
    """q as (mantissa double, power of two) without overflow or underflow: q = m 4^t."""
    if q == 0:
        return 0.0, 0
    t = (q.numerator.bit_length() - q.denominator.bit_length()) // 2
    return float(q / Fraction(4) ** t), t


def signed_sqrt_ratio(num, den):
    """num / sqrt(den) for exact num, den > 0, as a double (to a few ulps)."""
    r2 = num * num / den
    m, t = scaled_float(r2)
    return math.ldexp(math.sqrt(m), t) * (1 if num > 0 else -1)


@pytest.mark.parametrize("x, w", [
    ([2.0 ** -1021, TINY, 0.0, 0.0, 0.0], 5),
    ([TINY, 0.0, 0.0], 3),
    ([3 * TINY, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], 7),
    ([2.0 ** -1022, -TINY, 2.0 ** -1030, 5 * TINY, 0.0, -(2.0 ** -1023)], 3),
    ("random", 3), ("random", 5), ("random", 20), ("random", 130),
])
def test_means_of_subnormal_windows_are_rounded_once(x, w):
    if isinstance(x, str):
        rng = np.random.default_rng(w)
        x = rng.integers(-(2 ** 52), 2 ** 52, 400) * TINY
        x[::7] = rng.standard_normal(len(x[::7])) * 2.0 ** -1000
    x = np.asarray(x, dtype=float)
    got_ma, got_sum = R.ma(x, w), R.sum(x, w)
    for k, f in enumerate(windows(x, w)):
        # int / int true division rounds once, subnormal results included
        want = sum(f) / w
        assert got_ma[k] == want.numerator / want.denominator, k
        assert got_sum[k] == float(sum(f)), k


def test_the_reported_subnormal_mean():
    assert R.ma(np.array([2.0 ** -1021, TINY, 0, 0, 0]), 5)[0].hex() == "0x0.6666666666667p-1022"


def _huge_series(kind, rng):
    if kind == "pow2":
        return np.array([2.0 ** 511, -(2.0 ** 511)] * 50)
    if kind == "1e300":
        return rng.standard_normal(120) * 1e300
    if kind == "2^600":
        return (1 + rng.random(120)) * 2.0 ** 600 * rng.choice([-1, 1], 120)
    if kind == "max":
        return np.where(rng.random(80) < 0.5, -1.0, 1.0) * np.finfo(float).max * rng.random(80)
    raise KeyError(kind)


@pytest.mark.parametrize("w", [2, 5, 15, 16, 20, 64])
@pytest.mark.parametrize("kind", ["pow2", "1e300", "2^600", "max"])
def test_var_and_std_of_huge_windows_stay_finite_and_exact(kind, w):
    # long windows are rounded once; short ones are evaluated directly, to a few ulps
    rel = 4e-16 if w >= 16 else 1e-13
    rng = np.random.default_rng(len(kind) * w)
    x = _huge_series(kind, rng)
    var, std = R.var(x, w), R.std(x, w)
    for k, f in enumerate(windows(x, w)):
        n, _, D = exact_moments(f)
        q = D / (n * n)
        m, t = scaled_float(q)
        want_var = math.ldexp(m, 2 * t) if 2 * t + math.frexp(m)[1] <= 1024 else math.inf
        want_std = math.ldexp(math.sqrt(m), t)
        if math.isinf(want_var):
            assert var[k] == math.inf
        else:
            assert var[k] == pytest.approx(want_var, rel=rel), k
        assert std[k] == pytest.approx(want_std, rel=rel), k


@pytest.mark.parametrize("w", [2, 4, 8, 14, 16])
def test_the_reported_variance(w):
    x = np.array([2.0 ** 511, -(2.0 ** 511)] * 8)
    assert R.var(x, w)[0] == 2.0 ** 1022
    assert R.std(x, w)[0] == 2.0 ** 511
    tiny = np.array([0.0, 2.0 ** -600] * 8)
    assert R.std(tiny, w)[0] == 2.0 ** -601


EXTREME = ["subnormal", "tiny", "huge", "1e300", "mixed"]


def _extreme(kind, rng, n=90):
    if kind == "subnormal":  # 0, 2^-1060 and the like
        return rng.integers(-(2 ** 14), 2 ** 14, n) * TINY
    if kind == "tiny":  # normal, with squares below the normal range
        return rng.standard_normal(n) * 2.0 ** -530
    if kind == "huge":
        return rng.standard_normal(n) * 2.0 ** 600
    if kind == "1e300":
        return rng.standard_normal(n) * 1e300
    if kind == "mixed":  # windows of every scale in one series
        return rng.standard_normal(n) * 2.0 ** rng.choice([-1060, -540, 0, 520, 1000], n)
    raise KeyError(kind)


@pytest.mark.parametrize("w", [2, 5, 15, 16, 20, 64])
@pytest.mark.parametrize("kind", EXTREME)
def test_zscore_does_not_depend_on_scale(kind, w):
    x = _extreme(kind, np.random.default_rng(w))
    got = R.zscore(x, w)
    for k, f in enumerate(windows(x, w)):
        n, s1, D = exact_moments(f)
        if D == 0:
            continue
        want = signed_sqrt_ratio(n * f[-1] - s1, D)
        assert got[k] == pytest.approx(want, rel=1e-9, abs=1e-12), (k, f)


@pytest.mark.parametrize("w", [2, 5, 15, 16, 20, 64])
@pytest.mark.parametrize("kinds", [("subnormal", "subnormal"), ("tiny", "huge"), ("1e300", "1e300"),
                                   ("mixed", "mixed"), ("subnormal", None), ("1e300", None)])
def test_correlation_does_not_depend_on_scale(kinds, w):
    rng = np.random.default_rng(w)
    a = _extreme(kinds[0], rng)
    b = _extreme(kinds[1], rng) if kinds[1] else np.cumsum(rng.standard_normal(len(a)))
    got = R.correlation(w, a, b)
    assert (np.abs(got[~np.isnan(got)]) <= 1).all()
    for k, (fa, fb) in enumerate(zip(windows(a, w), windows(b, w))):
        n, sa, Daa = exact_moments(fa)
        _, sb, Dbb = exact_moments(fb)
        if Daa == 0 or Dbb == 0:
            continue
        cab = n * sum(p * q for p, q in zip(fa, fb)) - sa * sb
        want = math.sqrt(float(cab * cab / (Daa * Dbb))) * (1 if cab > 0 else -1) if cab else 0.0
        assert got[k] == pytest.approx(want, abs=1e-12), (k, fa, fb)


def _float(q):
    """The double nearest the rational q, infinite beyond the range."""
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def _near(got, want, scale2, rel):
    """got within rel * sqrt(scale2) (or two subnormal units) of the exact want."""
    w = _float(want)
    if math.isinf(w) or math.isinf(got):
        return got == w
    err = abs(Fraction(got) - want)
    return err <= 2 * Fraction(TINY) or err * err <= Fraction(rel) ** 2 * scale2


@pytest.mark.parametrize("w", [2, 5, 15, 16, 20, 64])
@pytest.mark.parametrize("kind", EXTREME)
def test_var_and_std_at_extreme_magnitudes(kind, w):
    x = _extreme(kind, np.random.default_rng(w + 7))
    rel = 4e-16 if w >= 16 else 1e-13
    var, std = R.var(x, w), R.std(x, w)
    for k, f in enumerate(windows(x, w)):
        n, _, D = exact_moments(f)
        q = D / (n * n)
        assert _near(var[k], q, q * q, rel), (k, var[k], _float(q))
        # the root of q, exactly as a double of q scaled into range
        m, t = scaled_float(q)
        want = math.ldexp(math.sqrt(m), t)
        assert std[k] == pytest.approx(want, rel=rel, abs=2 * TINY), (k, std[k], want)


def _shape(f):
    """skew and kurt of one window from its exact central moments (dimensionless ratios)."""
    w = len(f)
    mu = sum(f) / w
    m2, m3, m4 = (sum((v - mu) ** p for v in f) / w for p in (2, 3, 4))
    if m2 == 0:
        return None, None
    skew = (1 if m3 >= 0 else -1) * math.sqrt(float(m3 * m3 / m2 ** 3)) * math.sqrt(w * (w - 1)) / (w - 2)
    kurt = float((m4 / (m2 * m2) * (w * w - 1) - 3 * (w - 1) ** 2) / ((w - 2) * (w - 3))) if w > 3 else None
    return skew, kurt


@pytest.mark.parametrize("w", [3, 5, 15, 16, 64, 120])
@pytest.mark.parametrize("kind", EXTREME + ["plain"])
def test_skew_and_kurt_do_not_depend_on_scale(kind, w):
    rng = np.random.default_rng(w + 11)
    x = rng.standard_normal(150) if kind == "plain" else _extreme(kind, rng, 150)
    skew, kurt = R.skew(x, w), R.kurt(x, w)
    for k, f in enumerate(windows(x, w)):
        s, c = _shape(f)
        if s is None:
            continue
        assert skew[k] == pytest.approx(s, rel=1e-9, abs=1e-9), (k, skew[k], s)
        if c is not None:
            assert kurt[k] == pytest.approx(c, rel=1e-9, abs=1e-9), (k, kurt[k], c)


@pytest.mark.parametrize("w", [2, 5, 15, 16, 20, 64])
@pytest.mark.parametrize("kinds", [("huge", "huge"), ("1e300", "1e300"), ("tiny", "tiny"),
                                   ("subnormal", "subnormal"), ("tiny", "huge"), ("mixed", "mixed")])
def test_covariance_and_regression_at_extreme_magnitudes(kinds, w):
    rng = np.random.default_rng(w + 3)
    a, b = _extreme(kinds[0], rng), _extreme(kinds[1], rng)
    # long windows round each numerator once; short ones are evaluated directly
    rel = 1e-15 if w >= 16 else 1e-12
    cov, reg = R.covariance(w, a, b), R.regression(w, a, b)
    for k, (fa, fb) in enumerate(zip(windows(a, w), windows(b, w))):
        n, sa, Daa = exact_moments(fa)
        _, sb, Dbb = exact_moments(fb)
        cab = n * sum(p * q for p, q in zip(fa, fb)) - sa * sb
        # errors measured against the Cauchy-Schwarz bound |cab| <= sqrt(Daa Dbb)
        assert _near(cov[k], cab / n ** 2, Daa * Dbb / n ** 4, rel), (k, cov[k], _float(cab / n ** 2))
        if Daa:
            assert _near(reg[k], cab / Daa, Dbb / Daa, rel), (k, reg[k], _float(cab / Daa))


@pytest.mark.parametrize("w", [5, 120])
@pytest.mark.parametrize("power", [300, 450, 600, 900, -300, -450])
def test_powers_of_two_commute_with_the_moments(power, w):
    # Scaling a series by 2^s scales every result by the power of 2^s its kernel carries, bit
    # for bit, wherever neither the values nor the results leave the normal range.
    x = np.random.default_rng(power % 97 + w).standard_normal(200)
    y = np.ldexp(x, power)
    carried = {"std": 1, "avedev": 1, "var": 2, "zscore": 0, "skew": 0, "kurt": 0}
    for name, k in carried.items():
        if abs(k * power) > 1000 or (power < 0 and w >= 100 and name in ("avedev", "skew", "kurt")):
            continue  # beyond the range; or tiny windows of long kernels, whose mean is summed anew
        np.testing.assert_array_equal(getattr(R, name)(y, w), np.ldexp(getattr(R, name)(x, w), k * power),
                                      err_msg=name)


@pytest.mark.parametrize("w", [2, 3, 5, 16, 64, 120])
@pytest.mark.parametrize("kind", ["max", "pow2"] + EXTREME)
def test_avedev_and_slope_at_extreme_magnitudes(kind, w):
    rng = np.random.default_rng(w + 5)
    x = np.resize(_huge_series(kind, rng), 150) if kind in ("max", "pow2") else _extreme(kind, rng, 150)
    avedev, slope = R.avedev(x, w), R.slope(x, w)
    t = [Fraction(2 * j - (w - 1), 2) for j in range(w)]  # times centred on the window's middle
    den = sum(v * v for v in t)
    for k, f in enumerate(windows(x, w)):
        mu = sum(f) / w
        want = sum(abs(v - mu) for v in f) / w
        assert _near(avedev[k], want, want * want, 1e-12), (k, avedev[k], _float(want))
        # measured against the spread of the window about its first value
        spread = sum(abs(tj) * abs(v - f[0]) for tj, v in zip(t, f)) / den
        want = sum(tj * v for tj, v in zip(t, f)) / den
        assert _near(slope[k], want, spread * spread, 1e-12), (k, slope[k], _float(want))


@pytest.mark.parametrize("w", [2, 4, 16, 20])
def test_the_reported_scale_free_cases(w):
    x = np.array([0.0, 2.0 ** -1060] * 12)
    y = np.arange(24.0)
    assert R.correlation(w, x, x)[0] == 1.0
    assert R.zscore(x, w)[0] == 1.0
    big = np.array([1e300, -1e300] * 12)
    assert R.zscore(big, w)[0] == -1.0
    assert R.correlation(w, big, -big)[0] == -1.0
    assert np.isfinite(R.correlation(w, x, y)).all()


@pytest.mark.parametrize("w", [3, 5, 20, 64])
def test_correlations_never_leave_the_unit_interval(w):
    rng = np.random.default_rng(w)
    a = 100 * np.exp(np.cumsum(0.02 * rng.standard_normal(3000)))
    for b in (a, a * 3.0, -a, a * 0.1 + 7.0):
        r = R.correlation(w, a, b)
        assert (np.abs(r) <= 1.0).all()
        assert np.allclose(np.abs(r), 1.0, atol=1e-12)


@pytest.mark.parametrize("w", [2, 5, 16, 40])
@pytest.mark.parametrize("name", ["zscore", "correlation", "covariance", "regression", "var", "std", "skew", "kurt",
                                  "avedev", "slope"])
def test_scaled_windows_do_not_depend_on_the_series_start(name, w):
    rng = np.random.default_rng(w)
    x = np.concatenate([rng.standard_normal(60), _extreme("mixed", rng, 60), rng.standard_normal(60) * 1e300])
    y = np.cumsum(rng.standard_normal(len(x)))
    if name in ("correlation", "covariance", "regression"):
        run = lambda v, u: getattr(R, name)(w, v, u)  # noqa: E731
    else:
        run = lambda v, u: getattr(R, name)(v, w)  # noqa: E731
    full = run(x, y)
    for s in (1, 37, 60, 61, 119, 121):
        np.testing.assert_array_equal(run(x[s:], y[s:]), full[s:])


@pytest.mark.parametrize("w", [1, 2, 5, 20, 250])
@pytest.mark.parametrize("data", ["prices", "volumes", "returns", "lognormal"])
def test_series_with_a_few_nonfinite_values(data, w):
    rng = np.random.default_rng(w)
    n = 700
    x = {"prices": 100 * np.exp(np.cumsum(0.02 * rng.standard_normal(n))),
         "volumes": np.maximum(np.round(np.exp(rng.normal(13, 1, n)), -2), 100.0),
         "returns": rng.normal(0, 0.02, n),
         "lognormal": rng.lognormal(0, 2, n)}[data]
    y = x.copy()
    # NaN at both ends and close together; infinities of both signs near each other
    for i in (0, 3, 4, 150, 151, 699):
        y[i] = np.nan
    y[[300, 303]] = np.inf
    y[[305, 520]] = -np.inf
    y[530] = np.inf
    for name in ("ma", "sum", "var", "std"):
        got = getattr(R, name)(y, w)
        for k in range(n - w + 1):
            win = y[k:k + w]
            if np.isfinite(win).all():
                # finite windows: exactly as the window alone
                assert got[k] == getattr(R, name)(win.copy(), w)[0], (name, k)
                continue
            if name in ("ma", "sum") and not np.isnan(win).any():
                pos, neg = (win == np.inf).any(), (win == -np.inf).any()
                want = np.nan if pos and neg else (np.inf if pos else -np.inf)
                np.testing.assert_equal(got[k], want)
            else:
                assert np.isnan(got[k]), (name, k)


@pytest.mark.parametrize("w", [20, 250])
@pytest.mark.parametrize("data", ["returns", "prices", "volumes"])
def test_nonfinite_values_on_long_series(data, w):
    # Long series are summed in stretches of 4096 windows that share w - 1 values: a value
    # there is read twice and must be set once. Every window is checked against exact sums.
    rng = np.random.default_rng(w)
    n = 4096 + w + 400
    x = {"returns": rng.normal(0, 0.02, n),
         "prices": 100 * np.exp(np.cumsum(0.02 * rng.standard_normal(n))),
         "volumes": np.maximum(np.round(np.exp(rng.normal(13, 1, n)), -2), 100.0)}[data]
    x[[4095, 4096, 4096 + w - 2]] = np.nan
    x[[4096 + w - 1, 4096 + w + 3]] = np.inf
    x[[17, 4096 + w + 200]] = -np.inf
    x[n - 1] = np.nan
    finite = np.isfinite(x)
    prefix = [Fraction(0)]
    squares = [Fraction(0)]
    for v in np.where(finite, x, 0.0):
        prefix.append(prefix[-1] + Fraction(v))
        squares.append(squares[-1] + Fraction(v) ** 2)
    got = {name: getattr(R, name)(x, w) for name in ("ma", "sum", "var", "std")}
    for k in range(n - w + 1):
        win = x[k:k + w]
        if finite[k:k + w].all():
            s1 = prefix[k + w] - prefix[k]
            d = w * (squares[k + w] - squares[k]) - s1 * s1
            assert got["sum"][k] == float(s1), k
            assert got["ma"][k] == float(s1 / w), k
            # var is the numerator rounded once, divided by w^2; std its square root
            assert got["var"][k] == float(d) / (w * w), k
            assert got["std"][k] == math.sqrt(float(d) / (w * w)), k
            continue
        if np.isnan(win).any():
            want = np.nan
        else:
            up, down = (win == np.inf).any(), (win == -np.inf).any()
            want = np.nan if up and down else (np.inf if up else -np.inf)
        np.testing.assert_equal(got["sum"][k], want)
        np.testing.assert_equal(got["ma"][k], want)
        assert np.isnan(got["var"][k]) and np.isnan(got["std"][k]), k


def _overflowing_pair(kind, rng, n=60):
    """Two series whose window products leave the doubles' range, beside values far smaller."""
    big = np.finfo(float).max
    if kind == "reported":
        return np.array([1e300, 0, 1e300, 0] * (n // 4)), np.array([1e300, 0, -1e300, 1] * (n // 4))
    if kind == "max":  # every product overflows; the true covariance of many windows too
        s = rng.choice([-1.0, 1.0], (2, n)) * big * rng.uniform(0.25, 1, (2, n))
        return s[0], s[1]
    if kind == "ones":  # +-1e300 among zeros and +-1: the small values decide the result
        s = rng.choice([1e300, -1e300, 0.0, 1.0, -1.0], (2, n))
        return s[0], s[1]
    if kind == "mixed":  # huge values with holes of small integers
        s = rng.standard_normal((2, n)) * 2.0 ** 1000
        small = rng.random((2, n)) < 0.3
        s[small] = rng.integers(-3, 4, small.sum())
        return s[0], s[1]
    raise KeyError(kind)


@pytest.mark.parametrize("w", [2, 3, 4, 7, 12, 15, 16])
@pytest.mark.parametrize("kind", ["reported", "max", "ones", "mixed"])
def test_pairs_of_windows_whose_products_overflow(kind, w):
    # Every window length is summed exactly here: the covariance is its numerator rounded once
    # and divided by w^2, true values beyond the range are infinities of their own sign.
    a, b = _overflowing_pair(kind, np.random.default_rng(w))
    cov, reg, cor = R.covariance(w, a, b), R.regression(w, a, b), R.correlation(w, a, b)
    for k, (fa, fb) in enumerate(zip(windows(a, w), windows(b, w))):
        n, sa, Daa = exact_moments(fa)
        _, sb, Dbb = exact_moments(fb)
        cab = n * sum(p * q for p, q in zip(fa, fb)) - sa * sb
        want = _float(cab / n ** 2)
        if math.isinf(want) or want == 0:
            assert cov[k] == want, (k, cov[k], want)
        else:
            assert cov[k] == pytest.approx(want, rel=4.5e-16, abs=0), (k, cov[k], want)
        if Daa:
            assert reg[k] == pytest.approx(_float(cab / Daa), rel=1e-15, abs=0), (k, reg[k])
        if Daa and Dbb:
            m, t = scaled_float(cab * cab / (Daa * Dbb))  # the root of a ratio that may be tiny
            want = math.ldexp(math.sqrt(m), t) * (1 if cab > 0 else -1)
            assert cor[k] == pytest.approx(want, rel=1e-15, abs=0), (k, cor[k], want)


@pytest.mark.parametrize("w", [4, 12])
def test_the_reported_covariance(w):
    a = np.array([1e300, 0, 1e300, 0] * 3)[:w]
    b = np.array([1e300, 0, -1e300, 1] * 3)[:w]
    assert R.covariance(w, a, b)[0] == -1.25e299
    assert R.covariance(w, b, a)[0] == -1.25e299


def _int64_series(kind, w):
    if not isinstance(kind, int):
        return np.array(kind, dtype=np.int64)
    # magnitudes 2^53 .. 2^62 of both signs: window sums far past 2^53, and past int64
    rng = np.random.default_rng(kind + w)
    x = rng.integers(2 ** 53, 2 ** 62, 600, dtype=np.int64) >> rng.integers(0, 9, 600)
    return x * rng.choice(np.array([-1, 1, 1], dtype=np.int64), 600) if kind % 2 else x


@pytest.mark.parametrize("kind, w", [
    ([2 ** 53 + 1, 0, 0], 3),
    ([-(2 ** 53 + 1), 0, 0], 3),
    ([2 ** 52 + 1, 2 ** 52], 2),
    ([2 ** 62, 2 ** 62, 2 ** 62, 2 ** 62 - 1, 7], 4),
    ([2 ** 63 - 1] * 3 + [-(2 ** 63)] * 3 + [2 ** 63 - 1], 3),
    (1, 2), (2, 3), (3, 7), (4, 20), (5, 250),
])
def test_int64_windows_are_averaged_exactly_and_summed_wrapping(kind, w):
    x = _int64_series(kind, w)
    ma, total = R.ma(x, w), R.sum(x, w)
    assert total.dtype == np.int64
    v = [int(t) for t in x]
    for k in range(len(v) - w + 1):
        s = sum(v[k:k + w])
        assert ma[k] == s / w, (k, ma[k], s / w)  # int / int rounds the exact quotient once
        assert int(total[k]) == (s + 2 ** 63) % 2 ** 64 - 2 ** 63, k  # as numpy's int64 sums wrap
