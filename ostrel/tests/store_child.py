"""A process that saves or opens one store, for the tests of stores shared by processes.

    python store_child.py save PATH N_STOCKS SEEDS ROUNDS GO_FILE
        waits for GO_FILE, then saves the markets of SEEDS (comma separated) in turn,
        ROUNDS saves in all; prints the fingerprint of each market first
    python store_child.py open PATH STOP_FILE EVERY
        opens PATH again and again until STOP_FILE exists; prints the fingerprint of
        the first market opened and of every EVERY-th after it (a slow start under load
        still leaves one to check)

A fingerprint is one JSON line: [number of stocks, sum of every unadjusted close].
"""
import json
import os
import sys
import time

import numpy as np

import ostrel


def market(n_stocks, seed):
    return ostrel.generate_market(n_stocks=n_stocks, seed=seed, start_date="2023-01-01",
                                  today="2024-06-28")


def fingerprint():
    codes = ostrel.all_instruments("CS")["order_book_id"].tolist()
    close = ostrel.get_price(codes, "2023-01-01", "2024-06-28", fields="close", adjust_type="none")
    return [len(codes), float(np.nansum(close.to_numpy()))]


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def wait_for(file):
    while not os.path.exists(file):
        time.sleep(0.002)


def main(mode, path, *args):
    if mode == "save":
        n_stocks, seeds, rounds, go = int(args[0]), args[1].split(","), int(args[2]), args[3]
        markets = [market(n_stocks, int(s)) for s in seeds]
        for m in markets:
            ostrel.init(market=m)
            say(fingerprint())
        wait_for(go)
        for k in range(rounds):
            ostrel.init(market=markets[k % len(markets)])
            ostrel.save(path)
    elif mode == "open":
        stop, every = args[0], int(args[1])
        opened = 0
        while not os.path.exists(stop):
            ostrel.init(path)
            opened += 1
            if opened % every == 1 or every == 1:
                say(fingerprint())
    else:
        raise SystemExit("unknown mode {!r}".format(mode))


if __name__ == "__main__":
    main(*sys.argv[1:])
