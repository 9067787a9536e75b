"""The coefficient summary table of one linear model of the tree.

Standard errors are the classical OLS ones of the model's nonzero
coefficients on its own training rows, so for a penalised (elastic-net)
leaf they are only a guide; the printed notes say so.
"""
import numbers

import numpy as np
import pandas as pd
from scipy.stats import t as student_t

COLUMNS = ["Estimate", "Std. Error", "t value", "P(>|t|)", "Significance"]
LEGEND_TITLE = "--- P(>|t|) significance codes ---"
LEGEND = "[0-0.001): '***', [0.001-0.01): '**', [0.01-0.05): '*', [0.05-0.1): '.', else: ' '. >0.5: (name)"
ESTIMATES_ONLY_NOTE = "Note: as n \u2264 p_nonzero, only (nonzero) beta estimates are provided"
POSITIVE_SIGN_NOTE = ("A positive coefficient implies the factor's influence is consistent with its effect in "
                      "isolation; a negative sign indicates a reversal once other factors are accounted for.")


def significance_code(p_value):
    """Strict comparisons: 0.001 reads "**", 0.05 reads ".", 0.1 and NaN read one blank."""
    if p_value < 0.001:
        return "***"
    if p_value < 0.01:
        return "**"
    if p_value < 0.05:
        return "*"
    if p_value < 0.1:
        return "."
    return " "


def _variances(A, sigma2):
    """σ² times the diagonal of (AᵀA)⁻¹, through R⁻¹ of A's QR where R is invertible."""
    try:
        _, R = np.linalg.qr(A)
        R_inv = np.linalg.inv(R)
        return sigma2 * np.sum(R_inv ** 2, axis=1)
    except np.linalg.LinAlgError:
        gram = A.T @ A + 1e-9 * np.eye(A.shape[1])
        return sigma2 * np.diag(np.linalg.inv(gram))


def _inference(betas, nz, A, n, sse, p_nonzero, estimable):
    """Standard errors, t values and p-values over all K coefficients.

    Zero coefficients get an infinite standard error, t 0 and p 1. Without
    more rows than nonzero slopes nothing is estimable and the nonzero
    coefficients get NaN. A zero error variance (a perfect fit) makes a
    nonzero estimate infinitely significant rather than insignificant.
    """
    K = len(betas)
    var = np.full(K, np.inf)
    dof = max(1, n - p_nonzero - 1)
    if not estimable:
        var[nz] = np.nan
    elif len(nz):
        var[nz] = _variances(A, sse / dof)
    se = np.sqrt(var)
    with np.errstate(divide="ignore", invalid="ignore"):
        t_val = np.divide(betas, se, out=np.zeros_like(betas), where=se != 0)
    zero_se = se == 0
    t_val[zero_se] = np.where(betas[zero_se] != 0, np.sign(betas[zero_se]) * np.inf, np.nan)
    p_val = 2 * student_t.sf(np.abs(t_val), dof)
    return se, t_val, p_val


