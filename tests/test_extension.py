"""tessivo.extension re-exports the building blocks of user operators."""
import numpy as np
import pytest

import tessivo.extension as ext
import tessivo.interface as interface
import tessivo.rolling as rolling
import tessivo.slicewise as slicewise
import tessivo.utils as utils
from tessivo.leaf import Factor

NAMES = ["RollingWindowFactor", "CombinedRollingWindowFactor", "UnarySlicewiseFactor",
         "CombinedSlicewiseFactor", "UserDefinedLeafFactor", "CombinedFactor", "rolling_window"]
HOMES = [rolling, rolling, slicewise, slicewise, interface, interface, utils]


def test_names_are_the_home_modules_objects():
    assert ext.__all__ == NAMES
    assert ext.__doc__ is None
    for name, home in zip(NAMES, HOMES):
        assert getattr(ext, name) is getattr(home, name)
    ns = {}
    exec("from tessivo.extension import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(NAMES)


def test_user_window_node_and_combined_node():
    def mean5(x, window):
        return ext.rolling_window(x, window).mean(axis=1)

    node = ext.RollingWindowFactor(mean5, 5, Factor("close"))
    assert node.shift == 4 and repr(node) == "mean5(Factor('close'), 5)"
    np.testing.assert_allclose(node.expr[0](np.arange(6.0), 5), [2.0, 3.0])
    with pytest.raises(AssertionError):
        ext.CombinedFactor(np.add, 1.0, 2.0)
