"""Static contribution pies: one profile, or two side by side."""
import numpy as np

from qelta_free.explain.charts import common

PIE_DPI = 300


def check_pie_args(features, shap_vals, perc_explained, which=""):
    """Slice sizes need one finite contribution per label."""
    name = f"shap{which}" if which else "shap_vals"
    values = common.float_vector(name, shap_vals)
    common.check_same_length(len(features), **{name: values})
    if not np.isfinite(values).all():
        raise ValueError(f"{name} must be finite numbers, got {values.tolist()}")
    common.check_number(f"perc_explained{which}", perc_explained)


def _percent_text(pct):
    return format(pct, ".0f") + "%"


def _draw_pie(ax, features, values, colors):
    """Clockwise from 12 o'clock in the caller's order; returns (labels, percentages)."""
    fractions = common.shares(values)
    if not fractions.any():
        ax.text(0.5, 0.5, "No contribution to share", ha="center", va="center", color="gray",
                transform=ax.transAxes)
        ax.set_axis_off()
        return [], []
    _, labels, pcts = ax.pie(fractions, labels=features, colors=colors, autopct=_percent_text, startangle=90,
                             counterclock=False, textprops={"fontsize": 12})
    return labels, pcts


def _set_sizes(texts, s):
    labels, pcts = texts
    for t in labels:
        t.set_fontsize(s)
    for t in pcts:
        t.set_fontsize(0.9 * s)


def plot_pie(est, features, shap_vals, perc_explained, filename=None, plot=True):
    features = list(features)
    check_pie_args(features, shap_vals, perc_explained)
    path = common.chart_file("Pie_chart_", filename)
    p_root = common.fitted_p_root(est)
    n = common.shown_count(features)
    cmap = common.color_map(features)
    with common.static_chart(path, PIE_DPI, plot, figsize=(6, 6)) as (fig, ax):
        texts = _draw_pie(ax, features, shap_vals, [cmap[f] for f in features])
        fig.suptitle(common.PIE_TITLE, fontsize=18, fontweight="bold", y=1)
        if n < p_root:
            fig.text(0.5, 0.05, common.footnote(n, p_root, perc_explained, "% of this prediction)"),
                     ha="center", fontsize=9, color="gray")
        _set_sizes(texts, common.text_size(n))
        fig.tight_layout()


def plot_pies(est, features1, features2, shap1, shap2, perc_explained1, perc_explained2, filename=None,
              plot=True):
    features1, features2 = list(features1), list(features2)
    check_pie_args(features1, shap1, perc_explained1, "1")
    check_pie_args(features2, shap2, perc_explained2, "2")
    path = common.chart_file("Pie_charts_", filename)
    p_root = common.fitted_p_root(est)
    n1, n2 = common.shown_count(features1), common.shown_count(features2)
    cmap = common.color_map(common.distinct(features1, features2))
    with common.static_chart(path, PIE_DPI, plot, nrows=1, ncols=2, figsize=(12, 6)) as (fig, axes):
        drawn = []
        for ax, feats, vals, name in ((axes[0], features1, shap1, "Profile 1"),
                                      (axes[1], features2, shap2, "Profile 2")):
            drawn.append(_draw_pie(ax, feats, vals, [cmap[f] for f in feats]))
            ax.set_title(name, fontsize=16, fontweight="bold")
        fig.suptitle(common.PIE_TITLE, fontsize=18, fontweight="bold", y=1.01)
        for x, n, perc, name in ((0.25, n1, perc_explained1, "Profile 1"), (0.75, n2, perc_explained2, "Profile 2")):
            if n < p_root:
                note = common.footnote(n, p_root, perc, f"% of {name}'s prediction)", qualifier=">")
                fig.text(x, 0.05, note, ha="center", fontsize=9, color="gray")
        s = common.text_size((n1 + n2) / 2)
        for texts in drawn:
            _set_sizes(texts, s)
        fig.tight_layout()
