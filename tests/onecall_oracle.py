"""A literal pandas / scipy / statsmodels transcription of the one-call analysis's
per-date loop and summary, one date at a time: the oracle of the native road (tests)
and its baseline (bench/analysis.py). Calendar and forward returns come from the
module's own helpers; everything computed from the data source's answers is
written here in pandas."""
import datetime
import warnings

import numpy as np
import pandas as pd
import statsmodels.api as sm
from scipy import stats

import ostrel
from tessivo.analysis import evalrun


def winsorize(series, how):
    if how == "std":
        mean, std = series.mean(), series.std()
        return series.clip(mean - 3 * std, mean + 3 * std)
    if how == "percentile":
        lo, hi = np.nanpercentile(series, [2.5, 97.5])
        return series.clip(lo, hi)
    if how == "mad":
        median = series.median()
        mad = (series - median).abs().median()
        return series.clip(median - 3 * mad, median + 3 * mad)
    return series


def normalize(data):
    std = data.std()
    if std == 0:
        return data.where(data.isna(), 0.0)
    return (data - data.mean()) / std


def neutralize(series, method, industry_tag, data):
    index = series.index
    industry_tag = industry_tag.reindex(index)
    if data is not None:
        data = data.reindex(index)

    def dummies():
        return pd.DataFrame({t: (industry_tag == t).astype("int64") for t in set(industry_tag)}, index=index)

    def fit(exog, **kw):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return sm.OLS(series, exog, missing="drop", **kw).fit().resid

    if method in ("market", "industry_market"):
        log_cap = data.where(data > 0).apply(np.log)
        exog = log_cap if method == "market" else pd.concat([log_cap, dummies()], axis=1)
        result = fit(exog)
    elif method == "industry":
        result = fit(dummies(), hasconst=False)
    elif method == "style":
        result = fit(data)
    elif method == "industry_style":
        result = fit(dummies() if data is None else pd.concat([data, dummies()], axis=1), hasconst=False)
    else:
        return series.copy()
    # A stock alone in its industry is fitted exactly: its residual is 0, where the
    # pseudo-inverse leaves rounding noise whose order would decide ranks and buckets. With a
    # log-cap column beside the dummies that noise can exceed 1e-12 and varies with the BLAS
    # threads; real residuals of a standardised factor are many orders larger than 1e-9.
    return result.mask(result.abs() < 1e-9, 0.0).reindex(index)


def ic_of(fs, rs, rank, sign):
    fs, rs = np.asarray(fs, dtype=float), np.asarray(rs, dtype=float)
    keep = ~(np.isnan(fs) | np.isnan(rs))
    fs, rs = fs[keep], rs[keep]
    if len(fs) < 2:
        return np.nan, np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = (stats.spearmanr if rank else stats.pearsonr)(fs * sign, rs)
    return res[0], res[1]


