"""Row blocks of fitted nodes: read from the tree's one training matrix, kept
once in memory and in a pickle, and still plain attributes to read and assign."""
import copy
import pickle

import numpy as np
import pytest

from qelta_free import QELTARegressor, _core
from qelta_free.model.node import Node, is_leaf
from qelta_free.tree.growth import fill_vector

BLOCKS = ["ds", "X_node", "y_leaf", "X_node_scaled", "row_indices", "Y_hat"]


def nodes_of(node):
    out = [node]
    if node.left is not None and not is_leaf(node):
        out += nodes_of(node.left) + nodes_of(node.right)
    return out


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(600, 4))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 3.0 * (X[:, 3] > 0.5) + 0.1 * rng.normal(size=600)
    X[rng.random(X.shape) < 0.05] = np.nan
    est = QELTARegressor(max_depth=3, CV="none", verboseCV=0).fit(X, y)
    Xt = rng.normal(size=(50, 4))
    return est, X, y, Xt


def assert_same(a, b):
    if a is None or b is None:
        assert a is b
    else:
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def test_blocks_are_rows_of_the_training_matrix(fitted):
    est, X, y, _ = fitted
    nodes = nodes_of(est.root)
    leaves = [nd for nd in nodes if is_leaf(nd)]
    assert len(leaves) >= 4
    matrix = est.root.ds
    np.testing.assert_array_equal(matrix, np.column_stack([X, y]))
    fill = fill_vector(est, X.shape[1])
    for leaf in leaves:
        rows = np.asarray(leaf.row_indices)
        np.testing.assert_array_equal(leaf.X_node, matrix[rows, :-1])
        np.testing.assert_array_equal(leaf.y_leaf, matrix[rows, -1])
        # The scaled block is the one the leaf's fit computes from its filled rows.
        filled = np.where(np.isnan(leaf.X_node), fill, leaf.X_node)
        expected = _core.leaf_fit(filled, leaf.y_leaf, _leaf_options(est))["X_scaled"]
        np.testing.assert_array_equal(leaf.X_node_scaled, expected)
    for node in nodes:
        if not is_leaf(node) and node is not est.root:
            below = np.sort(np.concatenate([lf.row_indices for lf in nodes_of(node) if is_leaf(lf)]))
            np.testing.assert_array_equal(node.ds, matrix[below])


def _leaf_options(est):
    from qelta_free.tree.growth import resolve_trunc_list
    from qelta_free.tree.leaf import leaf_options
    return leaf_options(est, resolve_trunc_list(est))


def test_tree_keeps_one_matrix_and_pickles_it_once(fitted):
    est, X, y, Xt = fitted
    nodes = nodes_of(est.root)
    stored = [vars(nd)[name] for nd in nodes for name in ("ds", "X_node", "y_leaf") if vars(nd)[name] is not None]
    matrices = {id(s.matrix) for s in stored}
    assert len(matrices) == 1
    matrix = stored[0].matrix
    # Positions per level and leaf statistics on top of the one matrix; copies
    # of every block would be several times the matrix.
    copies = sum(np.asarray(getattr(nd, name)).nbytes for nd in nodes for name in ("ds", "X_node", "y_leaf",
                                                                                    "X_node_scaled")
                 if getattr(nd, name) is not None)
    size = len(pickle.dumps(est.root))
    assert copies > 4 * matrix.nbytes
    assert size < matrix.nbytes + 4 * len(y) * 8 + 60_000

    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.predict(Xt), est.predict(Xt))
    new_nodes = nodes_of(back.root)
    assert len(new_nodes) == len(nodes)
    for old, new in zip(nodes, new_nodes):
        for name in BLOCKS:
            assert_same(getattr(new, name), getattr(old, name))
    assert len({id(vars(nd)[name].matrix) for nd in new_nodes for name in ("ds", "X_node", "y_leaf")
                if vars(nd)[name] is not None}) == 1


def test_assigned_blocks_replace_the_rows(fitted):
    est = fitted[0]
    leaf = next(nd for nd in nodes_of(est.root) if is_leaf(nd))
    twin = copy.deepcopy(leaf)
    mine = copy.copy(leaf)
    block = np.arange(6.0).reshape(3, 2)
    mine.X_node = block
    mine.X_node_scaled = None
    mine.y_leaf = [1.0, 2.0]
    assert mine.X_node is block and mine.X_node_scaled is None and mine.y_leaf == [1.0, 2.0]
    # The node it was copied from still reads its rows.
    for name in ("X_node", "X_node_scaled", "y_leaf"):
        assert_same(getattr(leaf, name), getattr(twin, name))
    split = Node(ds=block)
    assert split.ds is block
    split.ds = None
    assert split.ds is None and vars(split)["ds"] is None


def test_estimator_features_and_orders_read_from_the_same_matrix(fitted):
    est, X, y, _ = fitted
    matrix = vars(est.root)["ds"].matrix
    assert vars(est)["X_root_scaled"].matrix is matrix and vars(est)["sorted_ix_dict"].matrix is matrix
    expected = est.scaler_root.transform(est._fill_NAs(np.column_stack([X, y])[:, :-1]))
    np.testing.assert_array_equal(est.X_root_scaled, expected)
    orders = est.sorted_ix_dict
    assert set(orders) == set(range(X.shape[1]))
    for j, order in orders.items():
        np.testing.assert_array_equal(order, np.argsort(X[:, j]))
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.X_root_scaled, expected)
    assert vars(back)["X_root_scaled"].matrix is vars(back.root)["ds"].matrix
    # Unfitted, the attributes are absent as before.
    fresh = QELTARegressor()
    assert not hasattr(fresh, "X_root_scaled") and not hasattr(fresh, "sorted_ix_dict")


def test_fold_tree_reads_its_fold_block():
    from qelta_free.selection import fold_work
    from split_helpers import make_data, make_est

    ds = make_data(400, 3, 1, 0.1)
    est = make_est(ds, max_depth=2)
    X, y = ds[:, :-1], ds[:, -1]
    test_ix = np.arange(0, 400, 4)
    train_ix = np.setdiff1d(np.arange(400), test_ix)
    fold = fold_work.Fold(X, y, train_ix, test_ix)
    fold_work.store_sorted_index(est, fold, 3)
    fold_work.grow_fold_tree(est, fold, 2)
    nodes = nodes_of(est.root)
    assert len(nodes) > 1
    assert all(vars(nd)[name].matrix is fold.datasetCV for nd in nodes for name in ("ds", "X_node", "y_leaf")
               if vars(nd)[name] is not None)
    for leaf in (nd for nd in nodes if is_leaf(nd)):
        np.testing.assert_array_equal(leaf.X_node, np.column_stack([X, y])[train_ix][leaf.row_indices, :-1])
