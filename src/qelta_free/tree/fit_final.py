"""Final growth, the fitted state and the training summary."""
import time

import numpy as np
import pandas as pd

from qelta_free.model.node import Deferred
from qelta_free.tree.fit_data import RootScaled, table_view
from qelta_free.tree.growth import sorted_index_dict, sorted_orders


def announce_fixed_depth(est, out=print):
    """Fixed-depth road: a missing depth becomes 2; say which depth is grown."""
    zanil = est.model_in_leaves == "zanil"
    if est.max_depth is None:
        est.max_depth = 2
        if est.verboseCV > 0:
            out("Proceeding to train a Zanil\u2122 Tree with default max depth of 2." if zanil
                else "Proceeding to train an AdaptiveNet Tree with default max depth of 2.")
    elif est.verboseCV > 0:
        out(("Proceeding to train a Zanil\u2122 Tree with requested max depth of " if zanil
             else "Proceeding to train an Adaptive Net Tree with requested max depth of ")
            + str(est.max_depth) + ".")


def sorted_index(dataset, dtype=np.int64):
    """Per feature column, the row order that sorts it (NaN last)."""
    return sorted_index_dict(sorted_orders(dataset[:, :dataset.shape[1] - 1], dtype))


def grow_final_tree(est, w):
    # The last fold's tree and orders are not needed any more; dropping them
    # first keeps them out of the final growth's peak. Orders the folds read
    # from the whole Dataset matrix are the final growth's own.
    est.root = None
    orders = est.__dict__.get("sorted_ix_dict")
    whole = getattr(orders, "sorts", None)
    orders = orders if whole is not None and whole(w.dataset) else None
    est.sorted_ix_dict = None
    # Nor are the working copies of the table and the target: nothing past
    # this point reads them.
    w.X_copy = None
    w.Y_copy = None
    # The growth reads a column-major matrix: the Dataset matrix becomes one
    # here (the tree keeps it), instead of the growth holding a converted copy
    # beside the row-major one.
    dataset_layout(est, w, "F")
    # Orders made for the growth alone are 32-bit: the growth holds them
    # throughout, beside the Dataset matrix, and they take half the memory.
    est.sorted_ix_dict = sorted_index(w.dataset, np.int32) if orders is None else dict(orders)
    del orders
    est.root, _ = est._build_tree(w.dataset, np.arange(est.n_root), w.dataset, inCV=False)
    # Past the growth the orders are recomputed from the Dataset matrix (which
    # the tree keeps) when read, rather than held beside it.
    est.sorted_ix_dict = SortedOrders(w.dataset)


def dataset_layout(est, w, order):
    """The Dataset matrix in memory order `order` ("F" or "C"), converted
    only when it is not in it yet. The working table and the deferred scaled
    features follow it, so the matrix in the other order goes at once rather
    than living on beside the new one; so does the working copy of the table
    when it is the same table."""
    dataset = w.dataset
    if dataset.dtype == np.float64 and dataset.flags[order + "_CONTIGUOUS"]:
        return
    w.dataset = np.asarray(dataset, dtype=np.float64, order=order)
    if getattr(w, "table_views_dataset", False):
        same = w.X_copy is w.X
        w.X = table_view(w.X, w.dataset)
        if same:
            w.X_copy = w.X
    stored = est.__dict__.get("X_root_scaled")
    if isinstance(stored, RootScaled):
        est.X_root_scaled = RootScaled(w.dataset, stored.fill, stored.scaler)


class SortedOrders(Deferred):
    """``sorted_ix_dict`` of a Dataset matrix: per feature column, the row
    order that sorts it."""

    __slots__ = ("matrix",)

    def __init__(self, matrix):
        self.matrix = matrix

    def value(self):
        return sorted_index(self.matrix)


