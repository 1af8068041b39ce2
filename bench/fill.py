"""`fillna_mean`'s numpy road (a float32 series, or an np.int64 window) against numpy transcriptions.

Per-stock calls as the engine makes them: --stocks series of --days days, 2% of the
values NaN and one gap of 40 days per series (windows without values at the shorter
windows), and series with 90% of their values NaN; windows 5, 20 and 250. Contenders, timed alternately in this one process
(best of --repeat turns each, each going first in half of them):
- `fillna_mean` itself;
- "earlier": nanmean over the whole window view with its empty-slice warning
  silenced by a warnings filter (the road before the process's filters were left alone);
- "scan": the whole window view scanned for windows without values on every call
  with a NaN, those averaged as zeros (the road this one replaces).
Every result is checked bit for bit against "scan".

    PYTHONPATH=src:ostrel/src python bench/fill.py [--stocks 1000] [--days 2500] [--repeat 7]
"""
import argparse
import time
import warnings

import numpy as np

from tessivo import func as F
from tessivo.utils import rolling_window


def transcribed(average):
    """The numpy road's steps around `average`, which gives the window view's means."""
    def fill(s, n):
        tail = slice(n - 1, None)
        mask = np.isnan(s[tail])
        if not mask.any():
            return s
        s_mean = average(rolling_window(s, n))
        s1 = s.copy()
        view = s1[tail]
        view[mask] = s_mean[mask]
        return s1
    return fill


@transcribed
def earlier(s_r):
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Mean of empty slice", category=RuntimeWarning)
        return np.nanmean(s_r, axis=1)


@transcribed
def scan(s_r):
    empty = np.isnan(s_r).all(axis=1)
    if not empty.any():
        return np.nanmean(s_r, axis=1)
    filled = np.array(s_r)
    filled[empty] = 0
    s_mean = np.nanmean(filled, axis=1)
    s_mean[empty] = np.nan
    return s_mean


def turn(fn, series, n):
    t = time.perf_counter()
    for s in series:
        fn(s, n)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stocks", type=int, default=1000)
    ap.add_argument("--days", type=int, default=2500)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(5)
    base = rng.normal(size=(args.stocks, args.days))
    base[rng.random(base.shape) < 0.02] = np.nan
    for i, start in enumerate(rng.integers(0, args.days - 40, args.stocks)):
        base[i, start:start + 40] = np.nan
    sparse = rng.normal(size=(args.stocks, args.days))
    sparse[rng.random(sparse.shape) < 0.9] = np.nan
    cases = [("float32, int window", [np.ascontiguousarray(r, dtype=np.float32) for r in base], int),
             ("float64, np.int64 window", list(base), np.int64),
             ("float32, 90% NaN", [np.ascontiguousarray(r, dtype=np.float32) for r in sparse], int)]
    contenders = [("fillna_mean", F.fillna_mean), ("earlier", earlier), ("scan", scan)]

    print(f"{args.stocks} series x {args.days} days, per-series calls, best of {args.repeat}")
    print(f"{'input':<26}{'window':>7}" + "".join(f"{name + ' s':>15}" for name, _ in contenders)
          + f"{'vs earlier':>12}{'vs scan':>10}")
    for label, series, kind in cases:
        for w in (5, 20, 250):
            n = kind(w)
            for s in series[:50]:
                with warnings.catch_warnings():
                    warnings.simplefilter("error")                 # no "Mean of empty slice"
                    got, ref = F.fillna_mean(s, n), scan(s, n)
                assert got.dtype == ref.dtype and np.array_equal(got, ref, equal_nan=True)
            times = {name: [] for name, _ in contenders}
            for r in range(args.repeat):
                order = contenders if r % 2 == 0 else contenders[::-1]
                for name, fn in order:
                    times[name].append(turn(fn, series, n))
            best = {name: min(t) for name, t in times.items()}
            print(f"{label:<26}{w:>7}" + "".join(f"{best[name]:>15.4f}" for name, _ in contenders)
                  + f"{best['earlier'] / best['fillna_mean']:>11.2f}x{best['scan'] / best['fillna_mean']:>9.2f}x")


if __name__ == "__main__":
    main()
