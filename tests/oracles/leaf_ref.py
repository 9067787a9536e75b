"""Slow, literal Python transcriptions of the leaf-model routines, used as
oracles for the compiled core: leaf spreads, the truncation search with its
crossing repair, the clipped fitted values and description-length pruning.

Settings are a plain dict with the keys min_samples_trunc, TS, notStationary,
truncGlobal, y_LB, y_UB, YLB_root0, YUB_root0.
"""
import math

import numpy as np

AUTO_LIST = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


def settings(**kw):
    s = dict(min_samples_trunc=20, TS=False, notStationary=False, truncGlobal=False,
             y_LB=-math.inf, y_UB=math.inf, YLB_root0=-math.inf, YUB_root0=math.inf)
    s.update(kw)
    return s


def leaf_sigmas(Y):
    Y = np.asarray(Y, dtype=float)
    ymin, ymax = np.min(Y), np.max(Y)
    if len(np.unique(Y)) < 4:
        s = np.std(Y)
        return s, s, ymin, ymax
    m = np.median(Y)
    low, high = Y[Y < m], Y[Y >= m]
    if len(low) > 1 and len(high) > 1:
        return np.std(low, ddof=1), np.std(high, ddof=1), ymin, ymax
    s = np.std(Y, ddof=1)
    return s, s, ymin, ymax


def effective_bounds(lb, ub, s):
    L, U = max(lb, s["y_LB"]), min(ub, s["y_UB"])
    if s["truncGlobal"]:
        gL, gU = max(L, s["YLB_root0"]), min(U, s["YUB_root0"])
        if not gL > gU:
            L, U = gL, gU
    return L, U


def clip(v, L, U):
    return np.minimum(U, np.maximum(v, L))


def get_trunc(trunc_list, cols_ix, ymin, ymax, sL, sH, Y, Y_hat, SSE_vec, s):
    if len(Y) < s["min_samples_trunc"]:
        return 999
    T = len(trunc_list)
    if s["TS"]:
        if s["notStationary"]:
            return 100
        a, d = 1.03, 0.001
    else:
        a, d = 1.02, 0.0001
    if len(cols_ix) == 0:
        return 0.1
    if T == 1:
        return trunc_list[0]
    if T == 0:
        return 0.1
    for i, t in enumerate(trunc_list):
        lb, ub = ymin - t * sL, ymax + t * sH
        if lb < ub:
            L, U = effective_bounds(lb, ub, s)
            r = Y - clip(Y_hat, L, U)
            SSE_vec[i] = r @ r
        else:
            SSE_vec[i] = np.inf
    pen = [1.0] + [a + (j - 1) * d for j in range(1, T)]
    scores = [SSE_vec[i] * pen[i] for i in range(T)]
    best = min(scores)
    return trunc_list[scores.index(best)]


def leaf_bounds(t, ymin, ymax, sL, sH, s):
    return max(ymin - t * sL, s["y_LB"]), min(ymax + t * sH, s["y_UB"])


def repair(t, trunc_list, ymin, ymax, sL, sH, s):
    lb, ub = leaf_bounds(t, ymin, ymax, sL, sH, s)
    if lb < ub:
        return t, lb, ub
    positive = [c for c in trunc_list if c > 0]
    t = min(positive) / 2 if positive else 0.0
    lb, ub = leaf_bounds(t, ymin, ymax, sL, sH, s)
    if lb > ub:
        lb, ub = s["y_LB"], s["y_UB"]
    return t, lb, ub


def active(coefs):
    coefs = np.asarray(coefs, dtype=float)
    if coefs.size == 0 or np.max(np.abs(coefs)) == 0:
        return np.array([], dtype=int)
    return np.where(np.abs(coefs) > np.max(np.abs(coefs)) * 1e-9)[0]


def y_hat_star(betas, X, trunc_list, ymin, ymax, sL, sH, Y, SSE_vec, s):
    Y_hat = betas[0] + X @ betas[1:]
    t = get_trunc(trunc_list, active(betas[1:]), ymin, ymax, sL, sH, Y, Y_hat, SSE_vec, s)
    t, lb, ub = repair(t, trunc_list, ymin, ymax, sL, sH, s)
    return clip(Y_hat, *effective_bounds(lb, ub, s))


def finish_leaf_model(X, Y, intercept, coefs, trunc_list, ymin, ymax, sL, sH, SSE_vec, s):
    """(betas, SSE, Y_hat_star, cols_ix, yLB, yUB, t_star) of a given model."""
    betas = np.concatenate(([intercept], coefs))
    Y_hat = intercept + X @ coefs
    cols = active(coefs)
    t = get_trunc(trunc_list, cols, ymin, ymax, sL, sH, Y, Y_hat, SSE_vec, s)
    t, lb, ub = repair(t, trunc_list, ymin, ymax, sL, sH, s)
    yh = clip(Y_hat, *effective_bounds(lb, ub, s))
    return betas, float((Y - yh) @ (Y - yh)), yh, cols, lb, ub, t


def ridge_lstsq(X, y):
    """Least squares with intercept and the automatic ridge 1e-12 * mean(diag)."""
    A = np.column_stack([np.ones(len(y)), X])
    G = A.T @ A
    G[np.diag_indices_from(G)] += 1e-12 * np.mean(np.diag(G))
    return np.linalg.solve(G, A.T @ y)


def mdl_floor(y):
    """1e-12 of the leaf's total sum of squares (1e-12 when that is 0)."""
    sst = float(np.sum((y - np.mean(y)) ** 2))
    return 1e-12 * sst if sst > 0 else 1e-12


def mdl_score(n, k, S, floor=1e-12):
    s = math.sqrt(n)
    return n * math.log(max(S, floor) / n) + 2 * k * (s - 1) / s + 2 * math.log(k) / s


def mdl_prune(cols_ix, leaf_betas, leaf_Y_hat, leaf_SSE, X, y, trunc_list, ymin, ymax, sL, sH, SSE_vec, s,
              solve=ridge_lstsq):
    """(betas in scaled space, p_true, Y_hat, SSE) of the pruning loop."""
    active_ix = list(cols_ix)
    Y_hat, SSE, betas = leaf_Y_hat, leaf_SSE, leaf_betas
    if not active_ix:
        return betas, 0, Y_hat, SSE
    n, p = X.shape
    cur = np.concatenate(([leaf_betas[0]], leaf_betas[np.asarray(active_ix) + 1]))
    floor = mdl_floor(y)
    cur_score = mdl_score(n, len(active_ix) + 1, leaf_SSE, floor)
    while len(active_ix) > 1:
        drop = int(np.argmin(np.abs(cur[1:])))
        cand = [c for k, c in enumerate(active_ix) if k != drop]
        b = solve(X[:, cand], y)
        yh = y_hat_star(b, X[:, cand], trunc_list, ymin, ymax, sL, sH, y, SSE_vec, s)
        err = float((y - yh) @ (y - yh))
        score = mdl_score(n, len(cand) + 1, err, floor)
        if score <= cur_score:
            active_ix, cur, Y_hat, SSE, cur_score = cand, b, yh, err, score
        else:
            break
    out = np.zeros(p + 1)
    out[0] = cur[0]
    out[np.asarray(active_ix) + 1] = cur[1:]
    return out, len(active_ix), Y_hat, SSE
