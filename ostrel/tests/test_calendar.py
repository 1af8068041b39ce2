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


# Every entry that takes a date reads a date string the same way: the year first.
# A string with the year elsewhere could be read day first or month first, so it
# is refused, naming the argument.
DATE_CALLS = {
    "trading_dates_start": (lambda d: ostrel.get_trading_dates(d, "2024-01-10"), "start_date"),
    "trading_dates_end": (lambda d: ostrel.get_trading_dates("2023-12-25", d), "end_date"),
    "previous": (lambda d: ostrel.get_previous_trading_date(d), "date"),
    "next": (lambda d: ostrel.get_next_trading_date(d, 2), "date"),
    "offset": (lambda d: ostrel.trading_date_offset(d, -3), "date"),
    "instruments": (lambda d: ostrel.all_instruments("CS", date=d), "date"),
    "members": (lambda d: ostrel.index_components("000300.XSHG", d), "date"),
    "price": (lambda d: ostrel.get_price("000001.XSHE", d, "2024-01-10", fields="close"), "start_date"),
    "date_int": (ostrel.validators.ensure_date_int, "date"),
}

YEAR_FIRST = ("a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' (day and month are not "
              "guessed)")

GUESSED = ["02-01-2024", "01/02/2024", "2-1-2024", "01.02.2024", "28-02-2024", "02 01 2024", "1/2/24",
           "24-01-02", "240102", "01-2024", "02-01-2024 10:30", "Tue 01/02/2024", "Jan 2 24", "2 Jan",
           # Unicode digits are read as their ASCII forms, so a day first is as much a guess
           "０２－０１－２０２４", "０２/０１/２０２４", "٠٢/٠١/٢٠٢٤"]

# year first, with digits the rule does not take: (text, what is wrong)
SEPARATOR = "a date's fields are separated by one '-', '/', '.' or space"
MIXED = "its separators differ; one separator stands throughout"
COMPACT = "a time without colons is 'T' and 'HHMM' or 'HHMMSS' right after the date ('20240102T103000')"
UNREADABLE = ("expected 'YYYYMMDD', 'YYYY-MM-DD', an int YYYYMMDD, a date, a datetime, a numpy datetime64 or a "
              "Timestamp")
YEAR_FIRST_WRONG = [
    ("2024,01,02", "a comma is no separator"), ("2024,11,12", "a comma is no separator"),
    ("2024,13,1", "a comma is no separator"), ("2024 01,02", "a comma is no separator"),
    # a month name and a four-digit year fix the order, wherever the year stands
    ("Jan 2 2024 12", "the number 12 is no part of its date or time of day"),
    ("Jan Feb 2024", "a date has one month name"), ("2024 Jan 02 10 PM", "an hour needs its minutes"),
    ("Jan 2024.03", "its day stands next to its month name"), ("Jan 2024 2", "its day stands next to its month name"),
    ("2024;01;02", "a semicolon is no separator"), ("2024:01:02", SEPARATOR), ("2024  01  02", SEPARATOR),
    ("2024_01_02", SEPARATOR), ("2024年1月2", SEPARATOR), ("2024/01-02", MIXED), ("2024.01 5", MIXED),
    ("2024-001-02", "a month or a day has one or two digits"),
    ("2024112", "a date without separators has eight digits, 'YYYYMMDD'"),
    ("202401021", "a date without separators has eight digits, 'YYYYMMDD'"),
    ("2024-01-02 10 PM", "an hour needs its minutes"), ("2024 10 PM", "an hour needs its minutes"),
    ("2024-01-02T10", "an hour needs its minutes"), ("20240102 103000", COMPACT), ("2024-01-02 1030", COMPACT),
    ("2024-01-02 T1030", COMPACT), ("2024-01-02 +0800", "a UTC offset needs a time of day"),
    ("2024-01-02 10:30:5", "a time of day is 'H:MM', 'H:MM:SS' or 'H:MM:SS.f', apart from the date"),
    ("2024-01-02:10:30", "a time of day is 'H:MM', 'H:MM:SS' or 'H:MM:SS.f', apart from the date"),
    ("2024-01-02 10:30 5", "the number 5 is no part of its date or time of day"),
    ("2024-01-02-10", "the number 10 is no part of its date or time of day"),
    # a time of day with no day: a parser takes the missing fields from today
    ("10:30 2024", "a time of day needs a whole date"), ("2024-01 10:30", "a time of day needs a whole date"),
    ("2024年1月 10:30", "a time of day needs a whole date"),
    # a year below zero to a parser
    ("-2024", "a year has no sign"), (" -2024-01-02", "a year has no sign"), ("+2024-01-02", "a year has no sign"),
]

