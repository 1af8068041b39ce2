"""The 101 formulaic alphas end to end, in one process.

Synthetic market of 3000 stocks, the alphas evaluated over its last 1000 trading
days (the market starts early enough for every look-back and warm-up). Prints:

- `ostrel.get_price` of the six price fields at 3000 x 1000 (target 60 ms) and the
  engine's fetch + reshape of them (one execution context, target 100 ms), for a
  range asked for the first time and again (its tables reused);
- all 101 alphas through `execute_factor`, fetch (execution-context construction)
  and compute split, on a thread budget of 1 and of 4 (`tessivo.set_num_threads`),
  and the compute scaling between the two;
- plain pandas (the straightforward DataFrame / rolling formulas) on twelve of the
  alphas, timed on 300 stocks and scaled up, against the engine on the same twelve;
- CCI(14) on one-price windows (0/0: NaN, never an infinity) and alpha 23's
  decision `SUM(HIGH, 20) / 20 < HIGH` against the same formula over correctly
  rounded sums, each next to left-to-right window sums (the former kernel for
  short windows).

With `--threshold-runs N`, only the 101 alphas end to end (4 threads), in fresh
processes taking turns, N each: as is, and with MALLOC_MMAP_THRESHOLD_=33554432 (a
fixed 32 MiB mapping threshold, where glibc's dynamic one ends up); best total and
fetch of each, and the engine's fetch + reshape of the six price fields asked of the
client afresh (done: no slower with the process's allocator left alone).

    PYTHONPATH=src:ostrel/src python bench/alphas.py [--stocks N] [--days N] [--threshold-runs N]
"""
import argparse
import contextlib
import io
import json
import math
import os
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

import ostrel

PRICE_FIELDS = ["open", "close", "high", "low", "volume", "total_turnover"]


def best(fn, repeat=5):
    out, t_best = None, float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - t)
    return t_best, out


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


# --- plain pandas formulas --------------------------------------------------------------

def pandas_alphas(p):
    o, c, h, l, v = p["open"], p["close"], p["high"], p["low"], p["volume"]
    vwap = p["total_turnover"] / v
    ret = c.pct_change(fill_method=None)
    rank = lambda df: df.rank(axis=1, pct=True)
    ts_argmax = lambda df, w: df.rolling(w).apply(np.argmax, raw=True) + 1
    weights = lambda w: np.arange(1.0, w + 1) / (w * (w + 1) / 2)
    decay = lambda df, w: df.rolling(w).apply(lambda a: a @ weights(w), raw=True)
    adv20 = v.rolling(20).mean()
    return {
        1: lambda: rank(ts_argmax(np.sign(x := ret.rolling(20).std().where(ret < 0, c)) * x.abs() ** 2,
                                  5)) - 0.5,
        4: lambda: -1 * rank(l).rolling(9).rank(pct=True),
        6: lambda: -1 * o.rolling(10).corr(v),
        7: lambda: ((-1 * c.diff(7).abs().rolling(60).rank(pct=True)) * np.sign(c.diff(7)))
        .where(adv20 < v, -1.0),
        12: lambda: np.sign(v.diff(1)) * (-1 * c.diff(1)),
        13: lambda: -1 * rank(rank(c).rolling(5).cov(rank(v))),
        23: lambda: (-1 * h.diff(2)).where(h.rolling(20).sum() / 20 < h, 0.0),
        33: lambda: rank(-1 * (1 - o / c)),
        41: lambda: (h * l) ** 0.5 - vwap,
        53: lambda: -1 * (((c - l) - (h - c)) / (c - l)).diff(9),
        57: lambda: 0 - (c - vwap) / decay(rank(ts_argmax(c, 30)), 2),
        101: lambda: (c - o) / ((h - l) + 0.001),
    }


# --- the two rounding cases ---------------------------------------------------------------

def sequential_sums(x, w):
    """Left-to-right window sums, one window at a time."""
    out = np.empty(len(x) - w + 1)
    for k in range(len(out)):
        s = x[k]
        for j in range(1, w):
            s += x[k + j]
        out[k] = s
    return out


def cci_one_price(n_prices=10_000, n=14):
    from tessivo import rolling as R
    rng = np.random.default_rng(7)
    prices = np.round(rng.uniform(2.0, 200.0, n_prices), 2)
    ours = seq = 0
    for p in prices:
        tp = np.full(n + 5, (p + p + p) / 3)
        with np.errstate(all="ignore"):
            dev = 0.015 * R.avedev(tp, n)
            ours += np.isinf((tp[n - 1:] - R.ma(tp, n)) / dev).any()
            seq += np.isinf((tp[n - 1:] - sequential_sums(tp, n) / n) / dev).any()
    return n_prices, ours, seq


