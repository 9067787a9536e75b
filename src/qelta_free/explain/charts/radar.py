"""Radar chart of two scaled profiles: static (PNG) and interactive."""
import numpy as np

from qelta_free.explain.charts import common

RADAR_DPI = 400


def plot_radar(est, features, values1, values2, explained_diff, title, filename=None, plot=True):
    features, v1, v2 = common.profile_values(features, values1, values2)
    common.check_number("explained_diff", explained_diff)
    path = common.chart_file("Radar_chart_", filename)
    p_root = common.fitted_p_root(est)
    n = len(features)
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False).tolist()
    angles += angles[:1]
    with common.static_chart(path, RADAR_DPI, plot, figsize=(6, 6), subplot_kw={"polar": True}) as (fig, ax):
        ax.set_theta_zero_location("N")
        ax.set_theta_direction(-1)
        ax.spines["polar"].set_color("lightgrey")
        ax.set_ylim(0, 1.0)
        for values, label, color, alpha in ((v1, "Profile 1", common.PROFILE1_COLOR, 0.3),
                                            (v2, "Profile 2", common.PROFILE2_COLOR, 0.33)):
            closed = np.append(values, values[0])
            ax.plot(angles, closed, linewidth=1, linestyle="solid", label=label, color=color, marker="o",
                    markersize=4)
            ax.fill(angles, closed, color=color, alpha=alpha, zorder=2)
        ax.set_xticks(angles[:-1])
        ax.set_xticklabels(features, fontsize=11)
        ax.set_yticklabels([])
        for r in np.linspace(0.2, 1.0, 5):
            ax.text(np.radians(2), r, format(r * 100, ".0f") + "%", ha="center", va="bottom", fontsize=8,
                    color="gray")
        ax.set_title(title, size=14, weight="bold", pad=20)
        if n < p_root:
            fig.text(0.5, 0.02, common.footnote(n, p_root, explained_diff, common.DIFFERENCE_ENDING),
                     ha="center", fontsize=8, color="gray")
        ax.grid(True, color="lightgrey", alpha=0.6)
        ax.legend(loc="lower right", bbox_to_anchor=(1.25, -0.05))
        fig.tight_layout()


def plot_radar_plotly(est, features, values1, values2, explained_diff, title, filename=None):
    import plotly.graph_objects as go

    features, v1, v2 = common.profile_values(features, values1, values2)
    common.check_number("explained_diff", explained_diff)
    n = len(features)
    # As text: plotly would read numeric names (a table built from a bare array) as angles in degrees.
    axes = [str(f) for f in features]
    fig = go.Figure()
    for values, name, color in ((v1, "Profile 1", common.PROFILE1_COLOR), (v2, "Profile 2", common.PROFILE2_COLOR)):
        fig.add_trace(go.Scatterpolar(r=values.tolist() + [values[0]], theta=axes + [axes[0]],
                                      fill="toself", name=name, line_color=color))
    p_root = common.fitted_p_root(est)
    fig.update_layout(
        title={"text": title, "x": 0.5, "xanchor": "center",
               "font": {"size": 20, "color": "black", "family": "Arial", "weight": "bold"}},
        polar={"radialaxis": {"visible": True, "showticklabels": False}},
        showlegend=True, template="plotly_white", margin={"t": 100, "b": 80, "l": 50, "r": 50})
    if n < p_root:
        fig.add_annotation(text=common.footnote(n, p_root, explained_diff, common.DIFFERENCE_ENDING, prefix="Note: "),
                           x=0.5, y=-0.15, xref="paper", yref="paper", showarrow=False,
                           font={"size": 10, "color": "gray"}, align="center")
    return common.show_or_return(fig)
