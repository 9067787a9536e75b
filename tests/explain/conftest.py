import os
import sys

import pytest

from qelta_free import QELTARegressor

sys.path.insert(0, os.path.dirname(__file__))
from explain_helpers import Recorder, piecewise_data, quiet_fit  # noqa: E402


@pytest.fixture(scope="session")
def model_depth0():
    X, y = piecewise_data(n=200, seed=1)
    return quiet_fit(QELTARegressor(max_depth=0, CV="none"), X, y), X, y


@pytest.fixture(scope="session")
def model_cat_missing():
    X, y = piecewise_data(n=400, seed=2, categorical=True, missing=True)
    return quiet_fit(QELTARegressor(max_depth=2, CV="none"), X, y, catvar=[4]), X, y


@pytest.fixture(scope="session")
def model_wide():
    X, y = piecewise_data(n=300, p=12, seed=3)
    return quiet_fit(QELTARegressor(max_depth=2, CV="none"), X, y), X, y


@pytest.fixture(scope="session")
def model_small():
    # Few rows: the explainer's background is the whole training table.
    X, y = piecewise_data(n=80, p=4, seed=4)
    return quiet_fit(QELTARegressor(max_depth=1, CV="none", min_samples_split=6), X, y), X, y


@pytest.fixture
def recorder(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    return Recorder().install(monkeypatch)


@pytest.fixture
def services(monkeypatch, tmp_path):
    """The real diagram, table and pies where they exist; recording stand-ins otherwise."""
    monkeypatch.chdir(tmp_path)
    return Recorder().install(monkeypatch, only_missing=True)
