"""factor_analysis end to end on small synthetic markets: start-up checks, the
rebalancing calendar, the per-date universe, IC, long-short, quantile, industry
and decay statistics against an independent pandas/scipy computation, the
progress sink, and drawing and saving the record."""
import datetime
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ostrel
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.exception import InvalidArgument, TessivoUserException

from date_texts import KEPT, REFUSED, refusal

ST_CODE, SUSPENDED_CODE = "300373.XSHE", "601563.XSHG"
ST_RANGE = ("2021-08-02", "2021-09-30")
SUSPENDED_DAYS = ("2021-07-05", "2021-07-23")
BENCH = "000300.XSHG"


@pytest.fixture
def mkt():
    """30 stocks with new listings, a delisting on 2021-09-28, a stock without a real
    listing date, a planted special-treatment spell and a planted suspension."""
    ostrel.init(n_stocks=30, seed=21, start_date="2020-06-01", today="2022-06-30",
                st={ST_CODE: [ST_RANGE]}, suspend={SUSPENDED_CODE: [SUSPENDED_DAYS]})
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-12-31"))
    rng = np.random.default_rng(4)
    table = pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    table.iloc[::7, ::5] = np.nan
    return table


class Recording:
    """Evalfeed that records the stocks whose industries are asked for (the final pool)."""

    def __init__(self):
        self.feed = Evalfeed()
        self.pools = {}

    def __getattr__(self, name):
        return getattr(self.feed, name)

    def get_industry_tag(self, stocks, date):
        self.pools[date] = list(stocks)
        return self.feed.get_industry_tag(stocks, date)


class WithoutPrices(Recording):
    """Recording data source that has no closes for some stocks."""

    def __init__(self, codes):
        super().__init__()
        self.codes = set(codes)

    def get_close_price(self, order_book_ids, start_date, end_date):
        return self.feed.get_close_price([c for c in order_book_ids if c not in self.codes], start_date, end_date)


def expected_pool(date, candidates=None, include_st=False, include_new=False):
    """Universe of a date from the instrument table, the planted ST spell and the price bars."""
    ins = ostrel.all_instruments("CS").set_index("order_book_id")
    ins = ins[ins.listed_date != "2999-12-31"]
    if candidates is not None:
        ins = ins.reindex([c for c in candidates if c in ins.index])
    out = []
    bars = ostrel.get_price(list(ins.index), date, date, fields="close", expect_df=True)
    traded = set() if bars is None else set(bars.index.get_level_values(0))
    d = int(date.strftime("%Y%m%d"))
    st_days = ostrel.client.get_client().execute("get_st_days", list(ins.index), d, d)
    for code, row in ins.iterrows():
        if row.de_listed_date != "0000-00-00" and pd.Timestamp(row.de_listed_date) <= date:
            continue
        if not include_new and date - pd.Timestamp(row.listed_date) < pd.Timedelta(days=180):
            continue
        if pd.Timestamp(row.listed_date) > date:
            continue  # not listed yet, whatever include_new says
        if not include_st and st_days[code]:
            continue
        if code not in traded:
            continue  # suspended (no bar on a listed day)
        out.append(code)
    return sorted(out)


def reference(table, pools, dates, more_index, ascending=True, quantile=5, rank_ic=True, without_prices=()):
    """Independent statistics with no winsorisation, standardisation or neutralisation."""
    codes = list(table.columns)
    closes = ostrel.get_price(codes, "2021-06-01", more_index[-1], fields="close", adjust_type="post", expect_df=True)
    closes = closes["close"].unstack("order_book_id").reindex(more_index).ffill()
    closes = closes.drop(columns=list(without_prices))
    corr = stats.spearmanr if rank_ic else stats.pearsonr
    fwd = (closes.shift(-1) / closes - 1).iloc[:-1]
    lagged = table.shift(1)
    out = {"ic": {}, "p": {}, "ls": {}, "q": {}, "members": {}, "decay": {}}
    for k, date in enumerate(dates):
        f = lagged.loc[date].reindex(pools[date])
        r = fwd.loc[date].reindex(f.index)
        keep = f.notna() & r.notna()
        sign = -1 if ascending and rank_ic else 1
        res = corr(f[keep] * sign, r[keep])
        out["ic"][date], out["p"][date] = res.statistic, res.pvalue
        w = (f - f.mean()) / (f - f.mean()).abs().sum() * (-1 if ascending else 1)
        w = w.dropna()
        out["ls"][date] = float((w * fwd.loc[date].reindex(w.index)).sum(min_count=1)) if len(w) else 0.0
        ranks = f.rank(method="first", ascending=ascending).dropna()
        n = len(ranks)
        edges = [1 + (n - 1) * j / quantile for j in range(quantile + 1)]
        tag = {c: "q%d" % min(j for j in range(quantile) if rk <= edges[j + 1]) for c, rk in ranks.items()}
        members = {t: {c for c, v in tag.items() if v == t} for t in sorted(set(tag.values()))}
        out["members"][date] = members
        out["q"][date] = {t: r.reindex(sorted(m, key=list(f.index).index)).mean() for t, m in members.items()}
        growth = (fwd.iloc[k:k + 20] + 1).cumprod() - 1
        for lag in range(1, len(growth)):
            g = growth.iloc[lag].reindex(f.index)
            ok = f.notna() & g.notna()
            out["decay"].setdefault(lag, []).append(corr(f[ok] * sign, g[ok]).statistic)
    return out


def run(table, source=None, **kw):
    kw.setdefault("benchmark", BENCH)
    kw.setdefault("start_date", "2021-06-01")
    return evalrun.factor_analysis(table, source or Evalfeed(), kw.pop("interval", 5), **kw)


# --- start-up checks ----------------------------------------------------------------------

