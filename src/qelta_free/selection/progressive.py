"""Progressive cross-validation of the tree depth.

One fold per candidate depth; every depth still in the race is scored in
every fold under four truncation variants (plain, global truncation,
leaf-mean averaging, combined); from the second fold on either the run stops
early at the high-accuracy threshold or the weakest depth leaves the race.
The final choice prefers the first or second listed depth when nearly as
good as the best, and switches on the truncation options of the winning
variant.
"""
import math
import time

import numpy as np

from qelta_free.selection import fold_work, rules
from qelta_free.selection.standard import check_seDepth


def _emit(verbose, notes):
    for level, text in notes:
        if level is None or verbose > level:
            print(text)


def _apply_variant(est, variant):
    truncGlobal, psi = rules.VARIANT_SETTINGS[variant]
    if truncGlobal is not None:
        est.truncGlobal = truncGlobal
    if psi is not None:
        est.psi = psi


def pro_cv_res_out(est, result, result_with_globalTrunc, result_with_both, result_with_psi01, start_time0):
    est.ProCV_R2_results = 1 - result
    est.ProCV_R2_results_GT = 1 - result_with_globalTrunc
    est.ProCV_R2_results_both = 1 - result_with_both
    est.ProCV_R2_results_psi01 = 1 - result_with_psi01
    # The record's name for the leaf-mean-averaging table of an early stop.
    est.ProCV_R2_results_psi = est.ProCV_R2_results_psi01
    est.CV_tot_minutes = (time.time() - start_time0) / 60


def pro_cv_result(est, n_folds, fold_set, trunc_list, X, y, p, depth_list, depth_list_copy, seDepth, start_time0):
    verbose = est.verboseCV
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64).ravel()
    i = 0
    result = est._nanMatrix(n_folds, n_folds)
    result_with_globalTrunc = est._nanMatrix(n_folds, n_folds)
    result_with_psi01 = est._nanMatrix(n_folds, n_folds)
    result_with_both = est._nanMatrix(n_folds, n_folds)
    matrices = (result, result_with_globalTrunc, result_with_psi01, result_with_both)
    n_in_folds = []
    SSE_vec = np.zeros(len(trunc_list)) if len(trunc_list) > 1 else None
    alive_ix = list(range(n_folds))
    start_time1 = time.time()
    # Values of the last fold that scored depth 0; they carry over to folds
    # in which depth 0 has left the race.
    root = None
    zero_listed = 0 in [d for d in depth_list]
    orders = fold_work.whole_orders(est, X)

    for train_ix, test_ix in fold_set.split(X):
        # The last fold's tree and blocks go before this fold's are made.
        est.root = fold = None
        fold = fold_work.Fold(X, y, train_ix, test_ix, orders)
        n_in_folds.append(fold.n2)
        if fold.n2 <= p + 1:
            print("⚠️ Careful: n (" + str(fold.n2) + ") ≤ p + 1 (" + str(p + 1)
                  + "), so proCV results in this fold may be unreliable.")
        if rules.is_constant_target(fold.y_test):
            print(rules.constant_fold_note(i + 1))
        fold_work.store_sorted_index(est, fold, p)
        insert_enter_b4_maxdepth = True
        alive_depths = [d for d in depth_list_copy if not _isnan(d)]
        mindepth = min(alive_depths)
        maxdepth = max(alive_depths)
        maxdepth_ix = alive_ix[-1]

        if mindepth == 0:
            insert_enter_b4_maxdepth = False
            if verbose > 2:
                print("\n    Fold " + str(i + 1) + ", testing depth 0")
            est.max_depth = 0
            root = fold_work.fit_fold_root(est, fold, trunc_list, SSE_vec)
            scores = fold_work.root_scores(est, fold, root)
            for M, s in zip(matrices, scores):
                M[i, 0] = s
        elif not zero_listed:
            # Without depth 0 in the list no fold would ever fit the fold root
            # model, and the variants would have no range to clip to.
            root = fold_work.fit_fold_root(est, fold, trunc_list, SSE_vec)

        if verbose > 2:
            print(("\n" if insert_enter_b4_maxdepth else "") + "    Fold " + str(i + 1) + ", testing depth "
                  + str(int(maxdepth)))
        tree_depth = fold_work.grow_fold_tree(est, fold, maxdepth)
        scores = fold_work.tree_scores(est, fold, root)
        for M, s in zip(matrices, scores):
            M[i, maxdepth_ix] = s

        depth_list2 = list(depth_list_copy)
        if mindepth == 0:
            _remove_first(depth_list2, mindepth)
        _remove_first(depth_list2, maxdepth)
        if depth_list2:
            order = np.sort(np.array(depth_list2, dtype=np.float64))[::-1]
            counter2 = 0
            walk = []
            for depth_j in order:
                if np.isnan(depth_j):
                    continue
                counter2 += 1
                walk.append((int(depth_j), alive_ix[-1 - counter2]))
                if verbose > 2:
                    print("    Fold " + str(i + 1) + ", testing depth " + str(int(depth_j)))
            cuts = [(d, res_ix) for d, res_ix in walk if d < tree_depth]
            for (_, res_ix), scores in zip(cuts, fold_work.shallower_scores(est, fold, root, [d for d, _ in cuts],
                                                                            variants=True)):
                for M, s in zip(matrices, scores):
                    M[i, res_ix] = s
            for d, res_ix in walk:
                if d >= tree_depth:
                    # The tree never grew past this depth: the deepest scores stand.
                    for M in (result, result_with_globalTrunc, result_with_both, result_with_psi01):
                        M[i, res_ix] = M[i, maxdepth_ix]

        if i + 1 > 1:
            verdict = rules.progressive_verdict(matrices, i, alive_ix, depth_list, depth_list_copy, seDepth)
            if isinstance(verdict, rules.EarlyStop):
                k = verdict.position
                winner = depth_list[k]
                _apply_variant(est, verdict.variant)
                _emit(verbose, verdict.notes)
                est._ProCV_res_out(result, result_with_globalTrunc, result_with_both, result_with_psi01, start_time0)
                r2_tables = (est.ProCV_R2_results, est.ProCV_R2_results_GT, est.ProCV_R2_results_psi01,
                             est.ProCV_R2_results_both)
                est.ProCV_R2_Final_results_byFold = r2_tables[verdict.variant][:, k]
                if verbose > 0:
                    print("    Progress: [" + "█" * 40 + "] " + f"{100:.0f}" + "%", end="\r")
                    print("\n  > Progressive CV completed. Time elapsed: "
                          + est._get_smart_time(time.time() - start_time0) + "\n")
                fold_work.record_fold_sizes(est, n_in_folds)
                est.R2_CV_Avg = verdict.R2_CV_Avg
                print(rules.early_stop_line(len(n_in_folds), n_folds))
                return (winner,)
            _emit(verbose, verdict.notes)
            alive_ix.remove(verdict.loser_ix)
            depth_list_copy[verdict.loser_ix] = math.nan

        start_time1 = fold_work.fold_finished(est, i, n_folds, verbose, start_time1)
        i += 1

    fold_work.record_fold_sizes(est, n_in_folds)
    return (result, result_with_globalTrunc, result_with_psi01, result_with_both, depth_list_copy, alive_ix)


