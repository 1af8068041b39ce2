"""The date columns of a user's own tables are read by the year-first rule of every date
the client takes: written year first they read as the day they spell, written any other
way they are refused, naming the file, the column, the row and the value."""
import calendar
import datetime as dt
import re
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import ostrel
from ostrel.store import StoreError

CODES = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG"]


def _turnover(dates):
    return pd.DataFrame(np.tile(np.arange(1.0, 5.0), (len(dates), 1)) + np.arange(len(dates))[:, None],
                        index=dates, columns=CODES)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """Every table of a small market, as a save writes them (date columns as datetimes)."""
    options = dict(codes=CODES, start_date="2024-01-02", today="2024-03-29", seed=5,
                   st={"600000.XSHG": [("2024-02-01", "2024-02-29")]},
                   listing={"000002.XSHE": {"listed_date": "2024-01-10", "de_listed_date": "2024-03-15"}})
    dates = ostrel.generate_market(**options).data_dates
    market = ostrel.generate_market(**options, fields={"turnover_rate": _turnover(dates)})
    folder = tmp_path_factory.mktemp("saved")
    ostrel.init(market=market)
    ostrel.save(str(folder))
    tables = {p.stem: pq.read_table(p).to_pandas() for p in folder.glob("*.parquet")}
    assert {"calendar", "prices", "st", "ex_factors", "capital", "index_components", "industry",
            "style_exposure", "fundamentals", "daily_fields", "instruments"} <= set(tables)
    return tables


# every date column a store may hold
DATE_COLUMNS = [("calendar", "date"), ("prices", "date"), ("st", "start_date"), ("st", "end_date"),
                ("ex_factors", "ex_date"), ("capital", "date"), ("index_components", "date"),
                ("industry", "start_date"), ("style_exposure", "date"), ("fundamentals", "date"),
                ("daily_fields", "date")]
LISTING_COLUMNS = [("instruments", "listed_date"), ("instruments", "de_listed_date")]

QUERIES = {
    "calendar": lambda: ostrel.get_trading_dates("2023-12-01", "2025-01-31"),
    "instruments": lambda: ostrel.all_instruments(),
    "prices": lambda: ostrel.get_price(CODES, "2024-01-02", "2024-03-29", adjust_type="post", expect_df=True),
    "st": lambda: ostrel.client.get_client().execute("get_st_days", CODES, 20240101, 20240329),
    "members": lambda: ostrel.index_components("000300.XSHG", start_date="2024-01-02", end_date="2024-03-29"),
    "industry": lambda: ostrel.get_instrument_industry(CODES, "citics_2019", "2024-03-29"),
    "styles": lambda: ostrel.get_style_factor_exposure(CODES, "2024-01-02", "2024-03-29"),
    "fields": lambda: ostrel.get_factor(CODES, ["capital", "total_assets", "turnover_rate"], "2024-01-02",
                                        "2024-03-29", expect_df=True),
}


def _answers():
    return {k: q() for k, q in QUERIES.items()}


def _same(a, b):
    assert a.keys() == b.keys()
    for k in a:
        if isinstance(a[k], (pd.DataFrame, pd.Series)):
            (pd.testing.assert_frame_equal if isinstance(a[k], pd.DataFrame) else
             pd.testing.assert_series_equal)(a[k], b[k], check_index_type=False, check_column_type=False)
        else:
            assert a[k] == b[k], k


def _install(road, tables, tmp_path):
    if road == "tables":
        return ostrel.init(tables=tables)
    folder = tmp_path / "store"
    folder.mkdir(exist_ok=True)
    for old in folder.glob("*.parquet"):    # the tables of an earlier install, one perhaps not given now
        old.unlink()
    for name, df in tables.items():
        pq.write_table(pa.Table.from_pandas(df, preserve_index=False), str(folder / (name + ".parquet")))
    return ostrel.init(str(folder))


def _where(road, table):
    return "{}.parquet".format(table) if road == "store" else "table '{}'".format(table)


def _wide(text):
    return "".join(chr(ord(c) + 0xFEE0) if c in "0123456789-" else c for c in text)


# how a user's file may write its days, as functions of a Timestamp
YEAR_FIRST = {
    "Y-m-d": lambda t: t.strftime("%Y-%m-%d"),
    "Y/m/d": lambda t: t.strftime("%Y/%m/%d"),
    "Ymd": lambda t: t.strftime("%Y%m%d"),
    "unpadded Y.m.d": lambda t: "{}.{}.{}".format(t.year, t.month, t.day),
    "Y.m.d": lambda t: t.strftime("%Y.%m.%d"),
    "unpadded Y-m-d": lambda t: "{}-{}-{}".format(t.year, t.month, t.day),
    "Y/m/d unpadded day": lambda t: "{}/{:02d}/{}".format(t.year, t.month, t.day),
    "mixed in one column": lambda t: [t.strftime("%Y-%m-%d"), "{}/{}/{}".format(t.year, t.month, t.day),
                                      _wide(t.strftime("%Y%m%d")), "{:%d} {:%b} {:%Y}".format(t, t, t)][t.day % 4],
    "Y-m-d with a time": lambda t: t.strftime("%Y-%m-%d 15:00:00"),
    "Y-m-d H:M": lambda t: t.strftime("%Y-%m-%d 15:00"),
    "Y/m/dTH:M:S.f": lambda t: t.strftime("%Y/%m/%dT09:30:00.5"),
    "d mon Y": lambda t: t.strftime("%d %b %Y"),
    "mon-d-Y, upper case": lambda t: t.strftime("%b-%d-%Y").upper(),
    "d/month/Y": lambda t: t.strftime("%d/%B/%Y"),
    "Y年m月d日": lambda t: "{}年{}月{}日".format(t.year, t.month, t.day),
    "full-width Y年m月d日": lambda t: _wide(t.strftime("%Y年%m月%d日")),
    "full-width Y-m-d": lambda t: _wide(t.strftime("%Y-%m-%d")),
    "date objects": lambda t: t.date(),
    "datetime objects": lambda t: t.to_pydatetime(),
}


def _rewrite(df, column, spell):
    out = df.copy()
    values = pd.to_datetime(out[column])
    out[column] = pd.Series([spell(t) for t in values], index=out.index, dtype=object)
    return out


@pytest.mark.parametrize("spell", YEAR_FIRST.values(), ids=YEAR_FIRST.keys())
@pytest.mark.parametrize("road", ["store", "tables"])
def test_year_first_text_reads_as_the_datetime_columns_do(saved, tmp_path, road, spell):
    _install(road, saved, tmp_path)
    expected = _answers()
    tables = dict(saved)
    for table, column in DATE_COLUMNS:
        tables[table] = _rewrite(tables[table], column, spell)
    for column in ("listed_date", "de_listed_date"):    # text, '0000-00-00' for a stock still listed
        if not isinstance(spell(pd.Timestamp("2024-01-02")), str):
            break
        inst = tables["instruments"]
        tables["instruments"] = inst.assign(**{column: [v if v in ("0000-00-00", "2999-12-31") else
                                                        spell(pd.Timestamp(v)) for v in inst[column]]})
    given = {k: v.copy() for k, v in tables.items()}
    _install(road, tables, tmp_path)
    _same(expected, _answers())
    for name, df in tables.items():         # the caller's tables are left as they were
        pd.testing.assert_frame_equal(df, given[name])


# written any other way: (spelling of a Timestamp, reason)
OUT = "it is out of range; expected a date from 1677-09-22 to 2262-04-11"
WHOLE = "a date in a table must give its day, as 'YYYY-MM-DD' (a year or a month alone is not read as its 1st)"
GUESSED = "a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' (day and month are not guessed)"
# why a value that is no date at all is refused, a string that no rule names a fault of too
NOT_A_DATE = ("expected 'YYYYMMDD', 'YYYY-MM-DD', an int YYYYMMDD, a date, a datetime, a numpy datetime64 or a "
              "Timestamp")
