"""Detailed extras: the leaf models behind both predictions, the effects bar chart and the waterfalls."""
import math

import matplotlib.pyplot as plt
import numpy as np
import shap
from matplotlib.ticker import MaxNLocator

from qelta_free.explain.compare.frame import TITLE_5, TITLE_6, chart_suffix, heading_lines, in_notebook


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


def keep_labels_inside(fig, rounds=4, pad_px=6.0):
    """Widen the value axis until every bar label lies inside it.

    The waterfall writes the label of a short bar beside it and leaves room for
    it only when the bar is shorter than one unit of the target, so on a target
    in the thousands a label at the edge runs into the feature names."""
    axes = fig.axes
    texts = [t for ax in axes for t in ax.texts if t.get_visible()]
    if not axes or not texts:
        return
    main = next(ax for ax in axes if ax.texts)
    for _ in range(rounds):
        renderer = fig.canvas.get_renderer()
        box = main.get_window_extent(renderer)
        spans = [t.get_window_extent(renderer) for t in texts]
        over_left = max(box.x0 - b.x0 for b in spans)
        over_right = max(b.x1 - box.x1 for b in spans)
        if over_left <= 0 and over_right <= 0:
            break
        lo, hi = main.get_xlim()
        per_px = (hi - lo) / box.width
        lo -= (over_left + pad_px) * per_px if over_left > 0 else 0.0
        hi += (over_right + pad_px) * per_px if over_right > 0 else 0.0
        # The twin axes carry the E[f(X)] and f(x) marks: they keep the main axis' scale.
        for ax in axes:
            ax.set_xlim(lo, hi)
    _thin_ticks(fig, main)


def _thin_ticks(fig, ax):
    """Fewer value ticks while their numbers (long on a target in the thousands) touch."""
    for nbins in (7, 5, 4, 3):
        renderer = fig.canvas.get_renderer()
        boxes = [t.get_window_extent(renderer) for t in ax.get_xticklabels() if t.get_visible() and t.get_text()]
        boxes.sort(key=lambda b: b.x0)
        # A gap of half a line height reads as a space between two numbers.
        if all(b.x0 - a.x1 >= 0.5 * a.height for a, b in zip(boxes, boxes[1:])):
            return
        ax.xaxis.set_major_locator(MaxNLocator(nbins=nbins, steps=[1, 2, 2.5, 5, 10]))


def waterfall(explanation, raw_values, name):
    explanation.data = np.asarray(raw_values).reshape(1, -1)
    plt.clf()
    fig = None
    try:
        ax = shap.plots.waterfall(explanation[0], show=False)
        fig = ax.figure
        keep_labels_inside(fig)
        fig.savefig(name, bbox_inches="tight", dpi=500)
        plt.show()
    finally:
        plt.close(fig if fig is not None else "all")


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
