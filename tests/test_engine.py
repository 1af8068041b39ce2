import datetime
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.engine_v2.runcore as runcore
from tessivo.engine_v2.runcore import _exec_func, ensure_end_date, execute_factor
from tessivo.engine_v2.runscope import (
    PRICING_FACTORS,
    VOLUME_FACTOR,
    VOLUME_UNADJUSTED_FACTOR,
    ThreadingRunscope,
    _allocate_price_call,
    _long_to_wide,
    get_universe_mask,
)
from tessivo.exception import TessivoDataUnavailable
from tessivo.interface import AbstractFactor, ShiftedFactor, UserDefinedLeafFactor
from tessivo.leaf import Factor
from tessivo.rolling import MA, TS_RANK
from tessivo.slicewise import RANK

from date_texts import KEPT, REFUSED, ZONED, refusal

A, B, C, D, E = "000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG", "300001.XSHE"
CODES = [A, B, C, D, E]
close, open_ = Factor("close"), Factor("open")


@pytest.fixture
def quirky():
    """B is suspended for two weeks, C lists days before 'today', E never lists."""
    return ostrel.init(
        codes=CODES, seed=3, start_date="2021-06-01", today="2022-06-30",
        suspend={B: [("2022-03-07", "2022-03-18")]},
        listing={C: {"listed_date": "2022-06-24"}, E: {"listed_date": "2999-12-31"},
                 A: {"listed_date": "2015-01-05"}, D: {"listed_date": "2016-01-05"}},
    )


def prices(fields, start, end, codes=CODES, adjust_type="post_volume"):
    """Independent wide tables straight from the client."""
    df = ostrel.get_price(codes, start, end, adjust_type=adjust_type, fields=fields, expect_df=True)
    dates = pd.to_datetime(ostrel.get_trading_dates(start, end))
    return {f: df[f].unstack("order_book_id").reindex(index=dates, columns=codes) for f in fields}


class Const(AbstractFactor):
    """A node whose evaluable form is a plain number."""

    expr = property(lambda self: 3.0)
    dependencies = property(lambda self: [])
    shift = property(lambda self: 0)


def both_paths(factor, *args, **kwargs):
    native = execute_factor(factor, *args, **kwargs)
    runcore._NATIVE_PLANS = False
    try:
        python = execute_factor(factor, *args, **kwargs)
    finally:
        runcore._NATIVE_PLANS = True
    return native, python


def test_price_field_is_served_on_valid_days_only(quirky):
    got = execute_factor(close, CODES, "2022-03-01", "2022-06-30")
    want = prices(["close", "volume"], "2022-03-01", "2022-06-30")
    expected = want["close"].where(want["volume"] > 0)
    assert list(got.columns) == CODES
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    assert got[B].loc["2022-03-07":"2022-03-18"].isna().all()
    assert got[E].isna().all()


def test_lookback_results_are_right_aligned_on_each_stocks_valid_days(quirky):
    shifted = ShiftedFactor(close, 4)  # drops each stock's 4 oldest valid days
    for got in both_paths(shifted, CODES, "2022-06-01", "2022-06-30"):
        want = prices(["close", "volume"], "2022-06-01", "2022-06-30")
        valid = want["volume"] > 0
        expected = want["close"].where(valid)
        # C listed on 2022-06-24: 5 valid days up to the 30th -> one value, on its last valid day
        c_days = valid.index[valid[C]]
        assert len(c_days) == 5
        expected.loc[c_days[:4], C] = np.nan
        pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    # with 4 valid days only, C's column is empty
    got = execute_factor(shifted, CODES, "2022-06-01", "2022-06-29")
    assert got[C].isna().all() and got[A].notna().all()


def test_constant_and_comparison_values(quirky):
    want = prices(["close", "open", "volume"], "2022-03-01", "2022-03-31")
    valid = want["volume"] > 0
    got = execute_factor(Const(), CODES, "2022-03-01", "2022-03-31")
    pd.testing.assert_frame_equal(got, pd.DataFrame(3.0, index=valid.index, columns=CODES).where(valid),
                                  check_names=False, check_freq=False)
    for got in both_paths(close > open_, CODES, "2022-03-01", "2022-03-31"):
        expected = (want["close"] > want["open"]).astype(float).where(valid)
        pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
        assert set(np.unique(got.values[~np.isnan(got.values)])) <= {0.0, 1.0}


def test_repeated_and_empty_codes(quirky):
    got = execute_factor(close - open_, [A, A, B], "2022-03-01", "2022-03-10")
    assert list(got.columns) == [A, A, B]
    np.testing.assert_array_equal(got.iloc[:, 0].values, got.iloc[:, 1].values)
    # the single-field path repeats the column too
    pe = execute_factor(Factor("pe_ratio"), [B, A, B], "2022-03-01", "2022-03-10")
    assert list(pe.columns) == [B, A, B]
    np.testing.assert_array_equal(pe.iloc[:, 0].values, pe.iloc[:, 2].values)
    empty = execute_factor(close - open_, [], "2022-03-01", "2022-03-10")
    assert empty.shape == (len(ostrel.get_trading_dates("2022-03-01", "2022-03-10")), 0)
    assert execute_factor(close, iter([A]), "2022-03-01", "2022-03-10").columns.tolist() == [A]


