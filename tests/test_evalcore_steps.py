import warnings

import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.exception import TessivoDataUnavailable


@pytest.fixture
def table():
    rng = np.random.default_rng(2)
    x = rng.standard_t(3, size=(8, 15))
    x[rng.random(x.shape) < 0.2] = np.nan
    return pd.DataFrame(x, index=pd.date_range("2021-01-04", periods=8), columns=[f"S{i}" for i in range(15)])


@pytest.mark.parametrize("method, recipe", [
    ("mad", lambda s: s.clip(s.median() - 3 * (s - s.median()).abs().median(),
                             s.median() + 3 * (s - s.median()).abs().median())),
    ("std", lambda s: s.clip(s.mean() - 3 * s.std(), s.mean() + 3 * s.std())),
    ("percentile", lambda s: s.clip(*np.nanpercentile(s, [2.5, 97.5]))),
    ("none", lambda s: s),
])
def test_winzorization(table, method, recipe):
    before = table.copy()
    got = ec.Winzorization(method).process(table)
    expected = table.apply(recipe, axis=1)
    pd.testing.assert_frame_equal(got, expected, rtol=1e-12)
    pd.testing.assert_frame_equal(table, before)


@pytest.mark.parametrize("method", ["mad", "percentile"])
def test_winzorization_leaves_dates_whose_bounds_coincide(method):
    # a 0/1 flag set on few stocks: median and outer percentiles are all 0 on the
    # first dates; the last date is ordinary and is clipped
    rng = np.random.default_rng(9)
    x = np.zeros((4, 60))
    x[0, [3]] = 1.0
    x[1, [8]] = 1.0
    x[2, [1, 2]] = [-4.0, 9.0]
    x[3] = rng.standard_t(2, 60)
    x[3, 0] = 80.0
    table = pd.DataFrame(x, index=pd.date_range("2021-01-04", periods=4), columns=[f"S{i}" for i in range(60)])
    got = ec.Winzorization(method).process(table)
    pd.testing.assert_frame_equal(got.iloc[:3], table.iloc[:3])
    s = table.iloc[3]
    if method == "mad":
        med = s.median()
        mad = (s - med).abs().median()
        expected = s.clip(med - 3 * mad, med + 3 * mad)
    else:
        expected = s.clip(*np.nanpercentile(s, [2.5, 97.5]))
    pd.testing.assert_series_equal(got.iloc[3], expected)
    assert got.iloc[3, 0] < 80.0


def test_winzorization_refused():
    with pytest.raises(ValueError) as info:
        ec.Winzorization("MAD")
    assert str(info.value) == "method: expect one of {}, got MAD".format(ec.VALID_WINSORIZE_METHODS)
    assert ec.Winzorization().method == "mad"
    w = ec.Winzorization()
    w.method = "nope"
    with pytest.raises(KeyError):
        w.process(pd.DataFrame({"a": [1.0]}))


def test_normalization(table):
    t = table.copy()
    t.iloc[0] = [1.0, 2.0, 3.0] + [np.nan] * 12
    t.iloc[1] = 1.0
    t.iloc[2] = [5.0] + [np.nan] * 14
    got = ec.Normalization().process(t)
    expected = t.sub(t.mean(axis=1), axis=0).div(t.std(axis=1), axis=0)
    pd.testing.assert_frame_equal(got, expected)
    assert got.iloc[0, :3].tolist() == [-1.0, 0.0, 1.0]
    assert got.iloc[1].isna().all() and got.iloc[2].isna().all()


def infinite_table():
    """Dates with infinities among finite values, one date with a single finite value,
    one without any finite value."""
    rng = np.random.default_rng(12)
    x = rng.normal(1.0, 2.0, size=(5, 30))
    x[0, [2, 7]] = [np.inf, -np.inf]
    x[1, [0, 1, 29]] = [np.inf, np.inf, np.nan]
    x[2, :] = 0.0
    x[2, [5, 6, 8]] = [1.0, np.inf, -np.inf]         # mad and percentile bounds coincide
    x[3, :] = np.nan
    x[3, [4, 5]] = [3.0, -np.inf]
    x[4, :] = np.nan
    x[4, [1, 2]] = [np.inf, -np.inf]
    return pd.DataFrame(x, index=pd.date_range("2021-01-04", periods=5, name="datetime"),
                        columns=pd.Index([f"S{i}" for i in range(30)], name="order_book_id"))


