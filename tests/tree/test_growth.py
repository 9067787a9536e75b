"""Tree growth and leaf assembly against a node-by-node transcription."""
import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from qelta_free.model.node import is_leaf

from oracles import growth_ref
from split_helpers import make_data, make_est

compare_trees = growth_ref.compare_trees
ref_search = growth_ref.transcribed_search


@pytest.mark.parametrize("inCV", [False, True])
@pytest.mark.parametrize("seed", range(2))
def test_growth_matches_the_transcription(seed, inCV, capsys):
    ds = make_data(220, 3, seed, 0.1)
    est = make_est(ds, max_depth=3)
    rows = np.arange(len(ds))
    got, nid = est._build_tree(ds, rows, ds, inCV=inCV)
    out_got = capsys.readouterr().out
    ref_est = make_est(ds, max_depth=3)
    ref, rid = growth_ref.build_tree(ref_est, ref_search(ref_est, ds), ds, rows, ds, inCV=inCV)
    out_ref = capsys.readouterr().out
    assert nid == rid
    compare_trees(got, ref)
    assert got.ds is ds
    assert out_got == out_ref


def ids(node):
    if is_leaf(node):
        return [node.node_id]
    return [node.node_id] + ids(node.left) + ids(node.right)


def test_stopping_rule_and_identifiers():
    ds = make_data(200, 3, 4, 0.0)
    est = make_est(ds, max_depth=0)
    root, nid = est._build_tree(ds, np.arange(200), ds, inCV=True)
    assert is_leaf(root) and nid == 2
    est = make_est(ds, max_depth=1)
    root, nid = est._build_tree(ds, np.arange(200), ds, inCV=True)
    assert not is_leaf(root) and is_leaf(root.left) and is_leaf(root.right)
    assert (root.node_id, root.left.node_id, root.right.node_id, nid) == (1, 2, 3, 4)
    est = make_est(ds, max_depth=4)
    root, nid = est._build_tree(ds, np.arange(200), ds, inCV=True)
    assert ids(root) == list(range(1, nid))
    # A node with exactly min_samples_split rows is a leaf.
    est = make_est(ds, max_depth=3, min_samples_split=200)
    assert is_leaf(est._build_tree(ds, np.arange(200), ds)[0])
    # curr_R2 equal to stoppingR2 makes a leaf.
    est = make_est(ds, max_depth=3)
    assert is_leaf(est._build_tree(ds, np.arange(200), ds, curr_R2=0.95)[0])


def test_missing_max_depth_fails_like_the_comparison():
    ds = make_data(50, 2, 0, 0.0)
    est = make_est(ds)
    with pytest.raises(TypeError):
        est._build_tree(ds, np.arange(50), ds)


def test_constant_leaf_and_its_note(capsys):
    ds = np.column_stack([np.ones(30), np.full(30, 2.0), np.arange(30.0)])
    est = make_est(ds, max_depth=2)
    leaf, nid = est._build_tree(ds, np.arange(30), ds, inCV=False)
    assert "all columns are constant in this leaf" in capsys.readouterr().out
    assert nid == 2 and leaf.p_true == 0 and leaf.Fpval == 1 and leaf.trunc_star == 0.1
    assert leaf.betas_orig is None and leaf.zanil_feats == [] and len(leaf.nc_ix) == 0
    np.testing.assert_allclose(leaf.betas, [14.5])
    est._build_tree(ds, np.arange(30), ds, inCV=True)
    assert capsys.readouterr().out == ""


def test_time_series_switches_scaling_off():
    ds = make_data(200, 3, 2, 0.0)
    est = make_est(ds, max_depth=2, TS=True)
    est.notStationary = True
    root, _ = est._build_tree(ds, np.arange(200), ds, inCV=True)
    assert est.scaling == "none"
    leaves = [n for n in (root.left, root.right) if is_leaf(n)] if not is_leaf(root) else [root]
    assert all(lf.scaler is None and lf.X_node_scaled is None for lf in leaves)


