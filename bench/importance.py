"""Importance speed: each kind of ``importance`` beside one ``_predict2`` on the same rows.

A depth-4 tree fitted on 100,000 rows x 20 features (a piecewise-linear
target, two correlated pairs), once on complete data and once with 2% of the
values missing. Direct and systemic importance should cost about p + 1
predictions, at most twice that.

    OMP_NUM_THREADS=2 .venv/bin/python bench/importance.py [n_rows] [--no-huge-pages]
"""
import contextlib
import io
import sys
import time

import numpy as np
import pandas as pd

from qelta_free import FeatureImportance, QELTARegressor

P = 20


def data(n, missing, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, P))
    X[:, 1] = 0.8 * X[:, 0] + 0.6 * X[:, 1]
    X[:, 7] = 0.5 * X[:, 6] + 0.9 * X[:, 7]
    y = np.where(X[:, 0] > 0, 2.0 * X[:, 2] + X[:, 3], -X[:, 4] + 0.5 * X[:, 5]) + X[:, 6] + rng.normal(0, 1.0, n)
    X[rng.random((n, P)) < missing] = np.nan
    return pd.DataFrame(X, columns=[f"x{j}" for j in range(P)]), pd.Series(y, name="y")


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            fn()
        times.append(time.perf_counter() - t)
    return min(times)


def report(n, missing):
    X, y = data(n, missing)
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        est = QELTARegressor(max_depth=4, CV="none").fit(X, y)
    print(f"\n{n} rows x {P} features, {missing:.0%} missing: fit {time.perf_counter() - t:.1f} s, "
          f"depth {est.tree_depth}")
    X_enc = np.asarray(est._get_X_encoded()[0], dtype=np.float64)
    # One prediction is timed as a run of p + 1 of them, taken like the kinds
    # below (best of a few), so that both see the same machine load.
    batch = best(lambda: [est._predict2(X_enc) for _ in range(P + 1)], repeat=5)
    one = batch / (P + 1)
    print(f"one _predict2: {one * 1e3:.1f} ms; budget for direct and systemic: 2 x (p + 1) = {2 * (P + 1)}")
    print(f"{'what':<36}{'seconds':>9}{'in predictions':>16}")
    rows = []
    for kind in ("direct", "systemic", "model_class"):
        s = best(lambda: est.importance(kind=kind, plot=False, ALE_plot=None), repeat=5)
        rows.append((f"importance(kind='{kind}')", s))
    X_df = pd.DataFrame(X_enc, columns=list(est.colnamesX))
    generic = FeatureImportance().fit(lambda M: est._predict2(M), X_df, y)
    rows.append(("engine direct, generic numpy path", best(generic.direct_importance, repeat=5)))
    for what, s in rows:
        print(f"{what:<36}{s:>9.3f}{s / one:>16.1f}")


def main(report=report):
    """report(n, missing) on complete data and on 2% missing values (n from the command line).

    With --no-huge-pages numpy stops asking the kernel for huge pages on its large arrays. Where
    the kernel compacts memory on demand for such requests (transparent huge pages with defrag
    "madvise", memory fragmented by a large page cache), each fresh 16 MB array can stall for
    tens of milliseconds, and the timings swing by 2-4x from run to run; the flag shows the
    calls' own cost.
    """
    args = [a for a in sys.argv[1:] if a != "--no-huge-pages"]
    if len(args) < len(sys.argv) - 1:
        np._core.multiarray._set_madvise_hugepage(False)
    print("numpy asks for huge pages on large arrays:", np._core.multiarray._get_madvise_hugepage())
    n = int(args[0]) if args else 100_000
    for missing in (0.0, 0.02):
        report(n, missing)


if __name__ == "__main__":
    main()
