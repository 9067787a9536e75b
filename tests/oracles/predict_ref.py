"""Slow row-by-row transcription of tree prediction, the oracle for the core.

It reads the same estimator attributes and Node records as the library and
calls the leaf scalers' own ``transform``. Two choices of the library are
followed here too: a NaN leaf value is not turned into a bound, and the
final clip of ``predict`` keeps within the user's bounds like ``_predict2``.
"""
import numpy as np


def _is_leaf(node):
    return node.ybar is not None and node.betas is not None


def make_prediction_ref(est, x_original, tree, truncation=True, encode=True):
    """One row's prediction; raises whatever the evaluation raises."""
    if encode and est.catvar is not None:
        x = np.asarray(est.fitted_encoder.transform(x_original))
    else:
        x = np.array(x_original)
    node = tree
    while True:
        if _is_leaf(node):
            break
        if node.threshold is None:
            return np.nan
        feature_val = x if np.ndim(x) == 0 else x[node.feature_index]
        is_missing = np.isnan(feature_val)
        if node.split_type == 1:
            node = node.left if is_missing else node.right
        elif node.split_type == 2:
            node = node.left if (not is_missing and feature_val <= node.threshold) else node.right
        elif node.split_type == 3:
            node = node.left if (is_missing or feature_val <= node.threshold) else node.right
        else:
            return np.nan

    if est.stat_vals is not None:
        if np.ndim(x) == 0:
            if np.isnan(x):
                x = np.asarray(est.stat_vals)
        else:
            cols = list(range(len(x))) if est.catvar is None else list(est.non_categ_cols)
            if np.isnan(x[cols].astype(float)).any():
                x = x.astype(float).copy()
                for k, j in enumerate(cols):
                    if np.isnan(x[j]):
                        x[j] = est.stat_vals[k]
    x = np.atleast_1d(x)

    nc_ix = node.nc_ix
    if len(nc_ix) > 0:
        x_nc_ix = x[nc_ix]
        if est.scaling != "none":
            x_scaled = node.scaler.transform(x.reshape(1, -1))[0]
            out = node.betas[0] + np.dot(x_scaled[nc_ix], node.betas[1:])
        else:
            out = node.betas[0] + np.dot(x_nc_ix, node.betas[1:])
    else:
        out = np.float64(node.betas[0])

    if node.p_true > 0 and node.Fpval > est.psi:
        out = node.ybar * node.Fpval + out * (1 - node.Fpval)
    elif node.p_true == 0:
        out = node.ybar

    if truncation and not np.isnan(out):
        out = max(node.yLB, est.y_LB, min(out, node.yUB, est.y_UB))
    return out


def _rows(X):
    return X.values if hasattr(X, "values") else X


def _global_clip(est, predictions, truncation):
    if truncation and est.truncGlobal:
        predictions = np.clip(predictions, max(est.YLB_root0, est.y_LB), min(est.YUB_root0, est.y_UB))
    return predictions


def predict_ref(est, X, truncation=True):
    """``predict`` on a matrix of raw rows (tree path), row by row."""
    X = _rows(X)
    out = np.full(X.shape[0], np.nan)
    for i in range(X.shape[0]):
        try:
            out[i] = make_prediction_ref(est, X[i], est.root, truncation)
        except Exception:  # noqa: BLE001
            pass
    return _global_clip(est, out, truncation)


def predict2_ref(est, X, truncation=True):
    """``_predict2`` on a matrix of encoded rows (tree path), row by row."""
    X = _rows(X)
    out = np.full(X.shape[0], np.nan)
    for i in range(X.shape[0]):
        try:
            out[i] = make_prediction_ref(est, X[i], est.root, truncation, encode=False)
        except Exception:  # noqa: BLE001
            pass
    return _global_clip(est, out, truncation)


def root_model_ref(est, X_encoded, truncation=True):
    """The depth-0 model on encoded rows, filled as ``_fill_NAs`` fills them."""
    X = np.array(X_encoded, dtype=float, ndmin=2)
    # A fit keeps fill values for every numeric feature, with or without gaps in training.
    if est.df_NAs is not None or est.stat_vals is not None:
        cols = range(X.shape[1]) if est.catvar is None else est.non_categ_cols
        for k, j in enumerate(cols):
            X[np.isnan(X[:, j]), j] = est.stat_vals[k]
    nc = np.asarray(est.root_nc_ix)
    X_nc = (est.scaler_root.transform(X) if est.scaling != "none" else X)[:, nc]
    out = est.betas_LM[0] + X_nc @ est.betas_LM[nc + 1]
    if truncation:
        if est.truncGlobal:
            lo = max(est.YLB_root, est.YLB_root0, est.y_LB)
            hi = min(est.YUB_root, est.YUB_root0, est.y_UB)
        else:
            lo, hi = max(est.YLB_root, est.y_LB), min(est.YUB_root, est.y_UB)
        out = np.clip(out, lo, hi)
    return out
