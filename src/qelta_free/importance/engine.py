"""FeatureImportance: model-agnostic permutation importance."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

from qelta_free import _core
from qelta_free.importance import perturb
from qelta_free.model.arrays import without_huge_page_advice

_METRICS = ("mae", "mse", "rmse")
_METRIC_MESSAGE = "metric must be one of {mae, mse, rmse}"
_NON_NUMERIC_MESSAGE = (
    "Because SVI relies on correlations, all features must be numeric or have a numeric encoding Consider "
    "ordinal encoding (if there is a meaningful order), one-hot encoding or target-encoding.")
_NO_THRESHOLD_NOTE = (
    "\u26a0\ufe0f Note: the propagation threshold cannot be derived (no defined correlation between the "
    "permuted features), so nothing is propagated and these scores equal the direct ones.")


def _numeric_table(X_full, names):
    """(table, name of its first column that is not numeric, or None).

    Numbers stored as objects (a frame of mixed or nullable columns) come back
    as floats, a missing entry as NaN; a table with a column that is not
    numeric is kept as it is, for a prediction function that reads it, and
    only the scores refuse it. An infinite value is refused by its column."""
    if X_full.dtype == object:
        out = np.empty(X_full.shape, dtype=np.float64)
        for j, name in enumerate(names):
            try:
                col = pd.to_numeric(pd.Series(X_full[:, j], dtype=object), errors="raise")
                out[:, j] = pd.Series(col).astype("Float64").to_numpy(dtype=np.float64, na_value=np.nan)
            except (TypeError, ValueError):
                return X_full, name
        X_full = out
    elif X_full.dtype.kind in "biu":
        # Read as floats: a perturbed cell is a float (a moved value, a value
        # dragged by a correlation), which an integer table would truncate or,
        # unsigned, wrap around; booleans have no subtraction at all.
        X_full = X_full.astype(np.float64)
    if X_full.dtype.kind == "f":
        refuse_infinite(X_full, names)
    return X_full, None


def refuse_infinite(X, names):
    """A one-line error naming the first column of the float matrix X that holds an infinite value."""
    # An infinite value makes the column's mean infinite and its correlations
    # undefined: every share would shift without a word. NaN stays a gap.
    bad = np.flatnonzero(np.isinf(X).any(axis=0))
    if bad.size:
        raise ValueError(f"X: column {list(names)[bad[0]]!r} holds an infinite value; give finite numbers "
                         "(NaN marks a missing value)")


def _describe(out):
    if out.ndim == 0:
        return "a single value"
    if out.ndim == 1:
        return f"{out.shape[0]} values"
    return f"an array of shape {out.shape}"


def _prediction_array(out, n_rows):
    """The output of a prediction function as a float array of n_rows rows: one value per row, or a
    column per class. A list, tuple, series, frame or booleans are read as numbers; other shapes are
    refused in one line."""
    if isinstance(out, (pd.Series, pd.DataFrame)):
        out = out.to_numpy()
    try:
        out = np.asarray(out)
    except ValueError:
        raise ValueError(f"predict_fn returned rows of unequal length for {n_rows} rows; it must return one "
                         "prediction per row") from None
    kind = out.dtype.kind
    if kind in "biu":
        out = out.astype(np.float64)
    elif kind == "O":
        try:
            out = np.where(pd.isna(out), np.nan, out).astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError("predict_fn returned values that are not numbers; it must return one number per "
                             "row") from None
    elif kind != "f":
        what = "text" if kind in "US" else f"{out.dtype} values"
        raise ValueError(f"predict_fn returned {what}; it must return one real number per row")
    if out.ndim not in (1, 2) or out.shape[0] != n_rows or out.ndim == 2 and out.shape[1] == 0:
        raise ValueError(f"predict_fn returned {_describe(out)} for {n_rows} rows; it must return one prediction "
                         "per row (n values, or an n x k array of class scores)")
    return out


def _prediction_vector(out, n_rows, target_class_index):
    """One prediction per row: a single column read as the vector, else the column target_class_index."""
    out = _prediction_array(out, n_rows)
    if out.ndim == 2:
        k = out.shape[1]
        if k == 1:
            return out[:, 0]
        if not (isinstance(target_class_index, (int, np.integer)) and -k <= target_class_index < k):
            raise ValueError(f"predict_fn returned {k} columns per row; target_class_index "
                             f"{target_class_index!r} names none of them: give an index from 0 to {k - 1}")
        return out[:, target_class_index]
    return out


def _check_metric(metric):
    metric = metric.lower()
    if metric not in _METRICS:
        raise ValueError(_METRIC_MESSAGE)
    return metric


class FeatureImportance:
    """Model-agnostic direct and systemic permutation importance."""

    def __init__(self, corr_method="spearman", target_class_index=1, verbose=False):
        self.corr_method = corr_method
        self.target_class_index = target_class_index
        self.verbose = verbose
        self.seed = 123
        self.corr_tol_ = 0.0

    # -- fit -------------------------------------------------------------
    def fit(self, predict_fn, X, y, perm_optimal=True, prescreen=False):
        if isinstance(X, pd.DataFrame):
            names, X_full = list(X.columns), X.values
        else:
            X_full = np.asarray(X)
            names = [f"x{i}" for i in range(X_full.shape[1])]
        text_column = None
        if X_full.ndim == 2:
            X_full, text_column = _numeric_table(X_full, names)
        # The table's own layout is kept: a data frame's values are column-major,
        # and every later pass works column by column.
        self._fit_table(predict_fn, X_full.copy(order="K"), names, perm_optimal, prescreen)
        self._text_column = text_column
        return self

    def _fit_table(self, predict_fn, X_full, names, perm_optimal=True, prescreen=False):
        """fit on a matrix that the engine may keep as it is: one that nobody
        changes while the engine reads it (its own copy, or a read-only view).
        Every pass only reads it; the perturbed tables are copies."""
        if X_full.shape[0] == 0:
            raise ValueError("X has no rows: importance is measured on at least one row")
        if not callable(predict_fn):
            raise ValueError(f"predict_fn must be a function of a feature matrix; got {type(predict_fn).__name__}")
        # Everything that can fail runs before the first attribute is written:
        # a refused fit leaves the object as it was (unfitted, or fitted on
        # its earlier table).
        p_orig = X_full.shape[1]
        mask_used = self._detect_used_features(predict_fn, X_full) if prescreen else np.full(p_orig, True)
        y_pred_orig = _prediction_vector(predict_fn(X_full), X_full.shape[0], self.target_class_index)
        self.p_orig = p_orig
        self._text_column = None
        self.feature_names_ = names
        self.X_full_ = X_full
        self._predict_fn_raw = predict_fn
        # A method, not a closure: a fitted object pickles whenever its
        # prediction function does.
        self.predict_fn_ = self._wrapped_predict
        self.mask_used_ = mask_used
        X_used = self._used_columns()
        self.feature_names_used_ = [nm for nm, m in zip(self.feature_names_, self.mask_used_) if m]
        n, p = X_used.shape
        self.mu_ = self.sigma_ = self.corr_ = None
        self._standardized = False
        self.Z_ = X_used
        self._z_sort = (None, None)
        self.y_pred_orig_ = y_pred_orig
        self.perm_optimal_ = True if perm_optimal else perturb.roll_order(n)
        self.scores_direct_ = np.zeros(p)
        self.scores_systemic_ = np.zeros(p)
        self.local_importance_matrix = None
        return self

    def _wrapped_predict(self, X_in):
        """The prediction function's output on X_in as one value per row (the
        column target_class_index, read at call time, of a 2-D output)."""
        return _prediction_vector(self._predict_fn_raw(X_in), X_in.shape[0], self.target_class_index)

    def _used_columns(self):
        """The used columns of the table, column-major; the table itself when all are used
        (the working matrix is replaced, never written into)."""
        if self.mask_used_.all():
            return self.X_full_
        return np.asfortranarray(self.X_full_[:, self.mask_used_])

    def _detect_used_features(self, predict_fn, X, tol=1e-16):
        X = np.asarray(X)
        n, p = X.shape
        # Every column of a 2-D prediction counts.
        baseline = _prediction_array(predict_fn(X), n)
        mask_used = np.full(p, False)
        X_repl = X.copy()
        repl_values = X[0]
        for j in range(p):
            X_repl[:, j] = repl_values[j]
            pred = _prediction_array(predict_fn(X_repl), n)
            if pred.shape != baseline.shape:
                raise ValueError(f"predict_fn returned {_describe(pred)} after {_describe(baseline)} for the same "
                                 f"{n} rows; it must return the same shape for every table")
            mask_used[j] = bool(np.any(np.abs(pred - baseline) > tol))
            X_repl[:, j] = X[:, j]
        return mask_used

    def _cyclic_permutation_column(self, col):
        return perturb.rank_shift(col)

    # -- standardisation, correlations, threshold ------------------------
    def _compute_correlations(self, Z_df):
        if self.corr_method is None:
            return None
        return self._correlations_of(Z_df.to_numpy(), Z_df.columns)

    def _correlations_of(self, Z, names=None):
        """Correlation matrix of the columns of Z, diagonal 0; None without a method."""
        return self._correlations_with_null(Z, None, names)[0]

    def _correlations_with_null(self, Z, null_perm, names=None):
        """(correlations of Z, those of the null table or None), diagonals 0.

        Column j of the null table is Z[null_perm[:, j], j]; null_perm may
        be a callable returning those row orders, asked once Z is ranked. The
        rank correlation sorts each column once for both tables and keeps the
        order for the rank shift of the same columns.
        """
        if self.corr_method is None:
            return None, None
        if isinstance(self.corr_method, str) and self.corr_method == "spearman":
            # The core computes pandas' pairwise Spearman correlation with the same
            # sums, without re-ranking each pair in Python.
            Z = np.asarray(Z, dtype=np.float64)
            C, C_null, order = _core.spearman_with_null(Z, null_perm)
            self._z_sort = (Z, order)
        else:
            names = self.feature_names_used_ if names is None else names

            def corr(M):
                return pd.DataFrame(M, columns=names).corr(method=self.corr_method).to_numpy(copy=True)

            C = corr(Z)
            if callable(null_perm):
                null_perm = null_perm()
            C_null = None if null_perm is None else corr(np.take_along_axis(Z, null_perm, axis=0))
        for M in (C, C_null):
            if M is not None:
                np.fill_diagonal(M, 0.0)
        return C, C_null

    def _null_orders(self, n, p):
        """Row orders of the independently shuffled columns: column j of the null
        sample is column j of Z in the order of column j here (the seeded
        generator draws the same shuffles as permuting the columns themselves)."""
        # The core draws numpy's own stream from the generator's state.
        return _core.generator_permutations(n, p, np.random.default_rng(self.seed).bit_generator.state)

    def _prepare_standardization_and_correlations(self):
        X_used = self._used_columns()
        try:
            X_used = np.asarray(X_used, dtype=np.float64)
        except Exception as e:  # noqa: BLE001 - any failure means a non-numeric column
            raise ValueError(_NON_NUMERIC_MESSAGE) from e
        derive = self.corr_tol_ is None and self.corr_method is not None
        with ThreadPoolExecutor(max_workers=1) as pool:
            # The shuffles are drawn on a thread while the core standardises and
            # ranks the columns (the core runs without the interpreter lock).
            null_perm = pool.submit(self._null_orders, *X_used.shape).result if derive else None
            # Missing cells are left out of the mean and spread, so one gap does
            # not blank the whole column; a column without any value keeps mean 0
            # and spread 1, as does a constant one.
            mu, sigma, Z = _core.standardize_columns(X_used)
            self.mu_, self.sigma_ = mu, sigma
            self.corr_, R_null = self._correlations_with_null(Z, null_perm)
        if self.corr_tol_ is not None:
            if self.verbose:
                print(f"User-defined correlation tolerance \u03c4 = {self.corr_tol_:.4f}")
        else:
            self.corr_tol_ = self._null_threshold(R_null)
        self.Z_ = Z
        self._standardized = True
        if self.corr_ is None:
            self.corr_masked_ = None
            return
        C = np.abs(self.corr_)
        self.corr_masked_ = np.where(C >= self.corr_tol_, C, 0.0)

    def _null_threshold(self, Rnull):
        """The quantile of the correlations that the columns show once shuffled independently."""
        if Rnull is None:
            return np.nan
        null_vals = np.abs(Rnull[np.triu_indices(Rnull.shape[0], k=1)])
        # An undefined correlation (a constant column) says nothing about chance correlation.
        null_vals = null_vals[~np.isnan(null_vals)]
        if null_vals.size == 0:
            print(_NO_THRESHOLD_NOTE)
            return np.nan
        tau = float(np.quantile(null_vals, self.corr_quantile, method="inverted_cdf"))
        if self.verbose:
            print(f"Correlation tolerance \u03c4 = {tau:.4f} (quantile={self.corr_quantile})")
        return tau

    # -- scores ----------------------------------------------------------
    def _compute_importances(self, propagate, metric="mae", return_local=True):
        if metric not in _METRICS:
            raise ValueError(_METRIC_MESSAGE)
        n, p = self.Z_.shape
        raw_scores = np.zeros(p)
        self.colors_toPlot = np.zeros(p)
        squared = metric != "mae"
        core = perturb.core_scores(self, propagate, squared)
        if core is not None:
            # All features at once: the core's local matrix is the result itself,
            # and its sums are numpy's.
            local_m, score_sums, signed_sums, zeros_m = core
            if return_local:
                self.local_importance_matrix = local_m
            rows = ((j, None, score_sums[j] / n, signed_sums[j], int(zeros_m[j])) for j in range(p))
        else:
            if return_local:
                # Column-major: it is filled feature by feature.
                self.local_importance_matrix = np.zeros((n, p), order="F")
            rows = perturb.feature_scores(self, propagate, squared)
        for j, local, score, signed_sum, n_zero in rows:
            prop_zeros = n_zero / n
            prop_nonzeros = 1 - prop_zeros
            n_active = int(np.ceil(n * prop_nonzeros))
            if prop_zeros < 1:
                self.colors_toPlot[j] = signed_sum / prop_nonzeros / n_active
            else:
                self.colors_toPlot[j] = 0
            self.directions = np.sign(self.colors_toPlot)
            if return_local and local is not None:
                self.local_importance_matrix[:, j] = local
            raw_scores[j] = np.sqrt(score) if metric == "rmse" else score
        return raw_scores

    def _normalized(self, raw, normalize, tol):
        raw_all = np.zeros(self.p_orig)
        raw_all[self.mask_used_] = raw
        if not normalize:
            return raw_all
        total = np.sum(raw_all)
        if not total > 0:
            return raw_all
        final_scores = raw_all / total
        machine_noise_mask = final_scores < tol
        if np.any(machine_noise_mask):
            cut = np.where(machine_noise_mask, 0.0, final_scores)
            # When every share falls below tol the cut would leave nothing to divide by.
            if np.sum(cut) > 0:
                final_scores = cut / np.sum(cut)
        return final_scores

    def _require_fitted(self, method):
        # The scores need the table and baseline of fit; say so instead of naming an attribute.
        if not hasattr(self, "X_full_"):
            raise AttributeError(f"This {type(self).__name__} instance is not fitted yet: call fit before {method}.")

    def direct_importance(self, metric="mae", normalize=True, return_local=True, tol=1e-16):
        self._require_fitted("direct_importance")
        metric = _check_metric(metric)
        if self._text_column is not None:
            # A permuted text column has no numeric change to measure.
            raise ValueError(f"X: column {self._text_column!r} is not numeric; direct importance needs numbers "
                             "in every column (encode text or categories first)")
        with without_huge_page_advice():
            self.scores_direct_ = self._compute_importances(False, metric, return_local)
        return self._normalized(self.scores_direct_, normalize, tol)

    def systemic_importance(self, metric="mae", corr_quantile=0.95, tau=None, normalize=True, plot_heatmap=False,
                            filename=None, return_local=True, tol=1e-16):
        """Systemic importance: each permuted feature drags its correlated features along.

        corr_quantile: quantile of the null correlations (the columns shuffled
        independently) used as tolerance threshold when tau is None.
        """
        self._require_fitted("systemic_importance")
        metric = _check_metric(metric)
        if corr_quantile > 1 or corr_quantile < 0:
            raise ValueError("corr_quantile must be in [0,1]")
        self._tau_user_defined = tau is not None
        if not _same(tau, self.corr_tol_) or not _same(corr_quantile, getattr(self, "corr_quantile", None)):
            self._standardized = False
        with without_huge_page_advice():
            if not self._standardized:
                self.corr_tol_ = tau
                self.corr_quantile = float(corr_quantile)
                self._prepare_standardization_and_correlations()
            masked = getattr(self, "corr_masked_", None)
            self._has_active_propagation = masked is not None and bool(np.any(masked != 0))
            if not self._has_active_propagation:
                self.Z_ = self._used_columns()
                self._standardized = False
            self.scores_systemic_ = self._compute_importances(self._has_active_propagation, metric, return_local)
        result = self._normalized(self.scores_systemic_, normalize, tol)
        if plot_heatmap and masked is not None:
            from qelta_free.importance.heatmap import propagation_heatmap

            propagation_heatmap(self, filename)
        return result

    def get_importance_dict(self, metric="mae", normalize=True, systemic=False, **kwargs):
        """Convenience wrapper to return importance as a dictionary.
        Passes through extra arguments (e.g., tau, corr_quantile) to the impact methods."""
        self._require_fitted("get_importance_dict")
        metric = _check_metric(metric)
        if systemic:
            scores = self.systemic_importance(metric=metric, normalize=normalize, **kwargs)
        else:
            scores = self.direct_importance(metric=metric, normalize=normalize, **kwargs)
        return dict(zip(self.feature_names_, scores))


def _same(a, b):
    """Equality of two threshold settings, where None and NaN each equal only themselves."""
    if a is None or b is None:
        return a is b
    return bool(a == b)
