"""The perturbed tables of permutation importance and their predictions.

Feature j is moved by one fixed permutation (the rank shift, or one roll of
the rows shared by all features) and, for systemic importance, each feature
whose correlation with it exceeds the threshold moves by that correlation
times j's standardised change. Only the moved cells are brought back to table
units; every other cell is the table's own value.

When the prediction function is the estimator's own batch predictor, all the
perturbed predictions run in the compiled core in one call; otherwise each
perturbed table is built here and handed to the function. Both compute every
moved cell with the same floating-point operations in the same order.
"""
import numpy as np


def rank_shift(col):
    """Each row takes the value n // 2 places higher in the ascending order.

    Equal values keep their row order (a stable sort), missing values sort
    last, so the core and numpy give the same rearrangement.
    """
    col = np.asarray(col)
    n = len(col)
    if n < 2:
        return col.copy()
    sorted_idx = np.argsort(col, kind="stable")
    ranks = np.empty(n, dtype=np.intp)
    ranks[sorted_idx] = np.arange(n)
    return col[sorted_idx][(ranks + n // 2) % n]


def roll_order(n):
    """Row order of the fixed roll: row i takes row (i - n // 2) mod n."""
    return np.roll(np.arange(n), n // 2)


def _back(z, fi, j):
    return z * fi.sigma_[j] + fi.mu_[j] if fi._standardized else z


def _dragged(fi, j, propagate):
    """(used feature k, rho) of the features that move with feature j."""
    if not propagate or fi.corr_ is None:
        return []
    tau = fi.corr_tol_
    out = []
    for k2 in range(fi.Z_.shape[1]):
        if k2 == j:
            continue
        rho = fi.corr_[j, k2]
        if abs(rho) > tau:
            out.append((k2, rho))
    return out


def perturbed_table(fi, j, propagate, used_cols):
    """(table, moved column of feature j in table units) for feature j."""
    Z = fi.Z_
    zj = Z[:, j]
    zp = rank_shift(zj) if fi.perm_optimal_ is True else zj[fi.perm_optimal_]
    X = fi.X_full_.copy()
    own = _back(zp, fi, j)
    X[:, used_cols[j]] = own
    dragged = _dragged(fi, j, propagate)
    if dragged:
        d = zp - zj
        undefined = np.isnan(d)
        for k2, rho in dragged:
            moved = _back(Z[:, k2] + rho * d, fi, k2)
            c = used_cols[k2]
            # An undefined change of feature j leaves the dragged cell as observed.
            X[:, c] = np.where(undefined, fi.X_full_[:, c], moved)
    return X, own


def own_predictor(predict_fn):
    """The estimator behind predict_fn when it is the estimator's own, not
    overridden batch predictor on a tree, else None."""
    from qelta_free.tree.predict import PredictionMixin

    est = getattr(predict_fn, "__self__", None)
    if getattr(predict_fn, "__func__", None) is not PredictionMixin._predict2:
        return None
    if not isinstance(est, PredictionMixin) or type(est)._predict2 is not PredictionMixin._predict2:
        return None
    if getattr(est, "root", None) is None or est.max_depth == 0:
        return None
    return est


def _nansign(x):
    s = np.sign(x)
    return np.where(np.isnan(s), 0.0, s) if np.isnan(s).any() else s


def row_scores(diff_x, diff_y, squared):
    """(local column, row scores, sign(dx) * dy, rows where dx is 0 or undefined)."""
    instance_direction = np.sign(diff_x * diff_y)
    sign_diff_x = _nansign(diff_x)
    instance_scores = diff_y ** 2 if squared else np.abs(diff_y)
    return (instance_scores * instance_direction, instance_scores, sign_diff_x * diff_y,
            int(np.count_nonzero(sign_diff_x == 0)))


def _known_order(fi):
    """The stable ascending row orders of the working matrix, when the rank
    correlation already sorted it."""
    if fi.perm_optimal_ is not True:
        return None
    Z, order = getattr(fi, "_z_sort", (None, None))
    return order if Z is fi.Z_ else None


def core_scores(fi, propagate, squared):
    """(local, score_sum, signed_sum, n_zero) of every used feature from the
    compiled core (local n x features; the rest one value per feature: the
    sums over the rows of the row scores and of sign(dx) * dy, as numpy sums,
    and the rows where dx is 0 or undefined), when the prediction function is
    the estimator's own batch predictor; else None."""
    est = own_predictor(fi._predict_fn_raw)
    if est is None or fi.X_full_.dtype != np.float64 or fi.Z_.dtype != np.float64 or not fi.Z_.shape[1]:
        return None
    used_cols = np.flatnonzero(fi.mask_used_)
    order = None if fi.perm_optimal_ is True else np.asarray(fi.perm_optimal_)
    corr = fi.corr_ if (propagate and fi.corr_ is not None) else None
    tau = fi.corr_tol_ if corr is not None else 0.0
    return est._predict2_permuted(
        fi.X_full_, fi.Z_, used_cols, order, fi._standardized, fi.mu_ if fi._standardized else None,
        fi.sigma_ if fi._standardized else None, corr, np.nan if tau is None else tau, corr is not None,
        fi.y_pred_orig_, squared, sorted_order=_known_order(fi))


def feature_scores(fi, propagate, squared):
    """Yields (used feature j, local column, mean row score, sum of sign(dx) * dy,
    rows where dx is 0 or undefined) feature by feature, each perturbed table
    built here and handed to the prediction function."""
    used_cols = np.flatnonzero(fi.mask_used_)
    for j in range(fi.Z_.shape[1]):
        X, own = perturbed_table(fi, j, propagate, used_cols)
        diff_y = fi.predict_fn_(X) - fi.y_pred_orig_
        local, instance_scores, signed_dy, n_zero = row_scores(own - fi.X_full_[:, used_cols[j]], diff_y, squared)
        yield j, local, np.mean(instance_scores), np.sum(signed_dy), n_zero
