"""Cross-sectional kernels against the straightforward pandas implementation.

3000 stocks x 2500 dates with NaN and infinite holes; every kernel and its pandas
baseline run in this one process, and the ratio baseline / kernel is printed.

    PYTHONPATH=src:ostrel/src python bench/cross_section.py [--dates N] [--stocks N]
"""
import argparse
import time
import warnings

import numpy as np
import pandas as pd

import ostrel
import tessivo.slicewise as sw


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def finite(df):
    return df.where(np.isfinite(df))


def pd_qcut(df, bins=5):
    labels = list(range(1, bins + 1))

    def one(r):
        try:
            return pd.qcut(r, bins, labels)
        except ValueError:
            return r

    return df.apply(one, axis="columns").astype(float)


def pd_flags(df, threshold=50, pct=False, ascending=False):
    limit = threshold / 100.0 if pct else threshold
    return df.rank(axis=1, method="first", ascending=ascending, pct=pct).map(
        lambda r: 1 if r <= limit else 0)


def pd_groups(df):
    tag = ostrel.get_instrument_industry(df.columns.tolist(), source="citics_2019",
                                         date=df.index[-1])["first_industry_name"]
    tag = tag.reindex(df.columns).fillna("")
    groups = {}
    for i, t in enumerate(tag):
        groups.setdefault(t, []).append(i)
    return groups


def pd_neutralize(df):
    groups = pd_groups(df)
    res = df.copy()
    res[np.isinf(res)] = np.nan
    v = res.to_numpy().copy()
    for cols in groups.values():
        v[:, cols] = v[:, cols] - np.nanmean(v[:, cols], axis=1)[:, None]
    return pd.DataFrame(v, index=df.index, columns=df.columns)


def pd_fill(df):
    groups = pd_groups(df)
    res = df.copy()
    res[np.isinf(res)] = np.nan
    v = res.to_numpy().copy()
    for cols in groups.values():
        arr = v[:, cols].T
        miss = np.isnan(arr)
        fill = np.ma.array(arr, mask=miss).mean(axis=0)
        v[:, cols] = np.where(miss, fill, arr).T
    return pd.DataFrame(v, index=df.index, columns=df.columns)


def pd_regression(y, *xs):
    out = np.full(y.shape, np.nan)
    yv, xv = y.to_numpy(), [x.to_numpy() for x in xs]
    for i in range(len(yv)):
        used = np.isfinite(yv[i])
        for x in xv:
            used &= np.isfinite(x[i])
        design = np.column_stack([x[i][used] for x in xv] + [np.ones(used.sum())])
        a = np.linalg.pinv(design.T @ design) @ (design.T @ yv[i][used])
        out[i][used] = yv[i][used] - design @ a
    return pd.DataFrame(out, index=y.index, columns=y.columns)


