"""Speed of the refits of a fold tree's cuts (the core's score_fold_cuts).

Runs the default fit of bench/fit_phases.py once (100,000 x 20 by default),
keeps the arguments of every score_fold_cuts call it makes (one per CV fold),
then times those calls again: every refit of a cut is a whole leaf model
(scaling, the cross-validated elastic-net path, truncation), so this is the
leaf fitting code on the blocks of a real fit. Prints the median time of one
round of all the calls.

    OMP_NUM_THREADS=2 .venv/bin/python bench/fold_cuts.py [--size 100000x20 --repeat 7]

On a shared machine the load drifts by more than the differences between two
builds. Given two or more builds of the compiled core (copies of the
installed _core*.so), each runs in a process of its own, captures its own
calls, and the rounds alternate between them one at a time; a digest of the
calls' results shows whether the builds agree:

    OMP_NUM_THREADS=2 .venv/bin/python bench/fold_cuts.py --builds /tmp/old.so,/tmp/new.so --repeat 15

--perf FILE records a perf profile of the timed rounds (one build only).
"""
import argparse
import contextlib
import hashlib
import io
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from alternate import alternate, ask, load_build, start_workers, stop_workers  # noqa: E402


def capture(size):
    """The arguments of every score_fold_cuts call of one default fit."""
    import qelta_free.selection.fold_work as fold_work
    from fit import make_data
    from qelta_free import QELTARegressor, _core

    n, p = (int(v) for v in size.split("x"))
    # The rows fit_phases fits, so the calls are those of its fingerprinted fit.
    X, y = make_data(n + min(n, 20000), p)
    calls = []

    class Recorder:
        def __getattr__(self, name):
            return getattr(_core, name)

        def score_fold_cuts(self, *args):
            calls.append(args)
            return _core.score_fold_cuts(*args)

    fold_work._core = Recorder()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            QELTARegressor().fit(X[:n], y[:n])
    finally:
        fold_work._core = _core
    return calls


def one_round(core, calls):
    """(seconds, digest of the scores and notes of every call)."""
    h = hashlib.sha256()
    t0 = time.perf_counter()
    out = [core.score_fold_cuts(*args) for args in calls]
    t = time.perf_counter() - t0
    h.update(repr(out).encode())
    return t, h.hexdigest()[:16]


def worker(path, size):
    core = load_build(path)
    calls = capture(size)
    print(len(calls), flush=True)
    for _ in sys.stdin:
        t, digest = one_round(core, calls)
        print(t, digest, flush=True)


def compare(builds, size, repeat):
    procs = start_workers(__file__, builds, ("--size", size))
    n_calls = [int(proc.stdout.readline()) for proc in procs]
    answers = alternate(procs, ask, repeat)
    times = [[float(a[0]) for a in ans] for ans in answers]
    digests = [{a[1] for a in ans} for ans in answers]
    med = [statistics.median(t) for t in times]
    for b, m, t, d, c in zip(builds, med, times, digests, n_calls):
        print(f"{Path(b).name:>24}  {c} calls  median {m:7.4f} s  min {min(t):7.4f} s  digest {','.join(sorted(d))}")
    agree = len(set().union(*digests)) == 1
    print(f"first/last {med[0] / med[-1]:5.3f}  {'results agree' if agree else 'RESULTS DIFFER'}", flush=True)
    stop_workers(procs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="100000x20")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--builds", help="comma-separated builds of the core to alternate")
    ap.add_argument("--perf", help="record a perf profile of the timed rounds into this file")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker, args.size)
    if args.builds:
        return compare(args.builds.split(","), args.size, args.repeat)
    from qelta_free import _core
    print(f"threads: {_core.max_threads()}")
    calls = capture(args.size)
    one_round(_core, calls)  # warm-up
    rec = None
    if args.perf:
        rec = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(os.getpid()), "-o", args.perf],
                               stderr=subprocess.DEVNULL)
        time.sleep(1)
    runs = [one_round(_core, calls) for _ in range(args.repeat)]
    if rec is not None:
        rec.send_signal(signal.SIGINT)
        rec.wait()
    times = [t for t, _ in runs]
    print(f"{args.size}: {len(calls)} calls  median {statistics.median(times):7.4f} s  min {min(times):7.4f} s  "
          f"digest {','.join(sorted({d for _, d in runs}))}", flush=True)


if __name__ == "__main__":
    main()
