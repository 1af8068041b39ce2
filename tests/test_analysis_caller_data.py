"""The analysis entries leave the caller's tables as they were given (values, dtypes,
dates, stocks and the axes' names), whatever the tables hold: NaN, infinities, integer
columns, or object columns that the entries refuse. Two changes are the entries' own:
the pipeline names the axes of the tables it is given ("datetime", "order_book_id"),
and the notebook entry sets a given table's index to its timestamps (equal here)."""
import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.exception import InvalidArgument
from tessivo.notebook import exposure


@pytest.fixture
def raw(market):
    """A factor table with NaN and infinities over the market's 12 stocks, June to
    August 2021, and the stocks' daily returns from June to ten days past August."""
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-08-31"))
    rng = np.random.default_rng(11)
    f = pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    f.iloc[3, 2] = np.inf
    f.iloc[5, 4] = -np.inf
    f.iloc[9, 7] = np.inf
    f.iloc[::7, 1] = np.nan
    f.index.name = "day"
    f.columns.name = "code"
    end = ostrel.get_next_trading_date(dates[-1], 10)
    close = ostrel.get_price(codes, ostrel.get_previous_trading_date(dates[0]), end, fields="close",
                             adjust_type="post", expect_df=True)["close"].unstack(0)
    r = close.pct_change().iloc[1:]
    r.iloc[4, 3] = np.inf
    r.iloc[6, 5] = np.nan
    r.index.name = "when"
    r.columns.name = None
    return f, r


def with_int_columns(t):
    """Half the columns as integers (ranks down the dates, 0 where missing)."""
    t = t.copy()
    for c in t.columns[::2]:
        t[c] = t[c].replace([np.inf, -np.inf], np.nan).rank().fillna(0).astype("int64")
    return t


KINDS = {
    "nan_inf": lambda t: t,
    "int_columns": with_int_columns,
    "all_int": lambda t: t.replace([np.inf, -np.inf], np.nan).rank().fillna(0).astype("int64"),
    "bool_column": lambda t: t.assign(**{t.columns[0]: t[t.columns[0]] > 0}),   # generic cells in .values
    "object": lambda t: t.astype(object),
}


def snapshot(t):
    """A deep copy with fresh axes, to compare the caller's table with afterwards."""
    kept = t.copy(deep=True)
    kept.index = t.index.copy(deep=True)
    kept.columns = t.columns.copy(deep=True)
    return kept


def assert_unchanged(t, kept, names=None):
    """`t` equal to `kept` cell by cell (NaN and infinities in place), with the same
    dtypes, dates (frequency included), stocks and axis names, or the axis names
    `names` (index, columns) where the entry sets them."""
    if names is not None:
        kept = kept.rename_axis(index=names[0], columns=names[1])
    pd.testing.assert_frame_equal(t, kept, check_exact=True, check_freq=True)
    assert list(t.dtypes) == list(kept.dtypes)
    assert t.index.name == kept.index.name and t.columns.name == kept.columns.name
    assert np.array_equal(np.isinf(t.to_numpy(dtype="float64")), np.isinf(kept.to_numpy(dtype="float64")))


def run_or_refused(call, kind):
    """Runs `call`; object tables are refused with InvalidArgument, naming the table."""
    if kind == "object":
        with pytest.raises(InvalidArgument, match=r" of numbers, got columns of other types"):
            call()
    else:
        call()


PIPELINE = ("datetime", "order_book_id")


@pytest.mark.parametrize("kind", KINDS)
def test_one_call_leaves_the_table(raw, kind):
    f = KINDS[kind](raw[0])
    kept = snapshot(f)
    run_or_refused(lambda: evalrun.factor_analysis(f, Evalfeed(), 5, benchmark="000300.XSHG"), kind)
    assert_unchanged(f, kept)


