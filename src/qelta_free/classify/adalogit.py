"""AdaLogitCV: adaptive elastic-net logistic classifier.

Two stages of scikit-learn logistic models: a cross-validated pilot gives
per-feature importances; each feature is multiplied by its importance to a
power gamma and a cross-validated elastic net is fitted on the weighted
features, so features the pilot found strong are shrunk less. gamma "cv"
tries 0.5, 1 and 2 and keeps the candidate with the lowest information
criterion. The final coefficients are mapped back to the unweighted
features and written into the inner model, which then predicts directly.
"""
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.linear_model import LogisticRegression, LogisticRegressionCV
from sklearn.utils.validation import check_X_y

from qelta_free.classify.criteria import fast_criterion, scan_cells
from qelta_free.classify.folds import settle_folds
from qelta_free.classify.grid import pilot_grid, stage_two_grid, stage_two_settings
from qelta_free.classify.inputs import checked_labels, fit_features, frame_names, predict_features
from qelta_free.classify.weights import pilot_importance, unit_rms_weights

CANDIDATE_GAMMAS = (0.5, 1, 2)
NOT_FITTED = "This AdaLogitCV instance is not fitted yet."
NO_WINNER = ("AdaLogitCV: no candidate exponent (0.5, 1, 2) gave a finite selection "
             "criterion; with a scoring other than 'neg_log_loss' the cross-validated "
             "scores must exceed -1e-12")
NOT_FINITE_COEF = ("AdaLogitCV: the final model's coefficients are not finite; "
                   "scale the features or choose another solver")

# scikit-learn 1.10 deprecates C, Cs, use_legacy_attributes and the C_ / Cs_
# attributes that this classifier is defined by; the warnings concern the
# library's own keywords, which the caller cannot change.
_OWN_DEPRECATIONS = (
    r"'Cs?' was deprecated",
    r"The parameter 'use_legacy_attributes' was deprecated",
    r"Cs?_ was deprecated",
)


def _ignore_own_deprecations():
    for message in _OWN_DEPRECATIONS:
        warnings.filterwarnings("ignore", message=message, category=FutureWarning)


class _Quiet(warnings.catch_warnings):
    """Warning scope that hides the deprecations above, and convergence
    warnings too when asked; the caller's filters are restored on exit."""

    def __init__(self, convergence=False):
        super().__init__()
        self._convergence = convergence

    def __enter__(self):
        out = super().__enter__()
        if self._convergence:
            warnings.filterwarnings("ignore", category=ConvergenceWarning)
        _ignore_own_deprecations()
        return out


def _strengths(model):
    with _Quiet():
        return model.Cs_, model.C_


def _cv_model(est, l1_ratios, Cs, cv, max_iter, tol):
    return LogisticRegressionCV(
        l1_ratios=l1_ratios, Cs=Cs, fit_intercept=est.fit_intercept, cv=cv,
        n_jobs=est.n_jobs, scoring=est.scoring, solver=est.solver,
        max_iter=max_iter, class_weight=est.class_weight, tol=tol,
        random_state=0, use_legacy_attributes=False)


def _fitted_model(est):
    if not hasattr(est, "model_"):
        # NotFittedError is an AttributeError that scikit-learn's tools
        # also recognise as "not fitted".
        raise NotFittedError(NOT_FITTED)
    return est.model_


def _answer(est, method, X):
    """The inner model's answer on X read as fit read its features."""
    model = _fitted_model(est)
    # The width and names of the model that answers: a refit that failed
    # part-way leaves the earlier model_ (and its names) in charge.
    X = predict_features(X, getattr(est, "feature_names_in_", None), model.coef_.shape[1])
    return getattr(model, method)(X)


def _search_exponent(est, X, y, feature_importance, cv_stage2, max_iter, tol):
    """Try the candidate exponents; leave the winner's gamma_, weights_ and
    model_ (and, in the full mode, C_ and l1_ratio_) on est."""
    n = X.shape[0]
    best_criterion = np.inf
    found = False
    for g in CANDIDATE_GAMMAS:
        current_weights = unit_rms_weights(feature_importance, g)
        X_w = X * current_weights
        stage2 = _cv_model(est, est.l1_ratios, est.Cs_, cv_stage2, max_iter, tol)
        with _Quiet(convergence=True):
            m = stage2.fit(X_w, y)
        if est.fast:
            current = fast_criterion(m.scores_, m.coef_, n, est.criterion, est.scoring)
            if current < best_criterion:
                best_criterion = current
                est.gamma_ = g
                est.model_ = m
                est.weights_ = current_weights
                found = True
            continue
        cell = scan_cells(m.scores_, m.coefs_paths_, n, est.criterion, est.scoring,
                          best_criterion)
        if cell is not None:
            best_criterion, l1_idx, c_idx = cell
            est.gamma_ = g
            est.l1_ratio_ = est.l1_ratios[l1_idx]
            est.C_ = _strengths(m)[0][c_idx]
            est.weights_ = current_weights
            found = True
        if found:
            # Refit at the best cell so far, on that cell's weights (which
            # may come from an earlier pass).
            final = LogisticRegression(
                C=est.C_, l1_ratio=est.l1_ratio_, fit_intercept=est.fit_intercept,
                solver=est.solver, max_iter=est.max_iter, class_weight=est.class_weight,
                tol=tol, random_state=0)
            with _Quiet():
                est.model_ = final.fit(X * est.weights_, y)
    if not found:
        # Whatever model_ or weights_ hold now belong to an earlier fit
        # (model_ already mapped); using them would report a stale or doubly
        # mapped model as this fit's.
        raise ValueError(NO_WINNER)


