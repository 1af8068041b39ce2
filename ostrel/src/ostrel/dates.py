"""Date-like values and the exchange calendar rule."""
import datetime as _dt
import re

import numpy as np
import pandas as pd


_MONTHS = ("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec")
_WORD = re.compile(r"[A-Za-z]+")
_NUMERIC_DATE = re.compile(r"\d+(?:[-/.]\d+)*", re.ASCII)
_TIME_OR_OFFSET = re.compile(r"\d{1,2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?|[+-]\d{2}:?\d{2}(?!\d)", re.ASCII)
_DIGITS = re.compile(r"\d+", re.ASCII)

GUESSED_DATE = ("a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' "
                "(day and month are not guessed)")


def date_text_fields(text):
    """The (year, month, day) a date string spells out, None where it gives none;
    None for a string whose day and month would be guessed.

    A numeric date must be 'YYYYMMDD', 'YYYY', 'YYYY-MM' or 'YYYY-MM-DD' ('/' or '.'
    also separate); in any other order ('02-01-2024', '01/02/24', '2024/31/01') the
    reading depends on a parser's habits. A date with a month name needs a four-digit year.
    Strings with neither digits nor a month name ('today') give (None, None, None).
    """
    named = any(w[:3].lower() in _MONTHS for w in _WORD.findall(text))
    text = _TIME_OR_OFFSET.sub(" ", text)   # a time of day or a UTC offset is no part of the date
    if named:
        runs = _DIGITS.findall(text)
        years = [r for r in runs if len(r) == 4]
        if len(years) != 1 or any(len(r) > 2 for r in runs if len(r) != 4):
            return None
        return int(years[0]), None, None
    m = _NUMERIC_DATE.search(text)
    if m is None:
        return None, None, None
    parts = re.split(r"[-/.]", m.group())
    if len(parts) == 1 and len(parts[0]) == 8:
        p = parts[0]
        return int(p[:4]), int(p[4:6]), int(p[6:])
    if len(parts[0]) != 4 or len(parts) > 3 or any(not 1 <= len(p) <= 2 for p in parts[1:]):
        return None
    fields = [int(p) for p in parts] + [None] * (3 - len(parts))
    if fields[1] is not None and fields[1] > 12 and fields[2] is not None and 1 <= fields[2] <= 12:
        return None   # year, day, month
    return tuple(fields)