@pytest.mark.parametrize("bad,match", [
    (dict(order_book_ids=A), "single string"),
    (dict(start_date="2022-03-10", end_date="2022-03-01"), "after"),
])
def test_bad_arguments_are_refused_before_any_request(quirky, bad, match):
    args = dict(factor=close, order_book_ids=[A], start_date="2022-03-01", end_date="2022-03-10")
    args.update(bad)
    with pytest.raises(ValueError, match=match):
        execute_factor(**args)


@pytest.mark.parametrize("start,end", [
    (20220301, 20220310), (np.int64(20220301), np.int32(20220310)), ("20220301", "2022-03-10"),
    (np.datetime64("2022-03-01"), pd.Timestamp("2022-03-10").to_pydatetime().date()),
])
def test_date_forms_give_the_same_table(quirky, start, end):
    expected = execute_factor(close - open_, [A, B], pd.Timestamp("2022-03-01"), pd.Timestamp("2022-03-10"))
    assert len(expected) == len(ostrel.get_trading_dates("2022-03-01", "2022-03-10"))
    pd.testing.assert_frame_equal(execute_factor(close - open_, [A, B], start, end), expected)
    pd.testing.assert_frame_equal(execute_factor(Factor("pe_ratio"), [A, B], start, end),
                                  execute_factor(Factor("pe_ratio"), [A, B], "2022-03-01", "2022-03-10"))


@pytest.mark.parametrize("bad", [2022030, 20221301, 20220301.0, True, None, "2022-03-xx", np.datetime64("NaT")])
def test_unreadable_dates_are_refused(quirky, bad):
    for args in ((bad, "2022-03-10"), ("2022-03-01", bad)):
        what = "start_date" if args[0] is bad else "end_date"
        with pytest.raises(ValueError, match=r"execute_factor: cannot read {} .* as a date; expected "
                                             r"'YYYYMMDD'".format(what)):
            execute_factor(close, [A], *args)


MARCH_1, MARCH_10 = datetime.date(2022, 3, 1), datetime.date(2022, 3, 10)


@pytest.mark.parametrize("spell,reason", REFUSED.values(), ids=REFUSED.keys())
@pytest.mark.parametrize("factor", [close - open_, Factor("pe_ratio")], ids=["tree", "field"])
def test_date_strings_without_the_year_first_are_refused(quirky, spell, reason, factor):
    # '01-03-2022' would be read as 3 January by a month-first parser
    for what, start, end, day in (("start_date", spell(MARCH_1), MARCH_10, MARCH_1),
                                  ("end_date", MARCH_1, spell(MARCH_10), MARCH_10)):
        with pytest.raises(ValueError) as e:
            execute_factor(factor, [A, B], start, end)
        assert str(e.value) == refusal("execute_factor", what, start if what == "start_date" else end,
                                       reason(day))


@pytest.mark.parametrize("spell", KEPT.values(), ids=KEPT.keys())
@pytest.mark.parametrize("factor", [close - open_, Factor("pe_ratio")], ids=["tree", "field"])
def test_year_first_date_strings_read_as_their_day(quirky, spell, factor):
    expected = execute_factor(factor, [A, B], MARCH_1, MARCH_10)
    assert list(expected.index) == list(pd.bdate_range(MARCH_1, MARCH_10))   # no holiday in early March
    pd.testing.assert_frame_equal(execute_factor(factor, [A, B], spell(MARCH_1), spell(MARCH_10)), expected)


@pytest.mark.parametrize("start,end", [
    ("2022-03-01 15:30", "2022-03-10 09:00"),
    (pd.Timestamp("2022-03-01 23:59:59.999999999"), np.datetime64("2022-03-10T16:00")),
    (datetime.datetime(2022, 3, 1, 15, 30), datetime.datetime(2022, 3, 10, 0, 1)),
    # timezone-aware values: the day they fall on in Asia/Shanghai, whatever the day in UTC
    (pd.Timestamp("2022-03-01 00:30", tz="Asia/Shanghai"), pd.Timestamp("2022-03-10 10:30", tz="America/New_York")),
    ("2022-03-01T15:30+08:00", datetime.datetime(2022, 3, 10, 7, 0, tzinfo=datetime.timezone.utc)),
])
@pytest.mark.parametrize("factor", [close - open_, close, Factor("pe_ratio")], ids=["tree", "price", "field"])
def test_a_date_with_a_time_means_its_calendar_day(quirky, start, end, factor):
    expected = execute_factor(factor, [A, B], "2022-03-01", "2022-03-10")
    assert list(expected.index) == list(ostrel.get_trading_dates("2022-03-01", "2022-03-10"))
    pd.testing.assert_frame_equal(execute_factor(factor, [A, B], start, end), expected)


