"""Rank correlation stages of systemic importance, in milliseconds.

The table of bench/importance.py (100,000 rows x 20 standardised columns),
complete and with 2% of the values missing: the Spearman matrix alone, and
with the seeded null sample's matrix from the same sort (what a systemic
call pays before its permuted predictions).

    OMP_NUM_THREADS=2 .venv/bin/python bench/rank_corr.py [n_rows]
"""
import sys
import time

import numpy as np

from qelta_free import _core

P = 20


def table(n, missing, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, P))
    X[:, 1] = 0.8 * X[:, 0] + 0.6 * X[:, 1]
    X[:, 7] = 0.5 * X[:, 6] + 0.9 * X[:, 7]
    X[rng.random((n, P)) < missing] = np.nan
    return _core.standardize_columns(np.asfortranarray(X))[2]


def best(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times) * 1e3


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(123)
    perm = np.empty((n, P), dtype=np.int64, order="F")
    for j in range(P):
        perm[:, j] = rng.permutation(n)
    print(f"{n} rows x {P} columns, ms (best of 7)")
    print(f"{'missing':<10}{'matrix':>10}{'with null':>12}{'null part':>12}")
    for missing in (0.0, 0.02):
        Z = table(n, missing)
        alone = best(lambda: _core.spearman_with_null(Z))
        both = best(lambda: _core.spearman_with_null(Z, perm))
        print(f"{missing:<10.0%}{alone:>10.1f}{both:>12.1f}{both - alone:>12.1f}")


if __name__ == "__main__":
    main()
