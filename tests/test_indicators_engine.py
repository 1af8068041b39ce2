"""The indicators evaluated through the engine.

Every line of every indicator is checked against the indicator's formula written
here in numpy, per stock over that stock's traded days (suspended days skipped),
and the native per-stock plans against the Python walk.
"""
import numpy as np
import pandas as pd
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import ostrel
import tessivo.engine_v2.runcore as runcore
import tessivo.indicators as I
from tessivo.engine_v2.runcore import execute_factor

A, B, C, D, E, F = "000001.XSHE", "000002.XSHE", "000003.XSHE", "600000.XSHG", "600001.XSHG", "600002.XSHG"
CODES = [A, B, C, D, E, F]
# The data start on the first day of the range, so every evaluation, warm-up or
# not, sees each stock's whole history and the running averages all start on the
# stock's first traded day.
START, END = "2021-01-04", "2022-06-30"


@pytest.fixture(scope="module")
def market():
    """B has a suspension spell and a lone suspended day; D lists two months before the end."""
    return ostrel.init(
        codes=CODES, seed=3, start_date="2021-01-01", today="2022-06-30",
        suspend={B: [("2021-03-01", "2021-03-20"), "2021-06-08"], E: [("2022-01-10", "2022-01-14")]},
        listing={D: {"listed_date": "2022-04-27"}},
    )


@pytest.fixture(scope="module")
def stocks(market):
    """Each stock's fields on its traded days, oldest first, straight from the client."""
    bars = ostrel.get_price(CODES, START, END, adjust_type="post_volume", expect_df=True)
    capital = ostrel.get_factor(CODES, "capital", START, END, expect_df=True)["capital"]
    out = {}
    for code in CODES:
        b = bars.xs(code, level="order_book_id")
        b = b[b["volume"] > 0]
        out[code] = {
            "dates": b.index,
            "o": b["open"].to_numpy(), "c": b["close"].to_numpy(), "h": b["high"].to_numpy(),
            "l": b["low"].to_numpy(), "v": b["volume"].to_numpy(), "t": b["total_turnover"].to_numpy(),
            "cap": capital.xs(code, level="order_book_id").reindex(b.index).to_numpy(),
        }
    return out


# --- the formulas, on one stock's traded-day arrays (NaN where a line has no value yet) --------

nan = np.nan


def lag(x, n):
    out = np.full(len(x), nan)
    if n < len(x):
        out[n:] = x[: len(x) - n]
    return out


def window(x, n, fn):
    out = np.full(len(x), nan)
    if len(x) >= n:
        out[n - 1:] = fn(sliding_window_view(np.asarray(x, dtype=float), n))
    return out


def ma(x, n):
    return window(x, n, lambda w: w.mean(axis=1))


def wsum(x, n):
    return window(x, n, lambda w: w.sum(axis=1))


def std(x, n):
    return window(x, n, lambda w: w.std(axis=1))


def hhv(x, n):
    return window(x, n, lambda w: w.max(axis=1))


def llv(x, n):
    return window(x, n, lambda w: w.min(axis=1))


def avedev(x, n):
    return window(x, n, lambda w: np.abs(w - w.mean(axis=1, keepdims=True)).mean(axis=1))


def slope(x, n):
    t = np.arange(n) - (n - 1) / 2
    return window(x, n, lambda w: (w - w.mean(axis=1, keepdims=True)) @ t / (t @ t))


def dynavg(x, alpha):
    """y = x on the first day the inputs exist, then x * a + y_prev * (1 - a)."""
    x = np.asarray(x, dtype=float)
    a = np.broadcast_to(np.asarray(alpha, dtype=float), x.shape)
    start = np.flatnonzero(~np.isnan(x))[0]
    if np.ndim(alpha):
        start = max(start, np.flatnonzero(~np.isnan(a))[0])
    y = np.full(len(x), nan)
    y[start] = x[start]
    for i in range(start + 1, len(x)):
        y[i] = x[i] * a[i] + y[i - 1] * (1 - a[i])
    return y


