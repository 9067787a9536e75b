"""Pilot feature importances and the adaptive weights derived from them."""
import numpy as np

# Keeps every importance positive, so any real exponent is defined and a
# feature the pilot dropped is still weighted (heavily shrunk) at stage two.
IMPORTANCE_FLOOR = 1e-07


def pilot_importance(coef, n_classes):
    """Coefficient size per feature: |row 0| for two classes, else the
    column sums of |coef| over the class rows; the intercept takes no part."""
    if n_classes < 3:
        return np.abs(coef[0]) + IMPORTANCE_FLOOR
    return np.sum(np.abs(coef), axis=0) + IMPORTANCE_FLOOR


def unit_rms_weights(importance, g):
    """importance ** g scaled to a mean square of 1, so the three candidate
    exponents search the same C grid on comparable feature scales."""
    w = importance ** g
    return w / np.sqrt(np.mean(w ** 2))