def finite_rule(row, lower, upper):
    """Clip the finite values; an infinity takes the bound on its side, or without one
    the extreme finite value on that side."""
    v = row.to_numpy(dtype=float)
    finite = v[np.isfinite(v)]
    out = v.copy()
    ok = np.isfinite(v)
    if not np.isnan(lower):
        out[ok & (v < lower)] = lower
    if not np.isnan(upper):
        out[ok & (v > upper)] = upper
    out[v == np.inf] = upper if not np.isnan(upper) else (finite.max() if finite.size else np.inf)
    out[v == -np.inf] = lower if not np.isnan(lower) else (finite.min() if finite.size else -np.inf)
    return out


def bounds(method, v):
    f = v[np.isfinite(v)]
    if f.size == 0:
        return np.nan, np.nan
    if method == "std":
        sd = f.std(ddof=1) if f.size > 1 else np.nan
        return f.mean() - 3 * sd, f.mean() + 3 * sd
    if method == "percentile":
        lo, hi = np.percentile(f, [2.5, 97.5])
    else:
        med = np.median(f)
        mad = np.median(np.abs(f - med))
        lo, hi = med - 3 * mad, med + 3 * mad
    return (np.nan, np.nan) if lo == hi else (lo, hi)


@pytest.mark.parametrize("road", ["float64", "object"])
@pytest.mark.parametrize("method", ["mad", "std", "percentile"])
def test_winzorization_infinities(method, road):
    table = infinite_table()
    arg = table if road == "float64" else table.astype(object)
    before = arg.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = ec.Winzorization(method).process(arg)
    expected = np.array([finite_rule(r, *bounds(method, r.to_numpy(dtype=float))) for _, r in table.iterrows()])
    np.testing.assert_allclose(got.to_numpy(dtype=float), expected, rtol=1e-12, atol=0)
    assert np.isinf(got.to_numpy(dtype=float)[:4]).sum() == 0 and np.isinf(got.to_numpy(dtype=float)[4]).sum() == 2
    assert got.index.equals(table.index) and got.columns.equals(table.columns)
    pd.testing.assert_frame_equal(arg, before)


@pytest.mark.parametrize("road", ["float64", "object"])
def test_normalization_infinities(road):
    table = infinite_table()
    arg = table if road == "float64" else table.astype(object)
    before = arg.copy()
    got = ec.Normalization().process(arg)
    v = table.to_numpy()
    expected = np.full(v.shape, np.nan)
    for i, row in enumerate(v):
        f = row[np.isfinite(row)]
        if f.size > 1:
            expected[i] = (row - f.mean()) / f.std(ddof=1)
    expected[np.isinf(expected)] = 0.0               # an infinite z-score becomes 0
    np.testing.assert_allclose(got.to_numpy(dtype=float), expected, rtol=1e-12, atol=1e-15)
    assert not np.isinf(got.to_numpy(dtype=float)).any()
    pd.testing.assert_frame_equal(arg, before)


@pytest.mark.parametrize("step, message", [
    (lambda: ec.Winzorization(), "Winzorization: expect factor_data of numbers, got str values in column 'S0'."),
    (lambda: ec.Winzorization("std"), "Winzorization: expect factor_data of numbers, got str values in column 'S0'."),
    (lambda: ec.Winzorization("percentile"),
     "Winzorization: expect factor_data of numbers, got str values in column 'S0'."),
    (lambda: ec.Winzorization("none"), "Winzorization: expect factor_data of numbers, got str values in column 'S0'."),
    (lambda: ec.Normalization(), "Normalization: expect factor_data of numbers, got str values in column 'S0'."),
    (lambda: ec.Neutralization(industry=None, style_factors=None, other_factors=[]),
     "Neutralization: expect df of numbers, got str values in column 'S0'."),
])
def test_steps_refuse_text(table, step, message):
    text = table.astype(str)
    before = text.copy()
    with pytest.raises(ValueError) as info:
        step().process(text)
    assert str(info.value) == message
    pd.testing.assert_frame_equal(text, before)


@pytest.fixture(scope="module")
def mkt():
    ostrel.init(n_stocks=40, seed=5, start_date="2021-01-01", today="2021-12-31")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)[:30]
    dates = pd.DatetimeIndex(ostrel.get_trading_dates("2021-09-01", "2021-10-29"))
    rng = np.random.default_rng(7)
    f = pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    f.iloc[3, 4] = np.nan
    return f


