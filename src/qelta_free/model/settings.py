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

from qelta_free.solvers.adaptive import check_gamma
from qelta_free.solvers.enet import check_l1_ratio
from qelta_free.solvers.zanil import check_se_mult

_RECORD = "_user_settings"

# Leaf scalings, as the constructor stores them (lower-cased).
SCALINGS = ("robs", "stds", "minmaxs", "none")
SCALING_ERROR = "scaling must be one of {'RobS', 'StdS', 'MinMaxS', 'none'}"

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


def _is_real(value):
    return isinstance(value, (numbers.Real, np.integer, np.floating))


def _at_least(value, low):
    # NaN compares false with everything, so it fails here as well.
    return _is_real(value) and value >= low


# The statistics that fill a missing numeric value (matched in any letter case).
NA_METHODS = ("median", "mean", "mode", "sd", "min", "max")


def check_settings(est):
    """One-line ValueError for a hyper-parameter outside its accepted values.

    Runs before `fit` prints or writes anything, so a refused fit leaves the
    estimator as it was.
    """
    check_l1_ratio(est.l1_ratio)
    if not (isinstance(est.CV, str) and est.CV in ("pro", "standard", "none")):
        raise ValueError("CV must be one of {Pro, standard, none}")
    if not (isinstance(est.scaling, str) and est.scaling in SCALINGS):
        raise ValueError(SCALING_ERROR)
    if not _at_least(est.seDepth, 0):
        raise ValueError(f"seDepth must be a number of at least 0; got {est.seDepth!r}.")
    if not (_is_real(est.stoppingR2) and not math.isnan(est.stoppingR2)):
        raise ValueError(f"stoppingR2 must be a number (the R\u00b2 at which a node is not split further); "
                         f"got {est.stoppingR2!r}.")
    if not _at_least(est.min_samples_split, 1):
        raise ValueError(f"min_samples_split must be a number of at least 1; got {est.min_samples_split!r}.")
    if _is_real(est.EN_tol) and not _at_least(est.EN_tol, 0):
        raise ValueError(f'EN_tol must be "auto" or a number of at least 0; got {est.EN_tol!r}.')
    check_se_mult(est.seEN, "seEN")
    check_gamma(est.gamma)
    if not (isinstance(est.NA_method, str) and est.NA_method.lower() in NA_METHODS):
        raise ValueError("NA_method must be one of {median, mean, mode, sd, min, max}; "
                         f"got {est.NA_method!r}.")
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
