"""Date strings as callers write them, for the tests of every entry that takes dates.

REFUSED spell a day in an order that could be read day first or month first (or
with a two-digit year); or year first, with digits the rule does not take (a comma
is no separator), or with a month or day that no calendar has; every entry refuses
them, for the reason given beside each (a year-first string is told what is wrong
with it, never to give the year first). KEPT spell it year first (or with a month
name and a four-digit year) and read as the day they spell.
Each spelling and each reason is a function of the date it spells.
"""
import calendar
import datetime

YEAR_FIRST = ("a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' (day and month are "
              "not guessed)")


def _guessed(d):
    return YEAR_FIRST


def _wide(text):
    """`text` in full-width digits and separators, as Chinese input methods type it."""
    return "".join(chr(ord(c) + 0xFEE0) if c in "0123456789-/." else c for c in text)


def _arabic_indic(text):
    return "".join(chr(0x0660 + int(c)) if c.isdigit() else c for c in text)


GUESSED = {
    "d-m-Y": lambda d: d.strftime("%d-%m-%Y"),
    "m/d/Y": lambda d: d.strftime("%m/%d/%Y"),
    "unpadded d-m-Y": lambda d: "{}-{}-{}".format(d.day, d.month, d.year),
    "d.m.Y": lambda d: d.strftime("%d.%m.%Y"),
    "d m Y": lambda d: d.strftime("%d %m %Y"),
    "m/d/y": lambda d: d.strftime("%m/%d/%y"),
    "y-m-d": lambda d: d.strftime("%y-%m-%d"),
    "d-m-Y with a time": lambda d: d.strftime("%d-%m-%Y 10:30"),
    "month name, two-digit year": lambda d: d.strftime("%b %d %y"),
    "full-width d-m-Y": lambda d: _wide(d.strftime("%d-%m-%Y")),
    "Arabic-Indic d/m/Y": lambda d: _arabic_indic(d.strftime("%d/%m/%Y")),
}

# year first, with digits the rule does not take: (spelling, reason)
YEAR_FIRST_WRONG = {
    # no separator the rule knows: a parser reads '2024,01,02' as 1 February
    "Y,m,d": (lambda d: d.strftime("%Y,%m,%d"), lambda d: "a comma is no separator"),
    "Y;m;d": (lambda d: d.strftime("%Y;%m;%d"), lambda d: "a semicolon is no separator"),
    "Y m,d": (lambda d: d.strftime("%Y %m,%d"), lambda d: "a comma is no separator"),
    "Y:m:d": (lambda d: d.strftime("%Y:%m:%d"),
              lambda d: "a date's fields are separated by one '-', '/', '.' or space"),
    # year and month, then a number (a parser reads it as the month)
    "Y.m then a number": (lambda d: d.strftime("%Y.%m 5"),
                          lambda d: "its separators differ; one separator stands throughout"),
    "Y/m-d": (lambda d: d.strftime("%Y/%m-%d"), lambda d: "its separators differ; one separator stands throughout"),
    "Y-mmm-d": (lambda d: d.strftime("%Y-0%m-%d"), lambda d: "a month or a day has one or two digits"),
    "seven digits": (lambda d: "{}{}{:02d}".format(d.year, d.month, d.day) if d.month < 10 else
                     "{}{:02d}{}".format(d.year, d.month, d.day % 10),
                     lambda d: "a date without separators has eight digits, 'YYYYMMDD'"),
    # a year below zero to a parser, once the white space is stripped
    "signed Y-m-d": (lambda d: d.strftime(" -%Y-%m-%d"), lambda d: "a year has no sign"),
    # a time of day the rule does not take
    "Y-m-d with an hour": (lambda d: d.strftime("%Y-%m-%d 10 PM"), lambda d: "an hour needs its minutes"),
    "Ymd T and an hour": (lambda d: d.strftime("%Y%m%dT10"), lambda d: "an hour needs its minutes"),
    "Ymd and a time without colons": (
        lambda d: d.strftime("%Y%m%d 103000"),
        lambda d: "a time without colons is 'T' and 'HHMM' or 'HHMMSS' right after the date ('20240102T103000')"),
    "Y-m-d and an offset": (lambda d: d.strftime("%Y-%m-%d +0800"), lambda d: "a UTC offset needs a time of day"),
    "Y-m with a time": (lambda d: d.strftime("%Y-%m 10:30"), lambda d: "a time of day needs a whole date"),
    "Y-m-d with a bad clock": (lambda d: d.strftime("%Y-%m-%d 10:30:5"),
                               lambda d: "a time of day is 'H:MM', 'H:MM:SS' or 'H:MM:SS.f', apart from the date"),
    "Y-m-d, a time and a number": (lambda d: d.strftime("%Y-%m-%d 10:30 7"),
                                   lambda d: "the number 7 is no part of its date or time of day"),
    "Y年m月d, no 日": (lambda d: "{}年{}月{}".format(d.year, d.month, d.day),
                      lambda d: "a date's fields are separated by one '-', '/', '.' or space"),
    # a month name and a four-digit year fix the order, wherever the year stands
    "Y mon d with an hour": (lambda d: d.strftime("%Y %b %d 10 PM"), lambda d: "an hour needs its minutes"),
    "mon d, Y with an hour": (lambda d: d.strftime("%b %d, %Y 10 PM"), lambda d: "an hour needs its minutes"),
    "Y mon d and a number": (lambda d: d.strftime("%Y %b %d 7"),
                             lambda d: "the number 7 is no part of its date or time of day"),
    "d mon Y and a year": (lambda d: d.strftime("%d %b %Y 2030"),
                           lambda d: "the number 2030 is no part of its date or time of day"),
    "two month names": (lambda d: d.strftime("%d %b %B %Y"), lambda d: "a date has one month name"),
    "day apart from the name": (lambda d: d.strftime("%d %Y %b"), lambda d: "its day stands next to its month name"),
    "Ymd and a month name": (lambda d: d.strftime("%Y%m%d %b"),
                             lambda d: "a date with a month name gives its year in four digits"),
}

