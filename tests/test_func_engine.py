"""The operators of tessivo.func evaluated through the engine: native plans against the Python walk."""
import numpy as np
import pandas as pd
import pytest

import tessivo.engine_v2.runcore as runcore
import tessivo.func as F
from tessivo.engine_v2.runcore import execute_factor
from tessivo.leaf import Factor

CLOSE, OPEN, HIGH, VOL = Factor("close"), Factor("open"), Factor("high"), Factor("volume")

TREES = {
    "as_float": F.AS_FLOAT(CLOSE > OPEN),
    "sign_abs": F.SIGN(CLOSE - OPEN) * F.ABS(OPEN - HIGH),
    "equal_if": F.IF(F.EQUAL(F.SIGN(CLOSE - OPEN), 1.0), CLOSE, -OPEN),
    "min_max": F.MIN(CLOSE, F.REF(OPEN, 3)) + F.MAX(HIGH, 0.5) - F.FMIN(OPEN, F.REF(CLOSE, 2)) * F.FMAX(CLOSE, 1.0),
    "signedpower": F.SIGNEDPOWER(CLOSE - F.REF(CLOSE, 1), 2),
    "ref_delta_pct": F.DELTA(CLOSE, 2) + F.PCT_CHANGE(CLOSE, 3) + F.DELAY(OPEN, 4),
    "cross": F.AS_FLOAT(F.CROSS(CLOSE, F.REF(CLOSE, 5))) + F.AS_FLOAT(F.CROSS(30.0, OPEN)),
    "fills": F.TS_FILLNA(F.IF(CLOSE > OPEN, CLOSE, np.nan), 2, "forward")
    + F.TS_FILLNA(F.IF(CLOSE > OPEN, CLOSE, np.nan), 3, "MA")
    + F.TS_FILLNA(F.IF(CLOSE > OPEN, CLOSE, np.nan), 0.0),
    "dynavg": F.EMA_CN(CLOSE, 12) - F.SMA_CN(CLOSE, 9, 2) + F.DYNAVG(CLOSE, F.AS_FLOAT(CLOSE > OPEN) * 0.5),
    "dynavg_bool": F.EMA_CN(CLOSE > F.REF(CLOSE, 1), 5),
    "log_exp": F.LOG(CLOSE) + F.EXP(F.PCT_CHANGE(CLOSE, 1)),
}


def evaluate(factor, codes, native):
    runcore._NATIVE_PLANS = native
    try:
        with np.errstate(all="ignore"):
            return execute_factor(factor, codes, "2022-01-04", "2022-06-30")
    finally:
        runcore._NATIVE_PLANS = True


@pytest.mark.parametrize("name", list(TREES))
def test_native_and_python_paths_agree(market, name):
    tree = TREES[name]
    assert runcore._native_plan(tree.expr) is not None, "tree must run as a native plan"
    codes = ostrel_codes()
    native = evaluate(tree, codes, True)
    python = evaluate(tree, codes, False)
    assert native.notna().to_numpy().any()
    if name in ("log_exp", "signedpower"):  # numpy's SIMD log/exp/power and the C library's differ in the last bit
        pd.testing.assert_frame_equal(native, python, rtol=1e-14, atol=0)
    else:
        pd.testing.assert_frame_equal(native, python, check_exact=True)


def ostrel_codes():
    import ostrel
    return sorted(ostrel.all_instruments(type="CS")["order_book_id"])[:12]


def test_lags_and_smoothing_count_each_stocks_traded_days(market):
    codes = ostrel_codes()
    start, end = "2021-06-01", "2022-06-30"
    close = execute_factor(CLOSE, codes, start, end)
    vol = execute_factor(VOL, codes, start, end)
    ref = execute_factor(F.REF(CLOSE, 1), codes, start, end)
    ema = execute_factor(F.EMA_CN(CLOSE, 3), codes, start, end)
    suspended = 0
    for code in codes:
        valid = vol[code] > 0
        suspended += int((~valid).sum())
        c = close[code][valid]
        # previous traded day's close, skipping suspended days
        np.testing.assert_array_equal(ref[code][valid].to_numpy()[1:], c.to_numpy()[:-1])
        assert ref[code][~valid].isna().all()
        # each traded day smooths onto the previous traded day's value
        e = ema[code][valid].to_numpy()
        np.testing.assert_allclose(e[1:], c.to_numpy()[1:] * 0.5 + e[:-1] * 0.5, rtol=1e-13)
        assert ema[code][~valid].isna().all()
    assert suspended > 0, "the fixture market must have suspensions"
