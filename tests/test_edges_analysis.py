"""The analysis side at its edges: argument binding, counts and periods checked before
any work, clear errors for inputs of the wrong kind, the one-call's close-price range
without a start date, table faults of the one-call and page names of pipeline results."""
import os
import re
import warnings

import bokeh.io
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ostrel
import onecall_oracle
from date_texts import ZONED
from recording_feed import RecordingFeed
from tessivo.analysis import evalcore as ec
from tessivo.analysis import evalrun, neutralize, winsorize
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.exception import InvalidArgument, TessivoUserException
from tessivo.notebook import exposure


@pytest.fixture
def table(market):
    """A factor table over the 12 stocks of the `market` fixture, June to August 2021."""
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-08-31"))
    rng = np.random.default_rng(4)
    return pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)


def random_tables(rows=12, extra=5, cols=8, seed=3):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2021-03-01", periods=rows + extra)
    names = [f"S{i}" for i in range(cols)]
    f = pd.DataFrame(rng.normal(size=(rows, cols)), index=dates[:rows], columns=names)
    r = pd.DataFrame(rng.normal(scale=0.02, size=(rows + extra, cols)), index=dates, columns=names)
    return f, r


# --- argument binding -------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: exposure.factor_analysis(None, 5, periods=3),
     "factor_analysis() got an unexpected keyword argument 'periods'"),
    (lambda: exposure.factor_analysis(None, 5, winsorization="mad"),
     "factor_analysis() got an unexpected keyword argument 'winsorization'"),
    (lambda: exposure.factor_analysis(), "factor_analysis() missing 2 required positional arguments: 'f' and 'period'"),
    (lambda: ec.ICAnalysis(periods=[1]), "ICAnalysis.__init__() got an unexpected keyword argument 'periods'"),
    (lambda: ec.QuantileReturnAnalysis(5, None, 1),
     "QuantileReturnAnalysis.__init__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: ec.FactorEvalcore().analysis(None, "daily", period=1),
     "FactorEvalcore.analysis() got an unexpected keyword argument 'period'"),
    (lambda: winsorize.winsorize_std(), "winsorize_std() missing 1 required positional argument: 'series'"),
    (lambda: neutralize.neutralize(pd.Series(dtype=float), "none", market_cap=None),
     "neutralize() got an unexpected keyword argument 'market_cap'"),
    (lambda: exposure.execute_factor(None, [], "20210601", "20210701", None, 1),
     "execute_factor() takes from 4 to 5 positional arguments but 6 were given"),
])
def test_arguments_bound_with_the_interpreters_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    # pybind11's list of accepted types is no part of what the caller sees
    assert info.value.__suppress_context__ and "incompatible function arguments" not in str(info.value)


# --- quantile counts --------------------------------------------------------------------

@pytest.mark.parametrize("quantile", [0, -1, 2.5, "5", None, np.float64(3.0)])
def test_pipeline_quantile_refused_at_construction(quantile):
    with pytest.raises(ValueError, match=re.escape(f"quantile: expect an integer >= 1, got {quantile!r}")):
        ec.QuantileReturnAnalysis(quantile=quantile)


def test_pipeline_quantile_changed_later_refused_by_the_analysis():
    f, r = random_tables()
    a = ec.QuantileReturnAnalysis(quantile=np.int64(3))
    assert a.quantile == 3
    a.quantile = 0
    with pytest.raises(ValueError, match=r"^quantile: expect an integer >= 1, got 0$"):
        a.analysis(f, r, [1])