def _fixed_exponent(est, X, y, feature_importance, cv_stage2, tol):
    est.gamma_ = est.gamma
    # Not rescaled to unit mean square, unlike the searched weights.
    est.weights_ = feature_importance ** est.gamma_
    stage2 = _cv_model(est, est.l1_ratios, est.Cs_, cv_stage2, est.max_iter, tol)
    with _Quiet():
        est.model_ = stage2.fit(X * est.weights_, y)


class AdaLogitCV(ClassifierMixin, BaseEstimator):

    def __init__(self, l1_ratios_pilot=(0.99,), l1_ratios=(0.5,), gamma="cv", Cs=10,
                 fit_intercept=True, cv=5, criterion="bic", scoring="neg_log_loss",
                 fast=False, solver="saga", max_iter=200, class_weight=None,
                 n_jobs=None, tol=0.0001):
        self.l1_ratios_pilot = l1_ratios_pilot
        self.l1_ratios = l1_ratios
        self.gamma = gamma
        self.Cs = Cs
        self.fit_intercept = fit_intercept
        self.cv = cv
        self.criterion = criterion
        self.scoring = scoring
        self.fast = fast
        self.solver = solver
        self.max_iter = max_iter
        self.class_weight = class_weight
        self.n_jobs = n_jobs
        self.tol = tol

    def fit(self, X, y):
        names = frame_names(X)
        checked_labels(y)
        # The module turns scikit-learn's finiteness check off; a NaN would
        # then make saga fail with an overflow message, or let other
        # solvers report a fit on NaN scores as a success.
        X, y = fit_features(X, y, check_X_y)
        n, p = np.shape(X)
        search = self.gamma == "cv"
        # C_ and l1_ratio_ of an earlier fit would describe another model.
        for name, kept in (("C_", search or self.fast), ("l1_ratio_", search and not self.fast)):
            if not kept and hasattr(self, name):
                delattr(self, name)

        self.n_features_in_ = p
        # Written back: get_params, clones and later fits see the count used
        # (any other cv comes back as the same object).
        self.cv, note = settle_folds(n, self.cv)
        if note:
            print(note)
        self.classes_ = np.unique(y)
        n_classes = len(self.classes_)

        # Pilot on the unweighted features.
        pilot = _cv_model(self, self.l1_ratios_pilot, pilot_grid(self.Cs, self.fast),
                          self.cv, self.max_iter, self.tol)
        with _Quiet(convergence=True):
            self.stage1_ = pilot.fit(X, y)
        feature_importance = pilot_importance(self.stage1_.coef_, n_classes)
        pilot_Cs, pilot_C = _strengths(self.stage1_)
        idx = np.where(pilot_Cs == pilot_C)[0][0]

        self.Cs_ = stage_two_grid(pilot_Cs, idx, self.fast)
        if self.fast:
            self.C_ = self.Cs_[0]
        cv_stage2, tol, max_iter = stage_two_settings(self.cv, self.fast, self.tol,
                                                      self.max_iter)

        if search:
            _search_exponent(self, X, y, feature_importance, cv_stage2, max_iter, tol)
        else:
            _fixed_exponent(self, X, y, feature_importance, cv_stage2, tol)

        # b + sum_j beta_j (w_j x_j) = b + sum_j (beta_j w_j) x_j: the inner
        # model then scores unweighted rows as it scored the weighted ones.
        coef = self.model_.coef_ * self.weights_
        if not (np.all(np.isfinite(coef)) and np.all(np.isfinite(self.model_.intercept_))):
            # Left in place, the unmapped model would answer predictions.
            for name in ("model_", "coef_", "intercept_"):
                if hasattr(self, name):
                    delattr(self, name)
            raise ValueError(NOT_FINITE_COEF)
        self.coef_ = coef
        self.intercept_ = self.model_.intercept_
        self.model_.coef_ = self.coef_
        # Kept with the model they describe: predictions read a frame by them.
        if names is not None:
            self.feature_names_in_ = names
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        return self

    def predict(self, X):
        return _answer(self, "predict", X)

    def predict_proba(self, X):
        return _answer(self, "predict_proba", X)

    def predict_log_proba(self, X):
        """Predict logarithm of probability estimates.
        The returned estimates for all classes are ordered by the 
        label of classes.
        """
        return _answer(self, "predict_log_proba", X)

    def decision_function(self, X):
        """Predict confidence scores for samples.
        The confidence score for a sample is proportional to the signed 
        distance of that sample to the hyperplane.
        """
        return _answer(self, "decision_function", X)
