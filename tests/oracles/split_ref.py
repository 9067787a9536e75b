"""Slow, literal transcription of the best-split search and its scoring.

Every candidate is scored by three least-squares fits on its own rows, in the
order the search visits them. The core's exact and fast modes are both held
against this.
"""
import numpy as np
import scipy.linalg as sla

NOTE_ILL = "Gram matrix is not singular but severely ill-conditioned"
NOTE_FALLBACK_RIDGE = "Singular Gram and not enough ridge penalty. Fallback solver triggered."


def turbosolve(X, y, notes, verbose=1, ridge_scale=1e-12):
    """Intercept + automatic ridge least squares, as the split scoring calls it."""
    n, p = X.shape
    k = p + 1

    def design():
        A = np.empty((n, k), dtype=X.dtype)
        A[:, 0] = 1.0
        A[:, 1:] = X
        return A

    if n < k and (k > 2000 or k / n > 5):
        A = design()
        if n * k > 8300:
            return sla.lstsq(A, y, check_finite=False)[0]
        return np.linalg.lstsq(A, y, rcond=None)[0]
    try:
        sum_X = X.sum(axis=0, dtype=np.float64)
        sum_y = y.sum(dtype=np.float64)
        ATA = np.empty((k, k), dtype=np.float64)
        ATA[0, 0] = float(n)
        ATA[0, 1:] = sum_X
        ATA[1:, 0] = sum_X
        ATA[1:, 1:] = X.T @ X
        ATy = np.empty(k, dtype=np.float64)
        ATy[0] = sum_y
        ATy[1:] = X.T @ y
        if ridge_scale > 0:
            diag = np.diag(ATA)
            if k <= 1000:
                avg = diag.mean()
            else:
                idx = np.linspace(0, k - 1, 1001).astype(np.intp)
                avg = diag[idx].mean()
            ATA.flat[:: k + 1] += ridge_scale * avg
        if k < 10:
            return np.linalg.solve(ATA, ATy)
        try:
            L = sla.cholesky(ATA, lower=True, check_finite=False)
            z = sla.solve_triangular(L, ATy, lower=True, check_finite=False)
            return sla.solve_triangular(L, z, lower=True, trans="T", check_finite=False)
        except sla.LinAlgError:
            b = sla.solve(ATA, ATy, assume_a="sym", check_finite=False)
            if verbose > 0:
                notes.append(NOTE_ILL)
            return b
    except (np.linalg.LinAlgError, sla.LinAlgError):
        A = design()
        b = np.linalg.lstsq(A, y, rcond=None)[0]
        if verbose > 0:
            notes.append(NOTE_FALLBACK_RIDGE)
        return b


def fill(X, fill_values):
    """Missing entries of column j take fill_values[j]; NaN there means no filling."""
    X = np.array(X, dtype=np.float64, copy=True)
    for j, v in enumerate(fill_values):
        if not np.isnan(v):
            col = X[:, j]
            col[np.isnan(col)] = v
    return X


def non_constant(X):
    if X.shape[0] <= 1:
        return np.arange(X.shape[1])
    return np.where(np.any(X != X[0], axis=0))[0]


def fast_sst(y):
    n = len(y)
    if n <= 1:
        return 1e-09
    mean2 = float(np.sum(y)) ** 2 / n
    s = float(np.sum(y * y)) - mean2
    if not mean2 <= 1e4 * s:
        # One-pass sums cancel for a target far from zero: taken about a value.
        d = np.asarray(y, dtype=np.float64) - float(y[0])
        s = float(np.sum(d * d)) - float(np.sum(d)) ** 2 / n
    return s if s > 0 else 1e-09


def sse_reduction(y, yhat, yl, yhatl, yr, yhatr):
    sse_p = float((y - yhat) @ (y - yhat))
    sse_l = float((yl - yhatl) @ (yl - yhatl))
    sse_r = float((yr - yhatr) @ (yr - yhatr))
    red = sse_p - (sse_l + sse_r)
    return red, 1 - sse_l / fast_sst(yl), 1 - sse_r / fast_sst(yr)


