import math

import matplotlib
import matplotlib.colors as mcolors
import numpy as np
import pytest

from chart_kit import Fitted, Unfitted, figure_texts, footnotes, last_figure, png_dpi
from oracles.axis_order_ref import exhaustive_order, greedy_order
from qelta_free.explain.charts import common, profile

BLUE, YELLOW = "#004494", "#ffcc00"
TITLE = "QELTA™ Profile Comparison (High Similarity)"


@pytest.fixture
def notebook(monkeypatch):
    monkeypatch.setattr(matplotlib, "get_backend", lambda: "module://matplotlib_inline.backend_inline")


# ---- radar -----------------------------------------------------------------

def test_radar_file_geometry_and_texts(est, workdir, drawn):
    est._plot_radar(["a", "b", "c", "d"], [0.2, 0.9, 0.5, 0.02], [0.98, 0.1, 0.5, 0.4], 87.4, TITLE, "x")
    assert png_dpi(workdir / "Radar_chart_x.png") == (400, 400)
    assert drawn["shown"] == 1
    fig = last_figure(drawn)
    ax = fig.axes[0]
    assert ax.get_theta_offset() == pytest.approx(math.pi / 2) and ax.get_theta_direction() == -1
    assert ax.get_ylim() == (0, 1.0)
    line1, line2 = ax.get_lines()[:2]
    assert (line1.get_label(), mcolors.to_hex(line1.get_color())) == ("Profile 1", BLUE)
    assert (line2.get_label(), mcolors.to_hex(line2.get_color())) == ("Profile 2", YELLOW)
    np.testing.assert_allclose(line1.get_xdata(), [0, math.pi / 2, math.pi, 3 * math.pi / 2, 0])
    np.testing.assert_allclose(line1.get_ydata(), [0.2, 0.9, 0.5, 0.02, 0.2])
    fills = [p for p in ax.patches if p.get_alpha() in (0.3, 0.33)]
    assert [(mcolors.to_hex(p.get_facecolor()), p.get_alpha()) for p in fills] == [(BLUE, 0.3), (YELLOW, 0.33)]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["a", "b", "c", "d"]
    assert [t.get_text() for t in ax.texts] == ["20%", "40%", "60%", "80%", "100%"]
    assert ax.get_title() == TITLE
    assert figure_texts(fig) == [
        "Only top 4 features (out of 14) shown (accounting for over 87% of total scaled feature difference)"]
    assert footnotes(fig)[0].get_position() == (0.5, 0.02)


@pytest.mark.parametrize("n, p_root, perc, note", [
    (3, 3, 50, None),
    (1, 5, 100, "Only the top feature (out of 5) is shown (accounting for 100% of total scaled feature difference)"),
    (3, 9, 99, "Only top 3 features (out of 9) shown (accounting for over 99% of total scaled feature difference)"),
])
def test_radar_footnote_and_no_show(workdir, drawn, n, p_root, perc, note):
    feats = [f"f{i}" for i in range(n)]
    Fitted(p_root)._plot_radar(feats, [0.5] * n, [0.3] * n, perc, TITLE, plot=False)
    assert (workdir / "Radar_chart_2026-03-01.png").exists()
    assert drawn["shown"] == 0
    assert figure_texts(last_figure(drawn)) == ([note] if note else [])


@pytest.mark.parametrize("args, error, words", [
    (([], [], [], 50, TITLE), ValueError, "features"),
    ((["a", "b"], [0.1], [0.1, 0.2], 50, TITLE), ValueError, "values1"),
    ((["a", "b"], [0.1, 0.2], ["x", 0.2], 50, TITLE), ValueError, "values2"),
    ((["a"], [0.1], [0.2], None, TITLE), TypeError, "explained_diff"),
    ((["a"], [0.1], [0.2], 50, TITLE, 3), TypeError, "filename"),
])
def test_radar_bad_arguments(est, workdir, drawn, args, error, words):
    with pytest.raises(error, match=words):
        est._plot_radar(*args)
    assert list(workdir.iterdir()) == []


