"""The depth-selection road of fit: driver call, report and time estimate."""
import numpy as np
import pytest

from qelta_free import QELTARegressor
from qelta_free.selection import road


@pytest.mark.parametrize("C, n_leaf, expected", [
    (100.0, 160, 100.0),
    (100.0, 930, 100.0),
    (100.0, 159.9, 100.0 * 2 / 3 + 76.0),
    (100.0, 930.5, 100.0 * 2 / 3 + 67 / 3),
    (-170.1164, 2000, 30),
    (20000.0, 500, 7000),
])
def test_cost_factor_adjustment(C, n_leaf, expected):
    assert road.adjusted_cost_factor(C, n_leaf) == pytest.approx(expected)


def test_time_estimate_by_hand():
    depths, times = [0, 1, 2], [5, 5, 4]
    n_root, p_root, n_folds, C, cv_min = 1000, 4, 5, 100.0, 2.0
    n_ratio = 0.8
    work = [d * 500 * n_ratio * p_root + 2 ** d * C for d in depths]
    time4 = cv_min / float(np.dot(times, work))
    expected = (2 * n_root * p_root + 4 * C) * time4 / n_ratio
    got = road.time_estimate_minutes(depths, times, 2, n_root, p_root, n_folds, None, cv_min, C)
    assert got == pytest.approx(expected)
    # Only categorical features: half a feature counts in the split work.
    got = road.time_estimate_minutes(depths, times, 2, n_root, p_root, n_folds, [0, 1, 2, 3], cv_min, C)
    w = 0.5 / p_root
    work = [d * 500 * n_ratio * p_root * w + 2 ** d * C for d in depths]
    assert got == pytest.approx((2 * n_root * p_root * w + 4 * C) * (cv_min / np.dot(times, work)) / n_ratio)
    # One fold: nothing to scale from.
    assert road.time_estimate_minutes(depths, times, 2, n_root, p_root, 1, None, cv_min, C) is None


def _fitted_like(CV="pro", depth_list=(0, 1, 2), verboseCV=1, model="zanil"):
    est = QELTARegressor(CV=CV, verboseCV=verboseCV, model_in_leaves=model)
    est.depth_list = list(depth_list)
    est.n_folds = len(depth_list) if CV == "pro" else 4
    est.n_root, est.p_root = 800, 5
    return est


@pytest.fixture
def fake_tools(monkeypatch):
    seen = []

    def multiplier(n, p, bench):
        seen.append((n, p, bench.dtype))
        return 135.0

    monkeypatch.setattr(road, "_cost_factor_tools", lambda: (np.array([[320, 10, 135]]), multiplier))
    return seen


def test_progressive_road_prints_three_lines(fake_tools, capsys):
    est = _fitted_like()

    def fake_pro(dataset, trunc_list, depth_list, seDepth):
        est.ProCV_R2_results = np.array([[0.5, 0.6, 0.7], [0.5, 0.6, np.nan], [0.5, np.nan, np.nan]])
        est.CV_tot_minutes = 0.5
        return 1

    est._ProCV = fake_pro
    assert est._select_depth_road(np.zeros((5, 3)), [3]) == 1 and est.max_depth == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Max depth chosen by progressive cross-validation: 1."
    assert lines[1] == "Proceeding to train a Zanil™ Tree with CV-optimized max depth of 1."
    assert lines[2].startswith("Expected time to completion: ~")
    assert fake_tools == [(400.0, 5, np.int64)]
    C = 135.0
    times = [3, 2, 1]
    n_ratio = 2 / 3
    work = [d * 400 * n_ratio * 5 + 2 ** d * C for d in (0, 1, 2)]
    minutes = (800 * 5 + 2 * C) * (0.5 / np.dot(times, work)) / n_ratio
    assert lines[2] == "Expected time to completion: ~" + est._get_smart_time(minutes * 60, None)


def test_standard_road_and_quiet_levels(fake_tools, capsys):
    est = _fitted_like(CV="standard", model="adaptive")

    def fake_cv(dataset, trunc_list, n_folds, depth_list, seDepth):
        est.regCV_R2_results = np.full((4, 3), 0.5)
        est.regCV_R2_results[0] = np.nan
        est.CV_tot_minutes = 0.1
        return 0

    est._CV = fake_cv
    est._select_depth_road(np.zeros((5, 3)), [3])
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == ["Max depth chosen by cross-validation: 0.",
                         "Proceeding to train an AdaptiveNet Tree with CV-optimized max depth of 0."]
    assert len(lines) == 3
    est.verboseCV = 0
    est._select_depth_road(np.zeros((5, 3)), [3])
    assert capsys.readouterr().out == ""


def test_no_estimate_when_nothing_was_timed(fake_tools, capsys):
    est = _fitted_like(depth_list=[2])
    est.ProCV_R2_results = np.ones((3, 3))  # an earlier fit's table
    est.CV_tot_minutes = 9.0
    est._ProCV = lambda dataset, trunc_list, depth_list, seDepth: 2
    est._select_depth_road(np.zeros((5, 3)), [3])
    out = capsys.readouterr().out
    assert "Expected time" not in out and "max depth of 2." in out
    # The progressive driver handing over to the standard one.
    est = _fitted_like(depth_list=[0, 1])

    def fallback(dataset, trunc_list, depth_list, seDepth):
        est.regCV_R2_results = np.ones((2, 2))
        est.CV_tot_minutes = 0.2
        return 1

    est._ProCV = fallback
    est._select_depth_road(np.zeros((5, 3)), [3])
    assert "Expected time" not in capsys.readouterr().out
    assert fake_tools == []


def test_cost_factor_from_the_training_drivers_table():
    benchmarks, multiplier = road._cost_factor_tools()
    assert benchmarks.shape == (20, 3) and benchmarks.dtype.kind == "i"
    # Outside the table's hull: about 654.2774, then the small-leaf adjustment.
    C = road.adjusted_cost_factor(multiplier(100, 50, benchmarks), 100)
    assert C == pytest.approx(654.2774 * 2 / 3 + 76.0, abs=1e-3)
    # Far outside, negative: clamped to 30.
    assert road.adjusted_cost_factor(multiplier(60000, 10, benchmarks), 60000) == 30
