"""Preprocessing table kernels against the straightforward pandas/numpy implementation.

3000 stocks x 2500 dates with NaN and infinite holes. The whole-table median
winsorisation against its pandas recipe, the panel residual kernel against the
per-date numpy loop (10 style exposures + 20 industry dummies, about 1.8 GB of
regressors), and one cross-section of each clipping rule against its pandas
recipe. Everything runs in this one process; the ratio baseline / native is
printed, along with the largest difference of the results.

    PYTHONPATH=src:ostrel/src python bench/preprocess.py [--dates N] [--stocks N] [--styles K] [--industries K]
"""
import argparse
import time

import numpy as np
import pandas as pd

from tessivo.analysis import resfit, winsorize


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def finite(obj):
    """The statistics skip infinities; the clip then sends each to the bound on its side."""
    return obj.mask(np.isinf(obj))


def pd_batch_mad(df, n=3):
    f = finite(df)
    median = f.median(axis=1)
    mad = f.subtract(median, axis=0).abs().median(axis=1)
    return df.clip(median - mad * n, median + mad * n, axis=0)


def pd_std(s, n=3):
    f = finite(s)
    mean, std = f.mean(), f.std()
    return s.clip(mean - std * n, mean + std * n)


def pd_percentile(s, left=0.025, right=0.975):
    q = np.nanpercentile(finite(s), [left * 100, right * 100])
    return s.clip(q[0], q[1])


def pd_mad(s, n=3):
    f = finite(s)
    median = f.median()
    mad = (f - median).abs().median()
    return s.clip(median - mad * n, median + mad * n)


def np_residuals(endog, exog):
    n, m = endog.shape
    out = np.full((n, m), np.nan)
    mask = ~np.bitwise_or(np.isnan(endog), np.isnan(exog).any(axis=2))
    for t in range(n):
        y = endog[t][mask[t]]
        x = exog[t][mask[t]]
        x = x[:, ~np.all(x == 0, axis=0)]
        beta = np.linalg.pinv(x.T @ x) @ x.T @ y
        out[t][mask[t]] = y - x @ beta
    return out


def max_diff(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    assert np.array_equal(np.isnan(a), np.isnan(b))
    ok = np.isfinite(a)
    return float(np.max(np.abs(a[ok] - b[ok]), initial=0.0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dates", type=int, default=2500)
    ap.add_argument("--stocks", type=int, default=3000)
    ap.add_argument("--styles", type=int, default=10)
    ap.add_argument("--industries", type=int, default=20)
    args = ap.parse_args()
    n, m = args.dates, args.stocks
    rng = np.random.default_rng(0)

    values = rng.standard_t(3, (n, m))
    values[rng.random((n, m)) < 0.1] = np.nan
    values[rng.random((n, m)) < 1e-4] = np.inf
    index = pd.bdate_range("2012-01-04", periods=n, name="datetime")
    columns = pd.Index([f"{i:06d}.XSHE" for i in range(m)], name="order_book_id")
    df = pd.DataFrame(values, index=index, columns=columns)

    print("{} dates x {} stocks".format(n, m))
    print("{:<30}{:>12}{:>12}{:>10}{:>12}".format("kernel", "native s", "baseline s", "ratio", "max diff"))

    def row(name, t_native, t_base, diff):
        print("{:<30}{:>12.4f}{:>12.4f}{:>9.1f}x{:>12.2e}".format(name, t_native, t_base, t_base / t_native, diff))

    t_n, got = best(lambda: winsorize.batch_winsorize_mad(df), 3)
    t_b, ref = best(lambda: pd_batch_mad(df), 1)
    row("batch_winsorize_mad", t_n, t_b, max_diff(got, ref))

    s = df.iloc[n // 2]
    for name, native, base in [("winsorize_std (1 date)", winsorize.winsorize_std, pd_std),
                               ("winsorize_percentile (1 date)", winsorize.winsorize_percentile, pd_percentile),
                               ("winsorize_mad (1 date)", winsorize.winsorize_mad, pd_mad)]:
        t_n, got = best(lambda: native(s), 50)
        t_b, ref = best(lambda: base(s), 50)
        row(name, t_n, t_b, max_diff(got, ref))

    k = args.styles + args.industries
    exog = np.empty((n, m, k))
    exog[:, :, : args.styles] = rng.normal(size=(n, m, args.styles))
    codes = rng.integers(0, args.industries, m)
    exog[:, :, args.styles:] = (codes[:, None] == np.arange(args.industries))[None]
    exog[:, :, : args.styles][rng.random((n, m, args.styles)) < 0.005] = np.nan
    endog = values.copy()
    endog[np.isinf(endog)] = np.nan
    t_n, got = best(lambda: resfit.calc_residuals(endog, exog), 3)
    t_b, ref = best(lambda: np_residuals(endog, exog), 1)
    row("calc_residuals ({} regressors)".format(k), t_n, t_b, max_diff(got, ref))


if __name__ == "__main__":
    main()
