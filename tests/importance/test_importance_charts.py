"""ALE grid, bar charts and the marginal chart: files, dpi, layout, titles and colours."""
import logging

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba
from PIL import Image

from qelta_free.importance import ale_grid, bar_chart

from importance_helpers import quiet


def dpi(path):
    return round(Image.open(path).info["dpi"][0])


@pytest.mark.parametrize("value, p, expected, noted", [
    ("auto", 5, "auto", False), ("Auto", 5, [], False), (None, 5, [], False), (False, 5, [], False),
    (True, 5, [], False), ([], 5, [], False), ([3, 3, 0], 5, [3, 3, 0], False), ((1, 2), 5, [1, 2], False),
    (np.array([4, 0]), 5, [4, 0], False), (range(2), 5, [0, 1], False),
    (list(range(30)), 40, list(range(24)), True),
])
def test_requested_features(value, p, expected, noted, capsys):
    assert ale_grid.requested_features(value, p) == expected
    assert ("Only the first 24" in capsys.readouterr().out) == noted


@pytest.mark.parametrize("nfeats, shape", [(1, (1, 1)), (4, (4, 1)), (5, (3, 2)), (6, (3, 2)), (7, (4, 2)),
                                           (9, (3, 3)), (10, (4, 3)), (16, (4, 4)), (20, (4, 5)), (24, (4, 6))])
def test_grid_shape(nfeats, shape):
    assert ale_grid.grid_shape(nfeats) == shape


def test_font_sizes():
    assert ale_grid.font_sizes(1, 1) == (12, 12)
    fx, fy = ale_grid.font_sizes(4, 3)
    assert (round(fx, 3), round(fy, 3)) == (21.141, 20.839)
    assert ale_grid.font_sizes(4, 6) == (24, 22)


def test_auto_choice_of_24(capsys):
    scores = np.arange(30.0)
    assert ale_grid.auto_features("direct", 30, scores) == list(range(29, 5, -1))
    assert capsys.readouterr().out == ""
    ale_grid.auto_features("model_class", 30, scores)
    assert "selecting the 24 with highest Ghost importance" in capsys.readouterr().out
    assert ale_grid.auto_features("direct", 24, scores[:24]) == list(range(24))


def test_format_axis_rejects_other_axes():
    fig, ax = plt.subplots()
    try:
        with pytest.raises(ValueError, match="Axis must be 'x' or 'y'"):
            ale_grid.format_axis_with_sci(ax, "z", "lbl")
    finally:
        plt.close(fig)


class RecordingAle:
    """Stands in for PyALE: draws a line, adds a twin axis for discrete features."""

    def __init__(self):
        self.calls = []

    def __call__(self, X, model, feature, feature_type, grid_size, fig, ax):
        self.calls.append((feature[0], feature_type, grid_size))
        values = np.unique(X[feature[0]])[: grid_size + 1]
        ax.plot(values, np.zeros(len(values)), label="eff")
        ax.legend()
        ax.set_title("t")
        if feature_type == "discrete":
            ax.twinx().bar(range(len(values)), np.ones(len(values)))
        return pd.DataFrame({"eff": np.zeros(len(values))}, index=values)


def test_layout_with_a_stand_in(fitted_na_cat, in_tmp, monkeypatch, capsys):
    est = fitted_na_cat[0]
    rec = RecordingAle()
    monkeypatch.setattr("PyALE.ale", rec)
    figs = []
    monkeypatch.setattr("qelta_free.importance.ale_grid.save_and_show",
                        lambda fig, prefix, fn, d: figs.append(fig) or fig.savefig(prefix + fn + ".png", dpi=d))
    logger = logging.getLogger("PyALE._ALE_generic")
    logger.setLevel(logging.DEBUG)
    est.importance(plot=False, ALE_plot=[5, 0, 1, 2, 3], filename="grid")
    out = capsys.readouterr().out
    assert "- Categorical variables are assigned a 'nan' category" not in out
    assert "- Numeric variables are median-imputed" in out and "this step may introduce distortions" in out
    assert [c[0] for c in rec.calls] == ["c", "f0", "f1", "f2", "f3"]
    assert rec.calls[0][1] == "discrete" and rec.calls[1] == ("f0", "continuous", 20)
    fig = figs[0]
    assert tuple(fig.get_size_inches()) == (15, 10)
    panels = [a for a in fig.axes if a.get_xlabel()]
    assert [a.get_xlabel() for a in panels] == ["c", "f0", "f1", "f2", "f3"]
    assert panels[0].get_ylabel() == "Effect on Prediction" and panels[1].get_ylabel() == ""
    assert panels[3].get_ylabel() == "Effect on Prediction"
    assert all(a.get_legend() is None and a.get_title() == "" for a in panels)
    assert [t.get_text() for t in panels[0].get_xticklabels()] == ["a", "b", "c"]
    assert any(a.get_ylabel() == "Category Size" for a in fig.axes)
    assert dpi(in_tmp / "ALE_plot_grid.png") == 250
    assert logger.level == logging.DEBUG


def test_real_pyale_grid(fitted, in_tmp):
    est = fitted[0]
    quiet(est.importance, plot=False, ALE_plot=[0, 2], filename="real")
    assert dpi(in_tmp / "ALE_plot_real.png") == 250
    assert not plt.get_fignums()


