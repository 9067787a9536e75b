"""Training input: the banner, the accepted input forms, duplicate columns,
categorical positions and the cleaning of rows and columns.

Every function here works on copies: the caller's tables and arrays are never
changed.
"""
import datetime
import numbers
import weakref

import numpy as np
import pandas as pd

from qelta_free.tree.row_input import refuse_container_column, refuse_sparse

_FEATURE_KINDS = "X must be a pandas DataFrame or a two-dimensional numpy array"


# -- banner ------------------------------------------------------------------
def banner_lines(version, year=None):
    """The four framed lines printed when training starts."""
    if year is None:
        year = datetime.date.today().year
    title_1 = "QELTA\u2122 regression model tree [v" + str(version) + "]"
    title_2 = f"qelta_free: sparse linear models in the leaves, missing values routed \u00b7 {year}"
    max_length = max(len(title_1), len(title_2))
    if len(title_1) < max_length:
        padding = " " * ((max_length - len(title_1)) // 2)
        title_1 = padding + title_1 + padding
        if len(title_1) < max_length:
            title_1 += " "
    frame = "=" * max_length
    return [frame, title_1, title_2, frame]


# -- input forms -------------------------------------------------------------
def _target_name(Y):
    try:
        return Y.name
    except AttributeError:
        return "y"


def _target_column(Y, n_rows):
    """A target as a flat array, with a clear error for shapes that are not one column."""
    if Y.ndim == 2:
        if Y.shape[1] != 1:
            raise ValueError(
                f"Y must be one column of target values; got an array of shape {Y.shape}."
            )
        Y = Y[:, 0]
    elif Y.ndim != 1:
        raise ValueError(f"Y must be one column of target values; got an array of shape {Y.shape}.")
    if len(Y) != n_rows:
        raise ValueError(f"X has {n_rows} rows but Y has {len(Y)} values.")
    return Y


# The float64 arrays _joined_frame made, by id: only these may become the
# Dataset matrix as they are (see joined_dataset), never an array of the caller's.
_JOINED = weakref.WeakValueDictionary()


def _joined_frame(X, y):
    """A frame of the features and then the target, in numpy's common type.

    A float64 one is built column-major, as the frame keeps its values, and
    the frame views it rather than holding a copy beside it."""
    try:
        common = np.result_type(X, y)
    except TypeError:
        common = None
    if common != np.float64:
        return pd.DataFrame(np.concatenate([X, y.reshape(-1, 1)], axis=1))
    joined = np.empty((X.shape[0], X.shape[1] + 1), order="F")
    joined[:, :-1] = X
    joined[:, -1] = y
    _JOINED[id(joined)] = joined
    return pd.DataFrame(joined, copy=False)


def joined_dataset(features, target):
    """The array `_joined_frame` made whose leading columns `features` view,
    when its last column is `target` bit for bit: the Dataset matrix that
    joining the two would make, already made. None otherwise."""
    root = features
    while isinstance(root.base, np.ndarray):
        root = root.base
    if _JOINED.get(id(root)) is not root:
        return None
    n, p = features.shape
    if (root.shape != (n, p + 1) or not root.flags.f_contiguous or features.ctypes.data != root.ctypes.data
            or features.strides != root.strides):
        return None
    target = np.ascontiguousarray(target, dtype=np.float64).reshape(-1)
    if target.shape != (n,) or not np.array_equal(root[:, -1].view(np.uint64), target.view(np.uint64)):
        return None
    return root


def normalise_input(X, Y):
    """Bring (X, Y) into the working form: a data frame of features and a target Series.

    Returns ``(X, Y, nameY, y_labels)``: `Y` sits on the row index of `X` so
    rows and targets pair by position, and `y_labels` are the caller's own
    labels of the target (used to name dropped rows).
    """
    refuse_sparse(X, "X")
    refuse_sparse(Y, "Y")
    if Y is None:
        raise ValueError("Y is missing: fit needs the target, one value per row of X.")
    if isinstance(X, np.ndarray):
        if X.ndim != 2:
            raise ValueError(f"{_FEATURE_KINDS}; got a numpy array of shape {X.shape}.")
        if isinstance(Y, np.ndarray):
            y_name = "y"
            y_arr = Y
        else:
            y_name = _target_name(Y)
            if isinstance(Y, pd.DataFrame):
                y_name = Y.columns[0] if Y.shape[1] == 1 else y_name
            try:
                y_arr = Y.to_numpy()
            except AttributeError:
                y_arr = np.array(Y)
        y_arr = _target_column(np.asarray(y_arr), X.shape[0])
        # One joined array, so features and target share numpy's common type
        # (integer features with a float target become floats).
        df_tmp = _joined_frame(X, y_arr)
        newcols = ["x" + str(j) for j in df_tmp.columns]
        newcols[-1] = y_name
        df_tmp.columns = newcols
        X_out = df_tmp.iloc[:, :-1]
        Y_out = df_tmp.iloc[:, -1]
        return X_out, Y_out, y_name, Y_out.index

    if not isinstance(X, pd.DataFrame):
        raise ValueError(f"{_FEATURE_KINDS}; got {type(X).__name__}.")

    n_rows = X.shape[0]
    if isinstance(Y, pd.Series):
        if len(Y) != n_rows:
            raise ValueError(f"X has {n_rows} rows but Y has {len(Y)} values.")
        nameY = Y.name
        y_labels = Y.index
        y_values = Y.to_numpy()
        X_out = X.copy()
    else:
        if isinstance(Y, np.ndarray):
            nameY = None
            y_values = _target_column(Y, n_rows)
        elif isinstance(Y, pd.DataFrame):
            if Y.shape[1] != 1:
                raise ValueError(
                    f"Y must be one column of target values; got a DataFrame with {Y.shape[1]} columns."
                )
            nameY = Y.columns[0]
            y_values = _target_column(Y.to_numpy(), n_rows)
        elif isinstance(Y, (list, tuple)):
            nameY = "y"
            y_values = _target_column(np.asarray(Y), n_rows)
        else:
            raise ValueError(
                "Y must be a pandas Series, a one-dimensional numpy array or a list of numbers; "
                f"got {type(Y).__name__}."
            )
        # An array target has no labels of its own: both sides are renumbered
        # (on a copy, never the caller's frame).
        X_out = X.reset_index(drop=True)
        y_labels = pd.RangeIndex(n_rows)
    Y_out = pd.Series(np.asarray(y_values), index=X_out.index, name=nameY)
    return X_out, Y_out, nameY, y_labels


# -- duplicate columns -------------------------------------------------------
def _exact_values(values, missing):
    """The key of a column that float64 cannot hold exactly: its values as
    Python numbers, which compare exactly (2**53 + 1 differs from 2.0**53)."""
    def exact(v):
        return int(v) if isinstance(v, (numbers.Integral, np.integer)) else float(v)
    return ("exact", tuple(None if m else exact(v) for v, m in zip(values, missing)))


def _integers_fit_float64(ints):
    """Whether every integer converts to float64 and back unchanged."""
    limit = 2.0 ** 64 if ints.dtype.kind == "u" else 2.0 ** 63
    with np.errstate(invalid="ignore", over="ignore"):
        as_float = ints.astype(np.float64)
        # Outside the integer type's range the way back is undefined: tested first.
        in_range = np.abs(as_float) < limit
        return bool(in_range.all() and np.array_equal(as_float.astype(ints.dtype), ints))


def _column_key(col):
    """A hashable key under which columns holding equal values collide exactly.

    Values compare as values (1 equals 1.0, True equals 1), and missing entries
    in the same rows are equal. Integers that float64 cannot hold (nanosecond
    timestamps, say) are compared as the integers they are.
    """
    values = col.to_numpy()
    if pd.api.types.is_integer_dtype(col.dtype):
        missing = np.asarray(col.isna(), dtype=bool)
        if isinstance(col.dtype, pd.api.extensions.ExtensionDtype):
            ints = col.to_numpy(dtype=col.dtype.numpy_dtype, na_value=0)
        else:
            ints = values
        if not _integers_fit_float64(ints):
            return _exact_values(ints, missing)
        as_float = col.to_numpy(dtype=np.float64, na_value=np.nan)
    elif pd.api.types.is_numeric_dtype(col.dtype) or pd.api.types.is_bool_dtype(col.dtype):
        as_float = col.to_numpy(dtype=np.float64, na_value=np.nan)
    elif values.dtype == object:
        missing = pd.isna(values)
        present = values[~missing]
        if all(isinstance(v, numbers.Number) for v in present):
            if any(isinstance(v, (numbers.Integral, np.integer)) and not isinstance(v, (bool, np.bool_))
                   and float(v) != int(v) for v in present):
                return _exact_values(values, missing)
            as_float = pd.to_numeric(pd.Series(values, dtype=object)).to_numpy(
                dtype=np.float64, na_value=np.nan
            )
        else:
            as_float = None
    else:
        as_float = None
    if as_float is not None:
        as_float = as_float + 0.0  # -0.0 and 0.0 are the same value
        as_float[np.isnan(as_float)] = np.nan  # one NaN bit pattern
        return ("num", as_float.tobytes())
    missing = pd.isna(values)
    return ("obj", tuple(None if m else v for v, m in zip(values, missing)))


def drop_repeated_columns(df):
    """`remove_repeated_columns` plus the positions of the kept columns."""
    if not isinstance(df, pd.DataFrame):
        raise TypeError("drop_duplicates method requires input to be a pandas DataFrame.")
    # Kept columns by the hash of their key: a numeric key is a copy of the
    # column's values, and holding every one at once would copy the table.
    # Columns whose hashes match are compared by their keys themselves.
    seen = {}
    keep = np.ones(df.shape[1], dtype=bool)
    for j in range(df.shape[1]):
        key = _column_key(df.iloc[:, j])
        h = hash(key)
        earlier = seen.setdefault(h, [])
        if any(_column_key(df.iloc[:, i]) == key for i in earlier):
            keep[j] = False
        else:
            earlier.append(j)
        del key
    kept_positions = np.flatnonzero(keep)
    removed_cols = [df.columns[j] for j in np.flatnonzero(~keep)]
    # Selection by position, so repeated column labels cannot pull in the
    # columns that were just removed.
    return df.iloc[:, kept_positions], removed_cols, kept_positions


def remove_repeated_columns(df):
    """Drop every column that repeats an earlier column value for value.

    Returns ``(cleaned_df, removed_cols)``: the kept columns in their order and
    the labels of the removed ones, in input order. `df` is not changed.
    """
    cleaned_df, removed_cols, _ = drop_repeated_columns(df)
    return cleaned_df, removed_cols


def refuse_repeated_categorical_labels(X, catvar):
    """One-line ValueError when a categorical column shares its label with
    another column: categories are encoded column by column, by label."""
    if catvar is None:
        return
    labels = X.columns
    for c in catvar:
        label = labels[c]
        positions = np.flatnonzero(labels == label)
        if len(positions) > 1:
            raise ValueError(f"Column label {label!r} is repeated (positions {', '.join(map(str, positions))}) "
                             f"and names the categorical column at position {c}; give every column its own "
                             "label (rename the columns of X).")


def refuse_container_cells(X):
    """One-line ValueError naming the first column that holds a dict, a list
    or another container where a single value belongs."""
    for j in range(X.shape[1]):
        col = X.iloc[:, j]
        if col.dtype == object:
            refuse_container_column(col.to_numpy(), j, f"{X.columns[j]!r} ", row_labels=X.index)


def normalise_catvar(catvar, p):
    """`catvar` as a list of valid positions (a plain integer becomes one entry), or None."""
    if catvar is None:
        return None
    if isinstance(catvar, (numbers.Integral, np.integer)) and not isinstance(catvar, bool):
        catvar = [catvar]
    out = []
    for c in catvar:
        if isinstance(c, bool) or not isinstance(c, (numbers.Integral, np.integer)):
            raise ValueError(f"catvar must hold integer column positions of X; got {c!r}.")
        if not 0 <= int(c) < p:
            raise ValueError(f"catvar position {int(c)} is not a column of X (0 to {p - 1}).")
        out.append(int(c))
    return out or None


def renumber_catvar(catvar, kept_positions):
    """Map categorical positions of the caller's table onto the table left after removal.

    A categorical column that was itself removed as a repeat stays removed.
    Returns the new list, or None when no categorical column is left.
    """
    if catvar is None:
        return None
    new_pos = {int(old): k for k, old in enumerate(kept_positions)}
    out = [new_pos[c] for c in catvar if c in new_pos]
    return out or None


def non_categorical_positions(catvar, p):
    """Ascending positions that are not categorical; empty when `catvar` is None."""
    if catvar is None:
        return np.array([], dtype=np.intp)
    mask_cols = np.full(p, True)
    mask_cols[catvar] = False
    return np.where(mask_cols)[0]


# -- column kinds ------------------------------------------------------------
_DATE_KINDS = {"datetime", "datetime64", "date", "timedelta", "timedelta64", "time", "period"}


def _is_text_dtype(dtype):
    # pandas' own text dtype is text as much as the generic object dtype is.
    return dtype == np.dtype("O") or isinstance(dtype, pd.StringDtype)


def text_as_numbers(col):
    """A text column read as numbers, as training reads it: unreadable entries become NaN."""
    return pd.to_numeric(col, errors="coerce")


def refuse_unusable_columns(X, catvar, check_data):
    """One-line ValueError for a non-categorical column the model cannot read as numbers.

    Dates and times, pandas category columns and columns of text with no
    number in them; with `check_data` off, any column holding text.
    """
    cat = set() if catvar is None else set(catvar)
    for j in range(X.shape[1]):
        if j in cat:
            continue
        col = X.iloc[:, j]
        name = X.columns[j]
        dtype = col.dtype
        where = f"Column {name!r} (position {j})"
        is_date = (pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype)
                   or isinstance(dtype, pd.PeriodDtype)
                   or (dtype == np.dtype("O") and pd.api.types.infer_dtype(col, skipna=True) in _DATE_KINDS))
        if is_date:
            raise ValueError(f"{where} holds dates or times; convert it to numbers first "
                             "(for example days since a fixed date).")
        if isinstance(dtype, pd.CategoricalDtype):
            raise ValueError(f"{where} is a pandas category column; list its position in catvar "
                             "to use it as a category.")
        if _is_text_dtype(dtype):
            present = np.asarray(col.notna(), dtype=bool)
            readable = np.asarray(text_as_numbers(col).notna(), dtype=bool)
            if (present & ~readable).any() and (not check_data or not readable.any()):
                hint = "" if check_data else ", or fit with check_data=True to read its numbers"
                raise ValueError(f"{where} holds text; list its position in catvar to use it as a category{hint}.")


