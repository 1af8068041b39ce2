"""Rolling operators evaluated through the engine: windows over each stock's traded days, and
native plans against the Python walk."""
import re

import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.engine_v2.runcore as runcore
import tessivo.rolling as R
from tessivo.engine_v2.runcore import execute_factor
from tessivo.exception import InvalidUserFactor
from tessivo.extension import CombinedRollingWindowFactor, RollingWindowFactor, rolling_window
from tessivo.leaf import Factor

CLOSE, OPEN, HIGH, VOL = Factor("close"), Factor("open"), Factor("high"), Factor("volume")
START, END = "2022-01-04", "2022-06-30"

TREES = {
    "averages": R.MA(CLOSE, 5) + R.EMA(OPEN, 7) - R.WMA(HIGH, 4) + R.SLOPE(CLOSE, 6) + R.SUM(CLOSE > OPEN, 3),
    "order": R.TS_MIN(CLOSE, 9) + R.HHV(HIGH, 4) + R.TS_ARGMAX(CLOSE, 5) - R.TS_ARGMIN(OPEN, 6)
    + R.TS_RANK(CLOSE, 20),
    "counts": R.COUNT(CLOSE > OPEN, 5) * 1.0 + R.PRODUCT(CLOSE / OPEN, 3) + R.EVERY(CLOSE > 0, 4),
    "dispersion": R.STD(CLOSE, 10) + R.VAR(OPEN, 5) + R.AVEDEV(HIGH, 6) + R.TS_ZSCORE(CLOSE, 8)
    + R.TS_SKEW(CLOSE, 7) + R.TS_KURT(OPEN, 9) + R.TS_KURT(CLOSE, 2),
    "pairs": R.COV(CLOSE, OPEN, 10) + R.CORR(R.MA(CLOSE, 3), VOL, 12) + R.TS_REGRESSION(HIGH, CLOSE, 6),
    "nested": R.MA(R.STD(CLOSE, 5), 10) + R.TS_RANK(R.SUM(CLOSE > OPEN, 3), 7),
}


def codes():
    return sorted(ostrel.all_instruments(type="CS")["order_book_id"])[:12]


def evaluate(factor, native, start=START, end=END):
    runcore._NATIVE_PLANS = native
    try:
        with np.errstate(all="ignore"):
            return execute_factor(factor, codes(), start, end)
    finally:
        runcore._NATIVE_PLANS = True


@pytest.mark.parametrize("name", list(TREES))
def test_native_and_python_paths_agree(market, name):
    tree = TREES[name]
    assert runcore._native_plan(tree.expr) is not None, "tree must run as a native plan"
    native = evaluate(tree, True)
    python = evaluate(tree, False)
    assert native.notna().to_numpy().any()
    pd.testing.assert_frame_equal(native, python, check_exact=True)


def test_windows_count_each_stocks_traded_days(market):
    start, end = "2021-06-01", "2022-06-30"
    close = evaluate(CLOSE, True, start, end)
    vol = evaluate(VOL, True, start, end)
    ma = evaluate(R.MA(CLOSE, 5), True, start, end)
    rank = evaluate(R.TS_RANK(CLOSE, 4), True, start, end)
    corr = evaluate(R.CORR(CLOSE, R.MA(CLOSE, 3), 6), True, start, end)
    suspended = 0
    for code in codes():
        valid = (vol[code] > 0).to_numpy()
        suspended += int((~valid).sum())
        c = close[code].to_numpy()[valid]
        np.testing.assert_allclose(ma[code].to_numpy()[valid][4:], rolling_window(c, 5).mean(1), rtol=1e-13)
        M = rolling_window(c, 4)
        np.testing.assert_array_equal(rank[code].to_numpy()[valid][3:], (M[:, :-1] <= M[:, -1:]).sum(1) / 4)
        m3 = rolling_window(c, 3).mean(1)
        A, B = rolling_window(c[2:], 6), rolling_window(m3, 6)
        expected = ((A - A.mean(1, keepdims=True)) * (B - B.mean(1, keepdims=True))).mean(1) / (A.std(1) * B.std(1))
        np.testing.assert_allclose(corr[code].to_numpy()[valid][7:], expected, rtol=1e-10, atol=1e-10)
        for table in (ma, rank, corr):
            assert table[code][~valid].isna().all()
    assert suspended > 0, "the fixture market must have suspensions"


def test_numpy_integer_windows_evaluate_like_python_ints(market):
    """A uint8 window once made the look-back wrap (an empty table); an int64 one ran the
    Python walk."""
    start, end = "2022-03-01", "2022-03-31"
    close = evaluate(CLOSE, True, "2021-06-01", end)
    vol = evaluate(VOL, True, "2021-06-01", end)
    for window in (np.uint8(9), np.int64(9), np.int8(9)):
        got = evaluate(R.TS_RANK(CLOSE, window), True, start, end)
        assert len(got) == len(ostrel.get_trading_dates(start, end))
        for code in codes():
            valid = (vol[code] > 0).to_numpy()
            expected = pd.Series(np.nan, index=close.index)
            if valid.sum() >= 9:
                M = rolling_window(close[code].to_numpy()[valid], 9)
                expected[valid] = np.r_[np.full(8, np.nan), (M[:, :-1] <= M[:, -1:]).sum(1) / 9]
            np.testing.assert_array_equal(got[code].to_numpy(), expected[start:end].to_numpy())
        assert runcore._native_plan(R.TS_RANK(CLOSE, window).expr) is not None


def _short(x, window):
    return rolling_window(x, window).mean(axis=1)[1:]


def _unwindowed(x, window):
    return x * 2


def _pair_short(window, a, b):
    return (rolling_window(a, window) - rolling_window(b, window)).mean(axis=1)[:-2]


@pytest.mark.parametrize("node,message", [
    (RollingWindowFactor(_short, 5, CLOSE), r"rolling kernel _short returned (\d+) values, expected (\d+) "
                                            r"\(a series of (\d+) values, window 5\)"),
    (R.MA(RollingWindowFactor(_unwindowed, 4, CLOSE), 3), r"rolling kernel _unwindowed returned (\d+) values, "
                                                          r"expected (\d+) \(a series of (\d+) values, window 4\)"),
    (CombinedRollingWindowFactor(_pair_short, 6, CLOSE, OPEN), r"rolling kernel _pair_short returned (\d+) "
                                                               r"values, expected (\d+) \(a series of (\d+) values, window 6\)"),
])
def test_user_kernel_of_the_wrong_length_is_named(market, node, message):
    with pytest.raises(InvalidUserFactor, match=message) as info:
        evaluate(node, True)
    got, expected, n = map(int, re.search(message, str(info.value)).groups())
    window = int(message.split("window ")[1][0])
    assert expected == n - window + 1 and got != expected


def test_user_kernel_through_the_extension_module(market):
    def mean5(x, window):
        return rolling_window(x, window).mean(axis=1)

    node = RollingWindowFactor(mean5, 5, CLOSE)
    assert node.shift == 4
    pd.testing.assert_frame_equal(evaluate(node, True), evaluate(R.MA(CLOSE, 5), True), rtol=1e-13)
