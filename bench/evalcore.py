"""Per-date kernels of the analysis pipeline against the straightforward pandas/scipy loops.

3000 stocks x 2500 dates with NaN holes: the per-date rank IC (Spearman) and
linear IC (Pearson) with p-values of ICAnalysis._calc_ic against one scipy call
per date, the per-date quantile labels (QuantileReturnAnalysis with one holding
period, sub-portfolio included) against pandas rank + numpy's per-row labelling,
and the factor-return analysis against its pandas recipe. Everything runs in
this one process; the ratio baseline / native is printed, with the largest
difference of the results.

The Neutralization step on a synthetic market of --stocks stocks over --dates
dates, with industries and with industries and all ten styles: its time (best of
--repeat runs) and peak added memory (tracemalloc, which sees every numpy and
pandas allocation; not the kernels' own scratch, a few MiB per thread) against
the earlier path, the step building one panel of
every regressor for the panel kernel calc_residuals (the path it still takes for
a replaced calc_residuals, chosen here by rebinding it to a plain wrapper).

    PYTHONPATH=src:ostrel/src python bench/evalcore.py [--dates N] [--stocks N] [--skip kernels,neutralization]
"""
import argparse
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd
from scipy import stats

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.analysis import resfit


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def scipy_ic(factor, returns, rank):
    corr = stats.spearmanr if rank else stats.pearsonr
    out = np.full((len(factor), 2), np.nan)
    for j, (f, r) in enumerate(zip(factor, returns)):
        m = ~(np.isnan(f) | np.isnan(r))
        if m.sum():
            out[j] = corr(f[m], r[m])[:2]
    return out


def pandas_labels(factor, q, ascending):
    tags = np.array([f"q{i}" for i in range(1, q + 1)])

    def my_quantile(arr):
        res = np.zeros(arr.size, dtype=object)
        msk = ~np.isnan(arr)
        x = arr[msk]
        res[~msk] = np.nan
        if x.size == 0:
            return res
        ls = np.linspace(0, 1, q + 1)
        idx = ls * (x.size - 1)
        frac, pos = idx % 1, idx.astype(int)
        _x = np.sort(x)
        a, b = _x[pos], np.roll(_x, shift=-1)[pos]
        bins = a + (b - a) * frac
        bins[0] -= 1
        res[msk] = tags[np.digitize(x, bins, True) - 1]
        return res

    ranked = factor.shift(1).rank(axis=1, method="first", ascending=ascending)
    return np.apply_along_axis(my_quantile, 1, ranked.values)


