"""Prediction: routing rows to leaves, leaf models with shrinkage and bounds.

The rows are evaluated by the compiled core on a flat form of the tree built
at each call (``flat.flatten``); Python encodes categorical columns in one
batch, shapes the input and output and prints the notes.
"""
import math

import numpy as np
import pandas as pd

from qelta_free import _core
from qelta_free.tree import fit_input
from qelta_free.tree import flat as _flat
from qelta_free.tree import row_input
from qelta_free.tree.traversal import TraversalMixin


def _say(text):
    print(text)


def root_model_bounds(est):
    """(lower, upper) clip of the depth-0 model: its root range, also the
    training range when truncation is global, and the user's bounds."""
    if est.truncGlobal:
        return max(est.YLB_root, est.YLB_root0, est.y_LB), min(est.YUB_root, est.YUB_root0, est.y_UB)
    return max(est.YLB_root, est.y_LB), min(est.YUB_root, est.y_UB)


class PredictionMixin(TraversalMixin):
    """``predict``, ``_predict2`` and the per-row evaluations behind them."""

    # -- public ----------------------------------------------------------
    def predict(self, X, OOD_info=False, B=50, verbose=False, truncation=True):
        """Predict the target of raw rows (categorical columns holding their categories).

        `X`: a data frame, a 2-D array or a list of rows, one column per
        training feature in training order (a frame carrying the training
        names is read by name); or one row as a 1-D array, a list or a Series;
        or, for a model of one feature, a single value. A table of the width
        `fit` was given, before it dropped repeated columns, loses those
        columns again (by name for frames, by position otherwise).

        A 1-D input of p values (the model's feature count, or the width `fit`
        was given) is one row and gives one number. On a model of one feature,
        a 1-D input of any other length n is n rows of that single column and
        gives n predictions; on a model of more features it is refused.

        `OOD_info` prints the missing-value report and progress notes for a
        matrix; `verbose` adds cautions; `truncation` applies every bound.
        Returns one float for one row, else one prediction per row.
        """
        self._require_fitted()
        X = self._prediction_input(X, check_values=True)
        if X.ndim == 1:
            X = self._one_dimensional(X)
        if X.ndim < 1:
            p = self._n_features()
            if p is not None and p > 1:
                # The value would be read as every feature at once: a number, but no prediction.
                raise ValueError(f"X is a single value; the model expects rows of {p} values, one per training "
                                 "feature in training order")
            if verbose and pd.isna(X):
                _say("Caution: missing value.")
            try:
                return self._make_prediction(X, self.root, OOD_info, 0, B, truncation)
            except Exception:  # noqa: BLE001 - one row's failure is its NaN
                return np.nan
        if X.ndim > 2:
            raise ValueError(f"X must be a scalar, one row or a two-dimensional matrix; it has {X.ndim} dimensions")
        if X.ndim == 2:
            self._check_width(X)
        if self.max_depth == 0:
            X_encoded = self.fitted_encoder.transform(X) if self.catvar is not None else X
            if np.sum(pd.isna(X_encoded)) > 0:
                X_encoded = self._fill_NAs(X_encoded)
            predictions = self._root_model_values(X_encoded, truncation)
            # One row given as a vector gives one number; a matrix one value per row.
            return predictions[0] if X.ndim == 1 else predictions
        if X.ndim == 1:
            if verbose and np.sum(pd.isna(X)) > 0:
                _say("Caution: instance with missing value(s).")
            try:
                predictions = self._make_prediction(X, self.root, OOD_info, 0, B, truncation)
            except Exception:  # noqa: BLE001
                predictions = np.nan
        else:
            predictions = self._predict_raw_matrix(X, OOD_info, verbose, truncation)
        return self._global_clip(predictions, truncation)

    def _predict2(self, X, truncation=True):
        self._require_fitted()
        X = np.asarray(self._prediction_input(X))
        if X.ndim != 2:
            raise ValueError(f"X must be a two-dimensional matrix of encoded rows; it has {X.ndim} dimensions")
        self._check_width(X)
        if self.max_depth == 0:
            predictions = self._root_model_values(self._fill_NAs(X), truncation)
        else:
            rows, failed = _rows_as_float(X, lambda r: r)
            predictions, _, _, _ = self._evaluate(rows, self.root, truncation)
            predictions[failed] = np.nan
        return self._global_clip(predictions, truncation)

    # -- per row ---------------------------------------------------------
    def _make_prediction(self, x_original, tree, OOD_info=True, obs_ix=None, B=50, truncation=True):
        if self.catvar is not None:
            x = np.asarray(self.fitted_encoder.transform(x_original))
        else:
            x = np.array(x_original)
        return self._predict_one(x, tree, truncation, obs_ix if OOD_info else None, OOD_info)

    def _make_prediction2(self, x_original, tree, obs_ix=None, truncation=True):
        return self._predict_one(np.array(x_original), tree, truncation, None, False)

    def _mahalanobis2(self, delta, cov):
        return delta @ np.linalg.pinv(cov) @ delta

    # -- shared work -----------------------------------------------------
    def _require_fitted(self, method="predict"):
        # Without a tree every row would come back NaN, which reads like a prediction.
        if self.root is None:
            raise AttributeError(f"This {type(self).__name__} instance is not fitted yet: call fit before {method}.")

    def _prediction_input(self, X, check_values=False):
        """X as values in training column order, with text entries of numeric columns read as fit read them.

        A data frame (or a row as a series) carrying exactly the training
        column names is read by name, in any order; anything else by position.
        With `check_values`, cells holding a container or an infinite number
        are refused.
        """
        row_input.refuse_sparse(X)
        row_labels = None
        if isinstance(X, (pd.DataFrame, pd.Series)):
            X = by_training_names(row_input.without_removed_columns(self, X), self.colnamesX)
            if isinstance(X, pd.DataFrame):
                row_labels = X.index
            X = X.values
        elif hasattr(X, "values") and not callable(X.values):
            X = X.values
        else:
            if not isinstance(X, (np.ndarray, np.generic)):
                X = _as_array(X)
            X = row_input.without_removed_columns(self, X)
        if check_values:
            names = None if self.colnamesX is None else list(np.atleast_1d(np.asarray(self.colnamesX, dtype=object)))
            row_input.refuse_containers(X, names)
        X = _text_read_as_numbers(X, self.catvar)
        if check_values:
            row_input.refuse_infinite_cells(np.asarray(X), names, self.catvar, row_labels)
        return X

    def _one_dimensional(self, X):
        """A 1-D input as one row (p values), or on a one-feature model as a column of rows."""
        p = self._n_features()
        if p is None or X.shape[0] == p:
            return X
        if p == 1:
            return X.reshape(-1, 1)
        raise ValueError(f"X is one row of {X.shape[0]} values; the model expects {p}, one per training feature "
                         "in training order")

    def _n_features(self):
        if self.colnamesX is None:
            return None
        return 1 if isinstance(self.colnamesX, str) else len(self.colnamesX)

    def _check_width(self, X):
        # A matrix of the wrong width would otherwise come back as a column of NaN.
        expected = self._n_features()
        if expected is None:
            return
        if X.shape[1] != expected:
            raise ValueError(
                f"X has {X.shape[1]} columns; the model expects {expected}, one per training feature "
                "in training order")

    def _root_model_values(self, X, truncation):
        """The depth-0 linear model on a matrix (or one row), with the root and user bounds."""
        if X.ndim == 1:
            X = X.reshape(1, -1)
        nc = np.asarray(self.root_nc_ix)
        X_nc = (self.scaler_root.transform(X) if self.scaling != "none" else X)[:, nc]
        predictions = self.betas_LM[0] + X_nc @ np.asarray(self.betas_LM)[nc + 1]
        if truncation:
            predictions = np.clip(predictions, *root_model_bounds(self))
        return predictions

    def _global_clip(self, predictions, truncation):
        active, lo, hi = self._global_clip_bounds(truncation)
        return np.clip(predictions, lo, hi) if active else predictions

    def _global_clip_bounds(self, truncation):
        """(active, lower, upper) of the final clip: the training range meets the user's bounds."""
        if truncation and self.truncGlobal:
            return True, max(self.YLB_root0, self.y_LB), min(self.YUB_root0, self.y_UB)
        return False, 0.0, 0.0

    def _evaluate(self, rows, tree, truncation, rows_leaf=None, scalar=False, fill=True):
        """Core evaluation of float rows: (values, status, node, flat form)."""
        # The core reads any layout in place except reversed views, which it cannot stride through.
        if min(rows.strides) < 0:
            rows = np.ascontiguousarray(rows)
        if rows_leaf is None:
            rows_leaf = rows
        elif min(rows_leaf.strides) < 0:
            rows_leaf = np.ascontiguousarray(rows_leaf)
        flat, fill_args, bounds = self._core_inputs(tree, rows.shape[1], rows_leaf.shape[1], truncation, scalar, fill)
        values, status, node = _core.predict_tree(
            flat.arrays, rows, rows_leaf, *fill_args, bool(truncation), *bounds, scalar)
        return values, status, node, flat

    def _core_inputs(self, tree, p_route, p_leaf, truncation, scalar=False, fill=True):
        """(flat tree, leaf-fill arguments, user bounds) as the core's predictors take them."""
        flat = _flat.flatten(self, tree, p_route, p_leaf, truncation, scalar_routing=scalar)
        if fill:
            fill_args = _flat.leaf_fill(self, p_leaf)
        else:
            fill_args = False, np.zeros(p_leaf), np.zeros(p_leaf, np.int8), []
        y_lb = y_ub = 0.0
        if truncation:
            try:
                y_lb, y_ub = float(self.y_LB), float(self.y_UB)
            except Exception:  # noqa: BLE001 - flatten recorded it as every leaf's error
                pass
        return flat, fill_args, (y_lb, y_ub)

    def _predict2_permuted(self, X, Z, table_col, order, standardized, mu, sigma, corr, tau, propagate, baseline,
                           squared, sorted_order=None):
        """Row scores of ``_predict2`` of X once per column j of Z with that feature permuted in the core.

        Serves the permutation importance of the estimator's own batch
        predictor. ``order`` is None for the rank shift, else the row order of
        the roll. Returns (local, score_sum, signed_sum, n_zero) as the core
        defines them: the n x features local scores, and per feature the sums
        over the rows (as numpy sums a column) of the row scores and of
        sign(dx) * dy, and the count of rows where dx is 0 or undefined.
        ``sorted_order``: optionally, a known stable ascending row order of
        each column of Z (the core checks it before using it).
        """
        self._require_fitted()
        self._check_width(X)
        q = Z.shape[1]
        flat, fill_args, bounds = self._core_inputs(self.root, X.shape[1], X.shape[1], True)
        clip, lo, hi = self._global_clip_bounds(True)
        return _core.predict_permuted(
            flat.arrays, X, Z, list(table_col), order is None, [] if order is None else list(order),
            bool(standardized), np.zeros(q) if mu is None else mu, np.ones(q) if sigma is None else sigma,
            bool(propagate), np.zeros((q, q)) if corr is None else corr, float(tau),
            np.asarray(baseline, dtype=np.float64), bool(squared), clip, float(lo), float(hi), *fill_args, True,
            *bounds, sorted_order)

    def _predict_one(self, x, tree, truncation, note_ix, note):
        """One row (or a scalar standing for a row of one feature) through the core.

        Raises what the row's evaluation fails with; returns NaN only where
        routing gives up by rule.
        """
        if x.ndim == 0:
            v = float(x)
            rows = np.array([[v]])
            rows_leaf, fill = rows, True
            if np.isnan(v) and self.stat_vals is not None:
                # A missing scalar is replaced by the imputation values as a whole.
                rows_leaf = np.asarray(self.stat_vals, dtype=np.float64).reshape(1, -1)
                fill = False
            values, status, node, flat = self._evaluate(rows, tree, truncation, rows_leaf, scalar=True, fill=fill)
        else:
            rows_leaf = rows = np.asarray(x, dtype=np.float64).reshape(1, -1)
            values, status, node, flat = self._evaluate(rows, tree, truncation)
        if note:
            self._used_features_note(flat, int(node[0]), int(status[0]), rows_leaf.shape[1], note_ix)
        return self._row_outcome(flat, values[0], int(status[0]), int(node[0]))

    def _row_outcome(self, flat, value, status, node):
        if status == _flat.ROW_OK:
            return value
        if status == _flat.ROW_NAN:
            return np.nan
        if status == _flat.ROW_ERR_FILL:
            n_stat = len(np.ravel(self.stat_vals))
            raise IndexError(f"index {n_stat} is out of bounds for axis 0 with size {n_stat}")
        raise flat.errors.get(node, RuntimeError("row could not be routed through the tree"))

    def _used_features_note(self, flat, node, status, p, obs_ix):
        if status not in (_flat.ROW_OK, _flat.ROW_ERR_AFTER_MODEL) or node not in flat.nc_ix:
            return
        nc_ix = flat.nc_ix[node]
        if not 0 < len(nc_ix) < p:
            return
        names = str(np.atleast_1d(np.asarray(self.colnamesX))[nc_ix])
        if len(nc_ix) > 1:
            _say(f"\u2139\ufe0f Note: only features {names} for obs. {obs_ix} were non-constant (therefore used) "
                 "in training terminal node.\n")
        else:
            _say(f"\u2139\ufe0f Note: only feature {names} for obs. {obs_ix} was non-constant (therefore used) "
                 "in training terminal node.\n")

    def _predict_raw_matrix(self, X, OOD_info, verbose, truncation):
        n = X.shape[0]
        if OOD_info:
            has_na = np.asarray(pd.isna(X)).any(axis=1)
            if X.dtype.kind in "OUS":
                has_na |= _is_nan_text(X).any(axis=1)
            NA_ix = [int(i) for i in np.flatnonzero(has_na)]
            NA_counter = len(NA_ix)
            share = np.round(NA_counter / n * 100, 1) if n else 0.0
            _say(f"Number of instances with >= 1 missing value: {NA_counter} ({share}%)")
            if verbose:
                _say("Indices of such instances:" + str(NA_ix))
        self.OOD_prob_vector = []
        if self.catvar is not None:
            encode = self.fitted_encoder.transform
            rows, failed = _rows_as_float(X, encode, batch=encode)
        else:
            rows, failed = _rows_as_float(X, lambda r: r)
        predictions, status, node, flat = self._evaluate(rows, self.root, truncation)
        predictions[failed] = np.nan
        if OOD_info:
            quint = math.ceil(n / 5)
            p = rows.shape[1]
            for obs_ix in range(n):
                if obs_ix % quint == 0:
                    _say(f"{math.floor(obs_ix / n * 100)}% complete")
                if not failed[obs_ix]:
                    self._used_features_note(flat, int(node[obs_ix]), int(status[obs_ix]), p, obs_ix)
            if np.isnan(predictions).any():
                _say("\U0001f6a8 Predictions *not* successfully completed: nan value(s) returned.")
            else:
                _say("\u2705 Predictions successfully completed.")
        return predictions


