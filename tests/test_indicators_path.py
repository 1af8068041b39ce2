"""Indicators through the engine on a hand-made price path: a steady rise, a flat stretch at one price, a steady fall."""
import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.indicators as I
from tessivo.engine_v2.runcore import execute_factor

PATH_DATES = pd.bdate_range("2024-01-02", periods=40)


@pytest.fixture(scope="module")
def price_path():
    close = np.r_[10.0 + np.arange(15), np.full(10, 30.0), 29.0 - np.arange(15)]
    spread = np.where((np.arange(40) >= 15) & (np.arange(40) < 25), 0.0, 0.5)
    code = "000001.XSHE"
    prices = pd.DataFrame({
        "order_book_id": code, "date": PATH_DATES, "open": close - spread / 2, "high": close + spread,
        "low": close - spread, "close": close, "volume": 1000.0, "total_turnover": 1000.0 * close})
    inst = pd.DataFrame({"order_book_id": [code], "symbol": [code], "type": ["CS"], "listed_date": ["2000-01-04"],
                         "de_listed_date": ["0000-00-00"]})
    ostrel.init(tables={"calendar": pd.DataFrame({"date": PATH_DATES}), "instruments": inst, "prices": prices,
                        "meta": pd.DataFrame({"key": ["today"], "value": [str(PATH_DATES[-1].date())]})})
    return code


def on_path(factor, code):
    with np.errstate(all="ignore"):
        return execute_factor(factor, [code], PATH_DATES[0], PATH_DATES[-1])[code].to_numpy()


def days(values, where):
    return values[np.asarray(list(where))]


def test_one_price_windows(price_path):
    """A window at one single price: WR is NaN only there, the smoothed KDJ lines stay NaN from then on."""
    wr = on_path(I.WR(5), price_path)
    flat_windows = range(19, 25)  # all five days inside the flat stretch
    assert np.isnan(days(wr, flat_windows)).all()
    assert not np.isnan(np.delete(wr, np.r_[0:4, 19:25])).any()
    k, d, j = (on_path(f, price_path) for f in I.KDJ(5))
    assert not np.isnan(k[4:19]).any() and np.isnan(k[19:]).all() and np.isnan(j[19:]).all()
    # the first line value: K = RSV, D = K, J = K
    assert k[4] == d[4] == j[4]
    assert np.isnan(on_path(I.LWR(5).LWR2, price_path)[19:]).all()


def test_runs_of_rises_and_of_unchanged_closes(price_path):
    rsi, vr, obos = (on_path(f, price_path) for f in (I.RSI(5), I.VR(5).VR, I.OBOS(5)))
    rising, flat, falling = range(5, 15), range(20, 25), range(35, 40)
    np.testing.assert_allclose(days(rsi, rising), 100.0)
    assert np.isnan(days(rsi, flat)).all()  # no change at all: 0 / 0
    np.testing.assert_allclose(days(rsi, falling), 0.0)
    assert np.isposinf(days(vr, rising)).all()  # nothing on the down-or-flat side
    np.testing.assert_array_equal(days(vr, flat), 0.0)  # an unchanged close counts on the down side
    np.testing.assert_array_equal(days(obos, rising), 5.0)
    np.testing.assert_array_equal(days(obos, flat), -5.0)


def test_directional_movement_on_a_steady_rise(price_path):
    di1, di2, adx, adxr = (on_path(f, price_path) for f in I.DMI(3, 2))
    rising = range(4, 15)  # windows holding only rising days
    assert (days(di1, rising) > 0).all()
    np.testing.assert_array_equal(days(di2, rising), 0.0)
    np.testing.assert_allclose(days(adx, range(5, 15)), 100.0)
    # a flat window: no range at all, so both directional lines are 0 / 0
    assert np.isnan(days(di1, range(18, 25))).all() and np.isnan(days(di2, range(18, 25))).all()


def test_look_back_zero_lines_start_on_the_first_day(price_path):
    diff, dea, hist = (on_path(f, price_path) for f in I.MACD())
    assert diff[0] == dea[0] == hist[0] == 0.0
    mcst = on_path(I.MCST(), price_path)
    assert mcst[0] == 10.0  # turnover / volume of the first day, whatever the capital
    np.testing.assert_allclose(on_path(I.BOLL(N=1).UPPER, price_path), np.r_[10.0 + np.arange(15), np.full(10, 30.0),
                                                                              29.0 - np.arange(15)])
