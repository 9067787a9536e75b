import contextlib
import io

import numpy as np
import pandas as pd
import pytest

from qelta_free import QELTARegressor


def _quiet_fit(model, X, y, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return model.fit(X, y, **kw)


def piecewise_data(n=300, p=4, seed=0, categorical=False, missing=False):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, p)), columns=[f"x{j}" for j in range(p)])
    y = np.where(X.x0 > 0, 2 * X.x1 + 1, -1.5 * X.x2) + 0.5 * X.x3 + rng.normal(scale=0.1, size=n)
    if categorical:
        X["region"] = rng.choice(["north", "south", "west"], n)
        y = y + (X.region == "north") * 1.5 - (X.region == "west") * 0.7
    if missing:
        X.loc[rng.choice(n, n // 15, replace=False), "x1"] = np.nan
        X.loc[rng.choice(n, n // 20, replace=False), "x3"] = np.nan
    return X, pd.Series(y, name="sales")


@pytest.fixture(scope="session")
def model_depth0():
    X, y = piecewise_data(n=200, seed=1)
    return _quiet_fit(QELTARegressor(max_depth=0, CV="none"), X, y), X, y


@pytest.fixture(scope="session")
def model_cat_missing():
    X, y = piecewise_data(n=400, seed=2, categorical=True, missing=True)
    return _quiet_fit(QELTARegressor(max_depth=2, CV="none"), X, y, catvar=[4]), X, y


@pytest.fixture(scope="session")
def model_wide():
    X, y = piecewise_data(n=300, p=12, seed=3)
    return _quiet_fit(QELTARegressor(max_depth=2, CV="none"), X, y), X, y


@pytest.fixture(scope="session")
def model_small():
    # Few rows: the explainer's background is the whole training table.
    X, y = piecewise_data(n=80, p=4, seed=4)
    return _quiet_fit(QELTARegressor(max_depth=1, CV="none", min_samples_split=6), X, y), X, y
