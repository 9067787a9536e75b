import matplotlib.pyplot as plt
import pytest
from PIL import Image

from qelta_free.explain.charts import common
from qelta_free.explain.charts.mixin import ChartsMixin


class Fitted(ChartsMixin):
    """The charts read nothing of the estimator but its feature count."""

    def __init__(self, p_root=14):
        self.p_root = p_root


class Unfitted(ChartsMixin):
    pass


@pytest.fixture
def est():
    return Fitted()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(common, "today", lambda: "2026-03-01")
    return tmp_path


@pytest.fixture
def drawn(monkeypatch):
    """Figures as they were when closed, and how often pyplot showed."""
    record = {"closed": [], "shown": 0}
    real_close = plt.close

    def close(fig=None):
        record["closed"].append(fig)
        real_close(fig)

    def show(*args, **kwargs):
        record["shown"] += 1

    monkeypatch.setattr(plt, "close", close)
    monkeypatch.setattr(plt, "show", show)
    yield record
    assert plt.get_fignums() == []


@pytest.fixture
def plotly_shown(monkeypatch):
    """Shown plotly figures; no browser is opened."""
    import plotly.graph_objects as go

    shown = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: shown.append(self))
    monkeypatch.delitem(__import__("sys").modules, "streamlit", raising=False)
    return shown


def png_dpi(path):
    with Image.open(path) as im:
        return tuple(round(d) for d in im.info["dpi"])


def footnotes(fig):
    """Figure-level texts other than the title."""
    return [t for t in fig.texts if t is not fig._suptitle]


def figure_texts(fig):
    return [t.get_text() for t in footnotes(fig)]


def sizes(texts):
    return [round(t.get_fontsize(), 2) for t in texts]


def last_figure(record):
    figs = [f for f in record["closed"] if f is not None]
    assert len(figs) == 1
    return figs[0]