def test_growth_does_not_depend_on_threads():
    ds = make_data(400, 4, 6, 0.1)
    trees = []
    for threads in (1, 3):
        with threadpool_limits(threads, user_api="openmp"):
            est = make_est(ds, max_depth=3)
            trees.append(est._build_tree(ds, np.arange(400), ds, inCV=True)[0])
    compare_trees(trees[0], trees[1], rtol=0)


@pytest.mark.parametrize("subset", [False, True])
def test_deep_levels_in_parallel_do_not_depend_on_threads(subset, capsys):
    # Deep enough for levels with more nodes than threads, which are searched side by side.
    ds = make_data(900, 4, 3, 0.1)
    rows = np.flatnonzero(np.arange(900) % 3 != 1) if subset else np.arange(900)
    trees, outputs = [], []
    for threads in (1, 2, 4):
        with threadpool_limits(threads, user_api="openmp"):
            est = make_est(ds, max_depth=6, min_samples_split=6)
            est.verboseCV = 1
            tree, next_id = est._build_tree(ds[rows], rows, ds, inCV=True, curr_depth=1, node_id=5)
        trees.append((tree, next_id))
        outputs.append(capsys.readouterr().out)
    for tree, next_id in trees[1:]:
        compare_trees(tree, trees[0][0], rtol=0)
        assert next_id == trees[0][1]
    assert outputs[1:] == outputs[:1] * 2
    assert trees[0][1] - 5 > 20  # a tree with several deep levels


def test_fast_and_exact_scoring_grow_the_same_tree():
    ds = make_data(300, 4, 8, 0.15)
    trees = []
    for exact in (True, False):
        est = make_est(ds, max_depth=3)
        est._exact_split_search = exact
        trees.append(est._build_tree(ds, np.arange(300), ds, inCV=True)[0])
    compare_trees(trees[0], trees[1], rtol=1e-10)


@pytest.mark.parametrize("dtype", [np.int64, np.int32])
@pytest.mark.parametrize("layout", ["F", "C"])
@pytest.mark.parametrize("threads", [1, 3])
def test_large_sorted_orders_are_numpys_argsorts_on_any_thread_count(monkeypatch, layout, threads, dtype):
    # Large enough that the columns are sorted on threads of their own; ties
    # and missing values make the order within equal keys visible.
    from qelta_free import _core
    from qelta_free.tree import growth
    X = np.asarray(make_data(60000, 5, 9, 0.2)[:, :-1], order=layout)
    assert X.size >= growth._PARALLEL_SORT_CELLS
    monkeypatch.setattr(_core, "max_threads", lambda: threads)
    order = growth.sorted_orders(X, dtype)
    assert order.flags.f_contiguous and order.dtype == dtype
    np.testing.assert_array_equal(order, np.argsort(X.T, axis=1).T)


@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_sorted_orders_are_numpys_argsorts_and_pass_without_copy(dtype):
    from qelta_free.tree.growth import sorted_index_dict, sorted_matrix, sorted_orders
    ds = make_data(300, 4, 5, 0.2)  # ties and missing values
    X = ds[:, :-1]
    order = sorted_orders(X, dtype)
    assert order.dtype == dtype
    for j in range(4):
        np.testing.assert_array_equal(order[:, j], np.argsort(X[:, j]))
    d = sorted_index_dict(order)
    assert np.shares_memory(sorted_matrix(d, 4), order)
    d[1] = d[1].copy()  # no longer a column of the one matrix: copied, same values
    got = sorted_matrix(d, 4)
    assert not np.shares_memory(got, order) and got.flags.f_contiguous
    np.testing.assert_array_equal(got, order)
    np.testing.assert_array_equal(sorted_matrix({0: order[:, 2], 1: order[:, 0]}, 2), order[:, [2, 0]])


def test_32_bit_orders_grow_the_same_tree():
    from qelta_free.tree.growth import sorted_index_dict, sorted_orders
    ds = make_data(500, 4, 12, 0.15)
    trees = []
    for dtype in (np.int64, np.int32):
        est = make_est(ds, max_depth=3)
        est.sorted_ix_dict = sorted_index_dict(sorted_orders(ds[:, :-1], dtype))
        trees.append(est._build_tree(ds, np.arange(500), ds, inCV=False)[0])
    compare_trees(trees[1], trees[0], rtol=0)
