import matplotlib.colors as mcolors
import pytest

from chart_kit import Fitted, Unfitted, figure_texts, footnotes, last_figure, png_dpi, sizes
from qelta_free.explain.charts import common

SIX = ["a", "b", "c", "d", "e", "Other (9)"]
SIX_VALS = [3.0, -2.0, 1.5, 1.0, -0.5, 2.0]


@pytest.mark.parametrize("labels, n", [
    (SIX, 5),
    (["a", "b", "OtherIncome"], 3),
    (["Other (12)"], 0),
    (["a", "Other (x)"], 2),
    (["Other (3)", "b"], 2),
    (["a", "Other (4) "], 2),
])
def test_shown_count_counts_a_real_feature_named_other(labels, n):
    assert common.shown_count(labels) == n


@pytest.mark.parametrize("m, s", [(0, 14), (1, 14), (2, 14), (3, 13.86), (4, 12), (5, 10.73), (4.5, 11.31), (9, 8),
                                  (12, 7), (40, 7)])
def test_text_size(m, s):
    assert round(common.text_size(m), 2) == s


@pytest.mark.parametrize("n, perc, text", [
    (5, 87, "Only top 5 features (out of 14) shown (accounting for over 87% of this prediction)"),
    (1, 60, "Only the top feature (out of 14) is shown (accounting for over 60% of this prediction)"),
    (3, 100, "Only top 3 features (out of 14) shown (accounting for 100% of this prediction)"),
    (3, 99.6, "Only top 3 features (out of 14) shown (accounting for over 100% of this prediction)"),
    (3, 62.5, "Only top 3 features (out of 14) shown (accounting for over 62% of this prediction)"),
])
def test_footnote_wording(n, perc, text):
    assert common.footnote(n, 14, perc, "% of this prediction)") == text


def test_pie_file_texts_sizes_and_colours(est, workdir, drawn):
    est._plot_pred_contribution_pie(SIX, SIX_VALS, 87, filename="run1")
    path = workdir / "Pie_chart_run1.png"
    assert png_dpi(path) == (300, 300)
    assert drawn["shown"] == 1
    fig = last_figure(drawn)
    assert fig._suptitle.get_text() == "QELTA™ Feature Contribution to Prediction"
    assert fig._suptitle.get_fontsize() == 18 and fig._suptitle.get_fontweight() == "bold"
    assert figure_texts(fig) == ["Only top 5 features (out of 14) shown (accounting for over 87% of this prediction)"]
    note = footnotes(fig)[0]
    assert note.get_position() == (0.5, 0.05) and note.get_color() == "gray" and note.get_fontsize() == 9
    ax = fig.axes[0]
    labels = [t for t in ax.texts if t.get_text() in SIX]
    pcts = [t for t in ax.texts if t.get_text().endswith("%")]
    assert [t.get_text() for t in labels] == SIX
    assert [t.get_text() for t in pcts] == ["30%", "20%", "15%", "10%", "5%", "20%"]
    assert set(sizes(labels)) == {10.73} and set(sizes(pcts)) == {9.66}
    faces = [mcolors.to_hex(w.get_facecolor()) for w in ax.patches]
    assert faces == [c.lower() for c in common.premium_light_colors[:6]]


def test_pie_first_slice_starts_at_twelve_and_runs_clockwise(est, workdir, drawn):
    est._plot_pred_contribution_pie(["a", "b"], [1.0, 3.0], 100, plot=False)
    first, second = last_figure(drawn).axes[0].patches
    assert (first.theta1, first.theta2) == pytest.approx((0, 90))
    assert (second.theta1 % 360, second.theta2 % 360) == pytest.approx((90, 0))


@pytest.mark.parametrize("labels, p_root, notes", [
    (["a", "b", "c"], 3, []),
    (["a", "b", "c", "d"], 3, []),
    (["a", "Other (13)"], 14,
     ["Only the top feature (out of 14) is shown (accounting for over 87% of this prediction)"]),
    (["a", "b", "OtherIncome"], 4,
     ["Only top 3 features (out of 4) shown (accounting for over 87% of this prediction)"]),
])
def test_pie_footnote_only_below_p_root(workdir, drawn, labels, p_root, notes):
    Fitted(p_root)._plot_pred_contribution_pie(labels, [1.0] * len(labels), 87, plot=False)
    assert figure_texts(last_figure(drawn)) == notes
    assert drawn["shown"] == 0


def test_pie_colours_repeat_after_fifteen_and_follow_the_last_position(est, workdir, drawn):
    labels = [f"f{i}" for i in range(16)]
    est._plot_pred_contribution_pie(labels, [1.0] * 16, 50, plot=False)
    faces = [mcolors.to_hex(w.get_facecolor()) for w in last_figure(drawn).axes[0].patches]
    assert faces[15] == faces[0]
    assert common.color_map(["a", "b", "a"]) == {"a": "#8dd3c7", "b": "#b2df8a"}


