"""The alphas evaluated through the engine: native plans against the Python walk, and a set
of alphas against an independent numpy/pandas computation of the published formula."""
import contextlib
import io
import warnings

import numpy as np
import pandas as pd
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import ostrel
import tessivo.engine_v2.runcore as runcore
from tessivo.engine_v2.runcore import execute_factor

with contextlib.redirect_stdout(io.StringIO()):
    import tessivo.formlex as formlex

START, END = "2022-03-01", "2022-06-30"


@pytest.fixture
def alpha_market():
    """40 stocks from mid-2020, so that even the 250-day windows have values in 2022."""
    ostrel.init(n_stocks=40, seed=1, start_date="2020-06-01", today="2022-06-30")
    return list(ostrel.all_instruments("CS")["order_book_id"])


def evaluate(factor, codes, native=True):
    runcore._NATIVE_PLANS = native
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"), \
                contextlib.redirect_stdout(io.StringIO()):
            warnings.simplefilter("ignore", RuntimeWarning)
            return execute_factor(factor, codes, START, END)
    finally:
        runcore._NATIVE_PLANS = True


def transcendental(factor):
    text = repr(factor)
    return any(f + "(" in text for f in ("power", "log", "exp"))


@pytest.mark.parametrize("k", range(1, 102))
def test_native_plan_equals_python_walk(alpha_market, k):
    alpha = formlex.ALPHA_(k)
    native = evaluate(alpha, alpha_market, native=True)
    python = evaluate(alpha, alpha_market, native=False)
    assert native.index.equals(python.index) and list(native.columns) == alpha_market
    assert native.notna().to_numpy().any()
    if transcendental(alpha):
        # pow and log of the native kernels may differ from numpy's in the last place; the
        # alphas subtract nearly equal terms, so compare against the table's magnitude.
        a, b = native.to_numpy(float), python.to_numpy(float)
        scale = np.nanmax(np.abs(np.where(np.isfinite(b), b, np.nan)))
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12 * scale)
    else:
        pd.testing.assert_frame_equal(native, python, check_exact=True)


# --- independent computation of the published formulas --------------------------------

class Series:
    """Per stock, the values over its traded days (volume > 0), oldest first, without the
    leading days the expression consumes: arrays are right-aligned on the last traded days."""

    def __init__(self, data, values):
        self.data, self.values = data, values

    def map(self, f, *others):
        out = {}
        for code, x in self.values.items():
            parts = [x] + [o.values[code] if isinstance(o, Series) else o for o in others]
            n = min(len(p) for p in parts if isinstance(p, np.ndarray))
            parts = [p[len(p) - n:] if isinstance(p, np.ndarray) else p for p in parts]
            with np.errstate(all="ignore"):
                out[code] = np.asarray(f(*parts))
        return Series(self.data, out)

    def __add__(self, o): return self.map(np.add, o)
    def __sub__(self, o): return self.map(np.subtract, o)
    def __rsub__(self, o): return self.map(lambda x, y: np.subtract(y, x), o)
    def __mul__(self, o): return self.map(np.multiply, o)
    __rmul__ = __mul__
    def __truediv__(self, o): return self.map(np.true_divide, o)
    def __lt__(self, o): return self.map(np.less, o)
    def __gt__(self, o): return self.map(np.greater, o)
    def __or__(self, o): return self.map(np.logical_or, o)
    def __pow__(self, o): return self.map(np.power, o)


def rolling(x, w, f):
    def apply(a):
        if len(a) < w:
            return np.empty(0)
        with np.errstate(all="ignore"):
            return f(sliding_window_view(a.astype(float), w))
    return x.map(apply)


def delay(x, n):
    return x.map(lambda a: a[:max(len(a) - n, 0)])


def delta(x, n):
    return x - delay(x, n)


def deviations(m):
    """Deviations from the row means; exactly 0 in a constant window (a rounded mean would
    leave a spurious spread)."""
    d = m - m.mean(axis=1, keepdims=True)
    return np.where((m.max(axis=1) == m.min(axis=1))[:, None], 0.0, d)


