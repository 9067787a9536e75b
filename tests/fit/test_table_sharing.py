"""The training table and the Dataset matrix hold the same numbers once
during a fit; the fitted record of the table stays the user's to edit."""
import contextlib
import io
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor
from qelta_free.selection import fold_work
from qelta_free.tree import fit_input
from qelta_free.tree.fit_data import share_table_with_dataset


def _inputs(kind, n=300, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    X[rng.choice(n, 15, replace=False), 1] = np.nan
    y = np.where(X[:, 0] > 0, 2.0 * X[:, 2], -X[:, 2]) + rng.normal(scale=0.05, size=n)
    if kind == "array":
        return X, y
    frame = pd.DataFrame(X, columns=["a", "b", "c"], index=np.arange(n)[::-1] + 1000)
    if kind == "int column":
        frame["c"] = np.round(frame["c"] * 10).astype(np.int64)
    return frame, pd.Series(y, index=frame.index, name="target")


def _fit(X, y, **kw):
    est = QELTARegressor(**kw)
    with contextlib.redirect_stdout(io.StringIO()):
        est.fit(X, y)
    return est


def _training_features(est):
    """The model's own copy of the training features, as its nodes read them."""
    return np.array(np.asarray(est.root.X_node, dtype=np.float64), copy=True)


@pytest.mark.parametrize("kind", ["array", "frame", "int column"])
@pytest.mark.parametrize("settings", [dict(max_depth=2, CV="none"), dict(max_depth=0, CV="none")],
                         ids=["tree", "depth 0"])
def test_record_holds_the_input_and_writing_into_it_leaves_the_model(kind, settings):
    X, y = _inputs(kind)
    est = _fit(X, y, **settings)
    record = est.df_Leaf_X_train_original_Y_Yhat
    expected = np.asarray(X, dtype=np.float64)
    np.testing.assert_array_equal(record.iloc[:, 1:4].to_numpy(dtype=np.float64), expected)

    before_pred = est.predict(X)
    before_rows = _training_features(est)
    record.iloc[:, 1:4] = -1e6
    np.testing.assert_array_equal(_training_features(est), before_rows)
    np.testing.assert_array_equal(est.predict(X), before_pred)


@pytest.mark.parametrize("columns, shared", [
    ({"a": [1.0, np.nan, 3.0], "b": [0.5, 0.25, 2.0]}, True),
    ({"a": [1.0, np.nan, 3.0], "b": [1, 2, 3]}, False),
])
def test_table_views_the_dataset_only_when_its_values_are_the_dataset_s(columns, shared):
    X = pd.DataFrame(columns, index=[7, 5, 9])
    y = np.array([1.0, 2.0, 4.0])
    dataset = np.concatenate([X.to_numpy(dtype=np.float64, na_value=np.nan), y[:, None]], axis=1)
    w = SimpleNamespace(X=X, X_copy=X, Y=y)
    share_table_with_dataset(w, dataset)
    assert w.X is w.X_copy
    assert np.shares_memory(w.X.to_numpy(), dataset) is shared
    assert getattr(w, "table_views_dataset", False) is shared
    pd.testing.assert_frame_equal(w.X, X)
    # The target no longer keeps the old table's block.
    np.testing.assert_array_equal(w.Y, y)


def test_fold_held_out_features_are_the_rows_of_x():
    X, y = _inputs("array")
    train_ix, test_ix = fold_work.FoldSplitter(5).split(X)[1]
    fold = fold_work.Fold(X, y, train_ix, test_ix)
    np.testing.assert_array_equal(fold.X_test, X[test_ix])
    np.testing.assert_array_equal(fold.y_test, y[test_ix])
    np.testing.assert_array_equal(fold.datasetCV[:, :-1], X[train_ix])


@pytest.mark.parametrize("orders", [("F",), ("F", "C"), ("F", "F")], ids=["to columns", "and back", "twice"])
def test_dataset_layout_converts_once_and_lets_the_old_matrix_go(orders):
    import weakref

    from qelta_free.tree.fit_data import FillState, RootScaled
    from qelta_free.tree.fit_final import dataset_layout

    X, y = _inputs("frame")
    dataset = np.concatenate([X.to_numpy(dtype=np.float64), y.to_numpy()[:, None]], axis=1)
    expected = dataset.copy()
    w = SimpleNamespace(X=X, X_copy=X, Y=y.to_numpy())
    share_table_with_dataset(w, dataset)
    w.dataset = dataset
    est = QELTARegressor()
    est.df_NAs, est.catvar, est.non_categ_cols, est.stat_vals = True, None, [0, 1, 2], np.zeros(3)
    est.X_root_scaled = RootScaled(dataset, FillState(est), None)
    scaled = np.array(est.X_root_scaled)
    for order in orders:
        before = weakref.ref(w.dataset)
        same = w.dataset.flags[order + "_CONTIGUOUS"]
        dataset = None
        dataset_layout(est, w, order)
        assert w.dataset.flags[order + "_CONTIGUOUS"]
        # Converted only when needed; otherwise the same matrix stays.
        assert (before() is w.dataset) is same
        if not same:
            assert before() is None
        np.testing.assert_array_equal(w.dataset, expected)
        assert w.X is w.X_copy and np.shares_memory(w.X.to_numpy(), w.dataset)
        assert vars(est)["X_root_scaled"].matrix is w.dataset
        np.testing.assert_array_equal(est.X_root_scaled, scaled)
    pd.testing.assert_frame_equal(w.X, X)


def _joined_case(case):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 3))
    X[rng.random(X.shape) < 0.1] = np.nan
    y = rng.normal(size=50)
    y[3] = 0.0
    if case == "integer features":
        X = rng.integers(-5, 5, size=(50, 3))
    if case == "caller's array":
        whole = np.asfortranarray(np.column_stack([X, y]))
        frame = pd.DataFrame(whole[:, :-1], copy=False)
        return frame.to_numpy(dtype=np.float64, na_value=np.nan), whole[:, -1], X, y
    frame = fit_input._joined_frame(X, y)
    features = frame.iloc[:, [0, 2] if case == "columns dropped" else slice(0, 3)]
    target = frame.iloc[:, -1].to_numpy(dtype=np.float64)
    if case == "signed zero":
        target = target.copy()
        target[3] = -0.0
    return features.to_numpy(dtype=np.float64, na_value=np.nan), target, X, y


