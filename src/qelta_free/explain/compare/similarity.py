"""Angular similarity of two profiles and its banded display text."""
import numpy as np

_BANDS = ((95, "Very high", "\u25b0\u25b0\u25b0\u25b0"),
          (80, "High", "\u25b0\u25b0\u25b0\u25b1"),
          (60, "Moderate", "\u25b0\u25b0\u25b1\u25b1"),
          (20, "Low", "\u25b0\u25b1\u25b1\u25b1"))
_LOWEST = ("Very low", "\u25b1\u25b1\u25b1\u25b1")
NOT_AVAILABLE = "n/a"


def angular_similarity(a, b, default0=False):
    """1 - angle/pi between the two vectors centred on the middle of [0, 1]."""
    a_c = (np.asarray(a, dtype=np.float64) - 0.5) * 2
    b_c = (np.asarray(b, dtype=np.float64) - 0.5) * 2
    norm_a = np.linalg.norm(a_c)
    norm_b = np.linalg.norm(b_c)
    if norm_a < 1e-16 or norm_b < 1e-16:
        return 0.0 if default0 else 0.5
    cosine = np.clip(np.dot(a_c, b_c) / (norm_a * norm_b), -1, 1)
    return float(1 - np.arccos(cosine) / np.pi)


def sim_final(sim_perc):
    """(display text, label) of a similarity percentage.

    The band follows the unrounded value; the shown number is rounded half to
    even. An undefined percentage gets the label "n/a" instead of failing.
    """
    sim_perc = float(np.clip(sim_perc, 0, 100))
    if np.isnan(sim_perc):
        return NOT_AVAILABLE, NOT_AVAILABLE
    label, bar = _LOWEST
    for bound, band_label, band_bar in _BANDS:
        if sim_perc >= bound:
            label, bar = band_label, band_bar
            break
    return bar + " (" + label + ", " + str(round(sim_perc)) + "%)", label
