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
    if arr.ndim != 1 or arr.dtype.kind not in "iu":
        return None, IndexError("arrays used as indices must be of integer (or boolean) type")
    arr = arr.astype(np.int64, copy=False)
    lo, hi = arr.min(), arr.max()
    if lo < -size or hi >= size:
        bad = arr[(arr < -size) | (arr >= size)]
        return None, IndexError(f"index {int(bad[0])} is out of bounds for axis 0 with size {size}")
    return (np.where(arr < 0, arr + size, arr) if lo < 0 else arr), None


def scaler_params(scaler, cols, width):
    """(kind, shift, factor, clip_lo, clip_hi) reproducing ``scaler.transform`` on ``cols``, or an error."""
    if scaler is None:
        return None, AttributeError("'NoneType' object has no attribute 'transform'")
    n_in = getattr(scaler, "n_features_in_", None)
    if n_in is None:
        return None, ValueError(f"the leaf's {type(scaler).__name__} is not fitted")
    if n_in != width:
        return None, ValueError(
            f"X has {width} features, but {type(scaler).__name__} is expecting {n_in} features as input.")
    # Subtracting 0 and dividing by 1 are exact, so a switched-off step costs no accuracy.
    if isinstance(scaler, RobustScaler):
        shift = np.asarray(scaler.center_, dtype=np.float64)[cols] if scaler.with_centering else np.zeros(len(cols))
        factor = np.asarray(scaler.scale_, dtype=np.float64)[cols] if scaler.with_scaling else np.ones(len(cols))
        return (CENTER_SCALE, shift, factor, 0.0, 0.0), None
    if isinstance(scaler, StandardScaler):
        shift = np.asarray(scaler.mean_, dtype=np.float64)[cols] if scaler.with_mean else np.zeros(len(cols))
        factor = np.asarray(scaler.scale_, dtype=np.float64)[cols] if scaler.with_std else np.ones(len(cols))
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


_EMPTY_COLS = np.zeros(0, dtype=np.int64)
_EMPTY = np.zeros(0)


def _leaf_record(node, p_leaf, scaled, psi, truncation, bound_error):
    """(error kind, exception, cols, betas, scale params, intercept, mode, ybar, fpval, lb, ub) of one leaf.

    The checks follow the order of the row-by-row evaluation, so the
    exception recorded is the one a single row would meet first.
    """
    params = (RAW, _EMPTY, _EMPTY, 0.0, 0.0)
    fail = LEAF_ERR_BEFORE_MODEL
    try:
        n_used = len(node.nc_ix)
        b = np.asarray(node.betas, dtype=np.float64).ravel()
    except (TypeError, ValueError) as e:
        return fail, e
    cols = _EMPTY_COLS
    if n_used > 0:
        cols, e = _as_positions(node.nc_ix, p_leaf)
        if e is not None:
            return fail, e
    elif b.size == 0:
        return fail, IndexError("index 0 is out of bounds for axis 0 with size 0")
    fail = LEAF_ERR_AFTER_MODEL
    if n_used > 0:
        # The scaler runs before the product, so its errors come first.
        if scaled:
            params, e = scaler_params(node.scaler, cols, p_leaf)
            if e is not None:
                return fail, e
        if b.size - 1 != len(cols):
            return fail, ValueError(f"shapes ({len(cols)},) and ({max(b.size - 1, 0)},) not aligned")
    mode, mean, weight = KEEP, np.nan, np.nan
    try:
        if node.p_true > 0 and node.Fpval > psi:
            mode, mean, weight = SHRINK, float(node.ybar), float(node.Fpval)
        elif node.p_true == 0:
            mode, mean = MEAN, float(node.ybar)
    except Exception as e:  # noqa: BLE001 - the row-by-row evaluation fails the same way
        return fail, e
    lo = hi = 0.0
    if truncation:
        if bound_error is not None:
            return fail, bound_error
        try:
            lo, hi = float(node.yLB), float(node.yUB)
        except Exception as e:  # noqa: BLE001
            return fail, e
    return LEAF_OK, None, cols, b, params, float(b[0]), mode, mean, weight, lo, hi


