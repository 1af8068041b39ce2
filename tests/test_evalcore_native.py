"""The IC decay and the industry breakdown of ICAnalysis: the native views against
the library road (the same IC function behind a Python wrapper, which the native
views do not recognise), on tables with holes, ties, constant rows and groups
with too few pairs."""
import numpy as np
import pandas as pd
import pytest

from evalcore_oracle import ic_views
from tessivo.analysis import evalcore as ec


def tables(seed=3, dates=70, stocks=90):
    rng = np.random.default_rng(seed)
    idx = pd.date_range("2021-03-01", periods=dates)
    cols = [f"S{i:03d}" for i in range(stocks)]
    f = rng.normal(size=(dates, stocks))
    f[rng.random(f.shape) < 0.1] = np.nan
    f[:, 5] = np.round(f[:, 5])               # ties
    f[10] = 1.0                                # a constant factor row
    r = rng.normal(scale=0.02, size=(dates + 30, stocks))
    r[rng.random(r.shape) < 0.05] = np.nan
    r[:, 7] = np.nan                           # a stock without returns
    ridx = pd.date_range("2021-03-01", periods=dates + 30)
    return pd.DataFrame(f, index=idx, columns=cols), pd.DataFrame(r, index=ridx, columns=cols)


def run(step, f, r, wrapped):
    if wrapped:
        inner = step.ic_func
        step.ic_func = lambda fs, rs: inner(fs, rs)
    return step.analysis(f, r, [1, 3, 5])


@pytest.mark.parametrize("rank", [True, False])
def test_decay_equals_the_library_road(rank):
    f, r = tables()
    native = run(ec.ICAnalysis(rank_ic=rank, max_decay=12), f, r, False).ic_decay
    library = run(ec.ICAnalysis(rank_ic=rank, max_decay=12), f, r, True).ic_decay
    pd.testing.assert_frame_equal(native, library, rtol=1e-10, atol=1e-12)
    assert native.index.get_level_values("decay").max() == 11


@pytest.mark.parametrize("rank", [True, False])
def test_industry_breakdown_equals_the_library_road(rank):
    f, r = tables(seed=4)
    names = ["bank", "coal", "media", "steel"]
    mapping = {c: names[i % 4] for i, c in enumerate(f.columns[:-3])}
    mapping[f.columns[-3]] = "solo"            # one stock: too few pairs on some fields
    native = run(ec.ICAnalysis(rank_ic=rank, industry_classification=mapping), f, r, False)
    library = run(ec.ICAnalysis(rank_ic=rank, industry_classification=mapping), f, r, True)
    pd.testing.assert_frame_equal(native.ic_industry_distribute, library.ic_industry_distribute, rtol=1e-10,
                                  atol=1e-12)
    assert list(native.ic_industry_distribute.index) == sorted(names + ["Unknown", "solo"])


# --- the whole IC analysis against a pandas transcription of its steps, on a market ---------
# whose tables come in shuffled order, with ties, an infinity and stocks missing on either side

@pytest.fixture(scope="module")
def shuffled_market():
    import ostrel
    ostrel.init(n_stocks=40, seed=11, start_date="2020-01-01", today="2021-03-31")
    codes = sorted(ostrel.all_instruments("CS").order_book_id)
    dates = pd.DatetimeIndex(ostrel.get_trading_dates("2020-01-01", "2021-03-31"))
    rng = np.random.default_rng(17)
    f = pd.DataFrame(np.round(rng.normal(size=(60, len(codes))), 1), index=dates[200:260], columns=codes)
    f.iloc[::7, ::5] = np.nan
    f.iloc[3, 4] = np.inf
    close = ostrel.get_price(codes, dates[190], dates[-1], fields="close", adjust_type="post")
    r = close.pct_change(fill_method=None).reindex(columns=codes)
    f, r = f.drop(columns=codes[2]), r.drop(columns=codes[5])
    f = f.iloc[rng.permutation(len(f)), rng.permutation(f.shape[1])]
    r = r.iloc[:, rng.permutation(r.shape[1])]
    return f, r


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
@pytest.mark.parametrize("rank, ascending, source", [(True, True, "citics_2019"), (True, False, "sws"),
                                                      (False, True, "citics_2019")])
def test_ic_views_against_pandas(shuffled_market, rank, ascending, source):
    f, r = shuffled_market
    periods = [5, 1, 3]
    res = ec.ICAnalysis(rank_ic=rank, max_decay=4, industry_classification=source).analysis(
        f, r, periods, ascending=ascending)
    ic, decay, industry = ic_views(f, r, periods, rank, ascending, 4, source)
    pd.testing.assert_frame_equal(res.ic, ic, check_exact=False, rtol=1e-11, atol=1e-14)
    pd.testing.assert_frame_equal(res.ic_decay, decay, check_exact=False, rtol=1e-11, atol=1e-14)
    got = res.ic_industry_distribute
    assert got.industry == source and got.index.name is None and len(got) > 3
    assert list(got.index) == list(industry.index) and got.index.dtype == "str" and got.columns.dtype == "str"
    np.testing.assert_allclose(got.to_numpy(), industry.to_numpy(), rtol=1e-11, atol=1e-14)


def test_replaced_industry_step_is_honoured(shuffled_market):
    """A subclass's own industry labels still reach the breakdown (through the stacked table)."""
    f, r = shuffled_market

    class Halves(ec.ICAnalysis):
        def _get_industry_data(self, factor_data):
            ids = factor_data.index.get_level_values("order_book_id")
            return pd.Series(np.where(ids < "000100", "low", "high"), index=factor_data.index)

    got = Halves(rank_ic=False, industry_classification="citics_2019").analysis(f, r, [1]).ic_industry_distribute
    assert list(got.index) == ["high", "low"]
