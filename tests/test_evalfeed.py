"""The analysis data source against direct queries of the market-data client."""
import calendar
import datetime
import logging
import re

import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.analysis import evalfeed
from tessivo.analysis.evalfeed import Evalfeed

from date_texts import KEPT, REFUSED, refusal

CODES = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE", "000005.XSHE",
         "600000.XSHG", "600001.XSHG", "600002.XSHG", "600003.XSHG", "600004.XSHG"]
SUSPENDED = "000002.XSHE"          # suspended 2017-06-01 .. 2017-06-06
ST = "000004.XSHE"                 # special treatment 2017-05-02 .. 2017-06-30
NEW = "600004.XSHG"                # listed 2017-01-05
UNLISTED = "600000.XSHG"           # listed 2017-08-30
MARKET_CAP_END = "2017-09-29"      # last published market cap


@pytest.fixture
def feed():
    ostrel.init(codes=CODES, seed=5, start_date="2016-06-01", today="2017-12-29",
                suspend={SUSPENDED: [("2017-06-01", "2017-06-06")]},
                st={ST: [("2017-05-02", "2017-06-30")], "000003.XSHE": []},
                listing={NEW: {"listed_date": "2017-01-05", "de_listed_date": "0000-00-00"},
                         UNLISTED: {"listed_date": "2017-08-30", "de_listed_date": "0000-00-00"}},
                field_end={"market_cap": MARKET_CAP_END})
    return Evalfeed()


@pytest.fixture
def calls(monkeypatch):
    """Records the named queries sent to the client (the client still answers them)."""
    client = ostrel.client.get_client()
    real = client.execute
    seen = []

    def execute(name, *args, **kwargs):
        seen.append((name, args, kwargs))
        return real(name, *args, **kwargs)
    monkeypatch.setattr(client, "execute", execute)
    return seen


def spy(monkeypatch, name):
    """Records calls of one client function and the answers it gave."""
    real = getattr(ostrel, name)
    seen = []

    def wrapper(*args, **kwargs):
        answer = real(*args, **kwargs)
        seen.append((args, kwargs, answer))
        return answer
    monkeypatch.setattr(ostrel, name, wrapper)
    return seen


