"""The depth-selection road of ``fit``: run the cross-validation driver that
``CV`` names, report the chosen depth, and estimate the time the final growth
will take.

``select_depth_road(est, dataset, trunc_list)`` (the estimator's
``_select_depth_road``) expects ``fit`` to have set, before the call:

- ``dataset``: the Dataset matrix (encoded features, target last, NaN kept)
  and ``trunc_list``: the resolved list of truncation candidates;
- on the estimator: ``CV`` ("pro" or "standard"; "none" never comes here),
  ``depth_list`` (the resolved list of candidate depths), ``seDepth``,
  ``n_folds`` (the resolved fold count; for "pro" the length of
  ``depth_list``), ``verboseCV``, ``model_in_leaves``, ``catvar``,
  ``n_root``, ``p_root``, and everything the fold loops read: ``TS``,
  ``notStationary`` (time-series mode), ``y_LB``, ``y_UB``, ``Ymin_root``,
  ``Ymax_root``, ``stat_vals``, ``df_NAs`` (``_fill_NAs``), the leaf options
  (``scaling``, ``EN_tol``, ``min_samples_trunc``, ``trunc_list``,
  ``truncGlobal``, ``psi``), ``seed``.

It leaves ``max_depth`` holding the chosen depth (also returned), the
cross-validation result tables (``R2_CV_Avg``, ``n_root_cv_avg``,
``n_in_folds``, ``CV_tot_minutes``, ``regCV_R2_results`` or the
``ProCV_R2_*`` tables, ...), and ``psi`` / ``truncGlobal`` as the driver set
them for the final growth. ``root`` holds the last fold's tree and
``sorted_ix_dict`` the row orders the folds read (the whole Dataset matrix's,
sorted once, when the estimator grows with the library's own growth; else the
last fold's): ``fit`` takes them over or rebuilds them from the whole Dataset
matrix and grows the final tree (or fits the depth-0 model when the depth is
0). In the training driver that is, on the depth-selection road::

    self._select_depth_road(w.dataset, w.trunc_list)
    if self.max_depth == 0:
        fit_single.delegated_fit(self, w, fit_single.REQUESTED_DEPTH0, out)
    else:
        fit_final.grow_final_tree(self, w)

The estimate line is left out when the driver timed nothing in this call (a
single candidate depth, or the progressive driver handing over to the
standard one): the tables it would scale from are then an earlier fit's.
"""
import numpy as np

from qelta_free.selection import rules


def _cost_factor_tools():
    # The cost-factor table and its interpolation belong to the training
    # driver; looked up at call time so this module imports without it.
    from qelta_free.tree.fit_time import BENCHMARKS, get_zanil_multiplier
    return np.asarray(BENCHMARKS, dtype=np.int64), get_zanil_multiplier


def adjusted_cost_factor(C, n_leaf_avg):
    """Per-leaf model cost after the leaf-size adjustment and the clamp."""
    if n_leaf_avg < 160:
        C = C * 0.6666666666666666 + 76.0
    elif n_leaf_avg > 930:
        C = C * 0.6666666666666666 + 22.333333333333332
    return min(max(30, C), 7000)


def time_estimate_minutes(depths, times_tested, D, n_root, p_root, n_folds, catvar, CV_tot_minutes, C_zanil):
    """Expected minutes of the final growth at depth D, scaled from the run
    that just ended; None when that run gives nothing to scale from."""
    n_ratio = (n_folds - 1) / n_folds if n_folds else 0.0
    if catvar is None:
        prop_numeric_vars = 1
    else:
        num_numeric = p_root - len(catvar)
        prop_numeric_vars = max(num_numeric / p_root, 0.5 / p_root)
    depths = np.asarray(depths, dtype=np.float64)
    split_work = depths * (n_root / 2) * n_ratio * p_root * prop_numeric_vars
    leaf_work = 2.0 ** depths * C_zanil
    total_work = float(np.dot(np.asarray(times_tested, dtype=np.float64), split_work + leaf_work))
    if not (n_ratio > 0 and total_work > 0 and CV_tot_minutes is not None and np.isfinite(CV_tot_minutes)):
        return None
    time4OLS = CV_tot_minutes / total_work
    num_OLS_at_opt_depth = D * n_root * p_root * prop_numeric_vars + 2 ** D * C_zanil
    return num_OLS_at_opt_depth * (time4OLS / n_ratio)


def select_depth_road(est, dataset, trunc_list):
    verbose = est.verboseCV
    depths = rules.clean_depth_list(est.depth_list)
    # Tables written by this call are new objects; an unchanged one means the
    # driver timed nothing (a single depth, or the progressive driver handing
    # over to the standard one) and holds an earlier fit's values.
    before_pro = getattr(est, "ProCV_R2_results", None)
    before_std = getattr(est, "regCV_R2_results", None)
    if est.CV == "pro":
        est.max_depth = est._ProCV(dataset, trunc_list=trunc_list, depth_list=est.depth_list, seDepth=est.seDepth)
        if verbose > 0:
            print("Max depth chosen by progressive cross-validation: " + str(est.max_depth) + ".")
        table = getattr(est, "ProCV_R2_results", None)
        timed = table is not None and table is not before_pro
        times_tested = (~np.isnan(table)).sum(axis=0) if timed else None
    else:
        est.max_depth = est._CV(dataset, trunc_list=trunc_list, n_folds=est.n_folds, depth_list=est.depth_list,
                                seDepth=est.seDepth)
        if verbose > 0:
            print("Max depth chosen by cross-validation: " + str(est.max_depth) + ".")
        table = getattr(est, "regCV_R2_results", None)
        timed = table is not None and table is not before_std
        times_tested = np.full(len(depths), table.shape[0]) if timed else None
    if verbose <= 0:
        return est.max_depth

    D = est.max_depth
    if est.model_in_leaves == "zanil":
        print("Proceeding to train a Zanil™ Tree with CV-optimized max depth of " + str(D) + ".")
    else:
        print("Proceeding to train an AdaptiveNet Tree with CV-optimized max depth of " + str(D) + ".")
    if not timed:
        return est.max_depth
    benchmarks, get_zanil_multiplier = _cost_factor_tools()
    n_leaf_avg = est.n_root / 2 ** D
    C_zanil = adjusted_cost_factor(get_zanil_multiplier(n_leaf_avg, est.p_root, benchmarks), n_leaf_avg)
    # A progressive run has one fold per (distinct) listed depth.
    n_folds = len(depths) if est.CV == "pro" else est.n_folds
    minutes = time_estimate_minutes(depths, times_tested, D, est.n_root, est.p_root, n_folds, est.catvar,
                                    est.CV_tot_minutes, C_zanil)
    if minutes is not None:
        print("Expected time to completion: ~" + est._get_smart_time(minutes * 60, None))
    return est.max_depth
