"""The notebook factor test: stock selection, engine call, calendar alignment, checks."""
import contextlib
import datetime
import io
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.analysis
from tessivo import Factor
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.exception import InvalidArgument
from tessivo.notebook import exposure
from subprocess_env import child_pythonpath
from date_texts import KEPT, REFUSED, ZONED, refusal

CODES = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE", "000005.XSHE", "000006.XSHE",
         "600000.XSHG", "600001.XSHG", "600002.XSHG", "600003.XSHG", "600004.XSHG", "600005.XSHG"]
# The range 2017-03-01 .. 2017-03-31 (both trading days) and listings around it: every
# stock listed by the last day and not delisted before the first is computed.
LISTING = {
    "000001.XSHE": {"listed_date": "2017-03-01", "de_listed_date": "0000-00-00"},   # on the first day: in
    "000002.XSHE": {"listed_date": "2010-01-04", "de_listed_date": "2017-03-31"},   # delisted on the last day: in
    "000003.XSHE": {"listed_date": "2010-01-04", "de_listed_date": "2017-04-05"},   # delisted later: in
    "000004.XSHE": {"listed_date": "2017-02-28", "de_listed_date": "0000-00-00"},   # the day before: in
    "000005.XSHE": {"listed_date": "2999-12-31", "de_listed_date": "0000-00-00"},   # no real listing: out
    "000006.XSHE": {"listed_date": "2017-05-10", "de_listed_date": "0000-00-00"},   # listed after: out
    "600000.XSHG": {"listed_date": "2005-06-01", "de_listed_date": "0000-00-00"},   # in
    "600001.XSHG": {"listed_date": "2012-06-01", "de_listed_date": "2016-11-01"},   # delisted before: out
    "600002.XSHG": {"listed_date": "2000-01-04", "de_listed_date": "2017-02-28"},   # delisted the day before: out
    "600003.XSHG": {"listed_date": "2017-03-31", "de_listed_date": "0000-00-00"},   # listed on the last day: in
    "600004.XSHG": {"listed_date": "2008-01-04", "de_listed_date": "2017-03-15"},   # delisted inside: in
    "600005.XSHG": {"listed_date": "2016-12-01", "de_listed_date": "2017-03-01"},   # delisted on the first day: in
}
SELECTED = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE", "600000.XSHG", "600003.XSHG",
            "600004.XSHG", "600005.XSHG"]
DEFAULT_OPTIONS = {"frequency": "D", "universe": None, "shift": 1, "rank_ic": True, "quantile": 5,
                   "ascending": True, "winzorization": "mad", "normalization": True, "neutralization": "none",
                   "include_st": True, "include_new": True, "benchmark": "000300.XSHG", "update_class": None}


@pytest.fixture
def market(monkeypatch):
    monkeypatch.setattr(exposure, "_evalfeed", None)
    return ostrel.init(codes=CODES, seed=11, start_date="2016-06-01", today="2017-12-29", listing=LISTING)


class OneCall:
    """Stands in for the one-call analysis: records its call, answers a marker."""

    def __init__(self):
        self.calls = []
        self.result = object()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def one_call(monkeypatch):
    stand_in = OneCall()
    monkeypatch.setattr(tessivo.analysis, "factor_analysis", stand_in, raising=False)
    return stand_in


@pytest.fixture
def engine_calls(monkeypatch):
    """Records the calls of the module's engine wrapper (which still computes)."""
    real = exposure.execute_factor
    seen = []

    def wrapper(*args, **kwargs):
        out = real(*args, **kwargs)
        seen.append((args, kwargs, out))
        return out
    monkeypatch.setattr(exposure, "execute_factor", wrapper)
    return seen


def trading_days(start, end):
    return pd.DatetimeIndex(ostrel.get_trading_dates(start, end))


def table(index, columns=("000003.XSHE", "600000.XSHG")):
    values = np.arange(len(index) * len(columns), dtype=float).reshape(len(index), len(columns))
    return pd.DataFrame(values, index=index, columns=list(columns))


@contextlib.contextmanager
def warnings_recorded():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        yield seen


def run(code):
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


# ------------------------------------------------------------------ module state
def test_module_state_after_loading():
    out = run("import sys\n"
              "from tessivo.notebook import exposure as x\n"
              "print([k for k in vars(x) if not k.startswith('__')])\n"
              "print(x._evalfeed, hasattr(x, '__all__'))\n"
              "print(sorted(m for m in sys.modules if m.startswith(('tessivo.analysis', 'tessivo.engine_v2'))))\n")
    names, state, loaded = out.splitlines()
    assert names == "['pd', 'AbstractFactor', '_evalfeed', 'factor_analysis', 'execute_factor']"
    assert state == "None False"
    assert loaded == "[]"
    from tessivo.interface import AbstractFactor
    assert exposure.pd is pd and exposure.AbstractFactor is AbstractFactor


def test_documentation_strings():
    doc = exposure.factor_analysis.__doc__
    assert doc.startswith("因子检验")
    for section in ("Parameters\n----------", "Returns\n-------", "Examples\n--------", "FactorEvalsheet"):
        assert section in doc
    for name in ("period", "universe", "winzorization", "neutralization", "include_new", "benchmark",
                 "residual_volatility", "non_linear_size", "000300.XSHG", "from tessivo.notebook import factor_analysis"):
        assert name in doc
    doc = exposure.execute_factor.__doc__
    assert doc.startswith("因子计算") and "Returns\n-------" in doc and "DataFrame" in doc


# ------------------------------------------------------------------ engine wrapper
def test_execute_factor_forwards_to_the_engine(market, monkeypatch):
    import tessivo.engine_v2 as engine
    real = engine.execute_factor
    seen = []

    def recorder(*args, **kwargs):
        out = real(*args, **kwargs)
        seen.append((args, kwargs, out))
        return out
    monkeypatch.setattr(engine, "execute_factor", recorder)
    f = Factor("close")
    ids = ["000003.XSHE", "600000.XSHG"]
    got = exposure.execute_factor(f, ids, "20170301", "20170310")
    (args, kwargs, out), = seen
    assert args == (f, ids, "20170301", "20170310") and kwargs == {"universe": None}
    assert got is out
    pd.testing.assert_frame_equal(got, real(f, ids, "20170301", "20170310"))
    got = exposure.execute_factor(f, ids, "20170301", "20170310", "000300.XSHG")
    assert seen[-1][1] == {"universe": "000300.XSHG"} and got is seen[-1][2]
    exposure.execute_factor(factor=f, order_book_ids=ids, start_date="20170301", end_date="20170310")
    assert seen[-1][1] == {"universe": None}


