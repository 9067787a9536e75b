"""Fitted models for the presentation tests.

`hand_model` assembles a depth-2 tree by hand over a small training table, so
that every split kind, a categorical split and known leaf models are present;
its leaves are plain least-squares refits, so statsmodels can be the oracle.
`fitted` and `fitted_depth0` are grown by `fit` itself.
"""
import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from qelta_free import Node, QELTARegressor, TargetEncoderWrapper

COLS = ["x0", "x1", "color"]
COLORS = np.array(["red", "blue", "green", "gold"], dtype=object)
EFFECT = {"red": -3.0, "blue": -1.0, "green": 1.0, "gold": 3.0}


def training_table(n=240, seed=3):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"x0": rng.normal(size=n).round(3), "x1": rng.normal(size=n).round(3)})
    X["color"] = rng.choice(COLORS, size=n)
    X.loc[rng.random(n) < 0.1, "x0"] = np.nan
    X.loc[rng.random(n) < 0.15, "x1"] = np.nan
    y = (1.0 + 2.0 * X["x0"].fillna(0) - 0.5 * X["x1"].fillna(1) + X["color"].map(EFFECT)
         + rng.normal(0, 0.5, n))
    return X, pd.Series(y.to_numpy(), name="y")


def ols_leaf(node_id, mask, X_enc, X_filled, y, nc_ix):
    """A leaf whose model is the least-squares fit on its rows (an OLS refit)."""
    Xl, yl = X_filled[mask][:, nc_ix], y[mask]
    A = np.column_stack([np.ones(len(yl)), Xl])
    betas, *_ = np.linalg.lstsq(A, yl, rcond=None)
    y_hat = A @ betas
    sse = float(np.sum((yl - y_hat) ** 2))
    return Node(betas=betas, betas_orig=betas.copy(), p_true=int(np.count_nonzero(betas[1:])),
                R2=1 - sse / float(np.sum((yl - yl.mean()) ** 2)), Fpval=0.01, SSE=sse, Y_hat=y_hat,
                ybar=float(yl.mean()), yLB=-np.inf, yUB=np.inf, n=int(mask.sum()),
                row_indices=np.flatnonzero(mask), X_node=X_enc[mask], nc_ix=np.asarray(nc_ix),
                topfeat="x0", topcor=0.61234, keepEN=False, node_id=node_id)


def hand_model():
    """node 1: Missing-left threshold split on x0
         node 2: Missingness split on x1 -> leaf 3 (x1 missing), leaf 4
         node 5: Missing-right threshold split on color (encoded) -> leaf 6, leaf 7
    """
    X, y_series = training_table()
    y = y_series.to_numpy()
    enc = TargetEncoderWrapper(["color"]).fit(X, y_series)
    X_enc = enc.transform(X).to_numpy()
    est = QELTARegressor(scaling="none")
    est.colnamesX = pd.Index(COLS)
    est.catvar = [2]
    est.fitted_encoder = enc
    est.non_categ_cols = np.array([0, 1])
    est.stat_vals = np.nanmedian(X_enc[:, :2], axis=0)
    est.df_NAs = pd.DataFrame({"# missing": X.isna().sum()})
    X_filled = est._fill_NAs(X_enc)

    table = enc.encoding_tables["color"].sort_values("Encoded Value")
    th_color = float(table["Encoded Value"].iloc[1])  # red and blue go left
    th0 = 0.25
    left1 = np.isnan(X_enc[:, 0]) | (X_enc[:, 0] <= th0)
    miss1 = np.isnan(X_enc[:, 1])
    rows = {3: left1 & miss1, 4: left1 & ~miss1,
            6: ~left1 & (X_enc[:, 2] <= th_color), 7: ~left1 & (X_enc[:, 2] > th_color)}
    leaves = {
        3: ols_leaf(3, rows[3], X_enc, X_filled, y, [0, 2]),
        4: ols_leaf(4, rows[4], X_enc, X_filled, y, [0, 1, 2]),
        6: ols_leaf(6, rows[6], X_enc, X_filled, y, [0]),
        7: ols_leaf(7, rows[7], X_enc, X_filled, y, [0, 1]),
    }
    split = np.zeros(4)
    n2 = Node(1, 1, 12321.0, leaves[3], leaves[4], 1.0, split, d=1, node_id=2)
    n5 = Node(2, 2, th_color, leaves[6], leaves[7], 1.0, split, d=1, node_id=5)
    est.root = Node(3, 0, th0, n2, n5, 1.0, split, d=0, node_id=1)

    node_ids = np.zeros(len(y), dtype=int)
    y_hat = np.zeros(len(y))
    for k, leaf in leaves.items():
        node_ids[rows[k]] = k
        y_hat[rows[k]] = leaf.Y_hat
    df = X.copy()
    df.insert(0, "Node_ID", node_ids)
    df["y"] = y
    df["y_hat"] = y_hat
    est.df_Leaf_X_train_original_Y_Yhat = df
    est.max_depth = 2
    est.n_folds = 5
    est.leafIDs = est._get_leaf_ids()
    est.tree_depth = est._get_tree_depth()
    est._node_info()
    est.hand = {"X": X, "y": y, "X_enc": X_enc, "X_filled": X_filled, "rows": rows, "leaves": leaves,
                "th0": th0, "th_color": th_color, "left_colors": list(table["Original Value"].iloc[:2])}
    return est


@pytest.fixture
def hand():
    return hand_model()


def piecewise_table(n=600, p_noise=2, seed=11):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    for k in range(p_noise):
        X[f"z{k}"] = rng.normal(size=n)
    X["shop"] = rng.choice(["north", "south", "east"], size=n)
    y = (np.where(X["a"] > 0, 3 + 2 * X["b"], -1 - X["b"]) + X["shop"].map({"north": 0, "south": 1, "east": 2})
         + rng.normal(0, 0.3, n))
    return X, pd.Series(y.to_numpy(), name="sales")


@pytest.fixture(scope="session")
def fitted():
    X, y = piecewise_table()
    return QELTARegressor(max_depth=2, CV="none", verboseCV=0).fit(X, y, catvar=[X.shape[1] - 1])


@pytest.fixture(scope="session")
def fitted_depth0():
    X, y = piecewise_table(n=200)
    return QELTARegressor(max_depth=0, verboseCV=0).fit(X, y, catvar=[X.shape[1] - 1])


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


@pytest.fixture
def backend(monkeypatch):
    """Sets the name that the notebook test reads as matplotlib's backend."""
    def set_name(name):
        monkeypatch.setattr(matplotlib, "get_backend", lambda: name)
    return set_name
