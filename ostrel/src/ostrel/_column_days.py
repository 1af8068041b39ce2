"""Reading a store table's columns: dates into days, codes into positions, numbers and
text, with errors naming the table, column and row."""
import datetime as _dt
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from .dates import EXCHANGE_ZONE, OUT_OF_RANGE, UNREADABLE, ascii_digits, exchange_date, read_day, read_day_fields

REQUIRED = {
    "instruments": ("order_book_id", "symbol", "type", "listed_date", "de_listed_date"),
    "prices": ("order_book_id", "date", "open", "high", "low", "close", "volume",
               "total_turnover"),
    "calendar": ("date",),
    "meta": ("key", "value"),
    "ex_factors": ("order_book_id", "ex_date", "ex_cum_factor"),
    "capital": ("order_book_id", "date", "capital"),
    "st": ("order_book_id", "start_date", "end_date"),
    "index_components": ("index", "date", "order_book_id"),
    "industry": ("source", "version", "order_book_id", "start_date", "first_industry_code",
                 "first_industry_name"),
    "style_exposure": ("order_book_id", "date"),
    "fundamentals": ("order_book_id", "date"),
    "daily_fields": ("order_book_id", "date"),
}
TABLES = tuple(REQUIRED)
_DAY_NS = 86_400_000_000_000


# the texts a listing date column may hold in place of a date, and what they mean
_LISTING_MARKS = {"listed_date": {"2999-12-31": "no real listing date"},
                  "de_listed_date": {"0000-00-00": "not delisted", "2999-12-31": "read as not delisted"}}
# what a listing date column's missing value (None, NaN, NaT, a null, a blank text) stands for:
# a terminal's export leaves the de-listing date of a listed stock blank
_LISTING_BLANK = {"de_listed_date": "0000-00-00"}


class StoreError(ValueError):
    """A store table is missing, unreadable or holds values of the wrong kind."""

# the columns of dates, read from Parquet as their distinct values and codes
_DATE_COLUMNS = {"date", "ex_date", "start_date", "end_date"}
_DICTIONARY_COLUMNS = sorted(_DATE_COLUMNS)