def ema(x, n):
    return dynavg(x, 2.0 / (n + 1))


def sma(x, n, m):
    return dynavg(x, m / n)


def true_range(d):
    lc = lag(d["c"], 1)
    return np.maximum(np.maximum(d["h"] - d["l"], np.abs(d["h"] - lc)), np.abs(d["l"] - lc))


def kdj(d, N=9, M1=3, M2=3):
    rsv = (d["c"] - llv(d["l"], N)) / (hhv(d["h"], N) - llv(d["l"], N)) * 100
    k = dynavg(rsv, 1 / M1)
    dd = dynavg(k, 1 / M2)
    return k, dd, 3 * k - 2 * dd


def dmi(d, M1=14, M2=6):
    tr = wsum(true_range(d), M1)
    hd = d["h"] - lag(d["h"], 1)
    ld = lag(d["l"], 1) - d["l"]
    dmp = wsum(np.where((hd > 0) & (hd > ld), hd, 0.0), M1)
    dmm = wsum(np.where((ld > 0) & (ld > hd), ld, 0.0), M1)
    di1, di2 = dmp * 100 / tr, dmm * 100 / tr
    adx = ma(np.abs(di2 - di1) / (di1 + di2) * 100, M2)
    return di1, di2, adx, (adx + lag(adx, M2)) / 2


def macd(d, SHORT=12, LONG=26, M=9):
    diff = ema(d["c"], SHORT) - ema(d["c"], LONG)
    dea = ema(diff, M)
    return diff, dea, (diff - dea) * 2


def rsi(d, N=6):
    ch = d["c"] - lag(d["c"], 1)
    return (ma(np.maximum(ch, 0), N) / ma(np.abs(ch), N) * 100,)


def boll(d, N=20, P=2):
    mid, s = ma(d["c"], N), std(d["c"], N)
    return mid + P * s, mid, mid - P * s


def wr(d, N=10):
    return ((hhv(d["h"], N) - d["c"]) / (hhv(d["h"], N) - llv(d["l"], N)) * 100,)


def bias(d, L1=5, L4=3, L5=10):
    return tuple((d["c"] - ma(d["c"], n)) / ma(d["c"], n) * 100 for n in (L1, L4, L5))


def asi(d, M1=26, M2=10):
    c, o, h, l = d["c"], d["o"], d["h"], d["l"]
    lc, lo, ll = lag(c, 1), lag(o, 1), lag(l, 1)
    aa, bb, cc, dd = np.abs(h - lc), np.abs(l - lc), np.abs(h - ll), np.abs(lc - lo)
    r = np.where((aa > bb) & (aa > cc), aa + bb / 2 + dd / 4,
                 np.where((bb > cc) & (bb > aa), bb + aa / 2 + dd / 4, cc + dd / 4))
    x = c - lc + (c - o) / 2 + lc - lo
    si = x * 16 / r * np.maximum(aa, bb)
    s = wsum(si, M1)
    return s, ma(s, M2)


def vr(d, M1=26, M=6):
    lc = lag(d["c"], 1)
    v = wsum(np.where(d["c"] > lc, d["v"], 0.0), M1) / wsum(np.where(d["c"] <= lc, d["v"], 0.0), M1) * 100
    return v, ma(v, M)


def arbr(d, M1=26):
    lc = lag(d["c"], 1)
    ar = wsum(d["h"] - d["o"], M1) / wsum(d["o"] - d["l"], M1) * 100
    br = wsum(np.maximum(0, d["h"] - lc), M1) / wsum(np.maximum(0, lc - d["l"]), M1) * 100
    return ar, br


def dpo(d, M1=20, M2=10, M3=6):
    x = d["c"] - lag(ma(d["c"], M1), M2)
    return x, ma(x, M3)


def trix(d, M1=12, M2=20):
    tr = ema(ema(ema(d["c"], M1), M1), M1)
    t = (tr - lag(tr, 1)) / lag(tr, 1) * 100
    return t, ma(t, M2)