@pytest.mark.parametrize("spell,shift", ZONED.values(), ids=ZONED.keys())
def test_a_zoned_date_is_the_day_it_falls_on_in_shanghai(quirky, spell, shift):
    start, end = datetime.date(2022, 3, 2), datetime.date(2022, 3, 9)
    moved = datetime.timedelta(days=shift)
    pd.testing.assert_frame_equal(execute_factor(close, [A, B], spell(start), spell(end)),
                                  execute_factor(close, [A, B], start + moved, end + moved))


@pytest.mark.parametrize("what,bad", [
    ("start_date", datetime.date(1, 1, 1)),
    ("start_date", "0001-01-01"),
    ("start_date", np.datetime64("0001-01-01")),
    ("start_date", datetime.datetime(1677, 9, 21, 12)),
    ("end_date", datetime.datetime(9999, 12, 31, 12)),
    ("end_date", 99991231),
    ("end_date", "2262-04-12"),
    # the common "since ever", and the last instant of the day before the range
    ("start_date", pd.Timestamp.min),
    ("start_date", "1677-09-21 23:59:59.999999999"),
    ("start_date", pd.Timestamp.min.tz_localize("UTC")),
    ("end_date", pd.Timestamp.max.tz_localize("UTC")),      # 2262-04-12 in Shanghai
])
def test_dates_outside_the_tables_range_are_refused(quirky, what, bad):
    args = dict(start_date="2022-03-01", end_date="2022-03-10")
    args[what] = bad
    with pytest.raises(ValueError, match=r"^execute_factor: {} {} is out of range; expected a date from "
                                         r"1677-09-22 to 2262-04-11$".format(what, re.escape(repr(bad)))):
        execute_factor(close, [A], **args)
    execute_factor(close, [A], "1677-09-22", "1677-09-23")   # the first day there is
    # and the last, to its last nanosecond, as the client reads it
    with pytest.warns(UserWarning):
        assert len(execute_factor(close, [A], "2022-03-01", "2262-04-11 23:59:59.999999999")) > 0


@pytest.mark.parametrize("codes,position,shown", [
    ([A, 1], 1, "1 (int)"),
    ([b"000001.XSHE"], 0, "b'000001.XSHE' (bytes)"),
    ([A, B, None], 2, "None (NoneType)"),
    (np.array([1, 2]), 0, "np.int64(1) (int64)"),
])
def test_codes_of_the_wrong_type_are_refused(quirky, monkeypatch, codes, position, shown):
    monkeypatch.setattr(runcore.ostrel, "get_price", None)   # refused before any request
    for factor in (close, Factor("pe_ratio")):
        with pytest.raises(TypeError, match=r"^execute_factor: order_book_ids should hold code strings such as "
                                            r"'000001.XSHE', got {} at position {}$".format(re.escape(shown),
                                                                                            position)):
            execute_factor(factor, codes, "2022-03-01", "2022-03-10")


@pytest.mark.parametrize("factor", [close - open_, close, Factor("pe_ratio")], ids=["tree", "price", "field"])
def test_unknown_codes_keep_a_column_of_nan_and_are_named_once(quirky, factor):
    known = execute_factor(factor, [A, B], "2022-03-01", "2022-03-10")
    with pytest.warns(UserWarning) as record:
        got = execute_factor(factor, ["999999.XSHE", A, "000001", B, "999999.XSHE"], "2022-03-01", "2022-03-10")
    assert [str(w.message) for w in record] == [
        "execute_factor: 2 codes are unknown to the market-data client, their columns are NaN: "
        "'999999.XSHE', '000001'"]
    assert list(got.columns) == ["999999.XSHE", A, "000001", B, "999999.XSHE"]
    assert got.iloc[:, [0, 2, 4]].isna().all().all()
    pd.testing.assert_frame_equal(got[[A, B]], known)

    many = ["{:06d}.XSHE".format(900000 + i) for i in range(12)]
    with pytest.warns(UserWarning) as record:
        got = execute_factor(factor, [A] + many, "2022-03-01", "2022-03-10")
    assert [str(w.message) for w in record] == [
        "execute_factor: 12 codes are unknown to the market-data client, their columns are NaN: " +
        ", ".join(repr(c) for c in many[:10]) + " (the first 10 shown)"]
    assert got.shape[1] == 13 and got[many].isna().all().all()


def test_known_codes_give_no_warning(quirky):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        execute_factor(close - open_, [A, "000300.XSHG", E], "2022-03-01", "2022-03-10")
        execute_factor(close, [], "2022-03-01", "2022-03-10")


