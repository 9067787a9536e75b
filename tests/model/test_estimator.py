import warnings

import numpy as np
import pytest

from qelta_free import QELTA, QELTARegressor

DEFAULT_REPR = (
    "QELTARegressor(min_samples_split=6, max_depth=None, stoppingR2=0.95, model_in_leaves='zanil', "
    "l1_ratio=0.99, relax=True, min_samples_trunc=20, trunc_list='auto', truncGlobal=False, psi=1, "
    "scaling='robs', NA_method='median', n_alphas=50, n_foldsEN=5, seEN=1, EN_tol='auto', "
    "MDL_leaves=True, gamma='cv', CV='pro', n_folds='auto', seDepth=0.5, depth_list='auto', TS=False, "
    "verboseCV=1)"
)


def test_default_repr_is_exact():
    assert repr(QELTARegressor()) == DEFAULT_REPR
    assert str(QELTARegressor()) == DEFAULT_REPR


def test_repr_shows_current_attributes():
    est = QELTARegressor()
    est.scaling = "none"
    del est.psi
    text = repr(est)
    assert "scaling='none'" in text and "psi=None" in text


@pytest.mark.parametrize(
    "kwargs, attr, expected",
    [
        ({}, "CV", "pro"),
        ({}, "truncGlobal", False),
        ({}, "psi", 1),
        ({}, "scaling", "robs"),
        ({"model_in_leaves": "ZANIL"}, "model_in_leaves", "zanil"),
        ({"scaling": "StdS"}, "scaling", "stds"),
        ({"CV": "STANDARD"}, "CV", "standard"),
        ({"truncGlobal": True}, "truncGlobal", True),
        ({"truncGlobal": "AUTO"}, "truncGlobal", "AUTO"),
        ({"psi": 0.1}, "psi", 0.1),
        ({"psi": "AUTO"}, "psi", "AUTO"),
        ({"trunc_list": 2}, "trunc_list", 2),
        ({"trunc_list": np.float64(1.5)}, "trunc_list", 1.5),
    ],
)
def test_hyper_parameter_normalisation(kwargs, attr, expected):
    assert getattr(QELTARegressor(**kwargs), attr) == expected


def test_initial_state():
    est = QELTARegressor()
    assert (est.seed, est.trunc, est.root, est.catvar, est.R2_CV_Avg, est.summary) == (123, 3, None, None, None, {})
    assert est.ale_wrapper.outer_qelta_instance is est
    other = QELTARegressor()
    assert other.summary is not est.summary and other.ale_wrapper is not est.ale_wrapper


def test_list_trunc_list_is_copied():
    given = [3, -0.5]
    est = QELTARegressor(trunc_list=given)
    given.append(9)
    assert est.trunc_list == [3, -0.5]


@pytest.mark.parametrize("kwargs, missing", [({"scaling": None}, "lower"), ({"trunc_list": (1, 2)}, "copy")])
def test_constructor_failures_name_the_missing_operation(kwargs, missing):
    with pytest.raises(AttributeError, match=missing):
        QELTARegressor(**kwargs)


def test_deprecated_alias_warns_and_builds_an_estimator():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = QELTA(max_depth=2)
    assert [str(w.message) for w in caught if w.category is FutureWarning] == [
        "QELTA is deprecated and it will be discontinued in version 4.0.0; use QELTARegressor instead."
    ]
    assert isinstance(est, QELTARegressor)
    ref = QELTARegressor(max_depth=2)
    strip = lambda d: {k: v for k, v in d.items() if k != "ale_wrapper"}  # noqa: E731
    assert strip(vars(est)) == strip(vars(ref))
    assert repr(est) == "QELTA(args=None, kwargs=None)"


def test_deprecated_alias_warning_can_be_an_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        with pytest.raises(FutureWarning, match="QELTA is deprecated"):
            QELTA()


def test_wrapper_texts_and_delegation():
    W = QELTARegressor._QeltaRegressorWrapper
    assert W.__doc__ == (
        "A wrapper class to make your custom QELTA\u2122 prediction logic look like\n"
        "    a scikit-learn regressor for compatibility with PyALE.\n    "
    )
    assert W.__init__.__doc__ == "Initialize the wrapper.\n      "
    assert W.predict.__doc__ == "The method that PyALE will call.\n      "

    class Fake(QELTARegressor):
        def _predict2(self, X, truncation=True):
            return ("called", X, truncation)

    est = Fake()
    assert est.ale_wrapper.predict("rows") == ("called", "rows", True)
