import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel.store import to_tables

from ostrel_cases import CODES

START, END = "2022-01-01", "2024-06-28"
LIVE = ["000001.XSHE", "600000.XSHG", "600002.XSHG", "688001.XSHG"]


def assert_long(df, fields):
    assert list(df.index.names) == ["order_book_id", "date"]
    assert list(df.columns) == fields
    assert all(dt == np.float64 for dt in df.dtypes)
    assert isinstance(df.index.levels[1], pd.DatetimeIndex)
    assert df.index.is_unique and df.index.is_monotonic_increasing


@pytest.mark.parametrize("call", [
    lambda: ostrel.get_price(LIVE, START, END, frequency="1d", adjust_type="post_volume",
                             fields=["close", "volume"], expect_df=True),
    lambda: ostrel.get_price(order_book_ids=pd.Index(LIVE), start_date=START, end_date=END,
                             fields=["close", "volume"], adjust_type="post_volume", expect_df=True),
    lambda: ostrel.get_price(LIVE + LIVE[::-1] + ["999999.XSHE"], START, END,
                             adjust_type="post_volume", fields=["close", "volume"], expect_df=True),
])
def test_long_table_call_forms_give_one_answer(call):
    base = ostrel.get_price(LIVE, START, END, adjust_type="post_volume", fields=["close", "volume"],
                            expect_df=True)
    got = call()
    assert_long(got, ["close", "volume"])
    pd.testing.assert_frame_equal(got, base)
    assert set(got.index.get_level_values(0)) == set(LIVE)


def test_answers_are_fresh_objects():
    a = ostrel.get_price(LIVE, START, END, fields=["close"], expect_df=True)
    a.iloc[:, 0] = -1.0
    b = ostrel.get_price(LIVE, START, END, fields=["close"], expect_df=True)
    assert (b["close"] > 0).all()


def test_none_when_no_data():
    assert ostrel.get_price("999999.XSHE", START, END) is None
    assert ostrel.get_price(["300001.XSHE"], START, END, expect_df=True) is None   # never listed
    assert ostrel.get_price(LIVE, "2023-10-02", "2023-10-06", expect_df=True) is None  # holiday
    # the engine's volume probe: a suspended stock has no volume that day
    assert ostrel.get_price("000001.XSHE", "2023-05-15", "2023-05-15", fields="volume") is None
    assert ostrel.get_price("000001.XSHE", "2023-05-16", "2023-05-16", fields="volume") is not None


def test_no_rows_on_suspended_days_and_outside_listing():
    df = ostrel.get_price(["000001.XSHE", "000002.XSHE"], START, END, adjust_type="none",
                          fields=["close", "volume"], expect_df=True)
    s1 = df.loc["000001.XSHE"].index
    for day in pd.bdate_range("2023-03-06", "2023-03-10").append(pd.DatetimeIndex(["2023-05-15"])):
        assert day not in s1
    s2 = df.loc["000002.XSHE"].index
    assert s2.min() >= pd.Timestamp("2023-02-01") and s2.max() < pd.Timestamp("2024-03-01")
    assert (df["volume"] > 0).all()


def test_suspension_query_matches_missing_rows(installed):
    cal = pd.DatetimeIndex(ostrel.get_trading_dates(START, END))
    df = ostrel.get_price(CODES, START, END, fields="volume", adjust_type="none", expect_df=True)
    days = ostrel.client.get_client().execute("get_suspended_days", CODES, 20220101, 20240628)
    inst = ostrel.all_instruments("CS").set_index("order_book_id")
    for code in CODES:
        listed, delisted = inst.loc[code, "listed_date"], inst.loc[code, "de_listed_date"]
        if listed == "2999-12-31":
            continue
        life = cal[cal >= pd.Timestamp(listed)]
        if delisted != "0000-00-00":
            life = life[life < pd.Timestamp(delisted)]
        have = df.loc[code].index if code in df.index.get_level_values(0) else pd.DatetimeIndex([])
        missing = sorted(int(d.strftime("%Y%m%d")) for d in life.difference(have))
        assert days[code] == tuple(missing)


def _cum_factor(installed, codes, dates):
    ex = to_tables(installed)["ex_factors"]
    out = {}
    for code in codes:
        e = ex[ex.order_book_id == code].sort_values("ex_date")
        s = pd.Series(e["ex_cum_factor"].to_numpy(), index=pd.DatetimeIndex(e["ex_date"]))
        out[code] = s.reindex(s.index.union(dates)).ffill().reindex(dates).fillna(1.0)
    return pd.DataFrame(out)