def to_timestamp(value, what="date"):
    """Read any accepted date-like value as a tz-naive midnight Timestamp.

    Accepts "YYYYMMDD", "YYYY-MM-DD" (optionally with a time), int YYYYMMDD,
    date, datetime, numpy datetime64 and Timestamp. A time of day (e.g. the
    last nanosecond of a period) is dropped: the client works in whole days; a
    timezone-aware value is the day on its own wall clock. Days outside
    1677-09-22 .. 2262-04-11 are refused, and so is a date string whose day and
    month would be guessed ("02-01-2024", see `date_text_fields`).
    """
    if value is None:
        raise ValueError("ostrel: {} is required, got None".format(what))
    fields = date_text_fields(value.strip()) if isinstance(value, str) else (None, None, None)
    if fields is None:
        raise ValueError("ostrel: cannot read {} {!r} as a date; {}".format(what, value, GUESSED_DATE))
    try:
        if isinstance(value, (bool, np.bool_)):
            raise TypeError
        if isinstance(value, (int, np.integer)):
            v = int(value)
            if not 10000101 <= v <= 99991231:
                raise ValueError
            ts = pd.Timestamp(year=v // 10000, month=v // 100 % 100, day=v % 100)
        elif isinstance(value, str):
            s = value.strip()
            if len(s) == 8 and s.isdigit():
                ts = pd.Timestamp(year=int(s[:4]), month=int(s[4:6]), day=int(s[6:]))
            else:
                ts = pd.Timestamp(s)
        elif isinstance(value, (_dt.date, np.datetime64)):
            ts = pd.Timestamp(value)
        else:
            raise TypeError
    except (TypeError, ValueError, OverflowError):
        raise ValueError("ostrel: cannot read {} {!r}".format(what, value)) from None
    # the parser must have read the fields where the string puts them ('2024/31/01'
    # is no 31 January)
    if ts is not pd.NaT and any(f is not None and f != got for f, got in zip(fields, (ts.year, ts.month, ts.day))):
        raise ValueError("ostrel: cannot read {} {!r} as a date; {}".format(what, value, GUESSED_DATE))
    if ts is pd.NaT:
        raise ValueError("ostrel: cannot read {} {!r}".format(what, value))
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    ts = ts.normalize()
    try:
        ts.as_unit("ns")
    except (ValueError, OverflowError):   # the calendar and the tables count nanoseconds
        raise ValueError("ostrel: {} {!r} is out of range; expected a date from 1677-09-22 to "
                         "2262-04-11".format(what, value)) from None
    return ts


def to_date_int(value):
    ts = to_timestamp(value)
    return ts.year * 10000 + ts.month * 100 + ts.day


# Lunar new year (Spring Festival) dates; the other lunar holidays are placed
# relative to it. Years outside the table fall back to an approximation.
_SPRING_FESTIVAL = {
    1990: "01-27", 1991: "02-15", 1992: "02-04", 1993: "01-23", 1994: "02-10",
    1995: "01-31", 1996: "02-19", 1997: "02-07", 1998: "01-28", 1999: "02-16",
    2000: "02-05", 2001: "01-24", 2002: "02-12", 2003: "02-01", 2004: "01-22",
    2005: "02-09", 2006: "01-29", 2007: "02-18", 2008: "02-07", 2009: "01-26",
    2010: "02-14", 2011: "02-03", 2012: "01-23", 2013: "02-10", 2014: "01-31",
    2015: "02-19", 2016: "02-08", 2017: "01-28", 2018: "02-16", 2019: "02-05",
    2020: "01-25", 2021: "02-12", 2022: "02-01", 2023: "01-22", 2024: "02-10",
    2025: "01-29", 2026: "02-17", 2027: "02-06", 2028: "01-26", 2029: "02-13",
    2030: "02-03", 2031: "01-23", 2032: "02-11", 2033: "01-31", 2034: "02-19",
    2035: "02-08", 2036: "01-28", 2037: "02-15", 2038: "02-04", 2039: "01-24",
    2040: "02-12",
}


def _holidays(year):
    d = _dt.date
    out = set()

    def block(start, days):
        for k in range(days):
            out.add(start + _dt.timedelta(days=k))

    def single(day):
        # a one-day festival on a weekend moves to the adjacent working day
        while day.weekday() >= 5:
            day += _dt.timedelta(days=1)
        out.add(day)

    single(d(year, 1, 1))
    sf = _SPRING_FESTIVAL.get(year)
    sf = d.fromisoformat("{}-{}".format(year, sf)) if sf else d(year, 2, 5)
    block(sf - _dt.timedelta(days=1), 7)
    block(d(year, 4, 4), 3 if d(year, 4, 4).weekday() in (0, 4) else 1)
    block(d(year, 5, 1), 5 if year >= 2020 else 3)
    single(sf + _dt.timedelta(days=123))  # Dragon Boat, approximately
    mid_autumn = sf + _dt.timedelta(days=221)
    if not (d(year, 10, 1) <= mid_autumn <= d(year, 10, 7)):
        single(mid_autumn)
    block(d(year, 10, 1), 7)
    return out


def exchange_calendar(start, end):
    """Trading dates of the synthetic exchange: weekdays minus holiday blocks."""
    start, end = to_timestamp(start), to_timestamp(end)
    days = pd.bdate_range(start, end)
    hol = set()
    for y in range(start.year, end.year + 1):
        hol |= _holidays(y)
    hol = pd.DatetimeIndex(sorted(pd.Timestamp(h) for h in hol))
    return days[~days.isin(hol)].as_unit("ns")
