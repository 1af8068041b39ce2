"""The pipeline's Neutralization step against a statsmodels fit of every date, written here."""
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.analysis import resfit
from tessivo.exception import TessivoDataUnavailable


def market_table(n_stocks, seed, start, end, holes):
    """A synthetic market over the year(s) of start..end and normal factor values with
    a share of holes over its trading days in that range, for the stocks listed
    throughout (the client classifies listed stocks only)."""
    ostrel.init(n_stocks=n_stocks, seed=seed, start_date=f"{start[:4]}-01-01", today=f"{end[:4]}-12-31")
    inst = ostrel.all_instruments("CS")
    listed = (inst.listed_date <= start) & ((inst.de_listed_date == "0000-00-00") | (inst.de_listed_date > end))
    codes = sorted(inst.order_book_id[listed])
    dates = pd.DatetimeIndex(ostrel.get_trading_dates(start, end))
    rng = np.random.default_rng(seed)
    f = pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    f[rng.random(f.shape) < holes] = np.nan
    return f, rng


@pytest.fixture(scope="module")
def panel():
    """Factor values with holes over a small market, log market caps and one more exposure."""
    f, rng = market_table(50, 9, "2021-08-02", "2021-09-30", 0.1)
    caps = np.log(ostrel.get_factor(list(f.columns), "market_cap", f.index[0], f.index[-1]).reindex_like(f))
    extra = pd.DataFrame(rng.normal(size=f.shape), index=f.index, columns=f.columns)
    extra.iloc[5, :7] = np.nan
    return f, caps, extra


def ols_resid(y, x):
    """statsmodels' residuals over the stocks with a value and every regressor."""
    ok = y.notna() & x.notna().all(axis=1)
    if x.shape[1] == 0:
        return y.where(ok)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        resid = sm.OLS(y[ok].to_numpy(), x[ok].to_numpy(), hasconst=False).fit().resid
    return pd.Series(resid, index=y.index[ok]).reindex(y.index)


def regressors(codes, day, industry, styles, others):
    """One date's design as the step describes it: styles, industry dummies, other tables."""
    x = pd.DataFrame(index=pd.Index(codes))
    tags = None
    if styles:
        names = None if styles == "all" else styles
        answer = ostrel.get_style_factor_exposure(codes, day, day, names)
        x = x.join(answer.xs(day, level="date").reindex(codes))
    if industry:
        tags = ostrel.get_instrument_industry(codes, source=industry, date=day)["first_industry_name"].reindex(codes)
        for name in sorted(tags.dropna().unique()):
            x[f"industry {name}"] = (tags == name).astype(float)
    for j, table in enumerate(others or []):
        x[f"other {j}"] = table.loc[day].reindex(codes)
    return x, tags


CASES = {
    "industry": ("citics_2019", None, ()),
    "industry and styles": ("citics_2019", "all", ()),
    "sws, two styles, caps": ("sws", ["size", "beta"], ("caps",)),
    "styles, caps and an exposure": (None, "all", ("caps", "extra")),
    "caps and an exposure": (None, None, ("caps", "extra")),
}


@pytest.mark.parametrize("industry, styles, others", CASES.values(), ids=CASES.keys())
def test_every_date_matches_statsmodels(panel, industry, styles, others):
    f, caps, extra = panel
    tables = [{"caps": caps, "extra": extra}[name] for name in others]
    before = f.copy()
    got = ec.Neutralization(industry=industry, style_factors=styles, other_factors=tables or None).process(f)
    pd.testing.assert_frame_equal(f, before)
    assert got.index is f.index and got.columns.tolist() == f.columns.tolist() and got.columns.name is None
    lone = 0
    for day in f.index:
        x, tags = regressors(f.columns, day, industry, styles, tables)
        expected = ols_resid(f.loc[day], x)
        row = got.loc[day]
        np.testing.assert_array_equal(row.isna(), expected.isna(), err_msg=str(day))
        np.testing.assert_allclose(row, expected, rtol=1e-10, atol=1e-10, err_msg=str(day))
        if tags is not None:
            # A stock alone in its industry among the fitted ones is fitted exactly:
            # 0.0, so such stocks tie, where the pseudo-inverse leaves rounding noise.
            fitted = tags[expected.notna()]
            alone = fitted[fitted.map(fitted.value_counts()) == 1].index
            assert (row[alone] == 0.0).all(), str(day)
            lone += len(alone)
    assert lone > 0 or industry is None


def test_minute_rows_take_their_day(panel):
    f = panel[0]
    days = f.index[[3, 4, 9]]
    stamps = pd.DatetimeIndex([d + pd.Timedelta(t) for d in days for t in ("09:31:00", "10:00:00", "14:59:00")])
    rng = np.random.default_rng(1)
    minute = pd.DataFrame(rng.normal(size=(len(stamps), f.shape[1])), index=stamps, columns=f.columns)
    got = ec.Neutralization(industry="citics_2019", style_factors="all").process(minute)
    assert got.index is minute.index
    for stamp in stamps:
        x, _ = regressors(f.columns, stamp.normalize(), "citics_2019", "all", ())
        np.testing.assert_allclose(got.loc[stamp], ols_resid(minute.loc[stamp], x), rtol=1e-10, atol=1e-10)


