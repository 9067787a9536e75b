"""Bar chart of the features' effects on the difference between two predictions."""
import math

import numpy as np

from qelta_free.explain.charts import common

BAR_DPI = 300


def plot_differences_bar(est, features, diffs, explained_diff, filename=None):
    features = list(features)
    if not features:
        raise ValueError("features must name at least one feature")
    diffs = common.float_vector("diffs", diffs)
    common.check_same_length(len(features), diffs=diffs)
    common.check_number("explained_diff", explained_diff)
    path = common.chart_file("Bar_chart_", filename)
    p_root = common.fitted_p_root(est)
    n = len(features)
    x = np.arange(n)
    colors = [common.PROFILE2_COLOR if d >= 0 else common.PROFILE1_COLOR for d in diffs]
    with common.static_chart(path, BAR_DPI, True, figsize=(max(6, 0.6 * n), 4)) as (fig, ax):
        bars = ax.bar(x, diffs, color=colors, edgecolor="black", alpha=0.8)
        if (diffs > 0).any() and (diffs < 0).any():
            ax.axhline(0, color="gray", linewidth=1, linestyle="--", alpha=0.7)
        ax.set_xticks(x)
        ax.set_xticklabels(features, fontsize=min(max(18 / math.sqrt(n), 7), 12), rotation=0, ha="center")
        ax.set_ylabel("Effect on Prediction Difference", fontsize=11)
        ax.set_title("QELTA™ Effect on Prediction Difference by Feature", fontsize=14, fontweight="bold", pad=15)
        # A missing effect must not take every other bar's label with it.
        finite = np.abs(diffs[np.isfinite(diffs)])
        offset = 0.015 * (finite.mean() if finite.size else 0.0)
        for bar, v in zip(bars, diffs):
            ax.text(bar.get_x() + bar.get_width() / 2, v + np.sign(v) * offset, format(v, ".2f"), ha="center",
                    va="bottom" if v >= 0 else "top", fontsize=7)
        if n < p_root:
            fig.text(0.5, 0.01, common.footnote(n, p_root, explained_diff, "% of total prediction difference)"),
                     ha="center", fontsize=8, color="gray")
        fig.tight_layout(rect=(0, 0.05, 1, 1))
