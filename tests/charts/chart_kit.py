"""Stand-in estimator and figure readers shared by the chart tests."""
from PIL import Image

from qelta_free.explain.charts.mixin import ChartsMixin


class Fitted(ChartsMixin):
    """The charts read nothing of the estimator but its feature count."""

    def __init__(self, p_root=14):
        self.p_root = p_root


class Unfitted(ChartsMixin):
    pass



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