def test_radar_plotly_traces_and_footnote(est, plotly_shown, workdir):
    assert est._plot_radar_plotly(["a", "b", "c"], [0.2, 0.9, 0.5], [0.98, 0.1, 0.5], 87, TITLE, "ignored") is None
    js = plotly_shown[0].to_plotly_json()
    t1, t2 = js["data"]
    assert t1["r"] == [0.2, 0.9, 0.5, 0.2] and t1["theta"] == ["a", "b", "c", "a"]
    assert (t1["fill"], t1["name"], t1["line"]["color"]) == ("toself", "Profile 1", "#004494")
    assert (t2["name"], t2["line"]["color"]) == ("Profile 2", "#FC0")
    layout = js["layout"]
    assert layout["title"]["text"] == TITLE and layout["title"]["font"]["weight"] == "bold"
    assert layout["polar"]["radialaxis"] == {"visible": True, "showticklabels": False}
    assert layout["margin"] == {"t": 100, "b": 80, "l": 50, "r": 50}
    (note,) = layout["annotations"]
    assert note["text"] == ("Note: Only top 3 features (out of 14) shown "
                            "(accounting for over 87% of total scaled feature difference)")
    assert (note["x"], note["y"], note["font"]) == (0.5, -0.15, {"size": 10, "color": "gray"})
    assert list(workdir.iterdir()) == []


def test_radar_plotly_no_footnote_at_p_root(plotly_shown):
    Fitted(3)._plot_radar_plotly(["a", "b", "c"], [0.2, 0.9, 0.5], [0.98, 0.1, 0.5], 100, TITLE)
    assert "annotations" not in plotly_shown[0].to_plotly_json()["layout"]


# ---- dumbbell --------------------------------------------------------------

def test_dumbbell_rows_by_difference(workdir, drawn):
    Fitted(5)._plot_dumbbell(["a", "b"], [0.2, 0.9], [0.1, 0.3], 87.4, TITLE, "x")
    assert png_dpi(workdir / "Dumbbell_plot_x.png") == (300, 300)
    assert drawn["shown"] == 1
    fig = last_figure(drawn)
    ax = fig.axes[0]
    assert fig.get_size_inches().tolist() == [6, 4]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["b", "a"]
    assert ax.yaxis_inverted()
    dots1, dots2 = ax.collections
    np.testing.assert_allclose(dots1.get_offsets(), [[0.9, 0], [0.2, 1]])
    assert mcolors.to_hex(dots1.get_facecolor()[0]) == BLUE and mcolors.to_hex(dots2.get_facecolor()[0]) == YELLOW
    assert ax.get_xlabel() == "Scaled feature value" and ax.get_title() == TITLE
    assert figure_texts(fig) == [
        "Only top 2 features (out of 5) shown (accounting for over 87% of total scaled feature difference)"]


@pytest.mark.parametrize("feats, v1, v2, p_root, perc, rows, note", [
    (["a"], [0.3], [0.1], 5, 87.4, ["a"],
     "Only the top feature (out of 5) is shown (accounting for over 87% of total scaled feature difference)"),
    (["a", "b"], [0.25, 0.5], [0.5, 0.75], 8, 100, ["b", "a"],
     "Only top 2 features (out of 8) shown (accounting for 100% of total scaled feature difference)"),
    (["a", "b"], [-0.5, 0.5], [1.5, 0.7], 2, 100, ["a", "b"], None),
])
def test_dumbbell_cases(workdir, drawn, feats, v1, v2, p_root, perc, rows, note):
    Fitted(p_root)._plot_dumbbell(feats, v1, v2, perc, TITLE, "")
    assert (workdir / "Dumbbell_plot_.png").exists()
    ax = last_figure(drawn).axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == rows
    assert figure_texts(last_figure(drawn)) == ([note] if note else [])


# ---- bar chart ---------------------------------------------------------------

