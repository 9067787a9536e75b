import math

import numpy as np
import pytest

from leaf_helpers import make_est

S7 = np.std([5, 5, 5, 5, 6, 7, 8], ddof=1)
S7b = np.std([1, 2, 2, 2, 2, 3, 4], ddof=1)


@pytest.mark.parametrize("Y, expected", [
    ([7.0], (0, 0, 7, 7)),
    ([1, 2, 3], (math.sqrt(2 / 3), math.sqrt(2 / 3), 1, 3)),      # population form below 4 distinct
    ([3, 1, 2, 3, 1, 2], (math.sqrt(2 / 3), math.sqrt(2 / 3), 1, 3)),  # repeats count once
    ([1, 2, 3, 4], (math.sqrt(0.5), math.sqrt(0.5), 1, 4)),        # halves {1,2} and {3,4}
    ([5, 5, 5, 5, 6, 7, 8], (S7, S7, 5, 8)),                        # empty low half
    ([1, 2, 2, 2, 2, 3, 4], (S7b, S7b, 1, 4)),                      # low half {1} alone
])
def test_worked_examples(Y, expected):
    out = make_est()._get_leaf_sigmas(np.array(Y, dtype=float))
    assert all(isinstance(v, np.float64) for v in out)
    np.testing.assert_allclose(out, expected, rtol=1e-14)


def test_matches_transcription_and_skew(ref, rng):
    est = make_est()
    # Large targets too: heavy tails, and a median inside a long run of ties.
    for Y in [rng.lognormal(0, 1, 200), rng.integers(0, 6, 50).astype(float), rng.normal(size=1001),
              rng.standard_cauchy(3000), rng.integers(0, 6, 5000).astype(float), rng.lognormal(0, 8, 4096)]:
        np.testing.assert_allclose(est._get_leaf_sigmas(Y), ref.leaf_sigmas(Y), rtol=1e-12)
    sL, sH, _, _ = est._get_leaf_sigmas(rng.lognormal(0, 1, 500))
    assert sH > sL


def test_empty_target_raises():
    with pytest.raises(ValueError):
        make_est()._get_leaf_sigmas(np.array([]))