@pytest.mark.parametrize("freq", ["d", "Daily", None, "WW"])
def test_frequency_refused_before_any_data_work(mkt, freq, caplog):
    table = mkt.copy()
    table.iloc[0, 0] = np.inf
    with caplog.at_level(logging.INFO), pytest.raises(InvalidArgument) as e:
        evalrun.factor_analysis(table, None, 1, frequency=freq)
    assert str(e.value) == "frequency only support D/W/M"
    assert table.iloc[0, 0] == np.inf  # not touched yet
    assert caplog.records[0].getMessage().startswith("Begin factor analysis: \nfactor: ")
    assert "\nfrequency=%s\n" % freq in caplog.records[0].getMessage()


def test_interval_refused_after_the_infinities_are_replaced_in_a_copy(mkt):
    table = mkt.copy()
    table.iloc[3, 2], table.iloc[4, 1] = np.inf, -np.inf
    kept = table.copy()
    with pytest.raises(InvalidArgument, match=r"^expect interval >= 1 for D frequency, got 0\.$"):
        evalrun.factor_analysis(table, Evalfeed(), 0)
    # the caller's table keeps its infinities
    pd.testing.assert_frame_equal(table, kept)
    assert table.iloc[3, 2] == np.inf and table.iloc[4, 1] == -np.inf


def test_not_enough_trading_days(mkt):
    # one lagged row on a Wednesday: its week's first day is dropped, the next week's lies after it
    wed = [d for d in mkt.index if d.day_of_week == 2][3]
    table = mkt.loc[:wed].iloc[-2:]
    with pytest.raises(TessivoUserException) as e:
        run(table, interval=1, frequency="W")
    nxt = [d for d in mkt.index if d > wed and d.to_period("W") != wed.to_period("W")][0]
    assert str(e.value) == "Not enough trading days from 2021-06-01 to %s for period 1 @ W frequency. " % nxt.strftime(
        "%Y-%m-%d")


def test_without_benchmark_the_record_has_no_benchmark_return(mkt, tmp_path):
    src = Recording()
    rec = run(mkt.iloc[:40], src, benchmark=None)
    assert rec.benchmark_return is None
    assert len(rec.ic) > 0 and rec.quantile_factor_returns.shape[1] == len(rec.ic)
    same = run(mkt.iloc[:40])
    pd.testing.assert_series_equal(rec.ic, same.ic)
    rec.save_figs(to=str(tmp_path / "nobench"))
    assert (tmp_path / "nobench_quantile_factor_returns.html").exists()


# --- the whole test against an independent computation ----------------------------------------

@pytest.mark.parametrize("ascending", [True, False])
def test_statistics_against_pandas_and_scipy(mkt, ascending):
    src = Recording()
    rec = run(mkt, src, interval=5, ascending=ascending, winzorization="none", normalization=False,
              start_date="2021-06-01", end_date="2022-12-31")
    dates = list(rec.ic.index)
    # calendar: every fifth trading day from the table's second date, up to its last date
    cal = pd.to_datetime(ostrel.get_trading_dates(mkt.index[1], "2022-06-30"))[::5]
    assert dates == [d for d in cal if d <= mkt.index[-1]][:len(dates)]
    more_index = pd.DatetimeIndex(dates + [cal[len(dates)]])
    assert cal[len(dates) - 1] <= mkt.index[-1] < cal[len(dates)]
    # universe of every date
    for d in dates:
        assert src.pools[d] == expected_pool(d), d
    ref = reference(mkt, src.pools, dates, more_index, ascending=ascending)

    np.testing.assert_allclose(rec.ic.to_numpy(), [ref["ic"][d] for d in dates], rtol=1e-10)
    assert list(rec.ic_rolling.index) == dates
    np.testing.assert_allclose(rec.ic_rolling.to_numpy(), rec.ic.rolling(12).mean().to_numpy(), rtol=1e-12)
    # long-short: recorded on the start date, shown on the date ending the period
    assert list(rec.total_return.index) == list(more_index)
    ls = [0.0] + [ref["ls"][d] for d in dates]
    np.testing.assert_allclose(rec.total_return.to_numpy(), ls, rtol=1e-10, atol=1e-15)
    path = np.cumprod(1 + np.array(ls))
    assert rec.max_drawdown == pytest.approx(np.max((np.maximum.accumulate(path) - path) /
                                                    np.maximum.accumulate(path)), rel=1e-10)
    assert rec.volatility == pytest.approx(np.std(ls, ddof=1) * (252 / 5) ** 0.5, rel=1e-10)
    # quantiles: means per tag, compounded one date later
    q = pd.DataFrame({d: ref["q"][d] for d in dates})
    expect_q = (q.T.shift(1, fill_value=0).T + 1).cumprod(axis=1) - 1
    pd.testing.assert_frame_equal(rec.quantile_factor_returns.loc[expect_q.index], expect_q, rtol=1e-10,
                                  check_names=False, check_freq=False)
    for prev, d in zip(dates, dates[1:]):
        now, before = ref["members"][d], ref["members"][prev]
        for t, m in now.items():
            assert rec.quantile_turnover.loc[t, d] == pytest.approx(len(m - before.get(t, set())) / len(m))
    assert dates[0] not in rec.quantile_turnover.columns
    # decay: lags 1..19, then lag 0 with the dates' own ICs
    assert list(rec.ic_decay.index) == list(range(1, 20)) + [0]
    for lag in range(1, 20):
        assert rec.ic_decay[lag] == pytest.approx(np.mean(ref["decay"][lag]), rel=1e-10)
    assert rec.ic_decay[0] == pytest.approx(np.mean(list(ref["ic"].values())), rel=1e-12)
    # summary of the same series
    assert rec.ic_summary["mean"] == pytest.approx(np.mean(list(ref["ic"].values())), rel=1e-10)
    # benchmark: compounded daily closes over the calendar, 0 on the first analysed date
    bc = ostrel.get_price(BENCH, "2021-06-01", more_index[-1], fields="close", adjust_type="post", expect_df=True)["close"]
    bc = bc.droplevel(0)
    expect_b = bc.reindex(dates) / bc[dates[0]] - 1
    assert rec.benchmark_return.name == BENCH
    np.testing.assert_allclose(rec.benchmark_return.to_numpy(), expect_b.to_numpy(), rtol=1e-10, atol=1e-15)


