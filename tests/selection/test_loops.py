"""Fold loops and drivers of standard and progressive cross-validation."""

import numpy as np
import pytest

from selection_stub import StubRegressor, piecewise_data

TRUNC = [3, -0.5, -1]


def _est(**kw):
    kw.setdefault("verboseCV", 0)
    return StubRegressor(**kw)


class GivenFolds:
    def __init__(self, folds):
        self.folds = folds

    def split(self, X):
        return [(np.asarray(a), np.asarray(b)) for a, b in self.folds]


@pytest.fixture(scope="module")
def piecewise():
    return piecewise_data(n=240, seed=3, depth=2, noise=0.3)


def test_standard_cv_finds_true_depth(piecewise, capsys):
    est = _est(verboseCV=1).prime(piecewise)
    depth = est._CV(piecewise, TRUNC, n_folds=4, depth_list=[0, 1, 2, 3], seDepth=0.5)
    out = capsys.readouterr().out
    assert depth == 2
    assert out.startswith("  > Standard CV started.\n   - Number of folds: 4\n   - Depths to test: [0, 1, 2, 3]\n"
                          "   - Total models to fit: 16\n")
    assert "\n > Standard CV completed. Time elapsed: " in out
    assert out.count("    Progress: [") == 4 and "100%\r" in out
    assert est.regCV_R2_results.shape == (4, 4) and not np.isnan(est.regCV_R2_results).any()
    assert est.R2_CV_Avg == pytest.approx(np.mean(est.regCV_R2_results[:, 2]))
    assert est.n_root_cv_avg == 180 and est.CV_tot_minutes > 0


def test_progressive_cv_finds_true_depth(piecewise, capsys):
    est = _est(verboseCV=3).prime(piecewise)
    depth = est._ProCV(piecewise, TRUNC, depth_list=[0, 1, 2, 3, 4], seDepth=0.5)
    out = capsys.readouterr().out
    assert depth == 2
    assert est.psi in (1, 0.1)
    # First fold: depth 0 with a leading line break, then deepest to shallowest.
    first = out.split("\n    Fold 1, testing depth 0\n", 1)[1]
    assert first.startswith("    Fold 1, testing depth 4\n    Fold 1, testing depth 3\n"
                            "    Fold 1, testing depth 2\n    Fold 1, testing depth 1\n")
    assert "   - Total models to fit: 19 (instead of 25 with standard CV)" in out
    assert "    Standings after 2 folds:" in out
    R2 = est.ProCV_R2_results
    assert R2.shape == (5, 5)
    # One depth leaves the race per fold from the second on.
    assert [int((~np.isnan(R2[i])).sum()) for i in range(5)] == [5, 5, 4, 3, 2]
    assert est.depth_list_tested == [0, 1, 2, 3, 4]


def test_unsorted_depth_list_maps_back_to_the_right_depth(piecewise):
    a = _est().prime(piecewise)
    b = _est().prime(piecewise)
    assert a._CV(piecewise, TRUNC, n_folds=3, depth_list=[3, 1, 0, 2, 2]) == \
        b._CV(piecewise, TRUNC, n_folds=3, depth_list=[0, 1, 2, 3])
    np.testing.assert_array_equal(a.regCV_R2_results, b.regCV_R2_results)


def test_progressive_without_depth_zero(piecewise):
    est = _est().prime(piecewise)
    depth = est._ProCV(piecewise, TRUNC, depth_list=[1, 2, 3], seDepth=0.5)
    assert depth in (1, 2, 3)
    assert np.isnan(est.ProCV_R2_results_GT).sum() == np.isnan(est.ProCV_R2_results).sum()


def test_constant_held_out_fold_is_scored_nan(capsys):
    ds = piecewise_data(n=60, seed=4, depth=1)
    ds[:20, -1] = 7.0
    est = _est().prime(ds)
    idx = np.arange(60)
    folds = GivenFolds([(idx[20:], idx[:20]), (idx[:40], idx[40:])])
    res = est._CV_result(2, 3, folds, TRUNC, ds[:, :-1], ds[:, -1], 2, [0, 1, 2])
    out = capsys.readouterr().out
    assert np.isnan(res[0]).all() and not np.isnan(res[1]).any()
    assert "Fold 1: the held-out targets are all equal" in out