# ------------------------------------------------------------------ module and class
def test_module_namespace_and_class_layout():
    names = [k for k in vars(evalfeed) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ["ostrel", "logging", "pd", "np", "ensure_date_int", "Evalfeed"]
    assert evalfeed.ostrel is ostrel and evalfeed.pd is pd and evalfeed.np is np
    assert evalfeed.ensure_date_int is ostrel.validators.ensure_date_int
    assert Evalfeed.__bases__ == (object,) and Evalfeed.__doc__ is None
    ops = [k for k in vars(Evalfeed) if k not in ("__module__", "__dict__", "__weakref__", "__doc__",
                                                   "__qualname__", "__firstlineno__",
                                                   "__static_attributes__")]
    assert ops == ["__init__", "get_trading_dates", "is_st_stock", "get_close_price", "is_new_stock",
                   "is_suspended", "get_industry_tag", "get_price_change_rate",
                   "get_combined_index_components", "get_style_factor", "get_market_cap", "__getattr__"]
    static = {k for k in ops if isinstance(vars(Evalfeed)[k], staticmethod)}
    assert static == set(ops) - {"__init__", "get_industry_tag", "__getattr__"}
    feed = Evalfeed()
    assert vars(feed) == {}
    with pytest.raises(TypeError):
        Evalfeed(1)


def test_arguments_by_position_or_keyword(feed):
    by_kw = Evalfeed.get_close_price(order_book_ids=CODES[:2], start_date="20170103", end_date="20170110")
    pd.testing.assert_frame_equal(by_kw, feed.get_close_price(CODES[:2], "20170103", "20170110"))
    with pytest.raises(TypeError):
        Evalfeed.get_trading_dates("20170103")
    with pytest.raises(TypeError):
        feed.get_industry_tag(CODES)
    with pytest.raises(TypeError):
        Evalfeed.get_style_factor(CODES, "20170103")


# ------------------------------------------------------------------ forwarding
def test_unknown_names_are_the_clients(feed):
    assert feed.instruments is ostrel.instruments
    assert feed.all_instruments is ostrel.all_instruments
    day = pd.Timestamp("2017-07-03")
    assert feed.index_components("000905.XSHG", day) == ostrel.index_components("000905.XSHG", day)
    assert feed.get_previous_trading_date(day) == ostrel.get_previous_trading_date(day)
    with pytest.raises(AttributeError) as err:
        feed.no_such_client_function
    with pytest.raises(AttributeError) as direct:
        ostrel.no_such_client_function
    assert str(err.value) == str(direct.value)
    # Forwarding is an instance service: the class itself does not forward.
    with pytest.raises(AttributeError):
        Evalfeed.index_components


def test_forwarding_follows_the_client_module(feed, monkeypatch):
    def marker(*args):
        return args
    monkeypatch.setattr(ostrel, "index_components", marker)
    assert feed.index_components("000300.XSHG", "20170103") == ("000300.XSHG", "20170103")


# ------------------------------------------------------------------ calendar
@pytest.mark.parametrize("start, end", [
    ("20170103", "20170228"),
    (pd.Timestamp("2017-01-03"), pd.Timestamp("2017-02-28")),
    (datetime.date(2017, 1, 1), datetime.datetime(2017, 2, 28)),
    ("2017-01-07", "2017-01-08"),               # a weekend: no trading date
])
def test_trading_dates(feed, start, end):
    got = Evalfeed.get_trading_dates(start, end)
    assert isinstance(got, pd.DatetimeIndex)
    expected = pd.DatetimeIndex([pd.Timestamp(d) for d in ostrel.get_trading_dates(start, end)])
    assert list(got) == list(expected)
    assert got.is_monotonic_increasing
    assert all(d.weekday() < 5 for d in got)


# ------------------------------------------------------------------ prices
def test_close_price_is_the_post_adjusted_close_table(feed):
    start, end = "20170515", "20170615"
    got = feed.get_close_price(CODES, start, end)
    wide = ostrel.get_price(CODES, start, end, fields="close", adjust_type="post")
    assert sorted(got.columns) == sorted(wide.columns)
    assert got.index.equals(wide.index)
    pd.testing.assert_frame_equal(got[wide.columns], wide, check_names=False)
    # The suspended stock has no close on its suspended days; the others do.
    days = pd.to_datetime(["2017-06-01", "2017-06-02", "2017-06-05"])
    assert got.loc[days, SUSPENDED].isna().all()
    assert got.loc[days].drop(columns=[SUSPENDED, UNLISTED], errors="ignore").notna().all().all()


@pytest.mark.parametrize("codes, start, end", [
    (CODES, "20170515", "20170615"),                            # a suspension spell
    (CODES[::-1] + CODES[:3], "20161201", "20170110"),          # any order, repeats
    (["999999.XSHE", "000001.XSHE"], "20170103", "20170103"),   # one day, an unknown code
])
def test_close_price_is_the_unstacked_answer(feed, codes, start, end):
    long = ostrel.get_price(codes, start, end, fields="close", adjust_type="post", expect_df=True)
    pd.testing.assert_frame_equal(feed.get_close_price(codes, start, end),
                                  long["close"].unstack("order_book_id"), check_exact=True,
                                  check_index_type=True, check_column_type=True, check_freq=True)


def test_close_price_of_codes_the_client_lacks(feed):
    got = feed.get_close_price(["000001.XSHE", "999999.XSHE", "600001.XSHG"], "20170103", "20170110")
    assert list(got.columns) == ["000001.XSHE", "600001.XSHG"]
    none = feed.get_close_price(["999999.XSHE"], "20170103", "20170110")
    assert isinstance(none, pd.DataFrame) and none.empty
    assert ostrel.get_price(["999999.XSHE"], "20170103", "20170110", fields="close",
                            adjust_type="post", expect_df=True) is None


def test_price_change_rate_of_one_code(feed, monkeypatch):
    seen = spy(monkeypatch, "get_price")
    got = feed.get_price_change_rate("000001.XSHE", "20170107", "20170120")   # starts on a Saturday
    (args, kwargs, _), = seen
    assert args[0] == ["000001.XSHE"]
    assert args[1] == pd.Timestamp("2017-01-06")
    assert kwargs == {"fields": "close", "adjust_type": "post"}
    close = ostrel.get_price("000001.XSHE", "20170106", "20170120", fields="close", adjust_type="post")
    assert list(got.columns) == ["000001.XSHE"]
    assert len(got) == len(close) - 1
    assert got.index[0] == pd.Timestamp("2017-01-09")
    expected = close.to_numpy()[1:] / close.to_numpy()[:-1] - 1
    np.testing.assert_allclose(got["000001.XSHE"].to_numpy(), expected, rtol=1e-12)


def test_price_change_rate_carries_the_last_close_over_a_suspension(feed):
    codes = [SUSPENDED, "000001.XSHE"]
    got = feed.get_price_change_rate(codes, "20170525", "20170609")
    prev = ostrel.get_previous_trading_date("20170525")
    long = ostrel.get_price(codes, prev, "20170609", fields="close", adjust_type="post", expect_df=True)
    close = long["close"].unstack("order_book_id")
    assert got.index.equals(close.index[1:])
    for code in codes:
        values = close[code].to_numpy()
        last = values.copy()
        for i in range(1, len(last)):               # last known close on or before each day
            if np.isnan(last[i]):
                last[i] = last[i - 1]
        expected = last[1:] / last[:-1] - 1
        np.testing.assert_allclose(got[code].to_numpy(), expected, rtol=1e-12)
    suspended = got.loc["2017-06-01":"2017-06-06", SUSPENDED]
    assert (suspended == 0).all()


# ------------------------------------------------------------------ status
@pytest.mark.parametrize("date", ["20170601", 20170601, pd.Timestamp("2017-06-01"), datetime.date(2017, 6, 1)])
def test_st_status_keeps_order_and_repeats(feed, calls, date):
    codes = [ST, "000001.XSHE", ST, "600001.XSHG"]
    got = Evalfeed.is_st_stock(codes, date)
    assert got.dtype == np.bool_ and got.ndim == 1
    assert got.tolist() == [True, False, True, False]
    assert calls == [("get_st_days", (codes, 20170601, 20170601), {})]


def test_st_status_against_the_st_days(feed):
    codes = [ST, "000001.XSHE", "000003.XSHE"]
    for day in ostrel.get_trading_dates("20170420", "20170710"):
        st_days = ostrel.client.get_client().execute("get_st_days", codes, 20160601, 20171229)
        d = int(day.strftime("%Y%m%d"))
        expected = [d in st_days[c] for c in codes]
        assert Evalfeed.is_st_stock(codes, day).tolist() == expected
    assert Evalfeed.is_st_stock(codes, "20170601")[0] and not Evalfeed.is_st_stock(codes, "20170703")[0]


@pytest.mark.parametrize("periods", [
    [("2017-05-02", "2017-05-31"), ("2017-06-01", "2017-06-30")],      # *ST the day after ST ends
    [("2017-05-02", "2017-06-02"), ("2017-06-05", "2017-06-30")],      # over a weekend
    [("2017-05-02", "2017-06-15"), ("2017-06-01", "2017-06-30")],      # overlapping
    [("2017-05-02", "2017-06-30"), ("2017-05-15", "2017-05-31")],      # nested
], ids=["next day", "weekend", "overlapping", "nested"])
def test_st_status_over_periods_that_meet(periods):
    ostrel.init(codes=CODES, seed=5, start_date="2016-06-01", today="2017-12-29", st={ST: periods})
    for day in ostrel.get_trading_dates("20170420", "20170710"):
        expected = any(pd.Timestamp(a) <= day <= pd.Timestamp(b) for a, b in periods)
        assert Evalfeed.is_st_stock([ST], day).tolist() == [expected], day


def test_st_status_of_one_code_and_of_none(feed):
    assert Evalfeed.is_st_stock(ST, "20170601").tolist() == [True]
    empty = Evalfeed.is_st_stock([], "20170601")
    assert empty.dtype == np.bool_ and empty.shape == (0,)
    assert (~empty).dtype == np.bool_


def test_unknown_st_code_fails_with_the_lookup_error(feed, monkeypatch):
    client = ostrel.client.get_client()
    real = client.execute
    monkeypatch.setattr(client, "execute", lambda name, codes, a, b: {k: v for k, v in real(name, codes, a, b).items()
                                                                      if k != ST})
    with pytest.raises(KeyError):
        Evalfeed.is_st_stock([ST], "20170601")


@pytest.mark.parametrize("date, day", [
    (pd.Timestamp("2017-06-01"), 20170601), ("20170601", 20170601), ("2017-06-01", 20170601),
    (datetime.datetime(2017, 6, 1, 15, 30), 20170601), (pd.Timestamp("2017-01-01"), 20170101),
    ("20170101", 20170101),
])
def test_suspension_sends_the_integer_date(feed, calls, date, day):
    Evalfeed.is_suspended([SUSPENDED], date)
    assert calls == [("get_suspended_days", ([SUSPENDED], day, day), {})]


def test_suspension_status(feed, calls):
    codes = [SUSPENDED, "000001.XSHE", SUSPENDED]
    got = Evalfeed.is_suspended(codes, "20170601")
    assert got.dtype == np.bool_ and got.tolist() == [True, False, True]
    assert Evalfeed.is_suspended(codes, "20170607").tolist() == [False, False, False]
    one = Evalfeed.is_suspended(SUSPENDED, "20170602")
    assert one.tolist() == [True]
    assert calls[-1][1][0] == [SUSPENDED]
    # Every trading day of the month against the client's suspension days.
    days = ostrel.client.get_client().execute("get_suspended_days", CODES, 20170501, 20170630)
    for day in ostrel.get_trading_dates("20170501", "20170630"):
        d = int(day.strftime("%Y%m%d"))
        assert Evalfeed.is_suspended(CODES, day).tolist() == [d in days[c] for c in CODES]


def test_suspension_with_false_or_absent_answers(feed, monkeypatch):
    client = ostrel.client.get_client()
    real = client.execute

    def execute(name, codes, a, b):
        answer = real(name, codes, a, b)
        del answer["000001.XSHE"]            # absent: not suspended
        return answer                         # the others: [] (false) unless suspended
    monkeypatch.setattr(client, "execute", execute)
    got = Evalfeed.is_suspended(["000001.XSHE", "600001.XSHG", SUSPENDED], "20170601")
    assert got.tolist() == [False, False, True]


@pytest.mark.parametrize("date, expected", [
    (pd.Timestamp("2017-01-05") + pd.Timedelta(days=179), True),
    (pd.Timestamp("2017-01-05") + pd.Timedelta(days=179, hours=23), True),
    (pd.Timestamp("2017-01-05") + pd.Timedelta(days=180), False),
    (pd.Timestamp("2016-12-01"), True),           # before the listing: negative days
    (pd.Timestamp("2017-12-29"), False),
])
def test_new_stock(feed, date, expected):
    assert ostrel.instruments(NEW).listed_date == "2017-01-05"
    assert Evalfeed.is_new_stock(NEW, date) is expected


def no_answer(monkeypatch, query):
    """The client answers None to one named query."""
    client = ostrel.client.get_client()
    real = client.execute
    monkeypatch.setattr(client, "execute", lambda name, *a, **k: None if name == query else real(name, *a, **k))


# A None answer from the client: an empty or all-false result and a logged warning.
@pytest.mark.parametrize("call, setup, expected, text", [
    (lambda: Evalfeed.get_price_change_rate("000001.XSHE", "20100105", "20100201"), None,
     lambda got: list(got.columns) == ["000001.XSHE"] and got.empty and isinstance(got.index, pd.DatetimeIndex),
     "got none price change rate from 20100105 to 20100201, ignore."),
    (lambda: Evalfeed.is_suspended([SUSPENDED, "000001.XSHE"], "20170601"), "get_suspended_days",
     lambda got: got.dtype == np.bool_ and got.tolist() == [False, False],
     "got none suspended days at date: 20170601, ignore."),
    (lambda: Evalfeed.is_st_stock([ST, "000001.XSHE"], "20170601"), "get_st_days",
     lambda got: got.dtype == np.bool_ and got.tolist() == [False, False],
     "got none st days at date: 20170601, ignore."),
    (lambda: Evalfeed.is_new_stock("999999.XSHE", pd.Timestamp("2017-06-01")), None,
     lambda got: got is False, "got none instrument for 999999.XSHE, ignore."),
    (lambda: Evalfeed.get_combined_index_components("000905.XSHG", "20100104", "20160801"), None,
     lambda got: got == members_over("000905.XSHG", "20160601", "20160801") and got,
     "got none index components of 000905.XSHG at date: 20100104, ignore."),
])
def test_none_answers(feed, monkeypatch, caplog, call, setup, expected, text):
    if setup:
        no_answer(monkeypatch, setup)
    with caplog.at_level(logging.WARNING):
        got = call()
    assert expected(got)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.WARNING, text)]


