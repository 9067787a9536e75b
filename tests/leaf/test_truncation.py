import math

import numpy as np
import pytest

from leaf_helpers import make_est

AUTO = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]
AUTO_TS = [100] + AUTO[1:]


def _leaf(rng, n=60, noise=1.0):
    X = rng.normal(size=(n, 3))
    Y = 2 + X @ [1.5, -1.0, 0.5] + rng.normal(0, noise, n)
    Y_hat = 2 + X @ [1.4, -0.8, 0.0] + rng.normal(0, 0.3, n) * 3
    return X, Y, Y_hat


def _args(ref, Y):
    sL, sH, ymin, ymax = ref.leaf_sigmas(Y)
    return ymin, ymax, sL, sH


def _settings(ref, est):
    return ref.settings(min_samples_trunc=est.min_samples_trunc, TS=est.TS,
                        notStationary=getattr(est, "notStationary", False), truncGlobal=est.truncGlobal,
                        y_LB=est.y_LB, y_UB=est.y_UB, YLB_root0=est.YLB_root0, YUB_root0=est.YUB_root0)


ESTIMATORS = [
    {},
    {"TS": True, "notStationary": False},
    {"truncGlobal": True, "YLB_root0": 0.0, "YUB_root0": 4.0},
    {"y_LB": -1.0, "y_UB": 3.0},
]


@pytest.mark.parametrize("kw", ESTIMATORS)
@pytest.mark.parametrize("tl", [AUTO, [3, -0.5], [-0.5, 0.2, -1, 1, -3], [0.0, -0.3, -0.6]])
def test_search_matches_transcription(ref, rng, kw, tl):
    est = make_est(**kw)
    s = _settings(ref, est)
    for trial in range(15):
        X, Y, Y_hat = _leaf(rng, noise=0.2 + trial * 0.3)
        a = _args(ref, Y)
        mine_vec, ref_vec = np.zeros(len(tl)), np.zeros(len(tl))
        t = est._get_trunc(tl, [0], *a, Y, Y_hat, mine_vec)
        assert t == ref.get_trunc(tl, [0], *a, Y, Y_hat, ref_vec, s)
        np.testing.assert_allclose(mine_vec, ref_vec, rtol=1e-12)
        betas = np.array([2.0, 1.4, -0.8, 0.0]) * (1 + 0.05 * trial)
        np.testing.assert_allclose(est._get_Y_hat_star(betas, X, tl, *a, Y, mine_vec),
                                   ref.y_hat_star(betas, X, tl, *a, Y, ref_vec, s), rtol=1e-12)


@pytest.mark.parametrize("kw, n, tl, cols, expected", [
    ({}, 19, AUTO, [0], 999),                                  # too few rows, no search
    ({"TS": True, "notStationary": True}, 19, AUTO, [0], 999),
    ({}, 20, [0.5], [0], 0.5),
    ({}, 20, [], [0], 0.1),
    ({}, 20, AUTO, [], 0.1),                                   # no active feature
    ({"TS": True, "notStationary": True}, 20, [0.5, 1], [0], 100),
    ({"TS": True, "notStationary": True}, 20, AUTO, [], 100),
])
def test_fixed_values(kw, n, tl, cols, expected):
    est = make_est(**kw)
    Y = np.arange(n, dtype=float)
    t = est._get_trunc(tl, np.array(cols, dtype=int), 0.0, n - 1.0, 1.0, 1.0, Y, Y + 0.5, np.zeros(len(tl)))
    assert t == expected and type(t) is type(expected)


def test_returns_the_list_entry_itself():
    est = make_est()
    Y = np.arange(30, dtype=float)
    tl = [np.float32(3), -0.5]
    assert est._get_trunc(tl, [1], 0.0, 29.0, 1.0, 1.0, Y, Y, np.zeros(2)) is tl[0]


