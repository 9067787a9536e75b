"""The leaf fit against the composition of its parts: the Python solver
classes, the transcription of the truncation search and of the pruning loop,
scikit-learn's scalers and SciPy's F distribution."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import stats

from qelta_free import AdaptiveNetCV, Zanil, _core
from qelta_free.tree.leaf import leaf_options, scaler_from_stats

from leaf_helpers import make_est

AUTO = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


def _data(rng, n, p=5, noise=0.5):
    X = rng.normal(size=(n, p)) * np.linspace(1, 3, p)
    Y = 1 + X[:, 0] - 0.5 * X[:, 1] + 0.2 * X[:, 2] + rng.normal(0, noise, n)
    return X, Y


def _spread_args(est, Y):
    sL, sH, ymin, ymax = est._get_leaf_sigmas(Y)
    return ymin, ymax, sL, sH


def _settings(ref, est):
    return ref.settings(truncGlobal=est.truncGlobal, y_LB=est.y_LB, y_UB=est.y_UB,
                        YLB_root0=est.YLB_root0, YUB_root0=est.YUB_root0)


@pytest.mark.parametrize("n", [9, 10, 45])
def test_zanil_leaf_is_zanil_then_truncation(ref, rng, n):
    est = make_est(seEN=1, n_foldsEN=5)
    X, Y = _data(rng, n)
    sc = est._scale_X(X)
    Xs = sc.transform(X)
    res = est._fit_leaf_model(n, X.shape[1], AUTO, Xs, Y, *_spread_args(est, Y), np.zeros(13), sc, None, 0.001)
    z = Zanil(l1_ratio=est.l1_ratio, relax=True, n_alphas=50, cv_n_folds=5, se_mult=1 if n >= 10 else 0,
              tol=0.001, TS=False).fit(Xs, Y)
    betas, SSE, yh, cols, lb, ub, t = ref.finish_leaf_model(Xs, Y, z.intercept_, z.coef_, AUTO,
                                                            *_spread_args(est, Y), np.zeros(13), _settings(ref, est))
    np.testing.assert_allclose(res[0], betas, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(res[3], yh, rtol=1e-12)
    assert res[5].tolist() == list(cols) and res[8] == t
    assert res[9] == (z.theta_star_ >= 0.1)
    np.testing.assert_allclose(res[1][0] + X @ res[1][1:], betas[0] + Xs @ betas[1:], rtol=1e-10)


def test_se_rule_switches_at_ten_rows(rng):
    # With se_mult 0 vs 1 the chosen penalty differs on this data; n = 9 must match the se-free fit.
    est = make_est(seEN=3)
    X, Y = _data(rng, 9, p=3, noise=1.0)
    res = est._fit_leaf_model(9, 3, [3], X, Y, *_spread_args(est, Y))
    z0 = Zanil(l1_ratio=est.l1_ratio, se_mult=0, tol=0.0001).fit(X, Y)
    np.testing.assert_allclose(res[0][1:], z0.coef_, rtol=1e-12, atol=1e-14)


def test_unrelaxed_zanil_keeps_its_elastic_net(rng):
    est = make_est(relax=False)
    X, Y = _data(rng, 40)
    res = est._fit_leaf_model(40, 5, AUTO, X, Y, *_spread_args(est, Y), np.zeros(13))
    assert res[9] is True
    z = Zanil(l1_ratio=est.l1_ratio, relax=False, tol=0.0001).fit(X, Y)
    assert z.theta_star_ is None
    np.testing.assert_allclose(res[0][1:], z.coef_, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("gamma", ["cv", 1.0])
def test_adaptive_leaf_matches_adaptive_net(ref, rng, gamma):
    est = make_est(model_in_leaves="Adaptive", gamma=gamma, n_alphas=20)
    X, Y = _data(rng, 50)
    res = est._fit_leaf_model(50, 5, AUTO, X, Y, *_spread_args(est, Y), np.zeros(13))
    m = AdaptiveNetCV(l1_ratio=est.l1_ratio, gamma=gamma, alphas=20, cv_n_folds=5, tol=0.0001).fit(X, Y)
    np.testing.assert_allclose(res[0], np.r_[m.intercept_, m.coef_], rtol=1e-6, atol=1e-8)
    assert res[9] is True


def _python_leaf(est, X, Y, tl, tol):
    """The leaf steps written out with the estimator's own methods."""
    n = len(Y)
    sL, sH, ymin, ymax = est._get_leaf_sigmas(Y)
    nc = est._non_constant_cols(X)
    sc = est._scale_X(X)
    Xs = X.copy() if sc is None else sc.transform(X)
    vec = np.zeros(len(tl)) if n >= est.min_samples_trunc and len(tl) != 1 else None
    betas, orig, SSE, yh, _, cols, lb, ub, t, keep = est._fit_leaf_model(
        n, len(nc), tl, Xs[:, nc], Y, ymin, ymax, sL, sH, vec, sc, nc, tol)
    SST = est._SSE(Y, np.mean(Y))
    p_true = len(cols)
    if est.MDL_leaves and not keep:
        betas, orig, p_true, yh, SSE, _ = est.MDL_coef_pruning(
            cols, betas, orig, yh, SSE, n, len(nc), Xs[:, nc], Y, tl, ymin, ymax, sL, sH, vec, sc, nc, SST)
    SSR = SST - SSE
    F = 1.0
    if n - p_true - 1 > 0 and p_true > 0 and SSE > 1e-12:
        F = 1 - stats.f.cdf((SSR / p_true) / (SSE / (n - p_true - 1)), p_true, n - p_true - 1)
    return dict(betas=betas, betas_orig=orig, SSE=SSE, Y_hat=yh, yLB=lb, yUB=ub, t=t, keepEN=keep, p_true=p_true,
                Fpval=F, R2=max(SSR / SST, 0), nc_ix=list(nc), zanil_feats=list(cols), X_scaled=Xs)