@pytest.mark.parametrize("quantile", [9, 10**5])
def test_pipeline_quantile_above_the_stocks_refused_before_any_work(quantile):
    f, r = random_tables()   # 8 stocks
    asked = []

    class Recording(ec.QuantileReturnAnalysis):
        def _load_benchmark_series(self, index):
            asked.append(index)
            return None

    message = f"^quantile: expect an integer from 1 to the 8 stocks of factor_data, got {quantile!r}$"
    with pytest.raises(ValueError, match=message):
        Recording(quantile=quantile).analysis(f, r, [1])
    e = ec.FactorEvalcore()
    e.append(("q", Recording(quantile=quantile)))
    with pytest.raises(ValueError, match=message):
        e.analysis(f, r, periods=[1])
    assert asked == []
    # as many groups as stocks: one stock each on every date after the first
    detail = Recording(quantile=8).analysis(f, r, [1]).quantile_detail
    assert asked and detail.iloc[0].isna().all()
    for _, row in detail.iloc[1:].iterrows():
        assert sorted(row) == [f"q{i}" for i in range(1, 9)]


@pytest.mark.parametrize("quantile, message", [
    (0, "expect quantile as an integer from 1 to the 12 stocks of the analysis, got 0."),
    (-1, "expect quantile as an integer from 1 to the 12 stocks of the analysis, got -1."),
    (1000, "expect quantile as an integer from 1 to the 12 stocks of the analysis, got 1000."),
    (2.5, "expect quantile as an integer from 1 to the 12 stocks of the analysis, got 2.5."),
    ("5", "expect quantile as an integer from 1 to the 12 stocks of the analysis, got '5'."),
])
def test_one_call_quantile_refused_before_any_work(table, quantile, message):
    table.iloc[0, 0] = np.inf
    source = RecordingFeed()
    with pytest.raises(InvalidArgument) as info:
        evalrun.factor_analysis(table, source, 5, quantile=quantile)
    assert str(info.value) == message
    assert source.calls == [] and np.isinf(table.iloc[0, 0])


@pytest.mark.parametrize("quantile", [0, 2.5])
def test_notebook_quantile_refused_before_the_engine(market, monkeypatch, quantile):
    ran = []
    monkeypatch.setattr(exposure, "execute_factor", lambda *a, **k: ran.append(a))
    from tessivo import Factor
    with pytest.raises(InvalidArgument, match=r"^expect quantile as an integer >= 1, got"):
        exposure.factor_analysis(Factor("close"), 5, start_date="2021-06-01", end_date="2021-08-31",
                                 quantile=quantile, benchmark="000300.XSHG")
    with pytest.raises(InvalidArgument, match=r"^expect quantile as an integer from 1 to the \d+ stocks"):
        exposure.factor_analysis(Factor("close"), 5, start_date="2021-06-01", end_date="2021-08-31",
                                 quantile=1000, benchmark="000300.XSHG")
    assert ran == []


# --- IC periods and decay ---------------------------------------------------------------

@pytest.mark.parametrize("periods", [[1, 2.5], [], ["1"], (np.float64(3.0),)])
def test_pipeline_periods_refused_before_any_work(monkeypatch, periods):
    f, _ = random_tables()
    monkeypatch.setattr(ostrel, "get_price", lambda *a, **k: pytest.fail("prices asked"))
    e = ec.FactorEvalcore()
    e.append(("ic", ec.ICAnalysis()))
    with pytest.raises(InvalidArgument, match=re.escape(f"periods: expect positive integers, got {periods!r}")):
        e.analysis(f, "daily", periods=periods)


@pytest.mark.parametrize("analyser", [ec.ICAnalysis(), ec.QuantileReturnAnalysis(), ec.FactorReturnAnalysis()])
def test_analysers_refuse_periods_below_one(analyser):
    f, r = random_tables()
    with pytest.raises(ValueError, match=r"^periods: expect positive integers, got \[0\]$"):
        analyser.analysis(f, r, [0])


@pytest.mark.parametrize("max_decay", [-1, 2.5, "3"])
def test_decay_length_refused_at_construction(max_decay):
    with pytest.raises(ValueError, match=re.escape(f"max_decay: expect None or an integer >= 0 (0: no decay), "
                                                   f"got {max_decay!r}")):
        ec.ICAnalysis(max_decay=max_decay)


