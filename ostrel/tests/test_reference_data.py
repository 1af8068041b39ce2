"""Instruments, index membership, industries and style exposures."""
import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel.fields import STYLE_FACTORS

from ostrel_cases import CODES

START, END = "2022-01-01", "2024-06-28"


def test_instrument_table():
    cs = ostrel.all_instruments("CS")
    assert list(cs.columns[:6]) == ["order_book_id", "symbol", "type", "exchange", "listed_date",
                                    "de_listed_date"]
    assert cs.index.equals(pd.RangeIndex(len(cs))) and len(cs) == len(CODES)
    row = cs.set_index("order_book_id")
    assert row.loc["300001.XSHE", "listed_date"] == "2999-12-31"
    assert row.loc["600000.XSHG", "de_listed_date"] == "0000-00-00"
    assert row.loc["000002.XSHE", "de_listed_date"] == "2024-03-01"
    assert row.loc["600001.XSHG", "listed_date"] == "2024-08-05"
    assert set(ostrel.all_instruments("INDX").order_book_id) == {
        "000300.XSHG", "000905.XSHG", "000852.XSHG", "000016.XSHG"}
    assert len(ostrel.all_instruments()) == len(CODES) + 4


def test_instrument_table_on_a_date():
    on = ostrel.all_instruments("CS", date=pd.Timestamp("2024-06-28"))
    assert on.index[0] == 0 and isinstance(on.loc[0, "order_book_id"], str)
    codes = set(on.order_book_id)
    assert "000002.XSHE" not in codes and "600001.XSHG" not in codes and "300001.XSHE" not in codes
    assert "000002.XSHE" in set(ostrel.all_instruments("CS", date="2023-06-01").order_book_id)


def test_instrument_records():
    rec = ostrel.instruments("000300.XSHG")
    assert rec.type == "INDX" and rec.symbol == "沪深300" and rec.order_book_id == "000300.XSHG"
    assert ostrel.instruments("999999.XSHE") is None
    recs = ostrel.instruments(["600000.XSHG", "999999.XSHE", "000001.XSHE"])
    assert [r.order_book_id for r in recs] == ["600000.XSHG", "000001.XSHE"]
    assert pd.Timestamp(recs[0].listed_date) <= pd.Timestamp(START)
    recs[0].symbol = "changed"
    assert ostrel.instruments("600000.XSHG").symbol != "changed"


def test_index_components_forms():
    day = ostrel.index_components("000300.XSHG", "2024-06-28")
    assert isinstance(day, list) and day and all(isinstance(c, str) for c in day)
    assert ostrel.index_components("000300.XSHG", pd.Timestamp("2024-06-28")) == day
    assert ostrel.index_components("000999.XSHG", "2024-06-28") is None
    assert ostrel.index_components("000300.XSHG", "2018-01-02") is None       # before the data
    span = ostrel.index_components("000300.XSHG", start_date="2024-06-01", end_date="2024-06-30")
    assert list(span) == ostrel.get_trading_dates("2024-06-01", "2024-06-28")
    assert all(type(k) is pd.Timestamp for k in span)
    assert span[pd.Timestamp("2024-06-28")] == day


@pytest.mark.parametrize("index", ["000300.XSHG", "000905.XSHG", "000852.XSHG", "000016.XSHG"])
def test_index_members_are_listed_stocks(index):
    inst = ostrel.all_instruments("CS").set_index("order_book_id")
    span = ostrel.index_components(index, start_date=START, end_date=END)
    assert span
    for day, codes in span.items():
        for code in codes:
            assert pd.Timestamp(inst.loc[code, "listed_date"]) <= day
            delisted = inst.loc[code, "de_listed_date"]
            assert delisted == "0000-00-00" or day < pd.Timestamp(delisted)
    if index == "000016.XSHG":
        assert all(c.endswith(".XSHG") for codes in span.values() for c in codes)


def test_index_snapshots_query():
    client = ostrel.client.get_client()
    pos = client.execute("__internal__index_components", "000300.XSHG", 20220101, 20240628)
    kw = client.execute("__internal__index_components", index_name="000300.XSHG",
                        start_date=20220101, end_date=20240628)
    assert pos == kw and len(pos) >= 4
    days = [r["trade_date"] for r in pos]
    assert days == sorted(days)
    for rec in pos:
        assert ostrel.index_components("000300.XSHG", rec["trade_date"]) == rec["component_ids"]
    assert client.execute("__internal__index_components", "000300.XSHG", 20240101, 20240102) == []