def ts_sum(x, w): return rolling(x, w, lambda m: m.sum(axis=1))
def ts_mean(x, w): return rolling(x, w, lambda m: m.mean(axis=1))
def ts_std(x, w): return rolling(x, w, lambda m: np.sqrt((deviations(m) ** 2).mean(axis=1)))  # population
def ts_argmax(x, w): return rolling(x, w, lambda m: np.argmax(m, axis=1).astype(float))


def ts_rank(x, w):
    """Rank of the newest value among its window, 0 for the smallest, NaN above every number.
    Ties are ordered as a stable sort orders them (the newest last); this market only ties
    NaNs (windows of an industry group with a single traded stock)."""
    def rank_newest(m):
        older, newest = m[:, :-1], m[:, -1:]
        nan_newest = np.isnan(newest[:, 0])
        below = (older < newest) | (older == newest)
        return np.where(nan_newest, w - 1, below.sum(axis=1)) / w
    return rolling(x, w, rank_newest)


def decay_linear(x, w):
    weights = np.arange(1, w + 1) / (w * (w + 1) / 2)
    return rolling(x, w, lambda m: m @ weights)


def correlation(a, b, w):
    def corr(x, y):
        if len(x) < w:
            return np.empty(0)
        x, y = sliding_window_view(x.astype(float), w), sliding_window_view(y.astype(float), w)
        dx, dy = deviations(x), deviations(y)
        return (dx * dy).mean(axis=1) / (np.sqrt((dx * dx).mean(axis=1)) * np.sqrt((dy * dy).mean(axis=1)))
    return a.map(corr, b)


def IF(c, a, b):
    return c.map(lambda c_, a_, b_: np.where(c_, a_, b_), a, b)


def EQUAL(a, b):
    return a.map(np.equal, b)


def signedpower(x, e):
    return x.map(lambda a: np.sign(a) * np.abs(a) ** e)


def cross_section(x, f):
    """Lays every stock's values onto its last traded days of a dates x stocks table, applies
    the per-date operation and reads the values back for the same days."""
    d = x.data
    table = pd.DataFrame(np.nan, index=d.dates, columns=d.codes)
    for code, v in x.values.items():
        days = np.flatnonzero(d.valid[code])
        table.iloc[days[len(days) - len(v):], table.columns.get_loc(code)] = v.astype(float)
    out = f(table)
    return Series(d, {code: out[code].to_numpy()[d.valid[code]][len(d.valid[code].nonzero()[0]) - len(v):]
                      for code, v in x.values.items()})


def rank(x):
    return cross_section(x, lambda t: t.rank(axis=1, pct=True))


def scale(x):
    return cross_section(x, lambda t: t.div(t.replace([np.inf, -np.inf], np.nan).abs().sum(axis=1), axis=0))


def industry_neutralize(x):
    def demean(t):
        industry = ostrel.get_instrument_industry(list(t.columns), source="citics_2019", date=t.index[-1])
        # stocks the client does not classify form one group of their own
        names = industry["first_industry_name"].reindex(t.columns).fillna("\0unclassified")
        t = t.replace([np.inf, -np.inf], np.nan)
        out = t.copy()
        for name in names.unique():
            cols = names.index[names == name]
            out[cols] = t[cols].sub(t[cols].mean(axis=1), axis=0)
        return out
    return cross_section(x, demean)