REFUSED = {
    "d/m/Y": (lambda t: t.strftime("%d/%m/%Y"), GUESSED),
    "m/d/Y": (lambda t: t.strftime("%m/%d/%Y"), GUESSED),
    "d-m-Y past the 12th": (lambda t: "{}-{:02d}-{}".format(max(t.day, 13), t.month, t.year), GUESSED),
    "y-m-d": (lambda t: t.strftime("%y-%m-%d"), GUESSED),
    "full-width d-m-Y": (lambda t: _wide(t.strftime("%d-%m-%Y")), GUESSED),
    # year first, told what is wrong
    "Y,m,d": (lambda t: t.strftime("%Y,%m,%d"), "a comma is no separator"),
    "Y-m-d with an hour": (lambda t: t.strftime("%Y-%m-%d 10 PM"), "an hour needs its minutes"),
    "Feb 30": (lambda t: "{}-02-30".format(t.year),
               lambda t: "its day 30 is invalid ({}-02 has {} days)".format(t.year, calendar.monthrange(t.year, 2)[1])),
    "month 13": (lambda t: "{}-13-{:02d}".format(t.year, t.day), "its month 13 is invalid"),
    "a word": (lambda t: "today", NOT_A_DATE),
    "a number": (lambda t: 20240105, "a date or a date string is required"),
    "missing": (lambda t: None, "a date is required"),
    # a day pandas cannot index is never read as another day
    "2999-12-31": (lambda t: "2999-12-31", OUT),
    "9999-12-31": (lambda t: "9999-12-31", OUT),
    "past the range, Ymd": (lambda t: "22630101", OUT),
    "the day after the range": (lambda t: "2262-04-12", OUT),
    "the day before the range": (lambda t: "1677-09-21", OUT),
    "the year 0": (lambda t: "0000-01-01", OUT),
    "a date object past the range": (lambda t: dt.date(2999, 12, 31), OUT),
    # the common "since ever", and the last instant of the day before the range
    "pd.Timestamp.min": (lambda t: pd.Timestamp.min, OUT),
    "the last instant before the range": (lambda t: "1677-09-21 23:59:59.999999999", OUT),
    # the last instant counted falls on 2262-04-12 in Shanghai
    "a zoned Timestamp past the range": (lambda t: pd.Timestamp.max.tz_localize("UTC"), OUT),
    # a table row is one day: a year or a month alone is not read as its 1st
    "a year": (lambda t: str(t.year), WHOLE),
    "a month": (lambda t: t.strftime("%Y-%m"), WHOLE),
    "a month by name": (lambda t: t.strftime("%b %Y"), WHOLE),
    # a string no Parquet file (nor pyarrow) can hold
    "a lone surrogate": (lambda t: t.strftime("%Y-%m-%d") + "\ud800", NOT_A_DATE),
}
# what a listing date column may hold in place of a date, named when its date is out of range
MARKS = {"listed_date": ", or the mark '2999-12-31' (no real listing date)",
         "de_listed_date": ", or one of the marks '0000-00-00' (not delisted) and '2999-12-31' (read as not delisted)"}
# an st period without an end_date, or with one past the range, is still running (tested below)
STILL_RUNNING = {"missing", "2999-12-31", "9999-12-31", "past the range, Ymd", "the day after the range",
                 "a date object past the range", "a zoned Timestamp past the range"}


def _code_of(df, row):
    return " ({})".format(df["order_book_id"].iloc[row]) if "order_book_id" in df.columns else ""


def _refusals():
    for road in ("store", "tables"):
        for table, column in DATE_COLUMNS + LISTING_COLUMNS:
            for name, form in REFUSED.items():
                if road == "store" and name in ("a number", "a date object past the range", "a lone surrogate",
                                                "pd.Timestamp.min", "a zoned Timestamp past the range"):
                    continue        # a Parquet column holds values of one type, and UTF-8 text
                if (table, column) == ("st", "end_date") and name in STILL_RUNNING:
                    continue
                if column in MARKS and name in ("2999-12-31", "a date object past the range"):
                    continue        # a mark of its own
                if column == "de_listed_date" and name == "missing":
                    continue        # not delisted (tested below)
                yield pytest.param(road, table, column, form, id="{}-{}.{}-{}".format(road, table, column, name))


@pytest.mark.parametrize("road,table,column,form", list(_refusals()))
def test_dates_written_otherwise_are_refused_naming_the_row(saved, tmp_path, road, table, column, form):
    spell, reason = form
    _install(road, saved, tmp_path)
    expected = _answers()
    tables = dict(saved)
    df = tables[table]
    if column not in ("listed_date", "de_listed_date"):
        df = _rewrite(df, column, YEAR_FIRST["Y-m-d"])   # the other rows year first
    row = len(df) // 2
    day = pd.Timestamp("2024-02-05") if column == "de_listed_date" else pd.Timestamp(saved[table][column].iloc[row])
    value = spell(day)
    df = df.assign(**{column: df[column].astype(object)})
    df.loc[row, column] = value
    tables[table] = df
    context = " ({})".format(df["order_book_id"].iloc[row]) if "order_book_id" in df.columns else ""
    if table == "st" and column == "end_date":
        context = " ({} {})".format(df["order_book_id"].iloc[row], pd.Timestamp(df["start_date"].iloc[row]).date())
    shown = "(?:None|nan)" if value is None else re.escape(repr(value))   # text columns hold NaN for None
    reason = reason(day) if callable(reason) else reason
    if reason == OUT and column in MARKS:
        reason += MARKS[column]
    with pytest.raises(StoreError) as e:
        _install(road, tables, tmp_path)
    assert re.fullmatch(re.escape("ostrel store: {}: column '{}' holds ".format(_where(road, table), column)) +
                        shown + re.escape(" in row {}{}; {}".format(row, context, reason)),
                        str(e.value)), str(e.value)
    _same(expected, _answers())             # nothing was loaded: the market before answers on


def test_a_calendar_written_day_first_is_refused_not_read_in_two_orders(saved, tmp_path):
    # read month first where the day allows and day first where not, 2-4 January would
    # come back as 1 February, 1 March and 1 April and the 13th as 13 January
    tables = dict(saved)
    tables["calendar"] = pd.DataFrame({"date": ["02/01/2024", "03/01/2024", "04/01/2024", "13/01/2024"]})
    with pytest.raises(StoreError, match=r"^ostrel store: table 'calendar': column 'date' holds '02/01/2024' "
                                         r"in row 0; a date string must give the year first"):
        ostrel.init(tables=tables)


@pytest.mark.parametrize("key", [None, np.nan])
@pytest.mark.parametrize("road", ["store", "tables"])
def test_meta_with_a_null_key_is_refused_naming_the_row(saved, tmp_path, road, key):
    tables = dict(saved, meta=pd.DataFrame({"key": ["today", key], "value": ["2024-03-29", "2024-03-01"]}))
    with pytest.raises(StoreError, match=r"^ostrel store: {}: column 'key' holds (None|nan) in row 1; each key "
                                         r"must be text$".format(re.escape(_where(road, "meta")))):
        _install(road, tables, tmp_path)


def _ymd(days):
    return days.dt.year * 10000 + days.dt.month * 100 + days.dt.day


# a date column of another type, as a function of its days; pd.read_csv gives int64 for a
# column of 20240102, and float64 when a cell is blank
TYPED = {
    "int YYYYMMDD": lambda d: _ymd(d).astype(np.int64),
    "int32 YYYYMMDD": lambda d: _ymd(d).astype(np.int32),
    "nullable Int64 YYYYMMDD": lambda d: _ymd(d).astype("Int64"),
    "float YYYYMMDD": lambda d: _ymd(d).astype(np.float64),
    "int64[pyarrow] YYYYMMDD": lambda d: _ymd(d).astype("int64[pyarrow]"),
    "datetime64[s]": lambda d: d.astype("datetime64[s]"),
    "datetime64[ms]": lambda d: d.astype("datetime64[ms]"),
    "datetime64[us]": lambda d: d.astype("datetime64[us]"),
    "tz-aware, afternoon": lambda d: (d + pd.Timedelta(hours=15)).dt.tz_localize("Asia/Shanghai"),
    "timestamp[us][pyarrow]": lambda d: d.astype("timestamp[us][pyarrow]"),
}


@pytest.mark.parametrize("kind", TYPED.values(), ids=TYPED.keys())
@pytest.mark.parametrize("road", ["store", "tables"])
def test_int_float_and_datetime_columns_of_any_unit_read_as_the_datetime_store(saved, tmp_path, road, kind):
    _install(road, saved, tmp_path)
    expected = _answers()
    tables = {name: df.copy() for name, df in saved.items()}
    for table, column in DATE_COLUMNS:
        tables[table][column] = kind(pd.to_datetime(tables[table][column]))
    if tables["prices"]["date"].dtype.kind in "iuf":
        # the listing dates too, where every row is a day (the column then holds no mark)
        tables["instruments"]["listed_date"] = kind(pd.to_datetime(tables["instruments"]["listed_date"]))
    _install(road, tables, tmp_path)
    _same(expected, _answers())


# one bad value in a typed column: (kind of the column, value, shown, reason)
TYPED_REFUSED = {
    "int that spells no day": ("int YYYYMMDD", 20240230, "20240230", NOT_A_DATE),
    "int of a month": ("int YYYYMMDD", 202402, "202402", NOT_A_DATE),
    "int past the range": ("int YYYYMMDD", 22620412, "22620412", OUT),
    "int before the range": ("int YYYYMMDD", 16770921, "16770921", OUT),
    "float not whole": ("float YYYYMMDD", 20240102.5, "20240102.5", NOT_A_DATE),
    "float blank": ("float YYYYMMDD", np.nan, "nan", "a date is required"),
    "datetime64[us] past the range": ("datetime64[us]", np.datetime64("2999-12-31", "us"),
                                      "Timestamp('2999-12-31 00:00:00')", OUT),
    "datetime64[s] before the range": ("datetime64[s]", np.datetime64("1677-09-21T12:00", "s"),
                                       "Timestamp('1677-09-21 12:00:00')", OUT),
}


