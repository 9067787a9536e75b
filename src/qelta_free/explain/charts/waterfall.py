"""Readable shap waterfalls on targets of any size."""
import numpy as np

from qelta_free.model import lazy
from qelta_free.model.formatting import MISSING_TEXT, is_missing

plt = lazy.module("matplotlib.pyplot")
ticker = lazy.module("matplotlib.ticker")


def keep_labels_inside(fig, rounds=4, pad_px=6.0):
    """Widen the value axis until every bar label lies inside it.

    The waterfall writes the label of a short bar beside it and leaves room for
    it only when the bar is shorter than one unit of the target, so on a target
    in the thousands a label at the edge runs into the feature names."""
    axes = fig.axes
    texts = [t for ax in axes for t in ax.texts if t.get_visible()]
    if not axes or not texts:
        return
    main = next(ax for ax in axes if ax.texts)
    for _ in range(rounds):
        renderer = fig.canvas.get_renderer()
        box = main.get_window_extent(renderer)
        spans = [t.get_window_extent(renderer) for t in texts]
        over_left = max(box.x0 - b.x0 for b in spans)
        over_right = max(b.x1 - box.x1 for b in spans)
        if over_left <= 0 and over_right <= 0:
            break
        lo, hi = main.get_xlim()
        per_px = (hi - lo) / box.width
        lo -= (over_left + pad_px) * per_px if over_left > 0 else 0.0
        hi += (over_right + pad_px) * per_px if over_right > 0 else 0.0
        # The twin axes carry the E[f(X)] and f(x) marks: they keep the main axis' scale.
        for ax in axes:
            ax.set_xlim(lo, hi)
    _thin_ticks(fig, main)


def _thin_ticks(fig, ax):
    """Fewer value ticks while their numbers (long on a target in the thousands) touch."""
    for nbins in (7, 5, 4, 3):
        renderer = fig.canvas.get_renderer()
        boxes = [t.get_window_extent(renderer) for t in ax.get_xticklabels() if t.get_visible() and t.get_text()]
        boxes.sort(key=lambda b: b.x0)
        # A gap of half a line height reads as a space between two numbers.
        if all(b.x0 - a.x1 >= 0.5 * a.height for a, b in zip(boxes, boxes[1:])):
            return
        ax.xaxis.set_major_locator(ticker.MaxNLocator(nbins=nbins, steps=[1, 2, 2.5, 5, 10]))


def shown_values(values):
    """The feature values a waterfall labels its bars with: a gap reads "missing", not "nan".
    Values without a gap are handed back as they are."""
    flat = np.asarray(values, dtype=object).reshape(-1)
    gaps = [i for i, v in enumerate(flat) if is_missing(v)]
    if not gaps:
        return values
    shown = flat.copy()
    shown[gaps] = MISSING_TEXT
    return shown.reshape(np.shape(values))


def save_waterfall(explanation_row, path):
    """shap's waterfall of one explained row, written at 500 dpi, shown, and closed whatever happens."""
    import shap

    if explanation_row.data is not None:
        explanation_row.data = shown_values(explanation_row.data)
    plt.clf()
    fig = None
    try:
        ax = shap.plots.waterfall(explanation_row, show=False)
        fig = ax.figure
        keep_labels_inside(fig)
        fig.savefig(path, bbox_inches="tight", dpi=500)
        plt.show()
    finally:
        plt.close(fig if fig is not None else "all")
