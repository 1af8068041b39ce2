import numpy as np
import pytest

from tessivo.analysis.resfit import calc_residuals


def residuals_ref(endog, exog):
    """Date by date with numpy: usable cells, all-zero regressors dropped, pinv of X'X."""
    n, m = endog.shape
    out = np.full((n, m), np.nan)
    usable = ~(np.isnan(endog) | np.isnan(exog).any(axis=2))
    for t in range(n):
        y = endog[t, usable[t]]
        x = exog[t][usable[t]]
        x = x[:, ~np.all(x == 0, axis=0)]
        with np.errstate(invalid="ignore"):
            beta = np.linalg.pinv(x.T @ x) @ x.T @ y
            out[t, usable[t]] = y - x @ beta
    return out


def panel(seed, n=40, m=250, n_style=4, n_ind=5, hole=0.08):
    """Style exposures, industry dummies (one industry empty on some dates), NaN holes."""
    rng = np.random.default_rng(seed)
    endog = rng.normal(size=(n, m)) + 0.3
    style = rng.normal(size=(n, m, n_style))
    codes = np.tile(rng.integers(-1, n_ind, m), (n, 1))  # -1: unclassified
    codes[::3][codes[::3] == n_ind - 1] = 0  # the last industry is empty on every third date
    dummies = (codes[:, :, None] == np.arange(n_ind)).astype(float)
    exog = np.concatenate([style, dummies], axis=2)
    endog[rng.random((n, m)) < hole] = np.nan
    exog[..., :n_style][rng.random((n, m, n_style)) < hole / 4] = np.nan
    return endog, exog


def assert_residuals(got, expected):
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("seed, n, m, n_style, n_ind", [(0, 40, 250, 4, 5), (1, 7, 60, 1, 0), (2, 300, 120, 10, 8),
                                                        (3, 5, 30, 0, 3)])
def test_against_numpy(seed, n, m, n_style, n_ind):
    endog, exog = panel(seed, n, m, n_style, n_ind)
    copies = endog.copy(), exog.copy()
    got = calc_residuals(endog, exog)
    assert_residuals(got, residuals_ref(endog, exog))
    assert got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(endog, copies[0])
    np.testing.assert_array_equal(exog, copies[1])


def test_other_byte_order_is_read_as_its_values():
    endog, exog = panel(5, n=12, m=40)
    got = calc_residuals(endog.astype(">f8"), exog.astype(">f8"))
    assert got.dtype.isnative
    assert_residuals(got, residuals_ref(endog, exog))


def test_strided_inputs_are_read_in_place():
    endog, exog = panel(4, n=30, m=80)
    endog_f = np.asfortranarray(endog)
    exog_t = np.ascontiguousarray(exog.transpose(2, 0, 1)).transpose(1, 2, 0)  # regressor-major memory
    wide = np.zeros((30, 160))
    wide[:, ::2] = endog
    expected = residuals_ref(endog, exog)
    assert_residuals(calc_residuals(endog_f, exog_t), expected)
    assert_residuals(calc_residuals(wide[:, ::2], exog), expected)
    assert_residuals(calc_residuals(endog[::-1], exog[::-1]), expected[::-1])
    assert_residuals(calc_residuals(endog=endog, exog=exog), expected)


def test_cells_of_a_date():
    rng = np.random.default_rng(9)
    m = 8
    endog = rng.normal(size=(5, m))
    exog = rng.normal(size=(5, m, 2))
    endog[0] = np.nan                 # no usable stock
    exog[1, :, 1] = np.nan            # a regressor missing everywhere: nothing usable
    exog[2, :, 1] = 0.0               # an all-zero regressor is dropped that date
    exog[2, 3, 1] = np.nan            # ... and makes stock 3 unusable
    exog[3, [2, 5], 0] = np.nan
    endog[3, 6] = np.nan
    got = calc_residuals(endog, exog)
    assert np.isnan(got[0]).all() and np.isnan(got[1]).all()
    usable = np.ones(m, bool)
    usable[3] = False
    x = exog[2, usable, :1]
    y = endog[2, usable]
    np.testing.assert_allclose(got[2, usable], y - x @ np.linalg.lstsq(x, y, rcond=None)[0], rtol=1e-12)
    assert np.isnan(got[2, 3])
    assert np.isnan(got[3, [2, 5, 6]]).all() and not np.isnan(np.delete(got[3], [2, 5, 6])).any()
    assert_residuals(got, residuals_ref(endog, exog))


def test_zero_regressor_is_dropped_on_its_dates_only():
    rng = np.random.default_rng(3)
    endog = rng.normal(size=(3, 20))
    exog = np.stack([rng.normal(size=(3, 20)), np.zeros((3, 20)), rng.normal(size=(3, 20))], axis=2)
    exog[1, :, 1] = -0.0              # negative zero counts as zero
    exog[2, :, 1] = rng.normal(size=20)
    exog[0, 4, 1] = 5.0
    endog[0, 4] = np.nan              # the one non-zero value sits on an unusable cell
    got = calc_residuals(endog, exog)
    for t in range(2):
        ok = ~np.isnan(endog[t])
        x = exog[t][ok][:, [0, 2]]
        y = endog[t, ok]
        np.testing.assert_allclose(got[t, ok], y - x @ np.linalg.lstsq(x, y, rcond=None)[0], rtol=1e-11, atol=1e-13)
    x, y = exog[2], endog[2]
    np.testing.assert_allclose(got[2], y - x @ np.linalg.lstsq(x, y, rcond=None)[0], rtol=1e-11, atol=1e-13)


