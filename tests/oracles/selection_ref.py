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