@pytest.mark.parametrize("ts, factor", [(False, 1.02), (True, 1.03)])
def test_penalty_margin_of_the_second_candidate(ts, factor):
    # Candidate -0.5 clips [0, 10] to [0.5, 9.5]: its extra error is 2 * 0.5**2 = 0.5 on the two
    # extreme rows, while the first candidate (bounds far out) carries the fitted error E.
    # -0.5 wins only when (E + delta) * factor < E, i.e. strictly.
    est = make_est(TS=ts, notStationary=False)
    n = 40
    Y = np.linspace(0, 10, n)
    tl = [3, -0.5]
    for overshoot, wins in [(30.0, True), (0.0, False)]:
        Y_hat = Y.copy()
        Y_hat[[0, -1]] += [-overshoot, overshoot]
        vec = np.zeros(2)
        t = est._get_trunc(tl, [0], 0.0, 10.0, 1.0, 1.0, Y, Y_hat, vec)
        assert (t == -0.5) == wins
        assert (vec[1] * factor < vec[0]) == wins


def test_exact_tie_keeps_first():
    est = make_est()
    Y = np.linspace(0, 1, 30)
    vec = np.zeros(3)
    assert est._get_trunc([3, 2, -0.01], [0], 0.0, 1.0, 0.1, 0.1, Y, Y, vec) == 3
    assert vec[0] == vec[1] == 0


def test_crossing_candidates_are_infinite_and_all_crossing_returns_first():
    est = make_est()
    Y = np.linspace(0, 1, 30)
    vec = np.zeros(3)
    assert est._get_trunc([-5, -6, -7], [0], 0.0, 1.0, 0.1, 0.1, Y, Y + 0.1, vec) == -5
    assert np.all(np.isinf(vec))


def test_work_array_is_written_in_place_and_required():
    est = make_est()
    Y = np.linspace(0, 1, 30)
    vec = np.full(13, -1.0)
    est._get_trunc(AUTO, [0], 0.0, 1.0, 0.1, 0.1, Y, Y * 1.1, vec)
    assert np.all(vec >= 0)
    with pytest.raises(TypeError):
        est._get_trunc(AUTO, [0], 0.0, 1.0, 0.1, 0.1, Y, Y * 1.1, None)
    # No search: no work array needed.
    assert est._get_trunc([0.5], [0], 0.0, 1.0, 0.1, 0.1, Y, Y, None) == 0.5


def test_global_truncation_floors_at_training_range():
    est = make_est(truncGlobal=True, YLB_root0=0.5, YUB_root0=100.0)
    Y = np.linspace(1, 2, 25)
    X = np.linspace(-1, 1, 25)[:, None]
    out = est._get_Y_hat_star(np.array([1.5, 10.0]), X, [3], 1.0, 2.0, 1.0, 1.0, Y, None)
    assert out.min() == 0.5 and out.max() == 2 + 3


def test_intercept_only_model_clips_with_fixed_constant():
    Y = np.linspace(0, 1, 30)
    X = np.empty((30, 0))
    # t* = 0.1: bounds [-0.01, 1.01] with spreads 0.1
    assert np.all(make_est()._get_Y_hat_star(np.array([5.0]), X, AUTO, 0.0, 1.0, 0.1, 0.1, Y, None) == 1.01)
    # t* = 999 below min_samples_trunc
    Y = Y[:10]
    assert np.all(make_est()._get_Y_hat_star(np.array([5.0]), X[:10], AUTO, 0.0, 1.0, 0.1, 0.1, Y, None) == 5.0)


@pytest.mark.parametrize("kw, tl, expected_bounds", [
    # user's lower bound above the leaf's raw upper bound: repair to t* = 1.5, bounds still cross,
    # so the user's bounds win instead of sending every value to the upper bound.
    ({"y_LB": 50.0}, AUTO, (50.0, math.inf)),
    # no positive candidate: fall back to the observed range
    ({}, [-5, -6], (0.0, 1.0)),
])
def test_crossing_repair(kw, tl, expected_bounds, ref):
    est = make_est(**kw)
    n = 30
    Y = np.linspace(0, 1, n)
    X = np.linspace(-1, 1, n)[:, None]
    betas = np.array([0.5, 2.0])
    out = est._get_Y_hat_star(betas, X, tl, 0.0, 1.0, 0.1, 0.1, Y, np.zeros(len(tl)))
    expected = np.clip(0.5 + 2 * X[:, 0], *expected_bounds)
    np.testing.assert_allclose(out, expected)
    np.testing.assert_allclose(out, ref.y_hat_star(betas, X, tl, 0.0, 1.0, 0.1, 0.1, Y, np.zeros(len(tl)),
                                                   _settings(ref, est)))