def bbiboll(d, M1=3, M2=6, M3=12, M4=24, M=6, N=11):
    mid = (ma(d["c"], M1) + ma(d["c"], M2) + ma(d["c"], M3) + ma(d["c"], M4)) / 4
    s = std(mid, N)
    return mid, mid + M * s, mid - M * s


def mcst(d):
    return (dynavg(d["t"] / d["v"], 100 * d["v"] / d["cap"]),)


def obos(d, N=10):
    return (wsum(np.where(d["c"] > lag(d["c"], 1), 1.0, -1.0), N),)


def lwr(d, N=9, M1=3, M2=3):
    rsv = (hhv(d["h"], N) - d["c"]) / (hhv(d["h"], N) - llv(d["l"], N)) * 100
    l1 = sma(rsv, M1, 1)
    return l1, sma(l1, M2, 1)


def accer(d, N=8):
    return (slope(d["c"], N) / d["c"],)


def cyf(d, N=21):
    e = ema(d["v"] / d["cap"], N)
    return (100 - 100 / (1 + e),)


def fsl(d):
    swl = (ema(d["c"], 5) * 7 + ema(d["c"], 10) * 3) / 10
    weight = np.maximum(1, 100 * (wsum(d["v"], 5) / (3 * d["cap"])))
    return swl, dynavg(ema(d["c"], 12), weight)


def adtm(d, N=23, M=8):
    o, lo = d["o"], lag(d["o"], 1)
    dtm = np.where(o <= lo, 0.0, np.maximum(d["h"] - o, o - lo))
    dbm = np.where(o >= lo, 0.0, np.maximum(o - d["l"], o - lo))
    stm, sbm = wsum(dtm, N), wsum(dbm, N)
    a = np.where(stm > sbm, (stm - sbm) / stm, np.where(stm == sbm, 0.0, (stm - sbm) / sbm))
    return a, ma(a, M)


def atr(d, N=23, M=9):
    tr = wsum(true_range(d), M)
    return tr, ma(tr, N)


def dkx(d, M=10):
    mid = (3 * d["c"] + d["l"] + d["o"] + d["h"]) / 6
    total = 20 * mid
    for k in range(1, 19):
        total = total + (20 - k) * lag(mid, k)
    x = (total + lag(mid, 20)) / 210
    return x, ma(x, M)


def tapi(d, M=6):
    x = d["t"] / d["c"]
    return x, ma(x, M)


def osc(d, N=10):
    return (100 * (d["c"] - ma(d["c"], N)),)


def typ(d):
    return (d["h"] + d["l"] + d["c"]) / 3


def cci(d, N=14):
    tp = typ(d)
    return ((tp - ma(tp, N)) / (0.015 * avedev(tp, N)),)


def roc(d, N=12):
    return (100 * (d["c"] - lag(d["c"], N)) / lag(d["c"], N),)


def mfi(d, N=14):
    tp = typ(d)
    flow = tp * d["v"]
    v1 = wsum(np.where(tp > lag(tp, 1), flow, 0.0), N) / wsum(np.where(tp < lag(tp, 1), flow, 0.0), N)
    return (100 - 100 / (1 + v1),)


def mtm(d, N=14, M=6):
    x = d["c"] - lag(d["c"], N)
    return x, ma(x, M)


def marsi(d, N=6):
    ch = d["c"] - lag(d["c"], 1)
    r = sma(np.maximum(ch, 0), N, 1) / sma(np.abs(ch), N, 1) * 100
    return (ma(r, N),)


def skd(d, N=9, M=3):
    lowv, highv = llv(d["l"], N), hhv(d["h"], N)
    k = ema(ema((d["c"] - lowv) / (highv - lowv) * 100, M), M)
    return k, ma(k, M)


def udl(d, N1=3, N2=5, N3=10, N4=20, M=6):
    x = (ma(d["c"], N1) + ma(d["c"], N2) + ma(d["c"], N3) + ma(d["c"], N4)) / 4
    return x, ma(x, M)


