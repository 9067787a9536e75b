"""Preparation: the two profiles as the model sees them. Prints nothing."""
import numpy as np
import pandas as pd

from qelta_free.model.missing import _STATS


def profile_array(x):
    """One profile as a flat array in training column order, read by position."""
    if isinstance(x, np.ndarray):
        arr = x
    else:
        try:
            arr = x.to_numpy()
        except Exception:  # noqa: BLE001 - lists and tuples have no to_numpy
            arr = np.array(x)
    return np.asarray(arr).flatten()


def check_profile(est, arr, which, p):
    if arr.size != p:
        raise ValueError(f"{which} has {arr.size} values; the model expects p_root = {p}, "
                         "one per training feature in training order")
    categorical = set(est.catvar) if est.catvar is not None else set()
    for j in range(p):
        if j in categorical:
            continue
        v = arr[j]
        if v is None:
            continue
        if np.isinf(np.float64(v)):
            raise ValueError(f"{which} holds an infinite value for feature '{est.colnamesX[j]}'; "
                             "numeric features take finite numbers, or NaN when missing")


def whole_numbers(est, arr, p):
    """Whole-number values of numeric features carried as integers (models with categories)."""
    s = pd.Series(arr, index=range(p))
    out = s.astype(object)
    for j in range(p):
        if j in est.catvar:
            continue
        v = np.float64(s[j])
        out[j] = int(v) if (not np.isnan(v) and v == int(v)) else float(v)
    return np.array(out, dtype=object)


def training_fill_values(est, X_encoded_noNAs):
    """Per column, the training statistic of the model's NA_method; fills what the
    fitted state cannot (a model trained without missing values keeps none)."""
    fn = _STATS.get(str(est.NA_method).lower(), np.median)
    return np.array([fn(col[~np.isnan(col)]) if np.any(~np.isnan(col)) else 0.0
                     for col in np.asarray(X_encoded_noNAs, dtype=np.float64).T])


def _fill(est, x):
    mask = pd.isna(x)
    return est._fill_NAs(x) if np.sum(mask) > 0 else x


def _fill_rest(x, fill_values):
    x = np.asarray(x, dtype=np.float64)
    mask = np.isnan(x)
    if not mask.any():
        return x
    x = x.copy()
    x[mask] = fill_values[mask]
    return x


def _model_row(est, arr, fill_values):
    """The raw row the tree predicts from: missing numbers filled when the model never saw one."""
    if est.df_NAs is not None:
        return arr
    categorical = set(est.catvar) if est.catvar is not None else set()
    row = arr.copy()
    for j in range(len(row)):
        if j not in categorical and pd.isna(row[j]):
            row[j] = fill_values[j]
    return row


def prepare(ctx):
    est = ctx.est
    if est.colnamesX is None:
        raise AttributeError(f"This {type(est).__name__} instance is not fitted yet: call fit before compare.")
    ctx.colnamesX = list(est.colnamesX)
    ctx.colnamesX_array = np.array(ctx.colnamesX)
    ctx.p = p = est.p_root
    ctx.cat_cols = ctx.colnamesX_array[est.catvar] if est.catvar is not None else []

    x1_array = profile_array(ctx.x1_array)
    x2_array = profile_array(ctx.x2_array)
    check_profile(est, x1_array, "x1", p)
    check_profile(est, x2_array, "x2", p)
    if np.mean(x1_array == x2_array) == 1:
        raise ValueError("The two profiles supplied are identical.")

    X_encoded, x1_encoded, x2_encoded, X_train_copy = est._get_X_encoded(x1_array, x2_array)
    if est.catvar is not None:
        x1_array = whole_numbers(est, x1_array, p)
        x2_array = whole_numbers(est, x2_array, p)
    if isinstance(X_encoded, pd.DataFrame):
        X_encoded = X_encoded.values
    X_encoded_noNAs = _fill(est, X_encoded)
    x1_filled = _fill(est, x1_encoded)
    x2_filled = _fill(est, x2_encoded)
    fill_values = training_fill_values(est, X_encoded_noNAs)
    x1_encoded_noNAs = _fill_rest(x1_filled, fill_values)
    x2_encoded_noNAs = _fill_rest(x2_filled, fill_values)

    if est.scaler_root is None:
        x1_scaled, x2_scaled = x1_encoded_noNAs, x2_encoded_noNAs
    else:
        x1_scaled = est.scaler_root.transform(x1_encoded_noNAs.reshape(1, -1)).flatten()
        x2_scaled = est.scaler_root.transform(x2_encoded_noNAs.reshape(1, -1)).flatten()

    ctx.x1_array, ctx.x2_array = x1_array, x2_array
    ctx.X_encoded, ctx.X_train_copy = X_encoded, X_train_copy
    ctx.x1_encoded, ctx.x2_encoded = x1_encoded, x2_encoded
    ctx.X_encoded_noNAs = X_encoded_noNAs
    ctx.x1_encoded_noNAs, ctx.x2_encoded_noNAs = x1_encoded_noNAs, x2_encoded_noNAs
    ctx.x1_encoded_scaled, ctx.x2_encoded_scaled = x1_scaled, x2_scaled
    ctx.x1_model = _model_row(est, x1_array, fill_values)
    ctx.x2_model = _model_row(est, x2_array, fill_values)
    # The model routes and fills missing values itself only when it was trained with some.
    if est.df_NAs is not None:
        ctx.x1_seen, ctx.x2_seen = x1_encoded, x2_encoded
    else:
        ctx.x1_seen, ctx.x2_seen = x1_encoded_noNAs, x2_encoded_noNAs
    return ctx
