"""The one-call analysis's native road against a literal pandas transcription of its
per-date loop (tests/onecall_oracle.py) and against the per-date library road, over
frequencies, preprocessing, neutralisation, universe and direction options; the
data source sees the same calls in the same order, and warnings and progress steps
come out in date order."""
import logging

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
import threadpoolctl

import ostrel
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed

import onecall_oracle
from recording_feed import RecordingFeed

BENCH = "000300.XSHG"


@pytest.fixture(scope="module")
def table():
    """120 stocks over seven months (listings, delistings, ST spells and suspensions
    of the synthetic market), with holes and ties in the factor."""
    ostrel.init(n_stocks=120, seed=5, start_date="2020-06-01", today="2022-06-30")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-12-31"))
    rng = np.random.default_rng(11)
    t = pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    t.iloc[::7, ::5] = np.nan
    t.iloc[:, 3] = np.round(t.iloc[:, 3])  # ties within the cross-sections
    t.iloc[:, 4] = t.iloc[:, 3]
    return t


def run(table, native, source=None, **kw):
    evalrun._NATIVE_ROAD = native
    try:
        return evalrun.factor_analysis(table.copy(), source or Evalfeed(), kw.pop("interval", 5), benchmark=BENCH,
                                       start_date="2021-06-01", **kw)
    finally:
        evalrun._NATIVE_ROAD = True


CASES = [
    {},
    {"frequency": "W", "interval": 1},
    {"frequency": "M", "interval": 1},
    {"interval": 1, "rank_ic": False},
    {"ascending": False, "quantile": 10},
    {"winzorization": "std", "normalization": False},
    {"winzorization": "percentile"},
    {"winzorization": "none", "normalization": False, "ascending": False},
    {"neutralization": "industry"},
    {"neutralization": "market", "rank_ic": False},
    {"neutralization": "industry_market"},
    {"neutralization": "style"},
    {"neutralization": ("industry_style", ["beta", "size", "momentum"])},
    {"universe": "000905.XSHG", "frequency": "W", "interval": 2},
    {"include_st": True, "include_new": True, "neutralization": "industry"},
]


