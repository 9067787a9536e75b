"""Fold count of the classifier's cross-validated fits on n rows."""

FEW_ROWS_FOLDS_NOTE = "Less than 4 samples, default to 2 folds."
FEW_ROWS_SPLITTER_NOTE = "Warning: less than 4 samples supplied."


def settle_folds(n, cv):
    """Return (cv to use, note to print or None).

    Only a built-in int is a fold count (bool included, numpy integers not):
    below 4 rows it becomes 2, otherwise at most n // 2, with no lower bound.
    Any other cv (None, a splitter, a list of splits) is handed on unchanged.
    """
    if isinstance(cv, int):
        if n < 4:
            return 2, FEW_ROWS_FOLDS_NOTE
        return min(cv, n // 2), None
    if n < 4:
        return cv, FEW_ROWS_SPLITTER_NOTE
    return cv, None
