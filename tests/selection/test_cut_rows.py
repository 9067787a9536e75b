"""The rows the fold-cut kernel refits are the cut nodes' own blocks, whether
a node reads its block from the tree's matrix or holds one assigned to it."""
import contextlib
import io

import numpy as np
import pytest

from qelta_free import QELTARegressor
from qelta_free.model.node import is_leaf
from qelta_free.selection.fold_work import cut_rows


@pytest.fixture(scope="module")
def split_nodes():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(1000, 4))
    X[rng.random(X.shape) < 0.05] = np.nan
    x0, x1, x2 = (np.nan_to_num(X[:, j]) for j in range(3))
    y = np.where(x0 > 0, np.where(x1 > 0, 3.0 * x2, -2.0 * x2), 5.0 * x1 ** 2) + rng.normal(0, 0.1, 1000)
    with contextlib.redirect_stdout(io.StringIO()):
        est = QELTARegressor(max_depth=3, CV="none").fit(X, y)
    nodes, stack = [], [est.root]
    while stack:
        node = stack.pop()
        if node is not None and not is_leaf(node):
            nodes.append(node)
            stack += [node.left, node.right]
    assert len(nodes) >= 2
    return nodes, X.shape[1]


@pytest.mark.parametrize("assigned", [False, True])
def test_cut_rows_give_each_node_its_block(split_nodes, assigned):
    nodes, p = split_nodes
    blocks = [np.array(node.ds) for node in nodes]
    if assigned:
        # Blocks assigned by other code are plain arrays, not rows of one matrix.
        class Plain:
            pass
        nodes = [Plain() for _ in blocks]
        for node, block in zip(nodes, blocks):
            node.ds = block
    train, rows = cut_rows(nodes, p)
    assert train.flags.f_contiguous and train.shape[1] == p + 1
    for block, r in zip(blocks, rows):
        np.testing.assert_array_equal(train[r], block)
    if not assigned:
        # Read in place: the tree's own matrix, no stacked copy.
        assert train is nodes[0].__dict__["ds"].matrix
