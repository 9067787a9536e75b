"""Section 1: the contributions behind the prediction, the SHAP table, factor list, pie and sentence."""

import numpy as np
import pandas as pd

from qelta_free.explain import common
from qelta_free.explain.charts.waterfall import save_waterfall
from qelta_free.explain.single.context import KeyFactors
from qelta_free.explain.single.cut import contribution_cut, rank_desc
from qelta_free.explain.single.labels import join_and_comma
from qelta_free.model.display import file_stem, in_notebook
from qelta_free.model.formatting import distinct_texts

HEADING = "\U0001f539 Key Factors Behind This Prediction"


def run(ctx):
    est, say = ctx.est, ctx.say
    depth = est.tree_depth
    if depth > 0 and not ctx.within_budget:
        if not ctx.summary:
            say("")
            say("\u26a0\ufe0f Number of features exceeds 250, more than what SHAP explainer can handle.")
        return KeyFactors(skip_section1=True)
    _introduction(ctx)
    shap_values = explainer = None
    if depth == 0:
        betas = common.full_coefficients(est, est.root)[1:]
        shap_vals = common.without_noise(betas * (ctx.x_encoded_noNAs - ctx.X_encoded_noNAs.mean(axis=0)))
        base = None
    else:
        explainer = common.make_explainer(est, ctx.X_encoded, ctx.colnamesX_noInt)
        shap_values = common.shap_row(explainer, ctx.x_encoded, ctx.colnamesX_noInt)
        # The chart labels show what the caller gave: category labels and NaN.
        shap_values.data = np.asarray(ctx.x_array, dtype=object).reshape(1, -1)
        if ctx.mode == "detailed":
            _waterfall(ctx, shap_values)
        shap_vals = np.asarray(shap_values.values[0], dtype=np.float64)
        base = float(np.ravel(shap_values.base_values)[0])
        est.SHAP_table = shap_table(ctx, shap_vals, base)
        if ctx.mode == "detailed":
            say("")
            say("Table of SHAP values")
            say(est.SHAP_table)
    avg_pred = base if depth > 0 else float(np.mean(est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1]))
    result = _factors(ctx, shap_vals, avg_pred)
    result.shap_values, result.explainer = shap_values, explainer
    return result


def _introduction(ctx):
    if ctx.summary:
        return
    say = ctx.say
    say("")
    ctx.heading(HEADING)
    up, down = ("\U0001f7e2", "\U0001f534") if ctx.aim == "increase" else ("\U0001f534", "\U0001f7e2")
    if ctx.est.tree_depth == 0:
        say("Top factors driving this prediction, based on linear model coefficients learnt from data.")
        say("Positive factors push the prediction upward (" + up + ") relative to the average; negative ones "
            "lower it (" + down + ").")
    else:
        say("Top factors driving this prediction, based on SHAP (SHapley Additive exPlanations) values.")
        say("SHAP values show how much each feature increases or decreases this prediction relative to the "
            "average prediction.")
        say("Positive factors push the prediction upward (" + up + "); negative ones lower it (" + down + ").")


def _waterfall(ctx, shap_values):
    save_waterfall(shap_values[0], "Waterfall_plot_" + file_stem(ctx.filename) + ".png")


def shap_table(ctx, shap_vals, base):
    """One row: prediction, average prediction, the 9 largest contributions and the rest."""
    top = rank_desc(shap_vals)[:9]
    values = [float(shap_vals[j]) for j in top]
    names = [str(ctx.colnamesX_noInt[j]) for j in top]
    outside = np.setdiff1d(np.arange(ctx.p), top)
    if len(outside):
        values.append(float(np.sum(shap_vals[outside])))
        names.append("Others")
    table = pd.DataFrame([np.round(values, ctx.rnd)], columns=names)
    table.insert(0, "avg pred.", np.round(base, ctx.rnd))
    table.insert(0, "prediction", round(ctx.pred, ctx.rnd))
    return table.to_string(index=False)