def _isnan(d):
    return isinstance(d, float) and math.isnan(d)


def _remove_first(values, target):
    for k, v in enumerate(values):
        if not _isnan(v) and v == target:
            del values[k]
            return


def pro_cv(est, dataset, trunc_list, depth_list=(0, 1, 2, 3, 4), seDepth=0.25):
    start_time0 = time.time()
    depth_list = rules.clean_depth_list(depth_list)
    est.depth_list_tested = depth_list
    verbose = est.verboseCV
    if len(depth_list) == 1:
        print("    Only 1 depth considered (" + str(depth_list[0]) + ").")
        return depth_list[0]
    dataset = np.asarray(dataset, dtype=np.float64)
    X, y = dataset[:, :-1], dataset[:, -1]
    n, p = X.shape
    depth_list_copy = list(depth_list)
    K = len(depth_list_copy)
    if K > n:
        raise ValueError("   Length of depth_list (=n_fold) must be ≤ n. May choose standard CV instead.")
    train_size = rules.first_fold_train_size(n, K, est.TS)
    if train_size <= p + 1:
        print("   train_set_size_1st_fold (" + str(train_size) + ") ≤ p + 1 (" + str(p + 1) + ").")
        print("   Running standard CV.")
        return est._CV(dataset, trunc_list=trunc_list, n_folds=K, depth_list=depth_list, seDepth=seDepth)
    check_seDepth(seDepth)

    total_iters = rules.progressive_total_models(K)
    if verbose > 0:
        print("\n  > Progressive CV started. Less promising depths will be progressively discarded.")
        print("   - Number of folds: " + str(K))
        print("   - Depths to test: " + str(depth_list_copy))
        if int(total_iters) < K ** 2:
            print("   - Total models to fit: " + str(int(total_iters)) + " (instead of " + str(K ** 2)
                  + " with standard CV)")
        else:
            print("   - Total models to fit: " + str(int(total_iters)))

    if est.TS:
        old_seCV = seDepth
        if getattr(est, "notStationary", False):
            seDepth = 0.5
            if 0.5 > old_seCV:
                print("  seDepth increased from " + str(old_seCV) + " to " + str(0.5)
                      + " for a more parsimonious non-stationary time series CV.")
        fold_set = fold_work.FoldSplitter(K, time_series=True)
    else:
        fold_set = fold_work.FoldSplitter(K, time_series=False, seed=est.seed)

    out = est._ProCV_result(K, fold_set, trunc_list, X, y, p, depth_list, depth_list_copy, seDepth, start_time0)
    if len(out) == 1:
        return out[0]
    result, result_with_globalTrunc, result_with_psi01, result_with_both, depth_list_copy, alive_ix = out
    survivor = depth_list_copy[alive_ix[0]]
    survivor = int(survivor) if not _isnan(survivor) else survivor

    est.ProCV_R2_results = 1 - result
    matrices = (result, result_with_globalTrunc, result_with_psi01, result_with_both)
    if not est.TS:
        est.ProCV_R2_results_GT = 1 - result_with_globalTrunc
        est.ProCV_R2_results_both = 1 - result_with_both
        est.ProCV_R2_results_psi01 = 1 - result_with_psi01
    choice = rules.progressive_choice(matrices, survivor, depth_list, est.TS, getattr(est, "n_in_folds", None))
    if choice.variant:
        _apply_variant(est, choice.variant)
    _emit(verbose, choice.notes)
    est.ProCV_R2_Final_results_byFold = choice.final_by_fold
    est.R2_CV_Avg = choice.R2_CV_Avg
    est.CV_tot_minutes = (time.time() - start_time0) / 60
    if verbose > 0:
        print("\n > Progressive CV completed. Time elapsed: " + est._get_smart_time(time.time() - start_time0)
              + "\n")
    return choice.winner
