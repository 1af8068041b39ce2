"""Per-date kernels on tables: the worked rows, and each kernel against an
independent pandas/numpy computation on a random block with NaN and inf holes."""
import numpy as np
import pandas as pd
import pytest

import tessivo.slicewise as sw
from tessivo.leaf import Factor

nan, inf = np.nan, np.inf


def row(values):
    return pd.DataFrame([values], index=pd.DatetimeIndex(["2024-01-02"]),
                        columns=["s{}".format(i) for i in range(len(values))], dtype=float)


def call(kernel, values, **kw):
    out = kernel(row(values), **kw)
    return out.to_numpy()[0]


WORKED = [
    # rank of [5, 5, 1], all five methods, both directions
    (sw.rank, [5, 5, 1], {"method": "average"}, [5 / 6, 5 / 6, 1 / 3]),
    (sw.rank, [5, 5, 1], {"method": "min"}, [2 / 3, 2 / 3, 1 / 3]),
    (sw.rank, [5, 5, 1], {"method": "max"}, [1, 1, 1 / 3]),
    (sw.rank, [5, 5, 1], {"method": "first"}, [2 / 3, 1, 1 / 3]),
    (sw.rank, [5, 5, 1], {"method": "dense"}, [1, 1, 0.5]),
    (sw.rank, [5, 5, 1], {"method": "average", "ascending": False}, [0.5, 0.5, 1]),
    (sw.rank, [5, 5, 1], {"method": "min", "ascending": False}, [1 / 3, 1 / 3, 1]),
    (sw.rank, [5, 5, 1], {"method": "max", "ascending": False}, [2 / 3, 2 / 3, 1]),
    (sw.rank, [5, 5, 1], {"method": "first", "ascending": False}, [1 / 3, 2 / 3, 1]),
    (sw.rank, [5, 5, 1], {"method": "dense", "ascending": False}, [0.5, 0.5, 1]),
    (sw.rank, [1, 2, nan, 4], {}, [1 / 3, 2 / 3, nan, 1]),
    (sw.rank, [1, 2, nan, 4], {"ascending": False}, [1, 2 / 3, nan, 1 / 3]),
    (sw.rank, [nan, 7, nan], {}, [nan, 1, nan]),
    (sw.rank, [nan, nan], {}, [nan, nan]),
    (sw.rank, [1, inf, -inf], {}, [2 / 3, 1, 1 / 3]),
    (sw.rank, [0.0, -0.0, -1], {"method": "first"}, [2 / 3, 1, 1 / 3]),
    (sw.rank, [-0.0, 0.0, -1], {"method": "first", "ascending": False}, [1 / 3, 2 / 3, 1]),
    # scale
    (sw.scale, [1, -3, nan], {}, [0.25, -0.75, nan]),
    (sw.scale, [1, -3, nan], {"to": 2}, [0.5, -1.5, nan]),
    (sw.scale, [2, inf], {}, [1, inf]),
    (sw.scale, [0, 0], {}, [nan, nan]),
    (sw.scale, [nan, nan], {}, [nan, nan]),
    # demean
    (sw.demean, [1, 2, 3, nan], {}, [-1, 0, 1, nan]),
    (sw.demean, [1, inf, 3], {}, [-1, inf, 1]),
    (sw.demean, [nan, 4], {}, [nan, 0]),
    # z-score
    (sw.zscore, [1, 2, 3], {}, [-1, 0, 1]),
    (sw.zscore, [1, 3], {}, [-np.sqrt(0.5), np.sqrt(0.5)]),
    (sw.zscore, [1, 2, 3, inf], {}, [-1, 0, 1, inf]),
    (sw.zscore, [4, 4, 4], {}, [nan, nan, nan]),
    (sw.zscore, [5, nan, inf], {}, [nan, nan, nan]),
    # quantile buckets (a date without distinct edges has no buckets)
    (sw.quantile, list(range(1, 11)), {}, [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]),
    (sw.quantile, list(range(1, 11)), {"ascending": False}, [5, 5, 4, 4, 3, 3, 2, 2, 1, 1]),
    (sw.quantile, [1, 2, 3], {}, [1, 3, 5]),
    (sw.quantile, [3, nan, 1, 2], {"bins": 3}, [3, nan, 1, 2]),
    (sw.quantile, [1, 1, 1, 1, 2], {}, [nan] * 5),
    (sw.quantile, [7.5, nan, nan], {}, [nan] * 3),
    (sw.quantile, [nan, nan], {}, [nan] * 2),
    (sw.quantile, [4, 4, nan], {"bins": 1}, [1, 1, nan]),
    # top and bottom
    (sw.top, [3, 1, 2, nan], {"threshold": 2}, [1, 0, 1, 0]),
    (sw.bottom, [3, 1, 2, nan], {"threshold": 2}, [0, 1, 1, 0]),
    (sw.top, [5, 5, 5], {"threshold": 2}, [1, 1, 0]),
    (sw.bottom, [5, 5, 5], {"threshold": 2}, [1, 1, 0]),
    (sw.top, [3, 1, 2, nan], {"threshold": 50, "pct": True}, [1, 0, 0, 0]),
    (sw.top, [4, 3, 2, 1], {"threshold": 50, "pct": True}, [1, 1, 0, 0]),
    (sw.top, [5, 4, 3, 2, 1], {"threshold": 10, "pct": True}, [0, 0, 0, 0, 0]),
    (sw.bottom, [3, 1, nan], {"threshold": 50}, [1, 1, 0]),
    (sw.top, [3, 1, nan], {"threshold": 0}, [0, 0, 0]),
]


