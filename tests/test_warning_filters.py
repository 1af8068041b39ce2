"""No library call changes the process's warning filters, from any thread. The warnings
numpy, scipy, statsmodels and bokeh would give on cases the library handles itself (a
window without values, a constant side, an infinity, a rank-deficient design, fewer than
two coefficients, bokeh's own table handling) are prevented where they arise, and the
answers are what those libraries give."""
import inspect
import re
import sys
import threading
import time
import warnings

import bokeh.io
import bokeh.layouts
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from bokeh.models import ColumnDataSource
from bokeh.resources import CDN
from scipy import stats

import ostrel
from tessivo import func as F
from tessivo.analysis import evalcore as ec
from tessivo.analysis import evalrun
from tessivo.analysis import evalsheet as E
from tessivo.analysis import plot
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.analysis.neutralize import neutralize

nan = np.nan


def quietly(call, *args, **kwargs):
    """The libraries' own answer, their warnings ignored (references only)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


@pytest.fixture(scope="module")
def mkt():
    """A small market, a factor table with a constant date and an infinity, and what the
    pipeline and the one-call analysis make of it."""
    ostrel.init(n_stocks=20, seed=5, start_date="2021-01-01", today="2022-06-30")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-08-31"))
    table = pd.DataFrame(np.random.default_rng(2).normal(size=(len(dates), len(codes))), index=dates,
                         columns=codes)
    table.iloc[10] = 1.0                 # a constant date: no coefficient
    pipeline_table = table.copy()
    pipeline_table.iloc[20, 3] = np.inf  # an infinity: no linear coefficient
    record = evalrun.factor_analysis(table, Evalfeed(), 5, start_date="2021-06-01", benchmark="000300.XSHG")
    results = pipeline(pipeline_table)
    day = "2022-03-01"
    tags = ostrel.get_instrument_industry(codes, date=day)["first_industry_name"]
    style = ostrel.get_style_factor_exposure(codes, day, day).xs(pd.Timestamp(day), level="date")
    style = style.assign(beta2=style["beta"] * 2, zero=0.0)       # collinear and empty exposures
    series = pd.Series(np.random.default_rng(4).normal(size=len(codes)), index=pd.Index(codes, name="order_book_id"))
    return dict(table=table, pipeline_table=pipeline_table, record=record, results=results, tags=tags,
                style=style, series=series)


def pipeline(table):
    engine = ec.FactorEvalcore()
    engine.append(("ic", ec.ICAnalysis(industry_classification="citics_2019", max_decay=3)))
    engine.append(("linear_ic", ec.ICAnalysis(rank_ic=False)))
    engine.append(("quantile", ec.QuantileReturnAnalysis(quantile=3, benchmark="000300.XSHG")))
    engine.append(("factor_return", ec.FactorReturnAnalysis()))
    return engine.analysis(table.copy(), "daily", periods=[1, 5])


def under_error_filters(call):
    """call() with every warning an error and a filter of the caller's own; the filters
    are the very same entries afterwards."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", message="a filter of the caller's own")
        before = list(warnings.filters)
        got = call()
        after = list(warnings.filters)
    assert len(after) == len(before) and all(a is b for a, b in zip(after, before))
    return got


# --- one site at a time ------------------------------------------------------------------

def empty_windows(dtype):
    rng = np.random.default_rng(3)
    x = rng.normal(size=300).astype(dtype)
    x[rng.random(300) < 0.4] = nan
    x[50:60] = nan                               # windows without values
    return x


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("n", [1, 3, 8])
def test_windows_without_values_fill_nan_silently(dtype, n):
    x = empty_windows(dtype)
    got = under_error_filters(lambda: F.fillna_mean(x, n))
    means = quietly(np.nanmean, np.lib.stride_tricks.sliding_window_view(x, n), axis=1)
    expected = x.copy()
    tail = expected[n - 1:]
    mask = np.isnan(x[n - 1:])
    tail[mask] = means[mask]
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)   # bit for bit, NaN where a window is empty
    assert np.isnan(got[59])


CONSTANT = [1.0, 1.0, 1.0, 1.0]
PAIRS = {
    "constant factor": (CONSTANT, [0.1, 0.3, 0.2, 0.5]),
    "constant returns": ([0.4, 0.1, 0.3, 0.2], CONSTANT),
    "constant after the missing pairs": ([2.0, nan, 2.0, 2.0, 5.0], [0.1, 0.2, 0.3, 0.1, nan]),
    "constant integers": (np.array([3, 3, 3]), [0.1, 0.2, 0.3]),
    "two pairs": ([1.0, 2.0], [0.3, 0.1]),
    "regular": ([0.4, 0.1, 0.3, 0.2, 0.9], [0.1, 0.3, 0.2, 0.5, 0.4]),
}
IC_FUNCTIONS = {
    "one-call rank": (lambda: evalrun.get_ic_func(True, False), stats.spearmanr, 1),
    "one-call rank descending": (lambda: evalrun.get_ic_func(True, True), stats.spearmanr, -1),
    "one-call linear": (lambda: evalrun.get_ic_func(False, False), stats.pearsonr, 1),
    "pipeline rank": (lambda: ec._get_ic_func(True), stats.spearmanr, 1),
    "pipeline linear": (lambda: ec._get_ic_func(False), stats.pearsonr, 1),
}


