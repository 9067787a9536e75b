"""Least squares with an optional intercept and a small, data-scaled ridge.

The work runs in the compiled core for float64 input (integer and boolean
arrays are widened to float64 first). Other element types (float32, float16,
complex, object) keep their own arithmetic on a numpy path, so the Gram
matrix of a float32 design is formed in float32 exactly as numpy would.
"""
import warnings

import numpy as np
import scipy.linalg
from scipy.linalg import LinAlgWarning

from qelta_free import _core

_EPS = np.finfo(np.float64).eps

# Above this many design entries the wide route uses SciPy's lstsq.
_SCIPY_LSTSQ_ENTRIES = 8300

_NOTE_ILL_CONDITIONED = "Gram matrix is not singular but severely ill-conditioned"
_NOTE_NO_RIDGE = "Singular Gram and no ridge penalty. Fallback solver triggered."
_NOTE_LOW_RIDGE = "Singular Gram and not enough ridge penalty. Fallback solver triggered."


def _print_notes(notes):
    for note in notes:
        print(note)


def _warn_ill_conditioned(rcond):
    # The symmetric fallback is SciPy's symmetric solve, which warns like this.
    warnings.warn(
        f"An ill-conditioned matrix detected: slice 0 has rcond = {rcond}.", LinAlgWarning, stacklevel=3
    )


def _all_finite(a):
    if a.dtype.kind in "biu":
        return True
    try:
        return bool(np.isfinite(a).all())
    except TypeError:
        # Objects that are no numbers fail later with the arithmetic's own error.
        return True


def _is_wide(n, k):
    try:
        return n < k and (k > 2000 or k / n > 5)
    except ZeroDivisionError:
        raise ZeroDivisionError(
            f"turbosolve needs at least one row: X has 0 rows and {k} coefficient(s)"
        ) from None


def _resolve_ridge(ridge, ridge_scale):
    """(kind, value, scale) for the core: the penalty applies when kind is not
    'off' and scale > 0. `ridge` is matched by identity with False and True;
    any other value is the penalty itself."""
    if ridge is False:
        return "off", 0.0, 0.0
    if not ridge_scale > 0:
        # Unpenalised, but the fallback note still says "not enough ridge".
        return "auto", 0.0, 0.0
    if ridge is True:
        return "auto", 0.0, float(ridge_scale)
    return "fixed", float(np.float64(ridge)), 1.0


def _core_dtype(a):
    """a as float64 when the core can take it without changing the result."""
    if a.dtype == np.float64:
        return a
    if a.dtype.kind in "biu":
        # Widening is exact here and avoids numpy's integer/boolean matrix
        # products (boolean X.T @ X is a logical OR, integer ones can overflow).
        return a.astype(np.float64)
    return None


def _design(X, fit_intercept):
    if not fit_intercept:
        return X
    n, p = X.shape
    A = np.empty((n, p + 1), dtype=X.dtype)
    A[:, 0] = 1.0
    A[:, 1:] = X
    return A


def _lstsq(A, y, use_scipy):
    if use_scipy:
        # SciPy's gelsd with non-finite input returns garbage without an
        # error; numpy's answer (LinAlgError) is the honest one.
        if not np.all(np.isfinite(A)):
            raise np.linalg.LinAlgError("SVD did not converge in Linear Least Squares")
        return scipy.linalg.lstsq(A, y, check_finite=False)[0]
    return np.linalg.lstsq(A, y, rcond=None)[0]


