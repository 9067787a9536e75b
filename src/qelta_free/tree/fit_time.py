"""Cost factor of one leaf model, for the remaining-time estimate of training."""
import numpy as np
from scipy.interpolate import LinearNDInterpolator
from scipy.spatial import cKDTree

# Measured cost factor C of one leaf model at (rows in the leaf, features).
BENCHMARKS = np.array([
    [5, 2, 292],
    [20, 5, 258],
    [20, 10, 217],
    [80, 5, 238],
    [80, 10, 153],
    [80, 20, 211],
    [320, 5, 273],
    [320, 10, 135],
    [320, 20, 140],
    [1280, 5, 104],
    [1280, 10, 91],
    [1280, 20, 106],
    [5000, 5, 48],
    [5000, 10, 65],
    [5000, 20, 88],
    [20000, 5, 37],
    [20000, 10, 44],
    [20000, 20, 69],
    [50000, 5, 31],
    [50000, 20, 58],
])

_interpolators = {}


def _interpolator(benchmarks):
    # One triangulation per table, so every call splits the grid cells the same way.
    key = benchmarks.tobytes() + str(benchmarks.shape).encode()
    if key not in _interpolators:
        _interpolators[key] = LinearNDInterpolator(benchmarks[:, :2], benchmarks[:, 2])
    return _interpolators[key]


def get_zanil_multiplier(n_current, p_current, benchmarks):
    """Interpolates the C_Lasso multiplier based on current N and P values."""
    benchmarks = np.asarray(benchmarks)
    points = benchmarks[:, :2]
    values = benchmarks[:, 2]
    C = _interpolator(benchmarks)(n_current, p_current)
    C = float(np.asarray(C).ravel()[0])
    if np.isnan(C):
        _, nearest = cKDTree(points).query([n_current, p_current], k=1)
        multiplier_KDT = values[nearest]
        multiplier_OLS = (230.5499452 + 0.026540644 * (n_current / p_current)
                          - 0.012358048 * n_current + 11.45338616 * p_current)
        C = multiplier_KDT * 0.25 + multiplier_OLS * 0.75
    return np.float64(C)
