"""The Parquet store: round trip, explicit tables, clear errors."""
import os
import shutil

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import ostrel
from ostrel.store import StoreError

from ostrel_cases import CODES

START, END = "2022-01-01", "2024-06-28"

QUERIES = [
    lambda: ostrel.get_trading_dates("2004-01-01", "2030-01-01"),
    lambda: ostrel.get_latest_trading_date(),
    lambda: ostrel.all_instruments(),
    lambda: ostrel.all_instruments("CS", date="2023-06-01"),
    lambda: ostrel.instruments(CODES),
    lambda: ostrel.get_price(CODES + ["000300.XSHG"], START, END, adjust_type="none", expect_df=True),
    lambda: ostrel.get_price(CODES, START, END, adjust_type="post_volume", expect_df=True),
    lambda: ostrel.get_price(CODES, START, END, adjust_type="pre", fields="close"),
    lambda: ostrel.get_factor(CODES, ["market_cap", "capital", "pe_ratio", "pb_ratio", "num_trades",
                                      "walfare_payable", "inc_revenue"], START, END, expect_df=True),
    lambda: ostrel.get_factor(CODES, "total_assets", START, END, universe="000852.XSHG", expect_df=True),
    lambda: ostrel.get_all_factor_names(),
    lambda: ostrel.index_components("000300.XSHG", start_date=START, end_date=END),
    lambda: ostrel.index_components("000016.XSHG", "2023-03-01"),
    lambda: [ostrel.get_instrument_industry(CODES, s, "2024-06-28") for s in ("sws", "citics", "jy")],
    lambda: ostrel.get_instrument_industry(CODES, "sws", "2013-06-03"),
    lambda: ostrel.get_style_factor_exposure(CODES, START, END),
    lambda: ostrel.client.get_client().execute("get_st_days", CODES, 20220101, 20240628),
    lambda: ostrel.client.get_client().execute("get_suspended_days", CODES, 20220101, 20240628),
    lambda: ostrel.client.get_client().execute("__internal__zx2019_industry"),
    lambda: ostrel.client.get_client().execute("__internal__shenwan_industry"),
    lambda: ostrel.client.get_client().execute("__internal__index_components", "000905.XSHG",
                                               20220101, 20240628),
]


def _same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        if isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, check_index_type=False, check_column_type=False)
        else:
            pd.testing.assert_series_equal(a, b)
    elif isinstance(a, list) and a and isinstance(a[0], (pd.DataFrame, type(None))):
        for x, y in zip(a, b):
            _same(x, y)
    elif isinstance(a, list) and a and isinstance(a[0], tuple):
        assert sorted(a, key=str) == sorted(b, key=str)
    else:
        assert a == b


def test_round_trip_gives_identical_answers(tmp_path, installed):
    before = [q() for q in QUERIES]
    ostrel.save(str(tmp_path))
    assert {"prices.parquet", "instruments.parquet", "fundamentals.parquet", "industry.parquet",
            "style_exposure.parquet", "index_components.parquet"} <= set(os.listdir(tmp_path))
    ostrel.init(str(tmp_path))
    for q, expected in zip(QUERIES, before):
        _same(expected, q())