def _typed_refusals():
    for road in ("store", "tables"):
        for table, column in DATE_COLUMNS + [("instruments", "listed_date")]:
            for name, case in TYPED_REFUSED.items():
                if (table, column) == ("st", "end_date") and name in ("float blank", "int past the range",
                                                                     "datetime64[us] past the range"):
                    continue        # an st period still running
                if table == "instruments" and not name.startswith("int"):
                    continue        # a listing date column holds text, or ints
                yield pytest.param(road, table, column, case, id="{}-{}.{}-{}".format(road, table, column, name))


@pytest.mark.parametrize("road,table,column,case", list(_typed_refusals()))
def test_typed_columns_refuse_a_value_that_is_no_day_in_range_naming_the_row(saved, tmp_path, road, table,
                                                                             column, case):
    kind, value, shown, reason = case
    _install(road, saved, tmp_path)
    expected = _answers()
    df = saved[table].copy()
    row = len(df) // 2
    values = TYPED[kind](pd.to_datetime(df[column])).to_numpy().copy()
    values[row] = value
    df[column] = values
    tables = dict(saved, **{table: df})
    context = " ({})".format(df["order_book_id"].iloc[row]) if "order_book_id" in df.columns else ""
    if (table, column) == ("st", "end_date"):
        context = " ({} {})".format(df["order_book_id"].iloc[row], pd.Timestamp(df["start_date"].iloc[row]).date())
    if reason == OUT and column in MARKS:
        reason += MARKS[column]
    with pytest.raises(StoreError) as e:
        _install(road, tables, tmp_path)
    assert str(e.value) == "ostrel store: {}: column '{}' holds {} in row {}{}; {}".format(
        _where(road, table), column, shown, row, context, reason)
    _same(expected, _answers())


# Zoned date columns: each value is the day it falls on in Asia/Shanghai. The day's midnight
# in its own zone, its Shanghai midnight or its 15:00 in Shanghai (the close), held in the
# zone, as a timestamptz column or Spark's Parquet timestamps give them.
ZONED_TIMES = {
    "local midnight": lambda d, zone: d.dt.tz_localize(zone),
    "Shanghai midnight": lambda d, zone: d.dt.tz_localize(ZONE).dt.tz_convert(zone),
    "15:00 Shanghai": lambda d, zone: (d + pd.Timedelta(hours=15)).dt.tz_localize(ZONE).dt.tz_convert(zone),
}
ZONED_KINDS = {
    "DatetimeTZDtype": lambda s: s,
    "timestamp[s, tz][pyarrow]": lambda s: s.astype(pd.ArrowDtype(pa.timestamp("s", str(s.dt.tz)))),
    "objects": lambda s: s.astype(object),
}


@pytest.fixture(scope="module")
def saved_answers(saved):
    ostrel.init(tables=saved)
    return _answers()


@pytest.mark.parametrize("kind", ZONED_KINDS.values(), ids=ZONED_KINDS.keys())
@pytest.mark.parametrize("time", ZONED_TIMES.values(), ids=ZONED_TIMES.keys())
@pytest.mark.parametrize("zone", ["UTC", "Asia/Shanghai", "America/New_York", "Asia/Tokyo"])
@pytest.mark.parametrize("road", ["store", "tables"])
def test_zoned_columns_read_as_the_days_they_fall_on_in_shanghai(saved, saved_answers, tmp_path, road, zone, time,
                                                                  kind):
    # a midnight east of Shanghai (Tokyo's, 23:00 there) falls on the day before: the next
    # day's stands for each day
    early = (zone, time) == ("Asia/Tokyo", ZONED_TIMES["local midnight"])
    zoned = {name: df.copy() for name, df in saved.items()}
    for table, column in DATE_COLUMNS:
        days = pd.to_datetime(saved[table][column])
        zoned[table][column] = kind(time(days + pd.Timedelta(days=1) if early else days, zone))
    _install(road, zoned, tmp_path)
    _same(saved_answers, _answers())


@pytest.mark.parametrize("road", ["store", "tables"])
def test_zoned_midnights_of_summer_times_and_local_mean_time_read_as_their_days(saved, tmp_path, road):
    # Shanghai kept summer time (UTC+9) from 1986 to 1991, and its local mean time (UTC+8:05:43) to 1900
    extra = pd.DatetimeIndex(["1900-06-01", "1988-06-01", "1988-12-01", "1991-07-01", "1991-09-16"])
    days = pd.DatetimeIndex(pd.to_datetime(saved["calendar"]["date"])).append(extra).sort_values()
    zoned = days.tz_localize(ZONE).tz_convert("UTC")
    assert {t.strftime("%H:%M:%S") for t in zoned[:5]} == {"15:54:17", "15:00:00", "16:00:00"}
    _install(road, dict(saved, calendar=pd.DataFrame({"date": zoned})), tmp_path)
    assert ostrel.get_trading_dates("1900-01-01", "1991-12-31") == list(extra)


def test_the_last_day_is_read_to_its_last_instant_as_the_client_reads_it(saved):
    last = "2262-04-11 23:59:59.999999999"
    calendar = pd.DataFrame({"date": list(saved["calendar"]["date"].astype(str)) + [last]})
    ostrel.init(tables=dict(saved, calendar=calendar))
    assert ostrel.get_trading_dates(last, last) == [pd.Timestamp("2262-04-11")]


@pytest.mark.parametrize("road", ["store", "tables"])
def test_a_bool_column_is_refused_as_no_dates(saved, tmp_path, road):
    tables = dict(saved, capital=saved["capital"].assign(date=True))
    with pytest.raises(StoreError, match=r"^ostrel store: {}: column 'date' must hold dates, got bool \(first "
                                         r"value True\)$".format(re.escape(_where(road, "capital")))):
        _install(road, tables, tmp_path)


# how a period still running may end: (kind of the end_date column, the end); the other
# periods' ends are written in the same kind
RUNNING = {
    "no end_date": (object, None),
    "NaT": ("datetime64[ns]", pd.NaT),
    "blank cell of a float column": (np.float64, np.nan),
    "'9999-12-31'": (object, "9999-12-31"),
    "'2999-12-31'": (object, "2999-12-31"),
    "'99991231'": (object, "99991231"),
    "'2262-04-12'": (object, "2262-04-12"),
    "int 99991231": (np.int64, 99991231),
    "datetime64[us] 9999-12-31": ("datetime64[us]", np.datetime64("9999-12-31", "us")),
    "date 9999-12-31": ("date", dt.date(9999, 12, 31)),
    # the last day of the range is a day like any other
    "'2262-04-11'": (object, "2262-04-11"),
    "'2262-04-10'": (object, "2262-04-10"),
}


def _column_of(kind, days, last):
    if kind == "date":
        return pd.Series(list(days.dt.date) + [last], dtype=object)
    if kind is object:
        return pd.Series(list(days.dt.strftime("%Y-%m-%d")) + [last], dtype=object)
    if kind in (np.float64, np.int64):
        return pd.Series(np.append(_ymd(days).to_numpy(), last).astype(kind))
    return pd.Series(np.append(days.to_numpy().astype(kind), np.datetime64(last) if last is not pd.NaT else
                               np.datetime64("NaT")).astype(kind))


@pytest.mark.parametrize("kind,end", RUNNING.values(), ids=RUNNING.keys())
@pytest.mark.parametrize("road", ["store", "tables"])
def test_an_st_period_still_running_lasts_to_the_end_of_the_data(saved, tmp_path, road, kind, end):
    st = saved["st"]      # 600000.XSHG in February, before its listing: no st days
    running = pd.DataFrame({"order_book_id": list(st["order_book_id"]) + ["600001.XSHG"],
                            "start_date": list(st["start_date"]) + [pd.Timestamp("2024-03-01")],
                            "end_date": _column_of(kind, pd.to_datetime(st["end_date"]), end)})
    _install(road, dict(saved, st=running), tmp_path)
    # independently: the calendar's days from the start through the data's last day
    calendar = pd.to_datetime(saved["calendar"]["date"])
    data_end = pd.Timestamp(saved["meta"].set_index("key")["value"]["data_end"])
    days = calendar[(calendar >= "2024-03-01") & (calendar <= data_end)]
    client = ostrel.client.get_client()
    answer = client.execute("get_st_days", ["600001.XSHG"], 20240101, 20251231)
    assert answer == {"600001.XSHG": tuple(int(d.strftime("%Y%m%d")) for d in days)}
    ostrel.save(str(tmp_path / "again"))       # and a store written from it holds the same days
    ostrel.init(str(tmp_path / "again"))
    assert client.execute("get_st_days", ["600001.XSHG"], 20240101, 20251231) == answer


