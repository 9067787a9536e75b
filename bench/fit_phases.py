"""Time, peak memory and a result fingerprint of one fit, with the share of
the depth selection and the final growth, and the time spent inside the core's
tree growth calls ("grow") against the rest of the fit ("other": fold set-up,
cuts and scores, leaf refits, node records, table copies ...).

Each size runs in a child process of its own so its peak resident memory is
its own. The fingerprint (a hash of the predictions on held-out rows and of
everything the fit printed) lets a change be checked to leave results alone.

    OMP_NUM_THREADS=2 .venv/bin/python bench/fit_phases.py [--sizes 10000x20,100000x20]
        [--depth4 | --depth D] [--repeat 3]
"""
import argparse
import contextlib
import hashlib
import io
import json
import os
import pickle
import re
import resource
import sys
import time
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fit import child_result, make_data, phase_timers, reset_peak, rss_mb  # noqa: E402


def one_fit(n, p, depth):
    from qelta_free import QELTARegressor

    n_test = min(n, 20000)
    X_all, y_all = make_data(n + n_test, p)
    X, y, Xt = X_all[:n], y_all[:n], X_all[n:]
    est = QELTARegressor(max_depth=depth, CV="none") if depth is not None else QELTARegressor()
    from qelta_free import _core
    from fit import fit_phases

    timings = defaultdict(float)
    out = io.StringIO()
    usage0 = resource.getrusage(resource.RUSAGE_SELF)
    # The fit's own peak: from the resident set as the fit starts, not from
    # the highest one so far, which the data's making may have set.
    before_mb = rss_mb("VmRSS")
    peak_reset = reset_peak()
    # The core's tree growth calls (fold trees and the final tree) against everything else.
    phases = fit_phases() + [(_core, "grow_tree", "core growth")]
    with phase_timers(timings, phases), contextlib.redirect_stdout(out):
        t0 = time.perf_counter()
        est.fit(X, y)
        fit_s = time.perf_counter() - t0
    usage = resource.getrusage(resource.RUSAGE_SELF)
    peak_mb = rss_mb("VmHWM") if peak_reset else usage.ru_maxrss / 1024
    # Pages first touched during the fit: each one the system had to clear.
    faults = usage.ru_minflt - usage0.ru_minflt
    pred = est.predict(Xt)
    # Elapsed and expected times are the only printed values that may differ between equal fits.
    text = re.sub(r"(Time elapsed|time elapsed|time to completion|finished in)[^\n]*", "", out.getvalue())
    digest = hashlib.sha256(pred.tobytes() + text.encode()).hexdigest()[:16]
    return dict(n=n, p=p, fit_s=fit_s, select_s=timings["depth selection"], final_s=timings["final growth"],
                grow_s=timings["core growth"], other_s=fit_s - timings["core growth"],
                peak_mb=peak_mb, before_mb=before_mb, input_mb=(X.nbytes + y.nbytes) / 2**20,
                faults=faults, pickle_mb=len(pickle.dumps(est)) / 2**20, digest=digest)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000x20,100000x20")
    parser.add_argument("--depth4", action="store_true", help="max_depth=4, CV='none' instead of the default")
    parser.add_argument("--depth", type=int, default=None, help="max_depth=DEPTH, CV='none' instead of the default")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.depth4:
        args.depth = 4
    if args.child:
        n, p = (int(v) for v in args.child.split("x"))
        print(json.dumps(one_fit(n, p, args.depth)))
        return
    from qelta_free import _core

    # Which build of the split search's vector kernels the fits run (picked as the core loads).
    print(f"split search vectors: {_core.split_vector_width()} doubles (8: AVX-512 build, 4: AVX2, 2: baseline)")
    # peak/in: the whole process's peak resident memory over the input's size; fit/in: the part
    # of it the fit added over what the process held before the fit started.
    # grow: time inside the core's tree growth calls; other: the rest of the fit.
    # faults k: thousands of pages the fit touched for the first time (fresh memory the system cleared).
    print(f"{'rows':>7} {'p':>3} {'fit s':>7} {'select':>7} {'final':>6} {'grow':>6} {'other':>6}"
          f" {'peak MB':>8} {'input MB':>8}"
          f" {'peak/in':>7} {'fit/in':>6} {'faults k':>8} {'pickle MB':>9} fingerprint")
    for size in args.sizes.split(","):
        runs = []
        for _ in range(args.repeat):
            depth = [] if args.depth is None else ["--depth", args.depth]
            runs.append(child_result(__file__, size, *depth))
        r = min(runs, key=lambda d: d["fit_s"])
        r["other_s"] = min(d["other_s"] for d in runs)
        peak = min(d["peak_mb"] for d in runs)
        added = min(d["peak_mb"] - d["before_mb"] for d in runs)
        print(f"{r['n']:>7} {r['p']:>3} {r['fit_s']:>7.2f} {r['select_s']:>7.2f} {r['final_s']:>6.2f}"
              f" {r['grow_s']:>6.2f} {r['other_s']:>6.2f}"
              f" {peak:>8.0f} {r['input_mb']:>8.1f} {peak / r['input_mb']:>7.1f} {added / r['input_mb']:>6.1f}"
              f" {min(d['faults'] for d in runs) / 1000:>8.0f}"
              f" {r['pickle_mb']:>9.1f}"
              f" {r['digest']}" + ("" if len({d['digest'] for d in runs}) == 1 else " (differs between runs!)"))


if __name__ == "__main__":
    main()
