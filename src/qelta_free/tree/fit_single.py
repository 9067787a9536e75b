"""Single-model fits: one sparse linear model on all training rows, the
depth-0 tree."""
import numpy as np

from qelta_free.solvers import adaptive, zanil
from qelta_free.tree.fit_data import dataset_without_missing, root_scaled_stored
from qelta_free.tree.predict import root_model_bounds

# Which member of the single-model family a fit takes (or a tree road).
DIRECT = "direct"
REQUESTED_DEPTH0 = "requested_depth0"
TOO_FEW_ROWS = "too_few_rows"
ONE_FOLD = "one_fold"
DEPTH_SELECTION = "depth_selection"
FIXED_DEPTH = "fixed_depth"


def choose_road(n, p, max_depth, min_samples_split, n_folds):
    """The first test that holds decides how the fit ends."""
    if n <= p + 1:
        return DIRECT
    if max_depth is not None and not isinstance(max_depth, str) and max_depth == 0:
        return REQUESTED_DEPTH0
    if n <= min_samples_split:
        return TOO_FEW_ROWS
    if n_folds == 1:
        return ONE_FOLD
    if n_folds > 1:
        return DEPTH_SELECTION
    return FIXED_DEPTH


def _solver_tol(est):
    return est.EN_tol if isinstance(est.EN_tol, float) else 1e-05


def _names(est):
    zanil = est.model_in_leaves == "zanil"
    return ("a Relaxed Net" if zanil else "an Adaptive Net")


def direct_fit(est, w, out=print):
    """n <= p + 1: the solver is fitted here, without truncation search inside the leaf routine."""
    n, p, Y = w.n, w.p, w.Y
    X_scaled = est.X_root_scaled
    out("n \u2264 p + 1: fitting just " + _names(est) + " model")
    est.max_depth = 0
    EN_tol = _solver_tol(est)
    if n < 3:
        est_intercept = float(np.mean(Y))
        est_coefs = np.zeros(p)
        keepEN = True
    elif est.model_in_leaves == "zanil":
        effective_se = est.seEN if n >= 10 else 0
        leaf_model = zanil.Zanil(
            l1_ratio=est.l1_ratio, relax=est.relax, n_alphas=est.n_alphas,
            cv_n_folds=min(est.n_foldsEN, n), se_mult=effective_se, tol=EN_tol, TS=est.TS,
        )
        leaf_model.fit(X_scaled, Y)
        est_intercept = leaf_model.intercept_
        est_coefs = leaf_model.coef_
        keepEN = leaf_model.theta_star_ >= 0.1
    else:
        leaf_model = adaptive.AdaptiveNetCV(
            l1_ratio=est.l1_ratio, gamma=est.gamma, alphas=est.n_alphas,
            cv_n_folds=est.n_foldsEN, tol=EN_tol, TS=est.TS,
        )
        leaf_model.fit(X_scaled, Y)
        est_intercept = leaf_model.intercept_
        est_coefs = leaf_model.coef_
        keepEN = True
    est.keepEN_root = keepEN

    betas_LM = np.empty(p + 1, dtype=np.float64)
    betas_LM[0] = est_intercept
    betas_LM[1:] = np.asarray(est_coefs, dtype=np.float64).ravel()
    est.betas_LM = betas_LM
    Y_hat = betas_LM[0] + X_scaled @ betas_LM[1:]
    max_feat_beta = np.max(np.abs(betas_LM[1:])) if len(betas_LM) > 1 else 1e-09
    feat_mask = np.abs(betas_LM[1:]) > max_feat_beta * 1e-09
    cols_ix = np.flatnonzero(feat_mask)
    est.betas_LM_orig = est._unscale_betas(est_intercept, est_coefs, p, w.scaler)

    est.trunc = est._get_trunc(w.trunc_list, cols_ix, est.Ymin_root, est.Ymax_root,
                               est.sigma_YL_root, est.sigma_YH_root, Y, Y_hat, w.SSE_vec)
    if est.verboseCV > 0:
        line = "Fitting a depth-0 tree with truncation constant of " + str(est.trunc)
        if est.truncGlobal:
            line += " and truncation at root range."
        out(line)
    est.YLB_root = est.Ymin_root - est.trunc * est.sigma_YL_root
    est.YUB_root = est.Ymax_root + est.trunc * est.sigma_YH_root
    if est.YLB_root >= est.YUB_root:
        est.trunc = 0
        est.YLB_root = est.Ymin_root - est.trunc * est.sigma_YL_root
        est.YUB_root = est.Ymax_root + est.trunc * est.sigma_YH_root
    Y_hat_star = np.clip(Y_hat, *root_model_bounds(est))
    est.SSE_LM = est._SSE(Y, Y_hat_star)
    est.Y_hat_LM = Y_hat
    del X_scaled
    est._generate_rootNode(w.Y_copy, n, w.dataset, dataset_without_missing(est, w.dataset), root_scaled_stored(est),
                           w.scaler, keepEN, cols_ix)


def delegated_fit(est, w, member, out=print):
    """Requested depth 0, too few rows, one fold or depth 0 selected: the leaf routine fits the root."""
    n, p, Y = w.n, w.p, w.Y
    name = _names(est)
    if member == REQUESTED_DEPTH0:
        out("Desired (or determined) max depth of 0: fitting just " + name + " model.")
    elif est.verboseCV > 0:
        if member == TOO_FEW_ROWS:
            out("Sample size of " + str(n) + " does not exceed " + str(est.min_samples_split)
                + " required to split.")
            out("   Fitting just " + name + " model.")
        elif member == ONE_FOLD:
            out("n_folds set to 1: Fitting just " + name + " model.")
        else:
            out("(Fitting just " + name + " model).")
    if member in (TOO_FEW_ROWS, ONE_FOLD):
        est.max_depth = 0
    EN_tol = _solver_tol(est)
    X_scaled = est.X_root_scaled

    (betas_LM, betas_LM_orig, leaf_SSE, leaf_Y_hat, non_zero_betas_ix, zanil_feats,
     est.YLB_root, est.YUB_root, est.trunc, keepEN) = est._fit_leaf_model(
        n, p, w.trunc_list, X_scaled, Y, est.Ymin_root, est.Ymax_root,
        est.sigma_YL_root, est.sigma_YH_root, w.SSE_vec, w.scaler, EN_tol=EN_tol)
    if est.MDL_leaves and not keepEN:
        betas_LM, betas_LM_orig, _p_true, leaf_Y_hat, leaf_SSE, _ = est.MDL_coef_pruning(
            zanil_feats, betas_LM, betas_LM_orig, leaf_Y_hat, leaf_SSE, n, p, X_scaled, Y,
            w.trunc_list, est.Ymin_root, est.Ymax_root, est.sigma_YL_root, est.sigma_YH_root,
            w.SSE_vec, w.scaler)
    est.betas_LM = betas_LM
    est.betas_LM_orig = betas_LM_orig
    est.SSE_LM = leaf_SSE
    est.Y_hat_LM = leaf_Y_hat
    est.keepEN_root = keepEN
    del X_scaled
    est._generate_rootNode(w.Y_copy, n, w.dataset, dataset_without_missing(est, w.dataset), root_scaled_stored(est),
                           w.scaler, keepEN, zanil_feats)
