import collections
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.analysis.evalsheet import FactorReturnEvalsheet, ICEvalsheet
from tessivo.exception import InvalidArgument

from date_texts import GUESSED, YEAR_FIRST_WRONG


def frame(values, start="2021-03-01", columns=None):
    values = np.asarray(values, dtype=float)
    columns = columns or [f"S{i}" for i in range(values.shape[1])]
    return pd.DataFrame(values, index=pd.date_range(start, periods=len(values)), columns=columns)


@pytest.fixture
def tables():
    rng = np.random.default_rng(3)
    f = frame(rng.normal(size=(12, 6)))
    r = frame(rng.normal(scale=0.02, size=(12, 6)))
    return f, r


class Recorder(ec.FactorPreprocessor):
    def __init__(self, log, add):
        self.log, self.add = log, add

    def process(self, factor_data):
        self.log.append(self.add)
        return factor_data + self.add


class Echo(ec.FactorAnalyser):
    def analysis(self, factor_data, returns, periods, ascending=True):
        return (factor_data, returns, periods, ascending, self.step_name)


def test_module_frame():
    assert ec.__all__ == ["Winzorization", "Normalization", "Neutralization", "ICAnalysis",
                          "QuantileReturnAnalysis", "FactorReturnAnalysis", "FactorEvalcore"]
    ns = {}
    exec("from tessivo.analysis.evalcore import *", ns)
    assert set(ns) - {"__builtins__"} == set(ec.__all__)
    assert ec.VALID_INDUSTRY_SOURCE == ("citics_2019", "sws")
    assert ec.VALID_WINSORIZE_METHODS == {"mad", "std", "percentile", "none"}
    assert "MAD" not in ec.VALID_WINSORIZE_METHODS
    assert ec.FIELD_MAPPING == {"citics_2019": "first_industry_name", "sws": "index_name"}
    assert ec.ICEvalsheet is ICEvalsheet
    assert ec.FactorEvalcore.__doc__ == " 因子检验引擎 "
    assert ec.FactorPreprocessor.__doc__ == " 因子数据预处理基类 "
    assert ec.FactorReturnAnalysis.__doc__ == " 分析器：因子收益率检验 "
    assert ec.Winzorization.__init__.__doc__.startswith(" 离群值数据处理\n")
    assert ec.ICAnalysis.__init__.__doc__.startswith(" 因子IC分析\n")
    assert ec.Neutralization.__init__.__doc__.endswith("other_factors 为None\n        ")
    with pytest.raises(NotImplementedError, match="^Need implement FactorPreprocessor.process$"):
        ec.FactorPreprocessor().process(None)
    with pytest.raises(NotImplementedError, match="^Need implement FactorAnalyser.analysis$"):
        ec.FactorAnalyser().analysis(None, None, None)


def test_helpers():
    assert ec._get_return_fields(["P_1", "ic", "P_20", "P", "p_5"]) == ["P_1", "P_20"]
    assert ec._get_return_fields(pd.Index(["factor", "P_3"])) == ["P_3"]
    assert ec._get_return_fields(()) == []
    with pytest.raises(ValueError, match=r"^returns: expect pd.DataFrame, got <class 'NoneType'>$"):
        ec._validate_data_frame(None, "returns")
    with pytest.raises(ValueError, match=r"^x: expect index type=pd.DatetimeIndex, got <class 'pandas.*RangeIndex'>$"):
        ec._validate_data_frame(pd.DataFrame(), "x")
    with pytest.raises(ValueError, match="^Empty factor data source!$"):
        ec._validate_data_frame(pd.DataFrame(index=pd.DatetimeIndex([])), "returns")
    assert ec._validate_data_frame(pd.DataFrame({1: [1.0]}, index=pd.DatetimeIndex(["2020-01-01"])), "f") is None
    days = pd.DatetimeIndex(["2020-01-01", "2020-01-02"])
    assert ec._get_datetime_freq(days) == "1d" and ec._is_date_frequency_index(days) is True
    assert ec._get_datetime_freq(pd.DatetimeIndex([])) == "1d"
    assert ec._get_datetime_freq(days.append(pd.DatetimeIndex(["2020-01-03 09:31:00"]))) == "1m"
    assert ec._get_datetime_freq(days.append(pd.DatetimeIndex(["2020-01-03 09:31:03"]))) == "tick"
    assert ec._is_date_frequency_index(pd.DatetimeIndex(["2020-01-03 09:31:00"])) is False
    hours = pd.DatetimeIndex(["2020-01-01 15:00", "2020-01-02 15:00"])
    with pytest.raises(ValueError, match=r"^Unknown datetime index: DatetimeIndex\("):
        ec._is_date_frequency_index(hours)


