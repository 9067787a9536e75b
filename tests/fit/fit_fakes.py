"""A stand-in for the leaf models, growth and prediction, so the training
driver's own logic can be tested alone.

The leaf model is ordinary least squares on the scaled features; the tree
splits once per level at the median of the first column (missing values
left); every leaf predicts its mean.
"""
import numpy as np
from sklearn.preprocessing import StandardScaler

from qelta_free import Node, QELTARegressor
from qelta_free.model.node import is_leaf


class FakeQELTA(QELTARegressor):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    # -- leaf models -----------------------------------------------------
    def _get_leaf_sigmas(self, Y):
        sd = float(np.std(Y))
        return sd, sd, float(np.min(Y)), float(np.max(Y))

    def _scale_X(self, X):
        if self.scaling == "none":
            return None
        return StandardScaler().fit(X)

    def _unscale_betas(self, intercept, coefs, p, scaler, non_constant_ix=None):
        return np.r_[intercept, np.asarray(coefs, dtype=float)]

    def _get_trunc(self, trunc_list, cols_ix, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, Y, Y_hat,
                   SSE_vec=None):
        self.calls.append(("_get_trunc", len(trunc_list), SSE_vec is None))
        return trunc_list[0] if len(trunc_list) else 3

    def _fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax, leaf_sigma_YL,
                        leaf_sigma_YH, SSE_vec=None, scaler=None, leaf_non_constant_ix=None, EN_tol=0.0001,
                        cv=False):
        self.calls.append(("_fit_leaf_model", n, p, EN_tol, SSE_vec is None))
        A = np.column_stack([np.ones(n), X_scaled])
        betas = np.linalg.lstsq(A, Y, rcond=None)[0]
        t = trunc_list[0] if len(trunc_list) else 3
        yLB = max(leaf_Ymin - t * leaf_sigma_YL, self.y_LB)
        yUB = min(leaf_Ymax + t * leaf_sigma_YH, self.y_UB)
        Y_hat = np.clip(A @ betas, yLB, yUB)
        cols_ix = np.flatnonzero(np.abs(betas[1:]) > 1e-9 * np.max(np.abs(betas[1:]), initial=0))
        keepEN = getattr(self, "fake_keepEN", True)
        return (betas, betas.copy(), self._SSE(Y, Y_hat), Y_hat, np.r_[0, cols_ix + 1], cols_ix, yLB, yUB, t,
                keepEN)

    def MDL_coef_pruning(self, cols_ix, leaf_betas, leaf_betas_orig, leaf_Y_hat, leaf_SSE, n, p, leaf_X, leaf_y,
                         trunc_list, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, SSE_vec, scaler,
                         leaf_non_constant_ix=None, SST=None):
        self.calls.append(("MDL_coef_pruning", n, p))
        return leaf_betas, leaf_betas_orig, len(cols_ix), leaf_Y_hat, leaf_SSE, None

    def _generate_rootNode(self, Y_copy, n, dataset, dataset_noNAs, X_noNAs_LM_scaled, scaler, keepEN,
                           zanil_feats):
        y = dataset[:, -1]
        self.root = Node(betas=self.betas_LM, betas_orig=self.betas_LM_orig, SSE=self.SSE_LM,
                         Y_hat=self.Y_hat_LM, ybar=float(np.mean(y)), yLB=max(self.YLB_root, self.y_LB),
                         yUB=min(self.YUB_root, self.y_UB), n=n, row_indices=np.arange(n), keepEN=keepEN,
                         zanil_feats=zanil_feats, R2=0.0, topfeat=self.colnamesX[0], topcor=0.0,
                         p_true=len(zanil_feats), node_id=1)

    # -- growth ----------------------------------------------------------
    def _build_tree(self, dataset, row_indices, ref_ds, inCV=True, curr_depth=0, curr_R2=0, node_id=1):
        self.calls.append(("_build_tree", len(row_indices), inCV))
        x = dataset[:, 0]
        y = dataset[:, -1]
        finite = x[~np.isnan(x)]
        th = np.median(finite) if len(finite) else 0.0
        go_left = np.isnan(x) | (x <= th)
        if curr_depth >= self.max_depth or go_left.all() or not go_left.any() or len(y) < 4:
            ybar = float(np.mean(y))
            betas = np.r_[ybar, np.zeros(dataset.shape[1] - 1)]
            leaf = Node(betas=betas, betas_orig=betas, ybar=ybar, Y_hat=np.full(len(y), ybar),
                        SSE=self._SSE(y, ybar), n=len(y), row_indices=row_indices, R2=0.0,
                        topfeat=self.colnamesX[0], topcor=0.0, p_true=0, node_id=node_id)
            return leaf, node_id + 1
        left, nxt = self._build_tree(dataset[go_left], row_indices[go_left], ref_ds, inCV, curr_depth + 1,
                                     0, node_id + 1)
        right, nxt = self._build_tree(dataset[~go_left], row_indices[~go_left], ref_ds, inCV, curr_depth + 1,
                                      0, nxt)
        node = Node(split_type=3, feature_index=0, threshold=th, left=left, right=right, node_id=node_id)
        return node, nxt

    # -- prediction and walks ---------------------------------------------
    def predict(self, X, OOD_info=False, B=50, verbose=False, truncation=True):
        Xv = X.to_numpy() if hasattr(X, "to_numpy") else np.asarray(X)
        if self.catvar is not None:
            Xv = self.fitted_encoder.transform(Xv)
        Xv = np.asarray(Xv, dtype=float)
        if is_leaf(self.root):
            Xf = np.asarray(self._fill_NAs(Xv), dtype=float)
            Xs = Xf if self.scaler_root is None else self.scaler_root.transform(Xf)
            yh = self.betas_LM[0] + Xs @ self.betas_LM[1:]
            return np.clip(yh, max(self.YLB_root, self.y_LB), min(self.YUB_root, self.y_UB))
        out = np.empty(len(Xv))
        for i, row in enumerate(Xv):
            node = self.root
            while not is_leaf(node):
                node = node.left if (np.isnan(row[0]) or row[0] <= node.threshold) else node.right
            out[i] = node.ybar
        return out

    def _node_info(self, tree=None, parent_id=None, rnd=2):
        node = self.root if tree is None else tree
        if is_leaf(node):
            self.summary[node.node_id] = {"betas": node.betas, "row_indices": node.row_indices,
                                          "Y_hat": node.Y_hat, "parent": parent_id}
            return
        self.summary[node.node_id] = {"col": self.colnamesX[node.feature_index], "parent": parent_id,
                                      "children": (node.left.node_id, node.right.node_id)}
        self._node_info(node.left, node.node_id, rnd)
        self._node_info(node.right, node.node_id, rnd)

    def _get_leaf_ids(self):
        def walk(node):
            if node.left is None and node.right is None:
                return [node.node_id]
            return walk(node.left) + walk(node.right)
        return [] if self.root is None else walk(self.root)

    def _get_tree_depth(self, node=None):
        node = self.root if node is None else node
        if node.left is None and node.right is None:
            return 0
        return 1 + max(self._get_tree_depth(node.left), self._get_tree_depth(node.right))
