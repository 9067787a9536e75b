"""A fitted state built by hand: a depth-1 tree over features a, b, c with chosen leaf models.

Left leaf (a <= 0, node 2): y = 1 + 2 b - c, bounds [-5, 5].
Right leaf (a > 0 or missing, node 3): y = 3 + 0.5 c, bounds [0, 6].
Models are in data units (scaling "none"), so the effects are exact products.
"""
import numpy as np
import pandas as pd

from qelta_free import QELTARegressor
from qelta_free.model.node import Node

TRAIN = np.array([
    # a,    b,   c
    [-1.0, 0.0, 0.0],
    [-1.0, 1.0, 1.0],
    [-2.0, 1.5, 1.0],
    [-1.0, 2.0, 0.0],
    [-3.0, 3.0, 2.0],
    [-1.0, 4.0, 0.0],   # 9 -> cut to the leaf's upper bound 5
    [1.0, 0.0, 0.0],
    [2.0, 1.0, 2.0],
    [1.5, 0.0, 4.0],
    [1.0, 2.0, 20.0],   # 13 -> cut to 6
])


def leaf_value(row):
    a, b, c = row
    if a <= 0:
        return float(np.clip(1 + 2 * b - c, -5, 5))
    return float(np.clip(3 + 0.5 * c, 0, 6))


def build(nc_left=(1, 2), betas_left=(1.0, 2.0, -1.0), extra=0):
    """`extra` appends that many features the tree never uses."""
    est = QELTARegressor(scaling="none", CV="none", max_depth=1)
    train = np.column_stack([TRAIN, np.tile(np.arange(10.0)[:, None], (1, extra))]) if extra else TRAIN
    left_rows = TRAIN[:, 0] <= 0
    left = Node(node_id=2, betas=np.array(betas_left), betas_orig=np.array(betas_left),
                nc_ix=np.array(nc_left, dtype=np.int64), ybar=2.0, Fpval=0.0, p_true=len(nc_left),
                yLB=-5.0, yUB=5.0, X_node=train[left_rows], n=int(left_rows.sum()))
    right = Node(node_id=3, betas=np.array([3.0, 0.5]), betas_orig=np.array([3.0, 0.5]),
                 nc_ix=np.array([2], dtype=np.int64), ybar=4.0, Fpval=0.0, p_true=1, yLB=0.0, yUB=6.0,
                 X_node=train[~left_rows], n=int((~left_rows).sum()))
    est.root = Node(node_id=1, split_type=2, feature_index=0, threshold=0.0, left=left, right=right)
    names = ["a", "b", "c"] + [f"z{j}" for j in range(extra)]
    est.colnamesX = pd.Index(names)
    est.p_root = len(names)
    est.catvar = None
    est.nameY = "y"
    est.tree_depth = 1
    est.scaler_root = None
    est.y_LB, est.y_UB = -np.inf, np.inf
    est.df_NAs = None
    est.stat_vals = None
    est.fitted_encoder = None
    fitted = est._predict2(train)
    y = fitted + np.array([0.1, -0.1, 0.2, 0.0, -0.2, 0.3, -0.3, 0.1, 0.0, 0.4])
    est.Ymin_root, est.Ymax_root = float(y.min()), float(y.max())
    table = pd.DataFrame(train, columns=names)
    table.insert(0, "node_id", np.where(left_rows, 2, 3))
    table["y"] = y
    table["y_hat"] = fitted
    est.df_Leaf_X_train_original_Y_Yhat = table
    return est
