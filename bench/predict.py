"""Prediction speed: rows per second of the core, the row-by-row reference and
scikit-learn's DecisionTreeRegressor.predict on the same rows.

A hand-built depth-4 tree (15 splits of all three kinds, 16 leaves with robust
scalers and 12 active features each) over 20 features, 5% of values missing.

    OMP_NUM_THREADS=2 .venv/bin/python bench/predict.py [n_rows]
"""
import sys
import time
from pathlib import Path

import numpy as np
from sklearn.preprocessing import RobustScaler
from sklearn.tree import DecisionTreeRegressor
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from oracles.predict_ref import make_prediction_ref  # noqa: E402

from qelta_free import Node, QELTARegressor  # noqa: E402

P, DEPTH, N_USED = 20, 4, 12


def build(rng, X_train):
    X_filled = np.where(np.isnan(X_train), 0.0, X_train)
    next_id = [1]

    def grow(d, rows):
        node_id = next_id[0]
        next_id[0] += 1
        if d == DEPTH:
            nc_ix = np.sort(rng.choice(P, N_USED, replace=False))
            betas = rng.normal(size=N_USED + 1)
            return Node(betas=betas, p_true=N_USED, Fpval=rng.uniform(0, 0.2), ybar=float(betas[0]),
                        yLB=-8.0, yUB=8.0, scaler=RobustScaler().fit(X_filled[rows]), nc_ix=nc_ix,
                        node_id=node_id)
        j = int(rng.integers(P))
        kind = int(rng.integers(1, 4))
        th = float(np.nanmedian(X_train[rows, j]))
        miss = np.isnan(X_train[rows, j])
        at_most = X_train[rows, j] <= th
        go_left = miss if kind == 1 else (~miss & at_most if kind == 2 else miss | at_most)
        node = Node(kind, j, 12321 if kind == 1 else th, None, None, 1.0, np.zeros(P + 1), node_id=node_id)
        node.left = grow(d + 1, rows[go_left] if go_left.sum() > 3 else rows)
        node.right = grow(d + 1, rows[~go_left] if (~go_left).sum() > 3 else rows)
        return node

    est = QELTARegressor(psi=0.1)
    est.root = grow(0, np.arange(len(X_train)))
    est.max_depth, est.colnamesX, est.catvar = DEPTH, None, None
    est.stat_vals = np.zeros(P)
    est.non_categ_cols = np.arange(P)
    est.df_NAs = "some"
    est.y_LB, est.y_UB, est.truncGlobal = -np.inf, np.inf, False
    return est


def rate(fn, n, repeat=3):
    best = np.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return n / best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(0)
    X_train = rng.normal(size=(5000, P))
    X_train[rng.random(X_train.shape) < 0.05] = np.nan
    est = build(rng, X_train)
    X = rng.normal(size=(n, P))
    X[rng.random(X.shape) < 0.05] = np.nan

    rows = {}
    for threads in (1, 2, 4):
        with threadpool_limits(threads, user_api="openmp"):
            est._predict2(X[:1000])
            rows[f"core, {threads} thread(s)"] = rate(lambda: est._predict2(X), n)
    Xf = np.asfortranarray(X)
    with threadpool_limits(2, user_api="openmp"):
        rows["core, 2 threads, Fortran-ordered input"] = rate(lambda: est._predict2(Xf), n)
    small = X[:200]
    with threadpool_limits(1, user_api="openmp"):
        rows["core, 1 thread, calls of 200 rows"] = rate(lambda: [est._predict2(small) for _ in range(50)], 200 * 50)
    k = 2000
    rows["row-by-row reference (Python)"] = rate(
        lambda: [make_prediction_ref(est, X[i], est.root) for i in range(k)], k, repeat=1)
    y_train = rng.normal(size=len(X_train))
    dt = DecisionTreeRegressor(max_depth=DEPTH, random_state=0).fit(X_train, y_train)
    rows["sklearn DecisionTreeRegressor.predict"] = rate(lambda: dt.predict(X), n)

    # The reference agrees on the rows it saw.
    got = est._predict2(X[:k])
    ref = np.array([make_prediction_ref(est, X[i], est.root) for i in range(k)])
    assert np.allclose(got, ref, rtol=1e-12, atol=1e-12)

    base = rows["row-by-row reference (Python)"]
    print(f"{n} rows, {P} features, depth-{DEPTH} tree, {N_USED} features per leaf model")
    print(f"{'method':45s} {'rows/s':>14s} {'x reference':>12s}")
    for name, r in rows.items():
        print(f"{name:45s} {r:14,.0f} {r / base:12.0f}")


if __name__ == "__main__":
    main()