def clip_unless_collapsed(values, method):
    """The clip of one date's pool: median -/+ 3 MAD or the 2.5th/97.5th percentiles, not
    applied when both bounds are one point."""
    v = values.dropna().to_numpy()
    if method == "mad":
        med = np.median(v)
        lo, hi = med - 3 * np.median(np.abs(v - med)), med + 3 * np.median(np.abs(v - med))
    else:
        lo, hi = np.percentile(v, [2.5, 97.5])
    return (values, False) if lo == hi else (values.clip(lo, hi), True)


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("method", ["mad", "percentile"])
def test_discrete_factor_is_not_clipped_onto_one_point(monkeypatch, native, method):
    monkeypatch.setattr(evalrun, "_NATIVE_ROAD", native)
    ostrel.init(n_stocks=80, seed=21, start_date="2020-06-01", today="2022-06-30")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-08-31"))
    rng = np.random.default_rng(6)
    table = pd.DataFrame(rng.standard_t(2, size=(len(dates), len(codes))), index=dates, columns=codes)
    # every other date a discrete factor: 0 everywhere but one stock at +1 and one at -1
    table.iloc[::2] = 0.0
    for i, row in enumerate(range(0, len(dates), 2)):
        table.iloc[row, [i % 80, (i * 7 + 3) % 80]] = [1.0, -1.0]
    src = Recording()
    rec = run(table, src, interval=1, winzorization=method)
    plain = run(table, interval=1, winzorization="none")
    # independent: each date's pool clipped (or not) and the rank IC taken on it
    clipped, collapsed = table.copy(), []
    lagged_rows = {d: table.index[table.index.get_loc(d) - 1] for d in src.pools}
    for d, pool in src.pools.items():
        values, applied = clip_unless_collapsed(table.loc[lagged_rows[d], pool], method)
        clipped.loc[lagged_rows[d], pool] = values
        if not applied and values.nunique() > 1:
            collapsed.append(d)
    assert 10 < len(collapsed) < len(src.pools) - 10
    more_index = pd.DatetimeIndex(list(rec.ic.index) + [rec.total_return.index[-1]])
    ref = reference(clipped, src.pools, list(rec.ic.index), more_index)
    np.testing.assert_allclose(rec.ic.to_numpy(), [ref["ic"][d] for d in rec.ic.index], rtol=1e-10)
    # on the dates whose bounds coincide, the record is the one without clipping
    assert rec.ic[collapsed].notna().all()
    pd.testing.assert_series_equal(rec.ic[collapsed], plain.ic[collapsed])
    shown = [more_index[more_index.get_loc(d) + 1] for d in collapsed if d != rec.ic.index[-1]]
    pd.testing.assert_series_equal(rec.total_return[shown], plain.total_return[shown])


@pytest.mark.parametrize("rank_ic", [True, False])
def test_stocks_without_returns_leave_the_other_pairs(mkt, rank_ic):
    missing = list(mkt.columns[[3, 10, 17]])
    src = WithoutPrices(missing)
    rec = run(mkt.iloc[:80], src, interval=5, rank_ic=rank_ic, winzorization="none", normalization=False)
    dates = list(rec.ic.index)
    cal = pd.to_datetime(ostrel.get_trading_dates(mkt.index[1], "2022-06-30"))[::5]
    more_index = pd.DatetimeIndex(dates + [cal[len(dates)]])
    assert all(set(missing) & set(src.pools[d]) for d in dates)      # priced-out stocks are in every pool
    ref = reference(mkt.iloc[:80], src.pools, dates, more_index, rank_ic=rank_ic, without_prices=missing)
    assert rec.ic.notna().all()
    np.testing.assert_allclose(rec.ic.to_numpy(), [ref["ic"][d] for d in dates], rtol=1e-10)
    for lag in range(1, 11):
        assert rec.ic_decay[lag] == pytest.approx(np.mean(ref["decay"][lag]), rel=1e-10)


def test_industry_distribution_pools_every_date(mkt):
    src = Recording()
    rec = run(mkt.iloc[:60], src, interval=10, winzorization="none", normalization=False)
    fwd_rows = {}
    closes = ostrel.get_price(list(mkt.columns), "2021-06-01", "2022-06-30", fields="close", adjust_type="post",
                              expect_df=True)["close"].unstack("order_book_id")
    dates = list(rec.ic.index)
    cal = pd.to_datetime(ostrel.get_trading_dates(mkt.index[1], "2022-06-30"))[::10]
    more = pd.DatetimeIndex(dates + [cal[len(dates)]])
    c = closes.reindex(more).ffill()
    fwd = (c.shift(-1) / c - 1)
    pooled_f, pooled_r = {}, {}
    for d in dates:
        tags = Evalfeed().get_industry_tag(src.pools[d], d).reindex(src.pools[d])
        f = mkt.shift(1).loc[d].reindex(src.pools[d])
        for name in sorted(tags.dropna().unique()):
            codes = [s for s in src.pools[d] if tags[s] == name]
            pooled_f.setdefault(name, []).extend(f[codes])
            pooled_r.setdefault(name, []).extend(fwd.loc[d].reindex(codes))
    assert list(rec.ic_industry_distribute.index) == list(pooled_f)
    for name in pooled_f:
        fv, rv = np.array(pooled_f[name]), np.array(pooled_r[name])
        keep = ~np.isnan(fv) & ~np.isnan(rv)
        expect = np.nan if keep.sum() < 2 else stats.spearmanr(-fv[keep], rv[keep]).statistic
        got = rec.ic_industry_distribute[name]
        assert (np.isnan(got) and np.isnan(expect)) or got == pytest.approx(expect, rel=1e-10)


