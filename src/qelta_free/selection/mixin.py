"""Depth selection by cross-validation: the estimator's methods."""
from qelta_free.selection import progressive, prune, road, rules, standard


class DepthSelectionMixin(prune.CutMixin):
    """Standard and progressive cross-validation of the tree depth.

    The estimator itself is the model of every fold: the fold loops overwrite
    ``root``, ``max_depth``, ``sorted_ix_dict`` and ``psi``; ``fit`` grows the
    final tree afterwards with the ``psi`` and ``truncGlobal`` the run left.
    """

    def _cv_score(self, truey, estimatedy):
        return rules.cv_score(truey, estimatedy)

    def _nanMatrix(self, n, p):
        return rules.nan_matrix(n, p)

    def _CV_result(self, n_folds, num_depths, fold_set, trunc_list, X, y, p, depth_list):
        return standard.cv_result(self, n_folds, num_depths, fold_set, trunc_list, X, y, p, depth_list)

    def _CV(self, dataset, trunc_list, n_folds=5, depth_list=[0, 1, 2, 3], seDepth=0.25):
        return standard.cv(self, dataset, trunc_list, n_folds, depth_list, seDepth)

    def _ProCV_res_out(self, result, result_with_globalTrunc, result_with_both, result_with_psi01, start_time0):
        return progressive.pro_cv_res_out(self, result, result_with_globalTrunc, result_with_both,
                                          result_with_psi01, start_time0)

    def _ProCV_result(self, n_folds, fold_set, trunc_list, X, y, p, depth_list, depth_list_copy, seDepth,
                      start_time0):
        return progressive.pro_cv_result(self, n_folds, fold_set, trunc_list, X, y, p, depth_list,
                                         depth_list_copy, seDepth, start_time0)

    def _ProCV(self, dataset, trunc_list, depth_list=[0, 1, 2, 3, 4], seDepth=0.25):
        return progressive.pro_cv(self, dataset, trunc_list, depth_list, seDepth)

    def _select_depth_road(self, dataset, trunc_list):
        return road.select_depth_road(self, dataset, trunc_list)
