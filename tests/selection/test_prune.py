"""Cutting a grown tree back to a smaller depth, in place."""
import numpy as np
import pytest
from scipy import stats

from qelta_free import Node
from qelta_free.model.node import is_leaf

from selection_stub import StubRegressor, piecewise_data


def _est(**kw):
    kw.setdefault("verboseCV", 0)
    return StubRegressor(**kw)


def _grown(depth=3, seed=0, **kw):
    ds = piecewise_data(n=200, seed=seed, depth=2)
    est = _est(**kw).prime(ds)
    est.max_depth = depth
    est.root, _ = est._build_tree(ds, np.arange(len(ds)), ref_ds=ds)
    return est, ds


def _snapshot(node):
    return {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in vars(node).items()}


def _nodes(node, out=None):
    out = [] if out is None else out
    if node is not None:
        out.append(node)
        _nodes(node.left, out)
        _nodes(node.right, out)
    return out


def test_leaf_root_and_too_deep_target_change_nothing():
    est = _est()
    leaf = Node(betas=np.array([1.0]), ybar=1.0)
    before = _snapshot(leaf)
    assert est._make_smaller_tree(leaf, 0) is None
    assert _snapshot(leaf).keys() == before.keys() and leaf.ybar == 1.0
    est, _ = _grown(3)
    depth = est._get_tree_depth()
    snaps = [(n, _snapshot(n)) for n in _nodes(est.root)]
    est._make_smaller_tree(est.root, depth + 2)
    for n, s in snaps:
        assert all(np.array_equal(vars(n)[k], v) if isinstance(v, np.ndarray) else vars(n)[k] is v or vars(n)[k] == v
                   for k, v in s.items())


def test_cut_refits_nodes_at_target_depth_only():
    est, ds = _grown(3)
    assert est._get_tree_depth() >= 2
    below = [(n, _snapshot(n)) for n in _nodes(est.root) if n.d is None or n.d >= 2]
    est._make_smaller_tree(est.root, 1)
    assert not is_leaf(est.root)
    for child in (est.root.left, est.root.right):
        if child.d is None:
            continue
        assert is_leaf(child) and child.left is not None  # children stay attached
        block = child.ds
        assert child.n == len(block) and child.ybar == pytest.approx(block[:, -1].mean())
        assert child.ymin == block[:, -1].min() and child.ymax == block[:, -1].max()
        assert child.betas_orig is None and child.R2 is None and child.X_node is None
        # F test from the refit's own numbers.
        sst = float(((block[:, -1] - child.ybar) ** 2).sum())
        k = child.p_true
        F = ((sst - child.SSE) / k) / (child.SSE / (child.n - k - 1))
        assert child.Fpval == pytest.approx(1 - stats.f.cdf(F, k, child.n - k - 1))
    for n, s in below:
        assert n.ybar is s["ybar"] or n.ybar == s["ybar"]


def test_cut_deep_to_shallow_equals_direct_cut():
    X_test = piecewise_data(n=60, seed=9, depth=2)[:, :-1]
    a, _ = _grown(3)
    b, _ = _grown(3)
    a._make_smaller_tree(a.root, 2)
    a._make_smaller_tree(a.root, 1)
    b._make_smaller_tree(b.root, 1)
    np.testing.assert_allclose(a._predict2(X_test), b._predict2(X_test))
    # Shallow first, then deeper: nothing prediction reaches changes.
    before = b._predict2(X_test)
    b._make_smaller_tree(b.root, 2)
    np.testing.assert_allclose(b._predict2(X_test), before)


@pytest.mark.parametrize("truncGlobal, y_LB", [(False, -np.inf), (False, 0.5), (True, -np.inf)])
def test_block_without_varying_column(truncGlobal, y_LB):
    y = np.array([0.0, 1.0, 2.0, 3.0, 10.0])
    ds = np.column_stack([np.full(5, 2.0), np.full(5, -1.0), y])
    est = _est(truncGlobal=truncGlobal)
    est.y_LB = y_LB
    est.Ymin_root, est.Ymax_root = 1.0, 8.0
    node = Node(split_type=2, feature_index=0, threshold=0.0, ds=ds, d=0, betas=np.zeros(3),
                left=Node(betas=np.array([0.0]), ybar=0.0), right=Node(betas=np.array([0.0]), ybar=0.0))
    est._make_smaller_tree(node, 0)
    s = float(np.std(y))
    lo, hi = y.min() - 0.1 * s, y.max() + 0.1 * s
    if truncGlobal:
        lo, hi = max(lo, 1.0), min(hi, 8.0)
    assert node.yLB == max(lo, y_LB) and node.yUB == hi
    np.testing.assert_array_equal(node.betas, [y.mean()])
    assert len(node.nc_ix) == 0 and node.p_true == 0 and node.Fpval == 1
    assert node.trunc_star == 0.1 and node.keepEN is False
    assert node.SSE == pytest.approx(((y - y.mean()) ** 2).sum())
    assert est.calls == []  # no leaf model for a constant block


@pytest.mark.parametrize("EN_tol, depth, expected", [
    ("auto", 0, 1e-05), ("auto", 1, 1e-4), ("auto", 2, 1e-3), (1, 1, 1e-4), (0.05, 2, 0.05),
])
def test_refit_tolerance_by_depth(EN_tol, depth, expected):
    ds = piecewise_data(n=40, seed=1, depth=1)
    est = _est(EN_tol=EN_tol).prime(ds)
    node = Node(split_type=2, feature_index=0, threshold=0.5, ds=ds, d=depth, betas=np.zeros(3))
    est._make_smaller_tree(node, depth)
    assert est.calls[-1]["EN_tol"] == expected and est.calls[-1]["cv"] is False


@pytest.mark.parametrize("n, trunc_list, ts, has_vec, scaling", [
    (40, "auto", False, 13, "robs"),
    (10, "auto", False, None, "robs"),
    (40, [2.0], False, None, "robs"),
    (40, 2.0, False, None, "robs"),
    (40, "auto", True, 13, "none"),
    (10, "auto", True, None, "robs"),
])
def test_truncation_work_array_and_time_series_scaling(n, trunc_list, ts, has_vec, scaling):
    ds = piecewise_data(n=n, seed=2, depth=1)
    est = _est(trunc_list=trunc_list, TS=ts).prime(ds)
    est.notStationary = ts
    node = Node(split_type=2, feature_index=0, threshold=0.5, ds=ds, d=1, betas=np.zeros(3))
    est._make_smaller_tree(node, 1)
    vec = est.calls[-1]["SSE_vec"]
    assert (vec is None) if has_vec is None else (len(vec) == has_vec and not vec.any())
    assert est.scaling == scaling
    assert (node.scaler is None) == (scaling == "none")
