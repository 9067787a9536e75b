import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from qelta_free import Node, _core

from leaf_helpers import make_est


@pytest.mark.parametrize("F, dfn, dfd", [(0.5, 1, 10), (2.3, 3, 47), (15.0, 7, 200), (1e-3, 20, 3),
                                         (80.0, 2, 5), (1.0, 150, 1500), (4.2, 1, 1)])
def test_f_tail_matches_scipy(F, dfn, dfd):
    assert _core.leaf_f_upper_tail(F, dfn, dfd) == pytest.approx(1 - stats.f.cdf(F, dfn, dfd), rel=1e-9, abs=1e-14)


def test_f_tail_edges():
    assert _core.leaf_f_upper_tail(-3.0, 2, 5) == 1.0
    assert _core.leaf_f_upper_tail(0.0, 2, 5) == 1.0
    assert _core.leaf_f_upper_tail(math.inf, 2, 5) == 0.0


@pytest.mark.parametrize("n, p_true, ssr, sse, leaf, expected", [
    (50, 0, 10.0, 5.0, False, 1.0),          # no feature
    (5, 4, 10.0, 1.0, False, 0.0),           # saturated root: 0, unlike a leaf
    (5, 4, 10.0, 1.0, True, 1.0),
    (4, 4, 10.0, 1.0, False, 0.0),           # more coefficients than rows allow
    (4, 4, 10.0, 1.0, True, 1.0),
    (50, 2, 10.0, 0.0, True, 1.0),           # exact leaf fit
    (50, 2, 10.0, 0.0, False, 0.0),          # exact root fit: infinite F
    (50, 2, 0.0, 0.0, False, 1.0),           # constant target fitted exactly: undefined F
    (50, 2, -3.0, 5.0, False, 1.0),          # worse than the mean
])
def test_f_test_rules(n, p_true, ssr, sse, leaf, expected):
    assert _core.leaf_f_test_pvalue(n, p_true, ssr, sse, leaf) == expected


def test_top_correlated_feature(rng):
    n = 400
    y = rng.normal(size=n)
    def with_cor(r):
        return r * y + math.sqrt(1 - r * r) * rng.normal(size=n)
    X = np.column_stack([with_cor(0.3), with_cor(-0.8), with_cor(0.5), np.full(n, 2.0)])
    est = make_est()
    est.colnamesX = pd.Index(["a", "b", "c", "k"])
    name, cor = est._get_topcorfeat(np.column_stack([X, y]))
    assert name == "b" and cor == pytest.approx(np.corrcoef(X[:, 1], y)[0, 1], rel=1e-12)
    assert isinstance(cor, float)
    with np.errstate(all="ignore"):
        expected = np.nan_to_num(np.corrcoef(np.column_stack([X, y]), rowvar=False)[-1, :-1])
    np.testing.assert_allclose(_core.leaf_target_correlations(X, y), expected, rtol=1e-12, atol=1e-15)


def test_top_correlated_constant_target_and_ties():
    est = make_est()
    est.colnamesX = pd.Index(["a", "b"])
    X = np.array([[1.0, 2.0], [2.0, 4.0], [3.0, 6.0], [4.0, 8.0]])
    with np.errstate(all="raise"):
        assert est._get_topcorfeat(np.column_stack([X, np.full(4, 3.0)])) == ("a", 0.0)
        name, cor = est._get_topcorfeat(np.column_stack([X, X[:, 0]]))
    assert name == "a" and cor == pytest.approx(1.0)


def _root_est(betas, SSE, n, **kw):
    est = make_est(**kw)
    est.colnamesX = pd.Index(["x0", "x1", "x2"])
    est.betas_LM = np.asarray(betas, float)
    est.betas_LM_orig = est.betas_LM * 2
    est.SSE_LM = SSE
    est.Y_hat_LM = np.zeros(n)
    est.YLB_root, est.YUB_root = -10.0, 10.0
    est.trunc = 3
    est.row_indices = list(range(n))
    est.root_nc_ix = np.array([0, 1, 2])
    return est


def _dataset(rng, n):
    X = rng.normal(size=(n, 3))
    y = X @ [1.0, 0.5, 0.0] + rng.normal(0, 1, n)
    return X, y, np.column_stack([X, y])


def test_root_node_record(rng):
    n = 40
    X, y, ds = _dataset(rng, n)
    est = _root_est([0.1, 1.0, 0.5, 0.0], 30.0, n, y_LB=-5.0, y_UB=50.0)
    Xn = X.copy()
    Xn[0, 1] = np.nan
    dataset = np.column_stack([Xn, y])
    scaled = np.ones_like(X)
    est._generate_rootNode(pd.Series(y), n, dataset, ds, scaled, "SC", False, np.array([0, 1]))
    r = est.root
    assert isinstance(r, Node) and r.node_id == 1 and r.left is None and r.split_type is None
    assert r.betas is est.betas_LM and r.betas_orig is est.betas_LM_orig and r.Y_hat is est.Y_hat_LM
    assert r.p_true == 2
    SST = n * np.var(y)
    assert r.R2 == pytest.approx(max((SST - 30.0) / SST, 0))
    F = ((SST - 30.0) / 2) / (30.0 / (n - 3))
    assert r.Fpval == est._precision_round(1 - stats.f.cdf(F, 2, n - 3))
    assert (r.yLB, r.yUB) == (-5.0, 10.0)
    assert r.trunc_star == 3 and r.n == n and r.row_indices == est.row_indices
    assert np.isnan(r.X_node[0, 1]) and r.X_node.shape == (n, 3)
    assert r.X_node_scaled is scaled and r.scaler == "SC" and r.keepEN is False
    assert r.topfeat == "x0" and r.ybar == pytest.approx(y.mean())
    assert r.ymin is None and r.sigma_yL is None and r.d is None


@pytest.mark.parametrize("betas, SSE, n, R2, Fpval", [
    ([1.0, 0.0, 0.0, 0.0], 10.0, 20, None, 1),       # no coefficient
    ([1.0, 1.0, 1.0, 0.0], 0.5, 3, None, 0),         # saturated: n - p_true - 1 = 0
    ([1.0, 1.0, 1.0, 1.0], 0.5, 3, None, 0),         # n - p_true - 1 < 0
    ([1.0, 1.0, 0.0, 0.0], 1e9, 20, 0, 1),           # worse than the mean
])
def test_root_p_value_rules(rng, betas, SSE, n, R2, Fpval):
    _, y, ds = _dataset(rng, n)
    est = _root_est(betas, SSE, n)
    est._generate_rootNode(pd.Series(y), n, ds, ds, None, None, True, [])
    assert est.root.Fpval == Fpval
    if R2 is not None:
        assert est.root.R2 == R2


def test_root_constant_target(rng):
    n = 10
    X = rng.normal(size=(n, 3))
    ds = np.column_stack([X, np.full(n, 4.0)])
    est = _root_est([4.0, 0.0, 0.0, 0.0], 0.0, n)
    est._generate_rootNode(pd.Series(ds[:, -1]), n, ds, ds, None, None, True, [])
    assert est.root.R2 == "-" and est.root.topcor == 0 and est.root.Fpval == 1
