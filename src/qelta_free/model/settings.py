"""The user's settings of `QELTARegressor` and their check at the start of `fit`.

Training writes resolved values back into some hyper-parameters (`max_depth`,
`min_samples_split`, `n_folds`, `depth_list`, `scaling`, `psi`,
`truncGlobal`), and they stay readable after `fit`. The next `fit` must not
start from them: every assignment made outside `fit` (the constructor's and
the user's own) is remembered, and `fit` puts those values back first.
"""
import math
import numbers

import numpy as np

from qelta_free.solvers.enet import check_l1_ratio

# The constructor's parameters, in order.
PARAMETERS = (
    "min_samples_split", "max_depth", "stoppingR2", "model_in_leaves", "l1_ratio", "relax",
    "min_samples_trunc", "trunc_list", "truncGlobal", "psi", "scaling", "NA_method", "n_alphas",
    "n_foldsEN", "seEN", "EN_tol", "MDL_leaves", "gamma", "CV", "n_folds", "seDepth", "depth_list",
    "TS", "verboseCV",
)
_PARAMETER_SET = frozenset(PARAMETERS)
_RECORD = "_user_settings"

# Leaf-model names; the constructor stores the option lower-cased.
LEAF_MODELS = ("zanil", "adanet", "adaptive")


class SettingsMixin:
    """Remembers the hyper-parameter values assigned outside `fit`."""

    def __setattr__(self, name, value):
        if name in _PARAMETER_SET:
            # A new dict each time: a record taken earlier never changes under its holder.
            record = self.__dict__.get(_RECORD, {})
            self.__dict__[_RECORD] = {**record, name: value}
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if name in _PARAMETER_SET and name in self.__dict__.get(_RECORD, {}):
            record = dict(self.__dict__[_RECORD])
            del record[name]
            self.__dict__[_RECORD] = record
        object.__delattr__(self, name)

    def _restore_user_settings(self):
        """Put back the user's values; returns the record for `_keep_user_settings`."""
        record = self.__dict__.get(_RECORD, {})
        for name, value in record.items():
            self.__dict__[name] = value
        return record

    def _keep_user_settings(self, record):
        # What fit wrote back went through __setattr__ too; it is no user setting.
        self.__dict__[_RECORD] = record


def _is_whole(value):
    # A whole float (2.0) has always worked as a depth.
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.integer, np.floating)):
        return False
    return math.isfinite(value) and float(value).is_integer()


def check_settings(est):
    """One-line ValueError for a hyper-parameter outside its accepted values."""
    check_l1_ratio(est.l1_ratio)
    if est.model_in_leaves not in LEAF_MODELS:
        raise ValueError(
            f'model_in_leaves must be "zanil" or "adanet" (also "adaptive"); got {est.model_in_leaves!r}.')
    depth = est.max_depth
    if depth is not None and not (_is_whole(depth) and depth >= 0):
        raise ValueError(f"max_depth must be None or an integer of at least 0; got {depth!r}.")
    depths = est.depth_list
    if not (isinstance(depths, str) and depths == "auto"):
        try:
            items = list(depths)
        except TypeError:
            items = None
        if not items or not all(_is_whole(d) and d >= 0 for d in items):
            raise ValueError(f'depth_list must be "auto" or a non-empty list of integers of at least 0; got {depths!r}.')
