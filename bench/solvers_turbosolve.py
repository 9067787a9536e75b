"""Per-call time of turbosolve on leaf-sized problems: the compiled core
against the numpy/SciPy transcription, side by side.

    OMP_NUM_THREADS=1 .venv/bin/python bench/solvers_turbosolve.py

BLAS is held to one thread so both sides run on one core, as a leaf fit
inside the tree growth does.
"""
import sys
import timeit
from pathlib import Path

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from oracles.turbosolve_ref import turbosolve_ref  # noqa: E402

from qelta_free import _core, turbosolve  # noqa: E402


def per_call(fn, budget=0.2):
    """Best-of-5 seconds per call, with a loop count sized to the budget."""
    t = timeit.timeit(fn, number=1)
    number = max(1, int(budget / max(t, 1e-7)))
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    rng = np.random.default_rng(0)
    rows = [50, 200, 500, 2000]
    cols = [5, 9, 10, 20, 50]
    print(f"{'n':>5} {'p':>3} {'k':>3} {'reference':>11} {'turbosolve':>11} {'core':>11} {'ref/ts':>7} {'ref/core':>8}")
    with threadpool_limits(limits=1):
        for n in rows:
            for p in cols:
                if p >= n:
                    continue
                X = rng.normal(size=(n, p))
                y = X @ rng.normal(size=p) + rng.normal(size=n)
                t_ref = per_call(lambda: turbosolve_ref(X, y, SSE=False))
                t_py = per_call(lambda: turbosolve(X, y, SSE=False))
                t_core = per_call(lambda: _core.turbosolve(X, y, True, "auto", 0.0, 1e-12, False))
                print(
                    f"{n:5d} {p:3d} {p + 1:3d} {t_ref * 1e6:9.1f}us {t_py * 1e6:9.1f}us {t_core * 1e6:9.1f}us"
                    f" {t_ref / t_py:7.2f} {t_ref / t_core:8.2f}"
                )
        # The split search can hand over accumulated Gram statistics instead.
        print("\nfrom sufficient statistics (no pass over the rows):")
        for p in cols:
            X = rng.normal(size=(500, p))
            y = X @ rng.normal(size=p) + rng.normal(size=500)
            ATA, ATy, yty, n = _core.gram_system(X, y, True)
            t_ref = per_call(lambda: turbosolve_ref(X, y, SSE=False))
            t_gram = per_call(lambda: _core.turbosolve_gram(ATA, ATy, n, yty, "auto", 0.0, 1e-12, False))
            print(f"  n=500 p={p:2d}: reference {t_ref * 1e6:8.1f}us  gram {t_gram * 1e6:8.1f}us  ratio {t_ref / t_gram:6.2f}")


if __name__ == "__main__":
    main()
