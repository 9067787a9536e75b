import math

import numpy as np
import pytest

from qelta_free import _core
from qelta_free.tree.leaf import leaf_options, scaler_vectors

from leaf_helpers import make_est

AUTO = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


def _finish(est, X, Y, intercept, coefs, tl, scaler=None, nc_ix=None, short=False, keepEN=True):
    sp = est._get_leaf_sigmas(Y)
    centre, scale = scaler_vectors(est.scaling, scaler)
    return _core.leaf_finish_leaf_model(X, Y, intercept, np.asarray(coefs, float), keepEN, sp,
                                        leaf_options(est, tl), np.zeros(len(tl)),
                                        est.scaling if centre is not None else "none", centre, scale, nc_ix, short)


@pytest.mark.parametrize("kw", [{}, {"truncGlobal": True, "YLB_root0": -1.0, "YUB_root0": 3.0},
                                {"y_LB": 0.0, "y_UB": 2.5}])
@pytest.mark.parametrize("tl", [AUTO, [0.5], [-0.3, -0.6]])
def test_finish_matches_transcription(ref, rng, kw, tl):
    est = make_est(**kw)
    s = ref.settings(truncGlobal=est.truncGlobal, y_LB=est.y_LB, y_UB=est.y_UB,
                     YLB_root0=est.YLB_root0, YUB_root0=est.YUB_root0)
    for trial in range(10):
        n = 25 + 10 * trial
        X = rng.normal(size=(n, 4))
        coefs = np.array([0.6, 0.0, -0.4, 1e-12]) * (1 + trial)
        Y = 1 + X @ [0.5, 0, -0.5, 0] + rng.normal(0, 0.5, n)
        r = _finish(est, X, Y, 1.0, coefs, tl)
        sL, sH, ymin, ymax = ref.leaf_sigmas(Y)
        betas, SSE, yh, cols, lb, ub, t = ref.finish_leaf_model(X, Y, 1.0, coefs, tl, ymin, ymax, sL, sH,
                                                                 np.zeros(len(tl)), s)
        np.testing.assert_allclose(r["y_hat_star"], yh, rtol=1e-12)
        assert r["sse"] == pytest.approx(SSE, rel=1e-12)
        assert r["cols_ix"] == [0, 2] == list(cols)
        assert r["nonzero_betas_ix"] == [0, 1, 3]
        assert (r["yLB"], r["yUB"]) == pytest.approx((lb, ub), rel=1e-12)
        assert r["t_star"][0] == pytest.approx(t)


def test_fit_leaf_model_mean_model_with_two_rows(est):
    # n = 2: the mean alone, t* = 999, bounds 1 - 999 and 3 + 999 (population spread 1).
    X = np.array([[0.3, 1.0], [0.9, 2.0]])
    Y = np.array([1.0, 3.0])
    res = est._fit_leaf_model(2, 2, AUTO, X, Y, *_spread_args(est, Y), None, None, None)
    betas, betas_orig, SSE, yh, nz, cols, lb, ub, t, keep = res
    assert betas.tolist() == [2, 0, 0] and betas_orig.tolist() == [2, 0, 0]
    assert SSE == 2 and yh.tolist() == [2, 2]
    assert nz.tolist() == [0] and cols.size == 0 and cols.dtype == np.intp
    assert (lb, ub, t, keep) == (1 - 999, 3 + 999, 999, True)
    short = est._fit_leaf_model(2, 2, AUTO, X, Y, *_spread_args(est, Y), cv=True)
    assert len(short) == 3 and short[0].tolist() == [2, 0, 0] and short[1:] == (1 - 999, 3 + 999)


def _spread_args(est, Y):
    sL, sH, ymin, ymax = est._get_leaf_sigmas(Y)
    return ymin, ymax, sL, sH


def test_unscaled_coefficients_use_the_scaler_columns(rng):
    est = make_est(scaling="stds")
    X_all = rng.normal(4, 2, size=(30, 3))
    sc = est._scale_X(X_all)
    nc = [0, 2]
    Xs = sc.transform(X_all)[:, nc]
    Y = X_all[:, 0] - X_all[:, 2] + rng.normal(0, 0.1, 30)
    r = _finish(est, Xs, Y, 0.4, [1.2, -0.7], AUTO, scaler=sc, nc_ix=nc)
    np.testing.assert_allclose(r["betas_orig"][0] + X_all[:, nc] @ r["betas_orig"][1:],
                               0.4 + Xs @ [1.2, -0.7], rtol=1e-12)
    assert _finish(est, Xs, Y, 0.4, [1.2, -0.7], AUTO, scaler=sc, nc_ix=nc, short=True)["betas_orig"].size == 0


def test_no_active_feature_gets_fixed_constant(est):
    Y = np.linspace(0, 1, 25)
    r = _finish(est, np.ones((25, 2)), Y, 0.5, [0.0, 0.0], AUTO)
    assert r["cols_ix"] == [] and r["nonzero_betas_ix"] == [0] and r["t_star"][0] == 0.1


def test_user_lower_bound_above_leaf_range_repairs_and_user_wins(rng):
    est = make_est(y_LB=5.0)
    Y = np.linspace(0, 1, 25)
    X = rng.normal(size=(25, 1))
    r = _finish(est, X, Y, 0.5, [0.3], AUTO)
    assert r["t_star"] == (1.5, -1, True)
    assert (r["yLB"], r["yUB"]) == (5.0, math.inf)
    assert np.all(r["y_hat_star"] == 5.0)


def test_keepEN_passes_through(est):
    Y = np.linspace(0, 1, 25)
    assert _finish(est, np.ones((25, 1)), Y, 0.5, [0.0], AUTO, keepEN=False)["keepEN"] is False
