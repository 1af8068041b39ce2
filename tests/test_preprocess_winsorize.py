import math
import warnings

import numpy as np
import pandas as pd
import pytest

from tessivo.analysis import winsorize as W
from tessivo.exception import InvalidArgument, TessivoUserException

CODES = [f"{i:06d}.XSHE" for i in range(400)]


# --- independent references: numpy statistics, clipping written out -------------

def clip_ref(values, lower, upper):
    """Scalar bounds; a missing bound clips nothing, two bounds are put in order. An
    infinity takes the bound on its side, or without one the extreme finite value
    on that side (with no finite value it stays)."""
    if not (math.isnan(lower) or math.isnan(upper)):
        lower, upper = min(lower, upper), max(lower, upper)
    out = np.array(values, dtype=float)
    finite = out[np.isfinite(out)]
    ok = np.isfinite(out)
    if not math.isnan(lower):
        out[ok & (out < lower)] = lower
    if not math.isnan(upper):
        out[ok & (out > upper)] = upper
    to_pos = upper if not math.isnan(upper) else (finite.max() if finite.size else np.inf)
    to_neg = lower if not math.isnan(lower) else (finite.min() if finite.size else -np.inf)
    out[np.isposinf(values)] = to_pos
    out[np.isneginf(values)] = to_neg
    return out


def valid(values):
    """The values the statistics are taken from: the finite ones."""
    v = np.asarray(values, dtype=float)
    return v[np.isfinite(v)]


def std_ref(values, n=3):
    v = valid(values)
    mean = v.mean() if v.size else np.nan
    sd = v.std(ddof=1) if v.size > 1 else np.nan
    return clip_ref(values, mean - sd * n, mean + sd * n)


def unless_collapsed(lo, hi):
    """Bounds that coincide are not applied: they would pull differing values onto one point."""
    return (np.nan, np.nan) if lo == hi else (lo, hi)


def percentile_ref(values, left=0.025, right=0.975):
    v = valid(values)
    if v.size == 0:
        return clip_ref(values, np.nan, np.nan)
    lo, hi = np.percentile(v, [left * 100, right * 100])
    return clip_ref(values, *unless_collapsed(lo, hi))


def mad_ref(values, n=3):
    v = valid(values)
    if v.size == 0:
        return clip_ref(values, np.nan, np.nan)
    med = np.median(v)
    mad = np.median(np.abs(v - med))
    return clip_ref(values, *unless_collapsed(med - mad * n, med + mad * n))


REFS = {"std": std_ref, "percentile": percentile_ref, "mad": mad_ref}
FUNCS = {"std": W.winsorize_std, "percentile": W.winsorize_percentile, "mad": W.winsorize_mad}


def cross_section(kind, seed):
    rng = np.random.default_rng(seed)
    n = 300
    v = rng.standard_t(2.5, n) * 3 + 1
    if kind == "holes":
        v[rng.random(n) < 0.2] = np.nan
    elif kind == "inf":
        v[rng.random(n) < 0.1] = np.nan
        v[5], v[17] = np.inf, -np.inf
    elif kind == "posinf":
        v[rng.random(n) < 0.1] = np.nan
        v[[3, 40, 41]] = np.inf
    elif kind == "ties":
        v[rng.random(n) < 0.6] = 2.5
        v[rng.random(n) < 0.1] = np.nan
    elif kind == "even":
        v = v[:64]
    elif kind == "all_nan":
        v[:] = np.nan
    elif kind == "single":
        v[:] = np.nan
        v[7] = 4.0
    elif kind == "constant":
        v[:] = -1.5
        v[::9] = np.nan
    order = rng.permutation(len(v))  # an index in no particular order
    return pd.Series(v, index=[CODES[i] for i in order], name="alpha")