class _Source:
    """Reads tables from a directory of Parquet files or from a dict of frames."""

    def __init__(self, path=None, tables=None):
        self.path = path
        self.tables = tables
        self._pinned = {}
        # each date string read in this load, with its day and -1 or the number of the
        # reason it is refused: a string is read once, whichever table holds it
        self._seen = pd.Index([], dtype=object)
        self._seen_days = np.empty(0, dtype=np.int64)
        self._seen_whys = np.empty(0, dtype=np.int64)
        self._reasons, self._reason_of = [], {}
        if tables is not None:
            unknown = sorted(set(tables) - set(TABLES))
            if unknown:
                raise StoreError("ostrel: unknown table(s) {}; tables are {}".format(
                    unknown, list(TABLES)))

    def where(self, name):
        return "{}.parquet".format(name) if self.path is not None else "table '{}'".format(name)

    def has(self, name):
        if self.path is not None:
            return os.path.exists(os.path.join(self.path, name + ".parquet"))
        return self.tables.get(name) is not None

    def pin(self, name):
        """Keeps the file of a table read later open, so that later reads see this store's
        table even after a save has put another store in its place."""
        if self.path is not None:
            file = os.path.join(self.path, name + ".parquet")
            try:
                self._pinned[name] = pq.ParquetFile(_arrow_file(file))
            except (OSError, pa.ArrowException) as exc:
                raise StoreError("ostrel store: cannot read {}: {}".format(file, exc)) from None

    def columns(self, name):
        if self.path is not None:
            file = os.path.join(self.path, name + ".parquet")
            try:
                if name in self._pinned:
                    return self._pinned[name].schema_arrow.names
                with _arrow_file(file) as f:
                    return pq.read_schema(f).names
            except (OSError, pa.ArrowException) as exc:
                raise StoreError("ostrel store: cannot read {}: {}".format(file, exc)) from None
        return [str(c) for c in self.tables[name].columns]

    def read(self, name, columns=None):
        if self.path is not None:
            file = os.path.join(self.path, name + ".parquet")
            try:
                if name in self._pinned:
                    df = _frame(self._pinned[name].read(columns=columns))
                else:
                    # text dates and codes come as their distinct values and codes, which is how
                    # they are read (the instruments' codes stay text: the market keeps them)
                    with _arrow_file(file) as f:
                        df = _frame(pq.read_table(f, columns=columns, read_dictionary=_DICTIONARY_COLUMNS if
                                                  name == "instruments" else _DICTIONARY_COLUMNS + ["order_book_id"]))
            except (OSError, pa.ArrowException) as exc:
                raise StoreError("ostrel store: cannot read {}: {}".format(file, exc)) from None
        else:
            df = self.tables[name]
            if not isinstance(df, pd.DataFrame):
                raise StoreError("ostrel: table '{}' must be a pandas DataFrame".format(name))
            df = df.reset_index(drop=True) if columns is None else df[columns].reset_index(drop=True)
        missing = [c for c in REQUIRED[name] if c not in df.columns and
                   (columns is None or c in columns)]
        if missing:
            raise StoreError("ostrel store: {}: column '{}' is missing".format(
                self.where(name), missing[0]))
        return df

    # column readers with errors naming the table and the column
    def dates(self, name, df, column):
        """The days of a date column as datetime64[ns]. Text is read by the year-first rule
        of every date the client takes, one distinct value at a time: a day-first,
        month-first or impossible date is refused with its row, never read in either order.
        Ints (and floats holding whole numbers) are read as YYYYMMDD, as int arguments are."""
        return (self.days(name, df, column) * _DAY_NS).view("datetime64[ns]")

    def days(self, name, df, column, open_end=False, skip=None, marks="", read=None):
        """Days since 1970-01-01 (int64) of each row of a date column.

        A day outside 1677-09-22 .. 2262-04-11 is refused, never read as another day; with
        `open_end`, a row without a date or with one past that range reads as _OPEN (a
        period still running). Rows flagged in `skip` are not read. `marks` follows the
        out-of-range reason (the texts the column may hold in place of a date). `read` is the
        column's `_column_days`, where the caller has it already."""
        col = df[column]
        n = len(col)
        if n == 0:
            return np.empty(0, dtype=np.int64)
        known, state, whys, codes = read if read is not None else self._column_days(name, column, col)
        if (state == _FINE).all():
            return known if codes is None else known[codes]     # every row a day in the range
        refused = np.zeros(_STATES, dtype=bool)
        refused[[_INVALID, _EARLY]] = True
        refused[[_MISSING, _LATE]] = not open_end
        bad = refused[state]
        if codes is not None:
            bad = bad[codes]
        if skip is not None:
            bad &= ~skip
        if bad.any():
            row = int(np.argmax(bad))
            at = row if codes is None else codes[row]
            reason = {_MISSING: "a date is required", _EARLY: OUT_OF_RANGE + marks,
                      _LATE: OUT_OF_RANGE + marks}.get(state[at])
            self.refuse_rows(name, df, column, np.arange(n) == row,
                             reason if reason is not None else self._reasons[whys[at]])
        if open_end:
            known = np.where((state == _MISSING) | (state == _LATE), _OPEN, known)
        return known if codes is None else known[codes]

    def _column_days(self, name, column, col):
        """(days, state, whys, codes) of a date column, read by its kind: the day (days since
        1970-01-01) and state (_FINE, ...) of each entry, the number of the reason an _INVALID
        entry is refused (`_reasons`), and the entry of each row (None: one entry per row).
        A column that holds no dates, or not every date exactly, is refused as a whole."""
        kind = col.dtype
        how = _date_kind(kind)
        if how == "category":
            # the categories are read as a column of their own; each row takes its category's reading
            categories, codes = _categories(col)
            known, state, whys, at = self._column_days(name, column, categories)
            if at is not None:      # (none in use: every row without a value, no category read)
                picked = codes >= 0
                codes = np.where(picked, at[np.where(picked, codes, 0)] if len(at) else 0, -1)
            return _with_missing(known, state, whys, codes)
        if how == "sparse":
            return self._column_days(name, column, col.sparse.to_dense())
        if how == "empty":      # a column of no type, all blank (an empty column of a CSV file)
            return (np.zeros(1, dtype=np.int64), np.array([_MISSING], dtype=np.int8),
                    np.full(1, -1, dtype=np.int64), np.zeros(len(col), dtype=np.int64))
        if how in ("float16", "float32"):
            raise StoreError("ostrel store: {}: column '{}': a {} column cannot hold every date YYYYMMDD "
                             "exactly; give the dates as text or integers".format(self.where(name), column, how))
        if how is None:
            raise StoreError("ostrel store: {}: column '{}' must hold dates, got {} (first value "
                             "{})".format(self.where(name), column, kind, _shown(col)))
        if how == "datetime":
            # any unit, floored to its day: a datetime64[us] column may hold days far past
            # what nanoseconds count; a zoned one gives the day it falls on in Asia/Shanghai
            values = _datetimes(col)
            known = _floor_days(values)
            if len(known) == 0 or (known.min() >= _FIRST_DAY and known.max() <= _LAST_DAY):
                state = np.zeros(len(known), dtype=np.int8)     # NaT lies below the range
            else:
                state = _day_states(known)
                state[np.isnat(values)] = _MISSING
            return known, state, np.broadcast_to(np.int64(-1), known.shape), None     # none refused by itself
        if isinstance(kind, pd.ArrowDtype) and pa.types.is_string_view(kind.pyarrow_dtype):
            # pandas cannot tell what such an array holds: as its plainer kind
            col = pd.Series(pd.arrays.ArrowExtensionArray(pa.array(col.array).cast(pa.large_string())))
        # each distinct value is read once; its rows take its reading by their codes
        codes, distinct = pd.factorize(col)
        if how in ("int", "uint", "float"):
            known, spelled = _number_days(distinct, how)
            whys = np.where(spelled, -1, self._reason(UNREADABLE))
        else:
            known, whys = self._distinct_days(distinct)
        state = np.where(whys >= 0, _INVALID, _day_states(known)).astype(np.int8)
        return _with_missing(known, state, whys, codes.astype(np.int64))

    def _reason(self, why):
        """The number of a reason for refusing a date, as `_distinct_days` gives them."""
        if why not in self._reason_of:
            self._reason_of[why] = len(self._reasons)
            self._reasons.append(why)
        return self._reason_of[why]

    def _distinct_days(self, values):
        """(days, whys): the day each distinct value of a text column stands for (days since
        1970-01-01, outside the range too), and -1 or the number of the reason it is
        refused (`_reasons`). A string is read once per load, whichever table holds it."""
        if isinstance(values, pd.CategoricalIndex):     # a column read from Parquet
            values = pd.Index(values.to_numpy(), dtype=object)
        days = np.zeros(len(values), dtype=np.int64)
        whys = np.full(len(values), -1, dtype=np.int64)
        if pd.api.types.infer_dtype(values, skipna=False) == "string":
            text = np.ones(len(values), dtype=bool)
        else:
            listed = values.tolist()
            text = np.array([isinstance(v, str) for v in listed], dtype=bool)
            for k in np.flatnonzero(~text).tolist():
                value = listed[k]
                if isinstance(value, (_dt.date, np.datetime64)):
                    days[k], why = _object_day(value)
                else:
                    why = "a date or a date string is required"
                if why is not None:
                    whys[k] = self._reason(why)
        if text.any():
            texts = values[text] if not text.all() else values
            at = self._seen.get_indexer(texts)
            fresh = at < 0
            if fresh.any():
                new = pd.Index(np.asarray(texts[fresh], dtype=object), dtype=object)
                read, refused = _text_days(new.tolist())
                reasons = np.full(len(new), -1, dtype=np.int64)
                for k, why in refused.items():
                    reasons[k] = self._reason(why)
                at[fresh] = np.arange(len(self._seen), len(self._seen) + len(new))
                # kept as objects: pandas would hold them as pyarrow strings, which a lone surrogate cannot be
                self._seen = pd.Index(np.concatenate([self._seen.to_numpy(), new.to_numpy()]), dtype=object)
                self._seen_days = np.append(self._seen_days, read)
                self._seen_whys = np.append(self._seen_whys, reasons)
            days[text] = self._seen_days[at]
            whys[text] = self._seen_whys[at]
        return days, whys

    def date_texts(self, name, df, column, marks, blank=None):
        """A listing date column as '%Y-%m-%d' text, read as `days` reads any date column;
        the `marks` ({text: meaning}, '0000-00-00': not delisted) are kept as they stand, and a
        missing value (a blank text too) reads as the mark `blank` where one is given."""
        col = df[column]
        how = _date_kind(col.dtype)
        if how == "category":
            how = _date_kind(_categories(col)[0].dtype)
        mark = np.full(len(col), None, dtype=object)      # the mark each row holds, if any
        read = None
        if how is not None and len(col):
            read = known, state, _, codes = self._column_days(name, column, col)
            if codes is not None:
                known, state = known[codes], state[codes]
            dated = np.ones(len(col), dtype=bool)       # the rows that may hold a mark as its day
            if how == "text":       # the marks are text; a day stands for its mark only as a date object
                values = np.empty(len(col), dtype=object)
                # (pandas cannot give a pyarrow string_view column holding a null as objects)
                values[:] = (pa.array(col.array).to_pylist() if isinstance(col.dtype, pd.ArrowDtype)
                             else col.to_numpy(dtype=object))
                at = pd.Series(values, dtype=object).isin(list(marks)).to_numpy(dtype=bool)
                mark[at] = values[at]
                texts = np.array([isinstance(v, str) for v in values], dtype=bool)
                dated = ~texts
                if blank is not None:
                    mark[texts] = np.where([not v.strip() for v in values[texts]], blank, mark[texts])
            for text in marks:
                day, why = _text_day(text)
                if why is None:     # a mark that is a day ('2999-12-31'), held as a date or YYYYMMDD too
                    mark[dated & (known == day) & (state != _INVALID)] = text
                elif how in ("int", "uint", "float") and text.replace("-", "").isdigit():
                    # one that is none, held as its digits ('0000-00-00' as 0)
                    mark[_row_numbers(col) == int(text.replace("-", ""))] = text
            if blank is not None:
                mark[state == _MISSING] = blank
        is_mark = mark != None      # noqa: E711 (elementwise)
        shown = " and ".join("'{}' ({})".format(t, m) for t, m in marks.items())
        shown = (", or one of the marks " if len(marks) > 1 else ", or the mark ") + shown
        days = self.days(name, df, column, skip=is_mark, marks=shown, read=read)
        text = np.datetime_as_string(np.where(is_mark, 0, days).astype("datetime64[D]")).astype(object)
        text[is_mark] = mark[is_mark]
        return text

    def numbers(self, name, df, column):
        col = df[column]
        if len(col) == 0:
            return np.empty(0)
        if not (pd.api.types.is_numeric_dtype(col.dtype) and not pd.api.types.is_bool_dtype(col.dtype)):
            raise StoreError("ostrel store: {}: column '{}' must be numeric, got {}".format(
                self.where(name), column, col.dtype))
        return col.to_numpy(dtype=np.float64, na_value=np.nan)

    def texts(self, name, df, column):
        self._text_kind(name, df, column)
        return df[column].astype(object).to_numpy()

    def _text_kind(self, name, df, column):
        col = df[column]
        if len(col) and not (col.dtype == object or pd.api.types.is_string_dtype(col.dtype)):
            raise StoreError("ostrel store: {}: column '{}' must hold text, got {}".format(
                self.where(name), column, col.dtype))

    def refuse_rows(self, name, df, column, bad, rule):
        """StoreError naming the first row flagged in `bad` (positions in the table)."""
        if not bad.any():
            return
        row = int(np.flatnonzero(bad)[0])
        where = ""
        if "order_book_id" in df.columns:
            where = " ({}".format(df["order_book_id"].iloc[row])
            for c in ("date", "ex_date", "start_date"):
                if c in df.columns and c != column:
                    d = df[c].iloc[row]
                    where += " {}".format(d.date() if isinstance(d, pd.Timestamp) else d)
                    break
            where += ")"
        value = df[column].iloc[row]
        value = value.item() if isinstance(value, np.generic) else value
        raise StoreError("ostrel store: {}: column '{}' holds {!r} in row {}{}; {}".format(
            self.where(name), column, value, row, where, rule))

    def refuse_repeats(self, name, df, keys):
        """StoreError naming the first two rows that hold one key.

        `keys` is a list of (column name, array of integers or of days as datetime64); the
        code is named from column 'order_book_id' and the date from the key column of dates."""
        found = _first_repeat([k.view("i8") // _DAY_NS if k.dtype.kind == "M" else k
                               for _, k in keys])
        if found is None:
            return
        i, j = found
        named = [c for c, _ in keys]
        date_col = next(c for c in named if c in _DATE_COLUMNS)
        day = pd.Timestamp(dict(keys)[date_col][i]).date()
        more = ", ".join("{} {!r}".format(c, _plain(df[c].iloc[i]))
                         for c in named if c not in ("order_book_id", date_col))
        more = " ({})".format(more) if more else ""
        raise StoreError("ostrel store: {}: rows {} and {} repeat {} on {}{}; each ({}) may "
                         "appear once".format(self.where(name), i, j, df["order_book_id"].iloc[i],
                                              day, more, ", ".join(named)))

    def cols(self, name, df, column, col_of):
        """Each row's position in the instruments table, looked up once per distinct code."""
        col = df[column]
        if not isinstance(col.dtype, pd.CategoricalDtype):
            self._text_kind(name, df, column)
        codes, distinct = pd.factorize(col)
        # the last position stands for a row without a code
        distinct = distinct.tolist()
        at = np.array([col_of.get(c, -1) for c in distinct] + [-1], dtype=np.int64)
        out = at[codes]
        if (out < 0).any():
            bad = [c for c, a in zip(distinct, at) if a < 0] + ([None] if (codes < 0).any() else [])
            raise StoreError("ostrel store: {}: column '{}' holds codes not in the instruments "
                             "table: {}".format(self.where(name), column, sorted(bad, key=str)[:5]))
        return out