def test_execute_factor_refuses_other_arguments_before_importing_the_engine():
    out = run("import sys\n"
              "from tessivo.notebook import exposure as x\n"
              "from tessivo import Factor\n"
              "for call in (lambda: x.execute_factor(Factor('close'), [], 's', 'e', universe=None, runscope_class=1),\n"
              "             lambda: x.execute_factor(Factor('close'), [], 's', 'e', None, 1)):\n"
              "    try:\n"
              "        call()\n"
              "    except TypeError:\n"
              "        print('TypeError')\n"
              "print('tessivo.engine_v2' in sys.modules)\n")
    assert out.splitlines() == ["TypeError", "TypeError", "False"]


# ------------------------------------------------------------------ argument checks
def test_benchmark_is_checked_first(market, one_call):
    with pytest.raises(ValueError, match=r"^Benchmark required!$"):
        exposure.factor_analysis(None, 5, benchmark=None)
    assert one_call.calls == []


@pytest.mark.parametrize("f", [
    None,
    pd.DataFrame(),
    pd.DataFrame(index=pd.to_datetime(["2017-03-01", "2017-03-02"])),
    pd.Series([1.0, 2.0], index=pd.to_datetime(["2017-03-01", "2017-03-02"])),
    [[1.0, 2.0]],
    "close",
])
def test_refused_inputs(market, one_call, f):
    with pytest.raises(ValueError, match=r"^non-empty dataframe or AbstractFactor object is required!$") as err:
        exposure.factor_analysis(f, 5)
    assert one_call.calls == []
    assert not hasattr(err.value, "__notes__")


def long_series(date_first):
    days = trading_days("20170301", "20170303")
    index = pd.MultiIndex.from_product([days, ["000003.XSHE", "600000.XSHG"]], names=["date", "order_book_id"])
    series = pd.Series(np.arange(6.0), index=index)
    return series if date_first else series.swaplevel().sort_index()


@pytest.mark.parametrize("date_first, hint, unstack", [
    (True, "f is a Series indexed by (date, order_book_id): pass f.unstack(), its table of dates by order_book_ids",
     lambda f: f.unstack()),
    (False, "f is a Series indexed by (order_book_id, date): pass f.unstack(0), its table of dates by "
            "order_book_ids", lambda f: f.unstack(0)),
])
def test_a_long_series_is_refused_with_the_hint_to_unstack_it(market, one_call, date_first, hint, unstack):
    import traceback

    series = long_series(date_first)
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(series, 5)
    assert str(err.value) == "non-empty dataframe or AbstractFactor object is required!"
    assert err.value.__notes__ == [hint]
    assert hint in "".join(traceback.format_exception(err.value))
    assert one_call.calls == []
    # the hint is right: the unstacked table is the one the Series holds, and it is taken
    exposure.factor_analysis(unstack(series), 1)
    (args, _), = one_call.calls
    expected = pd.DataFrame([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]], index=trading_days("20170301", "20170303"),
                            columns=["000003.XSHE", "600000.XSHG"])
    np.testing.assert_array_equal(args[0].to_numpy(), expected.to_numpy())
    assert list(args[0].index) == list(expected.index) and list(args[0].columns) == list(expected.columns)


@pytest.mark.parametrize("start, end", [(None, "20170331"), ("20170301", None), (None, None)])
def test_factor_needs_both_dates(market, one_call, engine_calls, start, end):
    with pytest.raises(ValueError, match=r"^both start_date and end_date must not be None!$"):
        exposure.factor_analysis(Factor("close"), 5, start_date=start, end_date=end)
    assert engine_calls == [] and one_call.calls == []


def test_bad_calls_are_type_errors(market, one_call):
    with pytest.raises(TypeError):
        exposure.factor_analysis(Factor("close"))
    with pytest.raises(TypeError):
        exposure.factor_analysis(Factor("close"), 5, no_such_option=1)
    with pytest.raises(TypeError):
        exposure.factor_analysis(*([None] * 17))


# ------------------------------------------------------------------ data source
def test_one_data_source_made_on_the_first_call(market, one_call):
    assert exposure._evalfeed is None
    with pytest.raises(ValueError):                      # refused, but the source stays
        exposure.factor_analysis(None, 5)
    feed = exposure._evalfeed
    assert type(feed) is Evalfeed
    f = table(trading_days("20170301", "20170310"))
    exposure.factor_analysis(f, 2)
    exposure.factor_analysis(f, 3)
    assert [args[1] for args, _ in one_call.calls] == [feed, feed]


def test_stored_data_source_is_used(market, one_call, monkeypatch):
    class Source:
        def __init__(self):
            self.asked = []

        def get_trading_dates(self, start, end):
            self.asked.append((start, end))
            return Evalfeed.get_trading_dates(start, end)

    source = Source()
    monkeypatch.setattr(exposure, "_evalfeed", source)
    made = []
    monkeypatch.setattr(Evalfeed, "__init__", lambda self: made.append(self))
    days = trading_days("20170301", "20170310")
    exposure.factor_analysis(table(days), 2)
    assert made == [] and exposure._evalfeed is source
    assert source.asked == [(days[0], days[-1])]
    assert one_call.calls[0][0][1] is source


def test_missing_one_call_analysis_is_an_import_error(market, monkeypatch):
    monkeypatch.delattr(tessivo.analysis, "factor_analysis", raising=False)
    with pytest.raises(ImportError, match=r"^cannot import name 'factor_analysis' from 'tessivo.analysis'"):
        exposure.factor_analysis(None, 5, benchmark=None)
    assert type(exposure._evalfeed) is Evalfeed          # made before the import


# ------------------------------------------------------------------ table road
def test_table_with_date_text_index(market, one_call):
    days = trading_days("20170301", "20170315")
    f = table(days)
    f.index = [d.strftime("%Y-%m-%d") for d in days]
    values = f.to_numpy().copy()
    result = exposure.factor_analysis(f, 3, start_date="20100101", end_date="20200101")
    assert result is one_call.result
    # The caller's table now has a timestamp index and the same values.
    assert isinstance(f.index, pd.DatetimeIndex) and list(f.index) == list(days)
    np.testing.assert_array_equal(f.to_numpy(), values)
    (args, kwargs), = one_call.calls
    aligned, feed, period = args
    assert feed is exposure._evalfeed and period == 3
    pd.testing.assert_frame_equal(aligned, f.reindex(days))
    assert aligned is not f
    assert kwargs == dict(DEFAULT_OPTIONS, start_date=days[1], end_date=days[-1])
    assert list(kwargs) == ["frequency", "universe", "shift", "start_date", "end_date", "rank_ic", "quantile",
                            "ascending", "winzorization", "normalization", "neutralization", "include_st",
                            "include_new", "benchmark", "update_class"]


