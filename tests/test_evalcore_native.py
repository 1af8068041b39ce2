"""The IC decay and the industry breakdown of ICAnalysis: the native views against
the library road (the same IC function behind a Python wrapper, which the native
views do not recognise), on tables with holes, ties, constant rows and groups
with too few pairs."""
import numpy as np
import pandas as pd
import pytest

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
