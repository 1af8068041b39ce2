"""The built-in synthetic A-share market.

Returns follow a factor model: a market factor, 30 industry factors, the 10
style factors and idiosyncratic noise, with a small planted short-term
reversal (negative autocorrelation of idiosyncratic returns over 5 days) and a
size premium (small caps earn more). Everything is vectorised over stocks and
days; fundamentals are generated lazily, one field at a time.
"""
import datetime as _dt
import threading
import zlib
from collections import OrderedDict

import numpy as np
import pandas as pd

from .dates import exchange_calendar, to_timestamp
from ._locks import guard
from .events import StepSeries, span_steps
from .fields import (FUNDAMENTAL_FIELDS, INDEXES, INDUSTRY_KEYS, SECTORS, STYLE_FACTORS)
from .market import Market

CALENDAR_FIRST = pd.Timestamp("2005-01-04")
KNOT = 21                    # trading days between style-exposure updates
REVERSAL = 0.04              # weight of each of the last 5 idiosyncratic shocks
SIZE_PREMIUM = -0.0003       # daily return of the size factor
# fields the market computes from prices, capital and statement items
DERIVED_FIELDS = frozenset(["capital", "market_cap", "a_share_market_val", "num_trades",
                            "pe_ratio", "pb_ratio", "ps_ratio"])

_NAME_HEAD = list("华中新东海金宏天科通达信长安泰隆盛兴光明国恒远嘉瑞福永鑫美康亚")
_NAME_TAIL = ["股份", "科技", "集团", "电子", "药业", "实业", "控股", "能源", "材料", "智能",
              "环境", "传媒", "食品", "机械", "电气"]


def _stable_seed(*parts):
    return [zlib.crc32(str(p).encode("utf-8")) for p in parts]


def _standardize(x, alive):
    out = np.zeros_like(x)
    v = x[alive]
    if v.size:
        sd = v.std()
        out[alive] = (v - v.mean()) / (sd if sd > 0 else 1.0)
    return out


def _spans(items, what):
    """[(start, end)] inclusive Timestamps from a list of dates or (start, end) pairs."""
    out = []
    for item in items:
        if isinstance(item, (tuple, list)):
            if len(item) != 2:
                raise ValueError("ostrel: {} spans are dates or (start, end) pairs, got {!r}"
                                 .format(what, item))
            out.append((to_timestamp(item[0]), to_timestamp(item[1])))
        else:
            ts = to_timestamp(item)
            out.append((ts, ts))
    return out


class _Fundamentals:
    """Quarterly statement items, built per field on first request."""

    def __init__(self, seed, structure, scale, growth, per_share_base, cache_size=64):
        self._seed = seed
        self._structure = structure      # StepSeries whose values are the event's quarter slot
        self._scale = scale              # per event: size of the company's books
        self._growth = growth            # per event: cumulative growth of the books
        self._shares = per_share_base    # per event: share count for per-share items
        self._cache = OrderedDict()
        self._cache_size = cache_size
        self._fixed = {}
        guard(self)

    def has(self, name):
        return name in _STATEMENT_FIELDS

    def get(self, name):
        if name not in _STATEMENT_FIELDS:
            return None
        fixed = self._fixed.get(name)
        if fixed is not None:
            return fixed
        with self._lock:
            hit = self._cache.get(name)
            if hit is not None:
                self._cache.move_to_end(name)
                return hit
        series = StepSeries.with_values(self._structure, self._values(name))
        with self._lock:
            self._cache[name] = series
            while len(self._cache) > self._cache_size:
                self._cache.popitem(last=False)
        return series

    def _values(self, name):
        rng = np.random.default_rng(_stable_seed(self._seed, "field", name))
        n = len(self._scale)
        level = np.exp(rng.normal(-2.0, 1.0))
        noise = rng.normal(0.0, 1.0, n)
        if name.startswith("inc_"):
            return 0.08 + 0.25 * self._growth_change() + 0.15 * noise
        if _is_ratio(name):
            centre = np.exp(rng.normal(-1.5, 1.0))
            return centre * np.exp(0.3 * noise) * (1 + 0.1 * self._growth)
        amount = self._scale * np.exp(self._growth) * level
        if "per_share" in name or name.endswith("earnings_per_share"):
            amount = amount / self._shares
        if _can_be_negative(name):
            return amount * (0.6 + 0.8 * noise)
        return amount * np.exp(0.2 * noise)

    def _growth_change(self):
        g = self._growth
        return (g - g.mean()) / (g.std() if g.std() > 0 else 1.0)


