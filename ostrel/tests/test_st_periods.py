"""A stock's special-treatment days are the union of its periods, however they meet."""
import datetime as dt

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import ostrel
from ostrel.store import StoreError

# periods per stock; an ST period followed at once by a *ST period is two records
PERIODS = {
    "000001.XSHE": [("2026-01-05", "2026-03-03"), ("2026-03-04", "2026-06-30")],    # next day
    "000002.XSHE": [("2026-01-05", "2026-03-06"), ("2026-03-09", "2026-06-30")],    # over a weekend
    "000004.XSHE": [("2026-01-05", "2026-04-30"), ("2026-03-02", "2026-06-30")],    # overlapping
    "000005.XSHE": [("2026-01-05", "2026-06-30"), ("2026-03-02", "2026-03-31")],    # nested
    "000006.XSHE": [("2026-03-02", "2026-03-31"), ("2026-03-02", "2026-03-31")],    # repeated
    "600000.XSHG": [("2026-05-04", "2026-06-30"), ("2026-01-05", "2026-02-27")],    # apart, out of order
    "600004.XSHG": [("2026-01-05", "2026-03-03"), ("2026-03-04", "2026-03-31"),     # a chain of three,
                    ("2026-02-02", "2026-04-30")],                                   # the last spanning both
}
CODES = list(PERIODS) + ["600006.XSHG"]
LISTING = {c: {"listed_date": "2010-01-04", "de_listed_date": "0000-00-00"} for c in CODES}
OPTIONS = dict(codes=CODES, start_date="2025-06-02", today="2026-12-01", seed=3, listing=LISTING,
               st=dict(PERIODS, **{"600006.XSHG": []}), suspend={})


def _records():
    return pd.DataFrame([(c, pd.Timestamp(a), pd.Timestamp(b)) for c, spans in PERIODS.items()
                         for a, b in spans], columns=["order_book_id", "start_date", "end_date"])


def _tables(tmp_path):
    ostrel.init(**OPTIONS)
    ostrel.save(str(tmp_path / "saved"))
    tables = {p.stem: pq.read_table(p).to_pandas() for p in (tmp_path / "saved").glob("*.parquet")}
    tables["st"] = _records()
    return tables


def _install(road, tmp_path):
    if road == "synthetic":
        ostrel.init(**OPTIONS)
    elif road == "tables":
        ostrel.init(tables=_tables(tmp_path))
    else:
        tables = _tables(tmp_path)
        (tmp_path / "store").mkdir()
        for name, df in tables.items():
            pq.write_table(pa.Table.from_pandas(df, preserve_index=False),
                           str(tmp_path / "store" / (name + ".parquet")))
        ostrel.init(str(tmp_path / "store"))


@pytest.mark.parametrize("road", ["synthetic", "tables", "store"])
def test_st_days_are_the_union_of_the_periods(tmp_path, road):
    _install(road, tmp_path)
    calendar = pd.DatetimeIndex(ostrel.get_trading_dates("2025-12-01", "2026-09-30"))
    client = ostrel.client.get_client()
    answer = client.execute("get_st_days", CODES, 20251201, 20260930)
    for code in CODES:
        inside = pd.Series(False, index=calendar)
        for a, b in PERIODS.get(code, []):
            inside |= (calendar >= a) & (calendar <= b)
        expected = tuple(int(d.strftime("%Y%m%d")) for d in calendar[inside.to_numpy()])
        assert answer[code] == expected, code
        # the one-day road reads the same periods
        for day in (dt.date(2026, 3, 4), dt.date(2026, 3, 9), dt.date(2026, 5, 29), dt.date(2026, 7, 1)):
            one = client.execute("get_st_days", [code], int(day.strftime("%Y%m%d")),
                                 int(day.strftime("%Y%m%d")))[code]
            assert one == tuple(d for d in expected if d == int(day.strftime("%Y%m%d"))), (code, day)
    assert len(answer["000001.XSHE"]) == 118
    # a store written from it holds the same days
    ostrel.save(str(tmp_path / "again"))
    ostrel.init(str(tmp_path / "again"))
    assert client.execute("get_st_days", CODES, 20251201, 20260930) == answer


def test_a_period_ending_before_its_start_is_refused(tmp_path):
    tables = _tables(tmp_path)
    tables["st"] = pd.concat([_records(), pd.DataFrame(
        {"order_book_id": ["600006.XSHG"], "start_date": [pd.Timestamp("2026-03-02")],
         "end_date": [pd.Timestamp("2026-02-27")]})], ignore_index=True)
    with pytest.raises(StoreError, match=r"st': column 'end_date' holds .* \(600006.XSHG 2026-03-02\); "
                                         r"a period must not end before its start_date"):
        ostrel.init(tables=tables)
