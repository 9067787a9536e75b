"""The grid of accumulated-local-effects plots, drawn by PyALE."""
import logging
import math
import numbers

import numpy as np
import pandas as pd

from qelta_free.importance.chart_files import save_and_show
from qelta_free.model import lazy
from qelta_free.model.encoder import is_missing_category
from qelta_free.model.formatting import MISSING_TEXT

plt = lazy.module("matplotlib.pyplot")
ticker = lazy.module("matplotlib.ticker")

MAX_PANELS = 24
_LOGGER = "PyALE._ALE_generic"


def requested_features(ALE_plot, p):
    """"auto", or the positions to plot (at most 24), validated before any work."""
    if isinstance(ALE_plot, str):
        return "auto" if ALE_plot == "auto" else []
    if ALE_plot is None or isinstance(ALE_plot, (bool, np.bool_)) or not hasattr(ALE_plot, "__len__"):
        return []
    feats = list(np.ravel(np.asarray(ALE_plot, dtype=object))) if isinstance(ALE_plot, np.ndarray) else list(ALE_plot)
    for f in feats:
        if isinstance(f, (bool, np.bool_)) or not isinstance(f, numbers.Integral) or not 0 <= f < p:
            raise ValueError(f"ALE_plot must be 'auto', None or a sequence of feature positions (integers from 0 "
                             f"to {p - 1}); got {f!r}")
    if len(feats) > MAX_PANELS:
        print("Only the first 24 requested features will be plotted. Leave default ALE_plot value for top 24 "
              "instead.")
    return [int(f) for f in feats[:MAX_PANELS]]


def auto_features(kind, p, scores):
    if p < 25:
        return list(range(p))
    if kind == "model_class":
        print("25 or more features implicitly requested, selecting the 24 with highest Ghost importance.")
    order = np.argsort(-np.nan_to_num(np.asarray(scores, dtype=np.float64), nan=-np.inf), kind="stable")
    return [int(i) for i in order[:MAX_PANELS]]


def grid_shape(nfeats):
    if nfeats < 5:
        num_cols = nfeats
    elif nfeats == 5 or (nfeats < 10 and nfeats % 3 == 0):
        num_cols = 3
    else:
        num_cols = 4
    return num_cols, math.ceil(nfeats / num_cols)


def font_sizes(num_cols, num_rows):
    fsize_x = min(12 * num_cols ** 0.25 * num_rows ** 0.2, 24)
    fsize_y = min(12 * num_cols ** 0.2 * num_rows ** 0.25, 22)
    return fsize_x, fsize_y


def format_axis_with_sci(ax, axis, label, fontsize=9):
    if axis == "x":
        ax_obj, set_label = ax.xaxis, ax.set_xlabel
    elif axis == "y":
        ax_obj, set_label = ax.yaxis, ax.set_ylabel
    else:
        raise ValueError("Axis must be 'x' or 'y'")
    ax_obj.get_offset_text().set_visible(False)
    exponent = 0
    fmt = ax_obj.get_major_formatter()
    if isinstance(fmt, ticker.ScalarFormatter) and fmt.get_useOffset():
        # Private from matplotlib 3.11 on, public before.
        exponent = fmt._orderOfMagnitude if hasattr(fmt, "_orderOfMagnitude") else fmt.orderOfMagnitude
    number_format = ".0e" if exponent != 0 else ".3g"
    ax_obj.set_major_formatter(ticker.FuncFormatter(lambda v, pos: format(v, number_format)))
    set_label(label, fontsize=fontsize)


def _missing_notes(est, X_train):
    """Prints what filling the training gaps for the plots does; returns the filled table."""
    if est.df_NAs is None:
        return X_train
    print("\u26a0\ufe0f Note: there are missing values in training data:")
    print(est.df_NAs)
    print("ALE plots cannot handle missing values natively, and so, to allow plotting:")
    notes = 0
    p = X_train.shape[1]
    if est.catvar is not None:
        counts = est.df_NAs.iloc[:, 0].to_numpy()
        if any(counts[j] > 0 and j in est.catvar for j in range(p)):
            print("- Categorical variables are assigned a 'nan' category, then target-encoded")
            notes += 1
    if est.catvar is None or len(est.catvar) < p:
        print("- Numeric variables are median-imputed")
        notes += 1
    if notes == 2:
        print("\u2139\ufe0f Note: both steps may introduce distortions.\n")
    else:
        print("\u2139\ufe0f Note: this step may introduce distortions.\n")
    return X_train.fillna(X_train.median())


def _feature_type(est, X_train, feature_ix, n_unique):
    if est.catvar is not None and feature_ix in est.catvar:
        return "discrete"
    n_train = X_train.shape[0]
    dtype_name = X_train.iloc[:, feature_ix].dtype.name
    if dtype_name in ("object", "category") or (n_unique <= 4 and n_train > 20) or n_unique < min(10, 0.05 * n_train):
        return "discrete"
    return "continuous"