KINDS = ["holes", "inf", "posinf", "ties", "even", "all_nan", "single", "constant"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("method", ["std", "percentile", "mad"])
def test_cross_section_rules_against_numpy(method, kind):
    s = cross_section(kind, seed=KINDS.index(kind))
    before = s.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = FUNCS[method](s)
    with np.errstate(invalid="ignore"):
        expected = REFS[method](s.values)
    assert isinstance(out, pd.Series) and out is not s
    assert out.index.equals(s.index) and out.name == "alpha" and out.dtype == np.float64
    # mean/std sums may round differently; medians and percentiles are exact
    rtol = 1e-12 if method == "std" else 0
    np.testing.assert_allclose(out.values, expected, rtol=rtol, atol=0, equal_nan=True)
    pd.testing.assert_series_equal(s, before)


@pytest.mark.parametrize(
    "func, args, kwargs, ref",
    [
        (W.winsorize_std, (2,), {}, lambda v: std_ref(v, 2)),
        (W.winsorize_std, (), {"n": 0.5}, lambda v: std_ref(v, 0.5)),
        (W.winsorize_std, (), {"n": np.int64(1)}, lambda v: std_ref(v, 1)),
        (W.winsorize_mad, (), {"n": 1.5}, lambda v: mad_ref(v, 1.5)),
        (W.winsorize_mad, (np.int32(2),), {}, lambda v: mad_ref(v, 2)),
        (W.winsorize_percentile, (0.1, 0.8), {}, lambda v: percentile_ref(v, 0.1, 0.8)),
        (W.winsorize_percentile, (), {"right": 0.5, "left": 0.0}, lambda v: percentile_ref(v, 0.0, 0.5)),
        (W.winsorize_percentile, (), {"left": 0.3, "right": 0.3}, lambda v: percentile_ref(v, 0.3, 0.3)),
        (W.winsorize_percentile, (0, 1), {}, lambda v: percentile_ref(v, 0, 1)),
    ],
)
def test_parameters(func, args, kwargs, ref):
    s = cross_section("holes", seed=11)
    np.testing.assert_allclose(func(s, *args, **kwargs).values, ref(s.values), rtol=1e-12, equal_nan=True)
    if not args:
        pd.testing.assert_series_equal(func(series=s, **kwargs), func(s, **kwargs))


@pytest.mark.parametrize(
    "func, values, expected",
    [
        # sample deviation: 0.5 + 3 * sqrt(5), not the population bound 7.0383
        (W.winsorize_std, [0.0] * 19 + [10.0], [0.0] * 19 + [0.5 + 3 * math.sqrt(5)]),
        (W.winsorize_mad, [1, 2, 3, 4, 100], [1, 2, 3, 4, 6]),
        # more than half equal: median absolute deviation 0, bounds 5 and 5, not applied
        (W.winsorize_mad, [5, 5, 5, 1, 9, np.nan], [5, 5, 5, 1, 9, np.nan]),
        (W.winsorize_mad, [0, 0, 0, 1, 1], [0, 0, 0, 1, 1]),
        # 2.5th and 97.5th percentiles both 0: not applied
        (W.winsorize_percentile, [0.0] * 40 + [1.0], [0.0] * 40 + [1.0]),
        (W.winsorize_percentile, [0.0] * 39 + [1.0, 2.0], [0.0] * 39 + [1.0, 1.0]),  # distinct: clipped
        (W.winsorize_percentile, list(range(41)), [1] + list(range(1, 40)) + [39]),
        (W.winsorize_percentile, list(range(11)), [0.25] + list(range(1, 10)) + [9.75]),
        (W.winsorize_std, [3.0, np.nan, 3.0, 3.0], [3.0, np.nan, 3.0, 3.0]),
        (W.winsorize_mad, [3.0, np.nan, 3.0, 3.0], [3.0, np.nan, 3.0, 3.0]),
    ],
)
def test_pinned_values(func, values, expected):
    s = pd.Series(values, index=CODES[: len(values)], dtype=float)
    np.testing.assert_allclose(func(s).values, expected, rtol=1e-15, equal_nan=True)


@pytest.mark.parametrize("method", ["std", "percentile", "mad"])
def test_nothing_to_clip_gives_an_equal_new_series(method):
    s = pd.Series([np.nan, np.nan, np.nan], index=CODES[:3], name="x")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = FUNCS[method](s)
    assert out is not s
    pd.testing.assert_series_equal(out, s)
    out.iloc[0] = 1.0
    assert math.isnan(s.iloc[0])


def test_percentile_of_no_values_warns_like_numpy():
    s = pd.Series([np.nan, np.nan], index=CODES[:2])
    with pytest.warns(RuntimeWarning, match="All-NaN slice encountered"):
        W.winsorize_percentile(s)


@pytest.mark.parametrize("call, message", [
    # negative or missing multiples turned the band inside out or clipped nothing
    (lambda s: W.winsorize_mad(s, -1), "winsorize_mad: expect n as a non-negative number, got -1."),
    (lambda s: W.winsorize_mad(s, float("nan")), "winsorize_mad: expect n as a non-negative number, got nan."),
    (lambda s: W.winsorize_mad(s, n="3"), "winsorize_mad: expect n as a non-negative number, got '3'."),
    (lambda s: W.winsorize_std(s, -0.5), "winsorize_std: expect n as a non-negative number, got -0.5."),
    (lambda s: W.winsorize_std(s, np.nan), "winsorize_std: expect n as a non-negative number, got nan."),
    (lambda s: W.batch_winsorize_mad(s.to_frame().T, -1),
     "batch_winsorize_mad: expect n as a non-negative number, got -1."),
    # fractions outside [0, 1] (numpy's percentages outside [0, 100]) or in reverse order
    (lambda s: W.winsorize_percentile(s, -1, 2), "winsorize_percentile: expect left as a fraction in [0, 1], got -1."),
    (lambda s: W.winsorize_percentile(s, -0.1, 0.5),
     "winsorize_percentile: expect left as a fraction in [0, 1], got -0.1."),
    (lambda s: W.winsorize_percentile(s, 0.1, 1.5),
     "winsorize_percentile: expect right as a fraction in [0, 1], got 1.5."),
    (lambda s: W.winsorize_percentile(s, float("nan"), 0.5),
     "winsorize_percentile: expect left as a fraction in [0, 1], got nan."),
    (lambda s: W.winsorize_percentile(s, 0.1, None),
     "winsorize_percentile: expect right as a fraction in [0, 1], got None."),
    (lambda s: W.winsorize_percentile(s, 0.9, 0.1),
     "winsorize_percentile: expect left not above right, got left=0.9, right=0.1."),
    (lambda s: W.winsorize_percentile(s.astype(object), right=0.2, left=0.8),
     "winsorize_percentile: expect left not above right, got left=0.8, right=0.2."),
])
def test_parameters_refused(call, message):
    s = cross_section("holes", seed=3)
    before = s.copy()
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == message
    pd.testing.assert_series_equal(s, before)


TEXT = pd.Series(["1.5", "2", "x", None], index=CODES[:4], name="alpha")


@pytest.mark.parametrize("call, message", [
    (lambda: W.winsorize(TEXT, "mad"), "winsorize: expect series of numbers, got str values."),
    (lambda: W.winsorize(TEXT, "std"), "winsorize: expect series of numbers, got str values."),
    (lambda: W.winsorize(TEXT, "percentile"), "winsorize: expect series of numbers, got str values."),
    (lambda: W.winsorize_mad(TEXT), "winsorize_mad: expect series of numbers, got str values."),
    (lambda: W.winsorize_std(TEXT.astype("string")), "winsorize_std: expect series of numbers, got string values."),
    (lambda: W.winsorize_percentile(pd.Series([1.0, 2.0, "3"], dtype=object)),
     "winsorize_percentile: expect series of numbers, got str values."),
    (lambda: W.winsorize_mad(pd.Series(np.array(["2021-01-04", "2021-01-05"], dtype="datetime64[ns]"))),
     "winsorize_mad: expect series of numbers, got datetime64[ns] values."),
    (lambda: W.batch_winsorize_mad(pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})),
     "batch_winsorize_mad: expect df of numbers, got str values in column 'b'."),
])
def test_text_refused(call, message):
    before = TEXT.copy()
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
    pd.testing.assert_series_equal(TEXT, before)


