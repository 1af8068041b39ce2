"""Window kernels of tessivo.rolling against bottleneck and numpy, in one process.

3000 stocks x 2500 days of random-walk prices, windows 20 and 250. Every kernel is
called once per stock (as the engine calls it); a bottleneck counterpart runs over the
whole table at once (its fastest form). ts_rank is also timed against a numpy double
argsort of the window matrix, on a subset of stocks scaled up to the full table.
Accuracy: maximum relative error against a two-pass numpy reference over a subset of
stocks, the error measured relative to the magnitude of the result (for averages and
sums), of the data's spread (for dispersion) or absolute (for dimensionless results).

Window sums by kind of data: ma, sum, std and var on prices (random walks), volumes (lognormal
integers in lots of 100), returns (normal(0, 0.02)) and lognormal values (sigma 2), each also
with 0.2% of its values NaN (about 5 a series of 2500 days), at windows 5, 20 and 250, every kernel and its bottleneck counterpart called on each stock's 1-D series
in turn (one core), the two contenders timed alternately (best of 10 each by default, --repeat, so a change in machine
load reaches both, each going first in half of the rounds), with the ratio of the two times.
The earlier exact paths of these kernels are not kept callable; their figures come from a build
of the earlier commit run the same way.

The table runs twice: with every result kept until the pass ends (as the engine keeps a stock's
results), and with each result dropped at once (its memory reused at the next call: the kernels'
own time). Kept results land in fresh memory, whose first touch costs page faults: how many a turn
meets depends on what the allocator kept from the turn before (glibc trims its heap by
thresholds it adjusts as it goes), which swung single cells by a third between runs. So each turn
starts with the free heap returned to the system (malloc_trim), and both contenders pay for
every page their results take.

A third table times std and var on short series (300, 500 and 1000 days of prices and returns)
at windows 60, 120 and 250, results dropped: a short span evaluated with a long look-back.

    PYTHONPATH=src:ostrel/src python bench/rolling.py [--stocks N] [--days N] [--kinds-only] [--repeat N]
"""
import argparse
import ctypes
import time
import warnings

import bottleneck as bn
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from tessivo import rolling

warnings.simplefilter("ignore", RuntimeWarning)


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def best_of_pair(fa, fb, repeat=10, before=None):
    """Best times of two contenders timed in turn, so drifts in machine load reach both; which
    goes first alternates, so neither always inherits the memory the other just freed. `before`
    runs untimed ahead of each turn."""
    ta = tb = float("inf")
    for i in range(repeat):
        for f in ((fa, fb) if i % 2 == 0 else (fb, fa)):
            if before is not None:
                before()
            t0 = time.perf_counter()
            f()
            t = time.perf_counter() - t0
            if f is fa:
                ta = min(ta, t)
            else:
                tb = min(tb, t)
    return ta, tb


def _heap_release():
    """A function returning the process's free heap memory to the system (glibc), or None."""
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    return lambda: trim(0)


def per_stock(kernel, data, w):
    for row in data:
        kernel(row, w)


def dropped_pair(kern, fn, rows, w, repeat):
    """Best times of our kernel and bottleneck's per series, each result dropped at once."""
    return best_of_pair(lambda: per_stock(kern, rows, w), lambda: per_stock(fn, rows, w), repeat)


def cells(t_ours, t_bn):
    return f"{t_ours:>10.4f}{t_bn:>9.4f}{t_ours / t_bn:>7.2f}"


# --- two-pass numpy references ------------------------------------------------------

def ref(name, x, w):
    R = sliding_window_view(x, w)
    if name == "ma":
        return R.mean(1)
    if name == "sum":
        return R.sum(1)
    if name == "ema":
        a = 2.0 / (w + 1)
        return (R * (a * (1 - a) ** np.arange(w - 1, -1, -1.0))).sum(1)
    if name == "wma":
        return (R * (2 * np.arange(1, w + 1) / (w * (w + 1)))).sum(1)
    if name == "slope":
        t = np.arange(w, dtype=float)
        tc = t - t.mean()
        return (R * tc).sum(1) / (tc * tc).sum()
    if name == "ts_min":
        return R.min(1)
    if name == "ts_max":
        return R.max(1)
    if name == "ts_argmin":
        return R.argmin(1).astype(float)
    if name == "ts_argmax":
        return R.argmax(1).astype(float)
    if name == "ts_rank":
        return argsort_rank(x, w)
    if name == "count":
        return (R != 0).sum(1)
    if name == "product":
        return R.prod(1)
    mu = R.mean(1, keepdims=True)
    d = R - mu
    m2 = (d * d).mean(1)
    if name == "var":
        return m2
    if name == "std":
        return np.sqrt(m2)
    if name == "avedev":
        return np.abs(d).mean(1)
    if name == "zscore":
        return (x[w - 1:] - mu[:, 0]) / np.sqrt(m2)
    if name == "skew":
        s = (d ** 3).mean(1) / np.sqrt(m2) ** 3
        return s * np.sqrt(w * (w - 1)) / (w - 2) if w > 2 else s
    if name == "kurt":
        m4 = (d ** 4).mean(1)
        return 1.0 / ((w - 2) * (w - 3)) * ((w ** 2 - 1.0) * m4 / m2 ** 2 - 3 * (w - 1) * (w - 1))
    raise KeyError(name)