@pytest.mark.parametrize("wide", [True, False])
def test_decay_longer_than_the_dates_is_cut_with_a_warning(wide):
    f, r = random_tables()
    a = ec.ICAnalysis(max_decay=100000)
    if not wide:  # a correlation function of the caller's: the stacked table's grouped pass
        a.ic_func = lambda x, y: ec._get_ic_func(True)(x, y)
    with pytest.warns(UserWarning, match=r"^max_decay 100000 is more than the 12 dates of the analysis: "
                                         r"the decay is cut to lags below 12\.$"):
        decay = a.analysis(f, r, [1]).ic_decay
    assert sorted(set(decay.index.get_level_values("decay"))) == list(range(12))
    # the last lags against scipy: factor on date t, next-day return recorded on date t + d
    fwd = r.shift(-1).reindex(f.index)
    for d in (10, 11):
        got = decay.xs(d, level="decay")["P_1"]
        exp = [stats.spearmanr(fwd.iloc[t + d], -f.iloc[t])[0] for t in range(12 - d)]
        assert list(got.index) == list(f.index[:12 - d])
        np.testing.assert_allclose(got.to_numpy(), exp, rtol=1e-10)


# --- one-call close prices without a start date -----------------------------------------

def test_one_call_loads_closes_from_before_the_first_analysed_date(table):
    first = evalrun.factor_analysis(table.copy(), Evalfeed(), 5).ic.index[0]
    before = pd.Timestamp(ostrel.get_previous_trading_date(first))
    records, starts = {}, {}
    for start in [None, "2021-08-02", "2021-03-01"]:
        source = RecordingFeed()
        records[start] = evalrun.factor_analysis(table.copy(), source, 5, start_date=start, benchmark="000300.XSHG")
        starts[start] = [a[1] for name, a, _ in source.calls if name == "get_close_price"]
    # the stocks' closes and the benchmark's, from the same day
    assert [pd.Timestamp(s) for s in starts[None]] == [before] * 2
    assert [pd.Timestamp(s) for s in starts["2021-08-02"]] == [before] * 2
    assert starts["2021-03-01"] == ["2021-03-01"] * 2          # an earlier start keeps the request
    base = records["2021-03-01"]
    assert base.benchmark_return.notna().all()
    for start in [None, "2021-08-02"]:
        got = records[start]
        pd.testing.assert_series_equal(got.benchmark_return, base.benchmark_return)
        pd.testing.assert_series_equal(got.ic, base.ic)
        pd.testing.assert_series_equal(pd.Series(got.ic_summary), pd.Series(base.ic_summary))
        pd.testing.assert_frame_equal(got.quantile_factor_returns, base.quantile_factor_returns)
    assert base.ic.notna().all()
    ref = onecall_oracle.factor_analysis(table.copy(), Evalfeed(), 5, start_date="2021-03-01")
    np.testing.assert_allclose(records[None].ic.to_numpy(), ref["ic"].reindex(base.ic.index).to_numpy(), rtol=1e-10)


# --- inputs of the wrong kind -----------------------------------------------------------

def _cross_section():
    idx = [f"00000{i}.XSHE" for i in range(1, 7)]
    return pd.Series([0.5, -1.0, 2.0, 0.1, 0.7, -0.3], index=idx)


