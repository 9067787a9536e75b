"""Depth selection on the library's own tree growth, leaf models and prediction.

The estimator's state is primed by a fixed-depth fit, then the drivers run on
the same Dataset matrix.
"""
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.model_selection import KFold
from threadpoolctl import threadpool_limits

from qelta_free import QELTARegressor
from qelta_free.selection import fold_work
from qelta_free.selection.prune import resolve_trunc_list
from selection_stub import piecewise_data

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "oracles"))
import selection_ref  # noqa: E402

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


@pytest.fixture(scope="module", params=["complete", "gaps"])
def loop_data(request):
    ds = piecewise_data(n=320, seed=5, depth=2, noise=0.3)
    if request.param == "gaps":
        # Missing feature values: filled in the fold root model, routed in the trees.
        rng = np.random.default_rng(8)
        ds[rng.random(len(ds)) < 0.08, 1] = np.nan
    return ds


def _kfolds(X, k):
    return list(KFold(n_splits=k, shuffle=True, random_state=123).split(X))


@pytest.mark.parametrize("truncGlobal", [False, True])
def test_standard_fold_loop_matches_the_reference(loop_data, truncGlobal):
    depth_list = [0, 1, 2, 3]
    runs = []
    for _ in range(2):
        est = _primed(loop_data)
        est.truncGlobal = truncGlobal
        runs.append(est)
    est, ref_est = runs
    assert fold_work.cuts_run_in_core(est)
    trunc = resolve_trunc_list(est)
    X, y = loop_data[:, :-1], loop_data[:, -1]
    est._CV(loop_data, trunc, n_folds=4, depth_list=depth_list, seDepth=0.5)
    expected = 1 - selection_ref.standard_loop(ref_est, _kfolds(X, 4), trunc, X, y, depth_list)
    # The folds' trees were cut: the shallower columns are scores of their own.
    assert not np.array_equal(expected[:, 1], expected[:, 3]) and not np.array_equal(expected[:, 2], expected[:, 3])
    np.testing.assert_allclose(est.regCV_R2_results, expected, rtol=1e-9, atol=1e-12)


def test_progressive_fold_loop_matches_the_reference(loop_data):
    depth_list = [0, 1, 2, 3, 4]
    est, ref_est = _primed(loop_data), _primed(loop_data)
    assert fold_work.cuts_run_in_core(est)
    trunc = resolve_trunc_list(est)
    X, y = loop_data[:, :-1], loop_data[:, -1]
    est._ProCV(loop_data, trunc, depth_list=depth_list, seDepth=0.5)
    tables = [getattr(est, t) for t in TABLES]
    SSE_vec = np.zeros(len(trunc))
    root, cells, cut_cells = None, 0, 0
    for i, (train, test) in enumerate(_kfolds(X, len(depth_list))):
        # The depths still in the race in this fold are the cells it scored.
        scored = [k for k in range(len(depth_list)) if not np.isnan(tables[0][i, k])]
        if not scored:
            assert all(np.isnan(t[i:]).all() for t in tables)  # an early stop left the rest out
            break
        out, root = selection_ref.progressive_fold(ref_est, X[train], y[train], X[test], y[test], depth_list, scored,
                                                   root, trunc, SSE_vec)
        assert sorted(out) == scored
        deepest = out[scored[-1]]
        for k, errors in out.items():
            np.testing.assert_allclose([t[i, k] for t in tables], 1 - np.asarray(errors), rtol=1e-9, atol=1e-12)
            cells += 1
            cut_cells += depth_list[k] > 0 and errors != deepest
    assert cells > len(depth_list) and cut_cells > 0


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
