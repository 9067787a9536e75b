"""Per-column continuous target encoding of categorical features."""
import numbers
import warnings
from typing import List

import numpy as np
import pandas as pd
from sklearn.preprocessing import TargetEncoder


# The category every missing value (NaN, None, pd.NA, NaT) is encoded as.
MISSING_CATEGORY = "NaN"


def is_missing_category(value):
    """An entry of an encoding table (or a raw category) that stands for a missing value."""
    return value is None or value is pd.NA or value is pd.NaT or value == MISSING_CATEGORY or (
        isinstance(value, (float, np.floating)) and np.isnan(value))


def _value_text(v):
    """The category text of one value.

    Numbers that are whole give the same text whether they arrive as ints or
    floats (a frame's int column reaches ``transform`` as floats once mixed
    with float columns); a missing value is the category "NaN".
    """
    if v is None or (isinstance(v, (float, np.floating)) and np.isnan(v)) or v is pd.NA or v is pd.NaT:
        return MISSING_CATEGORY
    if isinstance(v, (bool, np.bool_)):
        return str(bool(v))
    if isinstance(v, numbers.Integral):
        return str(int(v))
    if isinstance(v, numbers.Real):
        v = float(v)
        return str(int(v)) if v.is_integer() else str(v)
    return str(v)


def category_texts(values):
    """Texts of a column of category values, converting each distinct value once."""
    codes, uniques = pd.factorize(pd.Series(np.asarray(values, dtype=object)), use_na_sentinel=False)
    texts = np.array([_value_text(u) for u in uniques], dtype=object)
    return texts[codes] if len(codes) else np.empty(0, dtype=object)


class TargetEncoderWrapper:
    def __init__(self, cat_cols: List[str]):
        self.cat_cols = cat_cols
        self.cat_col_indices = {}
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", category=FutureWarning)
            self.encoders = {
                col: TargetEncoder(target_type="continuous", smooth="auto", cv=5, random_state=123)
                for col in cat_cols
            }
        self.encoding_tables = {}

    def fit(self, X_train: pd.DataFrame, y_train: pd.Series):
        for col in self.cat_cols:
            self.cat_col_indices[col] = X_train.columns.get_loc(col)
            texts = pd.DataFrame({col: category_texts(X_train[col].to_numpy())})
            encoder = self.encoders[col]
            # The cross-fitted values of fit_transform would be thrown away:
            # only the encodings learned on all rows are kept.
            encoder.fit(texts, y_train)
            self.encoding_tables[col] = pd.DataFrame(
                {"Original Value": encoder.categories_[0], "Encoded Value": encoder.encodings_[0]}
            )
        return self

    def transform(self, X):
        single_row = False
        if isinstance(X, pd.DataFrame):
            work = X.to_numpy(copy=True)
        elif isinstance(X, pd.Series):
            work = X.to_numpy(copy=True).reshape(1, -1)
            single_row = True
        elif isinstance(X, np.ndarray):
            work = X.copy()
            if work.ndim == 1:
                work = work.reshape(1, -1)
                single_row = True
        else:
            raise AttributeError(
                f"'{type(X).__name__}' object has no attribute 'ndim': "
                "transform takes a data frame, a numpy array or a series"
            )
        # Encoded values are floats; an integer working array could not hold them.
        out = np.empty(work.shape, dtype=np.float64)
        cat_positions = set()
        for col in self.cat_cols:
            k = self.cat_col_indices[col]
            cat_positions.add(k)
            texts = pd.DataFrame({col: category_texts(work[:, k])})
            out[:, k] = np.asarray(self.encoders[col].transform(texts), dtype=np.float64).ravel()
        for j in range(work.shape[1]):
            if j not in cat_positions:
                col = work[:, j]
                if col.dtype == object:
                    # pd.NA and None mark a missing number as NaN does.
                    col = np.where(pd.isna(col), np.nan, col)
                out[:, j] = col.astype(np.float64)
        if isinstance(X, pd.DataFrame):
            return pd.DataFrame(out, index=X.index, columns=X.columns)
        if single_row:
            return out.ravel()
        return out
