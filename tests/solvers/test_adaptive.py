"""AdaptiveNetCV: fold rewriting, gamma search, fixed powers, and the core's adaptive fit."""
import warnings

import numpy as np
import pytest
from sklearn.base import clone, is_regressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import ElasticNetCV, RidgeCV
from sklearn.model_selection import KFold, TimeSeriesSplit

import qelta_free
from qelta_free import AdaptiveNetCV
from qelta_free.solvers import adaptive as adaptive_mod


def make_data(n, p=5, seed=0, noise=0.3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    beta = np.zeros(p)
    beta[: min(p, 3)] = [1.5, -2.0, 0.7][: min(p, 3)]
    y = X @ beta + noise * rng.normal(size=n) + 1.0
    return X, y


@pytest.fixture(autouse=True)
def quiet():
    # Convergence and R^2-on-one-row warnings reach the caller by design;
    # they are noise here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def test_scikit_learn_estimator_surface():
    assert is_regressor(AdaptiveNetCV())
    assert AdaptiveNetCV.__mro__[1:3] == (qelta_free.RegressorMixin, qelta_free.BaseEstimator)
    m = AdaptiveNetCV(0.7, 1, 20, 3, 0.01, False, 50, 1e-3, True)
    assert m.get_params() == dict(l1_ratio=0.7, gamma=1, alphas=20, cv_n_folds=3, eps=0.01,
                                  fit_intercept=False, max_iter=50, tol=1e-3, TS=True)
    assert clone(m).get_params() == m.get_params()
    with pytest.raises(NotFittedError):
        m.predict(np.ones((2, 5)))


@pytest.mark.parametrize("n, folds_in, folds_used", [
    (2, 5, 2), (3, 5, 2), (3, 7, 2), (9, 5, 4), (10, 5, 5), (40, 3, 3), (40, 50, 20),
])
def test_fold_count_rewrite(n, folds_in, folds_used):
    X, y = make_data(n, p=3, seed=n)
    m = AdaptiveNetCV(cv_n_folds=folds_in, gamma=1).fit(X, y)
    assert m.cv_n_folds == folds_used
    assert m.model_.mse_path_.shape[-1] == folds_used
    assert m.stage1_.cv.get_n_splits() == folds_used
    assert m.n_features_in_ == 3


def test_second_fit_keeps_lowered_fold_count():
    m = AdaptiveNetCV()
    m.fit(*make_data(6, seed=1))
    assert m.cv_n_folds == 3
    m.fit(*make_data(60, seed=2))
    assert m.cv_n_folds == 3
    assert m.model_.mse_path_.shape[-1] == 3


def test_folds_are_seeded_kfold_or_forward_chaining():
    X, y = make_data(30)
    shuffled = AdaptiveNetCV(gamma=1).fit(X, y)
    cv = shuffled.model_.cv
    assert shuffled.stage1_.cv is cv
    assert isinstance(cv, KFold) and cv.shuffle and cv.random_state == 123 and cv.n_splits == 5
    ts = AdaptiveNetCV(gamma=1, TS=True).fit(X, y)
    assert isinstance(ts.model_.cv, TimeSeriesSplit) and ts.model_.cv.n_splits == 5
    # Forward chaining really changes the fold errors.
    assert not np.allclose(ts.model_.mse_path_, shuffled.model_.mse_path_)


def _bic(model, n):
    return n * np.log(np.min(np.mean(model.mse_path_, axis=1))) + np.log(n) * np.count_nonzero(model.coef_)


@pytest.mark.parametrize("TS", [False, True])
def test_gamma_search_picks_lowest_bic(TS):
    X, y = make_data(50, p=8, seed=3)
    n = len(y)
    m = AdaptiveNetCV(TS=TS).fit(X, y)
    assert m.gamma_ in (0, 0.5, 1, 2)
    # Oracle: each candidate refitted as a fixed power.
    fixed = {g: AdaptiveNetCV(gamma=g, TS=TS).fit(X, y) for g in (0, 0.5, 1, 2)}
    bics = {g: _bic(f.model_, n) for g, f in fixed.items()}
    assert m.gamma_ == min(bics, key=lambda g: (bics[g], [0, 0.5, 1, 2].index(g)))
    np.testing.assert_array_equal(m.coef_, fixed[m.gamma_].coef_)
    assert m.intercept_ == fixed[m.gamma_].intercept_
    np.testing.assert_array_equal(m.weights_, 1.0 / np.abs(m.stage1_.coef_) ** m.gamma_)
    np.testing.assert_allclose(m.coef_, m.model_.coef_ / m.weights_)
    np.testing.assert_allclose(m.predict(X), X @ m.coef_ + m.intercept_)


def test_gamma_search_is_case_insensitive():
    X, y = make_data(30, seed=4)
    a = AdaptiveNetCV(gamma="cv").fit(X, y)
    b = AdaptiveNetCV(gamma="CV").fit(X, y)
    assert a.gamma_ == b.gamma_
    np.testing.assert_array_equal(a.coef_, b.coef_)
    assert b.gamma == "CV"


def test_gamma_zero_is_plain_elastic_net():
    X, y = make_data(30, seed=5)
    X[:, 4] = 0.0  # zero pilot coefficient: weight 1 at power 0 as well
    m = AdaptiveNetCV(gamma=0, alphas=30).fit(X, y)
    assert m.gamma_ == 0
    np.testing.assert_array_equal(m.weights_, np.ones(5))
    ref = ElasticNetCV(l1_ratio=0.5, eps=0.001, alphas=30, max_iter=100, tol=1e-4, precompute=False,
                       cv=KFold(5, shuffle=True, random_state=123)).fit(X, y)
    np.testing.assert_array_equal(m.coef_, ref.coef_)
    assert m.intercept_ == ref.intercept_


def test_zero_pilot_coefficient_gives_zero_coefficient():
    X, y = make_data(30, seed=6)
    X[:, 3] = 0.0
    m = AdaptiveNetCV(gamma=1).fit(X, y)
    assert m.stage1_.coef_[3] == 0.0 and np.isinf(m.weights_[3])
    assert m.coef_[3] == 0.0
    assert np.all(np.isfinite(m.coef_))
    np.testing.assert_allclose(m.predict(X), X @ m.coef_ + m.intercept_)


@pytest.mark.parametrize("gamma", ["auto", -1, float("nan"), None])
def test_gamma_other_than_cv_or_a_number_of_at_least_0_is_refused_before_fitting(gamma):
    model = AdaptiveNetCV(gamma=gamma)
    with pytest.raises(ValueError, match='gamma must be "cv" or a number of at least 0'):
        model.fit(*make_data(20))
    assert not hasattr(model, "coef_")


class _UnitPilot(RidgeCV):
    """Pilot whose coefficients all have size 1, so every power gives the same weights."""

    def fit(self, X, y):
        super().fit(X, y)
        self.coef_ = np.where(self.coef_ < 0, -1.0, 1.0)
        return self


def test_equal_criteria_keep_the_smaller_power(monkeypatch):
    monkeypatch.setattr(adaptive_mod, "RidgeCV", _UnitPilot)
    m = AdaptiveNetCV().fit(*make_data(30, seed=7))
    assert m.gamma_ == 0


def test_zero_cv_error_keeps_the_first_candidate():
    # A constant target is fitted exactly: every candidate's BIC is -inf.
    X, _ = make_data(20, seed=8)
    m = AdaptiveNetCV().fit(X, np.full(20, 2.5))
    assert m.gamma_ == 0
    np.testing.assert_array_equal(m.coef_, 0.0)
    assert m.intercept_ == 2.5


class _NaNErrorNet(ElasticNetCV):
    def fit(self, X, y):
        super().fit(X, y)
        self.mse_path_ = np.full_like(self.mse_path_, np.nan)
        return self


def test_no_finite_criterion_raises_and_keeps_earlier_fit(monkeypatch):
    X, y = make_data(30, seed=9)
    m = AdaptiveNetCV().fit(X, y)
    before = {k: getattr(m, k) for k in ("gamma_", "model_", "weights_", "coef_", "stage1_")}
    monkeypatch.setattr(adaptive_mod, "ScikitNetCV", _NaNErrorNet)
    with pytest.raises(ValueError, match="no gamma candidate"):
        m.fit(X[:20], y[:20])
    for k, v in before.items():
        assert getattr(m, k) is v
    with pytest.raises(ValueError, match="no gamma candidate"):
        AdaptiveNetCV().fit(X, y)


def test_predict_does_not_check_width():
    X, y = make_data(30, p=3, seed=10)
    m = AdaptiveNetCV(gamma=1).fit(X, y)
    Z = np.arange(6.0).reshape(2, 3)
    np.testing.assert_allclose(m.predict(Z), Z @ m.coef_ + m.intercept_)
    with pytest.raises(ValueError):
        m.predict(np.ones((2, 4)))


# --- the core's adaptive fit against the estimator ------------------------

def _core_case(n, p, seed, kind):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, size=p)
    y = 1.5 * X[:, 0] - X[:, min(1, p - 1)] + 0.5 * rng.normal(size=n) + 3.0
    if kind == "zero_col":
        X[:, -1] = 0.0
    elif kind == "trend":
        y = y + 0.1 * np.arange(n)
    elif kind == "constant_y":
        y = np.full(n, -1.25)
    return X, y


