"""The memo of recent answers: repeated queries give equal, independent objects."""
import threading

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel._answers import AnswerCache

LIVE = ["000001.XSHE", "600000.XSHG", "600002.XSHG", "688001.XSHG"]
START, END = "2022-01-01", "2024-06-28"

QUERIES = {
    "price long": lambda: ostrel.get_price(LIVE, START, END, adjust_type="post_volume",
                                           fields=["close", "volume"], expect_df=True),
    "price pre": lambda: ostrel.get_price(LIVE, START, END, adjust_type="pre",
                                          fields=["open", "volume"], expect_df=True),
    "factor long": lambda: ostrel.get_factor(LIVE, ["pe_ratio", "market_cap"], START, END,
                                             expect_df=True),
    "factor wide": lambda: ostrel.get_factor(LIVE, "market_cap", START, END),
    "factor series": lambda: ostrel.get_factor(LIVE[0], "market_cap", START, END),
}


@pytest.mark.parametrize("name", list(QUERIES))
def test_repeated_answers_are_equal_and_independent(name):
    first = QUERIES[name]()
    kept = first.copy()
    # whatever the caller does to an answer, the next one is untouched
    first.iloc[:] = -7.0
    first.index.names = [f"x{i}" for i in range(first.index.nlevels)]   # in place
    second = QUERIES[name]()
    assert second is not first
    if isinstance(kept, pd.Series):
        pd.testing.assert_series_equal(second, kept)
    else:
        pd.testing.assert_frame_equal(second, kept)


def test_long_price_answer_matches_a_plain_gather():
    # the stock-major gather against the dates-by-stocks arrays the market holds
    m = ostrel.get_market()
    got = ostrel.get_price(LIVE, START, END, adjust_type="none", fields=["high", "num_trades"],
                           expect_df=True)
    a, b = m.day_range(START, END)
    for code in LIVE:
        col = m.col_of[code]
        traded = m.traded[a:b + 1, col]
        want = m.prices["high"][a:b + 1, col][traded]
        np.testing.assert_array_equal(got.loc[code, "high"].to_numpy(), want)
        assert list(got.loc[code].index) == list(m.data_dates[a:b + 1][traded])


def test_concurrent_queries_agree():
    want = {name: q() for name, q in QUERIES.items()}
    ostrel.get_market()._answers.clear()
    errors = []

    def worker(i):
        try:
            for name in list(QUERIES)[i % len(QUERIES):] + list(QUERIES)[:i % len(QUERIES)]:
                got = QUERIES[name]()
                if isinstance(got, pd.Series):
                    pd.testing.assert_series_equal(got, want[name])
                else:
                    pd.testing.assert_frame_equal(got, want[name])
        except Exception as e:      # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


def test_init_clears_the_memo(installed):
    QUERIES["factor long"]()
    assert len(installed._answers) > 0
    ostrel.init(market=installed)
    assert len(installed._answers) == 0


def test_the_memo_keeps_the_most_recent_entries_within_its_budget():
    cache = AnswerCache(budget=3 * 800)
    for k in range(5):
        cache.put(k, np.zeros(100))            # 800 bytes each
    assert [cache.get(k) is not None for k in range(5)] == [False, False, True, True, True]
    cache.get(2)                                # now the most recent: 3 goes next
    cache.put(5, np.zeros(100))
    assert cache.get(3) is None and cache.get(2) is not None
    cache.put("big", np.zeros(1000))            # larger than the budget: not kept
    assert cache.get("big") is None and cache.size <= cache.budget
