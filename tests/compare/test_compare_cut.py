import numpy as np
import pytest

from qelta_free.explain.compare.cut import explained_share_cut


@pytest.mark.parametrize("values, share, cap, k, perc", [
    ([3, 2, 0, 0, 0], 1.0, 10, 2, 100),
    ([1] * 12, 1.0, 10, 10, 83),
    ([1] * 11, 1.0, 10, 11, 100),        # one left over is kept
    ([4, 3, 2, 1], 0.5, 10, 2, 70),
    ([4, 3, 2, 1], 0.75, 10, 4, 100),    # stops at three with one left
    ([2, 0.5, 0.5], 0.5, 10, 1, 66),     # rounded down, never to the nearest
    ([4, 3, 2, 1], 0.0, 10, 1, 40),
    ([4, 3, 2, 1], -1.0, 10, 1, 40),
    ([4, 3], 0.0, 10, 2, 100),           # p of 2: the other one is kept too
    ([4, 3, 2, 1], 1.5, 10, 4, 100),     # a share above 1 takes everything
    ([1] * 8, 1.0, 7, 8, 100),
    ([1] * 12, 0.9, 7, 7, 58),
    # Only zeros left out: 100 although the walk and the total add in different orders.
    ([0.79, 0.76, 0.55, 0.54, 0.42, 0.34, 0.04, 0, 0, 0], 1.0, 7, 7, 100),
])
def test_cut_table(values, share, cap, k, perc):
    cut = explained_share_cut(values, share, cap)
    assert cut.k == k
    assert cut.explained_perc == perc
    assert len(cut.ix) == k


def test_kept_positions_largest_first():
    cut = explained_share_cut([0.1, 5.0, 0.0, 2.0, 0.3], 0.9, 10)
    assert list(cut.ix) == [1, 3]
    assert cut.cumsum == pytest.approx(7.0)
    assert cut.threshold == pytest.approx(0.9 * 7.4)


def test_zero_total_keeps_one_and_has_no_percentage():
    cut = explained_share_cut(np.zeros(5), 1.0, 10)
    assert cut.k == 1
    assert np.isnan(cut.explained_perc)
    assert explained_share_cut(np.zeros(2), 1.0, 10).k == 2