@pytest.mark.parametrize("kw", CASES, ids=[str(c) for c in CASES])
def test_native_road_against_the_pandas_transcription(table, kw):
    rec = run(table, True, **kw)
    ref = onecall_oracle.factor_analysis(table.copy(), Evalfeed(), kw.get("interval", 5), start_date="2021-06-01",
                                         **{k: v for k, v in kw.items() if k != "interval"})
    dates = list(ref["ic"].index)
    assert list(rec.ic.index) == dates
    np.testing.assert_allclose(rec.ic.to_numpy(), ref["ic"].to_numpy(), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(rec.ic_summary["mean"], ref["ic"].mean(), rtol=1e-10)
    ls = rec.total_return.reindex(rec.total_return.index)
    shown = ref["long_short"].reindex(rec.total_return.index[:-1]).to_numpy()
    np.testing.assert_allclose(ls.shift(-1).to_numpy()[:-1], shown, rtol=1e-10, atol=1e-13)
    # bucket means by date, compounded one date later; every tag present exactly where the oracle has it
    q = pd.DataFrame(ref["quantile_returns"])
    expect = (q.T.shift(1, fill_value=0).T + 1).cumprod(axis=1) - 1
    got = rec.quantile_factor_returns
    assert sorted(got.index) == sorted(expect.index)
    pd.testing.assert_frame_equal(got.loc[expect.index, expect.columns], expect, rtol=1e-10, atol=1e-13,
                                  check_names=False, check_freq=False)
    turn = pd.DataFrame(ref["quantile_turnover"]).fillna(0.0)
    pd.testing.assert_frame_equal(rec.quantile_turnover.loc[turn.index, turn.columns], turn, check_names=False,
                                  check_freq=False)
    assert list(rec.ic_decay.index) == list(ref["ic_decay"]) + [0]
    np.testing.assert_allclose(rec.ic_decay.iloc[:-1].to_numpy(), list(ref["ic_decay"].values()), rtol=1e-10,
                               atol=1e-12)
    assert list(rec.ic_industry_distribute.index) == list(ref["ic_industry"].index)
    np.testing.assert_allclose(rec.ic_industry_distribute.to_numpy(), ref["ic_industry"].to_numpy(), rtol=1e-10,
                               atol=1e-12)


@pytest.mark.parametrize("shift", [0, 1, 3])
@pytest.mark.parametrize("kind", ["float", "integer"])
def test_lags_of_float_and_other_tables(table, shift, kind):
    # a float table is lagged as a view of the caller's rows, any other through
    # pandas' shift: both as the transcription lags it, the caller's table untouched
    given = table if kind == "float" else table.fillna(0).mul(100).round().astype("int64")
    before = given.copy()
    rec = evalrun.factor_analysis(given, Evalfeed(), 1, shift=shift, benchmark=BENCH, start_date="2021-06-01")
    pd.testing.assert_frame_equal(given, before)
    ref = onecall_oracle.factor_analysis(before.copy(), Evalfeed(), 1, shift=shift, start_date="2021-06-01")
    assert list(rec.ic.index) == list(ref["ic"].index)
    np.testing.assert_allclose(rec.ic.to_numpy(), ref["ic"].to_numpy(), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(rec.ic_industry_distribute.to_numpy(), ref["ic_industry"].to_numpy(), rtol=1e-10,
                               atol=1e-12)


class LateStyle:
    """Evalfeed whose style exposures lack their last column on the first 130 dates
    asked, as a source whose history adds a style: the run's first dates are all
    narrower than its later ones."""

    def __init__(self):
        self.feed = Evalfeed()
        self.asked = 0

    def __getattr__(self, name):
        return getattr(self.feed, name)

    def get_style_factor(self, stocks, date, styles):
        data = self.feed.get_style_factor(stocks, date, styles)
        self.asked += 1
        return data if data is None or self.asked > 130 else data.iloc[:, :-1]


@pytest.mark.parametrize("method", ["style", "industry_style"])
def test_exposures_narrower_on_early_dates(table, method):
    kw = {"interval": 1, "neutralization": (method, ["beta", "size", "momentum"])}
    rec = run(table, True, LateStyle(), **kw)
    ref = onecall_oracle.factor_analysis(table.copy(), LateStyle(), 1, start_date="2021-06-01",
                                         neutralization=kw["neutralization"])
    assert len(ref["ic"]) > 130
    assert list(rec.ic.index) == list(ref["ic"].index)
    np.testing.assert_allclose(rec.ic.to_numpy(), ref["ic"].to_numpy(), rtol=1e-10, atol=1e-12)


def assert_records_equal(a, b):
    for field in a._fields:
        x, y = getattr(a, field), getattr(b, field)
        if isinstance(x, pd.Series):
            pd.testing.assert_series_equal(x, y, rtol=1e-10, atol=1e-12, check_dtype=False)
        elif isinstance(x, pd.DataFrame):
            pd.testing.assert_frame_equal(x, y, rtol=1e-10, atol=1e-12, check_dtype=False)
        elif isinstance(x, dict):
            assert list(x) == list(y)
            np.testing.assert_allclose(list(x.values()), list(y.values()), rtol=1e-10, atol=1e-12)
        else:
            assert x == pytest.approx(y, rel=1e-10, abs=1e-12), field


@pytest.mark.parametrize("kw", [{"interval": 3}, {"interval": 3, "neutralization": "market", "universe": "000905.XSHG"},
                                {"neutralization": ("style", ["size", "beta"]), "frequency": "W", "interval": 1}])
def test_same_record_calls_warnings_and_progress_as_the_library_road(table, kw, caplog):
    # (industry methods differ where a stock is alone in its industry: see the oracle)
    t = table.copy()
    t.iloc[30:37] = np.nan  # a week without factor values: skipped dates with a warning
    t.iloc[45:52, 1:] = np.nan  # a week with one value: too few to rank, skipped with a warning

    class Sink:
        def __init__(self):
            self.current, self.end, self.log = 0, 1, []

        def more(self, v):
            self.log.append(v)
            self.current += v

        def update_state(self, v):
            self.current = v

    out = {}
    for native in (True, False):
        src, sink = RecordingFeed(), Sink()
        caplog.clear()
        with caplog.at_level(logging.INFO):
            rec = run(t, native, src, update_class=sink, **kw)
        out[native] = rec, src.calls, [(r.levelno, r.getMessage()) for r in caplog.records], sink.log
    (a, calls_a, logs_a, steps_a), (b, calls_b, logs_b, steps_b) = out[True], out[False]
    assert_records_equal(a, b)
    assert calls_a == calls_b
    assert logs_a == logs_b
    warned = [m for level, m in logs_a if level == logging.WARNING]
    assert any(m.endswith("因子值缺失") for m in warned) and any(m.endswith("有效因子值少于2个") for m in warned)
    for steps in (steps_a, steps_b):  # the first step is random, every later one the same share
        assert len(steps) == len(a.ic) + 1
        assert steps[1:] == [steps[1]] * len(a.ic)


def test_rebound_helper_takes_the_library_road(table, monkeypatch):
    calls = []
    original = evalrun.normalize

    def counting(data):
        calls.append(len(data))
        return original(data)

    monkeypatch.setattr(evalrun, "normalize", counting)
    rec = run(table.iloc[:60], True, interval=10)
    assert len(calls) == len(rec.ic) > 0


@pytest.mark.parametrize("neutralization", ["industry", "style"])
def test_library_road_fits_at_one_blas_thread(table, monkeypatch, neutralization):
    blas = threadpoolctl.ThreadpoolController().select(user_api="blas")
    seen = []

    class Recording(sm.OLS):
        def __init__(self, *args, **kwargs):
            seen.append([lib["num_threads"] for lib in blas.info()])
            super().__init__(*args, **kwargs)

    outside = [lib["num_threads"] for lib in blas.info()]
    monkeypatch.setattr(sm, "OLS", Recording)
    rec = run(table.iloc[:60], False, interval=5, neutralization=neutralization)
    assert len(seen) == len(rec.ic) > 5
    assert all(threads == [1] * len(outside) for threads in seen)
    assert [lib["num_threads"] for lib in blas.info()] == outside


def test_library_road_interrupted_restores_the_callers_blas_setting(table, monkeypatch):
    fits = []

    class Interrupted(sm.OLS):
        def __init__(self, *args, **kwargs):
            fits.append(1)
            if len(fits) == 3:
                raise KeyboardInterrupt
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(sm, "OLS", Interrupted)
    with threadpoolctl.threadpool_limits(2, "blas"):
        with pytest.raises(KeyboardInterrupt):
            run(table.iloc[:60], False, interval=5, neutralization="industry")
        assert {lib["num_threads"] for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "blas"} == {2}


class TagForms:
    """Evalfeed whose industry answers come reordered, sliced, with missing names and
    a code the run does not know, in one of several storage forms."""

    def __init__(self, form):
        self.feed, self.form = Evalfeed(), form

    def __getattr__(self, name):
        return getattr(self.feed, name)

    def get_industry_tag(self, stocks, date):
        tag = self.feed.get_industry_tag(stocks, date).iloc[::-1]
        tag = pd.concat([tag.iloc[1:], pd.Series(["银行", tag.iloc[0]], index=["999999.XSHE", tag.index[0]])])
        tag.iloc[::5] = np.nan
        if self.form == "object":
            tag = pd.Series(tag.to_numpy(dtype=object), index=pd.Index(tag.index.to_numpy(dtype=object)))
        elif self.form == "python strings":
            tag = tag.astype("string[python]")
        return tag


@pytest.mark.parametrize("kw", [{"interval": 3}, {"interval": 3, "neutralization": "industry"}])
def test_industry_answers_in_any_form(table, kw):
    # arrow text is read from its buffers, other forms as Python objects: same records
    native = {form: run(table, True, TagForms(form), **kw) for form in ["arrow", "object", "python strings"]}
    assert len(native["arrow"].ic) > 0
    for form in ["object", "python strings"]:
        assert_records_equal(native["arrow"], native[form])
    if "neutralization" not in kw:  # (industry fits differ for lone stocks: see the oracle)
        assert_records_equal(native["arrow"], run(table, False, TagForms("arrow"), **kw))