def test_combined_index_components_without_start_members(feed, monkeypatch, caplog):
    monkeypatch.setattr(ostrel, "index_components", lambda index_name, date: None)
    with caplog.at_level(logging.WARNING):
        got = Evalfeed.get_combined_index_components("000905.XSHG", "20160701", "20171229")
    snapshots = ostrel.client.get_client().execute("__internal__index_components", index_name="000905.XSHG",
                                                   start_date=20160701, end_date=20171229)
    assert got == sorted({c for s in snapshots for c in s["component_ids"]})
    assert caplog.records[0].getMessage() == "got none index components of 000905.XSHG at date: 20160701, ignore."


# ------------------------------------------------------------------ industries, styles, caps
@pytest.mark.parametrize("date", ["20170601", "2016-08-01", pd.Timestamp("2017-12-28"), datetime.date(2017, 3, 1)])
def test_industry_tag(feed, monkeypatch, date):
    seen = spy(monkeypatch, "get_instrument_industry")
    got = feed.get_industry_tag(CODES, date)
    (args, kwargs, answer), = seen
    assert args == (CODES,)
    assert kwargs == {"source": "citics_2019", "date": pd.Timestamp(date)}
    assert type(kwargs["date"]) is pd.Timestamp
    pd.testing.assert_series_equal(got, answer["first_industry_name"])
    assert got.name == "first_industry_name" and got.index.name == "order_book_id"
    alive = [c for c in CODES if ostrel.instruments(c).listed_date <= pd.Timestamp(date).strftime("%Y-%m-%d")]
    assert set(got.index) <= set(alive)


