"""Depth selection on the library's own tree growth, leaf models and prediction.

The estimator's state is primed by a fixed-depth fit, then the drivers run on
the same Dataset matrix.
"""
import copy

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from qelta_free import QELTARegressor
from qelta_free.selection import fold_work
from qelta_free.selection.prune import resolve_trunc_list
from selection_stub import piecewise_data

TABLES = ("ProCV_R2_results", "ProCV_R2_results_GT", "ProCV_R2_results_psi01", "ProCV_R2_results_both")


def _primed(ds, **kw):
    est = QELTARegressor(max_depth=2, CV="none", verboseCV=0, **kw)
    est.fit(ds[:, :-1], ds[:, -1])
    return est


@pytest.fixture(scope="module")
def piecewise():
    return piecewise_data(n=320, seed=5, depth=2, noise=0.3)


def test_both_drivers_find_the_true_depth(piecewise):
    est = _primed(piecewise)
    trunc = resolve_trunc_list(est)
    assert est._CV(piecewise, trunc, n_folds=4, depth_list=[0, 1, 2, 3], seDepth=0.5) == 2
    assert est._ProCV(piecewise, trunc, depth_list=[0, 1, 2, 3, 4], seDepth=0.5) == 2


def test_core_cuts_match_the_estimators_cut_on_a_grown_tree(piecewise):
    est = _primed(piecewise)
    assert fold_work.cuts_run_in_core(est)
    idx = np.arange(len(piecewise))
    fold = fold_work.Fold(piecewise[:, :-1], piecewise[:, -1], idx[64:], idx[:64])
    fold_work.store_sorted_index(est, fold, fold.X_train.shape[1])
    trunc = resolve_trunc_list(est)
    root = fold_work.fit_fold_root(est, fold, trunc, np.zeros(len(trunc)))
    depth = fold_work.grow_fold_tree(est, fold, 3)
    depths = [d for d in (2, 1) if d < depth]
    if not depths:
        pytest.skip("the fold tree stopped at depth 1")
    tree = copy.deepcopy(est.root)
    core = fold_work.shallower_scores_core(est, fold, root, depths, variants=True)
    est.root = tree
    slow = fold_work.shallower_scores_python(est, fold, root, depths, variants=True)
    np.testing.assert_allclose(np.array(core), np.array(slow), rtol=1e-9, atol=1e-12)


def test_same_tables_with_one_and_several_threads(piecewise):
    runs = []
    for threads in (1, 4):
        est = _primed(piecewise)
        with threadpool_limits(limits=threads, user_api="openmp"):
            depth = est._ProCV(piecewise, resolve_trunc_list(est), depth_list=[0, 1, 2, 3], seDepth=0.5)
        runs.append((depth, [getattr(est, t) for t in TABLES]))
    assert runs[0][0] == runs[1][0]
    for a, b in zip(runs[0][1], runs[1][1]):
        np.testing.assert_array_equal(a, b)


def test_standard_without_depth_zero_prints_and_never_fits_depth_zero(piecewise, capsys):
    est = _primed(piecewise)
    capsys.readouterr()
    est.verboseCV = 3
    seen = []
    real = type(est)._fit_leaf_model

    def spy(self, *a, **kw):
        seen.append(kw.get("cv", False))
        return real(self, *a, **kw)

    est._fit_leaf_model = spy.__get__(est)
    depth = est._CV(piecewise, resolve_trunc_list(est), n_folds=3, depth_list=[1, 2, 3], seDepth=0.5)
    out = capsys.readouterr().out
    assert depth in (1, 2, 3) and est.max_depth == 3
    assert "testing depth 0" not in out and True not in seen
    # No depth-0 line before it, so each fold's first line opens with a line break.
    assert "\n\n    Fold 1, testing depth 3\n    Fold 1 finished in " in out
    for k in (2, 3):
        assert f"%\r\n    Fold {k}, testing depth 3\n    Fold {k} finished in " in out


def _assert_same_orders(a, b):
    assert a.keys() == b.keys()
    for j in a:
        np.testing.assert_array_equal(a[j], b[j])


class GivenFolds:
    def __init__(self, *folds):
        self.folds = folds

    def split(self, X):
        return [(np.asarray(a), np.asarray(b)) for a, b in self.folds]


def test_standard_run_with_every_fold_skipped_keeps_the_fitted_tree(piecewise, capsys):
    est = _primed(piecewise)
    root, depth, orders = est.root, est.max_depth, est.sorted_ix_dict
    before = est._predict2(piecewise[:, :-1])
    # Six rows and two features: each of two folds trains on 3 ≤ p + 1 rows.
    tiny = piecewise[:6]
    assert est._CV(tiny, resolve_trunc_list(est), n_folds=2, depth_list=[0, 1, 2], seDepth=0.5) == 0
    assert capsys.readouterr().out.count("in this fold: skip") == 2
    assert est.root is root and est.max_depth == depth
    _assert_same_orders(est.sorted_ix_dict, orders)
    np.testing.assert_array_equal(est._predict2(piecewise[:, :-1]), before)


def test_skipped_last_fold_keeps_the_last_scored_folds_tree(piecewise):
    idx = np.arange(len(piecewise))
    scored, skipped = (idx[:200], idx[200:]), (idx[:2], idx[2:])
    X, y, p = piecewise[:, :-1], piecewise[:, -1], piecewise.shape[1] - 1
    runs = []
    for folds in ((scored,), (scored, skipped)):
        est = _primed(piecewise)
        res = est._CV_result(len(folds), 3, GivenFolds(*folds), resolve_trunc_list(est), X, y, p, [0, 1, 3])
        assert not np.isnan(res[0]).any() and np.isnan(res[1:]).all()
        assert est.max_depth == 3
        runs.append((est._predict2(X), est.sorted_ix_dict))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    _assert_same_orders(runs[0][1], runs[1][1])
