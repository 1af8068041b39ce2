"""The market built from a store's tables, and the tables of a market."""
import numpy as np
import pandas as pd

from ._column_days import (REQUIRED, StoreError, _DAY_NS, _LAST_DAY, _LISTING_BLANK, _LISTING_MARKS,
                           _Source, _first_repeat)
from ._locks import guard
from .dates import exchange_calendar, to_timestamp
from .events import StepSeries, span_steps
from .fields import PRICE_FIELDS, STYLE_FACTORS
from .market import Market


def _copy_on_write():
    """Whether pandas copies a frame's data before a write to data another frame shares
    (always from pandas 3; an option before)."""
    if int(pd.__version__.split(".")[0]) >= 3:
        return True
    return pd.get_option("mode.copy_on_write") is True


def _int_codes(values):
    return pd.factorize(pd.Series(values, dtype=object))[0].astype(np.int64)


class _StoreFundamentals:
    """Fundamental fields read column by column on first request."""

    def __init__(self, source, to_day, col_of, n_cols):
        self._source = source
        self._n_cols = n_cols
        self._names = set()
        self._cache = {}
        guard(self)
        self._keys = self._values = None
        if source.has("fundamentals"):
            source.pin("fundamentals")
            self._names = set(source.columns("fundamentals")) - {"order_book_id", "date"}
            df = source.read("fundamentals", ["order_book_id", "date"])
            cols = source.cols("fundamentals", df, "order_book_id", col_of)
            dates = source.dates("fundamentals", df, "date")
            source.refuse_repeats("fundamentals", df, [("order_book_id", cols), ("date", dates)])
            self._keys = (cols, to_day(dates))
            if source.path is None:
                # the value columns are still read on first request, from a copy of the caller's
                # frame taken now: an edit the caller makes later changes no answer. Under
                # copy-on-write a shallow copy keeps the caller's edits to themselves, at no cost
                # in memory; without it only a deep copy does
                self._values = source.tables["fundamentals"].copy(deep=not _copy_on_write())
                self._values.columns = [str(c) for c in self._values.columns]

    def has(self, name):
        return name in self._names

    def get(self, name):
        if name not in self._names:
            return None
        with self._lock:
            hit = self._cache.get(name)
            if hit is not None:
                return hit
            src = self._source
            df = self._values if self._values is not None else src.read("fundamentals", [name])
            cols, days = self._keys
            series = StepSeries(self._n_cols, cols, days, src.numbers("fundamentals", df, name))
            self._cache[name] = series
            return series

    @property
    def names(self):
        return sorted(self._names)


def from_tables(tables, **options):
    if not isinstance(tables, dict):
        raise StoreError("ostrel: tables must be a dict of table name to DataFrame")
    return _build(_Source(tables=tables), **options)