def _factors(ctx, shap_vals, avg_pred):
    est, say, fmt = ctx.est, ctx.say, ctx.fmt
    cut = contribution_cut(shap_vals, list(ctx.colnamesX_noInt), ctx.prop_explained, ctx.aim, 7, section1=True)
    shown = cut.shown
    if not ctx.summary:
        say("")
        say("The most influential factors, ranked by their contribution to your prediction, are listed below:")
        say("")
    adj_name = []
    for j, name in enumerate(cut.names):
        label = ctx.label(fmt(cut.values[j]))
        if j < cut.k:
            pos = shown[j]
            raw = ctx.x_array[pos]
            value_text = "missing" if pd.isna(raw) else fmt(raw)
            adjective = ctx.adjectives[pos]
            if ctx.is_categorical(pos):
                line = " - " + str(name) + " (" + value_text + "): " + label
                adj_name.append(str(name) + " ('" + str(adjective) + "')")
            else:
                line = " - " + adjective.capitalize() + str(name) + " (" + value_text + "): " + label
                adj_name.append(adjective + str(name))
        else:
            line = " - " + name + ": " + label
            if cut.residual_contrib_perc > 0:
                line += " (impact < " + str(cut.residual_contrib_perc) + "%)"
        if not ctx.summary:
            say(line)
    shown_vals = np.asarray(shap_vals)[shown]
    if ctx.pred < avg_pred:
        status, relevant = "lower than", [a for a, v in zip(adj_name, shown_vals) if v < 0]
    elif ctx.pred == avg_pred:
        status, relevant = "equal to the", list(adj_name)
    else:
        status, relevant = "higher than", [a for a, v in zip(adj_name, shown_vals) if v > 0]
    if not ctx.summary:
        _pie(ctx, cut, shap_vals)
    say("")
    pred_text, avg_text = distinct_texts([ctx.pred, avg_pred], fmt)
    head = ctx.intro_sec1 + " (" + pred_text + ") is " + status + " average (" + avg_text + "), "
    if len(relevant) == 1:
        say(head + cut.adverb + " due to a key factor: " + relevant[0] + ".")
    elif relevant:
        say(head + cut.adverb + " due to " + str(len(relevant)) + " key factors: " + join_and_comma(relevant) + ".")
    else:
        say(head + "with no single factor among the listed ones pushing it that way.")
    return KeyFactors(skip_section1=False, shap_vals=shap_vals,
                      top_names=[str(ctx.colnamesX_noInt[j]) for j in shown],
                      top_values=[float(v) for v in shown_vals],
                      top_adjectives=[ctx.adjectives[j] for j in shown],
                      top_positions=[int(j) for j in shown])


def _pie(ctx, cut, shap_vals):
    est, say = ctx.est, ctx.say
    say("")
    notebook = in_notebook()
    if notebook:
        say("Complementing this, the pie chart below reveals how much each factor contributed to this "
            "prediction, expressed as a share of the total impact.")
    else:
        say("Complementing this, the pie chart saved to your device shows how much each factor contributed to "
            "this prediction, expressed as a share of the total impact.")
    if not np.any(np.asarray(shap_vals) != 0):
        say("\u2139\ufe0f Every factor contributes 0 to this prediction: there are no shares to chart.")
        return
    features = [str(ctx.colnamesX_noInt[j]) for j in cut.shown]
    values = [float(shap_vals[j]) for j in cut.shown]
    row_values = [ctx.x_array[j] for j in cut.shown]
    if cut.others_sum_abs > 0:
        features.append("Other (" + str(cut.num_left_out) + ")")
        values.append(cut.others_sum_abs)
        row_values.append("")
    if notebook:
        est._plot_pred_contribution_pie(features, values, cut.perc_explained, ctx.filename, plot=False)
        est._plot_pred_contribution_pie_plotly(features, values, cut.perc_explained, row_values)
    else:
        est._plot_pred_contribution_pie(features, values, cut.perc_explained, ctx.filename)