def test_industry_tag_without_any_classified_stock(feed):
    assert ostrel.get_instrument_industry([UNLISTED], date=pd.Timestamp("2017-06-01")) is None
    got = feed.get_industry_tag([UNLISTED], "20170601")
    assert isinstance(got, pd.Series) and got.empty and got.isna().all()


@pytest.mark.parametrize("factors", [None, ["size", "beta"], ["momentum"]])
def test_style_factor(feed, monkeypatch, factors):
    day = pd.Timestamp("2017-06-01")
    direct = ostrel.get_style_factor_exposure(CODES, day, day, factors)
    seen = spy(monkeypatch, "get_style_factor_exposure")
    got = Evalfeed.get_style_factor(CODES, day, factors)
    (args, kwargs, answer), = seen
    assert args == (CODES, day, day, factors) and kwargs == {}
    assert got is answer
    assert got.index.nlevels == 1 and got.index.name == "order_book_id"
    expected = direct.xs(day, level="date")
    pd.testing.assert_frame_equal(got, expected)
    assert list(got.columns) == (list(ostrel.STYLE_FACTORS) if factors is None else factors)


@pytest.mark.parametrize("date, text", [
    ("20170101", "20170101"),
    (pd.Timestamp("2017-01-01"), "2017-01-01 00:00:00"),
])
def test_style_factor_missing_logs_a_warning(feed, caplog, date, text):
    assert ostrel.get_style_factor_exposure(CODES, date, date, None) is None
    with caplog.at_level(logging.WARNING):
        assert Evalfeed.get_style_factor(CODES, date, None) is None
    record, = caplog.records
    assert record.levelno == logging.WARNING and record.name == "root"
    assert record.getMessage() == "got none style factors at date: {}, ignore.".format(text)


