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
   the whole pipeline with the quantile and factor-return analysers; then the whole
   pipeline over the first --core-baseline-dates dates against the pandas
   transcriptions of its analysers (tests/evalcore_oracle.py and the quantile and
   factor-return recipes of tests/test_evalcore_analysers.py).
4. Memory of daily `factor_analysis` over --dates dates, plain and neutralised by
   industries and all styles, each in a fresh child process, against the targets:
   resident memory added at the peak of a first run (the client's per-market tables
   it builds included), held after its record is dropped (and how much of it is the
   client's caches), and what a second and a third run add.

    PYTHONPATH=src:ostrel/src python bench/analysis.py [--dates 2500] [--baseline-dates 250]
"""
import argparse
import gc
import json
import os
import subprocess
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

try:  # the pipeline's transcriptions (absent from trees that predate them)
    import evalcore_oracle  # noqa: E402
    from test_evalcore_analysers import ref_factor_returns, ref_quantile  # noqa: E402
    HAVE_ORACLES = True
except ImportError:
    HAVE_ORACLES = False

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

    def run(table, *steps):
        engine = ec.FactorEvalcore()
        for name, step in steps:
            engine.append((name, step))
        return timed(lambda: engine.analysis(table, r, periods=periods))

    plain = run(f, ("ic", ec.ICAnalysis()))[0]
    decay = run(f, ("ic", ec.ICAnalysis(max_decay=20)))[0]
    industry = run(f, ("ic", ec.ICAnalysis(industry_classification="citics_2019")))[0]
    whole = run(f, ("ic", ec.ICAnalysis(max_decay=20, industry_classification="citics_2019")),
                ("q", ec.QuantileReturnAnalysis()), ("fr", ec.FactorReturnAnalysis()))[0]
    print(f"FactorEvalcore {len(idx)} x {len(codes)}, periods {periods}: plain IC {plain:.2f} s; decay 20 adds "
          f"{decay - plain:.2f} s; industry breakdown adds {industry - plain:.2f} s; IC (decay 20, industry) + "
          f"quantile + factor-return analysers {whole:.2f} s")
    b = args.core_baseline_dates
    if b <= 0 or not HAVE_ORACLES:
        return
    # The same analysers over the first dates against their pandas transcriptions
    # (the IC views, the quantile portfolios, the factor-weighted portfolio).
    head = f.iloc[:b].copy()
    steps = [("ic", ec.ICAnalysis(max_decay=20, industry_classification="citics_2019")),
             ("q", ec.QuantileReturnAnalysis()), ("fr", ec.FactorReturnAnalysis())]
    t_native, out = run(head, *steps)
    head.index.name, head.columns.name = "datetime", "order_book_id"
    t_ic, (ic, _, _) = timed(lambda: evalcore_oracle.ic_views(head, r, periods, True, False, 20, "citics_2019"))
    t_q, _ = timed(lambda: ref_quantile(head, r, periods, 5, False))
    t_fr, _ = timed(lambda: ref_factor_returns(head, r, periods, False))
    t_pd = t_ic + t_q + t_fr
    diff = float(np.nanmax(np.abs(out["ic"].ic.to_numpy() - ic.to_numpy())))
    print(f"same analysers over {b} dates: native {t_native:.2f} s; pandas transcription {t_pd:.2f} s (IC views "
          f"{t_ic:.2f}, quantile {t_q:.2f}, factor returns {t_fr:.2f}): {t_pd / t_native:.1f}x; "
          f"max |IC - pandas IC| {diff:.1e}")


def status_mib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    return float("nan")


def client_cache_mib():
    """MiB the client's caches hold: its per-market stores and recent answers. The
    unadjusted price and traded-flag stores are left out: they take the place of
    the market's own day-major arrays (held once either way)."""
    m = ostrel.get_market()
    stores = sum(v.nbytes for k, v in m._stores.items()
                 if isinstance(v, np.ndarray) and k[0] not in ("raw", "traded"))
    return (stores + m._answers.size) / 2**20


def memory_case(args, codes, dates, neutralization):
    # one process per case: nothing built by an earlier run is counted as held
    table = factor_table(dates[-args.dates - 40:], codes).iloc[:args.dates + 1].copy()
    kw = {} if neutralization == "none" else {"neutralization": neutralization}
    gc.collect()
    start, caches = status_mib("VmRSS"), client_cache_mib()
    out = []
    for _ in range(RUNS):
        base = status_mib("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak (VmHWM)
        rec = evalrun.factor_analysis(table, Evalfeed(), 1, benchmark=BENCH, start_date=table.index[0], **kw)
        peak = status_mib("VmHWM") - base
        del rec
        gc.collect()
        now = status_mib("VmRSS")
        out.append({"peak": peak, "added": now - base, "held": now - start,
                    "caches": client_cache_mib() - caches})
    print(json.dumps(out))


# Runs per case: the first builds the client's per-market tables; every later run
# should add nothing.
RUNS = 3
# (case, label, first-run peak target in MiB)
MEMORY_CASES = (("none", "no neutralisation", 500), ("industry_style", "industries + all styles", 800))


def memory(args):
    print(f"factor_analysis memory at {args.stocks} x {args.dates}, MiB of resident memory over the process before "
          f"the run (each case in a fresh process, {RUNS} runs in a row; 'client caches' are the stores and answers "
          f"the client built, within their budgets):")
    head = (f"  {'case':<24} {'1st peak':>9} {'target':>7} | {'held after 1st':>14} {'client caches':>13} "
            f"{'other':>6} {'target':>14} | {'2nd peak':>8} {'2nd adds':>8} {'3rd adds':>8} {'target':>7}")
    print(head)
    for case, label, target in MEMORY_CASES:
        cmd = [sys.executable, os.path.abspath(__file__), "--stocks", str(args.stocks), "--dates", str(args.dates),
               "--memory-case", case]
        res = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=1800)
        runs = json.loads(res.stdout.strip().splitlines()[-1])
        first = runs[0]
        print(f"  {label:<24} {first['peak']:>9.0f} {'<= ' + str(target):>7} | {first['held']:>14.0f} "
              f"{first['caches']:>13.0f} {first['held'] - first['caches']:>6.0f} {'caches only':>14} | "
              f"{runs[1]['peak']:>8.0f} {runs[1]['added']:>+8.0f} {runs[2]['added']:>+8.0f} {'+0':>7}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--stocks", type=int, default=3000)
    p.add_argument("--dates", type=int, default=2500)
    p.add_argument("--baseline-dates", type=int, default=250)
    p.add_argument("--feed-dates", type=int, default=100)
    p.add_argument("--core-dates", type=int, default=2500)
    p.add_argument("--core-baseline-dates", type=int, default=100)
    p.add_argument("--skip", default="", help="comma list of sections to skip: onecall,feed,core,memory")
    p.add_argument("--memory-case", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    warnings.simplefilter("ignore")
    skip = set(args.skip.split(","))
    if args.memory_case is None and "memory" not in skip:
        memory(args)
    t, _ = timed(lambda: ostrel.init(n_stocks=args.stocks, seed=1, start_date="2014-01-01", today="2025-06-30"))
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2014-01-01", "2025-06-30"))
    if args.memory_case is not None:
        memory_case(args, codes, dates, args.memory_case)
        return
    print(f"market: {len(codes)} stocks, {len(dates)} trading dates (built in {t:.1f} s)")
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
