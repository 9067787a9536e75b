import numpy as np
import pytest

from oracles.axis_order_ref import axis_order, calculate_score, exhaustive_order, greedy_order
from qelta_free import _core


def grid_profiles(rng, n, steps):
    """Scaled, clipped values on a coarse grid: many exact ties between orders."""
    grid = np.clip(np.linspace(0, 1, steps), 0.02, 0.98)
    return rng.choice(grid, n), rng.choice(grid, n)


# Nine features cost the numpy search seconds per case: a few cases there.
TIE_CASES = [(n, steps, 6) for n in range(3, 8) for steps in (2, 3, 5, 11)]
TIE_CASES += [(8, 2, 2), (8, 5, 2), (9, 3, 1)]


@pytest.mark.parametrize("n, steps, reps", TIE_CASES)
def test_exhaustive_search_matches_numpy_on_ties(n, steps, reps):
    rng = np.random.default_rng(100 * n + steps)
    for _ in range(reps):
        v1, v2 = grid_profiles(rng, n, steps)
        assert _core.radar_axis_order(v1, v2).tolist() == exhaustive_order(v1, v2)


@pytest.mark.parametrize("n", [3, 5, 7])
def test_exhaustive_search_matches_numpy_on_arbitrary_values(n):
    rng = np.random.default_rng(n)
    for _ in range(10):
        v1, v2 = np.clip(rng.random(n), 0.02, 0.98), np.clip(rng.random(n), 0.02, 0.98)
        assert _core.radar_axis_order(v1, v2).tolist() == exhaustive_order(v1, v2)


def test_equal_scores_keep_the_lexicographically_first_order():
    v = np.full(5, 0.5)
    assert _core.radar_axis_order(v, v).tolist() == [0, 1, 2, 3, 4]
    # the two profiles swapped score alike: the first of the mirror images wins
    v1, v2 = np.array([0.02, 0.98, 0.5]), np.array([0.98, 0.02, 0.5])
    assert _core.radar_axis_order(v1, v2).tolist() == exhaustive_order(v1, v2) == [0, 1, 2]


def test_score_is_the_larger_mean_then_the_larger_jump():
    s1, s2 = calculate_score(np.array([0.0, 1.0, 0.5]), np.array([0.2, 0.2, 0.2]))
    assert (s1, s2) == (pytest.approx(2 / 3), 1.0)


@pytest.mark.parametrize("n", [10, 12, 20, 40])
@pytest.mark.parametrize("steps", [3, 11, 0])
def test_greedy_walk_matches_numpy(n, steps):
    rng = np.random.default_rng(n + steps)
    v1, v2 = grid_profiles(rng, n, steps) if steps else (rng.random(n), rng.random(n))
    assert _core.radar_axis_order(v1, v2).tolist() == greedy_order(v1, v2)


def test_greedy_walk_starts_at_the_largest_mean_and_prefers_the_smaller_position():
    v1 = np.array([0.1, 0.5, 0.9, 0.5, 0.9, 0.3, 0.3, 0.1, 0.7, 0.7])
    order = _core.radar_axis_order(v1, v1).tolist()
    assert order[:2] == [2, 4]
    assert order == greedy_order(v1, v1)


@pytest.mark.parametrize("n, where", [(4, "first"), (4, "second"), (4, "both"), (8, "both"), (10, "first"),
                                      (10, "second"), (15, "both")])
def test_nan_values_end_with_a_full_order(n, where):
    rng = np.random.default_rng(n)
    v1, v2 = rng.random(n), rng.random(n)
    if where in ("first", "both"):
        v1[[1, n - 1]] = np.nan
    if where in ("second", "both"):
        v2[2] = np.nan
    order = _core.radar_axis_order(v1, v2).tolist()
    assert sorted(order) == list(range(n))
    assert order == axis_order(v1, v2)


def test_lengths_must_agree():
    with pytest.raises(ValueError, match="same length"):
        _core.radar_axis_order(np.zeros(3), np.zeros(4))
