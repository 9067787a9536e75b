"""Training data: root target statistics, the categorical and missing-value
report, target encoding, the Dataset matrix and the root scaling."""
import warnings

import numpy as np
import pandas as pd
from sklearn.exceptions import ConvergenceWarning

from qelta_free.model import missing
from qelta_free.model.encoder import TargetEncoderWrapper
from qelta_free.model.node import Deferred
from qelta_free.tree import fit_input


def root_statistics_and_report(est, w, out=print):
    """Root target statistics, fold count, feature names, split floor and the data report.

    Reads and updates the working values `w` (`Y`, `X`, `X_copy`, `n`, `p`,
    `NAs`, `NAs_by_feat`, `n_folds`, `catvar`); sets `w.cat_cols` when
    categorical columns exist.
    """
    n, p = w.n, w.p
    (est.sigma_YL_root, est.sigma_YH_root, est.Ymin_root, est.Ymax_root) = est._get_leaf_sigmas(w.Y)
    est.YLB_root0 = est.Ymin_root
    est.YUB_root0 = est.Ymax_root

    if est.CV == "standard":
        est.n_folds = w.n_folds
    elif est.CV == "pro":
        est.n_folds = len(est.depth_list)

    est.YLB_root = est.Ymin_root
    est.YUB_root = est.Ymax_root
    est.colnamesX = w.X.columns
    if est.min_samples_split < 2 * p + 3:
        est.min_samples_split = 2 * p + 3

    w.cat_cols = None
    if est.catvar is not None:
        w.cat_cols = np.array(est.colnamesX[est.catvar])
        num_categ = len(w.cat_cols)
        if num_categ < 6:
            out("  - Categorical features:")
            for name in w.cat_cols:
                out("    - " + str(name))
        elif num_categ <= 10:
            out("  - Categorical features at indices: " + str(est.catvar))
        else:
            out("  - Number of categorical features: " + str(num_categ))

    if not w.NAs > 0:
        out("  - Number of missing values: 0")
        return

    positive_indices = np.flatnonzero(w.NAs_by_feat > 0)
    all_features = set(range(p))
    if w.catvar is None:
        missing_cat_indices = set()
        numeric_indices = all_features
    else:
        missing_cat_indices = set(positive_indices.tolist()) & set(w.catvar)
        numeric_indices = all_features - set(w.catvar)
    missing_num_indices = set(positive_indices.tolist()) & numeric_indices

    pct = float(np.round(w.NAs / (n * p) * 100, 1))
    out("  Caution: " + str(int(w.NAs)) + " missing values (" + str(pct)
        + "%) found. Missing values by feature:")
    df_NAs = pd.DataFrame(
        {"# missing": w.NAs_by_feat.astype(np.int64), "% missing": np.round(w.NAs_by_feat / n * 100, 2)}
    )
    df_NAs.index = est.colnamesX
    df_string = df_NAs.to_string()
    out("  " + df_string.replace("\n", "\n  "))
    out("\n  Note: missing values are preserved during split search to learn from missingness itself.")
    if missing_cat_indices:
        out("  - If categorical, they are treated as a separate category.")
    if missing_num_indices:
        out("  - If numeric, they are " + str(est.NA_method) + "-imputed in the leaves.")

    if w.catvar is not None:
        for c in w.catvar:
            if w.NAs_by_feat[c] > 0:
                col = w.X_copy.iloc[:, c].astype(object)
                # A missing category is a category of its own for the encoder.
                col[pd.isna(col)] = "NaN"
                w.X_copy.isetitem(c, col)
    est.df_NAs = df_NAs


