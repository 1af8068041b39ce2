"""Date-like values and the exchange calendar rule."""
import calendar as _calendar
import datetime as _dt
import re
import unicodedata

import numpy as np
import pandas as pd


_MONTHS = ("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec")
# words and numbers, in the order the text gives them
_TOKEN = re.compile(r"[A-Za-z]+|[0-9]+")
# A time of day, and a UTC offset only right after one ('-2024' in '02-Jan-2024' is a
# year). A clock time stands apart (at the start, after white space or a 'T'): H:MM,
# H:MM:SS or H:MM:SS.f (',' also marks the fraction), then perhaps AM/PM. A compact
# time follows a date's digits: 'T' and HHMM or HHMMSS (and a fraction). The patterns
# are the C++ glue's (tessivo_py/dates.hpp) character for character; a leading group
# keeps the character before the match, as std::regex has no look-behind.
_OFFSET = r"(?:[ \t]*[+-][0-9]{2}(?::?[0-9]{2})?(?![0-9]))?"
_COMPACT_TIME = re.compile(r"([0-9])T[0-9]{4}(?:[0-9]{2})?(?:[.,][0-9]+)?(?![0-9])" + _OFFSET)
_CLOCK_TIME = re.compile(r"(^|[ \t\n\r\f\v]|T)[0-9]{1,2}:[0-9]{2}(?::[0-9]{2}(?:[.,][0-9]+)?)?(?![0-9:])"
                         r"(?:[ \t]*[AaPp][Mm](?![A-Za-z]))?" + _OFFSET)
_DIGITS = re.compile(r"[0-9]+")
# an hour with AM/PM but no minutes ('10 PM')
_BARE_HOUR = re.compile(r"(^|[^0-9])[0-9]{1,2}[ \t]*[AaPp][Mm](?![A-Za-z])")
# a date with its fields marked, 'YYYY年M月D日' or 'YYYY年M月', standing apart: at the start
# or after white space, then the end, white space or a 'T' and a time
# In a date with a month name, a day (one or two digits) or a year and then a comma or a
# full stop right before a digit ('Jan 12,2024', 'Jan 9.2024', '2024,12 Jan'): the parser
# reads '12,2024' as the decimal 12.2024 but '9,2024' as two numbers, so it is handed the
# text with ', ' there. A time's fraction ('10:30:00,5', 'T103000,5') follows a ':', more
# digits or a 'T' and is left as it is.
_NUMBER_MARK = re.compile(r"(^|[^0-9:])([0-9]{1,2})[.,](?=[0-9])|(^|[^0-9:T])([0-9]{4})[.,](?=[0-9])")
_WORD = re.compile(r"[A-Za-z]+")
_MARKED_DATE = re.compile("(^|[ \t\n\r\f\v])([0-9]{4})\u5e74([0-9]{1,2})\u6708(?:([0-9]{1,2})\u65e5)?"
                          "(?=[ \t\n\r\f\v]|T[0-9]|$)")

GUESSED_DATE = ("a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' "
                "(day and month are not guessed)")
# why a string that gives the year first is refused; the glue's messages are the same
SIGNED_YEAR = "a year has no sign"
COMMA = "a comma is no separator"
SEMICOLON = "a semicolon is no separator"
OTHER_SEPARATOR = "a date's fields are separated by one '-', '/', '.' or space"
MIXED_SEPARATORS = "its separators differ; one separator stands throughout"
WIDE_FIELD = "a month or a day has one or two digits"
NOT_EIGHT = "a date without separators has eight digits, 'YYYYMMDD'"
BARE_HOUR = "an hour needs its minutes"
COMPACT_TIME = "a time without colons is 'T' and 'HHMM' or 'HHMMSS' right after the date ('20240102T103000')"
BARE_OFFSET = "a UTC offset needs a time of day"
PART_DATE_TIME = "a time of day needs a whole date"
BAD_CLOCK = "a time of day is 'H:MM', 'H:MM:SS' or 'H:MM:SS.f', apart from the date"
EXTRA_NUMBER = "the number {} is no part of its date or time of day"
ONE_NAME = "a date has one month name"
NAMED_YEAR = "a date with a month name gives its year in four digits"
DAY_BESIDE_NAME = "its day stands next to its month name"
# why read_day refuses a value that is no date at all (a string no rule names a fault of,
# a value of another type), or a day pandas cannot index; the glue's texts are the same
UNREADABLE = ("expected 'YYYYMMDD', 'YYYY-MM-DD', an int YYYYMMDD, a date, a datetime, a numpy datetime64 "
              "or a Timestamp")