def alpha23_decisions(highs, w=20):
    """Cells where `SUM(HIGH, 20) / 20 < HIGH` differs from the same formula over the
    correctly rounded sums (math.fsum)."""
    from tessivo import rolling as R
    cells = ours = seq = 0
    for x in highs:
        if len(x) < w:
            continue
        h = x[w - 1:]
        got = R.sum(x, w) / w < h
        old = sequential_sums(x, w) / w < h
        ref = np.array([math.fsum(x[k:k + w]) for k in range(len(h))]) / w < h
        cells += len(h)
        ours += int((got != ref).sum())
        seq += int((old != ref).sum())
    return cells, ours, seq


def build_market(n_stocks, n_days):
    t = time.perf_counter()
    today = pd.Timestamp("2024-12-31")
    span = n_days + 500
    start = today - pd.Timedelta(days=int((span / 244.0 + 0.5) * 365.25))
    ostrel.init(n_stocks=n_stocks, seed=1, start_date=start, today=today)
    dates = ostrel.get_trading_dates(start, today)
    first, last = dates[-n_days], dates[-1]
    codes = list(ostrel.all_instruments("CS", date=last)["order_book_id"])
    print(f"market: {len(codes)} stocks, alphas over {n_days} days, built in "
          f"{time.perf_counter() - t:.1f}s; {os.cpu_count()} CPUs")
    return dates, first, last, codes


def end_to_end(codes, first, last, thread_budgets):
    """The 101 alphas through `execute_factor` on each thread budget: {budget: (total,
    fetch, seconds per alpha)}, after one untimed pass."""
    import tessivo
    from tessivo.engine_v2.runcore import execute_factor
    from tessivo.engine_v2.runscope import ThreadingRunscope
    formlex = quiet(__import__, "tessivo.formlex", fromlist=["ALPHAS"])
    fetch = [0.0]

    class Timed(ThreadingRunscope):
        def __init__(self, *args, **kwargs):
            t0 = time.perf_counter()
            super().__init__(*args, **kwargs)
            fetch[0] += time.perf_counter() - t0

    alphas = formlex.ALPHAS()
    # one untimed pass: the client's stores and the process's memory warmed up alike
    # for both timed passes
    for factor in alphas.values():
        quiet(execute_factor, factor, codes, first, last)
    runs = {}
    budget = tessivo.get_num_threads()
    for threads in thread_budgets:
        tessivo.set_num_threads(int(threads))
        fetch[0] = 0.0
        per = {}
        t0 = time.perf_counter()
        for k, factor in enumerate(alphas.values(), 1):
            t1 = time.perf_counter()
            quiet(execute_factor, factor, codes, first, last, runscope_class=Timed)
            per[k] = time.perf_counter() - t1
        total = time.perf_counter() - t0
        runs[threads] = (total, fetch[0], per)
    tessivo.set_num_threads(budget)
    return runs


THRESHOLD = "33554432"


def fresh_fetch(codes, first, last):
    """The engine's fetch + reshape of the six price fields, asked of the client afresh
    (no tables kept from an earlier request): best of 5."""
    from tessivo.engine_v2.runscope import ThreadingRunscope, _clear_price_memo
    from tessivo.leaf import Factor
    leaves = [Factor(f) for f in PRICE_FIELDS]
    market = ostrel.get_market()
    return best(lambda: (_clear_price_memo(), market._answers.clear(), ThreadingRunscope(leaves, codes, first, last)),
                5)[0]


def threshold_runs(n_stocks, n_days, n_runs):
    seen = {"as is": [], "fixed": []}
    for k in range(n_runs):
        for kind in (("as is", "fixed") if k % 2 == 0 else ("fixed", "as is")):
            env = dict(os.environ)
            for name in ("MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"):
                env.pop(name, None)
            if kind == "fixed":
                env["MALLOC_MMAP_THRESHOLD_"] = THRESHOLD
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--stocks", str(n_stocks), "--days",
                                  str(n_days), "--end-to-end-child"], env=env, capture_output=True, text=True,
                                 check=True).stdout
            total, fetch, fresh = json.loads(out.strip().splitlines()[-1])
            seen[kind].append((total, fetch, fresh))
            print(f"  {kind:>6}: total {total:6.2f}s  fetch {fetch:5.2f}s  compute {total - fetch:6.2f}s   "
                  f"6 fields fetched afresh {1e3 * fresh:6.1f} ms", flush=True)
    ours, base = ([min(r[i] for r in seen[kind]) for i in range(3)] for kind in ("as is", "fixed"))
    print(f"best of {n_runs}, as is against MALLOC_MMAP_THRESHOLD_={THRESHOLD} (done: no slower):")
    for i, what in enumerate(("101 alphas end to end, 4 threads", "  their fetch", "6 price fields fetched afresh")):
        print(f"  {what:<34} {ours[i]:7.3f}s {base[i]:7.3f}s ({ours[i] / base[i]:.2f}x)")