def test_bar_chart(workdir, drawn):
    Fitted(20)._plot_feature_differences_bar([f"f{i}" for i in range(7)], np.array([2.5, -1.5, 0, 1, 1, 1, 1.5]),
                                             93)
    assert png_dpi(workdir / "Bar_chart_2026-03-01.png") == (300, 300)
    assert drawn["shown"] == 1
    fig = last_figure(drawn)
    ax = fig.axes[0]
    assert fig.get_size_inches().tolist() == [6, 4]
    assert [mcolors.to_hex(p.get_facecolor()) for p in ax.patches][:3] == [YELLOW, BLUE, YELLOW]
    assert len(ax.get_lines()) == 1 and ax.get_lines()[0].get_linestyle() == "--"
    assert {t.get_fontsize() for t in ax.get_xticklabels()} == {7}
    labels = {t.get_text(): t for t in ax.texts}
    mean_abs = np.mean(np.abs([2.5, -1.5, 0, 1, 1, 1, 1.5]))
    assert labels["2.50"].get_position()[1] == pytest.approx(2.5 + 0.015 * mean_abs)
    assert labels["-1.50"].get_position()[1] == pytest.approx(-1.5 - 0.015 * mean_abs)
    assert labels["-1.50"].get_va() == "top" and labels["0.00"].get_va() == "bottom"
    assert labels["0.00"].get_position()[1] == 0
    assert ax.get_ylabel() == "Effect on Prediction Difference"
    assert ax.get_title() == "QELTA™ Effect on Prediction Difference by Feature"
    assert figure_texts(fig) == [
        "Only top 7 features (out of 20) shown (accounting for over 93% of total prediction difference)"]


@pytest.mark.parametrize("diffs, zero_line, width, tick", [
    ([1.0, 2.0], False, 6, 12),
    ([0.0, 0.0, 0, 0], False, 6, 9),
    ([2.5, -1.5], True, 6, 12),
    ([1.0] * 11, False, 6.6, 7),
])
def test_bar_chart_shapes(workdir, drawn, diffs, zero_line, width, tick):
    Fitted(2)._plot_feature_differences_bar([f"f{i}" for i in range(len(diffs))], diffs, 100, filename="x")
    fig = last_figure(drawn)
    ax = fig.axes[0]
    assert (len(ax.get_lines()) == 1) is zero_line
    assert fig.get_size_inches()[0] == pytest.approx(width)
    assert [t.get_fontsize() for t in ax.get_xticklabels()] == [pytest.approx(tick)] * len(diffs)
    assert figure_texts(fig) == []
    assert (workdir / "Bar_chart_x.png").exists()


def test_bar_chart_one_feature_footnote(workdir, drawn):
    Fitted(4)._plot_feature_differences_bar(["a"], np.array([-1.0]), 100)
    assert figure_texts(last_figure(drawn)) == [
        "Only the top feature (out of 4) is shown (accounting for 100% of total prediction difference)"]


def test_bar_chart_missing_effect_keeps_the_other_labels(est, workdir, drawn):
    est._plot_feature_differences_bar(["a", "b", "c"], [1.0, np.nan, -3.0], 90)
    labels = {t.get_text(): t.get_position()[1] for t in last_figure(drawn).axes[0].texts}
    assert labels["1.00"] == pytest.approx(1 + 0.015 * 2) and labels["-3.00"] == pytest.approx(-3 - 0.015 * 2)


def test_bar_chart_bad_lengths(est, workdir, drawn):
    with pytest.raises(ValueError, match="diffs"):
        est._plot_feature_differences_bar(["a", "b"], np.array([1.0]), 50)


# ---- profile comparison -----------------------------------------------------

class Recorder(Fitted):
    def __init__(self):
        super().__init__(14)
        self.calls = []

    def _plot_dumbbell(self, *args):
        self.calls.append(("dumbbell", args, {}))

    def _plot_radar(self, *args, **kwargs):
        self.calls.append(("radar", args, kwargs))

    def _plot_radar_plotly(self, *args):
        self.calls.append(("radar_plotly", args, {}))
        return "figure"


@pytest.mark.parametrize("mins, maxs, s1, s2", [
    (None, None, [0, 1], [1, 0]),
    ([0, 0], None, [0, 1], [1, 0]),
    (None, [10, 10], [0, 1], [1, 0]),
    ([0, 0], [10, 40], [0.1, 0.25], [0.3, 0.1]),
    ([0, 5], [10, 5], [0.1, 5], [0.3, -1]),
])
def test_scaling(mins, maxs, s1, s2):
    v1, v2 = profile.scale_profiles([1, 10], [3, 4], mins, maxs)
    np.testing.assert_allclose(v1, s1)
    np.testing.assert_allclose(v2, s2)


def test_today_is_the_local_date():
    import datetime

    assert common.today() == datetime.date.today().isoformat()


def test_equal_values_in_own_range_scale_to_zero():
    v1, v2 = profile.scale_profiles([2.0, 7.0], [2.0, 5.0])
    np.testing.assert_allclose(v1, [0, 1])
    np.testing.assert_allclose(v2, [0, 0])


