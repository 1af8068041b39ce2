"""The built-in market: defaults, determinism and the planted signals."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import ostrel


def test_default_market_reaches_today():
    m = ostrel.init()
    today = pd.Timestamp(dt.date.today())
    assert m.today == today
    assert ostrel.get_latest_trading_date() <= today
    assert today - ostrel.get_latest_trading_date() < pd.Timedelta(days=12)
    cs = ostrel.all_instruments("CS")
    assert len(cs) == 300
    assert set(cs.order_book_id.str[-5:]) == {".XSHG", ".XSHE"}
    assert (cs.listed_date == "2999-12-31").any() and (cs.listed_date > today.strftime("%Y-%m-%d")).any()
    assert (cs.de_listed_date != "0000-00-00").any()
    years = ostrel.get_trading_dates(today - pd.Timedelta(days=5 * 365), today)
    assert ostrel.get_price(cs.order_book_id.tolist(), years[0], years[-1], fields="close",
                            expect_df=True) is not None


def test_same_seed_same_market_and_data_end():
    opts = dict(n_stocks=30, start_date="2023-01-01", today="2024-03-01", seed=5)
    a, b = ostrel.generate_market(**opts), ostrel.generate_market(**opts)
    c = ostrel.generate_market(**dict(opts, data_end="2024-02-27"))
    np.testing.assert_array_equal(a.prices["close"], b.prices["close"])
    assert a.codes.tolist() == b.codes.tolist()
    ostrel.init(market=c)
    assert ostrel.get_latest_trading_date() == pd.Timestamp("2024-03-01")
    codes = ostrel.all_instruments("CS").order_book_id.tolist()
    df = ostrel.get_price(codes, "2024-02-26", "2024-03-01", fields="volume", expect_df=True)
    assert df.index.get_level_values("date").max() == pd.Timestamp("2024-02-27")
    assert ostrel.get_factor(codes, "pe_ratio", "2024-02-28", "2024-03-01", expect_df=True) is None


@pytest.mark.parametrize("kwargs,match", [
    (dict(suspend={"999999.XSHE": ["2024-01-02"]}), "unknown code"),
    (dict(listing={"000001.XSHE": {"listed": "2024-01-02"}}), "listed_date"),
    (dict(start_date="2024-06-01", today="2024-01-01"), "no trading day"),
])
def test_bad_options(kwargs, match):
    with pytest.raises(ValueError, match=match):
        ostrel.generate_market(**dict(dict(codes=["000001.XSHE"], today="2024-06-28"), **kwargs))


def _ic(factor, forward):
    f = factor.where(forward.notna())
    r = forward.where(factor.notna())
    return f.rank(axis=1).corrwith(r.rank(axis=1), axis=1).dropna()


def test_factor_tests_find_the_planted_signals():
    ostrel.init(n_stocks=300, start_date="2021-01-01", today="2024-06-28", seed=11)
    codes = ostrel.all_instruments("CS").order_book_id.tolist()
    close = ostrel.get_price(codes, "2021-01-01", "2024-06-28", fields="close", adjust_type="post")
    forward = close.pct_change(fill_method=None).shift(-1)
    for factor, t_max in ((close.pct_change(5, fill_method=None), -5.0),            # reversal
                          (np.log(ostrel.get_factor(codes, "market_cap", "2021-01-01",
                                                    "2024-06-28")).reindex(close.index), -1.5)):
        ic = _ic(factor, forward)
        assert ic.mean() / ic.std() * np.sqrt(len(ic)) < t_max


def test_index_tracks_its_members():
    ostrel.init(n_stocks=120, start_date="2023-01-01", today="2024-06-28", seed=2)
    span = ostrel.index_components("000300.XSHG", start_date="2024-01-02", end_date="2024-06-28")
    members = sorted(set(c for v in span.values() for c in v))
    close = ostrel.get_price(members, "2023-12-29", "2024-06-28", fields="close", adjust_type="post")
    member_ret = close.pct_change(fill_method=None).mean(axis=1).iloc[1:]
    index = ostrel.get_price("000300.XSHG", "2023-12-29", "2024-06-28", fields="close")
    assert np.corrcoef(member_ret, index.pct_change().iloc[1:])[0, 1] > 0.7   # equal vs cap weights


def test_a_whole_market_of_stocks():
    # more stocks than any board's usual code range holds
    m = ostrel.generate_market(n_stocks=6000, seed=2, start_date="2024-06-03", today="2024-07-31")
    codes = m.instruments.loc[m.instruments["type"] == "CS", "order_book_id"]
    assert len(codes) == 6000 and codes.is_unique
    assert codes.str.fullmatch(r"\d{6}\.(XSHG|XSHE)").all()
    assert (codes.str.startswith(("600", "601", "602", "603", "688")) ==
            codes.str.endswith("XSHG")).all()
