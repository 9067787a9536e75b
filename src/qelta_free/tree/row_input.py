"""Rows handed to a fitted model: the checks and the one reading that
`predict`, `explain`, `compare` and `importance` share.

A fitted model reads the table it was trained on the way `fit` read it: when
`fit` dropped repeated columns, a table of the width `fit` was given loses
the same columns again (by name for frames that carry the names `fit` saw,
by position otherwise).
"""
import numpy as np
import pandas as pd

# Entries that are no single value: a cell holding one of these is a table
# or a record put where a number or a category belongs.
_CONTAINERS = (dict, list, tuple, set, frozenset, np.ndarray, pd.Series, pd.DataFrame)

# What pandas' type inference reports for columns that cannot hold a container.
_PLAIN_KINDS = frozenset(("string", "bytes", "integer", "floating", "mixed-integer-float", "decimal", "complex",
                          "boolean", "empty", "datetime64", "datetime", "date", "timedelta64", "timedelta",
                          "time", "period", "categorical", "interval"))


def _kind_word(obj):
    return type(obj).__name__


def is_sparse(obj):
    from scipy import sparse

    return sparse.issparse(obj)


def refuse_sparse(obj, name="X"):
    """One-line ValueError for a scipy sparse matrix, with the way out."""
    if is_sparse(obj):
        raise ValueError(f"{name} is a scipy sparse matrix ({_kind_word(obj)}); sparse input is not supported: "
                         f"pass {name}.toarray() instead.")


def container_positions(values):
    """Flat positions of the entries of an object array that hold a container."""
    flat = values.reshape(-1) if values.ndim else values.reshape(1)
    if pd.api.types.infer_dtype(flat, skipna=True) in _PLAIN_KINDS:
        return np.array([], dtype=np.intp)
    return np.flatnonzero([isinstance(v, _CONTAINERS) for v in flat])


def refuse_container_column(col, j, label, row_labels=None, of=""):
    """One-line ValueError when column j (its values col, its label as the
    message shows it) holds a container; rows named by row_labels, else by
    position."""
    bad = container_positions(col)
    if bad.size:
        i = int(bad[0])
        row = repr(row_labels[i]) if row_labels is not None else str(i)
        raise ValueError(f"Column {label}(position {j}){of} holds non-scalar values (a {_kind_word(col[i])} in "
                         f"row {row}); give one number or category per cell.")


def refuse_containers(values, names, name="X"):
    """One-line ValueError when an object array (scalar, one row or rows)
    holds a dict, a list or another container where a value belongs."""
    if not isinstance(values, np.ndarray) or values.dtype != object:
        return
    if values.ndim == 2:
        for j in range(values.shape[1]):
            refuse_container_column(values[:, j], j, _label(names, j, values.shape[1]), of=f" of {name}")
        return
    bad = container_positions(values)
    if bad.size:
        first = values.reshape(-1)[bad[0]] if values.ndim else values.item()
        hint = (" (a list of records becomes a table with pd.DataFrame(records))"
                if isinstance(first, dict) else "")
        raise ValueError(f"{name} holds a {_kind_word(first)} where a feature value is expected; give rows of "
                         f"values, or a data frame{hint}.")


def _label(names, j, width):
    if names is None or isinstance(names, str) or len(names) != width:
        return ""
    return f"{names[j]!r} "


def refuse_infinite_cells(values, names, catvar, row_labels=None):
    """One-line ValueError naming the first non-categorical column of the
    rows that holds +-inf, worded as `fit` words it."""
    if not isinstance(values, np.ndarray) or values.ndim > 2:
        return
    rows = values.reshape(1, -1) if values.ndim < 2 else values
    cat = set() if catvar is None else {int(c) for c in catvar}
    numeric_positions = [j for j in range(rows.shape[1]) if j not in cat]
    if not numeric_positions:
        return
    if rows.dtype.kind == "f" and not cat:
        bad = np.isinf(rows)
        if not bad.any():
            return
        columns = {j: bad[:, j] for j in np.flatnonzero(bad.any(axis=0))}
    elif rows.dtype.kind in "fc" or rows.dtype == object:
        columns = {}
        for j in numeric_positions:
            try:
                col = np.asarray(rows[:, j], dtype=np.float64)
            except (TypeError, ValueError):
                continue  # not numbers: the row's prediction fails on its own
            bad = np.isinf(col)
            if bad.any():
                columns[j] = bad
                break
    else:
        return
    if not columns:
        return
    j = min(columns)
    i = int(np.flatnonzero(columns[j])[0])
    label = _label(names, j, rows.shape[1])
    where = ""
    if values.ndim == 2:
        where = f" (row {row_labels[i]!r})" if row_labels is not None else f" (row {i})"
    raise ValueError(f"Column {label}(position {j}) holds an infinite value{where}; numeric features take "
                     "finite numbers, or NaN where a value is missing.")


def given_width(est):
    """(labels of the table `fit` was given, positions it kept), or None when
    `fit` dropped no column."""
    given = getattr(est, "colnamesX_given", None)
    kept = getattr(est, "kept_columns_ix", None)
    if given is None or kept is None:
        return None
    return pd.Index(given), np.asarray(kept, dtype=np.intp)


def without_removed_columns(est, X):
    """X as the fitted model reads it: a table, a row or an array of the width
    `fit` was given loses the columns `fit` dropped as repeats.

    Frames (and rows as a Series) carrying exactly the labels `fit` was given
    are read by name, in any order; anything else of that width by position.
    Other widths are returned unchanged.
    """
    dropped = given_width(est)
    if dropped is None:
        return X
    given, kept = dropped
    width = len(given)
    if isinstance(X, (pd.DataFrame, pd.Series)):
        labels = X.columns if isinstance(X, pd.DataFrame) else X.index
        if len(labels) != width:
            return X
        if (given.is_unique and labels.is_unique and set(labels) == set(given)):
            names = given[kept]
            return X.loc[:, names] if isinstance(X, pd.DataFrame) else X.loc[names]
        return X.iloc[:, kept] if isinstance(X, pd.DataFrame) else X.iloc[kept]
    if isinstance(X, np.ndarray) and X.ndim in (1, 2) and X.shape[-1] == width:
        return X[..., kept]
    return X