def _tiny_tables():
    dates = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"])
    inst = pd.DataFrame({"order_book_id": ["000001.XSHE", "600000.XSHG", "000300.XSHG"],
                         "symbol": ["平安银行", "浦发银行", "沪深300"], "type": ["CS", "CS", "INDX"],
                         "listed_date": ["1991-04-03", "2024-01-03", "2005-04-08"],
                         "de_listed_date": ["0000-00-00"] * 3})
    rows = []
    for i, d in enumerate(dates):
        rows.append(("000001.XSHE", d, 10 + i, 10.5 + i, 9.5 + i, 10.2 + i, 1000.0 * (i + 1), 1e4, 10))
        if d >= pd.Timestamp("2024-01-03") and d != pd.Timestamp("2024-01-05"):   # suspended on the 5th
            rows.append(("600000.XSHG", d, 7, 7.2, 6.9, 7.1, 500.0, 3550.0, 5))
        rows.append(("000300.XSHG", d, 3000, 3010, 2990, 3005 + i, 1e6, 1e9, 1000))
    prices = pd.DataFrame(rows, columns=["order_book_id", "date", "open", "high", "low", "close",
                                         "volume", "total_turnover", "num_trades"])
    return {
        "calendar": pd.DataFrame({"date": dates.append(pd.DatetimeIndex(["2024-01-09"]))}),
        "instruments": inst, "prices": prices,
        "ex_factors": pd.DataFrame({"order_book_id": ["000001.XSHE"], "ex_date": ["2024-01-04"],
                                    "ex_cum_factor": [2.0]}),
        "capital": pd.DataFrame({"order_book_id": ["000001.XSHE", "600000.XSHG"],
                                 "date": ["2024-01-02", "2024-01-03"], "capital": [1e9, 2e9]}),
        "index_components": pd.DataFrame({"index": ["000300.XSHG"] * 2, "date": ["2024-01-02", "2024-01-04"],
                                          "order_book_id": ["000001.XSHE", "600000.XSHG"]}),
        "fundamentals": pd.DataFrame({"order_book_id": ["000001.XSHE", "000001.XSHE"],
                                      "date": ["2023-10-30", "2024-01-06"],
                                      "net_profit": [1e8, 2e8], "total_assets": [5e9, np.nan]}),
        "meta": pd.DataFrame({"key": ["today"], "value": ["2024-01-08"]}),
    }


def test_store_of_the_required_tables_only_round_trips(tmp_path):
    tables = {k: v for k, v in _tiny_tables().items() if k in ("calendar", "instruments", "prices")}
    ostrel.init(tables=tables)
    queries = [lambda: ostrel.get_price(["000001.XSHE", "600000.XSHG"], "2024-01-02", "2024-01-08",
                                        adjust_type="post_volume", expect_df=True),
               lambda: ostrel.get_instrument_industry(["000001.XSHE"], "citics_2019", "2024-01-08"),
               lambda: ostrel.index_components("000300.XSHG", "2024-01-04")]
    before = [q() for q in queries]
    ostrel.save(str(tmp_path))
    ostrel.init(str(tmp_path))
    for q, expected in zip(queries, before):
        _same(expected, q())


def test_market_from_explicit_tables():
    ostrel.init(tables=_tiny_tables())
    assert ostrel.get_latest_trading_date() == pd.Timestamp("2024-01-08")
    assert ostrel.get_next_trading_date("2024-01-08") == pd.Timestamp("2024-01-09")
    post = ostrel.get_price("000001.XSHE", "2024-01-02", "2024-01-08", fields="close", adjust_type="post")
    np.testing.assert_allclose(post.to_numpy(), [10.2, 11.2, 24.4, 26.4, 28.4])
    pre = ostrel.get_price("000001.XSHE", "2024-01-02", "2024-01-08", fields="close")
    np.testing.assert_allclose(pre.to_numpy(), [5.1, 5.6, 12.2, 13.2, 14.2])
    vol = ostrel.get_price("600000.XSHG", "2024-01-02", "2024-01-08", fields="volume", adjust_type="none")
    assert list(vol.index) == list(pd.DatetimeIndex(["2024-01-03", "2024-01-04", "2024-01-08"]))
    mcap = ostrel.get_factor("600000.XSHG", "market_cap", "2024-01-02", "2024-01-08")
    np.testing.assert_allclose(mcap.to_numpy(), [np.nan, 14.2e9, 14.2e9, 14.2e9, 14.2e9])
    pe = ostrel.get_factor("000001.XSHE", "pe_ratio", "2024-01-04", "2024-01-08")
    np.testing.assert_allclose(pe.to_numpy(), [12.2e9 / 1e8, 13.2e9 / 1e8, 14.2e9 / 2e8])
    ta = ostrel.get_factor("000001.XSHE", "total_assets", "2024-01-05", "2024-01-08")
    assert ta.iloc[0] == 5e9 and np.isnan(ta.iloc[1])
    assert ostrel.index_components("000300.XSHG", "2024-01-03") == ["000001.XSHE"]
    assert ostrel.index_components("000300.XSHG", "2024-01-08") == ["600000.XSHG"]
    assert ostrel.client.get_client().execute("get_suspended_days", ["600000.XSHG"], 20240101,
                                              20240108) == {"600000.XSHG": (20240105,)}
    assert ostrel.get_instrument_industry(["000001.XSHE"], "sws", "2024-01-08") is None
    assert ostrel.get_all_factor_names() == ["pe_ratio", "market_cap", "a_share_market_val",
                                             "total_assets", "net_profit", "capital"] or \
        set(ostrel.get_all_factor_names()) == {"num_trades", "pe_ratio", "market_cap",
                                               "a_share_market_val", "net_profit", "total_assets",
                                               "capital"}


