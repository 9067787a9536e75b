"""The one record type of the model tree: split nodes, leaves and the single-model root."""
import numpy as np


class Deferred:
    """A value computed when read from what it was made of (kept by
    reference), so that large blocks derived from one training matrix are
    not held, or pickled, as copies of their own."""

    __slots__ = ()

    def __reduce__(self):
        return (type(self), tuple(getattr(self, name) for name in self.__slots__))

    def value(self):
        raise NotImplementedError


class TrainingRows(Deferred):
    """A node's rows of its tree's training matrix (encoded features with NaN,
    target last).

    Every node of a grown tree refers to the one matrix its tree was grown on,
    so the tree holds (and a pickle stores) that matrix once; a node keeps only
    its row positions. ``rows`` None stands for the whole matrix, in order.
    ``part`` is "block" (features and target), "X" (features) or "y" (target).
    """

    __slots__ = ("matrix", "rows", "part")

    def __init__(self, matrix, rows, part="block"):
        self.matrix = matrix
        self.rows = rows
        self.part = part

    def value(self):
        m, rows = self.matrix, self.rows
        if self.part == "X":
            return m[:, :-1] if rows is None else m[rows, :-1]
        if self.part == "y":
            return m[:, -1] if rows is None else m[rows, -1]
        return m if rows is None else m[rows]


class ScaledRows(Deferred):
    """A leaf's scaled features: its rows of the training matrix, missing
    values filled, transformed by the leaf's scaler statistics in the core,
    the same computation (and the same values) the leaf's fit used."""

    __slots__ = ("rows", "fill", "stats")

    def __init__(self, rows, fill, stats):
        self.rows = rows  # TrainingRows of part "X"
        self.fill = fill
        self.stats = stats

    def value(self):
        from qelta_free import _core

        X = np.array(self.rows.value(), dtype=np.float64, order="F")
        for j in np.flatnonzero(~np.isnan(self.fill)):
            col = X[:, j]
            col[np.isnan(col)] = self.fill[j]
        return _core.leaf_scaler_transform(self.stats, X)


def deferred_field(name):
    """An attribute that may hold a ``Deferred`` value: reading gives the
    computed value, assigning stores whatever is assigned. The instance
    dictionary holds the stored value under the attribute's own name."""

    def missing():
        return AttributeError(f"object has no attribute '{name}'")

    def get(self):
        try:
            value = self.__dict__[name]
        except KeyError:
            raise missing() from None
        return value.value() if isinstance(value, Deferred) else value

    def set(self, value):
        self.__dict__[name] = value

    def delete(self):
        if self.__dict__.pop(name, missing) is missing:
            raise missing()

    return property(get, set, delete)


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

    # Row blocks are read from the tree's one training matrix rather than kept
    # as copies per node; the instance dictionary holds the stored value.
    ds = deferred_field("ds")
    X_node = deferred_field("X_node")
    y_leaf = deferred_field("y_leaf")
    X_node_scaled = deferred_field("X_node_scaled")


def is_leaf(node):
    """The leaf test shared by prediction, traversal and the reports."""
    return node.ybar is not None and node.betas is not None
