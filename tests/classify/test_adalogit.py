"""AdaLogitCV: surface, keyword sets and call order, real fits, mapping, fitted state, bad input."""
import inspect
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin, clone, is_classifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression, LogisticRegressionCV
from sklearn.model_selection import KFold

from qelta_free import AdaLogitCV
from qelta_free.classify import adalogit

from classify_data import make_classes

CV_KEYWORDS = ["l1_ratios", "Cs", "fit_intercept", "cv", "n_jobs", "scoring", "solver",
               "max_iter", "class_weight", "tol", "random_state", "use_legacy_attributes"]
REFIT_KEYWORDS = ["C", "l1_ratio", "fit_intercept", "solver", "max_iter", "class_weight",
                  "tol", "random_state"]
PARAMS = ["l1_ratios_pilot", "l1_ratios", "gamma", "Cs", "fit_intercept", "cv", "criterion",
          "scoring", "fast", "solver", "max_iter", "class_weight", "n_jobs", "tol"]
FITTED = ["n_features_in_", "classes_", "stage1_", "Cs_", "C_", "gamma_", "l1_ratio_",
          "weights_", "model_", "coef_", "intercept_"]
NOT_FITTED = "This AdaLogitCV instance is not fitted yet."


@pytest.fixture(autouse=True)
def quiet_solver():
    # Convergence warnings of the unsilenced fits reach the caller by design;
    # tests that look for them record them themselves.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        yield


def fitted_attrs(est):
    return {name for name in FITTED if hasattr(est, name)}


# ---------------------------------------------------------------- construction

def test_defaults_order_and_bases():
    assert AdaLogitCV.__mro__[1:3] == (ClassifierMixin, BaseEstimator)
    assert is_classifier(AdaLogitCV())
    assert AdaLogitCV.__doc__ is None and AdaLogitCV.__init__.__doc__ is None
    sig = inspect.signature(AdaLogitCV.__init__)
    assert list(sig.parameters)[1:] == PARAMS
    m = AdaLogitCV()
    assert m.get_params() == dict(
        l1_ratios_pilot=(0.99,), l1_ratios=(0.5,), gamma="cv", Cs=10, fit_intercept=True, cv=5,
        criterion="bic", scoring="neg_log_loss", fast=False, solver="saga", max_iter=200,
        class_weight=None, n_jobs=None, tol=0.0001)
    assert list(m.__dict__) == PARAMS


def test_positional_binding_and_closed_parameter_list():
    args = [(0.9,), [0.1, 0.9], 2, 7, False, 3, "aic", "accuracy", True, "lbfgs", 50,
            "balanced", 2, 1e-3]
    m = AdaLogitCV(*args)
    assert [getattr(m, name) for name in PARAMS] == args
    assert m.fit_intercept is False and m.tol == 1e-3
    with pytest.raises(TypeError):
        AdaLogitCV(*args, 99)
    with pytest.raises(TypeError):
        AdaLogitCV(alpha=1.0)


def test_values_stored_exactly_as_passed_and_nothing_refused():
    ratios = [0.2, 0.8]
    m = AdaLogitCV(l1_ratios=ratios, gamma="CV", Cs=10.0, criterion="nonsense", tol=-1.0)
    assert m.l1_ratios is ratios and m.gamma == "CV" and isinstance(m.Cs, float)
    AdaLogitCV(Cs=0, tol=-5)


def test_params_set_clone_repr():
    m = AdaLogitCV(fast=True, cv=KFold(3))
    m.set_params(gamma=1.5, criterion="aic")
    assert m.gamma == 1.5 and m.criterion == "aic"
    c = clone(m)
    assert c.get_params()["gamma"] == 1.5 and not fitted_attrs(c)
    assert repr(AdaLogitCV(gamma=2)) == "AdaLogitCV(gamma=2)"


@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_log_proba",
                                    "decision_function"])
