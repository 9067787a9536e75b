"""Horizontal bar charts of the importance shares: the model's and the marginal ones."""
import numpy as np

from qelta_free.importance.chart_files import save_and_show, show
from qelta_free.model import lazy

plt = lazy.module("matplotlib.pyplot")
mcolors = lazy.module("matplotlib.colors")
cm = lazy.module("matplotlib.cm")

TEAL = ["#D0F5F3", "#19e6df", "#17CFC8", "#0ABAB5"]
NEG, GRAY, POS = "#008BFB", "lightgray", "#FF0051"


def signed_colour_scale(most_neg, most_pos):
    """(colour map, normalisation) by the signs of the extreme effects."""
    if most_neg >= 0:
        return mcolors.LinearSegmentedColormap.from_list("gray_to_red", [GRAY, POS]), mcolors.Normalize(0.0, most_pos)
    if most_pos <= 0:
        return mcolors.LinearSegmentedColormap.from_list("blue_to_gray", [NEG, GRAY]), mcolors.Normalize(most_neg, 0.0)
    cmap = mcolors.LinearSegmentedColormap.from_list("blue_gray_red", [NEG, GRAY, POS])
    return cmap, mcolors.TwoSlopeNorm(vmin=min(most_neg, -most_pos), vcenter=0.0, vmax=max(-most_neg, most_pos))


def _bars(ax, names, lengths, colors):
    # Bars at 0..k-1 labelled by the names as text: matplotlib would take
    # numeric names (a table built from a bare array) as the positions themselves.
    positions = np.arange(len(names))
    ax.barh(positions, lengths, color=colors)
    ax.set_yticks(positions)
    ax.set_yticklabels([str(nm) for nm in names])
    ax.invert_yaxis()
    for side in ("top", "left", "right"):
        ax.spines[side].set_visible(False)


def bar_title(kind_word, p, show_direction):
    top = "Top 10 " if p > 10 else ""
    signed = " (Signed)" if show_direction else ""
    return f"QELTA\u2122 {top}{kind_word} Variable Importance Scores{signed}"


def importance_bar_chart(df_out_sorted_final, kind_word, p, show_direction, filename):
    """Draws the ten largest shares; returns the table, without "colors" once a signed chart is drawn."""
    top10 = df_out_sorted_final.iloc[:10]
    sorted_top10_colors = top10.iloc[:, -1].to_numpy(dtype=np.float64)
    if np.isnan(sorted_top10_colors).any():
        print("Some importance scores are undefined (not a number), skipping plot.")
        return df_out_sorted_final
    most_neg, most_pos = sorted_top10_colors.min(), sorted_top10_colors.max()
    if not (most_neg < 0 or most_pos > 0):
        print("All importance scores are zero, skipping plot.")
        return df_out_sorted_final
    fig, ax = plt.subplots()
    try:
        if show_direction:
            y = top10["Signed Importance"]
            cmap, norm = signed_colour_scale(most_neg, most_pos)
            sm = cm.ScalarMappable(cmap=cmap, norm=norm)
            sm.set_array([])
            cbar = fig.colorbar(sm, ax=ax, fraction=0.046, pad=0.04)
            cbar.set_label("Direction (negative \u2192 positive)")
            df_out_sorted_final = df_out_sorted_final.drop(columns="colors")
        else:
            y = top10["Importance"]
            cmap = mcolors.LinearSegmentedColormap.from_list("teal_gradient", TEAL)
            norm = mcolors.Normalize(0.0, most_pos)
        _bars(ax, list(top10.index), y, cmap(norm(sorted_top10_colors)))
        ax.set_title(bar_title(kind_word, p, show_direction))
        ax.set_xlabel("Relative Importance")
        save_and_show(fig, kind_word + "_Importance_plot_", filename, 500)
    finally:
        plt.close(fig)
    return df_out_sorted_final


def marginal_bar_chart(df_cors_sorted, plot_title):
    """The ten largest marginal shares, shown and not saved."""
    top10 = df_cors_sorted.iloc[:10]
    y = top10["Importance"]
    df_mean = top10.mean(axis=1).to_numpy(dtype=np.float64)
    cmap = mcolors.LinearSegmentedColormap.from_list("blue_to_red", ["darkblue", "orangered"])
    norm = mcolors.Normalize(np.nanmin(df_mean), np.nanmax(df_mean))
    fig, ax = plt.subplots()
    try:
        _bars(ax, list(top10.index), y, cmap(norm(df_mean)))
        ax.set_title(plot_title)
        ax.set_xlabel("Relative Individual Importance")
        show()
    finally:
        plt.close(fig)
