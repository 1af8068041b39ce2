"""Argument converters shared by the client and its callers."""
from .dates import to_date_int


def ensure_date_int(date):
    """A date-like value as the integer YYYYMMDD (20170101 for 1 January 2017)."""
    return to_date_int(date)
