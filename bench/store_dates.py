"""Loading a store whose date columns are written year first in each common spelling,
against the same store with datetime columns, on both roads.

A synthetic market of 500 stocks over 7 years is saved (date columns as datetimes).
Every date column of every table is then written in one spelling at a time ('YYYY-MM-DD',
'YYYY/MM/DD', 'YYYYMMDD', 'YYYY.MM.DD', 'YYYY-M-D', full-width 'YYYY-MM-DD' text, with a
time of day as pandas writes a datetime column that has times ('YYYY-MM-DD HH:MM:SS',
'YYYY-MM-DD HH:MM'), with a month name ('02 Jan 2024'), 'YYYY年M月D日', int YYYYMMDD
as `pd.read_csv` gives a column of 20240102, float YYYYMMDD as it gives one with a blank
cell, and zoned timestamps, each day's Shanghai midnight in UTC, as a timestamptz column
gives them), as a user's own export gives them; and in
'DD/MM/YYYY', which the store refuses (shown as such).
Each is loaded as a Parquet store (`ostrel.init(path)`) and as tables in memory
(`ostrel.init(tables=...)`), alternating with the datetime store in this one process;
the best time of each and its ratio to the datetime store on the same road are printed.

    PYTHONPATH=ostrel/src python bench/store_dates.py [--stocks N] [--years N] [--repeat N]
"""
import argparse
import os
import tempfile
import time
import unicodedata

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

import ostrel
from ostrel import store

DATE_COLUMNS = {"calendar": ["date"], "prices": ["date"], "st": ["start_date", "end_date"],
                "ex_factors": ["ex_date"], "capital": ["date"], "index_components": ["date"],
                "industry": ["start_date"], "style_exposure": ["date"], "fundamentals": ["date"],
                "daily_fields": ["date"]}


def _wide(text):
    return "".join(chr(ord(c) + 0xFEE0) if c in "0123456789-" else c for c in text)


# each spelling as a function of one day
SPELLINGS = {
    "YYYY-MM-DD": lambda t: t.strftime("%Y-%m-%d"),
    "YYYY/MM/DD": lambda t: t.strftime("%Y/%m/%d"),
    "YYYYMMDD": lambda t: t.strftime("%Y%m%d"),
    "YYYY.MM.DD": lambda t: t.strftime("%Y.%m.%d"),
    "YYYY-M-D": lambda t: "{}-{}-{}".format(t.year, t.month, t.day),
    "full-width YYYY-MM-DD": lambda t: _wide(t.strftime("%Y-%m-%d")),
    "YYYY-MM-DD HH:MM:SS": lambda t: t.strftime("%Y-%m-%d 15:00:00"),
    "YYYY-MM-DD HH:MM": lambda t: t.strftime("%Y-%m-%d 15:00"),
    "DD Mon YYYY": lambda t: t.strftime("%d %b %Y"),
    "YYYY年M月D日": lambda t: "{}年{}月{}日".format(t.year, t.month, t.day),
    "int YYYYMMDD": lambda t: t.year * 10000 + t.month * 100 + t.day,
    "float YYYYMMDD": lambda t: float(t.year * 10000 + t.month * 100 + t.day),
    # each day's Shanghai midnight as a zoned timestamp in UTC, as a timestamptz column gives it
    "zoned (UTC)": lambda t: pd.Timestamp(t).tz_localize("Asia/Shanghai").tz_convert("UTC"),
    "DD/MM/YYYY": lambda t: t.strftime("%d/%m/%Y"),
}


def respelled(tables, spell):
    out = {}
    for name, df in tables.items():
        df = df.copy()
        for column in DATE_COLUMNS.get(name, []):
            days = pd.to_datetime(df[column])
            distinct = days.unique()
            as_text = dict(zip(distinct, (spell(t) for t in distinct)))
            values = [as_text[t] for t in days]
            df[column] = (np.array(values) if isinstance(values[0], (int, float)) else
                          pd.Series(pd.DatetimeIndex(values), index=df.index)
                          if isinstance(values[0], pd.Timestamp) else
                          pd.Series(values, index=df.index, dtype="str"))
        out[name] = df
    return out


def write(tables, folder):
    os.makedirs(folder)
    for name, df in tables.items():
        pq.write_table(pa.Table.from_pandas(df, preserve_index=False),
                       os.path.join(folder, name + ".parquet"))


def seconds(fn):
    t = time.perf_counter()
    try:
        fn()
    except store.StoreError:
        return float("nan")      # this spelling is refused
    return time.perf_counter() - t


def label_cell(label, width=24):
    """`label` padded to `width` columns, a wide character ('年') taking two."""
    wide = sum(unicodedata.east_asian_width(c) in "WF" for c in label)
    return label + " " * max(0, width - len(label) - wide)


def shown(t, base):
    if t is None:
        return ["refused", ""]
    return ["{:8.3f} s".format(t), "{:7.2f}x".format(t / base)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stocks", type=int, default=500)
    ap.add_argument("--years", type=int, default=7)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    today = pd.Timestamp("2026-06-30")
    start = today - pd.DateOffset(years=args.years)
    ostrel.init(n_stocks=args.stocks, start_date=start, today=today, seed=1)
    with tempfile.TemporaryDirectory() as tmp:
        dated = os.path.join(tmp, "datetime")
        ostrel.save(dated)
        tables = {name[:-len(".parquet")]: pq.read_table(os.path.join(dated, name)).to_pandas()
                  for name in os.listdir(dated)}
        print("prices: {} rows, {} distinct dates".format(len(tables["prices"]),
                                                          tables["prices"]["date"].nunique()))
        runs = {("datetime", "Parquet"): lambda: store.load(dated),
                ("datetime", "tables"): lambda: store.from_tables(tables)}
        for k, (label, spell) in enumerate(SPELLINGS.items()):
            given = respelled(tables, spell)
            folder = os.path.join(tmp, "spelling{}".format(k))
            write(given, folder)
            runs[(label, "Parquet")] = lambda folder=folder: store.load(folder)
            runs[(label, "tables")] = lambda given=given: store.from_tables(given)
        # warm the file cache and the imports; a spelling refused is timed no further
        refused = {key for key, run in runs.items() if (t := seconds(run)) != t}
        best = {key: float("inf") for key in runs if key not in refused}
        for _ in range(args.repeat):     # alternated, so that all see the same machine
            for key in best:
                best[key] = min(best[key], seconds(runs[key]))
    print("{:<24s} {:>10s} {:>8s} {:>10s} {:>8s}".format("date columns", "Parquet", "ratio",
                                                         "tables", "ratio"))
    for label in ["datetime"] + list(SPELLINGS):
        row = []
        for road in ("Parquet", "tables"):
            row += shown(best.get((label, road)), best[("datetime", road)])
        print("{} {:>10s} {:>8s} {:>10s} {:>8s}".format(label_cell(label), *row))


if __name__ == "__main__":
    main()
