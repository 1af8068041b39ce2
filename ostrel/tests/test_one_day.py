"""One-day answers from the market's per-day tables equal the answers of the same
questions asked as ranges of one day, in every respect (types, index, order)."""
import pandas as pd
import pytest

import ostrel
from ostrel import market as market_module

from ostrel_cases import CODES

# listed before and during the data, never listed, delisted, listed after "today",
# suspended, under special treatment; repeated, unknown and index codes; no order
REQUESTS = {
    "all": CODES,
    "quirky": ["600002.XSHG", "000001.XSHE", "600002.XSHG", "NOPE.XSHE", "000300.XSHG",
               "300001.XSHE", "000002.XSHE", "600001.XSHG", "601003.XSHG", "000001.XSHE"],
    "reversed": CODES[::-1],
    "none known": ["NOPE.XSHE", "000300.XSHG"],
    "empty": [],
}
# first data day, special treatment, suspension spell, listing, delisting day, a
# weekend, before the data, the last data day, a day after it
DATES = ["2022-01-04", "2022-06-01", "2022-12-30", "2023-02-01", "2023-03-06", "2023-05-15",
         "2024-03-01", "2023-03-11", "2021-06-01", "2024-06-28", "2024-07-03"]


def both_roads(ask):
    market_module._ONE_DAY_ROAD = True
    try:
        fast = ask()
        market_module._ONE_DAY_ROAD = False
        plain = ask()
    finally:
        market_module._ONE_DAY_ROAD = True
    return fast, plain


def assert_same(fast, plain):
    assert type(fast) is type(plain)
    if isinstance(plain, pd.DataFrame):
        pd.testing.assert_frame_equal(fast, plain, check_exact=True, check_index_type=True,
                                      check_column_type=True)
    elif isinstance(plain, pd.Series):
        pd.testing.assert_series_equal(fast, plain, check_exact=True, check_index_type=True)
    elif isinstance(plain, dict):
        assert list(fast.items()) == list(plain.items())
        assert all(type(k) is type(p) for k, p in zip(fast, plain))
    else:
        assert fast == plain


def as_int(date):
    ts = pd.Timestamp(date)
    return ts.year * 10000 + ts.month * 100 + ts.day


QUERIES = {
    "st days": lambda ids, d: ostrel.client.get_client().execute("get_st_days", ids, as_int(d),
                                                                 as_int(d)),
    "suspended days": lambda ids, d: ostrel.client.get_client().execute(
        "get_suspended_days", ids, as_int(d), as_int(d)),
    "citics": lambda ids, d: ostrel.get_instrument_industry(ids, date=d),
    "sws": lambda ids, d: ostrel.get_instrument_industry(ids, source="sws", date=pd.Timestamp(d)),
    "styles": lambda ids, d: ostrel.get_style_factor_exposure(ids, d, d),
    "two styles": lambda ids, d: ostrel.get_style_factor_exposure(ids, d, d, ["size", "beta"]),
    "cap long": lambda ids, d: ostrel.get_factor(ids, "market_cap", d, d, expect_df=True),
    "cap wide": lambda ids, d: ostrel.get_factor(ids, "market_cap", d, d),
    "fields long": lambda ids, d: ostrel.get_factor(ids, ["market_cap", "pe_ratio"], d, d),
    "cap of members": lambda ids, d: ostrel.get_factor(ids, "market_cap", d, d,
                                                       universe="000300.XSHG", expect_df=True),
    "close wide": lambda ids, d: ostrel.get_price(ids, d, d, fields="close", adjust_type="post"),
}


@pytest.mark.parametrize("query", list(QUERIES))
@pytest.mark.parametrize("request_name", list(REQUESTS))
def test_one_day_answers_equal_one_day_ranges(query, request_name):
    ids = REQUESTS[request_name]
    for date in DATES:
        fast, plain = both_roads(lambda: QUERIES[query](ids, date))
        assert_same(fast, plain)


@pytest.mark.parametrize("query", ["st days", "citics", "styles", "cap long"])
def test_one_code_given_as_text(query):
    for code in ["600002.XSHG", "000001.XSHE", "NOPE.XSHE"]:
        for date in DATES:
            fast, plain = both_roads(lambda: QUERIES[query](code, date))
            assert_same(fast, plain)


def test_one_day_answers_are_new_objects():
    ids, day = REQUESTS["quirky"], as_int("2022-06-01")
    first = ostrel.client.get_client().execute("get_st_days", ids, day, day)
    first["600002.XSHG"] = ()
    first["000001.XSHE"] = (0,)
    again = ostrel.client.get_client().execute("get_st_days", ids, day, day)
    assert again["600002.XSHG"] == (day,) and again["000001.XSHE"] == ()
    tag = ostrel.get_instrument_industry(ids, date="2022-06-01")
    tag.iloc[:, :] = "x"
    assert (ostrel.get_instrument_industry(ids, date="2022-06-01") != "x").all().all()

    # axes are the caller's own too: renaming one answer's leaves the next answer's
    for ask in [lambda: ostrel.get_instrument_industry(ids, date="2022-06-01"),
                lambda: ostrel.get_price(ids, "2022-06-01", "2022-06-01", fields="close"),
                lambda: ostrel.get_factor(ids, "market_cap", "2022-06-01", "2022-06-01", expect_df=True)]:
        expected = ask()
        first = ask()
        first.columns.name = "mine"
        first.index.names = ["mine"] * first.index.nlevels
        pd.testing.assert_frame_equal(ask(), expected, check_exact=True)
