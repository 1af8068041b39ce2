"""A literal pandas / scipy transcription of ICAnalysis's views (the forward returns,
the stacked table, per-date, per-lag and per-industry coefficients, the return
column first): the oracle of the native views (tests) and their baseline
(bench/analysis.py)."""
import numpy as np
import pandas as pd
from scipy import stats

from tessivo.analysis import evalcore as ec


def spearman_or_pearson(rank):
    corr = stats.spearmanr if rank else stats.pearsonr

    def coef(a, b):
        m = ~(np.isnan(a) | np.isnan(b))
        return corr(a[m], b[m])[0] if m.sum() > 1 else np.nan
    return coef


def ic_views(f, r, periods, rank, ascending, max_decay, source):
    """The IC views in pandas: forward returns, the stacked table, per-date / per-lag /
    per-industry coefficients (the return column first)."""
    coef = spearman_or_pearson(rank)
    growth = r.fillna(0).add(1).cumprod().where(r.notna())
    common = f.index.intersection(r.index).rename("datetime")
    fields = [f"P_{p}" for p in periods]
    fwd = {f"P_{p}": growth.shift(-p).div(growth).reindex(common).sub(1) for p in periods}
    aligned = f.reindex(index=common, columns=r.columns)
    if rank and ascending:
        aligned = -aligned
    mi = pd.MultiIndex.from_product([common, r.columns], names=["datetime", "order_book_id"])
    stacked = pd.DataFrame({k: v.to_numpy().ravel() for k, v in fwd.items()} |
                           {"factor": aligned.to_numpy().ravel()}, index=mi)

    def per_group(g):
        return pd.Series([coef(g[k].to_numpy(), g["factor"].to_numpy()) for k in fields], index=fields)
    ic = pd.DataFrame({k: [coef(aligned.to_numpy()[t], fwd[k].to_numpy()[t]) for t in range(len(common))]
                       for k in fields}, index=common)
    parts = [ic.assign(decay=0).set_index("decay", append=True)]
    for d in range(1, max_decay):
        shifted = stacked[fields].unstack("order_book_id").shift(-d).stack("order_book_id")
        shifted["factor"] = stacked["factor"]
        part = shifted.dropna().groupby(level="datetime").apply(per_group)
        parts.append(part.assign(decay=d).set_index("decay", append=True))
    decay = pd.concat(parts).sort_index()
    # industry names in force: each stock's last record starting on or before the date
    field = ec.FIELD_MAPPING[source]
    records = ec.get_all_industry_data(source).sort_values("start_date")
    cells = stacked.index.to_frame(index=False).sort_values("datetime")
    named = pd.merge_asof(cells, records.rename(columns={"start_date": "datetime"}), on="datetime",
                          by="order_book_id", direction="backward")
    labels = named.set_index(["datetime", "order_book_id"])[field].reindex(stacked.index)
    industry = stacked.groupby(labels.to_numpy()).apply(per_group)
    return ic, decay, industry
