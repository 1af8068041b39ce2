"""Loading a store whose date columns are year-first text, against the same store with
datetime columns.

A synthetic market of 500 stocks over 7 years is saved (date columns as datetimes),
then saved again with every date column of every table written as 'YYYY-MM-DD'
text, as a user's own CSV export gives them. Both are loaded in turn in this one
process; the best time of each and their ratio text / datetime are printed.

    PYTHONPATH=ostrel/src python bench/store_dates.py [--stocks N] [--years N] [--repeat N]
"""
import argparse
import os
import tempfile
import time

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

import ostrel
from ostrel import store

DATE_COLUMNS = {"calendar": ["date"], "prices": ["date"], "st": ["start_date", "end_date"],
                "ex_factors": ["ex_date"], "capital": ["date"], "index_components": ["date"],
                "industry": ["start_date"], "style_exposure": ["date"], "fundamentals": ["date"],
                "daily_fields": ["date"]}


def as_text(folder, out):
    os.makedirs(out)
    rows = {}
    for name in os.listdir(folder):
        df = pq.read_table(os.path.join(folder, name)).to_pandas()
        for column in DATE_COLUMNS.get(name[:-len(".parquet")], []):
            df[column] = pd.to_datetime(df[column]).dt.strftime("%Y-%m-%d")
        rows[name] = len(df)
        pq.write_table(pa.Table.from_pandas(df, preserve_index=False), os.path.join(out, name))
    return rows


def seconds(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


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
        dated, texted = os.path.join(tmp, "datetime"), os.path.join(tmp, "text")
        ostrel.save(dated)
        rows = as_text(dated, texted)
        print("prices: {} rows, {} distinct dates".format(
            rows["prices.parquet"], len(pq.read_table(os.path.join(dated, "prices.parquet"),
                                                  columns=["date"]).column(0).unique())))
        store.load(dated), store.load(texted)     # warm the file cache and the imports
        t_dt = t_text = float("inf")
        for _ in range(args.repeat):     # alternated, so that both see the same machine
            t_dt = min(t_dt, seconds(lambda: store.load(dated)))
            t_text = min(t_text, seconds(lambda: store.load(texted)))
    print("{:<40s} {:8.3f} s".format("load, datetime date columns", t_dt))
    print("{:<40s} {:8.3f} s".format("load, year-first text date columns", t_text))
    print("{:<40s} {:8.2f}x".format("ratio text / datetime", t_text / t_dt))


if __name__ == "__main__":
    main()
