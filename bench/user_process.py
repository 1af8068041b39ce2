"""A user's own numpy work in a process that has used tessivo.

The loop `y = x * 2.0 + 1.0; np.sqrt(y).sum()` on 500,000 values (4 MB temporaries),
400 times, in fresh interpreters: plain, and after `import tessivo` and one
evaluation. Each child times the loop and counts its minor page faults
(`resource.getrusage`); the two kinds of child take turns, best of N each. Done:
time ratio at most 1.05, page faults at most 10% above the plain child's.

    PYTHONPATH=src:ostrel/src python bench/user_process.py [--runs 5]
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

CHILD = """
    import json, resource, sys, time
    import numpy as np

    if sys.argv[1] == "tessivo":
        import contextlib, io
        import ostrel
        import tessivo
        from tessivo import MA, RANK, Factor
        from tessivo.engine_v2 import execute_factor

        ostrel.init(n_stocks=1000, seed=1, start_date="2019-01-01", today="2024-12-31")
        codes = sorted(ostrel.all_instruments("CS").order_book_id)
        c = Factor("close")
        with contextlib.redirect_stdout(io.StringIO()):
            execute_factor(RANK(MA(c, 5) / c), codes, "2021-01-01", "2024-12-31")

    x = np.random.default_rng(0).standard_normal(500_000) ** 2
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t = time.perf_counter()
    for _ in range(400):
        y = x * 2.0 + 1.0
        np.sqrt(y).sum()
    t = time.perf_counter() - t
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    print(json.dumps([t, faults]))
"""


def child(kind):
    env = dict(os.environ)
    for k in ("MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"):
        env.pop(k, None)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), kind], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    seen = {"plain": [], "tessivo": []}
    for k in range(args.runs):
        # take turns going first
        for kind in (("plain", "tessivo") if k % 2 == 0 else ("tessivo", "plain")):
            seen[kind].append(child(kind))
    for kind, runs in seen.items():
        times = ", ".join(f"{t:.3f}" for t, _ in runs)
        faults = ", ".join(str(f) for _, f in runs)
        print(f"{kind:>8}: loop {times} s; minor page faults {faults}")
    tp, tt = (min(t for t, _ in seen[kind]) for kind in ("plain", "tessivo"))
    fp, ft = (min(f for _, f in seen[kind]) for kind in ("plain", "tessivo"))
    print(f"best: {tp:.3f} s plain, {tt:.3f} s after tessivo ({tt / tp:.2f}x; done: at most 1.05x); "
          f"page faults {fp} plain, {ft} after tessivo ({100 * (ft / max(fp, 1) - 1):+.0f}%; done: at most +10%)")


if __name__ == "__main__":
    main()
