"""A fold's growth reading the whole data's row orders restricted to its
training rows, instead of sorting the fold again."""
import pickle

import numpy as np
import pytest

from qelta_free.model.node import is_leaf
from qelta_free.selection import fold_work

from split_helpers import make_data, make_est


def _nodes(node):
    out = [node]
    if node.left is not None and not is_leaf(node):
        out += _nodes(node.left) + _nodes(node.right)
    return out


def _shape(root):
    """What a grown tree decides, node by node in pre-order."""
    out = []
    for nd in _nodes(root):
        if is_leaf(nd):
            out.append(("leaf", nd.node_id, tuple(np.asarray(nd.row_indices)), tuple(np.asarray(nd.betas))))
        else:
            out.append((nd.split_type, nd.feature_index, float(nd.threshold), float(nd.SSE_red), nd.node_id))
    return out


@pytest.fixture(scope="module")
def data():
    # A three-valued column, a column of values rounded to one decimal (ties
    # everywhere) and a fifth of the values missing.
    return make_data(900, 4, 5, nan_frac=0.2)


def _fold_tree(data, fold_no, exact, orders):
    X, y = data[:, :-1], data[:, -1]
    train_ix, test_ix = fold_work.FoldSplitter(5).split(X)[fold_no]
    est = make_est(data, max_depth=3)
    est._exact_split_search = exact
    fold = fold_work.Fold(X, y, train_ix, test_ix, fold_work.WholeOrders(X) if orders else None)
    fold_work.store_sorted_index(est, fold, X.shape[1])
    fold_work.grow_fold_tree(est, fold, 3)
    return est, fold


@pytest.mark.parametrize("exact", [False, True], ids=["fast", "exact"])
@pytest.mark.parametrize("fold_no", [0, 3])
def test_fold_tree_from_whole_orders_matches_its_own_sort(data, fold_no, exact):
    # Own sort of a fold block; whole orders on a fold block (row-major data);
    # whole orders on the column-major data's training rows, read in place.
    cases = [(data, False), (data, True), (np.asfortranarray(data), True)]
    trees = [_shape(_fold_tree(ds, fold_no, exact, orders)[0].root) for ds, orders in cases]
    assert len(trees[0]) > 3
    assert trees[1] == trees[0] and trees[2] == trees[0]


def test_fold_of_column_major_data_grows_on_its_rows_without_a_block_of_its_own(data):
    ds = np.asfortranarray(data)
    est, fold = _fold_tree(ds, 1, False, True)
    assert fold.matrix is ds and fold._block is None
    rows = fold.train_ix
    # The fold's block, made when read, is the data's training rows.
    np.testing.assert_array_equal(fold.datasetCV, data[rows])
    assert fold.datasetCV.flags.f_contiguous and fold.X_train.flags.f_contiguous
    np.testing.assert_array_equal(fold.X_train, data[rows, :-1])
    np.testing.assert_array_equal(fold.y_train.ravel(), data[rows, -1])
    # Every node reads the data itself; its rows are training rows, and the
    # leaves together hold each training row once.
    nodes = _nodes(est.root)
    assert all(vars(nd)["ds"].matrix is ds for nd in nodes if not is_leaf(nd))
    np.testing.assert_array_equal(est.root.ds, data[rows])
    leaf_rows = np.concatenate([vars(nd)["y_leaf"].rows for nd in nodes if is_leaf(nd)])
    np.testing.assert_array_equal(np.sort(leaf_rows), rows)


def test_rows_of_a_matrix_whose_orders_sort_another_are_copied(data):
    # Orders of another matrix (or a target that is not the matrix's column)
    # do not name the matrix the fold reads: the fold keeps a block of its own.
    ds = np.asfortranarray(data)
    X, y = ds[:, :-1], ds[:, -1]
    train_ix, test_ix = fold_work.FoldSplitter(5).split(X)[0]
    other = fold_work.Fold(X, y, train_ix, test_ix, fold_work.WholeOrders(np.asfortranarray(data)[:, :-1]))
    copied_y = fold_work.Fold(X, y.copy(), train_ix, test_ix, fold_work.WholeOrders(X))
    for fold in (other, copied_y):
        assert fold.matrix is None
        np.testing.assert_array_equal(fold.datasetCV, data[train_ix])