def test_market_cap(feed):
    day = pd.Timestamp("2017-06-01")
    got = Evalfeed.get_market_cap(CODES, day)
    assert got.index.nlevels == 1 and got.name == "market_cap"
    wide = ostrel.get_factor(CODES, "market_cap", day, day)
    expected = wide.loc[day]
    pd.testing.assert_series_equal(got.reindex(expected.index), expected, check_names=False)
    assert np.isnan(got[UNLISTED])                      # not listed yet
    # Suspended on the day: the last close times the shares, still a value.
    assert got[SUSPENDED] > 0


@pytest.mark.parametrize("codes", [CODES, CODES[::-1] + CODES[:2], ["999999.XSHE"] + CODES[3:]])
def test_market_cap_is_the_answer_without_its_date_level(feed, codes):
    day = pd.Timestamp("2017-06-01")
    long = ostrel.get_factor(codes, "market_cap", day, day, expect_df=True)
    pd.testing.assert_series_equal(Evalfeed.get_market_cap(codes, day), long["market_cap"].droplevel("date"),
                                   check_exact=True, check_index_type=True)


def test_market_cap_when_nothing_is_published(feed):
    day = pd.Timestamp("2017-10-09")                     # after the last published market cap
    assert ostrel.get_factor(CODES, "market_cap", day, day, expect_df=True) is None
    got = Evalfeed.get_market_cap(CODES, day)
    assert isinstance(got, pd.Series) and got.empty and got.isna().all()


# ------------------------------------------------------------------ index membership
def members_over(index_name, start, end):
    """Every code that the client lists as a member on some trading date of the range."""
    per_day = ostrel.index_components(index_name, start_date=start, end_date=end) or {}
    return sorted({c for codes in per_day.values() for c in codes})


@pytest.mark.parametrize("index_name, start, end", [
    ("000905.XSHG", "20160601", "20171229"),             # starts on a membership change
    ("000905.XSHG", "20160701", "20171229"),             # starts between changes
    ("000905.XSHG", "20170103", "20170612"),             # no change inside the range
    ("000300.XSHG", pd.Timestamp("2017-06-15"), pd.Timestamp("2017-12-15")),
    ("000852.XSHG", "20161215", "20170616"),
])
def test_combined_index_components(feed, calls, index_name, start, end):
    got = Evalfeed.get_combined_index_components(index_name, start, end)
    assert got == members_over(index_name, start, end)
    assert got == sorted(set(got))
    assert calls[0] == ("__internal__index_components", (),
                        {"index_name": index_name, "start_date": ostrel.validators.ensure_date_int(start),
                         "end_date": ostrel.validators.ensure_date_int(end)})


def test_combined_index_components_asks_start_members_only_when_needed(feed, monkeypatch):
    snapshots = ostrel.client.get_client().execute("__internal__index_components", index_name="000905.XSHG",
                                                   start_date=20160601, end_date=20171229)
    change = snapshots[3]["trade_date"]                  # 2017-06-15
    seen = spy(monkeypatch, "index_components")
    Evalfeed.get_combined_index_components("000905.XSHG", change, "20171229")
    assert seen == []                                    # first record on the start date itself
    day_before = ostrel.get_previous_trading_date(change)
    got = Evalfeed.get_combined_index_components("000905.XSHG", day_before, "20171229")
    (args, kwargs, answer), = seen
    assert args == ("000905.XSHG", day_before) and kwargs == {}
    expected = set(answer) | {c for s in snapshots[3:] for c in s["component_ids"]}
    assert got == sorted(expected)
    seen.clear()
    # No change in the range: the start-date members alone.
    got = Evalfeed.get_combined_index_components("000905.XSHG", "20170103", "20170110")
    (args, kwargs, answer), = seen
    assert got == sorted(answer)


def test_combined_index_components_with_no_answer(feed, monkeypatch):
    client = ostrel.client.get_client()
    monkeypatch.setattr(client, "execute", lambda name, **kwargs: None)
    got = Evalfeed.get_combined_index_components("000905.XSHG", "20170103", "20170110")
    assert got == sorted(ostrel.index_components("000905.XSHG", "20170103"))


# ------------------------------------------------------------------ date strings
# Every operation reads a date string year first; one that could be read day first
# or month first ('01-06-2017') is refused before the client is asked for data,
# naming the operation (or the client function that reads it) and the argument.
JUNE_1, JUNE_30 = datetime.date(2017, 6, 1), datetime.date(2017, 6, 30)
FEED_CALLS = {
    "trading_dates": (lambda d: Evalfeed.get_trading_dates(d, JUNE_30), "ostrel", "start_date"),
    "st": (lambda d: Evalfeed.is_st_stock([ST, SUSPENDED], d), "ostrel", "date"),
    "close": (lambda d: Evalfeed.get_close_price(CODES, d, JUNE_30), "ostrel", "start_date"),
    "suspended": (lambda d: Evalfeed.is_suspended([ST, SUSPENDED], d), "Evalfeed.is_suspended", "date"),
    "industry": (lambda d: Evalfeed().get_industry_tag(CODES, d), "Evalfeed.get_industry_tag", "date"),
    "change_rate": (lambda d: Evalfeed.get_price_change_rate(CODES, d, JUNE_30), "ostrel", "date"),
    "members": (lambda d: Evalfeed.get_combined_index_components("000905.XSHG", d, JUNE_30), "ostrel", "date"),
    "styles": (lambda d: Evalfeed.get_style_factor(CODES, d, None), "ostrel", "start_date"),
    "market_cap": (lambda d: Evalfeed.get_market_cap(CODES, d), "ostrel", "start_date"),
}


