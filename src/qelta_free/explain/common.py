"""Pieces shared by the single-prediction explanation and the profile comparison.

Row normalisation, missing-value filling from the training statistics, the
leaf model over all features, the coefficient-position filter, the value size
words and the Shapley explainer over the batch predictor.
"""
import numbers

import numpy as np
import pandas as pd

from qelta_free import _core
from qelta_free.model import lazy
from qelta_free.model.missing import stat_columns
from qelta_free.tree import flat as _flat
from qelta_free.tree import row_input
from qelta_free.tree.predict import by_training_names

empirical = lazy.module("statsmodels.distributions.empirical_distribution")


def target_name(est):
    """The target's name in sentences: an unnamed target reads "y", not "None"."""
    return "y" if est.nameY is None else str(est.nameY)


SHAP_SEED = 123
# The explainer's background: every training row up to this many, a fixed sample
# of this many beyond. Its mean prediction is the "average" the reports name (the
# Shapley base value), so on tables up to this size it is the mean training
# prediction itself and "higher/lower than average" agrees with it. Each explained
# row costs evaluations in proportion to it (bench/explain.py sets it beside 100).
SHAP_BACKGROUND = 1000


def within_shap_budget(p):
    return 2 * int(p) + 1 <= 500


# An effect this small next to the row's own scale is rounding, not an effect:
# the explainer's sums give features that no split and no leaf uses values
# near +-1e-15, which must not be ranked, named or shared out as drivers.
NOISE_SCALE = 1e-12


def without_noise(effects):
    """A float copy of one row of effects in which every value within
    NOISE_SCALE of the row's scale (the sum of its absolute values) is exactly 0."""
    out = np.array(effects, dtype=np.float64, copy=True)
    scale = float(np.nansum(np.abs(out)))
    if np.isfinite(scale) and scale > 0:
        out[np.abs(out) <= NOISE_SCALE * scale] = 0.0
    return out


# -- rows ------------------------------------------------------------------
def categorical_positions(est):
    """The column positions of the categorical features.

    Every part of the reports asks this, by position and never by label:
    `fit` accepts labels that are not text (a frame built from an array is
    labelled 0, 1, ..., possibly as numpy integers), and a label turned into
    its text no longer matches the label itself.
    """
    return frozenset() if est.catvar is None else frozenset(int(c) for c in est.catvar)


def is_categorical(est, j):
    return int(j) in categorical_positions(est)


def check_rnd(rnd):
    """`rnd` is a count of decimal places; anything else would fail only deep inside the
    number formatting, with half a report printed."""
    if isinstance(rnd, (bool, np.bool_)) or not isinstance(rnd, numbers.Integral) or rnd < 0:
        raise ValueError(f"rnd must be a whole number of decimal places, 0 or more; got {rnd!r}")


def check_finite(est, arr, which):
    """A numeric value of +-inf is refused: the reports would divide and rank by it."""
    categorical = categorical_positions(est)
    for j, v in enumerate(arr):
        if j not in categorical and np.isinf(v):
            raise ValueError(f"{which} holds an infinite value for feature '{est.colnamesX[j]}'; "
                             "numeric features take finite numbers, or NaN when missing")


def _is_missing(value):
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def normalise_row(est, x_original, name="x_original"):
    """One raw row of p values as a flat array.

    Accepts a list, a 1-D array, a Series or a one-row data frame. Numeric
    columns come back as floats (NaN for a missing value); categorical columns
    keep their labels. The array is float when the model has no categorical
    column and object otherwise.
    """
    p = int(est.p_root)
    row_input.refuse_sparse(x_original, name)
    if isinstance(x_original, (pd.DataFrame, pd.Series)):
        # Read by name as predict reads it, so the row explained is the row predicted.
        x_original = by_training_names(row_input.without_removed_columns(est, x_original), est.colnamesX)
    if isinstance(x_original, pd.DataFrame):
        if x_original.shape[0] != 1:
            raise ValueError(f"{name} must be one row of p_root = {p} values; the data frame has "
                             f"{x_original.shape[0]} rows")
        values = x_original.to_numpy(dtype=object)[0]
    elif isinstance(x_original, pd.Series):
        values = x_original.to_numpy(dtype=object)
    else:
        values = np.array(x_original, dtype=object)
        if values.ndim == 2 and values.shape[0] == 1:
            values = values[0]
        values = row_input.without_removed_columns(est, values)
    values = np.ravel(values)
    row_input.refuse_containers(values, None, name)
    if values.ndim != 1 or values.shape[0] != p:
        raise ValueError(f"{name} must hold p_root = {p} values, one per training feature in training "
                         f"order; it holds {values.size}")
    cat = categorical_positions(est)
    out = np.empty(p, dtype=object)
    for j, v in enumerate(values):
        if j in cat:
            out[j] = np.nan if _is_missing(v) else v
            continue
        if _is_missing(v):
            out[j] = np.nan
            continue
        # A boolean reads as 0 or 1, as predict reads it (training reads a boolean column so too).
        if not isinstance(v, (numbers.Number, np.bool_, str, bytes)):
            raise ValueError(f"{name}: feature {est.colnamesX[j]!r} is numeric; got {v!r}")
        try:
            out[j] = float(v)
        except (TypeError, ValueError):
            raise ValueError(f"{name}: feature {est.colnamesX[j]!r} is numeric; got the text {v!r}") from None
    if not cat:
        return out.astype(np.float64)
    return out


