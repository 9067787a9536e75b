"""Two different values that compare sets side by side never read alike: the table, the glance
sentence and the similarity lines write them with the digits that tell them apart."""
import contextlib
import io

import numpy as np
import pytest

import tables
from compare_helpers import report
from qelta_free import QELTARegressor


@pytest.fixture(scope="module")
def years_fits():
    X, y = tables.years_table()
    with_category = X.assign(grp=np.where(np.arange(len(X)) % 3 == 0, "a", "b"))
    return {"numeric": (QELTARegressor(max_depth=1, CV="none").fit(X, y), X),
            # With a categorical column the numeric values are carried as whole numbers (ints).
            "with a category": (QELTARegressor(max_depth=1, CV="none").fit(with_category, y, catvar=[4]),
                                with_category)}


def _table_row(lines, name):
    start = lines.index("Profile comparison table:")
    return next(line.split() for line in lines[start:] if line.split()[:1] == [name])


@pytest.mark.parametrize("kind", ["numeric", "with a category"])
@pytest.mark.parametrize("rnd", [0, 2, 3])
def test_years_and_unix_seconds_are_written_in_full(years_fits, charts, kind, rnd):
    est, X = years_fits[kind]
    i, j = tables.years_pair(X)
    lines = report(est, X.iloc[i], X.iloc[j], mode="report", rnd=rnd)
    stamps = [str(int(X.stamp.iloc[r])) for r in (i, j)]
    assert _table_row(lines, "year")[:3] == ["year", "1999", "2008"]
    assert _table_row(lines, "stamp")[:3] == ["stamp"] + stamps
    text = "\n".join(lines)
    assert "year (1999 vs. 2008)" in text
    assert "stamp (" + stamps[0] + " vs. " + stamps[1] + ")" in text
    assert " - Most similar in: stamp (" + stamps[0] + " and " + stamps[1] + ")" in lines
    # The gearbox, a boolean read as 0 and 1, is two different cells as well.
    manual = _table_row(lines, "manual")
    assert manual[1] != manual[2]


@pytest.mark.parametrize("rnd, b_cells, prediction_cells, effect", [
    (0, ["0.800", "0.801"], ["2.300", "2.303"], "-0"),
    (2, ["0.800", "0.801"], ["2.300", "2.303"], "-0.00"),
    (3, ["0.800", "0.801"], ["2.300", "2.303"], "-0.003"),     # rnd 3 tells them apart already
])
def test_values_that_round_alike_get_the_digits_that_tell_them_apart(make_hand, charts, rnd, b_cells,
                                                                      prediction_cells, effect):
    lines = report(make_hand(), [0.2, 0.8, 0.3, 0.5], [0.2, 0.8015, 0.3, 0.5], rnd=rnd)
    assert _table_row(lines, "b")[1:3] == b_cells
    # The effect beside the two predictions is one value and keeps its own form.
    assert _table_row(lines, "Prediction")[1:] == prediction_cells + [effect]


def test_the_prediction_sentence_tells_two_predictions_of_a_far_target_apart():
    # Two predictions 1.8 apart on a target near 1e10 both read "10.0B" compactly.
    import re
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(400, 4))
    y = np.where(X[:, 0] > .5, 3 * X[:, 1], -2 * X[:, 1]) + X[:, 2] + 0.1 * rng.standard_normal(400) + 1e10
    est = QELTARegressor(max_depth=1, CV="none")
    with contextlib.redirect_stdout(io.StringIO()):
        est.fit(X, y)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        est.compare(X[3], X[7], mode="summary")
    first, second = re.search(r"first profile's prediction \(([^)]*)\) is .* than that of the second \(([^)]*)\)",
                              out.getvalue()).groups()
    p1, p2 = est.predict(X[[3, 7]])
    assert first != second
    assert float(first) == pytest.approx(p1, abs=1) and float(second) == pytest.approx(p2, abs=1)