# Days since 1970-01-01 of the first and last midnight a Timestamp holds in nanoseconds,
# which the calendar and the tables count in
_FIRST_DAY = int(np.datetime64("1677-09-22", "D").view("i8"))
_LAST_DAY = int(np.datetime64("2262-04-11", "D").view("i8"))
_EPOCH = _dt.date(1970, 1, 1).toordinal()
# the end of an `st` period still running (no end_date, or one past the range)
_OPEN = np.iinfo(np.int64).max
# what a date column's value is: a day in the range, no value, no day, a day before or after the range
_FINE, _MISSING, _INVALID, _EARLY, _LATE = range(5)
_STATES = 5
# A table row is one day: a month or a year alone would be read as its 1st (a holiday
# put into a calendar, a step moved weeks early)
WHOLE_DAY = "a date in a table must give its day, as 'YYYY-MM-DD' (a year or a month alone is not read as its 1st)"
# The spellings read all at once, not by the general reader; each gives the day read_day
# gives it, and any other string, or one naming no day in the range, is read one by one.
# Year first with one separator ('-', '/' or '.') twice, or none and two-digit month and
# day, perhaps with a time of day as pandas writes one (' HH:MM', ' HH:MM:SS', then
# perhaps a fraction; 'T' for the space) that the parser takes: hours to 23, minutes and
# seconds to 59.
_PLAIN_DAY = (r"^(?P<y>[0-9]{4})(?P<a>[-/.]?)(?P<m>[0-9]{1,2})(?P<b>[-/.]?)(?P<d>[0-9]{1,2})"
              r"(?:[ T](?:[01]?[0-9]|2[0-3]):[0-5][0-9](?::[0-5][0-9](?:[.,][0-9]+)?)?)?$")
