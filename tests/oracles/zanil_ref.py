"""Slow reference Zanil in plain numpy / scikit-learn, for checking the core.

A line-by-line transcription of the relaxed elastic net: fold paths from
scikit-learn's enet_path (celer's celer_path where the rule table asks for
it and celer imports), the error cube with its active-set cache, the
one-standard-error choice, and the final relaxed fit.
"""
import warnings

import numpy as np
import scipy.linalg
from sklearn.linear_model import ElasticNetCV, enet_path
from sklearn.model_selection import KFold, TimeSeriesSplit

try:  # celer is optional
    from celer import celer_path
except Exception:  # pragma: no cover - depends on the environment
    celer_path = None


def ref_turbosolve(X, y, verbose=1):
    """Least squares without intercept and with the automatic ridge."""
    n, p = X.shape
    k = p
    if n < k and (k > 2000 or k / n > 5):
        return np.linalg.lstsq(X, y, rcond=None)[0]
    try:
        ATA = np.asarray(X.T @ X, dtype=np.float64)
        ATy = np.asarray(X.T @ y, dtype=np.float64)
        diag = np.diag(ATA)
        if k <= 1000:
            avg_energy = np.mean(diag)
        else:
            idx = np.linspace(0, k - 1, 1001).astype(np.intp)
            avg_energy = np.mean(diag[idx])
        ATA.flat[:: k + 1] += 1e-12 * avg_energy
        if k < 10:
            return np.linalg.solve(ATA, ATy)
        try:
            L = scipy.linalg.cholesky(ATA, lower=True, check_finite=False)
            z = scipy.linalg.solve_triangular(L, ATy, lower=True, check_finite=False)
            return scipy.linalg.solve_triangular(L, z, lower=True, trans="T", check_finite=False)
        except scipy.linalg.LinAlgError:
            b = scipy.linalg.solve(ATA, ATy, assume_a="sym", check_finite=False)
            if verbose > 0:
                print("Gram matrix is not singular but severely ill-conditioned")
            return b
    except (np.linalg.LinAlgError, scipy.linalg.LinAlgError):
        b = np.linalg.lstsq(X, y, rcond=None)[0]
        if verbose > 0:
            print("Singular Gram and not enough ridge penalty. Fallback solver triggered.")
        return b


def ref_get_solver(n, p, l1_ratio):
    if p < 50:
        return enet_path, {"check_input": True}
    if 0.95 * p < n < 1.05 * p:
        if l1_ratio > 0.3 and n < 350:
            return _celer(), {"pb": "lasso", "prune": 1}
        return enet_path, {"check_input": True}
    if n < 0.95 * p:
        return _celer(), {"pb": "lasso", "prune": 1}
    return enet_path, {"check_input": True}


def _celer():
    if celer_path is None:
        raise RuntimeError("this shape needs celer, which is not importable")
    return celer_path


def ref_choose(test_mse_3D, theta_grid, se_mult, n_samples, n_features):
    cv_n_folds = test_mse_3D.shape[2]
    avg_mse = np.mean(test_mse_3D, axis=2)
    min_idx = np.unravel_index(np.argmin(avg_mse), avg_mse.shape)
    if se_mult > 0:
        se_grid = np.std(test_mse_3D, axis=2, ddof=1) / np.sqrt(cv_n_folds)
        threshold = avg_mse[min_idx] + se_mult * se_grid[min_idx]
    else:
        threshold = avg_mse[min_idx]
    valid = np.argwhere(avg_mse <= threshold)
    if len(valid) == 0:
        return min_idx[0], theta_grid[min_idx[1]]
    best_lambda_idx = int(np.min(valid[:, 0]))
    cols = np.sort(valid[valid[:, 0] == best_lambda_idx][:, 1])
    errs = avg_mse[best_lambda_idx, cols]
    tied = cols[errs == np.min(errs)]
    col = tied[0] if n_samples < n_features else tied[-1]
    return best_lambda_idx, theta_grid[col]