def test_two_features_go_to_the_dumbbell_unclipped_in_order():
    est = Recorder()
    assert est._plot_profile_comparison(np.array(["a", "b"]), [1, 10], [3, 4], "Low", 80, [2, 0], [3, 5],
                                        "f") is None
    ((kind, args, _),) = est.calls
    assert kind == "dumbbell"
    assert list(args[0]) == ["a", "b"]
    np.testing.assert_allclose(args[1], [-1, 2])
    np.testing.assert_allclose(args[2], [1, 0.8])
    assert args[3:] == (80, "QELTA™ Profile Comparison (Low Similarity)", "f")


def test_three_features_clip_and_order_for_the_radar():
    est = Recorder()
    est._plot_profile_comparison(["a", "b", "c"], [1, 5, 2], [3, 5, 0], "High", 90)
    ((kind, args, kwargs),) = est.calls
    assert kind == "radar" and kwargs == {}
    order = exhaustive_order(np.array([0.02, 0.02, 0.98]), np.array([0.98, 0.02, 0.02]))
    assert list(args[0]) == [["a", "b", "c"][i] for i in order]
    assert set(args[1]) | set(args[2]) == {0.02, 0.98}
    assert args[3:] == (90, TITLE, None)


@pytest.mark.parametrize("n", [9, 10])
def test_search_or_walk_by_feature_count(n):
    rng = np.random.default_rng(n)
    v1, v2 = rng.random(n), rng.random(n)
    feats = [f"f{i}" for i in range(n)]
    est = Recorder()
    est._plot_profile_comparison(feats, v1, v2, "High", 90, np.zeros(n), np.ones(n))
    clip1, clip2 = np.clip(v1, 0.02, 0.98), np.clip(v2, 0.02, 0.98)
    order = exhaustive_order(clip1, clip2) if n == 9 else greedy_order(clip1, clip2)
    _, args, _ = est.calls[0]
    assert list(args[0]) == [feats[i] for i in order]
    np.testing.assert_array_equal(args[1], clip1[order])
    np.testing.assert_array_equal(args[2], clip2[order])


def test_notebook_writes_the_static_radar_and_shows_the_interactive_one(notebook):
    est = Recorder()
    assert est._plot_profile_comparison(["a", "b", "c"], [1, 5, 2], [3, 5, 0], "High", 90, filename="g") is None
    assert [(c[0], c[2]) for c in est.calls] == [("radar", {"plot": False}), ("radar_plotly", {})]
    assert est.calls[0][1][:6] == est.calls[1][1][:6]


def test_profile_comparison_end_to_end(workdir, drawn, plotly_shown, notebook):
    rng = np.random.default_rng(1)
    v1, v2 = rng.normal(size=6), rng.normal(size=6)
    v1[2] = np.nan
    Fitted(20)._plot_profile_comparison([f"feature_{i}" for i in range(6)], v1, v2, "Medium", 88,
                                        -3 * np.ones(6), 3 * np.ones(6), "e2e")
    assert png_dpi(workdir / "Radar_chart_e2e.png") == (400, 400)
    assert drawn["shown"] == 0 and len(plotly_shown) == 1


@pytest.mark.parametrize("kwargs, error, words", [
    ({"values2": [1, 2]}, ValueError, "values2"),
    ({"train_mins": [0, 0], "train_maxs": [1, 1, 1]}, ValueError, "train_mins"),
    ({"features": ["a", "b"]}, ValueError, "values1"),
    ({"values1": ["x", 1, 2]}, ValueError, "values1"),
    ({"filename": 5}, TypeError, "filename"),
])
def test_profile_comparison_bad_arguments(kwargs, error, words):
    args = {"features": ["a", "b", "c"], "values1": [1, 2, 3], "values2": [3, 2, 1], "similarity": "High",
            "explained_diff": 90}
    args.update(kwargs)
    est = Recorder()
    with pytest.raises(error, match=words):
        est._plot_profile_comparison(**args)
    assert est.calls == []


def test_unfitted_radar(workdir, drawn):
    with pytest.raises(AttributeError, match="not fitted"):
        Unfitted()._plot_radar(["a"], [0.1], [0.2], 50, TITLE)
