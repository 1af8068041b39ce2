import datetime as dt

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel.dates import exchange_calendar


@pytest.mark.parametrize("start,end", [
    ("20240102", "20240110"), ("2024-01-02", "2024-01-10"), (20240102, 20240110),
    (dt.date(2024, 1, 2), dt.date(2024, 1, 10)), (dt.datetime(2024, 1, 2, 9, 30), dt.datetime(2024, 1, 10)),
    (pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-10 23:59:59.999999999")),
    (np.datetime64("2024-01-02"), np.datetime64("2024-01-10")),
    # timezone-aware: the day on its own wall clock
    (pd.Timestamp("2024-01-02 00:30", tz="Asia/Shanghai"), pd.Timestamp("2024-01-10 23:00", tz="America/New_York")),
])
def test_trading_dates_accept_every_date_form(start, end):
    got = ostrel.get_trading_dates(start, end)
    assert isinstance(got, list)
    assert all(type(d) is pd.Timestamp and d == d.normalize() and d.tz is None for d in got)
    expected = [d for d in pd.bdate_range("2024-01-02", "2024-01-10")]
    assert got == expected


def test_calendar_skips_weekends_and_holiday_blocks():
    dates = pd.DatetimeIndex(ostrel.get_trading_dates("2023-01-01", "2023-12-31"))
    assert (dates.day_of_week < 5).all()
    for holiday in ["2023-01-02", "2023-01-23", "2023-01-27", "2023-05-01", "2023-10-02", "2023-10-06"]:
        assert pd.Timestamp(holiday) not in dates
    assert 235 <= len(dates) <= 250
    assert dates.is_monotonic_increasing and dates.is_unique


def test_period_end_with_nanoseconds_and_non_trading_ends():
    month = pd.Period("2023-10", "M")
    got = ostrel.get_trading_dates(month.start_time, month.end_time)
    assert got[0] == pd.Timestamp("2023-10-09") and got[-1] == pd.Timestamp("2023-10-31")
    # a range of only non-trading days is empty
    assert ostrel.get_trading_dates("2023-10-01", "2023-10-08") == []
    assert ostrel.get_trading_dates("2023-10-31", "2023-10-01") == []


def test_calendar_reaches_a_year_past_today(installed):
    last = ostrel.get_trading_dates("2024-01-01", "2030-01-01")[-1]
    assert last >= installed.today + pd.Timedelta(days=365)


@pytest.mark.parametrize("func,date,n,expected", [
    (ostrel.get_previous_trading_date, "2024-01-08", 1, "2024-01-05"),
    (ostrel.get_previous_trading_date, "2024-01-06", 1, "2024-01-05"),   # from a Saturday
    (ostrel.get_previous_trading_date, "2024-01-08", 3, "2024-01-03"),
    (ostrel.get_next_trading_date, "2024-01-05", 1, "2024-01-08"),
    (ostrel.get_next_trading_date, "2024-01-06", 1, "2024-01-08"),
    (ostrel.get_next_trading_date, pd.Timestamp("2024-01-05"), 2, "2024-01-09"),
    (ostrel.trading_date_offset, "2024-01-08", -1, "2024-01-05"),
    (ostrel.trading_date_offset, "2024-01-06", -1, "2024-01-05"),
    (ostrel.trading_date_offset, "2024-01-06", 1, "2024-01-08"),
    (ostrel.trading_date_offset, "2024-01-06", 0, "2024-01-08"),
    (ostrel.trading_date_offset, "2024-01-08", 0, "2024-01-08"),
])
def test_neighbouring_trading_dates(func, date, n, expected):
    got = func(date, n)
    assert type(got) is pd.Timestamp and got == pd.Timestamp(expected)


def test_offset_agrees_with_calendar_positions():
    dates = ostrel.get_trading_dates("2023-01-01", "2024-06-28")
    start = dates[300]
    for n in (-1, -130, -256, 5):
        assert ostrel.trading_date_offset(start, n) == dates[300 + n]


def test_offset_before_first_date_and_past_last_date():
    first = ostrel.get_trading_dates("1990-01-01", "2100-01-01")[0]
    assert ostrel.trading_date_offset(first, -500) == first
    assert ostrel.get_previous_trading_date(first) == first
    with pytest.raises(ValueError, match="calendar ends"):
        ostrel.get_next_trading_date("2099-01-01")


def test_latest_trading_date_is_the_last_on_or_before_today():
    # today is a Saturday
    assert ostrel.get_latest_trading_date() == pd.Timestamp("2024-06-28")


@pytest.mark.parametrize("bad", ["2024-13-01", "yesterday", 2024, None, 3.5])
def test_unreadable_dates_raise(bad):
    with pytest.raises(ValueError, match="ostrel"):
        ostrel.get_trading_dates(bad, "2024-01-10")


@pytest.mark.parametrize("call", [
    lambda d: ostrel.get_trading_dates(d, "2024-01-10"),
    lambda d: ostrel.trading_date_offset(d, -3),
    lambda d: ostrel.get_previous_trading_date(d),
    lambda d: ostrel.get_price("000001.XSHE", d, "2024-01-10", fields="close"),
    lambda d: ostrel.get_factor("000001.XSHE", "pe_ratio", d, "2024-01-10"),
])
@pytest.mark.parametrize("date", [dt.date(1, 1, 1), "0001-01-01", np.datetime64("0001-01-01"), "2262-04-12"])
def test_dates_outside_the_tables_range_raise(call, date):
    with pytest.raises(ValueError, match=r"^ostrel: \w+ .* is out of range; expected a date from 1677-09-22 to "
                                         r"2262-04-11$"):
        call(date)


def test_exchange_calendar_rule_is_deterministic():
    a = exchange_calendar("2010-01-01", "2012-12-31")
    assert a.equals(exchange_calendar("2010-01-01", "2012-12-31"))
    assert pd.Timestamp("2011-02-03") not in a      # Spring Festival 2011
