"""Explanation charts drawn by explain and compare."""
from qelta_free.explain.charts import bars, dumbbell, pies, pies_plotly, profile, radar


class ChartsMixin:
    """Explanation charts drawn by explain and compare.

    Each method reads only ``p_root`` of the fitted estimator; the static
    charts write one PNG file into the working directory and return nothing,
    the interactive ones return the figure under Streamlit and show it
    otherwise.
    """

    def _plot_pred_contribution_pie(self, features, shap_vals, perc_explained, filename=None, plot=True):
        """Pie of one prediction's contributions: Pie_chart_<filename or date>.png at 300 dpi."""
        pies.plot_pie(self, features, shap_vals, perc_explained, filename, plot)

    def _plot_pred_contribution_pies(self, features1, features2, shap1, shap2, perc_explained1,
                                     perc_explained2, filename=None, plot=True):
        """Two profiles' pies side by side, one colour per feature: Pie_charts_<stem>.png at 300 dpi."""
        pies.plot_pies(self, features1, features2, shap1, shap2, perc_explained1, perc_explained2, filename,
                       plot)

    def _plot_pred_contribution_pie_plotly(self, features, shap_values, perc_explained, values=None):
        """Interactive form of the one-profile pie; labels carry the row's values when given."""
        return pies_plotly.plot_pie(self, features, shap_values, perc_explained, values)

    def _plot_pred_contribution_pies_plotly(self, features1, features2, shap1, shap2, perc_explained1,
                                            perc_explained2, values1=None, values2=None):
        """Interactive form of the two-profile pies."""
        return pies_plotly.plot_pies(self, features1, features2, shap1, shap2, perc_explained1,
                                     perc_explained2, values1, values2)

    def _plot_radar(self, features, values1, values2, explained_diff, title, filename=None, plot=True):
        """Two scaled profiles as filled polygons, first axis at the top: Radar_chart_<stem>.png at 400 dpi."""
        radar.plot_radar(self, features, values1, values2, explained_diff, title, filename, plot)

    def _plot_radar_plotly(self, features, values1, values2, explained_diff, title, filename=None):
        """Interactive radar; writes no file (``filename`` is accepted for symmetry)."""
        return radar.plot_radar_plotly(self, features, values1, values2, explained_diff, title, filename)

    def _plot_dumbbell(self, features, values1, values2, explained_diff, title, filename=None):
        """Two scaled profiles per feature joined by a line: Dumbbell_plot_<stem>.png at 300 dpi, shown."""
        dumbbell.plot_dumbbell(self, features, values1, values2, explained_diff, title, filename)

    def _plot_profile_comparison(self, features, values1, values2, similarity, explained_diff, train_mins=None,
                                 train_maxs=None, filename=None):
        """Scales both profiles per feature and draws the dumbbell (n < 3) or the radar in its axis order."""
        profile.plot_profile_comparison(self, features, values1, values2, similarity, explained_diff, train_mins,
                                        train_maxs, filename)

    def _plot_feature_differences_bar(self, features, diffs, explained_diff, filename=None):
        """Signed effect of each feature on a prediction difference: Bar_chart_<stem>.png at 300 dpi, shown."""
        bars.plot_differences_bar(self, features, diffs, explained_diff, filename)