# A month by name (three letters or in full, any case) between its day and a four-digit
# year, or before its day, with one separator (' ', '-', '/' or '.') twice ('02 Jan 2024',
# 'Jan-02-2024'); and a day with its fields marked ('2024年1月2日').
_NAMED_DAY = (r"^(?:(?P<d>[0-9]{1,2})(?P<a>[-/. ])(?P<n>[A-Za-z]{3,9})|(?P<n2>[A-Za-z]{3,9})(?P<a2>[-/. ])"
              r"(?P<d2>[0-9]{1,2}))(?P<b>[-/. ])(?P<y>[0-9]{4})$")
_MARKED_DAY = "^(?P<y>[0-9]{4})\u5e74(?P<m>[0-9]{1,2})\u6708(?P<d>[0-9]{1,2})\u65e5$"
_MONTH_NAMES = pa.array(["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec",
                         "january", "february", "march", "april", "may", "june", "july", "august",
                         "september", "october", "november", "december"])


def _plain_days(texts):
    """(days, read): the day each `_PLAIN_DAY` string spells, and whether it is one."""
    parts = pc.extract_regex(texts, _PLAIN_DAY)
    y, a, m, b, d = (parts.field(k) for k in "yambd")
    same = pc.and_(pc.equal(a, b), pc.or_(pc.not_equal(a, ""), pc.and_(
        pc.equal(pc.utf8_length(m), 2), pc.equal(pc.utf8_length(d), 2))))
    at = np.flatnonzero(_mask(parts.is_valid()) & _mask(same))
    return _spelt(len(texts), at, _ints(y, at), _ints(m, at), _ints(d, at))


