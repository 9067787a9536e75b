"""Speed of fits on tables far from zero, each beside the same table centred.

Timestamp columns (Unix seconds over about a day: 1.7e9 + 86400 z) and
targets far from zero for their spread (a price index, an elevation in
millimetres) make the solver's penalty on the uncentred intercept matter and
the split search take its centred route. Each row prints the fit on the table
as users have it beside the same table with those columns (or the target)
centred, and their ratio: the two should cost about the same.

Every fit runs in a fresh interpreter, best of --repeat runs. With --python
another build's interpreter (e.g. a worktree of an earlier commit) is timed
on the same tables in a column of its own.

    OMP_NUM_THREADS=2 .venv/bin/python bench/far_from_zero.py [--repeat 2] [--quick] [--python ../base/.venv/bin/python]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.abspath(__file__)


def make_table(n, p, kind, centred, seed=0):
    """(X, y). kind "stamps": 4 of the p columns are timestamps; "spread:S:M":
    every column standard normal times S, the target's mean M (its sd about 1);
    "stamps-target:M": timestamps and a target of mean M. Centred: the same
    table with the timestamps' offset or the target's mean taken away."""
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, p))
    y = Z @ rng.normal(size=p) / np.sqrt(p) + 1.0 * (Z[:, 0] > 0.3) + 0.3 * rng.standard_normal(n)
    y = (y - y.mean()) / y.std()
    X = Z.copy()
    name, *args = kind.split(":")
    y_mean = 0.0
    if name in ("stamps", "stamps-target"):
        X[:, :4] = (0.0 if centred and name == "stamps" else 1.7e9) + 86400.0 * Z[:, :4]
        if name == "stamps-target":
            y_mean = float(args[0])
    elif name == "spread":
        X = Z * float(args[0])
        y_mean = float(args[1])
    if not centred or name == "stamps":
        y = y + y_mean
    return X, y


def child(case):
    import contextlib
    import io

    from qelta_free import QELTARegressor, _core
    n, p, kind, centred, depth = case["n"], case["p"], case["kind"], case["centred"], case["depth"]
    X, y = make_table(n, p, kind, centred)
    if depth == "root":
        ds = np.column_stack([X, y])
        sorted_ix = np.asfortranarray(np.argsort(X, axis=0).astype(np.int64))
        fill = np.nanmedian(X, axis=0)
        rows = np.arange(n, dtype=np.int64)
        t0 = time.perf_counter()
        _core.best_split(ds, rows, ds, sorted_ix, fill, [], False, 0, 4, 0.95, y.min(), y.max(), 1, False)
        return time.perf_counter() - t0
    est = QELTARegressor() if depth == "default" else QELTARegressor(max_depth=int(depth), CV="none")
    with contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        est.fit(X, y)
        return time.perf_counter() - t0


def timed(python, case, repeat):
    best = float("inf")
    for _ in range(repeat):
        out = subprocess.run([python, HERE, "--child", json.dumps(case)], capture_output=True, text=True, check=True)
        best = min(best, float(out.stdout.strip().splitlines()[-1]))
    return best


CASES = [  # label, n, p, kind, what the fit is
    ("timestamps", 10000, 10, "stamps", "default"),
    ("timestamps", 50000, 10, "stamps", "default"),
    ("timestamps", 50000, 10, "stamps", "4"),
    ("timestamps", 100000, 10, "stamps", "4"),
    ("timestamps, root split", 100000, 10, "stamps", "root"),
    ("spread 1e5, target mean 10", 10000, 10, "spread:1e5:10", "4"),
    ("spread 1e5, target mean 1e3", 10000, 10, "spread:1e5:1e3", "4"),
    ("spread 1e9, target mean 1e10", 10000, 10, "spread:1e9:1e10", "4"),
    ("spread 1, target mean 1e8", 10000, 10, "spread:1:1e8", "4"),
    ("timestamps, target mean 1e4", 10000, 10, "stamps-target:1e4", "4"),
]
QUICK = {0, 2, 5, 6, 9}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--quick", action="store_true", help="the smaller tables only")
    parser.add_argument("--python", default=None, help="another build's interpreter, timed beside this one")
    args = parser.parse_args()
    if args.child:
        print(child(json.loads(args.child)))
        return
    pythons = [("this", sys.executable)] + ([("other", args.python)] if args.python else [])
    head = f"{'table':34s} {'rows':>7s} {'fit':>8s}"
    for name, _ in pythons:
        head += f" | {name + ' far':>10s} {'centred':>8s} {'ratio':>6s}"
    print(head)
    for i, (label, n, p, kind, depth) in enumerate(CASES):
        if args.quick and i not in QUICK:
            continue
        line = f"{label:34s} {n:7d} {depth:>8s}"
        for _, python in pythons:
            case = dict(n=n, p=p, kind=kind, depth=depth)
            far = timed(python, dict(case, centred=False), args.repeat)
            cen = timed(python, dict(case, centred=True), args.repeat)
            line += f" | {far:9.2f}s {cen:7.2f}s {far / cen:6.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
