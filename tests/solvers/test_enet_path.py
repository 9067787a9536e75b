"""Core elastic-net paths and cross-validation against scikit-learn (and celer)."""
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ElasticNetCV as SkElasticNetCV
from sklearn.linear_model import enet_path as sk_enet_path
from sklearn.model_selection import KFold

from qelta_free import _core
from qelta_free.solvers.enet import CelerElasticNetCV, ElasticNetCV, celer_path, enet_path


def _problem(n, p, seed=0, centre=True):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    w = np.zeros(p)
    w[: min(4, p)] = [3.0, -2.0, 1.5, 0.5][: min(4, p)]
    y = X @ w + rng.standard_normal(n)
    if centre:
        X = X - X.mean(axis=0)
        y = y - y.mean()
    return np.asfortranarray(X), y


def _objective(X, y, w, alpha, l1_ratio):
    n = X.shape[0]
    r = y - X @ w
    return r @ r / (2 * n) + alpha * l1_ratio * np.abs(w).sum() + 0.5 * alpha * (1 - l1_ratio) * w @ w


def _sk_path(X, y, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return sk_enet_path(X, y, **kw)


SHAPES = [(100, 10), (40, 60), (300, 30), (12, 3)]


@pytest.mark.parametrize("n,p", SHAPES)
@pytest.mark.parametrize("l1_ratio", [1.0, 0.95, 0.5])
def test_enet_path_matches_sklearn_grid_and_coefficients(n, p, l1_ratio):
    X, y = _problem(n, p)
    a_ref, c_ref, _ = _sk_path(X, y, l1_ratio=l1_ratio, alphas=50, eps=1e-3, tol=1e-8)
    a, c, gaps = enet_path(X, y, l1_ratio=l1_ratio, n_alphas=50, eps=1e-3, tol=1e-8)
    np.testing.assert_allclose(a, a_ref, rtol=1e-12)
    np.testing.assert_allclose(c, c_ref, atol=1e-6)
    assert c.shape == (p, 50) and gaps.shape == (50,)


@pytest.mark.parametrize("precompute", [True, False])
def test_given_alphas_are_sorted_and_warm_started_from_coef_init(precompute):
    X, y = _problem(80, 12, seed=3)
    alphas = [0.01, 0.3, 0.1]
    init = np.linspace(-1, 1, 12)
    a_ref, c_ref, _ = _sk_path(X, y, l1_ratio=0.7, alphas=alphas, coef_init=init, tol=1e-10,
                               precompute=precompute)
    a, c, _ = enet_path(X, y, l1_ratio=0.7, alphas=alphas, coef_init=init, tol=1e-10,
                        precompute=precompute)
    np.testing.assert_array_equal(a, [0.3, 0.1, 0.01])
    np.testing.assert_allclose(a, a_ref)
    np.testing.assert_allclose(c, c_ref, atol=1e-7)


@pytest.mark.parametrize("tol", [1e-2, 1e-3])
def test_loose_tolerance_stops_where_sklearn_stops(tol):
    # A loose tolerance leaves the iterates far from the optimum, so equal
    # answers mean the same gap bound (tol * ||y||^2) and the same checks.
    X, y = _problem(60, 8, seed=5)
    y = 1e3 * y
    _, c_ref, g_ref = _sk_path(X, y, l1_ratio=0.9, alphas=20, tol=tol, precompute=False)
    _, c, g = enet_path(X, y, l1_ratio=0.9, n_alphas=20, tol=tol, precompute=False)
    np.testing.assert_allclose(c, c_ref, rtol=1e-8, atol=1e-8)
    assert np.all(g <= tol * (y @ y) / 60)


def test_zero_target_gives_the_floor_grid_and_zero_coefficients():
    X, _ = _problem(30, 5)
    a, c, _ = enet_path(X, np.zeros(30), l1_ratio=0.5, n_alphas=7)
    np.testing.assert_array_equal(a, np.full(7, np.finfo(np.float64).resolution))
    assert not c.any()


@pytest.mark.parametrize("n,p", SHAPES)
@pytest.mark.parametrize("l1_ratio", [1.0, 0.95, 0.5])
def test_celer_path_reaches_the_same_solutions(n, p, l1_ratio):
    X, y = _problem(n, p, seed=1)
    tol = 1e-8
    a_ref, c_ref, _ = _sk_path(X, y, l1_ratio=l1_ratio, alphas=30, tol=tol)
    a, c, gaps = celer_path(X, y, pb="lasso", l1_ratio=l1_ratio, n_alphas=30, tol=tol, prune=1)
    np.testing.assert_allclose(a, a_ref, rtol=1e-12)
    # Objectives agree within the duality-gap bound; coefficients too where
    # the problem is strongly convex enough to pin them down.
    bound = tol * (y @ y) / n
    for i, alpha in enumerate(a):
        f_ref = _objective(X, y, c_ref[:, i], alpha, l1_ratio)
        f = _objective(X, y, c[:, i], alpha, l1_ratio)
        assert abs(f - f_ref) <= 2 * bound + 1e-12
    assert np.all(gaps <= bound * (1 + 1e-9))
    if n > p:
        np.testing.assert_allclose(c, c_ref, atol=1e-4)


def test_celer_path_against_celer_itself():
    celer = pytest.importorskip("celer")
    X, y = _problem(50, 80, seed=2)
    a_ref, c_ref, _ = celer.celer_path(X, y, "lasso", l1_ratio=0.9, n_alphas=20, tol=1e-10, prune=1)
    a, c, _ = celer_path(X, y, "lasso", l1_ratio=0.9, n_alphas=20, tol=1e-10, prune=1)
    np.testing.assert_allclose(a, a_ref, rtol=1e-12)
    for i, alpha in enumerate(a):
        assert abs(_objective(X, y, c[:, i], alpha, 0.9) - _objective(X, y, c_ref[:, i], alpha, 0.9)) < 1e-8


@pytest.mark.parametrize("routine", [enet_path, celer_path])
def test_nan_input_gives_nan_coefficients_not_a_crash(routine):
    X, y = _problem(20, 4)
    X[3, 1] = np.nan
    _, c, gaps = routine(X, y, l1_ratio=0.5, alphas=[0.1, 0.01])
    assert np.isnan(c).all() and np.isnan(gaps).all()


def test_shape_mismatch_is_a_value_error():
    X, y = _problem(20, 4)
    with pytest.raises(ValueError, match="rows"):
        enet_path(X, y[:-1], l1_ratio=0.5)
    with pytest.raises(ValueError, match="coef_init"):
        enet_path(X, y, l1_ratio=0.5, coef_init=np.zeros(3))
    with pytest.raises(ValueError, match="l1_ratio=0"):
        enet_path(X, y, l1_ratio=0.0)


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("n,p,l1_ratio", [(120, 8, 0.7), (60, 40, 0.95), (30, 50, 0.5)])
def test_cv_matches_sklearn_elastic_net_cv(n, p, l1_ratio, fit_intercept):
    X, y = _problem(n, p, seed=4, centre=False)
    y = y + 3.0
    cv = KFold(5, shuffle=True, random_state=123)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        ref = SkElasticNetCV(l1_ratio=l1_ratio, alphas=50, cv=cv, tol=1e-8, max_iter=10000,
                             fit_intercept=fit_intercept).fit(X, y)
    got = ElasticNetCV(l1_ratio=l1_ratio, alphas=50, cv=cv, tol=1e-8, max_iter=10000,
                       fit_intercept=fit_intercept).fit(X, y)
    np.testing.assert_allclose(got.alphas_, ref.alphas_, rtol=1e-12)
    np.testing.assert_allclose(got.mse_path_, ref.mse_path_, rtol=1e-5)
    assert got.alpha_ == pytest.approx(ref.alpha_, rel=1e-12)
    np.testing.assert_allclose(got.coef_, ref.coef_, atol=1e-5)
    assert got.intercept_ == pytest.approx(ref.intercept_, abs=1e-5)


def test_cv_results_do_not_depend_on_thread_count(monkeypatch):
    X, y = _problem(200, 30, seed=7, centre=False)
    folds = _core.kfold_splits(200, 5, True, 123)
    import threadpoolctl
    out = []
    for threads in (1, 4):
        with threadpoolctl.threadpool_limits(threads, user_api="openmp"):
            out.append(_core.enet_cv(X, y, folds, 0.9, 1e-3, 30, None, True, 1e-6, 1000))
    np.testing.assert_array_equal(out[0]["mse_path_"], out[1]["mse_path_"])
    np.testing.assert_array_equal(out[0]["coef_"], out[1]["coef_"])


def test_celer_cv_agrees_with_the_coordinate_descent_cv():
    X, y = _problem(80, 20, seed=8, centre=False)
    cv = KFold(4, shuffle=True, random_state=123)
    a = ElasticNetCV(l1_ratio=0.9, alphas=30, cv=cv, tol=1e-10, fit_intercept=False).fit(X, y)
    b = CelerElasticNetCV(l1_ratio=0.9, alphas=30, cv=cv, tol=1e-10, fit_intercept=False).fit(X, y)
    np.testing.assert_allclose(a.mse_path_, b.mse_path_, rtol=1e-3)
    assert a.alpha_ == b.alpha_


def test_cv_with_nan_fails_with_a_clear_error():
    X, y = _problem(30, 4, centre=False)
    y[2] = np.nan
    with pytest.raises(RuntimeError, match="not finite"):
        ElasticNetCV(l1_ratio=0.5, alphas=10, cv=3).fit(X, y)