@pytest.mark.parametrize("include_st, include_new", [(True, False), (False, True), (True, True)])
def test_universe_switches(mkt, include_st, include_new):
    st = ostrel.client.get_client().execute("get_st_days", [ST_CODE], 20210802, 20210802)
    assert st[ST_CODE]  # the planted spell is seen by the client
    src = Recording()
    run(mkt.iloc[:90], src, interval=10, include_st=include_st, include_new=include_new)
    assert src.pools
    for d, pool in src.pools.items():
        assert pool == expected_pool(d, include_st=include_st, include_new=include_new), d


def test_index_members_bound_the_universe(mkt):
    src = Recording()
    run(mkt.iloc[:90], src, interval=10, universe="000905.XSHG")
    for d, pool in src.pools.items():
        assert pool == expected_pool(d, candidates=ostrel.index_components("000905.XSHG", d)), d


def test_universe_all_is_no_bound(mkt):
    a, b = Recording(), Recording()
    run(mkt.iloc[:40], a, interval=10, universe="all")
    run(mkt.iloc[:40], b, interval=10)
    assert a.pools == b.pools


def test_weekly_calendar_and_skipped_dates(mkt, caplog):
    table = mkt.copy()
    weekly = evalrun.adjust_index_by_frequency(
        pd.to_datetime(ostrel.get_trading_dates(mkt.index[1].to_period("W").start_time, "2022-06-30")), 1, "W")
    first = [d for d in weekly if d >= mkt.index[1]]
    table.loc[table.index[table.index.get_loc(first[2]) - 1]] = np.nan  # lagged row of the third date
    with caplog.at_level(logging.WARNING):
        rec = run(table, frequency="W", interval=1, winzorization="none", normalization=False)
    analysed = [d for d in first if d <= mkt.index[-1]]
    assert first[2] not in rec.ic.index
    assert list(rec.ic.index) == [d for d in analysed if d != first[2]]
    assert "%s因子值缺失" % first[2].strftime("%Y-%m-%d") in [r.getMessage() for r in caplog.records]
    assert list(rec.quantile_factor_returns.columns) == analysed
    assert rec.quantile_factor_returns[first[3]].isna().all()
    assert np.isnan(rec.total_return[first[3]])
    assert rec.volatility == pytest.approx(rec.total_return.std(ddof=1) * (252 / 5) ** 0.5, rel=1e-12)
    # the drawdown runs over every date, the missing long-short return left out
    path = np.cumprod(1 + rec.total_return.dropna().to_numpy())
    peak = np.maximum.accumulate(path)
    assert rec.max_drawdown == pytest.approx(np.max((peak - path) / peak), rel=1e-12)
    assert rec.max_drawdown > 0


def test_progress_sink_steps(mkt):
    class Sink:
        def __init__(self):
            self.current, self.end, self.log = 0, 10, []

        def more(self, v):
            self.log.append(("more", v))
            self.current += v

        def update_state(self, v):
            self.log.append(("state", v))
            self.current = v

    sink = Sink()
    rec = run(mkt.iloc[:60], update_class=sink, interval=10)
    n = len(rec.ic)
    assert [k for k, _ in sink.log] == ["more"] * (n + 1) + ["state"]
    first = sink.log[0][1]
    assert 0.01 <= first < 0.04
    assert all(v == pytest.approx((10 - first - 0.02) / n) for _, v in sink.log[1:-1])
    assert sink.current == 10


def test_market_neutralisation_and_missing_caps(mkt):
    rec = run(mkt.iloc[:40], interval=10, neutralization="industry_market")
    assert len(rec.ic) > 0 and rec.ic.notna().all()


def test_not_yet_listed_stocks_never_count(mkt):
    ins = ostrel.all_instruments("CS").set_index("order_book_id")
    late = ins.index[(ins.listed_date > "2021-06-10") & (ins.listed_date < "2021-12-01")]
    assert len(late)                                     # stocks listed during the run
    dense = mkt.fillna(0.5)                              # every stock has a value on every date
    src = Recording()
    rec = run(dense, src, interval=5, include_new=True)
    for d, pool in src.pools.items():
        assert all(pd.Timestamp(ins.listed_date[c]) <= d for c in pool), d
    assert any(c in pool for c in late for pool in src.pools.values())  # once listed, they count
    assert rec.ic.notna().all() and rec.total_return.notna().all()


@pytest.mark.parametrize("values", [0, 1])
def test_date_with_fewer_than_two_values_is_skipped(mkt, caplog, values):
    table = mkt.iloc[:60].copy()
    d = table.index[21]                                  # analysed with interval 5 (lagged row 20)
    table.iloc[20] = np.nan
    table.iloc[20, :values] = 1.0                        # at most one value left on the date
    table.iloc[20, 29] = 2.0                             # another outside every pool
    src = Recording()
    with caplog.at_level(logging.WARNING):
        rec = run(table, src, interval=5)
    assert d not in rec.ic.index and len(rec.ic) > 5
    assert "%s有效因子值少于2个" % d.strftime("%Y-%m-%d") in [r.getMessage() for r in caplog.records]
    assert table.columns[29] not in src.pools[d]