@pytest.mark.parametrize("spell", ["{:%Y-%m-%d}", "{:%Y%m%d}", "{:%Y/%m/%d}", "{:%Y.%m.%d}", "{0.year}-{0.month}-{0.day}"])
def test_the_first_and_last_days_of_the_range_are_days_like_any_other(saved, spell):
    first, last = pd.Timestamp("1677-09-22"), pd.Timestamp("2262-04-11")
    tables = dict(saved, st=pd.DataFrame({"order_book_id": ["600001.XSHG"], "start_date": [spell.format(first)],
                                          "end_date": [spell.format(last)]}),
                  capital=saved["capital"].assign(date=spell.format(first)))
    ostrel.init(tables=tables)
    calendar = pd.to_datetime(saved["calendar"]["date"])
    days = calendar[(calendar >= "2024-01-02") & (calendar <= "2024-03-29")]
    answer = ostrel.client.get_client().execute("get_st_days", ["600001.XSHG"], 20240101, 20240329)
    assert answer["600001.XSHG"] == tuple(int(d.strftime("%Y%m%d")) for d in days)
    # a share count dated the first day of the range holds from the first data day (the
    # stock's last row wins where it has several)
    capital = ostrel.get_factor("600001.XSHG", "capital", "2024-01-02", "2024-03-29")
    rows = saved["capital"]["capital"][saved["capital"]["order_book_id"] == "600001.XSHG"]
    assert len(rows) and (capital.to_numpy() == rows.iloc[-1]).all()


@pytest.mark.parametrize("road", ["store", "tables"])
def test_a_de_listing_date_of_2999_12_31_reads_as_not_delisted(saved, tmp_path, road):
    _install(road, saved, tmp_path)
    expected = _answers()
    inst = saved["instruments"]
    still = inst["de_listed_date"] == "0000-00-00"
    marked = inst.assign(de_listed_date=inst["de_listed_date"].where(~still, "2999-12-31"))
    _install(road, dict(saved, instruments=marked), tmp_path)
    answers = _answers()
    listed = answers.pop("instruments")
    assert list(listed["de_listed_date"]) == list(marked["de_listed_date"])
    pd.testing.assert_frame_equal(listed.drop(columns="de_listed_date"), expected.pop("instruments").drop(columns="de_listed_date"))
    _same(expected, answers)


@pytest.mark.parametrize("with_calendar", [True, False])
@pytest.mark.parametrize("road", ["store", "tables"])
def test_a_price_off_the_calendar_is_refused_naming_its_row_and_code(saved, tmp_path, road, with_calendar):
    _install(road, saved, tmp_path)
    expected = _answers()
    prices = saved["prices"].copy()
    # 2024-02-12 is a Monday of the Spring Festival holidays, on the synthetic rule as in
    # the saved calendar; the code has no other row that day
    row = int(np.flatnonzero(pd.to_datetime(prices["date"]) == "2024-02-08")[1])
    prices.loc[row, "date"] = pd.Timestamp("2024-02-12")
    tables = dict(saved, prices=prices)
    if not with_calendar:
        del tables["calendar"]
    with pytest.raises(StoreError) as e:
        _install(road, tables, tmp_path)
    message = "ostrel store: {}: column 'date' holds 2024-02-12 in row {} ({}), which is not a trading date of " \
              "the calendar".format(_where(road, "prices"), row, prices["order_book_id"].iloc[row])
    if not with_calendar:
        message += ("; the store has no calendar table, so its calendar is the synthetic exchange's (weekdays "
                    "less the holidays of its own rule): give your trading dates as a 'calendar' table")
    assert str(e.value) == message
    _same(expected, _answers())


def test_an_argument_of_a_month_still_reads_as_its_first_day(saved):
    # as a table row the same text is refused (the table of refusals above)
    ostrel.init(tables=saved)
    assert ostrel.get_trading_dates("2024-02", "2024-02-05")[0] == pd.Timestamp("2024-02-01")
    assert ostrel.get_trading_dates("Feb 2024", "2024-02-05")[0] == pd.Timestamp("2024-02-01")


# a store row -> the day it reads as, or why it is refused: the spellings read all at once
# need one separator throughout and a month and day of one or two digits ('2024112' is no
# 2 November, '2024/01-03' no 3 January)
NOT_EIGHT = "a date without separators has eight digits, 'YYYYMMDD'"
MIXED = "its separators differ; one separator stands throughout"
COMPACT_TIME = "a time without colons is 'T' and 'HHMM' or 'HHMMSS' right after the date ('20240102T103000')"
STORE_ROWS = [
    ("20240103", "2024-01-03"), ("2024-1-3", "2024-01-03"), ("2024/01/04", "2024-01-04"), ("2024.1.04", "2024-01-04"),
    ("2024-01-03 10:30", "2024-01-03"), ("2024-01-03T09:30:00.5", "2024-01-03"), ("20240104 23:59:59", "2024-01-04"),
    ("2024-01-03 10:30 PM", "2024-01-03"), ("03 Jan 2024", "2024-01-03"), ("JAN/4/2024", "2024-01-04"),
    ("2024年1月3日", "2024-01-03"), ("2024年01月04日", "2024-01-04"),
    ("2024112", NOT_EIGHT), ("2024103", NOT_EIGHT), ("202401031", NOT_EIGHT),
    ("2024/01-03", MIXED), ("2024-01/03", MIXED), ("2024.01-03", MIXED),
    ("2024-0103", "a month or a day has one or two digits"), ("2024-01-003", "a month or a day has one or two digits"),
    ("202401-03", GUESSED), ("2024,01,03", "a comma is no separator"),
    ("2024-01-03 24:00", NOT_A_DATE), ("2024-01-03 10:60", NOT_A_DATE),
    ("2024-01-03 10 PM", "an hour needs its minutes"), ("03 Janu 2024", NOT_A_DATE),
    ("2024年1月", WHOLE), ("Jan 2024", WHOLE),
    # a time without colons after a space is no time the store reads ('20240102T103000' is)
    ("20240102 103000", COMPACT_TIME), ("2024-01-02 1030", COMPACT_TIME), ("2024/01/02 103000", COMPACT_TIME),
    ("20240103T103000", "2024-01-03"),
    # a comma after the day of a month name, whatever the day's width
    ("Jan 3,2024", "2024-01-03"), ("Jan 03,2024", "2024-01-03"), ("Jan. 4,2024 10:30", "2024-01-04"),
]


@pytest.mark.parametrize("text,reading", STORE_ROWS)
@pytest.mark.parametrize("road", ["store", "tables"])
def test_store_rows_read_as_the_day_they_spell_or_are_refused(saved, tmp_path, road, text, reading):
    st = pd.DataFrame({"order_book_id": ["600001.XSHG"], "start_date": [text], "end_date": ["2024-01-05"]})
    tables = dict(saved, st=st)
    if reading[0].isdigit():
        _install(road, tables, tmp_path)
        days = pd.bdate_range(reading, "2024-01-05")     # no holiday in these days
        answer = ostrel.client.get_client().execute("get_st_days", ["600001.XSHG"], 20240101, 20240329)
        assert answer == {"600001.XSHG": tuple(int(d.strftime("%Y%m%d")) for d in days)}
    else:
        with pytest.raises(StoreError) as e:
            _install(road, tables, tmp_path)
        assert str(e.value) == "ostrel store: {}: column 'start_date' holds {!r} in row 0 (600001.XSHG); {}".format(
            _where(road, "st"), text, reading)


def _grid():
    """Date strings about the spellings the store reads all at once, and their edges."""
    texts = set()
    days = [(2024, 1, 2), (2024, 12, 31), (2023, 2, 29), (2024, 2, 29), (2024, 13, 1), (2024, 4, 31), (2024, 0, 5),
            (2024, 6, 0), (1677, 9, 21), (1677, 9, 22), (2262, 4, 11), (2262, 4, 12), (999, 1, 2), (9999, 12, 31)]
    seps = ["-", "/", ".", " ", "", ","]
    times = [" 10:30", "T10:30", " 9:05", " 23:59:59", " 00:00:00", " 24:00", " 23:60", " 10:30:60", " 10:30:00.5",
             " 10:30:00,123456789", " 10:30:00.", " 10:30 PM", "  10:30", " 1:5", " 10:30+08:00", "T103000", " 10",
             " 103000", " 1030", "T1030"]
    names = ["jan", "Jun", "DEC", "December", "february", "Sept", "Janu", "Mayday"]
    for y, m, d in days:
        for mw, dw in [("{}", "{}"), ("{:02d}", "{:02d}"), ("{:02d}", "{}"), ("{:03d}", "{:02d}"), ("{:02d}", "{:03d}")]:
            mm, dd = mw.format(m), dw.format(d)
            for a in seps:
                for b in seps:
                    date = "{:04d}{}{}{}{}".format(y, a, mm, b, dd)
                    texts.add(date)
                    if a == b and mw == dw:
                        texts.update(date + t for t in times)
            texts.add("{:04d}年{}月{}日".format(y, mm, dd))
            texts.add(_wide("{:04d}年{}月{}日".format(y, mm, dd)))
        for name in names:
            for a in [" ", "-", "/", ".", ", ", ""]:
                for b in [" ", "-", "/", ".", ", "]:
                    texts.update(["{}{}{}{}{:04d}".format(d, a, name, b, y), "{}{}{}{}{:04d}".format(name, a, d, b, y)])
    return sorted(texts)