@pytest.mark.parametrize("call, message", [
    (lambda s: neutralize.neutralize(s, "industry", industry_tag=["a", "b", "a", "b", "a", "b"]),
     "neutralize: expect industry_tag as a pandas Series of industry names indexed by order_book_id, got list."),
    (lambda s: neutralize.neutralize(s.tolist(), "market", data=s.abs()),
     "neutralize: expect series as a pandas Series of one date's factor values indexed by order_book_id, got list."),
    (lambda s: neutralize.neutralize(s * np.nan, "market", data=s.abs()),
     "neutralize: expect series with at least one factor value to fit, got 6 missing values."),
    (lambda s: neutralize.neutralize(s, "market", data=s.abs() * np.nan),
     "neutralize: expect at least one stock with a factor value and every regressor, got none of 6."),
    (lambda s: neutralize.neutralize(s, "market", data=s.abs().where(s.index != "000002.XSHE", np.inf)),
     "neutralize: expect finite market caps in data, got infinities for ['000002.XSHE']."),
    (lambda s: neutralize.neutralize(s, "style", data=pd.DataFrame({"beta": s.where(s.index != "000003.XSHE", -np.inf)})),
     "neutralize: expect finite exposures in data, got infinities for ['000003.XSHE']."),
    (lambda s: evalrun.normalize(s.to_frame()),
     "normalize: expect data as a pandas Series (one date's cross-section), got DataFrame."),
    (lambda s: winsorize.winsorize(s.tolist(), "mad"),
     "winsorize: expect series as a pandas Series (one date's cross-section), got list."),
    (lambda s: ec.Normalization().process(None), "factor_data: expect pd.DataFrame, got <class 'NoneType'>"),
    (lambda s: ec.Winzorization().process(s.tolist()), "factor_data: expect pd.DataFrame, got <class 'list'>"),
])
def test_preprocessing_inputs_of_the_wrong_kind(call, message):
    with pytest.raises(ValueError) as info:
        call(_cross_section())
    assert str(info.value) == message


def test_preprocessing_ordinary_inputs_unchanged():
    s = _cross_section()
    assert winsorize.winsorize([1.0, 2.0], "none") == [1.0, 2.0]   # "none" hands back anything
    got = neutralize.neutralize(s, "market", data=s.abs() + 1)
    x = np.column_stack([np.log(s.abs() + 1)])
    beta = np.linalg.lstsq(x, s.to_numpy(), rcond=None)[0]
    np.testing.assert_allclose(got.to_numpy(), s.to_numpy() - x @ beta, rtol=1e-10)


@pytest.mark.parametrize("data_source, message", [
    (None, "expect data_source as an analysis data source such as Evalfeed() (with get_trading_dates), got None."),
    (object(), None),
])
def test_one_call_data_source_checked(table, data_source, message):
    with pytest.raises(InvalidArgument, match=r"^expect data_source as an analysis data source such as Evalfeed\(\)"):
        evalrun.factor_analysis(table, data_source, 5)
    if message:
        with pytest.raises(InvalidArgument) as info:
            evalrun.factor_analysis(table, data_source, 5)
        assert str(info.value) == message


@pytest.mark.parametrize("universe", [[], ["000300.XSHG"], 300])
def test_notebook_universe_of_the_wrong_kind(table, universe):
    with pytest.raises(InvalidArgument, match=re.escape(f"expect universe as an index order_book_id or 'all', "
                                                        f"got {universe}.")):
        exposure.factor_analysis(table, 5, universe=universe, benchmark="000300.XSHG")


# --- one-call table faults --------------------------------------------------------------

def _dup_dates(t):
    return pd.concat([t, t.iloc[:2]]).sort_index()


