"""The prediction-difference sections end to end on the hand-built tree."""
import numpy as np
import pytest

from qelta_free.explain.compare import effects, pies, table
from qelta_free.explain.compare.prepare import prepare

from compare_helpers import X1, X2, X3, context, report

INFO = "\u2139\ufe0f "


def ran(est, x1, x2, mode="report"):
    """The context after the leaves, predictions, effects and table sections."""
    from qelta_free.explain.compare import predictions
    ctx, out = context(est, mode=mode, x1_array=x1, x2_array=x2)
    prepare(ctx)
    predictions.run(ctx)
    effects.run(ctx)
    table.run(ctx)
    return ctx, out


def test_same_leaf_effects_and_table(make_hand, charts):
    est = make_hand()
    ctx, out = ran(est, X1, X2)
    assert ctx.same_leaf and not ctx.shap_mode
    np.testing.assert_allclose(ctx.delta_feat_contributions, [0.0, 1.0, 0.3, 0.0])
    assert ctx.pred_delta == pytest.approx(ctx.delta_feat_contributions.sum())
    frame = ctx.table.frame
    assert list(frame.index) == ["b", "c", "2 other factors", "Prediction"]
    assert frame.values.tolist() == [["0.80", "0.30", "+1.00"], ["0.30", "0.60", "+0.30"], ["", "", "0"],
                                     ["2.30", "1.00", "+1.30"]]
    assert out.lines[-len(frame.to_string().split("\n")) - 4:-1] == ["", "Profile comparison table:", ""] + \
        frame.to_string().split("\n")


def test_shrunk_leaf_effects_add_up(make_hand):
    est = make_hand(psi=0.005, left_Fpval=0.01)
    ctx, _ = ran(est, X1, X2)
    np.testing.assert_allclose(ctx.delta_feat_contributions, np.array([0.0, 1.0, 0.3, 0.0]) * 0.99)
    assert ctx.delta_feat_contributions.sum() == pytest.approx(ctx.pred_delta)


@pytest.mark.parametrize("kwargs, which, note", [
    (dict(y_UB=2.0), 1, "The first profile's prediction was truncated at the user-defined upper bound of 2.00."),
    (dict(y_LB=1.5), 2, "The second profile's prediction was truncated at the user-defined lower bound of 1.50."),
    (dict(left_bounds=(-10.0, 2.0)), 1, "The first profile's prediction was truncated at the calculated leaf "
     "upper bound (2.00)."),
    (dict(left_bounds=(1.5, 10.0), y_LB=1.5), 2, "The second profile's prediction was truncated at the "
     "user-defined lower bound of 1.50."),
])
def test_truncation_notes(make_hand, kwargs, which, note):
    ctx, out = ran(make_hand(**kwargs), X1, X2)
    assert [line for line in out.lines if line.startswith(INFO)] == [INFO + note]
    assert (ctx.pred_x1_truncated, ctx.pred_x2_truncated) == (which == 1, which == 2)
    untruncated = {1: 2.3, 2: 1.0}[which]
    assert getattr(ctx, f"pred_x{which}_UNtruncated") == pytest.approx(untruncated)
    assert ctx.pred_delta_UNtruncated_float == pytest.approx(1.3)
    assert list(ctx.table.frame.index)[-2:] == ["Prediction", "Prediction (w/o truncation)"]
    assert ctx.table.frame.iloc[-1].tolist() == ["2.30", "1.00", "1.30"]
    assert ctx.table.trunc_explainer == ""


def test_training_range_bound_note(make_hand):
    est = make_hand()
    est.Ymax_root = 2.3
    ctx, out = ran(est, X1, X2)
    assert INFO + "The first profile's prediction was truncated at the training maximum (2.30)." in out.lines


def test_untruncated_values_absent_without_truncation(make_hand):
    ctx, out = ran(make_hand(), X1, X2, mode="summary")
    assert not (ctx.pred_x1_truncated or ctx.pred_x2_truncated)
    assert ctx.pred_x1_UNtruncated is None and ctx.pred_delta_UNtruncated_float is None
    assert out.text == ""
    assert list(ctx.table.frame.index)[-1] == "Prediction"


