"""Slow reference for turbosolve: the algorithm step by step on the numpy and
SciPy routines it is defined by, called with exactly their arguments.

`trace`, when given, receives the name of the stage that produced the
coefficients (same names as the core's stages).
"""
import numpy as np
import scipy
import scipy.linalg


def turbosolve_ref(X, y, fit_intercept=True, ridge=True, ridge_scale=1e-12, SSE=True, verbose=1, trace=None):
    def mark(stage):
        if trace is not None:
            trace.append(stage)

    n, p = X.shape
    k = p + 1 if fit_intercept else p

    def design():
        if fit_intercept:
            A = np.empty((n, k), dtype=X.dtype)
            A[:, 0] = 1.0
            A[:, 1:] = X
            return A
        return X

    if n < k and (k > 2000 or k / n > 5):
        A = design()
        if n * k > 8300:
            betas = scipy.linalg.lstsq(A, y, check_finite=False)[0]
            mark("wide_scipy")
        else:
            betas = np.linalg.lstsq(A, y, rcond=None)[0]
            mark("wide_numpy")
    else:
        try:
            if fit_intercept:
                sum_X = np.sum(X, axis=0, dtype=np.float64)
                sum_y = np.sum(y, dtype=np.float64)
                XTX = X.T @ X
                XTy = X.T @ y
                ATA = np.empty((k, k), dtype=np.float64)
                ATA[0, 0] = np.float64(n)
                ATA[0, 1:] = sum_X
                ATA[1:, 0] = sum_X
                ATA[1:, 1:] = XTX
                ATy = np.empty(k, dtype=np.float64)
                ATy[0] = sum_y
                ATy[1:] = XTy
            else:
                ATA = (X.T @ X).astype(np.float64, copy=False)
                ATy = (X.T @ y).astype(np.float64, copy=False)

            if ridge is not False and ridge_scale > 0:
                diag = ATA.diagonal()
                if ridge is True:
                    if k <= 1000:
                        avg_energy = np.mean(diag)
                    else:
                        idx = np.linspace(0, k - 1, 1001).astype(np.intp)
                        avg_energy = np.mean(diag[idx])
                    ridge_penalty = ridge_scale * avg_energy
                else:
                    ridge_penalty = np.float64(ridge)
                ATA.flat[:: k + 1] += ridge_penalty

            if k < 10:
                betas = np.linalg.solve(ATA, ATy)
                mark("direct")
            else:
                try:
                    L = scipy.linalg.cholesky(ATA, lower=True, check_finite=False)
                    z = scipy.linalg.solve_triangular(L, ATy, lower=True, check_finite=False)
                    betas = scipy.linalg.solve_triangular(L, z, lower=True, trans="T", check_finite=False)
                    mark("cholesky")
                except scipy.linalg.LinAlgError:
                    betas = scipy.linalg.solve(ATA, ATy, assume_a="sym", check_finite=False)
                    mark("symmetric_fallback")
                    if verbose > 0:
                        print("Gram matrix is not singular but severely ill-conditioned")
        except (np.linalg.LinAlgError, scipy.linalg.LinAlgError):
            A = design()
            betas = np.linalg.lstsq(A, y, rcond=None)[0]
            mark("lstsq_fallback")
            if verbose > 0:
                if ridge is False:
                    print("Singular Gram and no ridge penalty. Fallback solver triggered.")
                else:
                    print("Singular Gram and not enough ridge penalty. Fallback solver triggered.")

    if not SSE:
        return betas
    residuals = y.copy()
    if fit_intercept:
        np.subtract(residuals, X @ betas[1:], out=residuals)
        residuals -= betas[0]
    else:
        np.subtract(residuals, X @ betas, out=residuals)
    return betas, np.float64(residuals @ residuals)
