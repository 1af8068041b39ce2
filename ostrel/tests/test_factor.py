import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel.fields import FUNDAMENTAL_FIELDS

from ostrel_cases import CODES, OPTIONS

START, END = "2023-01-01", "2024-06-28"


def test_field_names():
    names = ostrel.get_all_factor_names()
    assert names == list(FUNDAMENTAL_FIELDS) and len(names) == 301
    assert {"devidend_receivable", "walfare_payable", "invesment_profit_to_profit_before_tax",
            "capital", "market_cap"} <= set(names)


@pytest.mark.parametrize("name", ["pe_ratio", "market_cap", "devidend_receivable",
                                  "inc_revenue", "book_value_per_share", "num_trades"])
def test_long_table_holds_every_trading_date(name):
    df = ostrel.get_factor(CODES + ["999999.XSHE", "000300.XSHG"], name, "2024-01-01", "2024-06-10",
                           universe=None, expect_df=True)
    assert list(df.index.names) == ["order_book_id", "date"] and list(df.columns) == [name]
    assert df[name].dtype == np.float64
    cal = pd.DatetimeIndex(ostrel.get_trading_dates("2024-01-01", "2024-06-10"))
    wide = df[name].unstack("order_book_id")
    assert wide.index.equals(cal)
    assert sorted(wide.columns) == sorted(CODES)           # unknown codes and indexes omitted
    assert df.index.is_unique


def test_values_only_while_listed():
    df = ostrel.get_factor(["000002.XSHE", "600001.XSHG"], "total_assets", "2022-06-01", END,
                           expect_df=True)["total_assets"].unstack(0)
    s = df["000002.XSHE"].dropna()
    assert s.index.min() >= pd.Timestamp("2023-02-01") and s.index.max() < pd.Timestamp("2024-03-01")
    assert df["600001.XSHG"].isna().all()                  # lists in the future


def test_market_cap_is_capital_times_unadjusted_close():
    codes = ["000001.XSHE", "600000.XSHG", "000002.XSHE"]
    mcap = ostrel.get_factor(codes, "market_cap", START, END, expect_df=True)["market_cap"].unstack(0)
    cap = ostrel.get_factor(codes, "capital", START, END, expect_df=True)["capital"].unstack(0)
    close = ostrel.get_price(codes, "2022-01-01", END, fields="close", adjust_type="none")
    close = close.ffill().reindex(mcap.index)               # suspended days keep the last close
    for code in codes:
        listed = mcap[code].notna()
        np.testing.assert_allclose(mcap[code][listed], (cap[code] * close[code])[listed], rtol=1e-12)
    assert mcap.loc["2023-03-07", "000001.XSHE"] == mcap.loc["2023-03-03", "000001.XSHE"]


def test_valuation_ratios_lean_on_statement_items():
    codes = CODES[:10]
    f = ostrel.get_factor(codes, ["pe_ratio", "pb_ratio", "market_cap", "net_profit", "total_equity"],
                          "2024-01-02", "2024-01-10", expect_df=True)
    ok = f["net_profit"].abs() > 0
    np.testing.assert_allclose(f["pe_ratio"][ok], (f["market_cap"] / f["net_profit"])[ok], rtol=1e-12)
    np.testing.assert_allclose(f["pb_ratio"].dropna(), (f["market_cap"] / f["total_equity"]).dropna(),
                               rtol=1e-12)


def test_stale_field_stops_early():
    df = ostrel.get_factor(CODES, "pe_ratio", "2024-06-01", END, expect_df=True)
    assert df.index.get_level_values(1).max() == pd.Timestamp("2024-06-20")
    assert ostrel.get_factor(CODES, "pe_ratio", "2024-06-24", END, expect_df=True) is None
    both = ostrel.get_factor(CODES, ["pe_ratio", "pb_ratio"], "2024-06-01", END, expect_df=True)
    assert both.index.get_level_values(1).max() == pd.Timestamp("2024-06-28")
    assert both.xs(pd.Timestamp("2024-06-28"), level=1)["pe_ratio"].isna().all()


def test_none_and_errors():
    assert ostrel.get_factor(["999999.XSHE"], "pe_ratio", START, END, expect_df=True) is None
    assert ostrel.get_factor(CODES, "pe_ratio", "2024-10-01", "2024-10-08", expect_df=True) is None
    with pytest.raises(ValueError, match="unknown field 'dividend_receivable'"):
        ostrel.get_factor(CODES, "dividend_receivable", START, END)
    with pytest.raises(ValueError, match="unknown universe"):
        ostrel.get_factor(CODES, "pe_ratio", START, END, universe="000999.XSHG", expect_df=True)


def test_universe_blanks_non_members():
    df = ostrel.get_factor(CODES, "market_cap", START, END, universe="000300.XSHG", expect_df=True)
    full = ostrel.get_factor(CODES, "market_cap", START, END, expect_df=True)
    assert df.index.equals(full.index)
    members = ostrel.index_components("000300.XSHG", start_date=START, end_date=END)
    wide = df["market_cap"].unstack(0)
    for day, codes in members.items():
        row = wide.loc[day]
        assert row.drop(codes, errors="ignore").isna().all()
        assert row.reindex(codes).notna().all()
    same = ostrel.get_factor(CODES, "market_cap", START, END, universe="all", expect_df=True)
    pd.testing.assert_frame_equal(same, full)


def test_wide_forms_and_the_evalfeed_market_cap():
    day = pd.Timestamp("2024-01-05")
    s = ostrel.get_factor(CODES[:5], "market_cap", day, day, expect_df=True)["market_cap"]
    s = s.droplevel("date")
    assert list(s.index) == sorted(CODES[:5])
    wide = ostrel.get_factor(["600000.XSHG", "000001.XSHE"], "pe_ratio", START, END)
    assert list(wide.columns) == ["600000.XSHG", "000001.XSHE"]
    assert isinstance(ostrel.get_factor("600000.XSHG", "pe_ratio", START, END), pd.Series)


def test_fundamentals_are_deterministic_per_seed(installed):
    again = ostrel.generate_market(**OPTIONS)
    other = ostrel.generate_market(**dict(OPTIONS, seed=8))
    a = ostrel.get_factor(CODES, "cash_paid_for_employee", START, END, expect_df=True)
    ostrel.init(market=again)
    pd.testing.assert_frame_equal(a, ostrel.get_factor(CODES, "cash_paid_for_employee", START, END,
                                                       expect_df=True))
    ostrel.init(market=other)
    b = ostrel.get_factor(CODES, "cash_paid_for_employee", START, END, expect_df=True)
    assert not np.allclose(a.fillna(0).to_numpy(), b.fillna(0).to_numpy())


def test_explicit_field_tables():
    dates = pd.DatetimeIndex(ostrel.get_trading_dates("2024-06-03", "2024-06-07"))
    table = pd.DataFrame({"000001.XSHE": [1.0, 2.0, np.nan, 4.0, 5.0]}, index=dates)
    m = ostrel.generate_market(**dict(OPTIONS, fields={"private.signal": table,
                                                        "pe_ratio": table}))
    ostrel.init(market=m)
    got = ostrel.get_factor(["000001.XSHE", "600000.XSHG"], "private.signal", dates[0], dates[-1],
                            expect_df=True)["private.signal"].unstack(0)
    np.testing.assert_array_equal(got["000001.XSHE"].to_numpy(), table["000001.XSHE"].to_numpy())
    assert got["600000.XSHG"].isna().all()
    assert "private.signal" in ostrel.get_all_factor_names()