def test_no_analysable_date_is_an_error(mkt):
    table = mkt.iloc[:60].copy()
    table.iloc[:, 1:] = np.nan                           # one value per date: nothing to rank
    table.iloc[:, 0] = 1.0
    n_dates = len(mkt.index[1:60:5])
    with pytest.raises(TessivoUserException, match=r"^No date could be analysed from 2021-06-01 to \d{4}-\d\d-\d\d "
                                                   r"with interval 5 @ D frequency: every rebalancing date was "
                                                   r"skipped \(%d dates: fewer than two factor values in the "
                                                   r"pool\)$" % n_dates):
        run(table, interval=5)


class Lacking(Recording):
    """A data source whose store lacks a table: no industries, no caps or no exposures."""

    def __init__(self, lacks):
        super().__init__()
        self.lacks = lacks

    def get_industry_tag(self, stocks, date):
        tags = super().get_industry_tag(stocks, date)
        return tags.map(lambda t: None) if self.lacks == "industry" else tags

    def get_market_cap(self, stocks, date):
        return None if self.lacks == "caps" else self.feed.get_market_cap(stocks, date)

    def get_style_factor(self, stocks, date, factors):
        return None if self.lacks == "styles" else self.feed.get_style_factor(stocks, date, factors)


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("lacks, kw, reason", [
    ("industry", {}, "no industry classification (the analysis needs an industry table in the store)"),
    ("caps", {"neutralization": "market"}, "no market caps (market-cap neutralisation needs a capital table in the "
                                           "store)"),
    ("styles", {"neutralization": "style"}, "no style exposures (style neutralisation needs a style_exposure table "
                                            "in the store)"),
])
def test_no_analysable_date_names_the_reasons(mkt, monkeypatch, native, lacks, kw, reason):
    monkeypatch.setattr(evalrun, "_NATIVE_ROAD", native)
    table = mkt.iloc[:60].copy()
    table.iloc[5] = np.nan                               # the second rebalancing date has no factor value
    n_dates = len(mkt.index[1:60:5])
    with pytest.raises(TessivoUserException) as info:
        run(table, Lacking(lacks), interval=5, **kw)
    assert str(info.value).endswith("every rebalancing date was skipped (1 date: no factor value; %d dates: %s)"
                                    % (n_dates - 1, reason))


@pytest.mark.parametrize("frequency, interval", [("D", 1), ("D", 5), ("W", 5), ("W", -1), ("M", -1), ("M", 3)])
def test_benchmark_compounded_from_the_first_analysed_date(mkt, frequency, interval):
    rec = run(mkt, frequency=frequency, interval=interval, start_date="2021-06-01")
    dates = rec.quantile_factor_returns.columns
    close = ostrel.get_price(BENCH, "2021-05-01", dates[-1], fields="close", adjust_type="post")
    expected = close.reindex(dates) / close[dates[0]] - 1
    assert rec.benchmark_return.index.equals(dates) and rec.benchmark_return.name == BENCH
    assert rec.benchmark_return.iloc[0] == 0
    np.testing.assert_allclose(rec.benchmark_return.to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-14)


class NoStyleOn(Recording):
    """A data source without style exposures on one date (logged as the client's gap)."""

    def __init__(self, day):
        super().__init__()
        self.day = day

    def get_style_factor(self, stocks, date, factors):
        if date == self.day:
            logging.warning("got none style factors at date: {}, ignore.".format(date))
            return None
        return self.feed.get_style_factor(stocks, date, factors)


def test_date_without_style_exposures(mkt, caplog):
    table = mkt.iloc[:60]
    day = table.index[21]
    kw = dict(interval=5, winzorization="none", normalization=False)
    both = run(table, NoStyleOn(day), neutralization="industry_style", **kw)
    industry = run(table, neutralization="industry", **kw)
    full = run(table, neutralization="industry_style", **kw)
    assert both.ic[day] == pytest.approx(industry.ic[day], rel=1e-12)    # industry alone on that date
    pd.testing.assert_series_equal(both.ic.drop(day), full.ic.drop(day))
    with caplog.at_level(logging.WARNING):
        style = run(table, NoStyleOn(day), neutralization="style", **kw)
    assert day not in style.ic.index and len(style.ic) == len(full.ic) - 1
    assert "%s style_factor 数据缺失" % day.strftime("%Y-%m-%d") in [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize("neutralization", ["industry", "industry_style", "industry_market"])
def test_ordinary_run_prints_no_warning(mkt, neutralization):
    with warnings.catch_warnings():
        warnings.simplefilter("error")           # rank-deficient designs, constant inputs: handled
        rec = run(mkt.iloc[:40], interval=1, neutralization=neutralization)
    assert len(rec.ic) > 30


def test_table_up_to_the_latest_trading_date(mkt):
    dates = pd.to_datetime(ostrel.get_trading_dates("2022-03-01", "2022-06-30"))
    assert dates[-1] == ostrel.get_latest_trading_date()
    table = pd.DataFrame(np.random.default_rng(2).normal(size=(len(dates), len(mkt.columns))), index=dates,
                         columns=mkt.columns)
    rec = run(table, interval=5, start_date="2022-03-01", end_date="2022-06-30")
    cal = dates[1::5]                                    # no rebalancing date after the client's last date
    assert list(rec.ic.index) == list(cal[:-1]) and list(rec.total_return.index) == list(cal)


def test_one_date_asked_for_as_that_day(mkt):
    table = mkt.iloc[:2]
    rec = run(table, start_date=table.index[1], end_date=table.index[1], interval=1)
    assert list(rec.ic.index) == [table.index[1]]


# --- a run that analyses a single date -----------------------------------------------------------
ONE_DATE = "factor_analysis: only one date could be analysed"


def table_over(mkt, first, last, seed=3):
    dates = pd.to_datetime(ostrel.get_trading_dates(first, last))
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(size=(len(dates), len(mkt.columns))), index=dates, columns=mkt.columns)


