"""The tree as a DOT graph: one box per node, one "True"/"False" edge per parent-child link.

Labels are built as small texts first; pydot only assembles them.
"""
import shutil

import numpy as np

from qelta_free.model import lazy
from qelta_free.model.display import in_notebook
from qelta_free.model.formatting import MISSING_TEXT, is_missing
from qelta_free.model.node import is_leaf
from qelta_free.tree.traversal import _category_values, _round

pydot = lazy.module("pydot")

MISSING_DOT = "\n".join([
    "Graphviz 'dot' binary not found.",
    "To use plot_tree(), please install Graphviz via one of the following methods:",
    "- Homebrew: brew install graphviz",
    "- Conda:    conda install -c conda-forge graphviz",
    "- Or see:   https://graphviz.org/download/",
])

SPLIT_FILL, LEAF_FILL, OFF_PATH_FILL = "burlywood1", "darkolivegreen1", "white"
STYLE = "rounded, filled"


def require_dot():
    if shutil.which("dot") is None:
        raise RuntimeError(MISSING_DOT)




def graph_name(est):
    return "zanil_tree" if est.model_in_leaves == "zanil" else "vazira_tree"


def number_text(value):
    """Shortest decimal form: a whole float keeps one decimal (4.0), an integer stays digits."""
    value = value.item() if isinstance(value, np.generic) else value
    return str(value)


def threshold_value(value):
    """A rounded threshold just below zero reads 0.0, not -0.0."""
    return value + 0.0 if isinstance(value, float) else value


def category_text(value):
    if is_missing(value):
        return MISSING_TEXT
    value = value.item() if isinstance(value, np.generic) else value
    return f"'{value}'" if isinstance(value, str) else number_text(value)


CATEGORIES_PER_LINE = 4


# -- labels ------------------------------------------------------------------
def numeric_split_label(entry):
    if entry["type"] == 1:
        return "{} = NA".format(entry["col"])
    sign = "\u2264*" if entry["type"] == 3 else "\u2264"
    return "{} {} {}".format(entry["col"], sign, number_text(threshold_value(float(entry["th"]))))


def categorical_split_label(col, left, right):
    """The shorter side is named (a tie names the left side); every form is true for the rows going left."""
    if len(left) <= len(right):
        cats, one, many = left, "=", "in"
    else:
        cats, one, many = right, "\u2260", "not in"
    if len(cats) == 1:
        return "{} {} {}".format(col, one, category_text(cats[0]))
    texts = [category_text(c) for c in cats]
    # A long set on one line made a node as wide as the rest of its level; a
    # few names a line keeps the diagram about as wide as its leaves need.
    lines = [", ".join(texts[i:i + CATEGORIES_PER_LINE]) for i in range(0, len(texts), CATEGORIES_PER_LINE)]
    return "{} {} {}".format(col, many, "{" + ",\n".join(lines) + "}")


def equation(coefs, nc_ix, colnamesX, rnd):
    """ŷ = intercept + coefficient×name ...; terms that round to zero are left out."""
    text = "\u0177 ="
    for j, coef in enumerate(np.ravel(coefs)):
        value = _round(coef, rnd)
        if value == 0:
            continue
        if j == 0:
            text += " " + number_text(value)
        else:
            name = colnamesX if isinstance(colnamesX, str) else colnamesX[nc_ix[j - 1]]
            text += " + " + number_text(value) + "\u00d7" + str(name)
    return text


