"""What the engine accepts from its caller and from user code: bad arguments and bad
kernel results are refused with errors that name them, and the caller's objects are
left as they were."""
import copy
import datetime
import re

import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.engine_v2.runcore as runcore
from tessivo.engine_v2.runcore import execute_factor
from tessivo.engine_v2.runscope import ThreadingRunscope
from tessivo.exception import InvalidUserFactor
from tessivo.fix import FIX
from tessivo.interface import UserDefinedLeafFactor
from tessivo.leaf import Factor
from tessivo.rolling import CombinedRollingWindowFactor, RollingWindowFactor
from tessivo.slicewise import RANK, CombinedSlicewiseFactor, UnarySlicewiseFactor

CODES = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG", "300001.XSHE", "300002.XSHE",
         "600002.XSHG", "000004.XSHE"]
A, B = CODES[:2]
START, END = "2022-03-01", "2022-03-31"
close, open_ = Factor("close"), Factor("open")


@pytest.fixture
def market():
    """Eight stocks; the second is suspended for a week inside the range asked for."""
    return ostrel.init(codes=CODES, seed=11, start_date="2021-06-01", today="2022-06-30",
                       suspend={B: [("2022-03-14", "2022-03-18")]})


def close_table(codes=CODES, start=START, end=END):
    """Post-adjusted closes straight from the client, dates by codes, NaN on days without volume."""
    df = ostrel.get_price(codes, start, end, adjust_type="post_volume", fields=["close", "volume"],
                          expect_df=True)
    dates = pd.to_datetime(ostrel.get_trading_dates(start, end))
    wide = {f: df[f].unstack("order_book_id").reindex(index=dates, columns=codes) for f in ("close", "volume")}
    return wide["close"].where(wide["volume"] > 0)


def with_and_without_plans(call):
    """`call()` on the native plans and on the Python walk."""
    results = [call()]
    runcore._NATIVE_PLANS = False
    try:
        results.append(call())
    finally:
        runcore._NATIVE_PLANS = True
    return results


# ------------------------------------------------------------ arguments of execute_factor
class NotAContext:
    def __init__(self, *args, **kwargs):
        pass

    def update(self, factor, value):
        pass


@pytest.mark.parametrize("factor", [close - open_, close, Factor("pe_ratio")], ids=["tree", "price", "field"])
@pytest.mark.parametrize("kwargs,message", [
    (dict(order_book_ids=None),
     "execute_factor: order_book_ids should be a list of code strings such as ['000001.XSHE'], got None (NoneType)"),
    (dict(order_book_ids=5),
     "execute_factor: order_book_ids should be a list of code strings such as ['000001.XSHE'], got 5 (int)"),
    (dict(universe=["000300.XSHG"]),
     "execute_factor: universe should be None, 'all' or an index code such as '000300.XSHG', "
     "got ['000300.XSHG'] (list)"),
    (dict(universe=300),
     "execute_factor: universe should be None, 'all' or an index code such as '000300.XSHG', got 300 (int)"),
    (dict(runscope_class="x"),
     "execute_factor: runscope_class should be None or an execution-context class such as ThreadingRunscope, "
     "got 'x' (str)"),
    (dict(runscope_class=int),
     "execute_factor: runscope_class should be None or an execution-context class such as ThreadingRunscope, "
     "got <class 'int'> (type), which lacks update, get_mask_for, get_factor_value"),
    (dict(runscope_class=NotAContext),
     "execute_factor: runscope_class should be None or an execution-context class such as ThreadingRunscope, "
     "got <class 'test_engine_inputs.NotAContext'> (type), which lacks get_mask_for, get_factor_value"),
], ids=["codes-none", "codes-int", "universe-list", "universe-int", "context-text", "context-int",
        "context-partial"])
def test_bad_arguments_are_named_before_any_request(market, monkeypatch, factor, kwargs, message):
    for name in ("get_price", "get_factor", "index_components", "trading_date_offset", "all_instruments"):
        monkeypatch.setattr(runcore.ostrel, name, None)
    args = dict(factor=factor, order_book_ids=[A, B], start_date=START, end_date=END)
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        execute_factor(**args)
    assert str(info.value) == message


def test_accepted_arguments_keep_their_results(market):
    want = close_table([A, B])
    got = execute_factor(close, (c for c in [A, B]), START, END, universe="all",
                         runscope_class=ThreadingRunscope)
    pd.testing.assert_frame_equal(got, want, check_freq=False, check_names=False)


@pytest.mark.parametrize("factor", [Factor(123), Factor(123) + close, RANK(Factor(123)), FIX(Factor(123), A)],
                         ids=["field", "tree", "cross-section", "pinned"])
