"""Standard k-fold cross-validation of the tree depth: every candidate depth
on every fold, then the shallowest depth within a standard-error margin of
the best."""
import time

import numpy as np

from qelta_free.selection import fold_work, rules


def check_seDepth(seDepth):
    # A negative factor puts the bound below every mean: nothing would qualify.
    if not (seDepth >= 0):
        raise ValueError("seDepth must be a number ≥ 0.")


def cv_result(est, n_folds, num_depths, fold_set, trunc_list, X, y, p, depth_list):
    verbose = est.verboseCV
    start_time1 = time.time()
    n_in_folds = []
    SSE_vec = np.zeros(len(trunc_list)) if len(trunc_list) > 1 else None
    i = 0
    result = est._nanMatrix(n_folds, num_depths)
    mindepth, maxdepth = min(depth_list), max(depth_list)
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64).ravel()
    orders = fold_work.whole_orders(est, X)
    for train_ix, test_ix in fold_set.split(X):
        n2 = len(train_ix)
        n_in_folds.append(n2)
        if n2 <= p + 1:
            # A skipped fold leaves the estimator's tree, depth and sorted
            # index as the last scored fold (or the caller) left them.
            print("    n (" + str(n2) + ") ≤ p + 1 (" + str(p + 1) + ") in this fold: skip")
            i += 1
            continue
        # The last fold's tree and blocks go before this fold's are made.
        est.root = fold = None
        fold = fold_work.Fold(X, y, train_ix, test_ix, orders)
        if rules.is_constant_target(fold.y_test):
            print(rules.constant_fold_note(i + 1))
        fold_work.store_sorted_index(est, fold, p)

        insert_enter_b4_maxdepth = True
        if mindepth == 0:
            insert_enter_b4_maxdepth = False
            if verbose > 2:
                print("\n    Fold " + str(i + 1) + ", testing depth 0")
            est.max_depth = 0
            root = fold_work.fit_fold_root(est, fold, trunc_list, SSE_vec)
            plain, global_trunc, _, _ = fold_work.root_scores(est, fold, root)
            result[i, 0] = global_trunc if est.truncGlobal else plain

        if verbose > 2:
            print(("\n" if insert_enter_b4_maxdepth else "") + "    Fold " + str(i + 1) + ", testing depth "
                  + str(int(maxdepth)))
        tree_depth = fold_work.grow_fold_tree(est, fold, maxdepth)
        result[i, num_depths - 1] = fold_work.plain_tree_score(est, fold)

        depth_list2 = list(depth_list)
        if mindepth == 0:
            depth_list2.remove(min(depth_list2))
        depth_list2.remove(max(depth_list2))
        walk = [(depth_j, num_depths - counter2)
                for counter2, depth_j in enumerate(sorted(depth_list2, reverse=True), start=2)]
        cuts = [(d, col) for d, col in walk if d < tree_depth]
        for (_, col), scores in zip(cuts, fold_work.shallower_scores(est, fold, None, [d for d, _ in cuts],
                                                                     variants=False)):
            result[i, col] = scores[0]
        for d, col in walk:
            if d >= tree_depth:
                # The tree never grew past this depth: the deepest score stands.
                result[i, col] = result[i, num_depths - 1]

        start_time1 = fold_work.fold_finished(est, i, n_folds, verbose, start_time1)
        i += 1

    fold_work.record_fold_sizes(est, n_in_folds)
    return result


def cv(est, dataset, trunc_list, n_folds=5, depth_list=(0, 1, 2, 3), seDepth=0.25):
    dataset = np.asarray(dataset, dtype=np.float64)
    X, y = dataset[:, :-1], dataset[:, -1]
    n, p = X.shape
    depth_list = rules.clean_depth_list(depth_list)
    num_depths = len(depth_list)
    if num_depths == 1:
        return depth_list[0]
    check_seDepth(seDepth)
    verbose = est.verboseCV
    start_time0 = time.time()
    if not est.TS:
        if verbose > 0:
            print("  > Standard CV started.")
            print("   - Number of folds: " + str(n_folds))
            print("   - Depths to test: " + str(depth_list))
            print("   - Total models to fit: " + str(int(num_depths * n_folds)))
        fold_set = fold_work.FoldSplitter(n_folds, time_series=False, seed=est.seed)
    else:
        old_n_folds = n_folds
        n_folds = min(n_folds, 4, n)
        if verbose > 0:
            print("  > Standard CV started.")
            if n_folds < old_n_folds:
                print("   - Number of folds: reduced from " + str(old_n_folds) + " to " + str(n_folds)
                      + " for a more robust time series split CV")
            else:
                print("   - Number of folds: " + str(n_folds))
        old_seCV = seDepth
        if getattr(est, "notStationary", False):
            seDepth = 0.5
        if verbose > 0:
            print("   - Depths to test: " + str(depth_list))
            print("   - Total models to fit: " + str(int(num_depths * n_folds)))
            if seDepth > old_seCV:
                print("  seDepth increased from " + str(old_seCV) + " to " + str(seDepth)
                      + " for a more parsimonious non-stationary time series CV.")
        fold_set = fold_work.FoldSplitter(n_folds, time_series=True)

    result = est._CV_result(n_folds, num_depths, fold_set, trunc_list, X, y, p, depth_list)
    est.CV_tot_minutes = (time.time() - start_time0) / 60
    if verbose > 0:
        print("\n > Standard CV completed. Time elapsed: " + est._get_smart_time(time.time() - start_time0) + "\n")

    choice = rules.standard_choice(result, seDepth, est.TS, getattr(est, "n_in_folds", None))
    est.regCV_R2_results = choice.regCV_R2_results
    est.CV_mean_scores = choice.CV_mean_scores
    if choice.index is None:
        return 0
    if choice.CV_SE_mean_scores is not None:
        est.CV_SE_mean_scores = choice.CV_SE_mean_scores
    est.R2_CV_Avg = choice.R2_CV_Avg
    return depth_list[choice.index]