CORE_CASES = [
    # n, p, seed, data kind, estimator keywords
    (40, 5, 0, "plain", {}),
    (2, 3, 1, "plain", {}),
    (3, 2, 2, "plain", {"cv_n_folds": 7}),
    (9, 3, 3, "plain", {}),
    (10, 3, 4, "plain", {}),
    (12, 20, 5, "plain", {}),                       # more columns than rows
    (30, 6, 6, "trend", {"TS": True}),
    (9, 3, 7, "trend", {"TS": True}),               # 4 forward-chaining folds
    (60, 8, 8, "plain", {"gamma": "CV", "l1_ratio": 0.9, "alphas": 20}),
    (25, 4, 9, "zero_col", {"gamma": 1}),
    (25, 4, 10, "zero_col", {}),
    (30, 5, 11, "plain", {"gamma": 0}),
    (30, 5, 12, "plain", {"gamma": 2, "fit_intercept": False}),
    (30, 4, 13, "plain", {"alphas": np.array([0.5, 0.05, 0.2, 0.01])}),
    (20, 4, 14, "constant_y", {}),
]


@pytest.mark.parametrize("n, p, seed, kind, kw", CORE_CASES)
def test_core_adaptive_fit_matches_estimator(n, p, seed, kind, kw):
    from qelta_free import _core
    X, y = _core_case(n, p, seed, kind)
    m = AdaptiveNetCV(**kw).fit(X, y)
    got = _core.adaptive_fit(X, y, **kw)
    assert got["n_folds"] == m.cv_n_folds
    assert got["gamma"] == m.gamma_
    assert got["pilot_alpha"] == m.stage1_.alpha_
    np.testing.assert_allclose(got["pilot_coef"], m.stage1_.coef_, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got["weights"], m.weights_, rtol=1e-8)
    np.testing.assert_allclose(got["alpha"], m.model_.alpha_, rtol=1e-10)
    np.testing.assert_allclose(got["mse_path"], m.model_.mse_path_, rtol=1e-6, atol=1e-10)
    scale = np.abs(m.coef_[np.isfinite(m.coef_)]).max(initial=1.0)
    np.testing.assert_allclose(got["coef"], m.coef_, rtol=1e-6, atol=1e-7 * scale)
    np.testing.assert_allclose(got["intercept"], m.intercept_, rtol=1e-6, atol=1e-7 * scale)
    if m.gamma_ != 0 and m.stage1_.coef_[-1] == 0.0:
        assert got["coef"][-1] == 0.0


def test_core_gamma_search_criteria():
    from qelta_free import _core
    X, y = _core_case(50, 8, 3, "plain")
    got = _core.adaptive_fit(X, y)
    fixed = [AdaptiveNetCV(gamma=g).fit(X, y) for g in (0, 0.5, 1, 2)]
    np.testing.assert_allclose(got["bic"], [_bic(f.model_, 50) for f in fixed], rtol=1e-9)
    assert got["gamma"] == (0, 0.5, 1, 2)[int(np.argmin(got["bic"]))]


def test_core_rejects_what_the_estimator_rejects():
    from qelta_free import _core
    X, y = make_data(20)
    with pytest.raises(TypeError):
        _core.adaptive_fit(X, y, gamma="auto")
    Xn = X.copy()
    Xn[0, 0] = np.nan
    with pytest.raises(ValueError, match="infs or NaNs"):
        _core.adaptive_fit(Xn, y)
    with pytest.raises(ValueError, match="infs or NaNs"):
        AdaptiveNetCV().fit(Xn, y)
    with pytest.raises(ValueError):
        _core.adaptive_fit(X[:1], y[:1])  # two folds on one row
