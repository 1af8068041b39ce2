"""The analysis side at 3000 stocks, every figure in one process.

1. Daily `factor_analysis` (interval 1) over --dates dates, plain and industry-
   neutralised: the native road over every date against, per date, the per-date
   library road (`evalrun._NATIVE_ROAD = False`, the road before the native one) and
   a literal pandas transcription of the per-date loop (tests/onecall_oracle.py),
   both run over the first --baseline-dates dates (their cost per date is flat).
2. `Evalfeed`'s per-date answers (ST and suspension status, industries, styles,
   market caps, one day's closes) for all 3000 stocks, in ms per date.
3. `FactorEvalcore` with IC (periods 1, 5, 10, 20) on --core-dates x 3000: the
   plain IC, the IC decay of 20 and the industry breakdown, each added alone, and
   the whole pipeline with the quantile and factor-return analysers.

    PYTHONPATH=src:ostrel/src python bench/analysis.py [--dates 2500] [--baseline-dates 250]
"""
import argparse
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import onecall_oracle  # noqa: E402

BENCH = "000300.XSHG"


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def factor_table(dates, codes, seed=3):
    rng = np.random.default_rng(seed)
    t = pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    t.iloc[::9, ::7] = np.nan
    return t


def one_call(args, table, label, **kw):
    n = args.dates
    evalrun._NATIVE_ROAD = True
    kw["start_date"] = table.index[0]
    # the client's per-day tables (status, industries, ...) are built once per market
    t_warm, _ = timed(lambda: evalrun.factor_analysis(table.iloc[:21].copy(), Evalfeed(), 1, benchmark=BENCH, **kw))
    t_native, rec = timed(lambda: evalrun.factor_analysis(table.iloc[:n + 1].copy(), Evalfeed(), 1,
                                                          benchmark=BENCH, **kw))
    dates = len(rec.ic)
    b = args.baseline_dates
    evalrun._NATIVE_ROAD = False
    try:
        t_lib, lib = timed(lambda: evalrun.factor_analysis(table.iloc[:b + 1].copy(), Evalfeed(), 1,
                                                           benchmark=BENCH, **kw))
    finally:
        evalrun._NATIVE_ROAD = True
    t_pd, ref = timed(lambda: onecall_oracle.factor_analysis(table.iloc[:b + 1].copy(), Evalfeed(), 1, **kw))
    native, library, pandas = t_native / dates, t_lib / len(lib.ic), t_pd / len(ref["ic"])
    same = rec.ic.reindex(ref["ic"].index)
    diff = float(np.nanmax(np.abs(same.to_numpy() - ref["ic"].to_numpy())))
    print(f"factor_analysis daily, {label} (after a 20-date warm-up run of {t_warm:.2f} s): "
          f"native {dates} dates in {t_native:.2f} s = {native * 1e3:.2f} ms/date; "
          f"library road {library * 1e3:.2f} ms/date ({library / native:.1f}x, {library * dates:.1f} s for "
          f"{dates} dates); pandas transcription {pandas * 1e3:.2f} ms/date ({pandas / native:.1f}x); "
          f"max |IC - pandas IC| {diff:.1e}")
    return native, library


def feed_answers(args, codes, dates):
    feed = Evalfeed()
    sample = dates[-args.feed_dates:]
    calls = {
        "is_st_stock": lambda d: feed.is_st_stock(codes, d),
        "is_suspended": lambda d: feed.is_suspended(codes, d),
        "get_industry_tag": lambda d: feed.get_industry_tag(codes, d),
        "get_style_factor": lambda d: feed.get_style_factor(codes, d, None),
        "get_market_cap": lambda d: feed.get_market_cap(codes, d),
        "get_price (close, 1 day)": lambda d: ostrel.get_price(codes, d, d, fields="close", adjust_type="post"),
    }
    total = 0.0
    parts = []
    for name, fn in calls.items():
        fn(dates[-len(sample) - 1])  # one-time lookups built outside the timing
        # the best of five rounds: other processes on the machine only ever add time
        t = min(timed(lambda: [fn(d) for d in sample])[0] for _ in range(5))
        per = t / len(sample)
        total += per
        parts.append(f"{name} {per * 1e3:.3f}")
    print(f"Evalfeed answers at {len(codes)} stocks, ms per date over {len(sample)} dates (best of 5 rounds): " +
          ", ".join(parts) + f"; total {total * 1e3:.3f}")


def core(args, codes, dates):
    idx = dates[-args.core_dates - 25:-25]
    f = factor_table(idx, codes, seed=5)
    closes = ostrel.get_price(codes, idx[0], dates[-1], fields="close", adjust_type="post")
    r = closes.pct_change(fill_method=None).reindex(columns=codes)
    periods = [1, 5, 10, 20]

    def run(*steps):
        engine = ec.FactorEvalcore()
        for name, step in steps:
            engine.append((name, step))
        return timed(lambda: engine.analysis(f, r, periods=periods))[0]

    plain = run(("ic", ec.ICAnalysis()))
    decay = run(("ic", ec.ICAnalysis(max_decay=20)))
    industry = run(("ic", ec.ICAnalysis(industry_classification="citics_2019")))
    whole = run(("ic", ec.ICAnalysis(max_decay=20, industry_classification="citics_2019")),
                ("q", ec.QuantileReturnAnalysis()), ("fr", ec.FactorReturnAnalysis()))
    print(f"FactorEvalcore {len(idx)} x {len(codes)}, periods {periods}: plain IC {plain:.2f} s; decay 20 adds "
          f"{decay - plain:.2f} s; industry breakdown adds {industry - plain:.2f} s; IC (decay 20, industry) + "
          f"quantile + factor-return analysers {whole:.2f} s")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--stocks", type=int, default=3000)
    p.add_argument("--dates", type=int, default=2500)
    p.add_argument("--baseline-dates", type=int, default=250)
    p.add_argument("--feed-dates", type=int, default=100)
    p.add_argument("--core-dates", type=int, default=1250)
    p.add_argument("--skip", default="", help="comma list of sections to skip: onecall,feed,core")
    args = p.parse_args()
    warnings.simplefilter("ignore")
    t, _ = timed(lambda: ostrel.init(n_stocks=args.stocks, seed=1, start_date="2014-01-01", today="2025-06-30"))
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2014-01-01", "2025-06-30"))
    print(f"market: {len(codes)} stocks, {len(dates)} trading dates (built in {t:.1f} s)")
    skip = set(args.skip.split(","))
    if "onecall" not in skip:
        table = factor_table(dates[-args.dates - 40:], codes)
        plain, plain_lib = one_call(args, table, "no neutralisation")
        ind, ind_lib = one_call(args, table, "industry", neutralization="industry")
        print(f"industry neutralisation adds {100 * (ind / plain - 1):.0f}% over none on the native road "
              f"(library road: {100 * (ind_lib / plain_lib - 1):.0f}%)")
    if "feed" not in skip:
        feed_answers(args, codes, dates)
    if "core" not in skip:
        core(args, codes, dates)


if __name__ == "__main__":
    main()