# -- cleaning ----------------------------------------------------------------
def convert_text_columns(X, catvar):
    """Object-typed non-categorical columns become numbers (unreadable entries NaN)."""
    converted_cols = []
    cat = set() if catvar is None else set(catvar)
    text = [j for j in range(X.shape[1]) if j not in cat and _is_text_dtype(X.iloc[:, j].dtype)]
    if not text:
        # Nothing to convert: the table is returned as it is, not copied.
        return X, converted_cols
    X = X.copy()
    for j_idx in text:
        X.isetitem(j_idx, text_as_numbers(X.iloc[:, j_idx]))
        converted_cols.append(X.columns[j_idx])
    return X, converted_cols


def _is_nullable(dtype):
    # pandas' own masked kinds (Int64, Float64, boolean ...), whose missing value is pd.NA.
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and (
        pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype))


def nullable_columns_as_float(X, catvar):
    """Non-categorical columns of pandas' nullable kinds that hold a missing
    value become float64 with NaN there, so that pd.NA reads exactly as NaN
    everywhere after training (the training table included). Columns without
    a missing value are left as they are."""
    cat = set() if catvar is None else set(catvar)
    todo = [j for j in range(X.shape[1])
            if j not in cat and _is_nullable(X.iloc[:, j].dtype) and X.iloc[:, j].isna().any()]
    if not todo:
        return X
    X = X.copy()
    for j in todo:
        X.isetitem(j, pd.Series(X.iloc[:, j].to_numpy(dtype=np.float64, na_value=np.nan), index=X.index))
    return X


