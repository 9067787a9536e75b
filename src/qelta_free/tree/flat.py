"""The flat form of a fitted tree that the compiled core predicts with.

Every decision that depends on Python objects (the leaf test, the split kind
compared by equality, the shrinkage test against ``psi``, the kind of scaler,
malformed fields) is taken here, once per call; the core then only routes
rows and applies the leaf models. A field that would make the row-by-row
evaluation fail is recorded as an error at that node, with the exception a
single-row call raises, so that only the rows reaching it fail.
"""
import numbers

import numpy as np
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

from qelta_free.model.node import is_leaf

# Node kinds, scaler kinds, leaf modes, leaf errors and row states as the core numbers them.
LEAF, MISSINGNESS, MISSING_RIGHT, MISSING_LEFT, NAN_NODE, ERROR_NODE = 0, 1, 2, 3, 4, 5
RAW, CENTER_SCALE, MUL_ADD, MUL_ADD_CLIP = 0, 1, 2, 3
KEEP, SHRINK, MEAN = 0, 1, 2
LEAF_OK, LEAF_ERR_BEFORE_MODEL, LEAF_ERR_AFTER_MODEL = 0, 1, 2
ROW_OK, ROW_NAN, ROW_ERR_ROUTING, ROW_ERR_AFTER_MODEL, ROW_ERR_FILL = 0, 1, 2, 3, 4


class FlatTree:
    """Arrays for the core plus what Python needs to explain a row's outcome.

    ``nodes[k]`` is the record behind flat node k (None for an absent child),
    ``errors[k]`` the exception a single row raises when it fails at node k,
    ``nc_ix[k]`` the used columns of leaf node k (for the used-features note).
    """

    def __init__(self):
        self.nodes = []
        self.errors = {}
        self.nc_ix = {}
        self.arrays = None


def _as_index(value, size):
    """numpy's reading of ``row[value]`` for a row of ``size`` entries, or the error it raises."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        return None, IndexError(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or "
            "boolean arrays are valid indices")
    j = int(value)
    if j < -size or j >= size:
        return None, IndexError(f"index {j} is out of bounds for axis 0 with size {size}")
    return (j + size if j < 0 else j), None


def _as_positions(nc_ix, size):
    """The used columns as non-negative positions, or the error numpy's indexing raises."""
    arr = np.asarray(nc_ix)
    if arr.ndim != 1 or (arr.size and arr.dtype.kind not in "iu"):
        return None, IndexError("arrays used as indices must be of integer (or boolean) type")
    arr = arr.astype(np.int64)
    bad = (arr < -size) | (arr >= size)
    if bad.any():
        return None, IndexError(f"index {int(arr[bad][0])} is out of bounds for axis 0 with size {size}")
    return np.where(arr < 0, arr + size, arr), None


def _scaler_params(scaler, cols, width):
    """(kind, shift, factor, clip_lo, clip_hi) reproducing ``scaler.transform`` on ``cols``, or an error."""
    if scaler is None:
        return None, AttributeError("'NoneType' object has no attribute 'transform'")
    n_in = getattr(scaler, "n_features_in_", None)
    if n_in is None:
        return None, ValueError(f"the leaf's {type(scaler).__name__} is not fitted")
    if n_in != width:
        return None, ValueError(
            f"X has {width} features, but {type(scaler).__name__} is expecting {n_in} features as input.")
    ones, zeros = np.ones(len(cols)), np.zeros(len(cols))
    if isinstance(scaler, RobustScaler):
        shift = np.asarray(scaler.center_, dtype=np.float64)[cols] if scaler.with_centering else zeros
        factor = np.asarray(scaler.scale_, dtype=np.float64)[cols] if scaler.with_scaling else ones
        return (CENTER_SCALE, shift, factor, 0.0, 0.0), None
    if isinstance(scaler, StandardScaler):
        shift = np.asarray(scaler.mean_, dtype=np.float64)[cols] if scaler.with_mean else zeros
        factor = np.asarray(scaler.scale_, dtype=np.float64)[cols] if scaler.with_std else ones
        return (CENTER_SCALE, shift, factor, 0.0, 0.0), None
    if isinstance(scaler, MinMaxScaler):
        shift = np.asarray(scaler.min_, dtype=np.float64)[cols]
        factor = np.asarray(scaler.scale_, dtype=np.float64)[cols]
        if scaler.clip:
            lo, hi = scaler.feature_range
            return (MUL_ADD_CLIP, shift, factor, float(lo), float(hi)), None
        return (MUL_ADD, shift, factor, 0.0, 0.0), None
    return None, TypeError(
        f"leaf scaler {type(scaler).__name__} is not supported: use RobustScaler, StandardScaler or MinMaxScaler")


