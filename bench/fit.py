"""Speed of the default fit, with scikit-learn's trees on the same data for scale.

Synthetic piecewise-linear data (a different linear model in each cell of a
depth-2 partition, 5% missing values). For each size it prints the default
QELTARegressor fit time with the share spent in depth selection, final
growth and prediction of the training rows, and, side by side in the same
run, DecisionTreeRegressor and HistGradientBoostingRegressor.

    OMP_NUM_THREADS=2 .venv/bin/python bench/fit.py [--sizes 1000x5,10000x20] [--cv pro]
"""
import argparse
import contextlib
import io
import time
from collections import defaultdict

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.tree import DecisionTreeRegressor

from qelta_free import QELTARegressor
from qelta_free.tree import fit_final


def make_data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    cell = (X[:, 0] > 0).astype(int) * 2 + (X[:, 1] > 0.5).astype(int)
    slopes = rng.normal(size=(4, p))
    y = np.einsum("ij,ij->i", X, slopes[cell]) + 3.0 * cell + 0.3 * rng.normal(size=n)
    X[rng.random((n, p)) < 0.05] = np.nan
    return X, y


FIT_PHASES = [
    (QELTARegressor, "_select_depth_road", "depth selection"),
    (fit_final, "grow_final_tree", "final growth"),
    (QELTARegressor, "predict", "prediction"),
]


@contextlib.contextmanager
def phase_timers(timings, wrapped=FIT_PHASES):
    """Accumulates wall time of the (owner, attribute, label) phases while the block runs."""
    saved = []
    for owner, name, label in wrapped:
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000x5,1000x20,10000x5,10000x20,100000x5,100000x20")
    parser.add_argument("--cv", default="pro")
    args = parser.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]

    header = f"{'rows':>7} {'p':>3} {'QELTA s':>8} {'depth':>5} {'select':>7} {'final':>6} {'predict':>7}" \
             f" {'R2':>6} | {'DTree s':>8} {'R2':>6} | {'HistGB s':>8} {'R2':>6} | {'QELTA/HGB':>9}"
    print(header)
    for n, p in sizes:
        n_test = min(n, 20000)
        X_all, y_all = make_data(n + n_test, p)
        X, y, Xt, yt = X_all[:n], y_all[:n], X_all[n:], y_all[n:]
        timings = defaultdict(float)
        est = QELTARegressor(CV=args.cv)
        with phase_timers(timings), contextlib.redirect_stdout(io.StringIO()):
            t0 = time.perf_counter()
            est.fit(X, y)
            fit_s = time.perf_counter() - t0
        r2 = 1 - np.mean((yt - est.predict(Xt)) ** 2) / np.var(yt)
        t0 = time.perf_counter()
        dt = DecisionTreeRegressor(max_depth=8, random_state=0).fit(X, y)
        dt_s = time.perf_counter() - t0
        dt_r2 = dt.score(Xt, yt)
        t0 = time.perf_counter()
        hgb = HistGradientBoostingRegressor(random_state=0).fit(X, y)
        hgb_s = time.perf_counter() - t0
        hgb_r2 = hgb.score(Xt, yt)
        share = {k: v / fit_s for k, v in timings.items()}
        print(f"{n:>7} {p:>3} {fit_s:>8.2f} {est.max_depth:>5} {share['depth selection']:>7.0%}"
              f" {share['final growth']:>6.0%} {share['prediction']:>7.0%} {r2:>6.3f} |"
              f" {dt_s:>8.2f} {dt_r2:>6.3f} | {hgb_s:>8.2f} {hgb_r2:>6.3f} | {fit_s / hgb_s:>9.1f}", flush=True)


if __name__ == "__main__":
    main()