@pytest.mark.parametrize("series", [
    TEXT,
    TEXT.astype("string"),
    pd.Series([1.0, 2.0, "3"], index=CODES[:3], dtype=object),
    pd.Series(pd.to_datetime(["2021-01-04", "2021-01-05"]), index=CODES[:2]),
], ids=["str", "string", "mixed object", "datetime"])
def test_none_hands_back_any_cross_section(series):
    """"none" leaves the values alone whatever they are, through the dispatcher as through its table entry."""
    before = series.copy()
    assert W.winsorize(series, "none") is series
    assert W.WINSORIZE_METHODS["none"](series) is series
    pd.testing.assert_series_equal(series, before)
    # the clipping methods still refuse it
    with pytest.raises(ValueError, match=r"^winsorize: expect series of numbers, got .+ values\.$"):
        W.winsorize(series, "mad")


def infinite_cross_section(kind):
    """30 values, with infinities placed by kind."""
    rng = np.random.default_rng(31)
    v = rng.normal(0, 1, 30)
    v[[3, 11]] = [8.0, -9.0]
    if kind == "both":
        v[[5, 17]] = [np.inf, -np.inf]
    elif kind == "many":
        v[[0, 1, 2, 20]] = [np.inf, np.inf, -np.inf, np.inf]
        v[[7, 8]] = np.nan
    elif kind == "collapsed":            # a flag: median and outer percentiles coincide
        v = np.zeros(30)
        v[[4, 9]] = 1.0
        v[[12, 13]] = [np.inf, -np.inf]
    elif kind == "one_finite":           # std has no deviation: no bounds
        v[:] = np.nan
        v[[2, 6, 9]] = [5.0, np.inf, -np.inf]
    elif kind == "no_finite":
        v[:] = np.nan
        v[[1, 2]] = [np.inf, -np.inf]
    return pd.Series(v, index=CODES[:30], name="f")


