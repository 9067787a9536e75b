"""compare on fitted models, in the three report modes."""
import pickle

import numpy as np
import pytest

from qelta_free.explain.compare import effects, predictions
from qelta_free.explain.compare.prepare import prepare

from compare_helpers import context, piecewise, report

HEADINGS = ["\U0001f538 Profile Similarity", "\U0001f538 Feature Differences at a Glance",
            "\U0001f538 Prediction Difference Analysis", "\U0001f538 Root-to-Leaf Path",
            "\U0001f538 Model Coefficients", "\U0001f538 Additional Graphical Summaries", "\U0001f538 Conclusion"]


def _visited(node):
    if node is None:
        return []
    return [node.visited] + _visited(node.left) + _visited(node.right)


def _pair(fit, i, j):
    est, X, _ = fit
    return est, X.iloc[i], X.iloc[j]


@pytest.mark.parametrize("fit_name", ["numeric_fit", "mixed_fit"])
@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_three_modes(request, charts, fit_name, mode):
    est, x1, x2 = _pair(request.getfixturevalue(fit_name), 0, 1)
    lines = report(est, x1, x2, mode=mode)
    text = "\n".join(lines)
    shown = [h for h in HEADINGS if h in lines]
    if mode == "summary":
        assert shown == []
        findings = [line for line in lines if line.startswith("\U0001f538 ")]
        assert findings[0].startswith("\U0001f538 The requested profiles show ")
        assert findings[1].startswith("\U0001f538 Concretely, they differ ")
        assert findings[-1].startswith("\U0001f538 Conclusion: ")
        assert charts.calls == []
    elif mode == "report":
        assert shown == [HEADINGS[i] for i in (0, 1, 2, 6)]
    else:
        assert shown == HEADINGS
    assert "nan" not in text.lower().replace("nan'", "")
    assert not any(_visited(est.root))


@pytest.mark.parametrize("fit_name", ["numeric_fit", "mixed_fit"])
def test_effects_add_up_to_the_prediction_difference(request, fit_name):
    est, X, _ = request.getfixturevalue(fit_name)
    leaves = est.df_Leaf_X_train_original_Y_Yhat["Node_ID"].to_numpy()
    same = np.flatnonzero(leaves == leaves[0])[:2]
    other = np.flatnonzero(leaves != leaves[0])[0]
    for i, j in ((same[0], same[1]), (0, other)):
        ctx, _ = context(est, x1_array=X.iloc[i], x2_array=X.iloc[j])
        prepare(ctx)
        predictions.run(ctx)
        effects.run(ctx)
        assert ctx.same_leaf == (leaves[i] == leaves[j])
        delta = ctx.pred_delta_UNtruncated_float if ctx.pred_delta_UNtruncated_float is not None else ctx.pred_delta
        if ctx.same_leaf and (ctx.pred_x1_truncated or ctx.pred_x2_truncated):
            continue
        assert ctx.delta_feat_contributions.sum() == pytest.approx(delta if ctx.same_leaf else ctx.pred_delta,
                                                                   abs=1e-9)


def test_shapley_efficiency_on_a_fitted_model(numeric_fit):
    est, X, _ = numeric_fit
    sv = effects.shapley_pair(est, est._get_X_encoded()[0], list(est.colnamesX), X.iloc[0].to_numpy(),
                              X.iloc[5].to_numpy())
    for values, row in ((sv.shap_values_x1, 0), (sv.shap_values_x2, 5)):
        assert values.values[0].sum() + values.base_values[0] == pytest.approx(
            est._predict2(X.iloc[[row]].to_numpy())[0])


@pytest.mark.parametrize("fit_name", ["numeric_fit", "mixed_fit"])
def test_missing_profile_value_gives_defined_numbers(request, charts, fit_name):
    est, X, _ = request.getfixturevalue(fit_name)
    x1 = X.iloc[0].to_numpy(dtype=object).copy()
    x1[2] = np.nan
    ctx, _ = context(est, x1_array=x1, x2_array=X.iloc[1].to_numpy(dtype=object))
    prepare(ctx)
    predictions.run(ctx)
    effects.run(ctx)
    assert np.isfinite(ctx.pred_x1)
    assert np.all(np.isfinite(ctx.delta_feat_contributions))
    lines = report(est, x1, X.iloc[1].to_numpy(dtype=object))
    assert any(" (missing vs. " in line for line in lines)
    assert " - Similarity: n/a" not in lines


def test_depth_zero_detailed_skips_the_paths(charts):
    from qelta_free import QELTARegressor
    X, y = piecewise(n=120)
    est = QELTARegressor(max_depth=0, CV="none").fit(X, y)
    lines = report(est, X.iloc[0], X.iloc[1], mode="detailed")
    assert "\U0001f538 Root-to-Leaf Path" not in lines
    assert "\U0001f538 Model Coefficients" in lines
    assert charts.named("show_leaf_coefficients")[0][2] == {"leaves": est.root.node_id}