def test_the_store_reads_at_once_each_string_as_one_by_one(monkeypatch):
    grid = _grid()
    one_by_one = [ostrel.store._text_day(t) for t in grid]
    asked = []
    reader = ostrel.store._text_day
    monkeypatch.setattr(ostrel._column_days, "_text_day", lambda text: asked.append(text) or reader(text))
    days, refused = ostrel.store._text_days(grid)
    at_once = [(int(days[k]), refused.get(k)) for k in range(len(grid))]
    assert {t: (a, b) for t, a, b in zip(grid, at_once, one_by_one) if a != b} == {}
    # the common spellings with a time of day or a month name were read all at once
    taken = set(grid) - set(asked)
    assert {"2024-01-02 10:30", "2024-01-02T10:30", "2024/12/31 23:59:59", "2024.01.02 10:30:00.5", "20240102 9:05",
            "2 Jun 2024", "31 DEC 2024", "2-february-2024", "Jun/2/2024", "2024年1月2日", "２０２４年０１月０２日",
            "2024-1-2", "20240102"} <= taken


# the edges of the range in a datetime column of each unit: (value, how it reads): a day it
# reads as (its text reads the same), or None for no day: before the range, past it, NaT
def _edges(unit):
    tick = np.timedelta64(1, unit)
    edges = {"first day": (np.datetime64("1677-09-22", unit), "1677-09-22"),
             "last tick before the range": (np.datetime64("1677-09-22", unit) - tick, None),
             "last day": (np.datetime64("2262-04-11", unit), "2262-04-11"),
             "NaT": (np.datetime64("NaT", unit), None)}
    if unit != "ns":        # nanoseconds end on the last day of the range
        edges["last tick of the range"] = (np.datetime64("2262-04-12", unit) - tick, "2262-04-11")
        edges["day after the range"] = (np.datetime64("2262-04-12", unit), None)
    else:
        edges["last tick before the range"] = (np.datetime64(pd.Timestamp.min.value, "ns"), None)
        edges["last tick of the range"] = (np.datetime64(pd.Timestamp.max.value, "ns"), "2262-04-11")
    return edges


def _edge_cases():
    for road in ("store", "tables"):
        for unit in ("ns", "us", "ms", "s"):
            for name, (value, day) in _edges(unit).items():
                for table, column in (("capital", "date"), ("st", "start_date"), ("st", "end_date")):
                    yield pytest.param(road, unit, table, column, value, day,
                                       id="{}-{}-{}.{}-{}".format(road, unit, table, column, name))


@pytest.mark.parametrize("road,unit,table,column,value,day", list(_edge_cases()))
def test_datetime_columns_of_every_unit_read_the_edges_of_the_range_as_their_days(saved, tmp_path, road, unit,
                                                                                  table, column, value, day):
    row = 0
    st = pd.DataFrame({"order_book_id": ["600001.XSHG", "600000.XSHG"],
                       "start_date": pd.to_datetime(["2024-03-01", "2024-02-01"]),
                       "end_date": pd.to_datetime(["2024-03-08", "2024-02-29"])})
    base = dict(saved, st=st)
    typed = base[table].copy()
    typed[column] = typed[column].to_numpy().astype("datetime64[{}]".format(unit))
    typed.loc[row, column] = value
    assert typed[column].dtype == "datetime64[{}]".format(unit)
    shown = repr(typed[column].iloc[row])
    # what the cell reads as: its day as text, or for no day what the rule makes of it
    if day is not None:
        reference = day
    elif (table, column) == ("st", "end_date") and not np.isnat(value) and value > np.datetime64("2262-01-01"):
        reference = "9999-12-31"       # past the range: a period still running
    elif (table, column) == ("st", "end_date") and np.isnat(value):
        reference = None
    else:
        reference = "1677-09-21" if not np.isnat(value) else None
    text = base[table].copy()
    text[column] = pd.Series([d.strftime("%Y-%m-%d") for d in pd.to_datetime(text[column])], dtype=object)
    text.loc[row, column] = reference
    expected_error = None
    try:
        _install("tables", dict(base, **{table: text}), tmp_path)
        expected = _answers()
    except StoreError as e:
        expected_error = str(e).replace("holds {!r}".format(reference), "holds " + shown)
    if expected_error is None:
        _install(road, dict(base, **{table: typed}), tmp_path)
        _same(expected, _answers())
    else:
        _install(road, saved, tmp_path)
        before = _answers()
        with pytest.raises(StoreError) as e:
            _install(road, dict(base, **{table: typed}), tmp_path)
        assert str(e.value) == expected_error.replace("table '{}'".format(table), _where(road, table))
        _same(before, _answers())


# ---------------------------------------------------------------- every dtype pandas can hold
# How each kind of column is read, as a function of the column's days: "days" (as the
# datetime store), "small" (an int too narrow for YYYYMMDD: refused as no date in row 0),
# "empty" (no value in any row), "float32"/"float16" (refused: they cannot hold every
# YYYYMMDD) or "none" (no dates: refused naming the column and its dtype).
ZONE = "Asia/Shanghai"


def _numpy_kind(kind):
    if kind.kind == "M":
        return "days", lambda d: d.to_numpy().astype(kind)
    if kind.kind in "iu":
        if kind.itemsize < 4:
            return "small", lambda d: d.dt.day.to_numpy().astype(kind)
        return "days", lambda d: _ymd(d).to_numpy().astype(kind)
    if kind.kind == "f":
        how = "days" if kind.itemsize >= 8 else "float{}".format(8 * kind.itemsize)
        return how, lambda d: (_ymd(d) if kind.itemsize >= 4 else d.dt.day).to_numpy().astype(kind)
    if kind.kind == "O":
        return "days", lambda d: np.array([t.strftime("%Y-%m-%d") for t in d], dtype=object)
    if kind.kind == "m":
        return "none", lambda d: (d - pd.Timestamp("2024-01-01")).to_numpy().astype(kind)
    return "none", lambda d: _ymd(d).to_numpy().astype(kind)      # bool, complex


def _arrow_values(t, d):
    """An array of type `t` for the days `d`, and how it reads."""
    texts = [x.strftime("%Y-%m-%d") for x in d]
    if pa.types.is_timestamp(t):
        if t.tz is not None:
            return pa.array((d + pd.Timedelta(hours=15)).dt.tz_localize(t.tz)).cast(t), "days"
        return pa.array(d).cast(t), "days"
    if pa.types.is_date(t):
        return pa.array(d).cast(pa.date32()).cast(t), "days"
    if pa.types.is_integer(t):
        if t.bit_width < 32:
            return pa.array(d.dt.day.to_numpy()).cast(t), "small"
        return pa.array(_ymd(d).to_numpy()).cast(t), "days"
    if pa.types.is_floating(t):
        values = (_ymd(d) if t.bit_width >= 32 else d.dt.day).to_numpy().astype(t.to_pandas_dtype())
        return pa.array(values, t), "days" if t.bit_width == 64 else "float{}".format(t.bit_width)
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        return pa.array(texts).cast(t), "days"
    if pa.types.is_dictionary(t):
        return pa.array(texts).dictionary_encode(), "days"
    if pa.types.is_null(t):
        return pa.nulls(len(d)), "empty"
    if pa.types.is_boolean(t):
        return pa.array([True] * len(d)), "none"
    if pa.types.is_time(t):
        return pa.array([dt.time(15)] * len(d)).cast(t), "none"
    if pa.types.is_duration(t):
        return pa.array(d - pd.Timestamp("2024-01-01")).cast(t), "none"
    if pa.types.is_fixed_size_binary(t):
        return pa.array([x.encode().ljust(t.byte_width) for x in texts], t), "none"
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_binary_view(t):
        return pa.array([x.encode() for x in texts], t), "none"
    if pa.types.is_decimal(t):
        return pa.array([__import__("decimal").Decimal(int(v)) for v in _ymd(d)], t), "none"
    if pa.types.is_interval(t):
        return pa.array([pa.MonthDayNano([0, 1, 0])] * len(d), t), "none"
    raise AssertionError("no values for {}".format(t))


