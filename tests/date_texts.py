"""Date strings as callers write them, for the tests of every entry that takes dates.

GUESSED spell a day in an order that could be read day first or month first (or
with a two-digit year); every entry refuses them. KEPT spell it year first (or
with a month name and a four-digit year) and read as the day they spell.
Each is a function of the date it spells.
"""
import datetime

GUESSED = {
    "d-m-Y": lambda d: d.strftime("%d-%m-%Y"),
    "m/d/Y": lambda d: d.strftime("%m/%d/%Y"),
    "unpadded d-m-Y": lambda d: "{}-{}-{}".format(d.day, d.month, d.year),
    "d.m.Y": lambda d: d.strftime("%d.%m.%Y"),
    "d m Y": lambda d: d.strftime("%d %m %Y"),
    "m/d/y": lambda d: d.strftime("%m/%d/%y"),
    "y-m-d": lambda d: d.strftime("%y-%m-%d"),
    "d-m-Y with a time": lambda d: d.strftime("%d-%m-%Y 10:30"),
    # a day past the 12th, which cannot be a month: year, day, month
    "Y/d/m": lambda d: "{:04d}/{:02d}/{:02d}".format(d.year, max(d.day, 13), d.month),
    "month name, two-digit year": lambda d: d.strftime("%b %d %y"),
}

KEPT = {
    "Y/m/d": lambda d: d.strftime("%Y/%m/%d"),
    "unpadded Y-m-d": lambda d: "{}-{}-{}".format(d.year, d.month, d.day),
    "Y.m.d": lambda d: d.strftime("%Y.%m.%d"),
    "Ymd with a time": lambda d: d.strftime("%Y%m%dT103000"),
    "Y-m-d with an offset": lambda d: d.strftime("%Y-%m-%dT10:30+08:00"),
    "time first": lambda d: d.strftime("10:30 %Y-%m-%d"),
    "d month Y": lambda d: d.strftime("%d %B %Y"),
    "month d, Y": lambda d: d.strftime("%b %d, %Y"),
    "int": lambda d: d.year * 10000 + d.month * 100 + d.day,
    "datetime": lambda d: datetime.datetime(d.year, d.month, d.day, 10, 30),
}


def refusal(who, what, text):
    """The message an entry `who` gives for its argument `what` spelt `text`."""
    return ("{}: cannot read {} {!r} as a date; a date string must give the year first, as 'YYYYMMDD' or "
            "'YYYY-MM-DD' (day and month are not guessed)".format(who, what, text))