@pytest.mark.parametrize("args,kwargs,message", [
    ((close, CODES * 200, "2022-03-01", "2022-03-10"), {"univers": "000300.XSHG"},
     "execute_factor() got an unexpected keyword argument 'univers'"),
    ((close, CODES * 200, "2022-03-01", "2022-03-10"), {"factor": close},
     "execute_factor() got multiple values for argument 'factor'"),
    ((close, CODES * 200), {}, "execute_factor() missing 2 required positional arguments: 'start_date' and 'end_date'"),
    ((close,), {"end_date": "2022-03-10"},
     "execute_factor() missing 2 required positional arguments: 'order_book_ids' and 'start_date'"),
    ((close, CODES * 200, "2022-03-01", "2022-03-10", None, None, None), {},
     "execute_factor() takes from 4 to 6 positional arguments but 7 were given"),
])
def test_wrong_arguments_are_named_without_the_code_list(quirky, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        execute_factor(*args, **kwargs)
    assert str(info.value) == message


def test_arguments_by_keyword(quirky):
    expected = execute_factor(close, [A, B], "2022-03-01", "2022-03-10", None, None)
    got = execute_factor(end_date="2022-03-10", universe=None, factor=close, start_date="2022-03-01",
                         order_book_ids=[A, B], runscope_class=ThreadingRunscope)
    pd.testing.assert_frame_equal(got, expected)


def test_single_field_path(quirky):
    with pytest.warns(UserWarning, match="'999999.XSHE'"):
        got = execute_factor(Factor("pe_ratio"), [B, A, "999999.XSHE"], "2022-03-01", "2022-03-31")
    raw = ostrel.get_factor([B, A], "pe_ratio", "2022-03-01", "2022-03-31", expect_df=True)
    expected = raw["pe_ratio"].unstack("order_book_id").reindex(columns=[B, A, "999999.XSHE"])
    pd.testing.assert_frame_equal(got, expected, check_names=False)
    with pytest.raises(TessivoDataUnavailable, match=r"^factor pe_ratio@2030-01-31 not available$"):
        execute_factor(Factor("pe_ratio"), [A], "2030-01-01", "2030-01-31")


def test_single_field_path_with_universe(quirky):
    members = ostrel.index_components("000300.XSHG", start_date="2022-03-01", end_date="2022-03-31")
    got = execute_factor(Factor("pe_ratio"), CODES, "2022-03-01", "2022-03-31", universe="000300.XSHG")
    raw = ostrel.get_factor(CODES, "pe_ratio", "2022-03-01", "2022-03-31", universe="000300.XSHG",
                            expect_df=True)["pe_ratio"].unstack("order_book_id").reindex(columns=CODES)
    for date, row in got.iterrows():
        for code in CODES:
            inside = code in members.get(date, [])
            assert (np.isnan(row[code]) if not inside else row[code] == raw.loc[date, code]) or \
                (inside and np.isnan(raw.loc[date, code]))


def test_general_path_universe_masking(quirky):
    members = ostrel.index_components("000300.XSHG", start_date="2022-03-01", end_date="2022-03-31")
    got = execute_factor(close, CODES, "2022-03-01", "2022-03-31", universe="000300.XSHG")
    plain = execute_factor(close, CODES, "2022-03-01", "2022-03-31")
    inside = pd.DataFrame({c: [c in members[d] for d in plain.index] for c in CODES}, index=plain.index)
    pd.testing.assert_frame_equal(got, plain.where(inside))


def test_stale_named_field_is_refused(quirky):
    ostrel.init(codes=CODES, seed=3, start_date="2021-06-01", today="2022-06-30",
                field_end={"pe_ratio": "2022-06-28"})
    with pytest.raises(TessivoDataUnavailable, match=r"^factor pe_ratio@2022-06-30 not available$"):
        execute_factor(Factor("pe_ratio") + close, CODES, "2022-06-01", "2022-06-30")
    got = execute_factor(Factor("pe_ratio") + close, CODES, "2022-06-01", "2022-06-28")
    assert got.index[-1] == pd.Timestamp("2022-06-28")


def test_user_leaf_through_the_engine(quirky):
    calls = []

    def half_close(codes, start, end):
        calls.append((list(codes), start, end))
        want = prices(["close"], start, end, codes=codes)["close"]
        return want / 2

    leaf = UserDefinedLeafFactor("half", half_close)
    got = execute_factor(leaf * 2 - close, [A, B], "2022-03-01", "2022-03-31")
    values = got.values[~np.isnan(got.values)]
    assert values.size > 0 and np.all(values == 0)
    assert calls == [([A, B], pd.Timestamp("2022-03-01"), pd.Timestamp("2022-03-31"))]

    def broken(codes, start, end):
        raise RuntimeError("user function failed")

    with pytest.raises(RuntimeError, match="user function failed"):
        execute_factor(UserDefinedLeafFactor("b", broken) + close, [A], "2022-03-01", "2022-03-31")


class CountingRunscope(ThreadingRunscope):
    """The default context, counting the per-stock lookups of the Python walk."""

    lookups = 0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        lookup = self.get_factor_value

        def counted(factor, order_book_id):
            CountingRunscope.lookups += 1
            return lookup(factor, order_book_id)

        self.get_factor_value = counted


@pytest.mark.parametrize("dtype", [">f8", ">i8"])
def test_user_table_in_the_other_byte_order(quirky, dtype):
    def swapped_close(codes, start, end):
        table = prices(["close"], start, end, codes=codes)["close"].fillna(0).round()
        return table.astype(dtype)

    leaf = UserDefinedLeafFactor("swapped", swapped_close)
    start, end = "2022-03-01", "2022-03-31"
    want = prices(["close", "volume"], "2021-06-01", end)
    CountingRunscope.lookups = 0
    got = execute_factor(MA(leaf, 5) + TS_RANK(leaf, 3), [A, B], start, end, runscope_class=CountingRunscope)
    assert (CountingRunscope.lookups > 0) == (dtype == ">i8")   # float tables run natively
    for code in (A, B):
        valid = want["volume"][code] > 0
        s = want["close"][code].fillna(0).round()[valid]
        rank = s.rolling(3).apply(lambda v: (np.argsort(np.argsort(v, kind="stable"), kind="stable")[-1]) / 3,
                                  raw=True)
        expected = (s.rolling(5).mean() + rank).reindex(want["close"].index)[start:end]
        np.testing.assert_allclose(got[code].to_numpy(), expected.to_numpy(), rtol=1e-12)


def test_named_field_is_aligned_to_the_dates_by_label(quirky):
    dates = pd.to_datetime(ostrel.get_trading_dates("2022-03-01", "2022-03-31"))
    table = pd.DataFrame({A: np.arange(len(dates), dtype=float)}, index=dates).drop(dates[5])
    ostrel.init(codes=CODES, seed=3, start_date="2021-06-01", today="2022-06-30",
                listing={A: {"listed_date": "2015-01-05"}}, fields={"private.x": table})
    got = execute_factor(Factor("private.x") + 0, [A], "2022-03-01", "2022-03-31")
    ok = prices(["volume"], "2022-03-01", "2022-03-31", codes=[A])["volume"][A] > 0
    expected = table[A].reindex(dates).where(ok)
    np.testing.assert_array_equal(got[A].values, expected.values)


def test_no_price_data_at_all_gives_an_empty_table(quirky):
    got = execute_factor(close - open_, [E], "2022-03-01", "2022-03-31")
    assert got.shape[1] == 1 and got[E].isna().all()


def test_dynamic_average_loads_its_warm_up_at_zero_look_back(quirky, monkeypatch):
    from tessivo.func import EMA_CN

    asked = []
    real = ostrel.trading_date_offset
    monkeypatch.setattr(runcore.ostrel, "trading_date_offset", lambda d, n: asked.append(n) or real(d, n))
    factor = EMA_CN(close, 3)
    assert factor.shift == 0
    early = execute_factor(factor, [A], "2022-03-01", "2022-03-31")
    late = execute_factor(factor, [A], "2022-03-15", "2022-03-31")
    assert asked == [-252, -252]
    # a value does not depend on where the requested window starts
    pd.testing.assert_frame_equal(early.loc["2022-03-15":], late)


# --- end-date clamp -----------------------------------------------------------------

@pytest.fixture
def unpublished():
    """'today' is 2022-06-30 but volumes are published only up to the 29th."""
    return ostrel.init(codes=CODES, seed=3, start_date="2022-01-01", today="2022-06-30",
                       data_end="2022-06-29")


def test_clamp_before_latest_date_is_untouched(quirky):
    end = pd.Timestamp("2022-06-29")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ensure_end_date(end) is end
        assert ensure_end_date(pd.Timestamp("2022-06-30")) == pd.Timestamp("2022-06-30")


def test_clamp_after_latest_date_warns(quirky):
    with pytest.warns(UserWarning) as record:
        got = ensure_end_date(pd.Timestamp("2022-07-08"))
    assert got == pd.Timestamp("2022-06-30")
    assert [str(w.message) for w in record] == [
        "volumes after 2022-06-30 00:00:00 is not available currently! fallback to date: 2022-06-30 00:00:00!"]


def test_clamp_compares_datetime64_and_refuses_text(quirky):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        early = np.datetime64("2022-03-01")
        assert ensure_end_date(early) is early
    with pytest.warns(UserWarning, match="volumes after 2022-06-30"):
        assert ensure_end_date(np.datetime64("2022-07-08")) == pd.Timestamp("2022-06-30")
    for text in ("20220301", "2022-03-01"):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(TypeError, match="'>=' not supported"):
                ensure_end_date(text)


def test_clamp_falls_back_when_volumes_are_unpublished(unpublished):
    with pytest.warns(UserWarning) as record:
        got = ensure_end_date(pd.Timestamp("2022-07-08"))
    assert got == pd.Timestamp("2022-06-29") and isinstance(got, pd.Timestamp)
    assert [str(w.message) for w in record] == [
        "volumes at 2022-07-08 00:00:00 is not available currently! fallback to date: 2022-06-29 00:00:00!"]
    with pytest.warns(UserWarning):
        table = execute_factor(close, CODES, "2022-06-20", "2022-07-08")
    assert table.index[-1] == pd.Timestamp("2022-06-29")


@pytest.mark.parametrize("suspended,end,expected,message", [
    # the first listed stock alone has no volume on the latest day: the day is published
    ([A], "2022-06-30", "2022-06-30", None),
    ([A], "2022-07-08", "2022-06-30",
     "volumes after 2022-06-30 00:00:00 is not available currently! fallback to date: 2022-06-30 00:00:00!"),
    ([A, B, C], "2022-07-08", "2022-06-30",
     "volumes after 2022-06-30 00:00:00 is not available currently! fallback to date: 2022-06-30 00:00:00!"),
    # no stock has one: the day before
    ([A, B, C, D], "2022-06-30", "2022-06-29",
     "volumes at 2022-06-30 00:00:00 is not available currently! fallback to date: 2022-06-29 00:00:00!"),
])
def test_clamp_asks_the_whole_market(suspended, end, expected, message):
    ostrel.init(codes=CODES, seed=3, start_date="2022-01-01", today="2022-06-30",
                suspend={code: ["2022-06-30"] for code in suspended})
    listed = ostrel.all_instruments("CS", date="2022-06-30")["order_book_id"]
    assert listed.iloc[0] == A
    traded = ostrel.get_price(list(listed), "2022-06-30", "2022-06-30", fields="volume", expect_df=True)
    assert (traded is None) == (message is not None and "volumes at" in message)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert ensure_end_date(pd.Timestamp(end)) == pd.Timestamp(expected)
        table = execute_factor(close, [B, D], "2022-06-20", end)
    assert [str(w.message) for w in record] == ([message] * 2 if message else [])
    assert table.index[-1] == pd.Timestamp(expected)
    want = prices(["close"], "2022-06-20", expected, codes=[B, D])["close"]
    pd.testing.assert_frame_equal(table, want, check_names=False, check_freq=False)


# --- execution context ----------------------------------------------------------------

F = Factor
ALLOCATION = [
    ([], VOLUME_UNADJUSTED_FACTOR, [], ["volume_unadjusted"]),
    (["close"], VOLUME_FACTOR, ["close", "volume"], []),
    (["volume", "close"], VOLUME_FACTOR, ["volume", "close"], []),
    (["close", "total_turnover"], VOLUME_FACTOR, ["close", "total_turnover", "volume"], []),
    (["close_unadjusted", "num_trades"], VOLUME_UNADJUSTED_FACTOR, [],
     ["close_unadjusted", "num_trades", "volume_unadjusted"]),
    (["close", "close_unadjusted", "total_turnover"], VOLUME_UNADJUSTED_FACTOR, ["close"],
     ["close_unadjusted", "volume_unadjusted", "total_turnover"]),
    (["close", "volume", "open_unadjusted", "num_trades"], VOLUME_FACTOR, ["close", "volume"],
     ["open_unadjusted", "num_trades"]),
    (["total_turnover"], VOLUME_UNADJUSTED_FACTOR, [], ["volume_unadjusted", "total_turnover"]),
    (["pe_ratio", "close"], VOLUME_FACTOR, ["close", "volume"], []),
]


@pytest.mark.parametrize("names,volume,adjusted,unadjusted", ALLOCATION)
def test_price_request_allocation(names, volume, adjusted, unadjusted):
    got = _allocate_price_call([F(n) for n in names])
    assert got[0] is volume
    assert [f.name for f in got[1]] == adjusted
    assert [f.name for f in got[2]] == unadjusted


def test_price_leaf_tables():
    assert len(PRICING_FACTORS) == 12
    assert F("close") in PRICING_FACTORS and F("pe_ratio") not in PRICING_FACTORS
    assert UserDefinedLeafFactor("close", lambda *a: None) not in PRICING_FACTORS


def test_price_tables_of_one_request_match_pandas(quirky):
    # several fields scattered in one pass, with suspended and unlisted stocks
    leaves = [close, open_, F("high"), F("total_turnover")]
    dates = ostrel.get_trading_dates("2022-03-01", "2022-06-30")
    scope = ThreadingRunscope(leaves, CODES, dates[0], dates[-1])
    raw = ostrel.get_price(CODES, dates[0], dates[-1], frequency="1d", adjust_type="post_volume",
                           fields=["close", "open", "high", "total_turnover", "volume"], expect_df=True)
    for leaf in leaves + [VOLUME_FACTOR]:
        want = raw[leaf.name].unstack("order_book_id", fill_value=0).reindex(scope.index)
        pd.testing.assert_frame_equal(scope._context[leaf], want, check_names=False, check_freq=False)


def test_long_to_wide_in_any_row_order():
    dates = pd.to_datetime(["2022-01-03", "2022-01-04", "2022-01-05", "2022-01-06"])
    idx = pd.MultiIndex.from_tuples(
        [("b", dates[1]), ("a", dates[0]), ("c", dates[1]), ("a", dates[1]), ("b", dates[0])],
        names=["order_book_id", "date"])
    s = pd.Series([1.0, 2.0, np.nan, 4.0, 5.0], index=idx)
    got = _long_to_wide(s, dates, 0.0)
    want = s.unstack("order_book_id", fill_value=0).reindex(dates)
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False)
    pd.testing.assert_frame_equal(_long_to_wide(s, None, 0.0), s.unstack("order_book_id"),
                                  check_names=False)