REFUSED_SPELLINGS = dict(GUESSED, **{k: spell for k, (spell, _) in YEAR_FIRST_WRONG.items()})


@pytest.mark.parametrize("spell", REFUSED_SPELLINGS.values(), ids=REFUSED_SPELLINGS.keys())
@pytest.mark.parametrize("name", ["factor_data", "returns"])
def test_tables_indexed_by_date_strings_are_refused(tables, spell, name):
    # the pipeline reads its dates from timestamps only: no date string is parsed,
    # so none can be read day first or month first
    f, r = tables
    given = {"factor_data": f, "returns": r}
    given[name] = given[name].set_axis(pd.Index([spell(d) for d in given[name].index]))
    engine = ec.FactorEvalcore()
    engine.append(("echo", Echo()))
    with pytest.raises(ValueError, match=r"^{}: expect index type=pd.DatetimeIndex, got ".format(name)):
        engine.analysis(given["factor_data"], given["returns"])


@pytest.mark.parametrize("step, error, message", [
    (["a", ec.Normalization()], TypeError, "Argument 'step' has incorrect type (expected tuple, got list)"),
    (None, TypeError, "Argument 'step' has incorrect type (expected tuple, got NoneType)"),
    (collections.namedtuple("Step", "name proc")("a", ec.Normalization()), TypeError,
     "Argument 'step' has incorrect type (expected tuple, got Step)"),
    (("a",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (("a", ec.Normalization(), 1), ValueError, "too many values to unpack (expected 2)"),
    (("x", 3), ValueError, "Invalid step=x, unknown processor=3"),
])
def test_append_refused(step, error, message):
    engine = ec.FactorEvalcore()
    with pytest.raises(error) as info:
        engine.append(step)
    assert str(info.value) == message
    assert engine.preprocess_pipelines == [] and len(engine.analysis_pipelines) == 0
    assert engine._FactorEvalcore__exists_step_names == []


def test_append_names_and_kinds():
    engine = ec.FactorEvalcore()
    assert isinstance(engine.analysis_pipelines, collections.defaultdict)
    with pytest.raises(ValueError):
        engine.append(("x", 3))
    ic = ec.ICAnalysis()
    assert ic.step_name == "FactorAnalysisStep"
    assert engine.append(("x", ic)) is None          # the refused name stays free
    assert ic.step_name == "x" and ec.ICAnalysis.step_name == "FactorAnalysisStep"
    with pytest.raises(RuntimeError) as info:
        engine.append(("x", ec.Winzorization()))
    assert str(info.value) == "pipeline step name=x already exists, please use another name."
    engine.append(("x2", ic))
    assert ic.step_name == "x2" and engine.analysis_pipelines["x"] is ic
    step = ("w", ec.Normalization())
    engine.append(step)
    assert engine.preprocess_pipelines[0] is step
    assert engine._FactorEvalcore__exists_step_names == ["x", "x2", "w"]


def test_empty_pipeline_warns():
    with pytest.warns(UserWarning, match="^no pipelines to execute.$"):
        assert ec.FactorEvalcore().analysis(None, None) is None


def test_run_order_copies_and_arguments(tables):
    f, r = tables
    log = []
    engine = ec.FactorEvalcore()
    engine.append(("w", Recorder(log, 1.0)))
    engine.append(("ic", Echo()))
    engine.append(("n", Recorder(log, 10.0)))
    engine.append(("echo2", Echo()))
    periods = (1, 5)
    out = engine.analysis(f, r, periods=periods, keep_preprocess_result=True)
    assert list(out) == ["w", "n", "ic", "echo2"] and log == [1.0, 10.0]
    pd.testing.assert_frame_equal(out["w"], f + 1.0)
    pd.testing.assert_frame_equal(out["n"], f + 11.0)
    got_f, got_r, got_p, asc, name = out["ic"]
    pd.testing.assert_frame_equal(got_f, f + 11.0)
    assert got_r is r and got_p is periods and asc is False and name == "ic"
    assert out["echo2"][4] == "echo2"
    # axis names set in place on the caller's tables
    assert (f.index.name, f.columns.name, r.index.name, r.columns.name) == \
        ("datetime", "order_book_id", "datetime", "order_book_id")
    out = engine.analysis(f, r, ascending=True, periods=5)
    assert list(out) == ["ic", "echo2"] and out["ic"][2] == [5] and out["ic"][3] is True


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(periods="5"), AssertionError, "periods must be tuple/list/int, but got <class 'str'>"),
    (dict(returns="Daily"), ValueError, 'returns: expect pd.DataFrame or "daily", got Daily'),
    (dict(returns=None), ValueError, "returns: expect pd.DataFrame, got <class 'NoneType'>"),
    (dict(factor_data=[1.0]), ValueError, "factor_data: expect pd.DataFrame, got <class 'list'>"),
])
def test_analysis_refused(tables, kwargs, error, message):
    f, r = tables
    engine = ec.FactorEvalcore()
    engine.append(("e", Echo()))
    args = dict(factor_data=f, returns=r)
    args.update(kwargs)
    with pytest.raises(error) as info:
        engine.analysis(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("periods, named", [
    ((5, 5), "repeated: [5]"),
    ([1, 5, 1, 5, 1], "repeated: [1, 5]"),
    (0, "not positive: [0]"),
    ([1, -2, 0], "not positive: [-2, 0]"),
    ((3, 0, 3), "repeated: [3]; not positive: [0]"),
])
@pytest.mark.parametrize("returns", ["table", "daily"])
def test_periods_refused_before_any_work(tables, monkeypatch, periods, named, returns):
    f, r = tables
    asked = []
    monkeypatch.setattr(ostrel, "get_price", lambda *a, **k: asked.append(a))
    monkeypatch.setattr(ostrel, "get_next_trading_date", lambda *a, **k: asked.append(a))
    ran = []
    engine = ec.FactorEvalcore()
    engine.append(("pre", Recorder(ran, 1.0)))
    engine.append(("e", Echo()))
    with pytest.raises(InvalidArgument) as info:
        engine.analysis(f, r if returns == "table" else "daily", periods=periods)
    assert str(info.value) == f"periods: expect distinct positive holding periods, got {periods} ({named})"
    assert not asked and not ran
    assert f.index.name is None  # the axes are not named either


def test_distinct_positive_periods_pass(tables):
    f, r = tables
    engine = ec.FactorEvalcore()
    engine.append(("fr", ec.FactorReturnAnalysis()))
    out = engine.analysis(f, r, periods=[2, 1])
    assert list(out["fr"].factor_returns.columns) == ["P_2", "P_1"]


@pytest.fixture
def market_tables(market):
    """Six stocks' reversal factor over June 2021 and their daily returns up to twenty days past it."""
    codes = sorted(ostrel.all_instruments("CS").order_book_id)[:6]
    dates = pd.DatetimeIndex(ostrel.get_trading_dates("2021-06-01", "2021-06-30"))
    start = ostrel.get_previous_trading_date(dates[0], 5)
    close = ostrel.get_price(codes, start, ostrel.get_next_trading_date(dates[-1], 20), fields="close",
                             adjust_type="post").reindex(columns=codes).ffill()
    returns = close.pct_change(fill_method=None)
    return -close.pct_change(5, fill_method=None).reindex(dates), returns.loc[dates[0]:]


def _text_column(t):
    t = t.astype(object)
    t[t.columns[1]] = t[t.columns[1]].map("{:.4f}".format)
    return t


REFUSED_TABLES = {
    # what: (change of the factor table, change of the returns table, message start)
    "object factor": (lambda f: f.astype(object), None, "expect factor_data of numbers"),
    "text factor column": (_text_column, None, "expect factor_data of numbers"),
    "repeated factor dates": (lambda f: pd.concat([f, f.iloc[[2]]]).sort_index(), None,
                              "expect factor_data with unique dates"),
    "repeated factor codes": (lambda f: pd.concat([f, f.iloc[:, [0]]], axis=1), None,
                              "expect factor_data with unique columns"),
    "object returns": (None, lambda r: r.astype(object), "expect returns of numbers"),
    "repeated return dates": (None, lambda r: pd.concat([r, r.iloc[[0]]]).sort_index(),
                              "expect returns with unique dates"),
}


@pytest.mark.parametrize("what, returns_mode", [
    (what, mode) for what, (_, change_r, _) in REFUSED_TABLES.items()
    for mode in (["table"] if change_r else ["table", "daily"])   # the daily returns are the pipeline's own
])
def test_pipeline_refusals_are_value_errors(market_tables, what, returns_mode):
    """The pipeline's refusals are caught as ValueError, its convention, and still as InvalidArgument."""
    change_f, change_r, message = REFUSED_TABLES[what]
    f, r = market_tables
    f = change_f(f) if change_f else f
    r = "daily" if returns_mode == "daily" else (change_r(r) if change_r else r)
    engine = ec.FactorEvalcore()
    engine.append(("ic", ec.ICAnalysis()))
    try:
        engine.analysis(f, r, periods=[1, 5])
    except ValueError as e:
        error = e
    else:
        pytest.fail("not refused")
    assert isinstance(error, InvalidArgument) and str(error).startswith(message)
    # the same error type after a trip through pickle (a worker process's answer)
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error) and again.args == error.args