def _write(tmp_path, tables):
    for name, df in tables.items():
        pq.write_table(pa.Table.from_pandas(df, preserve_index=False), str(tmp_path / (name + ".parquet")))


@pytest.mark.parametrize("table,change,match", [
    ("prices", lambda df: df.drop(columns="close"), r"prices.parquet: column 'close' is missing"),
    ("prices", lambda df: df.assign(date=True), r"prices.parquet: column 'date' must hold dates, got bool"),
    ("prices", lambda df: df.assign(close="x"), r"prices.parquet: column 'close' must be numeric"),
    ("prices", lambda df: df.assign(order_book_id="999999.XSHE"),
     r"prices.parquet: column 'order_book_id' holds codes not in the instruments table"),
    ("prices", lambda df: df.assign(date=pd.Timestamp("2024-01-06")),
     r"prices.parquet: column 'date' holds 2024-01-06 in row 0 \(000001.XSHE\), which is not a trading date "
     r"of the calendar$"),
    ("instruments", lambda df: df.assign(listed_date="someday"),
     r"instruments.parquet: column 'listed_date' holds 'someday'"),
    ("capital", lambda df: df.drop(columns="capital"), r"capital.parquet: column 'capital' is missing"),
    ("meta", lambda df: df.assign(value="not-a-date"),
     r"meta.parquet: key 'today' holds 'not-a-date', expected a date"),
    ("meta", lambda df: pd.DataFrame({"key": ["field_end.net_profit"], "value": ["2024-13-01"]}),
     r"meta.parquet: key 'field_end.net_profit' holds '2024-13-01'"),
    # prices that cannot be: row 3 is 600000.XSHG on 2024-01-03
    ("prices", lambda df: df.assign(close=df["close"].where(df.index != 3, 0.0)),
     r"prices.parquet: column 'close' holds 0.0 in row 3 \(600000.XSHG 2024-01-03\)"),
    ("prices", lambda df: df.assign(close=df["close"].where(df.index != 3, -7.1)),
     r"prices.parquet: column 'close' holds -7.1 in row 3 "),
    ("prices", lambda df: df.assign(close=df["close"].where(df.index != 3, np.nan)),
     r"prices.parquet: column 'close' holds nan in row 3 "),
    ("prices", lambda df: df.assign(close=df["close"].where(df.index != 3, np.inf)),
     r"prices.parquet: column 'close' holds inf in row 3 "),
    ("prices", lambda df: df.assign(high=df["high"].where(df.index != 3, 6.8)),
     r"prices.parquet: column 'high' holds 6.8 in row 3 \(600000.XSHG 2024-01-03\); .*below its low \(6.9\)"),
    ("ex_factors", lambda df: df.assign(ex_cum_factor=0.0),
     r"ex_factors.parquet: column 'ex_cum_factor' holds 0.0 in row 0 \(000001.XSHE 2024-01-04\)"),
    ("ex_factors", lambda df: df.assign(ex_cum_factor=-2.0), r"column 'ex_cum_factor' holds -2.0 in row 0"),
])
def test_bad_files_name_the_file_and_column(tmp_path, table, change, match):
    tables = _tiny_tables()
    tables[table] = change(tables[table])
    _write(tmp_path, tables)
    with pytest.raises(StoreError, match=match):
        ostrel.init(str(tmp_path))


def test_suspended_rows_may_lack_prices(tmp_path):
    """A row with volume 0 is a suspension: its prices are not used and not checked."""
    tables = _tiny_tables()
    tables["prices"].loc[3, ["open", "high", "low", "close", "volume"]] = [np.nan, np.nan, 1.0, np.nan, 0.0]
    _write(tmp_path, tables)
    ostrel.init(str(tmp_path))
    vol = ostrel.get_price("600000.XSHG", "2024-01-02", "2024-01-08", fields="volume", adjust_type="none")
    assert list(vol.index) == list(pd.DatetimeIndex(["2024-01-04", "2024-01-08"]))


