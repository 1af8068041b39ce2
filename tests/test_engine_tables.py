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


# --- cross-sectional and pinned results handed on between native phases ------------------------

import tessivo.engine_v2.runcore as runcore  # noqa: E402
from tessivo.engine_v2.runscope import ThreadingRunscope  # noqa: E402
from tessivo.interface import UnaryCombinedFactor  # noqa: E402
from tessivo.slicewise import (BOTTOM, CS_FILLNA, CS_REGRESSION_RESIDUAL, CS_ZSCORE, DEMEAN,  # noqa: E402
                               INDUSTRY_NEUTRALIZE, QUANTILE, SCALE, SYMMETRIC_ORTH, TOP,
                               UnarySlicewiseFactor, rank)

open_, high, volume = Factor("open"), Factor("high"), Factor("volume")


@pytest.fixture
def wide_market():
    """Forty stocks, with the generator's own suspensions and listings."""
    m = ostrel.init(n_stocks=40, seed=11, start_date="2021-06-01", today="2022-06-30")
    codes = list(ostrel.all_instruments("CS", date="2022-06-30")["order_book_id"])
    return m, codes


def clip_at_zero(x):
    return np.maximum(x, 0)


TREES = {
    "rank feeds a walk": lambda c: RANK(close) * MA(close, 5),
    "nested ranks": lambda c: RANK(RANK(close, method="min", ascending=False) + MA(volume, 3)),
    "scale demean zscore": lambda c: SCALE(close - open_, 2) + DEMEAN(high) - CS_ZSCORE(volume),
    "quantile": lambda c: QUANTILE(close / open_, 3) * 2,
    "int flags": lambda c: TOP(close, 5) + BOTTOM(volume, 20, pct=True),
    "industry": lambda c: INDUSTRY_NEUTRALIZE(close) + CS_FILLNA(close / FIX(close, c[0])),
    "regression and orth": lambda c: CS_REGRESSION_RESIDUAL(close, open_, high) - SYMMETRIC_ORTH(close, volume),
    "pinned rank": lambda c: FIX(RANK(close), c[1]) * close + FIX(RANK(close) * 2, c[2]),
    "pinned walk with rank": lambda c: FIX(MA(RANK(high), 3), c[3]) - close,
    "rank under a user function": lambda c: UnaryCombinedFactor(clip_at_zero, RANK(close) - 0.5) + RANK(close),
    "rank keywords for pandas": lambda c: UnarySlicewiseFactor(rank, close, na_option="top") * close,
    "user cross-section": lambda c: UnarySlicewiseFactor(lambda df: df.cummax(axis=1), close) - RANK(close),
}


@pytest.mark.parametrize("universe", [None, INDEX])
@pytest.mark.parametrize("name", list(TREES))
def test_native_tables_equal_the_frame_road(wide_market, name, universe):
    _, codes = wide_market
    factor = TREES[name](codes)
    got = execute_factor(factor, codes, "2022-02-14", "2022-04-15", universe=universe)
    runcore._NATIVE_PLANS = False   # frames between phases, Python walks
    try:
        want = execute_factor(factor, codes, "2022-02-14", "2022-04-15", universe=universe)
    finally:
        runcore._NATIVE_PLANS = True
    pd.testing.assert_frame_equal(got, want)


def test_cross_sectional_results_feeding_native_phases_build_no_frame(wide_market):
    _, codes = wide_market
    scopes = []

    class Recording(ThreadingRunscope):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            scopes.append(self)

    ranked, pinned = RANK(close), FIX(RANK(open_), codes[0])
    got = execute_factor(RANK(ranked * MA(close, 5)) + pinned, codes, "2022-03-01", "2022-03-31",
                         runscope_class=Recording)
    context = scopes[-1]._context
    assert ranked not in context and pinned not in context
    # the same values as pandas over the client's tables
    ok = wide(codes, "volume", "2021-06-01", "2022-03-31") > 0
    closes = wide(codes, "close", "2021-06-01", "2022-03-31").where(ok)
    ma5 = closes.apply(lambda s: s.dropna().rolling(5).mean().reindex(s.index))
    opens = wide(codes, "open", "2021-06-01", "2022-03-31").where(ok)
    inner = (closes.rank(axis=1, pct=True) * ma5).where(ok)
    served = opens.rank(axis=1, pct=True)[codes[0]].where(ok[codes[0]])
    want = inner.rank(axis=1, pct=True).add(served, axis=0).where(ok)
    np.testing.assert_allclose(got.to_numpy(), want.loc["2022-03-01":].to_numpy(), rtol=1e-12, equal_nan=True)

    # a Python phase reads the node as the frame it always got
    seen = []

    def spy(x):
        seen.append(type(x))
        return x

    execute_factor(UnaryCombinedFactor(spy, ranked), codes, "2022-03-01", "2022-03-31", runscope_class=Recording)
    assert isinstance(scopes[-1]._context[ranked], pd.DataFrame) and seen and set(seen) == {np.ndarray}