def test_a_missing_category_reads_missing_on_its_panel(in_tmp, monkeypatch):
    from tables import msleep_like
    from qelta_free import QELTARegressor

    X, y = msleep_like()
    est = quiet(QELTARegressor(max_depth=2, CV="none").fit, X, y, catvar=[0, 1])
    figs = []
    monkeypatch.setattr("qelta_free.importance.ale_grid.save_and_show",
                        lambda fig, prefix, fn, d: figs.append(fig) or fig.savefig(prefix + fn + ".png", dpi=d))
    quiet(est.importance, plot=False, ALE_plot=[0, 1], filename="gaps")
    panels = [a for a in figs[0].axes if a.get_xlabel() in ("vore", "conservation")]
    for panel in panels:
        ticks = [t.get_text() for t in panel.get_xticklabels()]
        assert "missing" in ticks and not {"NaN", "nan", "NA"} & set(ticks)
    plt.close("all")


def test_discrete_numeric_feature_and_default_file_name(in_tmp, monkeypatch):
    rec = RecordingAle()
    monkeypatch.setattr("PyALE.ale", rec)
    from importance_helpers import make_data
    from qelta_free import QELTARegressor

    X, y = make_data(n=100, p=3)
    X["f2"] = np.round(np.abs(X["f2"])).clip(0, 2)
    est = quiet(QELTARegressor(max_depth=1, CV="none").fit, X, y)
    quiet(est.importance, plot=False, ALE_plot=[2])
    assert rec.calls == [("f2", "discrete", 2)]
    import datetime
    assert (in_tmp / f"ALE_plot_{datetime.date.today():%Y-%m-%d}.png").exists()


def _table(colors, signed=True):
    names = [f"f{k}" for k in range(len(colors))]
    shares = np.linspace(0.3, 0.1, len(colors))
    if signed:
        return pd.DataFrame({"Signed Importance": shares * np.sign(colors), "colors": colors}, index=names)
    return pd.DataFrame({"Importance": shares}, index=names)


def _draw(monkeypatch, table, **kw):
    figs = []
    monkeypatch.setattr(bar_chart, "save_and_show",
                        lambda fig, prefix, fn, d: figs.append((fig, prefix)) or fig.savefig(prefix + fn + ".png", dpi=d))
    out = bar_chart.importance_bar_chart(table, kw.get("kind", "Direct"), kw.get("p", len(table)),
                                         kw.get("show_direction", True), "run1")
    return out, figs


def test_signed_mixed_colours_are_symmetric(in_tmp, monkeypatch):
    out, figs = _draw(monkeypatch, _table(np.array([-1.0, 3.0])))
    fig, prefix = figs[0]
    ax = fig.axes[0]
    cmap, norm = bar_chart.signed_colour_scale(-1.0, 3.0)
    assert (norm.vmin, norm.vmax) == (-3.0, 3.0)
    assert ax.patches[1].get_facecolor() == pytest.approx(to_rgba("#FF0051"))
    assert ax.patches[0].get_facecolor() == pytest.approx(cmap(norm(-1.0)))
    assert ax.get_title() == "QELTA\u2122 Direct Variable Importance Scores (Signed)"
    assert list(out.columns) == ["Signed Importance"]
    assert dpi(in_tmp / "Direct_Importance_plot_run1.png") == 500
    assert fig.axes[1].get_ylabel() == "Direction (negative \u2192 positive)"


def test_one_signed_colour_maps():
    cmap, norm = bar_chart.signed_colour_scale(0.0, 2.0)
    assert cmap.name == "gray_to_red" and cmap(norm(0.0)) == pytest.approx(to_rgba("lightgray"))
    cmap, norm = bar_chart.signed_colour_scale(-2.0, 0.0)
    assert cmap.name == "blue_to_gray" and cmap(norm(-2.0)) == pytest.approx(to_rgba("#008BFB"))


def test_unsigned_teal_and_top10_title(in_tmp, monkeypatch):
    table = _table(np.ones(11), signed=False)
    out, figs = _draw(monkeypatch, table, show_direction=False, kind="Model-Class", p=11)
    ax = figs[0][0].axes[0]
    assert len(ax.patches) == 10 and len(figs[0][0].axes) == 1
    assert ax.patches[0].get_facecolor() == pytest.approx(to_rgba("#0ABAB5"))
    assert ax.get_title() == "QELTA\u2122 Top 10 Model-Class Variable Importance Scores"
    assert ax.get_xlabel() == "Relative Importance"
    assert (in_tmp / "Model-Class_Importance_plot_run1.png").exists()


@pytest.mark.parametrize("colors, message", [
    (np.zeros(3), "All importance scores are zero, skipping plot."),
    (np.array([np.nan, 1.0, 0.5]), "Some importance scores are undefined (not a number), skipping plot."),
])
def test_guards_keep_the_table(colors, message, capsys, in_tmp):
    table = _table(colors)
    out = bar_chart.importance_bar_chart(table, "Direct", 3, True, "x")
    assert capsys.readouterr().out.strip() == message
    assert list(out.columns) == ["Signed Importance", "colors"] and not list(in_tmp.iterdir())


def test_end_to_end_chart_files(fitted, in_tmp):
    quiet(fitted[0].importance, kind="systemic", show_direction=True, ALE_plot=None, filename="e2e")
    names = sorted(p.name for p in in_tmp.iterdir())
    assert "Systemic_Importance_plot_e2e.png" in names
    assert not plt.get_fignums()