def ref2(name, a, b, w):
    A, B = sliding_window_view(a, w), sliding_window_view(b, w)
    da, db = A - A.mean(1, keepdims=True), B - B.mean(1, keepdims=True)
    cov = (da * db).mean(1)
    if name == "covariance":
        return cov
    if name == "correlation":
        return cov / (np.sqrt((da * da).mean(1)) * np.sqrt((db * db).mean(1)))
    return cov / (da * da).mean(1)


def argsort_rank(x, w):
    """Rank of the newest value by sorting every window (stable: ties keep window order)."""
    R = sliding_window_view(x, w)
    order = np.argsort(R, axis=1, kind="stable")
    ranks = np.argsort(order, axis=1, kind="stable")
    return ranks[:, -1] / w


# Scale an error is measured against, per kernel, for one stock and window.
def scale(name, x, w, expected):
    if name in ("ts_argmin", "ts_argmax", "ts_rank", "count", "correlation", "zscore", "skew", "kurt"):
        return np.ones_like(expected, dtype=float)
    if name in ("std", "var", "avedev", "slope", "covariance", "regression"):
        s = sliding_window_view(x, w).std(1)
        s = np.where(s > 0, s, 1.0)
        if name == "var":
            return s * s
        if name == "covariance":
            return s * s
        if name == "regression":
            return np.ones_like(s)
        return s
    return np.abs(expected)


# bottleneck counterparts: name -> (function, conversion of its result to ours)
BN = {
    "ma": (bn.move_mean, lambda r, w: r),
    "sum": (bn.move_sum, lambda r, w: r),
    "std": (bn.move_std, lambda r, w: r),
    "var": (bn.move_var, lambda r, w: r),
    "ts_min": (bn.move_min, lambda r, w: r),
    "ts_max": (bn.move_max, lambda r, w: r),
    # bottleneck counts positions back from the newest value
    "ts_argmin": (bn.move_argmin, lambda r, w: (w - 1) - r),
    "ts_argmax": (bn.move_argmax, lambda r, w: (w - 1) - r),
    # bottleneck ranks in [-1, 1] with ties averaged
    "ts_rank": (bn.move_rank, lambda r, w: (r + 1) / 2 * (w - 1) / w),
}

ONE_INPUT = ["ma", "ema", "wma", "sum", "slope", "ts_min", "ts_max", "ts_argmin", "ts_argmax",
             "ts_rank", "count", "product", "std", "var", "avedev", "zscore", "skew", "kurt"]
TWO_INPUT = ["covariance", "correlation", "regression"]


# bottleneck counterparts of the window-sum kernels, on one series
SUMS = {"ma": bn.move_mean, "sum": bn.move_sum, "std": bn.move_std, "var": bn.move_var}


def data_kinds(rng, n, days):
    kinds = {
        "prices": 100.0 * np.exp(np.cumsum(0.02 * rng.standard_normal((n, days)), axis=1)),
        "volumes": np.maximum(np.round(np.exp(rng.normal(13.0, 1.0, (n, days))), -2), 100.0),
        "returns": rng.normal(0.0, 0.02, (n, days)),
        "lognormal": rng.lognormal(0.0, 2.0, (n, days)),
    }
    # the same series with 0.2% of their values missing (about 5 a series at 2500 days)
    for kind in list(kinds):
        data = kinds[kind].copy()
        data[rng.random(data.shape) < 0.002] = np.nan
        kinds[kind + "+nan"] = data
    return kinds


def kinds_table(rng, n, days, keep, repeat=10):
    """ma, sum, std and var per kind of data and window, ours and bottleneck's per series."""
    print(f"window sums per series: {n} stocks x {days} days, one call per stock (one core), results "
          + ("kept until the pass ends" if keep else "dropped at once"))
    print(f"{'data':<15}{'window':>7}" + "".join(f"{k + ' s':>10}{'bn s':>9}{'ratio':>7}" for k in SUMS))
    worst = 0.0
    release = _heap_release()
    for kind, data in data_kinds(rng, n, days).items():
        rows = list(data)
        for w in (5, 20, 250):
            line = f"{kind:<15}{w:>7}"
            for name, fn in SUMS.items():
                kern = getattr(rolling, name)
                if keep:
                    t_ours, t_bn = best_of_pair(lambda: [kern(row, w) for row in rows] and None,
                                                lambda: [fn(row, w) for row in rows] and None, repeat,
                                                before=release)
                else:
                    t_ours, t_bn = dropped_pair(kern, fn, rows, w, repeat)
                worst = max(worst, t_ours / t_bn)
                line += cells(t_ours, t_bn)
            print(line, flush=True)
    print(f"largest ratio: {worst:.2f}\n")