def refuse_infinite_values(X, catvar):
    """One-line ValueError naming the first non-categorical column that holds an infinite value."""
    cat = set() if catvar is None else set(catvar)
    for j in range(X.shape[1]):
        if j in cat:
            continue
        col = X.iloc[:, j]
        try:
            values = col.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            continue  # text: refused or converted elsewhere
        bad = np.isinf(values)
        if bad.any():
            row = X.index[int(np.flatnonzero(bad)[0])]
            raise ValueError(f"Column {X.columns[j]!r} (position {j}) holds an infinite value (row {row!r}); "
                             "numeric features take finite numbers, or NaN where a value is missing.")


def constant_columns(X, non_constant_cols):
    """Positions of the columns of the frame `X` that carry no information.

    A column is constant when no row differs from the first one (a missing
    value differs from everything, itself included), and a column that is
    missing in every row is treated as constant too. Numeric columns go to
    the compiled scan; text columns are compared by numpy.
    """
    n, p = X.shape
    varies = np.ones(p, dtype=bool)
    if n > 1:
        numeric = np.array([pd.api.types.is_numeric_dtype(dt) and not pd.api.types.is_bool_dtype(dt)
                            for dt in X.dtypes], dtype=bool)
        num_pos = np.flatnonzero(numeric)
        if len(num_pos):
            frame = X.iloc[:, num_pos]
            if all(dt == np.float64 for dt in frame.dtypes):
                # Missing values are NaN already: the values are read where
                # they lie rather than copied to mark them.
                block = frame.to_numpy()
            else:
                block = frame.to_numpy(dtype=np.float64, na_value=np.nan)
            del frame
            varies[num_pos] = False
            varies[num_pos[non_constant_cols(block)]] = True
        for j in np.flatnonzero(~numeric):
            col = X.iloc[:, j].to_numpy(dtype=object)
            # A missing value (NaN, None or pd.NA) differs from every value, itself included.
            missing = pd.isna(col)
            varies[j] = bool(missing.any()) or bool(np.any(col[1:] != col[0]))
    all_missing = np.asarray(X.isna().all(axis=0), dtype=bool) if n > 0 else np.zeros(p, dtype=bool)
    return np.flatnonzero(~varies | all_missing)


def constant_columns_message(constant_cols):
    return (
        "Constant columns detected at index(es) " + str(np.asarray(constant_cols))
        + ". Please remove any constant column, as won't be predictive."
    )


def target_values(Y_series):
    """The target as a float array, with a clear error for non-numeric or infinite targets."""
    try:
        values = Y_series.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        raise ValueError("Y must hold numbers (missing values as NaN).") from None
    bad = np.isinf(values)
    if bad.any():
        row = Y_series.index[int(np.flatnonzero(bad)[0])]
        raise ValueError(f"Y holds an infinite value (row {row!r}); targets must be finite numbers "
                         "(a NaN target drops its row).")
    return values