@pytest.mark.parametrize("source", ["sws", "citics", "citics_2019", "jy"])
def test_instrument_industry(source):
    df = ostrel.get_instrument_industry(CODES, source=source, date=pd.Timestamp("2024-06-28"))
    assert df.index.name == "order_book_id"
    assert list(df.columns) == ["first_industry_code", "first_industry_name"]
    assert df["first_industry_name"].map(type).eq(str).all()
    assert "600001.XSHG" not in df.index and "300001.XSHE" not in df.index    # not listed
    assert len(df) < len(CODES)
    with pytest.raises(ValueError, match="source"):
        ostrel.get_instrument_industry(CODES, source="CITICS")


def test_some_stocks_are_unclassified(installed):
    alive = ostrel.all_instruments("CS", date="2024-06-28").order_book_id.tolist()
    got = ostrel.get_instrument_industry(alive, source="citics_2019", date="2024-06-28")
    assert 0 < len(alive) - len(got)


def test_industry_histories_change_over_time():
    recs = ostrel.client.get_client().execute("__internal__zx2019_industry")
    df = pd.DataFrame(recs, columns=["first_industry_name", "order_book_id", "start_date"])
    assert df.duplicated(["order_book_id", "start_date"]).sum() == 0
    changed = df.groupby("order_book_id").filter(lambda g: len(g) > 1)
    assert len(changed)
    for code, g in changed.sort_values("start_date").groupby("order_book_id"):
        old, new = g.iloc[0], g.iloc[1]
        before = ostrel.get_previous_trading_date(new["start_date"])
        for day, name in ((before, old["first_industry_name"]), (new["start_date"], new["first_industry_name"])):
            got = ostrel.get_instrument_industry([code], source="citics_2019", date=day)
            if got is not None:                       # None: not listed that day
                assert got.loc[code, "first_industry_name"] == name


def test_shenwan_versions():
    recs = ostrel.client.get_client().execute("__internal__shenwan_industry")
    df = pd.DataFrame(recs, columns=["index_name", "order_book_id", "start_date", "version"])
    assert set(df["version"]) == {1, 2, 3}
    # the version in force at each record's start
    sel = np.where(df.start_date > pd.Timestamp("2021-07-31"), 3,
                   np.where(df.start_date > pd.Timestamp("2014-01-01"), 2, 1))
    kept = df[df["version"] == sel]
    assert set(kept.order_book_id) >= set(ostrel.get_instrument_industry(CODES, "sws", "2024-06-28").index)
    from ostrel.fields import SECTORS
    for version, column in ((1, 2), (2, 3), (3, 4)):
        assert set(df[df.version == version].index_name) <= {row[column] for row in SECTORS}
    assert "采掘" in {row[3] for row in SECTORS} and "采掘" not in {row[4] for row in SECTORS}


def test_style_exposure():
    df = ostrel.get_style_factor_exposure(CODES + ["999999.XSHE"], "2024-06-03", "2024-06-07")
    assert list(df.index.names) == ["order_book_id", "date"] and list(df.columns) == list(STYLE_FACTORS)
    assert (df.dtypes == np.float64).all()
    day = df.xs(pd.Timestamp("2024-06-03"), level="date")
    alive = ostrel.all_instruments("CS", date="2024-06-03").order_book_id
    assert set(day.index) == set(alive)
    two = ostrel.get_style_factor_exposure(order_book_ids=CODES, start_date="2024-06-03",
                                           end_date="2024-06-07", factors=["size", "beta"])
    assert list(two.columns) == ["size", "beta"]
    pd.testing.assert_frame_equal(two, df[["size", "beta"]].loc[two.index])
    one = ostrel.get_style_factor_exposure(CODES, "2024-06-03", "2024-06-03", "momentum")
    assert list(one.columns) == ["momentum"]
    assert ostrel.get_style_factor_exposure(["999999.XSHE"], "2024-06-03", "2024-06-07") is None
    with pytest.raises(ValueError, match="style"):
        ostrel.get_style_factor_exposure(CODES, "2024-06-03", "2024-06-07", ["value"])


def test_size_exposure_tracks_market_cap():
    day = pd.Timestamp("2024-01-02")
    size = ostrel.get_style_factor_exposure(CODES, day, day, ["size"])["size"].droplevel("date")
    mcap = ostrel.get_factor(list(size.index), "market_cap", day, day, expect_df=True)["market_cap"]
    mcap = np.log(mcap.droplevel("date"))
    assert np.corrcoef(size, mcap.reindex(size.index))[0, 1] > 0.8