def test_a_field_name_that_is_not_text_is_named(market, factor):
    with pytest.raises(TypeError) as info:
        execute_factor(factor, [A, B], START, END)
    assert str(info.value) == ("execute_factor: a field leaf's name should be a field name such as 'close', "
                               "got Factor(123) with the name 123 (int)")


# --------------------------------------------------------------- results of user kernels
@pytest.mark.parametrize("kernel,shown", [
    (lambda x, w: 1.0, "1.0"),
    (lambda x, w: np.float64(x[-1]), None),
    (lambda x, w: np.array(2.0), "array(2.)"),
    (lambda x, w: np.nanmean(x), None),
], ids=["float", "numpy-scalar", "0-d-array", "reduction"])
@pytest.mark.parametrize("plans", [True, False], ids=["plans", "python-walk"])
def test_rolling_kernel_returning_one_number_is_refused(market, monkeypatch, kernel, shown, plans):
    monkeypatch.setattr(runcore, "_NATIVE_PLANS", plans)
    for node in (RollingWindowFactor(kernel, 5, close), RollingWindowFactor(kernel, 5, close) + open_,
                 FIX(RollingWindowFactor(kernel, 5, close), A)):
        for codes in ([A, B], [B]):
            with pytest.raises(InvalidUserFactor) as info:
                execute_factor(node, codes, START, END)
            text = str(info.value)
            assert re.fullmatch(r"rolling kernel .*<lambda> returned a single value (.+), expected an array of "
                                r"(\d+) values, one per window \(a series of (\d+) values, window 5\)", text), text
            got, expected, length = re.fullmatch(r".* value (.+), expected an array of (\d+) values.*of (\d+) "
                                                 r"values.*", text).groups()
            assert int(expected) == int(length) - 4
            if shown is not None:
                assert got == shown


def test_combined_rolling_kernel_returning_one_number_is_refused(market):
    node = CombinedRollingWindowFactor(lambda w, x, y: float(np.corrcoef(x, y)[0, 1]), 10, close, open_)
    with pytest.raises(InvalidUserFactor, match=r"^rolling kernel .*<lambda> returned a single value .*, expected "
                                                r"an array of \d+ values, one per window \(a series of \d+ values, "
                                                r"window 10\)$"):
        execute_factor(node, [A, B], START, END)


def test_rolling_kernels_returning_one_value_per_window_still_work(market):
    node = RollingWindowFactor(lambda x, w: np.lib.stride_tricks.sliding_window_view(x, w).max(axis=1), 3, close)
    got = execute_factor(node, [A, B], START, END)
    table = close_table([A, B], "2022-02-01", END)
    want = pd.DataFrame({c: table[c].dropna().rolling(3).max() for c in [A, B]}).reindex(table.index)
    pd.testing.assert_frame_equal(got, want.loc[START:END], check_freq=False, check_names=False)


def first_two(df):
    return df.iloc[:, :2]


def as_float32(df):
    return df.to_numpy(np.float32)


def row_means(df):
    return df.mean(axis=1)


def with_an_extra_column(df):
    return df.assign(extra=1.0)


def repeated(df):
    return pd.concat([df, df.iloc[:, :1]], axis=1)


@pytest.mark.parametrize("kernel,message", [
    (first_two, "returned 2 columns, expected the 8 requested codes as columns: 6 missing ('600000.XSHG', "
                "'600001.XSHG', '300001.XSHE', '300002.XSHE', '600002.XSHG', ...)"),
    (with_an_extra_column, "returned 9 columns, expected the 8 requested codes as columns: 1 not requested "
                           "('extra')"),
    (repeated, "returned 9 columns, expected the 8 requested codes as columns: repeated columns"),
    (as_float32, "returned ndarray, expected a pandas.DataFrame with the dates of its input tables as index and "
                 "the requested codes as columns"),
    (row_means, "returned Series, expected a pandas.DataFrame with the dates of its input tables as index and "
                "the requested codes as columns"),
], ids=["missing-codes", "extra-column", "repeated-column", "array", "series"])
@pytest.mark.parametrize("plans", [True, False], ids=["plans", "python-walk"])
def test_cross_sectional_kernel_results_that_are_not_the_requested_table(market, monkeypatch, kernel, message,
                                                                         plans):
    monkeypatch.setattr(runcore, "_NATIVE_PLANS", plans)
    node = UnarySlicewiseFactor(kernel, close)
    for tree in (node, node * 2, RANK(node), FIX(node, A)):
        for universe in (None, "000300.XSHG"):
            with pytest.raises(InvalidUserFactor) as info:
                execute_factor(tree, CODES, START, END, universe=universe)
            assert str(info.value) == "cross-sectional node Slicewise({}, Factor('close')) {}".format(
                kernel.__name__, message)

    combined = CombinedSlicewiseFactor(lambda a, b: kernel(a - b), close, open_)
    with pytest.raises(InvalidUserFactor, match=re.escape(message)):
        execute_factor(combined + 1, CODES, START, END)


