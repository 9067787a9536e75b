"""Preparation: the two profiles as the model sees them. Prints nothing."""
import numpy as np
import pandas as pd

from qelta_free.explain.common import (categorical_positions, check_finite, fill_missing, fill_values,
                                       normalise_row)
from qelta_free.model.formatting import same_row
from qelta_free.tree.predict import by_training_names
from qelta_free.tree.row_input import without_removed_columns


def whole_numbers(est, arr, p):
    """Whole-number values of numeric features carried as integers (models with categories)."""
    s = pd.Series(arr, index=range(p))
    out = s.astype(object)
    categorical = categorical_positions(est)
    for j in range(p):
        if j in categorical:
            continue
        v = np.float64(s[j])
        out[j] = int(v) if (not np.isnan(v) and v == int(v)) else float(v)
    return np.array(out, dtype=object)


def _as_integers(est, given, arr):
    if isinstance(given, (pd.DataFrame, pd.Series)):
        # The values shown must be those the model read: by name, as normalise_row reads them.
        given = by_training_names(without_removed_columns(est, given), est.colnamesX)
    try:
        raw = np.asarray(given.to_numpy() if hasattr(given, "to_numpy") else given)
    except (TypeError, ValueError):
        return None
    if not isinstance(given, (pd.DataFrame, pd.Series)):
        raw = without_removed_columns(est, raw)
    return raw.ravel() if raw.dtype.kind in "iu" and raw.size == arr.size else None


def as_given(est, x1, x2, x1_array, x2_array):
    """The profiles as shown: without categorical columns, two profiles given as integers
    keep that type (3, not 3.00). Only both at once, so that equal values never read as
    a difference between 3 and 3.0; the float arrays serve every computation."""
    if est.catvar is None:
        ints1, ints2 = _as_integers(est, x1, x1_array), _as_integers(est, x2, x2_array)
        if ints1 is not None and ints2 is not None:
            return ints1, ints2
    return x1_array, x2_array


def prepare(ctx):
    est = ctx.est
    if est.colnamesX is None:
        raise AttributeError(f"This {type(est).__name__} instance is not fitted yet: call fit before compare.")
    ctx.colnamesX = list(est.colnamesX)
    # The names as the report writes them, for the tables, sentences and charts alike: a frame built
    # from an array has integer labels, which a chart would otherwise read as numbers (angles, positions).
    ctx.colnamesX_array = np.array([str(name) for name in ctx.colnamesX])
    ctx.p = p = est.p_root

    x1_array = normalise_row(est, ctx.x1_array, "x1")
    x2_array = normalise_row(est, ctx.x2_array, "x2")
    check_finite(est, x1_array, "x1")
    check_finite(est, x2_array, "x2")
    # A gap matches a gap in the same place: the same row twice is one profile, gaps or not.
    if same_row(x1_array, x2_array):
        raise ValueError("The two profiles supplied are identical.")
    # The rows the tree routes and predicts, as predict reads them: a gap goes down its split's
    # missing-value branch, whether or not training had gaps; only the leaf model fills it.
    x1_model, x2_model = x1_array, x2_array

    X_encoded, x1_encoded, x2_encoded, X_train_copy = est._get_X_encoded(x1_array, x2_array)
    if est.catvar is not None:
        x1_array = whole_numbers(est, x1_array, p)
        x2_array = whole_numbers(est, x2_array, p)
    if isinstance(X_encoded, pd.DataFrame):
        X_encoded = X_encoded.values
    X_encoded_noNAs = est._fill_NAs(X_encoded) if np.sum(pd.isna(X_encoded)) > 0 else X_encoded
    # The training statistics fill a profile even when training had no missing value to fill.
    values = fill_values(est, X_encoded_noNAs)
    x1_encoded_noNAs = fill_missing(x1_encoded, values)
    x2_encoded_noNAs = fill_missing(x2_encoded, values)

    if est.scaler_root is None:
        x1_scaled, x2_scaled = x1_encoded_noNAs, x2_encoded_noNAs
    else:
        x1_scaled = est.scaler_root.transform(x1_encoded_noNAs.reshape(1, -1)).flatten()
        x2_scaled = est.scaler_root.transform(x2_encoded_noNAs.reshape(1, -1)).flatten()

    ctx.x1_array, ctx.x2_array = as_given(est, ctx.x1_array, ctx.x2_array, x1_array, x2_array)
    ctx.X_encoded, ctx.X_train_copy = X_encoded, X_train_copy
    ctx.x1_encoded, ctx.x2_encoded = x1_encoded, x2_encoded
    ctx.X_encoded_noNAs = X_encoded_noNAs
    ctx.x1_encoded_noNAs, ctx.x2_encoded_noNAs = x1_encoded_noNAs, x2_encoded_noNAs
    ctx.x1_encoded_scaled, ctx.x2_encoded_scaled = x1_scaled, x2_scaled
    ctx.x1_model, ctx.x2_model = x1_model, x2_model
    # The Shapley values and the paths follow the same routes, so they read the gaps as gaps too.
    ctx.x1_seen, ctx.x2_seen = x1_encoded, x2_encoded
    return ctx
