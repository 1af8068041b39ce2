import numpy as np
import pytest

from tessivo.interface import AbstractFactor, ShiftedFactor
from tessivo.leaf import Factor
from tessivo.utils import FixShift, rolling_window


@pytest.mark.parametrize(
    "x,window,rows",
    [
        ([1.0, 2.0, 3.0, 4.0], 3, [[1, 2, 3], [2, 3, 4]]),
        ([1.0, 2.0, 3.0, 4.0], 1, [[1], [2], [3], [4]]),
        ([1.0, 2.0, 3.0, 4.0], 4, [[1, 2, 3, 4]]),
        ([5.0], 1, [[5]]),
    ],
)
def test_rolling_window_rows(x, window, rows):
    out = rolling_window(np.array(x), window)
    assert out.shape == (len(x) - window + 1, window)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, np.array(rows, dtype=float))


def test_rolling_window_keeps_bool_dtype_and_numpy_int_window():
    out = rolling_window(np.array([True, False, True]), np.int64(2))
    assert out.dtype == np.bool_
    np.testing.assert_array_equal(out, [[True, False], [False, True]])


def test_rolling_window_is_a_read_only_view_of_strided_input():
    base = np.arange(12.0)
    x = base[::2]  # 0, 2, ..., 10
    out = rolling_window(x, 3)
    np.testing.assert_array_equal(out, np.lib.stride_tricks.sliding_window_view(x, 3))
    assert np.shares_memory(out, base)
    assert not out.flags.writeable
    with pytest.raises(ValueError):
        out[0, 0] = 1.0
    # Read-only input (pandas copy-on-write values) is accepted.
    ro = np.arange(5.0)
    ro.flags.writeable = False
    np.testing.assert_array_equal(rolling_window(ro, 5), [ro])


@pytest.mark.parametrize("window", [0, -1, 5, 10**30])
def test_rolling_window_refuses_window_outside_series(window):
    with pytest.raises(ValueError, match="window should be between 1 and the series length 4"):
        rolling_window(np.arange(4.0), window)


def test_rolling_window_refuses_empty_series_non_integer_window_and_2d():
    with pytest.raises(ValueError):
        rolling_window(np.array([], dtype=float), 1)
    with pytest.raises(TypeError):
        rolling_window(np.arange(4.0), 2.0)
    with pytest.raises(ValueError, match="one-dimensional"):
        rolling_window(np.ones((3, 3)), 2)


def test_fixshift_adds_lookback_and_keeps_expr_and_dependencies():
    close = Factor("close")
    inner = ShiftedFactor(close, 4)
    node = FixShift(inner, 1)
    assert isinstance(node, AbstractFactor)
    assert node.shift == 5
    assert node.dependencies == [close]
    assert node.expr == inner.expr
    assert repr(node) == repr(inner)
    with pytest.raises(AssertionError):
        FixShift(3.0, 1)
