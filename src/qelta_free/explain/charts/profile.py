"""Profile comparison: both profiles on one 0-to-1 scale per feature, then a
dumbbell chart (fewer than three features) or a radar in a low-jump axis order."""
import numpy as np

from qelta_free import _core
from qelta_free.explain.charts import common

EPS = 0.02


def scale_profiles(values1, values2, train_mins=None, train_maxs=None):
    """Each feature scaled by the training range when both ends are given,
    else by the two profiles' own range; a range of width 0 divides by 1."""
    v1, v2 = common.float_vector("values1", values1), common.float_vector("values2", values2)
    common.check_same_length(len(v1), values2=v2)
    if train_mins is not None and train_maxs is not None:
        vmin, vmax = common.float_vector("train_mins", train_mins), common.float_vector("train_maxs", train_maxs)
        common.check_same_length(len(v1), train_mins=vmin, train_maxs=vmax)
    else:
        vmin, vmax = np.minimum(v1, v2), np.maximum(v1, v2)
    denom = vmax - vmin
    denom[denom == 0] = 1
    return (v1 - vmin) / denom, (v2 - vmin) / denom


def radar_order(features, values1_scaled, values2_scaled):
    """Clip into [EPS, 1 - EPS] and put the axes in the core's order."""
    v1, v2 = np.clip(values1_scaled, EPS, 1 - EPS), np.clip(values2_scaled, EPS, 1 - EPS)
    order = _core.radar_axis_order(v1, v2)
    return np.asarray(features, dtype=object)[order], v1[order], v2[order]


def plot_profile_comparison(est, features, values1, values2, similarity, explained_diff, train_mins=None,
                            train_maxs=None, filename=None):
    features = list(features)
    values1_scaled, values2_scaled = scale_profiles(values1, values2, train_mins, train_maxs)
    common.check_same_length(len(features), values1=values1_scaled)
    common.check_number("explained_diff", explained_diff)
    common.check_filename(filename)
    title = f"QELTA™ Profile Comparison ({similarity} Similarity)"
    notebook = common.in_notebook()
    if len(features) < 3:
        est._plot_dumbbell(features, values1_scaled, values2_scaled, explained_diff, title, filename)
        return
    features, values1_scaled, values2_scaled = radar_order(features, values1_scaled, values2_scaled)
    if notebook:
        est._plot_radar(features, values1_scaled, values2_scaled, explained_diff, title, filename, plot=False)
        est._plot_radar_plotly(features, values1_scaled, values2_scaled, explained_diff, title, filename)
    else:
        est._plot_radar(features, values1_scaled, values2_scaled, explained_diff, title, filename)
