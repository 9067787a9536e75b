"""Whole fits on several builds of the compiled core, side by side.

The default fit (or a fixed-depth one) of bench/fit.py's data, timed in turn
on each build (copies of the installed _core*.so), each in a worker process
of its own, rounds alternating between them so that every build sees the
same load. Prints each build's median and every round's time.

    OMP_NUM_THREADS=2 .venv/bin/python bench/fit_builds.py --builds /tmp/old.so,/tmp/new.so \
        [--size 100000x20 --depth 4 --repeat 5]
"""
import argparse
import contextlib
import io
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from alternate import alternate, ask, load_build, start_workers, stop_workers  # noqa: E402


def worker(path, size, depth):
    load_build(path)
    # Imported after the build is in place, so the package uses it.
    from fit import make_data
    from qelta_free import QELTARegressor

    n, p = (int(v) for v in size.split("x"))
    X, y = make_data(n, p)
    for _ in sys.stdin:
        est = QELTARegressor(max_depth=depth, CV="none") if depth else QELTARegressor()
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            est.fit(X, y)
        print(time.perf_counter() - t0, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builds", help="comma-separated builds of the core to alternate")
    ap.add_argument("--size", default="100000x20")
    ap.add_argument("--depth", type=int, default=0, help="fixed depth without CV; 0: the default fit")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker, args.size, args.depth)
    if not args.builds:
        ap.error("--builds is required")
    builds = args.builds.split(",")
    procs = start_workers(__file__, builds, ("--size", args.size, "--depth", str(args.depth)))
    answers = alternate(procs, ask, args.repeat)
    stop_workers(procs)
    med = []
    for b, ans in zip(builds, answers):
        times = [float(a[0]) for a in ans]
        med.append(statistics.median(times))
        print(f"{Path(b).name:>24}  median {med[-1]:7.2f} s   rounds " + " ".join(f"{t:.2f}" for t in times))
    print(f"first/last {med[0] / med[-1]:5.3f}", flush=True)


if __name__ == "__main__":
    main()
