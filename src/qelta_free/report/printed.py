"""The printed model report and the listing of leaf coefficients."""
import numbers

import numpy as np
import pandas as pd
from scipy.stats import f as f_dist

from qelta_free.model.encoder import is_missing_category
from qelta_free.model.formatting import MISSING_TEXT, is_missing
from qelta_free.model.node import Node, is_leaf
from qelta_free.report.coef_table import feature_name
from qelta_free.report.dot import threshold_value
from qelta_free.tree.traversal import _round, leaves_left_to_right


def require_fitted(est, action):
    # The fitted state is missing before fit; say so instead of naming an attribute.
    if getattr(est, "root", None) is None:
        raise AttributeError(f"This {type(est).__name__} instance is not fitted yet: call fit before {action}.")


def names_list(est):
    """A fresh list of the feature names: the coefficient table inserts "[Intercept]" into it."""
    names = est.colnamesX
    return [names] if isinstance(names, str) else est._get_names(names)


def model_coefficients(est, betas, betas_orig, out=print):
    """The coefficients the tables show: in original units unless the features were not scaled."""
    if est.scaling != "none":
        out("Showing destandardized regression coefficients")
        return betas_orig
    return betas


def print_encoding_tables(est, colnamesX_nz, out=print):
    """Encoding tables of the categorical features whose plain name labels a row of the shown table.

    A name in parentheses (p-value above 0.5) does not match, so its table is left out.
    """
    tables = est.fitted_encoder.encoding_tables
    for idx in est.catvar:
        name = feature_name(est.colnamesX, idx)
        # The table's row labels are texts; a frame built from an array labels its columns 0, 1, ...
        if str(name) not in colnamesX_nz or name not in tables:
            continue
        out("\nTarget encoding for categorical variable: " + str(name))
        out(encoding_table_text(tables[name]))


def encoding_table_text(table):
    """One encoding table as printed: by encoded value, the missing category written "missing"."""
    table = table.sort_values("Encoded Value")
    original = table["Original Value"]
    # The encoder files every missing form under the category text "NaN".
    gap = original.map(is_missing_category)
    if gap.any():
        table = table.assign(**{"Original Value": original.astype(object).where(~gap, MISSING_TEXT)})
    return table.to_string(index=False)


def wants_encoding_tables(est, enc_table, num_catvars):
    return bool(enc_table) and est.catvar is not None and num_catvars > 0


# -- the tree walk -----------------------------------------------------------
class _Categories:
    """The training columns a categorical question reads, built once per report."""

    def __init__(self, est):
        X_encoded, X_train = est._get_X_encoded()
        self.encoded = np.asarray(X_encoded, dtype=np.float64)
        self.original = X_train

    def sides(self, j, threshold):
        """Categories of the rows at or below the threshold and of the others, in order of first occurrence."""
        column = self.original.iloc[:, j]
        below = self.encoded[:, j] <= threshold
        return _one_missing(pd.unique(column[below]).tolist()), _one_missing(pd.unique(column[~below]).tolist())


def _one_missing(categories):
    """The categories with every missing form (NaN, None, pd.NA) as one, where the first of them stood."""
    out, seen_missing = [], False
    for c in categories:
        if is_missing(c):
            if seen_missing:
                continue
            seen_missing = True
        out.append(c)
    return out


def category_literal(value):
    return MISSING_TEXT if is_missing(value) else repr(value)


def categorical_question(name, true_side, false_side):
    """The side with fewer categories is described; a tie goes to the true side."""
    if len(true_side) <= len(false_side):
        cats, one, many = true_side, "= {} ?", "in {{{}}} ?"
    else:
        cats, one, many = false_side, "!= {} ?", "not in {{{}}} ?"
    text = ", ".join(category_literal(c) for c in cats)
    if len(cats) == 1:
        return ["Does", name, one.format(text)]
    return ["Is", name, many.format(text)]


def numeric_question(name, split_type, threshold, rnd):
    if split_type == 1:
        return ["Is", name, "=", "NA", "?"]
    sign = "\u2264*" if split_type == 3 else "\u2264"
    return ["Is", name, sign, threshold_value(_round(threshold, rnd)), "?"]


def leaf_line(node, coeffs, rnd):
    betas = np.ravel(node.betas)
    show_coefs = len(betas) <= 2 if isinstance(coeffs, str) and coeffs == "auto" else bool(coeffs)
    if show_coefs:
        return ["[Leaf] n =", node.n, ", LM coefficients: ", np.round(betas, rnd)]
    return ["[Leaf] n =", node.n, ", Avg =", np.round(node.ybar, rnd)]


def print_tree(est, node, indent, coeffs, rnd, categories=None, out=print):
    if is_leaf(node):
        out(*leaf_line(node, coeffs, rnd))
        return
    j = node.feature_index
    name = feature_name(est.colnamesX, j)
    if est.catvar is not None and j in est.catvar:
        categories = categories or _Categories(est)
        out(*categorical_question(name, *categories.sides(j, node.threshold)))
    else:
        out(*numeric_question(name, node.split_type, node.threshold, rnd))
    for child, words in ((node.left, "%s if True, go left: "), (node.right, "%s if False, go right: ")):
        out(words % indent, end="")
        print_tree(est, child, indent + indent, coeffs, rnd, categories, out)


# -- the depth-0 report ------------------------------------------------------
def _root_coefficients(betas, nc):
    # The root model keeps one coefficient per feature; the table takes those of the non-constant columns.
    betas = np.asarray(betas, dtype=np.float64).ravel()
    if len(betas) == len(nc) + 1:
        return betas
    return betas[np.insert(np.asarray(nc, dtype=np.intp) + 1, 0, 0)]