@pytest.mark.parametrize("pairs", list(PAIRS))
@pytest.mark.parametrize("function", list(IC_FUNCTIONS))
def test_ic_functions_answer_scipy_without_its_warnings(function, pairs):
    make, corr, sign = IC_FUNCTIONS[function]
    fs, rs = (pd.Series(v) for v in PAIRS[pairs])
    coef, p = under_error_filters(lambda: make()(fs, rs))
    keep = fs.notna() & rs.notna()
    e_coef, e_p = quietly(corr, fs[keep].to_numpy() * sign, rs[keep].to_numpy())
    np.testing.assert_allclose([coef, p], [e_coef, e_p], rtol=1e-12, equal_nan=True)
    assert np.isnan(coef) == ("constant" in pairs)


@pytest.mark.parametrize("rows, rank, expect_nan", [
    ([[1.0, np.inf, 0.5, 2.0]], False, True),    # an infinity: NaN (numpy's invalid subtraction inside scipy)
    ([[1.0, np.inf, 0.5, 2.0]], True, False),    # ranked, the infinity is the largest value
    ([[2.0, 2.0, 2.0, 2.0]], False, True),       # constant
    ([[2.0, 2.0, 2.0, 2.0]], True, True),
])
def test_pipeline_ic_of_a_date_without_a_coefficient_is_silent(rows, rank, expect_nan):
    factor = np.array(rows + [[0.3, 0.1, 0.4, 0.2]])
    returns = np.array([[0.1, 0.3, 0.2, 0.5], [0.2, 0.1, 0.4, 0.3]])
    a = ec.ICAnalysis(rank_ic=rank)
    ic, p = under_error_filters(lambda: a._calc_ic(factor, {"P_1": returns}, ["P_1"]))
    corr = stats.spearmanr if rank else stats.pearsonr
    expected = [quietly(corr, f, r) for f, r in zip(factor, returns)]
    np.testing.assert_allclose(ic[:, 0], [e[0] for e in expected], rtol=1e-12, equal_nan=True)
    np.testing.assert_allclose(p[:, 0], [e[1] for e in expected], rtol=1e-10, equal_nan=True)
    assert np.isnan(ic[0, 0]) == expect_nan


@pytest.mark.parametrize("value", [0.03, -0.2, np.inf, nan])
def test_one_call_summary_of_one_coefficient(value):
    ic, p = pd.Series([value]), pd.Series([0.004])
    got = under_error_filters(lambda: evalrun.ic_summary(ic, p))
    t = quietly(stats.ttest_1samp, ic, 0)
    expected = {"mean": ic.mean(), "std": ic.std(), "positive": int(value >= 0), "negative": int(value < 0),
                "significance": 1.0, "sig_positive": float(value > 0), "sig_negative": float(value < 0),
                "t_stat": t.statistic, "p_value": t.pvalue, "skew": quietly(stats.skew, ic),
                "kurtosis": quietly(stats.kurtosis, ic), "ir": nan}
    assert list(got) == list(expected)
    np.testing.assert_array_equal(list(got.values()), list(expected.values()))


SHORT_IC = {
    "one complete date": (pd.DataFrame({"P_1": [0.1, nan, 0.3], "P_5": [nan, 0.2, 0.4]}), 1),
    "no complete date": (pd.DataFrame({"P_1": [0.1, nan, nan], "P_5": [nan, 0.2, 0.4]}), 0),
    "one complete date, float32": (pd.DataFrame({"P_1": [0.1, 0.3], "P_5": [nan, 0.4]}, dtype="float32"), 1),
    "one date of integers": (pd.DataFrame({"P_1": [1], "P_5": [0]}), 1),
    "no date": (pd.DataFrame({"P_1": [], "P_5": []}, dtype="float64"), 0),
}