def _build(src, today=None, field_end=None):
    for name in ("instruments", "prices"):
        if not src.has(name):
            raise StoreError("ostrel store: {} is missing".format(src.where(name)))
    meta = {}
    if src.has("meta"):
        m = src.read("meta")
        keys = src.texts("meta", m, "key")
        src.refuse_rows("meta", m, "key", np.array([not isinstance(k, str) for k in keys], dtype=bool),
                        "each key must be text")
        found = _first_repeat([_int_codes(keys)])
        if found is not None:     # which row should win is not ours to guess
            i, j = found
            raise StoreError("ostrel store: {}: rows {} and {} repeat key {!r}; each key may "
                             "appear once".format(src.where("meta"), i, j, keys[j]))
        meta = dict(zip(keys, src.texts("meta", m, "value")))

    inst = src.read("instruments")
    for c in ("order_book_id", "symbol", "type"):
        src.texts("instruments", inst, c)
    # listing dates are read as every date is and kept as the '%Y-%m-%d' text callers compare
    given = inst
    inst = inst.assign(**{c: src.date_texts("instruments", inst, c, marks, _LISTING_BLANK.get(c))
                          for c, marks in _LISTING_MARKS.items()})
    listed, delisted = inst["listed_date"].to_numpy(), inst["de_listed_date"].to_numpy()
    dated = ~np.isin(listed, list(_LISTING_MARKS["listed_date"])) & \
        ~np.isin(delisted, list(_LISTING_MARKS["de_listed_date"]))
    early = np.zeros(len(inst), dtype=bool)
    early[dated] = delisted[dated] < listed[dated]      # '%Y-%m-%d' texts order as their days
    if early.any():
        src.refuse_rows("instruments", given, "de_listed_date", early, "a stock must not be delisted before its "
                        "listed_date ({})".format(listed[np.argmax(early)]))
    if inst["order_book_id"].duplicated().any():
        dup = inst.loc[inst["order_book_id"].duplicated(), "order_book_id"].iloc[0]
        raise StoreError("ostrel store: {}: column 'order_book_id' repeats {!r}".format(
            src.where("instruments"), dup))
    if "exchange" not in inst.columns:
        inst["exchange"] = [c.split(".")[-1] if "." in c else "" for c in inst["order_book_id"]]
    if "round_lot" not in inst.columns:
        inst["round_lot"] = 100
    # stocks first, indexes after, each sorted by code
    inst = inst.assign(_k=(inst["type"] != "CS")).sort_values(["_k", "order_book_id"])
    inst = inst.drop(columns="_k").reset_index(drop=True)
    codes = inst["order_book_id"].tolist()
    col_of = {c: i for i, c in enumerate(codes)}
    N = len(codes)

    pr = src.read("prices")
    p_cols = src.cols("prices", pr, "order_book_id", col_of)
    p_dates = src.dates("prices", pr, "date")
    if len(pr) == 0:
        raise StoreError("ostrel store: {} has no rows".format(src.where("prices")))
    def meta_date(key):
        try:
            return to_timestamp(meta[key])
        except ValueError:
            raise StoreError("ostrel store: {}: key '{}' holds {!r}, expected a date".format(
                src.where("meta"), key, meta[key])) from None

    data_start = meta_date("data_start") if "data_start" in meta else pd.Timestamp(p_dates.min())
    data_end = meta_date("data_end") if "data_end" in meta else pd.Timestamp(p_dates.max())
    if today is None and "today" in meta:
        today = meta_date("today")
    today = to_timestamp(today if today is not None else data_end)

    if src.has("calendar"):
        cal = src.read("calendar")
        calendar = pd.DatetimeIndex(np.unique(src.dates("calendar", cal, "date"))).as_unit("ns")
    else:
        calendar = exchange_calendar(min(data_start, pd.Timestamp("2005-01-04")),
                                     pd.Timestamp(year=today.year + 1, month=12, day=31))
    cal_i8 = calendar.asi8
    p_day = np.searchsorted(cal_i8, p_dates.view("i8"))
    off_cal = (p_day >= len(cal_i8)) | (cal_i8[np.minimum(p_day, len(cal_i8) - 1)] != p_dates.view("i8"))
    if off_cal.any():
        row = int(np.argmax(off_cal))
        why = "" if src.has("calendar") else (
            "; the store has no calendar table, so its calendar is the synthetic exchange's (weekdays "
            "less the holidays of its own rule): give your trading dates as a 'calendar' table")
        raise StoreError("ostrel store: {}: column 'date' holds {} in row {} ({}), which is not a "
                         "trading date of the calendar{}".format(
                             src.where("prices"), pd.Timestamp(p_dates[row]).date(), row,
                             pr["order_book_id"].iloc[row], why))
    src.refuse_repeats("prices", pr, [("order_book_id", p_cols), ("date", p_dates)])
    for what, d in (("data_start", data_start), ("data_end", data_end)):
        if d not in calendar:
            raise StoreError("ostrel store: {} {} is not a trading date of the calendar".format(
                what, d.date()))
    cal_i8 = calendar.asi8
    ds = int(calendar.get_loc(data_start))
    de = int(calendar.get_loc(data_end))
    D = de - ds + 1

    def to_day(values):
        """Data day on or after each date (calendar days before the data start are negative)."""
        return np.searchsorted(cal_i8, values.view("i8"), side="left") - ds

    # prices: rows with positive volume are trading days, anything else is suspended
    p_day = p_day - ds
    keep = (p_day >= 0) & (p_day < D)
    values = {}
    for f in PRICE_FIELDS:
        values[f] = src.numbers("prices", pr, f) if f in pr.columns else np.full(len(pr), np.nan)
    trading = values["volume"] > 0
    close, high, low = values["close"], values["high"], values["low"]
    src.refuse_rows("prices", pr, "close", trading & ~(np.isfinite(close) & (close > 0)),
                    "a trading day's close must be positive and finite")
    inverted = trading & (high < low)
    if inverted.any():
        src.refuse_rows("prices", pr, "high", inverted, "a day's high must not be below its low "
                        "({})".format(low[np.flatnonzero(inverted)[0]]))
    keep &= trading
    prices = {}
    for f in PRICE_FIELDS:
        arr = np.full((D, N), np.nan)
        arr[p_day[keep], p_cols[keep]] = values[f][keep]
        prices[f] = arr
    traded = np.zeros((D, N), dtype=bool)
    traded[p_day[keep], p_cols[keep]] = True

    def steps(name, code_col, date_col, value_cols, positive=False):
        if not src.has(name):
            return None
        df = src.read(name)
        cols = src.cols(name, df, code_col, col_of)
        dates = src.dates(name, df, date_col)
        src.refuse_repeats(name, df, [(code_col, cols), (date_col, dates)])
        days = to_day(dates)
        vals = np.column_stack([src.numbers(name, df, c) if c in df.columns
                                else np.full(len(df), np.nan) for c in value_cols])
        if positive:
            for j, c in enumerate(value_cols):
                src.refuse_rows(name, df, c, ~(np.isfinite(vals[:, j]) & (vals[:, j] > 0)),
                                "it must be positive and finite")
        return StepSeries(N, cols, days, vals[:, 0] if len(value_cols) == 1 else vals)

    ex_factor = steps("ex_factors", "order_book_id", "ex_date", ["ex_cum_factor"], positive=True)
    capital = steps("capital", "order_book_id", "date", ["capital"])
    style = steps("style_exposure", "order_book_id", "date", list(STYLE_FACTORS))

    st = None
    if src.has("st"):
        df = src.read("st")
        cols = src.cols("st", df, "order_book_id", col_of)
        starts = src.dates("st", df, "start_date")
        # a period still running has no end_date, or one past the range ('9999-12-31')
        ends = src.days("st", df, "end_date", open_end=True)
        src.refuse_rows("st", df, "end_date", ends < starts.view("i8") // _DAY_NS,
                        "a period must not end before its start_date")
        # through its end_date, or to the calendar's end for a period still running
        stop = np.searchsorted(cal_i8, np.minimum(ends, _LAST_DAY) * _DAY_NS, side="right") - ds
        # a stock's periods may touch or overlap (ST then *ST): its days are their union
        st = span_steps(N, cols, to_day(starts), stop)

    index_members = {}
    if src.has("index_components"):
        df = src.read("index_components")
        idx = src.texts("index_components", df, "index")
        unknown = sorted(set(idx) - set(codes))
        if unknown:
            raise StoreError("ostrel store: {}: column 'index' holds codes not in the instruments "
                             "table: {}".format(src.where("index_components"), unknown[:5]))
        cols = src.cols("index_components", df, "order_book_id", col_of)
        dates = src.dates("index_components", df, "date")
        src.refuse_repeats("index_components", df, [("index", _int_codes(idx)),
                                                    ("date", dates),
                                                    ("order_book_id", cols)])
        days = to_day(dates)
        frame = pd.DataFrame({"index": idx, "day": days, "col": cols})
        for icode, g in frame.groupby("index", sort=True):
            snap_days, snaps = [], []
            for day, gg in g.groupby("day", sort=True):
                snap_days.append(int(day))
                snaps.append(np.sort(gg["col"].to_numpy()))
            index_members[icode] = (np.array(snap_days, dtype=np.int64), snaps)
    for code, typ in zip(codes, inst["type"]):
        if typ == "INDX" and code not in index_members:
            index_members[code] = (np.array([], dtype=np.int64), [])

    industry = {}
    if src.has("industry"):
        df = src.read("industry")
        sources = src.texts("industry", df, "source")
        versions = src.numbers("industry", df, "version").astype(int)
        cols = src.cols("industry", df, "order_book_id", col_of)
        dates = src.dates("industry", df, "start_date")
        src.refuse_repeats("industry", df, [("source", _int_codes(sources)),
                                            ("version", versions.astype(np.int64)),
                                            ("order_book_id", cols),
                                            ("start_date", dates)])
        days = to_day(dates)
        names = df["first_industry_name"].astype(object).to_numpy()
        icodes = df["first_industry_code"].astype(object).to_numpy()
        for key in sorted(set(zip(sources, versions))):
            sel = (sources == key[0]) & (versions == key[1])
            named = [n for n in names[sel] if isinstance(n, str)]
            uniq = sorted(set(named))
            code_of = {}
            for n, c in zip(names[sel], icodes[sel]):
                if isinstance(n, str):
                    code_of.setdefault(n, str(c))
            pos = {n: i for i, n in enumerate(uniq)}
            vals = np.array([pos[n] if isinstance(n, str) else -1.0 for n in names[sel]], dtype=float)
            industry[key] = (StepSeries(N, cols[sel], days[sel], vals), uniq,
                             [code_of[n] for n in uniq])

    dense = {}
    if src.has("daily_fields"):
        df = src.read("daily_fields")
        cols = src.cols("daily_fields", df, "order_book_id", col_of)
        dates = src.dates("daily_fields", df, "date")
        src.refuse_repeats("daily_fields", df, [("order_book_id", cols), ("date", dates)])
        day = np.searchsorted(cal_i8, dates.view("i8")) - ds
        ok = (day >= 0) & (day < D)
        for name in df.columns:
            if name in ("order_book_id", "date"):
                continue
            arr = np.full((D, N), np.nan)
            arr[day[ok], cols[ok]] = src.numbers("daily_fields", df, name)[ok]
            dense[name] = arr

    ends = {k[len("field_end."):]: meta_date(k) for k in meta if k.startswith("field_end.")}
    ends.update(field_end or {})
    fundamentals = _StoreFundamentals(src, lambda v: to_day(v), col_of, N)
    src.tables = None       # what the market needs of the caller's tables it has taken
    return Market(calendar=calendar, data_start=data_start, data_end=data_end, today=today,
                  instruments=inst, prices=prices, traded=traded, ex_factor=ex_factor,
                  capital=capital, st=st, industry=industry, style=style,
                  index_members=index_members, fundamentals=fundamentals, dense_fields=dense,
                  field_end=ends)


