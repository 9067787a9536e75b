"""Speed of the children's batched solves in the split search.

The root search of bench/split_search.py with every candidate solved (no
skipping), on the piecewise-linear target, where most of the time at many
features goes into the batched factorisations of the children's systems.
Prints the time per solved system (all of the search's costs included), the
median of several runs.

    OMP_NUM_THREADS=1 .venv/bin/python bench/batch_solve.py [--sizes 2000x50,2000x20,20000x20 --repeat 7]

On a shared machine the load drifts by more than the differences between two
builds. Given two or more builds of the compiled core (copies of the
installed _core*.so), each runs in a process of its own and the searches
alternate between them one at a time, so that every build sees the same load:

    OMP_NUM_THREADS=1 .venv/bin/python bench/batch_solve.py --builds /tmp/old.so,/tmp/new.so --repeat 15

--spacing S rounds the features to multiples of S: each value is then shared
by hundreds or thousands of rows, which the sweeps add to the children's sums
in long runs between candidates (about forty values per feature at 0.25).
"""
import argparse
import statistics
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))

from alternate import alternate, ask, load_build, start_workers, stop_workers  # noqa: E402


def searcher(core, spacing=0.0):
    # Imported here: in a worker, the build it was given is installed by then.
    from split_search import make_piecewise, search

    cache = {}

    def run(size):
        if size not in cache:
            n, p = (int(v) for v in size.split("x"))
            ds = make_piecewise(n, p)
            if spacing > 0:
                ds[:, :-1] = np.round(ds[:, :-1] / spacing) * spacing
            cache[size] = ds
        return search(cache[size], False, skip=False, core=core)

    return run


def worker(path, spacing):
    run = searcher(load_build(path), spacing)
    for line in sys.stdin:
        t, rec = run(line.strip())
        print(t, rec["n_solved"], rec["feature_index"], rec["threshold"], rec["SSE_red"], flush=True)


def compare(builds, sizes, repeat, spacing):
    procs = start_workers(__file__, builds, ["--spacing", str(spacing)])
    names = [Path(b).name for b in builds]
    for size in sizes:
        answers = alternate(procs, lambda proc: ask(proc, size), repeat)
        med = [statistics.median(float(a[0]) for a in ans) for ans in answers]
        solved = int(answers[0][0][1])
        splits = {tuple(a[1:]) for ans in answers for a in ans}
        cells = "  ".join(f"{name} {1e6 * m / solved:7.3f}" for name, m in zip(names, med))
        print(f"{size:>10}  us/system: {cells}  first/last {med[0] / med[-1]:5.3f}"
              f"{'' if len(splits) == 1 else '  SPLITS DIFFER'}", flush=True)
    stop_workers(procs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000x50,2000x20,20000x20")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--builds", help="comma-separated builds of the core to alternate")
    ap.add_argument("--spacing", type=float, default=0.0, help="features rounded to multiples of this (0: as drawn)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker, args.spacing)
    sizes = args.sizes.split(",")
    if args.builds:
        return compare(args.builds.split(","), sizes, args.repeat, args.spacing)
    from qelta_free import _core
    print(f"threads: {_core.max_threads()}")
    run = searcher(_core, args.spacing)
    for size in sizes:
        run(size)  # warm-up: page faults, thread start
        runs = [run(size) for _ in range(args.repeat)]
        t = statistics.median(r[0] for r in runs)
        solved = runs[0][1]["n_solved"]
        print(f"{size:>10}  {t:8.4f} s  {solved:8d} systems  {1e6 * t / solved:7.3f} us/system", flush=True)


if __name__ == "__main__":
    main()
