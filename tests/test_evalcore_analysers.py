import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from tessivo.analysis import evalcore as ec
from tessivo.analysis.evalsheet import QuantileReturnEvalsheet


def frame(values, columns=None, start="2021-03-01"):
    values = np.asarray(values, dtype=float)
    columns = columns or [f"S{i}" for i in range(values.shape[1])]
    return pd.DataFrame(values, index=pd.date_range(start, periods=len(values)), columns=columns)


def holey(rng, shape, p_nan=0.15, scale=1.0, ties=False):
    x = rng.normal(scale=scale, size=shape)
    if ties:
        x = np.round(x, 1)
    x[rng.random(shape) < p_nan] = np.nan
    return x


def scipy_rows(factor, returns, rank):
    """_calc_ic's rule by direct scipy calls: NaN for a date with fewer than two pairs."""
    corr = stats.spearmanr if rank else stats.pearsonr
    out = np.full((len(factor), 2), np.nan)
    for j, (f, r) in enumerate(zip(factor, returns)):
        m = ~(np.isnan(f) | np.isnan(r))
        if m.sum() > 1:
            res = corr(f[m], r[m])
            out[j] = res[0], res[1]
    return out


# --- per-date correlation kernel ------------------------------------------------------

@pytest.mark.parametrize("rank", [True, False])
@pytest.mark.parametrize("ties", [False, True])
def test_calc_ic_against_scipy(rank, ties):
    rng = np.random.default_rng(5)
    factor = holey(rng, (60, 80), ties=ties)
    returns = holey(rng, (60, 80), scale=0.02, ties=ties)
    factor[3] = np.nan                       # no pair
    factor[8, 1:] = np.nan                   # one pair
    returns[8, 0] = 0.01
    factor[4, :-2] = np.nan                  # two pairs
    factor[4, -2:] = [1.0, 2.0]
    returns[4, -2:] = [0.3, 0.1]
    factor[5] = 1.0                          # constant factor
    factor[6, 4] = np.inf                    # an infinity
    factor[7] = 1e8 + rng.normal(size=80) * 1e-9  # nearly constant
    a = ec.ICAnalysis(rank_ic=rank)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ic, p = a._calc_ic(factor, {"P_2": returns * 2, "P_1": returns}, ["P_1", "P_2"])
        expected = [scipy_rows(factor, returns, rank), scipy_rows(factor, returns * 2, rank)]
    assert ic.shape == p.shape == (60, 2)
    for i in range(2):
        np.testing.assert_allclose(ic[:, i], expected[i][:, 0], rtol=1e-12, atol=1e-14, equal_nan=True)
        np.testing.assert_allclose(p[:, i], expected[i][:, 1], rtol=1e-10, atol=1e-300, equal_nan=True)
    assert np.isnan(ic[[3, 8]]).all() and np.isnan(p[[3, 8]]).all()


def test_calc_ic_edges():
    a = ec.ICAnalysis(rank_ic=False)
    with pytest.raises(TypeError) as info:
        a._calc_ic(np.zeros((2, 2)), collections_ordered(), ["P_1"])
    assert str(info.value) == "Argument 'ret_table' has incorrect type (expected dict, got OrderedDict)"
    with pytest.raises(TypeError, match=r"expected dict, got NoneType"):
        a._calc_ic(np.zeros((2, 2)), None, [])
    ic, p = a._calc_ic(np.zeros((3, 2)), {}, [])
    assert ic.shape == (3, 0) and p.shape == (3, 0)
    one = np.array([[1.0, np.nan, 2.0], [1.0, 2.0, 3.0]])
    for rank in (False, True):                                   # one pair on the first date
        a.rank_ic = rank
        ic, p = a._calc_ic(one, {"P_1": np.array([[0.1, 0.2, np.nan], [0.3, 0.1, 0.2]])}, ["P_1"])
        assert np.isnan(ic[0, 0]) and np.isnan(p[0, 0]) and not np.isnan(ic[1, 0])
    with pytest.raises(KeyError):
        a._calc_ic(one, {"P_1": one}, ["P_5"])