def _is_ratio(name):
    keys = ("ratio", "margin", "return_on", "_to_", "turnover", "days", "du_", "rate",
            "multiplier", "yield", "roe", "equity_average")
    return any(k in name for k in keys) and "per_share" not in name


def _can_be_negative(name):
    keys = ("profit", "income", "cash_flow", "gains", "pnl", "loss", "ebit", "fcf",
            "net_debt", "working_capital", "retained", "undistributed")
    return any(k in name for k in keys)


_STATEMENT_FIELDS = frozenset(n for n in FUNDAMENTAL_FIELDS if n not in DERIVED_FIELDS)


DEFAULT_FIRST_DAY = pd.Timestamp("2016-01-01")


def generate(n_stocks=300, *, codes=None, start_date=None, today=None, data_end=None,
             seed=0, suspend=None, listing=None, st=None, field_end=None, fields=None):
    """Build the synthetic market; see README.md for every option."""
    rng = np.random.default_rng(_stable_seed(seed, "market"))
    today = to_timestamp(today if today is not None else _dt.date.today(), "today")
    # by default the data reach back to 2016 at least, so the documented examples
    # (which start in 2017) run on the built-in market
    start = to_timestamp(start_date, "start_date") if start_date is not None else \
        min(pd.Timestamp(year=today.year - 5, month=1, day=1), DEFAULT_FIRST_DAY)
    cal_end = pd.Timestamp(year=today.year + 1, month=12, day=31)
    calendar = exchange_calendar(min(start, CALENDAR_FIRST), cal_end)
    cal_i8 = calendar.asi8
    ds = int(np.searchsorted(cal_i8, start.value, side="left"))
    latest = int(np.searchsorted(cal_i8, today.value, side="right")) - 1
    de = latest if data_end is None else \
        int(np.searchsorted(cal_i8, to_timestamp(data_end, "data_end").value, side="right")) - 1
    if de < ds:
        raise ValueError("ostrel: no trading day between start_date {} and the data end {}"
                         .format(start.date(), calendar[max(de, 0)].date()))
    D = de - ds + 1
    dates = calendar[ds:de + 1]

    def day_of(ts):
        """First data day on or after `ts`, relative to the first data day."""
        return int(np.searchsorted(cal_i8, to_timestamp(ts).value, side="left")) - ds

    # ------------------------------------------------------------ instruments
    if codes is not None:
        codes = sorted(str(c) for c in codes)
        if len(set(codes)) != len(codes):
            raise ValueError("ostrel: codes must be distinct")
        n_stocks = len(codes)
    ns = int(n_stocks)
    if ns < 1:
        raise ValueError("ostrel: n_stocks must be >= 1")
    if codes is None:
        boards = rng.choice(4, size=ns, p=[0.4, 0.08, 0.3, 0.22])
        pools = [(600000, 604000, "XSHG"), (688000, 689000, "XSHG"),
                 (1, 3000, "XSHE"), (300000, 301000, "XSHE")]
        codes = [None] * ns
        for b, (lo, hi, ex) in enumerate(pools):
            idx = np.flatnonzero(boards == b)
            # a board with more stocks than its usual range continues past it
            nums = rng.choice(np.arange(lo, max(hi, lo + len(idx))), size=len(idx), replace=False)
            for i, num in zip(idx, nums):
                codes[i] = "{:06d}.{}".format(num, ex)
        codes = sorted(codes)
    exchange = [c.split(".")[-1] if "." in c else "XSHE" for c in codes]

    # listing dates: most before the data start, some during, a few in the future
    listed = np.empty(ns, dtype=object)
    delisted = np.array(["0000-00-00"] * ns, dtype=object)
    kind = rng.random(ns)
    before = kind < 0.6
    span = (start - pd.Timestamp("1991-01-01")).days
    for i in np.flatnonzero(before):
        d = pd.Timestamp("1991-01-01") + pd.Timedelta(days=int(rng.integers(0, max(span, 1))))
        listed[i] = d.strftime("%Y-%m-%d")
    during = np.flatnonzero(~before)
    for i in during:
        listed[i] = dates[int(rng.integers(0, D))].strftime("%Y-%m-%d")
    if ns >= 20:
        special = rng.choice(during if len(during) >= 4 else np.arange(ns), size=4, replace=False)
        future = calendar[(calendar > today) & (calendar <= today + pd.Timedelta(days=60))]
        listed[special[0]] = future[len(future) // 2].strftime("%Y-%m-%d")
        listed[special[1]] = "2999-12-31"
        n_del = max(2, int(round(0.03 * ns)))
        cands = np.setdiff1d(np.arange(ns), special[:2])
        for i in rng.choice(cands, size=min(n_del, len(cands)), replace=False):
            first = max(day_of(listed[i]), 0)
            if first + 60 < D - 1:
                delisted[i] = dates[int(rng.integers(first + 60, D))].strftime("%Y-%m-%d")
    for code, override in (listing or {}).items():
        if code not in codes:
            raise ValueError("ostrel: listing override for unknown code {!r}".format(code))
        i = codes.index(code)
        for key, value in override.items():
            if key not in ("listed_date", "de_listed_date"):
                raise ValueError("ostrel: listing override keys are listed_date and "
                                 "de_listed_date, got {!r}".format(key))
            if value not in ("2999-12-31", "0000-00-00"):
                value = to_timestamp(value).strftime("%Y-%m-%d")
            (listed if key == "listed_date" else delisted)[i] = value
    big = np.iinfo(np.int32).max
    life_from = np.array([big if t == "2999-12-31" else day_of(t) for t in listed])
    life_to = np.array([big if t == "0000-00-00" else day_of(t) for t in delisted])
    life_from = np.minimum(life_from, big)
    days = np.arange(D)[:, None]
    alive = (life_from[None, :] <= days) & (days < life_to[None, :])

    # ------------------------------------------------------------ suspensions
    susp = np.zeros((D, ns), dtype=bool)
    years = D / 244.0
    n_spells = rng.poisson(0.4 * years, size=ns)
    for i in np.flatnonzero(n_spells):
        for _ in range(n_spells[i]):
            d0 = int(rng.integers(0, D))
            length = int(rng.integers(20, 120)) if rng.random() < 0.1 else int(rng.geometric(0.35))
            susp[d0:d0 + length, i] = True
    for code, spans in (suspend or {}).items():
        if code not in codes:
            raise ValueError("ostrel: suspension for unknown code {!r}".format(code))
        i = codes.index(code)
        for a, b in _spans(spans, "suspension"):
            susp[max(day_of(a), 0):max(day_of(b + pd.Timedelta(days=1)), 0), i] = True
    traded = alive & ~susp
    del susp

    # ------------------------------------------------------ special treatment
    st_spans = {}
    for i in np.flatnonzero(rng.random(ns) < 0.06):
        d0 = int(rng.integers(0, D))
        st_spans.setdefault(i, []).append((d0, d0 + int(rng.integers(120, 500))))
    for code, st_given in (st or {}).items():
        if code not in codes:
            raise ValueError("ostrel: special treatment for unknown code {!r}".format(code))
        i = codes.index(code)
        st_spans[i] = [(day_of(a), day_of(b + pd.Timedelta(days=1))) for a, b in _spans(st_given, "st")]
    st_now = np.zeros((D, ns), dtype=bool)
    st_col, st_start, st_stop = [], [], []
    for i, spans in st_spans.items():
        for a, b in spans:
            st_col.append(i)
            st_start.append(a)
            st_stop.append(b)
            st_now[max(a, 0):max(b, 0), i] = True

    # -------------------------------------------------------------- sectors
    n_sec = len(SECTORS)
    weights = rng.dirichlet(np.full(n_sec, 3.0))
    sector0 = rng.choice(n_sec, size=ns, p=weights)
    change_day = np.full(ns, big)
    sector1 = sector0.copy()
    movers = np.flatnonzero(rng.random(ns) < 0.05)
    change_day[movers] = rng.integers(1, max(D, 2), size=len(movers))
    sector1[movers] = (sector0[movers] + rng.integers(1, n_sec, size=len(movers))) % n_sec
    unclassified = np.zeros(ns, dtype=bool)
    if ns >= 20:
        unclassified[rng.choice(ns, size=max(1, int(round(0.02 * ns))), replace=False)] = True

    # ---------------------------------------------------------- factor model
    beta_true = np.clip(1 + 0.3 * rng.standard_normal(ns), 0.3, 2.0)
    sigma = 0.018 * np.exp(0.35 * rng.standard_normal(ns))
    turn_level = np.exp(rng.normal(np.log(0.012), 0.6, ns))
    log_mcap0 = rng.normal(np.log(8e9), 1.1, ns)
    p0 = np.clip(np.exp(rng.normal(np.log(12), 0.7, ns)), 2.0, 300.0).round(2)
    capital0 = np.round(np.exp(log_mcap0) / p0, -4)
    latent = rng.standard_normal((4, ns))

    f_mkt = rng.normal(0.0003, 0.013, D)
    f_ind = rng.normal(0.0, 0.006, (D, n_sec))
    style_sd = np.array([0.003, 0.002, 0.002, 0.0015, 0.0015, 0.002, 0.003, 0.0015, 0.003, 0.003])
    f_style = rng.standard_normal((D, 10)) * style_sd
    f_style[:, 0] += 0.5 * f_mkt                                   # beta
    f_style[:, STYLE_FACTORS.index("size")] += SIZE_PREMIUM

    eps = rng.standard_normal((D, ns))
    eps *= sigma
    idio = eps.copy()
    for lag in range(1, 6):
        idio[lag:] -= REVERSAL * eps[:-lag]
    del eps

    knots = np.arange(0, D, KNOT)
    style_vals = np.empty((len(knots), ns, 10))
    logr = np.empty((D, ns))
    cum = np.zeros(ns)
    cum_at_knot = {}                  # cumulative log return through each knot day
    for k, kd in enumerate(knots):
        end = min(kd + KNOT, D)
        alive_k = alive[kd]
        if not alive_k.any():
            alive_k = np.ones(ns, dtype=bool)
        size = _standardize(log_mcap0 + cum, alive_k)
        cube = size ** 3
        coef = (cube[alive_k] @ size[alive_k]) / max(size[alive_k] @ size[alive_k], 1e-12)
        nls = _standardize(cube - coef * size, alive_k)
        zero = np.zeros(ns)
        momentum = cum_at_knot.get(kd - KNOT, zero) - cum_at_knot.get(kd - 12 * KNOT, zero)
        if k:
            latent = 0.9 * latent + 0.436 * rng.standard_normal((4, ns))
        noise = 0.1 * rng.standard_normal((3, ns))
        X = np.column_stack([
            _standardize(beta_true + noise[0], alive_k),
            _standardize(latent[0], alive_k),
            _standardize(latent[1], alive_k),
            _standardize(latent[2], alive_k),
            _standardize(latent[3], alive_k),
            _standardize(np.log(turn_level) + noise[1], alive_k),
            _standardize(momentum, alive_k),
            nls,
            _standardize(np.log(sigma) + noise[2], alive_k),
            size,
        ])
        style_vals[k] = X
        sector = np.where(kd >= change_day, sector1, sector0)
        r = (f_mkt[kd:end, None] + f_style[kd:end] @ X.T + f_ind[kd:end][:, sector]
             + idio[kd:end])
        limit = np.where(st_now[kd:end], 0.05, 0.1)
        np.clip(r, -limit, limit, out=r)
        lr = np.log1p(r)
        if kd == 0:
            lr[0] = 0.0
        logr[kd:end] = lr
        cum_at_knot[kd] = cum + lr[0]
        cum = cum + lr.sum(axis=0)
    del idio
    np.cumsum(logr, axis=0, out=logr)          # cumulative log return, in place
    start_row = np.clip(life_from, 0, D - 1)
    logr -= logr[start_row, np.arange(ns)][None, :]

    # ------------------------------------------- ex-rights events and capital
    c0 = np.where(life_from <= 0, np.exp(rng.uniform(0.0, 1.5, ns)), 1.0)
    first_day = np.maximum(np.minimum(life_from, D - 1), 0)
    ex_col, ex_day, ex_val = list(range(ns)), list(first_day), list(c0)
    cap_col, cap_day, cap_val = list(range(ns)), list(first_day), list(capital0)
    c_cur, cap_cur = c0.copy(), capital0.copy()
    for year in range(dates[0].year, dates[-1].year + 1):
        lo = max(day_of(pd.Timestamp(year=year, month=6, day=1)), 1)
        hi = min(day_of(pd.Timestamp(year=year, month=8, day=1)), D)
        pay = rng.random(ns) < 0.6
        exd = rng.integers(lo, max(hi, lo + 1), size=ns)
        div = rng.uniform(0.005, 0.04, ns)
        bonus = np.where(rng.random(ns) < 0.15, rng.choice([0.1, 0.2, 0.3, 0.5, 1.0], ns), 0.0)
        if lo >= hi:
            continue
        for i in np.flatnonzero(pay & traded[exd, np.arange(ns)] & (exd > life_from)):
            c_cur[i] *= (1.0 + bonus[i]) / (1.0 - div[i])
            ex_col.append(i)
            ex_day.append(exd[i])
            ex_val.append(c_cur[i])
            if bonus[i]:
                cap_cur[i] = np.round(cap_cur[i] * (1.0 + bonus[i]), -2)
                cap_col.append(i)
                cap_day.append(exd[i])
                cap_val.append(cap_cur[i])
    ex_series = StepSeries(ns + len(INDEXES), ex_col, ex_day, ex_val)
    cap_series = StepSeries(ns + len(INDEXES), cap_col, cap_day, cap_val)
    cfac = ex_series.expand(np.arange(ns), 0, D - 1)
    capital = cap_series.expand(np.arange(ns), 0, D - 1)

    # ------------------------------------------------------------------- bars
    post = p0[None, :] * c0[None, :] * np.exp(logr)
    del logr
    raw = post / cfac
    close = np.maximum(np.round(raw, 2), 0.01)
    prev = np.vstack([raw[:1], (post[:-1] / cfac[1:])])
    del post, raw
    ret = close / prev - 1
    open_ = np.maximum(np.round(prev * (1 + 0.3 * ret + 0.004 * rng.standard_normal((D, ns))), 2), 0.01)
    hi_ = np.maximum(open_, close) * (1 + np.abs(rng.normal(0, 0.006, (D, ns))))
    lo_ = np.minimum(open_, close) * (1 - np.abs(rng.normal(0, 0.006, (D, ns))))
    high = np.round(hi_, 2)
    low = np.maximum(np.round(lo_, 2), 0.01)
    del hi_, lo_, prev
    turn = turn_level[None, :] * np.exp(0.4 * rng.standard_normal((D, ns))) * (1 + 8 * np.abs(ret))
    del ret
    volume = np.maximum(np.round(turn * capital * 0.6 / 100), 1) * 100
    del turn
    vwap = (open_ + high + low + close) / 4
    total_turnover = np.round(volume * vwap, 2)
    del vwap
    trade_size = rng.uniform(1500, 4000, ns)
    num_trades = np.maximum(np.round(volume / trade_size), 1)
    for arr in (open_, high, low, close, volume, total_turnover, num_trades):
        arr[~traded] = np.nan

    # --------------------------------------------------- indexes and members
    last = np.where(traded, np.arange(D)[:, None], -1)
    np.maximum.accumulate(last, axis=0, out=last)
    close_ff = close[np.maximum(last, 0), np.arange(ns)[None, :]]
    close_ff[last < 0] = np.nan
    mcap = close_ff * capital
    del last, capital
    reb = {0}
    for year in range(dates[0].year, dates[-1].year + 1):
        for month in (6, 12):
            d = day_of(pd.Timestamp(year=year, month=month, day=15))
            if 0 < d < D:
                reb.add(d)
    reb = sorted(reb)
    seasoned = life_from + 60
    is_sh = np.array([e == "XSHG" for e in exchange])
    n_sh = int(is_sh.sum())
    sizes = {"000300.XSHG": (0, min(300, max(1, int(np.ceil(0.1 * ns))))),
             "000905.XSHG": None, "000852.XSHG": None,
             "000016.XSHG": (0, min(50, max(1, int(np.ceil(0.05 * n_sh)))))}
    n300 = sizes["000300.XSHG"][1]
    n500 = min(500, max(1, int(np.ceil(ns / 6))))
    n1000 = min(1000, max(1, int(np.ceil(ns / 3))))
    sizes["000905.XSHG"] = (n300, n300 + n500)
    sizes["000852.XSHG"] = (n300 + n500, n300 + n500 + n1000)
    index_members = {}
    n_idx = len(INDEXES)
    N = ns + n_idx
    full = {name: np.full((D, N), np.nan) for name in
            ("open", "high", "low", "close", "volume", "total_turnover", "num_trades")}
    for name, arr in (("open", open_), ("high", high), ("low", low), ("close", close),
                      ("volume", volume), ("total_turnover", total_turnover),
                      ("num_trades", num_trades)):
        full[name][:, :ns] = arr
    del open_, high, low, volume, total_turnover, num_trades
    traded_full = np.zeros((D, N), dtype=bool)
    traded_full[:, :ns] = traded
    post_ff = close_ff * cfac
    stock_ret = np.zeros((D, ns))
    stock_ret[1:] = post_ff[1:] / post_ff[:-1] - 1
    stock_ret[~np.isfinite(stock_ret)] = 0.0
    del post_ff, close_ff
    listed_at = []
    for j, (icode, _sym, base) in enumerate(INDEXES):
        first = max(day_of(base), 0)
        if first >= D:
            index_members[icode] = (np.array([], dtype=np.int64), [])
            listed_at.append(base)
            continue
        listed_at.append(base)
        snap_days, snaps = [], []
        lo_rank, hi_rank = sizes[icode]
        rebs = [first] + [d for d in reb if d > first]
        for k, d in enumerate(rebs):
            ok = alive[d] & (seasoned <= d) & ~st_now[d] & np.isfinite(mcap[d])
            if icode == "000016.XSHG":
                ok &= is_sh
            cand = np.flatnonzero(ok)
            order = cand[np.argsort(-mcap[d, cand], kind="stable")]
            members = np.sort(order[lo_rank:hi_rank])
            nxt = rebs[k + 1] if k + 1 < len(rebs) else D
            snap_days.append(d)
            snaps.append(members)
            for dd in sorted(set(int(x) for x in life_to[members] if d < x < nxt)):
                members = members[life_to[members] > dd]
                snap_days.append(dd)
                snaps.append(members)
        index_members[icode] = (np.array(snap_days, dtype=np.int64), snaps)
        M = np.zeros((D, ns), dtype=bool)
        bounds = list(snap_days) + [D]
        for k, members in enumerate(snaps):
            M[bounds[k]:bounds[k + 1], members] = True
        w = np.vstack([mcap[:1], mcap[:-1]])
        w = np.where(M & np.isfinite(w), w, 0.0)
        tot = w.sum(axis=1)
        iret = np.where(tot > 0, (w * stock_ret).sum(axis=1) / np.where(tot > 0, tot, 1), 0.0)
        iret[:first + 1] = 0.0
        level = 1000.0 * np.cumprod(1 + iret)
        col = ns + j
        rows = slice(first, D)
        iclose = np.round(level, 2)
        iprev = np.concatenate([[iclose[0]], iclose[:-1]])
        iopen = np.round(iprev * (1 + 0.2 * iret + 0.002 * rng.standard_normal(D)), 2)
        full["close"][rows, col] = iclose[rows]
        full["open"][rows, col] = iopen[rows]
        full["high"][rows, col] = np.round(np.maximum(iopen, iclose) *
                                           (1 + np.abs(rng.normal(0, 0.004, D))), 2)[rows]
        full["low"][rows, col] = np.round(np.minimum(iopen, iclose) *
                                          (1 - np.abs(rng.normal(0, 0.004, D))), 2)[rows]
        for name in ("volume", "total_turnover", "num_trades"):
            full[name][rows, col] = np.nansum(np.where(M, full[name][:, :ns], 0.0), axis=1)[rows]
        traded_full[rows, col] = True
    del stock_ret, mcap

    # ------------------------------------------------------------ instruments
    st_last = st_now[-1] if D else np.zeros(ns, dtype=bool)
    heads = rng.choice(_NAME_HEAD, size=(ns, 2))
    tails = rng.choice(_NAME_TAIL, size=ns)
    symbols = ["{}{}{}".format("ST" if st_last[i] else "", "".join(heads[i]), tails[i])
               for i in range(ns)]
    inst = pd.DataFrame({
        "order_book_id": list(codes) + [c for c, _, _ in INDEXES],
        "symbol": symbols + [s for _, s, _ in INDEXES],
        "type": ["CS"] * ns + ["INDX"] * n_idx,
        "exchange": exchange + ["XSHG"] * n_idx,
        "listed_date": list(listed) + listed_at,
        "de_listed_date": list(delisted) + ["0000-00-00"] * n_idx,
        "round_lot": [200 if c.startswith("688") else 100 for c in codes] + [1] * n_idx,
    })

    # ------------------------------------------------------------- industries
    industry = {}
    cal_first = -ds
    v_starts = {1: cal_first, 2: day_of("2014-01-02"), 3: day_of("2021-08-01")}
    v_ends = {1: day_of("2014-01-02") - 1, 2: day_of("2021-08-01") - 1, 3: big}
    for j, (source, version) in enumerate(INDUSTRY_KEYS):
        names = sorted(set(row[j] for row in SECTORS))
        name_id = {n: i for i, n in enumerate(names)}
        sec_ids = np.array([name_id[row[j]] for row in SECTORS])
        lo = v_starts.get(version, cal_first)
        hi = v_ends.get(version, big)
        col, day, val = [], [], []
        for i in np.flatnonzero(~unclassified & (life_from < big)):
            first = max(life_from[i], lo, cal_first)
            if first > hi:
                continue
            sec = sector1[i] if first >= change_day[i] else sector0[i]
            col.append(i)
            day.append(first)
            val.append(sec_ids[sec])
            if first < change_day[i] <= min(hi, D - 1) and sec_ids[sector1[i]] != sec_ids[sector0[i]]:
                col.append(i)
                day.append(change_day[i])
                val.append(sec_ids[sector1[i]])
        prefix = {"citics_2019": "CI0050", "citics": "CI0050", "jy": "JY"}.get(source, "80{}".format(version))
        icodes = ["{}{:02d}".format(prefix, k + 1) for k in range(len(names))]
        industry[(source, version)] = (StepSeries(N, col, day, val), names, icodes)

    # ------------------------------------------------------- style exposures
    kcol = np.tile(np.arange(ns), len(knots))
    kday = np.repeat(knots, ns)
    style = StepSeries(N, kcol, kday, style_vals.reshape(-1, 10))

    # ---------------------------------------------------------- fundamentals
    q_ends = pd.date_range(pd.Timestamp(year=start.year - 1, month=1, day=1),
                           dates[-1], freq="QE")
    lag_lo = {3: 20, 6: 30, 9: 15, 12: 50}
    lag_hi = {3: 30, 6: 60, 9: 30, 12: 100}
    fcol, fday, fslot = [], [], []
    for q, qe in enumerate(q_ends):
        lags = rng.integers(lag_lo[qe.month], lag_hi[qe.month] + 1, size=ns)
        pub = qe.value + lags.astype(np.int64) * 86400 * 10**9
        pday = np.searchsorted(cal_i8, pub, side="left") - ds
        ok = pday <= D - 1
        fcol.append(np.flatnonzero(ok))
        fday.append(pday[ok])
        fslot.append(np.full(ok.sum(), q))
    fcol, fday, fslot = np.concatenate(fcol), np.concatenate(fday), np.concatenate(fslot)
    structure = StepSeries(N, fcol, fday, fslot)
    ev_col = np.repeat(np.arange(N), np.diff(structure.indptr))
    ev_q = structure.values.astype(int)
    growth_q = np.cumsum(rng.normal(0.02, 0.05, (len(q_ends), ns)), axis=0)
    book = np.exp(log_mcap0) * np.exp(rng.normal(-0.5, 0.4, ns))
    fundamentals = _Fundamentals(seed, structure, book[ev_col], growth_q[ev_q, ev_col],
                                 capital0[ev_col])
    # a few statement items the valuation ratios lean on are kept coherent
    _tie_core_items(fundamentals, book[ev_col], growth_q[ev_q, ev_col], seed)

    dense = {}
    if fields:
        for name, table in fields.items():
            dense[name] = _dense_from_frame(name, table, dates, inst["order_book_id"].tolist())

    return Market(calendar=calendar, data_start=dates[0], data_end=dates[-1], today=today,
                  instruments=inst, prices=full, traded=traded_full,
                  ex_factor=ex_series, capital=cap_series,
                  st=span_steps(N, st_col, st_start, st_stop), industry=industry, style=style,
                  index_members=index_members, fundamentals=fundamentals,
                  dense_fields=dense, field_end=field_end)


def _tie_core_items(fund, book, growth, seed):
    """Equity, revenue and profit consistent with each other (for pb, ps, pe)."""
    rng = np.random.default_rng(_stable_seed(seed, "core"))
    n = len(book)
    equity = book * np.exp(growth)
    revenue = equity * np.exp(rng.normal(-0.2, 0.5, n))
    profit = equity * (0.08 + 0.08 * rng.standard_normal(n))
    tmpl = fund._structure
    for name, vals in (("total_equity", equity), ("revenue", revenue), ("net_profit", profit),
                       ("operating_revenue", revenue * 0.98),
                       ("equity_parent_company", equity * 0.95)):
        fund._fixed[name] = StepSeries.with_values(tmpl, vals)


def _dense_from_frame(name, table, dates, codes):
    """A (days, instruments) array from a dates-by-codes table; other cells NaN."""
    if not isinstance(table, pd.DataFrame):
        raise ValueError("ostrel: field {!r} must be a DataFrame of dates by codes".format(name))
    col_of = {c: i for i, c in enumerate(codes)}
    unknown = [c for c in table.columns if c not in col_of]
    if unknown:
        raise ValueError("ostrel: field {!r} names unknown codes {}".format(name, unknown[:5]))
    idx = pd.DatetimeIndex([to_timestamp(d) for d in table.index])
    pos = dates.get_indexer(idx)
    if (pos < 0).any():
        bad = idx[pos < 0][0]
        raise ValueError("ostrel: field {!r} has a row for {} which is not a data day"
                         .format(name, bad.date()))
    out = np.full((len(dates), len(codes)), np.nan)
    cols = [col_of[c] for c in table.columns]
    out[np.ix_(pos, cols)] = table.to_numpy(dtype=np.float64)
    return out
