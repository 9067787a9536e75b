"""explain on real fitted models, in every mode."""
import numpy as np
import pandas as pd
import pytest
from PIL import Image

from explain_helpers import visited_nodes

MODELS = ["model_depth0", "model_cat_missing", "model_wide"]


@pytest.mark.parametrize("fixture", MODELS)
@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_runs_in_every_mode(request, services, capsys, fixture, mode):
    est, X, y = request.getfixturevalue(fixture)
    est.__dict__.pop("SHAP_table", None)
    assert est.explain(X.iloc[4], mode=mode, actual=float(y.iloc[4]), filename="e2e") is None
    out = capsys.readouterr().out
    assert "nan" not in out.lower()
    assert not visited_nodes(est.root)
    for heading in ("Key Factors Behind This Prediction", "Closest Profile", "How Your Prediction Was Made",
                    "Where this Profile Stands"):
        assert (heading in out) == (mode != "summary")
    assert "Across multiple perspectives, QELTA\u2122 identifies " in out
    if est.tree_depth > 0:
        table = est.SHAP_table.split("\n")
        assert table[0].split()[:3] == ["prediction", "avg", "pred."]
        assert len(table) == 2
        assert ("Others" in table[0]) == (est.p_root > 9)
    else:
        assert not hasattr(est, "SHAP_table")
    # The waterfall belongs to the detailed mode of a tree; no other waterfall file may appear.
    import glob
    waterfalls = sorted(glob.glob("Waterfall_plot*.png"))
    if mode == "detailed" and est.tree_depth > 0:
        assert waterfalls == ["Waterfall_plot_e2e.png"]
        with Image.open("Waterfall_plot_e2e.png") as im:
            assert round(im.info["dpi"][0]) == 500
    else:
        assert waterfalls == []


def test_shap_table_values(model_wide, services, capsys):
    est, X, _ = model_wide
    from qelta_free.explain import common
    x = common.normalise_row(est, X.iloc[2])
    est.explain(X.iloc[2], mode="summary", rnd=3)
    capsys.readouterr()
    X_enc, x_enc, _ = est._get_X_encoded(x)
    sv = common.shap_row(common.make_explainer(est, X_enc, est.colnamesX), x_enc, est.colnamesX)
    vals = sv.values[0]
    order = np.argsort(np.abs(vals), kind="stable")[::-1]
    header, row = est.SHAP_table.split("\n")
    names = header.split()
    assert names[:3] == ["prediction", "avg", "pred."]
    assert names[3:12] == [str(est.colnamesX[j]) for j in order[:9]] and names[12] == "Others"
    numbers = [float(t) for t in row.split()]
    assert numbers[0] == round(float(est.predict(x)), 3)
    assert numbers[1] == pytest.approx(np.round(sv.base_values[0], 3))
    assert numbers[2:11] == pytest.approx(np.round(vals[order[:9]], 3))
    assert numbers[11] == pytest.approx(np.round(vals[order[9:]].sum(), 3))


def test_depth0_keeps_an_earlier_table(model_depth0, services, capsys):
    est, X, _ = model_depth0
    est.SHAP_table = "earlier"
    est.explain(X.iloc[1], mode="summary")
    assert est.SHAP_table == "earlier"
    del est.SHAP_table


def test_depth0_contributions_are_linear(model_depth0, recorder, capsys):
    est, X, _ = model_depth0
    est.explain(X.iloc[9], mode="report", aim="increase")
    out = capsys.readouterr().out
    betas = np.asarray(est.root.betas_orig)[1:]
    contrib = betas * (X.iloc[9].to_numpy() - X.mean().to_numpy())
    top = int(np.argmax(np.abs(contrib)))
    label = est._color_shap(est._smart_round_str(contrib[top]), "increase")
    assert f"x{top} ({est._smart_round_str(X.iloc[9, top])}): {label}" in out
    pie = recorder.named("pie")[0]
    assert pie[1][0] == f"x{top}" and pie[4] is None


def test_missing_values_are_filled_for_effects(model_cat_missing, services, capsys):
    est, X, _ = model_cat_missing
    row = X.iloc[12].copy()
    row["x1"] = np.nan
    row["x3"] = np.nan
    # Every factor listed in section 1, so that both missing features show their effects.
    est.explain(row, mode="detailed", aim="decrease", prop_explained=1.0)
    out = capsys.readouterr().out
    assert "nan" not in out.replace("NaN", "").lower()
    lines = out.split("\n")
    for name in ("x1", "x3"):
        listed = [line for line in lines if line.startswith(f" - Missing {name} ") or line.startswith(f" - {name} ")]
        assert len(listed) == 1 and listed[0].startswith(f" - Missing {name} (missing): ")
        assert np.isfinite(float(listed[0].split(": ")[1].split()[0]))
    table = out.split("Closest profile comparison table:\n\n")[1].split("\n\n")[0].split("\n")
    x3 = [line.split() for line in table if line.startswith("x3 ")]
    # The requested value is shown missing; its effect is a number, from the filled value.
    assert len(x3) == 1 and x3[0][1] == "missing"
    assert np.isfinite(float(x3[0][2])) and np.isfinite(float(x3[0][3]))