def _numpy_route(X, y, n, p, k, wide, fit_intercept, ridge, ridge_scale, notes):
    """The solver in numpy/SciPy for element types the core does not take."""
    if wide:
        return _lstsq(_design(X, fit_intercept), y, n * k > _SCIPY_LSTSQ_ENTRIES)
    try:
        if fit_intercept:
            ATA = np.empty((k, k), dtype=np.float64)
            sum_X = X.sum(axis=0, dtype=np.float64)
            ATA[0, 0] = np.float64(n)
            ATA[0, 1:] = sum_X
            ATA[1:, 0] = sum_X
            ATA[1:, 1:] = X.T @ X
            ATy = np.empty(k, dtype=np.float64)
            ATy[0] = y.sum(dtype=np.float64)
            ATy[1:] = X.T @ y
        else:
            ATA = (X.T @ X).astype(np.float64, copy=False)
            ATy = (X.T @ y).astype(np.float64, copy=False)
        kind, value, scale = _resolve_ridge(ridge, ridge_scale)
        if kind != "off" and scale > 0:
            diag = ATA.diagonal()
            if kind == "auto":
                if k <= 1000:
                    avg_energy = diag.mean()
                else:
                    idx = np.linspace(0, k - 1, 1001).astype(np.intp)
                    avg_energy = diag[idx].mean()
                penalty = scale * avg_energy
            else:
                penalty = value
            ATA.flat[:: k + 1] += penalty
        if k < 10:
            return np.linalg.solve(ATA, ATy)
        try:
            L = scipy.linalg.cholesky(ATA, lower=True, check_finite=False)
            z = scipy.linalg.solve_triangular(L, ATy, lower=True, check_finite=False)
            return scipy.linalg.solve_triangular(L, z, lower=True, trans="T", check_finite=False)
        except scipy.linalg.LinAlgError:
            betas = scipy.linalg.solve(ATA, ATy, assume_a="sym", check_finite=False)
            notes.append(_NOTE_ILL_CONDITIONED)
            return betas
    except (np.linalg.LinAlgError, scipy.linalg.LinAlgError):
        betas = np.linalg.lstsq(_design(X, fit_intercept), y, rcond=None)[0]
        notes.append(_NOTE_NO_RIDGE if ridge is False else _NOTE_LOW_RIDGE)
        return betas


def turbosolve(X, y, fit_intercept=True, ridge=True, ridge_scale=1e-12, SSE=True, verbose=1):
    X = np.asarray(X)
    y = np.asarray(y)
    if X.ndim != 2:
        raise ValueError(f"X must be a two-dimensional array of shape (n, p); got {X.ndim} dimension(s)")
    n, p = X.shape
    if y.ndim != 1 or y.shape[0] != n:
        raise ValueError(
            f"y must be a one-dimensional array with one value per row of X ({n}); got shape {y.shape}"
        )
    # Non-finite values would flow through every route into NaN coefficients that look like a result.
    if not (_all_finite(X) and _all_finite(y)):
        raise ValueError("X and y must hold finite numbers only (no NaN or infinity); "
                         "fill or drop missing values before calling turbosolve.")
    k = p + 1 if fit_intercept else p
    wide = _is_wide(n, k)

    Xc, yc = _core_dtype(X), _core_dtype(y)
    if Xc is not None and yc is not None:
        # On the wide route the ridge is never read, whatever its value.
        kind, value, scale = ("off", 0.0, 0.0) if wide else _resolve_ridge(ridge, ridge_scale)
        betas, sse, stage, notes, rcond = _core.turbosolve(
            Xc, yc, bool(fit_intercept), kind, value, scale, bool(SSE)
        )
        if stage == "symmetric_fallback" and not rcond >= _EPS:
            _warn_ill_conditioned(rcond)
        if notes and verbose > 0:
            _print_notes(notes)
        return (betas, np.float64(sse)) if SSE else betas

    notes = []
    betas = _numpy_route(X, y, n, p, k, wide, fit_intercept, ridge, ridge_scale, notes)
    if notes and verbose > 0:
        _print_notes(notes)
    if not SSE:
        return betas
    residuals = y.copy()
    if fit_intercept:
        np.subtract(residuals, X @ betas[1:], out=residuals)
        residuals -= betas[0]
    else:
        np.subtract(residuals, X @ betas, out=residuals)
    return betas, np.float64(residuals @ residuals)


# Set verbatim: a docstring literal would be dedented by the compiler, and
# the layout of this text (its indentation, the blank-only last line) is
# part of the public surface.
turbosolve.__doc__ = (
    "High-performance OLS solver with intelligent dispatch and adaptive ridge.\n"
    "    Never slower than standard solvers. Often 2x+ faster, and up to 10x+ faster.\n"
    "    Parameters:\n"
    "    -----------\n"
    "    X: ndarray of shape (n, p) i.e. 2D\n"
    "    y: ndarray of shape (n,) i.e. 1D\n"
    "    fit_intercept: bool, default=True\n"
    "      Adds a column of ones. More consistent with SVD than centering.\n"
    "    ridge: float or bool, default=True\n"
    "      The Ridge penalty. Set to False (preferred) or 0 for pure OLS. \n"
    "    ridge_scale: float, default=1e-12\n"
    "      The scale of the automatic data-aware ridge penalty computed\n"
    "    SSE: bool (default = True). Whether or not to calculate and return SSE.\n"
    "    "
)