def _named_days(texts):
    """(days, read): the day each `_NAMED_DAY` or `_MARKED_DAY` string spells, and whether
    it is one."""
    parts = pc.extract_regex(texts, _NAMED_DAY)
    name = pc.utf8_lower(pc.binary_join_element_wise(parts.field("n"), parts.field("n2"), ""))
    month = pc.index_in(name, value_set=_MONTH_NAMES).fill_null(-1).to_numpy()
    a = pc.binary_join_element_wise(parts.field("a"), parts.field("a2"), "")
    day = pc.binary_join_element_wise(parts.field("d"), parts.field("d2"), "")
    at = np.flatnonzero(_mask(parts.is_valid()) & _mask(pc.equal(a, parts.field("b"))) & (month >= 0))
    days, read = _spelt(len(texts), at, _ints(parts.field("y"), at), month[at] % 12 + 1, _ints(day, at))
    if not read.all():
        marked = pc.extract_regex(texts, _MARKED_DAY)
        at = np.flatnonzero(_mask(marked.is_valid()))
        more, also = _spelt(len(texts), at, *(_ints(marked.field(k), at) for k in "ymd"))
        days, read = np.where(read, days, more), read | also
    return days, read


def _mask(flags):
    return np.asarray(flags.to_numpy(zero_copy_only=False), dtype=bool)