@pytest.mark.parametrize("kernel, values, kw, expected", WORKED)
def test_worked_rows(kernel, values, kw, expected):
    got = call(kernel, values, **kw)
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)


def test_top_bottom_give_integers():
    assert (sw.top(row([1.0, nan])).dtypes == np.int64).all()
    assert (sw.bottom(row([1.0, nan]), pct=True).dtypes == np.int64).all()


# ----------------------------------------------------------- random block

@pytest.fixture(scope="module")
def block():
    rng = np.random.default_rng(20240611)
    values = rng.normal(size=(200, 300)) * rng.uniform(0.5, 5, size=(200, 1)) + 1.0
    values[rng.random(values.shape) < 0.1] = nan
    values[rng.random(values.shape) < 0.005] = inf
    values[rng.random(values.shape) < 0.005] = -inf
    # ties, a constant date, a date with one value and an all-missing date
    values[:, 7] = values[:, 8]
    values[:, 20:30] = np.round(values[:, 20:30])
    values[3] = 2.0
    values[4] = nan
    values[4, 5] = 1.0
    values[5] = nan
    dates = pd.bdate_range("2020-01-01", periods=200)
    codes = ["{:06d}.XSHE".format(i) for i in range(300)]
    return pd.DataFrame(values, index=dates, columns=codes)


def assert_close(got, expected):
    assert list(got.index) == list(expected.index)
    assert list(got.columns) == list(expected.columns)
    g, e = got.to_numpy(dtype=float), expected.to_numpy(dtype=float)
    finite = np.isfinite(e)
    scale = np.abs(e[finite]).max() if finite.any() else 1.0
    np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-12 * scale)


def finite_only(df):
    return df.where(np.isfinite(df))


@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_matches_pandas(block, method, ascending):
    got = sw.rank(block, method=method, ascending=ascending)
    expected = block.rank(axis=1, pct=True, method=method, ascending=ascending)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


@pytest.mark.parametrize("to", [1, 2.5])
def test_scale_matches_pandas(block, to):
    expected = block.divide(finite_only(block).abs().sum(axis=1), axis="index") * to
    assert_close(sw.scale(block, to=to), expected)


def test_demean_and_zscore_match_pandas(block):
    clean = finite_only(block)
    assert_close(sw.demean(block), block.subtract(clean.mean(axis=1), axis="index"))
    expected = block.subtract(clean.mean(axis=1), axis="index").divide(clean.std(axis=1),
                                                                       axis="index")
    assert_close(sw.zscore(block), expected)


def qcut_rows(df, bins, ascending):
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()

    def one(r):
        try:
            return pd.qcut(r, bins, labels).astype(float)
        except ValueError:
            return pd.Series(nan, index=r.index)

    return df.apply(one, axis="columns").astype(float)


@pytest.mark.parametrize("bins, ascending", [(5, True), (10, False), (3, True), (1, True),
                                             (7, False)])
def test_quantile_matches_row_wise_qcut(block, bins, ascending):
    with np.errstate(invalid="ignore"):
        expected = qcut_rows(block, bins, ascending)
    got = sw.quantile(block, bins=bins, ascending=ascending)
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_names=False)


@pytest.mark.parametrize("kernel, ascending", [(sw.top, False), (sw.bottom, True)])
@pytest.mark.parametrize("threshold, pct", [(50, False), (3, False), (1000, False), (30, True),
                                            (12.5, True), (100, True), (0, False), (0, True), (150, True)])
