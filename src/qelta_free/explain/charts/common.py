"""What every explanation chart shares: palette, text sizes, the shown-feature
count and footnote, the file stem, the notebook test and the show rules."""
import contextlib
import math
import numbers
import re
import sys

import numpy as np

from qelta_free.model import lazy
from qelta_free.model.display import in_notebook, today  # noqa: F401 - the charts' shared view

plt = lazy.module("matplotlib.pyplot")

premium_light_colors = (
    "#a6cef3", "#b2df8a", "#8dd3c7", "#fb9a99", "#ffff99",
    "#fdbf6f", "#cab2d6", "#d9d9d9", "#ffcccb", "#b5ead7",
    "#FFE066", "#B1C0F8", "#e0f060", "#fed9a6", "#b3cde3",
)
PROFILE1_COLOR = "#004494"
PROFILE2_COLOR = "#FC0"
PIE_TITLE = "QELTA™ Feature Contribution to Prediction"
HOVER_TEMPLATE = "<b>%{label}</b><br>Contribution: %{customdata:.2f}<extra></extra>"

# Callers build the Other slice as "Other (<count>)"; a feature that merely
# has the word in its name (OtherIncome) is a real feature and is counted.
_OTHER_SLICE = re.compile(r"Other \(\d+\)")


def is_other_slice(label):
    return _OTHER_SLICE.fullmatch(str(label)) is not None


def shown_count(features):
    """Labels drawn as features: all of them but a trailing Other slice."""
    n = len(features)
    return n - 1 if n and is_other_slice(features[-1]) else n


def text_size(m):
    """Label size for m shown features (percentages take 0.9 of it); no
    shown feature at all reads like one."""
    if m <= 0:
        return 14.0
    return min(max(24 / math.sqrt(m), 7.0), 14.0)


def color_map(entries):
    """Label -> palette colour by position; a repeated label keeps the colour
    of its last position (deduplicate first where the first should decide)."""
    return {label: premium_light_colors[i % len(premium_light_colors)] for i, label in enumerate(entries)}


def distinct(*lists):
    """Entries of the lists in order, each at its first appearance."""
    return list(dict.fromkeys(label for labels in lists for label in labels))


def shares(values):
    """|v| / sum |v|; all zeros when there is nothing to share out, so a
    prediction without contributions draws an empty chart instead of NaN."""
    a = np.abs(np.asarray(values, dtype=float))
    total = a.sum()
    return a / total if total > 0 else np.zeros_like(a)


def footnote(n, p_root, perc, ending, qualifier="over ", prefix=""):
    """How many of the model's features a chart shows and what share they
    carry; the qualifier is decided on the unrounded percentage."""
    if n == 1:
        head = f"Only the top feature (out of {p_root}) is shown (accounting for "
    else:
        head = f"Only top {n} features (out of {p_root}) shown (accounting for "
    return prefix + head + (qualifier if perc < 100 else "") + format(perc, ".0f") + ending


def fitted_p_root(est):
    """The model's feature count, which every footnote compares with."""
    p_root = getattr(est, "p_root", None)
    if p_root is None:
        raise AttributeError(f"This {type(est).__name__} instance is not fitted yet: call fit before drawing its charts.")
    return p_root



def check_filename(filename):
    if filename is not None and not isinstance(filename, str):
        raise TypeError(f"filename must be a text or None, got {type(filename).__name__}")


def chart_file(prefix, filename):
    """prefix + stem + ".png"; the stem is the caller's text as given, or today's date."""
    check_filename(filename)
    return prefix + (today() if filename is None else filename) + ".png"


def labels_with_values(features, values):
    """"name (value)" per slice; without values the names themselves."""
    if values is None:
        return features
    return [f"{f} ({v})" for f, v in zip(features, values)]


def check_same_length(n, **named):
    for name, seq in named.items():
        if seq is not None and len(seq) != n:
            raise ValueError(f"{name} must have one entry per feature ({n}), got {len(seq)}")


def check_number(name, x):
    if isinstance(x, bool) or not isinstance(x, numbers.Real):
        raise TypeError(f"{name} must be a number (a percentage), got {type(x).__name__}")


def float_vector(name, x):
    try:
        return np.asarray(x, dtype=float).reshape(-1)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be numbers, one per feature") from None


def profile_values(features, values1, values2):
    """Feature names as a list and the two profiles' values as float arrays of
    the same length; an empty chart has no axis to close on."""
    features = list(features)
    if not features:
        raise ValueError("features must name at least one feature")
    v1, v2 = float_vector("values1", values1), float_vector("values2", values2)
    check_same_length(len(features), values1=v1, values2=v2)
    return features, v1, v2


DIFFERENCE_ENDING = "% of total scaled feature difference)"




@contextlib.contextmanager
def static_chart(path, dpi, show, **subplots_kw):
    """Figure for one chart: saved as a tight PNG at the chart's dpi when the
    drawing succeeds, shown on request, and closed in every case."""
    fig, ax = plt.subplots(**subplots_kw)
    try:
        yield fig, ax
        fig.savefig(path, bbox_inches="tight", dpi=dpi)
        if show:
            plt.show()
    finally:
        plt.close(fig)


def show_or_return(fig):
    """Under Streamlit the host draws the figure itself."""
    if "streamlit" in sys.modules:
        return fig
    fig.show()
    return None
