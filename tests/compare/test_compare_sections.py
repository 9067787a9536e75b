"""Section rules on hand-built contexts and the hand-built tree."""
import numpy as np
import pytest

from qelta_free.explain.compare import glance, narrative, paths, pies, profile_similarity
from qelta_free.explain.compare.conclusion import conclusion_line
from qelta_free.explain.compare.profile_similarity import value_text

from compare_helpers import context

DIAMOND = "\U0001f538 "


def similarity_context(est, mode, x1, x2, names=("a", "b")):
    X = np.array([[0.0] * len(x1), [1.0] * len(x1)])
    return context(est, mode=mode, X_encoded_noNAs=X, x1_encoded_noNAs=np.array(x1), x2_encoded_noNAs=np.array(x2),
                   x1_array=np.array(x1), x2_array=np.array(x2), colnamesX=list(names))


def test_similarity_report_lines(make_hand):
    ctx, out = similarity_context(make_hand(), "report", [1.0, 1.0], [0.75, 1.0])
    profile_similarity.run(ctx)
    assert out.lines[:-1] == [
        "", DIAMOND + "Profile Similarity", "-" * 20,
        "We measure how close the feature patterns of the requested profiles are based on angular similarity.",
        "Meaning: 0% = opposite profiles, 50% = uncorrelated, 100% = identical.",
        "",
        " - Similarity: \u25b0\u25b0\u25b0\u25b1 (High, 90%)",
        " - Most similar in: b (1.00 and 1.00)",
        " - Most different in: a (1.00 vs. 0.75)",
    ]
    assert ctx.sim_qualitative == "High"
    np.testing.assert_array_equal(ctx.mins, [0, 0])


def test_similarity_summary_sentences(make_hand):
    ctx, out = similarity_context(make_hand(), "summary", [1.0, 1.0], [0.75, 1.0])
    profile_similarity.run(ctx)
    assert out.lines[:-1] == ["", DIAMOND + "The requested profiles show high overall similarity (90%), being most "
                              "similar in b while most different in a."]
    assert ctx.sim_qualitative == "high"
    ctx, out = similarity_context(make_hand(), "summary", [0.9], [0.2], names=("a",))
    profile_similarity.run(ctx)
    assert out.lines[-2] == DIAMOND + "The requested profiles show very low overall similarity (0%)."


def test_similarity_mid_range_profile(make_hand):
    ctx, out = similarity_context(make_hand(), "report", [0.5, 0.5], [0.9, 0.1])
    profile_similarity.run(ctx)
    assert " - Similarity: \u25b0\u25b1\u25b1\u25b1 (Low, 50%)" in out.lines


def test_categorical_note_names_the_target(mixed_fit, charts):
    from compare_helpers import report
    est, X, _ = mixed_fit
    lines = report(est, X.iloc[0], X.iloc[1])
    assert ("For categorical variables, similarity reflects how categories influence 'y' rather than their "
            "literal meaning.") in lines


@pytest.mark.parametrize("v, j, catvar, text", [
    (3, 1, [1], "'3'"),
    (np.nan, 1, [1], "missing"),
    (np.nan, 0, None, "missing"),
    (np.float64(2.345), 0, None, "2.35"),
    (1234.5, 0, None, "1.2K"),
    ("x", 0, None, "'x'"),
    (7, 0, None, "7"),
])
def test_value_texts(make_hand, v, j, catvar, text):
    est = make_hand()
    est.catvar = catvar
    assert value_text(est, v, j, 2) == text


fmt = lambda v: f"{v:.2f}"  # noqa: E731


@pytest.mark.parametrize("x, y, categorical, text", [
    (1.0, 1.0, False, None),
    (np.nan, 2.0, False, "f (missing vs. 2.00)"),
    (np.nan, "u", True, "f (missing vs. u)"),
    (3.0, np.nan, False, "f (3.00 vs. missing)"),
    ("u", "v", True, "f being 'u' instead of 'v'"),
    (1, 1.0, True, "the same value of f"),
    (1.0, 2.5, False, "f (1.00 vs. 2.50)"),
])
def test_difference_texts(x, y, categorical, text):
    assert glance.difference_text("f", x, y, categorical, fmt) == text


@pytest.mark.parametrize("x, y, text", [
    (2011.0, 2007.0, "year (2011 vs. 2007)"),      # both would read 2.0K
    (2011.0, 3500.0, "year (2.0K vs. 3.5K)"),      # already told apart: compact kept
    (150000.0, 150020.0, "year (150000 vs. 150020)"),
])
def test_different_values_never_read_the_same(make_hand, x, y, text):
    est = make_hand()
    fmt_ = lambda v, **kw: est._smart_round_str(v, decimal_places=2, **kw)  # noqa: E731
    assert glance.difference_text("year", x, y, False, fmt_) == text


