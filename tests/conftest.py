import pytest

import ostrel


@pytest.fixture
def market():
    """A small synthetic market: 12 stocks, 2021 to mid-2022 ('today' is 2022-06-30)."""
    return ostrel.init(n_stocks=12, seed=7, start_date="2021-01-01", today="2022-06-30")


def child_pythonpath():
    """PYTHONPATH for a child interpreter that must import the very tessivo and ostrel
    this test process uses (an installed package or the in-place development build)."""
    import os
    import sys

    import tessivo

    roots = [os.path.dirname(os.path.dirname(m.__file__)) for m in (tessivo, ostrel)]
    return os.pathsep.join(roots + [p for p in sys.path if p])