def resid(y, x):
    ok = y.notna() & x.notna().all(axis=1)
    xx = x[ok].to_numpy(float)
    xx = xx[:, np.abs(xx).sum(axis=0) > 0]
    beta = np.linalg.lstsq(xx, y[ok].to_numpy(float), rcond=None)[0]
    return pd.Series(y[ok].to_numpy() - xx @ beta, index=y.index[ok]).reindex(y.index)


@pytest.mark.parametrize("industry, styles", [("citics_2019", "all"), ("sws", ["size", "beta"]), (None, "all")])
def test_neutralization_against_lstsq(mkt, industry, styles):
    f = mkt
    extra = f.rank(axis=1)
    got = ec.Neutralization(industry=industry, style_factors=styles, other_factors=[extra, None]).process(f)
    assert got.index is f.index and list(got.columns) == list(f.columns) and got.columns.name is None
    style = ostrel.get_style_factor_exposure(list(f.columns), f.index[0], f.index[-1],
                                             None if styles == "all" else styles)
    for d in f.index[::9]:
        x = style.xs(d, level="date").reindex(f.columns)
        if industry:
            tags = ostrel.get_instrument_industry(list(f.columns), source=industry, date=d)
            name = tags.columns[tags.columns.str.endswith("name")][0] if "first_industry_name" not in tags else "first_industry_name"
            t = tags[name].reindex(f.columns)
            for n in sorted(t.dropna().unique()):
                x[f"ind_{n}"] = (t == n).astype(float)
        x["extra"] = extra.loc[d]
        np.testing.assert_allclose(got.loc[d], resid(f.loc[d], x), rtol=1e-8, atol=1e-10, equal_nan=True)


def test_neutralization_arguments():
    n = ec.Neutralization()
    assert (n.industry, n.style_neutralize, n.style_factors, n.other_factors) == ("citics_2019", True, None, None)
    with pytest.raises(ValueError, match=r"^Expect at least one of \[industry, style_factors, other_factors\] "
                                         r"not None, but get both None.$"):
        ec.Neutralization(industry=None, style_factors=None)
    with pytest.raises(ValueError) as info:
        ec.Neutralization(industry="citics", style_factors=None)
    assert str(info.value) == "industry: expect one of ('citics_2019', 'sws'), got citics"
    assert ec.Neutralization(industry="", style_factors=[]).style_neutralize is False
    assert ec.Neutralization(style_factors=("size", "beta")).style_factors == ("size", "beta")


STYLES = ("('beta', 'book_to_price', 'earnings_yield', 'growth', 'leverage', 'liquidity', 'momentum', "
          "'non_linear_size', 'residual_volatility', 'size')")


@pytest.mark.parametrize("styles, shown", [("sizee", "sizee"), ("ALL", "ALL"), (["beta", "momentun"], "['beta', 'momentun']")])
def test_neutralization_unknown_style_refused(styles, shown):
    with pytest.raises(ValueError) as info:
        ec.Neutralization(style_factors=styles)
    assert str(info.value) == "style_factors: expect 'all' or names of %s, got %s" % (STYLES, shown)



def test_industry_loaders(mkt):
    with pytest.raises(ValueError, match=r"^source: invalid source=citics, expect one of \[sws, citics_2019\]$"):
        ec.get_all_industry_data("citics")
    with pytest.raises(ValueError, match="invalid source=citics"):
        ec._load_industry_data(["a"], [pd.Timestamp("2021-01-04")], "citics")
    data = ec.get_all_industry_data("sws")
    assert ec.get_all_industry_data("sws") is data
    cat = ec.get_all_industry_category("sws")
    assert ec.get_all_industry_data("sws") is data and list(data.columns) == ["index_name", "order_book_id", "start_date"]
    raw = pd.DataFrame(ostrel.client.get_client().execute("__internal__shenwan_industry"),
                       columns=["index_name", "order_book_id", "start_date", "version"])
    version = np.where(raw.start_date > pd.Timestamp("2021-07-31"), 3,
                       np.where(raw.start_date > pd.Timestamp("2014-01-01"), 2, 1))
    kept = raw[raw.version == version].sort_values(["order_book_id", "start_date"])
    pd.testing.assert_frame_equal(data, kept[["index_name", "order_book_id", "start_date"]])
    names = sorted(kept.index_name.dropna().unique())
    codes = kept.assign(code=kept.index_name.map({n: i for i, n in enumerate(names)}).fillna(-1))
    expected = codes.pivot(index="start_date", columns="order_book_id", values="code").ffill().fillna(-1).astype(int)
    pd.testing.assert_frame_equal(cat, expected, check_names=False)
    ids = pd.Index(list(mkt.columns[:5]), name="order_book_id")
    dates = pd.DatetimeIndex(mkt.index[:3], name="datetime")
    got = ec._load_industry_data(order_book_ids=ids, dates=dates, source="sws")
    assert got.index.names == ["datetime", "order_book_id"]
    pd.testing.assert_series_equal(got, names_in_force(kept, "index_name", ids, dates), check_names=False)


