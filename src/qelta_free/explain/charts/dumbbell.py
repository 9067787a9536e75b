"""Dumbbell chart of two scaled profiles, for one or two features."""
import numpy as np

from qelta_free.explain.charts import common

DUMBBELL_DPI = 300


def plot_dumbbell(est, features, values1, values2, explained_diff, title, filename=None):
    features, v1, v2 = common.profile_values(features, values1, values2)
    common.check_number("explained_diff", explained_diff)
    path = common.chart_file("Dumbbell_plot_", filename)
    p_root = common.fitted_p_root(est)
    # Largest difference on top; equal differences put the later feature first.
    ix_sorted = np.argsort(np.abs(v1 - v2))[::-1]
    names = np.asarray(features, dtype=object)[ix_sorted]
    v1, v2 = v1[ix_sorted], v2[ix_sorted]
    n = len(names)
    y = np.arange(n)
    with common.static_chart(path, DUMBBELL_DPI, True, figsize=(6, n * 0.5 + 3)) as (fig, ax):
        for row, a, b in zip(y, v1, v2):
            ax.plot([a, b], [row, row], color="gray", linewidth=1.5, zorder=1)
        ax.scatter(v1, y, label="Profile 1", color=common.PROFILE1_COLOR, s=70, zorder=2)
        ax.scatter(v2, y, label="Profile 2", color=common.PROFILE2_COLOR, s=70, zorder=2)
        ax.set_yticks(y)
        ax.set_yticklabels(names)
        ax.invert_yaxis()
        ax.set_xlabel("Scaled feature value")
        ax.set_title(title, weight="bold", pad=10)
        if n < p_root:
            fig.text(0.5, 0, common.footnote(n, p_root, explained_diff, common.DIFFERENCE_ENDING), ha="center",
                     fontsize=8, color="gray")
        ax.legend(frameon=False)
        fig.tight_layout()
