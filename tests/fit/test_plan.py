import numpy as np
import pytest

from fit_fakes import FakeQELTA
from qelta_free.tree import fit_plan

DEPTH_MSG = ("At least one depth value will not be used: depth_list reaches depth 5, which halves n = 200 rows "
             "to 6 per leaf; a leaf needs more than p + 1 = 11 (p = 10 features), and the largest depth this "
             "table allows is 4.")
MAXD_MSG = ("Desired max depth is too high relative to sample size: max_depth 3 halves n = 40 rows to 5 per leaf; "
            "a leaf needs more than p + 1 = 6 (p = 5 features), and the largest depth this table allows is 2.")
SHALLOW_MSG = ("Desired max depth is too high relative to sample size: max_depth 1 halves n = 12 rows to 6 per "
               "leaf; a leaf needs more than p + 1 = 6 (p = 5 features), and this table allows depth 0 only (one "
               "linear model).")


@pytest.mark.parametrize("kwargs, n, p, folds, depths, max_depth", [
    ({}, 1000, 10, 5, [0, 1, 2, 3, 4], None),
    ({}, 100, 10, 5, [0, 1, 2, 3], None),
    ({}, 64, 6, 5, [0, 1, 2, 3], None),
    ({}, 65, 6, 5, [0, 1, 2, 3], None),
    ({}, 30, 20, 1, [0], 0),
    ({}, 20, 20, 1, [0], 0),
    ({"CV": "none"}, 30, 20, 1, [0], 0),
    ({"depth_list": [0]}, 500, 3, 1, [0], 0),
    ({"depth_list": [0], "CV": "standard"}, 500, 3, 1, [0], 0),
    ({"depth_list": [0], "CV": "none"}, 500, 3, 1, [0], 0),
    ({"max_depth": 2}, 500, 3, 0, [0, 1, 2, 3, 4], 2),
    ({"n_folds": 10}, 7, 1, 7, [0, 1], None),
    ({"CV": "none"}, 500, 3, 0, [0, 1, 2, 3, 4], None),
    ({"CV": "STANDARD", "n_folds": 3}, 500, 3, 3, [0, 1, 2, 3, 4], None),
    ({"n_folds": 0}, 500, 3, 0, [0, 1, 2, 3, 4], None),
])
def test_fold_and_depth_plan(kwargs, n, p, folds, depths, max_depth):
    est = FakeQELTA(**kwargs)
    assert fit_plan.fold_and_depth_plan(est, n, p) == folds
    assert est.depth_list == depths
    assert all(type(d) is int for d in est.depth_list)
    assert est.max_depth == max_depth


@pytest.mark.parametrize("kwargs, n, p, message", [
    ({"depth_list": [0, 2, 5]}, 200, 10, DEPTH_MSG),
    ({"CV": "none", "max_depth": 3}, 40, 5, MAXD_MSG),
    ({"CV": "none", "max_depth": 1, "depth_list": [0, 1]}, 12, 5, SHALLOW_MSG),
    ({"CV": "cross"}, 40, 5, "CV must be one of {Pro, standard, none}"),
])
def test_fold_and_depth_plan_refuses(kwargs, n, p, message):
    with pytest.raises(ValueError) as err:
        fit_plan.fold_and_depth_plan(FakeQELTA(**kwargs), n, p)
    assert str(err.value) == message


@pytest.mark.parametrize("n, p", [(40, 5), (12, 5), (150, 3), (1000, 10), (64, 6), (7, 1)])
def test_the_depth_the_message_names_is_accepted_and_one_more_is_not(n, p):
    allowed = fit_plan.largest_depth(n, p)
    depths = [0, allowed + 1]  # a list of the user's own: small tables are not forced to depth 0
    if allowed > 0:
        fit_plan.fold_and_depth_plan(FakeQELTA(CV="none", max_depth=allowed, depth_list=depths), n, p)
    with pytest.raises(ValueError, match=f"allows (is {allowed}|depth 0 only)"):
        fit_plan.fold_and_depth_plan(FakeQELTA(CV="none", max_depth=allowed + 1, depth_list=depths), n, p)