def picks(first, interval, frequency):
    """The rebalancing dates of the client's calendar from the start of `first`'s period to its latest date."""
    start = pd.Timestamp(first).to_period(frequency).start_time
    dates = pd.to_datetime(ostrel.get_trading_dates(start, ostrel.get_latest_trading_date()))
    out = []
    for _, days in pd.Series(dates, index=dates).groupby(dates.to_period(frequency)):
        if len(days) >= abs(interval):
            out.append(days.iloc[interval - 1 if interval > 0 else interval])
    short = sum(len(days) < abs(interval) for _, days in pd.Series(dates).groupby(dates.to_period(frequency)))
    longest = max(len(days) for _, days in pd.Series(dates).groupby(dates.to_period(frequency)))
    return out, short, len(dates.to_period(frequency).unique()), longest


def only_the_date(mkt):
    """60 rows, every factor value missing but on the lagged row of one rebalancing date (interval 5)."""
    table = mkt.iloc[:60].copy()
    keep = table.iloc[20].copy()
    table.iloc[:, :] = np.nan
    table.iloc[20] = keep
    return table


# name: (table, run options, the date analysed, the reason the message gives)
def one_date_cases(mkt):
    months = {}
    for interval in (-22, 22):
        dates, short, periods, longest = picks("2021-12-01", interval, "M")
        assert len(dates) == 2                          # December 2021 and March 2022 hold 22 trading dates
        months[interval] = (table_over(mkt, "2021-12-01", "2022-06-30"), dict(interval=interval, frequency="M"),
                            dates[0], "; %d of the %d months of the calendar hold fewer than 22 trading dates and "
                                      "have no rebalancing date (the longest holds %d; a smaller abs(interval) gives "
                                      "more of them one)" % (short, periods, longest))
    two_rows = mkt.iloc[:2]
    n_dates = len(mkt.index[1:60:5])                    # the calendar goes on: the last is analysed too
    return {
        "-22 @ M": months[-22],
        "22 @ M": months[22],
        "one row": (two_rows, dict(interval=1, start_date=two_rows.index[1], end_date=two_rows.index[1]),
                    two_rows.index[1], ""),
        "others skipped": (only_the_date(mkt), dict(interval=5), mkt.index[21],
                           "; the other %d rebalancing dates were skipped (see the warnings above)" % (n_dates - 1)),
    }


ONE_DATE_NAMES = ["-22 @ M", "22 @ M", "one row", "others skipped"]


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("warning_filter", ["error", "record"])
@pytest.mark.parametrize("name", ONE_DATE_NAMES)
def test_one_analysed_date_is_said_once_in_the_runs_words(mkt, monkeypatch, caplog, native, warning_filter, name):
    table, kw, date, why = one_date_cases(mkt)[name]
    monkeypatch.setattr(evalrun, "_NATIVE_ROAD", native)
    with caplog.at_level(logging.WARNING), warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter(warning_filter if warning_filter == "error" else "always")
        rec = run(table.copy(), **kw)
    assert seen == []                                   # no numpy or scipy warning gets through
    frequency = kw.get("frequency", "D")
    expected = ("%s, %s, with interval %s @ %s frequency%s. With a single date the statistics over dates are "
                "undefined: ic_summary's std, t_stat, p_value, skew, kurtosis and ir, and ic_rolling, are NaN."
                % (ONE_DATE, date.strftime("%Y-%m-%d"), kw["interval"], frequency, why))
    reports = [r.getMessage() for r in caplog.records if r.getMessage().startswith(ONE_DATE)]
    assert reports == [expected]
    if name != "others skipped":                        # the run's only warning
        assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [expected]

    # the results are what they were: the date's own figures, NaN where a statistic needs two dates
    assert list(rec.ic.index) == [date]
    assert rec.ic_rolling.isna().all() and list(rec.ic_rolling.index) == [date]
    x = rec.ic.iloc[0]
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = stats.ttest_1samp([x], 0)
        undefined = {"std": pd.Series([x]).std(), "t_stat": t.statistic, "p_value": t.pvalue,
                     "skew": stats.skew([x]), "kurtosis": stats.kurtosis([x]), "ir": np.nan}
    assert all(np.isnan(v) for v in undefined.values())
    summary = rec.ic_summary
    assert summary["mean"] == x and summary["positive"] == int(x >= 0) and summary["negative"] == int(x < 0)
    for key, value in undefined.items():
        assert np.isnan(summary[key]), key
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quiet = run(table.copy(), **kw)
    same_record(rec._replace(ic_summary=None), quiet._replace(ic_summary=None))
    assert list(rec.ic_summary) == list(quiet.ic_summary)
    np.testing.assert_array_equal(list(rec.ic_summary.values()), list(quiet.ic_summary.values()))


def test_one_analysed_date_under_the_notebook_entry(mkt, monkeypatch, caplog):
    from tessivo.notebook import exposure
    monkeypatch.setattr(exposure, "_evalfeed", None)
    table, kw, date, why = one_date_cases(mkt)["-22 @ M"]
    with caplog.at_level(logging.WARNING), warnings.catch_warnings():
        warnings.simplefilter("error")
        rec = exposure.factor_analysis(table, kw["interval"], frequency="M", include_st=False, include_new=False)
    assert list(rec.ic.index) == [date]
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [
        "%s, %s, with interval -22 @ M frequency%s. With a single date the statistics over dates are undefined: "
        "ic_summary's std, t_stat, p_value, skew, kurtosis and ir, and ic_rolling, are NaN."
        % (ONE_DATE, date.strftime("%Y-%m-%d"), why)]


