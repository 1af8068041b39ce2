"""Resident memory over a long session: 2,000 evaluations cycling through 200
distinct factors at 1000 stocks.

Each factor is evaluated over its own range and code list (ranges start on one of
23 dates, lists drop up to 52 codes), as a session moving between ideas asks, so
result tables, price spans and client answers come in many sizes. Prints the
process's resident memory after every pass over the 200 factors, what the caches
hold, and the last pass against the second (done: within 5%). Then the same session
in a child process started with MALLOC_MMAP_THRESHOLD_=33554432 (a fixed 32 MiB
mapping threshold, where glibc's dynamic one ends up): its curve, and the time of a
pass against ours (done: no slower).

    PYTHONPATH=src:ostrel/src python bench/memory.py [--stocks 1000] [--passes 10] [--no-baseline]

With --tables-road, the market a caller hands over as tables instead: a synthetic store
(--road-stocks stocks over --road-years years) is saved, and in two fresh child processes
that each hold its tables as a caller would, loaded by path and by `ostrel.init(tables=...)`.
Prints the resident growth of each load and the tables road's growth beyond the path's,
against the size of the fundamentals frame (done: within 10% of it).

    PYTHONPATH=src:ostrel/src python bench/memory.py --tables-road [--road-stocks 2000] [--road-years 10]
"""
import argparse
import contextlib
import gc
import io
import os
import subprocess
import sys
import tempfile
import time
import warnings

import pandas as pd

import ostrel
from tessivo import (CORR, COV, CS_ZSCORE, DECAY_LINEAR, DELTA, EMA, INDUSTRY_NEUTRALIZE, MA, PCT_CHANGE, RANK,
                     REF, SLOPE, STD, SUM, TS_ARGMAX, TS_MAX, TS_MIN, TS_RANK, TS_SKEW, TS_ZSCORE, WMA, Factor)
from tessivo.engine_v2 import execute_factor


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2 ** 20


def factors():
    c, o, h, l, v = (Factor(n) for n in ("close", "open", "high", "low", "volume"))
    pe, cap = Factor("pe_ratio"), Factor("market_cap")
    templates = [
        lambda w: MA(c, w), lambda w: STD(c / REF(c, 1) - 1, w), lambda w: TS_RANK(v, w),
        lambda w: RANK(c / REF(c, w)), lambda w: CORR(c, v, w), lambda w: CS_ZSCORE(SUM(h - l, w)),
        lambda w: TS_MAX(h, w) / TS_MIN(l, w), lambda w: DECAY_LINEAR(o, w), lambda w: EMA(c, w) - MA(c, w),
        lambda w: TS_ZSCORE(v, w), lambda w: MA(pe, w), lambda w: INDUSTRY_NEUTRALIZE(MA(c, w) / c),
        lambda w: RANK(cap) * MA(v, w), lambda w: TS_SKEW(c, w + 2), lambda w: WMA(v, w),
        lambda w: DELTA(c, w) / STD(c, w), lambda w: SLOPE(c, w + 1), lambda w: COV(h, l, w),
        lambda w: TS_ARGMAX(c, w), lambda w: PCT_CHANGE(c, w),
    ]
    # built afresh for every pass, as a notebook rebuilds its expressions (the
    # industry-neutralisation factory's notices kept off the report)
    with contextlib.redirect_stdout(io.StringIO()):
        return [t(w) for t in templates for w in range(3, 13)]


def _road_child(road, folder):
    """In a fresh process: the store's tables held as a caller holds them, then the store
    loaded by `road`; prints the resident growth of the load (MiB) and the size of the
    fundamentals frame (MiB)."""
    import ctypes
    import pyarrow as pa
    import pyarrow.parquet as pq

    def settled():
        """Resident memory once what is freed is handed back (by Python, glibc and Arrow)."""
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        pa.default_memory_pool().release_unused()
        return rss_mib()

    tables = {f[: -len(".parquet")]: pq.read_table(os.path.join(folder, f)).to_pandas()
              for f in os.listdir(folder) if f.endswith(".parquet")}
    fundamentals = tables["fundamentals"].memory_usage(deep=True).sum() / 2 ** 20
    before = settled()
    ostrel.init(str(folder)) if road == "path" else ostrel.init(tables=tables)
    print(settled() - before, fundamentals)


