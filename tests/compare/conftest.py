"""Fitted states for the comparison tests.

``hand_model`` assembles a depth-1 tree by hand (unscaled leaves with known
coefficients) so that predictions, truncations and effects are known exactly;
the session fixtures fit real models on synthetic piecewise-linear targets.
"""
import numpy as np
import pandas as pd
import pytest

from qelta_free import Node, QELTARegressor

from compare_helpers import piecewise

COLS = ["a", "b", "c", "d"]
LEFT_BETAS = np.array([1.0, 2.0, -1.0])          # leaf 2 over columns b, c
RIGHT_BETAS = np.array([0.0, 1.0, 1.0, 1.0, 1.0])  # leaf 3 over every column

CHART_METHODS = ("_plot_profile_comparison", "_plot_pred_contribution_pies", "_plot_pred_contribution_pies_plotly",
                 "_plot_feature_differences_bar", "plot_tree", "show_leaf_coefficients")


def hand_model(y_LB=-np.inf, y_UB=np.inf, psi=1, left_Fpval=0.01, left_bounds=(-10.0, 10.0), n=40, seed=3):
    """Root split a <= 0.5 (missing right); leaf 2: 1 + 2b - c; leaf 3: a + b + c + d."""
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.uniform(0, 1, size=(n, 4)).round(2), columns=COLS)
    X.loc[0, "a"], X.loc[1, "a"] = 0.0, 1.0
    left = X["a"].to_numpy() <= 0.5
    y = np.where(left, 1 + 2 * X["b"] - X["c"], X[COLS].sum(axis=1))
    est = QELTARegressor(psi=psi, scaling="none", CV="none", max_depth=1)
    est.colnamesX = list(COLS)
    est.p_root = 4
    est.nameY = "target"
    est.catvar = None
    est.non_categ_cols = np.arange(4)
    est.df_NAs = None
    est.stat_vals = None
    est.scaler_root = None
    est.y_LB, est.y_UB = y_LB, y_UB
    est.Ymin_root, est.Ymax_root = float(y.min()), float(y.max())
    est.YLB_root0, est.YUB_root0 = est.Ymin_root, est.Ymax_root
    est.tree_depth = 1
    table = X.copy()
    table.insert(0, "Node_ID", np.where(left, 2, 3))
    table["target"] = y
    table["Y_hat"] = y
    est.df_Leaf_X_train_original_Y_Yhat = table

    def leaf(node_id, nc_ix, betas, Fpval, bounds, mask):
        return Node(betas=betas, betas_orig=betas.copy(), p_true=len(nc_ix), R2=0.9, Fpval=Fpval, SSE=1.0,
                    ybar=float(y[mask].mean()), yLB=bounds[0], yUB=bounds[1], n=int(mask.sum()),
                    nc_ix=np.asarray(nc_ix, dtype=np.int64), node_id=node_id)

    L = leaf(2, [1, 2], LEFT_BETAS, left_Fpval, left_bounds, left)
    R = leaf(3, [0, 1, 2, 3], RIGHT_BETAS, 0.02, (-5.0, 5.0), ~left)
    est.root = Node(2, 0, 0.5, L, R, 1.0, np.zeros(5), node_id=1)
    est.leafIDs = [2, 3]
    return est


@pytest.fixture
def make_hand():
    return hand_model


class Recorder:
    """Stands in for the chart and diagram routines: records each call, draws nothing."""

    def __init__(self):
        self.calls = []

    def install(self, monkeypatch, names=CHART_METHODS):
        for name in names:
            monkeypatch.setattr(QELTARegressor, name, self._method(name), raising=False)
        return self

    def _method(self, name):
        calls = self.calls

        def record(est, *args, **kwargs):
            calls.append((name, args, kwargs))
        return record

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


@pytest.fixture
def real_charts(monkeypatch, tmp_path):
    """The real chart and diagram routines, with stand-ins only for those not built yet."""
    monkeypatch.chdir(tmp_path)
    missing = [name for name in CHART_METHODS if not hasattr(QELTARegressor, name)]
    return Recorder().install(monkeypatch, missing)


@pytest.fixture
def charts(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    return Recorder().install(monkeypatch)


@pytest.fixture(scope="session")
def numeric_fit():
    X, y = piecewise()
    est = QELTARegressor(max_depth=2, CV="none").fit(X, y)
    return est, X, y


@pytest.fixture(scope="session")
def mixed_fit():
    """A categorical column and missing numbers in training."""
    rng = np.random.default_rng(5)
    X, y = piecewise(seed=5)
    X["grp"] = rng.choice(np.array(["u", "v", "w"], dtype=object), size=len(X))
    y = (y + X["grp"].map({"u": -2.0, "v": 0.0, "w": 3.0})).rename("y")
    X.loc[rng.random(len(X)) < 0.1, "x3"] = np.nan
    est = QELTARegressor(max_depth=2, CV="none").fit(X, y, catvar=[5])
    return est, X, y