@pytest.mark.parametrize("n, p, m, adverbs", [
    (5, 5, 5, ("", "all ")),
    (2, 5, 3, ("", "at least ")),
    (3, 5, 2, ("meaningfully ", "")),
    (2, 5, 2, ("", "")),
])
def test_qualifiers(n, p, m, adverbs):
    assert glance.qualifiers(n, p, m) == adverbs


@pytest.mark.parametrize("entries, p, m, summary, sentence", [
    (["a (1 vs. 2)"], 5, 1, False, "Takeaway: The two profiles differ in a (1 vs. 2)."),
    (["a (1 vs. 2)"], 5, 3, False, "Takeaway: The two profiles differ in at least a (1 vs. 2)."),
    (["a (1 vs. 2)", "b (3 vs. 4)"], 2, 2, False,
     "Takeaway: The two profiles differ in all 2 factors: a (1 vs. 2), and b (3 vs. 4)."),
    (["a", "b", "c"], 5, 2, True, DIAMOND + "Concretely, they differ meaningfully in 3 factors: a, b, and c."),
    (["a", "b", "c"], 3, 3, True, DIAMOND + "Concretely, they differ in 3 factors: a, b, and c."),
    ([], 4, 0, False, "Takeaway: The two profiles do not differ in the given values of their most different features."),
    ([], 4, 0, True, DIAMOND + "Concretely, they do not differ in the given values of their most different features."),
])
def test_glance_sentences(entries, p, m, summary, sentence):
    assert glance.closing_sentence(entries, p, m, summary) == sentence


@pytest.mark.parametrize("name, x, y, a, categorical, phrase", [
    ("f", np.nan, np.nan, "=", False, "missing f (=)"),
    ("f", 1.0, None, "\u2b06", False, "not missing f (\u2b06)"),
    ("g", "u", "v", "\u2b07", True, "g being 'u' instead of 'v' (\u2b07)"),
    ("g", "u", "u", "=", True, "the same value of g (=)"),
    ("f", 2.0, 1.0, "\u2b06", False, "higher f (\u2b06)"),
    ("f", 1.0, 1.0, "=", False, "identical f (=)"),
    ("f", 0.5, 1.0, "\u2b07", False, "lower f (\u2b07)"),
])
def test_factor_phrases(name, x, y, a, categorical, phrase):
    assert narrative.factor_phrase(name, x, y, a, categorical) == phrase


INTRO = "Takeaway: The first profile's prediction (X)"


@pytest.mark.parametrize("p1, p2, delta, selected, total, sentence", [
    (5.0, 5.0, 0.0, ["higher f (\u2b06)"], 1.0,
     "The second profile, despite not being identical to the first profile, is close enough to warrant the same "
     "prediction."),
    (102.5, 100.0, 2.5, ["higher f (\u2b06)"], 2.5,
     INTRO + " is slightly higher (+2%) than that of the second (100.00). This outcome is influenced by higher f (\u2b06), "
     "which increases the first prediction by 2.50."),
    (103.5, 100.0, 3.5, ["a", "b"], 3.5,
     INTRO + " is slightly higher (+4%) than that of the second (100.00). This outcome is influenced by a and b, which "
     "together increase the first prediction by 3.50."),
    (95.8, 100.0, -4.2, ["a", "b", "c"], -4.2,
     INTRO + " is slightly lower (-4%) than that of the second (100.00). This outcome is influenced by a, b, or c, which "
     "together reduce the first prediction by 4.20."),
    (110.0, 100.0, 10.0, ["a"], 10.0,
     INTRO + " is higher (+10%) than that of the second (100.00). This outcome is influenced by a, which increases the "
     "first prediction by 10.00."),
    (3.0, 0.0, 3.0, ["a"], 3.0,
     INTRO + " is slightly higher (+3.00) than that of the second (0.00). This outcome is influenced by a, which "
     "increases the first prediction by 3.00."),
    (-30.0, 0.0, -30.0, ["a"], -30.0,
     INTRO + " is lower (-30.00) than that of the second (0.00). This outcome is influenced by a, which reduces the "
     "first prediction by 30.00."),
    (3.0, 2.0, 1.0, [], 0.0,
     INTRO + " is higher (+50%) than that of the second (2.00). No factor listed in the table pushes the first "
     "prediction in that direction on its own."),
])
def test_narrative_sentences(p1, p2, delta, selected, total, sentence):
    assert narrative.sentence(INTRO, p1, p2, delta, selected, total, fmt) == sentence


def test_narrative_carries_the_truncation_remark():
    text = narrative.sentence(INTRO, 2.3, 2.1, 0.2, ["b"], 0.2, fmt, ", if we ignore prediction truncation")
    assert text.startswith(INTRO + " is slightly higher (+10%) than that of the second (2.10), if we ignore "
                           "prediction truncation. This outcome")