def main(n_stocks, n_days):
    from tessivo.engine_v2.runscope import ThreadingRunscope, _clear_price_memo
    from tessivo.leaf import Factor

    dates, first, last, codes = build_market(n_stocks, n_days)

    # --- data ---------------------------------------------------------------------------
    market = ostrel.get_market()
    get = lambda: ostrel.get_price(codes, first, last, frequency="1d", adjust_type="post_volume",
                                   fields=PRICE_FIELDS, expect_df=True)
    get()
    t_warm, df = best(get, 10)
    t_cold, _ = best(lambda: (market._answers.clear(), get()), 5)
    leaves = [Factor(f) for f in PRICE_FIELDS]
    scope = lambda: ThreadingRunscope(leaves, codes, first, last)
    scope()
    t_scope, _ = best(lambda: (_clear_price_memo(), scope()), 5)
    t_again, _ = best(scope, 5)
    print(f"\nget_price, 6 fields, {df.shape[0]:,} rows: {1e3 * t_warm:6.1f} ms "
          f"(range seen before; {1e3 * t_cold:.1f} ms for a new range)   target  60 ms")
    print(f"engine fetch + reshape, 6 fields:       {1e3 * t_scope:6.1f} ms "
          f"(tables reused for a range asked again: {1e3 * t_again:.1f} ms)   target 100 ms")

    # --- the 101 alphas ---------------------------------------------------------------------
    runs = end_to_end(codes, first, last, ("4", "1"))
    n_alphas = len(runs["4"][2])
    print(f"\n101 alphas end to end, {len(codes)} x {n_days}:")
    print(f"  {'threads':>8} {'total':>8} {'fetch':>8} {'compute':>8}")
    for threads, (total, f, _) in runs.items():
        print(f"  {threads:>8} {total:7.2f}s {f:7.2f}s {total - f:7.2f}s")
    c4, c1 = runs["4"][0] - runs["4"][1], runs["1"][0] - runs["1"][1]
    print(f"  compute scaling 1 -> 4 threads: {c1 / c4:.2f}x   (goal at least 3x); "
          f"fetch per evaluation {1e3 * runs['4'][1] / n_alphas:.0f} ms")

    # --- plain pandas ---------------------------------------------------------------------
    # on a slice of the stocks (its row-wise rolling applies take minutes at full
    # size), its time scaled up by the number of stocks
    sub = codes[:300]
    scale = len(codes) / len(sub)
    t0 = time.perf_counter()
    raw = ostrel.get_price(sub, dates[-n_days - 70], last, frequency="1d",
                           adjust_type="post_volume", fields=PRICE_FIELDS, expect_df=True)
    wide = {f: raw[f].unstack("order_book_id") for f in PRICE_FIELDS}
    t_pd_fetch = (time.perf_counter() - t0) * scale
    formulas = pandas_alphas(wide)
    t_pd = 0.0
    for k, fn in formulas.items():
        t1 = time.perf_counter()
        with np.errstate(all="ignore"):
            fn()
        t_pd += (time.perf_counter() - t1) * scale
    t_ours = sum(runs["4"][2][k] for k in formulas)
    print(f"\nplain pandas on alphas {sorted(formulas)}, timed on {len(sub)} stocks and scaled "
          f"to {len(codes)}:")
    print(f"  pandas {t_pd + t_pd_fetch:7.2f}s (fetch and unstack {t_pd_fetch:.2f}s)   engine end to "
          f"end, 4 threads: {t_ours:6.2f}s   ratio {(t_pd + t_pd_fetch) / t_ours:5.1f}x"
          f"   (goal at least 25x)")

    # --- rounding -------------------------------------------------------------------------
    n, ours, seq = cci_one_price()
    print(f"\nCCI(14) on one-price windows: infinite for {ours} of {n:,} prices "
          f"(left-to-right sums: {seq})")
    highs = []
    for code in sub:
        b = raw.xs(code, level="order_book_id")
        highs.append(b["high"][b["volume"] > 0].to_numpy())
    cells, ours, seq = alpha23_decisions(highs)
    print(f"alpha 23, SUM(HIGH, 20) / 20 < HIGH over {cells:,} cells of 300 stocks: "
          f"{ours} decided otherwise than over correctly rounded sums (left-to-right sums: {seq})")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--stocks", type=int, default=3000)
    ap.add_argument("--days", type=int, default=1000)
    ap.add_argument("--threshold-runs", type=int, default=0)
    ap.add_argument("--end-to-end-child", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.end_to_end_child:
        _, first, last, codes = build_market(a.stocks, a.days)
        total, fetch, _ = end_to_end(codes, first, last, ("4",))["4"]
        print(json.dumps([total, fetch, fresh_fetch(codes, first, last)]))
    elif a.threshold_runs:
        threshold_runs(a.stocks, a.days, a.threshold_runs)
    else:
        main(a.stocks, a.days)