def names_in_force(records, field, codes, dates):
    """(date, code) -> name of the last record starting on or before the date, where it has one."""
    out = {}
    for d in dates:
        for c in codes:
            rec = records[(records.order_book_id == c) & (records.start_date <= d)].sort_values("start_date")
            if len(rec) and isinstance(rec[field].iloc[-1], str):
                out[(d, c)] = rec[field].iloc[-1]
    return pd.Series(list(out.values()), index=pd.MultiIndex.from_tuples(list(out), names=["datetime", "order_book_id"]),
                     dtype="str")


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
def test_ic_with_named_industry(mkt):
    r = mkt.mul(0.01).shift(-1).fillna(0)
    res = ec.ICAnalysis(industry_classification="citics_2019").analysis(mkt, r, [1], ascending=False)
    assert res.ic_industry_distribute.industry == "citics_2019"
    labels = ec._load_industry_data(list(r.columns), list(r.index), "citics_2019")
    assert set(res.ic_industry_distribute.index) == set(labels.dropna().unique())


# --- industry history with its quirks: a first record mid-range, a record starting on a
# Saturday, a date before every record, a stock never classified ----------------------------

IND_DATES = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08",
                              "2024-01-09", "2024-01-10"])
IND_CODES = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE"]
RECORDS = pd.DataFrame([("000001.XSHE", "2024-01-03", "银行"),
                        ("000002.XSHE", "2024-01-05", "钢铁"),     # first record mid-range
                        ("000003.XSHE", "2024-01-03", "银行"),
                        ("000003.XSHE", "2024-01-06", "钢铁")],    # a Saturday: from Monday on
                       columns=["order_book_id", "start_date", "first_industry_name"]).astype({"start_date": "datetime64[ns]"})


@pytest.fixture
def classified(monkeypatch):
    inst = pd.DataFrame({"order_book_id": IND_CODES, "symbol": IND_CODES, "type": "CS",
                         "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"})
    prices = pd.DataFrame([(c, d, 1.0, 1.0, 1.0, 1.0, 100.0, 100.0) for c in IND_CODES for d in IND_DATES],
                          columns=["order_book_id", "date", "open", "high", "low", "close", "volume", "total_turnover"])
    industry = RECORDS.assign(source="citics_2019", version=0, first_industry_code=RECORDS.first_industry_name)
    ostrel.init(tables={"calendar": pd.DataFrame({"date": IND_DATES}), "instruments": inst, "prices": prices,
                        "industry": industry, "meta": pd.DataFrame({"key": ["today"], "value": ["2024-01-10"]})})
    # The store moves a record to its first trading day; a vendor's history keeps the
    # Saturday, as the answer here does.
    client = ostrel.client.get_client()
    real = client.execute

    def execute(name, *args, **kwargs):
        answer = real(name, *args, **kwargs)
        if name != "__internal__zx2019_industry":
            return answer
        return [(n, c, pd.Timestamp("2024-01-06") if (c, d) == ("000003.XSHE", pd.Timestamp("2024-01-08")) else d)
                for n, c, d in answer]
    monkeypatch.setattr(client, "execute", execute)
    rng = np.random.default_rng(3)
    return pd.DataFrame(rng.normal(size=(len(IND_DATES), len(IND_CODES))), index=IND_DATES, columns=IND_CODES)


def test_industry_codes_in_force(classified):
    cat = ec.get_all_industry_category()
    # codes by sorted name: 钢铁 0, 银行 1; -1 before a stock's first record
    expected = pd.DataFrame([[1, -1, 1], [1, 0, 1], [1, 0, 0]], columns=IND_CODES[:3],
                            index=pd.DatetimeIndex(["2024-01-03", "2024-01-05", "2024-01-06"]).as_unit("ns"))
    pd.testing.assert_frame_equal(cat, expected, check_names=False)


