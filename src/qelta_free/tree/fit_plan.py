"""Training plan: fold count, candidate depths, time-series mode and the
truncation candidates."""
import numbers
import warnings

import numpy as np

_TRUNC_STANDARD = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]
_TRUNC_TS = [100] + _TRUNC_STANDARD[1:]


def _is_text(value, text):
    return isinstance(value, str) and value == text


def fold_and_depth_plan(est, n, p):
    """Resolve the fold count and candidate depths; write `depth_list` and `max_depth`.

    Returns the local fold count: 0 no cross-validation, 1 a single model,
    above 1 depth selection.
    """
    if est.CV in ("pro", "standard"):
        if _is_text(est.n_folds, "auto"):
            n_folds = 5 if est.max_depth is None else 0
        else:
            n_folds = est.n_folds
    elif est.CV == "none":
        n_folds = 0
    else:
        raise ValueError("CV must be one of {Pro, standard, none}")
    n_folds = min(n, n_folds)

    if _is_text(est.depth_list, "auto"):
        with np.errstate(divide="ignore"):
            ceil_log = np.ceil(np.log2(n / (p + 2))) if n > 0 else -np.inf
        maxD = int(max(0, min(4, ceil_log)))
        if maxD >= 1 and np.floor(n / 2 ** maxD) <= p + 1:
            maxD -= 1
        est.depth_list = list(range(maxD + 1))

    if np.max(est.depth_list) < 1:
        n_folds = 1
        est.max_depth = 0

    if n_folds > 1:
        deepest = np.max(est.depth_list)
        if np.floor(n / (2 ** deepest)) <= p + 1:
            raise ValueError("At least one depth value will not be used: "
                             + _depth_shortfall(f"depth_list reaches depth {int(deepest)}, which", deepest, n, p))
    elif est.max_depth is not None and est.max_depth > 0:
        if np.floor(n / (2 ** est.max_depth)) <= p + 1:
            raise ValueError("Desired max depth is too high relative to sample size: "
                             + _depth_shortfall(f"max_depth {int(est.max_depth)}", est.max_depth, n, p))
    return n_folds


def largest_depth(n, p):
    """The deepest tree whose leaves keep more than p + 1 of the n rows when
    the rows are halved at every level; 0 when no split can."""
    depth = 0
    while np.floor(n / 2 ** (depth + 1)) > p + 1:
        depth += 1
    return depth


def _depth_shortfall(what, depth, n, p):
    allowed = largest_depth(n, p)
    most = ("this table allows depth 0 only (one linear model)" if allowed == 0
            else f"the largest depth this table allows is {allowed}")
    return (f"{what} halves n = {n} rows to {int(np.floor(n / 2 ** depth))} per leaf; a leaf needs more than "
            f"p + 1 = {p + 1} (p = {p} features), and {most}.")


def stationarity(Y):
    """p-values of the ADF and KPSS tests on the target (constant term, default lags)."""
    from statsmodels.tsa.stattools import adfuller, kpss

    with warnings.catch_warnings():
        # Newer statsmodels announce a change of result type; element 1 stays the p-value.
        warnings.simplefilter("ignore", FutureWarning)
        ADF_pval = adfuller(Y)[1]
        KPSS_pval = kpss(Y)[1]
    return ADF_pval, KPSS_pval


def time_series_and_truncation(est, Y, out=print):
    """Time-series checks and the truncation candidates.

    Returns ``(trunc_list, T, SSE_vec)``.
    """
    if est.TS:
        out("~ Time Series mode engaged (beta)")
        from statsmodels.tools.sm_exceptions import InterpolationWarning

        # The KPSS table is coarse; a statistic beyond it is still a clear answer.
        warnings.simplefilter("ignore", InterpolationWarning)
        ADF_pval, KPSS_pval = stationarity(Y)
        est.notStationary = bool(ADF_pval > 0.05 and KPSS_pval <= 0.05)
        if est.notStationary:
            out("Series is NOT stationary. Extrapolation enabled.")
            est.trunc = 100
            est.scaling = "none"

    option = est.trunc_list
    if _is_text(option, "auto"):
        trunc_list = list(_TRUNC_TS if est.TS else _TRUNC_STANDARD)
    elif isinstance(option, (numbers.Number, np.number)) and not isinstance(option, bool):
        out(
            "Supplied trunc_list value of " + str(option)
            + " to be used both during tree building and final prediction."
        )
        trunc_list = [option]
    else:
        # The user's own list object: nothing in training changes it.
        trunc_list = option
    T = len(trunc_list)
    SSE_vec = np.zeros(T) if T > 1 else None
    return trunc_list, T, SSE_vec
