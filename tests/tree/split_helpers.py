"""Shared set-up of the split-search and growth tests."""
import math

import numpy as np

from qelta_free import QELTARegressor

from oracles import split_ref


def make_data(n, p, seed, nan_frac=0.1, kind="normal"):
    """A Dataset matrix (features with NaN, target last) with a few-valued
    column, a column of tied values and a step in the target."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    if p > 0:
        X[:, 0] = rng.integers(0, 3, n)
    if p > 1:
        X[:, 1] = np.round(X[:, 1], 1)
    if kind == "collinear" and p > 2:
        X[:, 2] = 2 * X[:, 0]
    y = X @ rng.normal(size=p) + 0.5 * rng.normal(size=n) + 2.0 * (X[:, -1] > 0)
    for j in range(p):
        X[rng.random(n) < nan_frac, j] = np.nan
    return np.column_stack([X, y])


def make_est(ds, catvar=None, **kw):
    """An estimator carrying the fitted state growth reads, for Dataset matrix ds."""
    state = dict(y_LB=-math.inf, y_UB=math.inf)
    est = QELTARegressor(**kw)
    for k, v in state.items():
        setattr(est, k, v)
    X, y = ds[:, :-1], ds[:, -1]
    p = X.shape[1]
    est.catvar = catvar
    est.non_categ_cols = [j for j in range(p) if catvar is None or j not in catvar]
    est.df_NAs = "some" if np.isnan(X).any() else None
    est.stat_vals = np.array([np.nanmedian(X[:, j]) if not np.isnan(X[:, j]).all() else 0.0
                              for j in est.non_categ_cols])
    est.YLB_root0, est.YUB_root0 = float(y.min()), float(y.max())
    est.Ymin_root, est.Ymax_root = est.YLB_root0, est.YUB_root0
    est.colnamesX = [f"x{j}" for j in range(p)]
    est.sorted_ix_dict = {j: np.argsort(X[:, j]) for j in range(p)}
    return est


def reference(est, dataset, row_indices, ref_ds, inCV, curr_depth):
    """The slow transcription's record for the estimator's settings."""
    p = ref_ds.shape[1] - 1
    from qelta_free.tree.growth import fill_vector
    sorted_ix = np.column_stack([est.sorted_ix_dict[j] for j in range(p)])
    return split_ref.best_split(dataset, np.asarray(row_indices), ref_ds, sorted_ix, fill_values=fill_vector(est, p),
                                catvar=est.catvar, in_cv=inCV, curr_depth=curr_depth, max_depth=est.max_depth,
                                stopping_r2=est.stoppingR2, ylb=est.YLB_root0, yub=est.YUB_root0,
                                verbose=1 if est.verboseCV > 0 else 0)