def encode_and_scale(est, w, out=print):
    """Target encoding, the Dataset matrix, imputation values, the root scaler.

    Sets `w.dataset` and `w.scaler` and turns `w.Y_copy` into a one-column
    table; the filled and scaled features are `est.X_root_scaled`.
    """
    n, p = w.n, w.p
    Y_copy = w.Y_copy
    if est.catvar is not None:
        est.fitted_encoder = TargetEncoderWrapper(list(w.cat_cols)).fit(w.X_copy, Y_copy)
        X_train_encoded = est.fitted_encoder.transform(w.X_copy)
        # Joined by position: rows and targets already share their order.
        dataset = np.column_stack([X_train_encoded.to_numpy(dtype=np.float64),
                                   Y_copy.to_numpy(dtype=np.float64)])
        del X_train_encoded
        if Y_copy.ndim == 1:
            Y_copy = Y_copy.to_frame(name=Y_copy.name)
    else:
        if Y_copy.ndim == 1:
            Y_copy = Y_copy.to_frame(name=Y_copy.name)
        try:
            features = w.X_copy.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            raise ValueError(
                "X holds text columns; list them in catvar, or fit with check_data=True "
                "to turn them into numbers."
            ) from None
        target = Y_copy.to_numpy(dtype=np.float64)
        # A table read from an array already holds features and target side by
        # side in the Dataset matrix's layout: that array becomes the matrix.
        dataset = fit_input.joined_dataset(features, target)
        if dataset is None:
            dataset = np.concatenate([features, target], axis=1)
        del features, target
        share_table_with_dataset(w, dataset)
    w.Y_copy = Y_copy

    # Every numeric feature gets its fill value, also those without a gap in
    # training: a row may still miss one at prediction.
    est.stat_vals = est._get_col_stat(dataset[:, :-1], stat=est.NA_method)

    X_noNAs_LM = np.asarray(est._fill_NAs(dataset[:, :-1]), dtype=np.float64)
    est.root_nc_ix = est._non_constant_cols(X_noNAs_LM)

    warnings.simplefilter("ignore", category=ConvergenceWarning)

    if n <= p + 1:
        est.scaling = "stds"
    if est.catvar is not None:
        cat_imbalanced = []
        for idx in est.catvar:
            q1, q3 = np.percentile(X_noNAs_LM[:, idx], [25, 75])
            if q3 - q1 == 0:
                out("  \u2139\ufe0f High imbalance: over 75% of values in categorical variable '"
                    + str(est.colnamesX[idx]) + "' (index " + str(idx) + ") belong to a single category.")
                cat_imbalanced.append(idx)
        if cat_imbalanced and est.scaling == "robs":
            out("  \u2139\ufe0f Switching to standard scaling to avoid incorrect scaling caused by "
                "zero IQR fallback in robust scaler.")
            est.scaling = "stds"

    scaler = est._scale_X(X_noNAs_LM)
    est.scaler_root = scaler
    if _fills_as_the_library(est):
        # Only the single-model fits read the scaled features: they are
        # recomputed, identically, from the Dataset matrix when read.
        del X_noNAs_LM
        est.X_root_scaled = RootScaled(dataset, FillState(est), scaler)
    else:
        est.X_root_scaled = X_noNAs_LM if scaler is None else scaler.transform(X_noNAs_LM)

    w.dataset = dataset
    w.scaler = scaler


def share_table_with_dataset(w, dataset):
    """Where the Dataset matrix's features are the training table's values
    themselves (every column float64), the table becomes a view of them, so
    the fit holds those numbers once rather than twice from here on. The
    target array is copied out of the old table, whose block it would keep.
    The fitted record of the table takes a copy of its own at the end (see
    ``table_views_dataset``): writing into it must not reach the model."""
    X = w.X
    if w.X_copy is not X or X.shape != (dataset.shape[0], dataset.shape[1] - 1):
        return
    if not all(dtype == np.float64 for dtype in X.dtypes):
        return
    w.X = w.X_copy = table_view(X, dataset)
    w.Y = np.array(w.Y, dtype=np.float64)
    w.table_views_dataset = True


def table_view(table, dataset):
    """The training table with its values read from the features of `dataset`."""
    return pd.DataFrame(dataset[:, :-1], index=table.index, columns=table.columns, copy=False)


class FillState:
    """What the imputation of missing values reads from the estimator, as
    the fit left it."""

    def __init__(self, est):
        self.df_NAs = None if est.df_NAs is None else True
        self.catvar = None if est.catvar is None else list(est.catvar)
        self.non_categ_cols = list(est.non_categ_cols)
        self.stat_vals = None if est.stat_vals is None else np.array(est.stat_vals, copy=True)


class RootScaled(Deferred):
    """The training features with missing values filled, scaled by the root
    scaler (``X_root_scaled``)."""

    __slots__ = ("matrix", "fill", "scaler")

    def __init__(self, matrix, fill, scaler):
        self.matrix = matrix
        self.fill = fill
        self.scaler = scaler

    def value(self):
        X = np.asarray(missing.fill_NAs(self.fill, self.matrix[:, :-1]), dtype=np.float64)
        return X if self.scaler is None else self.scaler.transform(X)


def _fills_as_the_library(est):
    return getattr(type(est), "_fill_NAs", None) is missing.MissingValuesMixin._fill_NAs


def root_scaled_stored(est):
    """``X_root_scaled`` as stored: a node that takes it over keeps it deferred."""
    return est.__dict__.get("X_root_scaled")


def dataset_without_missing(est, dataset):
    """The Dataset matrix with its features filled (the single-model fits' correlations)."""
    X_noNAs_LM = np.asarray(est._fill_NAs(dataset[:, :-1]), dtype=np.float64)
    return np.concatenate([X_noNAs_LM, dataset[:, -1:]], axis=1)
