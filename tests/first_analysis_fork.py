"""A parent whose thread runs its first notebook analysis (the analysis modules load then)
forks one child DELAY seconds in, by os.fork or multiprocessing's "fork" start method; the
child runs the same analysis. Nothing of the analysis is imported before the thread starts.

    python tests/first_analysis_fork.py DELAY METHOD TIMEOUT

prints {"verdict": "answer" | "wrong answer" | "hang" | "error: ...", "during": whether the
parent's analysis was still running at the fork}; a child without an answer within TIMEOUT
seconds is killed and reported as a hang.
"""
import json
import logging
import multiprocessing
import os
import pickle
import select
import signal
import sys
import threading
import time
import warnings

import numpy as np

import ostrel
import tessivo
from tessivo import notebook

logging.disable(logging.CRITICAL)
warnings.simplefilter("ignore")
DELAY, METHOD, TIMEOUT = float(sys.argv[1]), sys.argv[2], float(sys.argv[3])
assert not {"tessivo.analysis", "tessivo.engine_v2", "scipy.stats", "multiprocessing.dummy"} & set(sys.modules)
ostrel.init(n_stocks=40, seed=3, start_date="2020-06-01", today="2022-06-30")
# a named field too: the first evaluation makes the fetch pool
FACTOR = tessivo.MA(tessivo.Factor("close"), 5) / tessivo.Factor("close") * tessivo.RANK(tessivo.Factor("pe_ratio"))


def analysis():
    record = notebook.factor_analysis(FACTOR, 5, start_date="2021-09-01", end_date="2021-12-31",
                                      neutralization="industry")
    return [np.asarray(getattr(record, f), dtype=float).tolist() for f in (
        "ic", "ic_decay", "quantile_factor_returns", "quantile_turnover", "total_return", "max_drawdown")]


def answer(fd):
    try:
        message = ("answer", analysis())
    except BaseException as e:  # noqa: BLE001  the parent reports it
        message = ("error", repr(e))
    data = pickle.dumps(message)
    while data:
        data = data[os.write(fd, data):]


done = {}
worker = threading.Thread(target=lambda: done.setdefault("parent", analysis()))
worker.start()
time.sleep(DELAY)
during = worker.is_alive()
r, w = os.pipe()
if METHOD == "os.fork":
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            answer(w)
        finally:
            os._exit(0)
    kill = lambda: os.kill(pid, signal.SIGKILL)
    reap = lambda: os.waitpid(pid, 0)
else:
    child = multiprocessing.get_context("fork").Process(target=answer, args=(w,))
    child.start()
    kill, reap = child.kill, child.join
os.close(w)
chunks, deadline = [], time.monotonic() + TIMEOUT
while True:
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([r], [], [], left)[0]:
        message = ("hang",)
        kill()
        break
    chunk = os.read(r, 1 << 20)
    if not chunk:
        message = pickle.loads(b"".join(chunks)) if chunks else ("error", "the child died")
        break
    chunks.append(chunk)
reap()
worker.join()
if message[0] == "answer":
    same = all(np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)
               for a, b in zip(message[1], done["parent"]))
    message = ("answer" if same else "wrong answer",)
print(json.dumps(dict(verdict=message[0] if message[0] != "error" else "error: " + message[1], during=during)))
