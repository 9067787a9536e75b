"""FeatureImportance on the tables and prediction functions users really have:
integer and boolean tables, predictions as lists, columns, frames or
booleans, refused outputs that leave the object as it was, and pickling."""
import pickle

import numpy as np
import pandas as pd
import pytest

from qelta_free import FeatureImportance


def _table(n=240, seed=6):
    """Small non-negative integers (they fit uint8) in three columns, the
    first two strongly correlated, so that systemic importance propagates."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 60, n)
    b = a + rng.integers(0, 25, n)
    c = rng.integers(0, 100, n)
    return np.c_[a, b, c]


def model(M):
    """A non-linear model that insists on floats, as a compiled model would."""
    assert M.dtype == np.float64, M.dtype
    return 0.5 * M[:, 0] + 0.02 * M[:, 1] ** 2 - np.sqrt(M[:, 2])


def model_list(M):
    return list(model(M))


def model_proba(M):
    p = 1 / (1 + np.exp(-(model(M) - 20) / 10))
    return np.c_[1 - p, p]


def _scores(fi):
    return (fi.direct_importance(), fi.systemic_importance(), fi.systemic_importance(metric="rmse", tau=0.2),
            fi.local_importance_matrix, fi.colors_toPlot)


def _assert_same(got, expected):
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


@pytest.fixture(scope="module")
def reference():
    return _scores(FeatureImportance().fit(model, _table().astype(np.float64), None))


@pytest.mark.parametrize("as_table", [
    lambda X: X.astype(np.int64),
    lambda X: X.astype(np.int32),
    lambda X: X.astype(np.uint8),
    lambda X: X.astype(np.uint64),
    lambda X: pd.DataFrame(X.astype(np.int64), columns=["a", "b", "c"]),
    lambda X: pd.DataFrame(X).astype("Int64"),
    lambda X: pd.DataFrame(X).astype({0: np.uint16, 1: np.int16, 2: float}),
], ids=["int64", "int32", "uint8", "uint64", "int-frame", "Int64-frame", "mixed-frame"])
def test_integer_tables_give_the_float_shares(reference, as_table):
    fi = FeatureImportance().fit(model, as_table(_table()), None)
    assert fi.X_full_.dtype == np.float64
    _assert_same(_scores(fi), reference)


def test_boolean_columns_give_the_shares_of_their_zeros_and_ones():
    rng = np.random.default_rng(2)
    B = rng.random((200, 3)) < [0.3, 0.5, 0.7]
    B[:, 1] |= B[:, 0]

    def vote(M):
        return 2.0 * M[:, 0] + M[:, 1] - 0.5 * M[:, 2]

    expected = _scores(FeatureImportance().fit(vote, B.astype(np.float64), None))
    _assert_same(_scores(FeatureImportance().fit(vote, B, None)), expected)
    _assert_same(_scores(FeatureImportance().fit(vote, pd.DataFrame(B, columns=list("pqr")), None)), expected)


@pytest.mark.parametrize("wrap", [
    lambda M: list(model(M)),
    lambda M: tuple(model(M)),
    lambda M: model(M).reshape(-1, 1),
    lambda M: pd.DataFrame({"prediction": model(M)}),
    lambda M: pd.Series(model(M)),
    lambda M: pd.Series(model(M), dtype="Float64"),
    lambda M: model(M).reshape(-1, 1).tolist(),
], ids=["list", "tuple", "n-by-1", "one-column-frame", "series", "Float64-series", "list-of-rows"])
@pytest.mark.parametrize("prescreen", [False, True])
def test_predictions_in_any_vector_form_are_read_as_the_vector(reference, wrap, prescreen):
    fi = FeatureImportance().fit(wrap, _table().astype(np.float64), None, prescreen=prescreen)
    assert fi.y_pred_orig_.ndim == 1 and fi.mask_used_.all()
    _assert_same(_scores(fi), reference)


@pytest.mark.parametrize("wrap", [
    lambda M: model(M) > 20,
    lambda M: (model(M) > 20).astype(int),
    lambda M: pd.Series(model(M) > 20),
], ids=["bool", "int", "bool-series"])
def test_boolean_and_integer_predictions_are_read_as_numbers(wrap):
    X = _table().astype(np.float64)
    expected = _scores(FeatureImportance().fit(lambda M: (model(M) > 20).astype(np.float64), X, None))
    _assert_same(_scores(FeatureImportance().fit(wrap, X, None)), expected)


def test_class_scores_in_a_frame_use_the_target_class():
    X = _table().astype(np.float64)
    expected = _scores(FeatureImportance().fit(lambda M: model_proba(M)[:, 1], X, None))
    as_frame = lambda M: pd.DataFrame(model_proba(M), columns=["no", "yes"])  # noqa: E731
    _assert_same(_scores(FeatureImportance().fit(as_frame, X, None)), expected)


@pytest.mark.parametrize("predict_fn, word", [
    (lambda M: 3.0, "a single value"),
    (lambda M: np.float64(3.0), "a single value"),
    (lambda M: model(M)[:, None, None], "shape (240, 1, 1)"),
    (lambda M: model(M)[:-1], "239 values for 240 rows"),
    (lambda M: list(model(M)) + [0.0], "241 values for 240 rows"),
    (lambda M: model(M).reshape(-1, 2), "shape (120, 2)"),
    (lambda M: np.empty((M.shape[0], 0)), "shape (240, 0)"),
    (lambda M: np.full((M.shape[0], 2), "high"), "returned text"),
    (lambda M: model(M) + 0j, "complex128 values"),
    (lambda M: np.array(["high"] * M.shape[0], dtype=object), "not numbers"),
    (lambda M: [[1.0], [2.0, 3.0]] * (M.shape[0] // 2), "unequal length"),
    ("not a function", "predict_fn must be a function"),
])
def test_other_outputs_are_refused_in_one_line_and_leave_the_object_unfitted(predict_fn, word):
    fi = FeatureImportance()
    with pytest.raises(ValueError, match="predict_fn") as err:
        fi.fit(predict_fn, _table().astype(np.float64), None)
    assert word in str(err.value) and "\n" not in str(err.value)
    for method in ("direct_importance", "systemic_importance", "get_importance_dict"):
        with pytest.raises(AttributeError, match="not fitted yet: call fit before"):
            getattr(fi, method)()


def test_a_target_class_outside_the_columns_is_refused():
    fi = FeatureImportance(target_class_index=2)
    with pytest.raises(ValueError, match="target_class_index 2 names none of them: give an index from 0 to 1"):
        fi.fit(model_proba, _table().astype(np.float64), None)
    assert not hasattr(fi, "X_full_")


@pytest.mark.parametrize("prescreen", [False, True])
def test_a_refused_refit_keeps_the_earlier_fit(reference, prescreen):
    fi = FeatureImportance().fit(model, _table().astype(np.float64), None)
    with pytest.raises(ValueError, match="a single value"):
        fi.fit(lambda M: 1.0, _table(seed=9).astype(np.float64)[:, :2], None, prescreen=prescreen)
    assert fi.p_orig == 3 and fi.predict_fn_.__self__ is fi
    _assert_same(_scores(fi), reference)


@pytest.mark.parametrize("predict_fn", [model, model_list, model_proba], ids=["array", "list", "proba"])
def test_a_fitted_object_pickles_with_the_same_scores(predict_fn):
    fi = FeatureImportance().fit(predict_fn, pd.DataFrame(_table(), columns=list("abc")), None)
    _scores(fi)
    again = pickle.loads(pickle.dumps(fi))
    for name in ("scores_direct_", "scores_systemic_", "local_importance_matrix", "corr_", "y_pred_orig_"):
        np.testing.assert_array_equal(getattr(again, name), getattr(fi, name))
    # Scored again from the same state (the working matrix a systemic call leaves).
    _assert_same(_scores(again), _scores(fi))
    assert again.feature_names_ == ["a", "b", "c"]


def test_the_estimators_own_predictor_pickles_with_the_engine(fitted):
    est, X, y = fitted
    fi = FeatureImportance().fit(est.predict, X, y)
    _scores(fi)
    again = pickle.loads(pickle.dumps(fi))
    _assert_same(_scores(again), _scores(fi))