def test_whole_orders_restricted_to_a_fold_sort_it(data):
    X = data[:, :-1]
    orders = fold_work.WholeOrders(X)
    rows = np.sort(np.random.default_rng(0).choice(len(X), 500, replace=False))
    keep = np.zeros(len(X), dtype=bool)
    keep[rows] = True
    for j, order in orders.items():
        np.testing.assert_array_equal(order, np.argsort(X[:, j]))
        vals = X[order[keep[order]], j]
        present = vals[~np.isnan(vals)]
        assert np.all(np.diff(present) >= 0) and np.isnan(vals[len(present):]).all()
        assert sorted(order[keep[order]]) == list(rows)
    # Named the Dataset matrix the features are a view of; a pickle keeps the plain dict.
    assert orders.sorts(data) and not orders.sorts(data.copy())
    back = pickle.loads(pickle.dumps(orders))
    assert type(back) is dict and back.keys() == orders.keys()


def test_a_subclass_growing_its_own_way_gets_the_folds_own_orders(data):
    class OwnGrowth(type(make_est(data))):
        def _build_tree(self, dataset, row_indices, ref_ds, inCV=True, curr_depth=0, curr_R2=0, node_id=1):
            return super()._build_tree(dataset, row_indices, ref_ds, inCV, curr_depth, curr_R2, node_id)

    assert fold_work.whole_orders(make_est(data), data[:, :-1]) is not None
    assert fold_work.whole_orders(OwnGrowth(), data[:, :-1]) is None


@pytest.mark.parametrize("cv", ["pro", "standard"])
def test_a_fit_sorts_the_data_once(cv, monkeypatch):
    from qelta_free import QELTARegressor
    from qelta_free.tree import fit_final

    rng = np.random.default_rng(4)
    X = rng.normal(size=(500, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.1 * rng.normal(size=500)
    X[rng.random(X.shape) < 0.05] = np.nan
    sorted_sizes = []
    real = fold_work.sorted_orders

    def counted(features, *args):
        sorted_sizes.append(np.shape(features))
        return real(features, *args)

    monkeypatch.setattr(fold_work, "sorted_orders", counted)
    monkeypatch.setattr(fit_final, "sorted_orders", counted)
    est = QELTARegressor(CV=cv, verboseCV=0, depth_list=[0, 1, 2]).fit(X, y)
    assert sorted_sizes == [(500, 3)]
    for j in range(3):
        np.testing.assert_array_equal(est.sorted_ix_dict[j], np.argsort(X[:, j]))


def test_a_fit_choosing_depth_zero_keeps_the_orders_as_a_plain_dict():
    from qelta_free import QELTARegressor

    rng = np.random.default_rng(0)
    X = rng.normal(size=(800, 3))
    y = X @ np.array([1.0, 2.0, 3.0]) + 0.01 * rng.normal(size=800)
    est = QELTARegressor(verboseCV=0).fit(X, y)
    assert est.max_depth == 0
    orders = vars(est)["sorted_ix_dict"]
    assert type(orders) is dict
    for j in range(3):
        np.testing.assert_array_equal(orders[j], np.argsort(X[:, j]))


@pytest.mark.parametrize("exact", [False, True], ids=["fast", "exact"])
@pytest.mark.parametrize("in_cv", [True, False])
def test_growth_on_listed_rows_matches_growth_on_their_block(data, exact, in_cv):
    ds = np.asfortranarray(data)
    rows = np.sort(np.random.default_rng(1).choice(len(ds), 600, replace=False))
    trees = []
    for in_place in (False, True):
        est = make_est(data, max_depth=3)
        est._exact_split_search = exact
        if in_place:
            root, next_id = est._build_tree(ds, np.arange(len(rows)), ds, inCV=in_cv, block_rows=rows)
        else:
            block = np.asfortranarray(ds[rows])
            root, next_id = est._build_tree(block, np.arange(len(rows)), ds, inCV=in_cv, order_rows=rows)
        trees.append((_shape(root), next_id))
    assert len(trees[0][0]) > 3
    assert trees[1] == trees[0]


@pytest.mark.parametrize("rows, ref_rows, message", [
    ([5, 3, 9], None, "ascending"),
    ([0, 3, 3], None, "ascending"),
    ([0, 3, 900], None, "row_indices"),
    ([0, 3, 9], 1000, "rows of ref_ds"),
])
def test_growth_on_listed_rows_refuses_rows_it_cannot_read(data, rows, ref_rows, message):
    ds = np.asfortranarray(data)
    est = make_est(data, max_depth=2)
    ref = ds if ref_rows is None else np.broadcast_to(np.float64(0.0), (ref_rows, ds.shape[1]))
    with pytest.raises(ValueError, match=message):
        est._build_tree(ds, np.arange(len(rows)), ref, block_rows=np.asarray(rows, dtype=np.int64))