def test_top_bottom_match_pandas(block, kernel, ascending, threshold, pct):
    limit = threshold / 100.0 if pct else threshold
    ranks = block.rank(axis=1, method="first", ascending=ascending, pct=pct)
    expected = ranks.map(lambda r: 1 if r <= limit else 0)
    pd.testing.assert_frame_equal(kernel(block, threshold=threshold, pct=pct), expected)
    if threshold == 0 or threshold > 100 and pct:   # none, or every stock with a value
        assert (expected.to_numpy() == (threshold > 0) * block.notna().to_numpy()).all()


def test_regression_matches_numpy(block):
    rng = np.random.default_rng(5)
    xs = [pd.DataFrame(rng.normal(size=block.shape), index=block.index, columns=block.columns)
          for _ in range(2)]
    xs[0].iloc[10:20, 30:40] = nan
    xs[1].iloc[50, :] = inf
    for add_const in (True, False):
        expected = np.full(block.shape, nan)
        y = block.to_numpy()
        xv = [x.to_numpy() for x in xs]
        for i in range(len(y)):
            used = np.isfinite(y[i])
            for x in xv:
                used &= np.isfinite(x[i])
            cols = [x[i][used] for x in xv] + ([np.ones(used.sum())] if add_const else [])
            design = np.column_stack(cols)
            a = np.linalg.pinv(design.T @ design) @ (design.T @ y[i][used])
            expected[i][used] = y[i][used] - design @ a
        got = sw.regression(block, *xs, add_const=add_const)
        assert_close(got, pd.DataFrame(expected, index=block.index, columns=block.columns))


def test_regression_residual_properties():
    rng = np.random.default_rng(1)
    x = pd.DataFrame(rng.normal(size=(4, 50)))
    y = pd.DataFrame(2 * x.to_numpy() + rng.normal(size=(4, 50)) + 3)
    y.iloc[0, :3] = [nan, inf, -inf]
    x.iloc[1, 5] = nan
    res = sw.regression(y, x)
    for i in range(4):
        used = res.iloc[i].notna()
        r = res.iloc[i][used].to_numpy()
        assert abs(r.sum()) < 1e-10
        assert abs(r @ x.iloc[i][used].to_numpy()) < 1e-10
    assert res.iloc[0, :3].isna().all() and np.isnan(res.iloc[1, 5])
    # through the origin: a proportional Y leaves no residual
    assert np.nanmax(np.abs(sw.regression(3 * x, x, add_const=False).to_numpy())) < 1e-12
    # without the intercept the residuals of a shifted Y do not sum to zero
    assert abs(np.nansum(sw.regression(y, x, add_const=False).iloc[2])) > 1


def test_regression_degenerate_dates():
    y = pd.DataFrame([[nan, nan, nan], [4.0, nan, nan], [1.0, 2.0, 3.0], [1.0, 2.0, 6.0]])
    x = pd.DataFrame([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [5.0, 5.0, 5.0], [1.0, 1.0, 1.0]])
    res = sw.regression(y, x, x)  # collinear columns, and X constant with the intercept
    assert res.iloc[0].isna().all()
    assert abs(res.iloc[1, 0]) < 1e-12 and res.iloc[1, 1:].isna().all()
    np.testing.assert_allclose(res.iloc[2], [-1, 0, 1], atol=1e-12)
    np.testing.assert_allclose(res.iloc[3], [-2, -1, 3], atol=1e-12)
    np.testing.assert_allclose(sw.regression(y.iloc[2:]), [[-1, 0, 1], [-2, -1, 3]], atol=1e-12)
    with pytest.raises(ValueError):
        sw.regression(y, add_const=False)


def orth_reference(tables):
    """Per-date symmetric orthogonalisation with numpy's general eigen-solver."""
    z = [t.subtract(finite_only(t).mean(axis=1), axis="index")
         .divide(finite_only(t).std(axis=1), axis="index") for t in tables]
    out = pd.DataFrame(nan, index=tables[0].index, columns=tables[0].columns)
    for date in out.index:
        block = np.column_stack([t.loc[date].to_numpy() for t in z])
        complete = ~np.isnan(block).any(axis=1)
        zb = block[complete]
        n, k = zb.shape
        if n <= k or not np.isfinite(zb).all():
            continue
        m = np.cov(zb, rowvar=False) * (n - 1)
        d, u = np.linalg.eig(m)
        s = u @ np.diag(d ** -0.5) @ u.T
        out.loc[date, out.columns[complete]] = (zb @ s).sum(axis=1)
    return out