@pytest.mark.parametrize("case", list(SHORT_IC))
def test_pipeline_summary_below_two_complete_dates(case):
    ic, complete = SHORT_IC[case]
    ic.index = pd.date_range("2021-03-01", periods=len(ic))
    p = pd.DataFrame(0.005, index=ic.index, columns=ic.columns)
    summary = under_error_filters(lambda: E.ICEvalsheet(ic, p, None, None, "ic").summary())
    rows = ic.dropna()
    assert len(rows) == complete
    t = quietly(stats.ttest_1samp, rows, 0)
    assert list(summary.columns) == ["P_1", "P_5"]
    for key, expected in [("t_stat", t[0]), ("p_value", t[1]), ("skew", quietly(stats.skew, rows)),
                          ("kurtosis", quietly(stats.kurtosis, rows))]:
        assert np.isnan(expected).all() and expected.shape == (2,)
        np.testing.assert_array_equal(summary.loc[key].to_numpy(), expected)
    np.testing.assert_array_equal(summary.loc["mean"].to_numpy(), rows.mean().to_numpy())


EXPOSURES = {
    "collinear and empty exposures": lambda style: style,
    "two collinear exposures": lambda style: style[["beta", "beta2"]],
}


@pytest.mark.parametrize("exposures", list(EXPOSURES))
@pytest.mark.parametrize("stocks", [slice(None), slice(0, 1), slice(0, 2)], ids=["all", "one", "two"])
def test_rank_deficient_neutralisation_is_statsmodels_fit_without_its_warning(mkt, exposures, stocks):
    series = mkt["series"].iloc[stocks].copy()
    data = EXPOSURES[exposures](mkt["style"]).reindex(series.index)
    got = under_error_filters(lambda: neutralize(series, "style", None, data))
    fitted = quietly(lambda: sm.OLS(series, data, missing="drop").fit().resid)
    pd.testing.assert_series_equal(got, fitted.astype("float64").reindex(series.index), check_exact=True)


TABLES = {
    "floats": lambda t: t,
    "nullable with a missing value": lambda t: t.astype("Float64").mask(t > 0.02),
    "float32": lambda t: t.astype("float32"),
    "a row labelled index": lambda t: t.rename(index={t.index[1]: "index"}),
}


@pytest.mark.parametrize("kind", list(TABLES))
def test_chart_columns_are_those_bokeh_makes_of_the_table(kind):
    dates = pd.date_range("2021-01-04", periods=6)
    table = TABLES[kind](pd.DataFrame(np.random.default_rng(1).normal(0, 0.02, (3, 6)), index=[1, 2, 3],
                                      columns=dates))
    fig = under_error_filters(lambda: plot.quantile_turnover(table.copy(), "turnover"))
    got = fig.renderers[0].data_source.data
    flat = table.copy()
    flat.index = flat.index.astype(str)
    flat = flat.T
    flat.index.name = "index"
    expected = quietly(ColumnDataSource, flat).data
    assert list(got) == list(expected)
    for name in expected:
        assert got[name].dtype == expected[name].dtype and got[name].flags.writeable, name
        np.testing.assert_array_equal(got[name], expected[name])


# --- many threads ------------------------------------------------------------------------

class FilterAudit:
    """The filter functions of `warnings`, watched. A call made from compiled code (the
    library's extension modules: the calling Python frame does not name the function) or
    from the library's Python code is the library's, recorded and carried out as it is.

    pandas scopes filters of its own with catch_warnings on ordinary calls (dtype lookups,
    integer casts, and a recording scope around every `align`), which saves and restores
    the whole list: in a thread it can drop a filter the main thread adds meanwhile, or
    leave its own behind, whatever the library does. Such scopes of third-party code in
    other threads are made exact here instead: the entries they add are inserted and, on
    leaving, removed by identity; a recording scope still records, and on leaving keeps
    the list as it then stands less its own entries. The main thread's calls and these
    steps hold one lock, so no entry lands in a list that is being swapped out."""

    NAMES = ("catch_warnings", "filterwarnings", "simplefilter", "resetwarnings")

    def __init__(self, monkeypatch):
        self.by_library = []
        self.lock = threading.RLock()
        self.local = threading.local()
        self.real = {name: getattr(warnings, name) for name in self.NAMES}
        for name in self.NAMES:
            monkeypatch.setattr(warnings, name, self.watched(name))

    def origin(self, name):
        frame = sys._getframe(2)
        if threading.current_thread() is threading.main_thread():
            return "caller"
        package = frame.f_globals.get("__name__", "").split(".")[0]
        if name not in frame.f_code.co_names or package in ("tessivo", "ostrel"):
            self.by_library.append((name, frame.f_code.co_filename, frame.f_lineno))
            return "library"
        return "third party"

    def watched(self, name):
        real = self.real[name]

        def call(*args, **kwargs):
            scopes = getattr(self.local, "scopes", [])
            origin = self.origin(name)
            if origin == "caller":
                with self.lock:
                    return real(*args, **kwargs)
            if origin == "library" or name == "resetwarnings":
                return real(*args, **kwargs)
            if name == "catch_warnings":
                return self.RecordScope(self, real(*args, **kwargs)) if kwargs.get("record") else self.Scope(self)
            if not scopes:
                with self.lock:
                    return real(*args, **kwargs)
            entry = self.entry(name, *args, **kwargs)
            with self.lock:
                warnings.filters.insert(0, entry)
                warnings._filters_mutated()
            scopes[-1].append(entry)

        return call

    def entry(self, name, *args, **kwargs):
        """The entry the call would put at the front of the list."""
        given = inspect.signature(self.real[name]).bind(*args, **kwargs)
        given.apply_defaults()
        a = given.arguments
        if name == "simplefilter":
            return (a["action"], None, a["category"], None, a["lineno"])
        return (a["action"], re.compile(a["message"], re.I) if a["message"] else None, a["category"],
                re.compile(a["module"]) if a["module"] else None, a["lineno"])

    class Scope:
        def __init__(self, audit):
            self.audit = audit

        def __enter__(self):
            if not hasattr(self.audit.local, "scopes"):
                self.audit.local.scopes = []
            self.audit.local.scopes.append([])

        def __exit__(self, *exc):
            added = self.audit.local.scopes.pop()
            with self.audit.lock:
                for entry in added:
                    at = next(i for i, f in enumerate(warnings.filters) if f is entry)
                    del warnings.filters[at]
                warnings._filters_mutated()

    class RecordScope(Scope):
        def __init__(self, audit, real):
            self.audit, self.real = audit, real

        def __enter__(self):
            super().__enter__()
            with self.audit.lock:
                return self.real.__enter__()

        def __exit__(self, *exc):
            added = {id(entry) for entry in self.audit.local.scopes.pop()}
            with self.audit.lock:
                kept = [f for f in warnings.filters if id(f) not in added]
                self.real.__exit__(*exc)
                warnings.filters[:] = kept
                warnings._filters_mutated()


