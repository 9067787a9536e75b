import numpy as np
import pytest

from qelta_free.explain.compare.similarity import angular_similarity, sim_final


@pytest.mark.parametrize("a, b, default0, expected", [
    ((1, 1), (0.75, 1), False, 1 - np.arccos(3 / np.sqrt(10)) / np.pi),   # the worked example, ~0.89758
    ((1, 0), (1, 1), False, 0.5),            # centred dot product exactly 0
    ((0.5, 0.5), (1, 0), False, 0.5),        # degenerate: every value mid-range
    ((0.5, 0.5), (1, 0), True, 0.0),
    ((), (), False, 0.5),                    # empty vectors have norm 0
    ((0.9,), (0.6,), False, 1.0),            # one feature: same side
    ((0.9,), (0.1,), False, 0.0),            # one feature: opposite sides
    ((1.5, 1.5), (1, 1), False, 1.0),        # unclipped: 1.5 centres to 2, same direction
    ((1, 1), (0, 0), False, 0.0),            # opposite directions
])
def test_angular_similarity(a, b, default0, expected):
    assert angular_similarity(a, b, default0) == pytest.approx(expected, abs=1e-7)


def test_angular_similarity_symmetric_and_bounded():
    rng = np.random.default_rng(1)
    for _ in range(50):
        a, b = rng.uniform(-1, 2, 6), rng.uniform(-1, 2, 6)
        s = angular_similarity(a, b)
        assert 0 <= s <= 1
        assert s == pytest.approx(angular_similarity(b, a))


def test_worked_example_text():
    perc = min(angular_similarity((1, 1), (0.75, 1)) * 100, 99)
    assert sim_final(perc) == ("\u25b0\u25b0\u25b0\u25b1 (High, 90%)", "High")


@pytest.mark.parametrize("perc, text, label", [
    (95, "\u25b0\u25b0\u25b0\u25b0 (Very high, 95%)", "Very high"),
    (94.6, "\u25b0\u25b0\u25b0\u25b1 (High, 95%)", "High"),      # band on the unrounded value
    (80, "\u25b0\u25b0\u25b0\u25b1 (High, 80%)", "High"),
    (79.5, "\u25b0\u25b0\u25b1\u25b1 (Moderate, 80%)", "Moderate"),
    (60, "\u25b0\u25b0\u25b1\u25b1 (Moderate, 60%)", "Moderate"),
    (59.5, "\u25b0\u25b1\u25b1\u25b1 (Low, 60%)", "Low"),
    (50, "\u25b0\u25b1\u25b1\u25b1 (Low, 50%)", "Low"),
    (20, "\u25b0\u25b1\u25b1\u25b1 (Low, 20%)", "Low"),
    (19.6, "\u25b1\u25b1\u25b1\u25b1 (Very low, 20%)", "Very low"),
    (12.5, "\u25b1\u25b1\u25b1\u25b1 (Very low, 12%)", "Very low"),   # halves to even
    (13.5, "\u25b1\u25b1\u25b1\u25b1 (Very low, 14%)", "Very low"),
    (84.5, "\u25b0\u25b0\u25b0\u25b1 (High, 84%)", "High"),
    (-3, "\u25b1\u25b1\u25b1\u25b1 (Very low, 0%)", "Very low"),       # clipped
    (130, "\u25b0\u25b0\u25b0\u25b0 (Very high, 100%)", "Very high"),
    (99, "\u25b0\u25b0\u25b0\u25b0 (Very high, 99%)", "Very high"),
    (np.float64(12.5), "\u25b1\u25b1\u25b1\u25b1 (Very low, 12%)", "Very low"),
])
def test_sim_final(perc, text, label):
    assert sim_final(perc) == (text, label)


def test_sim_final_undefined_percentage():
    assert sim_final(float("nan")) == ("n/a", "n/a")
