"""Tree growth: the stopping rule, the exhaustive best-split search with its
three routings of missing values, the error-reduction criterion and leaf
assembly.

The search and the growth run in the compiled core (``_core.best_split``,
``_core.grow_tree``); the methods here resolve the estimator's options, turn
the core's results into the ``best_split`` record and ``Node`` objects, and
print the notes in the order the growth produced them.

The core calls its own search, scoring and leaf routines: overriding one of
the internal methods below in a subclass does not change what ``_build_tree``
does.
"""
import numbers
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from sklearn.exceptions import ConvergenceWarning

from qelta_free import _core
from qelta_free.model.node import Node, ScaledRows, TrainingRows
from qelta_free.tree.leaf import as_f64, leaf_node_fields, leaf_options, print_notes

CONSTANT_LEAF_NOTE = "ℹ️ Note: all columns are constant in this leaf. Only the mean target can be learned."
NO_THRESHOLD = 12321
_TRUNC_STEPS = [-0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


def resolve_trunc_list(est):
    """The truncation candidates every leaf searches."""
    option = est.trunc_list
    if isinstance(option, str) and option == "auto":
        return [100 if est.TS else 3] + list(_TRUNC_STEPS)
    if isinstance(option, (numbers.Integral, numbers.Real, np.number)):
        return [option]
    return option


def fill_vector(est, p):
    """Per feature column its imputation value, NaN where `_fill_NAs` leaves
    the column alone (no missing values in training, or a categorical column)."""
    fill = np.full(p, np.nan)
    if getattr(est, "df_NAs", None) is None:
        return fill
    cols = range(p) if est.catvar is None else est.non_categ_cols
    stat_vals = np.asarray(est.stat_vals, dtype=np.float64).ravel()
    for k, j in enumerate(cols):
        if k < len(stat_vals) and j < p:
            fill[j] = stat_vals[k]
    return fill


# Below this many values one thread sorts every column: threads would cost more than they save.
_PARALLEL_SORT_CELLS = 200_000


def sorted_orders(features, dtype=np.int64):
    """Per feature column, the row order that sorts it (NaN last), as the
    columns of one Fortran-ordered integer matrix: numpy's argsort of each
    column, sorted as contiguous lanes.

    `dtype` np.int32 holds the orders of a large matrix in half the memory
    (the core reads either); int64 is kept where 32 bits cannot hold the
    row positions.

    numpy sorts without holding the interpreter, so large matrices have
    their columns sorted on as many threads as the core would use; each
    column is the same argsort either way."""
    features = np.asarray(features)
    n, p = features.shape
    dtype = np.dtype(dtype)
    if dtype != np.int64 and n > np.iinfo(dtype).max:
        dtype = np.dtype(np.int64)
    threads = min(p, _core.max_threads())
    if dtype == np.int64 and (threads < 2 or n * p < _PARALLEL_SORT_CELLS):
        return np.argsort(features.T, axis=1).T
    out = np.empty((n, p), dtype=dtype, order="F")

    def sort_column(j):
        out[:, j] = np.argsort(features[:, j])

    if threads < 2 or n * p < _PARALLEL_SORT_CELLS:
        for j in range(p):
            sort_column(j)
        return out
    with ThreadPoolExecutor(max_workers=threads) as pool:
        # list(): a column's error is raised here.
        list(pool.map(sort_column, range(p)))
    return out


def sorted_index_dict(order):
    """The estimator's ``sorted_ix_dict``: views of the columns of one order matrix."""
    return {j: order[:, j] for j in range(order.shape[1])}


def _shared_order_matrix(cols):
    """The Fortran-ordered (rows, features) int64 or int32 matrix whose columns the
    given arrays are, or None when they are not the columns of one such matrix."""
    base = cols[0].base if cols else None
    if not isinstance(base, np.ndarray) or base.dtype not in (np.int64, np.int32) or base.ndim != 2:
        return None
    whole = base.T if base.flags.c_contiguous else base
    if not whole.flags.f_contiguous or whole.shape[1] != len(cols):
        return None
    for j, c in enumerate(cols):
        if c.base is not base or c.shape != (whole.shape[0],) or c.ctypes.data != whole[:, j].ctypes.data \
                or c.strides != whole[:, j].strides:
            return None
    return whole


def sorted_matrix(sorted_ix_dict, p):
    """The per-feature argsorts as one (rows, features) integer matrix, column-major:
    the matrix the columns already view, else an int64 copy.

    Filled column by column when it must be copied: stacking, converting and
    reordering would each hold another copy of a matrix as large as the features."""
    cols = [np.asarray(sorted_ix_dict[j]) for j in range(p)]
    shared = _shared_order_matrix(cols)
    if shared is not None:
        # The dict already views the columns of one order matrix: no copy.
        return shared
    if not cols:
        return np.asfortranarray(np.column_stack(cols).astype(np.int64))
    out = np.empty((cols[0].shape[0], p), dtype=np.int64, order="F")
    for j, c in enumerate(cols):
        out[:, j] = c
    return out


class GrowthMixin:
    """Split search and tree growth of ``QELTARegressor``."""

    # Fast scoring by sufficient statistics; True refits every candidate's rows
    # (the reference the fast mode is held against; both choose the same splits).
    _exact_split_search = False

    # -- options as the core reads them ------------------------------------
    def _split_args(self, p):
        catvar = [] if self.catvar is None else [int(j) for j in self.catvar]
        max_depth = -1 if self.max_depth is None else int(self.max_depth)
        verbose = 1 if self.verboseCV > 0 else 0
        return dict(fill=fill_vector(self, p), catvar=catvar, max_depth=max_depth,
                    stopping_r2=float(self.stoppingR2), clip_lo=float(self.YLB_root0),
                    clip_hi=float(self.YUB_root0), verbose=verbose, exact=bool(self._exact_split_search))

    # -- growth ----------------------------------------------------------------
    def _build_tree(self, dataset, row_indices, ref_ds, inCV=True, curr_depth=0, curr_R2=0, node_id=1,
                    order_rows=None, block_rows=None):
        """Grows the subtree of `dataset` (a node block) and returns (root, next identifier).

        `sorted_ix_dict` orders the rows of `ref_ds`, and `row_indices` are the
        block rows' positions there, unless `order_rows` gives those positions
        (then `row_indices` only label the leaves' rows).

        With `block_rows` (ascending positions) the subtree is that of those
        rows of `dataset`, read in place rather than copied into a block of
        their own: `dataset` is then its own reference (`sorted_ix_dict`
        orders its rows), the nodes' blocks are rows of it, and `row_indices`
        label the listed rows.
        """
        dataset = np.asarray(dataset)
        num_samples = dataset.shape[0] if block_rows is None else len(block_rows)
        num_features = dataset.shape[1] - 1
        if num_samples > self.min_samples_split:
            # A missing max_depth fails here as the comparison itself would.
            curr_depth < self.max_depth
        trunc_list = resolve_trunc_list(self)
        args = self._split_args(num_features)
        mdl = bool(self.MDL_leaves) and not inCV
        opts = leaf_options(self, trunc_list, mdl=mdl, scaling=self.scaling)
        en_tol = float(self.EN_tol) if isinstance(self.EN_tol, float) else -1.0
        ts_switch = bool(self.TS) and bool(self.notStationary)
        row_indices = np.asarray(row_indices)
        # The core reads column-major blocks; of the reference it reads only the shape.
        block = np.asfortranarray(dataset, dtype=np.float64)
        ref = np.asarray(ref_ds)
        if block_rows is not None:
            core_rows = block_rows
        else:
            core_rows = row_indices if order_rows is None else np.asarray(order_rows)
        nodes, next_id, _ = _core.grow_tree(
            block, np.asarray(core_rows, dtype=np.int64), ref,
            sorted_matrix(self.sorted_ix_dict, num_features), args["fill"], args["catvar"], bool(inCV),
            args["max_depth"], args["stopping_r2"], args["clip_lo"], args["clip_hi"], args["verbose"],
            args["exact"], float(self.min_samples_split), opts, en_tol, ts_switch, int(curr_depth),
            float(curr_R2), int(node_id), in_place=block_rows is not None)

        del block, ref
        # Nodes read their blocks from `dataset` by row position (one matrix
        # for the whole tree); where the positions are the row indices
        # themselves, one array serves as both.
        if block_rows is None:
            identity = row_indices.dtype == np.int64 and bool(np.array_equal(row_indices, np.arange(num_samples)))
            label = None
        else:
            identity = False
            listed = np.asarray(block_rows)

            def label(rows):
                return row_indices[np.searchsorted(listed, rows)]
        whole = block_rows is None
        fill = args["fill"]

        def build(i, top):
            d = nodes[i]
            rows = d["rows"]
            print_notes(d["notes"])
            if d["leaf"]:
                r = d["fit"]
                if d["scaling_off"] and self.scaling != "none":
                    self.scaling = "none"
                warnings.filterwarnings("ignore", category=ConvergenceWarning)
                if r["constant_leaf"] and not inCV:
                    print(CONSTANT_LEAF_NOTE)
                print_notes(r["notes"])
                leaf_rows = rows if identity else row_indices[rows] if label is None else label(rows)
                X_rows = TrainingRows(dataset, rows, "X")
                fields = leaf_node_fields(self, r, trunc_list, scaled=ScaledRows(X_rows, fill, r["scaler"]))
                return Node(y_leaf=TrainingRows(dataset, rows, "y"), row_indices=leaf_rows, X_node=X_rows,
                            node_id=d["node_id"], **fields)
            left = build(d["left"], False)
            right = build(d["right"], False)
            ds = TrainingRows(dataset, None if top and whole else rows)
            threshold = NO_THRESHOLD if d["split_type"] == 1 else np.float64(d["threshold"])
            return Node(d["split_type"], d["feature_index"], threshold, left, right,
                        np.float64(d["SSE_red"]), d["betas"], ds=ds, d=d["depth"], node_id=d["node_id"])

        root = build(0, True)
        # The recursive closure refers to itself: emptying its cell lets the
        # core's node records go now rather than at the next garbage collection.
        del build
        return root, next_id

    # -- best-split search ---------------------------------------------------
    def _get_best_split(self, dataset, num_features, row_indices, ref_ds, inCV, curr_depth):
        dataset = np.asarray(dataset)
        row_indices = np.asarray(row_indices)
        p = dataset.shape[1] - 1
        args = self._split_args(p)
        rec = _core.best_split(as_f64(dataset), row_indices.astype(np.int64), as_f64(ref_ds),
                               sorted_matrix(self.sorted_ix_dict, p), args["fill"], args["catvar"], bool(inCV),
                               int(curr_depth), args["max_depth"], args["stopping_r2"], args["clip_lo"],
                               args["clip_hi"], args["verbose"], args["exact"])
        print_notes(rec["notes"])
        best_split = {}
        if not rec["found"]:
            return best_split
        L, R = rec["left_rows"], rec["right_rows"]
        extra = {} if rec["split_type"] == 1 else {"threshold": np.float64(rec["threshold"])}
        self._update_best_split(best_split, rec["split_type"], rec["feature_index"], dataset[L], dataset[R],
                                row_indices[L], row_indices[R], np.float64(rec["SSE_red"]), rec["betas"],
                                np.float64(rec["R2_left"]), np.float64(rec["R2_right"]), **extra)
        return best_split

    def _get_unique_values(self, sorted_list):
        return _core.unique_sorted_values(np.asarray(sorted_list, dtype=np.float64))

    def _should_skip(self, num_unique_vals, num_features, inCV, curr_depth):
        if inCV:
            return num_unique_vals > 10
        if curr_depth == 0 or curr_depth + 1 == self.max_depth:
            return num_unique_vals > 250 / 2**curr_depth and num_unique_vals * num_features > 1000.0 / 2**curr_depth
        return num_unique_vals > 25 / 2**curr_depth and num_unique_vals * num_features > 100.0 / 2**curr_depth

    def _update_best_split(self, best_split, split_type, feature_index, dataset_left, dataset_right, indices_left,
                           indices_right, curr_SSE_red, betas, R2_left, R2_right, threshold=NO_THRESHOLD):
        best_split["split_type"] = split_type
        best_split["feature_index"] = feature_index
        best_split["threshold"] = threshold
        best_split["dataset_left"] = dataset_left
        best_split["dataset_right"] = dataset_right
        best_split["indices_left"] = indices_left
        best_split["indices_right"] = indices_right
        best_split["SSE_red"] = curr_SSE_red
        best_split["betas"] = betas
        best_split["R2_left"] = R2_left
        best_split["R2_right"] = R2_right
        return best_split, curr_SSE_red

    # -- split scoring -------------------------------------------------------
    def _SSE_reduction_wrapper(self, dataset, dataset_left, dataset_right):
        dataset = np.asarray(dataset)
        p = dataset.shape[1] - 1
        betas, red, r2l, r2r, notes = _core.score_split(
            as_f64(dataset), as_f64(dataset_left), as_f64(dataset_right), fill_vector(self, p), float(self.YLB_root0),
            float(self.YUB_root0), 1 if self.verboseCV > 0 else 0)
        print_notes(notes)
        return betas, np.float64(red), np.float64(r2l), np.float64(r2r)

    def _SSE_reduction(self, y_parent, yhat_parent, y_l_child, yhat_l_child, y_r_child, yhat_r_child):
        def vec(a, like):
            a = np.asarray(a, dtype=np.float64)
            return np.full(len(like), float(a)) if a.ndim == 0 else a.ravel()

        y_parent, y_l_child, y_r_child = (np.asarray(v, dtype=np.float64).ravel()
                                          for v in (y_parent, y_l_child, y_r_child))
        red, r2l, r2r = _core.sse_reduction(y_parent, vec(yhat_parent, y_parent), y_l_child,
                                            vec(yhat_l_child, y_l_child), y_r_child, vec(yhat_r_child, y_r_child))
        return np.float64(red), np.float64(r2l), np.float64(r2r)