def test_industry_names_in_force(classified):
    ids = pd.Index(IND_CODES, name="order_book_id")
    dates = pd.DatetimeIndex(IND_DATES, name="datetime")
    got = ec._load_industry_data(ids, dates)
    expected = names_in_force(RECORDS, "first_industry_name", ids, dates)
    pd.testing.assert_series_equal(got, expected, check_names=False)
    assert got[(pd.Timestamp("2024-01-08"), "000003.XSHE")] == "钢铁"       # the Saturday record
    assert got[(pd.Timestamp("2024-01-10"), "000002.XSHE")] == "钢铁"       # after the last record
    assert (pd.Timestamp("2024-01-04"), "000002.XSHE") not in got.index     # before its first record


def test_industry_neutralisation_in_force(classified):
    f = classified
    got = ec.Neutralization(industry="citics_2019", style_factors=None).process(f)
    names = names_in_force(RECORDS, "first_industry_name", IND_CODES, IND_DATES)
    for d in IND_DATES:
        tag = names.xs(d, level=0).reindex(IND_CODES) if d in names.index.get_level_values(0) else \
            pd.Series(np.nan, index=IND_CODES)
        y = f.loc[d]
        expected = y - y.groupby(tag).transform("mean")
        expected[tag.isna()] = y[tag.isna()]                               # unclassified: no intercept
        np.testing.assert_allclose(got.loc[d], expected, rtol=1e-12, atol=1e-14, err_msg=str(d))


@pytest.mark.parametrize("rank", [True, False])
def test_ic_industry_breakdown_in_force(classified, rank):
    """The breakdown pools each date's pairs under the name in force on it (the Saturday
    record from Monday, nothing before a stock's first record)."""
    from scipy import stats
    f = classified
    rng = np.random.default_rng(8)
    r = pd.DataFrame(rng.normal(size=f.shape), index=f.index, columns=f.columns)
    got = ec.ICAnalysis(rank_ic=rank, industry_classification="citics_2019").analysis(f, r, [1]).ic_industry_distribute
    names = names_in_force(RECORDS, "first_industry_name", IND_CODES, IND_DATES)
    fwd = r.shift(-1).stack()
    pairs = pd.DataFrame({"r": fwd, "f": (-f if rank else f).stack()}).dropna()
    pairs["name"] = names.reindex(pairs.index)
    corr = stats.spearmanr if rank else stats.pearsonr
    expected = {n: corr(g["r"], g["f"])[0] for n, g in pairs.dropna().groupby("name")}
    assert list(got.index) == sorted(expected)
    np.testing.assert_allclose(got["P_1"], [expected[n] for n in got.index], rtol=1e-12)


def test_industry_history_fetched_once_per_source(classified, monkeypatch):
    client = ostrel.client.get_client()
    real, seen = client.execute, []
    monkeypatch.setattr(client, "execute", lambda name, *a, **k: seen.append(name) or real(name, *a, **k))
    first = ec.get_all_industry_data()
    assert ec.get_all_industry_data("citics_2019") is first
    assert ec.get_all_industry_data(source="citics_2019") is first
    ec.get_all_industry_category()
    assert ec.get_all_industry_category("citics_2019") is ec.get_all_industry_category(source="citics_2019")
    assert seen == ["__internal__zx2019_industry"]


@pytest.mark.parametrize("dates, codes, when", [
    (["2020-06-01", "2020-06-02"], None, "from 2020-06-01 to 2020-06-02"),   # before the market's data
    (["2021-06-01"], ["999999.XSHE"], "on 2021-06-01"),                      # stocks the client does not know
])
def test_neutralization_without_style_exposures(dates, codes, when):
    ostrel.init(n_stocks=10, seed=5, start_date="2021-01-01", today="2021-12-31")
    codes = codes or sorted(ostrel.all_instruments("CS").order_book_id)[:5]
    f = pd.DataFrame(1.0, index=pd.DatetimeIndex(dates), columns=codes)
    with pytest.raises(TessivoDataUnavailable) as info:
        ec.Neutralization(industry=None).process(f)
    assert str(info.value) == "Neutralization: no style factor exposures %s for the factor's stocks" % when
