"""Deep factor trees: build, print and evaluate chains of many nodes.

Each size runs in a child process (its memory capped, so an unbounded build fails
there instead of taking the machine): builds a chain `f = f + 1` or
`f = f + TS_RANK(close, 5)` of n nodes, prints it, and evaluates it natively and by
the Python walk on a small market. Reported per chain: build time and the growth of
the child's resident memory during the build (the TS_RANK terms are made before it), print time, evaluation times, and the
same build of a balanced tree of the same terms in the same process as the baseline
(chain / balanced ratios; memory per node).

    python bench/deep.py [n ...]          (default: 10000 100000)
    python bench/deep.py --no-eval 100000  (build and print only)
"""
import os
import resource
import subprocess
import sys
import time

CAP_BYTES = 6 << 30  # address-space cap of each child


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def balanced(terms):
    while len(terms) > 1:
        terms = [terms[i] + terms[i + 1] if i + 1 < len(terms) else terms[i] for i in range(0, len(terms), 2)]
    return terms[0]


def child(shape, n, evaluate):
    import gc

    import numpy as np

    import ostrel
    import tessivo.engine_v2.runcore as runcore
    from tessivo.engine_v2 import execute_factor
    from tessivo.leaf import Factor
    from tessivo.rolling import TS_RANK

    close = Factor("close")
    # One TS_RANK node per step (its own object), as a generated factor would have.
    term = (lambda i: 1) if shape == "plus1" else (lambda i: TS_RANK(close, 5))
    terms = [term(i) for i in range(n)]
    gc.collect()
    r0 = rss_bytes()
    t = time.perf_counter()
    f = close
    for x in terms:
        f = f + x
    t_build = time.perf_counter() - t
    r1 = rss_bytes()
    t = time.perf_counter()
    text = repr(f)
    t_print = time.perf_counter() - t
    t = time.perf_counter()
    g = balanced([close] + [close if isinstance(x, int) else x for x in terms])  # n add nodes too
    t_balanced = time.perf_counter() - t
    out = {"build_s": t_build, "build_mib": (r1 - r0) / 2**20, "print_s": t_print, "text_chars": len(text),
           "balanced_build_s": t_balanced}
    if evaluate:
        ostrel.init(n_stocks=20, seed=3, start_date="2021-06-01", today="2022-06-30")
        codes = list(ostrel.all_instruments("CS")["order_book_id"])[:20]
        for name, native in (("native", True), ("python", False)):
            runcore._NATIVE_PLANS = native
            t = time.perf_counter()
            with np.errstate(all="ignore"):
                v = execute_factor(f, codes, "2022-03-01", "2022-06-30")
            out[f"eval_{name}_s"] = time.perf_counter() - t
            runcore._NATIVE_PLANS = True
        out["cells"] = int(v.notna().to_numpy().sum())
    print(repr(out))


def run(shape, n, evaluate):
    code = (f"import resource, sys; sys.path[:0] = {sys.path[:1]!r}; "
            f"resource.setrlimit(resource.RLIMIT_AS, ({CAP_BYTES}, {CAP_BYTES})); "
            f"import deep; deep.child({shape!r}, {n}, {evaluate})")
    # Relative entries of PYTHONPATH keep pointing where they did here.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=1800,
                       cwd=os.path.dirname(os.path.abspath(__file__)), env=env)
    if p.returncode != 0:
        last = (p.stderr.strip().splitlines() or ["killed"])[-1]
        return f"failed (exit {p.returncode}): {last[:160]}"
    import ast
    r = ast.literal_eval(p.stdout.strip().splitlines()[-1])
    line = (f"build {r['build_s']:7.3f} s ({r['build_s'] / max(r['balanced_build_s'], 1e-9):4.1f}x the balanced tree), "
            f"{r['build_mib']:8.1f} MiB ({r['build_mib'] * 2**20 / n:6.0f} B/node); "
            f"print {r['print_s']:6.3f} s ({r['text_chars']} chars)")
    if "eval_native_s" in r:
        line += f"; eval native {r['eval_native_s']:6.2f} s, python walk {r['eval_python_s']:6.2f} s"
    return line


def main(argv):
    evaluate = "--no-eval" not in argv
    sizes = [int(a) for a in argv if not a.startswith("--")] or [10000, 100000]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; children capped at {CAP_BYTES >> 30} GiB")
    for shape in ("plus1", "plus_ts_rank"):
        for n in sizes:
            print(f"{'f = f + 1' if shape == 'plus1' else 'f = f + TS_RANK(close, 5)':28s} n={n:7d}: "
                  f"{run(shape, n, evaluate)}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