def collections_ordered():
    import collections
    return collections.OrderedDict()


@pytest.mark.parametrize("rank", [True, False])
def test_ic_func_wrapper(rank):
    f = ec._get_ic_func(rank)
    corr = stats.spearmanr if rank else stats.pearsonr
    x = np.array([1.0, np.nan, 3.0, 2.0, 5.0])
    y = np.array([0.2, 0.1, np.nan, 0.4, 0.3])
    got = f(x, y)
    expected = corr(x[[0, 3, 4]], y[[0, 3, 4]])
    assert got[0] == pytest.approx(expected[0], rel=1e-15) and got[1] == pytest.approx(expected[1], rel=1e-15)
    for few in ([1.0, np.nan], [np.nan, np.nan], []):            # fewer than two pairs
        got = f(np.array(few), np.array([0.1, 0.2][:len(few)]))
        assert len(got) == 2 and np.isnan(got[0]) and np.isnan(got[1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")                           # a constant side: NaN, quietly
        got = f(np.array([1.0, 1.0, 1.0]), np.array([0.1, 0.2, 0.3]))
    assert np.isnan(got[0]) and np.isnan(got[1])


# --- IC analysis ----------------------------------------------------------------------------

@pytest.fixture
def ic_tables():
    rng = np.random.default_rng(9)
    cols = [f"S{i:02d}" for i in range(30)]
    f = frame(holey(rng, (40, 30)), cols)
    r = frame(holey(rng, (45, 30), scale=0.02, p_nan=0.05), cols)
    f = f.drop(f.index[[5, 6]]).drop(columns=["S03"])           # factor lacks dates and a stock
    r = r.drop(columns=["S07"])                                   # returns lack a stock
    return f, r


def forward(r, p):
    """Product of 1 + the returns of the p rows after t, NaN if t's or t+p's return is missing."""
    out = pd.DataFrame(np.nan, index=r.index, columns=r.columns)
    for t in range(len(r) - p):
        window = r.iloc[t + 1:t + p + 1]
        val = (1 + window.fillna(0)).prod() - 1
        ok = r.iloc[t].notna() & r.iloc[t + p].notna()
        out.iloc[t] = val.where(ok)
    return out


@pytest.mark.parametrize("rank, ascending", [(True, False), (True, True), (False, True)])
def test_ic_analysis_tables(ic_tables, rank, ascending):
    f, r = ic_tables
    res = ec.ICAnalysis(rank_ic=rank).analysis(f, r, [5, 1], ascending=ascending)
    common = f.index.intersection(r.index)
    assert list(res.ic.columns) == ["P_5", "P_1"] and res.ic.index.name == "datetime"
    assert res.ic.index.equals(common) and res.ic_decay is None and res.ic_industry_distribute is None
    sign = -1 if rank and ascending else 1
    fa = f.reindex(index=common, columns=r.columns).to_numpy() * sign
    for p in (5, 1):
        fwd = forward(r, p).reindex(common).to_numpy()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            exp = scipy_rows(fa, fwd, rank)
        np.testing.assert_allclose(res.ic[f"P_{p}"], exp[:, 0], rtol=1e-11, atol=1e-14, equal_nan=True)
        np.testing.assert_allclose(res._ic_p_value[f"P_{p}"], exp[:, 1], rtol=1e-9, atol=1e-300, equal_nan=True)


def test_forward_returns_worked_example():
    r = frame([[0.1], [np.nan], [0.2], [0.05]], ["A"])
    f = frame([[1.0], [2.0], [3.0], [4.0]], ["A"])
    df = {}

    class Spy(ec.ICAnalysis):
        def _calc_ic_decay(self, factor_data, ic):
            df["stacked"] = factor_data
            return None

    Spy().analysis(f, r, [1, 2])
    s = df["stacked"]
    assert s.index.names == ["datetime", "order_book_id"]
    np.testing.assert_allclose(s["P_1"], [np.nan, np.nan, 0.05, np.nan], equal_nan=True)
    np.testing.assert_allclose(s["P_2"], [0.2, np.nan, np.nan, np.nan], equal_nan=True)


def test_ic_decay_against_grouped_scipy(ic_tables):
    f, r = ic_tables
    a = ec.ICAnalysis(max_decay=4)
    res = a.analysis(f, r, [1, 3], ascending=False)
    decay = res.ic_decay
    assert decay.index.names == ["datetime", "decay"]
    assert sorted(set(decay.index.get_level_values("decay"))) == [0, 1, 2, 3]
    pd.testing.assert_frame_equal(decay.xs(0, level="decay"), res.ic, check_names=False)
    common = f.index.intersection(r.index)
    fa = f.reindex(index=common, columns=r.columns)
    fwd = {p: forward(r, p).reindex(common) for p in (1, 3)}
    for d in (1, 2, 3):
        got = decay.xs(d, level="decay")
        rows = {}
        for t in range(len(common) - d):
            fac = fa.iloc[t]
            rets = pd.DataFrame({k: v.iloc[t + d] for k, v in fwd.items()})
            ok = fac.notna() & rets.notna().all(axis=1)
            if ok.sum() == 0:
                continue
            rows[common[t]] = [stats.spearmanr(rets[k][ok], fac[ok])[0] if ok.sum() > 1 else np.nan for k in (1, 3)]
        exp = pd.DataFrame.from_dict(rows, orient="index", columns=["P_1", "P_3"])
        assert got.index.equals(pd.DatetimeIndex(exp.index))
        np.testing.assert_allclose(got[["P_1", "P_3"]], exp, rtol=1e-11, atol=1e-14)
    # the same through a correlation function of the caller's (grouped pass)
    b = ec.ICAnalysis(max_decay=4)
    b.ic_func = lambda x, y: ec._get_ic_func(True)(x, y)
    other = b.analysis(f, r, [1, 3], ascending=False).ic_decay
    pd.testing.assert_frame_equal(other, decay, check_exact=False, rtol=1e-11)


def test_ic_decay_switches():
    f = frame(np.arange(12.0).reshape(4, 3))
    a = ec.ICAnalysis(max_decay=0)
    assert a._calc_ic_decay(None, None) is None
    a.max_decay = 1
    ic = pd.DataFrame({"P_1": [0.1, 0.2]}, index=pd.DatetimeIndex(["2020-01-01", "2020-01-02"], name="datetime"))
    stacked = pd.DataFrame({"P_1": [1.0], "factor": [1.0]},
                           index=pd.MultiIndex.from_tuples([(ic.index[0], "A")], names=["datetime", "order_book_id"]))
    got = a._calc_ic_decay(stacked, ic)
    assert list(got.index.get_level_values("decay")) == [0, 0]


def test_ic_industry_mapping(ic_tables):
    f, r = ic_tables
    mapping = {c: ("bank" if i % 3 == 0 else "tech") for i, c in enumerate(r.columns[:20])}
    a = ec.ICAnalysis(rank_ic=False, industry_classification=mapping)
    res = a.analysis(f, r, [1])
    got = res.ic_industry_distribute
    assert got.industry is mapping and list(got.index) == ["Unknown", "bank", "tech"]
    common = f.index.intersection(r.index)
    fac = f.reindex(index=common, columns=r.columns).stack()
    fwd = forward(r, 1).reindex(common).stack().reindex(fac.index)
    labels = pd.Series([mapping.get(c, "Unknown") for c in fac.index.get_level_values(1)], index=fac.index)
    for name in ["Unknown", "bank", "tech"]:
        m = (labels == name) & fwd.notna() & fac.notna()
        assert got.loc[name, "P_1"] == pytest.approx(stats.pearsonr(fwd[m], fac[m])[0], rel=1e-11)
    series_map = pd.Series(mapping, name="ind")
    got2 = ec.ICAnalysis(rank_ic=False, industry_classification=series_map).analysis(f, r, [1]).ic_industry_distribute
    assert got2.index.name == "ind" and got2.industry is series_map
    np.testing.assert_allclose(got2.to_numpy(), got.to_numpy())
    assert ec.ICAnalysis(industry_classification={}).analysis(f, r, [1]).ic_industry_distribute.index.tolist() == ["Unknown"]


@pytest.mark.parametrize("value, message", [
    (["a"], "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got type=<class 'list'>"),
    ("citics", "industry_classification: expect one of ('citics_2019', 'sws'), got citics"),
])
def test_ic_constructor_refusals(value, message):
    with pytest.raises(ValueError) as info:
        ec.ICAnalysis(industry_classification=value)
    assert str(info.value) == message


def test_ic_industry_type_replaced(ic_tables):
    a = ec.ICAnalysis(industry_classification={})
    a.industry = 3
    with pytest.raises(RuntimeError, match=r"^Invalid industry type, expect str/dict/pd.Series, go <class 'int'> $"):
        a.analysis(*ic_tables, [1])


@pytest.mark.parametrize("rank", [True, False])
def test_thin_dates_and_groups_give_nan(ic_tables, rank):
    """A date or an industry with fewer than two pairs has no coefficient: NaN, not 0, and the run goes on."""
    f, r = ic_tables
    f = f.copy()
    f.iloc[4] = np.nan
    f.iloc[4, 0] = 1.0                                           # a single factor value on one date
    f["S01"] = np.nan
    f.loc[f.index[10], "S01"] = 1.0                              # one value in all of "solo"
    mapping = {c: "solo" if c == "S01" else "rest" for c in r.columns}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = ec.ICAnalysis(rank_ic=rank, max_decay=3, industry_classification=mapping).analysis(f, r, [1])
    common = f.index.intersection(r.index)
    assert np.isnan(res.ic.loc[common[4], "P_1"]) and np.isnan(res._ic_p_value.loc[common[4], "P_1"])
    assert res.ic.drop(common[4]).notna().all().all()
    decay = res.ic_decay.xs(2, level="decay")
    assert np.isnan(decay.loc[common[4], "P_1"])
    assert np.isnan(res.ic_industry_distribute.loc["solo", "P_1"])
    assert not np.isnan(res.ic_industry_distribute.loc["rest", "P_1"])


# --- quantile labels and returns -------------------------------------------------------------

def ref_labels(ranked, q, tags):
    def my_quantile(arr):
        res = np.zeros(arr.size, dtype=object)
        msk = ~np.isnan(arr)
        x = arr[msk]
        res[~msk] = np.nan
        if x.size == 0:
            return res
        ls = np.linspace(0, 1, q + 1)
        idx = ls * (x.size - 1)
        frac, pos = idx % 1, idx.astype(int)
        _x = np.sort(x)
        a, b = _x[pos], np.roll(_x, shift=-1)[pos]
        bins = a + (b - a) * frac
        bins[0] -= 1
        res[msk] = tags[np.digitize(x, bins, True) - 1]
        return res
    return np.apply_along_axis(my_quantile, 1, ranked)


def ref_quantile(fd, ret, periods, q, ascending):
    """The quantile test with pandas / numpy, step by step."""
    factor = fd.shift(1)
    tags = np.array([f"q{i}" for i in range(1, q + 1)])
    cum = ret.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    tv = ref_labels(factor.rank(axis=1, method="first", ascending=ascending).values, q, tags)
    cv, dv = cum.values, cum.shift(1, fill_value=1).values
    mi = pd.MultiIndex.from_product([factor.index, factor.columns], names=["datetime", "order_book_id"])
    out_r, out_t = {}, {}
    for P in periods:
        rets, turns = {}, {}
        for lv in range(1, P + 1):
            def held(v):
                b = np.roll(np.resize(np.repeat(v[lv::P], P, axis=0), v.shape), lv, axis=0).astype(v.dtype)
                b[:lv] = np.nan
                return b
            lab = pd.Series(held(tv).ravel(), index=mi)
            growth = pd.Series((cv / held(dv)).ravel(), index=mi)
            lev = growth.groupby(lab).apply(lambda s: s.groupby(level="datetime").mean()).unstack(0)
            pct = lev.ffill().pct_change()
            pct.iloc[::P] = lev.iloc[::P] - 1
            rets[lv] = pct.unstack()

            def turnover(x):
                sets = x.reset_index().groupby("datetime")["order_book_id"].agg(set)
                vals = list(sets)
                return pd.Series([0.0] + [len(s - p) / len(s) for p, s in zip(vals, vals[1:])], index=sets.index)
            turns[lv] = lab.dropna().groupby(lab.dropna()).apply(turnover)
        out_r[P] = pd.concat(rets, axis=1).mean(axis=1)
        out_t[P] = pd.concat(turns, axis=1).mean(axis=1)
    full = pd.MultiIndex.from_product([tags, factor.index], names=["tag", "datetime"])
    per_row = pd.DataFrame({f"P_{p}": out_r[p].reindex(full) for p in periods}).fillna(0)
    turnover = pd.DataFrame({f"P_{p}": out_t[p].reindex(full) for p in periods})
    return tv, per_row, turnover


@pytest.mark.parametrize("q, ascending", [(5, False), (3, True), (1, False)])
def test_quantile_labels_against_numpy(q, ascending):
    rng = np.random.default_rng(21)
    x = np.round(holey(rng, (50, 37), p_nan=0.3), 1)      # ties and holes
    x[3] = np.nan
    x[4, :] = np.nan
    x[4, 7] = 2.0                                         # one value
    x[:, 2] = np.nan                                      # a stock never labelled
    f = frame(x)
    res = ec.QuantileReturnAnalysis(quantile=q).analysis(f, frame(np.zeros((50, 37))), [1], ascending=ascending)
    tags = np.array([f"q{i}" for i in range(1, q + 1)])
    expected = ref_labels(f.shift(1).rank(axis=1, method="first", ascending=ascending).values, q, tags)
    got = res.quantile_detail
    assert got.index.equals(f.index) and got.columns.equals(f.columns)
    pd.testing.assert_frame_equal(got, pd.DataFrame(expected, index=f.index, columns=f.columns))
    assert got.dtypes.iloc[2] == object and got.dtypes.iloc[0] == "str"


@pytest.mark.parametrize("ascending", [False, True])
def test_quantile_returns_against_pandas(ascending):
    rng = np.random.default_rng(8)
    cols = [f"S{i:02d}" for i in range(25)]
    f = frame(holey(rng, (30, 25), p_nan=0.2), cols)
    f.iloc[10] = np.nan                                  # a date without values
    r = frame(holey(rng, (34, 25), scale=0.03, p_nan=0.1), cols, start="2021-02-27")
    r = r.drop(columns=["S04"])
    periods = [1, 3, 5]
    res = ec.QuantileReturnAnalysis(quantile=4).analysis(f, r, periods, ascending=ascending)
    assert isinstance(res, QuantileReturnEvalsheet)
    tv, per_row, turnover = ref_quantile(f, r, periods, 4, ascending)
    pd.testing.assert_frame_equal(res.quantile_turnover, turnover, check_exact=False, rtol=1e-12)
    cum = per_row.add(1).groupby(level="tag").cumprod().sub(1)
    pd.testing.assert_frame_equal(res.quantile_returns, cum, check_exact=False, rtol=1e-10, atol=1e-13)
    ls = (per_row.loc["q1"] - per_row.loc["q4"]).add(1).cumprod().sub(1)
    pd.testing.assert_frame_equal(res.top_minus_bottom_returns, ls, check_exact=False, rtol=1e-10, atol=1e-13)
    ann = cum.groupby(level="tag").apply(lambda s: (s.iloc[-1] + 1) ** (252 / len(s)) - 1)
    pd.testing.assert_frame_equal(res.quantile_annualized_returns, ann, check_exact=False, rtol=1e-9)
    assert res.benchmark_return is None and res.quantile_excess_annualized_returns is None


def test_quantile_worked_example():
    f = frame([[4, 3, 2, 1], [1, 2, 3, 4], [4, 3, 2, 1], [1, 2, 3, 4], [1, 1, 1, 1]], list("ABCD"))
    r = frame([[0, 0, 0, 0], [.1, 0, -.1, .2], [0, .1, .1, -.1], [.1, .1, 0, 0], [-.1, 0, .1, .1]], list("ABCD"))
    res = ec.QuantileReturnAnalysis(quantile=2).analysis(f, r, [1, 2], ascending=False)
    qr = res.quantile_returns
    np.testing.assert_allclose(qr.loc["q1", "P_1"], [0, 0.05, 0.05, 0.155, 0.2705])
    np.testing.assert_allclose(qr.loc["q2", "P_1"], [0, 0.05, 0.1025, 0.1025, 0.047375])
    np.testing.assert_allclose(qr.loc["q1", "P_2"], [0, 0.05, 0.075, 0.12875, 0.1569688], rtol=1e-6)
    np.testing.assert_allclose(qr.loc["q2", "P_2"], [0, 0.05, 0.06875, 0.1221875, 0.1502422], rtol=1e-6)
    np.testing.assert_allclose(res.quantile_turnover.loc["q1", "P_1"], [np.nan, 0, 1, 1, 1])
    np.testing.assert_allclose(res.quantile_turnover.loc["q2", "P_2"], [np.nan, 0, 0, 0, 0])
    np.testing.assert_allclose(res.top_minus_bottom_returns["P_1"], [0, 0, -0.05, 0.045, 0.20175], atol=1e-15)
    assert res.top_minus_bottom_returns.index.name == "datetime"
    assert res.quantile_annualized_returns.loc["q1", "P_1"] == pytest.approx(1.2705 ** (252 / 5) - 1)
    assert res.quantile_turnover.index.names == ["tag", "datetime"]
    assert res.quantile_detail.iloc[1].tolist() == ["q1", "q1", "q2", "q2"] and res.quantile_detail.iloc[0].isna().all()


def test_quantile_periods():
    f = frame(np.arange(40.0).reshape(10, 4))
    r = frame(np.zeros((10, 4)))
    a = ec.QuantileReturnAnalysis(quantile=4)    # at most one group per stock
    with pytest.warns(UserWarning, match=r"^Invalid periods found: \[10, 30\], will ignore.$"):
        res = a.analysis(f, r, [1, 10, 5, 30])
    assert list(res.quantile_returns.columns) == ["P_1", "P_5"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^Invalid periods, must be less than 10$"):
            a.analysis(f, r, [10, 30])


def test_quantile_benchmark(market):
    import ostrel
    with pytest.warns(UserWarning, match=r"^Invalid benchmark: 000001.XSHE is not INDX order_book_id.$"):
        assert ec.QuantileReturnAnalysis(benchmark="000001.XSHE").benchmark is None
    with pytest.warns(UserWarning, match="is not INDX"):
        ec.QuantileReturnAnalysis(benchmark="NOPE.XSHG")
    a = ec.QuantileReturnAnalysis(quantile=2, benchmark="000300.XSHG")
    dates = pd.DatetimeIndex(ostrel.get_trading_dates("2022-01-04", "2022-02-28"))
    codes = sorted(ostrel.all_instruments("CS").order_book_id)[:6]
    rng = np.random.default_rng(1)
    f = pd.DataFrame(rng.normal(size=(len(dates), 6)), index=dates, columns=codes)
    r = pd.DataFrame(rng.normal(scale=0.01, size=(len(dates), 6)), index=dates, columns=codes)
    res = a.analysis(f, r, [1, 2])
    close = ostrel.get_price("000300.XSHG", dates[0], dates[-1], fields="close")
    daily = close.reindex(dates).ffill().pct_change().fillna(0)
    np.testing.assert_allclose(res.benchmark_return, (1 + daily).cumprod() - 1, rtol=1e-12)
    per_row = ref_quantile(f, r, [1, 2], 2, True)[1]
    excess = per_row.groupby(level="tag").apply(
        lambda s: (s - daily.values[:, None] + 1).prod(axis=0) ** (252 / len(s)) - 1)
    pd.testing.assert_frame_equal(res.quantile_excess_annualized_returns, excess, check_exact=False, rtol=1e-9)


# --- factor returns ---------------------------------------------------------------------------

def ref_factor_returns(fd, ret, periods, ascending):
    factor = fd.shift(1)
    demean = factor.sub(factor.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    if ascending:
        weights = -weights
    cum = ret.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    out = pd.DataFrame(index=factor.index)
    for p in periods:
        res = []
        for lv in range(1, p + 1):
            rows = factor.index[lv::p]
            w = weights.loc[rows].reindex(factor.index).ffill()
            div = cum.shift(1).loc[rows].reindex(factor.index).ffill()
            wr = (w * (cum / div - 1)).sum(axis=1)
            change = (1 + wr).ffill().pct_change()
            change.loc[rows] = wr.loc[rows]
            res.append(change)
        out[f"P_{p}"] = pd.concat(res, axis=1).mean(axis=1)
    return out.fillna(0).add(1).cumprod().sub(1)


def test_factor_returns_worked_example():
    f = frame([[1, 3], [3, 1], [1, 3], [2, 2]], ["A", "B"])
    r = frame([[0, 0], [0.02, 0.04], [0.01, -0.01], [0, 0.03]], ["A", "B"])
    got = ec.FactorReturnAnalysis().analysis(f, r, [1, 2], ascending=False).factor_returns
    np.testing.assert_allclose(got["P_1"], [0, 0.01, 0.0201, 0.0354015], rtol=1e-12)
    np.testing.assert_allclose(got["P_2"], [0, 0.005, 0.0049005, 0.0050497], rtol=1e-4)
    got = ec.FactorReturnAnalysis().analysis(f, r, [1], ascending=True).factor_returns
    np.testing.assert_allclose(got["P_1"], [0, -0.01, -0.0199, -0.0346015], rtol=1e-12)
    assert got.index.name == "datetime" and f.index.name is None
    empty = ec.FactorReturnAnalysis().analysis(f, r, []).factor_returns
    assert empty.shape == (4, 0) and empty.index.name == "datetime"
    with pytest.raises(TypeError):
        ec.FactorReturnAnalysis().analysis(f, r, 1)
    with pytest.raises(ValueError):
        ec.FactorReturnAnalysis().analysis(f, r, [0])


@pytest.mark.parametrize("ascending", [False, True])
def test_factor_returns_against_pandas(ascending):
    rng = np.random.default_rng(12)
    cols = [f"S{i:02d}" for i in range(40)]
    f = frame(holey(rng, (35, 40), p_nan=0.2), cols)
    f.iloc[7] = 1.0                                     # all equal: no weights next row
    r = frame(holey(rng, (38, 40), scale=0.03, p_nan=0.1), cols, start="2021-02-26").drop(columns=["S05"])
    periods = [1, 4, 7, 40]
    got = ec.FactorReturnAnalysis().analysis(f, r, periods, ascending=ascending).factor_returns
    pd.testing.assert_frame_equal(got, ref_factor_returns(f, r, periods, ascending), check_exact=False,
                                  rtol=1e-10, atol=1e-13, check_names=False)