def flatten(est, tree, p_route, p_leaf, truncation, scalar_routing=False):
    """Flat form of the tree under ``tree`` for rows of ``p_route`` features whose
    leaf models read rows of ``p_leaf`` features, under the estimator's current
    ``scaling``, ``psi`` and bounds."""
    flat = FlatTree()
    kind, feature, threshold, left, right, leaf = [], [], [], [], [], []
    intercept, n_coef, scale_kind, clip_lo, clip_hi = [], [], [], [], []
    mode, ybar, fpval, lb, ub, error = [], [], [], [], [], []
    col, beta, shift, factor = [], [], [], []

    scaled = est.scaling != "none"
    psi = est.psi
    bound_error = None
    if truncation:
        try:
            float(est.y_LB), float(est.y_UB)
        except Exception as exc:  # noqa: BLE001 - any failure fails the rows, as row by row
            bound_error = exc

    index_of = {}
    pending = []

    def slot(node):
        # Shared records get one flat node; absent children each get their own.
        if node is not None:
            k = index_of.get(id(node))
            if k is not None:
                return k
        k = len(flat.nodes)
        flat.nodes.append(node)
        if node is not None:
            index_of[id(node)] = k
        kind.append(NAN_NODE)
        feature.append(0)
        threshold.append(0.0)
        left.append(0)
        right.append(0)
        leaf.append(-1)
        pending.append(k)
        return k

    slot(tree)
    while pending:
        k = pending.pop()
        node = flat.nodes[k]
        if node is None:
            kind[k] = ERROR_NODE
            flat.errors[k] = AttributeError("'NoneType' object has no attribute 'ybar'")
            continue
        if is_leaf(node):
            kind[k], leaf[k] = LEAF, len(intercept)
            rec = _leaf_record(node, p_leaf, scaled, psi, truncation, bound_error)
            if rec[0] != LEAF_OK:
                flat.errors[k] = rec[1]
                error.append(rec[0])
                intercept.append(np.nan)
                n_coef.append(0)
                scale_kind.append(RAW)
                for lst in (clip_lo, clip_hi, ybar, fpval, lb, ub):
                    lst.append(0.0)
                mode.append(KEEP)
                continue
            _, _, cols, b, params, b0, m, mean, weight, lo, hi = rec
            error.append(LEAF_OK)
            intercept.append(b0)
            n_coef.append(len(cols))
            scale_kind.append(params[0])
            clip_lo.append(params[3])
            clip_hi.append(params[4])
            mode.append(m)
            ybar.append(mean)
            fpval.append(weight)
            lb.append(lo)
            ub.append(hi)
            if len(cols):
                flat.nc_ix[k] = cols
                col.append(cols)
                beta.append(b[1:])
                if params[0] == RAW:
                    shift.append(np.zeros(len(cols)))
                    factor.append(np.ones(len(cols)))
                else:
                    shift.append(params[1])
                    factor.append(params[2])
            continue
        if node.threshold is None:
            continue  # NaN by rule
        if not scalar_routing:
            j, e = _as_index(node.feature_index, p_route)
            if e is not None:
                kind[k] = ERROR_NODE
                flat.errors[k] = e
                continue
            feature[k] = j
        st = node.split_type
        if st == 1:
            kd = MISSINGNESS
        elif st == 2:
            kd = MISSING_RIGHT
        elif st == 3:
            kd = MISSING_LEFT
        else:
            continue  # NaN by rule
        if kd != MISSINGNESS:
            try:
                threshold[k] = float(node.threshold)
            except (TypeError, ValueError) as e:
                kind[k] = ERROR_NODE
                flat.errors[k] = e
                continue
        kind[k] = kd
        left[k] = slot(node.left)
        right[k] = slot(node.right)

    def cat(parts, dtype):
        return np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype=dtype)

    flat.arrays = {
        "kind": np.asarray(kind, dtype=np.int32), "feature": np.asarray(feature, dtype=np.int64),
        "threshold": np.asarray(threshold, dtype=np.float64), "left": np.asarray(left, dtype=np.int64),
        "right": np.asarray(right, dtype=np.int64), "leaf": np.asarray(leaf, dtype=np.int64),
        "intercept": np.asarray(intercept, dtype=np.float64),
        "coef_begin": np.concatenate([[0], np.cumsum(n_coef, dtype=np.int64)]).astype(np.int64),
        "scale_kind": np.asarray(scale_kind, dtype=np.int32), "clip_lo": np.asarray(clip_lo, dtype=np.float64),
        "clip_hi": np.asarray(clip_hi, dtype=np.float64), "mode": np.asarray(mode, dtype=np.int32),
        "ybar": np.asarray(ybar, dtype=np.float64), "fpval": np.asarray(fpval, dtype=np.float64),
        "lb": np.asarray(lb, dtype=np.float64), "ub": np.asarray(ub, dtype=np.float64),
        "error": np.asarray(error, dtype=np.int32),
        "col": cat(col, np.int64), "beta": cat(beta, np.float64), "shift": cat(shift, np.float64),
        "factor": cat(factor, np.float64),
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
