"""Ghost-variable importance: each feature replaced by its prediction from the others."""
import numpy as np
from sklearn.linear_model import LogisticRegression

from qelta_free.model.encoder import category_texts
from qelta_free.solvers.turbosolve import turbosolve

_ZERO_ERROR_NOTE = (
    "\u2139\ufe0f Note: the model reproduces these targets exactly (mean squared prediction error 0), so the "
    "raw ghost scores relative to it are undefined; the shares come from the squared prediction changes.")


def categ_predic(X, y):
    """The most probable category of each row by a balanced logistic classifier, as encoded values."""
    labels = category_texts(np.asarray(y))
    clf = LogisticRegression(class_weight="balanced", solver="lbfgs", max_iter=1000)
    clf.fit(np.asarray(X, dtype=np.float64), labels)
    proba = clf.predict_proba(np.asarray(X, dtype=np.float64))
    return clf.classes_[np.argmax(proba, axis=1)].astype(np.float64)


def _direction(d, delta, n):
    s = np.sign(d)
    prop_zeros = np.mean(s == 0)
    prop_nonzeros = 1 - prop_zeros
    if not prop_zeros < 1:
        return 0.0
    n_active = int(np.ceil(n * prop_nonzeros))
    return np.sum(s * delta) / prop_nonzeros / n_active


def ghost_importance(est, X_, y_, show_direction):
    """(IMP, rel_importance); sets est.feature_colors."""
    n, p = X_.shape
    y_hat = est._predict2(X_)
    MSPE = est._SSE(np.asarray(y_, dtype=np.float64), y_hat) / n
    mask_NA = np.isnan(X_)
    filled = est._fill_NAs(X_) if mask_NA.any() else X_
    X_working = np.array(filled, dtype=np.float64)
    still = np.isnan(X_working)
    if still.any():
        # Rows with gaps for a model trained without any have no imputation
        # values; the regressions take the working rows' own column medians.
        with np.errstate(all="ignore"):
            medians = np.nanmedian(np.where(still.all(axis=0), 0.0, X_working), axis=0)
        X_working[still] = np.take(medians, np.nonzero(still)[1])
    X_original_noNAs = X_working.copy()
    squares = np.zeros(p)
    est.feature_colors = np.zeros(p)
    catvar = set() if est.catvar is None else {int(c) for c in est.catvar}
    for v in range(p):
        x_v = X_working[:, v]
        X_minus_v = np.delete(X_working, v, axis=1)
        if v in catvar:
            ghost = est._get_categ_predic(X_minus_v, x_v)
        else:
            coef = turbosolve(X_minus_v, x_v, fit_intercept=False, SSE=False)
            ghost = X_minus_v @ coef
        d = ghost - x_v
        saved = x_v.copy()
        X_working[:, v] = ghost
        X_working[mask_NA] = np.nan
        delta = est._predict2(X_working) - y_hat
        squares[v] = np.sum(delta ** 2)
        if show_direction:
            est.feature_colors[v] = _direction(d, delta, n)
        X_working[:, v] = saved
        X_working[mask_NA] = X_original_noNAs[mask_NA]
    # The error cancels in the shares, so they stay defined when it is 0.
    rel_importance = squares / np.sum(squares)
    if MSPE == 0:
        print(_ZERO_ERROR_NOTE)
    with np.errstate(divide="ignore", invalid="ignore"):
        IMP = squares / n / MSPE
    return IMP, rel_importance