@pytest.mark.parametrize("first, interval, frequency, analysed", [
    ("2022-01-04", -22, "M", 0),    # one rebalancing date (March 2022): refused, as before
    ("2021-09-01", -22, "M", 2),    # November and December 2021, held to March 2022
    ("2021-06-01", 5, "D", None),   # an ordinary run
])
def test_fewer_or_more_dates_say_nothing_of_one_date(mkt, caplog, first, interval, frequency, analysed):
    table = table_over(mkt, first, "2022-06-30")
    with caplog.at_level(logging.WARNING), warnings.catch_warnings():
        warnings.simplefilter("error")
        if analysed == 0:
            with pytest.raises(TessivoUserException, match=r"^Not enough trading days from 2021-06-01 to "):
                run(table, interval=interval, frequency=frequency)
        else:
            rec = run(table, interval=interval, frequency=frequency)
            dates = picks(first, interval, frequency)[0] if frequency != "D" else list(table.index[1::interval])
            assert len(rec.ic) == (analysed or len(dates) - 1)
            assert list(rec.ic.index) == [d for d in dates if d >= table.index[1]][:len(rec.ic)]
    assert not [r for r in caplog.records if r.getMessage().startswith(ONE_DATE)]


def same_record(a, b):
    for name in a._fields:
        x, y = getattr(a, name), getattr(b, name)
        if isinstance(x, pd.DataFrame):
            pd.testing.assert_frame_equal(x, y)
        elif isinstance(x, pd.Series):
            pd.testing.assert_series_equal(x, y)
        else:
            assert (x == y) or (x != x and y != y), name


@pytest.mark.parametrize("start,end", [
    ("2021-06-01 15:30", "2021-12-31 09:00"),
    (pd.Timestamp("2021-06-01 00:30", tz="Asia/Shanghai"), pd.Timestamp("2021-12-31 23:00", tz="America/New_York")),
    ("2021-06-01T15:30+08:00", datetime.datetime(2021, 12, 31, 12, tzinfo=datetime.timezone.utc)),
])
def test_a_date_with_a_time_means_its_calendar_day(mkt, start, end):
    plain = run(mkt.copy(), start_date="2021-06-01", end_date="2021-12-31")
    same_record(run(mkt.copy(), start_date=start, end_date=end), plain)


@pytest.mark.parametrize("kw,message", [
    ({"start_date": datetime.date(1, 1, 1)}, "factor_analysis: start_date datetime.date(1, 1, 1) is out of range"),
    ({"end_date": "0001-01-01"}, "factor_analysis: end_date '0001-01-01' is out of range"),
    ({"end_date": 20210700}, "factor_analysis: cannot read end_date 20210700 as a date"),
])
def test_dates_that_give_no_day_are_refused_before_any_work(mkt, kw, message):
    with pytest.raises(ValueError) as e:
        run(mkt.iloc[:30].copy(), Untouchable(), **kw)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("spell,reason", REFUSED.values(), ids=REFUSED.keys())
@pytest.mark.parametrize("what", ["start_date", "end_date"])
def test_date_strings_without_the_year_first_are_refused_before_any_work(mkt, spell, reason, what):
    day = datetime.date(2021, 12, 1)
    text = spell(day)   # '01-12-2021': 1 December day first, 12 January month first
    with pytest.raises(ValueError) as e:
        run(mkt.iloc[:30].copy(), Untouchable(), **{what: text})
    assert str(e.value) == refusal("factor_analysis", what, text, reason(day))


@pytest.mark.parametrize("spell", KEPT.values(), ids=KEPT.keys())
def test_year_first_date_strings_read_as_their_day(mkt, spell):
    start, end = datetime.date(2021, 6, 1), datetime.date(2021, 12, 1)
    plain = run(mkt.copy(), start_date=start, end_date=end)
    same_record(run(mkt.copy(), start_date=spell(start), end_date=spell(end)), plain)


class Untouchable:
    """A data source that fails on any use: the refusal must come before any work."""

    def __getattr__(self, name):
        raise AssertionError("data source used: " + name)


@pytest.mark.parametrize("change, kw, message", [
    (None, {"start_date": "2021-07-01", "end_date": "2021-06-01"},
     "expect start_date before end_date, got start_date=2021-07-01 and end_date=2021-06-01."),
    (None, {"start_date": 20210701, "end_date": "2021-07-01"},
     "expect start_date before end_date, got start_date=20210701 and end_date=2021-07-01."),
    (None, {"start_date": "2022-07-04", "end_date": "2022-08-01"},
     "expect a range that starts on or before the latest trading date 2022-06-30, got start 2022-07-04."),
    ("after", {"start_date": None},
     "expect a range that starts on or before the latest trading date 2022-06-30, got start 2022-07-04."),
    (None, {"universe": "000999.XSHG"}, "expect universe as an index order_book_id or 'all', got 000999.XSHG."),
    (None, {"universe": "000001.XSHE"}, "expect universe as an index order_book_id or 'all', got 000001.XSHE."),
    (None, {"benchmark": "000300"}, "expect benchmark as an index order_book_id, got 000300."),
    ("positions", {}, "expect full_factor_value indexed by dates, got an index of type RangeIndex."),
    ("text", {}, "expect full_factor_value indexed by dates, got an index of type Index."),
    ("series", {}, "expect full_factor_value as a pandas DataFrame indexed by dates, got Series."),
    ("one", {}, "expect more than 1 dates in full_factor_value for shift 1, got 1."),
    ("one", {"shift": 3}, "expect more than 3 dates in full_factor_value for shift 3, got 1."),
])
def test_refused_before_any_work(mkt, change, kw, message):
    table = mkt.iloc[:30].copy()
    table.iloc[3, 3] = np.inf
    table = {None: table, "positions": table.reset_index(drop=True), "one": table.iloc[:1],
             "text": table.set_axis(table.index.strftime("%Y-%m-%d")), "series": table.iloc[:, 0],
             "after": table.set_axis(pd.to_datetime(ostrel.get_trading_dates("2022-07-04", "2022-12-31"))[:30])}[change]
    with pytest.raises(InvalidArgument) as e:
        run(table, Untouchable(), **kw)
    assert str(e.value) == message
    if change in (None, "after"):
        assert table.iloc[3, 3] == np.inf                # the table is untouched too