def tables_road(stocks, years):
    today = pd.Timestamp("2024-12-31")
    t = time.perf_counter()
    ostrel.init(n_stocks=stocks, seed=1, start_date=today - pd.DateOffset(years=years), today=today)
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "store")
        ostrel.save(folder)
        print(f"store: {stocks} stocks over {years} years, built and saved in {time.perf_counter() - t:.1f} s",
              flush=True)
        growth = {}
        for road in ("path", "tables"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--road-child", road, folder],
                                 capture_output=True, text=True, check=True).stdout
            growth[road], fundamentals = (float(x) for x in out.split())
    print(f"fundamentals frame: {fundamentals:.0f} MiB")
    print(f"resident growth of the load: {growth['path']:+.0f} MiB by path, {growth['tables']:+.0f} MiB "
          f"as tables")
    extra = growth["tables"] - growth["path"]
    print(f"the tables road beyond the path: {extra:+.0f} MiB, {100 * extra / fundamentals:.1f}% of the "
          f"fundamentals frame (done: within 10%)")


def main():
    if sys.argv[1:2] == ["--road-child"]:
        warnings.simplefilter("ignore")
        return _road_child(*sys.argv[2:4])
    p = argparse.ArgumentParser()
    p.add_argument("--stocks", type=int, default=1000)
    p.add_argument("--passes", type=int, default=10)
    p.add_argument("--start", default="2021-01-01")
    p.add_argument("--end", default="2024-12-31")
    p.add_argument("--no-baseline", action="store_true", help="skip the fixed-threshold child run")
    p.add_argument("--tables-road", action="store_true", help="the tables road's resident growth instead")
    p.add_argument("--road-stocks", type=int, default=2000)
    p.add_argument("--road-years", type=int, default=10)
    args = p.parse_args()
    warnings.simplefilter("ignore")
    if args.tables_road:
        return tables_road(args.road_stocks, args.road_years)
    print(f"resident before the market: {rss_mib():.0f} MiB")
    t = time.perf_counter()
    ostrel.init(n_stocks=args.stocks, seed=1, start_date="2014-01-01", today=args.end)
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    gc.collect()
    start = rss_mib()
    print(f"market: {len(codes)} stocks, built in {time.perf_counter() - t:.1f} s; resident {start:.0f} MiB")
    curve, times = [], []
    for k in range(args.passes):
        t = time.perf_counter()
        for i, f in enumerate(factors()):
            first = pd.Timestamp(args.start) + pd.Timedelta(days=37 * (i % 23))
            r = execute_factor(f, codes[: len(codes) - 13 * (i % 5)], first, args.end)
            del r
        curve.append(rss_mib())
        times.append(time.perf_counter() - t)
        answers = ostrel.get_market()._answers
        print(f"pass {k + 1:2d} ({(k + 1) * 200:5d} evaluations): resident {curve[-1]:7.0f} MiB "
              f"(+{curve[-1] - start:.0f} over the market); client answers {answers.size / 2 ** 20:.0f} MiB; "
              f"{times[-1]:.1f} s", flush=True)
    if len(curve) < 2:
        return
    print(f"last pass against the second: {100 * (curve[-1] / curve[1] - 1):+.1f}% (done: within 5%)")
    if args.no_baseline or os.environ.get("MALLOC_MMAP_THRESHOLD_"):
        return
    print("baseline: the same session with MALLOC_MMAP_THRESHOLD_=33554432", flush=True)
    cmd = [sys.executable, os.path.abspath(__file__), "--stocks", str(args.stocks), "--passes", str(args.passes),
           "--start", args.start, "--end", args.end]
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(32 << 20))
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    base = [line for line in out.splitlines() if line.startswith(("pass", "last"))]
    print("\n".join("  " + line for line in base))
    base_times = [float(line.rsplit(";", 1)[1].split()[0]) for line in base if line.startswith("pass")]
    ours, theirs = sum(times[1:]) / (len(times) - 1), sum(base_times[1:]) / (len(base_times) - 1)
    print(f"a pass after the first: {ours:.2f} s, {theirs:.2f} s with the fixed threshold ({ours / theirs:.2f}x; "
          f"done: no slower)")


if __name__ == "__main__":
    main()