def _arrow_types():
    """Every type pyarrow makes without arguments, and each unit and zone of the others."""
    found = {"bool": pa.bool_(), "month_day_nano_interval": pa.month_day_nano_interval()}
    for n in dir(pa):       # the factories of the types pyarrow can tell apart
        if hasattr(pa.types, "is_" + n.rstrip("_")):
            try:
                t = getattr(pa, n)()
            except TypeError:       # a type of parameters, given below
                continue
            found[str(t)] = t
    for unit in ("s", "ms", "us", "ns"):
        found["timestamp[{}]".format(unit)] = pa.timestamp(unit)
        found["timestamp[{}, tz]".format(unit)] = pa.timestamp(unit, ZONE)
        found["duration[{}]".format(unit)] = pa.duration(unit)
    for unit in ("s", "ms"):
        found["time32[{}]".format(unit)] = pa.time32(unit)
    for unit in ("us", "ns"):
        found["time64[{}]".format(unit)] = pa.time64(unit)
    for bits in (32, 64, 128, 256):
        found["decimal{}".format(bits)] = getattr(pa, "decimal{}".format(bits))(8, 0)
    found["dictionary"] = pa.dictionary(pa.int32(), pa.string())
    found["fixed_size_binary"] = pa.binary(16)
    return found


def _arrow_kind(t):
    def make(d):
        return pd.Series(pd.arrays.ArrowExtensionArray(_arrow_values(t, d)[0]), index=d.index)
    return _arrow_values(t, pd.Series(pd.to_datetime(["2024-01-02"])))[1], make


def _extension_kinds():
    """Columns of every dtype class pandas has (besides numpy's and pyarrow's)."""
    ymd = lambda kind: lambda d: _ymd(d).astype(kind)       # noqa: E731
    texts = lambda kind: lambda d: d.dt.strftime("%Y-%m-%d").astype(kind)     # noqa: E731
    kinds = {
        "BooleanDtype": [("boolean", "none", lambda d: pd.Series(True, index=d.index, dtype="boolean"))],
        "CategoricalDtype": [("category of text", "days", texts("category")),
                             ("category of ints", "days", lambda d: _ymd(d).astype("category")),
                             ("category of datetimes", "days", lambda d: d.astype("category"))],
        "DatetimeTZDtype": [("zoned", "days", lambda d: (d + pd.Timedelta(hours=15)).dt.tz_localize(ZONE))],
        "IntervalDtype": [("interval", "none", lambda d: pd.Series(pd.arrays.IntervalArray.from_arrays(
            _ymd(d), _ymd(d) + 1), index=d.index))],
        "PeriodDtype": [("period[D]", "none", lambda d: d.dt.to_period("D"))],
        "SparseDtype": [("Sparse[int64]", "days", ymd(pd.SparseDtype(np.int64, 0))),
                        ("Sparse[float64]", "days", ymd(pd.SparseDtype(np.float64, np.nan)))],
        "StringDtype": [("string[python]", "days", texts(pd.StringDtype("python"))),
                        ("string[pyarrow]", "days", texts(pd.StringDtype("pyarrow"))),
                        ("str (python)", "days", texts(pd.StringDtype("python", na_value=np.nan))),
                        ("str", "days", texts(pd.StringDtype("pyarrow", na_value=np.nan)))],
        "ArrowDtype": [("{}[pyarrow]".format(n),) + _arrow_kind(t) for n, t in _arrow_types().items()],
    }
    for name in _dtype_classes():
        if name in kinds:
            continue
        try:
            kind = getattr(pd, name)()      # the nullable ints and floats
            number = kind.kind in "iuf"
        except Exception:       # noqa: BLE001 - a class this table does not know: the tripwire names it
            continue
        if not number:
            continue
        how = ("days" if kind.itemsize >= 4 else "small") if kind.kind in "iu" else \
            ("days" if kind.itemsize >= 8 else "float{}".format(8 * kind.itemsize))
        make = (lambda k: lambda d: d.dt.day.astype(k))(kind) if how == "small" else ymd(kind)
        kinds[name] = [(str(kind), how, make)]
    return [k for group in kinds.values() for k in group]


def _dtype_classes():
    """The names of the dtype classes pandas offers at its top level."""
    return {name for name in dir(pd) if isinstance(getattr(pd, name), type) and
            issubclass(getattr(pd, name), pd.api.extensions.ExtensionDtype)}


def _every_kind():
    kinds = []
    seen = set()
    for code in np.typecodes["All"]:
        kind = np.dtype(code)
        if kind.kind in "MmV" or kind in seen or kind.kind in "SU":   # pandas holds text as objects
            continue
        seen.add(kind)
        kinds.append((str(kind),) + _numpy_kind(kind))
    for unit in ("s", "ms", "us", "ns"):
        for letter in "Mm":
            kind = np.dtype("{}8[{}]".format(letter, unit))
            kinds.append((str(kind),) + _numpy_kind(kind))
    return kinds + _extension_kinds()


def _with_null(make, value=None):
    """`make`'s column with no value (`value`) in its middle row; None where its kind holds none."""
    def made(d):
        col = make(d)
        col = pd.Series(col, index=d.index, dtype=col.dtype)
        k = len(col) // 2
        if isinstance(col.dtype, pd.ArrowDtype):
            arr = pa.array(col.array)
            values = [None if i == k else v for i, v in enumerate(arr.to_pylist())]
            return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, arr.type)), index=col.index)
        col = col.copy()
        col.iloc[k] = value
        return col
    days = pd.Series(pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            held = made(days)
    except (TypeError, ValueError):
        return None
    return made if held.dtype == make(days).dtype and held.isna().tolist() == [False, True, False] else None


def _in_chunks(make):
    """`make`'s pyarrow column in three chunks (the middle one empty), a dictionary each its own,
    as a file of several row groups, or frames concatenated, give it."""
    def made(d):
        arr = pa.array(make(d).array)
        if isinstance(arr, pa.ChunkedArray):
            arr = arr.combine_chunks()
        k = len(arr) // 2
        parts = [arr.slice(0, k), arr.slice(k, 0), arr.slice(k)]
        if pa.types.is_dictionary(arr.type):
            parts = [p.dictionary_decode().dictionary_encode() for p in parts]
        return pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array(parts, arr.type)), index=d.index)
    return made


def _null_and_chunked_kinds(kinds):
    """Each kind read as days with a missing value in its middle row where it can hold one
    ("null": refused as a missing date, an st period still running), and each pyarrow kind
    that is read in chunks (zoned ones aside: their own table covers them)."""
    more = []
    for name, how, make in kinds:
        if "tz" in name or name == "zoned":
            continue
        if how == "days":
            for value, shown in [(None, "a null")] + ([(np.nan, "NaN"), (pd.NA, "pd.NA")] if name == "object" else []):
                nulled = _with_null(make, value)
                if nulled is not None:
                    more.append(("{} with {}".format(name, shown), "null", nulled))
        if name.endswith("[pyarrow]") and how != "none":
            more.append(("{} in chunks".format(name), how, _in_chunks(make)))
    return kinds + more


KINDS = {name: (how, make) for name, how, make in _null_and_chunked_kinds(_every_kind())}


def _parquet_holds(make):
    try:
        column = make(pd.Series(pd.to_datetime(["2024-01-02", "2024-01-03"])))
        pq.write_table(pa.Table.from_pandas(pd.DataFrame({"c": column}), preserve_index=False), pa.BufferOutputStream())
        return True
    except Exception:       # noqa: BLE001 - not held: the kind is still read from tables
        return False


def _kind_cases():
    for name, (how, make) in KINDS.items():
        for road in ("tables", "store") if _parquet_holds(make) else ("tables",):
            for table, column in (("capital", "date"), ("st", "end_date"), ("instruments", "listed_date")):
                yield pytest.param(road, table, column, name, id="{}-{}.{}-{}".format(road, table, column, name))


def _uncovered(kinds):
    """The dtype classes pandas offers that no kind of `kinds` makes a column of."""
    covered = {type(make(pd.Series(pd.to_datetime(["2024-01-02"]))).dtype).__name__ for how, make in kinds.values()}
    return sorted(_dtype_classes() - covered)


def test_the_kinds_cover_every_dtype_class_pandas_offers():
    assert _uncovered(KINDS) == [], "no column kind tried for these dtype classes of pandas"


class _TakesParametersDtype(pd.api.extensions.ExtensionDtype):
    """A dtype class as a later pandas may add one, built only with its parameters."""
    name = "takes_parameters"
    type = object

    def __init__(self, unit):
        self.unit = unit


def test_a_dtype_class_the_kinds_do_not_know_fails_only_the_tripwire(monkeypatch):
    # the kinds are built while the tests are collected: a class that takes parameters must
    # not stop collection, only the tripwire, which names it
    monkeypatch.setattr(pd, "TakesParametersDtype", _TakesParametersDtype, raising=False)
    kinds = {name: (how, make) for name, how, make in _null_and_chunked_kinds(_every_kind())}
    assert sorted(kinds) == sorted(KINDS)
    assert _uncovered(kinds) == ["TakesParametersDtype"]


