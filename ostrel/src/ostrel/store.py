"""The Parquet store: one file per table (schema in README.md).

`load(path)` reads a store directory, `from_tables(tables)` builds the same
market from pandas tables, `save(market, path)` writes any market.

How a table's columns are read lives in `_column_days`, how the market is built
from them in `_market_tables`, and the store's files, saves and locks in `_store_files`.
"""
from ._column_days import REQUIRED, TABLES, WHOLE_DAY, StoreError, _text_day, _text_days
from ._market_tables import from_tables, to_tables
from ._store_files import load, recover, save

__all__ = ["REQUIRED", "TABLES", "WHOLE_DAY", "StoreError", "from_tables", "load", "recover", "save", "to_tables"]