def test_prediction_before_fit(method):
    for X in (np.ones((2, 3)), "not a matrix"):
        with pytest.raises(AttributeError, match=f"^{NOT_FITTED}$"):
            getattr(AdaLogitCV(), method)(X)


def test_docstrings_of_prediction_methods():
    assert AdaLogitCV.predict.__doc__ is None and AdaLogitCV.predict_proba.__doc__ is None
    # The interpreter strips the docstrings' common indentation.
    assert inspect.getdoc(AdaLogitCV.predict_log_proba) == (
        "Predict logarithm of probability estimates.\n"
        "The returned estimates for all classes are ordered by the \n"
        "label of classes.")
    assert inspect.getdoc(AdaLogitCV.decision_function) == (
        "Predict confidence scores for samples.\n"
        "The confidence score for a sample is proportional to the signed \n"
        "distance of that sample to the hyperplane.")


# ---------------------------------------------------------------- keyword sets and call order

def test_full_search_keyword_sets_and_call_order(recorder, binary_data):
    X, y = binary_data
    est = AdaLogitCV(class_weight="balanced", n_jobs=1).fit(X, y)
    assert recorder.kinds() == ["LogisticRegressionCV"] + ["LogisticRegressionCV",
                                                           "LogisticRegression"] * 3
    assert [f["kind"] for f in recorder.fits] == recorder.kinds()

    for i in (0, 1, 3, 5):
        assert recorder.keywords(i) == CV_KEYWORDS
    pilot = recorder.values(0)
    np.testing.assert_allclose(pilot["Cs"], np.logspace(-4, 3, 10))
    assert pilot["l1_ratios"] == (0.99,)
    assert (pilot["cv"], pilot["max_iter"], pilot["tol"]) == (5, 200, 0.0001)
    assert (pilot["n_jobs"], pilot["class_weight"], pilot["scoring"], pilot["solver"]) == (
        1, "balanced", "neg_log_loss", "saga")
    assert pilot["random_state"] == 0 and pilot["use_legacy_attributes"] is False
    for i in (1, 3, 5):
        stage2 = recorder.values(i)
        assert stage2["Cs"] is est.Cs_ and stage2["l1_ratios"] == (0.5,)
        assert (stage2["cv"], stage2["max_iter"], stage2["tol"]) == (5, 200, 0.0001)
    for i in (2, 4, 6):
        assert recorder.keywords(i) == REFIT_KEYWORDS
        refit = recorder.values(i)
        assert (refit["max_iter"], refit["tol"], refit["class_weight"], refit["random_state"]) == (
            200, 0.0001, "balanced", 0)
    last = recorder.values(6)
    assert (last["C"], last["l1_ratio"]) == (est.C_, est.l1_ratio_)
    assert est.model_ is recorder.fits[6]["model"]

    # Each pass fits on unit-root-mean-square weights to 0.5, 1, 2; every
    # refit uses the best cell's weights so far.
    imp = np.abs(recorder.fits[0]["coef"][0]) + 1e-07
    for g, i in zip((0.5, 1, 2), (1, 3, 5)):
        w = imp ** g / np.sqrt(np.mean(imp ** (2 * g)))
        np.testing.assert_allclose(recorder.fits[i]["X"], X * w)
    np.testing.assert_allclose(recorder.fits[6]["X"], X * est.weights_)
    assert np.sum(est.weights_ ** 2) == pytest.approx(X.shape[1])
    assert est.l1_ratio_ == 0.5 and est.gamma_ in (0.5, 1, 2)


def test_fast_search_keyword_sets(recorder, binary_data):
    X, y = binary_data
    est = AdaLogitCV(fast=True, tol=0.01, max_iter=500).fit(X, y)
    assert recorder.kinds() == ["LogisticRegressionCV"] * 4
    pilot = recorder.values(0)
    assert len(pilot["Cs"]) == 7
    assert (pilot["cv"], pilot["max_iter"], pilot["tol"]) == (5, 500, 0.01)
    for i in (1, 2, 3):
        assert recorder.keywords(i) == CV_KEYWORDS
        stage2 = recorder.values(i)
        assert (stage2["cv"], stage2["max_iter"], stage2["tol"]) == (3, 100, 0.001)
        assert stage2["Cs"] == est.Cs_ and len(est.Cs_) == 1
    assert est.C_ == est.Cs_[0]
    # The winning pass's own cross-validated model becomes the final one.
    assert any(est.model_ is f["model"] for f in recorder.fits[1:])


