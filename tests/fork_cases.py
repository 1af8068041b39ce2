"""Work done in forked children and under Ctrl-C, for tests and benchmarks that run
it in a fresh interpreter of their own.

`forked(name, method)` runs one case in a child made by os.fork or by
multiprocessing's "fork" start method and reports "answer" with the child's
value, "hang" when no answer came within the timeout (the child is killed), or
"error" with the child's exception.
"""
import functools
import multiprocessing
import os
import pickle
import select
import signal
import threading
import time

import numpy as np
import pandas as pd

import ostrel
import tessivo
from tessivo.analysis import evalrun
from tessivo.analysis.evalfeed import Evalfeed
from tessivo.engine_v2 import execute_factor
from tessivo.formlex import ALPHA_
from tessivo.interface import UserDefinedLeafFactor

START, END = "2021-09-01", "2021-12-31"
LONG_START, LONG_END = "2020-07-01", "2022-06-01"
BENCH = "000300.XSHG"
CODES = []


def init(n_stocks=60, seed=3):
    ostrel.init(n_stocks=n_stocks, seed=seed, start_date="2020-06-01", today="2022-06-30")
    CODES[:] = sorted(ostrel.all_instruments("CS").order_book_id)


def _evaluate(factor):
    return execute_factor(factor, CODES, START, END).to_numpy()


def native_tree():
    close = tessivo.Factor("close")
    return _evaluate(tessivo.TS_RANK(close, 10) + tessivo.MA(tessivo.Factor("volume"), 5) / close)


def non_price_field():
    pe = tessivo.Factor("pe_ratio")
    return _evaluate(pe), _evaluate(tessivo.RANK(pe) * tessivo.Factor("close"))  # alone, and in a tree


def _user_values(codes, start, end):
    dates = pd.to_datetime(ostrel.get_trading_dates(start, end))
    values = np.sin(np.arange(len(dates) * len(codes), dtype=float)).reshape(len(dates), len(codes))
    return pd.DataFrame(values, index=dates, columns=codes)


def user_leaf():
    return _evaluate(UserDefinedLeafFactor("wave", _user_values) * tessivo.Factor("close"))


def neutralised_alpha():
    return _evaluate(ALPHA_(58))


def one_call_analysis():
    dates = pd.to_datetime(ostrel.get_trading_dates(START, END))
    table = pd.DataFrame(np.random.default_rng(4).normal(size=(len(dates), len(CODES))), index=dates,
                         columns=CODES)
    return record_values(evalrun.factor_analysis(table, Evalfeed(), 5, benchmark=BENCH, start_date=START))


def record_values(record):
    """The numbers of a one-call analysis record."""
    return tuple(np.asarray(getattr(record, f), dtype=float) for f in (
        "ic", "ic_decay", "quantile_factor_returns", "quantile_turnover", "total_return", "max_drawdown"))


def set_num_threads():
    before = tessivo.get_num_threads()
    tessivo.set_num_threads(1)
    one = native_tree()
    tessivo.set_num_threads(max(before, 2))
    return one, native_tree()


CASES = {f.__name__: f for f in (native_tree, non_price_field, user_leaf, neutralised_alpha, one_call_analysis,
                                 set_num_threads)}


def expected(name):
    """What the case gives in this process; the thread budget case answers the native tree twice."""
    value = CASES["native_tree" if name == "set_num_threads" else name]()
    return (value, value) if name == "set_num_threads" else value


def same(a, b):
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(map(same, a, b))
    return isinstance(b, np.ndarray) and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


def _answer(name, fd):
    try:
        message = ("answer", CASES[name]())
    except BaseException as e:  # noqa: BLE001  the parent reports it
        message = ("error", repr(e))
    data = pickle.dumps(message)
    while data:
        data = data[os.write(fd, data):]


def _read(fd, timeout):
    chunks, deadline = [], time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return pickle.loads(b"".join(chunks)) if chunks else ("error", "the child died")
        chunks.append(chunk)


def forked(name, method, timeout=60):
    r, w = os.pipe()
    if method == "os.fork":
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                _answer(name, w)
            finally:
                os._exit(0)
        os.close(w)
        message = _read(r, timeout)
        if message is None:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    else:
        child = multiprocessing.get_context("fork").Process(target=_answer, args=(name, w))
        child.start()
        os.close(w)
        message = _read(r, timeout)
        if message is None:
            child.kill()
        child.join()
    os.close(r)
    return message or ("hang",)


def verdict(message, want):
    if message[0] == "answer":
        return "answer" if same(message[1], want) else "wrong answer"
    return message[0] if message[0] == "hang" else "error: " + message[1]


def before_use(methods, timeout=60):
    """Each case in a child forked by each method before this process ran anything."""
    answers = {(method, name): forked(name, method, timeout) for method in methods for name in CASES}
    want = {name: expected(name) for name in CASES}
    return {method: {name: verdict(answers[method, name], want[name]) for name in CASES} for method in methods}


def after_use(method, timeout=60):
    """Each case in a child forked after this process ran every case."""
    want = {name: expected(name) for name in CASES}
    return {name: verdict(forked(name, method, timeout), want[name]) for name in CASES}


def while_busy(method, forks=20, threads=4, timeout=60):
    """`forks` children, cycling through the cases, forked while `threads` threads of
    this process evaluate them."""
    names = list(CASES)
    want = {name: expected(name) for name in names}
    busy = [n for n in names if n != "set_num_threads"]  # the budget is the process's: not changed meanwhile
    stop = threading.Event()
    wrong = []

    def compute(k):
        while not stop.is_set():
            name = busy[k % len(busy)]
            if not same(CASES[name](), want[name]):
                wrong.append(name)
            k += 1

    workers = [threading.Thread(target=compute, args=(k,)) for k in range(threads)]
    for t in workers:
        t.start()
    try:
        out = []
        for i in range(forks):
            time.sleep(0.05)
            name = names[i % len(names)]
            out.append((name, verdict(forked(name, method, timeout), want[name])))
    finally:
        stop.set()
        for t in workers:
            t.join()
    return out, wrong


def balanced_sum(terms):
    while len(terms) > 1:
        terms = [terms[i] + terms[i + 1] if i + 1 < len(terms) else terms[i] for i in range(0, len(terms), 2)]
    return terms[0]


def long_tree(nodes=600):
    """A sum of many rolling ranks: every stock's walk is long."""
    close = tessivo.Factor("close")
    return balanced_sum([tessivo.TS_RANK(close, 5 + i % 40) for i in range(nodes)])


def long_evaluation(n_codes, nodes=600):
    return functools.partial(execute_factor, long_tree(nodes), CODES[:n_codes], LONG_START, LONG_END)


def interrupted(call, after=1.0):
    """Runs call() and sends this process SIGINT `after` seconds in. Returns whether
    KeyboardInterrupt reached the caller and the seconds from the signal to that."""
    sent = []

    def ring():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(after, ring)
    timer.start()
    try:
        call()
        return dict(interrupted=False, latency=None)
    except KeyboardInterrupt:
        return dict(interrupted=True, latency=time.monotonic() - sent[0])
    finally:
        timer.cancel()


def long_analysis(n_codes):
    dates = pd.to_datetime(ostrel.get_trading_dates(LONG_START, LONG_END))
    codes = CODES[:n_codes]
    table = pd.DataFrame(np.random.default_rng(9).normal(size=(len(dates), len(codes))), index=dates, columns=codes)
    return functools.partial(evalrun.factor_analysis, table, Evalfeed(), 1, benchmark=BENCH,
                             start_date=LONG_START)
