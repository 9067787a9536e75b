import pytest

from predict_helpers import build_model


@pytest.fixture
def model():
    return build_model()


@pytest.fixture
def make_model():
    return build_model