class RefZanil:
    def __init__(self, l1_ratio=0.95, relax=True, n_alphas=50, cv_n_folds=5, se_mult=1,
                 tol=None, TS=False, verbose=1):
        self.l1_ratio = l1_ratio
        self.relax = relax
        self.n_alphas = n_alphas
        self.cv_n_folds = cv_n_folds
        self.se_mult = se_mult
        self.tol = tol
        self.TS = TS
        self.verbose = verbose
        self.coef_ = None
        self.intercept_ = None
        self.lambda_star_idx_ = None
        self.theta_star_ = None

    def _get_solver(self, n, p):
        return ref_get_solver(n, p, self.l1_ratio)

    def fit(self, X, y):
        self.n_samples, self.n_features = X.shape
        if self.n_samples < 4:
            self.cv_n_folds = 2
        else:
            self.cv_n_folds = min(self.cv_n_folds, self.n_samples // 2)
        X_mean = X.mean(axis=0)
        y_mean = y.mean()
        X_c = np.asfortranarray(X - X_mean)
        y_c = y - y_mean
        if not self.relax:
            return self._fit_plain(X_c, y_c, X_mean, y_mean)

        if self.n_features > 15 * self.n_samples:
            ratio = np.log(self.n_features) / np.sqrt(self.n_samples)
            theta_min = np.clip(0.5 * ratio, 0.01, 1.0)
            self.theta_grid = np.linspace(1.0, theta_min, 6)
            main_tol, cv_tol = 1e-4, 1e-4
        else:
            self.theta_grid = np.linspace(1.0, 0, 11)
            self.theta_grid[-1] = 1e-9
            main_tol, cv_tol = 1e-4, 1e-3
        if self.tol is not None:
            main_tol, cv_tol = min(1e-4, self.tol), self.tol
        self.main_tol_, self.cv_tol_ = main_tol, cv_tol
        self.n_thetas = len(self.theta_grid)

        self.lambda_star_idx_, self.theta_star_ = self._perform_cv(X, y)

        solver, kw = self._get_solver(self.n_samples, self.n_features)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            all_alphas, coefs_full, _ = solver(X_c, y_c, l1_ratio=self.l1_ratio,
                                               n_alphas=self.n_alphas, eps=0.001, tol=main_tol, **kw)
        if self.lambda_star_idx_ >= coefs_full.shape[1]:
            self.lambda_star_idx_ = coefs_full.shape[1] - 1
        beta_lasso = coefs_full[:, self.lambda_star_idx_]
        active_mask = np.abs(beta_lasso) > 1e-9 * np.max(np.abs(beta_lasso))
        p_active = int(np.sum(active_mask))
        if p_active == 0:
            self.coef_ = np.zeros(self.n_features)
            self.intercept_ = y_mean
            return self
        beta_lasso_active = beta_lasso[active_mask]
        if self.n_samples > p_active:
            beta_ols_active = ref_turbosolve(X_c[:, active_mask], y_c, verbose=self.verbose)
            if np.all(np.sign(beta_lasso_active) == np.sign(beta_ols_active)):
                final_active = (self.theta_star_ * beta_lasso_active
                                + (1 - self.theta_star_) * beta_ols_active)
            else:
                lambda_star_val = all_alphas[self.lambda_star_idx_]
                relaxed_alphas = self.theta_grid * lambda_star_val
                solver, kw = self._get_solver(self.n_samples, p_active)
                _, coefs_sub, _ = solver(X_c[:, active_mask], y_c, l1_ratio=self.l1_ratio,
                                         coef_init=beta_lasso_active.copy(), alphas=relaxed_alphas,
                                         eps=0.001, tol=main_tol, **kw)
                idx_sub = int(np.argmin(np.abs(self.theta_grid - self.theta_star_)))
                final_active = coefs_sub[:, idx_sub]
        else:
            final_active = beta_lasso_active
        self.coef_ = np.zeros(self.n_features)
        self.coef_[active_mask] = final_active
        self.intercept_ = y_mean - X_mean @ self.coef_
        return self

    def _fit_plain(self, X_c, y_c, X_mean, y_mean):
        if self.TS:
            cv = TimeSeriesSplit(n_splits=self.cv_n_folds)
        else:
            cv = KFold(n_splits=self.cv_n_folds, shuffle=True, random_state=123)
        tol = 1e-4 if self.tol is None else self.tol
        # celer's ElasticNetCV does not construct under recent scikit-learn;
        # both classes solve the same problem on the same grid and folds, so
        # scikit-learn's serves as the reference for either.
        model = ElasticNetCV(l1_ratio=self.l1_ratio, alphas=50, cv=cv, fit_intercept=False,
                             tol=tol, copy_X=False)
        model.fit(X_c, y_c)
        self.coef_ = model.coef_
        self.intercept_ = y_mean - X_mean @ self.coef_
        return self

    def _perform_cv(self, X, y):
        n_samples, n_features = X.shape
        test_mse_3D = np.empty((self.n_alphas, self.n_thetas, self.cv_n_folds))
        if self.TS:
            splitter = TimeSeriesSplit(n_splits=self.cv_n_folds)
        else:
            splitter = KFold(n_splits=self.cv_n_folds, shuffle=True, random_state=123)
        for f, (train, test) in enumerate(splitter.split(X)):
            X_train, X_test, y_train, y_test = X[train], X[test], y[train], y[test]
            Xt_mean = X_train.mean(axis=0)
            yt_mean = y_train.mean()
            X_train_c = np.asfortranarray(X_train - Xt_mean)
            y_train_c = y_train - yt_mean
            solver, kw = self._get_solver(X_train.shape[0], n_features)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", FutureWarning)
                alphas, coefs, _ = solver(X_train_c, y_train_c, l1_ratio=self.l1_ratio,
                                          n_alphas=self.n_alphas, eps=0.001, tol=self.cv_tol_, **kw)
            if coefs.shape[1] < self.n_alphas:
                pad_width = self.n_alphas - coefs.shape[1]
                coefs = np.pad(coefs, ((0, 0), (0, pad_width)), mode="edge")
                alphas = np.pad(alphas, (0, pad_width), mode="edge")
            test_mse_3D[:, :, f] = self._compute_path_mse(X_train_c, y_train_c, X_test, y_test,
                                                          coefs, alphas, Xt_mean, yt_mean)
        self.test_mse_3D_ = test_mse_3D
        return ref_choose(test_mse_3D, self.theta_grid, self.se_mult, n_samples, n_features)

    def _compute_path_mse(self, X_train_c, y_train_c, X_test, y_test, path_coefs, path_alphas,
                          Xt_mean, yt_mean):
        results_mse = np.zeros((self.n_alphas, self.n_thetas))
        n_train = X_train_c.shape[0]
        intercepts = yt_mean - path_coefs.T @ Xt_mean
        preds_lasso = X_test @ path_coefs + intercepts
        subpath_cache = {}
        for i in range(self.n_alphas):
            beta = path_coefs[:, i]
            active_mask = np.abs(beta) > np.max(np.abs(beta)) * 1e-09
            p_active = int(np.sum(active_mask))
            if p_active == 0:
                results_mse[i, :] = np.mean((yt_mean - y_test) ** 2)
                continue
            key = tuple(np.flatnonzero(active_mask))
            if key in subpath_cache:
                results_mse[i, :] = subpath_cache[key]
                continue
            beta_active = beta[active_mask]
            if n_train > p_active:
                b_ols = ref_turbosolve(X_train_c[:, active_mask], y_train_c)
                if np.all(np.sign(beta_active) == np.sign(b_ols)):
                    pred_ols = X_test[:, active_mask] @ b_ols + (yt_mean - Xt_mean[active_mask] @ b_ols)
                    row = np.empty(self.n_thetas)
                    for k, theta in enumerate(self.theta_grid):
                        pred = pred_ols + theta * (preds_lasso[:, i] - pred_ols)
                        row[k] = np.mean((pred - y_test) ** 2)
                else:
                    relaxed_alphas = self.theta_grid * path_alphas[i]
                    solver, kw = self._get_solver(n_train, p_active)
                    _, coefs_sub, _ = solver(X_train_c[:, active_mask], y_train_c,
                                             l1_ratio=self.l1_ratio, coef_init=beta_active.copy(),
                                             alphas=relaxed_alphas, eps=0.001, tol=self.cv_tol_, **kw)
                    full = np.zeros((path_coefs.shape[0], self.n_thetas))
                    full[active_mask, :] = coefs_sub
                    preds = X_test @ full + (yt_mean - Xt_mean @ full)
                    row = np.mean((preds - y_test[:, None]) ** 2, axis=0)
            else:
                row = np.full(self.n_thetas, np.mean((preds_lasso[:, i] - y_test) ** 2))
            subpath_cache[key] = row
            results_mse[i, :] = row
        return results_mse

    def predict(self, X):
        return X @ self.coef_ + self.intercept_