@pytest.mark.parametrize("call,who,what", FEED_CALLS.values(), ids=FEED_CALLS.keys())
@pytest.mark.parametrize("spell,reason", REFUSED.values(), ids=REFUSED.keys())
def test_date_strings_without_the_year_first_are_refused(feed, calls, call, who, what, spell, reason):
    text = spell(JUNE_1)
    with pytest.raises(ValueError) as e:
        call(text)
    assert str(e.value) == refusal(who, what, text, reason(JUNE_1))
    assert calls == []


def _same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, pd.Index):
        pd.testing.assert_index_equal(a, b)
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
    else:
        assert a == b


@pytest.mark.parametrize("call", [c for c, _, _ in FEED_CALLS.values()], ids=FEED_CALLS.keys())
@pytest.mark.parametrize("spell", KEPT.values(), ids=KEPT.keys())
def test_year_first_date_strings_read_as_their_day(feed, call, spell):
    _same(call(spell(JUNE_1)), call(JUNE_1))


@pytest.mark.parametrize("spell", KEPT.values(), ids=KEPT.keys())
def test_suspension_of_a_year_first_date_string_asks_for_its_day(feed, calls, spell):
    Evalfeed.is_suspended([SUSPENDED], spell(JUNE_1))
    assert calls == [("get_suspended_days", ([SUSPENDED], 20170601, 20170601), {})]


# why every entry refuses a value that is no date at all, a string no rule names a fault of too
UNREADABLE = ("expected 'YYYYMMDD', 'YYYY-MM-DD', an int YYYYMMDD, a date, a datetime, a numpy datetime64 or a "
              "Timestamp")


def _reading(call):
    """The day a call reads, or how it refuses the string: the reason it gives, 'out of range' or
    'unreadable'."""
    try:
        return call()
    except ValueError as e:
        if " is out of range; expected a date from 1677-09-22 to 2262-04-11" in str(e):
            return "out of range"
        reason = str(e).split(" as a date; ", 1)[-1]
        return "unreadable" if reason == UNREADABLE else reason


@pytest.mark.parametrize("text", [
    "20170601", "2017-06-01", "2017/6/1", "2017.06.01", "2017 06 01", "2017-06", "2017", "20170601T1030",
    "2017-06-01T10:30:00.5+08:00", "10:30 2017-06-01", "2017-06-01 10:00 PM", "1 June 2017", "June 1, 2017",
    "Thursday, 1 Jun 2017 10:30 +0800", "2017-Jun-01", "01-06-2017", "06/01/2017", "1.6.2017", "01 06 2017",
    "17-06-01", "170601", "201706", "06-2017", "Jun 1 17", "1 Jun", "Thu 06/01/2017", "2017/13/06",
    "2017-06-01-10", "2017-13-01", "2017-06-31", "1.5", "", "today",
    # month names beside hyphens, which are no UTC offsets
    "01-Jun-2017", "Jun-01-2017", "01-Jun-2017 10:30-05:00",
    # days that no calendar has
    "2017-02-29", "2016-02-29", "20170631", "2017.24", "Jun 31 2017", "0000-01-01",
    # Unicode digits: full-width, Arabic-Indic, Devanagari, a full-width day first
    "２０１７-０６-０１", "２０１７／０６／０１", "２０１７０６０１", "٢٠١٧-٠٦-٠١", "२०१७-०६-०१", "０１-０６-２０１７",
    "２０１７-１３-０１",
    # digits the rule does not take, and a year the parser reads below zero
    "2017.06 5", "Jun 2017.02", "-2017", " -2017-06-01", "2017 10 PM",
    "2017,06,01", "2017,11,12", "2017;06;01", "2017 06,01", "2017,13,1", "Jan 2 2024 12", "Jan Feb 2024",
    # surrounding white space and control characters, stripped alike; a time of day alone is no date
    " 12:00", "12:00", " today", "\x1c2017-06-01", "2017-06-01\x1f", "\x85\xa02017-06-01\u3000", " \x1c12:00",
    "\ud8002017-06-01",
    # a year first, refused for what is wrong with it
    "2017-06-01 10 PM", "20170601 103000", "2017-06-01T10", "2017-06-01 +0800", "2017-06 10:30", "10:30 2017",
    "2017/06-01", "2017-006-01", "2017601", "201706011", "2017  06  01", "2017:06:01", "2017-06-01:10:30",
    "2017-06-01 1:5", "2017-06-01 10:30 5", "2017-06-01 T1030", "2017-06-01 10", "+2017-06-01",
    # the fields marked with 年, 月 and 日, and month names beside a '/'
    "2017年6月1日", "2017年06月01日 10:30", "２０１７年６月１日", "2017年6月", "2017年6月1", "2017年13月1日",
    "2017年6月31日", "2017年6月1日10:30", "\ud800 2017年6月1日", "Jun/01/2017", "01/Jun/2017", "18/Mar/2029", "07/Jan/2028",
    # a comma after the day of a month name, whatever the day's width; a time's fraction
    "Jun 1,2017", "Jun 12,2017", "Jun 01,2017 10:30:00,5", "Jun. 30,2017", "JUN12,2017", "Jun 31,2017",
    "Jun 1.2017", "Jun 12.2017", "2017,1 Jun", "2017,12 Jun", "2017.12.Jun 10:30:00.5", "Jun 12,2017T103000,5",
    "2017-06-01T10:30:00,25", "20170601T103000,5",
])
def test_the_library_reads_date_strings_as_the_client_does(feed, calls, text):
    assert _library_reading(calls, text) == _reading(lambda: ostrel.validators.ensure_date_int(text))


