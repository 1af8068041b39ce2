"""`neutralize` date by date at one BLAS thread against the same fits at OpenBLAS's own thread count, and the
cost of its one-BLAS-thread section per call.

Per call: 300 stocks x 250 dates (--small-stocks, --small-dates), "industry" and "industry_style", each date a
call of its own, so each call sets the limit up and restores it; the baseline is the same loop under the
caller's own `threadpool_limits(1, "blas")` with the section held open around it, so its calls only count
themselves in: the same fits at the same thread count, the section's work the only difference.

Threads: 3000 stocks x 40 dates, "industry_style" on 10 style exposures and about 21 industry
dummies (built by `neutralize` as the analysis builds them): 31 columns per design.
Each run is timed for wall and process CPU (every thread of this process, user +
system), on the machine as it is and beside --busy spinning processes. The baseline
is the same loop with BLAS threads forced back up around it (inside the section, so
the fits do not lower them), in the same process; the residuals of the two differ
in the last bits on some dates, as OpenBLAS's threads round the SVD differently. Medians over --repeat runs; the
load average is printed with each row, the machine being shared.

    PYTHONPATH=src:ostrel/src python bench/neutralize.py [--dates 40] [--stocks 3000] [--busy 8] [--repeat 3]
        [--small-dates 250] [--small-stocks 300] [--part all|per-call|threads]
"""
import argparse
import multiprocessing
import os
import statistics
import time
import warnings

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_info, threadpool_limits

from tessivo.analysis import neutralize as nz


def spin():
    while True:
        pass


def days(n_dates, n_stocks, n_styles=10, n_industries=21):
    rng = np.random.default_rng(0)
    index = pd.Index([f"{i:06d}.XSHE" for i in range(n_stocks)], name="order_book_id")
    tags = pd.Series(rng.choice([f"industry{i:02d}" for i in range(n_industries)], n_stocks), index=index)
    out = []
    for _ in range(n_dates):
        series = pd.Series(rng.standard_t(3, n_stocks), index=index)
        series[rng.random(n_stocks) < 0.07] = np.nan           # about 2,800 stocks fitted per date
        style = pd.DataFrame(rng.normal(size=(n_stocks, n_styles)), index=index,
                             columns=[f"style{j}" for j in range(n_styles)])
        style[rng.random((n_stocks, n_styles)) < 0.005] = np.nan
        out.append((series, tags, style))
    return out


def run_all(data):
    return [nz.neutralize(s, "industry_style", t, st) for s, t, st in data]


def date_by_date(data, method):
    return [nz.neutralize(s, method, t, st if method == "industry_style" else None) for s, t, st in data]


def held_open(data, method):
    """The same calls under the caller's own one-thread limit, the section entered once around them."""
    with threadpool_limits(1, "blas"):
        nz._enter_one_blas_thread()
        try:
            return date_by_date(data, method)
        finally:
            nz._leave_one_blas_thread()


def forced_up(data, threads):
    """The same fits with OpenBLAS at `threads` for the whole loop."""
    nz._enter_one_blas_thread()
    try:
        with threadpool_limits(threads, "blas"):
            return run_all(data)
    finally:
        nz._leave_one_blas_thread()


def measure(fn, repeat):
    walls, cpus, out = [], [], None
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), os.times()
        out = fn()
        c1, t1 = os.times(), time.perf_counter()
        walls.append(t1 - t0)
        cpus.append((c1.user - c0.user) + (c1.system - c0.system))
    return statistics.median(walls), statistics.median(cpus), out


def per_call(args):
    data = days(args.small_dates, args.small_stocks)
    repeat = max(args.repeat, 9)
    print(f"{args.small_stocks} stocks x {args.small_dates} dates, one call per date: the section's set-up and "
          f"restore per call; the two roads in turn, {repeat} times each: medians, and the median of the paired ratios")
    print("{:<44}{:>9}{:>9}{:>11}".format("road", "wall s", "CPU s", "load 1m"))
    for method in ("industry", "industry_style"):
        date_by_date(data[:2], method)  # imports and first-call costs out of the figures
        runs = {"per call": [], "held open": []}
        roads = [("per call", lambda: date_by_date(data, method)), ("held open", lambda: held_open(data, method))]
        for i in range(repeat):   # in turn, first one then the other first: the shared machine's load weighs alike
            for road, fn in roads[::1 if i % 2 == 0 else -1]:
                runs[road].append(measure(fn, 1))
        for road, got in runs.items():
            label = f"{method}, {road}" + (" (baseline)" if road == "held open" else "")
            print("{:<44}{:>9.3f}{:>9.3f}{:>11.1f}".format(label, statistics.median(w for w, _, _ in got),
                                                          statistics.median(c for _, c, _ in got),
                                                          os.getloadavg()[0]))
        pairs = list(zip(runs["per call"], runs["held open"]))
        wall = statistics.median(a[0] / b[0] for a, b in pairs)
        cpu = statistics.median(a[1] / b[1] for a, b in pairs)
        same = all(x.equals(y) for x, y in zip(pairs[0][0][2], pairs[0][1][2]))
        print(f"  per call / held open: wall {wall:.2f}x, CPU {cpu:.2f}x; residuals identical: {same}")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dates", type=int, default=40)
    ap.add_argument("--stocks", type=int, default=3000)
    ap.add_argument("--busy", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--small-dates", type=int, default=250)
    ap.add_argument("--small-stocks", type=int, default=300)
    ap.add_argument("--part", choices=("all", "per-call", "threads"), default="all")
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    if args.part != "threads":
        per_call(args)
    if args.part == "per-call":
        return
    data = days(args.dates, args.stocks)
    threads = max(lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas")
    run_all(data[:2])  # imports and first-call costs out of the figures

    print(f"{args.stocks} stocks x {args.dates} dates, industry_style (31 columns); OpenBLAS threads {threads}, "
          f"{os.cpu_count()} CPUs")
    print("{:<44}{:>9}{:>9}{:>10}{:>11}".format("road", "wall s", "CPU s", "CPU/wall", "load 1m"))

    def row(name, wall, cpu):
        print("{:<44}{:>9.3f}{:>9.3f}{:>10.2f}{:>11.1f}".format(name, wall, cpu, cpu / wall, os.getloadavg()[0]))

    for busy in (0, args.busy):
        spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(busy)]
        for p in spinners:
            p.start()
        try:
            where = "as it is" if not busy else f"beside {busy} busy processes"
            w1, c1, one = measure(lambda: run_all(data), args.repeat)
            row(f"one BLAS thread, {where}", w1, c1)
            wn, cn, many = measure(lambda: forced_up(data, threads), args.repeat)
            row(f"{threads} BLAS threads (baseline), {where}", wn, cn)
            differ = [float(np.nanmax(np.abs(a - b))) for a, b in zip(one, many) if not a.equals(b)]
            print(f"  wall baseline / one thread {wn / w1:.2f}x, CPU {cn / c1:.2f}x; residuals differ on "
                  f"{len(differ)} of {len(one)} dates (OpenBLAS's threads round the SVD differently), by at most "
                  f"{max(differ, default=0.0):.1e}")
        finally:
            for p in spinners:
                p.terminate()
            for p in spinners:
                p.join()


if __name__ == "__main__":
    main()