def test_options_are_passed_on(market, one_call):
    days = trading_days("20170301", "20170315")
    options = {"frequency": "W", "universe": "000905.XSHG", "shift": 3, "rank_ic": False, "quantile": 10,
               "ascending": False, "winzorization": "std", "normalization": False,
               "neutralization": ("industry_style", ["size"]), "include_st": False, "include_new": 0,
               "benchmark": "000905.XSHG"}
    exposure.factor_analysis(table(days), 2, "20000101", "20000102", *options.values())
    (args, kwargs), = one_call.calls
    assert args[2] == 2
    assert kwargs == dict(options, start_date=days[1], end_date=days[-1], update_class=None)


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_text_index_that_is_no_date(market, one_call):
    f = table(pd.Index(["a", "b", "c"]))
    with pytest.raises(ValueError, match=r"^index must be datetime likely object$") as err:
        exposure.factor_analysis(f, 1)
    assert list(f.index) == ["a", "b", "c"]
    assert isinstance(err.value.__context__, ValueError)
    assert one_call.calls == []


def test_index_conversion_errors_of_other_kinds_pass(market, one_call):
    f = table(pd.Index([object(), object()]))
    with pytest.raises(TypeError):
        exposure.factor_analysis(f, 1)


@pytest.mark.parametrize("drop, message", [
    (4, "not enough trading dates!"),                   # a day inside the span
    (0, None),                                          # the first day: the span shrinks
    (9, None),                                          # the last day
])
def test_missing_trading_days(market, one_call, drop, message):
    days = trading_days("20170301", "20170331")[:10]
    kept = days.delete(drop)
    f = table(kept)
    if message:
        with pytest.raises(ValueError) as err:
            exposure.factor_analysis(f, 1)
        assert one_call.calls == []
        assert str(err.value) == message and err.value.__notes__ == [
            "the table lacks 1 trading date(s) between its first and last date: " + days[drop].strftime("%Y-%m-%d")]
    else:
        exposure.factor_analysis(f, 1)
        (args, kwargs), = one_call.calls
        pd.testing.assert_frame_equal(args[0], f)
        assert kwargs["start_date"] == kept[1] and kwargs["end_date"] == kept[-1]


@pytest.mark.parametrize("gaps", [[slice(3, 5), slice(8, 9)], [slice(2, 40)]])
def test_the_note_names_the_missing_trading_days(market, one_call, gaps):
    import traceback

    days = trading_days("20170301", "20170630")
    missing = days[np.r_[tuple(gaps)]]
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(table(days.difference(missing)), 1)
    assert str(err.value) == "not enough trading dates!"
    shown = ", ".join(d.strftime("%Y-%m-%d") for d in missing[:20])
    more = ", ... ({} more)".format(len(missing) - 20) if len(missing) > 20 else ""
    note = "the table lacks {} trading date(s) between its first and last date: {}{}".format(len(missing), shown,
                                                                                             more)
    assert err.value.__notes__ == [note]
    assert note in "".join(traceback.format_exception(err.value))
    assert one_call.calls == []


def test_saturday_in_place_of_a_friday(market, one_call):
    days = trading_days("20170301", "20170315")
    friday = pd.Timestamp("2017-03-10")
    assert friday in days
    index = days.delete(days.get_loc(friday)).append(pd.DatetimeIndex([pd.Timestamp("2017-03-11")])).sort_values()
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(table(index), 1)
    assert str(err.value) == "Ambiguous index! dates [Timestamp('2017-03-10 00:00:00')] is outside the index!"


TIME_OF_DAY_NOTE = ("f's index holds times of day (the first: {!r}), while trading dates are days at midnight: "
                    "normalise the index first (f.index = pd.to_datetime(f.index).normalize())")


@pytest.mark.parametrize("labels, outside, first", [
    # stamped at the close: no label is a trading date, the pinned text lists them all
    (lambda days: days + pd.Timedelta("15h"), slice(None), lambda days: days[0] + pd.Timedelta("15h")),
    # zoned, two rows a day: intraday rows keep their time of day in Shanghai, 10:30 and 15:00
    (lambda days: days.repeat(2).tz_localize("Asia/Shanghai") + pd.to_timedelta(["10:30:00", "15:00:00"] * len(days)),
     slice(None), lambda days: (days[0] + pd.Timedelta("10:30:00")).tz_localize("Asia/Shanghai")),
    # date texts with a time, named as the caller wrote them
    (lambda days: pd.Index(days.strftime("%Y-%m-%d 15:00")), slice(None),
     lambda days: days[0].strftime("%Y-%m-%d 15:00")),
    # one row off midnight: the note names that one
    (lambda days: days.where(days != days[2], days[2] + pd.Timedelta("1us")), slice(2, 3),
     lambda days: days[2] + pd.Timedelta("1us")),
    # midnight in a zone west of Shanghai, read as its own day: a missing day, no note
    (lambda days: days.delete(4).append(pd.DatetimeIndex(["2017-03-11"])).sort_values().tz_localize(
        "America/New_York"), slice(4, 5), None),
], ids=["at the close", "zoned, intraday", "date texts", "one row", "zoned midnights"])
def test_labels_with_a_time_of_day_are_named_under_the_ambiguous_index(market, one_call, labels, outside, first):
    days = trading_days("20170301", "20170315")
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(table(labels(days)), 1)
    assert str(err.value) == "Ambiguous index! dates {} is outside the index!".format(list(days[outside]))
    if first is None:
        assert not hasattr(err.value, "__notes__")
    else:
        assert err.value.__notes__ == [TIME_OF_DAY_NOTE.format(first(days))]
    assert one_call.calls == []



