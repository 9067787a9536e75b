"""Feature importance of the fitted tree: importance and varImpMarg."""
import numpy as np

from qelta_free.importance import entry, ghost, marginal


class ImportanceMixin:
    """Feature importance of the fitted tree: importance and varImpMarg."""

    def importance(self, kind="direct", X=None, y=None, metric="mae", show_direction=False, perm_optimal=True,
                   prescreen=False, corr_quantile=0.95, corAnalysis=False, plot=True, ALE_plot="auto",
                   filename=None, rnd=2):
        return entry.run_importance(self, kind, X, y, metric, show_direction, perm_optimal, prescreen,
                                    corr_quantile, corAnalysis, plot, ALE_plot, filename, rnd)

    def varImpMarg(self, plot=True, rnd=2):
        return marginal.var_imp_marg(self, plot, rnd)

    def _get_categ_predic(self, X, y):
        return ghost.categ_predic(X, y)

    def _get_Perm_raw_imp(self, v, n, X_data, X_v_original, y_data, MSPE):
        X_v_perm = np.array(X_v_original, copy=True)
        np.random.shuffle(X_v_perm)
        X_data[:, v] = X_v_perm
        try:
            y_hat_v = self.predict(X_data, OOD_info=False)
        finally:
            # The caller's matrix is restored whether or not the prediction succeeds.
            X_data[:, v] = X_v_original
        MSPE_v = self._SSE(y_data, y_hat_v) / n
        return max(MSPE_v / MSPE - 1, 0)