@pytest.mark.parametrize("fast, max_iter_stage2, tol_stage2", [(True, 500, 1e-5), (False, 500, 1e-5)])
def test_fixed_gamma_keyword_set(recorder, binary_data, fast, max_iter_stage2, tol_stage2):
    X, y = binary_data
    est = AdaLogitCV(gamma=1, fast=fast, max_iter=500, tol=1e-5).fit(X, y)
    assert recorder.kinds() == ["LogisticRegressionCV"] * 2
    stage2 = recorder.values(1)
    assert recorder.keywords(1) == CV_KEYWORDS
    assert (stage2["max_iter"], stage2["tol"]) == (max_iter_stage2, tol_stage2)
    assert stage2["cv"] == (3 if fast else 5)
    # Fixed gamma: the plain power of the importances, not rescaled.
    imp = np.abs(recorder.fits[0]["coef"][0]) + 1e-07
    np.testing.assert_array_equal(est.weights_, imp)
    np.testing.assert_allclose(recorder.fits[1]["X"], X * imp)
    assert est.model_ is recorder.fits[1]["model"]


def test_splitter_cv_is_passed_unchanged_and_kept(recorder, binary_data):
    X, y = binary_data
    splitter = KFold(4, shuffle=True, random_state=3)
    est = AdaLogitCV(cv=splitter, fast=True).fit(X, y)
    assert est.cv is splitter
    assert all(recorder.values(i)["cv"] is splitter for i in range(4))


# ---------------------------------------------------------------- real fits

