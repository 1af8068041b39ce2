"""The one-call analysis module's surface and its helper functions: record type,
defaults, date conversion, forward returns, infinity clipping, z-scores, IC
functions and summaries, the progress sink, the neutralisation option and the
rebalancing calendar."""
import datetime
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ostrel
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.exception import InvalidArgument, TessivoUserException

from date_texts import REFUSED, refusal

FIELDS = ["ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns", "quantile_turnover",
          "ic_industry_distribute", "benchmark_return", "total_return", "max_drawdown", "volatility"]


# --- module surface ---------------------------------------------------------------------

def test_record_fields_in_order_and_operations():
    assert evalrun.FactorEvalsheet._fields == tuple(FIELDS)
    rec = evalrun.FactorEvalsheet(*range(11))
    assert rec[0] == rec.ic == 0 and rec[10] == rec.volatility == 10
    assert evalrun.FactorEvalsheet(**dict(zip(FIELDS, range(11)))) == rec
    assert evalrun.FactorEvalsheet.draw is evalrun.draw_evalsheet
    assert evalrun.FactorEvalsheet.show is evalrun.draw_evalsheet
    assert evalrun.FactorEvalsheet.save_figs is evalrun.save_analysis_figs
    with pytest.raises(TypeError):
        evalrun.FactorEvalsheet(*range(10))


@pytest.mark.parametrize("name, defaults", [
    ("factor_analysis", ("D", None, 1, None, None, True, 5, True, "mad", True, "none", False, False, None, None)),
    ("adjust_index_by_frequency", (1, "D")),
    ("load_returns_v2", (-1, None)),
    ("get_ic_func", (False, False)),
    ("draw_evalsheet", ("column",)),
    ("save_analysis_figs", ("split", "factor_analysis", "html", True)),
    ("normalize", None), ("ic_summary", None), ("date2str", None), ("date2int", None),
    ("load_returns", None), ("_filter_inf_inplace", None), ("_parse_neutralization", None),
])
def test_function_defaults(name, defaults):
    f = getattr(evalrun, name)
    assert f.__defaults__ == defaults
    assert f.__module__ == "tessivo.analysis.evalrun" and f.__name__ == name


def test_annotations_docs_and_signatures():
    assert evalrun.adjust_index_by_frequency.__annotations__ == {"index": "pd.DatetimeIndex"}
    assert evalrun.factor_analysis.__annotations__ == {}
    assert evalrun.draw_evalsheet.__doc__.strip().startswith("绘制因子检验结果")
    assert evalrun.save_analysis_figs.__doc__.strip().startswith("保存因子检验结果")
    assert evalrun.factor_analysis.__doc__.startswith("Test a factor value table in one call")
    sig = inspect.signature(evalrun.save_analysis_figs)
    assert list(sig.parameters) == ["result", "mode", "to", "filetype", "silent", "kwargs"]
    assert not hasattr(evalrun, "__all__")


