"""Named queries, memoisation, date converter, initialisation and threads."""
import datetime as dt
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel import _state
from ostrel.decorators import ttl_cache
from ostrel.validators import ensure_date_int

from ostrel_cases import CODES


@pytest.mark.parametrize("value", ["20170101", "2017-01-01", 20170101, dt.date(2017, 1, 1),
                                   dt.datetime(2017, 1, 1, 15), pd.Timestamp("2017-01-01"),
                                   pd.Timestamp("2017-01-01 23:59:59.999999999")])
def test_ensure_date_int(value):
    assert ensure_date_int(value) == 20170101


def test_st_days():
    client = ostrel.client.get_client()
    ans = client.execute("get_st_days", ["600002.XSHG", "600000.XSHG", "999999.XSHE"], 20220801, 20220801)
    assert set(ans) == {"600002.XSHG", "600000.XSHG", "999999.XSHE"}
    assert ans["600002.XSHG"] and not ans["600000.XSHG"] and not ans["999999.XSHE"]
    span = client.execute("get_st_days", ["600002.XSHG"], 20221226, 20230106)["600002.XSHG"]
    assert span == (20221226, 20221227, 20221228, 20221229, 20221230)


def test_suspended_days():
    client = ostrel.client.get_client()
    ans = client.execute("get_suspended_days", ["000001.XSHE", "600000.XSHG"], 20230306, 20230310)
    assert ans["000001.XSHE"] == (20230306, 20230307, 20230308, 20230309, 20230310)
    assert not ans["600000.XSHG"]
    assert client.execute("get_suspended_days", ["000001.XSHE"], 20230515, 20230515) == \
        {"000001.XSHE": (20230515,)}


def test_unknown_query():
    with pytest.raises(ValueError, match="unknown query"):
        ostrel.client.get_client().execute("get_everything")


def test_query_before_init_raises(monkeypatch):
    monkeypatch.setattr(_state, "_current", None)
    with pytest.raises(ostrel.NotInitializedError, match="ostrel.init"):
        ostrel.get_trading_dates("2024-01-01", "2024-01-10")
    with pytest.raises(ostrel.NotInitializedError):
        ostrel.client.get_client().execute("get_st_days", CODES, 20240102, 20240102)


def test_ttl_cache_returns_the_same_object_until_expiry():
    calls = []

    @ttl_cache(0.2)
    def load(source="a"):
        calls.append(source)
        return [source]

    first = load("a")
    assert load("a") is first and load(source="a") is not None
    assert load("b") is not first
    time.sleep(0.25)
    assert load("a") is not first
    n = len(calls)
    load.clear()
    load("a")
    assert len(calls) == n + 1
    kept = load("a")
    ostrel.init(market=ostrel.get_market())     # a new market drops memoised answers
    assert load("a") is not kept


def test_ttl_cache_wraps_methods():
    class Loader:
        @ttl_cache(100)
        def get(self, x):
            return object()
    a = Loader()
    assert a.get(1) is a.get(1)


def test_concurrent_queries_match_serial_answers():
    calls = [
        lambda: ostrel.get_price(CODES, "2022-01-01", "2024-06-28", frequency="1d",
                                 adjust_type="post_volume", fields=["close", "volume"], expect_df=True),
        lambda: ostrel.get_price(CODES, "2022-01-01", "2024-06-28", frequency="1d", adjust_type="none",
                                 fields=["close", "total_turnover"], expect_df=True),
        lambda: ostrel.get_factor(CODES, "pe_ratio", "2022-01-01", "2024-06-20", expect_df=True),
        lambda: ostrel.get_factor(CODES, "cash_paid_for_taxes", "2022-01-01", "2024-06-20",
                                  universe="000905.XSHG", expect_df=True),
        lambda: ostrel.get_factor(CODES, "ebitda", "2022-01-01", "2024-06-20", expect_df=True),
        lambda: ostrel.get_trading_dates("2022-01-01", "2024-06-28"),
        lambda: ostrel.get_style_factor_exposure(CODES, "2023-01-01", "2024-06-28"),
        lambda: ostrel.index_components("000300.XSHG", start_date="2022-01-01", end_date="2024-06-28"),
    ]
    fresh = ostrel.generate_market(**__import__("ostrel_cases").OPTIONS)   # nothing cached yet
    ostrel.init(market=fresh)
    barrier = threading.Barrier(len(calls) * 2)

    def run(i):
        barrier.wait()
        return calls[i % len(calls)]()

    with ThreadPoolExecutor(len(calls) * 2) as pool:
        got = list(pool.map(run, range(len(calls) * 2)))
    for i, answer in enumerate(got):
        expected = calls[i % len(calls)]()
        if isinstance(expected, pd.DataFrame):
            pd.testing.assert_frame_equal(answer, expected)
        else:
            assert answer == expected


def test_readme_example_runs_as_written(tmp_path, monkeypatch):
    import re
    from pathlib import Path
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    code = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "ostrel/README.md", "exec"), {})
    # the last init installed the tables read back from the saved store: the default market
    assert (tmp_path / "demo" / "prices.parquet").exists()
    default = ostrel.generate_market()
    assert ostrel.get_market().codes.tolist() == default.codes.tolist()
    assert list(ostrel.get_trading_dates("2016-01-01", "2016-02-01")) == list(
        default.calendar[(default.calendar >= "2016-01-01") & (default.calendar <= "2016-02-01")])