def factor_analysis(full_factor_value, data_source, interval, frequency="D", universe=None, shift=1,
                    start_date=None, end_date=None, rank_ic=True, quantile=5, ascending=True, winzorization="mad",
                    normalization=True, neutralization="none", include_st=False, include_new=False):
    """The record's fields ic, ic_p_value, total_return, quantile_factor_returns,
    quantile_turnover, ic_decay and ic_industry_distribute, plus the pools asked."""
    order_book_ids = full_factor_value.columns.tolist()
    evalrun._filter_inf_inplace(full_factor_value)
    shifted = full_factor_value.shift(shift).iloc[shift:]
    first_date, last_date = shifted.index[0], shifted.index[-1]
    date_start = first_date if frequency == "D" else first_date.to_period(frequency).start_time
    ori_index = data_source.get_trading_dates(date_start, ostrel.get_previous_trading_date(datetime.date.today()))
    value_index = evalrun.adjust_index_by_frequency(ori_index, interval, frequency)
    if value_index[0] < first_date:
        value_index = value_index[1:]
    more_end = int(value_index.searchsorted(last_date, side="right"))
    if more_end >= len(value_index):
        more_end -= 1
    more_index = value_index[:more_end + 1]
    value_index = value_index[:more_end]
    target_value = shifted.reindex(value_index)
    returns = evalrun.load_returns_v2(order_book_ids, start_date, more_index[-1], more_index,
                                      data_source=data_source).iloc[:-1]
    method, style_factors = evalrun._parse_neutralization(neutralization)
    sign = -1 if rank_ic and ascending else 1

    ins = ostrel.all_instruments("CS")
    ins = ins[ins.listed_date != "2999-12-31"].copy()
    ins["listed_date"] = ins["listed_date"].astype("datetime64[ns]")
    ins["de_listed_date_int"] = ins["de_listed_date"].str.replace("-", "", regex=False).astype("int64")
    ins["is_living"] = ins["de_listed_date"] == "0000-00-00"
    ins = ins.set_index("order_book_id", drop=False)
    tags = ["q%d" % i for i in range(quantile)]

    ic, ic_p, total, qret, qturn, decay, pools = {}, {}, {}, {}, {}, {}, {}
    ind_f, ind_r = {}, {}
    last = None
    for index, date in enumerate(target_value.index):
        series = target_value.iloc[index]
        if series.isna().all():
            continue
        if universe is None or universe == "all":
            cand = ins
        else:
            members = data_source.index_components(universe, date)
            if members is None:
                continue
            cand = ins.reindex(members)
        cand = cand[cand["is_living"].fillna(False).astype(bool) |
                    (cand["de_listed_date_int"] > int(date.strftime("%Y%m%d")))]
        if not include_new:
            cand = cand[date - cand["listed_date"] >= pd.Timedelta(days=180)]
        else:
            cand = cand[cand["listed_date"] <= date]
        stocks = cand["order_book_id"].tolist()
        if not stocks:
            continue
        if not include_st:
            stocks = np.array(stocks)[~np.asarray(data_source.is_st_stock(stocks, date), dtype=bool)].tolist()
            if not stocks:
                continue
        stocks = np.array(stocks)[~np.asarray(data_source.is_suspended(stocks, date), dtype=bool)].tolist()
        if not stocks:
            continue
        stocks.sort()
        series = series.reindex(stocks)
        industry_tag = data_source.get_industry_tag(stocks, date)
        if industry_tag is None or industry_tag.isna().all():
            continue
        if series.count() < 2:
            continue
        data = None
        if method in ("style", "industry_style"):
            data = data_source.get_style_factor(stocks, date, style_factors)
            if data is None and method == "style":
                continue
        elif method in ("market", "industry_market"):
            data = data_source.get_market_cap(stocks, date)
            if data is None or data.isna().all():
                continue
        pools[date] = stocks
        normalized = winsorize(series, winzorization)
        if normalization:
            normalized = normalize(normalized)
        f_s = neutralize(normalized, method, industry_tag, data)
        if f_s.notna().sum() < 2:
            continue
        r_s = returns.iloc[index].reindex(f_s.index)
        demeaned = f_s - f_s.mean()
        weight = demeaned / demeaned.abs().sum()
        if ascending:
            weight = -weight
        weight = weight.dropna()
        total[date] = np.sum(weight.values * returns.loc[date].reindex(weight.index).values)
        ic[date], ic_p[date] = ic_of(f_s, r_s, rank_ic, sign)
        for name, x in f_s.groupby(industry_tag.reindex(stocks)):
            ind_f.setdefault(name, []).extend(x.values)
            ind_r.setdefault(name, []).extend(r_s.reindex(x.index).values)
        tag = pd.qcut(f_s.rank(method="first", ascending=ascending), quantile, tags).dropna()
        now = {}
        for t, x in tag.groupby(tag.values, observed=True):
            qret.setdefault(date, {})[t] = r_s.reindex(x.index).mean()
            now[t] = set(x.index)
        if last is not None:
            qturn[date] = {t: len(m - last.get(t, set())) / len(m) for t, m in now.items()}
        last = now
        growth = ((returns.iloc[index:index + 20] + 1).cumprod() - 1).reindex(f_s.index, axis=1)
        for lag in range(1, min(len(growth), 20)):
            decay.setdefault(lag, []).append(ic_of(f_s.values, growth.values[lag], rank_ic, sign)[0])
    return {
        "ic": pd.Series(ic, dtype="float64"),
        "ic_p_value": pd.Series(ic_p, dtype="float64"),
        "long_short": pd.Series(total, dtype="float64"),
        "quantile_returns": qret,
        "quantile_turnover": qturn,
        "ic_decay": {k: np.mean(v) for k, v in decay.items()},
        "ic_industry": pd.Series({k: ic_of(ind_f[k], ind_r[k], rank_ic, sign)[0] for k in ind_f}, dtype="float64"),
        "pools": pools,
    }

