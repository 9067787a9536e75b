"""The importance bar chart and the marginal chart of a model fitted on a
bare array (numeric column names): bars in table order, labelled by name."""
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from importance_helpers import quiet
from qelta_free import QELTARegressor
from qelta_free.importance import bar_chart

NAMINGS = {
    "range": lambda p: list(range(p)),
    "tens": lambda p: [10 * (j + 1) for j in range(p)],
    "text": lambda p: [f"s{j}" for j in range(p)],
}


@pytest.fixture(scope="module", params=list(NAMINGS))
def tree_of_20(request):
    """A depth-4 tree on 20 features of which 7 matter, the columns named by ``request.param``."""
    rng = np.random.default_rng(5)
    n, p = 400, 20
    X = rng.normal(size=(n, p))
    y = (np.where(X[:, 0] > 0, np.where(X[:, 4] > 0, 3 * X[:, 1], -X[:, 1]),
                  np.where(X[:, 5] > 0, -2 * X[:, 2], 2 * X[:, 6]))
         + np.where(X[:, 3] > 0.5, 2.0, 0.0) + 0.05 * rng.normal(size=n))
    df = pd.DataFrame(X)
    df.columns = NAMINGS[request.param](p)
    est = quiet(QELTARegressor(max_depth=4, CV="none").fit, df, y)
    assert est.tree_depth >= 3
    return est


@pytest.fixture
def captured(monkeypatch, in_tmp):
    """The figures the charts draw, as they are when saved or shown."""
    figs = []
    real_save = bar_chart.save_and_show

    def save_and_show(fig, *args):
        figs.append(fig)
        real_save(fig, *args)

    monkeypatch.setattr(bar_chart, "save_and_show", save_and_show)
    monkeypatch.setattr(bar_chart, "show", lambda: figs.append(plt.gcf()))
    return figs


def _bars(fig):
    ax = fig.axes[0]
    centres = [b.get_y() + b.get_height() / 2 for b in ax.patches]
    labels = [t.get_text() for t in ax.get_yticklabels()]
    ticks = list(ax.get_yticks())
    return ax, centres, [b.get_width() for b in ax.patches], dict(zip(ticks, labels))


def _assert_bars_follow(fig, top):
    """The bars of `fig` are the scores of `top` in its order: the most important
    feature first, at the top (position 0 on an inverted axis), labelled by name."""
    ax, centres, widths, label_at = _bars(fig)
    k = len(top)
    np.testing.assert_allclose(centres, np.arange(k))
    assert ax.yaxis_inverted()
    assert [label_at[i] for i in range(k)] == [str(nm) for nm in top.index]
    np.testing.assert_allclose(widths, top.to_numpy(), atol=1e-9)


@pytest.mark.parametrize("show_direction", [False, True])
def test_importance_bars_follow_the_table(tree_of_20, captured, in_tmp, show_direction):
    table = quiet(tree_of_20.importance, ALE_plot=None, show_direction=show_direction, filename="t", rnd=12)
    (fig,) = captured
    _assert_bars_follow(fig, table.iloc[:10, 0])
    assert (in_tmp / "Direct_Importance_plot_t.png").exists()


def test_marginal_bars_follow_the_table(tree_of_20, captured):
    table = tree_of_20.varImpMarg(rnd=12)
    (fig,) = captured
    _assert_bars_follow(fig, table["Importance"].iloc[:10])
