"""Two different values that explain's closest- and extreme-profile tables set side by side never
read alike; a value shown alone keeps its compact form."""
import contextlib
import io

import pytest

import tables
from explain_helpers import quiet_fit
from qelta_free import QELTARegressor


def _explain(est, row, mode="report", rnd=2):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        est.explain(row, mode=mode, rnd=rnd)
    return out.getvalue()


@pytest.fixture(scope="module")
def years_fit():
    X, y = tables.years_table()
    return quiet_fit(QELTARegressor(max_depth=1, CV="none"), X, y), X


def _table(text, *columns):
    """The lines of the printed table whose header names these columns, up to the next blank line."""
    lines = text.split("\n")
    start = next(i for i, line in enumerate(lines) if line.split()[:len(columns)] == list(columns))
    end = next(i for i in range(start, len(lines) + 1) if i == len(lines) or not lines[i].strip())
    return lines[start:end]


def _row(table, name):
    return next(line.split() for line in table if line.split() and line.split()[0] == name)


@pytest.mark.parametrize("rnd", [0, 2, 3])
def test_extreme_profiles_write_two_years_in_full(years_fit, recorder, rnd):
    est, X = years_fit
    i, _ = tables.years_pair(X)
    text = _explain(est, X.iloc[i], mode="report", rnd=rnd)
    extremes = _table(text, "\u2206Prediction", "Low", "Requested", "High")
    year = _row(extremes, "year")
    assert "1999" in year and "2008" in year and "2.0K" not in year
    stamps = [t for t in _row(extremes, "stamp") if t.isdigit()]
    assert len(stamps) == 3 and all(len(t) == 10 for t in stamps)
    # A value shown alone keeps its compact form.
    assert " year (2.0K): " in text


def test_closest_profile_predictions_that_round_alike_are_told_apart(model_small, recorder):
    est, X, _ = model_small
    text = _explain(est, X.iloc[7], mode="report")
    table = _table(text, "Requested", "Closest", "Effect")
    requested, closest = _row(table, "Prediction")[1:3]
    # Both round to -3.26 with rnd 2: each is written with the digits that tell them apart.
    assert (requested, closest) == ("-3.263", "-3.258")


def _pairs(text, pattern):
    import re
    return [m.groups() for m in re.finditer(pattern, text)]


@pytest.mark.parametrize("shift", [0.0, 1e10])
def test_sentences_setting_two_predictions_side_by_side_tell_them_apart(shift):
    # A target far from zero (a price index, an elevation in millimetres):
    # the aim, the average and the closest profile's sentence each name two
    # predictions, which the compact form would write alike (10.0B).
    import numpy as np
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(400, 4))
    y = np.where(X[:, 0] > .5, 3 * X[:, 1], -2 * X[:, 1]) + X[:, 2] + 0.1 * rng.standard_normal(400) + shift
    est = quiet_fit(QELTARegressor(max_depth=1, CV="none"), X, y)
    text = _explain(est, X[3], mode="summary")
    found = (_pairs(text, r"requested prediction \(([^)]*)\) is (?:not )?above the median prediction \(([^)]*)\)")
             + _pairs(text, r"This prediction \(([^)]*)\) is \w+ than average \(([^)]*)\)"))
    assert len(found) == 2
    for a, b in found:
        assert a != b
    assert est.predict(X[3:4])[0] > est.predict(X).mean()
    assert "higher than average" in text
    if shift:
        assert "10.0B" not in text