def test_adjusted_prices_follow_the_adjustment_factors(installed):
    codes = ostrel.all_instruments("CS").order_book_id.tolist()
    raw = ostrel.get_price(codes, START, END, adjust_type="none", expect_df=True)
    post = ostrel.get_price(codes, START, END, adjust_type="post", expect_df=True)
    pre = ostrel.get_price(codes, START, END, adjust_type="pre", expect_df=True)
    pv = ostrel.get_price(codes, START, END, adjust_type="post_volume", expect_df=True)
    assert raw.index.equals(post.index) and raw.index.equals(pre.index)
    f = _cum_factor(installed, codes, pd.DatetimeIndex(sorted(set(raw.index.get_level_values(1)))))
    factor = f.stack().rename_axis(["date", "order_book_id"]).swaplevel().reindex(raw.index)
    last = f.iloc[-1]
    last = pd.Series(last.reindex(raw.index.get_level_values(0)).to_numpy(), index=raw.index)
    assert (f.nunique() > 1).sum() > 10          # real ex-rights events happened
    for col in ["open", "close", "high", "low"]:
        np.testing.assert_allclose(post[col], raw[col] * factor, rtol=1e-12)
        np.testing.assert_allclose(pre[col], raw[col] * factor / last, rtol=1e-12)
        np.testing.assert_allclose(pv[col], post[col], rtol=1e-12)
    np.testing.assert_allclose(post["volume"], raw["volume"])
    np.testing.assert_allclose(pv["volume"] * factor, raw["volume"], rtol=1e-12)
    np.testing.assert_allclose(post["total_turnover"], raw["total_turnover"])
    # unadjusted prices sit on the price grid and bars are coherent
    np.testing.assert_allclose(raw["close"], raw["close"].round(2), atol=1e-9)
    assert (raw["high"] >= raw[["open", "close"]].max(axis=1) - 1e-9).all()
    assert (raw["low"] <= raw[["open", "close"]].min(axis=1) + 1e-9).all()


def test_wide_forms():
    one = ostrel.get_price("600000.XSHG", START, END, fields="close", adjust_type="post")
    assert isinstance(one, pd.Series) and one.dtype == np.float64
    several = ostrel.get_price("600000.XSHG", START, END, fields=["close", "volume"])
    assert list(several.columns) == ["close", "volume"]
    table = ostrel.get_price(["600000.XSHG", "000001.XSHE", "999999.XSHE"], START, END,
                             fields="close", adjust_type="post")
    assert list(table.columns) == ["600000.XSHG", "000001.XSHE"]
    assert table.index.is_monotonic_increasing and isinstance(table.index, pd.DatetimeIndex)
    np.testing.assert_allclose(table["600000.XSHG"].dropna(), one.reindex(table.index).dropna())
    assert table.loc["2023-03-07", "000001.XSHE"] != table.loc["2023-03-07", "000001.XSHE"]  # NaN
    long = ostrel.get_price(["600000.XSHG", "000001.XSHE"], START, END, fields=["close", "open"])
    assert list(long.index.names) == ["order_book_id", "date"]


def test_index_bars_and_the_benchmark_request():
    df = ostrel.get_price("000300.XSHG", start_date=pd.Timestamp("2024-01-02").date(),
                          end_date=pd.Timestamp("2024-06-28").date(), frequency="1d",
                          fields=["close"], expect_df=True)
    assert_long(df, ["close"])
    s = df["close"].droplevel("order_book_id")
    assert s.index.equals(pd.DatetimeIndex(ostrel.get_trading_dates("2024-01-02", "2024-06-28")))


@pytest.mark.parametrize("kwargs,match", [
    (dict(frequency="1m"), "frequency"),
    (dict(adjust_type="forward"), "adjust_type"),
    (dict(fields=["last"]), "unknown price field"),
])
def test_bad_arguments(kwargs, match):
    with pytest.raises(ValueError, match=match):
        ostrel.get_price(LIVE, START, END, **kwargs)


