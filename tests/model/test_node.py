import inspect

import numpy as np

from qelta_free import Node
from qelta_free.model.node import is_leaf

FIELDS = [
    "split_type", "feature_index", "threshold", "left", "right", "SSE_red", "betas", "betas_orig",
    "p_true", "R2", "Fpval", "SSE", "Y_hat", "ds", "d", "y_leaf", "ybar", "yLB", "yUB", "ymin", "ymax",
    "sigma_yL", "sigma_yH", "trunc_star", "n", "row_indices", "X_node", "X_node_scaled", "scaler",
    "nc_ix", "topfeat", "topcor", "keepEN", "zanil_feats", "node_id",
]


def test_constructor_parameters_and_defaults():
    assert list(inspect.signature(Node).parameters) == FIELDS
    node = Node()
    assert set(vars(node)) == set(FIELDS) | {"visited"}
    expected = {f: None for f in FIELDS} | {"keepEN": True, "node_id": 1, "visited": False}
    assert vars(node) == expected
    assert Node.__init__.__doc__ == "constructor "


def test_split_builder_passes_leading_fields_by_position():
    left, right = Node(node_id=2), Node(node_id=3)
    node = Node(2, 4, 0.5, left, right, 12.5, np.array([1.0, 2.0]), ds=np.zeros((2, 2)), d=0)
    assert (node.split_type, node.feature_index, node.threshold, node.SSE_red) == (2, 4, 0.5, 12.5)
    assert node.left is left and node.right is right


def test_leaf_test_needs_both_mean_and_coefficients():
    assert is_leaf(Node(betas=np.zeros(2), ybar=1.0, left=Node(), right=Node()))
    assert not is_leaf(Node(betas=np.zeros(2)))
    assert not is_leaf(Node(ybar=1.0))