OUT_OF_RANGE = "it is out of range; expected a date from 1677-09-22 to 2262-04-11"


def ascii_digits(text):
    """`text` with its digits in ASCII: NFKC first (full-width '２０２４－０１－０２'), then
    every other Unicode decimal digit (Arabic-Indic, Devanagari, ...) by its value, so that
    such a date is read under the same rule as its ASCII form, never by a parser's guess."""
    if text.isascii():
        return text
    text = unicodedata.normalize("NFKC", text)
    if text.isascii():      # full-width digits: NFKC alone makes them ASCII
        return text
    return "".join(str(unicodedata.decimal(c)) if not c.isascii() and c.isdecimal() else c
                   for c in text)


def date_text(text):
    """The date string `text` as the rule reads it and the parser is handed it: ASCII
    digits (`ascii_digits`), surrounding white space stripped as `str.strip` strips it
    (control separators such as '\\x1c' and no-break spaces too). The library's glue
    prepares its date strings the same way. A date with its fields marked, 'YYYY年M月D日'
    or 'YYYY年M月', standing apart (a time of day may stand beside it), is given as
    'YYYY-M-D' or 'YYYY-M'."""
    text = ascii_digits(text).strip()
    if not text.isascii():
        text = _MARKED_DATE.sub(lambda m: m.group(1) + "-".join(f for f in m.groups()[1:] if f), text, count=1)
    return text


def read_date_text(text):
    """(fields, problem) of a date string: the (year, month, day) it spells out, None
    where it gives none, and None or the reason it is refused.

    Every digit must be accounted for: taken by the year, month and day the rule reads,
    or by a time of day. A time of day stands apart (at the start, after white space or
    a 'T') as 'H:MM', 'H:MM:SS' or 'H:MM:SS.f' (',' also marks the fraction), perhaps
    with AM/PM and then a UTC offset ('+08:00', '-0500', '+08'); or it follows the
    date's digits as 'T' and 'HHMM' or 'HHMMSS' (a fraction, an offset). It needs a
    whole date (a parser fills a missing month or day from today).

    A numeric date must be 'YYYYMMDD', 'YYYY', 'YYYY-MM' or 'YYYY-MM-DD', month and day of
    one or two digits, unsigned ('-2024' is a year below zero to a parser); '/', '.' or
    a single space also separate, one separator throughout. In any other order
    ('02-01-2024', '01/02/24') the reading depends on a parser's habits: GUESSED_DATE.
    A string that starts with its year is refused for what is wrong with it: a comma or
    a semicolon for a separator ('2024,01,02'), separators that differ ('2024/01-02'),
    an hour with no minutes ('10 PM', 'T10'), an offset with no time, a number the date
    and the time leave over. A date with a month name needs that one month name, one
    four-digit year and at most one other number, its day, next to the month name with
    only ' ', '.', ',', '-' or '/' between ('2 Jan 2024', 'Jan. 2, 2024', 'Jan/02/2024').
    A year-first string with a month or day that no calendar has ('2024-13-01',
    '2024-02-30') is refused as such.

    A time of day alone ('12:00') spells no day and is refused as UNREADABLE; strings
    with neither digits nor a month name ('today') give (None, None, None), left to the
    parser. `text` is a `date_text`.
    """
    rest, compact = _COMPACT_TIME.subn(r"\1 ", text)
    rest, clock = _CLOCK_TIME.subn(r"\1 ", rest)
    tokens = [(t.group(), t.start(), t.end()) for t in _TOKEN.finditer(rest)]
    named = [k for k, (t, _, _) in enumerate(tokens) if t[:3].lower() in _MONTHS]
    if named:
        runs = [k for k, (t, _, _) in enumerate(tokens) if t.isdigit()]
        years = [k for k in runs if len(tokens[k][0]) == 4]
        days = [k for k in runs if len(tokens[k][0]) <= 2]
        if len(named) != 1 or len(years) != 1 or len(days) > 1 or len(years) + len(days) != len(runs):
            return None, _named_problem(rest, tokens, named, runs, years, days)
        if days:
            # the day stands next to the month name ('2 Jan', 'Jan. 2', 'Jan/02')
            first, last = sorted((named[0], days[0]))
            if last - first != 1 or rest[tokens[first][2]:tokens[last][1]].strip(" .,-/"):
                return None, _named_problem(rest, tokens, named, runs, years, days)
        fields = (int(tokens[years[0]][0]), _MONTHS.index(tokens[named[0]][0][:3].lower()) + 1,
                  int(tokens[days[0]][0]) if days else None)
    else:
        runs = [(r.group(), r.start(), r.end()) for r in _DIGITS.finditer(rest)]
        if not runs:
            return (None, UNREADABLE) if _DIGITS.search(text) else ((None, None, None), None)
        fields, problem = _year_first(rest, runs)
        if problem is not None:
            return None, problem
    year, month, day = fields
    if (compact or clock) and day is None:
        return None, PART_DATE_TIME
    if month is not None and not 1 <= month <= 12:
        return None, "its month {} is invalid".format(month)
    if day is not None:
        last = _calendar.monthrange(year, month)[1] if year >= 1 else 31
        if not 1 <= day <= last:
            return None, "its day {} is invalid ({:04d}-{:02d} has {} days)".format(day, year, month, last)
    return fields, None


