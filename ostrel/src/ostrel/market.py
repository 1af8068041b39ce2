"""The in-memory market and every query the client answers.

A `Market` is immutable once built (the lazily built fundamentals are cached
under a lock), so any number of threads may query it at once. Every answer is
a new object: callers are free to modify what they get.
"""
import operator
import os
import threading
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor, wait
from itertools import repeat

import numpy as np
import pandas as pd

from ._answers import AnswerCache
from ._locks import guard
from .dates import to_timestamp
from .fields import (ADJUST_TYPES, FUNDAMENTAL_FIELDS, INDUSTRY_SOURCES, PRICE_FIELDS,
                     STYLE_FACTORS, SWS_VERSION_BOUNDS, TURNOVER_FIELDS)

_FUNDAMENTAL_SET = frozenset(FUNDAMENTAL_FIELDS)
_PRICE_COLUMNS = ("open", "close", "high", "low")
_INSTRUMENT_COLUMNS = ("order_book_id", "symbol", "type", "exchange", "listed_date",
                       "de_listed_date", "round_lot")
_NOT_DELISTED = "0000-00-00"
_NO_LISTING = "2999-12-31"
# fields computed from prices and share capital when no table provides them
_DERIVED = {"pe_ratio": "net_profit", "pb_ratio": "total_equity", "ps_ratio": "revenue"}
# one-day questions (status, industry, styles, fields) answered from per-day tables
# of the whole market; False answers them as ranges of one day (tests compare both)
_ONE_DAY_ROAD = True


class Instrument:
    """An instrument record: attributes order_book_id, symbol, type, exchange,
    listed_date, de_listed_date ("%Y-%m-%d" texts) and round_lot."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return "Instrument({})".format(", ".join(
            "{}={!r}".format(k, v) for k, v in self.__dict__.items()))

    def __eq__(self, other):
        return isinstance(other, Instrument) and self.__dict__ == other.__dict__

    __hash__ = None


def _as_list(values):
    if isinstance(values, str):
        return [values]
    if values is None:
        return []
    return list(values)


_GATHER_CHUNK = 1 << 19
# Code lists whose resolution is kept (a run asks about a few pools at a time).
_RECENT_REQUESTS = 8
# Past this many threads a gather is bound by memory bandwidth.
_GATHER_MAX_THREADS = 4
_num_threads = None  # the thread budget; read from the environment on first use
_gather_pool = None  # (workers, executor); made on first use
_gather_lock = threading.Lock()


def _renew_in_child():
    # A forked child has none of the executor's threads (it would wait for them
    # forever) and may have copied the lock held: it starts both afresh.
    global _gather_pool, _gather_lock
    _gather_lock = threading.Lock()
    _gather_pool = None


os.register_at_fork(after_in_child=_renew_in_child)


def _budget_locked():
    global _num_threads
    if _num_threads is None:
        v = os.environ.get("TESSIVO_NUM_THREADS", "")
        if v.isascii() and v.isdigit() and int(v) > 0:
            _num_threads = int(v)
        else:
            try:
                _num_threads = max(1, len(os.sched_getaffinity(0)))
            except AttributeError:
                _num_threads = max(1, os.cpu_count() or 1)
    return _num_threads


def get_num_threads():
    """The thread budget: a large answer is gathered on at most min(4, budget)
    threads, the calling thread included. Set by the environment variable
    TESSIVO_NUM_THREADS (a positive integer; the budget the research library
    uses too), else the number of CPUs the process may run on."""
    with _gather_lock:
        return _budget_locked()


def set_num_threads(n):
    """Sets the thread budget to n (at least 1); idle fetch threads beyond it stop."""
    global _num_threads, _gather_pool
    try:
        if isinstance(n, bool):
            raise TypeError
        n = operator.index(n)
    except TypeError:
        raise TypeError("set_num_threads() argument 'n' must be an integer, not "
                        + type(n).__name__) from None
    if n < 1:
        raise ValueError("set_num_threads(): n must be at least 1, got {}".format(n))
    with _gather_lock:
        _num_threads = n
        if _gather_pool is not None and _gather_pool[0] != min(_GATHER_MAX_THREADS, n) - 1:
            # queued work still runs; the idle workers exit
            _gather_pool[1].shutdown(wait=False)
            _gather_pool = None


class _Positions:
    """Flat stock-major store positions of a long answer's rows, made slice by
    slice from the rows' code and day numbers (the answer index's own codes):
    row i sits at base[ci[i]] + day[di[i]]. Kept with a layout instead of an
    array of every row's position."""
    __slots__ = ("base", "ci", "day", "di")

    def __init__(self, base, ci, day, di):
        self.base, self.ci, self.day, self.di = base, ci, day, di

    def __len__(self):
        return len(self.ci)

    def __getitem__(self, rows):
        return self.base[self.ci[rows]] + self.day[self.di[rows]]


