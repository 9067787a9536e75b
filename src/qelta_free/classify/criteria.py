"""Information criteria that rank the candidate models of the exponent search."""
import numpy as np

CRITERIA = ("bic", "hqic", "aic", "aicc_mod", "unpenalized")
UNKNOWN_CRITERION = "Unknown selection criterion."
LOG_LOSS_SCORING = "neg_log_loss"
# Keeps ln(score) finite at a score of exactly 0 under other scorings.
SCORE_EPS = 1e-12


def information_penalty(k, n, criterion="bic"):
    """Complexity penalty of k fitted parameters on n rows.

    numpy arithmetic on purpose: at n = 1 "hqic" is -inf and "aicc_mod" +inf
    instead of a Python math error; "aicc_mod" divides by sqrt(n - 1), not
    by n - k - 1, so it stays defined when k approaches n.
    """
    if criterion == "bic":
        return k * np.log(n)
    if criterion == "hqic":
        return 2 * k * np.log(np.log(n))
    if criterion == "aic":
        return 2 * k
    if criterion == "aicc_mod":
        return 2 * k + (2 * k ** 2 + 2 * k) / np.sqrt(n - 1)
    if criterion == "unpenalized":
        return 0
    raise ValueError(UNKNOWN_CRITERION)


def selection_criterion(score, n_coefs, n, criterion, scoring):
    """Penalty minus 2n times the cross-validated score (lower is better).

    With "neg_log_loss" the score is a negated mean log-loss, so this is the
    penalty plus 2n times that loss; any other score is taken as a
    likelihood-like quantity and enters through its logarithm, which is NaN
    or -inf for scores at or below -1e-12: such a candidate never wins.
    """
    penalty = information_penalty(n_coefs, n, criterion)
    if scoring == LOG_LOSS_SCORING:
        return penalty - (2 * n) * score
    with np.errstate(invalid="ignore", divide="ignore"):
        return penalty - (2 * n) * np.log(score + SCORE_EPS)


def fast_criterion(scores, coef, n, criterion, scoring):
    """Criterion of a stage-two model from its best C: scores has the axes
    (fold, l1 ratio, C); every non-zero entry of coef counts, plus one."""
    best_score = np.max(np.mean(scores, axis=(0, 1)))
    n_coefs = np.sum(coef != 0) + 1
    return selection_criterion(best_score, n_coefs, n, criterion, scoring)


def scan_cells(scores, coefs_paths, n, criterion, scoring, best_criterion):
    """Best (l1 ratio, C) cell of one stage-two model, if it beats best_criterion.

    A cell is scored by its fold-mean score and by the non-zero entries of
    its fold-median coefficient block (the median keeps a coefficient that
    most folds drop out of the count). Cells are met by l1 position, then C
    position; only a strictly lower criterion replaces the best, so among
    equal criteria the first met wins and NaN never wins.
    Returns (criterion, l1_idx, c_idx) or None.
    """
    avg_scores = np.mean(scores, axis=0)
    avg_coef_paths = np.median(coefs_paths, axis=0)
    best = None
    for l1_idx in range(avg_scores.shape[0]):
        for c_idx in range(avg_scores.shape[1]):
            n_coefs = np.sum(avg_coef_paths[l1_idx, c_idx] != 0) + 1
            current = selection_criterion(avg_scores[l1_idx, c_idx], n_coefs, n,
                                          criterion, scoring)
            if current < best_criterion:
                best_criterion = current
                best = (current, l1_idx, c_idx)
    return best