@pytest.mark.parametrize("periods", [[1, 1], [0, 5], 0])
def test_pipeline_period_refusals_are_value_errors(market_tables, periods):
    f, r = market_tables
    engine = ec.FactorEvalcore()
    engine.append(("ic", ec.ICAnalysis()))
    with pytest.raises(ValueError, match=r"^periods: expect distinct positive holding periods") as info:
        engine.analysis(f, r, periods=periods)
    assert isinstance(info.value, InvalidArgument)


@pytest.mark.parametrize("analyser", [ec.ICAnalysis, ec.QuantileReturnAnalysis, ec.FactorReturnAnalysis])
def test_analysers_refuse_object_tables_with_value_errors(market_tables, analyser):
    f, r = market_tables
    with pytest.raises(ValueError, match=r"^expect factor_data of numbers") as info:
        analyser().analysis(f.astype(object), r, [1])
    assert isinstance(info.value, InvalidArgument)


def test_one_call_keeps_its_invalid_argument(market_tables):
    from tessivo.analysis import evalrun
    from tessivo.analysis.evalfeed import Evalfeed
    f, _ = market_tables
    with pytest.raises(InvalidArgument, match=r"^expect full_factor_value of numbers") as info:
        evalrun.factor_analysis(f.astype(object), Evalfeed(), 1)
    assert type(info.value) is InvalidArgument


