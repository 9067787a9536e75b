"""A small, slow stand-in for the leaf models, tree growth and prediction.

It lets the fold loops and the tree cut run on real data without the other
subsystems: ordinary least squares leaves, a greedy threshold split on the
sum of squared errors, routing with the Leaf test. Its nodes carry what the
cut and prediction read (``ds`` and ``d`` on split nodes).
"""
import numpy as np
from sklearn.preprocessing import RobustScaler

from qelta_free import Node, QELTARegressor
from qelta_free.model.node import is_leaf


class StubRegressor(QELTARegressor):
    def __init__(self, **kw):
        super().__init__(**kw)
        self.y_LB, self.y_UB = -np.inf, np.inf
        self.df_NAs = None
        self.notStationary = False
        self.calls = []

    def prime(self, dataset):
        y = dataset[:, -1]
        self.Ymin_root, self.Ymax_root = float(y.min()), float(y.max())
        return self

    # -- leaf models --
    def _get_leaf_sigmas(self, Y):
        Y = np.asarray(Y, dtype=float).ravel()
        s = float(np.std(Y))
        return s, s, float(Y.min()), float(Y.max())

    def _scale_X(self, X):
        if self.scaling == "none":
            return None
        return RobustScaler().fit(X)

    def _fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH,
                        SSE_vec=None, scaler=None, leaf_non_constant_ix=None, EN_tol=0.0001, cv=False):
        self.calls.append(dict(n=n, p=p, SSE_vec=SSE_vec, EN_tol=EN_tol, cv=cv))
        X_scaled = np.asarray(X_scaled, dtype=float)
        A = np.column_stack([np.ones(len(Y)), X_scaled])
        betas = np.linalg.lstsq(A, Y, rcond=None)[0]
        betas[1:][np.abs(betas[1:]) < 1e-10] = 0.0
        t = 3.0
        yLB = max(leaf_Ymin - t * leaf_sigma_YL, self.y_LB)
        yUB = min(leaf_Ymax + t * leaf_sigma_YH, self.y_UB)
        if cv:
            return betas, yLB, yUB
        y_hat = np.clip(A @ betas, yLB, yUB)
        sse = float((Y - y_hat) @ (Y - y_hat))
        return betas, betas.copy(), sse, y_hat, None, None, yLB, yUB, t, True

    # -- growth --
    def _leaf(self, ds, node_id):
        X = self._fill_NAs(ds[:, :-1])
        Y = ds[:, -1]
        sL, sH, ymin, ymax = self._get_leaf_sigmas(Y)
        nc = self._non_constant_cols(X)
        scaler = self._scale_X(X)
        Xs = X if scaler is None else scaler.transform(X)
        betas, _, sse, _, _, _, yLB, yUB, t, keep = self._fit_leaf_model(
            len(Y), len(nc), [3], Xs[:, nc], Y, ymin, ymax, sL, sH, None, scaler, nc)
        return Node(betas=betas, ybar=float(Y.mean()), yLB=yLB, yUB=yUB, nc_ix=nc, scaler=scaler,
                    p_true=int(np.count_nonzero(betas[1:])), Fpval=0.0, SSE=sse, n=len(Y), node_id=node_id)

    def _build_tree(self, dataset, row_indices, ref_ds=None, inCV=True, curr_depth=0, curr_R2=0, node_id=1):
        ds = np.asarray(dataset, dtype=float)
        n, p1 = ds.shape
        best = None
        if curr_depth < self.max_depth and n >= 2 * (p1 + 2):
            for j in range(p1 - 1):
                col = ds[:, j]
                vals = np.unique(col[~np.isnan(col)])
                for th in (vals[:-1] + vals[1:]) / 2:
                    left = col <= th
                    if left.sum() < p1 + 1 or (~left).sum() < p1 + 1:
                        continue
                    err = sum(_ols_sse(ds[m]) for m in (left, ~left))
                    if best is None or err < best[0] - 1e-12:
                        best = (err, j, th, left)
        if best is None or best[0] >= _ols_sse(ds) * (1 - 1e-9):
            return self._leaf(ds, node_id), node_id + 1
        _, j, th, left = best
        node = Node(split_type=2, feature_index=j, threshold=th, ds=ds, d=curr_depth, node_id=node_id,
                    betas=np.zeros(p1))
        node.left, nxt = self._build_tree(ds[left], None, ref_ds, inCV, curr_depth + 1, 0, node_id + 1)
        node.right, nxt = self._build_tree(ds[~left], None, ref_ds, inCV, curr_depth + 1, 0, nxt)
        return node, nxt

    # -- prediction --
    def _predict2(self, X, truncation=True):
        X = np.asarray(X, dtype=float)
        out = np.empty(len(X))
        for r, x in enumerate(X):
            node = self.root
            while not is_leaf(node):
                v = x[node.feature_index]
                node = node.left if (not np.isnan(v) and v <= node.threshold) else node.right
            xf = self._fill_NAs(x.reshape(1, -1))
            xs = xf if node.scaler is None else node.scaler.transform(xf)
            b = np.asarray(node.betas)
            pred = b[0] + (xs[0, node.nc_ix] @ b[1:] if len(b) > 1 else 0.0)
            if node.Fpval > self.psi:
                pred = node.ybar * node.Fpval + pred * (1 - node.Fpval)
            pred = min(max(pred, node.yLB), node.yUB)
            if self.truncGlobal:
                pred = min(max(pred, self.Ymin_root), self.Ymax_root)
            out[r] = pred
        return out

    def _get_tree_depth(self, node=None):
        node = self.root if node is None else node
        if node.left is None and node.right is None:
            return 0
        return 1 + max(self._get_tree_depth(node.left), self._get_tree_depth(node.right))


