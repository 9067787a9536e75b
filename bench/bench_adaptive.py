"""Adaptive elastic net: scikit-learn based AdaptiveNetCV against the core's adaptive_fit.

Run: OMP_NUM_THREADS=1 .venv/bin/python bench/bench_adaptive.py
"""
import time
import warnings

import numpy as np

from qelta_free import AdaptiveNetCV, _core


def best_of(f, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    warnings.simplefilter("ignore")
    print(f"{'n':>6} {'p':>4} {'gamma':>6} {'sklearn s':>10} {'core s':>10} {'ratio':>7}")
    for n, p in [(30, 5), (200, 10), (1000, 20), (5000, 30)]:
        rng = np.random.default_rng(n)
        X = rng.normal(size=(n, p))
        y = X[:, :3] @ np.array([1.0, -2.0, 0.5]) + rng.normal(size=n)
        for gamma in ("cv", 1):
            t_py = best_of(lambda: AdaptiveNetCV(gamma=gamma).fit(X, y))
            t_core = best_of(lambda: _core.adaptive_fit(X, y, gamma=gamma))
            print(f"{n:>6} {p:>4} {gamma!s:>6} {t_py:>10.4f} {t_core:>10.4f} {t_py / t_core:>7.1f}")


if __name__ == "__main__":
    main()