def cr(d, N=26, M1=10, M2=20, M3=40, M4=62):
    mid = lag(d["h"] + d["l"], 1) / 2
    x = wsum(np.maximum(0, d["h"] - mid), N) / wsum(np.maximum(0, mid - d["l"]), N) * 100
    lags = {10: 5, 20: 9, 40: 17, 62: 25}  # 1 + int(window / 2.5)
    return (x,) + tuple(lag(ma(x, m), lags[m]) for m in (M1, M2, M3, M4))


def mass(d, N1=9, N2=25, M=6):
    span = ma(d["h"] - d["l"], N1)
    x = wsum(span / ma(span, N1), N2)
    return x, ma(x, M)


def psy(d, M=12, N=9):
    x = wsum((d["c"] > lag(d["c"], 1)).astype(float), N) / N * 100
    return x, ma(x, M)


def pcnt(d):
    return ((d["c"] - lag(d["c"], 1)) / d["c"] * 100,)


def cyr(d, N=13, M=5):
    dive = 0.01 * ema(d["t"], N) / ema(d["v"], N)
    x = (dive / lag(dive, 1) - 1) * 100
    return x, ma(x, M)


FORMULAS = {
    "KDJ": kdj, "DMI": dmi, "MACD": macd, "RSI": rsi, "BOLL": boll, "WR": wr, "BIAS": bias, "ASI": asi,
    "VR": vr, "ARBR": arbr, "DPO": dpo, "TRIX": trix, "BBIBOLL": bbiboll, "MCST": mcst, "OBOS": obos,
    "LWR": lwr, "ACCER": accer, "CYF": cyf, "FSL": fsl, "ADTM": adtm, "ATR": atr, "DKX": dkx, "TAPI": tapi,
    "OSC": osc, "CCI": cci, "ROC": roc, "MFI": mfi, "MARSI": marsi, "MTM": mtm, "SKD": skd, "UDL": udl,
    "CR": cr, "MASS": mass, "PSY": psy, "PCNT": pcnt, "CYR": cyr,
}

# Non-default arguments, to check that each window reaches the right place.
VARIANTS = [
    ("KDJ", dict(N=5, M1=2, M2=4)), ("DMI", dict(M1=7, M2=3)), ("MACD", dict(SHORT=5, LONG=9, M=4)),
    ("BOLL", dict(N=8, P=1.5)), ("BIAS", dict(L1=2, L4=7, L5=4)), ("ASI", dict(M1=6, M2=4)),
    ("VR", dict(M1=7, M=2)), ("DPO", dict(M1=5, M2=3, M3=2)), ("TRIX", dict(M1=4, M2=3)),
    ("BBIBOLL", dict(M1=9, M2=2, M3=5, M4=3, M=1, N=4)), ("LWR", dict(N=4, M1=2, M2=5)),
    ("ATR", dict(N=4, M=6)), ("SKD", dict(N=4, M=6)), ("PSY", dict(M=3, N=5)), ("CYR", dict(N=4, M=3)),
    ("MASS", dict(N1=3, N2=4, M=2)), ("UDL", dict(N1=2, N2=9, N3=4, N4=6, M=3)),
]


def lines(result):
    return tuple(result) if isinstance(result, tuple) else (result,)


def evaluate(factor, native=True):
    runcore._NATIVE_PLANS = native
    try:
        with np.errstate(all="ignore"):
            return execute_factor(factor, CODES, START, END)
    finally:
        runcore._NATIVE_PLANS = True


def check_against_formula(factor, expected_by_stock, stocks, name):
    table = evaluate(factor)
    assert list(table.columns) == CODES
    for code in CODES:
        d = stocks[code]
        expected = expected_by_stock[code].copy()
        expected[: factor.shift] = nan  # the first `shift` traded days have no value
        col = table[code]
        got = col.reindex(d["dates"]).to_numpy()
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9, err_msg=f"{name} {code}")
        # suspended days get no value
        assert col.drop(d["dates"]).isna().all(), f"{name} {code}"
    return table