def _named_problem(rest, tokens, named, runs, years, days):
    """Why a date with a month name is refused: GUESSED_DATE where it has no four-digit
    year ('Jan 2 24'), else what is wrong with it ('2024 Jan 02 10 PM': an hour needs
    its minutes)."""
    lead = len(tokens[0][0]) if runs and runs[0] == 0 else 0      # the digits it starts with
    if not years and lead in (0, 1, 2, 3, 6):
        return GUESSED_DATE
    if _BARE_HOUR.search(rest):
        return BARE_HOUR
    if not years:
        return NAMED_YEAR
    if len(named) != 1:
        return ONE_NAME
    # the year and at most one other number, the day
    extra = [k for k in runs if k != years[0] and k != (days[0] if days else None)]
    if extra:
        return EXTRA_NUMBER.format(tokens[extra[0]][0])
    return DAY_BESIDE_NAME


def _year_first(rest, runs):
    """(fields, problem) of a numeric date, times taken out (`rest`), from its digit
    `runs` (text, start, end): the year first as 'YYYYMMDD' or 'YYYY[-M[M][-D[D]]]'
    with one separator throughout, and no other number; or the reason it is refused,
    GUESSED_DATE where it does not start with a year."""
    first, start, _ = runs[0]
    if len(first) in (1, 2, 3, 6):      # a day, a month or a two-digit year first
        return None, GUESSED_DATE
    if start and rest[start - 1] in "+-":
        return None, SIGNED_YEAR
    if _BARE_HOUR.search(rest):
        return None, BARE_HOUR
    if len(first) == 8:
        fields, k = [first[:4], first[4:6], first[6:]], 1
    elif len(first) != 4:
        return None, NOT_EIGHT
    else:
        fields, k, separator = [first], 1, None
        while k < len(runs) and len(fields) < 3:
            between = rest[runs[k - 1][2]:runs[k][1]]
            if between not in ("-", "/", ".", " "):
                return None, COMMA if "," in between else SEMICOLON if ";" in between else OTHER_SEPARATOR
            if separator not in (None, between):
                return None, MIXED_SEPARATORS
            if len(runs[k][0]) > 2:
                return None, WIDE_FIELD
            separator = between
            fields.append(runs[k][0])
            k += 1
    if k < len(runs):
        number = runs[k][0]
        between = rest[runs[k - 1][2]:runs[k][1]]
        mark = between.strip(" \t")
        if mark == "+" or (mark == "-" and between[0] in " \t"):
            return None, BARE_OFFSET
        if ":" in between or rest[runs[k][2]:runs[k][2] + 1] == ":":
            return None, BAD_CLOCK
        if mark in ("", "T"):
            if mark == "T" and len(number) <= 2:
                return None, BARE_HOUR
            if len(number) >= 3:
                return None, COMPACT_TIME
        return None, EXTRA_NUMBER.format(number)
    return tuple([int(f) for f in fields] + [None] * (3 - len(fields))), None


