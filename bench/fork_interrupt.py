"""Forked children and Ctrl-C: which children answer, and how soon KeyboardInterrupt arrives.

    PYTHONPATH=src:ostrel/src python bench/fork_interrupt.py [--timeout 20] [--threads N] [--part P]

Prints a table of cases (a native tree, a named non-price field, a user leaf, an
industry-neutralised alpha, a one-call analysis, a change of the thread budget) by
scenario (forked before the parent used anything, after it used every case, while four
of its threads compute: 20 forks) for os.fork and multiprocessing's "fork" start method;
a child that gives no answer within the timeout is killed and counted as a hang. Then
children forked at 13 delays from 0 to 3 s into a fresh parent's first notebook analysis,
while its modules load (`--part first`; each fork in a parent of its own). Then
the seconds from SIGINT to KeyboardInterrupt during a sum of 600 TS_RANK nodes over
3000 stocks and during a one-call analysis of 3000 stocks, beside the uninterrupted
run's seconds measured in the same process.
"""
import argparse
import collections
import json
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


def first_analysis(timeout):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "first_analysis_fork.py")
    verdicts = collections.Counter()
    for k in range(13):
        delay = 3.0 * k / 12
        proc = subprocess.run([sys.executable, script, str(delay), "os.fork", str(timeout)], capture_output=True,
                              text=True)
        out = json.loads(proc.stdout.strip().splitlines()[-1]) if proc.returncode == 0 else {
            "verdict": "parent failed: " + proc.stderr.strip().splitlines()[-1], "during": None}
        verdicts[out["verdict"]] += 1
        print(f"fork {delay:.2f} s into the first analysis (still running: {out['during']}): {out['verdict']}",
              flush=True)
    print("first notebook analysis, 13 forks: " + ", ".join(f"{n} {v}" for v, n in sorted(verdicts.items())))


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
    parser.add_argument("--part", choices=["all", "forks", "first", "latency"], default="all")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")
    if args.part in ("all", "forks"):
        print(os.getloadavg(), "load average")
        fork_table(args.timeout)
    if args.part in ("all", "first"):
        first_analysis(args.timeout)
    if args.part == "latency":
        latency(args.threads)
    elif args.part == "all":
        # in a fresh interpreter: the table's parent has used everything by now
        subprocess.run([sys.executable, __file__, "--part", "latency", "--threads", str(args.threads)], check=True)


if __name__ == "__main__":
    main()