def test_no_regressors_leaves_the_values():
    rng = np.random.default_rng(0)
    endog = rng.normal(size=(4, 9))
    endog[1, 2] = np.nan
    endog[2, 3] = np.inf
    np.testing.assert_array_equal(calc_residuals(endog, np.empty((4, 9, 0))), endog)
    np.testing.assert_array_equal(calc_residuals(endog, np.zeros((4, 9, 3))), endog)


def test_exact_and_collinear_fits():
    rng = np.random.default_rng(5)
    # as many usable stocks as independent regressors: zero residuals
    endog = rng.normal(size=(1, 6))
    exog = rng.normal(size=(1, 6, 4))
    endog[0, [1, 4]] = np.nan
    got = calc_residuals(endog, exog)
    np.testing.assert_allclose(got[0, [0, 2, 3, 5]], 0.0, atol=1e-12)
    # duplicated column, dummies that add up to a constant column: projection on the span
    m = 200
    codes = rng.integers(0, 4, m)
    dummies = (codes[:, None] == np.arange(4)).astype(float)
    s = rng.normal(size=m)
    exog = np.column_stack([np.ones(m), dummies, s, s])[None]
    endog = (rng.normal(size=m) + 2 * s)[None]
    got = calc_residuals(endog, exog)
    span = np.column_stack([dummies, s])
    expected = endog[0] - span @ np.linalg.lstsq(span, endog[0], rcond=None)[0]
    np.testing.assert_allclose(got[0], expected, rtol=1e-9, atol=1e-12)
    assert_residuals(got, residuals_ref(endog, exog))


def test_infinite_values_are_fitted():
    rng = np.random.default_rng(2)
    endog = rng.normal(size=(3, 30))
    exog = rng.normal(size=(3, 30, 2))
    endog[0, 7] = np.inf              # a value: the date's fit meets the infinity
    exog[1, 3, 0] = -np.inf           # a regressor: the normal matrix is not finite
    got = calc_residuals(endog, exog)
    expected = residuals_ref(endog[:1], exog[:1])
    assert np.isinf(got[0]).sum() + np.isnan(got[0]).sum() == 30
    np.testing.assert_array_equal(got[0], expected[0])
    assert np.isnan(got[1]).all()
    assert_residuals(got[2:], residuals_ref(endog[2:], exog[2:]))


def test_empty_panels():
    got = calc_residuals(np.empty((0, 5)), np.empty((0, 5, 2)))
    assert got.shape == (0, 5) and got.dtype == np.float64
    # no date to fit: element types are not looked at
    got = calc_residuals(np.empty((0, 3), dtype=np.int64), np.empty((0, 3, 1), dtype=np.float32))
    assert got.shape == (0, 3) and got.dtype == np.float64
    got = calc_residuals(np.empty((2, 0)), np.empty((2, 0, 3)))
    assert got.shape == (2, 0)


@pytest.mark.parametrize(
    "endog, exog, found",
    [
        (np.ones((2, 3), dtype=np.int64), np.ones((2, 3, 1)), "int64"),
        (np.ones((2, 3), dtype=np.float32), np.ones((2, 3, 1)), "float32"),
        (np.ones((2, 3), dtype=bool), np.ones((2, 3, 1)), "bool"),
        (np.ones((2, 3)), np.ones((2, 3, 1), dtype=np.int32), "int32"),
    ],
)
def test_other_element_types_are_refused(endog, exog, found):
    with pytest.raises(ValueError, match=f"float64.*{found}"):
        calc_residuals(endog, exog)


@pytest.mark.parametrize(
    "endog, exog, error",
    [
        ([[1.0, 2.0]], np.ones((1, 2, 1)), AttributeError),             # no shape
        (np.ones(3), np.ones((3, 1, 1)), IndexError),                  # one dimension
        (np.ones((2, 3)), np.ones((2, 3)), np.exceptions.AxisError),   # exog of two dimensions
        (np.ones((2, 3)), np.ones((4, 3, 1)), ValueError),             # dates do not broadcast
        (np.ones((2, 3)), np.ones((2, 1, 1)), IndexError),             # broadcast, but stocks differ
        (np.ones((2, 3, 4)), np.ones((2, 3, 1)), ValueError),          # endog of three dimensions
        (np.ones((2, 3, 3)), np.ones((2, 3, 1)), ValueError),          # ... whose mask broadcasts
        (np.ones((2, 3), dtype=object), np.ones((2, 3, 1)), TypeError),
    ],
)
def test_shape_and_type_errors(endog, exog, error):
    with pytest.raises(error):
        calc_residuals(endog, exog)


def test_argument_errors():
    e, x = panel(0, n=2, m=5)
    with pytest.raises(TypeError):
        calc_residuals(e)
    with pytest.raises(TypeError):
        calc_residuals(e, x, x)
    with pytest.raises(TypeError):
        calc_residuals(e, exogs=x)
    with pytest.raises(TypeError):
        calc_residuals(e, x, endog=e)
