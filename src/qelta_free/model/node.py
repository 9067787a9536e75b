"""The one record type of the model tree: split nodes, leaves and the single-model root."""


class Node:
    """A node of a QELTA tree.

    A split node routes rows by ``split_type``, ``feature_index`` and
    ``threshold``; a leaf (and the single-model root) holds a sparse linear
    model in ``betas`` together with its bounds and statistics. A node is a
    leaf exactly when both ``ybar`` and ``betas`` are set.

    Split kinds (``x`` is the row's value of the split feature):

    ====  =============================  ======================  ======================
    kind  name                           goes left               goes right
    ====  =============================  ======================  ======================
    1     Missingness split              x is NaN                x is present
    2     Missing-right threshold split  x <= threshold          NaN or x > threshold
    3     Missing-left threshold split   NaN or x <= threshold   x > threshold
    ====  =============================  ======================  ======================
    """

    def __init__(self, split_type=None, feature_index=None, threshold=None, left=None, right=None,
                 SSE_red=None, betas=None, betas_orig=None, p_true=None, R2=None, Fpval=None,
                 SSE=None, Y_hat=None, ds=None, d=None, y_leaf=None, ybar=None, yLB=None, yUB=None,
                 ymin=None, ymax=None, sigma_yL=None, sigma_yH=None, trunc_star=None, n=None,
                 row_indices=None, X_node=None, X_node_scaled=None, scaler=None, nc_ix=None,
                 topfeat=None, topcor=None, keepEN=True, zanil_feats=None, node_id=1):
        self.split_type = split_type
        self.feature_index = feature_index
        self.threshold = threshold
        self.left = left
        self.right = right
        self.SSE_red = SSE_red
        self.betas = betas
        self.SSE = SSE
        self.Y_hat = Y_hat
        self.ds = ds
        self.d = d
        self.keepEN = keepEN
        self.betas_orig = betas_orig
        self.zanil_feats = zanil_feats
        self.node_id = node_id
        self.visited = False
        self.y_leaf = y_leaf
        self.ybar = ybar
        self.yLB = yLB
        self.yUB = yUB
        self.ymin = ymin
        self.ymax = ymax
        self.sigma_yL = sigma_yL
        self.sigma_yH = sigma_yH
        self.trunc_star = trunc_star
        self.n = n
        self.row_indices = row_indices
        self.X_node = X_node
        self.X_node_scaled = X_node_scaled
        self.scaler = scaler
        self.nc_ix = nc_ix
        self.topfeat = topfeat
        self.topcor = topcor
        self.p_true = p_true
        self.R2 = R2
        self.Fpval = Fpval

    __init__.__doc__ = "constructor "


def is_leaf(node):
    """The leaf test shared by prediction, traversal and the reports."""
    return node.ybar is not None and node.betas is not None
