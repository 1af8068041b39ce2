"""ostrel: a local market-data client for Chinese A-share research.

Call `init()` for the built-in synthetic market, `init(path)` for a Parquet
store, or `init(tables=...)` for a market built from explicit tables. Every
query then answers from that market; answers are new objects on every call.
"""
from . import client, decorators, validators
from ._state import NotInitializedError
from ._state import market as _market
from .dates import to_timestamp as _ts
from .fields import FUNDAMENTAL_FIELDS, PRICE_FIELDS, STYLE_FACTORS, TURNOVER_FIELDS
from .market import Instrument, Market, get_num_threads, set_num_threads

__all__ = [
    "init", "get_market", "save", "generate_market", "NotInitializedError", "Instrument",
    "Market", "get_trading_dates", "get_previous_trading_date", "get_next_trading_date",
    "get_latest_trading_date", "trading_date_offset", "all_instruments", "instruments",
    "index_components", "get_price", "get_turnover_rate", "get_factor", "get_all_factor_names",
    "get_instrument_industry", "get_style_factor_exposure", "client", "decorators",
    "validators", "FUNDAMENTAL_FIELDS", "PRICE_FIELDS", "STYLE_FACTORS", "TURNOVER_FIELDS",
    "get_num_threads", "set_num_threads",
]


def generate_market(n_stocks=300, **options):
    """Build a synthetic market without installing it (options as for `init`)."""
    from .synthetic import generate
    return generate(n_stocks, **options)


def init(path=None, *, tables=None, market=None, **options):
    """Choose the market every query answers from.

    - `init()` / `init(n_stocks=..., seed=..., ...)`: the synthetic market;
    - `init(path)`: the Parquet store in directory `path` (str, bytes or
      os.PathLike); a save to it that was interrupted is settled first, and a
      store swapped by another process's save while it is read is read again;
    - `init(tables={...})`: a market from explicit pandas tables (store schema);
    - `init(market=m)`: an already built `Market`.

    Memoised results of `decorators.ttl_cache` and the market's memo of recent
    answers are cleared. Returns the installed `Market`.
    """
    from . import _state, store
    given = sum(x is not None for x in (path, tables, market))
    if given > 1:
        raise ValueError("ostrel.init: give at most one of path, tables and market")
    if path is not None:
        m = store.load(path, **options)
    elif tables is not None:
        m = store.from_tables(tables, **options)
    elif market is not None:
        if options:
            raise ValueError("ostrel.init: options {} do not apply to a built market".format(
                sorted(options)))
        m = market
    else:
        m = generate_market(**options)
    m._answers.clear()
    m._requests.clear()
    m._levels.clear()
    _state.install(m)
    decorators.clear_all()
    return m


def get_market():
    """The installed `Market`."""
    return _market()


def save(path, overwrite=False):
    """Write the installed market to `path` as a Parquet store.

    The store is written into a fresh folder and swapped in whole. Only an empty
    folder or a store is replaced (`overwrite=True`: also a folder of store tables
    without instruments or prices); anything else at `path` is refused with
    FileExistsError, an empty path with ValueError. Saves of one path from several
    processes take turns: a save waits while another one of `path` runs. A save
    interrupted earlier is settled first (see `ostrel.store.recover`).
    """
    from . import store
    store.save(_market(), path, overwrite=overwrite)


# ----------------------------------------------------------------- calendar
def get_trading_dates(start_date, end_date):
    """Trading dates of the closed range, ascending, as a list of Timestamps."""
    return _market().trading_dates(start_date, end_date)


def get_previous_trading_date(date, n=1):
    """The n-th trading date strictly before `date`.

    Where fewer than n trading dates lie before `date`, the calendar's first date
    answers (which is then not before `date`): callers that start a table on the
    calendar's first day rely on an answer there.
    """
    return _market().previous_trading_date(date, n)


def get_next_trading_date(date, n=1):
    """The n-th trading date strictly after `date`."""
    return _market().next_trading_date(date, n)


def get_latest_trading_date():
    """The last trading date on or before today."""
    return _market().latest_trading_date()


def trading_date_offset(date, n):
    """The trading date n trading days from `date` (n < 0: before, n > 0: after).

    From a day that is not a trading day, -1 is the previous and +1 the next
    trading day; 0 is the date itself or the next trading day. Offsets past the
    first date of the calendar answer its first date.
    """
    return _market().trading_date_offset(date, n)


# -------------------------------------------------------------- instruments
def all_instruments(type=None, date=None):
    """Instrument table: one row per instrument, RangeIndex.

    `type` ("CS" stocks, "INDX" indexes, a list, or None for all); with `date`,
    only the instruments listed on that date.
    """
    return _market().all_instruments(type, date)


def instruments(order_book_ids):
    """The `Instrument` of a code (None if unknown), or a list for a list of codes."""
    return _market().instruments_of(order_book_ids)


def index_components(order_book_id, date=None, start_date=None, end_date=None):
    """Members of an index.

    With a single `date` (default: the last data day): a list of codes, or None
    when the index has no members then (or is unknown). With `start_date` /
    `end_date`: {Timestamp: [codes]} for every trading date of the range on
    which the index has members (None for an unknown index).
    """
    return _market().index_components(order_book_id, date, start_date, end_date)


# -------------------------------------------------------------------- data
def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", skip_suspended=False, expect_df=False):
    """Daily bars. See README.md for the answer shapes."""
    return _market().get_price(order_book_ids, start_date, end_date, frequency, fields,
                               adjust_type, skip_suspended, expect_df)


def get_factor(order_book_ids, factor, start_date=None, end_date=None, universe=None,
               expect_df=False):
    """Named fields (fundamentals, capital, market_cap, ...). See README.md."""
    return _market().get_factor(order_book_ids, factor, start_date, end_date, universe,
                                expect_df)


def get_turnover_rate(order_book_ids, start_date=None, end_date=None, fields=None,
                      expect_df=False):
    """Turnover rates (%) of stocks. See README.md for the answer shapes."""
    return _market().get_turnover_rate(order_book_ids, start_date, end_date, fields, expect_df)


def get_all_factor_names():
    """Names of every field `get_factor` serves."""
    return _market().field_names()


def get_instrument_industry(order_book_ids, source="citics_2019", date=None):
    """First-level industry of each classified stock on `date`, indexed by code."""
    return _market().instrument_industry(order_book_ids, source, date)


def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
    """Style exposures as a long table indexed by (order_book_id, date)."""
    return _market().style_exposure(order_book_ids, start_date, end_date, factors)
