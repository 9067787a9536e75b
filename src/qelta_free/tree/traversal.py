"""Walks over a fitted tree: leaf lookup, the decision path of one row and its
visiting marks, node summaries, leaf identifiers and depth."""
import numpy as np

from qelta_free.model.formatting import MISSING_TEXT, as_python_number, is_missing
from qelta_free.model.node import is_leaf


def _round(value, rnd):
    """Python's rounding of a report number; numpy scalars are made Python numbers first."""
    if value is None:
        return None
    return round(as_python_number(value), rnd)


def _threshold_text(threshold, rnd):
    # A threshold that rounds to zero from below would otherwise read -0.0.
    return str(round(float(threshold), rnd) + 0.0)


def _category_values(X_train_copy, mask, j):
    """Distinct unencoded values of column j over the rows in mask, in one common type, sorted.

    A missing category (NaN, None, pd.NA) is one value, np.nan, placed last: gathered with
    the texts it would otherwise turn into the text "nan" and pass for a category."""
    values = X_train_copy.iloc[np.flatnonzero(mask), j].tolist()
    present = [v for v in values if not is_missing(v)]
    distinct = list(np.unique(np.array(present))) if present else []
    if len(present) < len(values):
        distinct.append(np.nan)
    return distinct


def _category_text(value):
    return MISSING_TEXT if is_missing(value) else str(value)


def leaves_left_to_right(root):
    """The childless nodes of the tree from left to right, each once (an in-order walk)."""
    stack, node = [], root
    while stack or node is not None:
        while node is not None:
            stack.append(node)
            node = node.left
        node = stack.pop()
        if node.left is None and node.right is None:
            yield node
        node = node.right


class TraversalMixin:
    """Tree walks of ``QELTARegressor``; the prediction mixin builds on them."""

    # -- one row ---------------------------------------------------------
    def _find_leaf_node(self, x_original):
        x = np.array(x_original, copy=True)
        if self.catvar is not None:
            x = self.fitted_encoder.transform(x)
        node = self.root
        while node.threshold is not None:
            if is_leaf(node):
                break
            feature_val = x if np.ndim(x) == 0 else x[node.feature_index]
            is_missing = np.isnan(feature_val)
            if node.split_type == 1:
                node = node.left if is_missing else node.right
            elif node.split_type == 2:
                node = node.left if (not is_missing and feature_val <= node.threshold) else node.right
            elif node.split_type == 3:
                node = node.left if (is_missing or feature_val <= node.threshold) else node.right
            else:
                break
        return node

    def _get_root_to_leaf_path(self, x, colnamesX, X_train_copy, X_encoded, rnd):
        feat_ix_in_path, direction_list, printout_list = [], [], []
        node = self.root
        while node.threshold is not None:
            j = node.feature_index
            feat_ix_in_path.append(j)
            node.visited = True
            feature_val = x if np.ndim(x) == 0 else x[j]
            name = colnamesX[0] if len(colnamesX) == 1 else colnamesX[j]
            t = _threshold_text(node.threshold, rnd)
            if np.isnan(feature_val):
                if node.split_type == 1:
                    token, text, child = "NA", f"{name} = NA", node.left
                elif node.split_type == 2:
                    token, text, child = "NA>", f"{name} missing or > {t}", node.right
                else:
                    token, text, child = "NA\u2264", f"{name} missing or \u2264 {t}", node.left
            elif node.split_type == 1:
                token, text, child = "NA", f"{name} \u2260 NA", node.right
            elif feature_val <= node.threshold:
                token, child = "\u2264", node.left
                text = self._condition_text(name, j, node.threshold, t, True, X_train_copy, X_encoded)
            else:
                token, child = ">", node.right
                text = self._condition_text(name, j, node.threshold, t, False, X_train_copy, X_encoded)
            direction_list.append(token)
            printout_list.append(text)
            if child is None:
                break
            node = child
        node.visited = True
        return np.array(feat_ix_in_path), np.array(direction_list), np.array(printout_list)

    def _condition_text(self, name, j, threshold, t, at_or_below, X_train_copy, X_encoded):
        if not (isinstance(self.catvar, list) and j in self.catvar):
            return f"{name} \u2264 {t}" if at_or_below else f"{name} > {t}"
        below = np.asarray(X_encoded)[:, j] <= threshold
        above = np.asarray(X_encoded)[:, j] > threshold
        own, other = (below, above) if at_or_below else (above, below)
        cat_values = _category_values(X_train_copy, own, j)
        NO_cat_values = _category_values(X_train_copy, other, j)
        if len(cat_values) <= len(NO_cat_values):
            if len(cat_values) == 1:
                return f"{name} = {_category_text(cat_values[0])}"
            return f"{name} in {{{', '.join(_category_text(v) for v in cat_values)}}}"
        if len(NO_cat_values) == 1:
            return f"{name} \u2260 {_category_text(NO_cat_values[0])}"
        return f"{name} not in {{{', '.join(_category_text(v) for v in NO_cat_values)}}}"

    def _reset_visited_status(self, x):
        """Clears the marks the trace of ``x`` set; returns the node where the walk stopped."""
        node = self.root
        while node.threshold is not None:
            node.visited = False
            feature_val = x if np.ndim(x) == 0 else x[node.feature_index]
            if np.isnan(feature_val):
                child = node.right if node.split_type == 2 else node.left
            elif node.split_type == 1:
                child = node.right
            else:
                child = node.left if feature_val <= node.threshold else node.right
            if child is None:
                break
            node = child
        node.visited = False
        return node

    # -- whole tree ------------------------------------------------------
    def _node_info(self, tree=None, parent_id=None, rnd=2):
        if tree is None:
            tree = self.root
        current_id = tree.node_id
        if is_leaf(tree):
            self.summary[current_id] = {
                "R2": tree.R2 if isinstance(tree.R2, str) else _round(tree.R2, rnd),
                "RMSE": self._smart_round_str(np.sqrt(tree.SSE / tree.n), decimal_places=rnd),
                "topfeat": tree.topfeat,
                "topcor": _round(tree.topcor, rnd),
                "samples": tree.n,
                "row_indices": tree.row_indices,
                "Avg": self._smart_round_str(tree.ybar, decimal_places=rnd),
                "Nonzeros": tree.p_true,
                "visit": tree.visited,
                "betas": tree.betas,
                "betas_orig": tree.betas_orig,
                "Y_hat": tree.Y_hat,
                "parent": parent_id,
            }
            return
        left_child_id = tree.left.node_id if tree.left is not None else None
        right_child_id = tree.right.node_id if tree.right is not None else None
        col_name = self.colnamesX if isinstance(self.colnamesX, str) else self.colnamesX[tree.feature_index]
        self.summary[current_id] = {
            "col": col_name,
            "col_ix": tree.feature_index,
            "th": _round(tree.threshold, rnd),
            "th_raw": tree.threshold,
            "type": tree.split_type,
            "parent": parent_id,
            "children": (left_child_id, right_child_id),
            "visit": tree.visited,
        }
        # An absent child is skipped: passing None on would restart at the root.
        if tree.left is not None:
            self._node_info(tree.left, current_id, rnd)
        if tree.right is not None:
            self._node_info(tree.right, current_id, rnd)

    def _get_leaf_ids(self):
        return [leaf.node_id for leaf in leaves_left_to_right(self.root)]

    def _get_tree_depth(self, node=None):
        if node is None:
            node = self.root
        if node.left is None and node.right is None:
            return 0
        # Only present children are measured: None would mean the root again.
        depths = [self._get_tree_depth(child) for child in (node.left, node.right) if child is not None]
        return 1 + max(depths)