def test_daily_returns_from_client(market):
    codes = sorted(ostrel.all_instruments("CS").order_book_id)[:5]
    dates = ostrel.get_trading_dates("2021-06-01", "2021-06-30")
    f = pd.DataFrame(np.arange(len(dates) * 5.0).reshape(len(dates), 5), index=pd.DatetimeIndex(dates), columns=codes)
    engine = ec.FactorEvalcore()
    engine.append(("e", Echo()))
    got = engine.analysis(f, "daily", periods=[1, 5, 20])["e"][1]
    start = ostrel.get_previous_trading_date(dates[0])
    end = ostrel.get_next_trading_date(dates[-1], 20)
    close = ostrel.get_price(codes, start, end, fields="close", adjust_type="post", expect_df=True)["close"]
    wide = close.unstack("order_book_id")
    expected = (wide.ffill() / wide.ffill().shift(1) - 1).iloc[1:]
    assert got.index[0] == dates[0] and got.index[-1] == end
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    assert got.index.name == "datetime" and got.columns.name == "order_book_id"


def test_analysers_through_the_pipeline(tables):
    f, r = tables
    engine = ec.FactorEvalcore()
    engine.append(("ic", ec.ICAnalysis()))
    engine.append(("fr", ec.FactorReturnAnalysis()))
    out = engine.analysis(f, r, periods=[1, 2])
    assert isinstance(out["ic"], ICEvalsheet) and isinstance(out["fr"], FactorReturnEvalsheet)
    assert out["ic"].fig_name == "ic.html" and out["fr"].fig_name == "fr.html"
    assert list(out["ic"].ic.columns) == ["P_1", "P_2"]