def _ols_sse(ds):
    A = np.column_stack([np.ones(len(ds)), np.nan_to_num(ds[:, :-1])])
    r = ds[:, -1] - A @ np.linalg.lstsq(A, ds[:, -1], rcond=None)[0]
    return float(r @ r)


def piecewise_data(n=240, seed=0, depth=2, noise=0.05):
    """y linear in x1 with a different slope in each of 2**depth intervals of x0."""
    rng = np.random.default_rng(seed)
    x0 = rng.uniform(0, 1, n)
    x1 = rng.normal(size=n)
    cell = np.minimum((x0 * 2 ** depth).astype(int), 2 ** depth - 1)
    slopes = np.array([3.0, -2.0, 1.0, -4.0, 2.5, -1.0, 4.0, -3.0])[: 2 ** depth]
    shifts = np.array([0.0, 5.0, -3.0, 2.0, 6.0, -6.0, 1.0, -2.0])[: 2 ** depth]
    y = slopes[cell] * x1 + shifts[cell] + noise * rng.normal(size=n)
    return np.column_stack([x0, x1, y])


class StubGrowth(StubRegressor):
    """Only the growth is the stand-in: leaf models and prediction are the library's."""

    def _get_leaf_sigmas(self, Y):
        return QELTARegressor._get_leaf_sigmas(self, Y)

    def _scale_X(self, X):
        return QELTARegressor._scale_X(self, X)

    def _fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH,
                        SSE_vec=None, scaler=None, leaf_non_constant_ix=None, EN_tol=0.0001, cv=False):
        self.calls.append(dict(n=n, p=p, SSE_vec=SSE_vec, EN_tol=EN_tol, cv=cv))
        return QELTARegressor._fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax,
                                              leaf_sigma_YL, leaf_sigma_YH, SSE_vec, scaler, leaf_non_constant_ix,
                                              EN_tol, cv)

    def _predict2(self, X, truncation=True):
        return QELTARegressor._predict2(self, X, truncation)

    def _get_tree_depth(self, node=None):
        return QELTARegressor._get_tree_depth(self, node)


class StubGrowthRealPredict(StubRegressor):
    """The stand-in growth and leaves, with the library's own prediction."""

    def _predict2(self, X, truncation=True):
        from qelta_free.tree.predict import PredictionMixin
        return PredictionMixin._predict2(self, X, truncation)

    def _get_tree_depth(self, node=None):
        from qelta_free.tree.predict import PredictionMixin
        return PredictionMixin._get_tree_depth(self, node)


class StubGrowthOnly(QELTARegressor):
    """The stand-in growth with everything else the library's own, so the
    cuts of a fold may run in the core."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.y_LB, self.y_UB = -np.inf, np.inf
        self.df_NAs = None
        self.notStationary = False
        self.calls = []

    def prime(self, dataset):
        StubRegressor.prime(self, dataset)
        self.YLB_root0, self.YUB_root0 = self.Ymin_root, self.Ymax_root
        return self

    _leaf = StubRegressor._leaf
    _build_tree = StubRegressor._build_tree
