import matplotlib.pyplot as plt
import numpy as np
import pytest
import shap

from qelta_free.explain.charts.waterfall import keep_labels_inside
from qelta_free.explain.compare.extras import waterfall


def _explanation(values, base):
    values = np.asarray(values, dtype=float)
    return shap.Explanation(values=values.reshape(1, -1), base_values=np.array([base]),
                            data=np.zeros((1, len(values))), feature_names=[f"f{i}" for i in range(len(values))])


def _overflow(fig):
    renderer = fig.canvas.get_renderer()
    main = next(ax for ax in fig.axes if ax.texts)
    box = main.get_window_extent(renderer)
    spans = [t.get_window_extent(renderer) for t in main.texts]
    return max(max(box.x0 - b.x0, b.x1 - box.x1) for b in spans)


@pytest.mark.parametrize("values, base", [
    ([29253.87, 4108.96, 1100.14, 1050.46, 291.4, -166.15], 133929.563),   # a target in the thousands
    ([-1.53, -0.81, 0.49, -0.32, 0.24, 0.03], 1.8),
])
def test_waterfall_labels_stay_inside_the_value_axis(values, base):
    ax = shap.plots.waterfall(_explanation(values, base)[0], show=False)
    fig = ax.figure
    try:
        keep_labels_inside(fig)
        assert _overflow(fig) <= 0
        # The E[f(X)] and f(x) marks keep the scale of the bars.
        limits = {tuple(np.round(a.get_xlim(), 6)) for a in fig.axes}
        assert len(limits) == 1
        main = next(a for a in fig.axes if a.texts)
        renderer = fig.canvas.get_renderer()
        ticks = sorted((t.get_window_extent(renderer) for t in main.get_xticklabels() if t.get_text()),
                       key=lambda b: b.x0)
        assert all(b.x0 - a.x1 > 0 for a, b in zip(ticks, ticks[1:]))
    finally:
        plt.close(fig)


def test_waterfall_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    waterfall(_explanation([29253.87, -166.15, 291.4], 133929.563), np.array(["Austin", 4.9, 658], dtype=object),
              "Waterfall_plot_x1_w.png")
    assert (tmp_path / "Waterfall_plot_x1_w.png").exists()
    assert plt.get_fignums() == []