def _gather(block, sources, src):
    """block[j] = sources[j][src] for every j (src an array or `_Positions`); a
    source given as (values, factors, op) gives op(values[src], factors[src]).
    Rows are gathered in chunks, each chunk's positions and factors made once for
    all its sources; large answers on a few threads, the caller among them: numpy
    releases the GIL while it copies, and touching the fresh pages of a large
    answer is most of the work."""
    global _gather_pool
    n = len(src)
    # chunks small enough for every thread to take one, large enough to be worth it
    chunk = min(_GATHER_CHUNK, max(1 << 16, -(-n // _GATHER_MAX_THREADS)))
    jobs = [(lo, min(n, lo + chunk)) for lo in range(0, n, chunk)]
    pending = iter(jobs)  # shared by the threads; each next() is atomic under the GIL

    def drain():
        for lo, hi in pending:
            at = src[lo:hi]
            taken = {}  # factors[at] by array: the price fields share one
            for j, source in enumerate(sources):
                out = block[j, lo:hi]
                if isinstance(source, tuple):
                    values, factors, op = source
                    np.take(values, at, out=out)
                    f = taken.get(id(factors))
                    if f is None:
                        f = taken[id(factors)] = np.take(factors, at)
                    op(out, f, out=out)
                else:
                    np.take(source, at, out=out)

    helpers = []
    if len(jobs) * len(sources) >= 4:
        with _gather_lock:
            workers = min(_GATHER_MAX_THREADS, _budget_locked()) - 1
            if workers > 0:
                if _gather_pool is None:
                    _gather_pool = (workers, ThreadPoolExecutor(workers, thread_name_prefix="ostrel-gather"))
                helpers = [_gather_pool[1].submit(drain) for _ in range(min(workers, len(jobs) - 1))]
    try:
        drain()
    finally:
        wait(helpers)
    for f in helpers:
        f.result()


class _Recent:
    """The values built for the last few distinct keys, the least recently used
    dropped first; thread-safe. Values are shared: immutable ones only, or lookups
    that only ever gain entries."""

    def __init__(self, size):
        self.size = size
        self._items = OrderedDict()
        guard(self)

    def get(self, key, build):
        with self._lock:
            hit = self._items.get(key)
            if hit is not None:
                self._items.move_to_end(key)
                return hit
        hit = build()
        with self._lock:
            self._items[key] = hit
            self._items.move_to_end(key)
            while len(self._items) > self.size:
                self._items.popitem(last=False)
        return hit

    def clear(self):
        with self._lock:
            self._items.clear()


class _CodeList:
    """A request's codes as a key, hashed once: a tuple of thousands of codes
    rehashes on every lookup."""
    __slots__ = ("codes", "_hash")

    def __init__(self, codes):
        self.codes = tuple(codes)
        self._hash = hash(self.codes)

    def __hash__(self):
        return self._hash

    def __eq__(self, other):
        return isinstance(other, _CodeList) and self.codes == other.codes


class Market:
    """Market data over a span of trading days ("data days").

    Day positions are integers counted from the first data day. Per-instrument
    arrays have one column per instrument in `codes` order (stocks first, then
    indexes).
    """

    def __init__(self, *, calendar, data_start, data_end, today, instruments,
                 prices, traded, ex_factor, capital, st, industry, style,
                 index_members, fundamentals, dense_fields=None, field_end=None):
        self.calendar = pd.DatetimeIndex(calendar).as_unit("ns")
        self._cal = self.calendar.asi8
        self.data_start_pos = int(self.calendar.get_loc(to_timestamp(data_start)))
        self.data_end_pos = int(self.calendar.get_loc(to_timestamp(data_end)))
        self.n_days = self.data_end_pos - self.data_start_pos + 1
        self.today = to_timestamp(today)
        self.data_dates = self.calendar[self.data_start_pos:self.data_end_pos + 1]

        inst = instruments.reset_index(drop=True)
        self.instruments = inst
        self.codes = inst["order_book_id"].to_numpy(dtype=object)
        self.col_of = {c: i for i, c in enumerate(self.codes)}
        self.is_stock = (inst["type"] == "CS").to_numpy()
        self.life_from = self._life_bound(inst["listed_date"], missing=(_NO_LISTING,))
        # a de-listing date of "2999-12-31" lies past every day as well: not delisted
        self.life_to = self._life_bound(inst["de_listed_date"], missing=(_NOT_DELISTED, _NO_LISTING))

        self.prices = dict(prices)      # field -> (n_days, n_cols) float64, NaN when not traded
        self.traded = traded            # (n_days, n_cols) bool
        last = np.where(traded, np.arange(self.n_days, dtype=np.int32)[:, None], np.int32(-1))
        np.maximum.accumulate(last, axis=0, out=last)
        self.last_trade = last
        self.ex_factor = ex_factor      # StepSeries of cumulative adjustment factors
        self.capital = capital          # StepSeries of total shares
        self.st = st                    # StepSeries, 1 while under special treatment
        self.industry = industry        # (source, version) -> (StepSeries of codes, names, codes)
        self.style = style              # StepSeries with one value column per style factor
        self.index_members = index_members  # code -> (days int array, [col arrays])
        self.fundamentals = fundamentals    # object with .get(name) -> StepSeries or None, .names
        self.dense_fields = dict(dense_fields or {})
        self.field_end = {}
        for name, end in (field_end or {}).items():
            self.field_end[name] = self._day_floor(to_timestamp(end))
        self._ref_factor = self._factor_block(np.arange(len(self.codes)), self.n_days - 1,
                                              self.n_days - 1)[0]
        guard(self, threading.RLock)
        self._stores = {}
        self._answers = AnswerCache()
        self._requests = _Recent(_RECENT_REQUESTS)     # code lists' lookups
        self._levels = _Recent(2 * _RECENT_REQUESTS)   # axes and columns of recent answers

    # ------------------------------------------------------------------ days
    def _life_bound(self, texts, missing):
        # both markers ("never listed", "not delisted") lie beyond every day
        big = np.iinfo(np.int32).max
        return np.array([big if t in missing else self._day_ceil(to_timestamp(t))
                         for t in texts], dtype=np.int64)

    def _pos_ceil(self, ts):
        return int(np.searchsorted(self._cal, ts.value, side="left"))

    def _pos_floor(self, ts):
        return int(np.searchsorted(self._cal, ts.value, side="right")) - 1

    def _day_ceil(self, ts):
        """First data day on or after `ts` (may lie outside the data days)."""
        if ts.value > self._cal[-1]:
            return np.iinfo(np.int32).max
        return self._pos_ceil(ts) - self.data_start_pos

    def _day_floor(self, ts):
        return self._pos_floor(ts) - self.data_start_pos

    def day_range(self, start_date, end_date):
        """Data days a..b covered by the closed date range (a > b when none)."""
        start, end = self._default_dates(start_date, end_date)
        a = max(self._day_ceil(start), 0)
        b = min(self._day_floor(end), self.n_days - 1)
        return a, b

    def _default_dates(self, start_date, end_date):
        if end_date is None and start_date is None:
            end = start = self.data_dates[-1]
        elif end_date is None:
            start = to_timestamp(start_date, "start_date")
            end = max(start, self.data_dates[-1])
        elif start_date is None:
            end = to_timestamp(end_date, "end_date")
            start = end
        else:
            start = to_timestamp(start_date, "start_date")
            end = to_timestamp(end_date, "end_date")
        return start, end

    def date_of_day(self, day):
        pos = min(max(self.data_start_pos + int(day), 0), len(self.calendar) - 1)
        return self.calendar[pos]

    # -------------------------------------------------------------- calendar
    def trading_dates(self, start_date, end_date):
        start = to_timestamp(start_date, "start_date")
        end = to_timestamp(end_date, "end_date")
        lo = np.searchsorted(self._cal, start.value, side="left")
        hi = np.searchsorted(self._cal, end.value, side="right")
        return list(self.calendar[lo:hi])

    def _offset_pos(self, date, n):
        ts = to_timestamp(date)
        if n > 0:
            pos = self._pos_floor(ts) + n
        elif n < 0:
            pos = self._pos_ceil(ts) + n
        else:
            pos = self._pos_ceil(ts)
        if pos >= len(self.calendar):
            raise ValueError("ostrel: trading calendar ends on {}; no trading date {} day(s) "
                             "from {}".format(self.calendar[-1].date(), n, ts.date()))
        # before the first date of the calendar, the first date answers
        return self.calendar[max(pos, 0)]

    def previous_trading_date(self, date, n=1):
        if n < 1:
            raise ValueError("ostrel: n must be >= 1, got {}".format(n))
        return self._offset_pos(date, -int(n))

    def next_trading_date(self, date, n=1):
        if n < 1:
            raise ValueError("ostrel: n must be >= 1, got {}".format(n))
        return self._offset_pos(date, int(n))

    def trading_date_offset(self, date, n):
        return self._offset_pos(date, int(n))

    def latest_trading_date(self):
        return self.calendar[self._pos_floor(self.today)]

    # ----------------------------------------------------------- instruments
    def all_instruments(self, type=None, date=None):
        inst = self.instruments
        mask = np.ones(len(inst), dtype=bool)
        if type is not None:
            mask &= inst["type"].isin(_as_list(type)).to_numpy()
        if date is not None:
            day = self._day_floor(to_timestamp(date))
            mask &= (self.life_from <= day) & (day < self.life_to)
        return inst.loc[mask, list(_INSTRUMENT_COLUMNS)].reset_index(drop=True)

    def instrument(self, code):
        col = self.col_of.get(code)
        if col is None:
            return None
        row = self.instruments.iloc[col]
        return Instrument(**{k: (row[k].item() if hasattr(row[k], "item") else row[k])
                             for k in _INSTRUMENT_COLUMNS})

    def instruments_of(self, order_book_ids):
        if isinstance(order_book_ids, str):
            return self.instrument(order_book_ids)
        out = []
        for code in order_book_ids:
            rec = self.instrument(code)
            if rec is not None:
                out.append(rec)
        return out

    # ----------------------------------------------------------------- codes
    def _code_lookup(self):
        """Hash index of the codes and each column's rank in code order (built once)."""
        lookup = self.__dict__.get("_lookup")
        if lookup is None:
            order = np.argsort(self.codes.astype(str), kind="stable")
            rank = np.empty(len(order), dtype=np.int64)
            rank[order] = np.arange(len(order))
            lookup = self._lookup = (pd.Index(self.codes, dtype=object), rank)
        return lookup

    def _request(self, order_book_ids):
        """What a code list resolves to, as a dict of lookups derived from it ("at":
        per request position, its column, -1 for an unknown code). The few most
        recent lists are kept: one pool is asked about in several queries, and a
        long run asks about a new pool every day, which must not pile up."""
        codes = _as_list(order_book_ids)
        try:
            key = _CodeList(codes)
        except TypeError:       # an unhashable code: looked up as the index does
            index, _ = self._code_lookup()
            at = index.get_indexer(pd.Index(codes, dtype=object)).astype(np.int64)
            at.flags.writeable = False
            return {"at": at}

        def resolve():
            at = np.fromiter(map(self.col_of.get, codes, repeat(-1)), np.int64, len(codes))
            at.flags.writeable = False
            return {"at": at}
        return self._requests.get(key, resolve)

    def _all_labels(self):
        labels = self.__dict__.get("_labels")
        if labels is None:
            labels = self._labels = pd.Index(self.codes.astype(str), name="order_book_id")
        return labels

    def _code_labels(self, cols):
        """The codes of `cols` as the "order_book_id" index of an answer: a shallow
        copy of a recently built one (the caller may rename its own)."""
        return self._recent_take("labels", self._all_labels(), cols).copy()

    def _columns(self, order_book_ids, stocks_only=False):
        """Known columns of the request (stocks only if asked), each once, in code order."""
        rec = self._request(order_book_ids)
        name = "stock columns" if stocks_only else "columns"
        cols = rec.get(name)
        if cols is None:
            at = rec["at"]
            at = at[at >= 0]
            if stocks_only:
                at = at[self.is_stock[at]]
            cols = at[np.argsort(self._code_lookup()[1][at], kind="stable")]
            if len(cols) > 1:
                cols = cols[np.concatenate(([True], cols[1:] != cols[:-1]))]
            cols.flags.writeable = False
            rec[name] = cols
        return cols

    def _sequence(self, order_book_ids):
        """The request's known columns, each once, in order of first appearance."""
        rec = self._request(order_book_ids)
        seq = rec.get("sequence")
        if seq is None:
            seq = rec["at"]
            seq = seq[seq >= 0]
            if len(seq) > 1 and np.bincount(seq).max() > 1:
                _, first = np.unique(seq, return_index=True)
                seq = seq[np.sort(first)]
            seq.flags.writeable = False
            rec["sequence"] = seq
        return seq

    def _ordered(self, order_book_ids, cols):
        """`cols` (columns of the request) rearranged into the request's order."""
        seq = self._sequence(order_book_ids)
        keep = np.zeros(len(self.codes), dtype=bool)
        keep[cols] = True
        return seq[keep[seq]]

    def _life_mask(self, cols, a, b):
        days = np.arange(a, b + 1)[:, None]
        return (self.life_from[cols][None, :] <= days) & (days < self.life_to[cols][None, :])

    # ---------------------------------------------------------------- prices
    def _factor_block(self, cols, a, b):
        if self.ex_factor is None:
            return np.ones((b - a + 1, len(cols)))
        f = self.ex_factor.expand(cols, a, b)
        f[np.isnan(f)] = 1.0
        return f

    # ---------------------------------------------------------- column store
    def _stock_major(self, key, build):
        """A read-only (n_cols, n_days) array built on first use: one contiguous
        row per instrument, so a stock's days are read in one sweep."""
        arr = self._stores.get(key)
        if arr is None:
            with self._lock:
                arr = self._stores.get(key)
                if arr is None:
                    arr = np.ascontiguousarray(build())
                    arr.setflags(write=False)
                    self._stores[key] = arr
        return arr

    # ------------------------------------------------------- one-day tables
    def _day_table(self, key, dtype, fill, chunk):
        """A read-only (n_days, n_cols) table of per-day values built on first use,
        so a one-day question is a row lookup. `fill(cols, out)` writes the days
        of a slice of columns; columns are built in slices to bound temporaries."""
        table = self._stores.get(key)
        if table is None:
            with self._lock:
                table = self._stores.get(key)
                if table is None:
                    n = len(self.codes)
                    table = np.empty((self.n_days, n), dtype=dtype)
                    for lo in range(0, n, chunk):
                        cols = np.arange(lo, min(n, lo + chunk))
                        fill(cols, table[:, lo:lo + len(cols)])
                    table.setflags(write=False)
                    self._stores[key] = table
        return table

    def _status_table(self, which):
        """Per day and column: under special treatment ("st") or suspended, while listed."""
        def fill(cols, out):
            life = self._life_mask(cols, 0, self.n_days - 1)
            if which == "st":
                out[:] = (self.st.expand(cols, 0, self.n_days - 1) == 1) & life \
                    if self.st is not None else False
            else:
                out[:] = life & ~self.traded[:, cols]
        return self._day_table(("status", which), np.bool_, fill, 512)

    def _event_table(self, key, series):
        """Per day and column: the event of `series` in force while listed, -1 where none."""
        def fill(cols, out):
            idx = series.event_index(cols, 0, self.n_days - 1)
            idx[~self._life_mask(cols, 0, self.n_days - 1)] = -1
            out[:] = idx
        dtype = np.int32 if len(series.values) < np.iinfo(np.int32).max else np.int64
        return self._day_table(key, dtype, fill, 512)

    def _one_day_cols(self, order_book_ids, row):
        """Known stock columns of the request whose `row` entry is set, in order of
        first appearance, each once (_ordered of _columns in one step)."""
        seq = self._sequence(order_book_ids)
        return seq[self.is_stock[seq] & row[seq]]

    def _raw_store(self, field):
        arr = self._stock_major(("raw", field), lambda: self.prices[field].T)
        if not np.may_share_memory(self.prices[field], arr):
            # the dates-by-stocks array becomes a view of the stock-major one: one copy held
            with self._lock:
                self.prices[field] = arr.T
        return arr

    def _price_source(self, field, adjust_type):
        """Stock-major values of a price field as `get_price` answers them: the
        unadjusted store, or (unadjusted store, adjustment factors, op) for an
        adjusted field, whose values are op(unadjusted, factor) cell by cell. The
        adjusted values are computed on the cells asked for (each the same product
        or quotient a whole adjusted array would hold), so the market keeps no
        adjusted copy of every price field next to the unadjusted one."""
        raw = self._raw_store(field)
        if adjust_type == "none" or not (field in _PRICE_COLUMNS or (
                field == "volume" and adjust_type.endswith("_volume"))):
            return raw
        kind = "pre" if adjust_type.startswith("pre") else "post"
        op = np.multiply if field in _PRICE_COLUMNS else np.divide
        return raw, self._adjust_store(kind), op

    @staticmethod
    def _source_take(source, rows, cols):
        """source[rows, cols] (numpy indexing) of a `_price_source` answer."""
        if isinstance(source, tuple):
            values, factors, op = source
            return op(values[rows, cols], factors[rows, cols])
        return source[rows, cols]

    def _adjust_store(self, kind):
        def build():
            # built a slice of columns at a time: the whole market's expansion in
            # one piece would hold several day-major temporaries of its size
            n = len(self.codes)
            out = np.empty((n, self.n_days), dtype=np.float64)
            for lo in range(0, n, 512):
                cols = np.arange(lo, min(n, lo + 512))
                f = self._factor_block(cols, 0, self.n_days - 1)
                if kind == "pre":
                    f = f / self._ref_factor[None, cols]
                out[lo:lo + len(cols)] = f.T
            return out
        return self._stock_major(("factor", kind), build)

    def _traded_store(self):
        arr = self._stock_major(("traded",), lambda: self.traded.T)
        if not np.may_share_memory(self.traded, arr):
            # as for prices: the days-by-columns flags become a view of this one
            with self._lock:
                self.traded = arr.T
        return arr

    @staticmethod
    def _rows(store, cols, a, b):
        """store[cols, a..b], a view when `cols` is a run of consecutive columns."""
        # every step must be 1: the first and last alone pass a shuffled run too
        # (codes in text order mixing stocks and indexes)
        if len(cols) and cols[-1] - cols[0] == len(cols) - 1 and (np.diff(cols) == 1).all():
            return store[cols[0]:cols[-1] + 1, a:b + 1]
        return store[cols, a:b + 1]

    def _price_layout(self, cols, a, b):
        """Index of the long table of traded cells (code-major) and where each row's
        value sits in a stock-major store; None when nothing traded."""
        key = ("layout", cols.tobytes(), a, b)
        hit = self._answers.get(key)
        if hit is not None:
            return hit
        present = self._rows(self._traded_store(), cols, a, b)
        counts = present.sum(axis=1)
        if not counts.any():
            return self._answers.put(key, (None,))
        nd = b - a + 1
        # positions in the level codes' own small integer types, no int64 temporaries
        ci = np.repeat(self._level_codes(np.arange(len(cols)), len(cols)), counts)
        di = np.broadcast_to(self._level_codes(np.arange(nd), nd), present.shape)[present]
        has_day = present.any(axis=0)
        index = self._long_index(ci, di, counts > 0, has_day, cols, self.data_dates[a:b + 1])
        # the rows' store positions come from the index's own codes when gathered
        src = _Positions(cols[counts > 0] * self.n_days + a, index.codes[0],
                         np.flatnonzero(has_day), index.codes[1])
        return self._answers.put(key, (index, src))

    def get_price(self, order_book_ids, start_date=None, end_date=None, frequency="1d",
                  fields=None, adjust_type="pre", skip_suspended=False, expect_df=False):
        if frequency not in ("1d", "1D", "d", "D"):
            raise ValueError("ostrel: frequency {!r} is not available: the store holds daily "
                             "bars only (frequency='1d')".format(frequency))
        if adjust_type not in ADJUST_TYPES:
            raise ValueError("ostrel: adjust_type must be one of {}, got {!r}".format(
                ADJUST_TYPES, adjust_type))
        single_field = isinstance(fields, str)
        fields = list(PRICE_FIELDS) if fields is None else _as_list(fields)
        for f in fields:
            if f not in PRICE_FIELDS:
                raise ValueError("ostrel: unknown price field {!r}; price fields are {}".format(
                    f, PRICE_FIELDS))
        single_code = isinstance(order_book_ids, str)
        cols = self._columns(order_book_ids)
        a, b = self.day_range(start_date, end_date)
        if len(cols) == 0 or a > b:
            return None
        if expect_df or (not single_code and not single_field):
            layout = self._price_layout(cols, a, b)
            if layout[0] is None:
                return None
            index, src = layout
            block = np.empty((len(fields), len(src)), dtype=np.float64)
            _gather(block, [self._flat_source(f, adjust_type) for f in fields], src)
            return pd.DataFrame(block.T, index=index.copy(), columns=fields, copy=False)
        if a == b and _ONE_DAY_ROAD and not single_code:
            # one day of one field: the request's codes traded that day, in its order
            seq = self._sequence(order_book_ids)
            seq = seq[self.traded[a][seq]]
            if not len(seq):
                return None
            return pd.DataFrame(self._source_take(self._price_source(fields[0], adjust_type), seq, a)[None, :],
                                index=pd.DatetimeIndex(self.data_dates[a:a + 1], name="date"),
                                columns=self._code_labels(seq))
        sub = self._rows(self._traded_store(), cols, a, b).T
        if not sub.any():
            return None
        dates = self.data_dates[a:b + 1]

        def column(f):
            source = self._price_source(f, adjust_type)
            return lambda di, ci: self._source_take(source, cols[ci], a + di)

        if single_code:
            di = np.flatnonzero(sub[:, 0])
            ci = np.zeros(len(di), dtype=np.int64)
            frame = pd.DataFrame({f: column(f)(di, ci) for f in fields},
                                 index=pd.DatetimeIndex(dates[di], name="date"))
            return frame[fields[0]] if single_field else frame
        day_any = sub.any(axis=1)
        col_any = sub.any(axis=0)
        ordered = self._ordered(order_book_ids, cols[col_any])
        pos = np.empty(len(self.codes), dtype=np.int64)
        pos[cols] = np.arange(len(cols))
        take = pos[ordered]
        rows = np.flatnonzero(day_any)
        values = column(fields[0])(rows[:, None], take[None, :])
        values[~sub[np.ix_(rows, take)]] = np.nan
        return pd.DataFrame(values, index=pd.DatetimeIndex(dates[rows], name="date"),
                            columns=self._code_labels(ordered))

    def _flat_source(self, field, adjust_type):
        """`_price_source` with each store flattened, as `_gather` reads it."""
        source = self._price_source(field, adjust_type)
        if isinstance(source, tuple):
            return source[0].ravel(), source[1].ravel(), source[2]
        return source.ravel()

    def _turnover_store(self, field):
        """Stock-major turnover rates (%) of `field`: the day's volume over the shares
        outstanding, summed over the window's trading days (suspended days add 0)."""
        span = TURNOVER_FIELDS[field]

        def build():
            daily = self._stock_major(("turnover", "today"), self._daily_turnover)
            if span == 1:
                return daily
            acc = np.cumsum(daily, axis=1)
            out = acc.copy()
            out[:, span:] -= acc[:, :-span]
            return out
        return self._stock_major(("turnover", field), build)

    def _daily_turnover(self):
        allc = np.arange(len(self.codes))
        shares = self.capital.expand(allc, 0, self.n_days - 1) if self.capital is not None else \
            np.full((self.n_days, len(allc)), np.nan)
        with np.errstate(divide="ignore", invalid="ignore"):
            rate = self.prices["volume"] / shares * 100.0
        rate[~self.traded | ~np.isfinite(rate)] = 0.0
        return rate.T

    def get_turnover_rate(self, order_book_ids, start_date=None, end_date=None, fields=None,
                          expect_df=False):
        single_field = isinstance(fields, str)
        fields = list(TURNOVER_FIELDS) if fields is None else _as_list(fields)
        for f in fields:
            if f not in TURNOVER_FIELDS:
                raise ValueError("ostrel: unknown turnover field {!r}; turnover fields are {}"
                                 .format(f, tuple(TURNOVER_FIELDS)))
        single_code = isinstance(order_book_ids, str)
        cols = self._columns(order_book_ids, stocks_only=True)
        a, b = self.day_range(start_date, end_date)
        if len(cols) == 0 or a > b:
            return None
        layout = self._price_layout(cols, a, b)
        if layout[0] is None:
            return None
        index, src = layout
        block = np.empty((len(fields), len(src)), dtype=np.float64)
        _gather(block, [self._turnover_store(f).ravel() for f in fields], src)
        frame = pd.DataFrame(block.T, index=index.copy(), columns=fields, copy=False)
        if expect_df or not single_code:
            return frame
        frame = frame.droplevel(0)
        return frame[fields[0]] if single_field else frame

    @staticmethod
    def _level_codes(codes, n):
        # the smallest integer type pandas keeps level codes in: no conversion later
        for t in (np.int8, np.int16, np.int32):
            if n < np.iinfo(t).max:
                return codes.astype(t, copy=False)
        return codes

    def _long_index(self, ci, di, col_any, day_any, cols, dates):
        """(order_book_id, date) index of long-table rows at (col, day) positions."""
        if not col_any.all():
            ci = (np.cumsum(col_any) - 1)[ci]
            cols = cols[col_any]
        if not day_any.all():
            di = (np.cumsum(day_any) - 1)[di]
            dates = dates[day_any]
        return pd.MultiIndex(
            levels=[self._code_level(cols), dates if isinstance(dates, pd.DatetimeIndex) else
                    pd.DatetimeIndex(dates)],
            codes=[self._level_codes(ci, len(cols)), self._level_codes(di, len(dates))],
            names=["order_book_id", "date"], verify_integrity=False)

    def _code_level(self, cols):
        """The codes of `cols` as a long answer's level (levels are immutable)."""
        labels = self.__dict__.get("_level_labels")
        if labels is None:
            labels = self._level_labels = self._all_labels().rename(None)
        return self._recent_take("level", labels, cols)

    def _recent_take(self, kind, labels, cols):
        """labels.take(cols), the last few kept: the same pools are asked about day
        after day, and taking thousands of codes costs more than finding them."""
        cols = np.asarray(cols, dtype=np.int64)
        return self._levels.get((kind, cols.tobytes()), lambda: labels.take(cols))

    def _long_table(self, present, cols, dates, columns):
        """Long table of the cells where `present` (days x cols), code-major.

        `columns` maps each column name to a function of the (day, col)
        positions of those cells returning their values.
        """
        if len(present) == 1:   # one day: the cells of its row
            ci = np.flatnonzero(present[0])
            di = np.zeros(len(ci), dtype=np.intp)
        else:
            ci, di = np.nonzero(present.T)
        index = self._long_index(ci, di, present.any(axis=0), present.any(axis=1), cols, dates)
        names = list(columns)
        block = np.empty((len(names), len(ci)), dtype=np.float64)
        for j, name in enumerate(names):
            block[j] = columns[name](di, ci)
        return pd.DataFrame(block.T, index=index, columns=self._column_index(names), copy=False)

    def _column_index(self, names):
        """The column axis of a table of `names`: a shallow copy of one built per name
        list (inferring the labels' type costs more; a copy keeps a caller's
        renaming to its own table)."""
        key = ("columns", tuple(names))
        index = self._stores.get(key)
        if index is None:
            index = self._stores[key] = pd.Index(names)
        return index.copy()

    def _long_from_blocks(self, blocks, present, cols, dates):
        m = len(cols)
        if present.all():       # every cell: the code-major order is the transpose
            return self._long_table(present, cols, dates, {
                name: (lambda blk: lambda di, ci: blk.T.ravel())(blk)
                for name, blk in blocks.items()})
        return self._long_table(present, cols, dates, {
            name: (lambda blk: lambda di, ci: np.take(blk.ravel(), di * m + ci))(
                np.ascontiguousarray(blk)) for name, blk in blocks.items()})

    # ---------------------------------------------------------------- fields
    def has_field(self, name):
        return (name in self.dense_fields or name in ("capital", "market_cap",
                "a_share_market_val", "num_trades") or self.fundamentals.has(name)
                or (name in _DERIVED and self.fundamentals.has(_DERIVED[name])))

    def field_names(self):
        names = [n for n in FUNDAMENTAL_FIELDS if self.has_field(n)]
        return names + sorted(n for n in self.dense_fields if n not in _FUNDAMENTAL_SET)

    def _market_cap_block(self, cols, a, b):
        idx = self.last_trade[a:b + 1][:, cols].astype(np.int64)
        close = self.prices["close"]
        vals = close[np.maximum(idx, 0), cols[None, :]]
        vals[idx < 0] = np.nan
        if self.capital is None:
            cap = np.nan
        elif a == b and _ONE_DAY_ROAD:     # one day: a row of the per-day event table
            ev = self._event_table(("capital",), self.capital)[a, cols]
            cap = np.where(ev >= 0, self.capital.values[np.maximum(ev, 0)], np.nan)[None, :]
        else:
            cap = self.capital.expand(cols, a, b)
        return vals * cap

    def field_block(self, name, cols, a, b):
        """(days a..b, cols) values of a named field, NaN outside each stock's listing."""
        if name in self.dense_fields:
            return self.dense_fields[name][a:b + 1][:, cols].astype(np.float64)
        series = self.fundamentals.get(name)
        if series is not None:
            vals = series.expand(cols, a, b)
        elif name == "capital":
            vals = self.capital.expand(cols, a, b) if self.capital is not None else \
                np.full((b - a + 1, len(cols)), np.nan)
        elif name in ("market_cap", "a_share_market_val"):
            vals = self._market_cap_block(cols, a, b)
        elif name == "num_trades":
            return self.prices["num_trades"][a:b + 1][:, cols].copy()
        elif name in _DERIVED and self.fundamentals.get(_DERIVED[name]) is not None:
            base = self.fundamentals.get(_DERIVED[name]).expand(cols, a, b)
            with np.errstate(divide="ignore", invalid="ignore"):
                vals = self._market_cap_block(cols, a, b) / base
            vals[~np.isfinite(vals)] = np.nan
        else:
            raise ValueError("ostrel: unknown field {!r}; see ostrel.get_all_factor_names()"
                             .format(name))
        vals[~self._life_mask(cols, a, b)] = np.nan
        return vals

    def get_factor(self, order_book_ids, factor, start_date=None, end_date=None,
                   universe=None, expect_df=False):
        # Answers are memoised per request (the market never changes) and handed
        # out as copies; a one-day answer costs less to build than to memoise.
        try:
            a, b = self.day_range(start_date, end_date)
        except (TypeError, ValueError):
            a, b = None, None
        if a is not None and a == b and _ONE_DAY_ROAD:
            return self._get_factor(order_book_ids, factor, start_date, end_date, universe,
                                    expect_df, days=(a, b))
        try:
            key = ("factor", order_book_ids if isinstance(order_book_ids, str) else
                   tuple(_as_list(order_book_ids)), factor if isinstance(factor, str) else
                   tuple(_as_list(factor)), self.day_range(start_date, end_date), universe,
                   bool(expect_df))
            hash(key)
        except (TypeError, ValueError):
            key = None
        hit = self._answers.get(key) if key is not None else None
        if hit is None:
            hit = self._get_factor(order_book_ids, factor, start_date, end_date, universe,
                                   expect_df)
            if key is None or hit is None:
                return hit
            self._answers.put(key, hit)
        return hit.copy()

    def _get_factor(self, order_book_ids, factor, start_date=None, end_date=None,
                    universe=None, expect_df=False, days=None):
        single_field = isinstance(factor, str)
        names = _as_list(factor)
        for name in names:
            if not isinstance(name, str) or not self.has_field(name):
                raise ValueError("ostrel: unknown field {!r}; see ostrel.get_all_factor_names()"
                                 .format(name))
        single_code = isinstance(order_book_ids, str)
        cols = self._columns(order_book_ids, stocks_only=True)
        a, b = self.day_range(start_date, end_date) if days is None else days
        ends = {n: min(b, self.field_end.get(n, self.n_days - 1)) for n in names}
        b = max(ends.values()) if ends else b
        if len(cols) == 0 or a > b or not names:
            return None
        blocks = {}
        for n in names:
            blk = np.full((b - a + 1, len(cols)), np.nan)
            if ends[n] >= a:
                blk[:ends[n] - a + 1] = self.field_block(n, cols, a, ends[n])
            blocks[n] = blk
        if universe is not None and universe != "all":
            member = self.membership_block(universe, cols, a, b)
            for blk in blocks.values():
                blk[~member] = np.nan
        dates = self.data_dates[a:b + 1]
        if expect_df or (not single_code and not single_field):
            present = np.ones((b - a + 1, len(cols)), dtype=bool)
            return self._long_from_blocks(blocks, present, cols, dates)
        didx = pd.DatetimeIndex(dates, name="date")
        if single_code:
            frame = pd.DataFrame({n: blocks[n][:, 0] for n in names}, index=didx)
            return frame[names[0]] if single_field else frame
        ordered = self._ordered(order_book_ids, cols)
        pos = np.empty(len(self.codes), dtype=np.int64)
        pos[cols] = np.arange(len(cols))
        return pd.DataFrame(blocks[names[0]][:, pos[ordered]], index=didx,
                            columns=self._code_labels(ordered))

    # ----------------------------------------------------------------- index
    def _members_at(self, code, day):
        days, members = self.index_members[code]
        k = int(np.searchsorted(days, day, side="right")) - 1
        if k < 0 or day < 0 or day >= self.n_days:
            return None
        return members[k]

    def index_components(self, order_book_id, date=None, start_date=None, end_date=None):
        if order_book_id not in self.index_members:
            return None
        if start_date is None and end_date is None:
            day = self.n_days - 1 if date is None else self._day_floor(to_timestamp(date))
            cols = self._members_at(order_book_id, day)
            if cols is None or len(cols) == 0:
                return None
            return self.codes[cols].astype(str).tolist()
        a, b = self.day_range(start_date, end_date)
        out = {}
        days, members = self.index_members[order_book_id]
        cache = {}
        for d in range(a, b + 1):
            k = int(np.searchsorted(days, d, side="right")) - 1
            if k < 0 or len(members[k]) == 0:
                continue
            if k not in cache:
                cache[k] = self.codes[members[k]].astype(str).tolist()
            out[self.data_dates[d]] = list(cache[k])
        return out

    def membership_block(self, code, cols, a, b):
        if code not in self.index_members:
            raise ValueError("ostrel: unknown universe {!r}: expected None, 'all' or an index "
                             "code such as '000300.XSHG'".format(code))
        out = np.zeros((b - a + 1, len(cols)), dtype=bool)
        days, members = self.index_members[code]
        for k in range(len(days)):
            lo = max(days[k], a)
            hi = min(days[k + 1] - 1 if k + 1 < len(days) else b, b)
            if lo > hi:
                continue
            out[lo - a:hi - a + 1] = np.isin(cols, members[k])[None, :]
        return out

    def index_snapshots(self, code, start_date, end_date):
        if code not in self.index_members:
            return []
        a, b = self.day_range(start_date, end_date)
        days, members = self.index_members[code]
        return [{"trade_date": self.data_dates[d],
                 "component_ids": self.codes[members[k]].astype(str).tolist()}
                for k, d in enumerate(days) if a <= d <= b]

    # -------------------------------------------------------------- industry
    def _industry_key(self, source, day):
        if source not in INDUSTRY_SOURCES:
            raise ValueError("ostrel: source must be one of {}, got {!r}".format(
                INDUSTRY_SOURCES, source))
        if source != "sws":
            return (source, 0)
        ts = self.date_of_day(day)
        for bound, version in SWS_VERSION_BOUNDS:
            if ts <= pd.Timestamp(bound):
                return ("sws", version)
        return ("sws", 3)

    def instrument_industry(self, order_book_ids, source="citics_2019", date=None):
        if date is None:
            day = self.n_days - 1
        else:
            day = min(self._day_floor(to_timestamp(date)), self.n_days - 1)
        key = self._industry_key(source, day)
        if _ONE_DAY_ROAD and key in self.industry and 0 <= day < self.n_days:
            return self._one_day_industry(order_book_ids, key, day)
        cols = self._columns(order_book_ids, stocks_only=True)
        if key not in self.industry or len(cols) == 0:
            return None
        series, names, icodes = self.industry[key]
        vals = series.expand(cols, day, day)[0]
        alive = (self.life_from[cols] <= day) & (day < self.life_to[cols])
        ok = alive & ~np.isnan(vals) & (vals >= 0)
        if not ok.any():
            return None
        # classes looked up by column, in the request's order
        cls = np.full(len(self.codes), -1, dtype=np.int64)
        cls[cols[ok]] = vals[ok].astype(np.int64)
        ordered = self._ordered(order_book_ids, cols[ok])
        ids = cls[ordered]
        return pd.DataFrame({"first_industry_code": np.asarray(icodes, dtype=object)[ids].tolist(),
                             "first_industry_name": np.asarray(names, dtype=object)[ids].tolist()},
                            index=self._code_labels(ordered))

    def _industry_table(self, key):
        """Per day and column: the class of `key` in force while listed, -1 where none."""
        series = self.industry[key][0]

        def fill(cols, out):
            vals = series.expand(cols, 0, self.n_days - 1)
            ok = self._life_mask(cols, 0, self.n_days - 1) & ~np.isnan(vals) & (vals >= 0)
            out[:] = np.where(ok, vals, -1)
        dtype = np.int16 if len(self.industry[key][1]) < np.iinfo(np.int16).max else np.int64
        return self._day_table(("industry",) + key, dtype, fill, 512)

    def _industry_labels(self, key):
        """The class codes and names of `key` as indexes, when both read as text
        (a table built from them infers the same text columns); else None."""
        labels = self._stores.get(("industry labels",) + key)
        if labels is None:
            _, names, icodes = self.industry[key]
            labels = tuple(pd.Index(np.asarray(v, dtype=object).tolist(), dtype=None)
                           for v in (icodes, names))
            if not all(isinstance(x.dtype, pd.StringDtype) for x in labels):
                labels = (None,)
            self._stores[("industry labels",) + key] = labels
        return labels if labels[0] is not None else None

    def _one_day_industry(self, order_book_ids, key, day):
        row = self._industry_table(key)[day]
        ordered = self._one_day_cols(order_book_ids, row >= 0)
        if not len(ordered):
            return None
        ids = row[ordered].astype(np.int64)
        labels = self._industry_labels(key)
        if labels is None:
            _, names, icodes = self.industry[key]
            columns = [np.asarray(v, dtype=object)[ids].tolist() for v in (icodes, names)]
        else:
            # the text columns of a pool's classes (arrow arrays are immutable, and the
            # table below holds its own copies of the array objects)
            columns = self._levels.get(("industry",) + key + (ids.tobytes(),),
                                   lambda: [x.take(ids).array for x in labels])
        frame = pd.DataFrame({"first_industry_code": columns[0], "first_industry_name": columns[1]},
                             index=self._code_labels(ordered))
        frame.columns = self._column_index(["first_industry_code", "first_industry_name"])
        return frame

    def industry_records(self, source, version=0):
        if (source, version) not in self.industry:
            return []
        series, names, _ = self.industry[(source, version)]
        col, day, vals = series.events_frame_parts()
        out = []
        for c, d, v in zip(col, day, vals):
            name = names[int(v)] if v == v and v >= 0 else None
            out.append((name, str(self.codes[c]), self.date_of_day(d)))
        return out

    # ----------------------------------------------------------------- style
    def style_exposure(self, order_book_ids, start_date, end_date, factors=None):
        if factors is None:
            names = list(STYLE_FACTORS)
        else:
            names = _as_list(factors)
            for n in names:
                if n not in STYLE_FACTORS:
                    raise ValueError("ostrel: unknown style factor {!r}; styles are {}".format(
                        n, STYLE_FACTORS))
        cols = self._columns(order_book_ids, stocks_only=True)
        a, b = self.day_range(start_date, end_date)
        if len(cols) == 0 or a > b or self.style is None:
            return None
        if a == b and _ONE_DAY_ROAD:
            idx = self._event_table(("style",), self.style)[a:a + 1, cols]
        else:
            idx = self.style.event_index(cols, a, b)
            idx[~self._life_mask(cols, a, b)] = -1
        present = idx >= 0
        if not present.any():
            return None
        m = len(cols)
        ks = [STYLE_FACTORS.index(n) for n in names]
        rows = []

        def gathered(di, ci):
            # the cells' rows of the event table only (no copy of a whole column)
            block = self.style.values[np.take(idx.ravel(), di * m + ci)]
            block = np.ascontiguousarray((block if ks == list(range(block.shape[1])) else block[:, ks]).T)
            block.flags.writeable = False
            return block

        def column(j):
            def gather(di, ci):
                if not rows:            # the same cells for every style: look up once
                    if a == b:          # exposures change rarely: a pool's day often repeats
                        rows.append(self._levels.get(("style", idx.tobytes(), tuple(ks)),
                                                 lambda: gathered(di, ci)))
                    else:
                        rows.append(gathered(di, ci))
                return rows[0][j]
            return gather
        return self._long_table(present, cols, self.data_dates[a:b + 1],
                                {n: column(j) for j, n in enumerate(names)})

    # ---------------------------------------------------------------- status
    def _status_days(self, order_book_ids, start, end, which):
        codes = _as_list(order_book_ids)
        a, b = self.day_range(start, end)
        out = self._no_days(codes)
        if a == b and _ONE_DAY_ROAD:
            # one day: the flagged columns are a row of the market's status table
            row = self._status_table(which)[a]
            hit = self._one_day_cols(codes, row)
            if len(hit):
                ts = self.data_dates[a]
                day = ts.year * 10000 + ts.month * 100 + ts.day
                for k in self.codes[hit].astype(str).tolist():
                    out[k] = (day,)
            return out
        cols = self._columns(codes, stocks_only=True)
        if len(cols) == 0 or a > b:
            return out
        if which == "st":
            flag = self.st.expand(cols, a, b) == 1 if self.st is not None else \
                np.zeros((b - a + 1, len(cols)), dtype=bool)
            flag &= self._life_mask(cols, a, b)
        else:
            flag = self._life_mask(cols, a, b) & ~self.traded[a:b + 1][:, cols]
        # every asked code already holds no day: fill the flagged ones only
        hit = np.flatnonzero(flag.any(axis=0))
        if len(hit):
            keys = self.codes[cols[hit]].astype(str).tolist()
            if a == b:
                ts = self.data_dates[a]
                day = ts.year * 10000 + ts.month * 100 + ts.day
                for k in keys:
                    out[k] = (day,)
            else:
                ints = self.data_dates[a:b + 1].strftime("%Y%m%d").astype(int).to_numpy()
                for k, j in zip(keys, hit):
                    out[k] = tuple(ints[flag[:, j]].tolist())
        return out

    def _no_days(self, codes):
        """{code: ()} for every code asked, as a new dict. The days are tuples: a
        status answer for thousands of codes then shares one empty value instead
        of allocating a list per code, and the template of a recent code list is
        copied instead of rebuilt."""
        rec = self._request(codes)
        template = rec.get("no days")
        if template is None:
            template = rec["no days"] = dict.fromkeys(codes, ())
        return template.copy()

    def st_days(self, order_book_ids, start, end):
        return self._status_days(order_book_ids, start, end, "st")

    def suspended_days(self, order_book_ids, start, end):
        return self._status_days(order_book_ids, start, end, "suspended")
