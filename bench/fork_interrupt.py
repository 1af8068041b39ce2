"""Forked children and Ctrl-C: which children answer, and how soon KeyboardInterrupt arrives.

    PYTHONPATH=src:ostrel/src python bench/fork_interrupt.py [--timeout 20] [--threads N]

Prints a table of cases (a native tree, a named non-price field, a user leaf, an
industry-neutralised alpha, a one-call analysis, a change of the thread budget) by
scenario (forked before the parent used anything, after it used every case, while four
of its threads compute: 20 forks) for os.fork and multiprocessing's "fork" start method;
a child that gives no answer within the timeout is killed and counted as a hang. Then
the seconds from SIGINT to KeyboardInterrupt during a sum of 600 TS_RANK nodes over
3000 stocks and during a one-call analysis of 3000 stocks, beside the uninterrupted
run's seconds measured in the same process.
"""
import argparse
import collections
import logging
import os
import subprocess
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def fork_table(timeout):
    import fork_cases as fc

    fc.init()
    rows = collections.defaultdict(dict)
    methods = ("os.fork", "multiprocessing")
    for method, verdicts in fc.before_use(methods, timeout).items():
        for name, verdict in verdicts.items():
            rows[name][f"before use, {method}"] = verdict
    for method in methods:
        for name, verdict in fc.after_use(method, timeout).items():
            rows[name][f"after use, {method}"] = verdict
        out, _ = fc.while_busy(method, forks=20, threads=4, timeout=timeout)
        counts = collections.defaultdict(collections.Counter)
        for name, verdict in out:
            counts[name][verdict] += 1
        for name, c in counts.items():
            rows[name][f"busy, {method}"] = ", ".join(f"{n} {v}" for v, n in sorted(c.items()))
    columns = list(next(iter(rows.values())))
    print("case | " + " | ".join(columns))
    for name, row in rows.items():
        print(name + " | " + " | ".join(row.get(c, "") for c in columns))


def latency(threads):
    import tessivo
    import fork_cases as fc

    fc.init(3000)
    if threads:
        tessivo.set_num_threads(threads)
    print(f"thread budget {tessivo.get_num_threads()}")
    for label, call in (("600 TS_RANK nodes, 3000 stocks", fc.long_evaluation(3000)),
                        ("one-call analysis, 3000 stocks", fc.long_analysis(3000))):
        start = time.perf_counter()
        call()
        whole = time.perf_counter() - start
        stopped = fc.interrupted(call, after=min(1.0, whole / 4))
        print(f"{label}: uninterrupted {whole:.2f} s; SIGINT to KeyboardInterrupt "
              f"{stopped['latency']:.3f} s" if stopped["interrupted"] else f"{label}: not interrupted")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds a child may take to answer")
    parser.add_argument("--threads", type=int, default=0, help="thread budget for the Ctrl-C runs")
    parser.add_argument("--part", choices=["all", "forks", "latency"], default="all")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")
    if args.part != "latency":
        print(os.getloadavg(), "load average")
        fork_table(args.timeout)
    if args.part == "latency":
        latency(args.threads)
    elif args.part == "all":
        # in a fresh interpreter: the table's parent has used everything by now
        subprocess.run([sys.executable, __file__, "--part", "latency", "--threads", str(args.threads)], check=True)


if __name__ == "__main__":
    main()
