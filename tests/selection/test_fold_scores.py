"""Core scoring of a fold's variants against a slow numpy/SciPy transcription."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

from qelta_free import _core

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "oracles"))
import selection_ref as ref  # noqa: E402


@pytest.mark.parametrize("F, dfn, dfd", [(0.5, 2, 17), (3.2, 1, 5), (40.0, 4, 100), (1e-9, 3, 3)])
def test_f_upper_tail(F, dfn, dfd):
    assert _core.leaf_f_upper_tail(F, dfn, dfd) == pytest.approx(1 - stats.f.cdf(F, dfn, dfd), rel=1e-10, abs=1e-15)


def test_f_upper_tail_edges():
    assert _core.leaf_f_upper_tail(-2.0, 2, 10) == 1.0
    assert _core.leaf_f_upper_tail(math.inf, 2, 10) == 0.0
    assert math.isnan(_core.leaf_f_upper_tail(math.nan, 2, 10))


CASES = [
    # n_test, n2, p_true, noise, bounds (y_LB, y_UB)
    (5, 20, 2, 0.5, (-np.inf, np.inf)),
    (30, 120, 3, 3.0, (-np.inf, np.inf)),
    (30, 120, 0, 1.0, (-1.0, 1.0)),
    (8, 3, 2, 1.0, (-np.inf, np.inf)),  # n2 - p_true - 1 = 0: no F test
    (25, 60, 1, 8.0, (-2.0, 2.5)),      # strong blending, user bounds bite
    (25, 60, 4, 0.0, (-np.inf, np.inf)),  # exact predictions: SSE 0, Fpval 0
]


@pytest.mark.parametrize("n_test, n2, p_true, noise, bounds", CASES)
def test_root_variants_match_transcription(n_test, n2, p_true, noise, bounds):
    rng = np.random.default_rng(n_test + n2 + p_true)
    y = rng.normal(size=n_test)
    raw = y + noise * rng.normal(size=n_test)
    root = (0.3, float(y.min()) + 0.2, float(y.max()) - 0.1, float(y.min()) - 0.5, float(y.max()) + 0.4)
    y_LB, y_UB = bounds
    expected = ref.root_variants(y, raw, n2, p_true, *root, y_LB, y_UB)
    got = _core.root_variant_predictions(y, raw, n2, p_true, *root, y_LB, y_UB)
    for e, g in zip(expected, got):
        np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-12)
    scores = _core.root_variant_scores(y, raw, n2, p_true, *root, y_LB, y_UB)
    np.testing.assert_allclose(scores, [ref.fold_error(y, e) for e in expected], rtol=1e-12)


def test_root_blend_threshold_is_strict():
    # Find held-out data whose F test lands just above or below 0.1 and
    # check that only a p-value above 0.1 blends.
    rng = np.random.default_rng(1)
    for _ in range(200):
        y = rng.normal(size=10)
        raw = y + rng.normal(scale=rng.uniform(0.5, 3), size=10)
        plain, gt, psi01, both = _core.root_variant_predictions(y, raw, 15, 2, 0.0, -9, 9, -9, 9, -np.inf, np.inf)
        SST = 15 * np.var(y)
        SSE = float((y - plain) @ (y - plain))
        p = 1 - stats.f.cdf(((SST - SSE) / 2) / (SSE / 12), 2, 12)
        assert np.array_equal(psi01, plain) == (not p > 0.1)


@pytest.mark.parametrize("bounds", [(-np.inf, np.inf), (-0.5, 0.7)])
def test_tree_variants_match_transcription(bounds):
    rng = np.random.default_rng(7)
    y = rng.normal(size=40)
    p1 = y + rng.normal(scale=0.8, size=40)
    p01 = 0.5 * p1
    p1[3] = np.nan  # a row the tree could not predict
    root = (0.0, -1.0, 1.2, -1.4, 0.9)
    y_LB, y_UB = bounds
    expected = ref.tree_variants(p1, p01, *root[1:], y_LB, y_UB)
    scores = _core.tree_variant_scores(y, p1, p01, *root, y_LB, y_UB)
    np.testing.assert_allclose(scores, [ref.fold_error(y, e) for e in expected], rtol=1e-12)
    assert math.isnan(scores[0]) and math.isnan(scores[1]) and not math.isnan(scores[2])


def test_constant_held_out_targets_score_nan():
    y = np.full(4, 2.0)
    assert all(math.isnan(s) for s in _core.tree_variant_scores(y, y, y, 0, 0, 3, 0, 3, -np.inf, np.inf))
