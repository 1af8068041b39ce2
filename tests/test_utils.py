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


# --- tree queries -------------------------------------------------------------------------------

from tessivo.fix import FIX, FixedFactor  # noqa: E402
from tessivo.func import DYNAVG, EMA_CN, MAX, REF, SMA_CN  # noqa: E402
from tessivo.interface import UserDefinedLeafFactor  # noqa: E402
from tessivo.slicewise import RANK, CombinedSlicewiseFactor, SlicewiseFactor  # noqa: E402
from tessivo.utils import get_fixed_order_book_ids, get_leaves, is_slicewise, use_dynavg  # noqa: E402


def _udl_func(order_book_ids, start_date, end_date):
    raise AssertionError("never called")


CLOSE, OPEN, VOL = Factor("close"), Factor("open"), Factor("volume")
UDL = UserDefinedLeafFactor("mine", _udl_func)


def test_get_leaves_walks_cross_sectional_and_pinned_nodes_once_in_order():
    pinned = FIX(OPEN - CLOSE, "000300.XSHG")
    ranked = RANK(VOL + UDL)
    tree = REF(CLOSE, 2) + pinned * ranked + CLOSE - ranked
    leaves = get_leaves(tree)
    assert isinstance(leaves, list)
    assert leaves == [CLOSE, OPEN, VOL, UDL]
    assert [type(x) for x in leaves][-1] is UserDefinedLeafFactor
    assert get_leaves(CLOSE) == [CLOSE]
    assert get_leaves(ranked) == [VOL, UDL]
    combined = CombinedSlicewiseFactor(lambda a, b: a, CLOSE, FIX(UDL, "000001.XSHE"))
    assert get_leaves(combined) == [CLOSE, UDL]


def test_get_fixed_order_book_ids():
    tree = FIX(CLOSE, "000300.XSHG") + RANK(FIX(OPEN, "000001.XSHE") + FIX(VOL, "000300.XSHG"))
    assert get_fixed_order_book_ids(tree, ["000002.XSHE"]) == ["000300.XSHG", "000001.XSHE"]
    assert get_fixed_order_book_ids(tree, ["000001.XSHE"]) == ["000300.XSHG"]
    assert get_fixed_order_book_ids(CLOSE + OPEN, ["000001.XSHE"]) == []
    # A pinned node built directly on a pinned node: both codes.
    nested = FixedFactor(FIX(CLOSE, "A"), "B")
    assert get_fixed_order_book_ids(nested, []) == ["B", "A"]


def test_is_slicewise():
    assert is_slicewise(RANK(CLOSE)) is True
    assert isinstance(RANK(CLOSE), SlicewiseFactor)
    assert is_slicewise(CLOSE) is False
    assert is_slicewise(FIX(RANK(CLOSE), "A")) is False
    assert is_slicewise(3.0) is False


@pytest.mark.parametrize(
    "tree,expected",
    [
        (CLOSE, False),
        (REF(CLOSE, 3) + MAX(CLOSE, OPEN), False),
        (DYNAVG(CLOSE, 0.5), True),
        (REF(EMA_CN(CLOSE > OPEN, 5), 2) * 2, True),
        (DYNAVG(CLOSE, OPEN / 10), True),
        (RANK(SMA_CN(CLOSE, 5, 1)), True),
        (FIX(REF(DYNAVG(CLOSE, 0.2), 1), "A") + CLOSE, True),
        (RANK(CLOSE) + FIX(OPEN, "A"), False),
    ],
)
def test_use_dynavg(tree, expected):
    assert use_dynavg(tree) is expected


def test_queries_follow_python_subclass_overrides():
    class Wrapped(type(CLOSE + OPEN)):
        @property
        def dependencies(self):
            return [VOL]

        @property
        def expr(self):
            return DYNAVG(VOL, 0.5).expr

    node = Wrapped.__new__(Wrapped)
    assert get_leaves(node) == [VOL]
    assert use_dynavg(node) is True
