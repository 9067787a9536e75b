"""Hand-built fitted trees for the prediction and traversal tests (a module
of its own name, so that test areas with their own conftest never shadow it).

No tree is grown here: Node records are assembled by hand over a small
training table and the fitted state that prediction reads is set on a
QELTARegressor directly.
"""
import numpy as np
import pandas as pd
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

from qelta_free import Node, QELTARegressor, TargetEncoderWrapper

COLS = ["c0", "c1", "c2", "c3", "c4", "c5"]
CATS = np.array(["a", "b", "c", "d", "e"], dtype=object)
SCALERS = {
    "robs": RobustScaler,
    "stds": StandardScaler,
    "minmaxs": lambda: MinMaxScaler(feature_range=(-1, 1)),
    "none": None,
}


def training_table(n=300, seed=7):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({c: rng.normal(size=n).round(2) for c in COLS[:5]})
    X["c5"] = rng.choice(CATS, size=n)
    for c, share in (("c0", 0.15), ("c1", 0.2), ("c3", 0.1)):
        X.loc[rng.random(n) < share, c] = np.nan
    effect = pd.Series(X["c5"]).map({"a": -2.0, "b": -1.0, "c": 0.0, "d": 1.5, "e": 3.0}).to_numpy()
    y = 2.0 + X["c2"].fillna(0).to_numpy() * 1.5 - X["c4"].to_numpy() + effect + rng.normal(0, 0.3, n)
    return X, pd.Series(y, name="y")


class Fitted:
    """What a test may need of one hand-fitted model."""


