import matplotlib.pyplot as plt
import pytest

from chart_kit import Fitted
from qelta_free.explain.charts import common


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