def test_truncation_that_hides_the_difference(make_hand, charts):
    """Both profiles cut to one bound: the sentence and the conclusion follow the untruncated difference."""
    est = make_hand(y_UB=2.0)
    x2 = np.array([0.4, 0.7, 0.3, 0.1])   # leaf 2: 2.1 before truncation
    lines = report(est, X1, x2)
    sentence = next(line for line in lines if line.startswith("Takeaway: The first profile's prediction"))
    assert sentence == ("Takeaway: The first profile's prediction (2.30) is slightly higher (+10%) than that of the "
                        "second (2.10), if we ignore prediction truncation. This outcome is influenced by higher b "
                        "(\u2b06), which increases the first prediction by 0.20.")
    assert lines[-2].endswith(" profile similarity translates into a small prediction difference overall, in this "
                              "case.")


def test_equal_predictions_sentence(make_hand, charts):
    x2 = np.array([0.4, 0.8, 0.3, 0.9])   # same leaf, same prediction: a and d are outside the leaf model
    lines = report(make_hand(), X1, x2, mode="summary")
    assert ("The second profile, despite not being identical to the first profile, is close enough to warrant the "
            "same prediction.") in lines
    assert lines[-2].endswith("profile similarity translates into a very small prediction difference overall, in "
                              "this case.")


def test_different_leaves_use_shapley_values(make_hand, charts):
    est = make_hand()
    ctx, out = ran(est, X1, X3, mode="detailed")
    assert not ctx.same_leaf and ctx.shap_mode
    assert INFO + "The two profiles belong to different leaves in the decision tree." in out.lines
    sv = ctx.shap
    # Efficiency: each profile's values add up to its prediction less the average prediction.
    base = sv.shap_values_x1.base_values[0]
    assert sv.shap_vals_x1.sum() + base == pytest.approx(est._predict2(X1.reshape(1, -1))[0])
    assert sv.shap_vals_x2.sum() + base == pytest.approx(est._predict2(X3.reshape(1, -1))[0])
    assert ctx.delta_feat_contributions.sum() == pytest.approx(ctx.pred_delta)


def test_over_the_shap_budget(make_hand):
    ctx, out = context(make_hand(), mode="report", p=250, leaf_x1=2, leaf_x2=3)
    effects.run(ctx)
    assert ctx.delta_feat_contributions is None and not ctx.shap_mode
    assert table.run(ctx) is False
    assert out.text == ("\n\u26a0\ufe0f Requested profiles fall in different leaves, and the number of features "
                        "exceeds 250, more than what SHAP explainer can handle.\n")
    assert pies.run(ctx) is None and not ctx.shap_mode
    ctx, out = context(make_hand(), mode="summary", p=250, leaf_x1=2, leaf_x2=3)
    effects.run(ctx)
    assert table.run(ctx) is False and out.text == ""


def test_budget_edge():
    from qelta_free.explain.compare.context import CompareContext
    assert CompareContext(est=None, mode="report", prop_explained=1, filename=None, rnd=2, p=249).within_shap_budget
    assert not CompareContext(est=None, mode="report", prop_explained=1, filename=None, rnd=2,
                              p=250).within_shap_budget


def test_same_leaf_pies_compute_shapley_values(make_hand, charts):
    lines = report(make_hand(), X1, X2)
    (call,) = charts.named("_plot_pred_contribution_pies")
    names1, names2, shap1, shap2, perc1, perc2, filename = call[1]
    assert set(names1) <= {"a", "b", "c", "d"} and filename is None
    assert ("Complementing this, the pie charts saved to your device show how the main prediction drivers compare "
            "for each profile.") in lines


def test_summary_draws_nothing(make_hand, charts):
    report(make_hand(), X1, X3, mode="summary")
    assert charts.calls == []


