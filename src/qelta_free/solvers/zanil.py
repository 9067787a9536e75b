"""Zanil: relaxed elastic net with cross-validated penalty and relaxation weight.

The path computations, the cross-validation and the refits run in the core
(`qelta_free._core.zanil_fit`); this class holds the hyper-parameters, the
fitted attributes and the scikit-learn style parameter protocol.
"""
import math
import numbers
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning

from qelta_free import _core
from qelta_free.solvers.adaptive import adaptive_n_folds
from qelta_free.solvers.enet import _as_2d, celer_path, check_l1_ratio, enet_path


def _warn_unconverged(count):
    # One warning per fit, however many penalties of its paths stopped short.
    if count > 0:
        warnings.warn(f"Objective did not converge in {count} coordinate descent run(s) of this fit: each "
                      "stopped at its iteration cap with a duality gap above tol. You might want to "
                      "increase tol, check the scale of the features or drop near-collinear columns.",
                      ConvergenceWarning, stacklevel=3)


def _print_notes(notes):
    for note in notes:
        print(note)


def _is_number(value):
    return isinstance(value, (numbers.Real, np.integer, np.floating))


def check_se_mult(value, name="se_mult"):
    """One-line ValueError unless the standard-error multiplier is a finite number
    (0 or less keeps the penalty of the lowest cross-validated error)."""
    if not (_is_number(value) and math.isfinite(value)):
        raise ValueError(f"{name} must be a finite number (standard errors added to the lowest cross-validated "
                         f"error; 0 keeps the lowest); got {value!r}.")


def check_tol(tol):
    """One-line ValueError unless tol is None (the built-in tolerances) or a number of at least 0."""
    if tol is None:
        return
    if not (_is_number(tol) and math.isfinite(tol) and tol >= 0):
        raise ValueError(f"tol must be None (the built-in tolerances) or a finite number of at least 0; got {tol!r}.")


def _as_arrays(X, y):
    X = _as_2d(X)
    y = np.asarray(y, dtype=np.float64)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be a one-dimensional array, got shape {y.shape}")
    if X.shape[0] != y.shape[0]:
        raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]} values")
    return X, y


# Relaxed elastic net: penalty index and relaxation weight chosen together by
# cross-validation. The class carries no documentation text of its own.
class Zanil:
    def __init__(self, l1_ratio=0.95, relax=True, n_alphas=50, cv_n_folds=5, se_mult=1,
                 tol=None, TS=False, verbose=1):
        self.l1_ratio = l1_ratio
        self.relax = relax
        self.n_alphas = n_alphas
        self.cv_n_folds = cv_n_folds
        self.se_mult = se_mult
        self.tol = tol
        self.TS = TS
        self.verbose = verbose
        self.coef_ = None
        self.intercept_ = None
        self.lambda_star_idx_ = None
        self.theta_star_ = None

    def get_params(self, deep=True):
        return {
            "l1_ratio": self.l1_ratio,
            "relax": self.relax,
            "n_alphas": self.n_alphas,
            "cv_n_folds": self.cv_n_folds,
            "se_mult": self.se_mult,
            "tol": self.tol,
        }

    def set_params(self, **parameters):
        for parameter, value in parameters.items():
            setattr(self, parameter, value)
        return self

    def _get_solver(self, n, p):
        # The core's rule table (working sets pay off for a lasso-like mix
        # in the band around n == p and for wide data).
        if _core.zanil_path_kind(int(n), int(p), float(self.l1_ratio)):
            return celer_path, {"pb": "lasso", "prune": 1}
        return enet_path, {"check_input": True}

    def fit(self, X, y):
        check_l1_ratio(self.l1_ratio)
        check_se_mult(self.se_mult)
        check_tol(self.tol)
        X, y = _as_arrays(X, y)
        # The paths would turn NaN into an all-zero model that looks valid.
        if not (np.isfinite(X).all() and np.isfinite(y).all()):
            raise ValueError("X and y must hold finite numbers only (no NaN or infinity); "
                             "fill or drop missing values before fitting Zanil.")
        n, p = X.shape
        self.n_samples = n
        self.n_features = p
        self.cv_n_folds = adaptive_n_folds(n, self.cv_n_folds)
        r = _core.zanil_fit(
            X, y, float(self.l1_ratio), bool(self.relax), int(self.n_alphas), int(self.cv_n_folds),
            float(self.se_mult), None if self.tol is None else float(self.tol), bool(self.TS),
            int(self.verbose))
        _print_notes(r["notes"])
        _warn_unconverged(r["n_unconverged"])
        if r["relaxed"]:
            self.theta_grid = r["theta_grid"]
            self.main_tol_ = r["main_tol_"]
            self.cv_tol_ = r["cv_tol_"]
            self.n_thetas = r["n_thetas"]
            self.lambda_star_idx_ = r["lambda_star_idx_"]
            self.theta_star_ = r["theta_star_"]
        self.coef_ = r["coef_"]
        self.intercept_ = r["intercept_"]
        return self

    def predict(self, X):
        return np.dot(X, self.coef_) + self.intercept_

    def _perform_cv(self, X, y):
        X, y = _as_arrays(X, y)
        idx, theta, _, notes = _core.zanil_perform_cv(
            X, y, float(self.l1_ratio), int(self.n_alphas), np.asarray(self.theta_grid, dtype=float),
            int(self.cv_n_folds), bool(self.TS), float(self.cv_tol_), float(self.se_mult))
        _print_notes(notes)
        return idx, theta

    def _compute_path_mse(self, X_train_c, y_train_c, X_test, y_test, path_coefs, path_alphas,
                          Xt_mean, yt_mean):
        results, notes = _core.zanil_path_mse(
            np.asarray(X_train_c, dtype=float), np.asarray(y_train_c, dtype=float),
            np.asarray(X_test, dtype=float), np.asarray(y_test, dtype=float),
            np.asarray(path_coefs, dtype=float), np.asarray(path_alphas, dtype=float),
            np.asarray(Xt_mean, dtype=float), float(yt_mean), float(self.l1_ratio),
            int(self.n_alphas), np.asarray(self.theta_grid, dtype=float), float(self.cv_tol_))
        _print_notes(notes)
        return results
