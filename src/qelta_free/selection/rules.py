"""Decision rules of depth selection: pure functions on score matrices.

Nothing here touches an estimator. Every rule takes the fold errors of a run
(rows are folds, columns are candidate depths, NaN where a pair was never
scored) and returns what the fold loops and drivers act on, together with the
lines to print as ``notes``: a list of ``(level, text)`` pairs, printed when
``verboseCV > level``; ``level`` ``None`` means printed at every level.
"""
import math
import warnings
from dataclasses import dataclass, field

import numpy as np

from qelta_free.model.formatting import as_python_number

ALWAYS = None

# Order of the truncation variants everywhere: plain, global truncation,
# leaf-mean averaging, combined.
VARIANTS = ("plain", "globalTrunc", "psi01", "both")
# The early stop divides mean fold errors by these: a variant with extra leaf
# options must beat the threshold by a margin.
EARLY_STOP_PENALTIES = (1.0, 0.99, 0.96, 0.95)
# The final choice divides mean R² by these, for the same reason.
FINAL_DIVISORS = (1.0, 1.01, 1.04, 1.05)
HIGH_ACCURACY = 0.01

EARLY_STOP_MESSAGES = (
    None,
    (0, "Global truncation enabled based on CV results"),
    (ALWAYS, "Leaf mean averaging enabled based on CV results"),
    (ALWAYS, "Global truncation and leaf mean averaging enabled based on CV results"),
)
FINAL_MESSAGE_PREFIXES = (
    None,
    "   \nGlobal truncation enabled based on CV results: R² = ",
    "   \nLeaf mean averaging enabled based on CV results: R² = ",
    "   \nGlobal truncation and leaf mean averaging enabled based on CV results: R² = ",
)
# (truncGlobal, psi) that a winning variant switches on; None leaves it alone.
VARIANT_SETTINGS = ((None, None), (True, None), (None, 0.1), (True, 0.1))


def _quiet(fn, *args, **kwargs):
    # Means of all-NaN columns are expected (skipped folds, dropped depths).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return fn(*args, **kwargs)


def nanmean_cols(M):
    return _quiet(np.nanmean, M, axis=0)


def nanstd_cols(M):
    return _quiet(np.nanstd, M, axis=0)


# -- fold error and result matrices -------------------------------------------

def _flat(v):
    v = getattr(v, "values", v)
    v = np.asarray(v, dtype=np.float64)
    return v.ravel() if v.ndim > 1 else v


def cv_score(truey, estimatedy):
    """1 - R² of held-out rows around their own mean.

    Held-out targets that are all equal leave R² undefined; the score is then
    NaN (the fold loops note it and the NaN-aware means pass over it) instead
    of an error that would end the whole training call.
    """
    truey = _flat(truey)
    estimatedy = _flat(estimatedy)
    diff = truey - estimatedy
    sse = float(diff @ diff)
    dev = truey - truey.mean()
    sst = float(dev @ dev)
    if sst == 0 and truey.size > 1:
        return math.nan
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.float64(sse) / np.float64(sst))


def is_constant_target(y):
    y = _flat(y)
    return y.size > 1 and bool(np.all(y == y[0]))


def constant_fold_note(fold_number):
    return (f"ℹ️ Fold {fold_number}: the held-out targets are all equal, so R² is undefined there; "
            "this fold is left out of the scores.")


def nan_matrix(n, p):
    return np.full((int(n), int(p)), np.nan, dtype=np.float64)


# -- candidate depths ---------------------------------------------------------

def clean_depth_list(depth_list):
    """Ascending candidate depths without repeats.

    Result columns follow ascending depth while the choices map columns back
    to list positions; a user list in another order would pick the wrong depth.
    """
    return sorted({int(d) for d in depth_list})


# -- progress bar --------------------------------------------------------------

def progress_line(done, total):
    percentage = done / total * 100
    k = int(percentage / 100 * 40)
    return "    Progress: [" + "█" * k + " " * (40 - k) + "] " + f"{percentage:.0f}" + "%"


def round_half_even_mean(values):
    # Python's round on the float mean: halves go to the even neighbour.
    return round(float(np.mean(values)))


# -- standard depth choice -----------------------------------------------------

@dataclass
class StandardChoice:
    index: int | None  # column chosen, None when no fold was scored
    rule: str  # "all_skipped", "first_depth" or "standard_error"
    CV_mean_scores: np.ndarray
    regCV_R2_results: np.ndarray
    CV_SE_mean_scores: np.ndarray | None = None
    R2_CV_Avg: float | None = None