def test_price_tables_of_a_range_asked_again_are_reused(quirky, monkeypatch):
    real = ostrel.get_price

    def table(field, start, end):
        """The context table of one field, from the client's own answer."""
        raw = real(CODES, start, end, adjust_type="post_volume", fields=[field, "volume"], expect_df=True)
        return raw[field].unstack("order_book_id", fill_value=0).reindex(
            pd.to_datetime(ostrel.get_trading_dates(start, end)))

    start, end = "2022-03-01", "2022-03-31"
    want = prices(["close", "open", "high", "volume"], start, "2022-04-29")
    ok = want["volume"] > 0
    suspended = table("close", "2022-03-08", "2022-03-17")       # B has no row there
    assert B not in suspended.columns
    close_table = table("close", start, end)
    asked = []

    def spy(*args, **kwargs):
        asked.append(kwargs["adjust_type"])
        return real(*args, **kwargs)

    monkeypatch.setattr(ostrel, "get_price", spy)
    first = execute_factor(close - open_, CODES, start, end)
    again = execute_factor(close / open_, CODES, start, end)
    inside = ThreadingRunscope([close], CODES, "2022-03-08", "2022-03-17")
    assert asked == ["post_volume"]             # the range's tables, not the client again
    pd.testing.assert_frame_equal(inside._context[close], suspended, check_names=False, check_freq=False)
    high = Factor("high")
    wider = execute_factor(high - close, CODES, start, "2022-04-29")
    assert asked == ["post_volume"] * 2         # dates and a field not held yet
    execute_factor(high, CODES, "2022-04-01", "2022-04-29")
    assert asked == ["post_volume"] * 2
    for got, values in [(first, want["close"] - want["open"]), (again, want["close"] / want["open"]),
                        (wider, want["high"] - want["close"])]:
        pd.testing.assert_frame_equal(got, values.where(ok).loc[got.index[0]:got.index[-1]], check_names=False,
                                      check_freq=False)

    # each context's tables are its own: a write into one reaches no other
    scope = ThreadingRunscope([close], CODES, start, end)
    scope._context[close].iloc[:, 0] = -1.0
    pd.testing.assert_frame_equal(ThreadingRunscope([close], CODES, start, end)._context[close], close_table,
                                  check_names=False, check_freq=False)

    # a replaced client function and a new market are asked afresh
    monkeypatch.setattr(ostrel, "get_price", lambda *a, **k: (asked.append("other"), real(*a, **k))[1])
    execute_factor(close - open_, CODES, start, end)
    assert asked[-1] == "other"
    ostrel.init(codes=CODES, seed=4, start_date="2021-06-01", today="2022-06-30")
    n = len(asked)
    got = execute_factor(close - open_, CODES, start, end)
    assert len(asked) == n + 1
    monkeypatch.setattr(ostrel, "get_price", real)
    fresh = prices(["close", "open", "volume"], start, end)
    pd.testing.assert_frame_equal(got, (fresh["close"] - fresh["open"]).where(fresh["volume"] > 0),
                                  check_names=False, check_freq=False)


