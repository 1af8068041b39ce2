import threading
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from threadpoolctl import ThreadpoolController, threadpool_info, threadpool_limits

import ostrel
from tessivo.analysis.neutralize import neutralize

DATE = "2022-03-01"


@pytest.fixture(scope="module")
def day():
    """One date of a synthetic market: factor values, industries, market caps, style exposures."""
    ostrel.init(n_stocks=80, seed=11, start_date="2021-06-01", today="2022-06-30")
    codes = sorted(ostrel.all_instruments("CS").order_book_id.tolist())
    tags = ostrel.get_instrument_industry(codes, date=DATE)["first_industry_name"]
    cap = ostrel.get_factor(codes, "market_cap", DATE, DATE).iloc[0]
    style = ostrel.get_style_factor_exposure(codes, DATE, DATE).xs(pd.Timestamp(DATE), level="date")
    rng = np.random.default_rng(4)
    series = pd.Series(rng.normal(size=len(codes)), index=pd.Index(codes, name="order_book_id"))
    series += 0.3 * np.log(cap.reindex(series.index)).fillna(0) / 10
    return series, tags, cap, style


def lstsq_resid(y, x):
    """Minimum-norm least-squares residuals over the rows where y and x are all present."""
    ok = y.notna() & x.notna().all(axis=1)
    yy, xx = y[ok].to_numpy(float), x[ok].to_numpy(float)
    beta = np.linalg.lstsq(xx, yy, rcond=None)[0]
    return pd.Series(yy - xx @ beta, index=y.index[ok]).reindex(y.index)


def dummies(tags, index):
    t = tags.reindex(index)
    names = sorted(set(t.dropna()))
    return pd.DataFrame({n: (t == n).astype(float) for n in names}, index=index)


