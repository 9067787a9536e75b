"""Elastic-net path routines and the cross-validated elastic net of the core.

`enet_path` and `celer_path` keep the call shape of scikit-learn's
`enet_path` and celer's `celer_path` (arrays first, keywords after, a triple
back) so the solvers can hand either to the same caller.
"""
import math
import numbers
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning

from qelta_free import _core

_NOT_CONVERGED = ("Objective did not converge. You might want to increase the number of "
                  "iterations, check the scale of the features or consider increasing "
                  "regularisation.")


def check_l1_ratio(l1_ratio):
    """One-line ValueError unless 0 < l1_ratio <= 1.

    A pure ridge mix (0) has no automatic penalty grid: the largest useful
    penalty of the path is infinite there.
    """
    if (not isinstance(l1_ratio, (numbers.Real, np.integer, np.floating))
            or isinstance(l1_ratio, (bool, np.bool_)) or not math.isfinite(l1_ratio) or not 0 < l1_ratio <= 1):
        raise ValueError(f"l1_ratio must be a number greater than 0 and at most 1; got {l1_ratio!r}.")


def _as_2d(X):
    X = np.asarray(X, dtype=np.float64)
    if X.ndim != 2:
        raise ValueError(f"X must be a two-dimensional array, got {X.ndim} dimension(s)")
    return X


def _as_1d(y):
    y = np.asarray(y, dtype=np.float64)
    if y.ndim != 1:
        raise ValueError(f"y must be a one-dimensional array, got {y.ndim} dimension(s)")
    return y


def _opt_vec(v):
    return None if v is None else np.ascontiguousarray(np.atleast_1d(np.asarray(v, dtype=np.float64)))


def enet_path(X, y, *, l1_ratio=0.5, eps=1e-3, n_alphas=100, alphas=None, precompute="auto",
              Xy=None, copy_X=True, coef_init=None, verbose=False, return_n_iter=False,
              positive=False, check_input=True, tol=1e-4, max_iter=1000, **params):
    """Elastic-net path by coordinate descent; returns (alphas, coefs, dual_gaps).

    An integer `alphas` is the grid length, as in recent scikit-learn.
    """
    if positive:
        raise ValueError("positive=True is not supported; use positive=False")
    unknown = set(params) - {"X_offset", "X_scale", "sample_weight", "random_state", "selection",
                             "do_screening", "early_stopping"}
    if unknown:
        raise ValueError(f"Unexpected parameters in params: {sorted(unknown)}")
    if isinstance(alphas, (int, np.integer)) and not isinstance(alphas, bool):
        n_alphas, alphas = int(alphas), None
    pre = {"auto": -1, False: 0, True: 1}.get(precompute if isinstance(precompute, (str, bool)) else True, -1)
    a, coefs, gaps, n_iter, converged = _core.enet_path(
        _as_2d(X), _as_1d(y), float(l1_ratio), float(eps), int(n_alphas), _opt_vec(alphas),
        float(tol), int(max_iter), pre, _opt_vec(coef_init))
    if not converged:
        warnings.warn(_NOT_CONVERGED, ConvergenceWarning, stacklevel=2)
    if return_n_iter:
        return a, coefs, gaps, list(n_iter)
    return a, coefs, gaps


def celer_path(X, y, pb="lasso", eps=1e-3, n_alphas=100, alphas=None, l1_ratio=1.0,
               coef_init=None, max_iter=20, max_epochs=50000, p0=10, verbose=0, tol=1e-6,
               prune=0, return_n_iter=False, **params):
    """Elastic-net path with working sets; returns (alphas, coefs, dual_gaps)."""
    if str(pb).lower() != "lasso":
        raise ValueError(f"Unsupported problem {pb}; only 'lasso' is available")
    a, coefs, gaps, n_iter, converged = _core.celer_path(
        _as_2d(X), _as_1d(y), float(l1_ratio), float(eps), int(n_alphas), _opt_vec(alphas),
        float(tol), int(max_iter), int(max_epochs), int(p0), bool(prune), _opt_vec(coef_init))
    if not converged:
        warnings.warn(_NOT_CONVERGED, ConvergenceWarning, stacklevel=2)
    if return_n_iter:
        return a, coefs, gaps, list(n_iter)
    return a, coefs, gaps


def _folds_of(cv, n):
    if cv is None:
        cv = 5
    if isinstance(cv, (int, np.integer)):
        return _core.kfold_splits(n, int(cv), False, 0)
    if hasattr(cv, "split"):
        return [(np.asarray(tr), np.asarray(te)) for tr, te in cv.split(np.zeros((n, 1)))]
    return [(np.asarray(tr), np.asarray(te)) for tr, te in cv]


class ElasticNetCV:
    """Cross-validated elastic net computed in the core.

    Mirrors scikit-learn's ElasticNetCV for one `l1_ratio`: grid from all
    rows, one path per fold, the penalty of least fold-averaged error, refit
    on all rows. `path` picks the fold-path routine ("enet" or "celer").
    """

    _path = 0

    def __init__(self, l1_ratio=0.5, eps=1e-3, alphas=100, fit_intercept=True, max_iter=1000,
                 tol=1e-4, cv=None, copy_X=True, precompute="auto", p0=10, prune=True, **kwargs):
        self.l1_ratio = l1_ratio
        self.eps = eps
        self.alphas = alphas
        self.fit_intercept = fit_intercept
        self.max_iter = max_iter
        self.tol = tol
        self.cv = cv
        self.copy_X = copy_X
        self.precompute = precompute
        self.p0 = p0
        self.prune = prune
        for k, v in kwargs.items():
            setattr(self, k, v)

    def fit(self, X, y):
        X, y = _as_2d(X), _as_1d(y)
        if X.shape[0] != y.shape[0]:
            raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]} values")
        if isinstance(self.alphas, (int, np.integer)):
            n_alphas, alphas = int(self.alphas), None
        else:
            n_alphas, alphas = 100, _opt_vec(self.alphas)
        folds = _folds_of(self.cv, X.shape[0])
        r = _core.enet_cv(X, y, folds, float(self.l1_ratio), float(self.eps), n_alphas, alphas,
                          bool(self.fit_intercept), float(self.tol), int(self.max_iter),
                          self._path, int(self.p0), bool(self.prune))
        self.alpha_ = r["alpha_"]
        self.alphas_ = r["alphas_"]
        self.mse_path_ = r["mse_path_"]
        self.coef_ = r["coef_"]
        self.intercept_ = r["intercept_"]
        self.dual_gap_ = r["dual_gap_"]
        self.n_iter_ = r["n_iter_"]
        self.l1_ratio_ = self.l1_ratio
        return self

    def predict(self, X):
        return np.asarray(X, dtype=np.float64) @ self.coef_ + self.intercept_


class CelerElasticNetCV(ElasticNetCV):
    """The cross-validated elastic net with working-set fold paths."""

    _path = 1

    def __init__(self, l1_ratio=1.0, eps=1e-3, alphas=100, fit_intercept=True, max_iter=100,
                 tol=1e-4, cv=None, p0=10, prune=True, **kwargs):
        super().__init__(l1_ratio=l1_ratio, eps=eps, alphas=alphas, fit_intercept=fit_intercept,
                         max_iter=max_iter, tol=tol, cv=cv, p0=p0, prune=prune, **kwargs)
