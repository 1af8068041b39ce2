import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.exception import InvalidUserFactor
from tessivo.interface import AbstractUserDefinedLeafFactor, LeafFactor, UserDefinedLeafFactor

START, END = "2022-03-01", "2022-03-31"


def _codes():
    return list(ostrel.all_instruments("CS")["order_book_id"][:3])


def _good(codes, start, end):
    dates = pd.to_datetime(ostrel.get_trading_dates(start, end))
    return pd.DataFrame(np.arange(len(dates) * len(codes), dtype=float).reshape(len(dates), -1),
                        index=dates, columns=codes)


def _make(result_of):
    def my_func(codes, start, end):
        return result_of(codes, start, end)
    return UserDefinedLeafFactor("my_leaf", my_func)


BAD_RESULTS = [
    ("none", lambda c, s, e: None,
     "function my_func's returned value expect a pandas.DataFrame object, but got <class 'NoneType'>."),
    ("series", lambda c, s, e: _good(c, s, e)[c[0]],
     "function my_func's returned value expect a pandas.DataFrame object, but got "
     "<class 'pandas.Series'>."),
    ("no rows", lambda c, s, e: _good(c, s, e).iloc[:0],
     "function my_func returned an unexpect empty DataFrame."),
    ("no columns", lambda c, s, e: _good(c, s, e).iloc[:, :0],
     "function my_func returned an unexpect empty DataFrame."),
    ("string dates", lambda c, s, e: _good(c, s, e).set_axis(
        _good(c, s, e).index.strftime("%Y%m%d"), axis=0),
     "function my_func's returned value index should be pandas.DatetimeIndex."),
    ("missing day", lambda c, s, e: _good(c, s, e).iloc[1:],
     f"function my_func's returned value index mismatch, expect trading dates from {START} to {END}."),
    ("repeated day", lambda c, s, e: _good(c, s, e).iloc[[0] + list(range(len(_good(c, s, e)) - 1))],
     f"function my_func's returned value index mismatch, expect trading dates from {START} to {END}."),
    ("descending", lambda c, s, e: _good(c, s, e).iloc[::-1],
     f"function my_func's returned value index mismatch, expect trading dates from {START} to {END}."),
    ("missing code", lambda c, s, e: _good(c, s, e)[c[:2]],
     "function my_func's returned value columns mismatch, expect order_book_ids as columns."),
    ("extra code", lambda c, s, e: _good(c + ["999999.XSHE"], s, e),
     "function my_func's returned value columns mismatch, expect order_book_ids as columns."),
    ("duplicate column", lambda c, s, e: pd.concat([_good(c, s, e), _good(c, s, e)[c[:1]]], axis=1),
     "function my_func's returned value columns mismatch, expect order_book_ids as columns."),
    ("text column", lambda c, s, e: _good(c, s, e).astype({c[0]: str}),
     "function my_func's returned value should hold numbers, got dtype str in column '{}'."),
    ("numbers as objects", lambda c, s, e: _good(c, s, e).astype({c[1]: object}),
     "function my_func's returned value should hold numbers, got dtype object in column '{}'."),
]


@pytest.mark.parametrize("name,result_of,message", BAD_RESULTS, ids=[r[0] for r in BAD_RESULTS])
def test_bad_results_are_refused(market, name, result_of, message):
    leaf = _make(result_of)
    with pytest.raises(InvalidUserFactor) as info:
        leaf.execute(_codes(), START, END)
    assert str(info.value) == message.format(_codes()[1 if name == "numbers as objects" else 0])


def test_good_result_passes_unchanged(market):
    codes = _codes()
    table = _good(codes, START, END)[codes[::-1]]
    leaf = _make(lambda c, s, e: table)
    assert leaf.execute(codes, START, END) is table
    # repeated codes are compared as sets
    assert leaf.execute(codes + codes[:1], START, END) is table


def test_errors_of_the_function_pass_through(market):
    def broken(codes, start, end):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        UserDefinedLeafFactor("x", broken).execute(_codes(), START, END)


def test_identity_hash_and_printing():
    def f(codes, start, end):
        pass

    a, b = UserDefinedLeafFactor("a", f), UserDefinedLeafFactor("b", f)
    assert hash(a) == hash(b) == id(f)
    assert not (a == b)
    assert len({a, b}) == 2
    assert repr(UserDefinedLeafFactor("turnover_rate_weekly", f)) == "UFactor(turnover_rate_weekly)"
    assert repr(UserDefinedLeafFactor(5, f)) == "UFactor(5)"
    assert a.name == "a" and a.expr is a and a.dependencies == [a] and a.shift == 0
    assert isinstance(a, AbstractUserDefinedLeafFactor) and isinstance(a, LeafFactor)
    with pytest.raises(AttributeError):
        UserDefinedLeafFactor("x", object())
    with pytest.raises(NotImplementedError):
        AbstractUserDefinedLeafFactor().execute([], START, END)