def test_unclassified_and_missing_exposures(panel):
    """A stock outside the classification is fitted on its exposures alone; one that the
    exposures lack is left out; NaN factor cells stay NaN."""
    f, caps, _ = panel
    f = f.copy()
    f["999998.XSHE"] = np.linspace(-1, 1, len(f))  # unknown to the client
    got = ec.Neutralization(industry="citics_2019", style_factors=None, other_factors=[caps]).process(f)
    assert got["999998.XSHE"].isna().all()   # no cap: not fitted
    caps = caps.assign(**{"999998.XSHE": 1.0})
    got = ec.Neutralization(industry="citics_2019", style_factors=None, other_factors=[caps]).process(f)
    for day in f.index[::7]:
        x, _ = regressors(f.columns, day, "citics_2019", None, [caps])
        x = x.fillna({c: 0.0 for c in x.columns if c.startswith("industry")})
        np.testing.assert_allclose(got.loc[day], ols_resid(f.loc[day], x), rtol=1e-10, atol=1e-10)
    assert got["999998.XSHE"].notna().all()
    assert got.isna().equals(f.isna() | caps.reindex(columns=f.columns).isna())


def test_infinite_value_spoils_its_date(panel):
    f, caps, _ = panel
    f = f.copy()
    f.iloc[4, 6] = np.inf
    got = ec.Neutralization(industry="citics_2019", style_factors=None, other_factors=[caps]).process(f)
    day = f.index[4]
    x, _ = regressors(f.columns, day, "citics_2019", None, [caps])
    ok = f.loc[day].notna() & x.notna().all(axis=1)
    xx, yy = x[ok].to_numpy(), f.loc[day][ok].to_numpy()
    with np.errstate(invalid="ignore"):
        beta = (np.linalg.pinv(xx.T @ xx) @ xx.T) @ yy
        expected = yy - xx @ beta
    np.testing.assert_array_equal(got.loc[day][ok].to_numpy(), expected)   # NaN throughout
    other = f.index[5]
    x, _ = regressors(f.columns, other, "citics_2019", None, [caps])
    np.testing.assert_allclose(got.loc[other], ols_resid(f.loc[other], x), rtol=1e-10, atol=1e-10)


@pytest.fixture(scope="module")
def long_panel():
    """Enough dates x stocks that the style exposures are asked for in several spans."""
    return market_table(400, 4, "2019-01-02", "2021-12-31", 0.05)[0]


def test_exposures_asked_in_spans(long_panel, monkeypatch):
    f = long_panel
    real, asked = ostrel.get_style_factor_exposure, []

    def spy(**kw):
        asked.append((kw["start_date"], kw["end_date"]))
        return real(**kw)
    monkeypatch.setattr(ostrel, "get_style_factor_exposure", spy)
    got = ec.Neutralization(industry="citics_2019", style_factors="all").process(f)
    monkeypatch.setattr(ostrel, "get_style_factor_exposure", real)
    assert len(asked) > 1
    assert asked[0][0] == f.index[0] and asked[-1][1] == f.index[-1]
    assert all(prev[1] < nxt[0] for prev, nxt in zip(asked, asked[1:]))
    last = [f.index.get_loc(end) for _, end in asked]
    for i in sorted({0, last[0], last[0] + 1, len(f) - 1}):
        day = f.index[i]
        x, _ = regressors(f.columns, day, "citics_2019", "all", ())
        np.testing.assert_allclose(got.loc[day], ols_resid(f.loc[day], x), rtol=1e-10, atol=1e-10, err_msg=str(day))


def test_span_without_exposures(long_panel, monkeypatch):
    f = long_panel
    real, starts = ostrel.get_style_factor_exposure, []
    cut = f.index[len(f) // 2]

    def client(**kw):
        starts.append(kw["start_date"])
        return None if kw["start_date"] > cut else real(**kw)
    monkeypatch.setattr(ostrel, "get_style_factor_exposure", client)
    got = ec.Neutralization(industry=None).process(f)
    late = f.index >= min(s for s in starts if s > cut)
    assert got[late].isna().all().all() and got[~late].notna().any(axis=1).all()
    monkeypatch.setattr(ostrel, "get_style_factor_exposure", lambda **kw: None)
    with pytest.raises(TessivoDataUnavailable, match="^Neutralization: no style factor exposures from 2019-01-02 to "
                                                     "2021-12-31 for the factor's stocks$"):
        ec.Neutralization(industry=None).process(f)


def test_replaced_residual_kernel_gets_the_panel(panel, monkeypatch):
    f, caps, _ = panel
    seen = []

    def kernel(endog, exog):
        seen.append(exog.shape)
        return resfit.calc_residuals(endog, exog)
    monkeypatch.setattr(ec, "calc_residuals", kernel)
    step = ec.Neutralization(industry="citics_2019", style_factors=["size", "beta"], other_factors=[caps])
    got = step.process(f)
    codes = ec.get_all_industry_category("citics_2019").reindex(columns=f.columns, fill_value=-1)
    codes = codes.reindex(f.index, method="ffill").fillna(-1)
    assert seen == [(len(f), f.shape[1], 2 + int(codes.to_numpy().max()) + 1 + 1)]
    day = f.index[3]
    x, _ = regressors(f.columns, day, "citics_2019", ["size", "beta"], [caps])
    np.testing.assert_allclose(got.loc[day], ols_resid(f.loc[day], x), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("dtype, error, message", [
    ("int64", ValueError, "calc_residuals: endog must hold float64 values, found int64"),
    ("float32", ValueError, "calc_residuals: endog must hold float64 values, found float32"),
])
def test_factor_of_another_type_refused(panel, dtype, error, message):
    f = panel[0].fillna(0).astype(dtype)
    with pytest.raises(error, match="^" + message + "$"):
        ec.Neutralization(industry="citics_2019", style_factors=None).process(f)
