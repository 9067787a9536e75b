"""Single-value imputation of missing numeric features.

Missing values stay in the dataset matrix, where the split rules route them;
the filled copies made here serve the linear models, scalers, correlations
and reports.
"""
import numpy as np
import pandas as pd
import scipy.stats as st

from qelta_free import _core

_STATS = {
    "median": np.median,
    "mean": np.mean,
    "mode": lambda v: st.mode(v).mode,
    "sd": np.std,
    "min": np.min,
    "max": np.max,
}


def stat_columns(catvar, p):
    """Positions whose statistics are kept: all columns, or the non-categorical ones."""
    if catvar is None:
        return np.arange(p)
    keep = np.full(p, True)
    keep[catvar] = False
    return np.where(keep)[0]


def get_col_stat(est, X, stat="median"):
    stat = stat.lower()
    p = X.shape[1]
    if stat not in _STATS:
        raise ValueError("stat must be one of {median, mean, mode, sd, min, max}")
    fn = _STATS[stat]
    cols = stat_columns(est.catvar, p)
    out = np.zeros(len(cols))
    for k, j in enumerate(cols):
        col = X[:, j]
        out[k] = fn(col[~np.isnan(col)])
    return out


def fill_NAs(est, X):
    if est.df_NAs is None and est.stat_vals is None:
        return np.asarray(X)
    missing = pd.isna(X)
    if not np.any(missing):
        return np.asarray(X)
    Xc = np.asarray(X)
    if Xc.dtype != np.float64:
        Xc = np.array(X, copy=True)
    # (A float64 block is filled by the core in a copy of its own.)
    shape = Xc.shape
    if Xc.ndim == 1:
        Xc = Xc.reshape(1, -1)
        missing = np.asarray(missing).reshape(1, -1)
    missing = np.asarray(missing)
    p = Xc.shape[1]
    cols = range(p) if est.catvar is None else est.non_categ_cols
    # Only columns that actually hold a missing value need a fill value, so a
    # short stat_vals fails exactly when it is really short.
    fill_cols, fill_vals = [], []
    for k, j in enumerate(cols):
        if missing[:, j].any():
            fill_cols.append(int(j))
            fill_vals.append(est.stat_vals[k])
    if Xc.dtype == np.float64:
        Xc = _core.fill_nans(Xc, fill_cols, np.asarray(fill_vals, dtype=np.float64))
    else:
        for j, v in zip(fill_cols, fill_vals):
            Xc[missing[:, j], j] = v
    return Xc.reshape(shape)


class MissingValuesMixin:
    """Missing-value statistics and filling of `QELTARegressor`. A class of
    its own, so that code choosing a faster route can tell the library's
    filling from a subclass's without importing the estimator."""

    def _get_col_stat(self, X, stat="median"):
        return get_col_stat(self, X, stat)

    def _fill_NAs(self, X):
        return fill_NAs(self, X)
