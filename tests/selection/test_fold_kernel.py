"""The core's cuts of a fold against the estimator's own cut and prediction."""
import copy

import numpy as np
import pytest

from qelta_free.selection import fold_work
from selection_stub import StubGrowthOnly, piecewise_data

TRUNC = [3, -0.5, -1]


@pytest.fixture(scope="module")
def data():
    return piecewise_data(n=200, seed=21, depth=2, noise=0.4)


def _fold(ds):
    idx = np.arange(len(ds))
    return fold_work.Fold(ds[:, :-1], ds[:, -1], idx[40:], idx[:40])


@pytest.mark.parametrize("opts", [
    dict(),
    dict(scaling="stds", truncGlobal=True),
    dict(scaling="minmaxs", EN_tol=0.01),
    dict(scaling="none", model_in_leaves="adaptive"),
])
def test_core_cuts_match_the_estimators_cut(data, opts):
    est = StubGrowthOnly(verboseCV=0, **opts).prime(data)
    assert fold_work.cuts_run_in_core(est)
    fold = _fold(data)
    fold_work.store_sorted_index(est, fold, 2)
    root = fold_work.fit_fold_root(est, fold, TRUNC, np.zeros(3))
    depth = fold_work.grow_fold_tree(est, fold, 4)
    assert depth >= 3
    tree = copy.deepcopy(est.root)
    depths = [2, 1, 0]
    core = fold_work.shallower_scores_core(est, fold, root, depths, variants=True)
    assert est.psi == 1
    est.root = tree
    slow = fold_work.shallower_scores_python(est, fold, root, depths, variants=True)
    np.testing.assert_allclose(np.array(core), np.array(slow), rtol=1e-10, atol=1e-12)


def test_whole_runs_agree_with_and_without_the_kernel(data, monkeypatch):
    a = StubGrowthOnly(verboseCV=0, psi=0.3).prime(data)
    b = StubGrowthOnly(verboseCV=0, psi=0.3).prime(data)
    da = a._CV(data, TRUNC, n_folds=3, depth_list=[0, 1, 2, 3])
    pa = a._ProCV(data, TRUNC, depth_list=[1, 2, 3, 4])
    monkeypatch.setattr(fold_work, "cuts_run_in_core", lambda est: False)
    db = b._CV(data, TRUNC, n_folds=3, depth_list=[0, 1, 2, 3])
    pb = b._ProCV(data, TRUNC, depth_list=[1, 2, 3, 4])
    assert (da, pa) == (db, pb)
    np.testing.assert_allclose(a.regCV_R2_results, b.regCV_R2_results, rtol=1e-10)
    for t in ("ProCV_R2_results", "ProCV_R2_results_GT", "ProCV_R2_results_psi01", "ProCV_R2_results_both"):
        np.testing.assert_allclose(getattr(a, t), getattr(b, t), rtol=1e-10)


def test_time_series_scaling_switch_stays_with_the_estimator(data):
    est = StubGrowthOnly(verboseCV=0, TS=True).prime(data)
    est.notStationary = True
    assert not fold_work.cuts_run_in_core(est)