# year first, with a month or a day that no calendar has: (text, reason)
INVALID = [("2024-13-01", "its month 13 is invalid"), ("2024/31/01", "its month 31 is invalid"),
           ("2024.24", "its month 24 is invalid"), ("2024-00-10", "its month 0 is invalid"),
           ("2024-02-30", "its day 30 is invalid (2024-02 has 29 days)"),
           ("2023-02-29", "its day 29 is invalid (2023-02 has 28 days)"),
           ("20240431", "its day 31 is invalid (2024-04 has 30 days)"),
           ("2024-01-00", "its day 0 is invalid (2024-01 has 31 days)"),
           ("Feb 30, 2024", "its day 30 is invalid (2024-02 has 29 days)"),
           ("２０２４－１３－０１", "its month 13 is invalid"), ("2024年13月1日", "its month 13 is invalid"),
           ("2024年2月30日", "its day 30 is invalid (2024-02 has 29 days)")]

# 2 January 2024 as every accepted form spells it (a guess would give 1 February)
KEPT = ["20240102", "2024-01-02", "2024/01/02", "2024-1-2", "2024.01.02", "2024 01 02", "2024 1 2",
        # a comma or a full stop after the day of a month name, or after its year, whatever the day's width
        "Jan 2,2024", "Jan 02,2024", "Jan. 02,2024 10:30", "JAN02,2024", "Jan 2.2024", "Jan 02.2024",
        "2024,2 Jan", "2024,02 Jan", "2024.02.Jan",
        "2024-01-02 10:30", "2024-01-02 10:30 PM", "2024-01-02T10:30:00,5", "20240102T1030+0800",
        "Jan. 2, 2024", "2024 Jan 2", " 2024-01-02\x1c", "\xa02024-01-02\u3000", "\x85 2024-01-02\t",
        "20240102T103000", "10:30 2024-01-02", "2024-01-02T10:30+08:00", "2 Jan 2024", "January 2, 2024",
        "2024-Jan-02", "02-Jan-2024", "Jan-02-2024", "2 January 2024", "Tue, 2 Jan 2024 10:30 -0500",
        "２０２４－０１－０２", "２０２４０１０２", "２０２４/１/２", "٢٠٢٤-٠١-٠٢", "२०२४-०१-०२",
        # the fields marked, as Chinese users write a date; a month name beside a '/'
        "2024年1月2日", "2024年01月02日", "２０２４年１月２日", "2024年1月2日 10:30", "10:30 2024年1月2日",
        "2024年1月2日T10:30", "Jan/02/2024", "02/Jan/2024", "2024/Jan/02",
        20240102, dt.datetime(2024, 1, 2, 10, 30), pd.Timestamp(2024, 1, 2),
        np.datetime64("2024-01-02")]


def _same(a, b):
    return a.equals(b) if isinstance(a, (pd.DataFrame, pd.Series)) else a == b


@pytest.mark.parametrize("call,what", DATE_CALLS.values(), ids=DATE_CALLS.keys())
@pytest.mark.parametrize("text", GUESSED)
def test_date_strings_without_the_year_first_are_refused(call, what, text):
    with pytest.raises(ValueError) as e:
        call(text)
    assert str(e.value) == ("ostrel: cannot read {} {!r} as a date; a date string must give the year first, "
                            "as 'YYYYMMDD' or 'YYYY-MM-DD' (day and month are not guessed)".format(what, text))


@pytest.mark.parametrize("call,what", DATE_CALLS.values(), ids=DATE_CALLS.keys())
@pytest.mark.parametrize("text,reason", YEAR_FIRST_WRONG + INVALID)
def test_year_first_strings_of_no_real_day_say_which_field_is_invalid(call, what, text, reason):
    with pytest.raises(ValueError) as e:
        call(text)
    assert str(e.value) == "ostrel: cannot read {} {!r} as a date; {}".format(what, text, reason)


def test_a_bare_hour_is_no_month():
    # read as October 2024 (a word is no digit), the parser would give 1 January, 10 PM
    assert ostrel.dates.read_date_text("2024 10 PM") == (None, "an hour needs its minutes")
    with pytest.raises(ValueError, match="an hour needs its minutes$"):
        ostrel.validators.ensure_date_int("2024 10 PM")


@pytest.mark.parametrize("text,day", [("Jan/02/2024", 20240102), ("18/Mar/2029", 20290318),
                                      ("07/Jan/2028", 20280107), ("18-Mar-2029", 20290318),
                                      ("2024年1月2日", 20240102), ("２０２４年１２月３１日", 20241231),
                                      ("2024年12月31日 15:00:00", 20241231)])