def test_cross_sectional_kernel_results_in_another_column_order_are_read_by_label(market):
    node = UnarySlicewiseFactor(lambda df: df[df.columns[::-1]] * 2, close)
    want = close_table() * 2
    for got in with_and_without_plans(lambda: execute_factor(node - close, CODES, START, END)):
        pd.testing.assert_frame_equal(got, want - close_table(), check_freq=False, check_names=False)


def test_repeated_requested_codes_pass_the_column_check(market):
    codes = [A, B, A]
    got = execute_factor(UnarySlicewiseFactor(lambda df: df + 1, close), codes, START, END)
    want = close_table(codes) + 1
    pd.testing.assert_frame_equal(got, want, check_freq=False, check_names=False)


# ---------------------------------------------------------------- the caller's objects
def odd_frame(index, columns):
    """A table holding NaN, +inf, -inf and, in its last column, whole numbers."""
    rng = np.random.default_rng(5)
    df = pd.DataFrame(rng.normal(size=(len(index), len(columns))), index=index, columns=list(columns))
    df.iloc[::3, 0] = np.nan
    df.iloc[1::4, 1] = np.inf
    df.iloc[2::5, 1] = -np.inf
    df[columns[-1]] = np.arange(len(index), dtype=np.int64)
    return df


def assert_same(before, after):
    """Equal values (NaN and infinities in the same cells), dtypes and labels."""
    if isinstance(before, pd.DataFrame):
        pd.testing.assert_frame_equal(after, before, check_exact=True)
    else:
        assert type(after) is type(before) and after == before


@pytest.mark.parametrize("holding", ["floats", "ints", "objects"])
def test_user_leaf_tables_are_left_as_the_function_returned_them(market, holding):
    held = []

    def leaf_table(codes, start, end):
        df = odd_frame(pd.to_datetime(ostrel.get_trading_dates(start, end)), codes)
        if holding == "ints":
            df = df.fillna(0).replace([np.inf, -np.inf], 7).astype(np.int64)
        elif holding == "objects":
            df = df.astype(object)
        held.append((df, df.copy(deep=True)))
        return df

    leaf = UserDefinedLeafFactor("odd", leaf_table)
    for tree in (leaf * 2 + close, RANK(leaf), UnarySlicewiseFactor(lambda df: df.abs(), leaf) - 1):
        try:
            with_and_without_plans(lambda: execute_factor(tree, CODES, START, END))
        except InvalidUserFactor as e:  # numbers held as objects are refused, and left as they were
            assert holding == "objects" and "should hold numbers" in str(e)
    assert held
    for table, before in held:
        assert_same(before, table)


@pytest.mark.parametrize("universe", [None, "000300.XSHG"])
def test_cross_sectional_kernels_own_what_they_receive_and_return(market, universe):
    received, kept = [], {}

    def remember(df):
        received.append((df, df.copy(deep=True)))
        return df

    def hand_back_a_held_table(df):
        if "table" not in kept:
            kept["table"] = odd_frame(df.index, df.columns)
            kept["copy"] = kept["table"].copy(deep=True)
        return kept["table"]

    first = UnarySlicewiseFactor(remember, close)
    second = UnarySlicewiseFactor(hand_back_a_held_table, close - open_)
    for tree in (first, first * 2 + second, RANK(first) + RANK(second), second, FIX(second, A)):
        with_and_without_plans(lambda: execute_factor(tree, CODES, START, END, universe=universe))
    assert received and kept
    for table, before in received:
        assert_same(before, table)
    assert_same(kept["copy"], kept["table"])


def test_codes_universe_and_dates_are_left_as_given(market):
    codes = [A, B, np.str_("600000.XSHG"), A]
    universe = "000300.XSHG"
    dates = [("2022-03-01", pd.Timestamp(END)), (datetime.date(2022, 3, 1), datetime.datetime(2022, 3, 31, 15)),
             (np.datetime64("2022-03-01"), 20220331), ("20220301", pd.Timestamp("2022-03-31", tz="Asia/Shanghai"))]
    for start, end in dates:
        given = [codes, universe, start, end]
        before = copy.deepcopy(given)
        for tree in (close, close + open_, RANK(close), Factor("pe_ratio")):
            execute_factor(tree, codes, start, end, universe=universe)
        for b, a in zip(before, given):
            if isinstance(b, list):
                assert a == b and [type(x) for x in a] == [type(x) for x in b]
            else:
                assert_same(b, a)
