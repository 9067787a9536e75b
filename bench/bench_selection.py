"""Cuts of cross-validation folds: one core call per fold against the
estimator's cut-and-predict route, side by side.

    OMP_NUM_THREADS=2 .venv/bin/python bench/bench_selection.py
"""
import contextlib
import copy
import io
import time

import numpy as np

from qelta_free import QELTARegressor
from qelta_free.selection import fold_work
from qelta_free.selection.prune import resolve_trunc_list


def data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    cell = (X[:, 0] > 0).astype(int) * 2 + (X[:, 1] > 0).astype(int)
    slopes = np.array([3.0, -2.0, 1.0, -4.0])
    y = slopes[cell] * X[:, 2] + cell + 0.3 * rng.normal(size=n)
    return np.column_stack([X, y])


def main():
    print(f"{'n':>6} {'p':>3} {'python (s)':>11} {'core (s)':>9} {'ratio':>6}")
    for n, p in ((400, 4), (1600, 6), (4000, 8)):
        ds = data(n, p)
        est = QELTARegressor(max_depth=2, CV="none", verboseCV=0)
        with contextlib.redirect_stdout(io.StringIO()):
            est.fit(ds[:, :-1], ds[:, -1])
        idx = np.arange(n)
        fold = fold_work.Fold(ds[:, :-1], ds[:, -1], idx[n // 5:], idx[: n // 5])
        fold_work.store_sorted_index(est, fold, p)
        trunc = resolve_trunc_list(est)
        root = fold_work.fit_fold_root(est, fold, trunc, np.zeros(len(trunc)))
        depth = fold_work.grow_fold_tree(est, fold, 4)
        depths = [d for d in (3, 2, 1) if d < depth]
        grown = copy.deepcopy(est.root)
        t0 = time.perf_counter()
        fold_work.shallower_scores_python(est, fold, root, depths, variants=True)
        t_py = time.perf_counter() - t0
        est.root = grown
        t0 = time.perf_counter()
        fold_work.shallower_scores_core(est, fold, root, depths, variants=True)
        t_core = time.perf_counter() - t0
        print(f"{n:>6} {p:>3} {t_py:>11.3f} {t_core:>9.3f} {t_py / t_core:>6.2f}")


if __name__ == "__main__":
    main()