def read_day(value, words=True):
    """`read_day_fields` without the fields."""
    return read_day_fields(value, words)[:2]


def read_day_fields(value, words=True):
    """(Timestamp, None, fields): the tz-naive midnight of the day `value` stands for; or
    (None, reason, fields) where it is refused: GUESSED_DATE, why a year-first string is
    refused, an invalid month or day, UNREADABLE or OUT_OF_RANGE. `fields` are the (year,
    month, day) a string spells out, None where it gives none (all None for a value that
    is no string, or a string refused before the parser reads it). A string is read by
    `read_date_text` and the parser is handed the `date_text` the rule checked (`_parser_text`:
    with a mark it would read as a decimal point set apart); the parser
    must then read the year, month and day as the rule reads them (the first of the year
    or month where the string gives no month or day), or the string is a guess. With
    words=False a string must spell its day in digits ('today' and 'now' are refused)."""
    fields = (None, None, None)
    if isinstance(value, str):
        value = date_text(value)
        fields, problem = read_date_text(value)
        if problem is not None:
            return None, problem, (None, None, None)
        if not words and fields == (None, None, None):
            return None, UNREADABLE, fields
    try:
        if value is None or isinstance(value, (bool, np.bool_)):
            raise TypeError
        if isinstance(value, (int, np.integer)):
            v = int(value)
            if not 10000101 <= v <= 99991231:
                raise ValueError
            ts = pd.Timestamp(year=v // 10000, month=v // 100 % 100, day=v % 100)
        elif isinstance(value, str):
            ts = pd.Timestamp(_parser_text(value))
        elif isinstance(value, (_dt.date, np.datetime64)):
            ts = pd.Timestamp(value)
        else:
            raise TypeError
    except (TypeError, ValueError, OverflowError):
        return None, UNREADABLE, fields
    if ts is pd.NaT:
        return None, UNREADABLE, fields
    # the parser must have read the fields where the string puts them, and the first
    # of the year or month where it gives no month or day
    year, month, day = fields
    if year is not None and (year, month or 1, day or 1) != (ts.year, ts.month, ts.day):
        return None, GUESSED_DATE, (None, None, None)
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    ts = ts.normalize()
    try:
        ts.as_unit("ns")
    except (ValueError, OverflowError):   # the calendar and the tables count nanoseconds
        return None, OUT_OF_RANGE, fields
    return ts, None, fields


def _parser_text(text):
    """The date string `text`, which the rule read, as the parser is handed it: in a date
    with a month name, ', ' for a comma or a full stop between a day or a year and a digit
    (`_NUMBER_MARK`). The glue hands its parser the same text (tessivo_py::parser_text)."""
    if ("," in text or "." in text) and any(w[:3].lower() in _MONTHS for w in _WORD.findall(text)):
        return _NUMBER_MARK.sub(r"\1\2\3\4, ", text)
    return text


def to_timestamp(value, what="date"):
    """Read any accepted date-like value as a tz-naive midnight Timestamp.

    Accepts "YYYYMMDD", "YYYY-MM-DD" (optionally with a time), int YYYYMMDD,
    date, datetime, numpy datetime64 and Timestamp. A time of day (e.g. the
    last nanosecond of a period) is dropped: the client works in whole days; a
    timezone-aware value is the day on its own wall clock. Days outside
    1677-09-22 .. 2262-04-11 are refused, and so is a date string whose day and
    month would be guessed ("02-01-2024") or that names no real day ("2024-02-30"),
    see `read_date_text`.
    """
    if value is None:
        raise ValueError("ostrel: {} is required, got None".format(what))
    ts, why = read_day(value)
    if why is None:
        return ts
    if why is OUT_OF_RANGE:
        raise ValueError("ostrel: {} {!r} is out of range; expected a date from 1677-09-22 to "
                         "2262-04-11".format(what, value))
    raise ValueError("ostrel: cannot read {} {!r} as a date; {}".format(what, value, why))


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