@pytest.mark.parametrize("fault, interval, error, message", [
    (lambda t: t.set_axis(range(t.shape[1]), axis=1), 5, InvalidArgument,
     "expect full_factor_value's columns as order_book_id texts, got 12 that are not, such as [0, 1, 2, 3, 4, 5, 6, 7, "
     "8, 9]."),
    (lambda t: t.set_axis(pd.MultiIndex.from_arrays([t.columns, t.columns]), axis=1), 5, InvalidArgument,
     "expect full_factor_value with one column per order_book_id, got columns of 2 levels."),
    (lambda t: t.set_axis([c[:6] for c in t.columns], axis=1), 5, InvalidArgument,
     "expect full_factor_value's columns as stock order_book_ids, got none the market knows, such as "),
    (lambda t: t.set_axis(list(t.columns[:-1]) + [t.columns[0]], axis=1), 5, InvalidArgument,
     "expect full_factor_value with unique columns, got repeated order_book_ids ["),
    (_dup_dates, 5, InvalidArgument, "expect full_factor_value with unique dates, got repeated dates ['2021-06-01', "
                                     "'2021-06-02']."),
    (lambda t: t.astype(object), 5, InvalidArgument,
     "expect full_factor_value of numbers, got columns of other types (order_book_id, dtype): [("),
    (lambda t: t, 2.5, InvalidArgument, "expect interval as an integer, got 2.5."),
])
def test_one_call_table_faults_refused_before_any_work(table, fault, interval, error, message):
    source = RecordingFeed()
    with pytest.raises(error) as info:
        evalrun.factor_analysis(fault(table), source, interval)
    assert str(info.value).startswith(message)
    assert source.calls == []


# A table's index in zones and at times of day that fall on its own days in Shanghai (a
# midnight east of it, as in Tokyo, falls on the day before).
ZONED_DAYS = {k: spell for k, (spell, shift) in ZONED.items() if shift == 0 and "," not in k}


def zoned_table(table, spell):
    return table.set_axis(pd.DatetimeIndex([spell(d) for d in table.index]), axis=0)


@pytest.mark.parametrize("spell", ZONED_DAYS.values(), ids=ZONED_DAYS.keys())
def test_zoned_tables_read_as_their_days_in_shanghai(table, monkeypatch, spell):
    monkeypatch.setattr(exposure, "_evalfeed", None)
    zoned = zoned_table(table, spell)
    kept = zoned.copy()
    zone = str(zoned.index.tz)
    for run in (lambda t: evalrun.factor_analysis(t, Evalfeed(), 5),
                lambda t: exposure.factor_analysis(t, 5)):
        got, want = run(zoned), run(table.copy())
        pd.testing.assert_series_equal(got.ic, want.ic)
        pd.testing.assert_series_equal(got.total_return, want.total_return)
        pd.testing.assert_frame_equal(got.quantile_factor_returns, want.quantile_factor_returns)
        pd.testing.assert_frame_equal(zoned, kept)          # the caller's table keeps its zone
        assert str(zoned.index.tz) == zone


@pytest.mark.parametrize("returns", ["daily", "zoned", "plain"])
@pytest.mark.parametrize("spell", ZONED_DAYS.values(), ids=ZONED_DAYS.keys())
def test_pipeline_reads_zoned_tables_as_their_days_in_shanghai(table, returns, spell):
    """Daily returns come without a zone: a zoned factor table would share no date
    with them. Each table counts the days its labels fall on in Shanghai, as a plain
    table of those days would."""
    plain_r = table.pct_change().iloc[1:] / 10
    zoned = zoned_table(table, spell)
    r = {"daily": "daily", "zoned": zoned_table(plain_r, spell), "plain": plain_r}[returns]
    kept_f, kept_r = zoned.copy(), None if returns == "daily" else r.copy()

    def run(f, r):
        e = ec.FactorEvalcore()
        e.append(("ic", ec.ICAnalysis(max_decay=3)))
        e.append(("q", ec.QuantileReturnAnalysis(quantile=3)))
        e.append(("fr", ec.FactorReturnAnalysis()))
        return e.analysis(f, r, periods=[1, 2])

    got = run(zoned, r)
    want = run(table.copy(), "daily" if returns == "daily" else plain_r.copy())
    assert got["ic"].ic.notna().any().all()
    pd.testing.assert_frame_equal(got["ic"].ic, want["ic"].ic)
    pd.testing.assert_frame_equal(got["ic"].ic_decay, want["ic"].ic_decay)
    pd.testing.assert_frame_equal(got["q"].quantile_returns, want["q"].quantile_returns)
    pd.testing.assert_frame_equal(got["fr"].factor_returns, want["fr"].factor_returns)
    # the caller's tables keep their zones (and get the axis names)
    pd.testing.assert_frame_equal(zoned, kept_f.rename_axis(index="datetime", columns="order_book_id"))
    if kept_r is not None:
        pd.testing.assert_frame_equal(r, kept_r.rename_axis(index="datetime", columns="order_book_id"))


