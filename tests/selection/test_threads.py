"""Depth selection gives the same tables whatever the core's thread count."""
import numpy as np
from threadpoolctl import threadpool_limits

import pytest

from selection_stub import StubGrowthOnly, StubGrowthRealPredict, piecewise_data

TABLES = ("ProCV_R2_results", "ProCV_R2_results_GT", "ProCV_R2_results_psi01", "ProCV_R2_results_both")


def run_with_threads(est, ds, threads, **kw):
    with threadpool_limits(limits=threads, user_api="openmp"):
        depth = est._ProCV(ds, [3, -0.5, -1], **kw)
    return depth, [getattr(est, t) for t in TABLES]


@pytest.mark.parametrize("cls", [StubGrowthRealPredict, StubGrowthOnly])
def test_same_result_with_one_and_several_threads(cls):
    ds = piecewise_data(n=400, seed=11, depth=2, noise=0.3)
    d1, t1 = run_with_threads(cls(verboseCV=0).prime(ds), ds, 1, depth_list=[0, 1, 2, 3])
    d4, t4 = run_with_threads(cls(verboseCV=0).prime(ds), ds, 4, depth_list=[0, 1, 2, 3])
    assert d1 == d4
    for a, b in zip(t1, t4):
        np.testing.assert_array_equal(a, b)
