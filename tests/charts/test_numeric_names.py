"""Charts of models fitted on a bare array: feature names are numbers.

Plotting libraries read numbers as coordinates, so every chart must place
features by position and show their names as text. The two-profile plotly
footnotes are centred on their pies so they do not run into each other.
"""
import numpy as np
import pytest

from chart_kit import Fitted, last_figure

TITLE = "QELTA\u2122 Profile Comparison"


@pytest.mark.parametrize("names", [[10, 20, 30], [0, 1, 2], ["a", "b", "c"]])
def test_radar_plotly_axes_are_the_names_as_text(plotly_shown, names):
    Fitted(5)._plot_radar_plotly(names, [0.2, 0.9, 0.5], [0.98, 0.1, 0.5], 87, TITLE)
    js = plotly_shown[0].to_plotly_json()
    for trace in js["data"]:
        # Numbers would put the axes at 10, 20, 30 degrees, all in one corner.
        assert list(trace["theta"]) == [str(n) for n in names] + [str(names[0])]


@pytest.mark.parametrize("names, rows", [([10, 200], ["200", "10"]), ([3, 0], ["0", "3"])])
def test_dumbbell_rows_are_labelled_by_numeric_names(workdir, drawn, names, rows):
    Fitted(5)._plot_dumbbell(names, [0.2, 0.9], [0.1, 0.3], 87.4, TITLE, "x")
    ax = last_figure(drawn).axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == rows
    np.testing.assert_array_equal(ax.get_yticks(), [0, 1])


def test_difference_bars_sit_at_positions_labelled_by_numeric_names(workdir, drawn):
    Fitted(5)._plot_feature_differences_bar([40, 10, 30], [1.0, -0.5, 0.25], 90)
    ax = last_figure(drawn).axes[0]
    assert [round(b.get_x() + b.get_width() / 2) for b in ax.patches] == [0, 1, 2]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["40", "10", "30"]


@pytest.mark.parametrize("f1, f2", [
    (["a", "b", "c", "d", "e", "f", "g", "Other (13)"], ["b", "a", "c", "h", "i", "j", "k", "Other (13)"]),
    ([0, 1, "Other (18)"], [1, 0]),
])
def test_two_pies_footnotes_are_centred_under_their_pies(plotly_shown, f1, f2):
    Fitted(20)._plot_pred_contribution_pies_plotly(f1, f2, [1.0] * len(f1), [1.0] * len(f2), 90.0, 95.0)
    notes = [a for a in plotly_shown[0].to_plotly_json()["layout"]["annotations"] if a["y"] == -0.1]
    # plotly's automatic anchor puts the left note's start at 0.22 and the right
    # note's end at 0.78: two long notes then overlap on any usual width.
    assert [(a["x"], a["xanchor"]) for a in notes] == [(0.22, "center"), (0.78, "center")]
    assert notes[0]["text"].startswith("Only top 7 features (out of 20)" if len(f1) == 8 else "Only top 2 features")