def short_table(rng, n, repeat=10):
    """var and std of series not much longer than their windows (a short span with a long look-back),
    ours and bottleneck's per series, results dropped at once."""
    print(f"short series: {n} stocks, one call per stock (one core), results dropped at once")
    print(f"{'data':<10}{'days':>6}{'window':>7}" + "".join(f"{k + ' s':>10}{'bn s':>9}{'ratio':>7}" for k in ("std", "var")))
    worst = 0.0
    for days in (300, 500, 1000):
        kinds = {"prices": 100.0 * np.exp(np.cumsum(0.02 * rng.standard_normal((n, days)), axis=1)),
                 "returns": rng.normal(0.0, 0.02, (n, days))}
        for kind, data in kinds.items():
            rows = list(data)
            for w in (60, 120, 250):
                line = f"{kind:<10}{days:>6}{w:>7}"
                for name in ("std", "var"):
                    t_ours, t_bn = dropped_pair(getattr(rolling, name), SUMS[name], rows, w, repeat)
                    worst = max(worst, t_ours / t_bn)
                    line += cells(t_ours, t_bn)
                print(line, flush=True)
    print(f"largest ratio: {worst:.2f}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stocks", type=int, default=3000)
    ap.add_argument("--days", type=int, default=2500)
    ap.add_argument("--check", type=int, default=100, help="stocks checked against numpy")
    ap.add_argument("--sort-stocks", type=int, default=100, help="stocks timed with argsort")
    ap.add_argument("--only", nargs="*", help="kernels to run (default: all)")
    ap.add_argument("--kinds-only", action="store_true", help="only the window sums per kind of data")
    ap.add_argument("--repeat", type=int, default=10, help="best of how many turns per contender")
    args = ap.parse_args()

    rng = np.random.default_rng(20240101)
    n, days = args.stocks, args.days
    state = rng.bit_generator.state
    kinds_table(rng, n, days, keep=True, repeat=args.repeat)
    rng.bit_generator.state = state     # the same data for both tables
    kinds_table(rng, n, days, keep=False, repeat=args.repeat)
    short_table(rng, n, repeat=args.repeat)
    if args.kinds_only:
        return
    prices = 100.0 * np.exp(np.cumsum(0.02 * rng.standard_normal((n, days)), axis=1))
    other = prices * np.exp(0.01 * rng.standard_normal((n, days)))
    # products of prices overflow; the product kernel runs over daily growth factors
    growth = np.exp(0.02 * rng.standard_normal((n, days)))
    check = range(min(args.check, n))

    print(f"{n} stocks x {days} days; per-stock calls vs bottleneck on the whole table")
    print(f"{'kernel':<12}{'window':>7}{'tessivo s':>11}{'baseline s':>12}{'ratio':>8}"
          f"{'max err':>11}{'baseline err':>14}  baseline")
    worst = 0.0
    for w in (20, 250):
        for name in ONE_INPUT + TWO_INPUT:
            if args.only and name not in args.only:
                continue
            kern = getattr(rolling, name)
            data = growth if name == "product" else prices
            if name in TWO_INPUT:
                t_ours = best_of(lambda: [kern(w, a, b) for a, b in zip(prices, other)] and None)
                err = max(
                    np.max(np.abs(kern(w, prices[i], other[i]) - (e := ref2(name, prices[i], other[i], w)))
                           / np.maximum(np.abs(e), scale(name, prices[i], w, e)))
                    for i in check)
            else:
                t_ours = best_of(lambda: per_stock(kern, data, w))
                err = max(
                    np.max(np.abs(kern(data[i], w) - (e := ref(name, data[i], w)))
                           / np.maximum(np.abs(e), scale(name, data[i], w, e)))
                    for i in check)
            worst = max(worst, err)
            base, base_t, base_err, ratio = "", float("nan"), float("nan"), float("nan")
            if name in BN:
                fn, conv = BN[name]
                base_t = best_of(lambda: fn(data, w, axis=1))
                full = fn(data, w, axis=1)[:, w - 1:]
                base_err = max(
                    np.max(np.abs(conv(full[i], w) - (e := ref(name, data[i], w)))
                           / np.maximum(np.abs(e), scale(name, data[i], w, e)))
                    for i in check)
                ratio = t_ours / base_t
                base = "bottleneck." + fn.__name__
            print(f"{name:<12}{w:>7}{t_ours:>11.4f}{base_t:>12.4f}{ratio:>8.2f}"
                  f"{err:>11.1e}{base_err:>14.1e}  {base}")
            if name == "ts_rank":
                k = min(args.sort_stocks, n)
                t_sub = best_of(lambda: [argsort_rank(data[i], w) for i in range(k)], repeat=1)
                t_sort = t_sub * n / k
                print(f"{'ts_rank':<12}{w:>7}{t_ours:>11.4f}{t_sort:>12.4f}{t_ours / t_sort:>8.3f}"
                      f"{'':>11}{0.0:>14.1e}  numpy argsort x2 ({k} stocks, scaled)")
    print(f"worst error over all kernels: {worst:.1e}")


if __name__ == "__main__":
    main()
