"""Radar axis-order search: the core against the numpy transcription.

Scaled profile values on a coarse grid (many tied orders), n = 7, 8, 9
features: every ordering is scored, 5,040 to 362,880 of them.

    OMP_NUM_THREADS=2 .venv/bin/python bench/axis_order.py
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from oracles.axis_order_ref import exhaustive_order  # noqa: E402

from qelta_free import _core  # noqa: E402


def best_time(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    rng = np.random.default_rng(7)
    grid = np.clip(np.linspace(0, 1, 6), 0.02, 0.98)
    print(f"{'n':>3} {'orderings':>10} {'core ms':>10} {'numpy ms':>10} {'ratio':>8}  same")
    for n in (7, 8, 9):
        v1, v2 = rng.choice(grid, n), rng.choice(grid, n)
        t_core, order = best_time(lambda: _core.radar_axis_order(v1, v2), 5)
        t_ref, ref = best_time(lambda: exhaustive_order(v1, v2), 1)
        orderings = int(np.prod(np.arange(1, n + 1)))
        print(f"{n:>3} {orderings:>10} {t_core * 1e3:>10.2f} {t_ref * 1e3:>10.0f} {t_ref / t_core:>7.0f}x  "
              f"{order.tolist() == ref}")


if __name__ == "__main__":
    main()