# ---------------------------------------------------------------- tables without values

def _no_values(f, kind):
    t = f.copy()
    t.iloc[:, :] = np.nan
    if kind == "infinities":          # an infinity is no usable value either
        t.iloc[::2, ::3] = np.inf
        t.iloc[1::4, 1::2] = -np.inf
    if kind == "nullable":
        t = t.astype("Float64")
    if kind == "one value a date":
        t.iloc[:, 2] = f.iloc[:, 2]
    if kind == "one date":
        t = t.iloc[[5]]
    return t


def _no_values_text(t, preprocessed):
    n = len(t)
    return (f"No date could be analysed from {t.index[0]:%Y-%m-%d} to {t.index[-1]:%Y-%m-%d}: no date of factor_data"
            f"{' after the preprocessing steps' if preprocessed else ''} has two factor values "
            f"({n} {'date' if n == 1 else 'dates'}), so the statistics of the factor are NaN")


@pytest.mark.parametrize("kind", ["all NaN", "infinities", "nullable", "one value a date", "one date"])
@pytest.mark.parametrize("returns_mode", ["table", "daily"])
def test_factor_table_without_two_values_on_any_date_is_analysed_with_one_warning(market_tables, kind, returns_mode):
    """The steps run and the analysers get the table: an analyser that needs no values answers as ever, the
    statistics are NaN, and the run says so once, with no library warning."""
    f, r = market_tables
    t = _no_values(f, kind)
    given = t.copy()
    ran = []
    engine = ec.FactorEvalcore()
    engine.append(("pre", Recorder(ran, 1.0)))
    engine.append(("echo", Echo()))
    engine.append(("ic", ec.ICAnalysis()))
    engine.append(("fr", ec.FactorReturnAnalysis()))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = engine.analysis(t, "daily" if returns_mode == "daily" else r, periods=[1, 5])
    assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, _no_values_text(t, True))]
    assert seen[0].filename == __file__
    assert ran == [1.0]
    analysed, returns, periods, _, _ = out["echo"]
    pd.testing.assert_frame_equal(analysed, given + 1.0, check_names=False)
    assert periods == [1, 5] and returns.index[0] == (t.index[0] if returns_mode == "daily" else r.index[0])
    assert out["ic"].ic.index.equals(t.index) and out["ic"].ic.isna().all().all()
    pd.testing.assert_frame_equal(t, given, check_names=False)


class Filler(ec.FactorPreprocessor):
    """A step of the user's own that fills the table from other data."""

    def __init__(self, values):
        self.values = values

    def process(self, factor_data):
        return factor_data.fillna(self.values)


