import pytest

import ostrel

from ostrel_cases import OPTIONS


@pytest.fixture(scope="session")
def small():
    return ostrel.generate_market(**OPTIONS)


@pytest.fixture(autouse=True)
def installed(small):
    ostrel.init(market=small)
    return small
