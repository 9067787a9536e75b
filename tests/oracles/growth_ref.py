"""Slow transcription of tree growth and leaf assembly, one node at a time,
through the estimator's own leaf-model methods and the transcribed split
search. The core's growth is held against it."""
import warnings

import numpy as np
import scipy.stats as st
from sklearn.exceptions import ConvergenceWarning

from oracles import split_ref
from qelta_free.model.node import Node, is_leaf

CONSTANT_NOTE = "ℹ️ Note: all columns are constant in this leaf. Only the mean target can be learned."
AUTO_STEPS = [-0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


def build_tree(est, best_split, dataset, row_indices, ref_ds, inCV=True, curr_depth=0, curr_R2=0, node_id=1):
    """best_split(dataset, row_indices, inCV, curr_depth) -> record with the keys
    of the search's record (the transcription's, adapted by the caller)."""
    X = dataset[:, :-1]
    num_samples, num_features = X.shape
    if num_samples > est.min_samples_split and curr_depth < est.max_depth and curr_R2 < est.stoppingR2:
        rec = best_split(dataset, row_indices, inCV, curr_depth)
        if rec.get("SSE_red", 0) > 0:
            left, next_id = build_tree(est, best_split, rec["dataset_left"], rec["indices_left"], ref_ds, inCV,
                                       curr_depth + 1, rec["R2_left"], node_id + 1)
            right, final_id = build_tree(est, best_split, rec["dataset_right"], rec["indices_right"], ref_ds, inCV,
                                         curr_depth + 1, rec["R2_right"], next_id)
            return Node(rec["split_type"], rec["feature_index"], rec["threshold"], left, right, rec["SSE_red"],
                        rec["betas"], ds=dataset, d=curr_depth, node_id=node_id), final_id
    return leaf(est, dataset, row_indices, inCV, curr_depth, node_id), node_id + 1


def leaf(est, dataset, row_indices, inCV, curr_depth, node_id):
    SSE_vec = None
    Y = dataset[:, -1]
    leaf_ybar = np.mean(Y)
    leaf_X = dataset[:, :-1]
    leaf_X_noNAs = est._fill_NAs(leaf_X)
    dataset_noNAs = np.column_stack([leaf_X_noNAs, Y])
    n, p = leaf_X_noNAs.shape
    if isinstance(est.trunc_list, str) and est.trunc_list == "auto":
        trunc_list = [100 if est.TS else 3] + list(AUTO_STEPS)
    elif isinstance(est.trunc_list, (int, float, np.number)):
        trunc_list = [est.trunc_list]
    else:
        trunc_list = est.trunc_list
    leaf_sigma_YL, leaf_sigma_YH, leaf_Ymin, leaf_Ymax = est._get_leaf_sigmas(Y)
    if not n < est.min_samples_trunc:
        if est.TS and est.notStationary:
            est.scaling = "none"
        if len(trunc_list) != 1:
            SSE_vec = np.zeros(len(trunc_list))
    Y = np.asarray(Y).ravel()
    warnings.filterwarnings("ignore", category=ConvergenceWarning)
    nc = est._non_constant_cols(leaf_X_noNAs)
    if len(nc) == 0:
        if not inCV:
            print(CONSTANT_NOTE)
        keepEN, leaf_betas_orig, t_star = False, None, 0.1
        if est.truncGlobal:
            yLB = max(max(leaf_Ymin - t_star * leaf_sigma_YL, est.Ymin_root), est.y_LB)
            yUB = min(min(leaf_Ymax + t_star * leaf_sigma_YH, est.Ymax_root), est.y_UB)
        else:
            yLB = max(leaf_Ymin - t_star * leaf_sigma_YL, est.y_LB)
            yUB = min(leaf_Ymax + t_star * leaf_sigma_YH, est.y_UB)
        SST = est._SSE(Y, leaf_ybar)
        leaf_SSE = SST
        leaf_betas = np.array([leaf_ybar])
        p_true, zanil_feats = 0, []
        leaf_Y_hat = np.full(n, leaf_ybar)
        scaler = est._scale_X(leaf_X_noNAs)
        scaled = leaf_X_noNAs.copy() if scaler is None else scaler.transform(leaf_X_noNAs)
    else:
        copy = leaf_X_noNAs.copy()[:, nc]
        p = copy.shape[1]
        scaler = est._scale_X(leaf_X_noNAs)
        scaled = leaf_X_noNAs.copy() if scaler is None else scaler.transform(leaf_X_noNAs)
        Xs = scaled[:, nc]
        if isinstance(est.EN_tol, float):
            tol = est.EN_tol
        else:
            tol = 1e-05 if curr_depth == 0 else 0.0001 if curr_depth == 1 else 0.001
        (leaf_betas, leaf_betas_orig, leaf_SSE, leaf_Y_hat, _nz, cols_ix, yLB, yUB, t_star,
         keepEN) = est._fit_leaf_model(n, p, trunc_list, Xs, Y, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH,
                                       SSE_vec, scaler, nc, tol)
        SST = est._SSE(Y, leaf_ybar)
        p_true = len(cols_ix)
        zanil_feats = cols_ix
        if est.MDL_leaves and not keepEN and not inCV:
            leaf_betas, leaf_betas_orig, p_true, leaf_Y_hat, leaf_SSE, _ = est.MDL_coef_pruning(
                cols_ix, leaf_betas, leaf_betas_orig, leaf_Y_hat, leaf_SSE, n, p, Xs, Y, trunc_list, leaf_Ymin,
                leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, SSE_vec, scaler, nc, SST)
    topfeat, topcor = est._get_topcorfeat(dataset_noNAs)
    SSR = SST - leaf_SSE
    R2 = max(SSR / SST, 0) if SST > 1e-12 else "-"
    Fpval = 1
    if n - p_true - 1 > 0 and p_true > 0 and leaf_SSE > 1e-12:
        F = (SSR / p_true) / (leaf_SSE / (n - p_true - 1))
        Fpval = 1 - st.f.cdf(F, p_true, n - p_true - 1)
    off = est.scaling == "none"
    return Node(betas=leaf_betas, betas_orig=leaf_betas_orig, p_true=p_true, R2=R2, Fpval=Fpval, SSE=leaf_SSE,
                Y_hat=leaf_Y_hat, y_leaf=Y, ybar=leaf_ybar, yLB=yLB, yUB=yUB, ymin=leaf_Ymin, ymax=leaf_Ymax,
                sigma_yL=leaf_sigma_YL, sigma_yH=leaf_sigma_YH, trunc_star=t_star, n=n, row_indices=row_indices,
                X_node=leaf_X, X_node_scaled=None if off else scaled, scaler=None if off else scaler,
                nc_ix=nc, topfeat=topfeat, topcor=topcor, keepEN=keepEN, zanil_feats=zanil_feats,
                node_id=node_id)


def transcribed_search(est, ref_ds):
    """The transcribed split search for the estimator's settings, in the
    form `build_tree` takes; the orders are the estimator's `sorted_ix_dict`."""
    from qelta_free.tree.growth import fill_vector

    p = ref_ds.shape[1] - 1
    sorted_ix = np.column_stack([est.sorted_ix_dict[j] for j in range(p)])

    def search(dataset, row_indices, inCV, curr_depth):
        rec, _, _ = split_ref.best_split(
            dataset, np.asarray(row_indices), ref_ds, sorted_ix, fill_values=fill_vector(est, p), catvar=est.catvar,
            in_cv=inCV, curr_depth=curr_depth, max_depth=est.max_depth, stopping_r2=est.stoppingR2,
            ylb=est.YLB_root0, yub=est.YUB_root0, verbose=1 if est.verboseCV > 0 else 0)
        if not rec:
            return {}
        L, R = rec["left"], rec["right"]
        return dict(rec, dataset_left=dataset[L], dataset_right=dataset[R], indices_left=row_indices[L],
                    indices_right=row_indices[R])
    return search


LEAF_FIELDS = ["betas", "betas_orig", "p_true", "R2", "Fpval", "SSE", "Y_hat", "y_leaf", "ybar", "yLB", "yUB", "ymin",
               "ymax", "sigma_yL", "sigma_yH", "trunc_star", "n", "row_indices", "X_node", "X_node_scaled", "nc_ix",
               "topfeat", "topcor", "keepEN", "zanil_feats", "node_id"]
SPLIT_FIELDS = ["split_type", "feature_index", "threshold", "SSE_red", "betas", "ds", "d", "node_id"]


def same(a, b, rtol):
    if a is None or b is None or isinstance(a, str) or isinstance(b, str):
        return a is b or a == b
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.allclose(a, b, rtol=rtol, atol=1e-9, equal_nan=True)


def compare_trees(got, ref, rtol=1e-6):
    """Asserts two trees hold the same nodes, field by field."""
    assert is_leaf(got) == is_leaf(ref)
    fields = LEAF_FIELDS if is_leaf(ref) else SPLIT_FIELDS
    for f in fields:
        assert same(getattr(got, f), getattr(ref, f), rtol), (f, got.node_id, getattr(got, f), getattr(ref, f))
    assert (got.scaler is None) == (ref.scaler is None)
    if got.scaler is not None:
        X = got.X_node_scaled
        np.testing.assert_allclose(got.scaler.transform(np.nan_to_num(got.X_node)),
                                   ref.scaler.transform(np.nan_to_num(ref.X_node)), rtol=1e-9, atol=1e-12)
        assert type(got.scaler) is type(ref.scaler) and X is not None
    if not is_leaf(ref):
        compare_trees(got.left, ref.left, rtol)
        compare_trees(got.right, ref.right, rtol)