@pytest.mark.parametrize("table", ["prices", "instruments", "calendar", "meta", "ex_factors", "fundamentals"])
def test_truncated_file_names_the_file(tmp_path, table):
    _write(tmp_path, _tiny_tables())
    file = tmp_path / (table + ".parquet")
    file.write_bytes(file.read_bytes()[:-20])
    with pytest.raises(StoreError, match=r"cannot read .*{}\.parquet".format(table)):
        ostrel.init(str(tmp_path))
        ostrel.get_factor("000001.XSHE", "net_profit", "2024-01-02", "2024-01-08")


def test_bad_prices_in_explicit_tables():
    prices = _tiny_tables()["prices"]
    prices.loc[4, "close"] = 0.0
    with pytest.raises(StoreError, match=r"table 'prices': column 'close' holds 0.0 in row 4 "
                                         r"\(000300.XSHG 2024-01-03\)"):
        ostrel.init(tables=dict(_tiny_tables(), prices=prices))


def _few_tables():
    tables = _tiny_tables()
    return {k: tables[k] for k in ("instruments", "prices", "calendar")}


def test_market_of_a_few_tables_round_trips(tmp_path):
    ostrel.init(tables=_few_tables())
    queries = [lambda: ostrel.get_price(["000001.XSHE", "600000.XSHG"], "2024-01-02", "2024-01-08",
                                        adjust_type="none", expect_df=True),
               lambda: ostrel.get_trading_dates("2024-01-01", "2024-01-09"),
               lambda: ostrel.index_components("000300.XSHG", "2024-01-08"),
               lambda: ostrel.get_instrument_industry(["000001.XSHE"], "sws", "2024-01-08"),
               lambda: ostrel.client.get_client().execute("get_st_days", ["000001.XSHE"], 20240101, 20240108)]
    before = [q() for q in queries]
    ostrel.save(str(tmp_path / "store"))
    ostrel.init(str(tmp_path / "store"))
    for q, expected in zip(queries, before):
        _same(expected, q())


def _listing(path):
    return sorted(os.listdir(path))


def test_save_replaces_a_store_whole(tmp_path, monkeypatch):
    store = tmp_path / "store"
    ostrel.init(tables=_tiny_tables())
    ostrel.save(str(store))
    assert "fundamentals.parquet" in _listing(store) and "ex_factors.parquet" in _listing(store)
    # the smaller market replaces the earlier one: none of its extra tables stay behind
    ostrel.init(tables=_few_tables())
    ostrel.save(str(store))
    assert _listing(tmp_path) == ["store"]
    ostrel.init(str(store))
    assert "net_profit" not in ostrel.get_all_factor_names()
    post = ostrel.get_price("000001.XSHE", "2024-01-02", "2024-01-08", fields="close", adjust_type="post")
    np.testing.assert_allclose(post.to_numpy(), [10.2, 11.2, 12.2, 13.2, 14.2])   # no ex-rights event

    # a save that fails half way leaves the earlier store as it was, and no debris
    before = {n: (store / n).read_bytes() for n in _listing(store)}
    ostrel.init(tables=_tiny_tables())
    real_write, written = pq.write_table, []

    def failing_write(table, where, **kw):
        if written:
            raise OSError("disk full")
        written.append(where)
        real_write(table, where, **kw)

    monkeypatch.setattr(pq, "write_table", failing_write)
    with pytest.raises(OSError, match="disk full"):
        ostrel.save(str(store))
    monkeypatch.undo()
    assert _listing(tmp_path) == ["store"]
    assert {n: (store / n).read_bytes() for n in _listing(store)} == before

    # through a symbolic link: the store it points to is replaced, the link stays
    link = tmp_path / "link"
    link.symlink_to(store)
    ostrel.save(str(link))
    assert link.is_symlink() and "fundamentals.parquet" in _listing(store)


def _make(target, content):
    """Put `content` at `target`; returns the entries that must survive a refused save."""
    if content == "nothing":
        return {}
    if content == "file":
        target.write_text("keep me")
        return {target: "keep me"}
    target.mkdir()
    if content in ("store", "store and more"):
        ostrel.init(tables=_few_tables())
        ostrel.save(str(target))
    if content == "tables only":
        ostrel.init(tables=_few_tables())
        ostrel.save(str(target))
        (target / "prices.parquet").unlink()
    kept = {}
    if content in ("folder", "store and more"):
        for name in ("notes.txt", "a.parquet", "sub"):
            if name == "sub":
                (target / name).mkdir()
            else:
                (target / name).write_text("keep me")
                kept[target / name] = "keep me"
    return kept


