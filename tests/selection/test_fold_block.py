"""A fold's training block, gathered by the core from the table's rows."""
import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from qelta_free import _core
from qelta_free.selection import fold_work


def _table(layout, n=20001, p=7):  # large enough for bands in parallel
    rng = np.random.default_rng(4)
    data = rng.normal(size=(n, p + 1))
    data[rng.random((n, p + 1)) < 0.1] = np.nan
    data[:, -1] = rng.normal(size=n)
    if layout == "fortran":
        data = np.asfortranarray(data)
    elif layout == "strided":
        # Every other row and column of a larger table.
        wide = np.zeros((2 * n, 2 * (p + 1)))
        wide[::2, ::2] = data
        data = wide[::2, ::2]
    return data[:, :-1], data[:, -1]


@pytest.mark.parametrize("layout", ["rows", "fortran", "strided"])
@pytest.mark.parametrize("threads", [1, 3])
def test_fold_block_holds_the_training_rows_column_major(layout, threads):
    X, y = _table(layout)
    train_ix, test_ix = fold_work.FoldSplitter(5).split(X)[2]
    with threadpool_limits(threads, user_api="openmp"):
        fold = fold_work.Fold(X, y, train_ix, test_ix)
    assert fold.datasetCV.flags.f_contiguous and fold.datasetCV.dtype == np.float64
    np.testing.assert_array_equal(fold.datasetCV, np.column_stack([X, y])[train_ix])
    assert np.shares_memory(fold.y_train, fold.datasetCV) and np.shares_memory(fold.X_train, fold.datasetCV)


def test_fold_block_keeps_the_common_type_of_other_inputs():
    X = np.arange(12, dtype=np.float32).reshape(6, 2)
    y = np.arange(6, dtype=np.int64)
    fold = fold_work.Fold(X, y, np.array([4, 0, 2]), np.array([1, 3, 5]))
    assert fold.datasetCV.dtype == np.float64 and fold.datasetCV.flags.f_contiguous
    np.testing.assert_array_equal(fold.datasetCV, np.column_stack([X, y])[[4, 0, 2]])


@pytest.mark.parametrize("rows, y_len, match", [
    ([0, 5], 5, "outside X"),
    ([-1], 5, "outside X"),
    ([[0, 1]], 5, "1-D"),
    ([0], 4, "one entry per row"),
])
def test_gather_rows_refuses_rows_outside_the_table(rows, y_len, match):
    X = np.ones((5, 2))
    with pytest.raises(ValueError, match=match):
        _core.gather_rows(X, np.asarray(rows, dtype=np.int64), np.ones(y_len))


def test_gather_rows_without_target_and_with_no_rows():
    X = np.arange(10.0).reshape(5, 2)
    np.testing.assert_array_equal(_core.gather_rows(X, np.array([3, 3, 1])), X[[3, 3, 1]])
    assert _core.gather_rows(X, np.array([], dtype=np.int64), np.ones(5)).shape == (0, 3)


@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs"])
@pytest.mark.parametrize("missing", [False, True])
def test_fold_root_scales_copies_and_leaves_the_fold_block_alone(scaling, missing):
    from qelta_free import QELTARegressor

    X, y = _table("rows", n=400, p=3)
    if not missing:
        X = np.nan_to_num(X, nan=0.5)
    est = QELTARegressor(scaling=scaling, verboseCV=0)
    est.fit(X, y)  # the fitted fill values and options of a real fit
    train_ix, test_ix = fold_work.FoldSplitter(4).split(X)[1]
    fold = fold_work.Fold(X, y, train_ix, test_ix)
    block = fold.datasetCV.copy(order="F")
    root = fold_work.fit_fold_root(est, fold, [3, -0.5], np.zeros(2))
    np.testing.assert_array_equal(fold.datasetCV, block)
    # The held-out predictions through the scaler's own transform.
    X_train = est._fill_NAs(block[:, :-1])
    scaler = est._scale_X(X_train)
    nc = est._non_constant_cols(X_train)
    expected = root.betas[0] + scaler.transform(est._fill_NAs(X[test_ix]))[:, nc] @ root.betas[1:]
    np.testing.assert_array_equal(root.raw, expected)
