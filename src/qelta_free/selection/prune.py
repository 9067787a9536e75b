"""Cutting a grown tree back to a smaller depth, in place.

Cross-validation grows one tree per fold at the deepest candidate depth and
derives every shallower tree from it: each split node at the target depth is
given a freshly fitted leaf model of the rows it holds (its block ``ds``).
It keeps its split and children, which prediction no longer reaches because
descent stops at the first node holding both ``ybar`` and ``betas``.

A cut node carries exactly what prediction reads plus a few leaf statistics;
the reports run on the final tree, which ``fit`` grows afresh.
"""
import numbers
import warnings

import numpy as np
from scipy.stats import f as f_dist
from sklearn.exceptions import ConvergenceWarning

DEFAULT_TRUNC = [-0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


def resolve_trunc_list(est):
    tl = est.trunc_list
    if isinstance(tl, str) and tl == "auto":
        return [100 if est.TS else 3] + list(DEFAULT_TRUNC)
    if isinstance(tl, numbers.Number):
        return [tl]
    return tl


def depth_tolerance(EN_tol, depth):
    # Shallow blocks are large and cheap to solve tightly; deep ones are small.
    if isinstance(EN_tol, float):
        return EN_tol
    return 1e-05 if depth == 0 else (0.0001 if depth == 1 else 0.001)


def leaf_f_pvalue(p_true, n, SST, leaf_SSE):
    if p_true == 0:
        return 1
    dfd = n - p_true - 1
    if dfd > 0 and leaf_SSE > 0:
        F_stat = ((SST - leaf_SSE) / p_true) / (leaf_SSE / dfd)
        return 1 - f_dist.cdf(F_stat, dfn=p_true, dfd=dfd)
    return 1


def make_smaller_tree(est, tree, target_depth):
    if tree.d is None:
        return None
    if tree.d == target_depth:
        _refit_as_leaf(est, tree)
        return None
    make_smaller_tree(est, tree.left, target_depth)
    make_smaller_tree(est, tree.right, target_depth)
    return None


def _refit_as_leaf(est, node):
    ds = np.asarray(node.ds, dtype=np.float64)
    leaf_X = ds[:, :-1]
    leaf_X_noNAs = est._fill_NAs(leaf_X)
    Y = ds[:, -1]
    leaf_ybar = np.mean(Y)
    n, p = leaf_X_noNAs.shape
    trunc_list = resolve_trunc_list(est)
    leaf_sigma_YL, leaf_sigma_YH, leaf_Ymin, leaf_Ymax = est._get_leaf_sigmas(Y)

    SSE_vec = None
    if n >= est.min_samples_trunc:
        if est.TS and getattr(est, "notStationary", False):
            est.scaling = "none"
        if len(trunc_list) != 1:
            SSE_vec = np.zeros(len(trunc_list))

    warnings.filterwarnings("ignore", category=ConvergenceWarning)
    leaf_non_constant_ix = est._non_constant_cols(leaf_X_noNAs)

    if len(leaf_non_constant_ix) == 0:
        keepEN = False
        t_star = 0.1
        lo = leaf_Ymin - 0.1 * leaf_sigma_YL
        hi = leaf_Ymax + 0.1 * leaf_sigma_YH
        if est.truncGlobal:
            lo = max(lo, est.Ymin_root)
            hi = min(hi, est.Ymax_root)
        leaf_yLB = max(lo, est.y_LB)
        leaf_yUB = min(hi, est.y_UB)
        leaf_SSE = est._SSE(Y, leaf_ybar)
        leaf_betas = np.array([leaf_ybar])
        scaler = est._scale_X(leaf_X_noNAs)
    else:
        X_copy = np.array(leaf_X_noNAs, dtype=np.float64, copy=True)
        p = len(leaf_non_constant_ix)
        scaler = est._scale_X(X_copy)
        X_scaled = X_copy if scaler is None else scaler.transform(X_copy)
        EN_tol = depth_tolerance(est.EN_tol, node.d)
        fitted = est._fit_leaf_model(n, p, trunc_list, np.asarray(X_scaled)[:, leaf_non_constant_ix], Y,
                                     leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, SSE_vec, scaler,
                                     leaf_non_constant_ix, EN_tol)
        leaf_betas, _, leaf_SSE, _, _, _, leaf_yLB, leaf_yUB, t_star, keepEN = fitted

    leaf_betas = np.asarray(leaf_betas)
    p_true = int(np.count_nonzero(leaf_betas[1:]))
    SST = est._SSE(Y, leaf_ybar)
    Fpval = leaf_f_pvalue(p_true, n, SST, leaf_SSE)

    node.ybar = leaf_ybar
    node.betas = leaf_betas
    node.p_true = p_true
    node.Fpval = Fpval
    node.SSE = leaf_SSE
    node.yLB = leaf_yLB
    node.yUB = leaf_yUB
    node.ymin = leaf_Ymin
    node.ymax = leaf_Ymax
    node.sigma_yL = leaf_sigma_YL
    node.sigma_yH = leaf_sigma_YH
    node.trunc_star = t_star
    node.n = n
    node.nc_ix = leaf_non_constant_ix
    node.keepEN = keepEN
    node.scaler = scaler if est.scaling != "none" else None


class CutMixin:
    """The estimator's cut of a grown tree, in a class of its own so that the
    fold loops can tell the library's cut from a subclass's."""

    def _make_smaller_tree(self, tree, target_depth):
        return make_smaller_tree(self, tree, target_depth)
