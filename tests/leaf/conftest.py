import numpy as np
import pytest

from leaf_helpers import leaf_ref, make_est


@pytest.fixture
def ref():
    return leaf_ref


@pytest.fixture
def est():
    return make_est()


@pytest.fixture
def rng():
    return np.random.default_rng(7)
