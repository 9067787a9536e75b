"""Resident memory of one root split search: the candidate lists of features
scored ahead of the search order thinned to what the search can still use,
against every scored candidate held until the search order reaches it.

Each run is a child process of its own, so its peak is its own; the figures
are the peak above the process with its data made (MB), the time of the
search and the chosen split (equal in both).

    OMP_NUM_THREADS=2 .venv/bin/python bench/split_memory.py [--sizes 100000x20,1000000x20]
"""
import argparse
import json
import os
import resource
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fit import child_result  # noqa: E402


def child(n, p, keep_all):
    from fit import make_data
    from qelta_free import _core

    X, y = make_data(n, p)
    ds = np.asfortranarray(np.column_stack([X, y]))
    order = np.asfortranarray(np.argsort(X, axis=0).astype(np.int64))
    rows = np.arange(n, dtype=np.int64)
    fill = np.nanmedian(X, axis=0)
    del X
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    rec = _core.best_split(ds, rows, ds, order, fill, [], False, 0, 4, 0.95, float(y.min()), float(y.max()), 1,
                           False, keep_all)
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return dict(added_mb=(peak - before) / 1024, seconds=seconds, data_mb=(ds.nbytes + order.nbytes) / 2**20,
                split=[rec["split_type"], rec["feature_index"], rec["threshold"]], scored=rec["n_scored"],
                rescored=rec["n_rescored"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000x20,1000000x20")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--keep-all", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        n, p = (int(v) for v in args.child.split("x"))
        print(json.dumps(child(n, p, args.keep_all)))
        return
    print(f"{'rows':>8} {'p':>3} {'data MB':>8} {'all kept MB':>11} {'thinned MB':>10} {'ratio':>6}"
          f" {'all kept s':>10} {'thinned s':>9}  same split")
    for size in args.sizes.split(","):
        runs = {}
        for keep_all in (True, False):
            runs[keep_all] = child_result(__file__, size, *(["--keep-all"] if keep_all else []))
        a, t = runs[True], runs[False]
        n, p = size.split("x")
        same = a["split"] == t["split"] and a["scored"] == t["scored"] and a["rescored"] == t["rescored"]
        print(f"{n:>8} {p:>3} {a['data_mb']:>8.0f} {a['added_mb']:>11.0f} {t['added_mb']:>10.0f}"
              f" {t['added_mb'] / max(a['added_mb'], 1e-9):>6.2f} {a['seconds']:>10.2f} {t['seconds']:>9.2f}"
              f"  {same}")


if __name__ == "__main__":
    main()