@pytest.mark.parametrize("spell,shift", ZONED.values(), ids=ZONED.keys())
def test_zoned_labels_are_the_days_they_fall_on_in_shanghai(market, one_call, spell, shift):
    days = trading_days("20170301", "20170315")
    f = table(pd.DatetimeIndex([spell(d) for d in days]))
    kept = f.copy()
    if shift == 0:
        exposure.factor_analysis(f, 1)
        (args, kwargs), = one_call.calls
        pd.testing.assert_frame_equal(args[0], table(days.as_unit(args[0].index.unit)))
        pd.testing.assert_frame_equal(f, kept)          # the caller's table keeps its zone
        return
    # labels made at midnight east of Shanghai fall on the day before there: told so
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(f, 1)
    assert str(err.value).startswith("Ambiguous index! dates [")
    first = f.index[0]
    assert err.value.__notes__ == [
        "f's index is zoned ({}), and a zoned date is the day it falls on in Asia/Shanghai, the exchanges' clock: "
        "{!r} falls on {} there; labels made at midnight east of it read a day early: give them as dates "
        "(f.index = f.index.tz_localize(None))".format(first.tz, first, (days[0] - pd.Timedelta(days=1)).date())]
    assert one_call.calls == []


def test_a_short_table_with_a_time_of_day_is_told_so_rather_than_the_dates_it_lacks(market, one_call):
    days = trading_days("20170301", "20170315")
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(table(days.delete(3) + pd.Timedelta("15h")), 1)
    assert str(err.value) == "not enough trading dates!"
    assert err.value.__notes__ == [TIME_OF_DAY_NOTE.format(days[0] + pd.Timedelta("15h"))]
    assert one_call.calls == []

def test_rows_on_days_without_trading_are_left_out(market, one_call):
    days = trading_days("20170301", "20170315")
    extra = pd.DatetimeIndex(["2017-03-04", "2017-03-12"])
    f = table(days.append(extra).sort_values())
    exposure.factor_analysis(f, 1)
    (args, kwargs), = one_call.calls
    assert list(args[0].index) == list(days)
    pd.testing.assert_frame_equal(args[0], f.loc[days])
    assert len(f) == len(days) + 2


@pytest.mark.parametrize("index", [pd.DatetimeIndex(["2017-03-01"]), pd.DatetimeIndex(["2017-03-04", "2017-03-06"])])
def test_table_of_one_trading_day(market, one_call, index):
    with pytest.raises(InvalidArgument) as err:
        exposure.factor_analysis(table(index), 1)
    assert str(err.value) == "expect a factor table over at least 2 trading dates, got 1."
    assert one_call.calls == []


def test_unsorted_table_spans_its_earliest_to_latest_date(market, one_call):
    days = trading_days("20170301", "20170315")
    f = table(days).iloc[np.random.default_rng(1).permutation(len(days))]
    exposure.factor_analysis(f, 1)
    (args, kwargs), = one_call.calls
    pd.testing.assert_frame_equal(args[0], f.sort_index())
    assert kwargs["start_date"] == days[1] and kwargs["end_date"] == days[-1]


# ------------------------------------------------------------------ factor road
def test_factor_without_universe(market, one_call, engine_calls):
    f = Factor("close")
    result = exposure.factor_analysis(f, 5, start_date="20170301", end_date="20170331", shift=2)
    assert result is one_call.result
    days = trading_days("20170301", "20170331")
    prev = ostrel.get_previous_trading_date(days[0])
    (args, kwargs, out), = engine_calls
    assert args[0] is f
    assert args[1] == SELECTED
    assert kwargs == {"start_date": prev, "end_date": days[-1], "universe": None}
    (cargs, ckwargs), = one_call.calls
    aligned = cargs[0]
    assert list(aligned.index) == [prev] + list(days)
    assert list(aligned.columns) == SELECTED
    expected = ostrel.get_price(SELECTED, prev, days[-1], fields="close", adjust_type="post")
    np.testing.assert_allclose(aligned.to_numpy(), expected.reindex(aligned.index).to_numpy(), rtol=1e-12)
    assert ckwargs == dict(DEFAULT_OPTIONS, shift=2, start_date=days[0], end_date=days[-1])


@pytest.mark.parametrize("start,end", [
    ("2017-03-01 15:30", "2017-03-31 09:00"),
    (pd.Timestamp("2017-03-01 00:30", tz="Asia/Shanghai"), pd.Timestamp("2017-03-31 23:00", tz="America/New_York")),
    ("2017-03-01T15:30+08:00", pd.Timestamp("2017-03-31 23:59:59.999999999")),
])
def test_a_date_with_a_time_means_its_calendar_day(market, one_call, engine_calls, start, end):
    exposure.factor_analysis(Factor("close"), 5, start_date="20170301", end_date="20170331")
    exposure.factor_analysis(Factor("close"), 5, start_date=start, end_date=end)
    (plain_args, plain_kwargs, plain_out), (args, kwargs, out) = engine_calls
    assert args[1] == plain_args[1] and kwargs == plain_kwargs
    pd.testing.assert_frame_equal(out, plain_out)
    (plain_cargs, plain_ckwargs), (cargs, ckwargs) = one_call.calls
    assert ckwargs == plain_ckwargs
    pd.testing.assert_frame_equal(cargs[0], plain_cargs[0])


MARCH_1, MARCH_31 = datetime.date(2017, 3, 1), datetime.date(2017, 3, 31)


@pytest.mark.parametrize("spell,reason", REFUSED.values(), ids=REFUSED.keys())
@pytest.mark.parametrize("what", ["start_date", "end_date"])
def test_date_strings_without_the_year_first_are_refused(market, one_call, engine_calls, spell, reason, what):
    # '01-03-2017' would be 3 January to a month-first parser
    dates = {"start_date": MARCH_1, "end_date": MARCH_31}
    day = dates[what]
    dates[what] = spell(day)
    with pytest.raises(ValueError) as e:
        exposure.factor_analysis(Factor("close"), 5, **dates)
    assert str(e.value) == refusal("factor_analysis", what, dates[what], reason(day))
    assert engine_calls == [] and one_call.calls == []


