"""Engine benchmark on a full-size synthetic market.

Splits one evaluation into fetch, scatter, cross-sectional precompute, per-stock
walk and masking; compares the native walk with the Python walk of the same tree
and the native long-to-wide scatter with pandas unstack + reindex. First, over the
last 1000 days: `ostrel.get_price` of the six price fields (target 60 ms) and the
engine's fetch + reshape of them (target 100 ms).

    python bench/engine.py [n_stocks] [n_days]
"""
import sys
import time

import numpy as np
import pandas as pd

import ostrel
import tessivo.engine_v2.runcore as runcore
from tessivo.engine_v2.runscope import ThreadingRunscope, _clear_price_memo, _long_to_wide
from tessivo.leaf import Factor
from tessivo.utils import get_leaves


def timed(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main(n_stocks=3000, n_days=2500):
    t = time.perf_counter()
    years = n_days / 244.0 + 0.5
    today = pd.Timestamp("2024-12-31")
    start = today - pd.Timedelta(days=int(years * 365.25))
    ostrel.init(n_stocks=n_stocks, seed=1, start_date=start, today=today)
    dates = ostrel.get_trading_dates(start, today)[-n_days:]
    codes = list(ostrel.all_instruments("CS")["order_book_id"])
    print(f"market: {len(codes)} stocks x {len(dates)} days, built in {time.perf_counter() - t:.2f}s")

    six = ["open", "close", "high", "low", "volume", "total_turnover"]
    d0 = dates[-min(1000, len(dates))]
    get = lambda: ostrel.get_price(codes, d0, dates[-1], frequency="1d", adjust_type="post_volume",
                                   fields=six, expect_df=True)
    get()
    t_get, _ = timed(get, repeat=10)
    context = lambda: ThreadingRunscope([Factor(n) for n in six], codes, d0, dates[-1])
    context()
    t_context, _ = timed(lambda: (_clear_price_memo(), context()), repeat=5)
    t_again, _ = timed(context, repeat=5)
    n = len(dates) - dates.index(d0)
    print(f"get_price, six fields, {len(codes)} x {n}: {1e3 * t_get:6.1f} ms   (target  60 ms)")
    print(f"engine fetch + reshape of them:      {1e3 * t_context:6.1f} ms   (target 100 ms; "
          f"{1e3 * t_again:.1f} ms for a range asked again)")

    c, o, h, l, v = (Factor(n) for n in ("close", "open", "high", "low", "volume"))
    factor = ((c - o) / (h - l + 0.01) * (v > 0) + (c > o) - abs(c / o - 1)) ** 2 % 7
    first, last = dates[0], dates[-1]
    leaves = get_leaves(factor)

    _clear_price_memo()
    t_fetch, scope = timed(lambda: ThreadingRunscope(leaves, codes, first, last), repeat=1)
    scope.universe_mask = None
    t_pre, _ = timed(lambda: runcore._exec_factor(Factor("close") * 0, [], scope), repeat=1)

    def walk(native):
        runcore._NATIVE_PLANS = native
        try:
            return runcore._exec_factor(factor, codes, scope)
        finally:
            runcore._NATIVE_PLANS = True

    t_native, native = timed(lambda: walk(True))
    t_python, python = timed(lambda: walk(False), repeat=1)
    assert np.allclose(native.values, python.values, rtol=1e-13, atol=0, equal_nan=True)
    mask = pd.DataFrame(True, index=native.index, columns=codes)
    t_mask, _ = timed(lambda: native.where(mask).loc[first:last])

    raw = ostrel.get_price(codes, first, last, frequency="1d", adjust_type="post_volume",
                           fields=["close"], expect_df=True)["close"]
    index = pd.to_datetime(dates)
    t_scatter, ours = timed(lambda: _long_to_wide(raw, index, 0.0))
    t_unstack, theirs = timed(lambda: raw.unstack("order_book_id", fill_value=0).reindex(index))
    pd.testing.assert_frame_equal(ours, theirs, check_names=False, check_freq=False)

    print(f"fetch (context construction, incl. scatter): {t_fetch:8.3f}s")
    print(f"cross-sectional precompute (none here):      {t_pre:8.3f}s")
    print(f"per-stock walk, native:                      {t_native:8.3f}s")
    print(f"per-stock walk, Python:                      {t_python:8.3f}s   ratio {t_python / t_native:6.1f}x")
    print(f"masking and cut:                             {t_mask:8.3f}s")
    print(f"scatter, native:                             {t_scatter:8.3f}s")
    print(f"scatter, pandas unstack + reindex:           {t_unstack:8.3f}s   ratio {t_unstack / t_scatter:6.1f}x")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