def test_universe_mask(quirky):
    assert get_universe_mask(CODES, "2022-03-01", "2022-03-31", None) is None
    assert get_universe_mask(CODES, "2022-03-01", "2022-03-31", "all") is None
    members = ostrel.index_components("000300.XSHG", start_date="2022-03-01", end_date="2022-03-31")
    mask = get_universe_mask(CODES + ["600999.XSHG"], "2022-03-01", "2022-03-31", "000300.XSHG")
    assert list(mask.index) == list(members) and list(mask.columns) == CODES + ["600999.XSHG"]
    for date, row in mask.iterrows():
        assert row.tolist() == [c in members[date] for c in mask.columns]
    with pytest.raises(ValueError, match="999999.XSHG"):
        get_universe_mask(CODES, "2022-03-01", "2022-03-31", "999999.XSHG")


def test_context_fetches_and_lookups(quirky):
    dates = ostrel.get_trading_dates("2022-03-01", "2022-03-31")
    scope = ThreadingRunscope([close, F("pe_ratio")], [A, B, "999999.XSHE"], dates[0], dates[-1])
    assert scope.ndays == len(dates) and scope._volume_factor is VOLUME_FACTOR
    assert list(scope.index) == list(pd.to_datetime(dates))
    mask = scope.get_mask_for(B)
    assert scope.get_mask_for(B) is mask
    want = prices(["close", "volume"], "2022-03-01", "2022-03-31", codes=[A, B])
    np.testing.assert_array_equal(mask, (want["volume"][B] > 0).values)
    np.testing.assert_array_equal(scope.get_factor_value(close, B), want["close"][B].values[mask])
    assert scope.get_mask_for("999999.XSHE").sum() == 0
    assert scope.get_factor_value(F("pe_ratio"), "999999.XSHE").size == 0


