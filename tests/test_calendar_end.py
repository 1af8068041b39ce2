"""Own data up to the calendar's end: a store built from one's own files has no trading date after its last
day, and the analyses of a table that reaches that day give missing forward returns for the periods that
would end past it, as for returns not published yet."""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ostrel
from ostrel.store import to_tables
import tessivo.analysis
from tessivo.analysis import evalcore as ec
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.notebook import exposure

# The last day, 2022-09-30, ends a week and a month: the rebalancing dates of every rule are the same
# whether the calendar stops there or runs on.
MARKET = dict(n_stocks=60, seed=5, start_date="2021-06-01", today="2022-09-30")


def own_tables():
    """The synthetic market as a user's own store: the calendar ends on the last day with prices."""
    tables = to_tables(ostrel.generate_market(**MARKET))
    last = tables["prices"].date.max()
    tables["calendar"] = tables["calendar"][tables["calendar"].date <= last].reset_index(drop=True)
    return tables


@pytest.fixture
def own_market(tmp_path, monkeypatch):
    """The store saved and opened again, as a later session opens it."""
    monkeypatch.setattr(exposure, "_evalfeed", None)
    ostrel.init(tables=own_tables())
    ostrel.save(str(tmp_path / "store"))
    market = ostrel.init(str(tmp_path / "store"))
    last = market.calendar[-1]
    with pytest.raises(ValueError, match="trading calendar ends on"):
        ostrel.get_next_trading_date(last)
    return market


def open_ended_market():
    """The same market with the synthetic calendar, which runs on past the last prices."""
    return ostrel.init(**MARKET)


def stocks():
    return sorted(ostrel.all_instruments("CS", date="2022-01-04").order_book_id)


def post_closes(codes, start, end):
    wide = ostrel.get_price(codes, start, end, fields="close", adjust_type="post")
    return wide.reindex(columns=codes)


def factor_table(first="2022-06-01"):
    """Reversal over five days, from the first date to the calendar's last day."""
    codes = stocks()
    days = pd.DatetimeIndex(ostrel.get_trading_dates(first, "2030-01-01"))
    close = post_closes(codes, ostrel.get_previous_trading_date(days[0], 5), days[-1]).ffill()
    return -close.pct_change(5, fill_method=None).reindex(days)


class Echo(ec.FactorAnalyser):
    def analysis(self, factor_data, returns, periods, ascending=True):
        return returns.copy()


# ------------------------------------------------------------------ the pipeline
@pytest.mark.parametrize("short", [0, 1, 3, 4])
def test_pipeline_forward_returns_past_the_calendar_end_are_missing(own_market, short):
    """A table that ends on the calendar's last day or `short` trading days before it: the daily returns run on
    to that day, so the forward returns that end on or before it are kept; only those past it are missing."""
    whole = factor_table()
    f = whole.iloc[:len(whole) - short]
    last = own_market.calendar[-1]
    assert f.index[-1] == own_market.calendar[-1 - short]
    engine = ec.FactorEvalcore()
    engine.append(("returns", Echo()))
    engine.append(("ic", ec.ICAnalysis()))
    out = engine.analysis(f, "daily", periods=[1, 5])

    close = post_closes(list(f.columns), ostrel.get_previous_trading_date(f.index[0]), last).ffill()
    daily = (close / close.shift(1) - 1).iloc[1:].dropna(axis=1, how="all")   # stocks without prices are left out
    assert daily.index[-1] == last
    pd.testing.assert_frame_equal(out["returns"], daily, check_names=False, check_freq=False)

    ic = out["ic"].ic
    assert list(ic.index) == list(f.index)
    # forward returns compounded from the daily ones; missing where a day's return is (before a stock's first
    # price), and past the calendar's last day
    growth = (1 + daily.fillna(0)).cumprod().where(daily.notna())
    for p in (1, 5):
        forward = (growth.shift(-p) / growth - 1).reindex(index=f.index, columns=f.columns)
        missing = max(p - short, 0)   # dates whose period would end past the calendar
        assert forward.iloc[len(f) - missing:].isna().all().all()
        assert forward.iloc[:len(f) - missing].notna().any(axis=1).all()
        expected = []
        for date in f.index:
            x, y = f.loc[date].to_numpy(), forward.loc[date].to_numpy()
            keep = ~(np.isnan(x) | np.isnan(y))
            expected.append(stats.spearmanr(x[keep], y[keep])[0] if keep.any() else np.nan)
        got = ic[f"P_{p}"].to_numpy()
        assert np.isnan(got).sum() == missing
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-14)


