"""The preprocessing functions and steps leave the caller's objects as they were:
values, dtype, index, columns and name, whatever the input holds (missing values,
infinities, integer and object columns) and whether the call succeeds or refuses."""
import copy
import warnings

import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.analysis import evalrun, resfit
from tessivo.analysis import winsorize as W
from tessivo.analysis.neutralize import neutralize

DAY = "2021-09-01"


@pytest.fixture(scope="module")
def mkt():
    """A small market: its codes, trading dates, industry tags, caps and style exposures of DAY."""
    ostrel.init(n_stocks=30, seed=4, start_date="2021-01-01", today="2021-12-31")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)[:24]
    dates = pd.DatetimeIndex(ostrel.get_trading_dates("2021-09-01", "2021-09-30"), name="datetime")
    tags = ostrel.get_instrument_industry(codes, date=DAY)["first_industry_name"]
    cap = ostrel.get_factor(codes, "market_cap", DAY, DAY).iloc[0]
    style = ostrel.get_style_factor_exposure(codes, DAY, DAY).xs(pd.Timestamp(DAY), level="date")
    return codes, dates, tags, cap, style


def series_of(kind, codes):
    rng = np.random.default_rng(len(kind))
    v = rng.normal(size=len(codes))
    if kind == "int":
        return pd.Series(rng.integers(-50, 50, len(codes)), index=pd.Index(codes, name="order_book_id"), name="f")
    v[[1, 6]] = np.nan
    if kind in ("inf", "object"):
        v[[3, 9]] = [np.inf, -np.inf]
    s = pd.Series(v, index=pd.Index(codes, name="order_book_id"), name="f")
    return s.astype(object) if kind == "object" else s


def frame_of(kind, codes, dates):
    rng = np.random.default_rng(len(kind) + 7)
    v = rng.normal(size=(len(dates), len(codes)))
    v[rng.random(v.shape) < 0.1] = np.nan
    if kind != "nan":
        v[2, [0, 5]] = [np.inf, -np.inf]
        v[4, 3] = np.inf
    df = pd.DataFrame(v, index=dates, columns=pd.Index(codes, name="order_book_id"))
    if kind == "int":
        df = pd.DataFrame(rng.integers(-9, 9, df.shape), index=df.index, columns=df.columns)
    elif kind == "object":
        df = df.astype(object)
    elif kind == "mixed":                       # float, integer and object columns side by side
        df[codes[1]] = rng.integers(0, 5, len(dates))
        df[codes[2]] = df[codes[2]].astype(object)
    return df


def assert_unchanged(obj, before):
    if isinstance(obj, pd.Series):
        pd.testing.assert_series_equal(obj, before, check_exact=True)
        assert obj.index.name == before.index.name
    elif isinstance(obj, pd.DataFrame):
        pd.testing.assert_frame_equal(obj, before, check_exact=True)
        assert obj.columns.name == before.columns.name and obj.index.name == before.index.name
    elif obj is not None:
        assert obj.dtype == before.dtype and obj.shape == before.shape
        same = [a == b or (a != a and b != b) for a, b in zip(obj.ravel().tolist(), before.ravel().tolist())]
        assert all(same)


def call_keeping(call, *objs):
    """Runs call(*objs) and checks every object afterwards; a refusal (ValueError, or
    the TypeError of an object array in the panel kernel) is allowed, a change is not."""
    before = [copy.deepcopy(o) for o in objs]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = call(*objs)
        except (ValueError, TypeError):
            result = None
    for obj, b in zip(objs, before):
        assert_unchanged(obj, b)
    return result


SERIES_CALLS = {
    "winsorize_std": W.winsorize_std,
    "winsorize_mad": W.winsorize_mad,
    "winsorize_percentile": W.winsorize_percentile,
    **{f"winsorize_{how}": (lambda how: lambda s: W.winsorize(s, how))(how)
       for how in ["std", "percentile", "mad"]},
    "normalize": evalrun.normalize,
}


