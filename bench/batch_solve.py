"""Speed of the children's batched solves in the split search.

The root search of bench/split_search.py with every candidate solved (no
skipping), on the piecewise-linear target, where most of the time at many
features goes into the batched factorisations of the children's systems.
Prints the time per solved system (all of the search's costs included), the
median of several runs.

    OMP_NUM_THREADS=1 .venv/bin/python bench/batch_solve.py [--sizes 2000x50,2000x20,20000x20 --repeat 7]
"""
import argparse
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from split_search import make_piecewise, search  # noqa: E402

from qelta_free import _core  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000x50,2000x20,20000x20")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    print(f"threads: {_core.max_threads()}")
    for size in args.sizes.split(","):
        n, p = (int(v) for v in size.split("x"))
        ds = make_piecewise(n, p)
        search(ds, False, skip=False)  # warm-up: page faults, thread start
        runs = [search(ds, False, skip=False) for _ in range(args.repeat)]
        t = statistics.median(r[0] for r in runs)
        solved = runs[0][1]["n_solved"]
        print(f"{size:>10}  {t:8.4f} s  {solved:8d} systems  {1e6 * t / solved:7.3f} us/system", flush=True)


if __name__ == "__main__":
    main()