@pytest.mark.parametrize("road,table,column,name", list(_kind_cases()))
def test_a_date_column_of_any_dtype_reads_or_is_refused_clearly(saved, tmp_path, road, table, column, name):
    how, make = KINDS[name]
    _install(road, saved, tmp_path)
    expected = _answers()
    df = saved[table].copy()
    df[column] = make(pd.to_datetime(df[column]).reset_index(drop=True))
    given = df.copy()
    tables = dict(saved, **{table: df})
    where = "ostrel store: {}: column '{}' ".format(_where(road, table), column)
    row = len(df) // 2 if how == "null" else 0
    if how in ("empty", "null") and (table, column) == ("st", "end_date"):
        how = "days"        # periods still running
        running = saved["st"]["end_date"].astype(object).where(saved["st"].index != row, None)
        _install("tables", dict(saved, st=saved["st"].assign(end_date=running if how == "null" else None)), tmp_path)
        expected = _answers()
    if how == "days":
        _install(road, tables, tmp_path)
        _same(expected, _answers())
    else:
        with pytest.raises(StoreError) as e:
            _install(road, tables, tmp_path)
        message = str(e.value)
        if how in ("float32", "float16"):
            assert message == where[:-1] + ": a {} column cannot hold every date YYYYMMDD exactly; give the dates " \
                                           "as text or integers".format(how)
        elif how == "none":
            if road == "tables":
                assert re.fullmatch(re.escape(where + "must hold dates, got {} ".format(df[column].dtype)) +
                                    r"\(first value .+\)", message), message
            else:       # Parquet may give the column back in another kind, refused as that kind is
                assert message.startswith(where), message
        else:
            reason = NOT_A_DATE if how == "small" else "a date is required"
            assert message.startswith(where + "holds ") and " in row {} ".format(row) in message, message
            assert message.endswith(reason), message
        _same(expected, _answers())
    # the caller's table is left as it was (pandas compares the values of some pyarrow kinds no more)
    pd.testing.assert_frame_equal(df.drop(columns=column), given.drop(columns=column))
    if isinstance(df[column].dtype, pd.ArrowDtype):
        assert pa.array(df[column].array).equals(pa.array(given[column].array))
    else:
        pd.testing.assert_series_equal(df[column], given[column])


def _listing(saved):
    """The instruments with each listing mark in use: 600000.XSHG without a real listing date,
    600001.XSHG marked not delisted by '2999-12-31'."""
    inst = saved["instruments"].copy()
    inst.loc[inst["order_book_id"] == "600000.XSHG", "listed_date"] = "2999-12-31"
    inst.loc[inst["order_book_id"] == "600001.XSHG", "de_listed_date"] = "2999-12-31"
    return inst


def _day_first(texts):
    """A day-first file's listing dates converted as the guide says (no date: an empty cell)."""
    days = ["" if t in ("0000-00-00", "2999-12-31") else pd.Timestamp(t).strftime("%d/%m/%Y") for t in texts]
    return pd.to_datetime(pd.Series(days, dtype=object), format="%d/%m/%Y")


# a listing date column of another kind, as a function of its texts, and whether it holds the marks
LISTING_KINDS = {
    "categorical": (lambda texts: texts.astype("category"), True),
    "day-first file converted": (_day_first, False),
    "datetime64[ns]": (lambda texts: _day_first(texts).astype("datetime64[ns]"), False),
    "timestamp[pyarrow]": (lambda texts: _day_first(texts).astype("timestamp[ms][pyarrow]"), False),
    "date32[pyarrow]": (lambda texts: _day_first(texts).astype("date32[day][pyarrow]"), False),
}


@pytest.mark.parametrize("kind", LISTING_KINDS.values(), ids=LISTING_KINDS.keys())
@pytest.mark.parametrize("road", ["store", "tables"])
def test_listing_columns_of_categories_and_datetimes_read_as_their_text(saved, tmp_path, road, kind):
    make, marks = kind
    inst = _listing(saved) if marks else saved["instruments"]
    _install(road, dict(saved, instruments=inst), tmp_path)
    expected = _answers()
    typed = inst.assign(**{c: make(inst[c]) for c in ("listed_date", "de_listed_date")})
    assert typed["de_listed_date"].isna().any() == (not marks)     # NaT: not delisted
    _install(road, dict(saved, instruments=typed), tmp_path)
    _same(expected, _answers())


# a year-first file's listing dates converted by pandas ('0000-00-00' is no day: a blank, not delisted), or
# written as YYYYMMDD (not delisted written '29991231'); and the text each of its de-listing marks stands for
MARK_KINDS = {
    "datetime64[us]": (lambda t: pd.to_datetime(t.replace("0000-00-00", None)).astype("datetime64[us]"),
                       "0000-00-00"),
    "datetime64[s]": (lambda t: pd.to_datetime(t.replace("0000-00-00", None)).astype("datetime64[s]"),
                      "0000-00-00"),
    "timestamp[pyarrow]": (lambda t: pd.to_datetime(t.replace("0000-00-00", None)).astype("timestamp[us][pyarrow]"),
                           "0000-00-00"),
    "int YYYYMMDD": (lambda t: t.replace("0000-00-00", "2999-12-31").str.replace("-", "").astype("int64"),
                     "2999-12-31"),
    "date objects": (lambda t: pd.Series([None if x == "0000-00-00" else dt.date.fromisoformat(x) for x in t],
                                         index=t.index, dtype=object), "0000-00-00"),
}


@pytest.mark.parametrize("kind", MARK_KINDS.values(), ids=MARK_KINDS.keys())
@pytest.mark.parametrize("road", ["store", "tables"])
def test_the_mark_2999_12_31_held_as_a_day_reads_as_the_mark(saved, tmp_path, road, kind):
    make, not_delisted = kind
    inst = _listing(saved)
    _install(road, dict(saved, instruments=inst.assign(
        de_listed_date=inst["de_listed_date"].replace("0000-00-00", not_delisted))), tmp_path)
    expected = _answers()
    typed = inst.assign(**{c: make(inst[c]) for c in ("listed_date", "de_listed_date")})
    _install(road, dict(saved, instruments=typed), tmp_path)
    _same(expected, _answers())
    assert ostrel.instruments("600000.XSHG").listed_date == "2999-12-31"
    assert ostrel.instruments("600001.XSHG").de_listed_date == "2999-12-31"

def _delisting_with(fill, day=lambda t: t.strftime("%Y-%m-%d")):
    """A de-listing column of the days `d` (NaT where not delisted): each day as `day` gives it,
    `fill` where there is none."""
    return lambda d: pd.Series([fill if pd.isna(t) else day(t) for t in d], index=d.index, dtype=object)


def _arrow_column(arr):
    return lambda d: pd.Series(pd.arrays.ArrowExtensionArray(arr(d)), index=d.index)


# a de-listing date column whose stocks not delisted hold something else than '0000-00-00', as a
# function of the days of those delisted (NaT elsewhere); and the mark it stands for
NOT_DELISTED = {
    "blank text": (_delisting_with(""), "0000-00-00"),
    "spaces": (_delisting_with("  "), "0000-00-00"),
    "a full-width space": (_delisting_with("\u3000"), "0000-00-00"),
    "None": (_delisting_with(None), "0000-00-00"),
    "NaN among texts": (_delisting_with(np.nan), "0000-00-00"),
    "pd.NA among texts": (_delisting_with(pd.NA), "0000-00-00"),
    "NaT among texts": (_delisting_with(pd.NaT), "0000-00-00"),
    "str with NaN": (lambda d: _delisting_with(None)(d).astype("str"), "0000-00-00"),
    "string[pyarrow] with NA": (lambda d: _delisting_with(None)(d).astype("string[pyarrow]"), "0000-00-00"),
    "large_string[pyarrow] with a null": (_arrow_column(lambda d: pa.array(_delisting_with(None)(d), pa.large_string())),
                                          "0000-00-00"),
    "dictionary[pyarrow] with a null, in chunks": (_arrow_column(lambda d: pa.chunked_array(
        [pa.array(part, pa.string()).dictionary_encode() for part in np.array_split(
            _delisting_with(None)(d).to_numpy(), 2)])), "0000-00-00"),
    "category of texts with NaN": (lambda d: _delisting_with(None)(d).astype("category"), "0000-00-00"),
    "date32[pyarrow] with a null": (_arrow_column(lambda d: pa.array(d).cast(pa.date32())), "0000-00-00"),
    "timestamp[us][pyarrow] with a null": (_arrow_column(lambda d: pa.array(d).cast(pa.timestamp("us"))),
                                           "0000-00-00"),
    "date64[pyarrow] with a null": (_arrow_column(lambda d: pa.array(d).cast(pa.date64())), "0000-00-00"),
    # in Parquet a date32 column with nulls, which comes back as these objects
    "date objects with None": (_delisting_with(None, lambda t: t.date()), "0000-00-00"),
    "int 0": (lambda d: _ymd(d).fillna(0).astype(np.int64), "0000-00-00"),
    "float 0": (lambda d: _ymd(d).fillna(0.0), "0000-00-00"),
    "float NaN (a blank cell of a CSV column)": (lambda d: _ymd(d), "0000-00-00"),
    "Int64 with NA": (lambda d: _ymd(d).astype("Int64"), "0000-00-00"),
    "int64[pyarrow] with a null": (_arrow_column(lambda d: pa.array(_ymd(d), from_pandas=True).cast(pa.int64())),
                                   "0000-00-00"),
    "category of ints with 0": (lambda d: _ymd(d).fillna(0).astype(np.int64).astype("category"), "0000-00-00"),
    "date objects, 2999-12-31": (_delisting_with(dt.date(2999, 12, 31), lambda t: t.date()), "2999-12-31"),
    "datetime objects, 2999-12-31": (_delisting_with(dt.datetime(2999, 12, 31), lambda t: t.to_pydatetime()),
                                     "2999-12-31"),
    "a date object 2999-12-31 among texts": (_delisting_with(dt.date(2999, 12, 31)), "2999-12-31"),
    "a datetime64 2999-12-31 among texts": (_delisting_with(np.datetime64("2999-12-31")), "2999-12-31"),
}