@pytest.mark.parametrize("label, p1, p2, delta, summary, line", [
    ("high", 3.0, 1.0, 2.0, True, DIAMOND + "Conclusion: High profile similarity translates into a very large "
     "prediction difference, in this case."),
    ("Moderate", 2.0, 1.0, 1.0, False, "Moderate profile similarity translates into a large prediction difference, "
     "in this case."),
    ("Low", 1.5, 1.0, 0.5, False, "Low profile similarity translates into a moderate prediction difference overall, "
     "in this case."),
    ("Low", 1.2, 1.0, 0.2, False, "Low profile similarity translates into a small prediction difference overall, "
     "in this case."),
    ("Low", 1.05, 1.0, 0.05, False, "Low profile similarity translates into a very small prediction difference "
     "overall, in this case."),
    ("Low", 4.0, 4.0, 0.0, False, "Low profile similarity translates into a very small prediction difference overall, "
     "in this case."),
    ("Low", -3.0, 0.0, -3.0, False, "Low profile similarity translates into a large prediction difference, in this "
     "case."),
    ("very low", 0.0, 0.0, 0.0, True, DIAMOND + "Conclusion: In this case, a very low profile similarity didn't yield "
     "any measurable prediction difference overall."),
])
def test_conclusion_lines(label, p1, p2, delta, summary, line):
    assert conclusion_line(label, p1, p2, delta, summary) == line


NAMES = np.array([f"f{i}" for i in range(12)])


def test_pie_selection_with_other_slice():
    shap_vals = -np.arange(12, 0, -1, dtype=float)   # f0 largest in size
    sel = pies.select(shap_vals, NAMES, np.arange(12), 1.0)
    assert list(sel.names) == [f"f{i}" for i in range(7)] + ["Other (5)"]
    assert sel.shap[-1] == pytest.approx(15.0)        # sizes of the five smallest: 5 + 4 + 3 + 2 + 1
    assert sel.values[-1] == ""
    assert sel.perc_explained == 80.0                 # 63 of 78


def test_pie_selection_zero_left_out_has_no_other_slice():
    shap_vals = np.array([3.0, -1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
    sel = pies.select(shap_vals, NAMES, np.arange(12), 0.5)
    assert list(sel.names) == ["f0", "Other (11)"]
    assert sel.perc_explained == 75.0 and sel.shap[-1] == 1.0
    sel = pies.select(shap_vals, NAMES, np.arange(12), 1.0)
    assert list(sel.names) == ["f0", "f1"]           # 0.9 of 4 needs both; the zeros stay out silently


def test_pie_selection_of_eight_shows_all():
    sel = pies.select(np.ones(8), NAMES[:8], np.arange(8), 1.0)
    assert len(sel.names) == 8 and sel.perc_explained == 100.0


def test_pie_selection_without_movement():
    sel = pies.select(np.zeros(4), NAMES[:4], np.arange(4), 1.0)
    assert not sel.moves and len(sel.names) == 1
    still = pies.still_lines(sel, pies.select(np.ones(4), NAMES[:4], np.arange(4), 1.0), False)
    assert still == ["No feature moves the first profile's prediction away from the average prediction, so no pie "
                     "charts are drawn."]


def test_ranking_sentences():
    a = pies.select(np.array([3.0, 2.0, 1.0]), NAMES[:3], np.arange(3), 1.0)
    b = pies.select(np.array([1.0, 2.0, 3.0]), NAMES[:3], np.arange(3), 1.0)
    assert pies.ranking_lines(a, a, False) == [
        "Takeaway: Both profiles share the same feature importance ranking for their predictions: f0 > f1 > f2."]
    assert pies.ranking_lines(a, b, True) == [
        "", DIAMOND + "The two profiles differ in how important each factor is to their respective individual "
        "predictions. Specifically, f0 > f1 > f2 for the first profile, while f2 > f1 > f0 for the second."]


@pytest.mark.parametrize("feats, dirs, reverse, kept", [
    ([0], [">"], False, ["t0"]),
    ([0, 0], ["\u2264", "\u2264"], False, ["t1"]),                       # the deeper of two splits
    ([0, 1, 0], ["\u2264", ">", ">"], False, ["t2", "t0", "t1"]),        # ">" before "≤", lower index first
    ([0, 1, 0], ["\u2264", ">", ">"], True, ["t1", "t0", "t2"]),
    ([2, 1], [">", "NA"], False, ["t1", "t0"]),
])
def test_path_reduction(feats, dirs, reverse, kept):
    printouts = [f"t{i}" for i in range(len(feats))]
    assert paths.reduce_path(np.array(feats), np.array(dirs), np.array(printouts), reverse) == kept


@pytest.mark.parametrize("conditions, sentence", [
    (["a > 1"], "L: a > 1 (Node ID: 7)."),
    (["a > 1", "b \u2264 2"], "L: a > 1 and b \u2264 2 (Node ID: 7)."),
    (["a > 1", "b \u2264 2", "c = NA"], "L: a > 1, b \u2264 2 and c = NA (Node ID: 7)."),
])
def test_group_sentences(conditions, sentence):
    assert paths.group_sentence("L: ", conditions, 7) == sentence