INF_KINDS = ["both", "many", "collapsed", "one_finite", "no_finite"]


@pytest.mark.parametrize("road", ["float64", "object"])
@pytest.mark.parametrize("kind", INF_KINDS)
@pytest.mark.parametrize("method", ["std", "percentile", "mad"])
def test_infinities_take_the_bound_on_their_side(method, kind, road):
    s = infinite_cross_section(kind)
    v = s.to_numpy()
    finite = v[np.isfinite(v)]
    # bounds from the finite values alone, computed here with numpy
    if finite.size == 0:
        lo = hi = np.nan
    elif method == "std":
        sd = finite.std(ddof=1) if finite.size > 1 else np.nan
        lo, hi = finite.mean() - 3 * sd, finite.mean() + 3 * sd
    elif method == "percentile":
        lo, hi = unless_collapsed(*np.percentile(finite, [2.5, 97.5]))
    else:
        med = np.median(finite)
        mad = np.median(np.abs(finite - med))
        lo, hi = unless_collapsed(med - 3 * mad, med + 3 * mad)
    expected = v.copy()
    ok = np.isfinite(v)
    if not np.isnan(lo):
        expected[ok & (v < lo)] = lo
        expected[ok & (v > hi)] = hi
    expected[v == np.inf] = hi if not np.isnan(hi) else (finite.max() if finite.size else np.inf)
    expected[v == -np.inf] = lo if not np.isnan(lo) else (finite.min() if finite.size else -np.inf)
    arg = s if road == "float64" else s.astype(object)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for out in (FUNCS[method](arg), W.winsorize(arg, method)):
            np.testing.assert_allclose(out.to_numpy(dtype=float), expected, rtol=1e-12, atol=0, equal_nan=True)
            if finite.size:
                assert not np.isinf(out.to_numpy(dtype=float)).any()
            assert out.index.equals(s.index) and out.name == "f"


@pytest.mark.parametrize("road", ["float64", "object"])
def test_batch_infinities_row_by_row(road):
    rows = [infinite_cross_section(k) for k in INF_KINDS]
    df = pd.DataFrame(rows, index=pd.bdate_range("2022-01-03", periods=len(rows)))
    expected = np.array([mad_ref(r.to_numpy()) for r in rows])
    arg = df if road == "float64" else df.astype(object)
    got = W.batch_winsorize_mad(arg)
    np.testing.assert_array_equal(got.to_numpy(dtype=float), expected)
    assert np.isinf(got.to_numpy(dtype=float)[-1]).sum() == 2       # a row without finite values keeps them
    assert not np.isinf(got.to_numpy(dtype=float)[:-1]).any()


@pytest.mark.parametrize("method", ["std", "percentile", "mad"])
def test_other_inputs_take_the_table_library_road(method):
    # integer values, a series subclass, a numpy parameter: same as the pandas recipe
    ints = pd.Series([1, 2, 3, 4, 100, -50], index=CODES[:6])
    expected = REFS[method](ints.values.astype(float))
    np.testing.assert_allclose(FUNCS[method](ints).values, expected, rtol=1e-12)

    class Sub(pd.Series):
        @property
        def _constructor(self):
            return Sub

    sub = Sub(cross_section("holes", seed=5).values, index=CODES[:300])
    out = FUNCS[method](sub)
    np.testing.assert_allclose(out.values, REFS[method](sub.values), rtol=1e-12, equal_nan=True)
    assert out is not sub