@pytest.mark.parametrize("convert", [
    lambda t: t.assign(S2=t["S2"] > 0),                                  # a boolean column among floats
    lambda t: t.astype("Float64").mask(t > 1.2),                         # nullable floats with missing cells
    lambda t: t.astype("Float64").mask(t > 1.2).assign(S2=t["S2"] > 0),
])
@pytest.mark.parametrize("analyser", [lambda: ec.ICAnalysis(max_decay=3), lambda: ec.ICAnalysis(rank_ic=False),
                                      lambda: ec.QuantileReturnAnalysis(quantile=3),
                                      lambda: ec.FactorReturnAnalysis()])
def test_analysers_read_booleans_and_nullable_numbers_as_floats(convert, analyser):
    f, r = random_tables()
    odd = convert(f)
    plain = odd.astype("float64")           # True/False as 1/0, missing as NaN
    assert plain.isna().to_numpy().sum() == odd.isna().to_numpy().sum()
    got, want = analyser().analysis(odd, convert(r), [1, 2]), analyser().analysis(plain, convert(r).astype("float64"), [1, 2])
    for name in ("ic", "ic_decay", "quantile_returns", "quantile_turnover", "factor_returns"):
        if getattr(want, name, None) is not None:
            pd.testing.assert_frame_equal(getattr(got, name), getattr(want, name))


def _appended_dates(t):
    return pd.concat([t, t.iloc[:2]])          # repeated rows after the others, out of order


def _repeated_column(t):
    return t.set_axis(list(t.columns[:-1]) + [t.columns[0]], axis=1)


class _Recorder(ec.FactorPreprocessor):
    def __init__(self, log):
        self.log = log

    def process(self, factor_data):
        self.log.append(factor_data)
        return factor_data


@pytest.mark.parametrize("fault_f, fault_r, message", [
    (_dup_dates, None, "expect factor_data with unique dates, got repeated dates ['2021-03-01', '2021-03-02']."),
    (_appended_dates, None, "expect factor_data with unique dates, got repeated dates ['2021-03-01', '2021-03-02']."),
    (_repeated_column, None, "expect factor_data with unique columns, got repeated order_book_ids ['S0']."),
    (None, _dup_dates, "expect returns with unique dates, got repeated dates ['2021-03-01', '2021-03-02']."),
    (None, _appended_dates, "expect returns with unique dates, got repeated dates ['2021-03-01', '2021-03-02']."),
    (None, _repeated_column, "expect returns with unique columns, got repeated order_book_ids ['S0']."),
    (lambda t: t.astype(object), None,
     "expect factor_data of numbers, got columns of other types (order_book_id, dtype): [('S0', 'object'), "
     "('S1', 'object'), ('S2', 'object'), ('S3', 'object'), ('S4', 'object'), ('S5', 'object'), ('S6', 'object'), "
     "('S7', 'object')]."),
    (lambda t: t.assign(S3=t["S3"].astype(str)), None,
     "expect factor_data of numbers, got columns of other types (order_book_id, dtype): [('S3', 'str')]."),
    (None, lambda t: t.assign(S1=t["S1"].astype(object)),
     "expect returns of numbers, got columns of other types (order_book_id, dtype): [('S1', 'object')]."),
])
def test_pipeline_table_faults_refused_before_any_work(fault_f, fault_r, message):
    f, r = random_tables()
    f = fault_f(f) if fault_f else f
    r = fault_r(r) if fault_r else r
    log = []
    e = ec.FactorEvalcore()
    e.append(("rec", _Recorder(log)))
    for name, analyser in [("ic", ec.ICAnalysis(max_decay=3)), ("q", ec.QuantileReturnAnalysis()),
                           ("fr", ec.FactorReturnAnalysis())]:
        e.append((name, analyser))
        # each analyser called on its own refuses the same tables with the same words
        with pytest.raises(InvalidArgument) as info:
            analyser.analysis(f, r, [1])
        assert str(info.value) == message
    with pytest.raises(InvalidArgument) as info:
        e.analysis(f, r, periods=[1])
    assert str(info.value) == message
    assert log == []


