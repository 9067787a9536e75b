import sys
import types

import numpy as np
import pytest

from chart_kit import Fitted, Unfitted
from qelta_free.explain.charts import common

HOVER = "<b>%{label}</b><br>Contribution: %{customdata:.2f}<extra></extra>"
SIX = ["a", "b", "c", "d", "e", "Other (9)"]
SIX_VALS = [3.0, -2.0, 1.5, 1.0, -0.5, 2.0]


@pytest.fixture
def streamlit(monkeypatch):
    monkeypatch.setitem(sys.modules, "streamlit", types.ModuleType("streamlit"))


def test_pie_trace_and_footnote(est, plotly_shown, workdir):
    assert est._plot_pred_contribution_pie_plotly(SIX, SIX_VALS, 87) is None
    (fig,) = plotly_shown
    js = fig.to_plotly_json()
    (trace,) = js["data"]
    assert trace["type"] == "pie" and trace["direction"] == "clockwise" and trace["name"] == "Profile"
    assert trace["labels"] == SIX
    np.testing.assert_allclose(fig.data[0].values, np.abs(SIX_VALS) / 10)
    assert list(trace["customdata"]) == SIX_VALS
    assert trace["hovertemplate"] == HOVER
    assert trace["marker"] == {"colors": list(common.premium_light_colors[:6]), "line": {"color": "white", "width": 1}}
    assert (trace["textinfo"], trace["textposition"], trace["showlegend"]) == ("percent", "inside", False)
    assert round(trace["textfont"]["size"], 2) == 10.73
    assert round(trace["insidetextfont"]["size"], 2) == 9.66 and trace["insidetextfont"]["color"] == "black"
    for unset in ("hole", "sort", "rotation", "pull"):
        assert unset not in trace
    layout = js["layout"]
    assert layout["title"]["text"] == "QELTA™ Feature Contribution to Prediction"
    assert layout["title"]["font"] == {"size": 20, "color": "black", "family": "Arial", "weight": "bold"}
    (note,) = layout["annotations"]
    assert note["text"] == "Only top 5 features (out of 14) shown (accounting for over 87% of the prediction)"
    assert (note["x"], note["y"], note["xref"], note["yref"], note["showarrow"]) == (0.5, -0.1, "paper", "paper", False)
    assert note["font"] == {"size": 12, "color": "gray"}
    assert layout["margin"] == {"t": 60, "b": 40, "l": 20, "r": 20} and layout["showlegend"] is False
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("labels, perc, note", [
    (["a", "Other (13)"], 60, "Only the top feature (out of 14) is shown (accounting for over 60% of the prediction)"),
    (["a", "b"], 100, "Only top 2 features (out of 14) shown (accounting for 100% of the prediction)"),
    (["a", "b"], 99.6, "Only top 2 features (out of 14) shown (accounting for over 100% of the prediction)"),
    ([f"f{i}" for i in range(14)], 100, None),
])
def test_pie_footnote_cases(est, plotly_shown, labels, perc, note):
    est._plot_pred_contribution_pie_plotly(labels, [1.0] * len(labels), perc)
    layout = plotly_shown[0].to_plotly_json()["layout"]
    assert [a["text"] for a in layout.get("annotations", [])] == ([note] if note else [])


def test_pie_labels_carry_values_and_colours_stay_by_name(est, plotly_shown):
    labels = [f"f{i}" for i in range(15)] + ["Other (4)"]
    est._plot_pred_contribution_pie_plotly(labels, [1.0] * 16, 50, values=list(range(15)) + [""])
    trace = plotly_shown[0].to_plotly_json()["data"][0]
    assert trace["labels"][0] == "f0 (0)" and trace["labels"][-1] == "Other (4) ()"
    assert trace["marker"]["colors"][15] == trace["marker"]["colors"][0]


def test_pie_returned_under_streamlit(est, plotly_shown, streamlit):
    fig = est._plot_pred_contribution_pie_plotly(["a"], [1.0], 100)
    assert fig is not None and plotly_shown == []


def test_two_pies_traces_colours_and_footnotes(plotly_shown):
    Fitted(20)._plot_pred_contribution_pies_plotly(["a", "b", "c", "Other (4)"], ["b", "d", "d2", "e", "f", "g"],
                                                   [3.0, -2.0, 1.0, 1.5], [2.0, -1.0, 1, 1, 1, 1], 100, 80,
                                                   values1=[1, 2, 3, ""])
    js = plotly_shown[0].to_plotly_json()
    left, right = js["data"]
    pal = common.premium_light_colors
    assert left["marker"]["colors"] == list(pal[:4])
    assert right["marker"]["colors"] == [pal[1], pal[4], pal[5], pal[6], pal[7], pal[8]]
    assert left["labels"] == ["a (1)", "b (2)", "c (3)", "Other (4) ()"]
    assert right["labels"] == ["b", "d", "d2", "e", "f", "g"]
    assert (left["name"], right["name"]) == ("Profile 1", "Profile 2")
    assert left["domain"]["x"][1] < right["domain"]["x"][0]
    # mean count (3 + 6) / 2 for both pies
    assert round(left["textfont"]["size"], 2) == round(right["textfont"]["size"], 2) == 11.31
    assert round(left["insidetextfont"]["size"], 2) == 10.18
    notes = [a for a in js["layout"]["annotations"] if a["y"] == -0.1]
    assert [(a["text"], a["x"]) for a in notes] == [
        ("Only top 3 features (out of 20) shown (accounting for 100% of Profile 1's prediction)", 0.22),
        ("Only top 6 features (out of 20) shown (accounting for >80% of Profile 2's prediction)", 0.78)]
    assert all(a["font"] == {"size": 11, "color": "gray"} for a in notes)
    titles = [a["text"] for a in js["layout"]["annotations"] if a["y"] != -0.1]
    assert titles == ["Profile 1", "Profile 2"]


@pytest.mark.parametrize("f1, f2, p1, p2, notes", [
    (["a", "b"], ["c", "Other (19)"], 100, 80,
     ["All features displayed", "Only the top feature (out of 2) is shown (accounting for >80% of Profile 2's prediction)"]),
    (["a", "b"], ["a", "b", "c"], 50, 50, ["All features displayed", "All features displayed"]),
])
def test_two_pies_always_two_footnotes(plotly_shown, f1, f2, p1, p2, notes):
    Fitted(2)._plot_pred_contribution_pies_plotly(f1, f2, [1.0] * len(f1), [1.0] * len(f2), p1, p2)
    annotations = plotly_shown[0].to_plotly_json()["layout"]["annotations"]
    assert [a["text"] for a in annotations if a["y"] == -0.1] == notes


def test_two_pies_returned_under_streamlit(est, plotly_shown, streamlit):
    fig = est._plot_pred_contribution_pies_plotly(["a"], ["b"], [1.0], [1.0], 100, 100)
    assert fig is not None and plotly_shown == []


def test_unfitted_interactive_pies(plotly_shown):
    with pytest.raises(AttributeError, match="not fitted"):
        Unfitted()._plot_pred_contribution_pies_plotly(["a"], ["b"], [1.0], [1.0], 100, 100)
    assert plotly_shown == []