@pytest.mark.parametrize("spell", KEPT.values(), ids=KEPT.keys())
def test_year_first_date_strings_read_as_their_day(market, one_call, engine_calls, spell):
    exposure.factor_analysis(Factor("close"), 5, start_date=MARCH_1, end_date=MARCH_31)
    exposure.factor_analysis(Factor("close"), 5, start_date=spell(MARCH_1), end_date=spell(MARCH_31))
    (plain_args, plain_kwargs, plain_out), (args, kwargs, out) = engine_calls
    assert args[1] == plain_args[1] and kwargs == plain_kwargs
    pd.testing.assert_frame_equal(out, plain_out)
    (plain_cargs, plain_ckwargs), (cargs, ckwargs) = one_call.calls
    assert ckwargs == plain_ckwargs and ckwargs["start_date"] == pd.Timestamp(MARCH_1)
    pd.testing.assert_frame_equal(cargs[0], plain_cargs[0])


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("spell,reason", REFUSED.values(), ids=REFUSED.keys())
def test_table_index_of_date_strings_without_the_year_first(market, one_call, spell, reason):
    days = trading_days("20170301", "20170315")
    labels = [spell(d) for d in days]
    f = table(pd.Index(labels))
    with pytest.raises(ValueError) as e:
        exposure.factor_analysis(f, 1)
    assert e.value.args == ("index must be datetime likely object",)
    note, = e.value.__notes__
    label, forms = note.removeprefix("f's index holds ").split("; ", 1)
    day = next(d for d, t in zip(days, labels) if repr(t) == label)
    assert forms == reason(day)
    assert list(f.index) == labels and one_call.calls == []


INDEX_FORMS = ("Y/m/d", "unpadded Y-m-d", "Y.m.d", "Y m d", "Y-m-d in white space", "d month Y", "d-mon-Y",
               "full-width Y-m-d", "full-width Ymd", "Arabic-Indic Y/m/d")


@pytest.mark.parametrize("spell", [KEPT[k] for k in INDEX_FORMS], ids=INDEX_FORMS)
def test_table_index_of_year_first_date_strings(market, one_call, spell):
    days = trading_days("20170301", "20170315")
    f = table(pd.Index([spell(d) for d in days]))
    exposure.factor_analysis(f, 1)
    (args, kwargs), = one_call.calls
    spelt = pd.DatetimeIndex([datetime.datetime(d.year, d.month, d.day) for d in days]).as_unit("ns")
    pd.testing.assert_frame_equal(args[0], table(spelt))


# ------------------------------------------------------------------ an index of ints YYYYMMDD
def spelt_day(n):
    """The day an int YYYYMMDD spells, read from its digits (a date string: the day it spells)."""
    if isinstance(n, str):
        return datetime.datetime.strptime(n, "%Y-%m-%d")
    return datetime.datetime.strptime("%08d" % int(n), "%Y%m%d")


def ints_of(days):
    return [int(d.strftime("%Y%m%d")) for d in days]


# name: the index of the caller's table, made from the trading days of 2017-03-01 to 2017-03-15
INT_INDEXES = {
    "int64": lambda days: pd.Index(ints_of(days), dtype="int64"),
    "int32": lambda days: pd.Index(ints_of(days), dtype="int32"),
    "uint64": lambda days: pd.Index(ints_of(days), dtype="uint64"),
    "numpy ints in an object index": lambda days: pd.Index([np.int64(n) for n in ints_of(days)], dtype=object),
    "named": lambda days: pd.Index(ints_of(days), name="date"),
    "unsorted": lambda days: pd.Index(ints_of(days)[::-1]),
    "ints and date strings": lambda days: pd.Index([n if k % 2 else d.strftime("%Y-%m-%d")
                                                   for k, (n, d) in enumerate(zip(ints_of(days), days))],
                                                  dtype=object),
    "with a weekend day": lambda days: pd.Index(sorted(ints_of(days) + [20170305])),
    # whole numbers as floats: what read_csv gives for a column of ints holding a blank, once the blank is dropped
    "float64": lambda days: pd.Index([float(n) for n in ints_of(days)], dtype="float64"),
    "numpy floats in an object index": lambda days: pd.Index([np.float64(n) for n in ints_of(days)], dtype=object),
    "floats and ints": lambda days: pd.Index([float(n) if k % 2 else n for k, n in enumerate(ints_of(days))],
                                             dtype=object),
}


@pytest.mark.parametrize("make", INT_INDEXES.values(), ids=INT_INDEXES.keys())
def test_table_index_of_whole_numbers_read_as_the_days_they_spell(market, one_call, make):
    days = trading_days("20170301", "20170315")
    labels = make(days)
    f = table(labels)
    values = f.to_numpy().copy()
    exposure.factor_analysis(f, 1)
    # the caller's table: its index converted to the timestamps of the days spelt, as for date strings; its
    # values as they were
    spelt = pd.DatetimeIndex([spelt_day(n) for n in labels], name=labels.name)
    assert isinstance(f.index, pd.DatetimeIndex)
    pd.testing.assert_index_equal(f.index, spelt, exact=False, check_exact=True)
    np.testing.assert_array_equal(f.to_numpy(), values)
    # the one-call analysis gets the table on the trading days, as for a table of timestamps
    (args, kwargs), = one_call.calls
    expected = table(spelt).reindex(days)
    pd.testing.assert_frame_equal(args[0], expected, check_index_type=False, check_names=False)
    assert list(args[0].index) == list(days)
    assert kwargs["start_date"] == days[1] and kwargs["end_date"] == days[-1]


@pytest.mark.parametrize("bad", [20171301, 20170230, 20170300, 2017030, 201703011, 0, -20170301, 16770101, 22620412])
@pytest.mark.parametrize("place", [0, 5])
def test_table_index_of_ints_that_spell_no_day_is_refused(market, one_call, bad, place):
    days = trading_days("20170301", "20170315")
    labels = ints_of(days)
    labels[place] = bad
    f = table(pd.Index(labels))
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(f, 1)
    assert err.value.args == ("index must be datetime likely object",)
    assert err.value.__notes__ == [
        "f's index holds {0!r}: an int label is read as the day it spells as YYYYMMDD (as execute_factor reads an "
        "int date), and {0!r} spells no day from 1677-09-22 to 2262-04-11".format(bad)]
    assert isinstance(err.value.__context__, ValueError)
    # the caller's table keeps its index of ints; nothing was analysed
    assert list(f.index) == labels and f.index.dtype == "int64"
    assert one_call.calls == []


NOT_WHOLE_NOTE = ("a float label is read as the day its whole number spells as YYYYMMDD, as an int label is, and it "
                  "is no whole number")
NO_DAY_NOTE = ("{0} is read as the day it spells as YYYYMMDD (as execute_factor reads an int date), and {1!r} spells "
               "no day from 1677-09-22 to 2262-04-11")
