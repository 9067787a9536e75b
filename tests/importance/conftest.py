"""Fitted models for the importance tests: small piecewise-linear targets."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from importance_helpers import make_data, quiet  # noqa: E402

from qelta_free import QELTARegressor  # noqa: E402


@pytest.fixture(scope="session")
def fitted():
    X, y = make_data()
    est = quiet(QELTARegressor(max_depth=2, CV="none").fit, X, y)
    return est, X, y


@pytest.fixture(scope="session")
def fitted_na_cat():
    X, y = make_data(missing=0.05, cat=True, seed=3)
    est = quiet(QELTARegressor(max_depth=2, CV="none").fit, X, y, catvar=[5])
    return est, X, y


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="session")
def fitted_global_clip():
    X, y = make_data(seed=8, missing=0.02)
    est = quiet(QELTARegressor(max_depth=2, CV="none", truncGlobal=True).fit, X, y)
    return est, X, y
