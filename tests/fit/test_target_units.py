"""A target moved by a constant or given in other units is the same problem:
the same tree, the same leaf columns, the same depth, and predictions moved
or scaled with it (prices, elevations in millimetres, tiny units)."""
import contextlib
import io

import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor
from qelta_free.model.node import is_leaf


def _data(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.uniform(size=(n, 4)), columns=["a", "b", "c", "d"])
    y = np.where(X["a"] > 0.5, 3 * X["b"], -2 * X["b"]) + X["c"] + 0.05 * rng.normal(size=n)
    return X, y.to_numpy()


def _fit(X, y, **kw):
    est = QELTARegressor(**kw)
    with contextlib.redirect_stdout(io.StringIO()):
        est.fit(X, y)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        est.print_model()
    return est, printed.getvalue()


def _shape(node):
    """The tree's questions and each leaf's columns, in pre-order."""
    if is_leaf(node):
        return [("leaf", node.node_id, tuple(np.flatnonzero(np.asarray(node.betas)[1:])))]
    return ([("split", node.node_id, node.split_type, node.feature_index, float(node.threshold))]
            + _shape(node.left) + _shape(node.right))


def _questions(printed):
    # The leaves' lines carry the target's values; the questions do not.
    return [line for line in printed.splitlines() if "Avg" not in line]


@pytest.fixture(scope="module")
def reference():
    X, y = _data()
    return (X, y) + _fit(X, y)


@pytest.mark.parametrize("shift", [1e3, 1e6, 1e8, 1e10, -1e10])
def test_a_target_moved_by_a_constant_gives_the_same_tree(reference, shift):
    X, y, est0, printed0 = reference
    est, printed = _fit(X, y + shift)
    assert est.max_depth == est0.max_depth >= 1
    assert _shape(est.root) == _shape(est0.root)
    assert _questions(printed) == _questions(printed0)
    # Moved by the constant, to the precision the shifted values are held in
    # (at 1e10 about 2e-6, a millionth of the target's spread).
    tol = 8 * np.spacing(abs(shift)) + 1e-9
    np.testing.assert_allclose(est.predict(X) - shift, est0.predict(X), rtol=0, atol=tol)
    assert est.modelR2 == pytest.approx(est0.modelR2, abs=1e-6)


@pytest.mark.parametrize("unit", [1e-12, 1e-9, 1e-7, 1e-3, 1e3, 1e7, 1e12])
def test_a_target_in_other_units_gives_the_same_tree(reference, unit):
    X, y, est0, printed0 = reference
    est, printed = _fit(X, y * unit)
    assert est.max_depth == est0.max_depth >= 1
    # The leaves keep the same columns: a fit in tiny units is not a perfect one.
    assert _shape(est.root) == _shape(est0.root)
    assert _questions(printed) == _questions(printed0)
    # To the leaf solver's convergence tolerance.
    np.testing.assert_allclose(est.predict(X) / unit, est0.predict(X), rtol=1e-6)
