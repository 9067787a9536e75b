"""The user's settings of `QELTARegressor` and their check at the start of `fit`.

Training writes resolved values back into some hyper-parameters (`max_depth`,
`min_samples_split`, `n_folds`, `depth_list`, `scaling`, `psi`,
`truncGlobal`), and they stay readable after `fit`. The next `fit` must not
start from them: every assignment made outside `fit` (the constructor's and
the user's own) is remembered, and `fit` puts those values back first.
"""
import functools
import inspect
import math
import numbers

import numpy as np

from qelta_free.solvers.enet import check_l1_ratio

_RECORD = "_user_settings"

# Leaf-model names; the constructor stores the option lower-cased.
LEAF_MODELS = ("zanil", "adanet", "adaptive")


@functools.cache
def _parameters(cls):
    """The hyper-parameter names: the first constructor along the class's bases that names them
    (a subclass passing ``*args, **kwargs`` on, as the deprecated alias does, is looked through)."""
    variadic = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    for klass in cls.__mro__:
        params = inspect.signature(klass.__init__).parameters
        if not any(p.kind in variadic for p in params.values()):
            return frozenset(name for name in params if name != "self")
    return frozenset()


class SettingsMixin:
    """Remembers the hyper-parameter values assigned outside `fit`."""

    def __setattr__(self, name, value):
        if name in _parameters(type(self)):
            # A new dict each time: a record taken earlier never changes under its holder.
            record = self.__dict__.get(_RECORD, {})
            self.__dict__[_RECORD] = {**record, name: value}
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if name in _parameters(type(self)) and name in self.__dict__.get(_RECORD, {}):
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