def test_turnover_rates_are_volume_over_shares_summed_over_trading_days():
    # from the bars and the share capital: the day's volume over the shares outstanding (%),
    # summed over the last n calendar trading days, suspended days adding nothing
    got = ostrel.get_turnover_rate(LIVE, START, END, expect_df=True)
    assert_long(got, ["today", "week", "month", "three_month", "six_month", "year"])
    calendar = pd.DatetimeIndex(ostrel.get_trading_dates("2020-06-01", END))
    volume = ostrel.get_price(LIVE, calendar[0], END, fields="volume", adjust_type="none", expect_df=True)
    shares = ostrel.get_factor(LIVE, "capital", calendar[0], END, expect_df=True)
    daily = (volume["volume"] / shares["capital"] * 100).dropna().unstack(0).reindex(calendar).fillna(0.0)
    for field, n in [("today", 1), ("week", 5), ("month", 20), ("year", 250)]:
        expected = daily.rolling(n, min_periods=1).sum().stack().rename(field)
        expected.index.names = ["order_book_id", "date"][::-1]
        expected = expected.swaplevel().sort_index().loc[got.index]
        np.testing.assert_allclose(got[field].to_numpy(), expected.to_numpy(), rtol=1e-12)
    # rows exactly where the stock traded, like the bars
    traded = ostrel.get_price(LIVE, START, END, fields=["close"], expect_df=True)
    assert got.index.equals(traded.index)
    one = ostrel.get_turnover_rate(LIVE[0], START, END, fields="week")
    pd.testing.assert_series_equal(one, got.loc[LIVE[0], "week"], check_names=False)
    with pytest.raises(ValueError, match="unknown turnover field 'weekly'"):
        ostrel.get_turnover_rate(LIVE, START, END, fields="weekly")


def _adjusted_reference(installed, adjust_type, field):
    """Wide (dates x codes) `field` as `adjust_type` gives it, from the unadjusted
    bars and the ex-rights table: one product (or quotient) per cell."""
    codes = ostrel.all_instruments().order_book_id.tolist()
    raw = ostrel.get_price(codes, START, END, fields=field, adjust_type="none", expect_df=True)[field]
    raw = raw.unstack(0)
    last = ostrel.get_latest_trading_date()
    f = _cum_factor(installed, raw.columns, raw.index.union([last]))
    factor = f.reindex(raw.index)
    if adjust_type.startswith("pre"):
        factor = factor / f.loc[last]
    if field == "volume":
        return raw / factor
    return raw * factor


@pytest.mark.parametrize("adjust_type,field", [("post", "close"), ("pre", "open"), ("post_volume", "volume"),
                                               ("pre_volume", "high")])
def test_adjusted_prices_in_every_form_are_one_product_per_cell(installed, adjust_type, field):
    # each form of the answer (long, wide, one day, one code, a few codes) carries
    # exactly the cell's unadjusted value times (or over) its factor
    ref = _adjusted_reference(installed, adjust_type, field)
    assert (ref != ostrel.get_price(list(ref.columns), START, END, fields=field, adjust_type="none")
            .reindex(index=ref.index, columns=ref.columns)).any().any()  # the factors change values
    codes = list(ref.columns)
    long = ostrel.get_price(codes, START, END, fields=[field], adjust_type=adjust_type, expect_df=True)[field]
    cells = ref.stack().dropna().swaplevel().sort_index()  # the traded cells, code-major
    pd.testing.assert_series_equal(long, cells.rename_axis(["order_book_id", "date"]).rename(field),
                                   check_exact=True)
    wide = ostrel.get_price(codes[::-1], START, END, fields=field, adjust_type=adjust_type)
    pd.testing.assert_frame_equal(wide, ref.dropna(how="all")[codes[::-1]].dropna(axis=1, how="all")
                                  .rename_axis(index="date", columns="order_book_id"), check_exact=True,
                                  check_freq=False)
    few = ["600002.XSHG", "000300.XSHG"]
    got = ostrel.get_price(few, START, END, fields=[field, "low"], adjust_type=adjust_type)
    np.testing.assert_array_equal(got[field].to_numpy(), cells.loc[sorted(few)].to_numpy())
    one = ostrel.get_price("600002.XSHG", START, END, fields=field, adjust_type=adjust_type)
    np.testing.assert_array_equal(one.to_numpy(), ref["600002.XSHG"].dropna().to_numpy())
    for day in ("2022-06-01", "2023-05-15", "2024-06-28"):
        got = ostrel.get_price(codes, day, day, fields=field, adjust_type=adjust_type)
        want = ref.loc[[pd.Timestamp(day)], codes].dropna(axis=1)
        np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
        assert list(got.columns) == list(want.columns)


@pytest.mark.parametrize("order", [sorted, list, lambda codes: sorted(codes)[::-1]],
                         ids=["text order", "market order", "reversed"])
def test_long_answers_keep_each_codes_rows_whatever_the_request_order(order):
    # text order interleaves indexes with stocks: the request's columns are then a
    # shuffled run of consecutive store columns
    traded = [c for c in ostrel.all_instruments().order_book_id if
              ostrel.get_price(c, START, END, fields="close") is not None]
    codes = order(traded)
    long = ostrel.get_price(codes, START, END, fields=["close", "volume"], adjust_type="none", expect_df=True)
    for code in codes:
        one = ostrel.get_price(code, START, END, fields=["close", "volume"], adjust_type="none")
        pd.testing.assert_frame_equal(long.loc[code], one, check_exact=True, check_freq=False)