@pytest.mark.parametrize("call, message", [
    (lambda: evalrun.factor_analysis(pd.DataFrame()),
     "factor_analysis() missing 2 required positional arguments: 'data_source' and 'interval'"),
    (lambda: evalrun.date2str(1, 2), "date2str() takes 1 positional argument but 2 were given"),
    (lambda: evalrun.get_ic_func(1, 2, 3), "get_ic_func() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: evalrun.normalize(x=1), "normalize() got an unexpected keyword argument 'x'"),
    (lambda: evalrun.date2int(1, d=2), "date2int() got multiple values for argument 'd'"),
    (lambda: evalrun.get_ic_func()(1), "get_ic_func.<locals>.wrapper() missing 1 required positional argument: 'rs'"),
])
def test_argument_errors_like_python_functions(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_notebook_switch_off_outside_a_kernel():
    assert evalrun.USE_JUPYTER_NOTEBOOK is False
    assert evalrun.pd is pd and evalrun.np is np and evalrun.stats is stats


# --- dates ------------------------------------------------------------------------------

@pytest.mark.parametrize("value, text, integer", [
    (pd.Timestamp("2020-01-10 15:00"), "2020-01-10", 20200110),
    (datetime.date(2020, 1, 10), "2020-01-10", 20200110),
    (datetime.datetime(2019, 12, 31, 23, 59), "2019-12-31", 20191231),
])
def test_date_conversions(value, text, integer):
    assert evalrun.date2str(value) == text
    assert evalrun.date2int(value) == integer


@pytest.mark.parametrize("value", ["20200110", "2020-01-10", 20200110, None, np.datetime64("2020-01-10")])
def test_date_conversions_pass_other_values_through(value):
    assert evalrun.date2str(value) is value
    assert evalrun.date2int(value) is value


# --- forward returns --------------------------------------------------------------------

def _closes(ids, start, end):
    px = ostrel.get_price(ids, start, end, fields="close", adjust_type="post", expect_df=True)
    return px["close"].unstack("order_book_id")


def test_load_returns_v2_forward_returns_between_dates(market):
    ids = list(ostrel.all_instruments("CS").order_book_id[:6])
    cal = pd.to_datetime(ostrel.get_trading_dates("2021-03-01", "2021-05-31"))
    index = cal[::7]
    got = evalrun.load_returns_v2(ids, "2021-03-01", index[-1], index, data_source=Evalfeed())
    closes = _closes(ids, "2021-03-01", index[-1]).reindex(index).ffill()
    expect = (closes.shift(-1) / closes - 1)
    expect.iloc[-1] = 0.0
    pd.testing.assert_frame_equal(got, expect, check_names=False, check_freq=False)
    same = evalrun.load_returns_v2(ids, "2021-03-01", index[-1], index, 0, Evalfeed())
    pd.testing.assert_frame_equal(same, closes / closes.shift(1) - 1, check_names=False, check_freq=False)


def test_load_returns_v2_carries_the_last_close_over_a_suspension():
    ostrel.init(n_stocks=4, seed=5, start_date="2021-01-01", today="2021-12-31")
    code = ostrel.all_instruments("CS").order_book_id.iloc[0]
    cal = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-06-30"))
    d1, d2, d3 = cal[2], cal[5], cal[8]
    ostrel.init(n_stocks=4, seed=5, start_date="2021-01-01", today="2021-12-31", suspend={code: [d2]})
    got = evalrun.load_returns_v2(code, "2021-06-01", d3, pd.DatetimeIndex([d1, d2, d3]), data_source=Evalfeed())
    c = _closes([code], "2021-06-01", d3)[code]
    assert list(got.columns) == [code]
    assert got[code].tolist() == pytest.approx([0.0, c[d3] / c[d1] - 1, 0.0], rel=1e-12)


def test_load_returns_v2_refuses_prices_ending_before_the_end_date(market):
    ids = list(ostrel.all_instruments("CS").order_book_id[:2])
    last = ostrel.get_latest_trading_date()
    index = pd.to_datetime(ostrel.get_trading_dates("2022-06-01", last))
    later = pd.Timestamp(ostrel.get_next_trading_date(last))
    with pytest.raises(TessivoUserException, match=r"^daily return @ 2022-07-01 00:00:00 is missing!$"):
        evalrun.load_returns_v2(ids, "2022-06-01", later, index, data_source=Evalfeed())


def test_load_returns_compounds_daily_changes_over_the_interval(market):
    ids = list(ostrel.all_instruments("CS").order_book_id[:3])
    got = evalrun.load_returns(Evalfeed(), ids, "2021-04-01", "2021-04-30", 3)
    daily = Evalfeed.get_price_change_rate(ids, "2021-04-01", "2021-04-30")
    growth = (daily.fillna(0) + 1).cumprod().iloc[::3]
    pd.testing.assert_frame_equal(got, (growth.shift(-1) / growth - 1), check_freq=False)


class NoData:
    """A data source that fails on any use: a refusal must come before any request."""

    def __getattr__(self, name):
        raise AssertionError("data source used: " + name)


@pytest.mark.parametrize("spell,reason", REFUSED.values(), ids=REFUSED.keys())
@pytest.mark.parametrize("what", ["start_date", "end_date"])
@pytest.mark.parametrize("loader", ["load_returns", "load_returns_v2"])
def test_loaders_refuse_date_strings_without_the_year_first(spell, reason, what, loader):
    dates = {"start_date": "2021-03-01", "end_date": "2021-03-31"}
    day = datetime.date(2021, 3, 1 if what == "start_date" else 31)
    dates[what] = text = spell(day)
    index = pd.DatetimeIndex(["2021-03-01", "2021-03-31"])
    with pytest.raises(ValueError) as e:
        if loader == "load_returns":
            evalrun.load_returns(NoData(), ["000001.XSHE"], dates["start_date"], dates["end_date"], 1)
        else:
            evalrun.load_returns_v2(["000001.XSHE"], dates["start_date"], dates["end_date"], index,
                                    data_source=NoData())
    assert str(e.value) == refusal(loader, what, text, reason(day))


# --- infinities -------------------------------------------------------------------------

def test_filter_inf_inplace_uses_the_whole_tables_extremes():
    df = pd.DataFrame({"a": [1.0, -np.inf, np.nan], "b": [np.inf, 3.0, -2.0]})
    same = df
    assert evalrun._filter_inf_inplace(df) is None
    assert same is df
    assert df.to_numpy().tolist()[:2] == [[1.0, 3.0], [-2.0, 3.0]]
    assert np.isnan(df.iloc[2, 0])


@pytest.mark.parametrize("other", [
    pd.Series([True, False, True]),                      # booleans beside floats: generic object cells
    pd.Series([4, 5, 6], dtype="int64"),
    pd.Series([7.0, None, -8.0], dtype="Float64"),       # nullable floats
])
def test_filter_inf_inplace_over_mixed_column_types(other):
    df = pd.DataFrame({"a": [1.0, -np.inf, np.nan], "b": [np.inf, 3.0, -2.0], "c": other})
    kept = df["c"].copy()
    evalrun._filter_inf_inplace(df)
    cells = np.r_[[1.0, 3.0, -2.0], kept.to_numpy(dtype="float64", na_value=np.nan)]
    top, bottom = np.nanmax(cells), np.nanmin(cells)
    assert df["a"].tolist()[:2] == [1.0, bottom] and np.isnan(df.iloc[2, 0])
    assert df["b"].tolist() == [top, 3.0, -2.0]
    pd.testing.assert_series_equal(df["c"], kept)


@pytest.mark.parametrize("values", [[np.inf, np.nan], [-np.inf, np.inf], [np.nan, np.nan]])
def test_filter_inf_inplace_without_finite_values_leaves_nan(values):
    df = pd.DataFrame({"a": values, "b": values[::-1]})
    same = df
    evalrun._filter_inf_inplace(df)
    assert same is df and df.isna().all().all()


# --- cross-section statistics -----------------------------------------------------------

@pytest.mark.parametrize("values, expect", [
    ([1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),
    ([2.0, 2.0, np.nan], [0.0, 0.0, np.nan]),           # no spread: 0, a missing value stays missing
    ([5.0, np.nan], [np.nan, np.nan]),
    ([np.nan, np.nan], [np.nan, np.nan]),
])
def test_normalize(values, expect):
    s = pd.Series(values, index=list("abc")[:len(values)])
    before = s.copy()
    got = evalrun.normalize(s)
    np.testing.assert_allclose(got.to_numpy(), expect, rtol=1e-15)
    assert got.index.equals(s.index)
    pd.testing.assert_series_equal(s, before)


@pytest.mark.parametrize("road", ["float64", "object"])
@pytest.mark.parametrize("case", ["both", "spread_none", "one_finite", "holes"])
def test_normalize_infinities_keep_out_of_the_statistics(case, road):
    rng = np.random.default_rng(5)
    v = rng.normal(2.0, 3.0, 30)
    if case == "both":
        v[[4, 21]] = [np.inf, -np.inf]
    elif case == "spread_none":                     # finite values all equal
        v[:] = 1.5
        v[[0, 9]] = [-np.inf, np.inf]
    elif case == "one_finite":                      # no deviation: finite values missing
        v[:] = np.nan
        v[[3, 4, 5]] = [7.0, np.inf, -np.inf]
    else:
        v[[1, 2, 6]] = [np.nan, np.inf, np.nan]
    s = pd.Series(v, index=[f"{i:06d}.XSHE" for i in range(30)], name="f")
    arg = s if road == "float64" else s.astype(object)
    before = arg.copy()
    got = evalrun.normalize(arg)
    finite = v[np.isfinite(v)]
    sd = finite.std(ddof=1) if finite.size > 1 else np.nan
    if sd == 0:
        expected = np.where(np.isnan(v), np.nan, 0.0)
    else:
        expected = (v - finite.mean()) / sd
    expected[np.isinf(v)] = v[np.isinf(v)]           # infinities keep their value
    np.testing.assert_allclose(got.to_numpy(dtype=float), expected, rtol=1e-12, atol=1e-15)
    assert got.index.equals(s.index) and got.name == "f"
    pd.testing.assert_series_equal(arg, before)
    assert "±inf" in evalrun.normalize.__doc__


@pytest.mark.parametrize("data, message", [
    (pd.Series(["1", "2", "3"]), "normalize: expect data of numbers, got str values."),
    (pd.Series([1.0, "x", 2.0]), "normalize: expect data of numbers, got str values."),
    (pd.Series(["a", "b"], dtype="string"), "normalize: expect data of numbers, got string values."),
    (pd.Series(np.array([1, 2], dtype="timedelta64[ns]")), "normalize: expect data of numbers, got timedelta64[ns] values."),
])
def test_normalize_refuses_what_is_not_numbers(data, message):
    with pytest.raises(ValueError) as info:
        evalrun.normalize(data)
    assert str(info.value) == message


@pytest.mark.parametrize("args, func, sign", [
    ((), stats.pearsonr, 1), ((True,), stats.spearmanr, 1),
    ((True, True), stats.spearmanr, -1), ((False, True), stats.pearsonr, 1),
])
def test_ic_functions(args, func, sign):
    rng = np.random.default_rng(1)
    fs = pd.Series(rng.normal(size=30))
    fs[[3, 7]] = np.nan
    rs = pd.Series(rng.normal(size=30))
    rs[[7, 12]] = np.nan                       # missing on either side drops the pair
    wrapper = evalrun.get_ic_func(*args)
    assert wrapper.__qualname__ == "get_ic_func.<locals>.wrapper"
    coef, p = wrapper(fs, rs)
    keep = fs.notna() & rs.notna()
    e_coef, e_p = func(fs[keep] * sign, rs[keep])
    assert coef == pytest.approx(e_coef, rel=1e-14) and p == pytest.approx(e_p, rel=1e-12)


@pytest.mark.parametrize("rank", [True, False])
@pytest.mark.parametrize("fs, rs", [
    ([np.nan, np.nan], [0.1, 0.2]),            # no factor value
    ([1.0, np.nan, 3.0], [0.1, 0.5, np.nan]),  # one pair: the others miss a side each
    ([], []),
    ([1.0, 1.0, 1.0], [0.1, 0.2, 0.3]),        # a constant side
])
def test_ic_function_without_a_coefficient(rank, fs, rs):
    f = evalrun.get_ic_func(rank, True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")         # no pair-count error, no constant-input warning
        coef, p = f(pd.Series(fs, dtype=float), pd.Series(rs, dtype=float))
    assert np.isnan(coef) and np.isnan(p)


def test_ic_summary_pinned_counts_and_library_statistics():
    ic = pd.Series([0.1, 0.0, -0.2, 0.3])
    p = pd.Series([0.001, 0.5, 0.005, 0.01])
    got = evalrun.ic_summary(ic, p)
    assert list(got) == ["mean", "std", "positive", "negative", "significance", "sig_positive", "sig_negative",
                         "t_stat", "p_value", "skew", "kurtosis", "ir"]
    assert (got["positive"], got["negative"]) == (3, 1)
    assert type(got["positive"]) is int and type(got["negative"]) is int
    assert (got["significance"], got["sig_positive"], got["sig_negative"]) == (0.5, 0.25, 0.25)
    t = stats.ttest_1samp(ic, 0)
    assert got["t_stat"] == pytest.approx(t.statistic, rel=1e-12)
    assert got["p_value"] == pytest.approx(t.pvalue, rel=1e-12)
    assert got["skew"] == pytest.approx(stats.skew(ic), rel=1e-12)
    assert got["kurtosis"] == pytest.approx(stats.kurtosis(ic), rel=1e-12)
    assert got["ir"] == pytest.approx(ic.mean() / ic.std(), rel=1e-12)


# --- progress and neutralisation option --------------------------------------------------

def test_progress_bar():
    bar = evalrun.ProgressBar()
    assert type(bar).__module__ == "tessivo.analysis.evalrun"
    assert (bar.current, bar.end, bar.progress) == (0, 1, 0)
    bar.more(0.25)
    bar.more(0.25)
    assert bar.progress == 0.5
    bar.update_state(5)
    assert bar.progress == 5 and bar.end == 1
    with pytest.raises(AttributeError):
        bar.progress = 1


@pytest.mark.parametrize("how, expect", [
    ("style", ("style", None)), ("none", ("none", None)), (("style", None), ("style", None)),
    (("market", None), ("market", None)), (None, (None, None)),
])
def test_parse_neutralization(how, expect):
    assert evalrun._parse_neutralization(how) == expect


@pytest.mark.parametrize("how, shown", [
    ("industri", "industri"), ("NONE", "NONE"), (["a", "b"], "['a', 'b']"), (("Style", None), "Style"),
])
def test_parse_neutralization_refuses_unknown_methods(how, shown):
    with pytest.raises(ValueError) as e:
        evalrun._parse_neutralization(how)
    assert str(e.value) == ("invalid neutralization method: %s. valid methods: ['none', 'market', 'industry_market', "
                            "'industry', 'style', 'industry_style']" % shown)


def test_parse_neutralization_keeps_the_selection_and_refuses_misuse():
    sel = ["size", "beta"]
    assert evalrun._parse_neutralization(("industry_style", sel))[1] is sel
    with pytest.raises(ValueError, match="^invalid neutralization method$"):
        evalrun._parse_neutralization(("market", sel))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        evalrun._parse_neutralization(("style",))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        evalrun._parse_neutralization(("style", 1, 2))


# --- rebalancing calendar -----------------------------------------------------------------

@pytest.fixture
def calendar(market):
    return pd.to_datetime(ostrel.get_trading_dates("2021-03-01", "2021-08-31"))


def _pick(index, freq, interval):
    """Independent reference: the interval-th (or -interval-th from the end) date of each period."""
    out = []
    for _, dates in pd.Series(index, index=index).groupby(index.to_period(freq)):
        if len(dates) >= abs(interval):
            out.append(dates.iloc[interval - 1 if interval > 0 else interval])
    return pd.DatetimeIndex(out)


@pytest.mark.parametrize("interval", [1, 3, 4])
def test_daily_rebalancing(calendar, interval):
    got = evalrun.adjust_index_by_frequency(calendar, interval)
    assert got.equals(calendar[[i for i in range(len(calendar)) if i % interval == 0]])


@pytest.mark.parametrize("freq, interval", [("W", 1), ("W", 2), ("W", 5), ("M", 1), ("M", 3), ("M", 22)])
def test_weekly_and_monthly_positive_intervals(calendar, freq, interval):
    got = evalrun.adjust_index_by_frequency(calendar, interval, freq)
    expect = _pick(calendar, freq, interval)
    if len(expect) == 0:
        assert got is None
    else:
        assert list(got) == list(expect)


@pytest.mark.parametrize("freq, interval", [("W", -1), ("W", -3), ("M", -1), ("M", -5)])
def test_negative_intervals_complete_the_last_period(calendar, freq, interval):
    # the calendar ends mid-period: its last period is completed from the client
    cut = calendar[calendar <= pd.Timestamp("2021-08-18")]
    got = evalrun.adjust_index_by_frequency(cut, interval, freq)
    full = pd.to_datetime(ostrel.get_trading_dates(cut[0], cut[-1].to_period(freq).end_time))
    expect = _pick(full, freq, interval)
    expect = expect[expect <= cut[-1]]
    assert list(got) == list(expect)


def test_weekly_last_day_kept_when_the_index_ends_on_it(calendar):
    fridays = [d for d in calendar if d.day_of_week == 4]
    cut = calendar[calendar <= fridays[-1]]
    got = evalrun.adjust_index_by_frequency(cut, -1, "W")
    assert got[-1] == cut[-1]


@pytest.mark.parametrize("interval, freq, message", [
    (0, "D", "expect interval >= 1 for D frequency, got 0."),
    (-2, "D", "expect interval >= 1 for D frequency, got -2."),
    (6, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
    (-6, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
    (0, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
    (23, "M", "expect 1 <= abs(interval) <= 22 for M frequency."),
    (-23, "M", "expect 1 <= abs(interval) <= 22 for M frequency."),
])
def test_interval_bounds(calendar, interval, freq, message):
    with pytest.raises(InvalidArgument) as e:
        evalrun.adjust_index_by_frequency(calendar, interval, freq)
    assert str(e.value) == message


def test_daily_rebalancing_of_an_empty_index_is_empty():
    got = evalrun.adjust_index_by_frequency(pd.DatetimeIndex([]), 2)
    assert got is not None and len(got) == 0
