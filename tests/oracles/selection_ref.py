"""Slow transcription of the scoring of one progressive cross-validation fold.

Written line by line from the rules, with numpy's clip and SciPy's F
distribution, as an oracle for the core's variant scores and for the fold
loop that uses them.
"""
import numpy as np
from scipy.stats import f as f_dist


def fold_error(y, yhat):
    y = np.asarray(y, float).ravel()
    yhat = np.asarray(yhat, float).ravel()
    sst = np.sum((y - y.mean()) ** 2)
    if sst == 0 and y.size > 1:
        return np.nan
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.sum((y - yhat) ** 2) / sst


def root_variants(y_test, raw, n2, p_true, ybar, ymin, ymax, ylb, yub, y_LB, y_UB):
    yhat_CV = np.clip(raw, max(ylb, y_LB), min(yub, y_UB))
    yhat_GT = np.clip(raw, max(ylb, ymin, y_LB), min(yub, ymax, y_UB))
    both = yhat_GT.copy()
    psi01 = yhat_CV.copy()
    if p_true == 0:
        c = np.clip(ybar, y_LB, y_UB)
        both = np.full_like(yhat_GT, c)
        psi01 = np.full_like(yhat_CV, c)
    elif n2 - p_true - 1 > 0:
        SST = n2 * np.var(y_test)
        for src, name in ((yhat_GT, "both"), (yhat_CV, "psi01")):
            SSE = float((y_test - src) @ (y_test - src))
            with np.errstate(divide="ignore", invalid="ignore"):
                F_stat = ((SST - SSE) / p_true) / (SSE / (n2 - p_true - 1))
            Fpval = 1 - f_dist.cdf(F_stat, dfn=p_true, dfd=n2 - p_true - 1)
            if Fpval > 0.1:
                blended = np.clip(ybar * Fpval + src * (1 - Fpval), y_LB, y_UB)
                if name == "both":
                    both = blended
                else:
                    psi01 = blended
    return yhat_CV, yhat_GT, psi01, both


def tree_variants(pred_psi1, pred_psi01, ymin, ymax, ylb, yub, y_LB, y_UB):
    plain = np.clip(pred_psi1, y_LB, y_UB)
    gt = np.clip(plain, max(ylb, ymin, y_LB), min(yub, ymax, y_UB))
    psi01 = np.clip(pred_psi01, y_LB, y_UB)
    both = np.clip(psi01, max(ylb, ymin), min(yub, ymax))
    return plain, gt, psi01, both


# -- whole fold loops, through the estimator's own leaf models, growth, cut and
# prediction; every fold prepared from scratch and cut through the estimator's
# `_make_smaller_tree` one depth at a time ------------------------------------

def fold_root(est, X_train, y_train, X_test, trunc_list, SSE_vec):
    """The depth-0 model of a fold: (ybar, ymin, ymax, ylb, yub, p_true, raw held-out predictions)."""
    n2 = len(y_train)
    sigma_YL, sigma_YH, ymin, ymax = est._get_leaf_sigmas(y_train)
    X_train = est._fill_NAs(X_train) if np.isnan(X_train).any() else X_train
    X_test = est._fill_NAs(X_test) if np.isnan(X_test).any() else X_test
    nc = est._non_constant_cols(X_train)
    scaler = est._scale_X(X_train)
    if scaler is not None:
        X_train, X_test = scaler.transform(X_train), scaler.transform(X_test)
    X_train, X_test = np.asarray(X_train)[:, nc], np.asarray(X_test)[:, nc]
    tol = est.EN_tol if isinstance(est.EN_tol, float) else 0.0001
    if len(trunc_list) > 1 and n2 >= est.min_samples_trunc:
        betas, ylb, yub = est._fit_leaf_model(n2, len(nc), trunc_list, X_train, y_train, ymin, ymax, sigma_YL,
                                              sigma_YH, SSE_vec, scaler, nc, cv=True, EN_tol=tol)
    else:
        betas, ylb, yub = est._fit_leaf_model(n2, len(nc), trunc_list, X_train, y_train, ymin, ymax, sigma_YL,
                                              sigma_YH, scaler=scaler, leaf_non_constant_ix=nc, cv=True, EN_tol=tol)
    betas = np.asarray(betas, float).ravel()
    raw = betas[0] + X_test @ betas[1:]
    return np.mean(y_train), ymin, ymax, ylb, yub, int(np.count_nonzero(betas[1:])), raw