def leaf_label(node_id, entry, node, colnamesX, n_coefs_to_display, rnd):
    r2 = entry["R2"] if isinstance(entry["R2"], str) else format(entry["R2"], ".2f")
    head = "[Node {}], N: {}\nR\u00b2: {}, RMSE: {}".format(node_id, entry["samples"], r2, entry["RMSE"])
    nonzeros = entry["Nonzeros"]
    if nonzeros == 0:
        return head + "\nMean(y): {}".format(entry["Avg"])
    if nonzeros <= n_coefs_to_display:
        coefs = entry["betas_orig"] if entry["betas_orig"] is not None else entry["betas"]
        return head + "\n{}\nMean(y): {}".format(equation(coefs, np.ravel(node.nc_ix), colnamesX, rnd),
                                                  entry["Avg"])
    return head + "\nNonZero Coefs: {}\nTop Feat: {}\nCorr: {}\nMean(y): {}".format(
        nonzeros, entry["topfeat"], number_text(entry["topcor"]), entry["Avg"])


class _CategoricalSplits:
    """Categorical split labels; remembers each node's left categories for its children."""

    def __init__(self, est):
        X_encoded, X_train = est._get_X_encoded()
        self.encoded = np.asarray(X_encoded, dtype=np.float64)
        self.original = X_train
        self.used_cat_values = {}

    def label(self, node_id, entry, summary):
        j, th = entry["col_ix"], entry["th_raw"]
        left = list(_category_values(self.original, self.encoded[:, j] <= th, j))
        right = list(_category_values(self.original, self.encoded[:, j] > th, j))
        parent = summary.get(entry["parent"]) if entry["parent"] is not None else None
        if parent is not None and parent.get("col_ix") == j and entry["parent"] in self.used_cat_values:
            parent_left = self.used_cat_values[entry["parent"]]
            if parent["children"][1] == node_id:
                # Only the categories the parent sent right reach this node.
                left = [c for c in left if c not in parent_left]
            else:
                # Only the parent's left categories reach this node: the rest cannot go right here.
                right = [c for c in right if c in parent_left]
        self.used_cat_values[node_id] = left
        return categorical_split_label(entry["col"], left, right)


# -- the graph ---------------------------------------------------------------
def nodes_in_preorder(root):
    """The nodes of the current tree, root first, then the left subtree, then the right."""
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        yield node
        if not is_leaf(node):
            stack.append(node.right)
            stack.append(node.left)


def tree_graph(est, n_coefs_to_display=2, rnd=1, path=False):
    """The whole-tree diagram, or with ``path`` the decision-path diagram (off-path boxes white)."""
    require_dot()
    est._node_info()
    summary = est.summary
    # Only the identifiers of the current tree: entries of an earlier, larger tree stay out.
    nodes = {node.node_id: node for node in nodes_in_preorder(est.root)}
    dpi = {} if (in_notebook() and not path) else {"dpi": 200}
    graph = pydot.Dot(graph_name(est), graph_type="graph", **dpi)
    categorical = None

    def fill(entry, on_path_fill):
        # A mark equal to True counts (a numpy boolean as well); anything else is off the path.
        return on_path_fill if (not path or entry.get("visit") == True) else OFF_PATH_FILL  # noqa: E712

    for node_id, node in nodes.items():
        entry = summary[node_id]
        if "col" in entry:
            if est.catvar is not None and entry["col_ix"] in est.catvar:
                categorical = categorical or _CategoricalSplits(est)
                label = categorical.label(node_id, entry, summary)
            else:
                label = numeric_split_label(entry)
            color = fill(entry, SPLIT_FILL)
            graph.add_node(pydot.Node(str(node_id), shape="box", fillcolor=color, style=STYLE, label=label))
            for child in entry["children"]:
                if child not in nodes:
                    graph.add_node(pydot.Node(str(child), shape="box", fillcolor=color, style=STYLE, label="..."))
        else:
            label = leaf_label(node_id, entry, node, est.colnamesX, n_coefs_to_display, rnd)
            graph.add_node(pydot.Node(str(node_id), shape="box", fillcolor=fill(entry, LEAF_FILL), style=STYLE,
                                      label=label))
    for node_id in nodes:
        children = summary[node_id].get("children")
        for k, child in enumerate(children or ()):
            graph.add_edge(pydot.Edge(str(node_id), str(child), label="True" if k == 0 else "False"))
    return graph