# name: (the index of the caller's table, made from the trading days of 2017-03-01 to 2017-03-15; the label
# named in the note; what the note says of it)
REFUSED_INDEXES = {
    "a float with a fraction": (lambda days: pd.Index([float(n) for n in ints_of(days)[:-1]] + [20170315.5]),
                                20170315.5, NOT_WHOLE_NOTE),
    "a float NaN (a blank in a CSV)": (lambda days: pd.Index([np.nan] + [float(n) for n in ints_of(days)[1:]]),
                                       np.nan, NOT_WHOLE_NOTE),
    "a float infinity": (lambda days: pd.Index([float(n) for n in ints_of(days)[:-1]] + [np.inf]), np.inf,
                         NOT_WHOLE_NOTE),
    "a numpy float with a fraction": (lambda days: pd.Index([np.float64(20170301.25)] + ints_of(days)[1:],
                                                            dtype=object),
                                      np.float64(20170301.25), NOT_WHOLE_NOTE),
    "a whole float spelling no day": (lambda days: pd.Index([float(n) for n in ints_of(days)[:-1]] + [20171301.0]),
                                      20171301.0, NO_DAY_NOTE.format("a whole-number float label", 20171301.0)),
    "bools": (lambda days: pd.Index([k % 2 == 0 for k in range(len(days))]), True, "a truth value is no date"),
    "a numpy bool among ints": (lambda days: pd.Index(ints_of(days)[:-1] + [np.True_], dtype=object), np.True_,
                                "a truth value is no date"),
    "a PeriodIndex of days": (lambda days: days.to_period("D"), pd.Period("2017-03-01", "D"),
                              "a period is not read as a date (f.to_timestamp() gives the table indexed by the "
                              "periods' start times)"),
}


@pytest.mark.parametrize("make, label, why", REFUSED_INDEXES.values(), ids=REFUSED_INDEXES.keys())
def test_table_index_that_gives_no_days_is_refused_with_the_entrys_message(market, one_call, make, label, why):
    labels = make(trading_days("20170301", "20170315"))
    f = table(labels)
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(f, 1)
    assert type(err.value) is ValueError and err.value.args == ("index must be datetime likely object",)
    assert err.value.__notes__ == ["f's index holds {!r}: {}".format(label, why)]
    # the caller's table keeps its index; nothing was analysed
    pd.testing.assert_index_equal(f.index, labels, exact=True)
    assert one_call.calls == []


def test_a_csv_date_column_with_a_blank(market, one_call):
    """read_csv gives floats for a column of int dates that holds a blank: the blank row is named in the
    refusal; without it the table is read as the days its dates spell."""
    days = trading_days("20170301", "20170315")
    rows = ["%d,%d,%d\n" % (n, 2 * k, 2 * k + 1) for k, n in enumerate(ints_of(days))]
    text = "date,000003.XSHE,600000.XSHG\n" + "".join(rows[:4] + [",-1,-1\n"] + rows[4:])
    f = pd.read_csv(io.StringIO(text), index_col="date")
    assert f.index.dtype == "float64" and f.index.isna().sum() == 1
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(f, 1)
    assert err.value.args == ("index must be datetime likely object",)
    assert err.value.__notes__ == ["f's index holds nan: " + NOT_WHOLE_NOTE]
    assert f.index.dtype == "float64"

    exposure.factor_analysis(f[f.index.notna()], 1)
    (args, kwargs), = one_call.calls
    pd.testing.assert_frame_equal(args[0], table(days), check_dtype=False, check_index_type=False,
                                  check_names=False)
    assert list(args[0].index) == list(days)


@pytest.mark.parametrize("whole", [int, float], ids=["ints", "floats"])
def test_an_index_of_whole_numbers_analysed_as_its_days(market, whole):
    days = trading_days("20170301", "20170630")
    codes = SELECTED
    f = pd.DataFrame(np.random.default_rng(5).normal(size=(len(days), len(codes))), index=days, columns=codes)
    by_ints = f.set_axis(pd.Index([whole(n) for n in ints_of(days)]), axis=0)
    got = exposure.factor_analysis(by_ints, 5, quantile=2)
    expected = exposure.factor_analysis(f, 5, quantile=2)
    for name in got._fields:
        same(getattr(got, name), getattr(expected, name))
    assert got.ic.notna().sum() > 5


# ------------------------------------------------------------------ codes the client does not know
UNKNOWN = ["000901.XSHE", "300999.XSHE", "688999.XSHG", "600999.XSHG", "000801.XSHE", "002999.XSHE",
           "300998.XSHE", "688998.XSHG", "600998.XSHG", "000802.XSHE", "002998.XSHE", "300997.XSHE",
           "688997.XSHG", "600997.XSHG", "000803.XSHE", "002997.XSHE", "300996.XSHE", "688996.XSHG",
           "600996.XSHG", "000804.XSHE", "002996.XSHE", "300995.XSHE", "688995.XSHG", "600995.XSHG",
           "000805.XSHE"]
# name: the table's columns (known stocks of the market fixture, codes it does not know, an index)
COLUMN_CASES = {
    "none unknown": SELECTED,
    "one unknown": SELECTED[:4] + UNKNOWN[:1] + SELECTED[4:],
    "a few unknown": UNKNOWN[:2] + SELECTED + UNKNOWN[2:3],
    "ten unknown": SELECTED + UNKNOWN[:10],
    "many unknown (25 of 33)": [c for pair in zip(UNKNOWN, SELECTED) for c in pair] + UNKNOWN[8:],
    "an index among the stocks": SELECTED + ["000300.XSHG"],
}


@pytest.mark.parametrize("columns", COLUMN_CASES.values(), ids=COLUMN_CASES.keys())
def test_codes_the_client_does_not_know_are_warned_of(market, one_call, columns):
    assert len(set(columns)) == len(columns)
    stocks = set(ostrel.all_instruments("CS").order_book_id)
    unknown = [c for c in columns if c not in stocks]          # in column order
    assert set(SELECTED) <= stocks and not set(UNKNOWN) & stocks
    days = trading_days("20170301", "20170315")
    f = table(days, columns)
    with warnings_recorded() as seen:
        exposure.factor_analysis(f, 1)
    texts = [str(w.message) for w in seen]
    if not unknown:
        assert texts == []
    else:
        shown = ", ".join(repr(c) for c in unknown[:10])
        more = " (the first 10 shown)" if len(unknown) > 10 else ""
        what = ("1 code of f is not a stock the market-data client knows, its column is" if len(unknown) == 1 else
                "%d codes of f are not stocks the market-data client knows, their columns are" % len(unknown))
        assert texts == ["factor_analysis: %s left out of the analysis: %s%s" % (what, shown, more)]
        w, = seen
        assert w.category is UserWarning and w.filename == __file__   # the caller's line, as execute_factor's
    # the table goes on as it is: the one-call analysis leaves those columns out
    (args, kwargs), = one_call.calls
    assert list(args[0].columns) == columns


