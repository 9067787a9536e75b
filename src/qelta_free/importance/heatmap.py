"""The impact propagation heatmap of systemic importance."""
import numpy as np

from qelta_free.importance.chart_files import save_and_show
from qelta_free.model import lazy

plt = lazy.module("matplotlib.pyplot")


def heatmap_title(fi):
    tau = fi.corr_tol_
    if fi._tau_user_defined:
        return f"Impact Propagation Heatmap (User-defined \u03c4 = {tau:.2f})"
    return f"Impact Propagation Heatmap (\u03c4 = {tau:.2f}, \u03b1 = {1 - fi.corr_quantile:.2f})"


def propagation_heatmap(fi, filename):
    """Correlations at or above the threshold among the features that have one."""
    keep = np.flatnonzero(fi.corr_masked_.sum(axis=0) > 0)
    if keep.size == 0:
        print("\u2139\ufe0f No correlations exceeded the threshold; skipping heatmap.")
        return
    C_reduced = fi.corr_masked_[np.ix_(keep, keep)]
    names_reduced = [fi.feature_names_used_[k] for k in keep]
    fig, ax = plt.subplots(figsize=(6, 5))
    try:
        im = ax.imshow(C_reduced, cmap="viridis", vmin=0, vmax=1)
        m = len(keep)
        ax.set_xticks(range(m))
        ax.set_yticks(range(m))
        ax.set_xticklabels(names_reduced, rotation=90)
        ax.set_yticklabels(names_reduced)
        ax.set_title(heatmap_title(fi))
        fig.colorbar(im, ax=ax, fraction=0.046, pad=0.04)
        fig.tight_layout()
        save_and_show(fig, "Impact_Propagation_Heatmap_", filename, 500)
    finally:
        plt.close(fig)