def test_plan_refusal_through_fit_leaves_estimator_unchanged():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 5))
    est = FakeQELTA(CV="none", max_depth=3)
    with pytest.raises(ValueError, match="Desired max depth is too high"):
        est.fit(X, X[:, 0])
    assert est.depth_list == "auto" and est.max_depth == 3 and est.colnamesX is None


# -- truncation candidates ---------------------------------------------------
def test_auto_candidates_without_time_series(capsys):
    est = FakeQELTA()
    trunc_list, T, SSE_vec = fit_plan.time_series_and_truncation(est, np.arange(50.0))
    assert trunc_list == [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]
    assert T == 13 and np.array_equal(SSE_vec, np.zeros(13))
    assert capsys.readouterr().out == ""
    assert not hasattr(est, "notStationary") and est.trunc == 3 and est.scaling == "robs"
    trunc_list.append(99)  # a fresh list on every call
    assert fit_plan.time_series_and_truncation(est, np.arange(50.0))[1] == 13


def test_single_number_and_list_options(capsys):
    est = FakeQELTA(trunc_list=2.5)
    assert fit_plan.time_series_and_truncation(est, np.arange(5.0)) == ([2.5], 1, None)
    assert capsys.readouterr().out == (
        "Supplied trunc_list value of 2.5 to be used both during tree building and final prediction.\n")
    est = FakeQELTA()
    est.trunc_list = option = [3, 1, 0]
    trunc_list, T, SSE_vec = fit_plan.time_series_and_truncation(est, np.arange(5.0))
    assert trunc_list is option and T == 3 and np.array_equal(SSE_vec, np.zeros(3))
    est.trunc_list = []
    assert fit_plan.time_series_and_truncation(est, np.arange(5.0)) == ([], 0, None)


@pytest.mark.parametrize("adf, kpss, not_stationary", [
    (0.05, 0.01, False),
    (0.051, 0.05, True),
    (0.5, 0.1, False),
    (0.01, 0.01, False),
])
def test_stationarity_thresholds(monkeypatch, capsys, adf, kpss, not_stationary):
    monkeypatch.setattr(fit_plan, "stationarity", lambda Y: (adf, kpss))
    est = FakeQELTA(TS=True)
    trunc_list, _, _ = fit_plan.time_series_and_truncation(est, np.arange(30.0))
    out = capsys.readouterr().out
    assert est.notStationary is not_stationary
    assert trunc_list[0] == 100
    assert out.startswith("~ Time Series mode engaged (beta)\n")
    assert ("Series is NOT stationary. Extrapolation enabled." in out) is not_stationary
    assert est.trunc == (100 if not_stationary else 3)
    assert est.scaling == ("none" if not_stationary else "robs")


@pytest.mark.parametrize("option, expected", [(2.5, [2.5]), ([3, 1], [3, 1])])
def test_non_stationary_series_keeps_the_users_candidates(monkeypatch, option, expected):
    monkeypatch.setattr(fit_plan, "stationarity", lambda Y: (0.9, 0.01))
    est = FakeQELTA(TS=True, trunc_list=option)
    trunc_list, T, _ = fit_plan.time_series_and_truncation(est, np.arange(30.0))
    assert trunc_list == expected and T == len(expected)


def test_real_stationarity_tests_on_a_random_walk(capsys):
    rng = np.random.default_rng(5)
    walk = np.cumsum(rng.normal(size=300)) + np.arange(300) * 0.05
    est = FakeQELTA(TS=True)
    fit_plan.time_series_and_truncation(est, walk)
    assert est.notStationary is True
    noise = rng.normal(size=300)
    est = FakeQELTA(TS=True)
    fit_plan.time_series_and_truncation(est, noise)
    assert est.notStationary is False
