"""Detailed extras: the leaf models behind both predictions, the effects bar chart and the waterfalls."""
import math

import numpy as np

from qelta_free.explain.compare.frame import TITLE_5, TITLE_6, chart_suffix, heading_lines, in_notebook
from qelta_free.explain.charts.waterfall import save_waterfall


def coefficients(ctx):
    lines = heading_lines(TITLE_5)
    for line in lines[:-1]:
        ctx.say(line)
    # The coefficient block opens with a line break of its own.
    ctx.say(lines[-1], end="")
    leaves = ctx.leaf_x1 if ctx.same_leaf else [ctx.leaf_x1, ctx.leaf_x2]
    ctx.est.show_leaf_coefficients(leaves=leaves)


def bar_chart(ctx):
    if ctx.delta_feat_contributions is None or ctx.table is None:
        return
    table = ctx.table
    perc_explained = float(math.floor((1 - table.prop_left_out) * 100))
    top7_diffs = np.asarray(ctx.delta_feat_contributions)[table.ix]
    if len(top7_diffs) > 1 or top7_diffs[0] != 0:
        ctx.est._plot_feature_differences_bar(table.names_array, top7_diffs, perc_explained, ctx.filename)


def waterfall(explanation, raw_values, name):
    explanation.data = np.asarray(raw_values).reshape(1, -1)
    save_waterfall(explanation[0], name)


def graphs(ctx):
    for line in heading_lines(TITLE_6):
        ctx.say(line)
    if in_notebook():
        ctx.say("The graphs below offer visual insights into the factors driving prediction differences between "
                "the two requested profiles.")
    else:
        ctx.say("The graphs saved to your device offer visual insights into the factors driving prediction "
                "differences between the two requested profiles.")
    bar_chart(ctx)
    if ctx.shap_mode:
        suffix = chart_suffix(ctx.filename)
        waterfall(ctx.shap.shap_values_x1, ctx.x1_array, "Waterfall_plot_x1_" + suffix + ".png")
        waterfall(ctx.shap.shap_values_x2, ctx.x2_array, "Waterfall_plot_x2_" + suffix + ".png")


def run(ctx):
    if ctx.mode != "detailed":
        return
    coefficients(ctx)
    graphs(ctx)