def by_training_names(X, colnamesX):
    """X with its columns (a row: its entries) in training order when it carries exactly the training names."""
    if colnamesX is None or isinstance(colnamesX, str):
        return X
    names = pd.Index(colnamesX)
    labels = X.columns if isinstance(X, pd.DataFrame) else X.index
    if (len(labels) != len(names) or labels.equals(names) or not names.is_unique or not labels.is_unique
            or set(labels) != set(names)):
        return X
    return X.loc[:, names] if isinstance(X, pd.DataFrame) else X.loc[names]


def _text_read_as_numbers(X, catvar):
    """Object rows whose non-categorical entries include text or pandas' missing
    value: those columns become numbers the way training turned text columns
    into numbers (unreadable entries missing, pd.NA and None as NaN)."""
    if not isinstance(X, np.ndarray) or X.dtype != object or X.ndim > 2:
        return X
    if X.ndim == 0:
        return np.array(np.nan) if pd.isna(X.item()) else X
    cat = set() if catvar is None else set(catvar)
    rows = X.reshape(1, -1) if X.ndim == 1 else X
    out = None
    for j in range(rows.shape[1]):
        if j in cat:
            continue
        col = rows[:, j]
        if not any(isinstance(v, str) or v is pd.NA or v is None for v in col):
            continue
        if out is None:
            out = rows.copy()
        numbers = fit_input.text_as_numbers(pd.Series(col, dtype=object))
        out[:, j] = numbers.to_numpy(dtype=np.float64, na_value=np.nan)
    if out is None:
        return X
    return out.reshape(X.shape)