@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs", "none"])
@pytest.mark.parametrize("model", ["zanil", "adaptive"])
def test_core_leaf_equals_the_python_steps(rng, scaling, model):
    est = make_est(scaling=scaling, model_in_leaves=model, truncGlobal=True, YLB_root0=-20.0, YUB_root0=20.0)
    X, Y = _data(rng, 60, p=6, noise=0.1)
    X[:, 4] = 2.5  # constant column: left out of the model
    mine = _core.leaf_fit(X, Y, leaf_options(est, AUTO, 0.001))
    theirs = _python_leaf(est, X, Y, AUTO, 0.001)
    assert mine["nc_ix"] == theirs["nc_ix"] == [0, 1, 2, 3, 5]
    for k in ["betas", "betas_orig", "Y_hat", "X_scaled"]:
        np.testing.assert_allclose(mine[k], theirs[k], rtol=1e-10, atol=1e-12, err_msg=k)
    assert mine["SSE"] == pytest.approx(theirs["SSE"], rel=1e-10)
    assert mine["Fpval"] == pytest.approx(theirs["Fpval"], rel=1e-8, abs=1e-14)
    assert mine["R2"] == pytest.approx(theirs["R2"], rel=1e-10)
    assert (mine["yLB"], mine["yUB"]) == pytest.approx((theirs["yLB"], theirs["yUB"]))
    assert mine["trunc_star"][0] == theirs["t"] and mine["keepEN"] == theirs["keepEN"]
    assert mine["p_true"] == theirs["p_true"] and mine["zanil_feats"] == theirs["zanil_feats"]
    assert mine["pruned"] == (not theirs["keepEN"])
    sc = scaler_from_stats(mine["scaler"])
    if scaling != "none":
        np.testing.assert_array_equal(sc.transform(X), mine["X_scaled"])
    assert mine["top"][0] == 0


def test_constant_leaf():
    est = make_est(truncGlobal=True, YLB_root0=0.5, YUB_root0=100.0)
    X = np.ones((8, 3))
    Y = np.array([0.0, 1, 2, 3, 4, 5, 6, 7])
    r = _core.leaf_fit(X, Y, leaf_options(est, AUTO))
    sL, sH, ymin, ymax = est._get_leaf_sigmas(Y)
    assert r["constant_leaf"] and r["nc_ix"] == [] and r["betas"].tolist() == [3.5]
    assert r["betas_orig"].size == 0 and r["p_true"] == 0 and r["Fpval"] == 1 and r["keepEN"] is False
    assert r["trunc_star"][0] == 0.1 and r["SSE"] == r["SST"] == 42 and np.all(r["Y_hat"] == 3.5)
    assert r["yLB"] == 0.5 and r["yUB"] == pytest.approx(ymax + 0.1 * sH)


def test_parallel_leaves_give_the_serial_results(rng):
    est = make_est()
    blocks = [_data(rng, 40 + 5 * i) for i in range(8)]
    opts = leaf_options(est, AUTO, 0.001)
    serial = [_core.leaf_fit(X, Y, opts) for X, Y in blocks]
    with ThreadPoolExecutor(4) as pool:
        parallel = list(pool.map(lambda b: _core.leaf_fit(b[0], b[1], opts), blocks))
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(a["betas"], b["betas"])
        assert a["SSE"] == b["SSE"]


def test_node_fields_from_the_core_result(rng):
    import pandas as pd
    from qelta_free import Node
    from qelta_free.tree.leaf import leaf_node_fields
    est = make_est(scaling="stds")
    est.colnamesX = pd.Index([f"x{i}" for i in range(5)])
    X, Y = _data(rng, 50)
    r = _core.leaf_fit(X, Y, leaf_options(est, AUTO, 0.001))
    f = leaf_node_fields(est, r, AUTO)
    node = Node(**f, y_leaf=Y, row_indices=list(range(50)), X_node=X, node_id=4)
    assert node.ybar == pytest.approx(Y.mean()) and node.topfeat == "x0" and node.R2 > 0.5
    np.testing.assert_allclose(node.scaler.transform(X)[:, node.nc_ix], r["X_scaled"][:, r["nc_ix"]])
    assert node.trunc_star in AUTO or node.trunc_star == 1.5
    est.scaling = "none"
    r = _core.leaf_fit(X, np.full(50, 2.0), leaf_options(est, AUTO, 0.001))
    f = leaf_node_fields(est, r, AUTO)
    assert f["scaler"] is None and f["X_node_scaled"] is None and f["R2"] == "-"


def test_tiny_coefficients_are_inactive():
    est = make_est()
    Y = np.linspace(0, 1, 25)
    X = np.random.default_rng(1).normal(size=(25, 3))
    r = _core.leaf_finish_leaf_model(X, Y, 0.0, np.array([5.0, 1e-10, 0.0]), True, est._get_leaf_sigmas(Y),
                                     leaf_options(est, AUTO), np.zeros(13), "none", None, None, None, True)
    assert r["cols_ix"] == [0] and r["nonzero_betas_ix"] == [0, 1] and r["betas_orig"].size == 0
