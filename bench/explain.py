"""Speed of explain beside the fit it explains.

A depth-4 model on 20,000 x 20 synthetic piecewise-linear rows (5% missing
values, one categorical column). Prints the default fit time, then for each
mode the time of one explain call on a held-out row, split by report section,
with the time spent in Shapley evaluation and, inside it, in the batch
predictor. Charts are written to a temporary directory; where the diagram or
the pie charts are not available they are replaced by no-ops (noted).

The whole sweep runs twice: with the explainer's background of up to
common.SHAP_BACKGROUND training rows, and with the sample of 100 rows it once
kept; the last block sets the Shapley time and the total of each beside the
other, with their ratio. --features 10 or fewer gives shap's exact explainer,
more its permutation explainer.

    OMP_NUM_THREADS=2 .venv/bin/python bench/explain.py [--rows 20000] [--features 20] [--repeat 3]
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from qelta_free import QELTARegressor  # noqa: E402
from qelta_free.explain import common  # noqa: E402
from qelta_free.explain.single import closest, conclusion, extremes, frame, key_factors, path  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fit import phase_timers  # noqa: E402

SECTIONS = [(frame, "prepare", "frame"), (key_factors, "run", "1 key factors"), (closest, "run", "2 closest"),
            (path, "run", "3 path"), (extremes, "run", "4 extremes"), (conclusion, "run", "5 conclusion"),
            (common, "shap_row", "  shapley (in 1, 4)"), (common.BatchPredictor, "__call__", "    batch predictor"),
            (QELTARegressor, "_plot_pred_contribution_pie", "  pie chart (in 1)"),
            (QELTARegressor, "plot_tree", "  diagram (in 3)")]
# The background the explainer kept before it took every training row up to common.SHAP_BACKGROUND.
OLD_BACKGROUND = 100


def make_data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p - 1))
    cell = (X[:, 0] > 0).astype(int) * 2 + (X[:, 1] > 0.5).astype(int)
    slopes = rng.normal(size=(4, p - 1))
    region = rng.choice(["north", "south", "east", "west"], size=n)
    y = (np.einsum("ij,ij->i", X, slopes[cell]) + 3.0 * cell + 0.3 * rng.normal(size=n)
         + pd.Series(region).map({"north": 1.0, "south": -1.0, "east": 0.5, "west": 0.0}).to_numpy())
    X[rng.random(X.shape) < 0.05] = np.nan
    frame_ = pd.DataFrame(X, columns=[f"x{j}" for j in range(p - 1)])
    frame_["region"] = region
    return frame_, pd.Series(y, name="y")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    X, y = make_data(args.rows + 50, args.features)
    X_train, y_train, X_test = X.iloc[:args.rows], y.iloc[:args.rows], X.iloc[args.rows:]
    cat = [args.features - 1]

    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        est = QELTARegressor(max_depth=4).fit(X_train, y_train, catvar=cat)
    fit_time = time.perf_counter() - t0
    print(f"data: {args.rows} x {args.features} (5% missing, 1 categorical); fitted depth {est.tree_depth}")
    print(f"default fit (max_depth=4): {fit_time:.2f} s")

    labels = [label for _, _, label in SECTIONS]
    background = common.SHAP_BACKGROUND
    rows = time_modes(est, X_test, args.repeat)
    try:
        common.SHAP_BACKGROUND = OLD_BACKGROUND
        rows_old = time_modes(est, X_test, args.repeat)
    finally:
        common.SHAP_BACKGROUND = background
    width = max(len(s) for s in labels + ["total"])
    print(f"\nShapley background: {min(background, args.rows)} training rows")
    print(f"{'explain, best of ' + str(args.repeat):<{width}}  " + "  ".join(f"{m:>9}" for m in rows))
    for label in labels + ["total"]:
        print(f"{label:<{width}}  " + "  ".join(f"{rows[m][label]:>8.3f}s" for m in rows))
    print(f"{'total / fit':<{width}}  " + "  ".join(f"{rows[m]['total'] / fit_time:>9.3f}" for m in rows))
    print(f"{'(no diagram) / fit':<{width}}  "
          + "  ".join(f"{(rows[m]['total'] - rows[m]['  diagram (in 3)']) / fit_time:>9.3f}" for m in rows))

    shapley = "  shapley (in 1, 4)"
    print(f"\nbackground {min(background, args.rows)} rows against {OLD_BACKGROUND} "
          f"(new / old, best of {args.repeat})")
    print(f"{'':<{width}}  " + "  ".join(f"{m:>25}" for m in rows))
    for label, key in (("shapley", shapley), ("total", "total")):
        cells = [f"{rows[m][key]:>7.3f}s /{rows_old[m][key]:>7.3f}s = {rows[m][key] / rows_old[m][key]:>5.1f}x"
                 for m in rows]
        print(f"{label:<{width}}  " + "  ".join(f"{c:>25}" for c in cells))


def time_modes(est, X_test, repeat):
    """Best-of-`repeat` section timings of one explain call per mode, on held-out rows."""
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        cwd = os.getcwd()
        os.chdir(tmp)
        try:
            for mode in ("summary", "report", "detailed"):
                best = None
                for r in range(repeat):
                    timings = defaultdict(float)
                    row = X_test.iloc[r]
                    with phase_timers(timings, SECTIONS), contextlib.redirect_stdout(io.StringIO()):
                        t0 = time.perf_counter()
                        est.explain(row, mode=mode)
                        timings["total"] = time.perf_counter() - t0
                    if best is None or timings["total"] < best["total"]:
                        best = timings
                rows[mode] = best
        finally:
            os.chdir(cwd)
    return rows


if __name__ == "__main__":
    main()
