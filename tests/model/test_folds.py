import numpy as np
import pytest
from sklearn.model_selection import KFold, TimeSeriesSplit

from qelta_free import _core


def _same(ours, theirs):
    assert len(ours) == len(theirs)
    for (tr, te), (rtr, rte) in zip(ours, theirs):
        np.testing.assert_array_equal(tr, rtr)
        np.testing.assert_array_equal(te, rte)


KFOLD_GRID = [(n, k) for n in (2, 3, 5, 10, 17, 64, 101, 1000, 4099) for k in (2, 3, 5, 10) if k <= n]
TS_GRID = [(n, k) for n in (3, 4, 10, 11, 57, 500) for k in (2, 3, 5) if k + 1 <= n]


@pytest.mark.parametrize("n, k", KFOLD_GRID)
def test_kfold_equals_scikit_learn(n, k):
    for seed in (123, 0):
        ref = list(KFold(k, shuffle=True, random_state=seed).split(np.zeros(n)))
        _same(_core.kfold_splits(n, k, True, seed), ref)
    _same(_core.kfold_splits(n, k, False, 123), list(KFold(k).split(np.zeros(n))))


def test_legacy_shuffle_equals_numpy():
    for n in (1, 2, 7, 300, 70000):
        x = np.arange(n)
        np.random.RandomState(123).shuffle(x)
        np.testing.assert_array_equal(_core.legacy_shuffled_range(n, 123), x)


@pytest.mark.parametrize("n, k", TS_GRID)
def test_time_series_split_equals_scikit_learn(n, k):
    _same(_core.time_series_splits(n, k), list(TimeSeriesSplit(k).split(np.zeros(n))))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _core.kfold_splits(3, 5, True, 123), "Cannot have number of splits n_splits=5"),
        (lambda: _core.kfold_splits(10, 1, True, 123), "n_splits=1"),
        (lambda: _core.time_series_splits(3, 3), "Cannot have number of folds=4"),
    ],
)
def test_bad_fold_counts_raise_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()