def _grow(est, X_train, y_train, depth):
    datasetCV = np.column_stack([X_train, y_train])
    est.sorted_ix_dict = {j: np.argsort(datasetCV[:, j]) for j in range(X_train.shape[1])}
    est.max_depth = depth
    est.root, _ = est._build_tree(datasetCV, np.arange(len(y_train)), ref_ds=datasetCV)
    return est._get_tree_depth()


def _tree_variant_errors(est, X_test, y_test, root):
    plain = np.asarray(est._predict2(X_test), float)
    est.psi = 0.1
    psi01 = np.asarray(est._predict2(X_test), float)
    est.psi = 1
    ybar, ymin, ymax, ylb, yub = root[:5]
    return [fold_error(y_test, v) for v in tree_variants(plain, psi01, ymin, ymax, ylb, yub, est.y_LB, est.y_UB)]


def standard_loop(est, folds, trunc_list, X, y, depth_list):
    """The fold errors of the standard loop: folds by ascending candidate depths."""
    depths = sorted(depth_list)
    p = X.shape[1]
    SSE_vec = np.zeros(len(trunc_list)) if len(trunc_list) > 1 else None
    result = np.full((len(folds), len(depths)), np.nan)
    for i, (train, test) in enumerate(folds):
        X_train, y_train, X_test, y_test = X[train], y[train], X[test], y[test]
        if len(train) <= p + 1:
            continue
        if depths[0] == 0:
            ybar, ymin, ymax, ylb, yub, p_true, raw = fold_root(est, X_train, y_train, X_test, trunc_list, SSE_vec)
            if est.truncGlobal:
                lo, hi = max(ylb, ymin, est.y_LB), min(yub, ymax, est.y_UB)
            else:
                lo, hi = max(ylb, est.y_LB), min(yub, est.y_UB)
            result[i, 0] = fold_error(y_test, np.clip(raw, lo, hi))
        reached = _grow(est, X_train, y_train, depths[-1])
        result[i, -1] = fold_error(y_test, np.clip(est._predict2(X_test), est.y_LB, est.y_UB))
        for col in range(len(depths) - 2, 0 if depths[0] == 0 else -1, -1):
            if depths[col] < reached:
                est._make_smaller_tree(est.root, depths[col])
                result[i, col] = fold_error(y_test, np.clip(est._predict2(X_test), est.y_LB, est.y_UB))
            else:
                result[i, col] = result[i, -1]
    return result


def progressive_fold(est, X_train, y_train, X_test, y_test, depth_list, scored, root, trunc_list, SSE_vec):
    """The four fold errors (plain, global truncation, leaf-mean averaging,
    combined) of every column in `scored` (positions in the ascending
    `depth_list`) for one fold; `root` is the last fold root model, kept when
    depth 0 is no longer scored. Returns ({column: errors}, root)."""
    depths = [depth_list[k] for k in scored]
    out = {}
    if 0 in depths or 0 not in depth_list:
        root = fold_root(est, X_train, y_train, X_test, trunc_list, SSE_vec)
    if 0 in depths:
        ybar, ymin, ymax, ylb, yub, p_true, raw = root
        variants = root_variants(y_test, raw, len(y_train), p_true, ybar, ymin, ymax, ylb, yub, est.y_LB, est.y_UB)
        out[scored[depths.index(0)]] = [fold_error(y_test, v) for v in variants]
    deepest = max(depths)
    reached = _grow(est, X_train, y_train, deepest)
    out[scored[depths.index(deepest)]] = _tree_variant_errors(est, X_test, y_test, root)
    for k, d in sorted(zip(scored, depths), key=lambda kd: -kd[1]):
        if k in out:
            continue
        if d < reached:
            est._make_smaller_tree(est.root, d)
            out[k] = _tree_variant_errors(est, X_test, y_test, root)
        else:
            out[k] = out[scored[depths.index(deepest)]]
    return out, root