# content at the target -> (replaced without overwrite, replaced with overwrite=True)
SAVE_TARGETS = [
    ("nothing", True, True),
    ("empty folder", True, True),
    ("store", True, True),
    ("tables only", False, True),      # store tables without prices: an incomplete store
    ("folder", False, False),
    ("store and more", False, False),
    ("file", False, False),
]


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("content,plain,forced", SAVE_TARGETS)
def test_save_replaces_only_a_store_or_an_empty_folder(tmp_path, content, plain, forced, overwrite):
    target = tmp_path / "target"
    kept = _make(target, content)
    ostrel.init(tables=_tiny_tables())
    if (forced if overwrite else plain):
        ostrel.save(str(target), overwrite=overwrite)
        assert "fundamentals.parquet" in _listing(target) and _listing(tmp_path) == ["target"]
        ostrel.init(str(target))
        assert ostrel.index_components("000300.XSHG", "2024-01-08") == ["600000.XSHG"]
        return
    before = _listing(target) if target.is_dir() else None
    if content == "file":
        match = r"target exists and is not a folder"
    elif content == "tables only":
        match = r"target is not a complete ostrel store .*; pass overwrite=True to replace it"
    else:   # the entries that are not store files, in name order
        match = r"target holds entries that are not store tables \('a.parquet', 'notes.txt', 'sub'\); only"
    with pytest.raises(FileExistsError, match=match):
        ostrel.save(str(target), overwrite=overwrite)
    assert all(path.read_text() == text for path, text in kept.items())
    assert (_listing(target) if target.is_dir() else None) == before
    assert _listing(tmp_path) == ["target"]


