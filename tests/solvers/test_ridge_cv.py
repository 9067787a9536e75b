"""The core's cross-validated ridge against scikit-learn's RidgeCV with given folds."""
import warnings

import numpy as np
import pytest
from sklearn.linear_model import RidgeCV
from sklearn.model_selection import KFold, TimeSeriesSplit

from qelta_free import _core

PILOT_ALPHAS = (0.01, 0.1, 0.5, 1.0, 5.0, 10.0, 50.0, 100.0)


def _kfold(k):
    return KFold(n_splits=k, shuffle=True, random_state=123)


@pytest.mark.parametrize(
    "n, p, fit_intercept, cv, noise",
    [
        (30, 4, True, _kfold(5), 3.0),
        (40, 6, True, _kfold(5), 0.1),      # low noise: the smallest penalty wins
        (12, 20, True, _kfold(3), 1.0),     # more columns than rows: kernel form
        (25, 3, False, TimeSeriesSplit(4), 1.0),
        (9, 2, True, TimeSeriesSplit(4), 1.0),
        (3, 2, True, _kfold(2), 1.0),       # a one-row test fold: R^2 is NaN
        (2, 3, True, _kfold(2), 1.0),       # every fold NaN: the first penalty
    ],
)
def test_ridge_cv_matches_sklearn(n, p, fit_intercept, cv, noise):
    rng = np.random.default_rng(n * 100 + p)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 5, size=p) + rng.normal(size=p)
    y = 2.0 * X[:, 0] - X[:, -1] + noise * rng.normal(size=n) + 4.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = RidgeCV(alphas=PILOT_ALPHAS, fit_intercept=fit_intercept, cv=cv).fit(X, y)
    got = _core.ridge_cv(X, y, list(PILOT_ALPHAS), fit_intercept, list(cv.split(X)))
    assert got["alpha"] == ref.alpha_
    np.testing.assert_allclose(got["coef"], ref.coef_, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(got["intercept"], ref.intercept_, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(got["mean_scores"][got["best_index"]], ref.best_score_,
                               rtol=1e-9, atol=1e-12)


def test_ridge_cv_scores_by_r2_not_mse():
    # One fold's target is 20 times wider: mean R^2 and mean squared error
    # pick different penalties here, and RidgeCV with folds scores by R^2.
    rng = np.random.default_rng(7)
    n = 24
    X = rng.normal(size=(n, 3))
    y = X @ np.array([1.0, -2.0, 0.5]) + 2.0 * rng.normal(size=n)
    y[:6] *= 20.0
    folds = [(np.setdiff1d(np.arange(n), t), t) for t in np.array_split(np.arange(n), 4)]
    alphas = [0.01, 1.0, 10.0, 100.0]
    by_mse = RidgeCV(alphas=alphas, cv=folds, scoring="neg_mean_squared_error").fit(X, y).alpha_
    got = _core.ridge_cv(X, y, alphas, True, folds)
    assert got["alpha"] == RidgeCV(alphas=alphas, cv=folds).fit(X, y).alpha_ == 100.0
    assert by_mse != got["alpha"]


def test_ridge_cv_ties_keep_first_penalty():
    # A constant target is predicted exactly at every penalty: R^2 is 1
    # everywhere and the first penalty stays.
    X = np.random.default_rng(0).normal(size=(10, 2))
    y = np.full(10, 3.0)
    folds = list(_kfold(5).split(X))
    got = _core.ridge_cv(X, y, [5.0, 0.01, 100.0], True, folds)
    assert got["alpha"] == RidgeCV(alphas=[5.0, 0.01, 100.0], cv=folds).fit(X, y).alpha_ == 5.0
    np.testing.assert_allclose(got["coef"], 0.0, atol=1e-15)
    assert got["intercept"] == pytest.approx(3.0)


def test_ridge_cv_rejects_bad_penalties():
    X = np.ones((4, 1))
    with pytest.raises(ValueError, match="alphas"):
        _core.ridge_cv(X, np.arange(4.0), [], True, [([0, 1], [2, 3])])
    with pytest.raises(ValueError, match="alphas"):
        _core.ridge_cv(X, np.arange(4.0), [-1.0], True, [([0, 1], [2, 3])])