def test_small_fold_is_skipped(capsys):
    ds = piecewise_data(n=60, seed=5, depth=1)
    est = _est(verboseCV=1).prime(ds)
    idx = np.arange(60)
    folds = GivenFolds([(idx[:3], idx[3:]), (idx[:40], idx[40:])])
    res = est._CV_result(2, 2, folds, TRUNC, ds[:, :-1], ds[:, -1], 2, [0, 1])
    out = capsys.readouterr().out
    assert out.startswith("    n (3) ≤ p + 1 (3) in this fold: skip\n")
    assert np.isnan(res[0]).all() and not np.isnan(res[1]).any()
    assert "100%\r" in out and out.count("Progress") == 1
    assert est.n_root_cv_avg == round((3 + 40) / 2)


def test_progressive_early_stop_on_exact_data(capsys):
    ds = piecewise_data(n=200, seed=6, depth=1, noise=0.0)
    ds[:, -1] = 2 * ds[:, 1] + 1  # linear: depth 0 is exact
    est = _est(verboseCV=1).prime(ds)
    depth = est._ProCV(ds, TRUNC, depth_list=[0, 1, 2, 3, 4], seDepth=0.5)
    out = capsys.readouterr().out
    assert depth == 0 and est.psi == 1 and est.truncGlobal is False
    assert "✨ High-accuracy threshold (99%+) met. CV stopped after 2 folds (out of 5)." in out
    assert np.isnan(est.ProCV_R2_Final_results_byFold[2:]).all()
    assert np.isnan(est.ProCV_R2_results[2:]).all()
    assert est.ProCV_R2_results_psi is est.ProCV_R2_results_psi01
    assert est.R2_CV_Avg > 0.99


def test_single_candidate_and_guards(piecewise, capsys):
    est = _est().prime(piecewise)
    assert est._CV(piecewise, TRUNC, depth_list=[3]) == 3
    assert capsys.readouterr().out == ""
    assert est._ProCV(piecewise, TRUNC, depth_list=[3]) == 3
    assert capsys.readouterr().out == "    Only 1 depth considered (3).\n"
    assert not hasattr(est, "ProCV_R2_results") and est.depth_list_tested == [3]
    with pytest.raises(ValueError, match="Length of depth_list"):
        est._ProCV(piecewise[:5], TRUNC, depth_list=[0, 1, 2, 3, 4, 5])
    with pytest.raises(ValueError, match="seDepth"):
        est._CV(piecewise, TRUNC, depth_list=[0, 1], seDepth=-1)


def test_progressive_falls_back_to_standard(capsys):
    ds = piecewise_data(n=12, seed=7, depth=1)
    ds = np.column_stack([ds[:, :-1], np.random.default_rng(0).normal(size=(12, 6)), ds[:, -1]])
    est = _est().prime(ds)
    depth = est._ProCV(ds, TRUNC, depth_list=[0, 1], seDepth=0.5)
    out = capsys.readouterr().out
    assert out.startswith("   train_set_size_1st_fold (6) ≤ p + 1 (9).\n   Running standard CV.\n")
    assert depth == 0 and est.regCV_R2_results.shape == (2, 2)


def test_time_series_standard_reduces_folds(piecewise, capsys):
    est = _est(verboseCV=1, TS=True).prime(piecewise)
    est.notStationary = True
    est._CV(piecewise, TRUNC, n_folds=5, depth_list=[0, 1, 2], seDepth=0.25)
    out = capsys.readouterr().out
    assert "   - Number of folds: reduced from 5 to 4 for a more robust time series split CV" in out
    assert "  seDepth increased from 0.25 to 0.5 for a more parsimonious non-stationary time series CV." in out
    assert est.n_in_folds == [48, 96, 144, 192]


def test_cut_trees_predict_alike_with_the_library_prediction(piecewise):
    from selection_stub import StubGrowthRealPredict
    a = _est().prime(piecewise)
    b = StubGrowthRealPredict(verboseCV=0).prime(piecewise)
    assert a._ProCV(piecewise, TRUNC, depth_list=[0, 1, 2, 3]) == b._ProCV(piecewise, TRUNC, depth_list=[0, 1, 2, 3])
    for name in ("ProCV_R2_results", "ProCV_R2_results_GT", "ProCV_R2_results_psi01", "ProCV_R2_results_both"):
        np.testing.assert_allclose(getattr(a, name), getattr(b, name), rtol=1e-10)