def test_unseen_category_like_predict(model_cat_missing, services, capsys):
    est, X, _ = model_cat_missing
    row = X.iloc[3].copy()
    row["region"] = "east"
    pred = float(est.predict(row.to_numpy(dtype=object)))
    est.explain(row, mode="summary")
    out = capsys.readouterr().out
    assert "Conclusion" in out
    est.explain(row, mode="summary", pred=pred)


def test_text_in_numeric_column(model_cat_missing, capsys):
    est, X, _ = model_cat_missing
    row = X.iloc[3].copy().astype(object)
    row["x0"] = "ten"
    with pytest.raises(ValueError, match="'x0' is numeric"):
        est.explain(row)
    assert capsys.readouterr().out == ""


def test_aim_decrease_swaps_colours(model_cat_missing, recorder, capsys):
    est, X, _ = model_cat_missing
    est.explain(X.iloc[4], aim="decrease")
    out = capsys.readouterr().out
    assert "Positive factors push the prediction upward (\U0001f534); negative ones lower it (\U0001f7e2)." in out
    assert "with a lower prediction in the same cohort." in out


def test_fitted_state_unchanged(model_cat_missing, services, capsys):
    est, X, _ = model_cat_missing
    before = {k: v for k, v in est.__dict__.items() if k != "SHAP_table"}
    table = est.df_Leaf_X_train_original_Y_Yhat.copy()
    row = X.iloc[6].copy()
    row_before = row.copy()
    est.explain(row, mode="detailed")
    capsys.readouterr()
    after = {k: v for k, v in est.__dict__.items() if k != "SHAP_table"}
    assert set(after) == set(before) and all(after[k] is before[k] for k in before)
    pd.testing.assert_frame_equal(est.df_Leaf_X_train_original_Y_Yhat, table)
    pd.testing.assert_series_equal(row, row_before)


def test_chart_files(model_cat_missing, services, capsys, tmp_path):
    import glob
    import matplotlib.pyplot as plt

    est, X, _ = model_cat_missing
    plt.close("all")
    est.explain(X.iloc[8], mode="detailed", filename="c")
    capsys.readouterr()
    assert plt.get_fignums() == []
    expected = {"Waterfall_plot_c.png": 500}
    if not services.named("pie"):
        expected["Pie_chart_c.png"] = 300
    if not services.named("plot_tree"):
        diagram = glob.glob("*Root-to-Leaf_path_c.png")
        assert len(diagram) == 1
        expected[diagram[0]] = 500
    for name, dpi in expected.items():
        with Image.open(tmp_path / name) as im:
            assert round(im.info["dpi"][0]) == dpi


def test_depth0_with_a_constant_column(recorder, capsys):
    from explain_helpers import piecewise_data, quiet_fit
    from qelta_free import QELTARegressor

    X, y = piecewise_data(n=200, seed=1)
    X.insert(1, "const", 5.0)
    est = quiet_fit(QELTARegressor(max_depth=0, CV="none"), X, y, check_data=False)
    assert len(est.root.betas) == 6 and len(est.root.nc_ix) == 4
    est.explain(X.iloc[3], mode="report", aim="increase")
    out = capsys.readouterr().out
    betas = np.asarray(est.root.betas_orig)[1:]
    contrib = betas * (X.iloc[3].to_numpy() - X.mean().to_numpy())
    for j, name in enumerate(X.columns):
        if contrib[j] != 0:
            label = est._color_shap(est._smart_round_str(contrib[j]), "increase")
            line = [s for s in out.split("\n") if s.startswith(" - ") and f"{name} (" in s]
            assert line and line[0].endswith(label)
    assert not any(s.startswith(" - ") and "const" in s for s in out.split("\n"))


@pytest.mark.parametrize("prop, listed", [(0, 1), (5, 7)])
def test_prop_explained_outside_zero_one_is_passed_on(model_wide, recorder, capsys, prop, listed):
    est, X, _ = model_wide
    est.explain(X.iloc[0], prop_explained=prop)
    out = capsys.readouterr().out
    block = out.split("are listed below:\n\n")[1].split("\n\n")[0].split("\n")
    assert len([s for s in block if "other factors" not in s]) == listed


def test_depth0_over_the_shapley_budget(recorder, capsys):
    import re

    from explain_helpers import quiet_fit
    from qelta_free import QELTARegressor

    rng = np.random.default_rng(0)
    X = pd.DataFrame(rng.normal(size=(300, 250)), columns=[f"f{j}" for j in range(250)])
    y = pd.Series(2 * X.f0 - X.f1 + 0.5 * X.f2 + rng.normal(scale=0.1, size=300), name="t")
    est = quiet_fit(QELTARegressor(max_depth=0, CV="none"), X, y)
    est.explain(X.iloc[0], mode="summary")
    lines = capsys.readouterr().out.split("\n")
    # Linear contributions need no Shapley values: section 1 still speaks.
    assert any(s.startswith("\U0001f539 This prediction (") for s in lines)
    assert any(s.startswith("\U0001f539 Your prediction (") for s in lines)
    # The drivers come from the root model's ranking: f0, f1, f2 by the size of their coefficients.
    conclusion = [s for s in lines if s.startswith("\U0001f539 Conclusion: ")][0]
    drivers = re.findall(r"(f\d+) \(t (.)\)", conclusion)
    assert drivers == [("f0", "\u2b06"), ("f1", "\u2b07"), ("f2", "\u2b06")]