def pipeline_results(f):
    engine = ec.FactorEvalcore()
    engine.append(("ic", ec.ICAnalysis(max_decay=8, industry_classification="citics_2019")))
    engine.append(("quantile", ec.QuantileReturnAnalysis(quantile=5, benchmark="000300.XSHG")))
    engine.append(("factor_return", ec.FactorReturnAnalysis()))
    return engine.analysis(f, "daily", periods=[1, 5, 10])


def tables_of(result):
    return {k: v for k, v in vars(result).items() if isinstance(v, (pd.DataFrame, pd.Series))}


def test_every_analyser_at_the_calendar_end_as_with_returns_not_published_yet(own_market):
    f = factor_table()
    got = pipeline_results(f.copy())
    open_ended_market()
    # the synthetic calendar goes on, the prices stop on the same day
    assert ostrel.get_next_trading_date(f.index[-1], 10) > f.index[-1]
    expected = pipeline_results(f.copy())
    for name in ("ic", "quantile", "factor_return"):
        got_tables, expected_tables = tables_of(got[name]), tables_of(expected[name])
        assert got_tables.keys() == expected_tables.keys() and got_tables, name
        for key, table in expected_tables.items():
            assert type(got_tables[key]) is type(table), (name, key)
            if isinstance(table, pd.DataFrame):
                pd.testing.assert_frame_equal(got_tables[key], table, obj=f"{name}.{key}")
            else:
                pd.testing.assert_series_equal(got_tables[key], table, obj=f"{name}.{key}")
    # the longest period's returns are missing on the last ten dates, the others are not
    assert got["ic"].ic["P_10"].iloc[-10:].isna().all() and got["ic"].ic["P_10"].iloc[:-10].notna().all()


def test_a_table_after_the_calendar_end_keeps_the_clients_error(own_market):
    f = factor_table().iloc[-5:]
    f.index = f.index + pd.Timedelta(days=30)
    engine = ec.FactorEvalcore()
    engine.append(("ic", ec.ICAnalysis()))
    with pytest.raises(ValueError, match=r"^ostrel: trading calendar ends on"):
        engine.analysis(f, "daily", periods=[1, 5])


# ------------------------------------------------------------------ one-call and notebook analysis
def record_tables(record):
    return {k: v for k, v in record._asdict().items() if isinstance(v, (pd.DataFrame, pd.Series))}


def assert_same_records(got, expected):
    got_tables, expected_tables = record_tables(got), record_tables(expected)
    assert got_tables.keys() == expected_tables.keys()
    for key, table in expected_tables.items():
        if isinstance(table, pd.DataFrame):
            pd.testing.assert_frame_equal(got_tables[key], table, obj=key)
        else:
            pd.testing.assert_series_equal(got_tables[key], table, obj=key)
    assert got.ic_summary.keys() == expected.ic_summary.keys()
    np.testing.assert_allclose(list(got.ic_summary.values()), list(expected.ic_summary.values()), rtol=1e-12)


