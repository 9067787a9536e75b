"""Zanil: parameters, path-routine choice, cross-validation and fit.

The reference is tests/oracles/zanil_ref.py, a plain numpy / scikit-learn
transcription run on the same data.
"""
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import threadpoolctl
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import enet_path as sk_enet_path

import qelta_free
from qelta_free import Zanil, _core
from qelta_free.solvers.enet import celer_path, enet_path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from oracles.zanil_ref import RefZanil, ref_choose  # noqa: E402


def _data(n, p, seed, shift=2.0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    w = np.zeros(p)
    w[: min(4, p)] = [3.0, -2.0, 1.5, 0.5][: min(4, p)]
    y = X @ w + rng.standard_normal(n) + shift
    return X, y


def _ref_fit(X, y, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return RefZanil(**kw).fit(X, y)


# ---------------------------------------------------------------- parameters

def test_defaults_and_parameter_protocol():
    z = Zanil()
    assert (z.l1_ratio, z.relax, z.n_alphas, z.cv_n_folds, z.se_mult, z.tol, z.TS, z.verbose) == (
        0.95, True, 50, 5, 1, None, False, 1)
    assert (z.coef_, z.intercept_, z.lambda_star_idx_, z.theta_star_) == (None, None, None, None)
    assert z.set_params(TS=True, verbose=0, not_a_param=7) is z
    assert z.not_a_param == 7
    assert list(z.get_params()) == ["l1_ratio", "relax", "n_alphas", "cv_n_folds", "se_mult", "tol"]
    assert Zanil(0.5, False, 20, 3, 2, 1e-5, True, 0).get_params()["tol"] == 1e-5


def test_module_binds_core_routines_under_library_names():
    assert qelta_free.Zanil is Zanil
    assert qelta_free.celer_path is celer_path
    assert qelta_free.CelerNetCV.__name__ == "CelerElasticNetCV"
    assert Zanil.__bases__ == (object,)


@pytest.mark.parametrize("n,p,l1_ratio,expected", [
    (1000, 49, 0.95, "enet"),
    (96, 100, 0.95, "celer"),
    (96, 100, 0.3, "enet"),
    (95, 100, 0.95, "enet"),
    (94, 100, 0.95, "celer"),
    (105, 100, 0.95, "enet"),
    (400, 400, 0.95, "enet"),
    (300, 400, 0.95, "celer"),
])
def test_get_solver_rule_table(n, p, l1_ratio, expected):
    routine, kw = Zanil(l1_ratio=l1_ratio)._get_solver(n, p)
    if expected == "enet":
        assert routine is enet_path and kw == {"check_input": True}
    else:
        assert routine is celer_path and kw == {"pb": "lasso", "prune": 1}
    # The core makes the same choice for its own paths.
    assert _core.zanil_path_kind(n, p, l1_ratio) == (expected == "celer")
    again = Zanil(l1_ratio=l1_ratio)._get_solver(n, p)[1]
    assert again == kw and again is not kw


@pytest.mark.parametrize("n,p", [(120, 10), (96, 100), (40, 100)])
def test_solver_routines_take_zanil_call_shape(n, p):
    # Main path with n_alphas, then a warm-started sub-path with given alphas,
    # each with the keyword dict of the rule table.
    X, y = _data(n, p, 3)
    Xc, yc = np.asfortranarray(X - X.mean(axis=0)), y - y.mean()
    routine, kw = Zanil()._get_solver(n, p)
    alphas, coefs, _ = routine(Xc, yc, l1_ratio=0.95, n_alphas=20, eps=0.001, tol=1e-8, **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref_alphas, ref_coefs, _ = sk_enet_path(Xc, yc, l1_ratio=0.95, alphas=20, eps=0.001, tol=1e-8)
    np.testing.assert_allclose(alphas, ref_alphas, rtol=1e-12)
    np.testing.assert_allclose(coefs, ref_coefs, atol=1e-3 if p > n else 1e-6)
    active = np.flatnonzero(coefs[:, 10])
    sub_routine, kw = Zanil()._get_solver(n, len(active))
    relaxed = np.array([1.0, 0.5, 1e-9]) * alphas[10]
    _, sub, _ = sub_routine(Xc[:, active], yc, l1_ratio=0.95, coef_init=coefs[active, 10].copy(),
                            alphas=relaxed, eps=0.001, tol=1e-10, **kw)
    np.testing.assert_allclose(sub[:, 0], coefs[active, 10], atol=1e-4)
    ols = np.linalg.lstsq(Xc[:, active], yc, rcond=None)[0]
    np.testing.assert_allclose(sub[:, 2], ols, atol=1e-4)


def test_path_wrapper_warns_when_it_runs_out_of_iterations():
    X, y = _data(60, 8, 0)
    with pytest.warns(ConvergenceWarning):
        enet_path(X - X.mean(0), y - y.mean(), l1_ratio=0.5, alphas=[1e-6], tol=1e-14, max_iter=2)


@pytest.mark.parametrize("n,p,l1_ratio,celer", [
    (200, 40, 0.95, False), (96, 100, 0.95, True), (96, 100, 0.35, False), (50, 100, 0.95, True)])
def test_non_relaxed_class_choice_uses_the_0_4_cut(n, p, l1_ratio, celer):
    assert _core.zanil_cv_kind(n, p, l1_ratio) == celer


def test_predict_before_fit_is_a_type_error():
    with pytest.raises(TypeError):
        Zanil().predict(np.ones((2, 3)))


# ------------------------------------------------------- against the oracle

FIXTURES = [
    # n, p, seed, keywords
    (200, 10, 0, {}),
    (60, 8, 1, {}),
    (500, 40, 2, {}),
    (30, 5, 3, {}),
    (100, 30, 4, {}),
    (80, 12, 5, {"l1_ratio": 0.5}),
    (80, 12, 6, {"se_mult": 0}),
    (90, 10, 7, {"TS": True}),
    (120, 15, 8, {"tol": 1e-5, "n_alphas": 20}),
    (9, 3, 9, {}),
]


@pytest.mark.parametrize("n,p,seed,kw", FIXTURES)
def test_relaxed_fit_matches_the_reference(n, p, seed, kw):
    X, y = _data(n, p, seed)
    ref = _ref_fit(X, y, **kw)
    got = Zanil(**kw).fit(X, y)
    assert got.lambda_star_idx_ == ref.lambda_star_idx_
    assert got.theta_star_ == ref.theta_star_
    assert got.cv_n_folds == ref.cv_n_folds
    np.testing.assert_array_equal(got.coef_ != 0, ref.coef_ != 0)
    np.testing.assert_allclose(got.coef_, ref.coef_, atol=1e-6)
    assert got.intercept_ == pytest.approx(ref.intercept_, abs=1e-6)
    np.testing.assert_array_equal(got.theta_grid, ref.theta_grid)
    assert (got.main_tol_, got.cv_tol_, got.n_thetas) == (ref.main_tol_, ref.cv_tol_, ref.n_thetas)


@pytest.mark.parametrize("n,p,seed", [(45, 60, 6), (10, 200, 7)])
def test_wide_relaxed_fit_matches_the_reference_with_celer(n, p, seed):
    pytest.importorskip("celer")
    X, y = _data(n, p, seed)
    ref = _ref_fit(X, y)
    got = Zanil().fit(X, y)
    assert (got.lambda_star_idx_, got.theta_star_) == (ref.lambda_star_idx_, ref.theta_star_)
    np.testing.assert_allclose(got.coef_, ref.coef_, atol=1e-4)


def test_cv_error_cube_matches_the_reference():
    X, y = _data(150, 12, 11)
    ref = _ref_fit(X, y)
    z = Zanil().fit(X, y)
    idx, theta, cube, _ = _core.zanil_perform_cv(X, y, 0.95, 50, z.theta_grid, z.cv_n_folds, False,
                                                 z.cv_tol_, 1.0)
    np.testing.assert_allclose(cube, ref.test_mse_3D_, rtol=1e-6)
    assert (idx, theta) == (ref.lambda_star_idx_, ref.theta_star_)
    assert z._perform_cv(X, y) == (idx, theta)


@pytest.mark.parametrize("n,p,seed,l1_ratio", [(200, 10, 0, 0.95), (60, 8, 1, 0.5), (50, 100, 2, 0.95)])
def test_non_relaxed_fit_matches_cross_validated_elastic_net(n, p, seed, l1_ratio):
    X, y = _data(n, p, seed)
    ref = _ref_fit(X, y, relax=False, l1_ratio=l1_ratio)
    z = Zanil(relax=False, l1_ratio=l1_ratio)
    z.fit(X, y)
    np.testing.assert_allclose(z.coef_, ref.coef_, atol=1e-3 if p > n else 1e-8)
    assert z.intercept_ == pytest.approx(ref.intercept_, abs=1e-3)
    # The relaxed-mode attributes stay as they were.
    assert z.lambda_star_idx_ is None and z.theta_star_ is None and not hasattr(z, "theta_grid")


# ------------------------------------------------------------- choice rule

def _cube(avg_rows, spread=0.0, folds=3):
    """Cube whose fold average is avg_rows and whose folds differ by +-spread."""
    avg = np.asarray(avg_rows, dtype=float)
    offs = np.linspace(-spread, spread, folds)
    return np.stack([avg + o for o in offs], axis=2)


CHOICE_CASES = [
    # cube, theta_grid, se_mult, fewer_rows_than_cols, expected (index, theta)
    (_cube([[5, 5, 5], [3, 1, 2], [4, 1, 3]]), [1.0, 0.9, 0.8], 0, False, (1, 0.9)),
    # A later row with a lower error does not beat an earlier row within one SE.
    (_cube([[9, 9, 9], [2.2, 2.3, 2.4], [2.0, 2.5, 2.5]], spread=0.5), [1.0, 0.9, 0.8], 1, False, (1, 1.0)),
    # Exact ties in the chosen row: last theta with n >= p, first with n < p.
    (_cube([[5, 5, 5], [1, 1, 1]]), [1.0, 0.9, 0.8], 1, False, (1, 0.8)),
    (_cube([[5, 5, 5], [1, 1, 1]]), [1.0, 0.9, 0.8], 1, True, (1, 1.0)),
    # se_mult negative behaves like 0.
    (_cube([[2, 1], [1, 3]], spread=0.2), [1.0, 0.5], -1, False, (0, 0.5)),
    # A NaN anywhere before the minimum: the first NaN is returned.
    (_cube([[4, np.nan], [1, 2]]), [1.0, 0.5], 1, False, (0, 0.5)),
]


@pytest.mark.parametrize("cube,grid,se_mult,fewer,expected", CHOICE_CASES)
def test_choice_rule_on_hand_made_cubes(cube, grid, se_mult, fewer, expected):
    idx, theta, col = _core.zanil_choose(cube, np.array(grid), se_mult, fewer)
    assert (idx, theta) == expected
    n, p = (1, 2) if fewer else (2, 1)
    assert (idx, theta) == tuple(ref_choose(cube, np.array(grid), se_mult, n, p))


def test_choice_rule_agrees_with_reference_on_random_cubes():
    rng = np.random.default_rng(0)
    grid = np.linspace(1.0, 0.0, 11)
    for trial in range(200):
        cube = rng.integers(1, 6, size=(8, 11, 4)).astype(float)  # small integers make ties
        se_mult = [0, 0.5, 1, 2][trial % 4]
        fewer = bool(trial % 2)
        idx, theta, _ = _core.zanil_choose(cube, grid, se_mult, fewer)
        assert (idx, theta) == tuple(ref_choose(cube, grid, se_mult, *((1, 2) if fewer else (2, 1))))


# ------------------------------------------------------------ per-fold errors

def _fold_setup(n=40, p=6, seed=3):
    X, y = _data(n, p, seed)
    train, test = np.arange(0, 30), np.arange(30, n)
    Xt_mean, yt_mean = X[train].mean(axis=0), y[train].mean()
    Xtc = np.asfortranarray(X[train] - Xt_mean)
    ytc = y[train] - yt_mean
    return Xtc, ytc, X[test], y[test], Xt_mean, yt_mean


def test_path_mse_edge_rows_match_the_reference():
    Xtc, ytc, Xs, ys, xm, ym = _fold_setup()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        alphas, coefs, _ = enet_path(Xtc, ytc, l1_ratio=0.95, n_alphas=6, eps=1e-3, tol=1e-8)
    coefs = coefs.copy()
    coefs[:, 0] = 0.0  # all-zero point: predict the training mean
    coefs[:, 3] = coefs[:, 2] * 1.5  # same active set as point 2: must reuse its row
    ref = RefZanil(n_alphas=6)
    ref.theta_grid = np.array([1.0, 0.5, 1e-9])
    ref.n_thetas, ref.cv_tol_ = 3, 1e-6
    want = ref._compute_path_mse(Xtc, ytc, Xs, ys, coefs, alphas, xm, ym)
    z = Zanil(n_alphas=6)
    z.theta_grid, z.cv_tol_ = ref.theta_grid, 1e-6
    got = z._compute_path_mse(Xtc, ytc, Xs, ys, coefs, alphas, xm, ym)
    np.testing.assert_allclose(got, want, rtol=1e-9)
    assert np.all(got[0] == np.mean((ym - ys) ** 2))
    np.testing.assert_array_equal(got[3], got[2])


@pytest.mark.parametrize("n_test", [1, 2, 3, 4, 5, 6, 7, 9, 30])
def test_path_mse_matches_the_reference_for_every_held_out_length(n_test):
    # The held-out errors are summed a few rows at a time with the rest
    # handled apart, and a grid longer than twelve thetas goes in two passes.
    Xtc, ytc, Xs, ys, xm, ym = _fold_setup(n=30 + n_test)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        alphas, coefs, _ = enet_path(Xtc, ytc, l1_ratio=0.95, n_alphas=8, eps=1e-3, tol=1e-8)
    grid = np.r_[np.linspace(1.0, 0.0, 14)[:-1], 1e-9]
    ref = RefZanil(n_alphas=8)
    ref.theta_grid, ref.n_thetas, ref.cv_tol_ = grid, len(grid), 1e-6
    want = ref._compute_path_mse(Xtc, ytc, Xs, ys, coefs, alphas, xm, ym)
    z = Zanil(n_alphas=8)
    z.theta_grid, z.cv_tol_ = grid, 1e-6
    got = z._compute_path_mse(Xtc, ytc, Xs, ys, coefs, alphas, xm, ym)
    np.testing.assert_allclose(got, want, rtol=1e-9)


def test_path_mse_with_more_active_columns_than_rows_uses_the_penalised_error():
    rng = np.random.default_rng(1)
    Xtc = rng.standard_normal((4, 6))
    ytc = rng.standard_normal(4)
    Xs, ys = rng.standard_normal((3, 6)), rng.standard_normal(3)
    coefs = np.tile(np.array([1.0, -1.0, 0.5, 0.2, 0.1, 0.3])[:, None], (1, 2))
    z = Zanil(n_alphas=2)
    z.theta_grid, z.cv_tol_ = np.array([1.0, 0.5]), 1e-4
    got = z._compute_path_mse(Xtc, ytc, Xs, ys, coefs, np.array([0.2, 0.1]), np.zeros(6), 0.0)
    np.testing.assert_allclose(got, np.mean((Xs @ coefs[:, 0] - ys) ** 2))


# ----------------------------------------------------------------- fitting

@pytest.mark.parametrize("n,requested,expected", [(3, 5, 2), (9, 5, 4), (10, 5, 5), (400, 5, 5), (5, 3, 2)])
def test_fold_count_is_rewritten(n, requested, expected):
    X, y = _data(n, 2, 0)
    z = Zanil(cv_n_folds=requested).fit(X, y)
    assert z.cv_n_folds == expected == _core.zanil_fold_count(n, requested)


def test_a_fit_on_few_rows_lowers_later_fold_counts():
    z = Zanil()
    z.fit(*_data(9, 3, 0))
    z.fit(*_data(100, 3, 1))
    assert z.cv_n_folds == 4


@pytest.mark.parametrize("n,p,tol,grid_len,last,main_tol,cv_tol", [
    (10, 200, None, 6, 0.837738, 1e-4, 1e-4),
    (4, 100, None, 6, 1.0, 1e-4, 1e-4),
    (10, 150, None, 11, 1e-9, 1e-4, 1e-3),
    (30, 5, 1e-5, 11, 1e-9, 1e-5, 1e-5),
    (30, 5, 1e-3, 11, 1e-9, 1e-4, 1e-3),
])
def test_relaxation_grid_and_tolerances(n, p, tol, grid_len, last, main_tol, cv_tol):
    X, y = _data(n, p, 2)
    z = Zanil(tol=tol).fit(X, y)
    assert z.n_thetas == len(z.theta_grid) == grid_len
    assert z.theta_grid[0] == 1.0
    assert z.theta_grid[-1] == pytest.approx(last, rel=1e-6)
    assert (z.main_tol_, z.cv_tol_) == (main_tol, cv_tol)
    assert z.theta_star_ in z.theta_grid


@pytest.mark.parametrize("relax", [True, False])
def test_fitted_values_average_to_the_target_mean(relax):
    X, y = _data(70, 9, 4)
    z = Zanil(relax=relax).fit(X, y)
    assert np.mean(z.predict(X)) == pytest.approx(np.mean(y), abs=1e-10)
    np.testing.assert_allclose(z.predict(X), X @ z.coef_ + z.intercept_)


def test_pure_noise_can_give_the_empty_model():
    rng = np.random.default_rng(0)
    X, y = rng.standard_normal((40, 5)), rng.standard_normal(40)
    z = Zanil(se_mult=10).fit(X, y)
    assert z.lambda_star_idx_ == 0 and not z.coef_.any()
    assert z.intercept_ == pytest.approx(y.mean())


def test_results_do_not_depend_on_thread_count():
    X, y = _data(300, 20, 12)
    out = []
    for threads in (1, 4):
        with threadpoolctl.threadpool_limits(threads, user_api="openmp"):
            out.append(_core.zanil_fit(X, y, 0.95, True, 50, 5, 1.0, None, False, 1))
    assert out[0]["lambda_star_idx_"] == out[1]["lambda_star_idx_"]
    np.testing.assert_array_equal(out[0]["coef_"], out[1]["coef_"])


# --------------------------------------------------------------- bad input

def test_mismatched_shapes_fail_clearly():
    X, y = _data(20, 3, 0)
    with pytest.raises(ValueError, match="rows but y has"):
        Zanil().fit(X, y[:-2])
    with pytest.raises(ValueError, match="two-dimensional"):
        Zanil().fit(y, y)


def test_one_row_is_too_few_for_the_folds():
    with pytest.raises(ValueError, match="n_splits=2"):
        Zanil().fit(np.ones((1, 2)), np.ones(1))


@pytest.mark.parametrize("where", ["X", "y"])
@pytest.mark.parametrize("relax", [True, False])
def test_nan_reaching_the_solver_does_not_crash(where, relax):
    X, y = _data(40, 4, 0)
    if where == "X":
        X[5, 2] = np.nan
    else:
        y[5] = np.nan
    z = Zanil(relax=relax)
    try:
        z.fit(X, y)
    except (ValueError, RuntimeError):
        return  # a clean error is acceptable; a crash is not
    assert z.coef_.shape == (4,)


def test_columns_constant_within_a_training_fold_match_the_reference():
    # Rare dummies are constant on some folds' training rows; the fold Gram
    # matrices must still see them as exactly empty there.
    rng = np.random.default_rng(3)
    X = rng.standard_normal((60, 8))
    X[:, 6] = 0.0
    X[rng.choice(60, 3, replace=False), 6] = 1.0
    X[:, 7] = 0.0
    X[5, 7] = 7.0
    y = 2 * X[:, 0] + 3 * X[:, 6] + rng.standard_normal(60)
    ref = _ref_fit(X, y)
    got = Zanil().fit(X, y)
    assert (got.lambda_star_idx_, got.theta_star_) == (ref.lambda_star_idx_, ref.theta_star_)
    np.testing.assert_allclose(got.coef_, ref.coef_, atol=1e-6)
