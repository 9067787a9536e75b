"""Small array helpers shared by the leaf models, tree growth and reports."""
import numpy as np

from qelta_free import _core


def sse(y, y_hat):
    diff = y - y_hat
    return diff @ diff


def non_constant_cols(X):
    n, p = X.shape
    if n <= 1:
        return np.arange(p)
    return np.asarray(_core.non_constant_cols(np.asarray(X, dtype=np.float64)), dtype=np.intp)


def get_names(names):
    return [names[i] for i in range(len(names))]
