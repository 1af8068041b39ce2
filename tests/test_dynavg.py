import numpy as np
import pytest

from tessivo._dynavg import dynavg, dynavg_array

nan = float("nan")


def reference(s, alphas):
    out = [s[0]]
    for i in range(1, len(s)):
        out.append(s[i] * alphas[i] + out[-1] * (1.0 - alphas[i]))
    return np.array(out)


@pytest.mark.parametrize(
    "s,alpha,expected",
    [
        ([1.0, 2.0, 3.0], 0.5, [1.0, 1.5, 2.25]),
        ([1.0, 2.0, 3.0], 1.0, [1.0, 2.0, 3.0]),
        ([1.0, 2.0, 3.0], 0.0, [1.0, 1.0, 1.0]),
        ([1.0, 2.0, 3.0], 1, [1.0, 2.0, 3.0]),
        ([7.0], nan, [7.0]),
        ([1.0, nan, 3.0], 0.3, [1.0, nan, nan]),
        ([nan, 2.0], 0.3, [nan, nan]),
        ([1.0, np.inf, 3.0], 0.0, [1.0, nan, nan]),
        ([1.0, 2.0, 3.0], 1.5, [1.0, 2.5, 3.25]),
    ],
)
def test_dynavg_table(s, alpha, expected):
    x = np.array(s)
    out = dynavg(x, alpha)
    assert out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, expected)
    assert not np.shares_memory(out, x)


def test_dynavg_matches_recurrence_on_random_data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=500)
    np.testing.assert_array_equal(dynavg(x, 0.2), reference(x, [0.2] * 500))
    a = rng.random(500)
    np.testing.assert_array_equal(dynavg_array(x, a), reference(x, a))


def test_dynavg_array_cases():
    s = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(dynavg_array(s, np.array([nan, 0.5, 0.5])), dynavg(s, 0.5))
    np.testing.assert_array_equal(dynavg_array(s, np.array([0.5, nan, 0.5])), [1.0, nan, nan])
    with pytest.raises(AssertionError):
        dynavg_array(s, np.array([0.5, 0.5]))
    e = np.array([], dtype=float)
    assert dynavg(e, 0.5).shape == (0,) and dynavg_array(e, e).dtype == np.float64


def test_read_only_and_strided_buffers_are_accepted():
    base = np.arange(10.0)
    view = base[::2]
    np.testing.assert_array_equal(dynavg(view, 0.5), reference(view, [0.5] * 5))
    np.testing.assert_array_equal(base, np.arange(10.0))
    np.testing.assert_array_equal(dynavg(base[::-1], 1.0), base[::-1])
    ro = np.arange(4.0)
    ro.flags.writeable = False
    np.testing.assert_array_equal(dynavg(ro, 1.0), ro)
    np.testing.assert_array_equal(dynavg_array(ro, ro), reference(ro, ro))


@pytest.mark.parametrize(
    "bad,error",
    [
        (np.array([1.0, 2.0], dtype=np.float32), ValueError),
        (np.array([1, 2]), ValueError),
        (np.array([True, False]), ValueError),
        (np.ones((2, 2)), ValueError),
        (np.array([1.0, 2.0], dtype=">f8"), ValueError),
        ([1.0, 2.0], TypeError),
        (None, TypeError),
    ],
)
def test_refusals(bad, error):
    with pytest.raises(error):
        dynavg(bad, 0.5)
    with pytest.raises(error):
        dynavg_array(bad, np.ones(2))
    with pytest.raises(error):
        dynavg_array(np.ones(2), bad)


def test_alpha_conversion_and_signature_errors():
    with pytest.raises(TypeError):
        dynavg(np.ones(2), None)
    with pytest.raises(TypeError):
        dynavg(np.ones(2), "0.5")
    with pytest.raises(TypeError):
        dynavg(np.ones(2))
    np.testing.assert_array_equal(dynavg(s=np.array([1.0, 3.0]), alpha=np.float64(0.5)), [1.0, 2.0])