def as_float_row(x):
    """An encoded row (array, Series or one-row frame) as a flat float array."""
    if hasattr(x, "to_numpy"):
        x = x.to_numpy()
    return np.asarray(x, dtype=np.float64).ravel()


# -- missing values --------------------------------------------------------
def fill_values(est, X_encoded):
    """Per column, the value a missing entry takes: the training statistic the
    predictor fills with (`stat_vals`), or the same statistic of the encoded
    training features when training had no missing value. NaN for categorical
    columns, which the encoder never leaves missing."""
    X_encoded = np.asarray(X_encoded, dtype=np.float64)
    p = X_encoded.shape[1]
    cols = est.non_categ_cols if est.catvar is not None else stat_columns(None, p)
    cols = np.asarray(cols, dtype=np.int64)
    values = np.full(p, np.nan)
    if est.stat_vals is not None:
        stats = np.asarray(est.stat_vals, dtype=np.float64).ravel()
        k = min(len(stats), len(cols))
        values[cols[:k]] = stats[:k]
        return values
    stats = est._get_col_stat(X_encoded, stat=est.NA_method)
    values[cols[:len(stats)]] = stats
    return values


def fill_missing(X, values):
    """Copy of the encoded row or matrix X with missing entries set to `values`."""
    X = np.array(X, dtype=np.float64, copy=True)
    missing = np.isnan(X)
    if missing.any():
        X[missing] = np.broadcast_to(values, X.shape)[missing]
    return X


# -- leaf models -----------------------------------------------------------
def full_coefficients(est, node, scaled=False):
    """The node's linear model over all p features: intercept, then one
    coefficient per feature (0 where the node has none).

    `scaled` false gives data units (`betas_orig`, or `betas` when the model
    is not scaled). The stored vector is either full already (p + 1 entries)
    or compact over the node's `nc_ix`.
    """
    p = int(est.p_root)
    source = node.betas if (scaled or est.scaling == "none") else node.betas_orig
    full = np.zeros(p + 1)
    if source is None:
        return full
    source = np.asarray(source, dtype=np.float64).ravel()
    nc = np.asarray([] if node.nc_ix is None else node.nc_ix, dtype=np.int64).ravel()
    if source.shape[0] == p + 1:
        return source.copy()
    if source.shape[0] == nc.shape[0] + 1:
        if nc.shape[0] == 0:
            return full
        full[0] = source[0]
        full[nc + 1] = source[1:]
        return full
    raise ValueError(f"node {node.node_id}: {source.shape[0]} coefficients fit neither p_root + 1 = {p + 1} "
                     f"nor its {nc.shape[0]} non-constant columns + 1")


def compact_coefficients(est, node, scaled=False):
    """The node's model over its own non-constant columns (`nc_ix`): intercept first."""
    full = full_coefficients(est, node, scaled)
    nc = np.asarray([] if node.nc_ix is None else node.nc_ix, dtype=np.int64).ravel()
    return full[np.concatenate([[0], nc + 1])]


# -- coefficient positions and size words ----------------------------------
def filter_numeric(beta_ix_list, nonzero_full_indices, catvar_set):
    """(numeric positions, categorical positions) of `beta_ix_list`, each in the given order."""
    numeric_filtered, categoric_filtered = [], []
    for ix in beta_ix_list:
        full_ix = nonzero_full_indices[ix]
        if full_ix in catvar_set:
            categoric_filtered.append(ix)
        else:
            numeric_filtered.append(ix)
    return numeric_filtered, categoric_filtered


def make_filter_numeric(catvar_set, nonzero_full_indices):
    """`filter_numeric` closed over one leaf's column indices and the categorical set."""
    catvar_set = {int(c) for c in catvar_set}
    nonzero_full_indices = [int(i) for i in nonzero_full_indices]

    def filter_numeric_(beta_ix_list):
        return filter_numeric(beta_ix_list, nonzero_full_indices, catvar_set)

    return filter_numeric_