def _ints(texts, at):
    """The numbers the texts at positions `at` spell."""
    return pc.cast(texts.take(pa.array(at, type=pa.int64())), pa.int64()).to_numpy()


def _spelt(n, at, y, m, d):
    """(days, read) of `n` strings, those at positions `at` spelling year `y`, month `m`
    and day `d`: the day each spells, where it is one in the range."""
    days = np.zeros(n, dtype=np.int64)
    read = np.zeros(n, dtype=bool)
    spelt, fine = _ymd_days(y * 10000 + m * 100 + d)
    fine &= (spelt >= _FIRST_DAY) & (spelt <= _LAST_DAY)
    days[at[fine]] = spelt[fine]
    read[at[fine]] = True
    return days, read


def _text_days(texts):
    """(days, refused): the day each string of the list `texts` stands for, in days since
    1970-01-01 (a day outside the range too, for the caller to judge), and {position: why} of
    those refused. The common spellings are read all at once; any other string, and one pyarrow
    cannot encode (a lone surrogate), is read by itself."""
    days = np.zeros(len(texts), dtype=np.int64)
    refused = {}
    try:
        arrow, at = pa.array(texts, type=pa.string()), None
    except UnicodeEncodeError:
        fit = np.array([_utf8(t) for t in texts], dtype=bool)
        at = np.flatnonzero(fit)
        arrow = pa.array([texts[k] for k in at], type=pa.string())
        for k in np.flatnonzero(~fit).tolist():
            days[k], why = _text_day(texts[k])
            if why is not None:
                refused[k] = why
    plain = arrow
    if not pc.all(pc.string_is_ascii(arrow)).as_py():
        plain = pa.array([ascii_digits(t) for t in arrow.to_pylist()], type=pa.string())
    read, done = _plain_days(plain)
    if not done.all():
        rest = np.flatnonzero(~done)
        more, also = _named_days(plain.take(pa.array(rest)))
        read[rest[also]] = more[also]
        done[rest[also]] = True
    if not done.all():
        listed = arrow.to_pylist()
        for k in np.flatnonzero(~done).tolist():
            read[k], why = _text_day(listed[k])
            if why is not None:
                refused[k if at is None else int(at[k])] = why
    if at is None:
        return read, refused
    days[at] = read
    return days, refused


def _text_day(text):
    """(day, None) or (0, why) of one string, by the rule of every date the client takes."""
    ts, why, fields = read_day_fields(text, words=False)
    if why is not None and why != OUT_OF_RANGE:
        return 0, why
    if fields[2] is None:
        return 0, WHOLE_DAY
    if why is None:
        return ts.toordinal() - _EPOCH, None
    if fields[0] < 1:     # the year 0 has no ordinal: it lies before the range all the same
        return _FIRST_DAY - 1, None
    return _dt.date(*fields).toordinal() - _EPOCH, None


def _object_day(value):
    """`_text_day` of a date, datetime, Timestamp or datetime64 held in a column of objects."""
    ts, why = read_day(value)
    if why is None:
        return ts.toordinal() - _EPOCH, None
    if why != OUT_OF_RANGE:
        return 0, why
    if isinstance(value, np.datetime64):
        return int(_floor_days(np.array([value]))[0]), None
    if getattr(value, "tzinfo", None) is not None:
        # the day it falls on in Asia/Shanghai; past the years 1 to 9999 there, its own
        # day lies as far out of the range
        day = exchange_date(pd.Timestamp(value))
        if day is not None:
            return day.toordinal() - _EPOCH, None
    return value.toordinal() - _EPOCH, None


def _date_kind(kind):
    """How a column of dtype `kind` is read as dates: "datetime", "int", "uint", "float",
    "text", "category", "sparse", "empty" (no type, all blank), "float16" or "float32" (refused:
    they cannot hold every YYYYMMDD), or None (no dates: bool, durations, times of day, ...).
    A pyarrow column is read as its numpy counterpart."""
    if isinstance(kind, pd.ArrowDtype):
        t = kind.pyarrow_dtype
        if pa.types.is_date(t) or pa.types.is_timestamp(t):
            return "datetime"
        if pa.types.is_dictionary(t):
            return "category"
        if pa.types.is_null(t):
            return "empty"
        if pa.types.is_integer(t) or pa.types.is_floating(t):
            kind = np.dtype(t.to_pandas_dtype())
        elif pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
            return "text"
        else:
            return None
    if isinstance(kind, pd.CategoricalDtype):
        return "category"
    if isinstance(kind, pd.SparseDtype):
        return "sparse"
    if isinstance(kind, pd.DatetimeTZDtype):
        return "datetime"
    if isinstance(kind, pd.StringDtype):
        return "text"
    if isinstance(kind, pd.api.extensions.ExtensionDtype) and kind.kind in "iuf":
        kind = np.dtype(kind.numpy_dtype)       # the nullable ints and floats
    if not isinstance(kind, np.dtype):
        return None         # periods, intervals and the like
    if kind.kind in "iu":
        return {"i": "int", "u": "uint"}[kind.kind]
    if kind.kind == "f":
        return "float" if kind.itemsize >= 8 else "float{}".format(8 * kind.itemsize)
    return {"M": "datetime", "O": "text"}.get(kind.kind)


