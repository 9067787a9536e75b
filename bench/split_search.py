"""Speed of the best-split search: exact refits against sufficient statistics.

Prints, side by side on the same data, the wall time of one root search in
both scoring modes and the candidates each scores per second, on a target
with one step (clipping of the fitted values rarely binds) and on a
piecewise-linear one (it binds for most candidates). The fast mode runs
twice: leaving unsolved the candidates a bound puts far from the best, and
solving every one, with the children's systems solved per candidate.

    OMP_NUM_THREADS=2 .venv/bin/python bench/split_search.py [--rows 100000 --features 20]
"""
import argparse
import time

import numpy as np

from qelta_free import _core


def make_data(n, p, seed=0, nan_frac=0.05):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X @ rng.normal(size=p) + 2.0 * (X[:, 0] > 0.3) + rng.normal(size=n)
    X[rng.random((n, p)) < nan_frac] = np.nan
    return np.column_stack([X, y])


def make_piecewise(n, p, seed=0, nan_frac=0.05):
    """Cells with their own slopes (as bench/fit.py): the children's linear
    fits reach past the target's range, so clipping binds for most candidates."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    cell = (X[:, 0] > 0).astype(int) * 2 + (X[:, 1] > 0.5).astype(int)
    slopes = rng.normal(size=(4, p))
    y = np.einsum("ij,ij->i", X, slopes[cell]) + 3.0 * cell + 0.3 * rng.normal(size=n)
    X[rng.random((n, p)) < nan_frac] = np.nan
    return np.column_stack([X, y])


DATA = {"step": make_data, "piecewise": make_piecewise}


def search(ds, exact, depth=0, max_depth=4, skip=True, core=_core):
    """One root search of ds (features, target last) by `core` (another build of
    the compiled core can be given): (seconds, split record)."""
    sorted_ix = np.asfortranarray(np.argsort(ds[:, :-1], axis=0).astype(np.int64))
    fill = np.nanmedian(ds[:, :-1], axis=0)
    y = ds[:, -1]
    rows = np.arange(ds.shape[0], dtype=np.int64)
    t0 = time.perf_counter()
    rec = core.best_split(ds, rows, ds, sorted_ix, fill, [], False, depth, max_depth, 0.95, y.min(), y.max(), 1,
                          exact, False, skip)
    return time.perf_counter() - t0, rec


def report(label, n, p, exact_too, data="step"):
    ds = DATA[data](n, p)
    # Candidates far from the best left unsolved or every one solved,
    # alternately (the machine's load drifts), best of three each.
    runs = {True: [], False: []}
    for _ in range(3):
        for skip in (False, True):
            runs[skip].append(search(ds, False, skip=skip))
    (tf, rf), (ta, ra) = min(runs[True], key=lambda r: r[0]), min(runs[False], key=lambda r: r[0])
    line = (f"{label:<28} fast {tf:8.3f} s  {rf['n_evaluated'] / tf:12.0f} cand/s  "
            f"(candidates {rf['n_evaluated']}, exact re-fits {rf['n_rescored']})\n"
            f"{'':<28} all solved {ta:7.3f} s  speed-up {ta / tf:5.2f}x  systems solved per candidate "
            f"{ra['n_solved'] / ra['n_evaluated']:.3f} -> {rf['n_solved'] / rf['n_evaluated']:.3f}")
    if exact_too:
        te, re_ = search(ds, True)
        same = (re_['split_type'], re_['feature_index'], re_['threshold']) == (rf['split_type'], rf['feature_index'],
                                                                               rf['threshold'])
        line += (f"\n{'':<28} exact {te:7.3f} s  {re_['n_evaluated'] / te:12.0f} cand/s  "
                 f"speed-up {te / tf:7.1f}x  same split: {same}")
    print(line, flush=True)


def grow(n, p, depth):
    """A depth-limited tree with its leaf models, as the final growth runs it."""
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).parents[1] / "tests" / "tree"))
    from split_helpers import make_est

    ds = make_data(n, p)
    est = make_est(ds, max_depth=depth)
    t0 = time.perf_counter()
    root, next_id = est._build_tree(ds, np.arange(n), ds, inCV=False)
    t = time.perf_counter() - t0
    print(f"{'growth depth ' + str(depth) + f' {n} x {p}':<28} {t:8.3f} s  ({next_id - 1} nodes, leaf models included)",
          flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--depth", type=int, default=4)
    ap.add_argument("--no-growth", action="store_true")
    args = ap.parse_args()
    print(f"threads: {_core.max_threads()}")
    report(f"root {10_000} x {args.features}", 10_000, args.features, exact_too=True)
    report(f"root {args.rows} x {args.features}", args.rows, args.features, exact_too=False)
    # Piecewise-linear targets: clipping of the children's fits binds widely.
    report(f"piecewise {10_000} x {args.features}", 10_000, args.features, exact_too=True, data="piecewise")
    report(f"piecewise {args.rows} x {args.features}", args.rows, args.features, exact_too=False, data="piecewise")
    if not args.no_growth:
        grow(args.rows, args.features, args.depth)


if __name__ == "__main__":
    main()
