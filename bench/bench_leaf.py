"""One core call per leaf (`_core.leaf_fit`) against the same leaf assembled
from the estimator's methods (each a core call of its own, with the Python
conversions between them), and the gain of fitting leaves on several Python
threads (the core releases the GIL).

Run: OMP_NUM_THREADS=1 .venv/bin/python bench/bench_leaf.py
"""
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parents[1] / "tests" / "leaf"))
from leaf_helpers import make_est  # noqa: E402
from test_leaf_fit import _python_leaf  # noqa: E402

from qelta_free import _core  # noqa: E402
from qelta_free.tree.leaf import leaf_options  # noqa: E402

AUTO = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


def best_of(f, reps=3):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


rng = np.random.default_rng(0)
print(f"{'n':>6} {'p':>4} {'model':>9} {'methods s':>15} {'core s':>9} {'ratio':>7}")
for n, p in [(40, 5), (200, 10), (1000, 20)]:
    X = rng.normal(size=(n, p))
    Y = X[:, 0] - 0.5 * X[:, 1] + rng.normal(size=n)
    for model in ["zanil", "adaptive"]:
        est = make_est(model_in_leaves=model)
        opts = leaf_options(est, AUTO, 0.001)
        tp = best_of(lambda: _python_leaf(est, X, Y, AUTO, 0.001))
        tc = best_of(lambda: _core.leaf_fit(X, Y, opts))
        print(f"{n:>6} {p:>4} {model:>9} {tp:>15.4f} {tc:>9.4f} {tp / tc:>7.2f}")

blocks = [(rng.normal(size=(1500, 15)), rng.normal(size=1500)) for _ in range(16)]
opts = leaf_options(make_est(), AUTO, 0.001)
t1 = best_of(lambda: [_core.leaf_fit(X, Y, opts) for X, Y in blocks], 2)
with ThreadPoolExecutor(4) as pool:
    t4 = best_of(lambda: list(pool.map(lambda b: _core.leaf_fit(b[0], b[1], opts), blocks)), 2)
print(f"16 leaves: serial {t1:.3f} s, 4 Python threads {t4:.3f} s, speed-up {t1 / t4:.2f}")