class Market:
    """Post-adjusted bars (volume divided by the adjustment) from the engine's first leaf day,
    `shift` plus 126 warm-up trading days before the start, split per stock on traded days."""

    def __init__(self, codes, shift):
        first = ostrel.trading_date_offset(START, -(shift + 126)) if shift > 0 else START
        self.dates = pd.DatetimeIndex(ostrel.get_trading_dates(first, END))
        self.codes = codes
        bars = ostrel.get_price(codes, first, END, adjust_type="post_volume",
                                fields=["open", "close", "high", "low", "volume", "total_turnover"],
                                expect_df=True)
        wide = {f: bars[f].unstack(0).reindex(index=self.dates, columns=codes)
                for f in bars.columns}
        self.valid = {c: (wide["volume"][c] > 0).to_numpy() for c in codes}
        for f, t in wide.items():
            setattr(self, f.upper(), Series(self, {c: t[c].to_numpy()[self.valid[c]] for c in codes}))
        self.VWAP = self.TOTAL_TURNOVER / self.VOLUME
        close = self.CLOSE
        self.RETURNS = (close - delay(close, 1)) / delay(close, 1)

    def ADV(self, n):
        return ts_mean(self.VOLUME, n)

    def table(self, x):
        out = pd.DataFrame(np.nan, index=self.dates, columns=self.codes)
        for code, v in x.values.items():
            days = np.flatnonzero(self.valid[code])
            out.iloc[days[len(days) - len(v):], out.columns.get_loc(code)] = v.astype(float)
        return out.loc[START:END]


def ref_alpha001(m):
    R, C = m.RETURNS, m.CLOSE
    return rank(ts_argmax(signedpower(IF(R < 0, ts_std(R, 20), C), 2.0), 5)) - 0.5


def ref_alpha003(m):
    return -1 * correlation(rank(m.OPEN), rank(m.VOLUME), 10)


def ref_alpha021(m):
    C, V = m.CLOSE, m.VOLUME
    mean8, mean2, std8 = ts_sum(C, 8) / 8, ts_sum(C, 2) / 2, ts_std(C, 8)
    ratio = V / m.ADV(20)
    return IF((mean8 + std8) < mean2, -1, IF(mean2 < (mean8 - std8), 1,
              IF((ratio > 1) | EQUAL(ratio, 1), 1, -1)))


def ref_alpha028(m):
    return scale((correlation(m.ADV(20), m.LOW, 5) + ((m.HIGH + m.LOW) / 2)) - m.CLOSE)


def ref_alpha046(m):
    C = m.CLOSE
    term = ((delay(C, 20) - delay(C, 10)) / 10) - ((delay(C, 10) - C) / 10)
    return IF(term > 0.25, -1, IF(term < 0, 1, -1 * (C - delay(C, 1))))


def ref_alpha057(m):
    return 0 - (1 * ((m.CLOSE - m.VWAP) / decay_linear(rank(ts_argmax(m.CLOSE, 30)), 2)))


def ref_alpha058(m):
    return -1 * ts_rank(decay_linear(correlation(industry_neutralize(m.VWAP), m.VOLUME, 4), 8), 6)


def ref_alpha062(m):
    left = rank(correlation(m.VWAP, ts_sum(m.ADV(20), 22), 10))
    right = rank((rank(m.OPEN) + rank(m.OPEN)) < (rank((m.HIGH + m.LOW) / 2) + rank(m.HIGH)))
    return (left < right) * -1


REFERENCES = {1: ref_alpha001, 3: ref_alpha003, 21: ref_alpha021, 28: ref_alpha028, 46: ref_alpha046,
              57: ref_alpha057, 58: ref_alpha058, 62: ref_alpha062}


@pytest.mark.parametrize("k", sorted(REFERENCES))
def test_alpha_against_independent_computation(alpha_market, k):
    alpha = formlex.ALPHA_(k)
    got = evaluate(alpha, alpha_market)
    market = Market(alpha_market, alpha.shift)
    expected = market.table(REFERENCES[k](market))
    assert got.index.equals(expected.index)
    a, b = got.to_numpy(float), expected.to_numpy(float)
    assert (np.isnan(a) == np.isnan(b)).all()
    assert np.isfinite(b).mean() > 0.5
    np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("k", range(1, 102))
def test_values_do_not_depend_on_the_requested_start(alpha_market, k):
    alpha = formlex.ALPHA_(k)
    later = evaluate(alpha, alpha_market)
    runcore._NATIVE_PLANS = True
    with warnings.catch_warnings(), np.errstate(all="ignore"), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore", RuntimeWarning)
        earlier = execute_factor(alpha, alpha_market, "2022-02-08", END).loc[later.index]
    np.testing.assert_allclose(later.to_numpy(float), earlier.to_numpy(float), rtol=1e-9, atol=1e-12)