def test_custom_context_class(quirky):
    seen = []

    class Recording(ThreadingRunscope):
        def __init__(self, leaves, codes, start, end, universe=None):
            seen.append((list(leaves), list(codes), start, end, universe))
            super().__init__(leaves, codes, start, end, universe=universe)

    got = execute_factor(close - open_, [A, B], "2022-03-01", "2022-03-31", runscope_class=Recording)
    leaves, codes, start, end, universe = seen[0]
    assert set(leaves) == {close, open_} and codes == [A, B]
    assert start == pd.Timestamp("2022-03-01") and end == pd.Timestamp("2022-03-31") and universe is None
    pd.testing.assert_frame_equal(got, execute_factor(close - open_, [A, B], "2022-03-01", "2022-03-31"))

    class Frozen(ThreadingRunscope):
        def __setattr__(self, name, value):
            if name == "universe_mask":
                raise AttributeError("read-only")
            super().__setattr__(name, value)

    with pytest.raises(AttributeError, match="read-only"):
        execute_factor(close, [A], "2022-03-01", "2022-03-31", runscope_class=Frozen)


def test_pinned_mode_padding():
    x = np.arange(10.0)
    r = _exec_func(lambda a, w: a[w - 1:], x, 5, fixed=True)
    assert np.isnan(r[:4]).all() and np.array_equal(r[4:], x[4:])
    same = x * 2
    assert _exec_func(lambda a: same, x, fixed=True) is same
    assert _exec_func(lambda a: a[1:], x) is not None and len(_exec_func(lambda a: a[1:], x)) == 9
    with pytest.raises(ValueError):
        _exec_func(lambda a: 1.0, 3, fixed=True)