def pandas_factor_returns(fd, ret, periods):
    factor = fd.shift(1)
    demean = factor.sub(factor.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    cum = ret.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    out = pd.DataFrame(index=factor.index)
    for p in periods:
        res = []
        for lv in range(1, p + 1):
            rows = factor.index[lv::p]
            w = weights.loc[rows].reindex(factor.index).ffill()
            div = cum.shift(1).loc[rows].reindex(factor.index).ffill()
            wr = (w * (cum / div - 1)).sum(axis=1)
            change = (1 + wr).ffill().pct_change()
            change.loc[rows] = wr.loc[rows]
            res.append(change)
        out[f"P_{p}"] = pd.concat(res, axis=1).mean(axis=1)
    return out.fillna(0).add(1).cumprod().sub(1)


def peak_added(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def neutralization(args):
    t = time.perf_counter()
    ostrel.init(n_stocks=args.stocks, seed=1, start_date="2014-01-01", today="2025-06-30")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)[:args.stocks]
    dates = pd.to_datetime(ostrel.get_trading_dates("2014-01-01", "2025-06-30"))[-args.dates:]
    print(f"market of {len(codes)} stocks built in {time.perf_counter() - t:.1f} s")
    rng = np.random.default_rng(3)
    f = pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    f[rng.random(f.shape) < 0.05] = np.nan
    table = f.to_numpy().nbytes
    ec.get_all_industry_category("citics_2019")  # the memoised code table, loaded once per process
    for label, styles in (("industries", None), ("industries + 10 styles", "all")):
        step = ec.Neutralization(industry="citics_2019", style_factors=styles)
        step.process(f.iloc[:20])
        t_new, new = best(lambda: step.process(f), args.repeat)
        m_new = peak_added(lambda: step.process(f))
        ec.calc_residuals = lambda endog, exog: resfit.calc_residuals(endog, exog)
        try:
            t_old, old = best(lambda: step.process(f), 1)
            m_old = peak_added(lambda: step.process(f))
        finally:
            ec.calc_residuals = resfit.calc_residuals
        diff = np.nanmax(np.abs(new.to_numpy() - old.to_numpy()))
        same_nan = np.array_equal(new.isna().to_numpy(), old.isna().to_numpy())
        print(f"Neutralization, {label:24s} {len(dates)} x {len(codes)}: native {t_new:7.3f} s  earlier path "
              f"{t_old:7.3f} s  ratio {t_old / t_new:6.1f}x (target >= 10x); peak added {m_new / 2**20:6.0f} MiB = "
              f"{m_new / table:4.1f} tables, earlier {m_old / 2**20:6.0f} MiB = {m_old / table:4.1f} tables "
              f"(target <= 4); max diff {diff:.1e}, same NaN cells {same_nan}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dates", type=int, default=2500)
    ap.add_argument("--stocks", type=int, default=3000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip", default="", help="comma list of sections to skip: kernels,neutralization")
    args = ap.parse_args()
    skip = set(args.skip.split(","))
    if "neutralization" not in skip:
        neutralization(args)
    if "kernels" in skip:
        return
    rng = np.random.default_rng(0)
    shape = (args.dates, args.stocks)
    factor = rng.normal(size=shape)
    factor[rng.random(shape) < 0.1] = np.nan
    returns = rng.normal(scale=0.02, size=shape)
    returns[rng.random(shape) < 0.05] = np.nan
    print(f"{args.dates} dates x {args.stocks} stocks")

    for rank, label in ((True, "rank IC (spearmanr)"), (False, "linear IC (pearsonr)")):
        a = ec.ICAnalysis(rank_ic=rank)
        t_native, (ic, p) = best(lambda: a._calc_ic(factor, {"P_1": returns}, ["P_1"]), 3)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_base, ref = best(lambda: scipy_ic(factor, returns, rank), 1)
        diff = max(np.nanmax(np.abs(ic[:, 0] - ref[:, 0])), np.nanmax(np.abs(p[:, 0] - ref[:, 1]) / np.maximum(ref[:, 1], 1e-300)))
        print(f"{label:32s} native {t_native:8.3f} s  scipy loop {t_base:8.3f} s  ratio {t_base / t_native:7.1f}x"
              f"  max diff {diff:.2e}")

    index = pd.bdate_range("2010-01-04", periods=args.dates)
    cols = [f"{i:06d}.XSHE" for i in range(args.stocks)]
    fd = pd.DataFrame(factor, index=index, columns=cols)
    rd = pd.DataFrame(returns, index=index, columns=cols)
    q = ec.QuantileReturnAnalysis(quantile=5)
    t_native, res = best(lambda: q.analysis(fd, rd, [1], ascending=False), 3)
    t_base, ref = best(lambda: pandas_labels(fd, 5, False), 1)
    same = pd.DataFrame(ref, index=index, columns=cols).equals(res.quantile_detail)
    print(f"{'quantile labels (+ P_1 portfolios)':32s} native {t_native:8.3f} s  pandas/numpy {t_base:8.3f} s"
          f"  ratio {t_base / t_native:7.1f}x  identical {same}")

    fr = ec.FactorReturnAnalysis()
    periods = [1, 5, 20]
    t_native, res = best(lambda: fr.analysis(fd, rd, periods, ascending=False), 3)
    t_base, ref = best(lambda: pandas_factor_returns(fd, rd, periods), 1)
    diff = np.nanmax(np.abs(res.factor_returns.to_numpy() - ref.to_numpy()))
    print(f"{'factor returns P_1, P_5, P_20':32s} native {t_native:8.3f} s  pandas {t_base:8.3f} s"
          f"  ratio {t_base / t_native:7.1f}x  max diff {diff:.2e}")


if __name__ == "__main__":
    main()