# year first, with a month or a day that is no part of the calendar
INVALID = {
    "Y-13-d": (lambda d: "{}-13-{:02d}".format(d.year, d.day), lambda d: "its month 13 is invalid"),
    # a day past the 12th, which cannot be a month: year, day, month
    "Y/d/m": (lambda d: "{:04d}/{:02d}/{:02d}".format(d.year, max(d.day, 13), d.month),
              lambda d: "its month {} is invalid".format(max(d.day, 13))),
    "Y.24": (lambda d: "{}.24".format(d.year), lambda d: "its month 24 is invalid"),
    "Y-02-30": (lambda d: "{}-02-30".format(d.year),
                lambda d: "its day 30 is invalid ({}-02 has {} days)".format(d.year, calendar.monthrange(d.year, 2)[1])),
    "Ym32": (lambda d: d.strftime("%Y%m32"),
             lambda d: "its day 32 is invalid ({} has {} days)".format(d.strftime("%Y-%m"),
                                                                     calendar.monthrange(d.year, d.month)[1])),
    "full-width Y-13-d": (lambda d: _wide("{}-13-{:02d}".format(d.year, d.day)), lambda d: "its month 13 is invalid"),
    "Y年13月d日": (lambda d: "{}年13月{}日".format(d.year, d.day), lambda d: "its month 13 is invalid"),
}

REFUSED = dict({k: (spell, _guessed) for k, spell in GUESSED.items()}, **YEAR_FIRST_WRONG, **INVALID)

KEPT = {
    "Y/m/d": lambda d: d.strftime("%Y/%m/%d"),
    "unpadded Y-m-d": lambda d: "{}-{}-{}".format(d.year, d.month, d.day),
    "Y.m.d": lambda d: d.strftime("%Y.%m.%d"),
    "Y m d": lambda d: d.strftime("%Y %m %d"),
    # surrounding white space, control separators included, is stripped before the rule reads the text
    "Y-m-d in white space": lambda d: d.strftime("\t%Y-%m-%d\x1c "),
    "Ymd with a time": lambda d: d.strftime("%Y%m%dT103000"),
    "Y-m-d with an offset": lambda d: d.strftime("%Y-%m-%dT10:30+08:00"),
    "time first": lambda d: d.strftime("10:30 %Y-%m-%d"),
    "d month Y": lambda d: d.strftime("%d %B %Y"),
    "month d, Y": lambda d: d.strftime("%b %d, %Y"),
    # a comma right before the year, after a day of one digit or two
    "month d,Y": lambda d: d.strftime("%b %d,%Y"),
    "month unpadded d,Y": lambda d: "{} {},{}".format(d.strftime("%b"), d.day, d.year),
    "d-mon-Y": lambda d: d.strftime("%d-%b-%Y"),
    "mon-d-Y": lambda d: d.strftime("%b-%d-%Y"),
    # the name fixes the order, whatever one separator stands beside it
    "mon/d/Y": lambda d: d.strftime("%b/%d/%Y"),
    "d/mon/Y": lambda d: d.strftime("%d/%b/%Y"),
    # the fields marked, as Chinese users write a date
    "Y年m月d日": lambda d: "{}年{}月{}日".format(d.year, d.month, d.day),
    "padded Y年m月d日 with a time": lambda d: d.strftime("%Y年%m月%d日 10:30"),
    "full-width Y年m月d日": lambda d: _wide("{}年{}月{}日".format(d.year, d.month, d.day)),
    "full-width Y-m-d": lambda d: _wide(d.strftime("%Y-%m-%d")),
    "full-width Ymd": lambda d: _wide(d.strftime("%Y%m%d")),
    "Arabic-Indic Y/m/d": lambda d: _arabic_indic(d.strftime("%Y/%m/%d")),
    "int": lambda d: d.year * 10000 + d.month * 100 + d.day,
    "datetime": lambda d: datetime.datetime(d.year, d.month, d.day, 10, 30),
}


def refusal(who, what, text, reason=YEAR_FIRST):
    """The message an entry `who` gives for its argument `what` spelt `text`."""
    return "{}: cannot read {} {!r} as a date; {}".format(who, what, text, reason)