def test_month_names_and_marked_fields_fix_the_order(text, day):
    assert ostrel.validators.ensure_date_int(text) == day


@pytest.mark.parametrize("call", [c for c, _ in DATE_CALLS.values()], ids=DATE_CALLS.keys())
@pytest.mark.parametrize("value", KEPT, ids=repr)
def test_year_first_forms_read_as_their_day(call, value):
    assert _same(call(value), call(dt.date(2024, 1, 2)))


@pytest.mark.parametrize("value", KEPT, ids=repr)
def test_year_first_forms_give_the_day_they_spell(value):
    day = dt.date(2024, 1, 2)
    assert ostrel.validators.ensure_date_int(value) == day.year * 10000 + day.month * 100 + day.day
    assert ostrel.get_trading_dates(value, "2024-01-10") == list(pd.bdate_range(day, dt.date(2024, 1, 10)))


# How the rule reads a date string: the (year, month, day) it spells, None where it gives none,
# or why it is refused. Every digit is taken by the date or by a time of day.
RULE_READINGS = [
    ("2024 01 02", (2024, 1, 2)), ("2024.1", (2024, 1, None)), ("2024/01", (2024, 1, None)),
    ("2024", (2024, None, None)), ("Jan 2024", (2024, 1, None)), ("2024-Jan-02", (2024, 1, 2)),
    ("Thursday, 1 Jun 2017 10:30 +0800", (2017, 6, 1)), ("10:30:15.25 PM +08:00 2024-01-02", (2024, 1, 2)),
    ("20240102T103000.5-0500", (2024, 1, 2)), ("2024-01-02T1030", (2024, 1, 2)), ("2024-01-02 10:30+08", (2024, 1, 2)),
    ("today", (None, None, None)), ("", (None, None, None)),
    # a time of day alone spells no day
    ("12:00", UNREADABLE), ("10:30 PM", UNREADABLE), ("23:59:59.5+08:00", UNREADABLE),
    # checked for a real month and day only once every digit is accounted for
    ("2024,13,1", "a comma is no separator"), ("2024-13-01 5", "the number 5 is no part of its date or time of day"),
    ("2024-13-01", "its month 13 is invalid"),
    ("Jun 31, 2017 10:30", "its day 31 is invalid (2017-06 has 30 days)"),
    # a clock time stands apart, and a compact one follows the date's digits
    ("2024:01:02", SEPARATOR), ("2024-01-02:10:30", "a time of day is 'H:MM', 'H:MM:SS' or 'H:MM:SS.f', apart "
                                                 "from the date"),
    ("2024-01-02 T1030", COMPACT), ("2024-01-02 1:5", "a time of day is 'H:MM', 'H:MM:SS' or 'H:MM:SS.f', apart "
                                                      "from the date"),
    ("2024  01  02", SEPARATOR), ("2024-001-02", "a month or a day has one or two digits"),
    ("202401021", "a date without separators has eight digits, 'YYYYMMDD'"),
    ("Jan Jan 2024", "a date has one month name"), ("2 2024 Jan", "its day stands next to its month name"),
    ("Jan 2 24", YEAR_FIRST), ("02-01-2024", YEAR_FIRST),
    # a month name fixes the order, whatever one separator stands beside it
    ("Jan/02/2024", (2024, 1, 2)), ("18/Mar/2029", (2029, 3, 18)),
]


@pytest.mark.parametrize("text,reading", RULE_READINGS)
def test_the_rule_accounts_for_every_digit(text, reading):
    fields, problem = ostrel.dates.read_date_text(text)
    assert (fields if problem is None else problem) == reading


# a value that is no date at all: a string that no rule names a fault of (a time of day alone,
# an hour past 23, a word that is no month name), or a value of another kind
@pytest.mark.parametrize("value", ["12:00", " 12:00", "10:30 PM", "\x1c23:59:59.5+08:00", "2024-01-02 24:00",
                                   "02 Janu 2024", "2024-01-xx", 20240230, 20240102.0, True, [20240102]],
                         ids=repr)
def test_a_value_that_is_no_date_is_told_the_accepted_forms(value):
    with pytest.raises(ValueError) as e:
        ostrel.get_previous_trading_date(value)
    assert str(e.value) == "ostrel: cannot read date {!r} as a date; {}".format(value, UNREADABLE)


def test_today_reads_the_same_in_white_space():
    assert ostrel.validators.ensure_date_int(" today\x1c") == ostrel.validators.ensure_date_int("today")
    assert ostrel.dates.read_day(" today", words=False) == (None, UNREADABLE)