@pytest.mark.parametrize("case, joined", [
    ("float features", True),
    ("integer features", True),
    ("caller's array", False),
    ("signed zero", False),
    ("columns dropped", False),
])
def test_the_joined_input_array_is_the_dataset_matrix_concatenation_would_make(case, joined):
    features, target, X, y = _joined_case(case)
    got = fit_input.joined_dataset(features, target)
    if not joined:
        assert got is None
        return
    made = np.concatenate([features, target[:, None]], axis=1)
    assert got.flags.f_contiguous and made.flags.f_contiguous
    assert np.shares_memory(got, features)
    np.testing.assert_array_equal(got.view(np.uint64), made.view(np.uint64))
    np.testing.assert_array_equal(got[:, :-1], np.asarray(X, dtype=np.float64))


def test_writing_into_the_callers_arrays_after_a_fit_leaves_the_model():
    X, y = _inputs("array")
    X = np.asfortranarray(X)
    X_saved, y_saved = X.copy(), y.copy()
    est = _fit(X, y, max_depth=2, CV="none")
    before = est.predict(X_saved)
    X[:] = 0.0
    y[:] = 0.0
    np.testing.assert_array_equal(est.predict(X_saved), before)
    record = est.df_Leaf_X_train_original_Y_Yhat
    np.testing.assert_array_equal(record.iloc[:, 1:4].to_numpy(dtype=np.float64), X_saved)
    np.testing.assert_array_equal(record.iloc[:, 4].to_numpy(dtype=np.float64), y_saved)
