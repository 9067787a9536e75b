"""Section rules on a fitted state built by hand (see handbuilt.py)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import handbuilt  # noqa: E402
from explain_helpers import visited_nodes  # noqa: E402

from qelta_free.explain.single.path import reduce_path  # noqa: E402


def _run(est, capsys, row, **kw):
    est.explain(row, **kw)
    return capsys.readouterr().out


def _block(out, start, stop):
    return out[out.index(start):out.index(stop)]


def test_truncated_row_and_closest_profile(recorder, capsys):
    est = handbuilt.build()
    out = _run(est, capsys, [-1.0, 4.0, 0.0], aim="increase")
    sec2 = _block(out, "\U0001f539 Closest Profile", "\U0001f539 How Your")
    lines = sec2.split("\n")
    assert "\u2139\ufe0f Your prediction was truncated at the calculated leaf upper bound (5.00)." in lines
    assert "\u2139\ufe0f The closest profile's prediction was truncated at the calculated leaf upper bound (5.00)." \
        in lines
    table = lines[lines.index("Closest profile comparison table:") + 2:]
    assert table[0].split() == ["Requested", "Closest", "Effect"]
    assert table[1].split() == ["b", "4.00", "2.00", "+4.00", "\U0001f7e2"]
    assert table[2].split() == ["2", "other", "factors", "0", "\U0001f7e1"]
    assert table[3].split() == ["Prediction", "5.00", "5.00", "0", "\U0001f7e1"]
    assert table[4].split() == ["Prediction", "(w/o", "truncation)", "9.00", "5.00", "+4.00", "\U0001f7e2"]
    assert ("Summary: Your prediction (9.00) already is higher than that of its closest profile with a higher one "
            "(5.00), if we ignore prediction truncation. This difference is entirely explained by higher b.") in lines
    # Sections after the second see the requested prediction again, not the untruncated one.
    assert "\u2206Prediction" in out and " 5.00 " in _block(out, "\U0001f539 Where", "\U0001f539 Conclusion")


def test_nearest_row_of_a_new_profile_is_a_candidate(recorder, capsys):
    est = handbuilt.build()
    out = _run(est, capsys, [-1.0, 1.4, 1.0], aim="decrease", mode="report")
    table = out.split("Closest profile comparison table:")[1].split("\n")
    # Training row 1 (b = 1) is the nearest and has a lower prediction.
    assert table[3].split()[:3] == ["b", "1.40", "1.00"]


def test_identical_training_row_is_passed_over(recorder, capsys):
    est = handbuilt.build()
    out = _run(est, capsys, [-1.0, 1.0, 1.0], aim="decrease")
    table = out.split("Closest profile comparison table:")[1].split("\n")
    assert table[3].split()[:3] == ["b", "1.00", "0"]


def test_no_closest_profile(recorder, capsys):
    est = handbuilt.build()
    out = _run(est, capsys, [-1.0, 0.0, 0.0], aim="decrease", min_diff=0.5)
    assert "No observations with a prediction at least 0.5 lower in the same cohort.\n" in out
    assert "Closest profile comparison table" not in out


def test_extreme_profiles(recorder, capsys):
    est = handbuilt.build()
    out = _run(est, capsys, [-1.0, 1.4, 1.0], aim="increase")
    sec4 = _block(out, "\U0001f539 Where this Profile Stands", "\U0001f539 Conclusion").split("\n")
    assert sec4[1] == "-" * 27
    # The highest prediction sits on the upper bound of its own leaf, not of the requested row's leaf.
    assert "\u2139\ufe0f The highest prediction was truncated at the calculated leaf upper bound (6.00)." in sec4
    assert not any("lowest prediction was truncated" in s for s in sec4)
    at = [i for i, s in enumerate(sec4) if s.split()[2:3] == ["Requested"] or s.split()[:1] == ["Requested"]][0]
    assert sec4[at].split() == ["\u2206Prediction", "Low", "Requested", "High", "\u2206Prediction"]
    rows = {s.split()[0]: s.split() for s in sec4[at + 1:] if s and not s.startswith("Summary")}
    assert list(rows)[:3] == ["a", "c", "b"]
    assert ("Summary: Compared to the profile with the highest prediction, lower a and lower b reduced your "
            "prediction by 4.60.") in sec4
    # Same leaf as the lowest profile: exact effects, coefficient times difference.
    assert rows["b"][1:5] == ["+2.80", "\U0001f7e2", "0", "1.40"]
    assert rows["c"][1:3] == ["-1.00", "\U0001f534"]
    untrunc = [s for s in sec4 if s.startswith("Prediction (w/o truncation)")][0].split()
    assert untrunc[3:7] == ["+1.80", "\U0001f7e2", "1.00", "2.80"] and untrunc[7:] == ["13.00", "-10.20", "\U0001f534"]


def test_effects_against_other_leaf_are_shapley_differences(recorder, capsys):
    est = handbuilt.build()
    from qelta_free.explain import common
    X_enc = handbuilt.TRAIN
    explainer = common.make_explainer(est, X_enc, est.colnamesX)
    mine = common.shap_row(explainer, [-1.0, 1.4, 1.0], est.colnamesX).values[0]
    other = common.shap_row(explainer, X_enc[9], est.colnamesX).values[0]
    out = _run(est, capsys, [-1.0, 1.4, 1.0], aim="increase")
    sec4 = _block(out, "\U0001f539 Where this Profile Stands", "\U0001f539 Conclusion").split("\n")
    at = [i for i, s in enumerate(sec4) if s.split()[2:3] == ["Requested"] or s.split()[:1] == ["Requested"]][0]
    rows = {s.split()[0]: s.split() for s in sec4[at + 1:] if s and not s.startswith("Summary")}
    # Every feature is listed (the third by the lone-leftover rule), so every effect is checked.
    assert {"a", "b", "c"} <= set(rows)
    for j, name in enumerate("abc"):
        assert rows[name][-2] == est._color_shap(est._smart_round_str(mine[j] - other[j])).split()[0]


def test_constant_leaf(recorder, capsys):
    est = handbuilt.build(nc_left=(), betas_left=(2.0,))
    out = _run(est, capsys, [-1.0, 1.0, 1.0])
    assert ("\u2139\ufe0f All columns have constant values in this group. Only a constant was fitted (average "
            "response in group).\nPredicted constant: 2.0\n\n\U0001f539 Where this Profile Stands\n") in out
    assert not visited_nodes(est.root)


def test_zero_relevant_factors(recorder, capsys):
    est = handbuilt.build(betas_left=(2.0, 0.0, 0.0))
    out = _run(est, capsys, [-1.0, 1.0, 1.0])
    assert ("\nNo additional relevant factors found for profiles in this group. Predicted constant: 2.0 "
            "(group average).\n") in out
    assert ("Summary: For cases like the one at hand with a \u2264 0.0, no additional statistically relevant "
            "factors were found and so the prediction is in this case set at the group average (2.0).\n\n"
            "\U0001f539 Where") in out


def test_path_section_and_marks(recorder, capsys):
    est = handbuilt.build()
    out = _run(est, capsys, [-1.0, 1.4, 1.0], filename="t1")
    assert "Your profile falls into a group with a \u2264 0.0.\n" in out
    assert recorder.named("plot_tree") == [("plot_tree", "Root-to-Leaf_path_t1", True, [1, 2])]
    assert not visited_nodes(est.root)
    sec3 = _block(out, "Key factors in this group", "\U0001f539 Where").split("\n")
    assert sec3[2].split() == ["Association", "What", "this", "means", "for", "you"]
    assert sec3[3].split()[:2] == ["b", "Direct"] and sec3[4].split()[:2] == ["c", "Inverse"]
    assert ("Summary: For cases like the one at hand with a \u2264 0.0, a higher value of y is associated with "
            "larger values of b, as well as smaller values of c.\n\n") in out
    assert recorder.named("coef") == [("coef", [1, 2], [1.0, 2.0, -1.0], False)]


def test_marks_cleared_when_the_diagram_fails(recorder, capsys, monkeypatch):
    from qelta_free import QELTARegressor

    def no_dot(self, *a, **k):
        raise RuntimeError("dot not found")
    monkeypatch.setattr(QELTARegressor, "plot_tree", no_dot)
    est = handbuilt.build()
    with pytest.raises(RuntimeError):
        est.explain([-1.0, 1.4, 1.0])
    assert not visited_nodes(est.root)


def test_summary_prints_no_tables_and_no_charts(recorder, capsys):
    est = handbuilt.build()
    out = _run(est, capsys, [-1.0, 4.0, 0.0], mode="summary")
    assert "truncated" not in out and "table" not in out and "\u2206Prediction" not in out
    assert not recorder.named("plot_tree") and not recorder.named("pie")
    assert recorder.named("coef")[0][-1] is False
    assert est.SHAP_table.split("\n")[0].split()[:2] == ["prediction", "avg"]


@pytest.mark.parametrize("feat, dirs, expect", [
    ([0], [">"], ["a>"]),
    ([0, 0], [">", ">"], ["a>2"]),
    ([0, 0], ["\u2264", ">"], ["a\u2264", "a>"]),
    ([0, 2, 1], [">", "\u2264", "NA"], ["c\u2264", "bNA", "a>"]),
    ([1, 1, 1, 1], ["NA>", "NA\u2264", "\u2264", "NA"], ["b\u2264", "bNA\u2264", "bNA>", "bNA"]),
])
def test_reduce_path(feat, dirs, expect):
    names = "abc"
    printout = []
    seen = {}
    for f, d in zip(feat, dirs):
        seen[(f, d)] = seen.get((f, d), 0) + 1
        printout.append(names[f] + d + ("2" if seen[(f, d)] > 1 else ""))
    assert reduce_path(feat, dirs, printout) == expect


def _row(extra, a=-1.0, b=1.4, c=1.0):
    return [a, b, c] + [3.0] * extra


@pytest.mark.parametrize("extra, mode", [(246, "report"), (247, "report"), (247, "summary")])
def test_shap_budget(recorder, capsys, extra, mode):
    est = handbuilt.build(extra=extra)
    p = 3 + extra
    out = _run(est, capsys, _row(extra), aim="increase", mode=mode)
    over = 2 * p + 1 > 500
    warning = "\u26a0\ufe0f Number of features exceeds 250, more than what SHAP explainer can handle."
    assert (warning in out) == (over and mode != "summary")
    assert ("Key Factors Behind This Prediction" in out) == (not over and mode != "summary")
    other_leaf = ("\u26a0\ufe0f Profile with highest prediction falls in a different leaf, and the number of "
                  "features exceeds 250, more than what SHAP explainer can handle.")
    assert (other_leaf in out) == (over and mode != "summary")
    if mode == "summary":
        assert "\n\U0001f539 Your prediction (2.80) is " in out
        # Drivers from the leaf ranking: b then c.
        assert "identifies medium b (y \u2b06) and medium c (y \u2b07) as the top 2 drivers" in out
    if over and mode != "summary":
        # Only the lowest profile (same leaf) is left: a one-sided table and no sentence for the aim.
        sec4 = _block(out, "\U0001f539 Where", "\U0001f539 Conclusion")
        header = [line for line in sec4.split("\n") if line.split()[-1:] == ["Requested"]]
        assert header and header[0].split() == ["\u2206Prediction", "Low", "Requested"]
        assert "Compared to the profile" not in sec4


def _fake_shapley(monkeypatch, values, base):
    from types import SimpleNamespace
    from qelta_free.explain import common
    import numpy as np

    monkeypatch.setattr(common, "make_explainer", lambda est, X, names: "explainer")
    monkeypatch.setattr(common, "shap_row", lambda explainer, x, names: SimpleNamespace(
        values=np.array([values], dtype=float), base_values=np.array([base]), data=None))


def test_no_relevant_factor_sentence(recorder, capsys, monkeypatch):
    est = handbuilt.build()
    _fake_shapley(monkeypatch, [-0.5, -0.2, 0.0], 1.0)
    out = _run(est, capsys, [-1.0, 1.4, 1.0], aim="increase")
    assert ("Summary: This prediction (2.80) is higher than average (1.00), with no single factor among the "
            "listed ones pushing it that way.\n") in out


def test_all_zero_contributions_draw_no_pie(recorder, capsys, monkeypatch):
    est = handbuilt.build()
    _fake_shapley(monkeypatch, [0.0, 0.0, 0.0], 2.8)
    out = _run(est, capsys, [-1.0, 1.4, 1.0], aim="increase")
    assert "\u2139\ufe0f Every factor contributes 0 to this prediction: there are no shares to chart.\n" in out
    assert not recorder.named("pie")
    assert ("Summary: This prediction (2.80) is equal to the average (2.80), entirely due to a key factor: "
            "medium c.\n") in out
    assert " - Medium c (1.00): 0 \U0001f7e1\n - 2 other factors: 0 \U0001f7e1\n" in out


def test_pie_arguments(recorder, capsys, monkeypatch):
    est = handbuilt.build(extra=9)
    _fake_shapley(monkeypatch, [1.0] * 12, 0.0)
    _run(est, capsys, _row(9), aim="increase", filename="f")
    (_, features, values, perc, filename, plot), = recorder.named("pie")
    assert features == ["z8", "z7", "z6", "z5", "z4", "z3", "z2", "Other (5)"]
    assert values == [1.0] * 7 + [5.0] and perc == 58.0 and filename == "f" and plot is True


def test_pie_arguments_in_a_notebook(recorder, capsys, monkeypatch):
    from qelta_free.explain.single import key_factors

    monkeypatch.setattr(key_factors, "in_notebook", lambda: True)
    est = handbuilt.build(extra=9)
    _fake_shapley(monkeypatch, [1.0] * 12, 0.0)
    out = _run(est, capsys, _row(9), aim="increase")
    assert ("Complementing this, the pie chart below reveals how much each factor contributed to this prediction, "
            "expressed as a share of the total impact.\n") in out
    (_, features, values, perc, filename, plot), = recorder.named("pie")
    assert filename is None and plot is False
    (_, features_i, values_i, perc_i, row_values), = recorder.named("pie_plotly")
    assert (features_i, values_i, perc_i) == (features, values, perc)
    assert row_values == [3.0] * 7 + [""]


def test_summary_report_exact(recorder, capsys):
    est = handbuilt.build()
    est.explain([-1.0, 1.4, 1.0], mode="summary")
    expected = [
        '',
        '📋 QELTA™ Prediction Executive Summary',
        '=====================================',
        '',
        "ℹ️ Aim: auto (set to 'increase', as the requested prediction (2.80) is not above the median prediction (4.50)).",
        '(This parameter only affects text phrasing; all analyses remain neutral.)',
        '',
        '🔹 This prediction (2.80) is lower than average (3.90), entirely due to a key factor: low a.',
        '',
        '🔹 It is slightly lower (-7%) than that of its closest profile with a higher one (3.00). This gap could be reduced if b were higher.',
        '',
        '🔹 For cases like the one at hand with a ≤ 0.0, a higher value of y is associated with larger values of b, as well as smaller values of c.',
        '',
        '🔹 Compared to the profile with the highest prediction, lower a and lower b reduced your prediction by 4.60.',
        '',
        '🔹 Conclusion: Across multiple perspectives, QELTA™ identifies low a (y ⬇), medium c (y ⬆), and medium b (y ⬆) as the top 3 drivers of this prediction — providing transparent insights for informed decision-making.',
        '',
    ]
    assert capsys.readouterr().out.split("\n") == expected