def test_pie_file_named_by_date_and_overwritten(est, workdir, drawn):
    (workdir / "Pie_chart_2026-03-01.png").write_bytes(b"old")
    est._plot_pred_contribution_pie(["a"], [1.0], 100, plot=False)
    assert png_dpi(workdir / "Pie_chart_2026-03-01.png") == (300, 300)


def test_pie_filename_with_directory_part(est, workdir, drawn):
    (workdir / "Pie_chart_out").mkdir()
    est._plot_pred_contribution_pie(["a"], [1.0], 100, filename="out/run1", plot=False)
    assert (workdir / "Pie_chart_out" / "run1.png").exists()


def test_all_zero_contributions_draw_an_empty_pie(est, workdir, drawn):
    est._plot_pred_contribution_pie(["a", "b"], [0.0, 0.0], 0, plot=False)
    assert (workdir / "Pie_chart_2026-03-01.png").exists()
    assert len(last_figure(drawn).axes[0].patches) == 0


@pytest.mark.parametrize("args, error, words", [
    ((["a", "b"], [1.0], 50), ValueError, "shap_vals"),
    ((["a"], [1.0], "50"), TypeError, "perc_explained"),
    ((["a"], [1.0], 50, 7), TypeError, "filename"),
    ((["a", "b"], [1.0, float("nan")], 50), ValueError, "shap_vals must be finite"),
    ((["a", "b"], [1.0, "x"], 50), ValueError, "shap_vals"),
])
def test_pie_bad_arguments(est, workdir, drawn, args, error, words):
    with pytest.raises(error, match=words):
        est._plot_pred_contribution_pie(*args)
    assert list(workdir.iterdir()) == []


def test_unfitted_estimator_is_told_to_fit(workdir, drawn):
    with pytest.raises(AttributeError, match="not fitted"):
        Unfitted()._plot_pred_contribution_pie(["a"], [1.0], 100)


def test_two_pies_share_colours_and_footnotes(est, workdir, drawn):
    est._plot_pred_contribution_pies(["A", "B", "C", "Other (4)"], ["B", "D", "Other (4)"], [3.0, -2.0, 1.0, 1.5],
                                     [2.0, -1.0, 1.0], 100, 83, filename="cmp", plot=False)
    assert png_dpi(workdir / "Pie_charts_cmp.png") == (300, 300)
    assert drawn["shown"] == 0
    fig = last_figure(drawn)
    left, right = fig.axes
    pal = [c.lower() for c in common.premium_light_colors]
    assert [mcolors.to_hex(w.get_facecolor()) for w in left.patches] == pal[:4]
    assert [mcolors.to_hex(w.get_facecolor()) for w in right.patches] == [pal[1], pal[4], pal[3]]
    assert (left.get_title(), right.get_title()) == ("Profile 1", "Profile 2")
    assert fig._suptitle.get_position()[1] == 1.01
    assert figure_texts(fig) == [
        "Only top 3 features (out of 14) shown (accounting for 100% of Profile 1's prediction)",
        "Only top 2 features (out of 14) shown (accounting for >83% of Profile 2's prediction)"]
    assert [t.get_position() for t in footnotes(fig)] == [(0.25, 0.05), (0.75, 0.05)]
    # m = (3 + 2) / 2 for both pies
    labels = [t for ax in fig.axes for t in ax.texts if not t.get_text().endswith("%")]
    assert set(sizes(labels)) == {round(common.text_size(2.5), 2)}


def test_two_pies_other_slices_of_different_counts_are_two_entries(est, workdir, drawn):
    est._plot_pred_contribution_pies(["a", "Other (4)"], ["a", "Other (5)"], [1.0, 1.0], [1.0, 1.0], 80, 80,
                                     plot=False)
    left, right = last_figure(drawn).axes
    assert mcolors.to_hex(right.patches[1].get_facecolor()) == common.premium_light_colors[2]


def test_two_pies_single_footnote_when_only_one_profile_is_short(workdir, drawn):
    Fitted(3)._plot_pred_contribution_pies(["a", "b", "c"], ["a", "Other (2)"], [1, 1, 1], [1, 1], 100, 60,
                                           plot=True)
    fig = last_figure(drawn)
    assert figure_texts(fig) == ["Only the top feature (out of 3) is shown (accounting for >60% of Profile 2's prediction)"]
    assert footnotes(fig)[0].get_position() == (0.75, 0.05)
    assert drawn["shown"] == 1


def test_two_pies_bad_lengths_name_the_argument(est, workdir, drawn):
    with pytest.raises(ValueError, match="shap2"):
        est._plot_pred_contribution_pies(["a"], ["b", "c"], [1.0], [1.0], 50, 50)
