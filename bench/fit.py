"""Speed and memory of the fit beside gradient-boosted trees, on one machine in one run.

Synthetic piecewise-linear data (a different linear model in each cell of a
depth-2 partition, 5% missing values), held-out R2 on 20,000 other rows.

Every measurement runs in a fresh interpreter, so that each peak resident set
is its own. It prints:
  1. the default fit (depth chosen by progressive CV) and the fixed depth-4 fit
     (``max_depth=4, CV="none"``) beside LightGBM with linear trees (100 trees)
     and HistGradientBoosting, at 10,000 and 100,000 rows x 20, with the time
     ratios to LightGBM, and each fit's 10,000 -> 100,000 time ratio;
  2. the peak resident memory of the default fit at 100,000 x 20 and the size
     of its pickled model, against the input size;
  3. the fixed depth-4 fit at 1,000,000 x 20 with its peak memory;
  4. the default fit at 10,000 x 50 against 10,000 x 20.

LightGBM is needed by this bench only; it is installed into the running
interpreter when missing.

    OMP_NUM_THREADS=2 .venv/bin/python bench/fit.py [--repeat 2] [--skip-million] [--sizes 10000x20,100000x20]
"""
import argparse
import contextlib
import importlib.util
import io
import json
import os
import pickle
import subprocess
import sys
import time
from collections import defaultdict

import numpy as np

N_TEST = 20000


def make_data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    cell = (X[:, 0] > 0).astype(int) * 2 + (X[:, 1] > 0.5).astype(int)
    slopes = rng.normal(size=(4, p))
    y = np.einsum("ij,ij->i", X, slopes[cell]) + 3.0 * cell + 0.3 * rng.normal(size=n)
    X[rng.random((n, p)) < 0.05] = np.nan
    return X, y


def fit_phases():
    from qelta_free import QELTARegressor
    from qelta_free.tree import fit_final
    return [(QELTARegressor, "_select_depth_road", "depth selection"),
            (fit_final, "grow_final_tree", "final growth"),
            (QELTARegressor, "predict", "prediction")]


@contextlib.contextmanager
def phase_timers(timings, wrapped=None):
    """Accumulates wall time of the (owner, attribute, label) phases (default: the fit's) while the block runs."""
    saved = []
    for owner, name, label in fit_phases() if wrapped is None else wrapped:
        original = getattr(owner, name)
        saved.append((owner, name, original))

        def timed(*args, _original=original, _label=label, **kwargs):
            t0 = time.perf_counter()
            try:
                return _original(*args, **kwargs)
            finally:
                timings[_label] += time.perf_counter() - t0

        setattr(owner, name, timed)
    try:
        yield
    finally:
        for owner, name, original in saved:
            setattr(owner, name, original)


def ensure_lightgbm():
    if importlib.util.find_spec("lightgbm") is None:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "lightgbm"], check=True)


# -- one measurement, in a child interpreter -----------------------------------

