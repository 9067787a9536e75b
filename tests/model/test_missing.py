import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor

NAN = np.nan


def estimator(catvar=None, non_categ_cols=(), stat_vals=None, df_NAs="set"):
    est = QELTARegressor()
    est.catvar = catvar
    est.non_categ_cols = np.array(non_categ_cols, dtype=int)
    est.stat_vals = None if stat_vals is None else np.asarray(stat_vals, dtype=float)
    est.df_NAs = None if df_NAs is None else pd.DataFrame({"# missing": [1]})
    return est


@pytest.mark.parametrize(
    "values, stat, expected",
    [
        ([3, 1, 2, 2, 3], "mode", 2.0),
        ([1, 3], "sd", 1.0),
        ([1, 3], "median", 2.0),
        ([1, 2, 3, 4], "median", 2.5),
        ([1, 2, 3, 4], "MEDIAN", 2.5),
        ([1, 2, 3, 4], "Median", 2.5),
        ([1, 2, 3, 6], "mean", 3.0),
        ([5, NAN, -1, 2], "min", -1.0),
        ([5, NAN, -1, 2], "max", 5.0),
    ],
)
def test_column_statistics_ignore_missing_values(values, stat, expected):
    X = np.array(values, dtype=float)[:, None]
    assert estimator()._get_col_stat(X, stat).tolist() == [expected]


def test_statistics_skip_categorical_columns():
    X = np.array([[1.0, 10, 5], [3, 20, NAN], [NAN, 30, 9]])
    out = estimator(catvar=[1])._get_col_stat(X, "sd")
    np.testing.assert_allclose(out, [1.0, 2.0])
    assert estimator(catvar=[0, 1, 2])._get_col_stat(X).shape == (0,)


@pytest.mark.parametrize("stat, error", [("average", ValueError), (3, AttributeError)])
def test_bad_statistic(stat, error):
    with pytest.raises(error):
        estimator()._get_col_stat(np.ones((2, 2)), stat)


def test_fill_leaves_categorical_columns_and_present_values_alone():
    est = estimator(catvar=[1], non_categ_cols=[0, 2], stat_vals=[100, 200])
    X = np.array([[NAN, NAN, 1.0], [2, 3, NAN]])
    out = est._fill_NAs(X)
    np.testing.assert_array_equal(out, [[100, NAN, 1], [2, 3, 200]])
    assert np.isnan(X[0, 0])  # input unchanged


def test_fill_without_categorical_columns_and_one_dimensional_rows():
    est = estimator(stat_vals=[7, 8, 9])
    row = np.array([NAN, 1.0, NAN])
    out = est._fill_NAs(row)
    assert out.shape == (3,) and out.tolist() == [7, 1, 9]
    frame = pd.DataFrame([[NAN, 1.0, 2.0]])
    assert est._fill_NAs(frame).tolist() == [[7, 1, 2]]


def test_fill_object_rows():
    est = estimator(stat_vals=[7, 8])
    out = est._fill_NAs(np.array([None, 2.5], dtype=object))
    assert out.tolist() == [7, 2.5]


def test_nothing_to_fill_returns_the_same_array():
    X = np.array([[1.0, 2.0]])
    assert estimator(stat_vals=[0, 0])._fill_NAs(X) is X
    trained_without_missing = estimator(df_NAs=None)
    Y = np.array([[NAN, 2.0]])
    assert trained_without_missing._fill_NAs(Y) is Y
    frame = pd.DataFrame(X)
    out = estimator(stat_vals=[0, 0])._fill_NAs(frame)
    assert isinstance(out, np.ndarray) and out.tolist() == [[1.0, 2.0]]


def test_all_categorical_returns_an_unfilled_copy():
    est = estimator(catvar=[0, 1], non_categ_cols=[], stat_vals=[])
    X = np.array([[NAN, 1.0]])
    out = est._fill_NAs(X)
    assert out is not X and np.isnan(out[0, 0])


def test_short_fill_values_fail_with_index_error():
    est = estimator(stat_vals=[1.0])
    with pytest.raises(IndexError):
        est._fill_NAs(np.array([[1.0, NAN]]))
    # a column past the fill values that needs nothing is fine
    assert est._fill_NAs(np.array([[NAN, 1.0]])).tolist() == [[1.0, 1.0]]


def test_before_fit_fill_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        QELTARegressor()._fill_NAs(np.ones((1, 2)))