def summary_table(non_constant_ix, X_leaf_nc_ix, colnamesX, betas, n, sse, catvar, rnd):
    """Every result of the table; inserts "[Intercept]" at the front of ``colnamesX``.

    Returns (df_out, positions, num_catvars_in_sum_table, colnamesX_nz,
    df_out_nz, estimable, categorical features in the table), positions
    being each coefficient's place in the names list with the intercept in
    front.
    """
    betas = np.asarray(betas, dtype=np.float64).ravel()
    non_constant_ix = np.asarray(non_constant_ix, dtype=np.intp).ravel()
    X_leaf_nc_ix = np.asarray(X_leaf_nc_ix, dtype=np.float64).reshape(n, len(non_constant_ix))
    nz = np.flatnonzero(betas != 0)
    p_nonzero = int(np.sum(betas[1:] != 0))
    estimable = n > p_nonzero

    A = np.empty((n, len(betas)), dtype=X_leaf_nc_ix.dtype)
    A[:, 0] = 1.0
    A[:, 1:] = X_leaf_nc_ix
    se, t_val, p_val = _inference(betas, nz, A[:, nz], n, sse, p_nonzero, estimable)
    codes = [significance_code(p) for p in p_val]
    df_out = pd.DataFrame({COLUMNS[0]: betas, COLUMNS[1]: se, COLUMNS[2]: t_val, COLUMNS[3]: p_val,
                           COLUMNS[4]: codes})

    positions = np.insert(non_constant_ix + 1, 0, 0)
    colnamesX.insert(0, "[Intercept]")
    labels = [str(colnamesX[k]) for k in positions]
    labels = [f"({label})" if p > 0.5 else label for label, p in zip(labels, p_val)]
    colnamesX_nz = [labels[j] for j in nz]
    df_out_nz = pd.DataFrame({
        COLUMNS[0]: np.round(betas[nz], rnd),
        COLUMNS[1]: np.round(se[nz], rnd),
        COLUMNS[2]: np.round(t_val[nz], rnd),
        COLUMNS[3]: p_val[nz],
        COLUMNS[4]: [codes[j] for j in nz],
    }, index=colnamesX_nz)

    cat_in_table = []
    if catvar is not None:
        slope_features = {int(non_constant_ix[j - 1]) for j in nz if j >= 1}
        cat_in_table = [c for c in catvar if c in slope_features]
    return df_out, positions, len(cat_in_table), colnamesX_nz, df_out_nz, estimable, cat_in_table


def heading(keep_en, model_in_leaves):
    if not keep_en:
        return "Estimated linear model coefficients (OLS):"
    if model_in_leaves == "zanil":
        return "Estimated nonzero Relaxed Net coefficients:"
    return "Estimated nonzero Adaptive Net coefficients:"


def split_search_took_part(est):
    """Whether the p-values carry a tree search: cross-validation folds or a split. A fold count
    left at "auto" (no cross-validation) counts as none."""
    n_folds = est.n_folds
    folds = isinstance(n_folds, numbers.Number) and not isinstance(n_folds, bool) and n_folds > 1
    return folds or est.max_depth > 0


def notes(keep_en, model_in_leaves, split_search, catvar, cat_names):
    """The lines printed below the table, legend included."""
    lines = []
    if keep_en:
        kind = "Relaxed Net" if model_in_leaves == "zanil" else "Adaptive Net"
        lines.append(f"*Note 1: Estimates are only approximately Gaussian in {kind} regression.")
    label = "*Note 2:" if keep_en else "*Note:"
    scope = "variable selection, multiplicity or split search" if split_search \
        else "variable selection or multiplicity"
    lines.append(f"{label} p-values above not adjusted for {scope}.")
    if catvar is not None:
        if len(cat_names) == 1:
            lines.append("**Estimate for categorical variable " + str(cat_names[0])
                         + " corresponds to its encoded values.")
        elif len(cat_names) > 1:
            lines.append("**Estimates for categorical variables correspond to their encoded values.")
        lines.append(POSITIVE_SIGN_NOTE)
    lines += [LEGEND_TITLE, LEGEND]
    return lines


def feature_name(colnamesX, index):
    """A model fitted on one named column has that whole text as its one name."""
    return colnamesX if isinstance(colnamesX, str) else colnamesX[index]


def make_coef_summary_table(est, non_constant_ix, X_leaf_nc_ix, colnamesX, betas, curr_node, rnd,
                            print_table=True, out=print):
    n = int(curr_node.n)
    df_out, positions, num_cat, colnamesX_nz, df_out_nz, estimable, cat_in_table = summary_table(
        non_constant_ix, X_leaf_nc_ix, colnamesX, betas, n, curr_node.SSE, est.catvar, rnd)
    if print_table:
        if not estimable:
            out(ESTIMATES_ONLY_NOTE)
            betas = np.asarray(betas, dtype=np.float64).ravel()
            out(pd.DataFrame({COLUMNS[0]: np.round(betas[betas != 0], rnd)}))
        else:
            out(heading(curr_node.keepEN, est.model_in_leaves))
            out(df_out_nz)
            cat_names = [feature_name(est.colnamesX, c) for c in cat_in_table]
            for line in notes(curr_node.keepEN, est.model_in_leaves, split_search_took_part(est),
                              est.catvar, cat_names):
                out(line)
    return df_out, positions, num_cat, colnamesX_nz, df_out_nz