def test_detailed_paths_and_extras(make_hand, charts):
    est = make_hand()
    lines = report(est, X1, X3, mode="detailed", filename="t1")
    text = "\n".join(lines)
    assert "The first profile falls into a group with a \u2264 0.5 (Node ID: 2)." in lines
    assert "On the other hand, the second profile falls into a group with a > 0.5 (Node ID: 3)." in lines
    assert [c[1] for c in charts.named("plot_tree")] == [("Root-to-Leaf_path_x1_t1",),
                                                                ("Root-to-Leaf_path_x2_t1",)]
    assert "\U0001f538 Model Coefficients\n" + "-" * 20 in text
    assert charts.named("show_leaf_coefficients")[0][2] == {"leaves": [2, 3]}
    (bar,) = charts.named("_plot_feature_differences_bar")
    assert bar[1][3] == "t1"
    assert sorted(p.name for p in __import__("pathlib").Path(".").glob("*.png")) == [
        "Waterfall_plot_x1_t1.png", "Waterfall_plot_x2_t1.png"]
    assert not any(_visited(est.root))


def test_same_leaf_single_path(make_hand, charts):
    est = make_hand()
    lines = report(est, X1, X2, mode="detailed")
    assert any(line.startswith("Both profiles fall into a group with a \u2264 0.5 (Node ID: 2).") for line in lines)
    (call,) = charts.named("plot_tree")
    assert call[1][0].startswith("Root-to-Leaf_path_x1_x2_")
    assert charts.named("show_leaf_coefficients")[0][2] == {"leaves": 2}


def _visited(node):
    if node is None:
        return []
    return [node.visited] + _visited(node.left) + _visited(node.right)


def test_marks_cleared_when_the_diagram_fails(make_hand, charts, monkeypatch):
    from qelta_free import QELTARegressor

    def broken(self, *args, **kwargs):
        raise RuntimeError("no dot")
    monkeypatch.setattr(QELTARegressor, "plot_tree", broken, raising=False)
    est = make_hand()
    with pytest.raises(RuntimeError, match="no dot"):
        report(est, X1, X3, mode="detailed")
    assert not any(_visited(est.root))


def test_notebook_texts_and_interactive_pies(make_hand, charts, monkeypatch):
    from qelta_free.explain.compare import extras, glance
    for module in (glance, pies, extras):
        monkeypatch.setattr(module, "in_notebook", lambda: True)
    lines = report(make_hand(), X1, X3, mode="detailed", filename="nb")
    assert ("The radar plot below reveals the main feature differences between the two requested profiles."
            in lines)
    assert ("Complementing this, the pie charts below reveal how the main prediction drivers compare for each "
            "profile.") in lines
    assert ("The graphs below offer visual insights into the factors driving prediction differences between the "
            "two requested profiles.") in lines
    (static,) = charts.named("_plot_pred_contribution_pies")
    assert static[1][-1] == "nb" and static[2] == {"plot": False}
    (interactive,) = charts.named("_plot_pred_contribution_pies_plotly")
    assert len(interactive[1]) == 8
    np.testing.assert_array_equal(interactive[1][6][:1], [X1[np.flatnonzero(np.array(list("abcd")) ==
                                                                            interactive[1][0][0])[0]]])


def test_glance_chart_arguments(make_hand, charts):
    est = make_hand()
    report(est, X1, X2, filename="g")
    (call,) = charts.named("_plot_profile_comparison")
    names, v1, v2, similarity, explained, mins, maxs, filename = call[1]
    assert list(names) == ["b", "d", "c", "a"]            # differences 0.5, 0.4, 0.3, 0.2 (unscaled model)
    np.testing.assert_array_equal(v1, X1[[1, 3, 2, 0]])
    assert similarity in ("Very high", "High", "Moderate", "Low", "Very low")
    assert explained == 100.0 and filename == "g"
    train = est.df_Leaf_X_train_original_Y_Yhat[["b", "d", "c", "a"]]
    np.testing.assert_array_equal(mins, train.min().to_numpy())
    np.testing.assert_array_equal(maxs, train.max().to_numpy())