def fitted_state(est, w):
    """In-sample R², summaries, the per-row leaf table and the tree counts.

    Returns the text of the training time.
    """
    time_taken_Total = time.time() - w.start_time_Total
    auto_time = est._get_smart_time(time_taken_Total)

    y_hat = est.predict(w.X, OOD_info=False)
    SSE = est._SSE(w.Y, np.asarray(y_hat, dtype=np.float64).ravel())
    SST = np.var(w.Y) * w.n
    with np.errstate(divide="ignore", invalid="ignore"):
        est.modelR2 = 1 - SSE / SST

    est.summary = {}
    est._node_info()

    n_root = est.n_root
    node_ids = np.zeros(n_root, dtype=np.int64)
    leaf_Y_hat_all = np.zeros(n_root, dtype=np.float64)
    seen = np.zeros(n_root, dtype=np.int64)
    nodes = []
    num_coefs_total = 0
    for node_id, entry in est.summary.items():
        nodes.append(node_id)
        if "col" in entry:
            continue
        num_coefs_total += int(np.count_nonzero(entry["betas"]))
        r_ix = np.asarray(entry["row_indices"], dtype=np.intp)
        node_ids[r_ix] = node_id
        leaf_Y_hat_all[r_ix] = np.asarray(entry["Y_hat"], dtype=np.float64).ravel()
        np.add.at(seen, r_ix, 1)
    if not np.all(seen == 1):
        raise RuntimeError(
            "The fitted tree does not place every training row in exactly one leaf "
            f"({int(np.sum(seen == 0))} rows in none, {int(np.sum(seen > 1))} in several)."
        )

    est.num_nodes = len(nodes)
    est.leafIDs = est._get_leaf_ids()
    est.num_leaves = len(est.leafIDs)
    est.num_coefs_total = num_coefs_total
    est.tree_depth = est._get_tree_depth()

    # The training table is not used past this point: its columns are shared
    # with the record rather than copied (inserting does not touch them),
    # unless they view the Dataset matrix, which the model may keep.
    table = w.X.copy(deep=bool(getattr(w, "table_views_dataset", False)))
    table.insert(0, "Node_ID", node_ids)
    Y_series = pd.Series(w.Y_series.to_numpy(), index=table.index, name=w.Y_series.name)
    Pred_name = "y_hat" if est.nameY is None else str(est.nameY) + "_hat"
    df_leaf_Y_hat = pd.DataFrame({Pred_name: leaf_Y_hat_all}, index=table.index)
    est.df_Leaf_X_train_original_Y_Yhat = pd.concat([table, Y_series, df_leaf_Y_hat], axis=1).reset_index(
        drop=True
    )
    return auto_time


def r2_emoji(r2_value):
    """The badge that grades an R² value."""
    if r2_value >= 0.95:
        return "\U0001f3c6"
    if r2_value >= 0.8:
        return "\u2b50"
    if r2_value >= 0.67:
        return "\U0001f44d"
    if r2_value >= 0.5:
        return "\u2139\ufe0f"
    if r2_value >= 0.1:
        return "\u26a0\ufe0f"
    if r2_value >= 0:
        return "\U0001f6a8"
    return "\U0001f6a8\u2757"


def _cv_scores_of_choice(est):
    """The per-fold R² scores behind `R2_CV_Avg`, NaN dropped.

    Progressive selection that fell back to the standard run produces only
    the standard table; the depth-selection run must then leave no
    progressive per-fold table of an earlier call behind.
    """
    byFold = getattr(est, "ProCV_R2_Final_results_byFold", None) if est.CV == "pro" else None
    if byFold is not None:
        scores = np.asarray(byFold, dtype=np.float64).ravel()
    else:
        scores = np.asarray(est.regCV_R2_results, dtype=np.float64).ravel()
    return scores[~np.isnan(scores)]


def training_summary(est, auto_time, out=print):
    if not est.verboseCV > 0:
        return
    out("\u2705 Training complete.")
    emoji_is = est._get_r2_emoji(est.modelR2)
    if est.R2_CV_Avg is None:
        out("Proportion of variance (R\u00b2) explained by the model: " + emoji_is + " "
            + str(round(float(est.modelR2), 2) + 0.0) + " (in-sample).")  # + 0.0: no "-0.0"
    else:
        emoji_oos = est._get_r2_emoji(est.R2_CV_Avg)
        out("Proportion of variance (R\u00b2) explained by the model:")
        out("  - Final Model Fit (in-sample): " + emoji_is + " " + f"{est.modelR2:.2f}"
            + " (n = " + str(est.n_root) + ")")
        if est.TS:
            out("  - CV Weighted Average (out-of-sample): " + emoji_oos + " " + f"{est.R2_CV_Avg:.2f}"
                + " (n = " + str(est.n_in_folds) + ")")
        else:
            out("  - CV Average (out-of-sample): " + emoji_oos + " " + f"{est.R2_CV_Avg:.2f}"
                + " (n = " + str(est.n_root_cv_avg) + ")")
        non_missing_r2 = _cv_scores_of_choice(est)
        K = len(non_missing_r2)
        with np.errstate(divide="ignore", invalid="ignore"):
            std_dev_r2 = np.std(non_missing_r2, ddof=1) if K > 1 else np.nan
            SE = std_dev_r2 / np.sqrt(K) if K > 0 else np.nan
        margin = 3 * SE
        if 0.05 > margin:
            margin = 0.05
        if est.R2_CV_Avg + margin < est.modelR2 or est.modelR2 - est.R2_CV_Avg > 0.5:
            out("  \u26a0\ufe0f Potential overfitting detected.")
            if est.verboseCV > 1:
                margin2 = 2 * SE
                if 0.05 > margin2:
                    margin2 = 0.05
                out("Standard Error of the Mean CV R\u00b2 selected: " + str(SE))
                out("Selected CV R\u00b2 + max(2 * SE, 0.05) = " + str(est.R2_CV_Avg + margin2) + " < "
                    + str(est.modelR2) + " = In-sample R\u00b2")
    out("Total time elapsed: " + str(auto_time) + "\n")