def test_a_step_that_fills_an_empty_table_runs_as_the_filled_table(market_tables):
    f, r = market_tables
    empty = _no_values(f, "all NaN")
    engine = ec.FactorEvalcore()
    engine.append(("fill", Filler(f)))
    engine.append(("ic", ec.ICAnalysis()))
    engine.append(("q", ec.QuantileReturnAnalysis(quantile=3)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = engine.analysis(empty, r, periods=[1, 5])
    expected = ec.FactorEvalcore()
    expected.append(("ic", ec.ICAnalysis()))
    expected.append(("q", ec.QuantileReturnAnalysis(quantile=3)))
    expected = expected.analysis(f.copy(), r.copy(), periods=[1, 5])
    for p in (1, 5):
        np.testing.assert_allclose(got["ic"].ic[f"P_{p}"], _spearman_ic(f, r, p), rtol=1e-12, atol=1e-14)
    for name in ("ic", "q"):
        tables = {k: v for k, v in vars(expected[name]).items() if isinstance(v, (pd.DataFrame, pd.Series))}
        assert tables
        for key, table in tables.items():
            getattr(pd.testing, "assert_frame_equal" if isinstance(table, pd.DataFrame) else
                    "assert_series_equal")(getattr(got[name], key), table, obj=f"{name}.{key}")


def test_no_word_of_values_without_analysers(market_tables):
    f, r = market_tables
    engine = ec.FactorEvalcore()
    engine.append(("pre", Recorder([], 1.0)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = engine.analysis(_no_values(f, "all NaN"), r, periods=[1], keep_preprocess_result=True)
    assert out["pre"].isna().all().all()


def _spearman_ic(f, r, period):
    """Per-date rank IC of the factor against the compounded returns of the next `period` rows."""
    growth = r.add(1).cumprod()
    fwd = (growth.shift(-period) / growth - 1).reindex(index=f.index, columns=f.columns)
    out = []
    for t in f.index:
        x, y = f.loc[t].to_numpy(), fwd.loc[t].to_numpy()
        keep = ~(np.isnan(x) | np.isnan(y))
        out.append(stats.spearmanr(x[keep], y[keep])[0] if keep.sum() > 1 else np.nan)
    return pd.Series(out, index=f.index)


THIN_DATES = {
    # case: (rows and columns set to NaN, dates left without an IC)
    "some dates all NaN": (([0, 3, 7], slice(None)), [0, 3, 7]),
    "a date with one value": ((4, slice(1, None)), [4]),
    "one value on every date": ((slice(None), slice(1, None)), slice(None)),
    "values on one date only": ((slice(1, None), slice(None)), slice(1, None)),
}


@pytest.mark.parametrize("case", list(THIN_DATES))
def test_dates_without_two_values_give_nan_without_library_warnings(market_tables, case):
    """Dates with no value or a single one get a NaN IC, the summary of fewer than two ICs is NaN, and
    no scipy or numpy warning comes out of the analysis, its summary or its other statistics; the run's
    own word where no date has two values."""
    f, r = market_tables
    t = f.copy()
    cells, thin = THIN_DATES[case]
    t.iloc[cells] = np.nan
    engine = ec.FactorEvalcore()
    engine.append(("norm", ec.Normalization()))     # one value on a date: no deviation, all NaN
    engine.append(("ic", ec.ICAnalysis(max_decay=3)))
    engine.append(("q", ec.QuantileReturnAnalysis(quantile=3)))
    engine.append(("fr", ec.FactorReturnAnalysis()))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = engine.analysis(t, r, periods=[1, 5])
        summary = out["ic"].summary()
        out["fr"].max_drawdown()
        out["fr"].std()
    two_values = (t.notna().sum(axis=1) >= 2).any()
    assert [str(w.message) for w in seen] == ([] if two_values else [_no_values_text(t, True)])
    for p in (1, 5):
        expected = _spearman_ic(t, r, p)
        got = out["ic"].ic[f"P_{p}"]
        assert got.iloc[thin].isna().all()
        np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12, atol=1e-14)
        ics = expected.dropna()
        if len(ics) < 2:
            assert summary.loc[["t_stat", "p_value", "skew", "kurtosis"], f"P_{p}"].isna().all()
        else:
            assert summary.loc["t_stat", f"P_{p}"] == pytest.approx(stats.ttest_1samp(ics, 0)[0], rel=1e-12)
            assert summary.loc["skew", f"P_{p}"] == pytest.approx(stats.skew(ics), rel=1e-12)