def test_one_call_clips_infinities_in_its_own_copy(raw):
    """The run sees the infinities clipped to the table's extremes, as a caller who
    clipped them first: same record, and the caller's infinities are still there."""
    f = raw[0]
    kept = snapshot(f)
    got = evalrun.factor_analysis(f, Evalfeed(), 5)
    finite = f.to_numpy()[np.isfinite(f.to_numpy())]
    clipped = f.replace(np.inf, finite.max()).replace(-np.inf, finite.min())
    want = evalrun.factor_analysis(clipped, Evalfeed(), 5)
    for field in ("ic", "total_return"):
        pd.testing.assert_series_equal(getattr(got, field), getattr(want, field))
    pd.testing.assert_frame_equal(got.quantile_factor_returns, want.quantile_factor_returns)
    assert_unchanged(f, kept)
    assert np.isinf(f.to_numpy()).sum() == 3


@pytest.mark.parametrize("kind", KINDS)
def test_notebook_entry_leaves_the_table(raw, kind, monkeypatch):
    monkeypatch.setattr(exposure, "_evalfeed", None)
    f = KINDS[kind](raw[0])
    kept = snapshot(f)
    run_or_refused(lambda: exposure.factor_analysis(f, 5), kind)
    assert_unchanged(f, kept)


def pipeline(codes, preprocess=True):
    e = ec.FactorEvalcore()
    if preprocess:
        e.append(("w", ec.Winzorization("std")))
        e.append(("n", ec.Normalization()))
    e.append(("ic", ec.ICAnalysis(max_decay=4, industry_classification={codes[0]: "bank", codes[1]: "bank"})))
    e.append(("q", ec.QuantileReturnAnalysis(quantile=3)))
    e.append(("fr", ec.FactorReturnAnalysis()))
    return e


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("returns_kind", ["nan_inf", "int_columns", "daily"])
def test_pipeline_leaves_the_tables_but_their_axis_names(raw, kind, returns_kind):
    f = KINDS[kind](raw[0])
    r = "daily" if returns_kind == "daily" else KINDS[returns_kind](raw[1])
    kept_f = snapshot(f)
    kept_r = None if returns_kind == "daily" else snapshot(r)
    # (the preprocessing steps' own handling of boolean columns is theirs; the
    # analysers read them as 0 and 1)
    e = pipeline(raw[0].columns, preprocess=kind != "bool_column")
    run_or_refused(lambda: e.analysis(f, r, periods=[1, 5], keep_preprocess_result=True), kind)
    # named only when the call goes past its checks
    assert_unchanged(f, kept_f, None if kind == "object" else PIPELINE)
    if kept_r is not None:
        assert_unchanged(r, kept_r, None if kind == "object" else PIPELINE)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("analyser", [
    lambda codes: ec.ICAnalysis(max_decay=4, industry_classification=pd.Series("bank", index=codes[:5])),
    lambda codes: ec.ICAnalysis(rank_ic=False),
    lambda codes: ec.QuantileReturnAnalysis(quantile=4),
    lambda codes: ec.FactorReturnAnalysis(),
], ids=["ic_decay_industry", "ic_linear", "quantile", "factor_return"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.filterwarnings("error::RuntimeWarning")     # infinities give NaN coefficients, without numpy's words
def test_analysers_leave_the_tables(raw, kind, analyser, ascending):
    analyser = analyser(raw[0].columns)
    f = KINDS[kind](raw[0])
    r = KINDS["int_columns" if kind == "all_int" else "nan_inf"](raw[1])
    kept_f, kept_r = snapshot(f), snapshot(r)
    run_or_refused(lambda: analyser.analysis(f, r, [1, 3], ascending=ascending), kind)
    assert_unchanged(f, kept_f)
    assert_unchanged(r, kept_r)


@pytest.mark.parametrize("step", [ec.Winzorization("mad"), ec.Winzorization("percentile"), ec.Normalization()],
                         ids=["mad", "percentile", "normalization"])
def test_preprocessing_steps_through_the_pipeline_leave_the_table(raw, step):
    """The first step is handed the caller's table itself."""
    f = raw[0]
    kept = snapshot(f)
    e = ec.FactorEvalcore()
    e.append(("s", step))
    out = e.analysis(f, raw[1], periods=[1], keep_preprocess_result=True)["s"]
    assert out is not f
    assert_unchanged(f, kept, PIPELINE)