def discrete(kind, n=200, seed=0):
    """Cross-sections of discrete factors whose median or outer percentiles coincide."""
    rng = np.random.default_rng(seed)
    if kind == "flag":                       # a 0/1 flag, mostly 0
        v = (rng.random(n) < 0.3).astype(float)
    elif kind == "rare":                     # a flag set on two stocks
        v = np.zeros(n)
        v[[5, 60]] = 1.0
    elif kind == "rounded":                  # a rounded score, most values 2
        v = np.round(rng.normal(2, 0.3, n))
    elif kind == "zeros":                    # many zeros and a long tail
        v = np.where(rng.random(n) < 0.6, 0.0, rng.standard_t(2, n) * 10)
    else:                                    # 97% one value, outliers both ways
        v = np.full(n, 7.0)
        v[:3], v[-3:] = -500.0, 900.0
    v[rng.random(n) < 0.1] = np.nan
    return pd.Series(v, index=CODES[:n], name="flag")


@pytest.mark.parametrize("kind, method", [
    ("flag", "mad"), ("rounded", "mad"), ("zeros", "mad"), ("outliers", "mad"),
    ("rare", "percentile"), ("outliers", "percentile"),
])
@pytest.mark.parametrize("road", ["float64", "int-valued object"])
def test_coinciding_bounds_leave_the_cross_section_as_it_is(kind, method, road):
    s = discrete(kind)
    v = valid(s.values)
    med = np.median(v)
    mad = np.median(np.abs(v - med))
    lo, hi = np.percentile(v, [2.5, 97.5]) if method == "percentile" else (med - 3 * mad, med + 3 * mad)
    assert lo == hi and v.min() < v.max()    # the case: one point, values that differ
    if road != "float64":
        s = s.astype(object)
    out = FUNCS[method](s)
    assert out is not s
    np.testing.assert_array_equal(out.to_numpy(dtype=float), s.to_numpy(dtype=float))
    assert W.winsorize(s, method).equals(out)


def test_batch_rows_with_coinciding_bounds_stay_on_both_roads():
    rows = [discrete(k, n=50, seed=i).values for i, k in enumerate(["flag", "rounded", "zeros", "outliers"])]
    rows.append(np.r_[np.arange(49.0), 1e6])              # ordinary: the outlier is clipped
    df = pd.DataFrame(rows, columns=CODES[:50])
    expected = df.to_numpy(copy=True)
    v = expected[4]
    expected[4, -1] = np.median(v) + 3 * np.median(np.abs(v - np.median(v)))
    np.testing.assert_array_equal(W.batch_winsorize_mad(df).to_numpy(), expected)
    np.testing.assert_array_equal(W.batch_winsorize_mad(df.astype(object)).to_numpy(dtype=float), expected)


def test_wrong_kind_of_argument_fails_in_the_first_operation():
    with pytest.raises(AttributeError):
        W.winsorize_mad([1.0, 2.0, 3.0])
    with pytest.raises(AttributeError):
        W.winsorize_std([1.0, 2.0, 3.0])


# --- tables and dispatcher ---------------------------------------------------------

def test_method_tables():
    assert list(W.WINSORIZE_METHODS) == ["std", "percentile", "mad", "none"]
    assert W.WINSORIZE_METHODS["std"] is W.winsorize_std
    assert W.WINSORIZE_METHODS["percentile"] is W.winsorize_percentile
    assert W.WINSORIZE_METHODS["mad"] is W.winsorize_mad
    assert W.BATCH_WINSORIZE_METHODS == {"mad": W.batch_winsorize_mad}
    assert not hasattr(W, "__all__")


def test_none_returns_its_argument_itself():
    s = cross_section("holes", seed=1)
    assert W.WINSORIZE_METHODS["none"](s) is s
    assert W.winsorize(s, "none") is s
    assert W.WINSORIZE_METHODS["none"](s=s) is s
    with pytest.raises(TypeError):
        W.WINSORIZE_METHODS["none"]()
    with pytest.raises(TypeError):
        W.WINSORIZE_METHODS["none"](s, 3)


