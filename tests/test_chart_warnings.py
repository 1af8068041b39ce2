"""Drawing and saving the analysis charts passes on no warning of bokeh's own table
handling (its reset_index(inplace=True), deprecated by pandas 3), and leaves the
caller's warning filters as they were."""
import warnings

import bokeh.io
import bokeh.io.util
import numpy as np
import pandas as pd
import pytest

import ostrel
from tessivo.analysis import evalcore as ec
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed

# pandas before 3 has no such class (and bokeh's call does not warn there)
RESET_INDEX_WARNING = getattr(pd.errors, "Pandas4Warning", DeprecationWarning)
RESET_INDEX_TEXT = "The inplace keyword in DataFrame.reset_index is deprecated"


@pytest.fixture(scope="module")
def analysed():
    """A pipeline run (IC with decay and industries, quantiles against the CSI 300, factor returns)
    and a one-call record of the same factor table on a small market."""
    ostrel.init(n_stocks=20, seed=5, start_date="2021-01-01", today="2022-06-30")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.to_datetime(ostrel.get_trading_dates("2021-06-01", "2021-09-30"))
    table = pd.DataFrame(np.random.default_rng(2).normal(size=(len(dates), len(codes))), index=dates,
                         columns=codes)
    engine = ec.FactorEvalcore()
    engine.append(("ic", ec.ICAnalysis(industry_classification="citics_2019", max_decay=3)))
    engine.append(("quantile", ec.QuantileReturnAnalysis(quantile=3, benchmark="000300.XSHG")))
    engine.append(("factor_return", ec.FactorReturnAnalysis()))
    results = engine.analysis(table.copy(), "daily", periods=[1, 5])
    record = evalrun.factor_analysis(table, Evalfeed(), 5, start_date="2021-06-01", benchmark="000300.XSHG")
    return results, record


@pytest.fixture
def to_files(tmp_path, monkeypatch, opened_pages):
    """Pages go to tmp_path (a result's page to the working folder, a drawn record's to bokeh's
    default file), and no browser opens."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: str(tmp_path / ("drawn." + ext)))
    bokeh.io.reset_output()
    yield tmp_path
    bokeh.io.reset_output()


DRAWINGS = {
    "pipeline IC show": lambda results, record, folder: results["ic"].show(),
    "pipeline quantile show": lambda results, record, folder: results["quantile"].show(),
    "pipeline factor return show": lambda results, record, folder: results["factor_return"].show(),
    "one-call draw split": lambda results, record, folder: record.draw("split"),
    "one-call draw column": lambda results, record, folder: record.draw("column"),
    "one-call draw grid": lambda results, record, folder: record.draw("grid", ncols=3),
    "one-call save split": lambda results, record, folder: record.save_figs("split", to=str(folder / "saved")),
    "one-call save column": lambda results, record, folder: record.save_figs("column", to=str(folder / "saved")),
    "one-call save grid": lambda results, record, folder: record.save_figs("grid", to=str(folder / "saved")),
}


@pytest.mark.parametrize("drawing", list(DRAWINGS))
def test_drawing_and_saving_pass_on_no_deprecation_warning(analysed, to_files, drawing):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        DRAWINGS[drawing](*analysed, to_files)
    assert [(w.category, str(w.message)) for w in seen if issubclass(w.category, DeprecationWarning)] == []
    assert list(to_files.glob("*.html"))


@pytest.mark.parametrize("drawing", ["pipeline quantile show", "one-call save split"])
def test_callers_warning_filters_are_left_as_they_were(analysed, to_files, drawing):
    """A caller who turns deprecations into errors draws all the same, and keeps that filter and
    every other one afterwards."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="something of the caller's own")
        warnings.filterwarnings("error", category=DeprecationWarning)
        before = list(warnings.filters)
        DRAWINGS[drawing](*analysed, to_files)
        assert warnings.filters == before
        with pytest.raises(RESET_INDEX_WARNING):
            warnings.warn(RESET_INDEX_TEXT, RESET_INDEX_WARNING)
