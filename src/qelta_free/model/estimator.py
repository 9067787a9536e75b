"""QELTARegressor: the estimator's surface, parameters and state.

The work of each subsystem lives in its own module; the methods here are the
estimator's public face and the shared helpers every subsystem calls.
"""
import inspect
import numbers
import warnings

from qelta_free.model import arrays, formatting, training_table
from qelta_free.model.missing import MissingValuesMixin
from qelta_free.model.settings import SettingsMixin
from qelta_free.explain.charts.mixin import ChartsMixin
from qelta_free.explain.compare_mixin import CompareMixin
from qelta_free.explain.explain_mixin import ExplainMixin
from qelta_free.importance.mixin import ImportanceMixin
from qelta_free.report.mixin import ReportMixin
from qelta_free.selection import DepthSelectionMixin
from qelta_free.tree.fit import TrainingMixin
from qelta_free.tree.growth import GrowthMixin
from qelta_free.tree.leaf import LeafModelMixin
from qelta_free.tree.predict import PredictionMixin

VERSION = "3.1.3"


class QELTARegressor(LeafModelMixin, GrowthMixin, PredictionMixin, TrainingMixin, DepthSelectionMixin,
                     ReportMixin, ImportanceMixin, ChartsMixin, ExplainMixin, CompareMixin, MissingValuesMixin,
                     SettingsMixin):
    """Regression model tree with sparse regularised linear models in its leaves.

    Nodes split rows on one feature with an explicit routing of missing
    values; each leaf holds an elastic-net model (``Zanil`` or
    ``AdaptiveNetCV``) pruned by description length; the depth is chosen by
    cross-validation.
    """

    def __init__(self, min_samples_split=6, max_depth=None, stoppingR2=0.95, model_in_leaves="zanil",
                 l1_ratio=0.99, relax=True, min_samples_trunc=20, trunc_list="auto", truncGlobal="auto",
                 psi="auto", scaling="robs", NA_method="median", n_alphas=50, n_foldsEN=5, seEN=1,
                 EN_tol="auto", MDL_leaves=True, gamma="cv", CV="Pro", n_folds="auto", seDepth=0.5,
                 depth_list="auto", TS=False, verboseCV=1):
        self.min_samples_split = min_samples_split
        self.max_depth = max_depth
        self.stoppingR2 = stoppingR2
        self.model_in_leaves = model_in_leaves.lower()
        self.l1_ratio = l1_ratio
        self.relax = relax
        self.min_samples_trunc = min_samples_trunc
        if isinstance(trunc_list, (str, numbers.Number)):
            self.trunc_list = trunc_list
        else:
            # A list the caller changes later must not change the estimator.
            self.trunc_list = trunc_list.copy()
        self.truncGlobal = False if _equals(truncGlobal, "auto") else truncGlobal
        self.psi = 1 if _equals(psi, "auto") else psi
        self.scaling = scaling.lower()
        self.NA_method = NA_method
        self.n_alphas = n_alphas
        self.n_foldsEN = n_foldsEN
        self.seEN = seEN
        self.EN_tol = EN_tol
        self.MDL_leaves = MDL_leaves
        self.gamma = gamma
        self.CV = CV.lower()
        self.n_folds = n_folds
        self.seDepth = seDepth
        self.depth_list = depth_list
        self.TS = TS
        self.verboseCV = verboseCV

        self.seed = 123
        self._forget_fitted_state()
        self.__version__ = VERSION
        self.ale_wrapper = self._QeltaRegressorWrapper(self)

    def __repr__(self):
        names = inspect.signature(self.__init__).parameters
        items = []
        for name in names:
            value = getattr(self, name, None)
            text = f"'{value}'" if isinstance(value, str) else format(value, "")
            items.append(f"{name}={text}")
        return f"{type(self).__name__}({', '.join(items)})"

    # -- scikit-learn's questions ------------------------------------------
    # No scikit-learn base class: these two answers are what its pipelines
    # and scorers ask of the last step before they call predict.
    def __sklearn_tags__(self):
        from sklearn.utils import InputTags, RegressorTags, Tags, TargetTags

        return Tags(estimator_type="regressor", target_tags=TargetTags(required=True),
                    regressor_tags=RegressorTags(), input_tags=InputTags(allow_nan=True))

    def __sklearn_is_fitted__(self):
        return self.root is not None

    # -- training table --------------------------------------------------
    def _get_X_encoded(self, x_original=None, x2_original=None):
        return training_table.get_X_encoded(self, x_original, x2_original)

    # -- formatting ------------------------------------------------------
    def _precision_round(self, number, digits=3):
        return formatting.precision_round(number, digits)

    def _get_smart_time(self, secs_elapsed, rnd=2):
        return formatting.get_smart_time(secs_elapsed, rnd)

    def _smart_round_str(self, x, decimal_places=2, threshold=100.0, scientific_threshold=1000000.0,
                         tiny_threshold=0.001, scientific_places=2, use_compact=True):
        return formatting.smart_round_str(x, decimal_places, threshold, scientific_threshold,
                                          tiny_threshold, scientific_places, use_compact)

    # -- arrays ----------------------------------------------------------
    def _get_names(self, names):
        return arrays.get_names(names)

    def _non_constant_cols(self, X):
        return arrays.non_constant_cols(X)

    def _SSE(self, y, y_hat):
        return arrays.sse(y, y_hat)

    class _QeltaRegressorWrapper:
        # Lets PyALE call the estimator like a scikit-learn regressor.

        def __init__(self, outer_qelta_instance):
            self.outer_qelta_instance = outer_qelta_instance

        def predict(self, X_df):
            return self.outer_qelta_instance._predict2(X_df)

    # Set explicitly: the interpreter would strip the indentation these texts carry.
    _QeltaRegressorWrapper.__doc__ = (
        "A wrapper class to make your custom QELTA\u2122 prediction logic look like\n"
        "    a scikit-learn regressor for compatibility with PyALE.\n    "
    )
    _QeltaRegressorWrapper.__init__.__doc__ = "Initialize the wrapper.\n      "
    _QeltaRegressorWrapper.predict.__doc__ = "The method that PyALE will call.\n      "


def _equals(value, text):
    # `value == "auto"` on an array would compare element-wise.
    return isinstance(value, str) and value == text


class QELTA(QELTARegressor):
    def __init__(self, *args, **kwargs):
        warnings.warn(
            "QELTA is deprecated and it will be discontinued in version 4.0.0; use QELTARegressor instead.",
            FutureWarning,
        )
        super().__init__(*args, **kwargs)