ROADS = {
    "one-call": lambda f, period, frequency: tessivo.analysis.factor_analysis(
        f, Evalfeed(), period, frequency=frequency, start_date=f.index[1], end_date=f.index[-1],
        benchmark="000300.XSHG", neutralization="industry"),
    "notebook": lambda f, period, frequency: exposure.factor_analysis(
        f, period, frequency=frequency, neutralization="industry"),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("period, frequency", [(1, "D"), (5, "D"), (1, "W"), (-1, "W"), (1, "M"), (-1, "M")])
def test_analysis_of_a_table_up_to_the_calendar_end(own_market, road, period, frequency, caplog):
    f = factor_table("2022-01-04")
    last = own_market.calendar[-1]
    assert f.index[-1] == last
    caplog.set_level(logging.INFO)
    got = ROADS[road](f.copy(), period, frequency)
    # the last holding period ends on the last rebalancing date, on or before the calendar's last day
    assert got.ic.index[-1] < got.total_return.index[-1] <= last
    assert got.ic.notna().all() and len(got.ic) > 3
    exposure._evalfeed = None
    open_ended_market()
    expected = ROADS[road](f.copy(), period, frequency)
    assert_same_records(got, expected)


# ------------------------------------------------------------------ a calendar that ends mid-week
# 2022-09-28 is a Wednesday two trading days before the end of its week and month; 2022-08-17 a Wednesday in
# mid-August. A store cut there cannot tell which day ends that week or month.
MIDWEEK_ENDS = ["2022-09-28", "2022-08-17"]


def cut_store(tmp_path, end, calendar_to=None):
    """The synthetic market as a store whose data stop on `end`, and its calendar too; with `calendar_to`, the
    calendar runs on to that day with the exchange's trading dates (the synthetic market's, holidays included)."""
    options = dict(MARKET, today=end)
    tables = to_tables(ostrel.generate_market(**options))
    last = tables["prices"].date.max()
    assert last == pd.Timestamp(end)
    calendar_end = pd.Timestamp(calendar_to) if calendar_to else last
    tables["calendar"] = tables["calendar"][tables["calendar"].date <= calendar_end].reset_index(drop=True)
    ostrel.init(tables=tables)
    ostrel.save(str(tmp_path / "store"))
    market = ostrel.init(str(tmp_path / "store"))
    assert market.calendar[-1] == (calendar_end if calendar_to else pd.Timestamp(end))
    assert ostrel.get_latest_trading_date() == pd.Timestamp(end)
    return options


def reference_rebalancing(full, end, interval, frequency):
    """The rebalancing dates up to `end` where the calendar `full` goes on past it: counted from the start, a
    period's dates up to `end`; counted from the end, its whole dates, a pick after `end` not yet come."""
    known = full[full <= end] if interval > 0 else full
    picks = [dates.iloc[interval - 1 if interval > 0 else interval]
             for _, dates in pd.Series(known, index=known).groupby(known.to_period(frequency))
             if len(dates) >= abs(interval)]
    return [d for d in picks if d <= end]


@pytest.mark.parametrize("end", MIDWEEK_ENDS)
def test_rebalancing_calendar_of_a_calendar_ending_mid_week(tmp_path, end):
    options = cut_store(tmp_path, end)
    cases = [(-1, "W"), (-2, "W"), (-1, "M"), (-2, "M"), (1, "W"), (3, "W"), (1, "M"), (2, "M")]
    calendar = pd.to_datetime(ostrel.get_trading_dates("2022-03-01", end))
    got = {case: evalrun.adjust_index_by_frequency(calendar, *case) for case in cases}

    ostrel.init(**options)
    full = pd.to_datetime(ostrel.get_trading_dates("2022-03-01", "2022-12-31"))
    end = pd.Timestamp(end)
    assert (full > end).sum() > 20   # this calendar goes on
    for interval, frequency in cases:
        expected = reference_rebalancing(full, end, interval, frequency)
        open_ended = evalrun.adjust_index_by_frequency(calendar, interval, frequency)
        assert list(got[interval, frequency]) == list(open_ended) == expected, (interval, frequency)
        if interval < 0:
            # the last period's pick lies after the calendar's end: the period is left out
            assert expected[-1] < end.to_period(frequency).start_time


@pytest.mark.parametrize("frequency", ["W", "M"])
def test_a_cut_short_last_period_counted_from_the_end_is_left_out(tmp_path, frequency):
    """Where a calendar that goes on would reach the pick (the third day from the end of a week of five), the
    cut store still does not know the week's end: the period is left out."""
    cut_store(tmp_path, "2022-09-28")
    calendar = pd.to_datetime(ostrel.get_trading_dates("2022-06-01", "2022-09-28"))
    got = evalrun.adjust_index_by_frequency(calendar, -3, frequency)
    whole = calendar[calendar < pd.Timestamp("2022-09-28").to_period(frequency).start_time]
    assert list(got) == reference_rebalancing(whole, whole[-1], -3, frequency)


@pytest.fixture
def midweek_store(tmp_path, monkeypatch):
    monkeypatch.setattr(exposure, "_evalfeed", None)
    return cut_store(tmp_path, MIDWEEK_ENDS[0])


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("period, frequency", [(-1, "W"), (-2, "W"), (-1, "M"), (1, "W"), (2, "W"), (1, "M")])
def test_analysis_on_a_calendar_ending_mid_week_as_on_one_that_goes_on(midweek_store, road, period, frequency):
    f = factor_table("2022-01-04")
    end = pd.Timestamp(MIDWEEK_ENDS[0])
    assert f.index[-1] == end
    got = ROADS[road](f.copy(), period, frequency)
    if period < 0:
        # no short last week or month: the holding periods end before the cut one begins
        assert got.total_return.index[-1] < end.to_period(frequency).start_time
    exposure._evalfeed = None
    ostrel.init(**midweek_store)
    expected = ROADS[road](f.copy(), period, frequency)
    assert_same_records(got, expected)
    # the rebalancing dates are those of the calendar that goes on
    calendar = pd.to_datetime(ostrel.get_trading_dates("2021-12-01", "2022-12-31"))
    dates = reference_rebalancing(calendar, end, period, frequency)
    assert list(got.total_return.index) == [d for d in dates if d >= got.total_return.index[0]]


# ------------------------------------------------------------------ a period left out is announced
# Counted from the end, a last week or month is left out when the calendar stops before its last weekday with no
# trading date after it. That happens to a store ending mid-week, and to one ending on a period's real last
# trading day before a holiday (2022-01-28, a Friday before the Spring Festival, ends January 2022, whose last
# weekday is Monday 2022-01-31; 2021-09-30, a Thursday before National Day, ends its week). The run says which
# period and why; a calendar that goes on (the exchange's dates past the last price date) keeps the period whole.
PUBLISHED = "2022-12-30"   # the calendar of a "published" store runs on to here, the prices stop at the end
LEFT_OUT_CASES = [
    # end, interval, frequency, calendar, the period left out (None: nothing left out, no warning)
    ("2022-09-28", -1, "W", "cut", "the week 2022-09-26 to 2022-10-02"),        # mid-week end
    ("2022-09-28", -1, "M", "cut", "the month 2022-09"),
    ("2022-09-28", -2, "M", "cut", "the month 2022-09"),
    ("2022-08-17", -3, "W", "cut", "the week 2022-08-15 to 2022-08-21"),        # the pick itself is in the data
    ("2022-01-28", -1, "M", "cut", "the month 2022-01"),                        # holiday end: Spring Festival
    ("2022-01-28", -1, "W", "cut", None),                                       # a Friday ends its week
    ("2021-09-30", -1, "W", "cut", "the week 2021-09-27 to 2021-10-03"),        # holiday end: National Day
    ("2021-09-30", -1, "M", "cut", None),                                       # the month's last weekday
    ("2022-09-28", 1, "W", "cut", None),                                        # counted from the start
    ("2022-09-28", 2, "M", "cut", None),
    ("2022-01-28", -1, "M", "published", None),                                 # the calendar goes on
    ("2021-09-30", -1, "W", "published", None),
    ("2022-09-28", -1, "W", "published", None),                                 # a week not over yet
    ("2022-09-28", -1, "M", "published", None),
]


def period_dates(text):
    """The first and last day of a period named as in the report."""
    if text.startswith("the week "):
        first, last = text.removeprefix("the week ").split(" to ")
        return pd.Timestamp(first), pd.Timestamp(last)
    month = pd.Period(text.removeprefix("the month "), "M")
    return month.start_time, month.end_time.normalize()


def calendar_warnings(caplog):
    return [r for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"
            and r.getMessage().startswith("rebalancing calendar:")]


@pytest.mark.parametrize("end, interval, frequency, calendar, left_out", LEFT_OUT_CASES)
def test_a_period_left_out_at_the_calendar_end_is_announced(tmp_path, caplog, end, interval, frequency, calendar,
                                                            left_out):
    options = cut_store(tmp_path, end, PUBLISHED if calendar == "published" else None)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", end))
    caplog.set_level(logging.INFO)
    got = evalrun.adjust_index_by_frequency(dates, interval, frequency)
    reports = calendar_warnings(caplog)
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == reports

    # the picks of the exchange's calendar, which goes on: counted from the end, a period's pick is counted
    # back from its last trading day, and kept when it has come by the end
    ostrel.init(**options)
    full = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2022-12-31"))
    end = pd.Timestamp(end)
    expected = reference_rebalancing(full, end, interval, frequency)
    if left_out is None:
        assert reports == []
        assert list(got) == expected
        return
    first, last = period_dates(left_out)
    assert first <= end < last and first.to_period(frequency) == end.to_period(frequency)
    # the period's last weekday, after the end; the calendar has no trading date after the end
    last_weekday = pd.bdate_range(first, last)[-1]
    assert end < last_weekday
    assert list(got) == [d for d in expected if d < first]
    report, = reports
    text = report.getMessage()
    unit = "week" if frequency == "W" else "month"
    assert text.startswith(f"rebalancing calendar: {left_out} is left out, with no rebalancing date. ")
    assert f"(interval {interval} @ {frequency} frequency)" in text
    assert (f"the trading calendar ends on {end:%Y-%m-%d}, before the {unit}'s last weekday {last_weekday:%Y-%m-%d}, "
            f"with no trading date after it") in text
    assert text.endswith(f"give the store's calendar table the exchange's published trading dates past the last "
                         f"price date (at least one on or after {last_weekday:%Y-%m-%d}), and the {unit} counts "
                         f"whole.")



@pytest.mark.parametrize("end", ["2022-09-28", "2022-08-17", "2022-01-28", "2021-09-30", "2024-07-31"])
def test_a_calendar_to_the_first_trading_date_after_the_last_week_and_month_keeps_them_whole(tmp_path, caplog,
                                                                                              end):
    """The guide's advice for a store of one's own: trading dates to at least the first one after the end of the
    week and of the month of the last price date. A holiday end (2022-01-28, 2021-09-30) needs the first trading
    date after the holiday."""
    exchange = ostrel.generate_market(**dict(MARKET, today=end)).calendar
    end = pd.Timestamp(end)
    last_day = max(end.to_period("W").end_time, end.to_period("M").end_time).normalize()
    first_after = exchange[exchange > last_day][0]
    options = cut_store(tmp_path, end, first_after)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", end))
    caplog.set_level(logging.INFO)
    cases = [(-1, "W"), (-2, "W"), (-1, "M"), (-2, "M")]
    got = {case: list(evalrun.adjust_index_by_frequency(dates, *case)) for case in cases}
    assert calendar_warnings(caplog) == []
    ostrel.init(**options)
    full = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2024-12-31"))
    assert got == {case: reference_rebalancing(full, end, *case) for case in cases}

def own_table(first, end):
    """Reversal over five days on the store's stocks, from `first` to the last price date `end`."""
    codes = stocks()
    days = pd.DatetimeIndex(ostrel.get_trading_dates(first, end))
    close = post_closes(codes, ostrel.get_previous_trading_date(days[0], 5), days[-1]).ffill()
    return -close.pct_change(5, fill_method=None).reindex(days)


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("end, period, frequency, left_out", [
    ("2022-01-28", -1, "M", "the month 2022-01"),
    ("2021-09-30", -1, "W", "the week 2021-09-27 to 2021-10-03"),
])
def test_a_holiday_end_loses_its_period_with_a_warning_unless_the_calendar_goes_on(tmp_path, monkeypatch, caplog,
                                                                                  road, end, period, frequency,
                                                                                  left_out):
    monkeypatch.setattr(exposure, "_evalfeed", None)
    cut_store(tmp_path / "cut", end)
    f = own_table("2021-06-01", end)
    caplog.set_level(logging.INFO)
    cut = ROADS[road](f.copy(), period, frequency)
    report, = calendar_warnings(caplog)
    assert report.getMessage().startswith(f"rebalancing calendar: {left_out} is left out")
    # the last holding period ends before the period left out begins
    first, _ = period_dates(left_out)
    assert cut.total_return.index[-1] < first

    caplog.clear()
    exposure._evalfeed = None
    cut_store(tmp_path / "published", end, PUBLISHED)
    whole = ROADS[road](f.copy(), period, frequency)
    assert calendar_warnings(caplog) == []
    # the period counts whole: its last trading day, the end, closes the last holding period
    end = pd.Timestamp(end)
    assert whole.total_return.index[-1] == end
    assert list(whole.total_return.index[:-1]) == list(cut.total_return.index)
    # the date that closed the cut run's last holding period is analysed too, holding to the end
    assert whole.ic.index[-1] == cut.total_return.index[-1]
    pd.testing.assert_series_equal(whole.ic.iloc[:-1], cut.ic)


# ------------------------------------------------------------------ a warning only where later dates would matter
def calendar_picks(calendar, end, interval, frequency):
    """The rebalancing dates of `calendar` taken as the whole calendar: each period's date counted from its first
    trading date (interval > 0) or back from its last (interval < 0), kept up to the table's last date `end`."""
    picks = [dates.iloc[interval - 1 if interval > 0 else interval]
             for _, dates in pd.Series(calendar, index=calendar).groupby(calendar.to_period(frequency))
             if len(dates) >= abs(interval)]
    return [d for d in picks if d <= end]


def continued(calendar, frequency):
    """The calendar as it is, and with each number of the weekdays left in its last period as trading dates:
    the first of them (holidays close the period) or the last (holidays follow the calendar's end)."""
    end = calendar[-1]
    rest = pd.bdate_range(end + pd.Timedelta(days=1), end.to_period(frequency).end_time.normalize())
    for n in range(len(rest) + 1):
        yield calendar.append(rest[:n])
        yield calendar.append(rest[len(rest) - n:])


# the last price date, the calendar's last date, interval, frequency, whether later dates could change the picks
# (2022-09-02 is a Friday, the week of 08-29 spans a month end; 2022-09-12 is a holiday)
LATER_DATES_CASES = [
    ("2022-08-31", "2022-09-01", -1, "W", False),   # the week's pick is 09-01 or later whatever follows
    ("2022-08-31", "2022-09-01", -2, "W", True),    # a holiday on 09-02 makes 08-31 the pick
    ("2022-08-30", "2022-09-01", -3, "W", True),
    ("2022-08-29", "2022-09-01", -3, "W", False),   # the pick is 08-30 or later
    ("2022-08-31", "2022-08-31", -1, "W", True),
    ("2022-08-31", "2022-09-01", -1, "M", False),   # August is over
    ("2022-08-31", "2022-08-31", -1, "M", False),   # the month's last weekday
    ("2022-09-27", "2022-09-28", -1, "M", False),
    ("2022-09-28", "2022-09-29", -1, "M", False),
    ("2022-09-28", "2022-09-29", -2, "M", True),
    ("2022-09-09", "2022-09-13", -1, "W", False),   # the week of the last price date is over
    ("2022-08-31", "2022-09-01", 1, "W", False),    # counted from the start
    ("2022-08-31", "2022-08-31", 3, "W", False),
    ("2022-09-28", "2022-09-29", 2, "M", False),
]


@pytest.mark.parametrize("end, calendar_end, interval, frequency, changes", LATER_DATES_CASES)
def test_a_period_left_out_is_announced_only_when_later_dates_would_change_the_picks(
        tmp_path, caplog, end, calendar_end, interval, frequency, changes):
    cut_store(tmp_path, end, calendar_end)
    calendar = pd.to_datetime(ostrel.get_trading_dates("2022-05-01", calendar_end))
    dates = calendar[calendar <= pd.Timestamp(end)]
    caplog.set_level(logging.INFO)
    got = list(evalrun.adjust_index_by_frequency(dates, interval, frequency))
    reports = calendar_warnings(caplog)
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == reports

    end = pd.Timestamp(end)
    outcomes = {tuple(calendar_picks(c, end, interval, frequency)) for c in continued(calendar, frequency)}
    assert (len(outcomes) > 1) == changes
    if not changes:
        # whatever dates follow, the picks are these
        assert reports == [] and outcomes == {tuple(got)}
        return
    # the period is left out, and said so
    period = calendar[-1].to_period(frequency)
    assert got == [d for d in calendar_picks(calendar, end, interval, frequency) if d < period.start_time]
    report, = reports
    assert f"(interval {interval} @ {frequency} frequency)" in report.getMessage()
    assert f"the trading calendar ends on {calendar[-1]:%Y-%m-%d}, before the " in report.getMessage()


@pytest.mark.parametrize("road", list(ROADS))
def test_analysis_of_a_week_whose_pick_is_past_the_last_price_date_says_nothing(tmp_path, monkeypatch, caplog,
                                                                               road):
    """Prices to Wednesday 2022-08-31, the calendar to Thursday: weekly, counted from the end, the week's pick is
    past the prices whatever follows the calendar, so no word of it, and the results of a calendar that goes on."""
    monkeypatch.setattr(exposure, "_evalfeed", None)
    cut_store(tmp_path / "cut", "2022-08-31", "2022-09-01")
    f = own_table("2022-01-04", "2022-08-31")
    caplog.set_level(logging.INFO)
    got = ROADS[road](f.copy(), -1, "W")
    assert calendar_warnings(caplog) == []
    exposure._evalfeed = None
    cut_store(tmp_path / "published", "2022-08-31", PUBLISHED)
    assert_same_records(got, ROADS[road](f.copy(), -1, "W"))
    assert got.total_return.index[-1] == pd.Timestamp("2022-08-26")
