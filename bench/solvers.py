"""Zanil.fit in the core against the plain numpy / scikit-learn transcription.

Leaf-sized problems (50 to 2,000 rows, 5 to 50 columns). Both sides run on
one thread first (BLAS and OpenMP limited to 1), then the core again with
two OpenMP threads over the folds. Run from the project root:

    .venv/bin/python bench/solvers.py
"""
import os
import sys
import time
import warnings

import numpy as np
import threadpoolctl

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from qelta_free import Zanil  # noqa: E402
from tests.oracles.zanil_ref import RefZanil  # noqa: E402

SHAPES = [(50, 5), (100, 10), (200, 10), (300, 20), (500, 20), (500, 40), (1000, 30),
          (2000, 10), (2000, 50)]


def make(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    w = np.zeros(p)
    w[: min(5, p)] = [3.0, -2.0, 1.5, 0.5, 0.25][: min(5, p)]
    return X, X @ w + rng.standard_normal(n) + 1.0


def best_time(fn, min_total=0.3, max_reps=200):
    times = []
    start = time.perf_counter()
    while len(times) < max_reps and (time.perf_counter() - start < min_total or len(times) < 3):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    warnings.simplefilter("ignore")
    print(f"{'rows':>5} {'cols':>4} | {'python ms':>10} {'core ms':>9} {'ratio':>7} | "
          f"{'core 2 thr ms':>13} {'ratio':>7} | same choice")
    ratios = []
    for seed, (n, p) in enumerate(SHAPES):
        X, y = make(n, p, seed)
        with threadpoolctl.threadpool_limits(1):
            t_ref = best_time(lambda: RefZanil().fit(X, y), min_total=1.0, max_reps=10)
            t_core = best_time(lambda: Zanil().fit(X, y))
        with threadpoolctl.threadpool_limits(2, user_api="openmp"):
            t_core2 = best_time(lambda: Zanil().fit(X, y))
        ref, core = RefZanil().fit(X, y), Zanil().fit(X, y)
        same = (ref.lambda_star_idx_, ref.theta_star_) == (core.lambda_star_idx_, core.theta_star_)
        ratios.append(t_ref / t_core)
        print(f"{n:>5} {p:>4} | {t_ref * 1e3:>10.2f} {t_core * 1e3:>9.3f} {t_ref / t_core:>6.1f}x | "
              f"{t_core2 * 1e3:>13.3f} {t_ref / t_core2:>6.1f}x | {same}")
    print(f"single-thread speed-up: min {min(ratios):.1f}x, "
          f"geometric mean {np.exp(np.mean(np.log(ratios))):.1f}x")


if __name__ == "__main__":
    main()