@pytest.mark.parametrize("dates, codes", [
    (pd.bdate_range("1990-03-01", periods=12), None),          # before the market's data
    (None, ["XX0001.XSHE", "XX0002.XSHE"]),                    # stocks the market does not know
])
def test_pipeline_daily_returns_without_any_close_refused(market, monkeypatch, dates, codes):
    known = sorted(ostrel.all_instruments("CS").order_book_id)[:4]
    f, _ = random_tables(cols=len(codes or known))
    f = f.set_axis(codes or known, axis=1)
    if dates is not None:
        f.index = dates
    e = ec.FactorEvalcore()
    e.append(("ic", ec.ICAnalysis()))
    first, last = (d.strftime("%Y-%m-%d") for d in f.index[[0, -1]])
    with pytest.raises(TessivoUserException) as info:
        e.analysis(f, "daily", periods=[1])
    assert str(info.value) == (f'returns "daily": expect close prices of factor_data\'s stocks over its dates from '
                               f'{first} to {last}, got none.')


@pytest.mark.parametrize("fault, message", [
    (_dup_dates, "expect f with unique dates, got repeated dates ['2021-06-01', '2021-06-02']."),
    (_appended_dates, "expect f with unique dates, got repeated dates ['2021-06-01', '2021-06-02']."),
    (_repeated_column, "expect f with unique columns, got repeated order_book_ids ["),
    (lambda t: t.astype(object), "expect f of numbers, got columns of other types (order_book_id, dtype): [("),
])
def test_notebook_table_faults_refused_before_the_calendar(table, monkeypatch, fault, message):
    source = RecordingFeed()
    monkeypatch.setattr(exposure, "_evalfeed", source)
    with pytest.raises(InvalidArgument) as info:
        exposure.factor_analysis(fault(table), 5)
    assert str(info.value).startswith(message)
    assert source.calls == []


def test_one_call_range_before_the_data(table):
    before = table.set_axis(pd.to_datetime(ostrel.get_trading_dates("2011-06-01", "2011-12-31"))[:len(table)])
    with pytest.raises(TessivoUserException, match=r"^expect close prices from 2011-06-\d\d to 2011-\d\d-\d\d, got none: "
                                                   r"the dates lie before the market data\.$"):
        evalrun.factor_analysis(before, Evalfeed(), 5)


# --- result pages -----------------------------------------------------------------------

@pytest.mark.parametrize("step, page", [("ic", "ic.html"), ("../x", "___x.html"), ("/tmp/abs", "_tmp_abs.html"),
                                        ("a/b", "a_b.html"), ("", "_.html"), ("..", "__.html"),
                                        (".ic", "_ic.html"), ("ic.v2", "ic.v2.html")])
def test_result_page_stays_in_the_working_folder(tmp_path, monkeypatch, opened_pages, step, page):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    f, r = random_tables()
    e = ec.FactorEvalcore()
    e.append((step, ec.ICAnalysis()))
    result = e.analysis(f, r, periods=[1])[step]
    assert result.fig_name == page
    try:
        result.show()
    finally:
        bokeh.io.reset_output()
    assert os.listdir(work) == [page] and sorted(os.listdir(tmp_path)) == ["work"]
    assert opened_pages == ["file://" + str(work / page)]