def test_no_word_of_unknown_codes_when_none_is_known(market, one_call):
    days = trading_days("20170301", "20170315")
    with warnings_recorded() as seen:
        exposure.factor_analysis(table(days, UNKNOWN[:3]), 1)
    assert seen == []


def test_a_factor_computed_through_the_engine_has_only_known_codes(market, one_call):
    with warnings_recorded() as seen:
        exposure.factor_analysis(Factor("close"), 1, start_date="20170301", end_date="20170315")
    assert seen == []


def test_unknown_codes_under_the_real_analysis(market):
    days = trading_days("20170301", "20170630")
    columns = SELECTED + UNKNOWN[:3]
    f = pd.DataFrame(np.random.default_rng(5).normal(size=(len(days), len(columns))), index=days, columns=columns)
    with pytest.warns(UserWarning, match=r"^factor_analysis: 3 codes of f are not stocks the market-data client "
                                         r"knows") as seen:
        got = exposure.factor_analysis(f, 5, quantile=2)
    assert len([w for w in seen if "market-data client knows" in str(w.message)]) == 1
    expected = exposure.factor_analysis(f[SELECTED], 5, quantile=2)
    for name in got._fields:
        same(getattr(got, name), getattr(expected, name))


def test_a_date_outside_the_tables_range_is_refused(market, one_call, engine_calls):
    with pytest.raises(ValueError, match=r"^factor_analysis: start_date datetime.date\(1, 1, 1\) is out of range"):
        exposure.factor_analysis(Factor("close"), 5, start_date=datetime.date(1, 1, 1), end_date="20170331")
    assert engine_calls == [] and one_call.calls == []


def test_factor_over_a_weekend_only(market, one_call, engine_calls):
    with pytest.raises(InvalidArgument) as err:
        exposure.factor_analysis(Factor("close"), 5, start_date="20170304", end_date="20170305")
    assert str(err.value) == "expect trading dates from start_date 20170304 to end_date 20170305, got none."
    assert engine_calls == []


def test_factor_over_one_trading_day_is_one_date(market, one_call, engine_calls):
    exposure.factor_analysis(Factor("close"), 5, start_date="20170303", end_date="20170305")  # Friday to Sunday
    (args, kwargs), = one_call.calls
    friday = pd.Timestamp("2017-03-03")
    assert list(args[0].index) == [ostrel.get_previous_trading_date(friday), friday]
    assert kwargs["start_date"] == kwargs["end_date"] == friday


@pytest.mark.parametrize("period, kw, message", [
    (0, {}, "expect interval >= 1 for D frequency, got 0."),
    (-2, {}, "expect interval >= 1 for D frequency, got -2."),
    (6, {"frequency": "W"}, "expect 1 <= abs(interval) <= 5 for W frequency."),
    (-23, {"frequency": "M"}, "expect 1 <= abs(interval) <= 22 for M frequency."),
    (5, {"frequency": "d"}, "frequency only support D/W/M"),
    (5, {"start_date": "20170331", "end_date": "20170301"},
     "expect start_date before end_date, got start_date=20170331 and end_date=20170301."),
    (5, {"end_date": "20170301"}, "expect start_date before end_date, got start_date=20170301 and end_date=20170301."),
    (5, {"start_date": "20180102", "end_date": "20180301"},
     "expect a range that starts on or before the latest trading date 2017-12-29, got start 2018-01-02."),
    (5, {"universe": "000999.XSHG"}, "expect universe as an index order_book_id or 'all', got 000999.XSHG."),
    (5, {"benchmark": "600000.XSHG"}, "expect benchmark as an index order_book_id, got 600000.XSHG."),
])
def test_factor_options_refused_before_the_engine(market, one_call, engine_calls, period, kw, message):
    kw = dict({"start_date": "20170301", "end_date": "20170331"}, **kw)
    with pytest.raises(InvalidArgument) as err:
        exposure.factor_analysis(Factor("close"), period, **kw)
    assert str(err.value) == message
    assert engine_calls == [] and one_call.calls == []


def test_universe_all_selects_every_stock(market, one_call, engine_calls, monkeypatch):
    asked = []
    monkeypatch.setattr(Evalfeed, "get_combined_index_components", staticmethod(lambda *a: asked.append(a)))
    exposure.factor_analysis(Factor("close"), 5, start_date="20170301", end_date="20170331", universe="all")
    (args, kwargs, out), = engine_calls
    assert args[1] == SELECTED and asked == []
    assert kwargs["universe"] == "all" and one_call.calls[0][1]["universe"] == "all"


@pytest.fixture
def index_market(monkeypatch):
    monkeypatch.setattr(exposure, "_evalfeed", None)
    return ostrel.init(n_stocks=80, seed=3, start_date="2016-06-01", today="2017-12-29")


def test_factor_with_universe(index_market, one_call, engine_calls, monkeypatch):
    universe = "000300.XSHG"
    snapshots = ostrel.client.get_client().execute("__internal__index_components", index_name=universe,
                                                   start_date=20170101, end_date=20171229)
    change = next(s["trade_date"] for s in snapshots if s["trade_date"] > pd.Timestamp("2017-03-01"))
    before = ostrel.get_previous_trading_date(change)
    joiners = set(ostrel.index_components(universe, change)) - set(ostrel.index_components(universe, before))
    assert joiners
    days = trading_days(ostrel.trading_date_offset(change, -9), change)
    assert len(days) == 10 and days[-1] == change

    class Feed(Evalfeed):
        def __init__(self):
            self.asked = []

        def get_combined_index_components(self, *args):
            self.asked.append(("members", args))
            return Evalfeed.get_combined_index_components(*args)

        def instruments(self, codes):
            self.asked.append(("instruments", codes))
            return ostrel.instruments(codes)

    feed = Feed()
    monkeypatch.setattr(exposure, "_evalfeed", feed)
    exposure.factor_analysis(Factor("close"), 4, start_date=days[0], end_date=days[-1], universe=universe)
    # members of the whole range, the last day's joiners included
    members = Evalfeed.get_combined_index_components(universe, days[0], days[-1])
    assert feed.asked == [("members", (universe, days[0], days[-1])), ("instruments", members)]
    assert joiners <= set(members)
    expected = trading_in(ostrel.instruments(members), days)
    (args, kwargs, out), = engine_calls
    assert args[1] == expected
    assert kwargs["universe"] == universe
    # Cells of stocks outside the index on a date are blank.
    for day in out.index:
        inside = set(ostrel.index_components(universe, day))
        for code in out.columns:
            if code not in inside:
                assert np.isnan(out.at[day, code])
    (cargs, ckwargs), = one_call.calls
    assert ckwargs["universe"] == universe and ckwargs["start_date"] == days[0]