@pytest.mark.parametrize("how", ["std", "percentile", "mad"])
def test_dispatcher_applies_the_default_parameters(how):
    s = cross_section("inf", seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        pd.testing.assert_series_equal(W.winsorize(s, how), FUNCS[how](s))
        pd.testing.assert_series_equal(W.winsorize(how=how, series=s), FUNCS[how](s))


@pytest.mark.parametrize("how, shown", [("MAD", "MAD"), ("", ""), (None, "None"), (3, "3"), ("Std ", "Std ")])
def test_dispatcher_refuses_unknown_methods(how, shown):
    message = f"invalid winsorize method: {shown}. valid methods: ['std', 'percentile', 'mad', 'none']"
    with pytest.raises(InvalidArgument) as info:
        W.winsorize(cross_section("holes", seed=0), how)
    assert str(info.value) == message
    assert isinstance(info.value, TessivoUserException)


def test_argument_errors():
    s = cross_section("holes", seed=0)
    with pytest.raises(TypeError):
        W.winsorize(s)
    with pytest.raises(TypeError):
        W.winsorize_mad(s, 3, 4)
    with pytest.raises(TypeError):
        W.winsorize_std(s, k=3)
    with pytest.raises(TypeError):
        W.winsorize(s, ["mad"])


# --- whole tables --------------------------------------------------------------------

def batch_ref(df, n=3):
    """Row by row: median -/+ n * median absolute deviation of the finite values."""
    return np.array([mad_ref(row, n) for row in df.to_numpy(dtype=float)]).reshape(df.shape)


def factor_table(seed, rows=120, cols=90, layout="F"):
    rng = np.random.default_rng(seed)
    v = rng.standard_t(2, (rows, cols)) * 2
    v[rng.random((rows, cols)) < 0.15] = np.nan
    v[4] = np.nan                     # a date without values
    v[6, :] = 1.0                     # all equal
    v[7, : cols // 2 + 3] = 0.5       # mad 0: bounds coincide, the row stays as it is
    v[8, 2], v[8, 9] = np.inf, -np.inf
    v[9, [1, 2, 3]] = np.inf
    v[10, :] = np.nan
    v[10, 5] = 2.0                    # a single value
    index = pd.bdate_range("2021-01-04", periods=rows, name="datetime")
    columns = pd.Index(CODES[:cols], name="order_book_id")
    return pd.DataFrame(np.asfortranarray(v) if layout == "F" else np.ascontiguousarray(v), index=index,
                        columns=columns)


@pytest.mark.parametrize("layout", ["F", "C"])
@pytest.mark.parametrize("n", [3, 1.25, 0])
def test_batch_mad_against_rows(layout, n):
    df = factor_table(seed=21, layout=layout)
    before = df.copy()
    out = W.batch_winsorize_mad(df, n)
    assert out is not df and out.index is df.index and out.columns.equals(df.columns)
    assert out.columns.name == "order_book_id" and (out.dtypes == np.float64).all()
    np.testing.assert_array_equal(out.to_numpy(), batch_ref(df, n))
    pd.testing.assert_frame_equal(df, before)


def test_batch_equals_the_cross_section_rule_row_by_row():
    df = factor_table(seed=5)
    rows = df.apply(W.winsorize_mad, axis=1)
    pd.testing.assert_frame_equal(W.batch_winsorize_mad(df), rows, check_exact=True)
    pd.testing.assert_frame_equal(W.batch_winsorize_mad(df=df, n=2), df.apply(W.winsorize_mad, axis=1, n=2))


def test_batch_rows_use_their_own_bounds_only():
    df = factor_table(seed=8, rows=20, cols=30)
    out = W.batch_winsorize_mad(df)
    changed = df.copy()
    changed.iloc[3] *= 1e6
    changed.iloc[4] = 7.0
    out2 = W.batch_winsorize_mad(changed)
    keep = [i for i in range(len(df)) if i not in (3, 4)]
    pd.testing.assert_frame_equal(out.iloc[keep], out2.iloc[keep])
    assert out.iloc[4].isna().all() and out2.iloc[4].eq(7.0).all()


def test_batch_other_tables_take_the_table_library_road():
    ints = pd.DataFrame([[1, 2, 3, 100], [5, -40, 6, 7]], columns=CODES[:4])
    np.testing.assert_allclose(W.batch_winsorize_mad(ints).to_numpy(), batch_ref(ints))
    mixed = factor_table(seed=2, rows=12, cols=12)
    mixed[CODES[20]] = np.arange(12)
    np.testing.assert_allclose(W.batch_winsorize_mad(mixed).to_numpy(dtype=float), batch_ref(mixed),
                               equal_nan=True)
    empty = pd.DataFrame(index=pd.bdate_range("2021-01-04", periods=3), columns=[], dtype=float)
    assert W.batch_winsorize_mad(empty).shape == (3, 0)