@pytest.mark.parametrize("name", list(FORMULAS))
def test_lines_follow_their_formulas(stocks, name):
    result = getattr(I, name)()
    fields = lines(result)
    with np.errstate(all="ignore"):
        per_stock = {code: FORMULAS[name](stocks[code]) for code in CODES}
    for i, factor in enumerate(fields):
        label = f"{name}.{result._fields[i]}" if isinstance(result, tuple) else name
        table = check_against_formula(factor, {c: per_stock[c][i] for c in CODES}, stocks, label)
        assert np.isfinite(table.to_numpy()).any(), label


@pytest.mark.parametrize("name,kwargs", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_windows_reach_their_operators(stocks, name, kwargs):
    result = getattr(I, name)(**kwargs)
    with np.errstate(all="ignore"):
        per_stock = {code: FORMULAS[name](stocks[code], **kwargs) for code in CODES}
    for i, factor in enumerate(lines(result)):
        check_against_formula(factor, {c: per_stock[c][i] for c in CODES}, stocks, f"{name}[{i}]")


def test_suspended_days_are_skipped_not_filled(stocks):
    """A lag over B's suspension reaches the last traded day before it."""
    table = evaluate(I.PCNT())
    d = stocks[B]
    first_after = d["dates"][d["dates"] > pd.Timestamp("2021-03-20")][0]
    last_before = d["dates"][d["dates"] < pd.Timestamp("2021-03-01")][-1]
    i = d["dates"].get_loc(first_after)
    assert d["dates"][i - 1] == last_before
    expected = (d["c"][i] - d["c"][i - 1]) / d["c"][i] * 100
    assert table.loc[first_after, B] == pytest.approx(expected, rel=1e-14)
    assert table.loc["2021-03-01":"2021-03-19", B].isna().all()


def test_short_history_gets_values_only_after_its_lookback(stocks):
    """D trades for fewer days than the slowest CR average looks back: that line stays empty."""
    n_traded = len(stocks[D]["dates"])
    result = I.CR()
    assert result.MACR1.shift < n_traded <= result.MACR4.shift
    assert evaluate(result.MACR4)[D].isna().all()
    assert evaluate(result.MACR1)[D].notna().sum() == n_traded - result.MACR1.shift


@pytest.mark.parametrize("name", list(FORMULAS))
def test_native_plans_match_python_walk(market, name):
    for factor in lines(getattr(I, name)()):
        assert runcore._native_plan(factor.expr) is not None, name
        native, python = evaluate(factor, True), evaluate(factor, False)
        pd.testing.assert_frame_equal(native, python, check_exact=True)



def test_cci_is_nan_on_one_price_windows():
    # A trades at one price for 40 days running: the typical price equals its mean
    # and its mean deviation is 0, so CCI is 0/0
    from ostrel.store import to_tables
    installed = ostrel.get_market()
    tables = to_tables(ostrel.generate_market(codes=[A, B], seed=4, start_date="2021-01-01",
                                              today="2021-12-31"))
    prices = tables["prices"]
    days = pd.to_datetime(prices["date"])
    flat = (prices["order_book_id"] == A) & (days >= "2021-06-01") & (days <= "2021-07-31")
    prices.loc[flat, ["open", "high", "low", "close"]] = 10.37
    prices.loc[flat, "volume"] = 1e6
    tables["ex_factors"] = tables["ex_factors"][tables["ex_factors"]["order_book_id"] != A]
    ostrel.init(tables=tables)
    try:
        got = execute_factor(I.CCI(14), [A, B], "2021-03-01", "2021-12-31")
        flat_days = pd.DatetimeIndex(days[flat]).sort_values()
        inside = got.loc[flat_days[13]:flat_days[-1], A]
        assert len(inside) == flat.sum() - 13 and inside.isna().all()
        assert np.isfinite(got.loc[flat_days[-1]:, A].iloc[1:]).all()
        assert np.isfinite(got[B].dropna()).all() and got[B].notna().sum() > 100
    finally:
        ostrel.init(market=installed)