@pytest.mark.parametrize("period, frequency", [(-1, "W"), (3, "D"), (-5, "M")])
def test_universe_members_over_the_whole_range(index_market, one_call, engine_calls, monkeypatch, period, frequency):
    asked = []
    real = Evalfeed.get_combined_index_components
    monkeypatch.setattr(Evalfeed, "get_combined_index_components", staticmethod(lambda *a: asked.append(a) or real(*a)))
    days = trading_days("20170301", "20170331")
    exposure.factor_analysis(Factor("close"), period, start_date="20170301", end_date="20170331",
                             universe="000300.XSHG", frequency=frequency)
    assert asked == [("000300.XSHG", days[0], days[-1])]


def trading_in(records, days):
    """Codes of the records listed by the last day and not delisted before the first."""
    s_start, s_end = days[0].strftime("%Y-%m-%d"), days[-1].strftime("%Y-%m-%d")
    return [r.order_book_id for r in records
            if r.listed_date <= s_end and (r.de_listed_date == "0000-00-00" or r.de_listed_date >= s_start)]


# ------------------------------------------------------------------ whole road
def same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            same(a[k], b[k])
    else:
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))




@pytest.mark.skipif(not hasattr(tessivo.analysis, "factor_analysis"),
                    reason="the analysis package does not export the one-call analysis")
@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")
@pytest.mark.parametrize("options", [
    {},
    {"universe": "000905.XSHG", "neutralization": "industry", "quantile": 3},
])
def test_notebook_road_equals_the_one_call_analysis(monkeypatch, options):
    from tessivo.analysis.evalrun import factor_analysis as one_call
    from tessivo.engine_v2 import execute_factor
    monkeypatch.setattr(exposure, "_evalfeed", None)
    ostrel.init(n_stocks=40, seed=2, start_date="2016-06-01", today="2017-12-29")
    assert tessivo.analysis.factor_analysis is one_call
    f = Factor("close")
    got = exposure.factor_analysis(f, 5, start_date="20170301", end_date="20170630", **options)
    assert type(got).__name__ == "FactorEvalsheet"
    assert type(exposure._evalfeed) is Evalfeed
    # The same analysis by hand: the engine from the day before, the calendar, the notebook's defaults.
    days = trading_days("20170301", "20170630")
    prev = ostrel.get_previous_trading_date(days[0])
    universe = options.get("universe")
    if universe is None:
        records = ostrel.all_instruments("CS").itertuples()
    else:
        records = ostrel.instruments(Evalfeed.get_combined_index_components(universe, days[0], days[-1]))
    ids = trading_in(records, days)
    computed = execute_factor(f, ids, prev, days[-1], universe=universe)
    computed = computed.reindex(pd.DatetimeIndex([prev]).append(days))
    kwargs = dict(DEFAULT_OPTIONS, **options, start_date=days[0], end_date=days[-1])
    expected = one_call(computed, Evalfeed(), 5, **kwargs)
    assert got._fields == expected._fields
    for name in got._fields:
        same(getattr(got, name), getattr(expected, name))
    assert got.ic.notna().sum() > 10


class PoolFeed(Evalfeed):
    """The notebook's data source, recording each analysed date's final pool."""

    def __init__(self):
        self.pools = {}

    def get_industry_tag(self, stocks, date):
        self.pools[date] = list(stocks)
        return super().get_industry_tag(stocks, date)


LEAVES, JOINS = "002687.XSHE", "002365.XSHE"   # delisted 2017-12-06; listed 2017-05-16


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")
@pytest.mark.parametrize("universe, include_new", [(None, True), (None, False), ("000852.XSHG", True)])
def test_stocks_that_leave_or_join_during_the_range(monkeypatch, universe, include_new):
    ostrel.init(n_stocks=60, seed=3, start_date="2016-06-01", today="2017-12-29")
    ins = ostrel.all_instruments("CS").set_index("order_book_id")
    assert ins.loc[LEAVES, "de_listed_date"] == "2017-12-06" and ins.loc[JOINS, "listed_date"] == "2017-05-16"
    feed = PoolFeed()
    monkeypatch.setattr(exposure, "_evalfeed", feed)
    tables = []
    real = tessivo.analysis.factor_analysis
    monkeypatch.setattr(tessivo.analysis, "factor_analysis", lambda f, *a, **k: tables.append(f) or real(f, *a, **k))
    exposure.factor_analysis(Factor("close"), 1, start_date="20170502", end_date="20171229", universe=universe,
                             include_new=include_new)
    lagged = tables[0].shift(1)
    assert feed.pools
    for code in (LEAVES, JOINS):
        listed = pd.Timestamp(ins.loc[code, "listed_date"])
        delisted = ins.loc[code, "de_listed_date"]
        bars = ostrel.get_price(code, "2017-04-01", "2017-12-29", fields="close", adjust_type="post")
        analysed = []
        for date, pool in feed.pools.items():
            # the per-date rules, written out: listed and not yet delisted, old enough unless
            # new stocks are asked for, traded on the date, an index member when one is given,
            # and a factor value (the close of the day before, blank where not a member)
            prev = ostrel.get_previous_trading_date(date)
            member = universe is None or all(code in ostrel.index_components(universe, d) for d in (prev, date))
            allowed = (listed <= date and (delisted == "0000-00-00" or pd.Timestamp(delisted) > date)
                       and (include_new or date - listed >= pd.Timedelta(days=180))
                       and date in bars.index and prev in bars.index and member)
            got = code in pool and not np.isnan(lagged.at[date, code])
            assert got == allowed, (code, date)
            analysed.append(got)
        assert any(analysed) and not all(analysed), code