def _library_reading(calls, text):
    def library():
        Evalfeed.is_suspended([SUSPENDED], text)
        return calls[-1][1][1]
    return _reading(library)


# An independent reading of the year-first rule: the accepted spellings as whole-string patterns.
_MONTH_NAMES = {"Jan": 1, "January": 1, "Feb": 2, "February": 2, "Jun": 6, "June": 6, "Dec": 12, "December": 12}
_Y, _M, _D = r"(?P<Y>\d{4})", r"(?P<m>\d{1,2})", r"(?P<d>\d{1,2})"
_B = "(?P<b>{})".format("|".join(_MONTH_NAMES))
_DAY_FORMS = ([r"(?P<Y>\d{4})(?P<m>\d\d)(?P<d>\d\d)"] + [_Y + s + _M + s + _D for s in ("-", "/", r"\.", " ")] +
              [_D + " " + _B + " " + _Y, _B + " " + _D + ", ?" + _Y, _D + "-" + _B + "-" + _Y, _Y + "-" + _B + "-" + _D,
               _B + "/" + _D + "/" + _Y, _D + "/" + _B + "/" + _Y, _Y + "年" + _M + "月" + _D + "日"])
_PARTIAL_FORMS = [_Y, _B + " " + _Y, _Y + "年" + _M + "月"] + [_Y + s + _M for s in ("-", "/", r"\.", " ")]
_OFFSET = r"(?: ?[+-]\d\d(?::?\d\d)?)?"
_CLOCK = r"\d{1,2}:\d\d(?::\d\d(?:[.,]\d+)?)?(?: [AP]M)?" + _OFFSET
_COMPACT = r"T\d{4}(?:\d\d)?(?:[.,]\d+)?" + _OFFSET
# a time of day goes with a whole date only
_FORMS = (_DAY_FORMS + _PARTIAL_FORMS + [d + "[ T]" + _CLOCK for d in _DAY_FORMS] +
          [_CLOCK + " " + d for d in _DAY_FORMS] + [d + _COMPACT for d in _DAY_FORMS])
_YEAR_FIRST = REFUSED["d-m-Y"][1](None)


def _rule_reading(text):
    """The day `text` spells as YYYYMMDD, or why it is refused, by the forms above: 'refused' for
    a string of no form (the reason is left to the entries, held to agree)."""
    text = text.strip()
    for form in _FORMS:
        m = re.fullmatch(form, text, flags=re.ASCII)
        if m is None:
            continue
        g = m.groupdict()
        year, month = int(g["Y"]), _MONTH_NAMES[g["b"]] if g.get("b") else int(g.get("m") or 1)
        day = int(g.get("d") or 1)
        if not 1 <= month <= 12:
            return "its month {} is invalid".format(month)
        last = calendar.monthrange(year, month)[1]
        if not 1 <= day <= last:
            return "its day {} is invalid ({:04d}-{:02d} has {} days)".format(day, year, month, last)
        if not datetime.date(1677, 9, 22) <= datetime.date(year, month, day) <= datetime.date(2262, 4, 11):
            return "out of range"
        return year * 10000 + month * 100 + day
    return "unreadable" if re.fullmatch(_CLOCK, text, flags=re.ASCII) else "refused"


def _told(text, reading):
    """Whether a refusal's reason fits where `text` puts its year: a string starting with its
    year (four digits, perhaps signed, or more but six, which may be 'YYMMDD') is told what is
    wrong with it, never to give the year first; one starting with a day or a month (one or two
    digits, then no ':') is told to give the year first. A month name's date is left out."""
    text = text.strip()
    if re.search(r"[A-Za-z]{3}", text):
        return True
    if re.match(r"[+-]?(?:\d{4}(?!\d)|\d{5}(?!\d)|\d{7})", text, flags=re.ASCII):
        return reading != _YEAR_FIRST
    if re.match(r"\d{1,2}(?![\d:])", text, flags=re.ASCII):
        return reading == _YEAR_FIRST
    return True


