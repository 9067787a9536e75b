"""Where an importance call spends its time, stage by stage, beside one ``_predict2``.

The model and data of bench/importance.py. Each stage is timed as the best
of a few runs, in wall-clock time (as a multiple of one prediction on the
same rows) and in processor time of all threads (less sensitive to a busy
machine than the wall clock).

    OMP_NUM_THREADS=2 .venv/bin/python bench/importance_stages.py [n_rows]
"""
import contextlib
import io
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

from importance import P, data, main  # noqa: E402

from qelta_free import FeatureImportance, QELTARegressor  # noqa: E402


def best(fn, repeat=5):
    """(best wall seconds, best processor seconds) of fn."""
    wall, cpu = [], []
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        with contextlib.redirect_stdout(io.StringIO()):
            fn()
        wall.append(time.perf_counter() - t)
        cpu.append(time.process_time() - c)
    return min(wall), min(cpu)


def prepared(fi):
    """Standardisation, correlations and the derived threshold of a systemic call."""
    fi.corr_tol_, fi.corr_quantile = None, 0.95
    fi._prepare_standardization_and_correlations()


def report(n, missing):
    X, y = data(n, missing)
    with contextlib.redirect_stdout(io.StringIO()):
        est = QELTARegressor(max_depth=4, CV="none").fit(X, y)
    X_enc = np.asarray(est._get_X_encoded()[0], dtype=np.float64)
    X_df = pd.DataFrame(X_enc, columns=list(est.colnamesX))
    one_wall, one_cpu = (t / (P + 1) for t in best(lambda: [est._predict2(X_enc) for _ in range(P + 1)]))
    fi = FeatureImportance().fit(est._predict2, X_df, y)
    names = list(est.colnamesX)
    # The public fit copies the caller's table; the estimator's entry hands over its own.
    stages = [("engine fit (copy, baseline prediction)", lambda: FeatureImportance().fit(est._predict2, X_df, y)),
              ("engine fit as the entry does (baseline)",
               lambda: FeatureImportance()._fit_table(est._predict2, X_enc, names)),
              ("direct: permuted predictions", lambda: fi._compute_importances(False)),
              ("systemic: standardise, correlate, threshold", lambda: prepared(fi))]
    with contextlib.redirect_stdout(io.StringIO()):
        prepared(fi)
    stages.append(("systemic: permuted predictions", lambda: fi._compute_importances(True)))
    for kind in ("direct", "systemic"):
        stages.append((f"importance(kind='{kind}')",
                       lambda kind=kind: est.importance(kind=kind, plot=False, ALE_plot=None)))
    print(f"\n{n} rows x {P} features, {missing:.0%} missing; one _predict2: {one_wall * 1e3:.1f} ms "
          f"({one_cpu * 1e3:.1f} ms processor)")
    print(f"{'stage':<46}{'ms':>8}{'in predictions':>16}{'processor ms':>14}")
    for what, fn in stages:
        wall, cpu = best(fn)
        print(f"{what:<46}{wall * 1e3:>8.1f}{wall / one_wall:>16.1f}{cpu * 1e3:>14.1f}")


if __name__ == "__main__":
    main(report)