def rss_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def reset_peak():
    """Resets the kernel's peak resident set of this process, where allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure(model, n, p):
    X_all, y_all = make_data(n + N_TEST, p)
    # Copies, so that the generated arrays (training rows included) go with the del.
    X, y, Xt, yt = X_all[:n].copy(), y_all[:n].copy(), X_all[n:].copy(), y_all[n:].copy()
    del X_all, y_all
    if model == "lightgbm":
        import lightgbm
        # LightGBM takes all cores unless told: the same threads as everyone else.
        threads = int(os.environ.get("OMP_NUM_THREADS", "0")) or -1
        est = lightgbm.LGBMRegressor(n_estimators=100, linear_tree=True, verbose=-1, random_state=0, n_jobs=threads)
    elif model == "hgb":
        from sklearn.ensemble import HistGradientBoostingRegressor
        est = HistGradientBoostingRegressor(random_state=0)
    else:
        from qelta_free import QELTARegressor
        est = QELTARegressor() if model == "default" else QELTARegressor(max_depth=4, CV="none")
    import gc
    gc.collect()
    before = rss_mb("VmRSS")
    peak_reset = reset_peak()
    timings = defaultdict(float)
    phases = phase_timers(timings) if model in ("default", "depth4") else contextlib.nullcontext()
    t0 = time.perf_counter()
    with phases, contextlib.redirect_stdout(io.StringIO()):
        est.fit(X, y)
    fit_s = time.perf_counter() - t0
    peak = rss_mb("VmHWM")
    pred = np.asarray(est.predict(Xt), dtype=np.float64)
    r2 = 1 - np.mean((yt - pred) ** 2) / np.var(yt)
    out = dict(fit_s=fit_s, r2=float(r2), input_mb=(X.nbytes + y.nbytes) / 2**20, rss_before_mb=before,
               peak_mb=peak, peak_is_fit_only=peak_reset)
    if model in ("default", "depth4"):
        out["depth"] = int(est.max_depth)
        out["pickle_mb"] = len(pickle.dumps(est)) / 2**20
        out["selection_s"] = timings["depth selection"]
    return out


def child_result(script, *args):
    """The JSON record a bench script prints last when run as `script --child ARGS` in a fresh
    interpreter, so that its peak resident memory is its own."""
    cmd = [sys.executable, os.path.abspath(script), "--child", *map(str, args)]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def run_child(model, n, p):
    return child_result(__file__, model, n, p)


def best_of(model, n, p, repeat):
    """The fastest of `repeat` runs (timings on a shared machine are noisy)."""
    runs = [run_child(model, n, p) for _ in range(repeat)]
    best = min(runs, key=lambda r: r["fit_s"])
    best["peak_mb"] = max(r["peak_mb"] for r in runs)
    return best


# -- the report -------------------------------------------------------------------

def extra_peak(r):
    """Memory the fit added at its peak over what the interpreter held with the data loaded."""
    return r["peak_mb"] - r["rss_before_mb"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3, metavar=("MODEL", "N", "P"))
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--sizes", default="10000x20,100000x20")
    parser.add_argument("--skip-million", action="store_true")
    parser.add_argument("--skip-wide", action="store_true")
    args = parser.parse_args()
    if args.child:
        model, n, p = args.child
        print(json.dumps(measure(model, int(n), int(p))))
        return

    ensure_lightgbm()
    from qelta_free import _core

    # The split search's kernels run in vectors as wide as the machine's
    # registers: figures from machines of different widths do not compare.
    width = _core.split_vector_width()
    isa = {8: "AVX-512", 4: "AVX2"}.get(width, "baseline")
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, best of {args.repeat} runs, "
          f"split search in vectors of {width} doubles ({isa})")
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    models = ["default", "depth4", "lightgbm", "hgb"]
    labels = {"default": "QELTA default", "depth4": "QELTA depth 4", "lightgbm": "LightGBM linear",
              "hgb": "HistGB"}
    results = {}
    print(f"\n{'rows':>8} {'p':>3} | " + " | ".join(f"{labels[m]:>15} s    R2" for m in models)
          + f" | {'default/LGBM':>12} {'depth4/LGBM':>11} {'default/HGB':>11}")
    for n, p in sizes:
        row = {m: best_of(m, n, p, args.repeat) for m in models}
        results[(n, p)] = row
        cells = " | ".join(f"{row[m]['fit_s']:>17.2f} {row[m]['r2']:>5.3f}" for m in models)
        print(f"{n:>8} {p:>3} | {cells} | {row['default']['fit_s'] / row['lightgbm']['fit_s']:>12.1f}"
              f" {row['depth4']['fit_s'] / row['lightgbm']['fit_s']:>11.1f}"
              f" {row['default']['fit_s'] / row['hgb']['fit_s']:>11.1f}", flush=True)
    print("  (default fit: depth " + ", ".join(f"{results[s]['default']['depth']} at {s[0]}x{s[1]}" for s in sizes)
          + "; depth selection " + ", ".join(f"{results[s]['default']['selection_s']:.2f} s" for s in sizes) + ")")
    small, large = (10000, 20), (100000, 20)
    if small in results and large in results:
        print("\n10,000 -> 100,000 rows (x20), fit time ratio (n log n would be "
              f"{10 * np.log(1e5) / np.log(1e4):.1f}):")
        for m in models:
            print(f"  {labels[m]:<16} {results[large][m]['fit_s'] / results[small][m]['fit_s']:>6.1f}")
    if large in results:
        r = results[large]["default"]
        print(f"\nDefault fit at 100,000 x 20: input {r['input_mb']:.1f} MB, peak RSS {r['peak_mb']:.0f} MB"
              f" ({r['peak_mb'] / r['input_mb']:.1f}x input; the fit added {extra_peak(r):.0f} MB,"
              f" {extra_peak(r) / r['input_mb']:.1f}x), pickled model {r['pickle_mb']:.1f} MB"
              f" ({r['pickle_mb'] / r['input_mb']:.1f}x input)", flush=True)

    if not args.skip_million:
        r = best_of("depth4", 1000000, 20, 1)
        print(f"\nDepth-4 fit at 1,000,000 x 20: {r['fit_s']:.1f} s, R2 {r['r2']:.3f}, input {r['input_mb']:.0f} MB,"
              f" peak RSS {r['peak_mb']:.0f} MB ({r['peak_mb'] / r['input_mb']:.1f}x input; the fit added"
              f" {extra_peak(r):.0f} MB, {extra_peak(r) / r['input_mb']:.1f}x)", flush=True)

    if not args.skip_wide:
        narrow = results.get(small, {}).get("default") or best_of("default", 10000, 20, args.repeat)
        wide = best_of("default", 10000, 50, args.repeat)
        print(f"\nDefault fit at 10,000 rows: p=20 {narrow['fit_s']:.2f} s, p=50 {wide['fit_s']:.2f} s,"
              f" ratio {wide['fit_s'] / narrow['fit_s']:.1f} (p^2 would be {(50 / 20) ** 2:.2f})", flush=True)


if __name__ == "__main__":
    main()
