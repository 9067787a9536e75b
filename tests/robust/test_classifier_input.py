"""AdaLogitCV on the inputs users really give it: gaps and infinities in new
rows, frames whose columns come in another order or under other names,
missing or mixed labels, text columns. Each gives the answer of the clean
input or a one-line error that names the classifier and the faulty input."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning

from outcomes import assert_outcome
from qelta_free import AdaLogitCV

METHODS = ("predict", "predict_proba", "predict_log_proba", "decision_function")


def _data(n=200, seed=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)) * [1.0, 50.0, 0.01, 3.0] + [0.0, 1e3, 0.0, -5.0]
    z = X[:, 0] - (X[:, 1] - 1e3) / 50 + 80 * X[:, 2] + 0.5 * rng.normal(size=n)
    return pd.DataFrame(X, columns=["age", "income", "rate", "score"]), (z > 0).astype(int)


def _quiet_fit(est, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return est.fit(X, y)


@pytest.fixture(scope="module")
def frame_fit():
    X, y = _data()
    return _quiet_fit(AdaLogitCV(fast=True), X, y), X, y


@pytest.fixture(scope="module")
def array_fit():
    X, y = _data()
    return _quiet_fit(AdaLogitCV(fast=True), X.to_numpy(), y), X.to_numpy(), y


def _outcome(call):
    try:
        return ("value", call())
    except Exception as e:  # noqa: BLE001 - the table asserts the kind
        return ("error", type(e).__name__, str(e))


def _with(X, i, j, value):
    X = X.copy()
    if isinstance(X, pd.DataFrame):
        X.iloc[i, j] = value
    else:
        X[i, j] = value
    return X


@pytest.mark.parametrize("fixture", ["frame_fit", "array_fit"])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_a_row_with_a_gap_or_infinity_is_refused_by_every_method(request, fixture, method, bad):
    est, X, _ = request.getfixturevalue(fixture)
    rows = _with(X[:5] if not isinstance(X, pd.DataFrame) else X.iloc[:5], 2, 1, bad)
    got = _outcome(lambda: getattr(est, method)(rows))
    assert_outcome(got, ("ValueError", "AdaLogitCV"))
    assert "NaN or infinite" in got[2] and ("'income'" in got[2] if fixture == "frame_fit" else "column 1" in got[2])


def test_frame_columns_are_read_by_name_without_a_warning(frame_fit):
    est, X, _ = frame_fit
    reference = {m: getattr(est, m)(X.to_numpy()) for m in METHODS}
    shuffled = X[["rate", "score", "age", "income"]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")     # no "X has feature names, but ..." from the inner model
        for m in METHODS:
            np.testing.assert_array_equal(getattr(est, m)(X), reference[m])
            np.testing.assert_array_equal(getattr(est, m)(shuffled), reference[m])
        assert est.score(shuffled, frame_fit[2]) == est.score(X.to_numpy(), frame_fit[2])
    assert list(est.feature_names_in_) == ["age", "income", "rate", "score"]


@pytest.mark.parametrize("make, word", [
    (lambda X: X[["age", "income", "rate"]], "lacks 'score'"),
    (lambda X: X.assign(extra=1.0), "'extra', unseen in fit"),
    (lambda X: X.rename(columns={"rate": "Rate"}), "lacks 'rate'"),
    (lambda X: pd.DataFrame(X.to_numpy()), "lacks 'age'"),
    (lambda X: X[["age", "income", "rate", "rate"]], "repeats 'rate'"),
    (lambda X: X.to_numpy()[:, :3], "X has 3 features, but AdaLogitCV is expecting 4"),
    (lambda X: np.c_[X.to_numpy(), X.to_numpy()[:, 0]], "X has 5 features, but AdaLogitCV is expecting 4"),
])
@pytest.mark.parametrize("method", METHODS)
def test_other_names_or_widths_are_refused_in_the_classifiers_words(frame_fit, make, word, method):
    est, X, _ = frame_fit
    got = _outcome(lambda: getattr(est, method)(make(X.iloc[:10])))
    assert_outcome(got, ("ValueError", word))
    assert "AdaLogitCV" in got[2] and "LogisticRegression" not in got[2]


def test_numbered_frames_and_arrays_are_read_by_position(array_fit):
    est, X, y = array_fit
    assert not hasattr(est, "feature_names_in_")
    numbered = _quiet_fit(AdaLogitCV(fast=True), pd.DataFrame(X), y)
    np.testing.assert_array_equal(numbered.coef_, est.coef_)
    np.testing.assert_array_equal(numbered.predict_proba(pd.DataFrame(X)), est.predict_proba(X))
    got = _outcome(lambda: est.predict(X[:, :2]))
    assert_outcome(got, ("ValueError", "X has 2 features, but AdaLogitCV is expecting 4"))


def test_valid_tables_of_other_kinds_give_the_float_answer(array_fit):
    est, X, _ = array_fit
    reference = est.predict_proba(X)
    as_objects = pd.DataFrame(X.astype(object))
    nullable = pd.DataFrame(X).astype("Float64")
    for table in (X.tolist(), as_objects, nullable):
        # A frame's values are column-major: the dot product may round differently in the last bit.
        np.testing.assert_allclose(est.predict_proba(table), reference, rtol=1e-13, atol=0)


def _gap_at_7(y):
    return np.arange(len(y)) == 7


@pytest.mark.parametrize("labels, word", [
    (lambda y: np.where(_gap_at_7(y), None, y).astype(object), "missing"),
    (lambda y: pd.Series(y, dtype="Int64").mask(_gap_at_7(y)), "missing"),
    (lambda y: pd.Series(np.where(y == 1, "yes", "no"), dtype="string").mask(_gap_at_7(y)), "missing"),
    (lambda y: pd.Series(pd.Categorical(np.where(y == 1, "yes", "no"))).mask(_gap_at_7(y)), "missing"),
    (lambda y: np.where(_gap_at_7(y), np.nan, y.astype(float)), "missing"),
    (lambda y: np.where(_gap_at_7(y), np.inf, y.astype(float)), "infinite"),
    (lambda y: np.array(["yes" if v else 0 for v in y], dtype=object), "mixes text and numeric"),
])
def test_missing_or_mixed_labels_are_refused_before_any_fit(frame_fit, labels, word):
    _, X, y = frame_fit
    est = AdaLogitCV(fast=True)
    got = _outcome(lambda: est.fit(X, labels(y)))
    assert_outcome(got, ("ValueError", word))
    assert "AdaLogitCV: y " in got[2]
    assert word.startswith("mixes") or "row 7" in got[2]
    assert not hasattr(est, "n_features_in_") and est.cv == 5     # nothing written


@pytest.mark.parametrize("column", [
    pd.Series(["red", "blue"] * 100, dtype=object),
    pd.Series(["red", "blue"] * 100, dtype="string"),
    pd.Series(["1.5", "n/a"] * 100, dtype=object),
])
def test_a_text_column_is_refused_by_name(frame_fit, column):
    est, X, y = frame_fit
    got = _outcome(lambda: AdaLogitCV(fast=True).fit(X.assign(colour=column.to_numpy()), y))
    assert_outcome(got, ("ValueError", "column 'colour' of X holds the text"))
    assert "AdaLogitCV" in got[2]
    # The same at prediction time, by name and by position.
    rows = X.iloc[:6].assign(score=column[:6].to_numpy())
    assert_outcome(_outcome(lambda: est.predict(rows)), ("ValueError", "column 'score' of X holds the text"))
    assert_outcome(_outcome(lambda: est.predict(rows.to_numpy())), ("ValueError", "column 3 of X holds the text"))


def test_numbers_written_as_text_are_read_as_numbers(array_fit):
    est, X, _ = array_fit
    np.testing.assert_array_equal(est.predict_proba(X[:5].astype(str).astype(object)),
                                  est.predict_proba(X[:5].astype(str).astype(float)))


def test_a_gap_in_a_nullable_training_column_is_named(frame_fit):
    _, X, y = frame_fit
    X = X.assign(age=X.age.round().astype("Int64"))
    X.loc[3, "age"] = pd.NA
    assert_outcome(_outcome(lambda: AdaLogitCV(fast=True).fit(X, y)), ("ValueError", "column 'age'"))
