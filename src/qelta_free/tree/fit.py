"""Training driver: `QELTARegressor.fit`.

`fit` is orchestration and printing; each phase lives in its own module
(input, plan, data, single model, final growth) and the numeric work in the
leaf models, the tree growth and the compiled core.
"""
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd

from qelta_free.model.arrays import without_huge_page_advice
from qelta_free.model.node import Deferred, deferred_field
from qelta_free.model.settings import check_settings
from qelta_free.tree import fit_data, fit_final, fit_input, fit_plan, fit_single


class TrainingMixin:
    """`fit` and its summary helpers for `QELTARegressor`."""

    # The filled and scaled training features: computed from the Dataset
    # matrix the fitted tree keeps when read, not held as a copy of their own.
    X_root_scaled = deferred_field("X_root_scaled")
    # Likewise the per-feature row orders of the final tree's Dataset matrix,
    # and the list of training row positions (one Python integer per row).
    sorted_ix_dict = deferred_field("sorted_ix_dict")
    row_indices = deferred_field("row_indices")

    def fit(self, X, Y, catvar=None, y_LB=-np.inf, y_UB=np.inf, check_data=True):
        """Fit the model tree on the feature table `X` and the target `Y`.

        `X`: a pandas DataFrame or a two-dimensional numpy array; `Y`: one
        target value per row (Series, array or list), paired with the rows of
        `X` by position. `catvar`: positions of categorical columns. `y_LB`,
        `y_UB`: bounds for every prediction. `check_data`: drop repeated
        columns, turn text columns into numbers and reject constant columns.
        Rows whose target is missing are always dropped. Returns the estimator.
        """
        out = print
        # Bad settings or input must not leave a half-updated estimator behind.
        before = dict(self.__dict__)
        # Each fit starts from the user's settings, not from what the last fit resolved.
        user_settings = self._restore_user_settings()
        try:
            # Settings are refused before anything is printed.
            check_settings(self)
        except (ValueError, TypeError):
            self._put_back(before)
            raise
        for line in fit_input.banner_lines(self.__version__):
            out(line)

        # The fit copies the table and the data a few times; numpy's huge-page
        # request on each fresh copy can stall it while the kernel compacts memory.
        with without_huge_page_advice():
            try:
                try:
                    # Nothing of an earlier fit may reach this one (fill values, encoder, results).
                    self._forget_fitted_state()
                    w = self._fit_prepare(X, Y, catvar, y_LB, y_UB, check_data, out)
                except (ValueError, TypeError):
                    self._put_back(before)
                    raise
                w.trunc_list, w.T, w.SSE_vec = fit_plan.time_series_and_truncation(self, w.Y, out)
                fit_data.root_statistics_and_report(self, w, out)
                fit_data.encode_and_scale(self, w, out)

                road = fit_single.choose_road(w.n, w.p, self.max_depth, self.min_samples_split, w.n_folds)
                if road == fit_single.DIRECT:
                    fit_single.direct_fit(self, w, out)
                elif road in (fit_single.REQUESTED_DEPTH0, fit_single.TOO_FEW_ROWS, fit_single.ONE_FOLD):
                    fit_single.delegated_fit(self, w, road, out)
                elif road == fit_single.DEPTH_SELECTION:
                    # Column-major already, as the growth reads it: the fold trees
                    # grow on the matrix's rows in place (see fold_work.Fold).
                    fit_final.dataset_layout(self, w, "F")
                    self._select_depth_road(w.dataset, w.trunc_list)
                    if self.max_depth == 0:
                        # The single model reads the matrix in the order a requested depth 0 reads it.
                        fit_final.dataset_layout(self, w, "C")
                        fit_single.delegated_fit(self, w, fit_single.REQUESTED_DEPTH0, out)
                        # No tree takes the folds' orders over: they stay as a plain dict.
                        if isinstance(self.__dict__.get("sorted_ix_dict"), dict):
                            self.sorted_ix_dict = dict(self.sorted_ix_dict)
                    else:
                        fit_final.grow_final_tree(self, w)
                else:
                    fit_final.announce_fixed_depth(self, out)
                    fit_final.grow_final_tree(self, w)

                auto_time = fit_final.fitted_state(self, w)
                fit_final.training_summary(self, auto_time, out)
            finally:
                self._keep_user_settings(user_settings)
        return self

    def _put_back(self, state):
        self.__dict__.clear()
        self.__dict__.update(state)

    def _forget_fitted_state(self):
        """The state a new estimator starts from, the hyper-parameters excepted."""
        for name in FITTED_STATE:
            self.__dict__.pop(name, None)
        self.root = None
        self.YLB_root = None
        self.YUB_root = None
        self.colnamesX = None
        self.nameY = None
        self.stat_vals = None
        self.catvar = None
        self.summary = {}
        self.trunc = 3
        self.R2_CV_Avg = None

    def _fit_prepare(self, X, Y, catvar, y_LB, y_UB, check_data, out):
        """Input forms, cleaning, checks and the fold plan; every input error is raised here."""
        X, Y, nameY, y_labels = fit_input.normalise_input(X, Y)
        self.R2_CV_Avg = None
        self.nameY = nameY
        n, p = X.shape
        if p == 0:
            raise ValueError("X has no feature columns.")

        catvar = fit_input.normalise_catvar(catvar, p)
        fit_input.refuse_container_cells(X)
        fit_input.refuse_unusable_columns(X, catvar, check_data)
        given_columns = X.columns
        if check_data:
            X, removed_col_names, kept_positions = fit_input.drop_repeated_columns(X)
            num_removed_cols = len(removed_col_names)
            p = X.shape[1]
            if num_removed_cols > 0:
                out("\u2139\ufe0f These columns were duplicates of other columns and hence removed: "
                    + str(removed_col_names) + ".")
                out("\u2139\ufe0f Check if they are present in your test set as well, and remove them if so.")
                out("\u2139\ufe0f Number of duplicate columns removed: " + str(num_removed_cols) + ".")
                catvar = fit_input.renumber_catvar(catvar, kept_positions)
                # Tables of the width fit was given lose the same columns when predicted.
                self.colnamesX_given = given_columns
                self.kept_columns_ix = kept_positions
        fit_input.refuse_repeated_categorical_labels(X, catvar)
        start_time_Total = time.time()
        self.catvar = catvar
        self.non_categ_cols = fit_input.non_categorical_positions(catvar, p)

        if check_data:
            X, converted_cols = fit_input.convert_text_columns(X, catvar)
            if converted_cols:
                out("\u2139\ufe0f Converted the following object-type columns to float: " + str(converted_cols))
        X = fit_input.nullable_columns_as_float(X, catvar)
        fit_input.refuse_infinite_values(X, catvar)

        Y_values = fit_input.target_values(Y)
        Y_nan_mask = np.isnan(Y_values)
        if Y_nan_mask.any():
            keep = np.flatnonzero(~Y_nan_mask)
            X = X.iloc[keep].copy()
            Y = Y.iloc[keep].copy()
            Y_values = Y_values[keep]
            out("\u2139\ufe0f The following indices were missing in your target variable: "
                + str(pd.Index(np.asarray(y_labels)[Y_nan_mask])) + ", and have been removed.")
            out("\u2139\ufe0f The corresponding rows in the feature matrix have been removed as well.")
            n = X.shape[0]
        if n == 0:
            raise ValueError("No rows to train on: X has no rows, or every target value is missing.")

        # Only the categorical columns' missing values are rewritten in the
        # working copy; without them the cleaned table serves as it is.
        X_copy = X.copy() if catvar is not None else X
        Y_copy = Y.copy()
        Y_series = Y.copy()

        self.p_root = p
        self.n_root = n
        self.row_indices = RowPositions(n)
        self.df_NAs = None
        self.y_LB = y_LB
        self.y_UB = y_UB

        out("\u2699\ufe0f Training model...")
        out("  - Number of samples: " + str(n))
        out("  - Number of features: " + str(p))

        if check_data:
            constant_cols = fit_input.constant_columns(X_copy, self._non_constant_cols)
        else:
            # Without the data check only columns with no value at all are
            # refused: their imputation value would be NaN in every model.
            constant_cols = np.flatnonzero(np.asarray(X_copy.isna().all(axis=0)))
        if len(constant_cols) > 0:
            raise ValueError(fit_input.constant_columns_message(constant_cols))

        NAs_by_feat = np.asarray(X.isna().sum(axis=0), dtype=np.float64)
        NAs = float(NAs_by_feat.sum()) if p > 0 else 0

        n_folds = fit_plan.fold_and_depth_plan(self, n, p)

        return SimpleNamespace(
            X=X, X_copy=X_copy, Y=Y_values, Y_copy=Y_copy, Y_series=Y_series, n=n, p=p,
            catvar=catvar, NAs=NAs, NAs_by_feat=NAs_by_feat, n_folds=n_folds,
            start_time_Total=start_time_Total, check_data=check_data,
        )

    def _get_r2_emoji(self, r2_value):
        return fit_final.r2_emoji(r2_value)