def midrank_percentile(values, v):
    """Share of `values` below v, counting values equal to v half (statsmodels' ECDF, both sides)."""
    return (empirical.ECDF(values, side="left")(v) + empirical.ECDF(values, side="right")(v)) / 2


def size_word(q):
    if q > 0.9:
        return "very large"
    if q > 0.6:
        return "large"
    if q > 0.4:
        return "intermediate"
    if q > 0.1:
        return "small"
    return "very small"


def size_reporter(est, pval, p, non_constant_ix, df_out, x_original, X_train_noNAs, feat_ix_in_path=None):
    """(sizes_to_report, ix_reported, catvars_reported, count_j, counter) for one profile."""
    sizes_to_report = ["No"] * p
    ix_reported, catvars_reported = [], []
    counter = count_j = 0
    path = () if feat_ix_in_path is None else {int(j) for j in np.ravel(feat_ix_in_path)}
    cat = categorical_positions(est)
    X_train_noNAs = np.asarray(X_train_noNAs)
    for j in non_constant_ix:
        j = int(j)
        count_j += 1
        on_path = est.tree_depth > 0 and j in path
        if not on_path and not df_out.iloc[count_j, 3] < pval:
            continue
        counter += 1
        ix_reported.append(j)
        value = x_original[j]
        if j in cat:
            sizes_to_report[j] = value
            if not _is_missing(value):
                catvars_reported.append(j)
        elif _is_missing(value):
            sizes_to_report[j] = value
        else:
            sizes_to_report[j] = size_word(midrank_percentile(X_train_noNAs[:, j], value))
    return sizes_to_report, ix_reported, catvars_reported, count_j, counter


# -- Shapley values --------------------------------------------------------
class BatchPredictor:
    """The estimator's batch prediction of encoded rows (`_predict2`) with the
    tree's flat form built once, so that the many small batches a Shapley
    explainer sends cost the core's evaluation and little else."""

    def __init__(self, est):
        self.est = est
        self.p = int(est.p_root)
        self._depth0 = est.max_depth == 0 or est.tree_depth == 0
        if not self._depth0:
            self._flat = _flat.flatten(est, est.root, self.p, self.p, True, scalar_routing=False)
            self._fill = _flat.leaf_fill(est, self.p)
            try:
                self._bounds = float(est.y_LB), float(est.y_UB)
            except (TypeError, ValueError):
                self._bounds = (0.0, 0.0)

    def __call__(self, X):
        if hasattr(X, "to_numpy"):
            X = X.to_numpy()
        rows = np.ascontiguousarray(X, dtype=np.float64)
        if rows.ndim != 2 or rows.shape[1] != self.p:
            raise ValueError(f"expected encoded rows of p_root = {self.p} columns; got shape {rows.shape}")
        if self._depth0:
            return np.asarray(self.est._predict2(rows), dtype=np.float64)
        active, value, fillable, unfillable = self._fill
        values, _, _ = _core.predict_tree(self._flat.arrays, rows, rows, active, value, fillable, unfillable,
                                          True, self._bounds[0], self._bounds[1], False)
        return self.est._global_clip(values, True)


def shap_background(X_background, colnames):
    """The explainer's background rows: all of them up to SHAP_BACKGROUND, a fixed-seed sample beyond."""
    import shap

    background = pd.DataFrame(np.asarray(X_background, dtype=np.float64), columns=list(colnames))
    if background.shape[0] > SHAP_BACKGROUND:
        background = shap.utils.sample(background, SHAP_BACKGROUND, random_state=0)
    return background


def make_explainer(est, X_background, colnames):
    """`shap.Explainer` over the batch predictor with the training rows as background.

    The masker is given its whole background: left to itself it would keep a
    sample of 100 rows, whose mean prediction can sit on the other side of a
    row's prediction than the mean training prediction does."""
    import shap

    background = shap_background(X_background, colnames)
    masker = shap.maskers.Independent(background, max_samples=background.shape[0])
    return shap.Explainer(BatchPredictor(est), masker, seed=SHAP_SEED)


def shap_row(explainer, x_encoded, colnames):
    """The explanation of one encoded row (missing values kept as NaN)."""
    row = pd.DataFrame(as_float_row(x_encoded).reshape(1, -1), columns=list(colnames))
    explanation = explainer(row)
    # Cleaned in place so the tables, sentences, pies and waterfalls all read the same values.
    explanation.values[0] = without_noise(explanation.values[0])
    return explanation