def test_symmetric_orth_matches_numpy(block):
    rng = np.random.default_rng(9)
    others = [pd.DataFrame(rng.normal(size=block.shape) + 0.3 * block.fillna(0).clip(-5, 5)
                           .to_numpy(), index=block.index, columns=block.columns)
              for _ in range(2)]
    others[0].iloc[30:40, :] = nan
    # infinities only on the first dates: a complete stock with one makes its date NaN
    base = finite_only(block)
    base.iloc[:8] = block.iloc[:8]
    tables = [base] + others
    got = sw.symmetric_orth(*tables)
    assert_close(got, orth_reference(tables))
    assert got.notna().any(axis=1).sum() > 150
    # invariant to the order of its inputs (labels come from the first table)
    again = sw.symmetric_orth(others[1], base, others[0])
    np.testing.assert_allclose(again.to_numpy(), got.to_numpy(), rtol=1e-10, atol=1e-12)


def test_symmetric_orth_closed_form_for_uncorrelated_factors():
    # Orthogonal centred columns: M is diagonal, weights 1/sqrt(sum of squares).
    a = np.array([1.0, -1.0, 1.0, -1.0])
    b = np.array([1.0, 1.0, -1.0, -1.0])
    t1, t2 = pd.DataFrame([a * 3 + 10]), pd.DataFrame([b * 0.5 - 2])
    za, zb = a / a.std(ddof=1), b / b.std(ddof=1)
    expected = za / np.sqrt((za ** 2).sum()) + zb / np.sqrt((zb ** 2).sum())
    np.testing.assert_allclose(sw.symmetric_orth(t1, t2).to_numpy()[0], expected, rtol=1e-12)


def test_symmetric_orth_incomplete_and_singular_dates():
    idx = pd.date_range("2024-01-01", periods=5)
    t1 = pd.DataFrame([[1, 2, 3, 4.0], [1, 2, 3, 4], [5, 5, 5, 5], [1, 2, 3, 4], [1, 2, 3, inf]],
                      index=idx, columns=list("abcd"))
    t2 = pd.DataFrame([[2, 1, 4, 3.0], [nan, nan, nan, 3], [1, 2, 3, 4], [1, 2, 3, 4],
                       [4, 1, 2, 3]], index=idx, columns=list("abcd"))
    out = sw.symmetric_orth(t1, t2)
    assert list(out.index) == list(idx) and list(out.columns) == list("abcd")
    assert out.iloc[0].notna().all()
    assert out.iloc[1:].isna().all().all()  # one complete stock; constant; collinear; inf
    # a stock missing from one table is left out of that date's basis
    part = sw.symmetric_orth(t1.iloc[:1], t2.iloc[:1, :3])
    assert np.isnan(part.iloc[0, 3]) and part.iloc[0, :3].notna().all()
    assert list(part.columns) == list("abcd")
    direct = sw._symmetric_orth(pd.DataFrame(
        {0: [1.0, 2, 3], 1: [3.0, 1, 2]},
        index=pd.MultiIndex.from_tuples([(idx[0], c) for c in "abc"])))
    assert list(direct.index) == list("abc")


def test_kernels_leave_inputs_unchanged(block):
    before = block.copy()
    for kernel in (sw.rank, sw.scale, sw.demean, sw.zscore, sw.quantile, sw.top, sw.bottom):
        kernel(block)
    sw.regression(block, block * 2)
    sw.symmetric_orth(block, block ** 2)
    pd.testing.assert_frame_equal(block, before)


def test_rank_keyword_passthrough(block):
    with pytest.raises(TypeError):
        sw.rank(block, axis=0)
    with pytest.raises(TypeError):
        sw.rank(block, pct=False)
    got = sw.rank(block, na_option="top")
    pd.testing.assert_frame_equal(got, block.rank(axis=1, pct=True, na_option="top"))


def test_unusual_parameters_follow_pandas(block):
    small = block.iloc[:3, :4]
    with pytest.raises(TypeError):
        sw.quantile(small, bins=2.0)
    with pytest.raises(TypeError):
        sw.top(small, threshold="x")
    assert sw.quantile(small, bins=0).isna().all().all()


def test_node_execute_runs_the_kernel(block):
    node = sw.RANK(Factor("close"), method="dense", ascending=False)
    pd.testing.assert_frame_equal(node.execute(block),
                                  block.rank(axis=1, pct=True, method="dense", ascending=False))
    reg = sw.CS_REGRESSION_RESIDUAL(Factor("close"), Factor("open"), add_const=False)
    pd.testing.assert_frame_equal(reg.execute(block, block * 2 + 1),
                                  sw.regression(block, block * 2 + 1, add_const=False))