# What a fit (with its depth selection) and the later reports write on the
# estimator beyond its hyper-parameters and its initial state.
FITTED_STATE = (
    "non_categ_cols", "p_root", "n_root", "row_indices", "df_NAs", "y_LB", "y_UB", "notStationary",
    "sigma_YL_root", "sigma_YH_root", "Ymin_root", "Ymax_root", "YLB_root0", "YUB_root0", "fitted_encoder",
    "root_nc_ix", "X_root_scaled", "scaler_root", "keepEN_root", "betas_LM", "betas_LM_orig", "SSE_LM",
    "Y_hat_LM", "sorted_ix_dict", "modelR2", "num_nodes", "leafIDs", "num_leaves", "num_coefs_total",
    "tree_depth", "df_Leaf_X_train_original_Y_Yhat",
    "n_root_cv_avg", "n_in_folds", "CV_tot_minutes", "regCV_R2_results", "CV_mean_scores", "CV_SE_mean_scores",
    "ProCV_R2_results", "ProCV_R2_results_GT", "ProCV_R2_results_both", "ProCV_R2_results_psi01",
    "ProCV_R2_results_psi", "ProCV_R2_Final_results_byFold", "depth_list_tested",
    "OOD_prob_vector", "importance_local", "feature_colors", "SHAP_table", "colnamesX_given", "kept_columns_ix",
)


class RowPositions(Deferred):
    """``row_indices``: the list of the n training row positions."""

    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n

    def value(self):
        return list(range(self.n))