@pytest.mark.parametrize("path", ["", b""])
def test_save_refuses_an_empty_path(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.txt").write_text("keep me")
    with pytest.raises(ValueError, match=r"^ostrel.save: path is empty"):
        ostrel.save(path, overwrite=True)
    assert _listing(tmp_path) == ["notes.txt"]


class _Killed(BaseException):
    """The process died here: nothing after it touches the disk."""


def _kill_at(monkeypatch, step):
    """Makes the disk operations of a save stop for good at operation number `step`
    (a table being written is left half written), as a killed process would."""
    state = {"count": 0, "dead": False}

    def guarded(real, name):
        def op(*args, **kwargs):
            if state["dead"]:
                raise _Killed(name)
            state["count"] += 1
            if state["count"] == step:
                state["dead"] = name
                if name == "write_table":
                    with open(args[1], "wb") as f:
                        f.write(b"PAR1\x00\x00")
                raise _Killed(name)
            return real(*args, **kwargs)
        return op

    for module, name in ((os, "mkdir"), (os, "makedirs"), (os, "rename"), (os, "remove"), (os, "unlink"),
                         (os, "rmdir"), (shutil, "rmtree"), (pq, "write_table")):
        monkeypatch.setattr(module, name, guarded(getattr(module, name), name))
    return state


@pytest.mark.parametrize("settle", ["init", "save"])
@pytest.mark.parametrize("earlier", [True, False], ids=["over a store", "new path"])
def test_a_save_killed_at_any_step_is_settled_by_the_next_init_or_save(tmp_path, monkeypatch, earlier, settle):
    store = tmp_path / "store"
    step, killed_in = 0, set()
    while True:
        step += 1
        shutil.rmtree(store, ignore_errors=True)
        for leftover in tmp_path.iterdir():
            shutil.rmtree(leftover)
        if earlier:
            ostrel.init(tables=_few_tables())        # the earlier store: no fundamentals
            ostrel.save(str(store))
        ostrel.init(tables=_tiny_tables())
        state = _kill_at(monkeypatch, step)
        try:
            ostrel.save(str(store))
        except _Killed:
            pass
        monkeypatch.undo()
        finished = not state["dead"]
        killed_in.add(state["dead"])
        if settle == "init":
            if not earlier and not os.path.exists(store) and not any(
                    ".ready-" in p.name for p in tmp_path.iterdir()):
                with pytest.raises(StoreError, match="is not a directory"):
                    ostrel.init(str(store))
                assert _listing(tmp_path) == []
                continue
            ostrel.init(str(store))
            new = "net_profit" in ostrel.get_all_factor_names()
            assert new or earlier
            assert _listing(tmp_path) == ["store"]
            assert ostrel.index_components("000300.XSHG", "2024-01-08") == (["600000.XSHG"] if new else None)
        else:
            ostrel.init(tables=_tiny_tables())
            ostrel.save(str(store))
            assert _listing(tmp_path) == ["store"]
            ostrel.init(str(store))
            assert "net_profit" in ostrel.get_all_factor_names()
        if finished:
            break
    # it died in the folder's creation, in every table write and in every rename
    assert {"mkdir", "write_table", "rename"} <= killed_in


def test_missing_and_unreadable_files(tmp_path):
    tables = _tiny_tables()
    del tables["prices"]
    _write(tmp_path, tables)
    with pytest.raises(StoreError, match="prices.parquet is missing"):
        ostrel.init(str(tmp_path))
    (tmp_path / "prices.parquet").write_bytes(b"not parquet")
    with pytest.raises(StoreError, match="cannot read .*prices.parquet"):
        ostrel.init(str(tmp_path))
    with pytest.raises(StoreError, match="table 'prices': column 'close' is missing"):
        ostrel.init(tables=dict(_tiny_tables(), prices=_tiny_tables()["prices"].drop(columns="close")))


def _style_exposure():
    return pd.DataFrame({"order_book_id": ["000001.XSHE", "600000.XSHG"], "date": ["2024-01-02"] * 2,
                         "beta": [1.0, 0.5]})


def _industry():
    return pd.DataFrame({"source": ["citics_2019", "sws"], "version": [0, 1],
                         "order_book_id": ["000001.XSHE"] * 2, "start_date": ["2024-01-02"] * 2,
                         "first_industry_code": ["b1", "480000"], "first_industry_name": ["银行", "银行"]})


def _daily_fields():
    return pd.DataFrame({"order_book_id": ["000001.XSHE", "000001.XSHE"],
                         "date": ["2024-01-02", "2024-01-03"], "private.x": [1.0, 2.0]})


def _again(table, row, **values):
    """`table` with a copy of its row `row` appended, `values` changed in the copy."""
    extra = table.iloc[[row]].assign(**values)
    return pd.concat([table, extra], ignore_index=True)


# (table, how to make it hold a key twice, message); the tiny tables plus the optional ones
REPEATED_KEYS = [
    ("prices", lambda t: _again(t.assign(close=t["close"].where(t.index != 0, 15.71)), 0, close=23.565),
     r"prices': rows 0 and 13 repeat 000001.XSHE on 2024-01-02; each \(order_book_id, date\) may "
     r"appear once"),
    ("prices", lambda t: _again(t, 3, date=pd.Timestamp("2024-01-03 15:00")),    # one day, two times
     r"prices': rows 3 and 13 repeat 600000.XSHG on 2024-01-03;"),
    ("ex_factors", lambda t: _again(t, 0, ex_cum_factor=3.0),
     r"ex_factors': rows 0 and 1 repeat 000001.XSHE on 2024-01-04; each \(order_book_id, ex_date\)"),
    ("capital", lambda t: _again(t, 1, capital=3e9),
     r"capital': rows 1 and 2 repeat 600000.XSHG on 2024-01-03;"),
    ("fundamentals", lambda t: _again(t, 1, net_profit=3e8),
     r"fundamentals': rows 1 and 2 repeat 000001.XSHE on 2024-01-06;"),
    ("style_exposure", lambda t: _again(_style_exposure(), 0, beta=2.0),
     r"style_exposure': rows 0 and 2 repeat 000001.XSHE on 2024-01-02;"),
    ("daily_fields", lambda t: _again(_daily_fields(), 1),
     r"daily_fields': rows 1 and 2 repeat 000001.XSHE on 2024-01-03;"),
    # the same stock and day under another source is no repeat
    ("industry", lambda t: _again(_industry(), 0, first_industry_name="非银金融"),
     r"industry': rows 0 and 2 repeat 000001.XSHE on 2024-01-02 \(source 'citics_2019', version 0\); "
     r"each \(source, version, order_book_id, start_date\) may appear once"),
    ("index_components", lambda t: _again(t, 1),
     r"index_components': rows 1 and 2 repeat 600000.XSHG on 2024-01-04 \(index '000300.XSHG'\); "
     r"each \(index, date, order_book_id\)"),
    ("meta", lambda t: _again(t, 0, value="2024-01-05"),
     r"meta': rows 0 and 1 repeat key 'today'; each key may appear once"),
]


@pytest.mark.parametrize("given", ["store", "tables"])
@pytest.mark.parametrize("table,repeat,match", REPEATED_KEYS)
def test_a_key_held_twice_is_refused_naming_the_file_code_and_date(tmp_path, given, table, repeat, match):
    tables = _tiny_tables()
    tables[table] = repeat(tables.get(table))
    if given == "store":
        _write(tmp_path, tables)
        match = r"^ostrel store: {}\.parquet: ".format(table) + match.split("': ", 1)[1]
        with pytest.raises(StoreError, match=match):
            ostrel.init(str(tmp_path))
    else:
        with pytest.raises(StoreError, match=r"^ostrel store: table '" + match):
            ostrel.init(tables=tables)
    # without the repeated row the same tables load
    tables[table] = tables[table].iloc[:-1]
    ostrel.init(tables=tables)


@pytest.mark.parametrize("target", ["missing", "file", "store"])
@pytest.mark.parametrize("call", ["save", "init"])
def test_a_link_planted_as_the_lock_file_is_never_followed(tmp_path, target, call):
    ostrel.init(tables=_tiny_tables())
    ostrel.save(str(tmp_path / "db"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    aim = {"missing": elsewhere / "planted", "file": elsewhere / "planted",
           "store": tmp_path / "db"}[target]
    if target == "file":
        aim.write_text("keep me")
    lock = tmp_path / ".db.lock"
    lock.symlink_to(aim)
    (tmp_path / ".db.new-dead").mkdir()     # a dead save's leftovers make init take the lock
    before = sorted(p.name for p in elsewhere.iterdir())
    if call == "save":
        ostrel.save(str(tmp_path / "db"))
    else:
        ostrel.init(str(tmp_path / "db"))
    assert sorted(p.name for p in elsewhere.iterdir()) == before
    if target == "file":
        assert aim.read_text() == "keep me"
    assert not os.path.lexists(lock)
    assert (tmp_path / "db").is_dir() and not (tmp_path / "db").is_symlink()
    ostrel.init(str(tmp_path / "db"))
    assert ostrel.get_latest_trading_date() == pd.Timestamp("2024-01-08")


@pytest.fixture(scope="module")
def frames(tmp_path_factory, small):
    """Every table of the small market, as frames read back from its store."""
    folder = tmp_path_factory.mktemp("frames")
    ostrel.init(market=small)
    ostrel.save(str(folder))
    return {p.stem: pq.read_table(p).to_pandas() for p in folder.glob("*.parquet")}


def _reverse_in_place(df):
    for j in range(df.shape[1]):
        df.iloc[:, j] = df.iloc[::-1, j].to_numpy()


def _replace_columns(df):
    for c in df.columns:
        df[c] = df[c].iloc[::-1].to_numpy()


# what a caller may do to its tables after init: each column replaced, each written in
# place, the table in the dict replaced by another
EDITS = {
    "columns replaced": lambda tables, name: _replace_columns(tables[name]),
    "values written in place": lambda tables, name: _reverse_in_place(tables[name]),
    "table replaced": lambda tables, name: tables.__setitem__(name, tables[name].iloc[::-1]),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
@pytest.mark.parametrize("table", ["calendar", "capital", "ex_factors", "fundamentals", "index_components", "industry",
                                   "instruments", "meta", "prices", "st", "style_exposure"])
def test_a_caller_editing_its_tables_after_init_changes_no_answer(frames, table, edit):
    assert table in frames
    ostrel.init(tables={k: v.copy() for k, v in frames.items()})
    expected = [q() for q in QUERIES]
    tables = {k: v.copy() for k, v in frames.items()}
    ostrel.init(tables=tables)
    edit(tables, table)
    assert not tables[table].equals(frames[table])
    for q, e in zip(QUERIES, expected):      # fundamentals among them, read on first request
        _same(e, q())