def _is_nan_text(X):
    """Where a text matrix holds the text "nan". pandas compares pd.NA as
    unequal, where numpy's == refuses it."""
    return pd.DataFrame(X).eq("nan").to_numpy()


def _as_array(X):
    """A list of rows (or one row, or a plain number) as the numpy array it
    would make; rows that mix text and numbers keep each entry as it is."""
    try:
        arr = np.asarray(X)
    except ValueError:
        raise ValueError("X must be a data frame, a numpy array or a list of rows of equal length") from None
    if arr.dtype.kind not in "biufc":
        # numpy would turn the numbers of a row holding text into text too.
        arr = np.array(X, dtype=object)
    return arr


def _rows_as_float(X, encode_row, batch=None):
    """(rows, failed): X as a float matrix, encoded in one batch when possible.

    When the batch fails, rows are taken one at a time and a row that cannot
    be encoded or read as numbers is marked failed (its prediction is NaN).
    """
    n, p = X.shape
    try:
        rows = np.asarray(batch(X) if batch is not None else X, dtype=np.float64)
        if rows.shape == (n, p):
            return rows, np.zeros(n, dtype=bool)
    except Exception:  # noqa: BLE001 - fall back to finding the failing rows
        pass
    rows = np.full((n, p), np.nan)
    failed = np.zeros(n, dtype=bool)
    for i in range(n):
        try:
            rows[i] = np.asarray(encode_row(X[i]), dtype=np.float64)
        except Exception:  # noqa: BLE001
            failed[i] = True
    return rows, failed