def _categories(col):
    """(categories, codes) of a categorical or pyarrow dictionary column (code -1: no value)."""
    if isinstance(col.dtype, pd.CategoricalDtype):
        return pd.Series(col.dtype.categories), col.cat.codes.to_numpy().astype(np.int64)
    arr = pa.array(col.array)
    if isinstance(arr, pa.ChunkedArray):
        # read as one piece; its chunks may each have a dictionary of their own
        arr = arr.combine_chunks()
    return (pd.Series(arr.dictionary.to_pandas(types_mapper=pd.ArrowDtype)),
            arr.indices.cast(pa.int64()).fill_null(-1).to_numpy(zero_copy_only=False))


def _row_numbers(col):
    """The number of each row of a column of numbers or of a categorical of them (NaN where none)."""
    if _date_kind(col.dtype) != "category":
        return col.to_numpy(dtype=np.float64, na_value=np.nan)
    categories, codes = _categories(col)
    numbers = np.append(categories.to_numpy(dtype=np.float64, na_value=np.nan), np.nan)
    return numbers[codes]       # code -1: the NaN appended


def _with_missing(known, state, whys, codes):
    """Rows without a value (code -1) take an entry of their own, read as missing."""
    lost = codes < 0
    if lost.any():
        codes = np.where(lost, len(known), codes)
        known, state, whys = np.append(known, 0), np.append(state, np.int8(_MISSING)), np.append(whys, -1)
    return known, state, whys, codes


def _day_states(days):
    return np.where(days < _FIRST_DAY, _EARLY, np.where(days > _LAST_DAY, _LATE, _FINE)).astype(np.int8)


# ticks of each unit in a day
_PER_DAY = {"D": 1, "h": 24, "m": 1440, "s": 86_400, "ms": 86_400_000, "us": 86_400_000_000, "ns": _DAY_NS}