def _code_frame(market, col, day):
    return {"order_book_id": market.codes[col].astype(str),
            "date": market.calendar[np.clip(market.data_start_pos + day, 0,
                                            len(market.calendar) - 1)]}


def to_tables(market):
    """Every table of the store schema for `market`, as pandas DataFrames."""
    m = market
    out = {}
    meta = {"today": m.today, "data_start": m.data_dates[0], "data_end": m.data_dates[-1]}
    for name, day in m.field_end.items():
        meta["field_end." + name] = m.date_of_day(day)
    out["meta"] = pd.DataFrame({"key": list(meta), "value": [pd.Timestamp(v).strftime("%Y-%m-%d")
                                                             for v in meta.values()]})
    out["calendar"] = pd.DataFrame({"date": m.calendar})
    out["instruments"] = m.instruments.copy()
    day, col = np.nonzero(m.traded)
    order = np.lexsort((day, col))
    day, col = day[order], col[order]
    prices = {"order_book_id": m.codes[col].astype(str), "date": m.data_dates[day]}
    for f in PRICE_FIELDS:
        prices[f] = m.prices[f][day, col]
    out["prices"] = pd.DataFrame(prices)

    def step_frame(series, date_name, value_names):
        c, d, v = series.events_frame_parts()
        frame = _code_frame(m, c, d)
        frame[date_name] = frame.pop("date")
        v = v.reshape(len(c), -1)
        for j, n in enumerate(value_names):
            frame[n] = v[:, j]
        return pd.DataFrame(frame)

    if m.ex_factor is not None:
        out["ex_factors"] = step_frame(m.ex_factor, "ex_date", ["ex_cum_factor"])
    if m.capital is not None:
        out["capital"] = step_frame(m.capital, "date", ["capital"])
    if m.style is not None:
        out["style_exposure"] = step_frame(m.style, "date", list(STYLE_FACTORS))
    if m.st is not None:
        c, d, v = m.st.events_frame_parts()
        rows = []
        for j in range(len(c)):
            if v[j] == 1:
                nxt = j + 1
                end = d[nxt] if nxt < len(c) and c[nxt] == c[j] and v[nxt] == 0 else None
                end_date = (m.date_of_day(end - 1) if end is not None else m.calendar[-1])
                rows.append((str(m.codes[c[j]]), m.date_of_day(d[j]), end_date))
        out["st"] = pd.DataFrame(rows, columns=["order_book_id", "start_date", "end_date"])
    rows = []
    for icode, (days, snaps) in m.index_members.items():
        for d, members in zip(days, snaps):
            for c in members:
                rows.append((icode, m.date_of_day(d), str(m.codes[c])))
    out["index_components"] = pd.DataFrame(rows, columns=["index", "date", "order_book_id"])
    rows = []
    for (source, version), (series, names, icodes) in m.industry.items():
        c, d, v = series.events_frame_parts()
        for cc, dd, vv in zip(c, d, v):
            ok = vv == vv and vv >= 0
            rows.append((source, version, str(m.codes[cc]), m.date_of_day(dd),
                         icodes[int(vv)] if ok else None, names[int(vv)] if ok else None))
    if rows:  # optional; an empty table would read back without its column types
        out["industry"] = pd.DataFrame(rows, columns=list(REQUIRED["industry"]))
    fund = m.fundamentals
    names = [n for n in getattr(fund, "names", [])] if not hasattr(fund, "_structure") else \
        [n for n in _statement_names() if fund.has(n)]
    if names:
        first = fund.get(names[0])
        c, d, _ = first.events_frame_parts()
        frame = _code_frame(m, c, d)
        for n in names:
            s = fund.get(n)
            cc, dd, vv = s.events_frame_parts()
            if not (np.array_equal(cc, c) and np.array_equal(dd, d)):
                raise StoreError("ostrel: fundamentals with different report dates cannot share "
                                 "one table")
            frame[n] = vv
        out["fundamentals"] = pd.DataFrame(frame)
    if m.dense_fields:
        names = sorted(m.dense_fields)
        stack = np.stack([m.dense_fields[n] for n in names])
        day, col = np.nonzero((~np.isnan(stack)).any(axis=0))
        frame = {"order_book_id": m.codes[col].astype(str), "date": m.data_dates[day]}
        for j, n in enumerate(names):
            frame[n] = stack[j][day, col]
        out["daily_fields"] = pd.DataFrame(frame)
    return out


def _statement_names():
    from .synthetic import _STATEMENT_FIELDS
    from .fields import FUNDAMENTAL_FIELDS
    return [n for n in FUNDAMENTAL_FIELDS if n in _STATEMENT_FIELDS]