def test_depth_zero_effects_follow_the_root_model():
    from qelta_free import QELTARegressor
    X, y = piecewise(n=120)
    est = QELTARegressor(max_depth=0, CV="none").fit(X, y)
    ctx, _ = context(est, x1_array=X.iloc[0], x2_array=X.iloc[1])
    prepare(ctx)
    predictions.run(ctx)
    effects.run(ctx)
    assert ctx.same_leaf
    assert ctx.delta_feat_contributions.sum() == pytest.approx(ctx.pred_delta)


def _png_dpi(path):
    from PIL import Image
    with Image.open(path) as im:
        return round(im.info["dpi"][0])


def test_detailed_files_and_leaf_listing(numeric_fit, real_charts, tmp_path, capsys):
    est, X, _ = numeric_fit
    leaves = est.df_Leaf_X_train_original_Y_Yhat["Node_ID"].to_numpy()
    other = int(np.flatnonzero(leaves != leaves[0])[0])
    lines = report(est, X.iloc[0], X.iloc[other], mode="detailed", filename="e2e")
    files = sorted(p.name for p in tmp_path.glob("*.png"))
    dpi = {"Radar_chart_e2e.png": 400, "Pie_charts_e2e.png": 300, "Root-to-Leaf_path_x1_e2e.png": 500,
           "Root-to-Leaf_path_x2_e2e.png": 500, "Bar_chart_e2e.png": 300,
           "Waterfall_plot_x1_e2e.png": 500, "Waterfall_plot_x2_e2e.png": 500}
    assert real_charts.calls == []
    assert files == sorted(dpi)
    assert {name: _png_dpi(tmp_path / name) for name in files} == dpi
    terminal = [line for line in capsys.readouterr().out.split("\n") if line.startswith("Terminal Node ID: ")]
    assert sorted(terminal) == sorted(f"Terminal Node ID: {leaf}" for leaf in {int(leaves[0]), int(leaves[other])})
    assert not any(_visited(est.root))
    import matplotlib.pyplot as plt
    assert plt.get_fignums() == []


def test_summary_writes_no_file(numeric_fit, real_charts, tmp_path):
    est, X, _ = numeric_fit
    report(est, X.iloc[0], X.iloc[1], mode="summary", filename="s")
    assert list(tmp_path.glob("*.png")) == []


def test_two_differing_features_draw_a_dumbbell(numeric_fit, real_charts, tmp_path):
    est, X, _ = numeric_fit
    x1 = X.iloc[0].to_numpy()
    x2 = x1.copy()
    x2[[1, 3]] += (0.5, -0.25)
    lines = report(est, x1, x2, filename="db")
    assert ("The dumbbell plot saved to your device shows the main feature differences between the two requested "
            "profiles.") in lines
    assert "Takeaway: The two profiles differ in 2 factors: x1 " in "\n".join(lines)
    assert (tmp_path / "Dumbbell_plot_db.png").exists()
    assert _png_dpi(tmp_path / "Dumbbell_plot_db.png") == 300


def _state(est):
    """Each attribute's value as bytes. Drawing a path diagram refreshes the node summaries from the
    nodes' path marks, so their "visit" fields are left out; the wrapper that hands the estimator
    to the effect plots would pickle the whole estimator, so it is taken by what it wraps."""
    out = {}
    for key, value in vars(est).items():
        if key == "summary":
            value = {node: {f: v for f, v in entry.items() if f != "visit"} for node, entry in value.items()}
        elif key == "ale_wrapper":
            value = value.outer_qelta_instance is est
        out[key] = pickle.dumps(value)
    return out


@pytest.mark.parametrize("fit_name", ["numeric_fit", "mixed_fit"])
@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_leaves_the_estimator_as_it_was(request, real_charts, fit_name, mode):
    est, X, _ = request.getfixturevalue(fit_name)
    before = dict(vars(est))
    # Values, not only identities: an attribute changed in place (a node's mark, a table's cell) counts.
    values = _state(est)
    leaves = est.df_Leaf_X_train_original_Y_Yhat["Node_ID"].to_numpy()
    other = int(np.flatnonzero(leaves != leaves[0])[0])
    report(est, X.iloc[0], X.iloc[other], mode=mode)
    after = vars(est)
    assert after.keys() == before.keys()
    assert [k for k in before if after[k] is not before[k]] == []
    assert [k for k, v in _state(est).items() if v != values[k]] == []
    assert not any(_visited(est.root))