def _category_lookup(est, feature_ix, feature_name):
    if est.catvar is None or feature_ix not in est.catvar:
        return None
    table = getattr(est.fitted_encoder, "encoding_tables", {}).get(feature_name)
    if table is None:
        return None
    # The encoder files every missing form under the category text "NaN"; the reader sees "missing".
    shown = [MISSING_TEXT if is_missing_category(v) else v for v in table["Original Value"]]
    return dict(zip(table["Encoded Value"], shown))


def _discrete_panel(est, fig, ax, ale_eff, feature_ix, feature_name, n_unique, fsize_x, fsize_y):
    secondary_ax = fig.axes[-1]
    secondary_ax.set_ylabel("Category Size", fontsize=0.95 * fsize_y)
    secondary_ax.tick_params(axis="y", labelsize=0.8 * fsize_y)
    ax.set_title("")
    secondary_ax.set_title("")
    values = list(ale_eff.index)
    labels = [str(round(v, 5)) for v in values]
    format_axis_with_sci(ax, "x", feature_name, fsize_x)
    lookup = _category_lookup(est, feature_ix, feature_name)
    if lookup is not None:
        labels = [str(lookup.get(v, "NA")) for v in values]
    ax.set_xticks(range(len(values)))
    ax.set_xticklabels(labels, fontsize=fsize_x)
    if n_unique < 10:
        plt.setp(ax.get_xticklabels(), rotation=30, ha="right")
    else:
        plt.setp(ax.get_xticklabels(), rotation=90, ha="center")
        if n_unique >= 20:
            step = max(2, math.ceil(n_unique / 20))
            for i, lab in enumerate(ax.get_xticklabels()):
                lab.set_visible(i % step == 0)


def _panel(est, ale, fig, ax, X_train, feature_ix, fsize_x, fsize_y):
    """Draws one feature's panel; returns whether it was discrete."""
    logging.getLogger(_LOGGER).setLevel(logging.WARNING)
    feature_name = list(est.colnamesX)[feature_ix]
    n_unique = X_train.iloc[:, feature_ix].nunique(dropna=True)
    feature_type = _feature_type(est, X_train, feature_ix, n_unique)
    grid_size = max(min(n_unique - 1, 20), 1)
    ale_eff = ale(X=X_train, model=est.ale_wrapper, feature=[feature_name], feature_type=feature_type,
                  grid_size=grid_size, fig=fig, ax=ax)
    discrete = feature_type == "discrete"
    if discrete:
        _discrete_panel(est, fig, ax, ale_eff, feature_ix, feature_name, n_unique, fsize_x, fsize_y)
    else:
        format_axis_with_sci(ax, "x", feature_name, fsize_x)
        plt.setp(ax.get_xticklabels(), rotation=30, ha="right")
    if ax.get_legend() is not None:
        ax.get_legend().remove()
    ax.set_title("")
    ax.tick_params(axis="x", labelsize=0.75 * fsize_x)
    ax.tick_params(axis="y", labelsize=0.8 * fsize_y)
    return discrete


def ale_stage(est, requested_feats, data_train, filename):
    from PyALE import ale

    X_train = _missing_notes(est, pd.DataFrame(data_train.iloc[:, :-1].to_numpy(), columns=list(est.colnamesX)))
    nfeats = len(requested_feats)
    num_cols, num_rows = grid_shape(nfeats)
    fsize_x, fsize_y = font_sizes(num_cols, num_rows)
    padding = fsize_x / 12
    logger = logging.getLogger(_LOGGER)
    level = logger.level
    fig, axes = plt.subplots(num_rows, num_cols, figsize=(5 * num_cols, 5 * num_rows), sharey=True, squeeze=False)
    try:
        axes_flat = list(axes.flat)
        for i, feature_ix in enumerate(requested_feats):
            if _panel(est, ale, fig, axes_flat[i], X_train, feature_ix, fsize_x, fsize_y):
                padding = fsize_x / 8
        for j in range(nfeats):
            label = "Effect on Prediction" if j % num_cols == 0 else ""
            if label:
                format_axis_with_sci(axes_flat[j], "y", label, fsize_y)
            else:
                axes_flat[j].set_ylabel("")
        for j in range(nfeats, num_rows * num_cols):
            fig.delaxes(axes_flat[j])
        fig.tight_layout(pad=1.08 * max(padding, 1))
        save_and_show(fig, "ALE_plot_", filename, 250)
    finally:
        plt.close(fig)
        # PyALE's progress messages stay quiet during the grid only.
        logger.setLevel(level)