def r2_average(r2_column, TS=False, n_in_folds=None):
    """Cross-validated R² of one column: plain mean, or weighted by training size in time-series mode."""
    r2_column = np.asarray(r2_column, dtype=np.float64)
    ok = ~np.isnan(r2_column)
    if not ok.any():
        return math.nan
    if TS:
        w = np.asarray(n_in_folds, dtype=np.float64)[: r2_column.size][ok]
        return float(np.average(r2_column[ok], weights=w))
    return float(np.mean(r2_column[ok]))


def standard_choice(result, seDepth, TS=False, n_in_folds=None):
    result = np.asarray(result, dtype=np.float64)
    n_folds = result.shape[0]
    r2 = 1 - result
    means = nanmean_cols(result)
    if np.all(np.isnan(means)):
        return StandardChoice(None, "all_skipped", means, r2)
    m0 = means[0]
    if m0 < 0.01 and np.nanmin(means) > m0 / 1000:
        return StandardChoice(0, "first_depth", means, r2, R2_CV_Avg=r2_average(r2[:, 0], TS, n_in_folds))
    n_eff = n_folds - int(np.isnan(result[:, 0]).sum())
    if n_eff > 0:
        se = nanstd_cols(result) / np.sqrt(n_eff)
    else:
        se = np.zeros(result.shape[1])
    min_loc = int(np.nanargmin(means))
    upper = means[min_loc] + seDepth * se[min_loc]
    ix_star = next(j for j in range(means.size) if means[j] <= upper or j == min_loc)
    return StandardChoice(ix_star, "standard_error", means, r2, CV_SE_mean_scores=se,
                          R2_CV_Avg=r2_average(r2[:, ix_star], TS, n_in_folds))


# -- progressive verdict after a fold --------------------------------------------

@dataclass
class EarlyStop:
    variant: int
    position: int
    R2_CV_Avg: float
    notes: list = field(default_factory=list)


@dataclass
class Removal:
    loser_ix: int
    notes: list = field(default_factory=list)


def _fmt_depth(d):
    d = as_python_number(d)
    if isinstance(d, float) and d.is_integer():
        return str(int(d))
    return str(d)


def progressive_verdict(matrices, i, alive_ix, depth_list, depth_list_copy, seDepth):
    """What follows the scoring of fold ``i`` (from the second fold on).

    ``matrices``: the four variants' fold-error matrices in variant order.
    Returns an EarlyStop (a depth already reaches the high-accuracy threshold
    in some variant) or the Removal of one alive position.
    """
    means = [nanmean_cols(M) for M in matrices]
    for v, (m, c) in enumerate(zip(means, EARLY_STOP_PENALTIES)):
        high = [j for j in range(m.size) if m[j] / c < HIGH_ACCURACY]
        if not high:
            continue
        k = 0 if 0.99 - (1 - m[0] / c) < 0.005 else high[0]
        notes = []
        if EARLY_STOP_MESSAGES[v] is not None:
            notes.append(EARLY_STOP_MESSAGES[v])
        return EarlyStop(v, k, float(1 - m[k]), notes)

    notes = []
    m = means[0].copy()
    neg = [j for j in range(m.size) if m[j] > 1]
    if neg:
        word = "depth " if len(neg) == 1 else "depths "
        depths = np.array(depth_list)[neg]
        notes.append((ALWAYS, "🚨 Warning: " + word + str(depths) + " showed worse fit than a constant model."))
    alive = list(alive_ix)
    for j in range(m.size):
        if j not in alive:
            m[j] = -1
    se = nanstd_cols(np.asarray(matrices[0]))
    alive_m = np.array([m[j] for j in alive])
    if np.all(np.isnan(alive_m)):
        # Nothing scored yet for any alive depth: drop the deepest.
        loser_ix = alive[-1]
        notes.append((2, "    Candidate depth " + _fmt_depth(depth_list_copy[loser_ix]) + " has been removed."))
        return Removal(loser_ix, notes)
    minMSE = np.nanmin(alive_m)
    maxMSE = np.nanmax(alive_m)
    leader = depth_list_copy[next(j for j in alive if m[j] == minMSE)]
    max_loc = [j for j in alive if m[j] == maxMSE][-1]
    se_max = 0.0 if np.isnan(se[max_loc]) else se[max_loc]
    lower_bound = m[max_loc] - seDepth * se_max / math.sqrt(i + 1)
    candidates = [j for j in alive if m[j] >= lower_bound]
    loser_ix = candidates[-1]
    loser = depth_list_copy[loser_ix]
    notes.append((2, "    Standings after " + str(i + 1) + " folds:"))
    min_mse, max_mse = as_python_number(minMSE), as_python_number(maxMSE)
    notes.append((2, "    Leader: " + _fmt_depth(leader) + " (mean error = " + str(round(min_mse, 2))
                  + "). Loser: " + _fmt_depth(loser) + " (mean error = " + str(round(max_mse, 2)) + ")."))
    notes.append((2, "    Candidate depth " + _fmt_depth(loser) + " has been removed."))
    spread = seDepth * se_max
    if spread > 0:
        notes.append((2, "    Removed depth was the largest remaining within " + str(as_python_number(seDepth))
                      + " SE (thus " + str(round(as_python_number(spread), 3)) + ") of max error of "
                      + str(round(max_mse, 2))
                      + " attained by depth " + _fmt_depth(depth_list_copy[max_loc]) + "."))
    return Removal(loser_ix, notes)