# --- drawing and saving --------------------------------------------------------------------

@pytest.fixture
def record(mkt):
    return run(mkt.iloc[:60], interval=5)


@pytest.mark.parametrize("mode, kw, names", [
    ("split", {}, ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns",
                   "_quantile_turnover"]),
    ("column", {}, [""]),
    ("grid", {"ncols": 3}, [""]),
])
def test_save_figs_writes_pages(record, tmp_path, mode, kw, names):
    record.save_figs(mode, to=str(tmp_path / "res.html"), **kw)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted("res%s.html" % n for n in names)
    # the quantile builders draw the record's own tables
    assert all(isinstance(t, str) for t in record.quantile_factor_returns.index)


def test_save_figs_default_prefix_in_the_current_directory(record, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    record.save_figs()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        "factor_analysis%s.html" % n for n in ["_ic", "_ic_decay", "_ic_industry_distribute",
                                               "_quantile_factor_returns", "_quantile_turnover"])


@pytest.mark.parametrize("mode, filetype, message", [
    ("Column", "html", "Invalid mode Column, support [split/column/grid] only."),
    (False, "png", "Invalid mode False, support [split/column/grid] only."),
    ("grid", "png", "Invalid filetype png, support [html] only."),
    ("split", "HTML", "Invalid filetype HTML, support [html] only."),
])
def test_save_figs_refusals(record, tmp_path, mode, filetype, message):
    with pytest.raises(InvalidArgument) as e:
        record.save_figs(mode, str(tmp_path / "x"), filetype)
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode, kw, shown", [
    ("column", {}, ("Column", {"sizing_mode": "stretch_both"})),
    ("grid", {}, ("GridPlot", {"ncols": 2})),
    ("grid", {"ncols": 3, "sizing_mode": "fixed"}, ("GridPlot", {"ncols": 3, "sizing_mode": "fixed"})),
])
def test_draw_layouts(record, monkeypatch, mode, kw, shown):
    import bokeh.plotting
    seen = []
    monkeypatch.setattr(bokeh.plotting, "show", lambda obj, **k: seen.append(obj))
    record.show(mode, **kw)
    assert len(seen) == 1 and type(seen[0]).__name__ == shown[0]
    for key, value in shown[1].items():
        if key == "ncols":  # a grid lays its children out on (figure, row, column) cells
            assert max(col for _, _, col in seen[0].children) + 1 == value
        else:
            assert getattr(seen[0], key) == value
    assert len(seen[0].children) == 5


def test_draw_split_shows_five_charts_in_order(record, monkeypatch):
    import bokeh.plotting
    seen = []
    monkeypatch.setattr(bokeh.plotting, "show", lambda obj, **k: seen.append(obj))
    record.draw("split", sizing_mode="fixed")
    assert len(seen) == 5
    assert seen[0].title.text == "IC 变化图" and seen[2].title.text == "IC 行业分布"
    with pytest.raises(InvalidArgument, match=r"^Invalid mode None, support \[split/column/grid\] only\.$"):
        record.show(None)


@pytest.mark.parametrize("rank_ic, ascending", [(True, True), (False, True), (False, False)])
def test_native_decay_equals_the_library_road(mkt, rank_ic, ascending, monkeypatch):
    """The decay coefficients computed natively match scipy's, ties and missing values included."""
    table = mkt.iloc[:80].round(1)  # ties in the factor values
    kw = dict(interval=3, rank_ic=rank_ic, ascending=ascending, winzorization="none", normalization=False)
    native = run(table.copy(), **kw)
    # the same facility under another name runs the library road for every lag
    import scipy.stats as st
    name = "spearmanr" if rank_ic else "pearsonr"
    original = getattr(st, name)
    monkeypatch.setattr(evalrun, "stats", type("S", (), {name: staticmethod(lambda a, b: original(a, b))}))
    library = run(table.copy(), **kw)
    np.testing.assert_allclose(native.ic_decay.to_numpy(), library.ic_decay.to_numpy(), rtol=1e-12)
    assert list(native.ic_decay.index) == list(library.ic_decay.index)


@pytest.mark.parametrize("rank_ic", [True, False])
def test_callers_correlation_facility_is_asked_on_a_constant_side(mkt, monkeypatch, rank_ic):
    """A facility of the caller's own answers for a date whose factor values are all equal."""
    table = mkt.iloc[:60].copy()
    d = table.index[21]                                  # analysed with interval 5 (lagged row 20)
    table.iloc[20] = 1.5
    asked = []

    def facility(fs, rs):
        constant = np.ptp(np.asarray(fs, float)) == 0
        asked.append(constant)
        return (0.25, 0.5) if constant else getattr(stats, name)(fs, rs)

    name = "spearmanr" if rank_ic else "pearsonr"
    monkeypatch.setattr(evalrun, "stats", type("S", (), {name: staticmethod(facility)}))
    rec = run(table, interval=5, rank_ic=rank_ic, winzorization="none", normalization=False)
    assert any(asked) and not all(asked)
    assert rec.ic[d] == 0.25                            # its answer, not NaN in its place
    assert rec.ic.drop(d).notna().all()
