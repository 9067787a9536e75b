import numpy as np
import pytest

from fit_fakes import FakeQELTA
from qelta_free.solvers import adaptive, zanil
from qelta_free.tree import fit_single


@pytest.mark.parametrize("n, p, max_depth, min_split, n_folds, road", [
    (4, 3, 2, 6, 5, fit_single.DIRECT),
    (4, 3, 0, 6, 1, fit_single.DIRECT),
    (50, 3, 0, 9, 5, fit_single.REQUESTED_DEPTH0),
    (9, 3, None, 9, 5, fit_single.TOO_FEW_ROWS),
    (50, 3, 2, 9, 1, fit_single.ONE_FOLD),
    (50, 3, None, 9, 5, fit_single.DEPTH_SELECTION),
    (50, 3, None, 9, 0, fit_single.FIXED_DEPTH),
    (50, 3, 2, 9, 0, fit_single.FIXED_DEPTH),
])
def test_choose_road(n, p, max_depth, min_split, n_folds, road):
    assert fit_single.choose_road(n, p, max_depth, min_split, n_folds) == road


def _xy(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    return X, X @ np.arange(1.0, p + 1) + rng.normal(scale=0.1, size=n)


@pytest.mark.parametrize("model, kwargs, n, notes", [
    ("zanil", {"max_depth": 0, "verboseCV": 0}, 40,
     ["Desired (or determined) max depth of 0: fitting just a Relaxed Net model."]),
    ("AdaNet", {"max_depth": 0, "verboseCV": 0}, 40,
     ["Desired (or determined) max depth of 0: fitting just an Adaptive Net model."]),
    ("zanil", {"CV": "none", "depth_list": [0, 1]}, 9,
     ["Sample size of 9 does not exceed 9 required to split.", "   Fitting just a Relaxed Net model."]),
    ("AdaNet", {"CV": "none", "depth_list": [0, 1]}, 9,
     ["Sample size of 9 does not exceed 9 required to split.", "   Fitting just an Adaptive Net model."]),
    ("zanil", {"CV": "none", "depth_list": [0, 1], "verboseCV": 0}, 9, []),
    ("zanil", {"n_folds": 1, "max_depth": 2, "CV": "standard"}, 60,
     ["n_folds set to 1: Fitting just a Relaxed Net model."]),
    ("zanil", {"n_folds": 1, "max_depth": 2, "CV": "standard", "verboseCV": 0}, 60, []),
])
def test_delegated_members_notes(model, kwargs, n, notes, capsys):
    X, y = _xy(n, 3)
    est = FakeQELTA(model_in_leaves=model, **kwargs).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    start = lines.index("  - Number of missing values: 0") + 1
    assert lines[start:start + len(notes)] == notes
    assert not any(line.startswith(("Sample size", "n_folds", "Desired")) for line in lines[start + len(notes):])
    assert est.max_depth == 0 and est.tree_depth == 0
    fits = [c for c in est.calls if c[0] == "_fit_leaf_model"]
    assert fits == [("_fit_leaf_model", n, 3, 1e-05, False)]
    assert est.leafIDs == [1]


def test_mdl_pruning_only_when_elastic_net_part_dropped():
    X, y = _xy(40, 3)
    for keep, mdl, pruned in [(True, True, False), (False, True, True), (False, False, False)]:
        est = FakeQELTA(max_depth=0, verboseCV=0, MDL_leaves=mdl)
        est.fake_keepEN = keep
        est.fit(X, y)
        assert any(c[0] == "MDL_coef_pruning" for c in est.calls) is pruned
        assert est.keepEN_root is keep


def test_float_tolerance_is_passed_on():
    X, y = _xy(40, 3)
    est = FakeQELTA(max_depth=0, verboseCV=0, EN_tol=1e-3).fit(X, y)
    assert [c for c in est.calls if c[0] == "_fit_leaf_model"][0][3] == 1e-3
    est = FakeQELTA(max_depth=0, verboseCV=0, EN_tol=1).fit(X, y)
    assert [c for c in est.calls if c[0] == "_fit_leaf_model"][0][3] == 1e-05


def test_single_candidate_runs_without_work_vector():
    X, y = _xy(40, 3)
    est = FakeQELTA(max_depth=0, verboseCV=0, trunc_list=2).fit(X, y)
    assert [c for c in est.calls if c[0] == "_fit_leaf_model"][0][4] is True
    assert est.trunc == 2


# -- the direct fit ----------------------------------------------------------
class _Solver:
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        _Solver.instances.append(self)

    def fit(self, X, y):
        A = np.column_stack([np.ones(len(y)), X])
        b = np.linalg.lstsq(A, y, rcond=None)[0]
        self.intercept_, self.coef_ = b[0], b[1:]
        self.theta_star_ = 0.5
        return self


@pytest.fixture
def solvers(monkeypatch):
    _Solver.instances = []
    monkeypatch.setattr(zanil, "Zanil", _Solver)
    monkeypatch.setattr(adaptive, "AdaptiveNetCV", _Solver)
    return _Solver


@pytest.mark.parametrize("n", [1, 2])
def test_direct_fit_with_one_or_two_rows_builds_no_solver(n, solvers, capsys):
    X, y = _xy(n, 3)
    est = FakeQELTA(verboseCV=0).fit(X, y, check_data=False)
    assert solvers.instances == []
    np.testing.assert_allclose(est.betas_LM, np.r_[np.mean(y), np.zeros(3)])
    assert est.keepEN_root is True
    assert "n \u2264 p + 1: fitting just a Relaxed Net model\n" in capsys.readouterr().out


@pytest.mark.parametrize("model, n, folds, se", [
    ("zanil", 4, 4, 0), ("zanil", 9, 5, 0), ("zanil", 11, 5, 1), ("AdaNet", 4, 5, None),
])
def test_direct_fit_solver_settings(model, n, folds, se, solvers):
    X, y = _xy(n, n + 2)
    FakeQELTA(verboseCV=0, model_in_leaves=model).fit(X, y)
    (solver,) = solvers.instances
    assert solver.kwargs["cv_n_folds"] == folds
    if se is not None:
        assert solver.kwargs["se_mult"] == se
    assert solver.kwargs["tol"] == 1e-05


def test_direct_fit_state_and_truncation_line(solvers, capsys):
    X, y = _xy(5, 4)
    est = FakeQELTA(trunc_list=[1.5, 2.0], truncGlobal=True).fit(X, y)
    out = capsys.readouterr().out
    assert "Fitting a depth-0 tree with truncation constant of 1.5 and truncation at root range.\n" in out
    assert est.max_depth == 0 and est.trunc == 1.5
    assert est.YLB_root == pytest.approx(est.Ymin_root - 1.5 * est.sigma_YL_root)
    Y_hat = est.betas_LM[0] + est.X_root_scaled @ est.betas_LM[1:]
    np.testing.assert_allclose(est.Y_hat_LM, Y_hat)
    clipped = np.clip(Y_hat, max(est.YLB_root, est.YLB_root0), min(est.YUB_root, est.YUB_root0))
    assert est.SSE_LM == pytest.approx(np.sum((y - clipped) ** 2))
    assert ("_get_trunc", 2, False) in est.calls


def test_direct_fit_crossing_bounds_reset_truncation(solvers, capsys):
    X, y = _xy(5, 4)
    est = FakeQELTA(trunc_list=[-5.0]).fit(X, y)
    assert "truncation constant of -5.0\n" in capsys.readouterr().out
    assert est.trunc == 0
    assert est.YLB_root == est.Ymin_root and est.YUB_root == est.Ymax_root