def test_warm_up_offsets(quirky, monkeypatch):
    asked = []
    real = ostrel.trading_date_offset

    def spy(date, n):
        asked.append(n)
        return real(date, n)

    monkeypatch.setattr(runcore.ostrel, "trading_date_offset", spy)
    execute_factor(ShiftedFactor(close, 4), [A], "2022-03-01", "2022-03-31")
    execute_factor(close, [A], "2022-03-01", "2022-03-31")
    assert asked == [-130]


def test_results_on_recycled_memory_are_whole_and_independent():
    # tables of this size (about 1.4 MB) come from memory that earlier results gave back
    ostrel.init(n_stocks=400, seed=9, start_date="2020-06-01", today="2022-06-30")
    codes = list(ostrel.all_instruments("CS", date="2022-06-30")["order_book_id"])
    start, end = "2020-08-03", "2022-06-30"
    want = prices(["close", "open", "volume"], start, end, codes=codes)
    ok = want["volume"] > 0
    kept = execute_factor(close * 2, codes, start, end)
    snapshot = kept.copy()
    for _ in range(3):
        execute_factor(open_ + 1.0, codes, start, end)      # dropped at once: its memory goes back
        ranked = execute_factor(RANK(close - open_), codes, start, end)
        diff = execute_factor(close - open_, codes, start, end)
        # no cell left over from the tables given back, NaN where a stock did not trade
        pd.testing.assert_frame_equal(diff, (want["close"] - want["open"]).where(ok), check_names=False,
                                      check_freq=False)
        pd.testing.assert_frame_equal(ranked, (want["close"] - want["open"]).where(ok).rank(axis=1, pct=True),
                                      check_names=False, check_freq=False)
        del ranked, diff
    pd.testing.assert_frame_equal(kept, snapshot)
    pd.testing.assert_frame_equal(kept, (want["close"] * 2).where(ok), check_names=False, check_freq=False)
