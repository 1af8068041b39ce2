"""Industry neutralisation and fill against small synthetic markets."""
import numpy as np
import pandas as pd
import pytest

import ostrel
import tessivo.slicewise as sw

nan, inf = np.nan, np.inf
DATES = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])


def install(industries, changes=(), codes=None):
    """A market whose stocks carry the given first-level industries (None: not
    classified); `changes` are (code, start_date, name) reclassifications."""
    codes = list(codes or industries)
    inst = pd.DataFrame({"order_book_id": codes, "symbol": codes, "type": ["CS"] * len(codes),
                         "listed_date": ["2000-01-04"] * len(codes),
                         "de_listed_date": ["0000-00-00"] * len(codes)})
    prices = pd.DataFrame([(c, d, 1.0, 1.0, 1.0, 1.0, 100.0, 100.0) for c in codes for d in DATES],
                          columns=["order_book_id", "date", "open", "high", "low", "close",
                                   "volume", "total_turnover"])
    rows = [(c, "2000-01-04", name) for c, name in industries.items() if name is not None]
    rows += list(changes)
    tables = {"calendar": pd.DataFrame({"date": DATES}), "instruments": inst, "prices": prices,
              "meta": pd.DataFrame({"key": ["today"], "value": [str(DATES[-1].date())]})}
    if rows:
        tables["industry"] = pd.DataFrame(
            {"source": "citics_2019", "version": 0, "order_book_id": [r[0] for r in rows],
             "start_date": [r[1] for r in rows], "first_industry_code": [r[2] for r in rows],
             "first_industry_name": [r[2] for r in rows]})
    ostrel.init(tables=tables)
    return codes


ABC = {"000001.XSHE": "银行", "000002.XSHE": "银行", "000003.XSHE": "钢铁"}
UNCLASSIFIED = {"000001.XSHE": None, "000002.XSHE": None, "000003.XSHE": None}


def table(rows, codes):
    return pd.DataFrame(rows, index=DATES[-len(rows):], columns=codes, dtype=float)


@pytest.mark.parametrize("industries, values, neutral, filled", [
    (ABC, [1, 3, 5], [-1, 1, 0], [1, 3, 5]),
    (ABC, [1, nan, 5], [0, nan, 0], [1, 1, 5]),
    (ABC, [inf, 3, 5], [nan, 0, 0], [3, 3, 5]),
    (ABC, [nan, nan, 5], [nan, nan, 0], [nan, nan, 5]),
    (ABC, [1, 3, -inf], [-1, 1, nan], [1, 3, nan]),
    ({"000001.XSHE": "银行", "000002.XSHE": "银行", "000003.XSHE": "银行"},
     [+inf, 2, 4], [nan, -1, 1], [3, 2, 4]),
    ({"000001.XSHE": "银行", "000002.XSHE": "银行", "000003.XSHE": "银行"},
     [1, nan, 3], [-1, nan, 1], [1, 2, 3]),
    (UNCLASSIFIED, [nan, 4, 6], [nan, -1, 1], [5, 4, 6]),
    ({"000001.XSHE": "银行", "000002.XSHE": None, "000003.XSHE": None},
     [7, 2, 4], [0, -1, 1], [7, 2, 4]),
])
def test_worked_rows(industries, values, neutral, filled):
    codes = install(industries)
    df = table([values], codes)
    np.testing.assert_allclose(sw.industry_neutralize(df).to_numpy()[0], neutral)
    np.testing.assert_allclose(sw.fillna(df).to_numpy()[0], filled)


def test_grouping_uses_the_last_date_and_keeps_labels():
    codes = install(ABC, changes=[("000003.XSHE", "2024-01-04", "银行")])
    df = table([[1, 3, 5], [1, 3, 5]], ["000003.XSHE", "000001.XSHE", "000002.XSHE"])
    before = df.copy()
    out = sw.industry_neutralize(df)
    # all three in one industry on the last date, on every row
    np.testing.assert_allclose(out.to_numpy(), [[-2, 0, 2], [-2, 0, 2]])
    assert list(out.columns) == list(df.columns) and list(out.index) == list(df.index)
    pd.testing.assert_frame_equal(df, before)
    assert codes


def test_node_execute_passes_the_source(capsys):
    codes = install(ABC)
    df = table([[1, 3, 5]], codes)
    node = sw.INDUSTRY_NEUTRALIZE(_leaf(), "citics_2019")
    np.testing.assert_allclose(node.execute(df).to_numpy()[0], [-1, 1, 0])
    # no classification under another source: every code is unclassified
    np.testing.assert_allclose(sw.industry_neutralize(df, "sws").to_numpy()[0], [-2, 0, 2])
    fill = sw.CS_FILLNA(_leaf(), "jy")
    np.testing.assert_allclose(fill.execute(table([[nan, 3, 5]], codes)).to_numpy()[0], [4, 3, 5])


def _leaf():
    from tessivo.leaf import Factor
    return Factor("close")


def test_random_block_matches_numpy():
    rng = np.random.default_rng(3)
    names = ["银行", "钢铁", "电子", "医药", None]
    codes = ["{:06d}.XSHE".format(i + 1) for i in range(300)]
    industries = {c: names[rng.integers(len(names))] for c in codes}
    install(industries)
    values = rng.normal(size=(200, 300))
    values[rng.random(values.shape) < 0.15] = nan
    values[rng.random(values.shape) < 0.01] = inf
    values[rng.random(values.shape) < 0.01] = -inf
    values[7] = nan
    df = pd.DataFrame(values, index=pd.bdate_range(end=DATES[-1], periods=200), columns=codes)
    tags = pd.Series([industries[c] for c in codes], index=codes).fillna("<none>")
    clean = np.where(np.isfinite(values), values, nan)
    neutral = np.full(values.shape, nan)
    filled = clean.copy()
    with np.errstate(invalid="ignore"), pytest.warns(RuntimeWarning):
        for name in tags.unique():
            cols = np.flatnonzero(tags.to_numpy() == name)
            part = clean[:, cols]
            mean = np.nanmean(part, axis=1)
            neutral[:, cols] = part - mean[:, None]
            masked = np.ma.array(part, mask=np.isnan(part)).mean(axis=1)
            fill_values = np.ma.filled(masked, nan)
            filled[:, cols] = np.where(np.isnan(part), fill_values[:, None], part)
    got_n = sw.industry_neutralize(df).to_numpy()
    got_f = sw.fillna(df).to_numpy()
    np.testing.assert_allclose(got_n, neutral, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(got_f, filled, rtol=1e-12, atol=1e-12)
    assert np.isnan(got_f[7]).all()
