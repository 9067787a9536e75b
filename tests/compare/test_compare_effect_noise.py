"""Rounding noise in the Shapley values of unused features is no effect:
no Other slice of zeros, no ">99%" footnote, no driver named for it."""
import contextlib
import io

import pytest

import tables
from qelta_free import QELTARegressor


@pytest.fixture(scope="module")
def two_feature_tree():
    return tables.two_feature_tree()


@pytest.fixture
def pies(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    calls = []
    monkeypatch.setattr(QELTARegressor, "_plot_pred_contribution_pies",
                        lambda self, *args, **kwargs: calls.append(args))
    return calls


@pytest.mark.parametrize("rows, ranking", [
    ((0, 4), "Takeaway: Both profiles share the same feature importance ranking for their predictions: s0 > s1."),
    ((6, 2), "Specifically, s0 > s1 for the first profile, while s1 > s0 for the second."),
])
def test_no_other_slice_of_zeros(two_feature_tree, pies, rows, ranking):
    est, X = two_feature_tree
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        est.compare(X.iloc[rows[0]], X.iloc[rows[1]], mode="report")
    text = out.getvalue()
    assert ranking in text and "Other (" not in text
    (args,) = pies
    names1, names2, shap1, shap2, perc1, perc2 = args[:6]
    # The six features left out carry nothing: 100 %, so the footnote has no ">99%".
    assert (list(names1), list(names2), perc1, perc2) == (["s0", "s1"], ["s0", "s1"] if rows == (0, 4)
                                                           else ["s1", "s0"], 100.0, 100.0)


@pytest.mark.parametrize("rows, table_rows, drivers", [
    ((0, 3), ["s0", "s1", "6 other factors", "Prediction"], "higher s0 (\u2b06), which increases the first prediction by 0.75."),
    ((2, 3), ["s1", "s0", "6 other factors", "Prediction"], "higher s1 (\u2b07) and higher s0 (\u2b07), which together reduce the first prediction by 2.59."),
])
def test_unused_features_are_no_drivers(two_feature_tree, pies, rows, table_rows, drivers):
    est, X = two_feature_tree
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        est.compare(X.iloc[rows[0]], X.iloc[rows[1]], mode="detailed")
    text = out.getvalue()
    table = text.split("Profile comparison table:")[1].split("Takeaway")[0]
    # Differences of 1e-16 in the Shapley values were rows "+1.87e-16" and drivers.
    lines = table.strip().splitlines()[1:]
    assert [line[:len(name)] for line, name in zip(lines, table_rows)] == table_rows and len(lines) == 4
    assert lines[2].split()[-1] == "0"
    assert "This outcome is influenced by " + drivers in text
