"""Interactive contribution pies for notebooks (plotly, imported on use)."""
from qelta_free.explain.charts import common
from qelta_free.explain.charts.pies import check_pie_args

_TITLE = {"text": common.PIE_TITLE, "x": 0.5, "xanchor": "center",
          "font": {"size": 20, "color": "black", "family": "Arial", "weight": "bold"}}
_LAYOUT = {"showlegend": False, "margin": {"t": 60, "b": 40, "l": 20, "r": 20}, "template": "plotly_white"}


def _pie_trace(go, labels, shap_values, colors, name, s):
    return go.Pie(labels=labels, values=common.shares(shap_values), direction="clockwise",
                  marker={"colors": colors, "line": {"color": "white", "width": 1}}, name=name,
                  hovertemplate=common.HOVER_TEMPLATE, customdata=shap_values, textinfo="percent",
                  textfont_size=s, insidetextfont={"size": 0.9 * s, "color": "black"}, textposition="inside",
                  showlegend=False)


def plot_pie(est, features, shap_values, perc_explained, values=None):
    import plotly.graph_objects as go

    features = list(features)
    check_pie_args(features, shap_values, perc_explained)
    n = common.shown_count(features)
    s = common.text_size(n)
    cmap = common.color_map(features)
    trace = _pie_trace(go, common.labels_with_values(features, values), shap_values,
                       [cmap[f] for f in features], "Profile", s)
    fig = go.Figure(data=[trace])
    p_root = common.fitted_p_root(est)
    layout = dict(_LAYOUT, title=_TITLE)
    if n < p_root:
        fnote = common.footnote(n, p_root, perc_explained, "% of the prediction)")
        layout["annotations"] = [{"text": fnote, "x": 0.5, "y": -0.1, "xref": "paper", "yref": "paper",
                                  "showarrow": False, "font": {"size": 12, "color": "gray"}}]
    fig.update_layout(**layout)
    return common.show_or_return(fig)


def plot_pies(est, features1, features2, shap1, shap2, perc_explained1, perc_explained2, values1=None,
              values2=None):
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    features1, features2 = list(features1), list(features2)
    check_pie_args(features1, shap1, perc_explained1, "1")
    check_pie_args(features2, shap2, perc_explained2, "2")
    n1, n2 = common.shown_count(features1), common.shown_count(features2)
    s = common.text_size((n1 + n2) / 2)
    cmap = common.color_map(common.distinct(features1, features2))
    fig = make_subplots(rows=1, cols=2, specs=[[{"type": "domain"}, {"type": "domain"}]],
                        subplot_titles=("Profile 1", "Profile 2"))
    for col, feats, shap, vals in ((1, features1, shap1, values1), (2, features2, shap2, values2)):
        trace = _pie_trace(go, common.labels_with_values(feats, vals), shap, [cmap[f] for f in feats],
                           f"Profile {col}", s)
        fig.add_trace(trace, 1, col)
    p_root = common.fitted_p_root(est)

    def make_footnote(n, perc_explained, label):
        if n >= p_root:
            return "All features displayed"
        return common.footnote(n, p_root, perc_explained, f"% of {label}'s prediction)", qualifier=">")

    # Centred under each pie: with plotly's automatic anchor the two notes run
    # into each other on anything narrower than a wide screen.
    notes = [{"text": make_footnote(n, perc, f"Profile {k}"), "x": x, "xanchor": "center", "y": -0.1,
              "xref": "paper", "yref": "paper", "showarrow": False, "font": {"size": 11, "color": "gray"}}
             for k, n, perc, x in ((1, n1, perc_explained1, 0.22), (2, n2, perc_explained2, 0.78))]
    # The panel titles are layout annotations as well: a bare list of the two
    # footnotes would be merged into them and the titles would be lost.
    fig.update_layout(title=_TITLE, annotations=list(fig.layout.annotations) + notes, **_LAYOUT)
    return common.show_or_return(fig)
