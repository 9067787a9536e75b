import math

import numpy as np
import pytest

from qelta_free import QELTARegressor

EST = QELTARegressor()
INF, NAN = math.inf, math.nan


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        ("abc", {}, "abc"),
        (True, {}, "True"),
        (None, {}, "None"),
        (0, {}, "0"),
        (0.0, {}, "0"),
        (-0.0, {}, "0"),
        (0.000123456, {}, "1.23e-04"),
        (-0.0005, {}, "-5.00e-04"),
        (0.001, {}, "0.00"),
        (3.14159, {}, "3.14"),
        (-3.14159, {}, "-3.14"),
        (99.994, {}, "99.99"),
        (99.999, {}, "100.00"),
        (50, {}, "50.00"),
        (150.7, {}, "151"),
        (250.5, {}, "250"),
        (999.6, {}, "1000"),
        (1000, {}, "1.0K"),
        (1234, {}, "1.2K"),
        (1250, {}, "1.2K"),
        (-2500, {}, "-2.5K"),
        (999950, {}, "1000.0K"),
        (3456789, {}, "3.5M"),
        (1000000000, {}, "1.0B"),
        (5600000000, {}, "5.6B"),
        (NAN, {}, "nan"),
        (INF, {}, "infB"),
        (-INF, {}, "-infB"),
        (1234, {"use_compact": False}, "1234"),
        (999999.9, {"use_compact": False}, "1000000"),
        (2500000, {"use_compact": False}, "2.50e+06"),
        (INF, {"use_compact": False}, "inf"),
        (12.3456, {"decimal_places": 3}, "12.346"),
        (2.5, {"decimal_places": 0}, "2"),
        # numpy scalars round like Python numbers on their exact binary value
        (np.float64(1250), {}, "1.2K"),
        (np.float64(250.5), {}, "250"),
        (np.int64(50), {}, "50.00"),
        (np.array([1.0]), {}, "[1.]"),
    ],
)
def test_smart_round_str(value, kwargs, expected):
    assert EST._smart_round_str(value, **kwargs) == expected


@pytest.mark.parametrize(
    "number, digits, expected",
    [
        (123456.789, 3, 123500.0),
        (0.0123456, 3, 0.01235),
        (-98.7654, 3, -98.77),
        (0.000987654, 2, 0.000988),
        (0, 3, 0),
        (0.0, 3, 0.0),
        (12345, 3, 12340),
        (12355, 3, 12360),
        (0.99999999, 3, 1.0),
        (9999999.7, 3, 10000000.0),
        (np.float64(0.0123456), 3, 0.01235),
    ],
)
def test_precision_round(number, digits, expected):
    result = EST._precision_round(number, digits)
    assert result == expected
    assert type(result) is (int if isinstance(number, int) else float)


@pytest.mark.parametrize("value", [NAN, INF, -INF])
def test_precision_round_passes_non_finite_values_through(value):
    result = EST._precision_round(value)
    assert (math.isnan(result) and math.isnan(value)) or result == value


@pytest.mark.parametrize(
    "secs, rnd, expected",
    [
        (0, 2, "0 seconds."),
        (0.004, 2, "0.0 seconds."),
        (0.005, 2, "0.01 seconds."),
        (1.004, 2, "1 second."),
        (5, 2, "5 seconds."),
        (12.3456, 2, "12.35 seconds."),
        (59.994, 2, "59.99 seconds."),
        (59.999, 2, "1 minute."),
        (61.2, 2, "1.02 minutes."),
        (90, 2, "1.5 minutes."),
        (119.7, 2, "2.0 minutes."),
        (3599.996, 2, "1 hour."),
        (5400, 2, "1.5 hours."),
        (7200, 2, "2.0 hours."),
        (259200, 2, "72.0 hours."),
        (12.7, 0, "13.0 seconds."),
        (75, 0, "1 minute."),
        (np.float64(12.3456), 2, "12.35 seconds."),
    ],
)
def test_get_smart_time(secs, rnd, expected):
    assert EST._get_smart_time(secs, rnd) == expected


@pytest.mark.parametrize("x, y, expected", [
    (2011.0, 2007.0, ("2011", "2007")),
    (2011.0, 2011.0, ("2.0K", "2.0K")),
    (2011.0, 5000.0, ("2.0K", "5.0K")),
    (1999, np.float64(2008.0), ("1999", "2008")),
    # The full form writes these alike too: whole numbers are written out, others take the digits they need.
    (1234567.0, 1234999.0, ("1234567", "1234999")),
    (1.7e9, 1.7e9 + 86400, ("1700000000", "1700086400")),          # Unix seconds a day apart
    (1.7e9 + 0.25, 1.7e9 + 86400.25, ("1700000000", "1700086400")),
    (150.2, 150.4, ("150.2", "150.4")),
    (0.123, 0.124, ("0.123", "0.124")),
    (0.0001231, 0.0001232, ("1.231e-04", "1.232e-04")),
    (1e15, 1e15 + 2, ("1.000000000000000e+15", "1.000000000000002e+15")),
    (True, False, ("True", "False")),
    (1.0, 0.0, ("1.00", "0")),
    (np.nan, np.nan, ("nan", "nan")),
])
def test_distinct_texts(x, y, expected):
    from qelta_free.model.formatting import distinct_texts, smart_round_str
    assert tuple(distinct_texts([x, y], smart_round_str)) == expected


def test_distinct_texts_widen_only_the_values_that_read_alike():
    from qelta_free.model.formatting import distinct_texts, smart_round_str
    # Low, requested and high side by side: the third value keeps its text.
    assert distinct_texts([150.2, 3.14159, 150.4, 150.2], smart_round_str) == ["150.2", "3.14", "150.4", "150.2"]
