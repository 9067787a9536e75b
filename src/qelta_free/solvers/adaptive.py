"""Adaptive elastic net: ridge pilot, column reweighting, cross-validated elastic net."""
import math

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import ElasticNetCV as ScikitNetCV
from sklearn.linear_model import RidgeCV
from sklearn.model_selection import KFold, TimeSeriesSplit
from sklearn.utils.validation import check_array, check_is_fitted, check_X_y

# Penalties of the ridge pilot and the powers tried when gamma is "cv"; the
# core's adaptive fit uses the same lists (cpp/solvers/adaptive.hpp).
PILOT_ALPHAS = (0.01, 0.1, 0.5, 1.0, 5.0, 10.0, 50.0, 100.0)
GAMMA_CANDIDATES = (0, 0.5, 1, 2)


def adaptive_n_folds(n, cv_n_folds):
    """Folds actually usable on n rows: 2 below 4 rows, else at most n // 2."""
    return 2 if n < 4 else min(cv_n_folds, n // 2)


def check_gamma(gamma):
    """One-line ValueError unless gamma is "cv" (any letter case) or a number of at least 0."""
    if isinstance(gamma, str) and gamma.lower() == "cv":
        return
    try:
        value = float(gamma)
    except (TypeError, ValueError):
        value = math.nan
    # NaN fails the comparison too.
    if not value >= 0:
        raise ValueError(f'gamma must be "cv" or a number of at least 0; got {gamma!r}.')


def is_gamma_search(gamma):
    return isinstance(gamma, str) and gamma.lower() == "cv"


class AdaptiveNetCV(RegressorMixin, BaseEstimator):
    """Adaptive elastic net with cross-validated penalties.

    A cross-validated ridge fit gives pilot coefficients; column j is then
    weighted by 1 / |pilot_j| ** gamma and a cross-validated elastic net is
    fitted on the reweighted columns. Its coefficients, divided by the
    weights, are the coefficients on the input columns. With gamma "cv" the
    power is chosen among 0, 0.5, 1 and 2 by a Bayesian information
    criterion, n * log(lowest mean CV error) + log(n) * (non-zero count).
    """

    def __init__(self, l1_ratio=0.5, gamma="cv", alphas=50, cv_n_folds=5, eps=0.001,
                 fit_intercept=True, max_iter=100, tol=0.0001, TS=False):
        self.l1_ratio = l1_ratio
        self.gamma = gamma
        self.alphas = alphas
        self.cv_n_folds = cv_n_folds
        self.eps = eps
        self.fit_intercept = fit_intercept
        self.max_iter = max_iter
        self.tol = tol
        self.TS = TS

    def _new_net(self, cv):
        return ScikitNetCV(l1_ratio=self.l1_ratio, eps=self.eps, alphas=self.alphas,
                           fit_intercept=self.fit_intercept, max_iter=self.max_iter,
                           tol=self.tol, cv=cv, precompute=False)

    def fit(self, X, y):
        check_gamma(self.gamma)
        X, y = check_X_y(X, y, accept_sparse=False)
        n, p = X.shape

        # The lowered count is written back, so a later fit starts from it.
        self.cv_n_folds = adaptive_n_folds(n, self.cv_n_folds)
        if self.TS:
            cv = TimeSeriesSplit(n_splits=self.cv_n_folds)
        else:
            cv = KFold(n_splits=self.cv_n_folds, shuffle=True, random_state=123)

        stage1 = RidgeCV(alphas=PILOT_ALPHAS, fit_intercept=self.fit_intercept, cv=cv)
        stage1.fit(X, y)

        if is_gamma_search(self.gamma):
            logn = np.log(n)
            best_BIC = np.inf
            best = None
            for g in GAMMA_CANDIDATES:
                current_weights = 1.0 / (np.abs(stage1.coef_) ** g)
                X_w = X / current_weights
                m = self._new_net(cv).fit(X_w, y)
                best_mse = np.min(np.mean(m.mse_path_, axis=1))
                n_coefs = np.count_nonzero(m.coef_)
                current_BIC = n * np.log(best_mse) + logn * n_coefs
                # Strict: on equal criteria the smaller power stays.
                if current_BIC < best_BIC:
                    best_BIC = current_BIC
                    best = (g, m, current_weights)
            if best is None:
                # Without a winner the attributes of an earlier fit would
                # survive next to this fit's pilot; refuse instead.
                raise ValueError(
                    "AdaptiveNetCV: no gamma candidate (0, 0.5, 1, 2) gave a finite "
                    "cross-validated error; X or y holds missing or infinite values")
            gamma_, model, weights = best
        else:
            gamma_ = self.gamma
            weights = 1.0 / (np.abs(stage1.coef_) ** gamma_)
            model = self._new_net(cv).fit(X / weights, y)

        # Fitted state is replaced only once the whole fit has succeeded.
        self.n_features_in_ = p
        self.stage1_ = stage1
        self.gamma_ = gamma_
        self.model_ = model
        self.weights_ = weights
        self.coef_ = model.coef_ / weights
        self.intercept_ = model.intercept_
        return self

    def predict(self, X):
        check_is_fitted(self)
        X = check_array(X)
        return X @ self.coef_ + self.intercept_
