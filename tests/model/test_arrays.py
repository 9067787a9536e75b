import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor

EST = QELTARegressor()


@pytest.mark.parametrize(
    "y, y_hat, expected",
    [([1.0, 2, 3], np.array([1.0, 1, 1]), 5.0), ([1.0, 2, 3], 2.0, 2.0), ([1.0, np.nan, 3], 2.0, np.nan)],
)
def test_sse(y, y_hat, expected):
    np.testing.assert_equal(EST._SSE(np.array(y), y_hat), expected)


def test_sse_rejects_different_lengths():
    with pytest.raises(ValueError):
        EST._SSE(np.ones(3), np.ones(2))


@pytest.mark.parametrize(
    "X, expected",
    [
        (np.ones((1, 4)), [0, 1, 2, 3]),
        (np.ones((0, 3)), [0, 1, 2]),
        (np.array([[1.0, 5, 7], [1, 6, 7]]), [1]),
        (np.array([[np.nan, 2], [np.nan, 2]]), [0]),
        (np.array([[1.0, 2], [1, 2]]), []),
        (np.array([[1, 2, 3], [1, 2, 4], [1, 3, 3]]), [1, 2]),  # integer input
    ],
)
def test_non_constant_cols(X, expected):
    result = EST._non_constant_cols(X)
    assert result.tolist() == expected
    assert np.issubdtype(result.dtype, np.integer)


def test_non_constant_cols_matches_numpy_on_random_blocks():
    rng = np.random.default_rng(0)
    X = rng.integers(0, 2, size=(5, 40)).astype(float)
    X[rng.random(X.shape) < 0.05] = np.nan
    expected = np.where((X[1:] != X[0]).any(axis=0))[0]
    np.testing.assert_array_equal(EST._non_constant_cols(X), expected)


def test_non_constant_cols_needs_two_dimensions():
    with pytest.raises(ValueError):
        EST._non_constant_cols(np.ones(3))


def test_get_names_copies():
    names = pd.Index(["a", "b", "c"])
    out = EST._get_names(names)
    out.append("d")
    assert out == ["a", "b", "c", "d"] and list(names) == ["a", "b", "c"]
    assert EST._get_names([]) == []