@pytest.fixture(scope="session")
def full_binary(binary_data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return AdaLogitCV().fit(*binary_data)


@pytest.fixture(scope="session")
def fast_three(three_class_data):
    return AdaLogitCV(fast=True).fit(*three_class_data)


def _weighted_scores(record, X, weights):
    return (X * weights) @ record["coef"].T + record["intercept"]


@pytest.mark.parametrize("kwargs", [{}, {"fast": True}, {"gamma": 1}, {"gamma": 0.5, "fast": True}])
def test_mapping_reproduces_weighted_model_binary(recorder, binary_data, kwargs):
    X, y = binary_data
    est = AdaLogitCV(**kwargs).fit(X, y)
    final = next(f for f in recorder.fits if f["model"] is est.model_)
    # The final model's own fit on the weighted features, before mapping.
    expected = _weighted_scores(final, X, est.weights_).ravel()
    np.testing.assert_allclose(est.decision_function(X), expected, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(est.coef_, final["coef"] * est.weights_)
    assert est.coef_.shape == (1, X.shape[1])
    assert est.model_.coef_ is est.coef_ and est.intercept_ is est.model_.intercept_
    np.testing.assert_array_equal(est.intercept_, final["intercept"])
    assert est.score(X, y) > 0.8


def test_three_classes(recorder, three_class_data):
    X, y = three_class_data
    est = AdaLogitCV(fast=True).fit(X, y)
    assert est.coef_.shape == (3, X.shape[1]) and est.intercept_.shape == (3,)
    # Importance of a feature sums |coef| over the three class rows.
    pilot = recorder.fits[0]["coef"]
    final = next(f for f in recorder.fits if f["model"] is est.model_)
    imp = np.sum(np.abs(pilot), axis=0) + 1e-07
    w = imp ** est.gamma_ / np.sqrt(np.mean(imp ** (2 * est.gamma_)))
    np.testing.assert_allclose(est.weights_, w)
    np.testing.assert_allclose(est.decision_function(X), _weighted_scores(final, X, w),
                               rtol=1e-10, atol=1e-10)
    proba = est.predict_proba(X)
    assert proba.shape == (len(y), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(est.predict_log_proba(X), np.log(proba))
    assert np.mean(est.predict(X) == y) > 0.7


def test_string_labels_follow_sorted_classes(binary_data):
    X, y = binary_data
    labels = np.where(y == 1, "b", "a")
    labels[0] = "c"          # a third label, first met in front of the others
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)   # "c" has one row only
        est = AdaLogitCV(fast=True).fit(X, labels)
    assert list(est.classes_) == ["a", "b", "c"] and list(est.model_.classes_) == ["a", "b", "c"]
    proba = est.predict_proba(X)
    np.testing.assert_array_equal(est.classes_[np.argmax(proba, axis=1)], est.predict(X))
    assert set(est.predict(X)) <= {"a", "b", "c"}


def test_binary_decision_sign_and_delegation(full_binary, binary_data):
    X, _ = binary_data
    est = full_binary
    assert isinstance(est.model_, LogisticRegression)
    assert not isinstance(est.model_, LogisticRegressionCV)
    scores = est.decision_function(X)
    assert scores.shape == (len(X),)
    np.testing.assert_array_equal(scores > 0, est.predict(X) == est.classes_[1])
    for method in ("predict", "predict_proba", "predict_log_proba", "decision_function"):
        np.testing.assert_array_equal(getattr(est, method)(X), getattr(est.model_, method)(X))


def test_reproducible_fits(full_binary, binary_data, fast_three, three_class_data):
    again = AdaLogitCV().fit(*binary_data)
    np.testing.assert_array_equal(again.coef_, full_binary.coef_)
    np.testing.assert_array_equal(again.intercept_, full_binary.intercept_)
    assert (again.gamma_, again.C_) == (full_binary.gamma_, full_binary.C_)
    fast_again = clone(fast_three).fit(*three_class_data)
    np.testing.assert_array_equal(fast_again.coef_, fast_three.coef_)


def test_adaptive_weights_drop_irrelevant_features():
    X, y = make_classes(n=300, p=20, seed=5, informative=2)
    est = AdaLogitCV(fast=True).fit(X, y)
    assert np.count_nonzero(est.coef_[0, 2:]) < 18
    assert np.all(est.coef_[0, :2] != 0)


def test_single_feature_weights_are_one_and_first_exponent_wins():
    X, y = make_classes(n=80, p=1, seed=7, informative=1)
    est = AdaLogitCV(fast=True).fit(X, y)
    assert est.gamma_ == 0.5
    np.testing.assert_allclose(est.weights_, [1.0])


def test_data_frame_input_counts_columns_and_keeps_names():
    pd = pytest.importorskip("pandas")
    X, y = make_classes(n=60, p=3, seed=8)
    est = AdaLogitCV(fast=True, gamma=1).fit(pd.DataFrame(X, columns=list("abc")), y)
    assert est.n_features_in_ == 3 and list(est.feature_names_in_) == ["a", "b", "c"]
    # A frame of numbered columns carries no names (scikit-learn's rule), and a
    # later fit on it drops the names of the earlier one.
    est.fit(pd.DataFrame(X), y)
    assert not hasattr(est, "feature_names_in_")


# ---------------------------------------------------------------- fitted state per path

@pytest.mark.parametrize("fast, gamma, extra", [
    (False, "cv", {"C_", "l1_ratio_"}),
    (True, "cv", {"C_"}),
    (True, 1, {"C_"}),
    (False, 1, set()),
])
def test_fitted_attributes_per_path(binary_data, fast, gamma, extra):
    est = AdaLogitCV(fast=fast, gamma=gamma)
    assert est.fit(*binary_data) is est
    base = {"n_features_in_", "classes_", "stage1_", "Cs_", "gamma_", "weights_", "model_",
            "coef_", "intercept_"}
    assert fitted_attrs(est) == base | extra
    assert set(vars(est)) == set(PARAMS) | base | extra


@pytest.mark.parametrize("second, gone", [
    (dict(fast=True), {"l1_ratio_"}),
    (dict(gamma=2), {"C_", "l1_ratio_"}),
])
def test_refit_on_another_path_drops_attributes_it_does_not_set(full_binary, binary_data,
                                                               second, gone):
    est = clone(full_binary)
    est.fit(*binary_data)
    assert {"C_", "l1_ratio_"} <= fitted_attrs(est)
    est.set_params(**second).fit(*binary_data)
    assert not (gone & fitted_attrs(est))


def test_gamma_written_in_capitals_takes_the_fixed_path_and_fails_at_the_power(binary_data):
    est = AdaLogitCV(gamma="CV", fast=True)
    with pytest.raises(TypeError):
        est.fit(*binary_data)
    assert est.gamma_ == "CV" and not hasattr(est, "model_")


def test_fold_count_written_back(capsys):
    X, y = make_classes(n=6, p=3, seed=11)
    y = np.array([0, 1, 0, 1, 0, 1])
    est = AdaLogitCV(fast=True, gamma=1).fit(X, y)
    assert est.cv == 3 and capsys.readouterr().out == ""
    X2, y2 = make_classes(n=100, p=3, seed=12)
    est.fit(X2, y2)
    assert est.cv == 3 and est.get_params()["cv"] == 3 and clone(est).cv == 3


def test_three_rows_print_note_and_use_two_folds(capsys):
    est = AdaLogitCV(fast=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)   # a class of one row in 2 folds
        est.fit(np.eye(3), [0, 1, 1])
    assert capsys.readouterr().out == "Less than 4 samples, default to 2 folds.\n"
    assert est.cv == 2 and est.n_features_in_ == 3 and list(est.classes_) == [0, 1]


def test_splitter_with_three_rows_prints_warning_line(capsys):
    splitter = KFold(2)
    est = AdaLogitCV(cv=splitter, fast=True)
    est.fit(np.eye(3), [0, 1, 1])
    assert capsys.readouterr().out == "Warning: less than 4 samples supplied.\n"
    assert est.cv is splitter


# ---------------------------------------------------------------- warnings

def _recorded(fn):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        fn()
    return got


@pytest.mark.parametrize("kwargs, shown", [
    (dict(fast=True), False),            # pilot and gamma loop only: silenced
    (dict(gamma=1), True),               # fixed-gamma fit: reaches the caller
    (dict(), True),                      # full-mode refit: reaches the caller
])
def test_convergence_warnings_silenced_only_in_pilot_and_gamma_loop(binary_data, kwargs, shown):
    X, y = binary_data
    before = list(warnings.filters)
    got = _recorded(lambda: AdaLogitCV(max_iter=1, **kwargs).fit(X * 50, y))
    assert any(issubclass(w.category, ConvergenceWarning) for w in got) == shown
    # The library's own deprecated keywords never surface.
    assert not [w for w in got if issubclass(w.category, FutureWarning)]
    assert warnings.filters == before


# ---------------------------------------------------------------- no winner, bad input

def test_no_finite_criterion_is_refused_on_a_fresh_fit(binary_data):
    # Brier scores are negated errors: their logarithms are NaN for every candidate.
    for fast in (True, False):
        est = AdaLogitCV(fast=fast, scoring="neg_brier_score")
        with pytest.raises(ValueError, match="no candidate exponent"):
            est.fit(*binary_data)
        assert not hasattr(est, "model_")


@pytest.mark.parametrize("fast", [True, False])
def test_no_finite_criterion_on_refit_keeps_the_earlier_model_untouched(binary_data, fast):
    X, y = binary_data
    est = AdaLogitCV(fast=fast).fit(X, y)
    model, coef = est.model_, est.model_.coef_.copy()
    weights = est.weights_
    est.set_params(scoring="neg_brier_score")
    with pytest.raises(ValueError, match="no candidate exponent"):
        est.fit(X, y)
    assert est.model_ is model and est.weights_ is weights
    np.testing.assert_array_equal(est.model_.coef_, coef)


def test_scoring_zero_is_finite_under_log_formula(binary_data):
    est = AdaLogitCV(fast=True, scoring="accuracy").fit(*binary_data)
    assert est.gamma_ in (0.5, 1, 2)


def test_unknown_criterion_only_matters_in_the_search(binary_data):
    with pytest.raises(ValueError, match=r"^Unknown selection criterion\.$"):
        AdaLogitCV(criterion="BIC", fast=True).fit(*binary_data)
    with pytest.raises(ValueError, match=r"^Unknown selection criterion\.$"):
        AdaLogitCV(criterion="bic ").fit(*binary_data)
    AdaLogitCV(criterion="BIC", gamma=1, fast=True).fit(*binary_data)


def test_sparse_input_refused_before_any_write(binary_data):
    X, y = binary_data
    est = AdaLogitCV()
    with pytest.raises(TypeError):
        est.fit(sp.csr_matrix(X), y)
    assert not fitted_attrs(est) and est.cv == 5


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_features_refused_before_any_write(binary_data, bad):
    X, y = binary_data
    X = X.copy()
    X[4, 2] = bad
    est = AdaLogitCV(solver="lbfgs")
    with pytest.raises(ValueError, match="NaN or infinite"):
        est.fit(X, y)
    assert not fitted_attrs(est)


def test_one_class_fails_in_the_pilot(binary_data):
    X, _ = binary_data
    est = AdaLogitCV()
    with pytest.raises(ValueError, match="class"):
        est.fit(X, np.zeros(len(X), dtype=int))
    assert fitted_attrs(est) == {"n_features_in_", "classes_"} and not hasattr(est, "stage1_")


def test_non_finite_final_coefficients_are_not_reported_as_a_fit(monkeypatch, binary_data):
    real_cv = adalogit.LogisticRegressionCV

    class Poisoned:
        def __init__(self, **kwargs):
            self.real = real_cv(**kwargs)
            self.stage2 = isinstance(kwargs["Cs"], list)

        def fit(self, X, y):
            m = self.real.fit(X, y)
            if self.stage2:
                m.coef_ = np.full_like(m.coef_, np.nan)
            return m

    monkeypatch.setattr(adalogit, "LogisticRegressionCV", Poisoned)
    est = AdaLogitCV(gamma=1, fast=True)
    with pytest.raises(ValueError, match="not finite"):
        est.fit(*binary_data)
    assert not hasattr(est, "model_") and not hasattr(est, "coef_")


def test_refit_failure_keeps_answering_with_earlier_model(binary_data):
    X, y = binary_data
    est = AdaLogitCV(fast=True, gamma=1).fit(X, y)
    before = est.predict_proba(X)
    with pytest.raises(ValueError):
        est.fit(X, np.zeros(len(X), dtype=int))
    np.testing.assert_array_equal(est.predict_proba(X), before)


def test_full_search_refits_only_once_a_cell_has_won(recorder, monkeypatch, binary_data):
    # The first pass yields NaN criteria only: nothing to refit yet, and the
    # winner comes from a later pass.
    X, y = binary_data
    record_cv = recorder.cv
    made = []

    def first_pass_blind(**kwargs):
        stand_in = record_cv(**kwargs)
        made.append(stand_in)
        if len(made) == 2:
            real_fit = stand_in.fit

            def fit(X, y):
                m = real_fit(X, y)
                m.scores_ = np.full_like(m.scores_, np.nan)
                return m
            stand_in.fit = fit
        return stand_in

    monkeypatch.setattr(adalogit, "LogisticRegressionCV", first_pass_blind)
    est = AdaLogitCV().fit(X, y)
    assert recorder.kinds() == ["LogisticRegressionCV"] * 3 + ["LogisticRegression",
                                                               "LogisticRegressionCV",
                                                               "LogisticRegression"]
    assert est.gamma_ in (1, 2)
    np.testing.assert_allclose(recorder.fits[-1]["X"], X * est.weights_)
