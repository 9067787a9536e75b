"""Rank correlation stages of systemic importance, in milliseconds.

The table of bench/importance.py (its rows standardised as systemic importance
does), complete and with 2% of the values missing: the Spearman matrix alone,
and with the seeded null sample's matrix from the same sort; beside them the
core's drawing of the null sample's row orders, which runs on a thread of its
own meanwhile. Wall and processor time, best of 7.

    OMP_NUM_THREADS=2 .venv/bin/python bench/rank_corr.py [n_rows]
"""
import sys
import time

import numpy as np

from importance import P, data
from qelta_free import _core


def best(fn, repeat=7):
    wall, cpu = [], []
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - t)
        cpu.append(time.process_time() - c)
    return min(wall) * 1e3, min(cpu) * 1e3


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    state = np.random.default_rng(123).bit_generator.state
    perm = _core.generator_permutations(n, P, state)
    print(f"{n} rows x {P} columns, ms (wall / processor)")
    print(f"{'':<24}{'complete':>16}{'2% missing':>16}")
    rows = {"matrix": [], "with null sample": [], "null sample's draw": []}
    for missing in (0.0, 0.02):
        X, _ = data(n, missing)
        Z = _core.standardize_columns(np.asfortranarray(X.to_numpy()))[2]
        rows["matrix"].append(best(lambda: _core.spearman_with_null(Z)))
        rows["with null sample"].append(best(lambda: _core.spearman_with_null(Z, perm)))
        rows["null sample's draw"].append(best(lambda: _core.generator_permutations(n, P, state)))
    for what, cells in rows.items():
        print(f"{what:<24}" + "".join(f"{f'{w:.1f} / {c:.1f}':>16}" for w, c in cells))


if __name__ == "__main__":
    main()