def _not_delisted_cases():
    for name, (make, mark) in NOT_DELISTED.items():
        column = make(pd.Series(pd.to_datetime(["2024-01-02", None])))
        for road in ("tables", "store") if _parquet_holds(lambda d: column) else ("tables",):
            yield pytest.param(road, name, id="{}-{}".format(road, name))


@pytest.mark.parametrize("road,name", list(_not_delisted_cases()))
def test_a_missing_de_listing_date_reads_as_not_delisted(saved, tmp_path, road, name):
    make, mark = NOT_DELISTED[name]
    inst = saved["instruments"]
    delisted = inst["de_listed_date"] != "0000-00-00"
    assert delisted.sum() == 1
    _install(road, dict(saved, instruments=inst.assign(de_listed_date=inst["de_listed_date"].where(delisted, mark))),
             tmp_path)
    expected = dict(_answers(), listed=ostrel.all_instruments("CS", date="2024-03-29"))
    typed = inst.assign(de_listed_date=make(pd.to_datetime(inst["de_listed_date"].where(delisted))))
    given = typed.copy()
    _install(road, dict(saved, instruments=typed), tmp_path)
    _same(expected, dict(_answers(), listed=ostrel.all_instruments("CS", date="2024-03-29")))
    assert ostrel.instruments("600001.XSHG").de_listed_date == mark
    assert ostrel.instruments("000002.XSHE").de_listed_date == "2024-03-15"
    assert list(expected["listed"]["order_book_id"]) == ["000001.XSHE", "600000.XSHG", "600001.XSHG"]
    pd.testing.assert_frame_equal(typed, given)


# a listing date missing in a column of each kind that can hold no value
NO_LISTING_DATE = {
    "None": lambda texts: texts.astype(object).where(texts.index != 2, None),
    "NaN": lambda texts: texts.astype(object).where(texts.index != 2, np.nan),
    "string[pyarrow] with NA": lambda texts: texts.where(texts.index != 2, None).astype("string[pyarrow]"),
    "date32[pyarrow] with a null": lambda texts: pd.to_datetime(texts.where(texts.index != 2)).astype(
        "date32[day][pyarrow]"),
    "NaT": lambda texts: pd.to_datetime(texts.where(texts.index != 2)),
    "float NaN": lambda texts: pd.to_datetime(texts.where(texts.index != 2)).dt.strftime("%Y%m%d").astype(float),
}


@pytest.mark.parametrize("make", NO_LISTING_DATE.values(), ids=NO_LISTING_DATE.keys())
@pytest.mark.parametrize("road", ["store", "tables"])
def test_a_missing_listing_date_is_refused_naming_the_row(saved, tmp_path, road, make):
    _install(road, saved, tmp_path)
    expected = _answers()
    inst = saved["instruments"].assign(listed_date=lambda df: make(df["listed_date"]))
    with pytest.raises(StoreError) as e:
        _install(road, dict(saved, instruments=inst), tmp_path)
    assert re.fullmatch(re.escape("ostrel store: {}: column 'listed_date' holds ".format(_where(road, "instruments"))) +
                        r".+ in row 2 \(600000\.XSHG\); a date is required", str(e.value)), str(e.value)
    _same(expected, _answers())


@pytest.mark.parametrize("kind", ["text", "datetime64[us]"])
@pytest.mark.parametrize("road", ["store", "tables"])
def test_a_de_listing_date_before_the_listing_date_is_refused_naming_the_row(saved, tmp_path, road, kind):
    _install(road, saved, tmp_path)
    expected = _answers()
    inst = saved["instruments"].copy()
    row = int(np.flatnonzero(inst["order_book_id"] == "000001.XSHE")[0])
    listed = inst.loc[row, "listed_date"]
    inst.loc[row, "de_listed_date"] = (pd.Timestamp(listed) - pd.Timedelta(days=1)).strftime("%Y-%m-%d")
    if kind != "text":
        inst = inst.assign(**{c: pd.to_datetime(inst[c].replace("0000-00-00", None)).astype(kind)
                              for c in ("listed_date", "de_listed_date")})
    with pytest.raises(StoreError) as e:
        _install(road, dict(saved, instruments=inst), tmp_path)
    assert str(e.value) == "ostrel store: {}: column 'de_listed_date' holds {!r} in row {} (000001.XSHE); a stock " \
                           "must not be delisted before its listed_date ({})".format(
                               _where(road, "instruments"), inst.loc[row, "de_listed_date"], row, listed)
    _same(expected, _answers())
    # delisted on its listing day is a day of its own
    inst.loc[row, "de_listed_date"] = inst.loc[row, "listed_date"]
    _install(road, dict(saved, instruments=inst), tmp_path)
    assert ostrel.instruments("000001.XSHE").de_listed_date == listed


@pytest.mark.parametrize("road", ["store", "tables"])
def test_tables_read_with_the_pyarrow_backend_read_as_the_store_they_came_from(saved, tmp_path, road):
    _install(road, saved, tmp_path)
    expected = _answers()
    folder = tmp_path / "files"
    folder.mkdir()
    tables = {}
    for name, df in saved.items():
        df = df.assign(**{c: df[c].dt.date for c in df.columns if df[c].dtype.kind == "M" and name == "capital"})
        pq.write_table(pa.Table.from_pandas(df, preserve_index=False), str(folder / (name + ".parquet")))
        arrow = pd.read_parquet(folder / (name + ".parquet"), dtype_backend="pyarrow")
        dated = [c for t, c in DATE_COLUMNS + LISTING_COLUMNS if t == name]     # the other columns as they were
        tables[name] = df.assign(**{c: arrow[c] for c in dated})
    assert str(tables["capital"]["date"].dtype) == "date32[day][pyarrow]"
    assert str(tables["prices"]["date"].dtype).startswith("timestamp[")
    _install(road, tables, tmp_path)
    _same(expected, _answers())


@pytest.mark.parametrize("pieces", ["row groups", "frames concatenated"])
@pytest.mark.parametrize("road", ["store", "tables"])
def test_categorical_dates_read_with_the_pyarrow_backend_in_pieces_read_as_the_store(saved, tmp_path, road, pieces):
    # each row group, or each frame read, holds its dates as a dictionary of its own
    _install(road, saved, tmp_path)
    expected = _answers()
    folder = tmp_path / "files"
    folder.mkdir()
    tables = {}
    for name, df in saved.items():
        dated = [c for t, c in DATE_COLUMNS + LISTING_COLUMNS if t == name]
        df = df.assign(**{c: (df[c].dt.strftime("%Y-%m-%d") if df[c].dtype.kind == "M" else df[c]).astype("category")
                          for c in dated})
        parts = [df] if pieces == "row groups" else [df.iloc[: len(df) // 2], df.iloc[len(df) // 2:]]
        read = []
        for k, part in enumerate(parts):
            file = folder / "{}{}.parquet".format(name, k)
            pq.write_table(pa.Table.from_pandas(part, preserve_index=False), str(file), row_group_size=max(1, len(df) // 3))
            read.append(pd.read_parquet(file, dtype_backend="pyarrow"))
        arrow = pd.concat(read, ignore_index=True)
        tables[name] = df.assign(**{c: arrow[c] for c in dated})     # the other columns as they were
    column = pa.array(tables["prices"]["date"].array)
    assert pa.types.is_dictionary(column.type) and column.num_chunks > 1
    _install(road, tables, tmp_path)
    _same(expected, _answers())
