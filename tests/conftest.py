import pytest

import ostrel


@pytest.fixture
def market():
    """A small synthetic market: 12 stocks, 2021 to mid-2022 ('today' is 2022-06-30)."""
    return ostrel.init(n_stocks=12, seed=7, start_date="2021-01-01", today="2022-06-30")


@pytest.fixture
def opened_pages(monkeypatch):
    """The pages bokeh's show() would open in a browser, recorded instead of opened."""
    import bokeh.io.showing

    opened = []

    class Controller:
        def open(self, url, new=0, autoraise=True):
            opened.append(url)

    monkeypatch.setattr(bokeh.io.showing, "get_browser_controller", lambda browser=None: Controller())
    return opened