def root_metrics(n, sse, y, betas, sse_fn):
    """RMSE, adjusted R², the F text and its p-value of the depth-0 model; None where undefined."""
    rmse = np.sqrt(sse / n)
    sst = sse_fn(y, np.mean(y))
    ssr = sst - sse
    p_true = int(np.count_nonzero(np.ravel(betas)[1:]))
    dfd = n - p_true - 1
    with np.errstate(divide="ignore", invalid="ignore"):
        if p_true == 0:
            return rmse, 1 - sse / sst, "0", 1, dfd
        if dfd <= 0:
            return rmse, None, None, None, dfd
        adj_r2 = 1 - (sse / dfd) / (sst / (n - 1))
        F = (ssr / p_true) / (sse / dfd)
    return rmse, adj_r2, F, 1 - f_dist.cdf(F, dfn=p_true, dfd=dfd), dfd


def print_depth0(est, enc_table, rnd, out=print):
    X_encoded, _ = est._get_X_encoded()
    X_filled = np.asarray(est._fill_NAs(np.asarray(X_encoded, dtype=np.float64)))
    table = est.df_Leaf_X_train_original_Y_Yhat
    y = table.iloc[:, -2].to_numpy(dtype=np.float64)
    n = X_filled.shape[0]
    nc = np.asarray(est.root_nc_ix, dtype=np.intp)
    if len(nc) == 0:
        out("\u26a0\ufe0f Careful: All columns have constant values. Fitting just a constant.")
        out("Predicted constant: " + str(np.round(np.mean(y), rnd)))
        betas = np.zeros(1)
    else:
        betas = _root_coefficients(model_coefficients(est, est.betas_LM, est.betas_LM_orig, out), nc)
        _, _, num_cat, colnamesX_nz, _ = est._make_coef_summary_table(
            nc, X_filled[:, nc], names_list(est), betas, est.root, rnd)
        if wants_encoding_tables(est, enc_table, num_cat):
            print_encoding_tables(est, colnamesX_nz, out)

    rmse, adj_r2, F, p_value, dfd = root_metrics(n, est.SSE_LM, y, betas, est._SSE)
    if adj_r2 is None:
        out("Undefined Adj. R\u00b2 and F-stat (n - true p - 1 \u2264 0)")
    out("\n--- Terminal node metrics ---")
    if dfd > 0:
        if isinstance(F, str):
            F_text = F
        else:
            F_text = "> 1e+16" if F > 1e16 else str(est._precision_round(F))
            p_value = est._precision_round(p_value)
        out("RMSE: " + str(_round(rmse, rnd)) + ". Adj. R\u00b2: " + str(_round(adj_r2, rnd))
            + ". F-stat: " + F_text + ", p-value: " + str(p_value) + ".")
    else:
        out("RMSE: " + str(_round(rmse, rnd)) + ". Adj. R\u00b2: Undefined. F-stat: Undefined.")


def print_model(est, tree=None, indent="    ", coeffs="auto", enc_table=True, rnd=2, out=print):
    require_fitted(est, "print_model")
    if est.max_depth == 0:
        print_depth0(est, enc_table, rnd, out)
    else:
        print_tree(est, start_node(est, tree), indent, coeffs, rnd, out=out)


def start_node(est, tree):
    """The node the walk starts from: `tree`, or the root for None (or another false value).

    Anything else is refused before the first line; the walk would fail halfway, on an
    attribute of the node.
    """
    if tree is None or isinstance(tree, Node):
        return tree or est.root
    try:
        if not tree:
            return est.root
    except (TypeError, ValueError):  # an array has no single truth value
        pass
    raise ValueError("tree must be a Node of the fitted tree (est.root or one of its descendants) or None for the "
                     f"whole tree; got {type(tree).__name__}")


# -- the leaf listing --------------------------------------------------------
def selected_leaves(est, leaves):
    if isinstance(leaves, str):
        if leaves == "all":
            return est.leafIDs
    elif isinstance(leaves, numbers.Integral) and not isinstance(leaves, bool):
        return [int(leaves)]
    elif hasattr(leaves, "__contains__"):
        return leaves
    raise ValueError("leaves must be 'all', one leaf id or a collection of leaf ids.")


def print_leaf(est, leaf, enc_table, rnd, out=print):
    out("\nTerminal Node ID: " + str(leaf.node_id))
    X_filled = np.asarray(est._fill_NAs(np.asarray(leaf.X_node, dtype=np.float64)))
    nc = np.asarray(leaf.nc_ix, dtype=np.intp).ravel()
    if len(nc) == 0:
        out("All columns have constant values. Fitting just a constant (average response in leaf).")
        out("Predicted constant: " + str(np.round(leaf.ybar, rnd)))
        return
    betas = model_coefficients(est, leaf.betas, leaf.betas_orig, out)
    _, _, num_cat, colnamesX_nz, _ = est._make_coef_summary_table(
        nc, X_filled[:, nc], names_list(est), betas, leaf, rnd)
    if wants_encoding_tables(est, enc_table, num_cat):
        print_encoding_tables(est, colnamesX_nz, out)


def show_leaf_coefficients(est, leaves="all", enc_table=True, rnd=2, out=print):
    require_fitted(est, "show_leaf_coefficients")
    chosen = selected_leaves(est, leaves)
    for leaf in leaves_left_to_right(est.root):
        if leaf.node_id in chosen:
            print_leaf(est, leaf, enc_table, rnd, out)