@pytest.mark.parametrize("kind", ["nan", "inf", "int", "object"])
@pytest.mark.parametrize("name", list(SERIES_CALLS))
def test_cross_section_functions(mkt, name, kind):
    s = series_of(kind, mkt[0])
    result = call_keeping(SERIES_CALLS[name], s)
    assert result is not None and result is not s
    # a change of the result reaches nothing of the caller's
    result.iloc[:] = 123
    assert not (s == 123).any()


@pytest.mark.parametrize("kind", ["nan", "inf", "int", "object"])
@pytest.mark.parametrize("method", ["market", "industry_market", "industry", "style", "industry_style", "none"])
def test_neutralize(mkt, method, kind):
    codes, _, tags, cap, style = mkt
    s = series_of(kind, codes)
    caps = cap.astype(object) if kind == "object" else cap.copy()
    caps.iloc[2] = np.nan
    exposures = style.copy()
    exposures.iloc[1, 0] = np.nan
    if kind == "int":
        exposures = exposures.assign(size=np.arange(len(exposures)))
    data = {"market": caps, "industry_market": caps, "style": exposures, "industry_style": exposures}.get(method)
    result = call_keeping(lambda s, t, d: neutralize(s, method, t, d), s, tags.copy(), data)
    if kind in ("nan", "int") and method != "none":
        assert result is not None and result.dtype == np.float64


@pytest.mark.parametrize("kind", ["nan", "inf", "int", "object", "mixed"])
@pytest.mark.parametrize("step", [
    lambda: ec.Winzorization("mad"), lambda: ec.Winzorization("std"), lambda: ec.Winzorization("percentile"),
    lambda: ec.Winzorization("none"), lambda: ec.Normalization(),
])
def test_winsorisation_and_standardisation_steps(mkt, step, kind):
    df = frame_of(kind, mkt[0], mkt[1])
    result = call_keeping(lambda d: step().process(d), df)
    assert result is not None and result is not df
    if kind != "object":
        assert np.shares_memory(result.to_numpy(), df.to_numpy()) is False


@pytest.mark.parametrize("kind", ["nan", "inf", "int", "object", "mixed"])
def test_batch_winsorize(mkt, kind):
    df = frame_of(kind, mkt[0], mkt[1])
    result = call_keeping(W.batch_winsorize_mad, df)
    assert result is not None and result is not df


@pytest.mark.parametrize("kind", ["nan", "inf", "int", "object", "mixed"])
@pytest.mark.parametrize("industry, styles", [("citics_2019", None), (None, ["size", "beta"]), ("sws", "all")])
def test_neutralisation_step(mkt, kind, industry, styles):
    codes, dates, *_ = mkt
    df = frame_of(kind, codes, dates)
    others = [frame_of("int", codes, dates), frame_of("object", codes, dates).iloc[:, :10], None]
    others[0].iloc[0, 0] = -1
    step = ec.Neutralization(industry=industry, style_factors=styles, other_factors=others)
    given = list(others)
    result = call_keeping(lambda d, a, b: step.process(d), df, others[0], others[1])
    assert step.other_factors is others and others == given
    if kind in ("nan", "inf"):
        assert result is not None and result.shape == df.shape


@pytest.mark.parametrize("dtype", ["float64", ">f8", "int64", "object"])
def test_panel_residual_kernel(dtype):
    rng = np.random.default_rng(3)
    endog = rng.normal(size=(6, 9))
    endog[1, 2], endog[3, 4], endog[5, 0] = np.nan, np.inf, -np.inf
    exog = rng.normal(size=(6, 9, 2))
    exog[2, 1, 0], exog[4, 4, 1] = np.nan, np.inf
    if dtype == "int64":
        endog = np.nan_to_num(endog, nan=0, posinf=9, neginf=-9).astype("int64")
    else:
        endog, exog = endog.astype(dtype), exog.astype(dtype)
    exog = exog[:, :, ::-1]                          # a strided view of the caller's array
    result = call_keeping(resfit.calc_residuals, endog, exog)
    assert (result is not None) == (dtype in ("float64", ">f8"))