def fit(series, method, tags, data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rank-deficient designs are expected
        return neutralize(series, method, tags, data)


def assert_close(got, expected):
    assert got.index.equals(expected.index)
    np.testing.assert_array_equal(got.isna().to_numpy(), expected.isna().to_numpy())
    np.testing.assert_allclose(got.to_numpy(float), expected.to_numpy(float), rtol=1e-9, atol=1e-10, equal_nan=True)


def test_industry_is_the_value_less_its_industry_mean(day):
    series, tags, _, _ = day
    series = series.copy()
    series.iloc[[2, 9]] = np.nan
    tags = tags[tags.index != series.index[5]]        # untagged: keeps its value
    got = fit(series, "industry", tags, None)
    t = tags.reindex(series.index)
    expected = series - series.groupby(t).transform("mean")
    expected[t.isna()] = series[t.isna()]
    assert_close(got, expected)
    assert got.iloc[5] == pytest.approx(series.iloc[5], rel=1e-12)


def test_market_is_a_fit_through_the_origin(day):
    series, tags, cap, _ = day
    cap = cap.copy()
    cap.iloc[3] = -cap.iloc[3]                       # negative: NaN logarithm, left out
    cap.iloc[6] = np.nan
    got = fit(series, "market", tags, cap)
    lc = np.log(cap.where(cap > 0))
    ok = lc.notna() & series.notna()
    b = (series[ok] * lc[ok]).sum() / (lc[ok] ** 2).sum()
    expected = (series - b * lc).where(ok)
    assert_close(got, expected)
    assert got.iloc[[3, 6]].isna().all()


def test_industry_market(day):
    series, tags, cap, _ = day
    tags = tags[~tags.index.isin(series.index[[0, 1]])]
    got = fit(series, "industry_market", tags, cap)
    x = pd.concat([np.log(cap.reindex(series.index)), dummies(tags, series.index)], axis=1)
    assert_close(got, lstsq_resid(series, x))


@pytest.mark.parametrize("columns", [None, ["beta", "size"]])
def test_style_methods(day, columns):
    series, tags, _, style = day
    style = style if columns is None else style[columns]
    style = style.copy()
    style.iloc[4, 0] = np.nan
    got = fit(series, "style", tags, style)
    assert_close(got, lstsq_resid(series, style.reindex(series.index)))
    assert np.isnan(got.loc[style.index[4]])
    got = fit(series, "industry_style", tags, style)
    x = pd.concat([style.reindex(series.index), dummies(tags, series.index)], axis=1)
    assert_close(got, lstsq_resid(series, x))


def test_alignment_and_order(day):
    series, tags, cap, style = day
    sub = series.iloc[10:60].sample(frac=1.0, random_state=3)    # a shuffled pool
    extra = pd.Series(1e12, index=["999999.XSHE"])
    cap2 = pd.concat([cap.iloc[::-1], extra]).drop(sub.index[7])  # a pool stock without cap
    tags2 = pd.concat([tags.sample(frac=1.0, random_state=1), pd.Series(["ghost"], index=["999999.XSHE"])])
    style2 = style.iloc[::-1]
    for method, data in [("market", cap2), ("industry_market", cap2), ("industry", None),
                         ("style", style2), ("industry_style", style2)]:
        got = fit(sub, method, tags2, data)
        assert got.index.equals(sub.index)
        ref_data = None if data is None else data.loc[data.index.isin(series.index)]
        ordered = fit(series.loc[sorted(sub.index)], method, tags, ref_data)
        assert_close(got.sort_index(), ordered)
    assert np.isnan(fit(sub, "market", tags2, cap2).loc[sub.index[7]])


@pytest.mark.parametrize("method", ["none", None])
def test_no_neutralisation_gives_an_equal_new_series(day, method):
    series, tags, cap, _ = day
    got = neutralize(series, method, tags, cap)
    assert got is not series
    pd.testing.assert_series_equal(got, series)


@pytest.mark.parametrize("method, shown", [
    ("NONE", "NONE"), ("industri", "industri"), ("", ""), (("style", ["beta"]), "('style', ['beta'])"), (3, "3"),
])
def test_unknown_method_refused(day, method, shown):
    series, tags, cap, _ = day
    with pytest.raises(ValueError) as info:
        neutralize(series, method, tags, cap)
    assert str(info.value) == ("invalid neutralize method: %s. valid methods: ['none', 'market', "
                               "'industry_market', 'industry', 'style', 'industry_style']" % shown)


def test_non_positive_caps_are_missing(day):
    series, tags, cap, _ = day
    cap = cap.reindex(series.index).copy()
    cap.iloc[[3, 8]] = 0.0
    cap.iloc[5] = -cap.iloc[5]
    bad = series.index[[3, 5, 8]]
    lc = np.log(cap.where(cap > 0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")               # no log-of-zero or singular-design warning
        got = neutralize(series, "market", tags, cap)
        both = neutralize(series, "industry_market", tags, cap)
    ok = lc.notna() & series.notna()
    b = (series[ok] * lc[ok]).sum() / (lc[ok] ** 2).sum()
    assert_close(got, (series - b * lc).where(ok))
    assert_close(both, lstsq_resid(series, pd.concat([lc, dummies(tags, series.index)], axis=1)))
    assert got[bad].isna().all() and both[bad].isna().all()


def test_industry_style_without_data_is_industry(day):
    series, tags, _, _ = day
    pd.testing.assert_series_equal(fit(series, "industry_style", tags, None), fit(series, "industry", tags, None))


def test_rank_deficient_design_is_silent(day):
    series, tags, cap, style = day
    tags = tags.copy()
    tags.iloc[::5] = np.nan                          # untagged stocks: an all-zero dummy column
    style = style.assign(beta2=style["beta"] * 2)    # collinear exposures
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        before = list(warnings.filters)
        neutralize(series, "industry", tags)
        neutralize(series, "industry_style", tags, style)
        neutralize(series, "industry_market", tags, cap)
        assert warnings.filters == before            # the caller's filters are left as they were


def test_numeric_tags_with_several_missing_values(day):
    series, _, _, _ = day
    rng = np.random.default_rng(0)
    tags = pd.Series(rng.integers(0, 4, len(series)).astype(float), index=series.index)
    tags.iloc[::7] = np.nan
    got = fit(series, "industry", tags, None)
    expected = series - series.groupby(tags).transform("mean")
    expected[tags.isna()] = series[tags.isna()]
    assert_close(got, expected)


def test_keywords_and_missing_inputs(day):
    series, tags, cap, style = day
    assert_close(neutralize(data=cap, method="market", series=series), fit(series, "market", None, cap))
    with pytest.raises(TypeError):
        neutralize(series)
    with pytest.raises(TypeError):
        neutralize(series, "industry", tags, None, None)


@pytest.mark.parametrize("method, tags, data, message", [
    ("style", True, None, "neutralize method 'style' needs style exposures, got data=None"),
    ("market", True, None, "neutralize method 'market' needs market caps, got data=None"),
    ("industry_market", True, None, "neutralize method 'industry_market' needs market caps, got data=None"),
    ("industry_market", None, "cap", "neutralize method 'industry_market' needs industry tags, got industry_tag=None"),
    ("industry", None, None, "neutralize method 'industry' needs industry tags, got industry_tag=None"),
    ("industry_style", None, "style", "neutralize method 'industry_style' needs industry tags, got industry_tag=None"),
])
def test_missing_inputs_named(day, method, tags, data, message):
    series, t, cap, style = day
    with pytest.raises(ValueError) as info:
        neutralize(series, method, t if tags else None, {"cap": cap, "style": style}.get(data))
    assert str(info.value) == message


@pytest.mark.parametrize("method, data", [
    ("industry", None), ("market", "cap"), ("industry_market", "cap"), ("style", "style"), ("industry_style", "style"),
])
@pytest.mark.parametrize("size", [1, 2])
def test_tiny_cross_sections_give_floats(day, method, data, size):
    series, tags, cap, style = day
    full = (cap.reindex(series.index).notna() & style.reindex(series.index).notna().all(axis=1)
            & tags.reindex(series.index).notna())
    small = series[full].iloc[[4, 30][:size]]
    got = fit(small, method, tags, {"cap": cap, "style": style}.get(data))
    assert isinstance(got, pd.Series) and got.dtype == np.float64 and got.index.equals(small.index)
    regressors = {"cap": np.log(cap), "style": style}.get(data)
    x = dummies(tags, small.index) if method == "industry" else (
        regressors.reindex(small.index).to_frame() if isinstance(regressors, pd.Series) else regressors.reindex(small.index))
    if method.startswith("industry_"):
        x = pd.concat([x, dummies(tags, small.index)], axis=1)
    expected = lstsq_resid(small, x)
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=0, atol=1e-12)


@pytest.mark.parametrize("call, message", [
    (lambda s, t, c, st: neutralize(s, "style", None, st.astype(str)),
     "neutralize: expect data of numbers, got str values in column 'beta'."),
    (lambda s, t, c, st: neutralize(s, "industry_style", t, st.assign(size=st["size"].astype(object).where(
        st.index != st.index[3], "big"))),
     "neutralize: expect data of numbers, got str values in column 'size'."),
    (lambda s, t, c, st: neutralize(s, "market", t, c.astype(str)), "neutralize: expect data of numbers, got str values."),
    (lambda s, t, c, st: neutralize(s.astype(str), "industry", t), "neutralize: expect series of numbers, got str values."),
    (lambda s, t, c, st: neutralize(s.astype("string"), "market", t, c),
     "neutralize: expect series of numbers, got string values."),
])
def test_text_refused(day, call, message):
    series, tags, cap, style = day
    assert style.columns[0] == "beta"
    with pytest.raises(ValueError) as info:
        call(series, tags, cap, style)
    assert str(info.value) == message


# --- BLAS threads -------------------------------------------------------------------------

def blas_threads():
    return [lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"]


@pytest.fixture
def fits_seen(monkeypatch):
    """The BLAS thread counts in force as each fit builds its model; `fail` makes the fit raise."""
    seen, fail = [], []

    class Recording(sm.OLS):
        def __init__(self, *args, **kwargs):
            seen.append(blas_threads())
            if fail:
                raise fail[0]
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(sm, "OLS", Recording)
    return seen, fail


def big_day(n=1500):
    """A cross-section large enough for OpenBLAS to spread its SVD over threads."""
    rng = np.random.default_rng(8)
    index = pd.Index([f"{i:06d}.XSHE" for i in range(n)], name="order_book_id")
    tags = pd.Series(rng.choice([f"ind{i}" for i in range(21)], n), index=index)
    style = pd.DataFrame(rng.normal(size=(n, 10)), index=index, columns=[f"s{i}" for i in range(10)])
    series = pd.Series(rng.normal(size=n), index=index)
    series.iloc[::13] = np.nan
    return series, tags, style


@pytest.mark.parametrize("caller", [None, 3])
def test_fits_run_at_one_blas_thread_and_the_callers_setting_comes_back(fits_seen, caller):
    seen, _ = fits_seen
    series, tags, style = big_day()
    with threadpool_limits(caller, "blas"):          # None: whatever the process has
        outside = blas_threads()
        fit(series, "industry_style", tags, style)
        fit(series, "style", None, style)
        assert blas_threads() == outside
    assert seen and all(threads == [1] * len(outside) for threads in seen)


@pytest.mark.parametrize("error", [ValueError("bad design"), KeyboardInterrupt()])
def test_an_error_inside_the_fit_restores_the_callers_setting(fits_seen, error):
    _, fail = fits_seen
    series, tags, style = big_day(200)
    with threadpool_limits(2, "blas"):
        fail.append(error)
        with pytest.raises(type(error)):
            neutralize(series, "industry_style", tags, style)
        assert blas_threads() == [2] * len(blas_threads())
        fail.clear()
        fit(series, "industry_style", tags, style)     # the section is usable again
        assert blas_threads() == [2] * len(blas_threads())


@pytest.fixture
def interrupt_in(monkeypatch):
    """Arms a KeyboardInterrupt inside threadpoolctl's own steps, on the BLAS libraries'
    controllers: the first read of a thread count ("read"), or the change of the nth
    library to `to` threads, before or just after that change takes effect."""
    fired, armed = [], []

    def arm(step, nth, after, to=None):
        seen = []

        def hit(self, args):
            if not armed or fired or (step != "read" and args[0] != to) or id(self) in seen:
                return False
            seen.append(id(self))
            return len(seen) == nth

        for cls in {type(lib) for lib in ThreadpoolController().select(user_api="blas").lib_controllers}:
            name = "get_num_threads" if step == "read" else "set_num_threads"

            def patched(self, *args, _original=getattr(cls, name)):
                if not hit(self, args):
                    return _original(self, *args)
                fired.append(step)
                if after:
                    _original(self, *args)
                raise KeyboardInterrupt

            monkeypatch.setattr(cls, name, patched)
        armed.append(True)

    return arm, fired, armed


@pytest.mark.parametrize("step, nth, after", [
    ("read", 1, False),                                     # reading the caller's setting: nothing changed yet
    ("limit", 1, False), ("limit", 1, True), ("limit", 2, True), ("limit", 2, False),
    ("restore", 1, True), ("restore", 2, False),
])
def test_an_interrupt_inside_setting_up_or_restoring_the_limit_restores_the_callers_setting(interrupt_in, step,
                                                                                            nth, after):
    arm, fired, armed = interrupt_in
    series, tags, style = big_day(200)
    expected = fit(series, "industry_style", tags, style)
    with threadpool_limits(2, "blas"):
        outside = blas_threads()
        if nth > len(outside):
            pytest.skip("a single BLAS library is loaded")
        arm(step, nth, after, to={"limit": 1, "restore": 2}.get(step))
        with pytest.raises(KeyboardInterrupt):
            neutralize(series, "industry_style", tags, style)
        armed.clear()
        assert fired == [step]
        assert blas_threads() == outside
        pd.testing.assert_series_equal(fit(series, "industry_style", tags, style), expected, check_exact=True)
        assert blas_threads() == outside


@pytest.mark.parametrize("caller", [None, 3])
def test_fits_from_several_threads_leave_the_callers_setting(fits_seen, caller):
    seen, _ = fits_seen
    series, tags, style = big_day(400)
    expected = fit(series, "industry_style", tags, style)
    start = threading.Barrier(6)
    results, errors = [], []

    def work():
        try:
            start.wait()
            for _ in range(4):
                results.append(fit(series, "industry_style", tags, style))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    with threadpool_limits(caller, "blas"):
        outside = blas_threads()
        threads = [threading.Thread(target=work) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert blas_threads() == outside
    assert not errors and len(results) == 24
    for got in results:
        pd.testing.assert_series_equal(got, expected, check_exact=True)
    if caller is None:   # the caller holds no limit of its own: every fit ran at one thread
        assert all(threads == [1] * len(outside) for threads in seen)


@pytest.mark.parametrize("method", ["industry_style", "style"])
def test_residuals_are_statsmodels_own_fit_at_one_blas_thread(method):
    series, tags, style = big_day(3000)
    # the design's columns as the fit lays them out: exposures, then one dummy per tag in order of appearance
    order = list(dict.fromkeys(tags))
    x = style if method == "style" else pd.concat([style, pd.DataFrame(
        {t: (tags == t).astype(np.int64) for t in order})], axis=1)

    def statsmodels_fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = sm.OLS(series, x, hasconst=False if method == "style" else True, missing="drop")
            return model.fit(method="pinv").resid.reindex(series.index)

    got = fit(series, method, tags, style)
    with threadpool_limits(1, "blas"):
        pd.testing.assert_series_equal(got, statsmodels_fit(), check_exact=True, check_names=False)
    # OpenBLAS's threads may round the SVD differently in the last bits
    pd.testing.assert_series_equal(got, statsmodels_fit(), check_exact=False, rtol=1e-12, atol=1e-13,
                                   check_names=False)
