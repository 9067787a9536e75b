"""qelta_free: regression model trees with sparse regularised linear leaves."""
import sys

# Reports print emoji; a terminal stream gets UTF-8, a notebook stream (no
# reconfigure) is left alone.
if hasattr(sys.stdout, "reconfigure"):
    sys.stdout.reconfigure(encoding="utf-8")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import scipy  # noqa: E402
import scipy.linalg  # noqa: E402,F401
import scipy.stats as st  # noqa: E402
from scipy import interpolate  # noqa: E402
from sklearn.model_selection import KFold, TimeSeriesSplit  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.preprocessing import RobustScaler, StandardScaler, MinMaxScaler, TargetEncoder  # noqa: E402
from sklearn.base import BaseEstimator, RegressorMixin, ClassifierMixin  # noqa: E402
from sklearn.utils.validation import check_X_y, check_array, check_is_fitted  # noqa: E402
from typing import List  # noqa: E402
from warnings import simplefilter  # noqa: E402
import shutil  # noqa: E402
import time  # noqa: E402
import datetime  # noqa: E402
import logging  # noqa: E402
import inspect  # noqa: E402
import warnings  # noqa: E402
import numbers  # noqa: E402
from sklearn import set_config  # noqa: E402
from sklearn.linear_model import enet_path, RidgeCV, LogisticRegression, LogisticRegressionCV  # noqa: E402
from sklearn.linear_model import ElasticNetCV as ScikitNetCV  # noqa: E402
# celer is not a dependency: its path routine and cross-validated elastic net
# are computed by the core under the same names.
from qelta_free.solvers.enet import celer_path  # noqa: E402
from qelta_free.solvers.enet import CelerElasticNetCV as CelerNetCV  # noqa: E402

# Leaf models validate their own input; scikit-learn's finiteness scan would
# repeat it on every solver call.
set_config(assume_finite=True)

from qelta_free.model.encoder import TargetEncoderWrapper  # noqa: E402
from qelta_free.solvers.turbosolve import turbosolve  # noqa: E402
from qelta_free.solvers.adaptive import AdaptiveNetCV  # noqa: E402
from qelta_free.solvers.zanil import Zanil  # noqa: E402
from qelta_free.model.node import Node  # noqa: E402
from qelta_free.model.estimator import QELTARegressor, QELTA  # noqa: E402
from qelta_free.importance.engine import FeatureImportance  # noqa: E402
from qelta_free.classify.adalogit import AdaLogitCV  # noqa: E402

# Charting, explanation and statistics libraries the package has always offered
# by name, imported only when one of these names is first read: fitting and
# predicting never pay for them.
_ON_FIRST_USE = {
    "plt": ("matplotlib.pyplot", None),
    "mpimg": ("matplotlib.image", None),
    "mpl": ("matplotlib", None),
    "colors": ("matplotlib.colors", None),
    "ScalarMappable": ("matplotlib.cm", "ScalarMappable"),
    "FuncFormatter": ("matplotlib.ticker", "FuncFormatter"),
    "ScalarFormatter": ("matplotlib.ticker", "ScalarFormatter"),
    "ECDF": ("statsmodels.distributions.empirical_distribution", "ECDF"),
    "adfuller": ("statsmodels.tsa.stattools", "adfuller"),
    "kpss": ("statsmodels.tsa.stattools", "kpss"),
    "InterpolationWarning": ("statsmodels.tools.sm_exceptions", "InterpolationWarning"),
    "shap": ("shap", None),
    "ale": ("PyALE", "ale"),
    "pydot": ("pydot", None),
}


# A star import still hands over every name, the deferred ones included.
__all__ = sorted({name for name in globals() if not name.startswith("_")} | set(_ON_FIRST_USE))


def __getattr__(name):
    if name not in _ON_FIRST_USE:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from qelta_free.model import lazy

    value = lazy.load(*_ON_FIRST_USE[name])
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_ON_FIRST_USE))
