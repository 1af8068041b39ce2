"""Cross-sectional and pinned nodes through the engine."""
import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.engine_v2.runcore import execute_factor
from tessivo.fix import FIX
from tessivo.leaf import Factor
from tessivo.rolling import MA
from tessivo.slicewise import RANK

A, B, C = "000001.XSHE", "000002.XSHE", "600000.XSHG"
CODES = [A, B, C]
INDEX = "000300.XSHG"
close = Factor("close")


@pytest.fixture
def market():
    """B suspended for two weeks of March 2022."""
    return ostrel.init(codes=CODES, seed=5, start_date="2021-06-01", today="2022-06-30",
                       suspend={B: [("2022-03-07", "2022-03-18")]},
                       listing={c: {"listed_date": "2015-01-05"} for c in CODES})


def wide(code_list, field, start, end, adjust_type="post_volume"):
    df = ostrel.get_price(code_list, start, end, adjust_type=adjust_type, fields=[field], expect_df=True)
    dates = pd.to_datetime(ostrel.get_trading_dates(start, end))
    return df[field].unstack("order_book_id").reindex(index=dates, columns=code_list)


def valid(start, end):
    return wide(CODES, "volume", start, end) > 0


def test_top_level_cross_sectional_factor_returns_its_table(market):
    got = execute_factor(RANK(close), CODES, "2022-03-01", "2022-03-31")
    closes = wide(CODES, "close", "2022-03-01", "2022-03-31").where(valid("2022-03-01", "2022-03-31"))
    expected = closes.rank(axis=1, pct=True)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)


def test_pinned_index_close_is_served_to_every_stock(market):
    got = execute_factor(FIX(close, INDEX), CODES, "2022-03-01", "2022-03-31")
    index_close = wide([INDEX], "close", "2022-03-01", "2022-03-31")[INDEX]
    ok = valid("2022-03-01", "2022-03-31")
    assert list(got.columns) == CODES  # the pinned index gets no column
    for code in CODES:
        pd.testing.assert_series_equal(got[code], index_close.where(ok[code]), check_names=False,
                                       check_freq=False)


def test_pinned_stock_gaps_reach_every_stock(market):
    got = execute_factor(close / FIX(close, B), CODES, "2022-03-01", "2022-03-31")
    closes = wide(CODES, "close", "2022-03-01", "2022-03-31")
    ok = valid("2022-03-01", "2022-03-31")
    expected = closes.div(closes[B].where(ok[B]), axis=0).where(ok)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    assert got.loc["2022-03-07":"2022-03-18"].isna().all().all()


def test_pinned_look_back_is_counted_on_the_pinned_stock(market):
    start, end = "2022-03-01", "2022-04-29"
    got = execute_factor(FIX(MA(close, 5), B), [A, C], start, end)
    # B's own 5-day mean over its valid days, served on each stock's valid days
    b = wide([B], "close", "2021-06-01", end)[B]
    b_ma = b[wide([B], "volume", "2021-06-01", end)[B] > 0].rolling(5).mean()
    ok = valid(start, end)
    for code in (A, C):
        expected = b_ma.reindex(ok.index).where(ok[code])
        np.testing.assert_allclose(got[code].values, expected.values, rtol=1e-12, equal_nan=True)


def test_rank_of_a_pinned_node_and_pinned_rank(market):
    # RANK over a pinned index: every stock has the same value, so every rank ties
    got = execute_factor(RANK(FIX(close, INDEX)), CODES, "2022-03-01", "2022-03-31")
    ok = valid("2022-03-01", "2022-03-31")
    expected = pd.DataFrame(1.0, index=ok.index, columns=CODES).where(ok).rank(axis=1, pct=True)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    # FIX(RANK(...)) serves the pinned stock's rank among the requested stocks
    got = execute_factor(FIX(RANK(close), A), CODES, "2022-03-01", "2022-03-31")
    ranks = wide(CODES, "close", "2022-03-01", "2022-03-31").where(ok).rank(axis=1, pct=True)
    for code in CODES:
        np.testing.assert_array_equal(got[code].values, ranks[A].where(ok[code]).values)
    with pytest.raises(KeyError):
        execute_factor(FIX(RANK(close), A), [B, C], "2022-03-01", "2022-03-31")


def test_cross_sectional_node_inside_a_pinned_tree(market):
    # the rank below the pinned node's top is evaluated over the requested codes first
    got = execute_factor(FIX(RANK(close) * 2, A), CODES, "2022-03-01", "2022-03-31")
    ok = valid("2022-03-01", "2022-03-31")
    ranks = wide(CODES, "close", "2022-03-01", "2022-03-31").where(ok).rank(axis=1, pct=True)
    for code in CODES:
        np.testing.assert_array_equal(got[code].values, (ranks[A] * 2).where(ok[A] & ok[code]).values)


def test_universe_blanks_cross_sectional_inputs(market):
    members = ostrel.index_components(INDEX, start_date="2022-03-01", end_date="2022-03-31")
    got = execute_factor(RANK(close), CODES, "2022-03-01", "2022-03-31", universe=INDEX)
    ok = valid("2022-03-01", "2022-03-31")
    inside = pd.DataFrame({c: [c in members[d] for d in ok.index] for c in CODES}, index=ok.index)
    closes = wide(CODES, "close", "2022-03-01", "2022-03-31").where(ok & inside)
    pd.testing.assert_frame_equal(got, closes.rank(axis=1, pct=True).where(inside), check_names=False,
                                  check_freq=False)