def pd_orth(*dfs):
    index, columns = dfs[0].index, dfs[0].columns
    z = [d.sub(finite(d).mean(axis=1), axis=0).div(finite(d).std(axis=1), axis=0) for d in dfs]
    merged = pd.concat({i: t.stack() for i, t in enumerate(z)}, axis=1).dropna()

    def one(block):
        block = block.droplevel(0)
        n = len(block)
        m = np.cov(block.to_numpy(), rowvar=False) * (n - 1)
        if not np.isfinite(m).all():
            return pd.Series(np.nan, index=block.index)
        d, u = np.linalg.eig(m)
        s = u @ np.diag(d ** -0.5) @ u.T
        return pd.Series((block.to_numpy() @ s).sum(axis=1), index=block.index)

    res = merged.groupby(level=0).apply(one)
    return res.unstack().reindex(index=index, columns=columns)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    codes = ["{:06d}.XSHE".format(i + 1) for i in range(args.stocks)]
    dates = pd.bdate_range(end="2024-06-28", periods=args.dates)
    names = ["银行", "钢铁", "电子", "医药", "计算机", "传媒", "汽车", "家电", "食品饮料", "有色金属",
             "化工", "机械", "建筑", "房地产", "电力", "交通运输", "非银金融", "通信", "纺织服装",
             "商贸零售", "农林牧渔", "国防军工", "轻工制造", "建材", "煤炭", "石油石化", "综合",
             "消费者服务", "电力设备", "基础化工"]
    ind_codes = [c for c in codes if rng.random() < 0.97]
    inst = pd.DataFrame({"order_book_id": codes, "symbol": codes, "type": "CS",
                         "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"})
    cal = pd.bdate_range("2024-06-24", "2024-06-28")
    prices = pd.DataFrame({"order_book_id": np.repeat(codes, len(cal)),
                           "date": np.tile(cal, len(codes)), "open": 1.0, "high": 1.0, "low": 1.0,
                           "close": 1.0, "volume": 100.0, "total_turnover": 100.0})
    industry = pd.DataFrame({"source": "citics_2019", "version": 0, "order_book_id": ind_codes,
                             "start_date": "2000-01-04",
                             "first_industry_code": [names[i % len(names)] for i in range(len(ind_codes))],
                             "first_industry_name": [names[i % len(names)] for i in range(len(ind_codes))]})
    ostrel.init(tables={"calendar": pd.DataFrame({"date": cal}), "instruments": inst,
                        "prices": prices, "industry": industry,
                        "meta": pd.DataFrame({"key": ["today"], "value": ["2024-06-28"]})})

    def table(seed):
        r = np.random.default_rng(seed)
        v = r.normal(size=(args.dates, args.stocks))
        v[r.random(v.shape) < 0.1] = np.nan
        v[r.random(v.shape) < 0.0005] = np.inf
        return pd.DataFrame(v, index=dates, columns=codes)

    df, x1, x2 = table(1), table(2), table(3)
    clean = [finite(t) for t in (df, x1, x2)]

    cases = [
        ("rank average", lambda: sw.rank(df), lambda: df.rank(axis=1, pct=True)),
        ("rank first desc", lambda: sw.rank(df, method="first", ascending=False),
         lambda: df.rank(axis=1, pct=True, method="first", ascending=False)),
        ("rank dense", lambda: sw.rank(df, method="dense"),
         lambda: df.rank(axis=1, pct=True, method="dense")),
        ("scale", lambda: sw.scale(df),
         lambda: df.divide(finite(df).abs().sum(axis=1), axis="index") * 1),
        ("demean", lambda: sw.demean(df),
         lambda: df.subtract(finite(df).mean(axis=1), axis="index")),
        ("zscore", lambda: sw.zscore(df),
         lambda: df.subtract(finite(df).mean(axis=1), axis="index")
         .divide(finite(df).std(axis=1), axis="index")),
        ("quantile", lambda: sw.quantile(df), lambda: pd_qcut(df)),
        ("top", lambda: sw.top(df), lambda: pd_flags(df)),
        ("bottom pct", lambda: sw.bottom(df, threshold=10, pct=True),
         lambda: pd_flags(df, 10, True, True)),
        ("industry_neutralize", lambda: sw.industry_neutralize(df), lambda: pd_neutralize(df)),
        ("fillna", lambda: sw.fillna(df), lambda: pd_fill(df)),
        ("regression", lambda: sw.regression(df, x1, x2), lambda: pd_regression(df, x1, x2)),
        ("symmetric_orth", lambda: sw.symmetric_orth(*clean), lambda: pd_orth(*clean)),
    ]
    slow = {"quantile", "top", "bottom pct", "regression", "symmetric_orth"}
    print("{} dates x {} stocks".format(args.dates, args.stocks))
    print("{:<22}{:>12}{:>12}{:>10}".format("kernel", "native s", "pandas s", "ratio"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, native, baseline in cases:
            t_native = best(native, args.repeat)
            t_base = best(baseline, 1 if name in slow else args.repeat)
            print("{:<22}{:>12.4f}{:>12.4f}{:>9.1f}x".format(name, t_native, t_base,
                                                              t_base / t_native), flush=True)


if __name__ == "__main__":
    main()