def flatten(est, tree, p_route, p_leaf, truncation, scalar_routing=False):
    """Flat form of the tree under ``tree`` for rows of ``p_route`` features whose
    leaf models read rows of ``p_leaf`` features, under the estimator's current
    ``scaling``, ``psi`` and bounds."""
    flat = FlatTree()
    kind, feature, threshold, left, right, leaf = [], [], [], [], [], []
    intercept, coef_begin, scale_kind, clip_lo, clip_hi = [], [0], [], [], []
    mode, ybar, fpval, lb, ub, error = [], [], [], [], [], []
    col, beta, shift, factor = [], [], [], []

    scaled = est.scaling != "none"
    psi = est.psi
    bound_error = None
    y_lb = y_ub = 0.0
    if truncation:
        try:
            y_lb, y_ub = float(est.y_LB), float(est.y_UB)
        except Exception as exc:  # noqa: BLE001 - any failure fails the rows, as row-by-row
            bound_error = exc

    index_of = {}

    def slot(node):
        # Shared records get one flat node; absent children each get their own.
        if node is not None and id(node) in index_of:
            return index_of[id(node)]
        k = len(flat.nodes)
        flat.nodes.append(node)
        if node is not None:
            index_of[id(node)] = k
        for lst, v in ((kind, NAN_NODE), (feature, 0), (threshold, 0.0), (left, 0), (right, 0), (leaf, -1)):
            lst.append(v)
        pending.append(k)
        return k

    def fail(k, exc):
        kind[k] = ERROR_NODE
        flat.errors[k] = exc

    def add_leaf(k, node):
        s = len(intercept)
        kind[k], leaf[k] = LEAF, s
        err, exc = LEAF_OK, None
        cols = np.zeros(0, dtype=np.int64)
        b = np.zeros(0)
        b0 = np.nan
        params = (RAW, np.zeros(0), np.zeros(0), 0.0, 0.0)
        mean, weight, leaf_mode = np.nan, np.nan, KEEP
        lo = hi = 0.0
        try:
            n_used = len(node.nc_ix)
        except TypeError as e:
            err, exc = LEAF_ERR_BEFORE_MODEL, e
        if err == LEAF_OK:
            try:
                b = np.asarray(node.betas, dtype=np.float64).ravel()
            except (TypeError, ValueError) as e:
                err, exc = LEAF_ERR_BEFORE_MODEL, e
        if err == LEAF_OK and n_used > 0:
            cols, e = _as_positions(node.nc_ix, p_leaf)
            if e is not None:
                err, exc, cols = LEAF_ERR_BEFORE_MODEL, e, np.zeros(0, dtype=np.int64)
            else:
                flat.nc_ix[k] = cols
        elif err == LEAF_OK and b.size == 0:
            err, exc = LEAF_ERR_BEFORE_MODEL, IndexError("index 0 is out of bounds for axis 0 with size 0")
        if err == LEAF_OK:
            b0 = b[0] if b.size else np.nan
            if n_used > 0:
                # The scaler runs before the product, so its errors come first.
                if scaled:
                    params, e = _scaler_params(node.scaler, cols, p_leaf)
                    if e is not None:
                        err, exc = LEAF_ERR_AFTER_MODEL, e
                        params = (RAW, np.zeros(0), np.zeros(0), 0.0, 0.0)
                else:
                    params = (RAW, np.zeros(len(cols)), np.ones(len(cols)), 0.0, 0.0)
                if err == LEAF_OK and b.size - 1 != len(cols):
                    err, exc = LEAF_ERR_AFTER_MODEL, ValueError(
                        f"shapes ({len(cols)},) and ({max(b.size - 1, 0)},) not aligned")
        if err == LEAF_OK:
            try:
                if node.p_true > 0 and node.Fpval > psi:
                    leaf_mode, mean, weight = SHRINK, float(node.ybar), float(node.Fpval)
                elif node.p_true == 0:
                    leaf_mode, mean = MEAN, float(node.ybar)
            except Exception as e:  # noqa: BLE001 - the row-by-row evaluation would fail the same way
                err, exc = LEAF_ERR_AFTER_MODEL, e
        if err == LEAF_OK and truncation:
            if bound_error is not None:
                err, exc = LEAF_ERR_AFTER_MODEL, bound_error
            else:
                try:
                    lo, hi = float(node.yLB), float(node.yUB)
                except Exception as e:  # noqa: BLE001
                    err, exc = LEAF_ERR_AFTER_MODEL, e
        if err != LEAF_OK:
            flat.errors[k] = exc
            cols, params = np.zeros(0, dtype=np.int64), (RAW, np.zeros(0), np.zeros(0), 0.0, 0.0)
            b = np.zeros(1)
        intercept.append(float(b0) if err == LEAF_OK else np.nan)
        scale_kind.append(params[0])
        clip_lo.append(params[3])
        clip_hi.append(params[4])
        mode.append(leaf_mode)
        ybar.append(mean)
        fpval.append(weight)
        lb.append(lo)
        ub.append(hi)
        error.append(err)
        col.extend(cols.tolist())
        beta.extend(b[1:1 + len(cols)].tolist())
        shift.extend(np.asarray(params[1], dtype=np.float64).tolist())
        factor.extend(np.asarray(params[2], dtype=np.float64).tolist())
        coef_begin.append(len(col))

    pending = []
    slot(tree)
    while pending:
        k = pending.pop()
        node = flat.nodes[k]
        if node is None:
            fail(k, AttributeError("'NoneType' object has no attribute 'ybar'"))
            continue
        if is_leaf(node):
            add_leaf(k, node)
            continue
        if node.threshold is None:
            continue  # NaN by rule
        if not scalar_routing:
            j, e = _as_index(node.feature_index, p_route)
            if e is not None:
                fail(k, e)
                continue
            feature[k] = j
        st = node.split_type
        if st == 1:
            kind[k] = MISSINGNESS
        elif st == 2:
            kind[k] = MISSING_RIGHT
        elif st == 3:
            kind[k] = MISSING_LEFT
        else:
            continue  # NaN by rule
        if kind[k] != MISSINGNESS:
            try:
                threshold[k] = float(node.threshold)
            except (TypeError, ValueError) as e:
                fail(k, e)
                continue
        left[k] = slot(node.left)
        right[k] = slot(node.right)

    flat.arrays = {
        "kind": kind, "feature": feature, "threshold": threshold, "left": left, "right": right, "leaf": leaf,
        "intercept": intercept, "coef_begin": coef_begin, "scale_kind": scale_kind, "clip_lo": clip_lo,
        "clip_hi": clip_hi, "mode": mode, "ybar": ybar, "fpval": fpval, "lb": lb, "ub": ub, "error": error,
        "col": col, "beta": beta, "shift": shift, "factor": factor,
    }
    return flat


def leaf_fill(est, p_leaf):
    """(active, value, fillable, unfillable): the imputation the leaf evaluation applies.

    Column j of the row takes entry k of ``stat_vals`` when j is the k-th
    non-categorical column; a non-categorical column beyond the end of
    ``stat_vals`` cannot be filled, and a missing value there fails the row.
    """
    value = np.zeros(p_leaf)
    fillable = np.zeros(p_leaf, dtype=np.int8)
    unfillable = []
    if est.stat_vals is None:
        return False, value, fillable, unfillable
    stat_vals = np.asarray(est.stat_vals, dtype=np.float64).ravel()
    cols = range(p_leaf) if est.catvar is None else est.non_categ_cols
    for k, j in enumerate(cols):
        j = int(j)
        if not 0 <= j < p_leaf:
            continue
        if k < len(stat_vals):
            value[j] = stat_vals[k]
            fillable[j] = 1
        else:
            unfillable.append(j)
    return True, value, fillable, unfillable