def jobs(mkt, folder):
    record, results = mkt["record"], mkt["results"]
    x = empty_windows(np.float32)

    def save_one_call(i):
        record.save_figs(["split", "grid"][i // len(work) % 2], to=str(folder / f"one_call_{i}"), silent=True)

    def save_pipeline(i):
        figs = results["quantile"]._figs() + results["ic"]._figs()
        bokeh.io.save(bokeh.layouts.column(figs), filename=str(folder / f"pipeline_{i}.html"), resources=CDN,
                      title="pipeline")

    def draw(i):
        results["factor_return"]._figs()
        plot.quantile_turnover(record.quantile_turnover.copy(), "turnover")
        plot.quantile_factor_returns(record.quantile_factor_returns.copy(), record.benchmark_return, "returns")

    def analyse(i):
        evalrun.factor_analysis(mkt["table"], Evalfeed(), 5, start_date="2021-06-01", benchmark="000300.XSHG")

    def run_pipeline(i):
        pipeline(mkt["pipeline_table"])

    def small_cases(i):
        neutralize(mkt["series"], "style", None, mkt["style"])
        F.fillna_mean(x, 3)
        evalrun.ic_summary(pd.Series([0.1]), pd.Series([0.5]))
        for fs, rs in PAIRS.values():
            evalrun.get_ic_func(i % 2 == 0)(pd.Series(fs), pd.Series(rs))
            ec._get_ic_func(i % 2 == 1)(pd.Series(fs), pd.Series(rs))

    work = [save_one_call, save_pipeline, draw, analyse, run_pipeline, small_cases]
    return work


def test_eight_threads_leave_the_callers_filters_and_pass_on_no_warning(mkt, tmp_path, opened_pages, monkeypatch):
    """Eight threads draw, save and analyse while the main thread keeps adding filters of its
    own: the library never touches the filters, afterwards they are exactly the main thread's,
    and no warning of the cases the library handles reached anyone."""
    work = jobs(mkt, tmp_path)
    audit = FilterAudit(monkeypatch)
    errors = []
    start = threading.Barrier(9)

    def worker(t):
        start.wait()
        try:
            for k in range(3):
                i = t * 3 + k
                work[i % len(work)](i)
        except BaseException as e:   # noqa: B036 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        expected = list(warnings.filters)
        for t in threads:
            t.start()
        start.wait()
        added = 0
        while any(t.is_alive() for t in threads):
            added += 1
            marker = f"unique-marker-{added}"
            warnings.filterwarnings("error", message=marker)
            expected.insert(0, ("error", re.compile(marker, re.I), Warning, None, 0))
            time.sleep(0.002)
        for t in threads:
            t.join()
        assert audit.by_library == []          # the library itself never touched the filters
        assert warnings.filters == expected    # nothing left behind, nothing dropped
    assert errors == []
    assert added > 1
    assert [(w.category.__name__, str(w.message)) for w in seen] == []
    assert list(tmp_path.glob("one_call_*.html"))
    assert sorted(p.name for p in tmp_path.glob("pipeline_*.html")) == sorted(
        f"pipeline_{i}.html" for i in range(24) if i % len(work) == 1)
