"""Grids of inverse regularisation strengths C for the two logistic stages."""
import numpy as np

# The fast mode caps the pilot grid, and the stage-two folds, tolerance and
# iteration count; the constant stays unless the user's value is smaller.
FAST_PILOT_CS = 7
FAST_FOLDS = 3
FAST_TOL = 0.001
FAST_MAX_ITER = 100


def pilot_grid(Cs, fast):
    """Log-uniform strengths from 1e-4 to 1e3, both ends included.

    Cs is only a count; it goes to logspace unconverted, so a count that
    logspace refuses fails there.
    """
    count = min(FAST_PILOT_CS, Cs) if fast else Cs
    return np.logspace(-4, 3, count)


def stage_two_grid(pilot_Cs, idx, fast):
    """Strengths that the stage-two fits search, around the pilot's choice.

    pilot_Cs is the strictly ascending pilot grid and idx the position of its
    cross-validated optimum. The fast mode keeps one value, two thirds of the
    way from the next harsher pilot value to the optimum on a linear scale.
    The full mode refines mostly towards harsher penalties (smaller C): up
    to three pilot steps below the optimum, a fifth of a step above it.
    The ends of the pilot grid are found by comparing the clamped
    neighbours, so a one-value pilot grid fails in the full mode only.
    """
    last = len(pilot_Cs) - 1
    C_opt = pilot_Cs[idx]
    C_prev = pilot_Cs[max(idx - 1, 0)]
    C_next = pilot_Cs[min(idx + 1, last)]
    C_prev2 = pilot_Cs[max(idx - 2, 0)]
    C_prev3 = pilot_Cs[max(idx - 3, 0)]

    if fast:
        C = C_opt if C_opt == C_prev else (C_prev + 2 * C_opt) / 3
        return _floats([C])

    if C_opt == C_prev:
        step_ratio = pilot_Cs[1] / pilot_Cs[0]
        C_max_harsh = C_opt / step_ratio
        return _floats([C_max_harsh, C_max_harsh ** 0.5 * C_opt ** 0.5, C_opt,
                        C_opt ** 0.8 * C_next ** 0.2])

    base_grid = [
        C_prev,
        C_prev ** 0.75 * C_opt ** 0.25,
        C_prev ** 0.6666666666666666 * C_opt ** 0.3333333333333333,
        C_prev ** 0.5 * C_opt ** 0.5,
        C_prev ** 0.3333333333333333 * C_opt ** 0.6666666666666666,
        C_prev ** 0.25 * C_opt ** 0.75,
    ]
    if C_opt != C_next:
        base_grid.append(C_opt ** 0.8 * C_next ** 0.2)
    if C_prev2 < C_prev:
        base_grid = [C_prev2, C_prev2 ** 0.5 * C_prev ** 0.5] + base_grid
        if C_prev3 < C_prev2:
            base_grid = [C_prev3, C_prev3 ** 0.5 * C_prev2 ** 0.5] + base_grid
    return _floats(base_grid)


def _floats(values):
    # Plain floats (the same values) keep the fitted grid's text form short.
    return [float(v) for v in values]


def stage_two_settings(cv, fast, tol, max_iter):
    """(folds, tolerance, iteration cap) of the stage-two fits.

    A splitter or an explicit list of folds is passed on unchanged in both
    modes; only a built-in int fold count is capped.
    """
    if not fast:
        return cv, tol, max_iter
    cv_stage2 = min(FAST_FOLDS, cv) if isinstance(cv, int) else cv
    return cv_stage2, min(FAST_TOL, tol), min(FAST_MAX_ITER, max_iter)
