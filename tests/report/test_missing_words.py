"""A model whose text categories and numbers have gaps: print_model, the leaf listing and the
diagrams write a missing category as "missing", never as nan, NaN or None."""
import numpy as np
import pytest

from shown_text import ShownText
from tables import msleep_like
from qelta_free import QELTARegressor
from qelta_free.report.printed import categorical_question


@pytest.fixture(scope="module")
def msleep_fit():
    X, y = msleep_like()
    shown = ShownText()
    return shown.run(lambda: QELTARegressor(max_depth=2, CV="none").fit(X, y, catvar=[0, 1])), X


@pytest.mark.parametrize("true_side, false_side, words", [
    (["herbi", np.nan], ["carni", "omni", "insecti"], ["Is", "vore", "in {'herbi', missing} ?"]),
    ([None], ["carni", "omni"], ["Does", "vore", "= missing ?"]),
    (["carni", "omni", "herbi"], [np.nan], ["Does", "vore", "!= missing ?"]),
    (["carni", "omni"], ["herbi", "insecti"], ["Is", "vore", "in {'carni', 'omni'} ?"]),
])
def test_categorical_question_forms(true_side, false_side, words):
    assert categorical_question("vore", true_side, false_side) == words


@pytest.mark.parametrize("call", ["print_model", "show_leaf_coefficients", "plot_tree", "path diagram"])
def test_no_missing_category_reads_nan(msleep_fit, monkeypatch, tmp_path, call):
    monkeypatch.chdir(tmp_path)
    est, X = msleep_fit
    shown = ShownText().install(monkeypatch)
    if call == "path diagram":
        # explain draws the path of row 84, whose conservation is missing, through the same labels.
        shown.run(lambda: est.explain(X.iloc[[84]], mode="report", filename="path"))
    else:
        shown.run(getattr(est, call) if call != "plot_tree" else lambda: est.plot_tree("tree"))
    assert shown.leaks() == []
    if call == "print_model":
        assert shown.lines[0] == "Is conservation in {missing, 'domesticated'} ?"
    elif call == "show_leaf_coefficients":
        assert "Target encoding for categorical variable: vore" in shown.lines
        assert ["missing", "6.572787"] in [line.split() for line in shown.lines]
    else:
        assert "label=\"conservation in {'domesticated', missing}\"" in shown.diagrams[0]