def score(ds, dl, dr, fill_values, ylb, yub, notes, verbose=1):
    """(betas of the node block, reduction, R2_left, R2_right)."""
    y, yl, yr = ds[:, -1], dl[:, -1], dr[:, -1]
    X = fill(ds[:, :-1], fill_values)
    XL = fill(dl[:, :-1], fill_values)
    XR = fill(dr[:, :-1], fill_values)
    nc = non_constant(X)

    def process(Xb, yb):
        if Xb.shape[0] <= 1 or len(nc) == 0:
            m = yb.mean()
            return np.full(len(yb), m), np.array([m])
        D = Xb[:, nc]
        b = turbosolve(D, yb, notes, verbose)
        yhat = D @ b[1:] + b[0]
        yhat[yhat < ylb] = ylb
        yhat[yhat > yub] = yub
        return yhat, b

    yhat, betas = process(X, y)
    yhatl, _ = process(XL, yl)
    yhatr, _ = process(XR, yr)
    red, r2l, r2r = sse_reduction(y, yhat, yl, yhatl, yr, yhatr)
    return betas, red, r2l, r2r


def unique_values(sorted_list):
    out = [sorted_list[0]]
    last = sorted_list[0]
    seen_nan = False
    for v in sorted_list[1:]:
        if np.isnan(v):
            if not seen_nan:
                out.append(v)
                seen_nan = True
                last = v
        elif v != last:
            out.append(v)
            last = v
    return np.array(out)


def should_skip(u, p, in_cv, d, max_depth):
    if in_cv:
        return u > 10
    if d == 0 or d + 1 == max_depth:
        return u > 250 / 2**d and u * p > 1000.0 / 2**d
    return u > 25 / 2**d and u * p > 100.0 / 2**d


def best_split(dataset, row_indices, ref_ds, sorted_ix, *, fill_values, catvar=None, in_cv=False,
               curr_depth=0, max_depth=3, stopping_r2=0.95, ylb=-np.inf, yub=np.inf, verbose=1):
    """The record as a dict (empty when nothing passed the row guard) and the notes.

    `sorted_ix[:, j]` is numpy's argsort of column j of `ref_ds`. The record
    keeps the block row positions of each side instead of the blocks.
    """
    notes = []
    n, p1 = dataset.shape
    p = p1 - 1
    min_samples = p + 1
    best = {}
    best_red = -np.inf
    member = np.zeros(ref_ds.shape[0], dtype=bool)
    member[row_indices] = True
    scored = 0
    for j in range(p):
        col = dataset[:, j]
        nan_mask = np.isnan(col)
        order = sorted_ix[:, j]
        vals = ref_ds[order[member[order]], j]
        uniq = unique_values(vals)
        u = len(uniq)
        if u < 2:
            continue
        has_nan = np.isnan(uniq[-1])
        if has_nan:
            uniq = uniq[:-1]
        if not (catvar is not None and j in catvar):
            if should_skip(u, p, in_cv, curr_depth, max_depth):
                uniq = uniq[::2]
        thresholds = (uniq[:-1] + uniq[1:]) / 2

        def evaluate(mask, kind, t):
            nonlocal best, best_red, scored
            n_left = int(mask.sum())
            n_right = n - n_left
            if not (n_left > min_samples and n_right > min_samples):
                return ("break" if n_right <= min_samples else "skip"), False
            scored += 1
            betas, red, r2l, r2r = score(dataset, dataset[mask], dataset[~mask], fill_values, ylb, yub,
                                         notes, verbose)
            if red > best_red:
                best = dict(split_type=kind, feature_index=j, threshold=t,
                            left=np.where(mask)[0], right=np.where(~mask)[0], SSE_red=red,
                            betas=betas, R2_left=r2l, R2_right=r2r)
                best_red = red
            return "ok", min(r2l, r2r) > stopping_r2

        if has_nan:
            _, stop = evaluate(nan_mask, 1, 12321)
            if stop:
                return best, notes, scored
            for kind in (2, 3):
                for t in thresholds:
                    with np.errstate(invalid="ignore"):
                        le = col <= t
                    mask = le & ~nan_mask if kind == 2 else le | nan_mask
                    status, stop = evaluate(mask, kind, t)
                    if stop:
                        return best, notes, scored
                    if status == "break":
                        break
        else:
            for t in thresholds:
                status, stop = evaluate(col <= t, 2, t)
                if stop:
                    return best, notes, scored
                if status == "break":
                    break
    return best, notes, scored