def build_model(scaling="robs", psi=1, catvar=True, truncGlobal=False, y_LB=-np.inf, y_UB=np.inf, seed=7):
    """A depth-2 tree over all three split kinds, with leaves of every flavour.

    node 1: Missing-left threshold split on c0
      node 2: Missingness split on c1
        node 3: leaf A (c1 missing), nc_ix [0, 2, 3], Fpval 0.3
        node 4: Missing-right threshold split on c5 (encoded)
          node 5: leaf B, every column, Fpval 0.05
          node 6: leaf C, p_true 0 (returns its mean)
      node 7: leaf D, nc_ix [1, 4, 5], Fpval 0.5, crossing bounds (yLB > yUB)
    """
    X, y = training_table(seed=seed)
    enc = TargetEncoderWrapper(["c5"]).fit(X, y)
    X_enc = enc.transform(X).to_numpy()
    n, p = X_enc.shape
    rng = np.random.default_rng(seed + 1)

    est = QELTARegressor(psi=psi, scaling=scaling, truncGlobal=truncGlobal)
    est.colnamesX = pd.Index(COLS)
    est.y_LB, est.y_UB = y_LB, y_UB
    est.YLB_root0, est.YUB_root0 = float(y.min()), float(y.max())
    est.max_depth = 2
    if catvar:
        est.catvar = [5]
        est.fitted_encoder = enc
        est.non_categ_cols = np.arange(5)
    else:
        est.catvar = None
        est.non_categ_cols = np.arange(p)
    est.stat_vals = np.nanmedian(X_enc[:, est.non_categ_cols], axis=0)
    est.df_NAs = pd.DataFrame({"# missing": X[COLS].isna().sum(), "% missing": X[COLS].isna().mean() * 100})
    X_filled = X_enc.copy()
    for k, j in enumerate(est.non_categ_cols):
        X_filled[np.isnan(X_filled[:, j]), j] = est.stat_vals[k]

    th0 = float(np.nanmedian(X_enc[:, 0]))
    th0 = float(X_enc[np.nanargmin(np.abs(X_enc[:, 0] - th0)), 0])  # a value rows really hold
    th5 = float(enc.encoding_tables["c5"].set_index("Original Value").loc["c", "Encoded Value"])
    miss0, miss1 = np.isnan(X_enc[:, 0]), np.isnan(X_enc[:, 1])
    go_left1 = miss0 | (X_enc[:, 0] <= th0)
    rows = {
        3: go_left1 & miss1,
        5: go_left1 & ~miss1 & (X_enc[:, 5] <= th5),
        6: go_left1 & ~miss1 & ~(X_enc[:, 5] <= th5),
        7: ~go_left1,
    }

    def leaf(node_id, nc_ix, p_true, Fpval, crossing=False):
        mask = rows[node_id]
        Xl, yl = X_filled[mask], y.to_numpy()[mask]
        make = SCALERS[scaling]
        scaler = make().fit(Xl) if make is not None else None
        betas = np.concatenate([[yl.mean()], rng.normal(0, 1.5, len(nc_ix))])
        if p_true < len(nc_ix):
            betas[1 + p_true:] = 0.0
        yLB, yUB = float(yl.min()) - 0.5, float(yl.max()) + 0.5
        if crossing:
            yLB, yUB = float(yl.mean()) + 0.4, float(yl.mean()) - 0.4
        return Node(betas=betas, betas_orig=betas.copy(), p_true=p_true, R2=0.5, Fpval=Fpval,
                    SSE=float(((yl - yl.mean()) ** 2).sum()), Y_hat=np.full(mask.sum(), yl.mean()), y_leaf=yl,
                    ybar=float(yl.mean()), yLB=yLB, yUB=yUB, n=int(mask.sum()),
                    row_indices=np.flatnonzero(mask), X_node=X_enc[mask], scaler=scaler,
                    nc_ix=np.asarray(nc_ix, dtype=np.int64), topfeat="c2", topcor=0.61234, node_id=node_id)

    A = leaf(3, [0, 2, 3], 3, 0.3)
    B = leaf(5, [0, 1, 2, 3, 4, 5], 5, 0.05)
    C = leaf(6, [2], 0, 1.0)
    D = leaf(7, [1, 4, 5], 2, 0.5, crossing=True)
    n4 = Node(2, 5, th5, B, C, 1.0, np.zeros(p + 1), d=2, node_id=4)
    n2 = Node(1, 1, 12321, A, n4, 1.0, np.zeros(p + 1), d=1, node_id=2)
    est.root = Node(3, 0, th0, n2, D, 1.0, np.zeros(p + 1), d=0, node_id=1)

    # The depth-0 model, used when max_depth is set to 0.
    est.root_nc_ix = np.array([0, 1, 2, 4, 5])
    make = SCALERS[scaling]
    est.scaler_root = make().fit(X_filled) if make is not None else None
    est.betas_LM = np.concatenate([[y.mean()], rng.normal(0, 1.0, p)])
    est.YLB_root, est.YUB_root = float(y.min()) - 1.0, float(y.max()) + 1.0

    f = Fitted()
    f.est, f.X, f.y, f.X_enc, f.th0, f.th5, f.leaves = est, X, y, X_enc, th0, th5, {3: A, 5: B, 6: C, 7: D}
    return f


def probe_rows(f, n_random=200, seed=11):
    """Raw rows: training-like rows, values at the thresholds, missing values
    in every column and an unseen category."""
    rng = np.random.default_rng(seed)
    X = f.X.iloc[rng.integers(0, len(f.X), n_random)].reset_index(drop=True).copy()
    extra = []
    base = f.X.iloc[0].copy()
    for c0 in (f.th0, np.nan, f.th0 + 1.0, f.th0 - 1.0):
        for c1 in (np.nan, 0.3):
            for c5 in ("a", "c", "e", "zzz"):
                r = base.copy()
                r["c0"], r["c1"], r["c5"] = c0, c1, c5
                extra.append(r)
    for c in COLS[:5]:
        r = base.copy()
        r[c] = np.nan
        extra.append(r)
    r = base.copy()
    r[COLS[:5]] = np.nan
    extra.append(r)
    for big in (-50.0, 50.0):
        r = base.copy()
        r[["c2", "c4"]] = big
        extra.append(r)
    return pd.concat([X, pd.DataFrame(extra)], ignore_index=True)