def early_stop_line(n_folds_effective, n_folds):
    if n_folds_effective < n_folds:
        return ("✨ High-accuracy threshold (99%+) met. CV stopped after " + str(n_folds_effective)
                + " folds (out of " + str(n_folds) + ").")
    return "✨ High-accuracy threshold (99%+) met."


# -- progressive final choice -----------------------------------------------------

@dataclass
class ProgressiveChoice:
    winner: object
    winner_ix: int
    variant: int
    R2_CV_Avg: float
    final_by_fold: np.ndarray
    notes: list = field(default_factory=list)


def best_mean(avg):
    # A later mean replaces the best only when strictly greater, so a NaN first
    # mean stays the best and NaN elsewhere is passed over.
    best = avg[0]
    for v in avg[1:]:
        if v > best:
            best = v
    return best


def progressive_choice(matrices, survivor, depth_list, TS=False, n_in_folds=None):
    """Depth and truncation variant after a progressive race ran all its folds.

    ``matrices``: the four fold-error matrices in variant order.
    """
    r2_tables = [1 - np.asarray(M, dtype=np.float64) for M in matrices]
    notes = []
    if TS:
        winner_ix = depth_list.index(survivor)
        col = r2_tables[0][:, winner_ix]
        return ProgressiveChoice(survivor, winner_ix, 0, r2_average(col, True, n_in_folds), col, notes)

    avg = nanmean_cols(r2_tables[0])
    best = best_mean(avg)
    first, second = avg[0], avg[1]
    if best - first < 0.01:
        winner = depth_list[0]
        if survivor != winner:
            notes.append((ALWAYS, "   \nR² of 1st depth in list (" + str(round(as_python_number(first), 2))
                          + ") -- preferred -- is less than 1 ppt worse than best R² ("
                          + str(round(as_python_number(best), 2)) + "). Switching to 1st depth."))
    elif best - second < 0.005:
        winner = depth_list[1]
        if survivor != winner:
            notes.append((ALWAYS, "   \nR² of 2nd depth in list (" + str(round(as_python_number(second), 2))
                          + ") -- preferred -- is less than 0.5 ppt worse than best R² ("
                          + str(round(as_python_number(best), 2)) + "). Switching to 2nd depth."))
    else:
        winner = survivor
    winner_ix = depth_list.index(winner)

    avgs = [1 - float(_quiet(np.nanmean, np.asarray(M, dtype=np.float64)[:, winner_ix])) for M in matrices]
    quotients = [a / d for a, d in zip(avgs, FINAL_DIVISORS)]
    option = 0
    for v in range(1, 4):
        if quotients[v] > quotients[option]:
            option = v
    r2_winner = avgs[option]
    if option:
        improvement = round(((r2_winner / avgs[0]) - 1) * 100, 2)
        notes.append((0, FINAL_MESSAGE_PREFIXES[option] + str(round(r2_winner, 2)) + " vs base R² = "
                      + str(round(avgs[0], 2)) + " (+" + str(improvement) + "%)"))
    return ProgressiveChoice(winner, winner_ix, option, r2_winner, r2_tables[option][:, winner_ix], notes)


def first_fold_train_size(n, K, TS):
    if TS:
        return n // (K + 1) + n % (K + 1)
    return n * (K - 1) // K


def progressive_total_models(K):
    return K * (K + 3) / 2 - 1
