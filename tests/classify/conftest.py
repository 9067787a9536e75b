"""Data and a recording stand-in for the classifier's scikit-learn models."""
import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression, LogisticRegressionCV

from qelta_free.classify import adalogit

from classify_data import make_classes


class _Fitting:
    """Stands in for one model: records its fit and returns the real fitted model."""

    def __init__(self, recorder, kind, real):
        self.recorder, self.kind, self.real = recorder, kind, real

    def fit(self, X, y):
        fitted = self.real.fit(X, y)
        self.recorder.fits.append(dict(kind=self.kind, X=np.array(X, copy=True), model=fitted,
                                       coef=fitted.coef_.copy(),
                                       intercept=fitted.intercept_.copy()))
        return fitted


class Recorder:
    """Records the keyword sets (names in order, with values) and the call
    order of every logistic model that fit builds, then lets the real model
    do the work."""

    def __init__(self):
        self.calls = []      # (kind, [(keyword, value), ...]) in construction order
        self.fits = []       # one record per fit, in order

    def cv(self, **kwargs):
        self.calls.append(("LogisticRegressionCV", list(kwargs.items())))
        return _Fitting(self, "LogisticRegressionCV", LogisticRegressionCV(**kwargs))

    def plain(self, **kwargs):
        self.calls.append(("LogisticRegression", list(kwargs.items())))
        return _Fitting(self, "LogisticRegression", LogisticRegression(**kwargs))

    def kinds(self):
        return [kind for kind, _ in self.calls]

    def keywords(self, i):
        return [name for name, _ in self.calls[i][1]]

    def values(self, i):
        return dict(self.calls[i][1])


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(adalogit, "LogisticRegressionCV", rec.cv)
    monkeypatch.setattr(adalogit, "LogisticRegression", rec.plain)
    return rec


@pytest.fixture(scope="session")
def binary_data():
    return make_classes(n=120, p=6, n_classes=2, seed=1)


@pytest.fixture(scope="session")
def three_class_data():
    return make_classes(n=150, p=5, n_classes=3, seed=2)