def _floor_days(values):
    """The day of each datetime64 of any unit, by floor division of its ticks: a cast to
    datetime64[D] wraps the first days of nanoseconds round to their last."""
    unit, count = np.datetime_data(values.dtype)
    per = _PER_DAY.get(unit, 0)
    if per == 0 or per % count:     # months, years: the cast is exact
        return values.astype("datetime64[D]").view("i8")
    return np.floor_divide(values.view("i8"), per // count)


# Asia/Shanghai has kept UTC+8 since its last summer time ended, at 1991-09-14 17:00 UTC:
# from then on its wall clock is the instant moved by that offset
_EXCHANGE_OFFSET = 8 * 3600
_FIXED_SINCE = int(np.datetime64("1991-09-14T17:00", "s").view("i8"))
_NAT = np.iinfo(np.int64).min


def _exchange_clock(values):
    """The wall-clock times in Asia/Shanghai (NaT kept) of the instants `values`, UTC
    datetime64 of seconds or a finer unit: a zoned value is the day it falls on there."""
    unit, _ = np.datetime_data(values.dtype)
    per_second = _PER_DAY[unit] // _PER_DAY["s"]
    ticks = values.view("i8")
    missing = np.isnat(values)
    present = ticks[~missing] if missing.any() else ticks
    shift = _EXCHANGE_OFFSET * per_second
    if len(present) == 0 or (present.min() >= _FIXED_SINCE * per_second and
                             present.max() <= np.iinfo(np.int64).max - shift):
        local = ticks + shift
    else:
        # summer times and the years before: by the zone's rules, in whole seconds (floored)
        # that no count of finer ticks overflows
        seconds = np.where(missing, 0, np.floor_divide(ticks, per_second)).view("datetime64[s]")
        local = pd.DatetimeIndex(seconds).tz_localize("UTC").tz_convert(EXCHANGE_ZONE).tz_localize(None).asi8.copy()
        unit = "s"
    local[missing] = _NAT
    return local.view("datetime64[{}]".format(unit))


def _datetimes(col):
    """The datetime64 values (NaT where none) of a column of datetimes: numpy, zoned (the
    time on the exchanges' clock, `_exchange_clock`) or pyarrow dates and timestamps."""
    kind = col.dtype
    if not isinstance(kind, pd.ArrowDtype):
        if getattr(kind, "tz", None) is not None:
            return _exchange_clock(col.dt.tz_convert(None).to_numpy())
        return col.to_numpy()
    arr = pa.array(col.array)
    t = arr.type
    missing = arr.is_null().to_numpy(zero_copy_only=False)
    ticks = arr.cast(pa.int32() if pa.types.is_date32(t) else pa.int64()).fill_null(0)     # a zoned one's in UTC
    ticks = ticks.to_numpy(zero_copy_only=False).astype(np.int64)
    ticks[missing] = _NAT
    unit = "D" if pa.types.is_date32(t) else "ms" if pa.types.is_date64(t) else t.unit
    values = ticks.view("datetime64[{}]".format(unit))
    return _exchange_clock(values) if pa.types.is_timestamp(t) and t.tz is not None else values


def _shown(col):
    """The first value of a column, for a message."""
    try:
        return repr(_plain(col.iloc[0]))
    except NotImplementedError:     # a pyarrow kind pandas cannot give back as one object
        return "of {}".format(col.dtype)


def _ymd_days(v):
    """(days, spelled): the day each int YYYYMMDD spells (days since 1970-01-01), and
    whether it spells one, as int arguments are read (years 1000 to 9999)."""
    y, m, d = v // 10000, v // 100 % 100, v % 100
    ok = (v >= 10000101) & (v <= 99991231) & (m >= 1) & (m <= 12) & (d >= 1)
    month = np.where(ok, (y - 1970) * 12 + m - 1, 0)
    first = month.astype("datetime64[M]").astype("datetime64[D]").view("i8")
    after = (month + 1).astype("datetime64[M]").astype("datetime64[D]").view("i8")
    ok &= d <= after - first
    return np.where(ok, first + d - 1, 0), ok


def _number_days(values, how):
    """(days, spelled): `_ymd_days` of the distinct values of a column of ints ("int" or
    "uint"), or of floats, which must then hold whole numbers (a blank cell makes a column float)."""
    if how == "int":
        return _ymd_days(values.to_numpy(dtype=np.int64))
    if how == "uint":       # no YYYYMMDD is as large as the cap
        return _ymd_days(np.minimum(values.to_numpy(dtype=np.uint64), 1 << 40).astype(np.int64))
    number = values.to_numpy(dtype=np.float64)
    whole = np.isfinite(number) & (np.abs(number) < 1e17)
    number = np.where(whole, number, 0)
    whole &= np.floor(number) == number
    days, spelled = _ymd_days(number.astype(np.int64))
    return days, spelled & whole


def _frame(table):
    """The frame of an Arrow table, in the column types its pandas metadata gives where pandas
    can restore them, else in the types Arrow's own map to."""
    try:
        return table.to_pandas()
    except (TypeError, ValueError, KeyError, NotImplementedError):
        return table.to_pandas(ignore_metadata=True)


def _utf8(file):
    try:
        file.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def _arrow_file(file):
    """A file Arrow reads itself (by positioned reads, safe to share with forked children),
    or, for a path Arrow cannot name (not UTF-8), a file opened by Python."""
    return pa.OSFile(file) if _utf8(file) else open(file, "rb")


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


def _first_repeat(keys):
    """(i, j): the first row j that repeats the key of an earlier row, and the first row
    i with that key; None when every key is distinct. `keys` are integer arrays."""
    n = len(keys[0])
    if n < 2:
        return None
    # a store this module wrote is sorted by its keys: strictly ascending keys are distinct
    ascending, tied = np.zeros(n - 1, dtype=bool), np.ones(n - 1, dtype=bool)
    for k in keys:
        ascending |= tied & (k[1:] > k[:-1])
        tied &= k[1:] == k[:-1]
    if ascending.all():
        return None
    key = _one_key(keys)
    ordered = np.sort(key)
    if not (ordered[1:] == ordered[:-1]).any():
        return None
    j = int(np.argmax(pd.Series(key).duplicated().to_numpy()))
    return int(np.argmax(key == key[j])), j


def _one_key(keys):
    """One int64 per row, ordered as the rows' keys are (lexicographically)."""
    key = np.zeros(len(keys[0]), dtype=np.int64)
    span = 1
    for k in keys:
        lo, hi = int(k.min()), int(k.max())
        width = hi - lo + 1
        span *= width
        if span >= 1 << 62:     # too wide for one integer: number the distinct keys instead
            frame = pd.DataFrame({i: k for i, k in enumerate(keys)})
            return frame.groupby(list(frame.columns), sort=True).ngroup().to_numpy(np.int64)
        key = key * width + (k - lo)
    return key