def _spellings():
    """Date strings over the edges of the rule: {text: the ASCII spelling the reference reads}."""
    days = [(2017, 6, 1), (2016, 11, 12), (2016, 2, 29), (2017, 12, 31), (1900, 2, 29), (2000, 2, 29),
            (2017, 2, 29), (2017, 13, 1), (2017, 0, 5), (2017, 4, 31), (2017, 6, 0), (2017, 6, 32)]
    seps = ["-", "/", ".", " ", ",", ";", ":", "", "  "]
    texts = set()
    for y, m, d in days:
        for width in ("{:02d}", "{}", "{:03d}"):
            mm, dd = width.format(m), width.format(d)
            for s1 in seps:
                texts.update([f"{y}{s1}{mm}", f"{mm}{s1}{y}"])
                for s2 in seps:
                    for a, b, c in ((y, mm, dd), (dd, mm, y), (mm, dd, y), ("{:02d}".format(y % 100), mm, dd)):
                        texts.add(f"{a}{s1}{b}{s2}{c}")
    dates = ["2017-06-01", "20170601", "2017/6/1", "2017.06.01", "2017 06 01", "2017-06", "2017", "2016-02-30",
             "2017-13-01", "01-06-2017", "2017,06,01", "1 Jun 2017", "Jun 1, 2017", "Jun 1,2017", "Jun 12,2016",
             "Jun 31,2017", "01-Jun-2017", "2017-Jun-01",
             "Jun 2017", "1 June 2017", "Feb 30, 2016", "29 Feb 2017", "31 December 2017", "Jun/01/2017",
             "2017年6月1日", "2017/06-01", "2017601"]
    times = [" 10:30", " 10:30:00", " 9:05:07.25", "T10:30", "T10:30:00.5+08:00", " 10:30 PM", " 10:30 -0500",
             " 10:30+08", "T103000", "T1030", "T1030+0800", "T103000,5",
             # no time of day: an hour alone, an offset alone, a number beside a time, a bad clock
             " 10", " 10 PM", "T10", " +0800", " 10:30 5", " 1:5", " 10:30:5", ":10:30", " T1030"]
    for date in dates:
        texts.update(date + t for t in times)
        texts.update(t[1:] + " " + date for t in times if t.startswith(" "))
    texts.update(["Jun 1 2017 12", "Jan Feb 2017", "Jun Jun 2017", "Jun 1 17", "1 Jun", "Jun 2017 1",
                  "Jun 1 2 2017", "1 Jun 2017 5", "Jun 201706", "Jun 2017.01", "Jun/01/2017", "01/Jun/2017",
                  "Jun_01_2017", "2017年6月1日", "2017年06月01日", "2017年6月", "2017年6月1", "2017年6月1日5",
                  "2017年6月31日", "2017年 6月 1日", "2017年6月1日 10:30", "2017-06-01 10:30:00 5",
                  "12:00", "10:30 PM", "23:59:59.5", "10:30+08:00", "-2017-06-01", "+2017-06-01", "-2017"])
    junk = [" ", "\t", "\n", "\x1c", "\x1f", "\x85", "\xa0", "\u3000", "\u2003"]
    for date in dates + ["12:00", "2017-06-01 10:30"]:
        texts.update(j + date for j in junk)
        texts.update(date + j for j in junk)
        texts.update(j + " " + date + j for j in junk)
    spellings = {t: t for t in texts}
    # Unicode digits read as their ASCII forms: full-width (digits, separators and spaces),
    # Arabic-Indic and Devanagari digits
    for date in dates + [date + t for date in dates[:6] for t in times]:
        spellings["".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else "\u3000" if c == " " else c
                          for c in date)] = date
        spellings["".join(chr(0x0660 + int(c)) if c.isdigit() else c for c in date)] = date
        spellings["".join(chr(0x0966 + int(c)) if c.isdigit() else c for c in date)] = date
    return spellings


def test_the_library_and_the_client_read_every_spelling_by_the_rule(feed, calls):
    spellings = _spellings()
    expected = {text: _rule_reading(ascii) for text, ascii in spellings.items()}
    # the spellings reach every outcome: a day, a refusal, no real month or day, no date, out of range
    kinds = {"a day" if isinstance(e, int) else e if not e.startswith("its ") else e.split()[1]
             for e in expected.values()}
    assert kinds == {"a day", "refused", "month", "day", "unreadable", "out of range"}
    client = {text: _reading(lambda: ostrel.validators.ensure_date_int(text)) for text in spellings}
    library = {text: _library_reading(calls, text) for text in spellings}
    assert {t: (library[t], client[t]) for t in spellings if library[t] != client[t]} == {}
    # a refusal of no form is for a reason other than those of the forms
    seen = {t: "refused" if expected[t] == "refused" and isinstance(client[t], str) and not re.match(
        r"its (month|day) -?\d+ is invalid", client[t]) and client[t] not in ("unreadable", "out of range")
        else client[t] for t in spellings}
    assert {t: (client[t], expected[t]) for t in spellings if seen[t] != expected[t]} == {}
    assert {t: client[t] for t in spellings if expected[t] == "refused" and not _told(spellings[t], client[t])} == {}
    # and the year-first refusals name several reasons
    assert len({client[t] for t in spellings if expected[t] == "refused" and client[t] != _YEAR_FIRST}) >= 8
