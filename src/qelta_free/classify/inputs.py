"""How the classifier reads its inputs, and refuses them in words.

The module turns scikit-learn's finiteness check off process-wide, and the
inner logistic models only ever see plain arrays; so the classifier itself
reads a frame by its column names, counts the columns, and refuses what the
solvers would otherwise turn into a silent answer (a NaN row predicted as the
first class) or a message about a model the caller never built.
"""
import numpy as np
import pandas as pd
from sklearn.utils.validation import check_array

OWNER = "AdaLogitCV"


def _few(labels, k=4):
    """A short, one-line list of labels."""
    labels = list(labels)
    shown = ", ".join(repr(v) for v in labels[:k])
    return shown + (f", ... ({len(labels)} in all)" if len(labels) > k else "")


def frame_names(X):
    """The column names of a frame whose names are all text, else None.

    scikit-learn's rule for `feature_names_in_`: a frame with numbered
    columns (`pd.DataFrame(array)`) carries no names and is read by position.
    """
    if isinstance(X, pd.DataFrame) and len(X.columns) and all(isinstance(c, str) for c in X.columns):
        return np.asarray(X.columns, dtype=object)
    return None


def in_training_order(X, names):
    """X with its columns in the order of fit when X is a frame and fit saw names.

    The same names in another order are read by name; any other set of
    names is refused, since reading it by position would pair each
    coefficient with whatever column happens to stand in its place.
    """
    if names is None or not isinstance(X, pd.DataFrame):
        return X
    cols = list(X.columns)
    expected = list(names)
    if cols == expected:
        return X
    seen, dup = set(), []
    for c in cols:
        if c in seen and c not in dup:
            dup.append(c)
        seen.add(c)
    if not dup and len(cols) == len(expected) and seen == set(expected):
        return X.loc[:, expected]
    wanted = set(expected)
    missing = [c for c in expected if c not in seen]
    extra = [c for c in cols if c not in wanted]
    faults = []
    if missing:
        faults.append(f"lacks {_few(missing)}")
    if extra:
        faults.append(f"has {_few(extra)}, unseen in fit")
    if dup:
        faults.append(f"repeats {_few(dup)}")
    raise ValueError(f"{OWNER}: the columns of X do not match those of fit: X {'; '.join(faults)}; give a frame "
                     f"with the {len(expected)} training columns (any order) or an array in training order")


def _column_label(X, j):
    return repr(X.columns[j]) if isinstance(X, pd.DataFrame) else str(j)


def _first_text(X):
    """(column label, value) of the first text entry of X that is not a number, or None.

    Other entries that are no numbers (a dict, a complex number) keep
    scikit-learn's own error, whose type and words its estimator checks expect.
    """
    if isinstance(X, pd.DataFrame):
        columns = [(_column_label(X, j), X.iloc[:, j].to_numpy(dtype=object)) for j in range(X.shape[1])]
    else:
        try:
            arr = np.asarray(X, dtype=object)
        except Exception:  # noqa: BLE001 - ragged rows: scikit-learn's own message says it
            return None
        if arr.ndim != 2:
            return None
        columns = [(str(j), arr[:, j]) for j in range(arr.shape[1])]
    for label, col in columns:
        for v in col:
            if not isinstance(v, (str, bytes)):
                continue
            try:
                float(v)
            except ValueError:
                return label, v
    return None


def _refuse_text(X, err):
    where = _first_text(X)
    if where is None:
        raise err
    label, value = where
    raise ValueError(f"{OWNER}: column {label} of X holds the text {value!r}; the classifier reads numbers only: "
                     "encode text and categories first (one-hot or ordinal)") from None


def _refuse_missing(X_checked, X_given, use):
    """A one-line error naming the first cell of the checked matrix that is NaN or infinite."""
    finite = np.isfinite(X_checked)
    if finite.all():
        return
    i, j = np.argwhere(~finite)[0]
    raise ValueError(f"{OWNER}: X holds NaN or infinite values (the first at row position {i}, column "
                     f"{_column_label(X_given, j)}); {use} needs finite features: fill or drop those rows first")


def fit_features(X, y, check_X_y):
    """(X, y) as check_X_y returns them, refused in words where a column is not numeric or a cell not finite."""
    try:
        X_checked, y_checked = check_X_y(X, y, accept_sparse=False)
    except (TypeError, ValueError) as err:
        _refuse_text(X, err)
    _refuse_missing(X_checked, X, "fit")
    return X_checked, y_checked


def predict_features(X, names, n_features):
    """X as the inner model must read it: by name for a frame of the training
    names, numeric, of the training width and finite."""
    X = in_training_order(X, names)
    try:
        X_checked = check_array(X, accept_sparse=False)
    except (TypeError, ValueError) as err:
        _refuse_text(X, err)
    if X_checked.shape[1] != n_features:
        # The words scikit-learn's estimator checks look for, in the classifier's name.
        raise ValueError(f"X has {X_checked.shape[1]} features, but {OWNER} is expecting {n_features} features as "
                         "input: give the training columns, by name in a frame or in training order in an array")
    _refuse_missing(X_checked, X, "prediction")
    return X_checked


def checked_labels(y):
    """Refuse labels that are missing or that mix text and numbers, before
    numpy sorts them (a TypeError) or scikit-learn reads them as continuous."""
    if y is None or isinstance(y, str):
        return
    try:
        arr = np.asarray(y)
    except Exception:  # noqa: BLE001 - left to scikit-learn's validation
        return
    if arr.ndim == 0 or arr.dtype.kind not in "fcO":
        return
    flat = arr.ravel()
    bad = ~np.isfinite(flat) if arr.dtype.kind in "fc" else pd.isna(flat)
    if bad.any():
        first = np.flatnonzero(bad)
        raise ValueError(f"{OWNER}: y holds {first.size} missing or infinite label(s) (None, NaN, pd.NA or inf), "
                         f"the first at row {first[0]} counted from 0; every row needs a class label: drop the "
                         "unlabelled rows of X and y first")
    if arr.dtype.kind != "O":
        return
    kinds = {isinstance(v, (str, bytes)) for v in flat}
    if len(kinds) > 1:
        text = next(v for v in flat if isinstance(v, (str, bytes)))
        other = next(v for v in flat if not isinstance(v, (str, bytes)))
        raise ValueError(f"{OWNER}: y mixes text and numeric labels (such as {text!r} and {other!r}); give labels "
                         "of one kind, for instance all as text")
