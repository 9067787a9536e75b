"""Data, fitted-model helpers and recording stand-ins for the explanation tests."""
import contextlib
import io

import numpy as np
import pandas as pd


def quiet_fit(model, X, y, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return model.fit(X, y, **kw)


def piecewise_data(n=300, p=4, seed=0, categorical=False, missing=False):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, p)), columns=[f"x{j}" for j in range(p)])
    y = np.where(X.x0 > 0, 2 * X.x1 + 1, -1.5 * X.x2) + 0.5 * X.x3 + rng.normal(scale=0.1, size=n)
    if categorical:
        X["region"] = rng.choice(["north", "south", "west"], n)
        y = y + (X.region == "north") * 1.5 - (X.region == "west") * 0.7
    if missing:
        X.loc[rng.choice(n, n // 15, replace=False), "x1"] = np.nan
        X.loc[rng.choice(n, n // 20, replace=False), "x3"] = np.nan
    return X, pd.Series(y, name="sales")


class Recorder:
    """Stand-ins for the diagram, coefficient table and pie charts that record their calls."""

    def __init__(self):
        self.calls = []

    def install(self, monkeypatch, only_missing=False):
        from qelta_free import QELTARegressor

        rec = self

        def plot_tree(est, filename=None, indiv=False, n_coefs_to_display=2, rnd=1):
            rec.calls.append(("plot_tree", filename, indiv, [n.node_id for n in visited_nodes(est.root)]))

        def coef_table(est, non_constant_ix, X_leaf_nc_ix, colnamesX, betas, curr_node, rnd, print_table=True):
            rec.calls.append(("coef", list(non_constant_ix), np.asarray(betas).tolist(), print_table))
            n_cat = 0 if est.catvar is None else sum(
                1 for j, b in zip(non_constant_ix, np.asarray(betas)[1:]) if j in est.catvar and b != 0)
            return None, None, n_cat, None, None

        def pie(est, features, shap_vals, perc_explained, filename=None, plot=True):
            rec.calls.append(("pie", list(features), list(shap_vals), perc_explained, filename, plot))

        def pie_plotly(est, features, shap_values, perc_explained, values=None):
            rec.calls.append(("pie_plotly", list(features), list(shap_values), perc_explained, values))

        for name, fn in (("plot_tree", plot_tree), ("_make_coef_summary_table", coef_table),
                         ("_plot_pred_contribution_pie", pie), ("_plot_pred_contribution_pie_plotly", pie_plotly)):
            if only_missing and hasattr(QELTARegressor, name):
                continue
            monkeypatch.setattr(QELTARegressor, name, fn, raising=False)
        return self

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


def visited_nodes(node):
    out, stack = [], [node]
    while stack:
        n = stack.pop()
        if n is None:
            continue
        if n.visited:
            out.append(n)
        stack.extend((n.left, n.right))
    return out
