"""Coordinate descents that stop at their iteration cap above tol show as one
ConvergenceWarning per Zanil fit; training keeps them silent."""
import contextlib
import io
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

from qelta_free import QELTARegressor, Zanil


def _near_collinear(n=200, seed=0):
    # Four copies of one column up to 1e-6 noise: descent crawls between them.
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n)
    X = np.column_stack([z + 1e-6 * rng.normal(size=n) for _ in range(4)] + [rng.normal(size=(n, 2))])
    y = X[:, 0] + 0.5 * X[:, 4] + 0.1 * rng.normal(size=n)
    return X, y


def _fit_recording(make, X, y):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = make().fit(X, y)
    return model, [w for w in caught if issubclass(w.category, ConvergenceWarning)]


@pytest.mark.parametrize("relax", [True, False])
def test_one_warning_per_fit_counting_the_stops(relax):
    X, y = _near_collinear()
    model, caught = _fit_recording(lambda: Zanil(tol=1e-10, relax=relax, verbose=0), X, y)
    assert len(caught) == 1
    count = int(str(caught[0].message).split(" in ")[1].split()[0])
    assert count > 1
    assert "\n" not in str(caught[0].message)
    assert caught[0].filename == __file__  # attributed to the caller's fit


def test_converged_fits_and_unchanged_coefficients():
    X, y = _near_collinear()
    rng = np.random.default_rng(1)
    X_easy = rng.normal(size=(200, 4))
    _, caught = _fit_recording(lambda: Zanil(verbose=0), X_easy, X_easy @ [1.0, 2.0, 0.0, -1.0])
    assert caught == []
    # Counting leaves the fit alone: the same coefficients with the warning
    # turned into silence.
    warned, _ = _fit_recording(lambda: Zanil(tol=1e-10, verbose=0), X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        quiet = Zanil(tol=1e-10, verbose=0).fit(X, y)
    np.testing.assert_array_equal(warned.coef_, quiet.coef_)
    assert warned.intercept_ == quiet.intercept_


def test_training_a_tree_stays_silent():
    X, y = _near_collinear(400)
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("always")
        QELTARegressor(max_depth=1, CV="none", EN_tol=1e-10).fit(X, y)
    assert not [w for w in caught if issubclass(w.category, ConvergenceWarning)]
