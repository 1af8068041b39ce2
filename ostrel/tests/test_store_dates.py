"""The date columns of a user's own tables are read by the year-first rule of every date
the client takes: written year first they read as the day they spell, written any other
way they are refused, naming the file, the column, the row and the value."""
import calendar
import re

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
    "Y-m-d with a time": lambda t: t.strftime("%Y-%m-%d 15:00:00"),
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
GUESSED = "a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' (day and month are not guessed)"
REFUSED = {
    "d/m/Y": (lambda t: t.strftime("%d/%m/%Y"), GUESSED),
    "m/d/Y": (lambda t: t.strftime("%m/%d/%Y"), GUESSED),
    "d-m-Y past the 12th": (lambda t: "{}-{:02d}-{}".format(max(t.day, 13), t.month, t.year), GUESSED),
    "y-m-d": (lambda t: t.strftime("%y-%m-%d"), GUESSED),
    "full-width d-m-Y": (lambda t: _wide(t.strftime("%d-%m-%Y")), GUESSED),
    "Feb 30": (lambda t: "{}-02-30".format(t.year),
               lambda t: "its day 30 is invalid ({}-02 has {} days)".format(t.year, calendar.monthrange(t.year, 2)[1])),
    "month 13": (lambda t: "{}-13-{:02d}".format(t.year, t.day), "its month 13 is invalid"),
    "a word": (lambda t: "today", "it is not a date"),
    "a number": (lambda t: 20240105, "a date or a date string is required"),
    "missing": (lambda t: None, "a date is required"),
}


def _code_of(df, row):
    return " ({})".format(df["order_book_id"].iloc[row]) if "order_book_id" in df.columns else ""


def _refusals():
    for road in ("store", "tables"):
        for table, column in DATE_COLUMNS + LISTING_COLUMNS:
            for name, form in REFUSED.items():
                if road == "store" and name == "a number":
                    continue        # a Parquet column holds values of one type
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
    with pytest.raises(StoreError) as e:
        _install(road, tables, tmp_path)
    assert re.fullmatch(re.escape("ostrel store: {}: column '{}' holds ".format(_where(road, table), column)) +
                        shown + re.escape(" in row {}{}; {}".format(row, context, reason(day) if callable(reason) else reason)),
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
