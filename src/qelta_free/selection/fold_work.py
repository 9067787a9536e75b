"""The work of one cross-validation fold, shared by the standard and the
progressive fold loops: fold preparation, the fold root model (depth 0 on the
fold's training rows), growth of the fold tree at the deepest depth and its
cuts to the shallower depths, with the held-out scores of each.

The estimator itself is the model of every fold: this module sets its
``sorted_ix_dict``, ``max_depth``, ``root`` (and ``psi`` around the
leaf-mean-averaging predictions).
"""
import time
import weakref

import numpy as np

from qelta_free import _core
from qelta_free.selection import rules
from qelta_free.tree.growth import sorted_index_dict, sorted_orders


class FoldSplitter:
    """Shuffled k-fold or forward-chaining folds, index for index those of
    scikit-learn's KFold(shuffle=True, random_state=seed) and TimeSeriesSplit."""

    def __init__(self, n_splits, time_series=False, seed=123):
        self.n_splits = int(n_splits)
        self.time_series = time_series
        self.seed = seed

    def split(self, X):
        n = np.asarray(X).shape[0]
        if self.time_series:
            return _core.time_series_splits(n, self.n_splits)
        return _core.kfold_splits(n, self.n_splits, True, self.seed)


class WholeOrders(dict):
    """``sorted_ix_dict`` of every row the folds are drawn from, sorted once.

    A fold's training rows, taken in this order, are in sorted order: the
    fold's growth reads this order restricted to its rows instead of sorting
    them again. `source` (a weak reference) names the Dataset matrix the
    order sorts, so the final growth can take it over; a pickle keeps the
    plain dict.
    """

    def __init__(self, X):
        # 32-bit: held through every fold's growth and the final one's.
        super().__init__(sorted_index_dict(sorted_orders(X, np.int32)))
        self.n_rows = X.shape[0]
        # The fold loops get the features as a view of the Dataset matrix.
        base = X.base
        whole = isinstance(base, np.ndarray) and base.shape == (X.shape[0], X.shape[1] + 1)
        self.source = weakref.ref(base) if whole else None

    def sorts(self, dataset):
        return self.source is not None and self.source() is dataset

    def __reduce__(self):
        return dict, (dict(self),)


def grows_in_core(est):
    """Whether the estimator's growth is the library's own, which can read a
    fold's rows in the whole data's orders."""
    from qelta_free.tree.growth import GrowthMixin
    return _library_method(est, "_build_tree", GrowthMixin)


def whole_orders(est, X):
    """The orders every fold reads, or None when each fold sorts its own rows."""
    return WholeOrders(X) if grows_in_core(est) else None


def _matrix_of(X, y):
    """The column-major matrix whose features and target `X` and `y` view, or None."""
    base = X.base
    if not (isinstance(base, np.ndarray) and base.dtype == np.float64 and base.ndim == 2 and base.flags.f_contiguous
            and base.shape == (X.shape[0], X.shape[1] + 1)):
        return None
    same = (X.dtype == base.dtype and X.ctypes.data == base.ctypes.data and X.strides == base.strides
            and y.ndim == 1 and y.dtype == base.dtype and y.strides == (base.strides[0],)
            and y.ctypes.data == base[:, -1].ctypes.data)
    return base if same else None


class Fold:
    """The training and held-out parts of one fold; `orders`, when given,
    are the whole data's (see WholeOrders).

    When `orders` sort a column-major matrix whose features and target `X`
    and `y` are (the Dataset matrix), the fold tree grows on that matrix's
    training rows in place (`matrix`), and the fold's own block of training
    rows is only made when read (`datasetCV`): the growth, the largest phase
    of the fold, does not hold a copy of the training rows beside the matrix.
    """

    def __init__(self, X, y, train_ix, test_ix, orders=None):
        self.orders = orders
        self.train_ix = np.asarray(train_ix, dtype=np.int64) if orders is not None else None
        matrix = _matrix_of(X, y) if orders is not None else None
        self.matrix = matrix if matrix is not None and orders.sorts(matrix) else None
        self._X = X
        self._y = y
        self._train = np.asarray(train_ix)
        self.p = X.shape[1]
        self.n2 = len(self._train)
        y_train = y[self._train].reshape(-1, 1)
        self._dtype = np.result_type(X, y_train)
        self._block = None if self.matrix is not None else self._training_block()
        if self._block is not None and self._block.dtype == y_train.dtype:
            # A view: the training targets are held once, inside the block.
            y_train = self._block[:, -1:]
        self.y_train = y_train
        # The held-out features are taken from X when read rather than held
        # through the fold's growth, the largest phase of the fold.
        self.test_ix = test_ix
        self.y_test = y[test_ix]

    def _gathers(self):
        # The core gathers float64 rows in one pass, with no row-major copy between.
        return self._X.dtype == np.float64 and self._y.dtype == np.float64 and self._y.ndim == 1

    def _training_block(self):
        # Column-major, as the core's growth reads it: the fold tree is grown
        # on this block itself rather than on a converted copy of it.
        if self._gathers():
            return _core.gather_rows(self._X, self._train, self._y)
        block = np.empty((self.n2, self.p + 1), dtype=self._dtype, order="F")
        self._fill_features(block[:, :-1])
        block[:, -1:] = self._y[self._train].reshape(-1, 1)
        return block

    def _fill_features(self, out):
        X, rows = self._X, self._train
        if X.flags.f_contiguous:
            # Column by column: no second copy of the training rows on the way.
            for j in range(X.shape[1]):
                out[:, j] = X[:, j][rows]
        else:
            out[...] = X[rows]

    @property
    def datasetCV(self):
        if self._block is not None:
            return self._block
        return self._training_block()

    @property
    def X_train(self):
        if self._block is not None:
            return self._block[:, :-1]
        if self._gathers():
            return _core.gather_rows(self._X, self._train)
        out = np.empty((self.n2, self.p), dtype=self._dtype, order="F")
        self._fill_features(out)
        return out

    @property
    def X_test(self):
        return self._X[self.test_ix]

    def holds(self, a):
        """Whether `a` shares memory with the fold's own block (a block read
        when needed is the reader's own)."""
        return self._block is not None and np.may_share_memory(a, self._block)


def store_sorted_index(est, fold, p):
    if fold.orders is not None:
        est.sorted_ix_dict = fold.orders
    else:
        est.sorted_ix_dict = sorted_index_dict(sorted_orders(fold.datasetCV[:, :p]))


class FoldRoot:
    """Depth-0 model of a fold and the values the truncation variants clip with."""

    def __init__(self, ybar, sigma_YL, sigma_YH, ymin, ymax, betas, ylb, yub, raw):
        self.ybar = ybar
        self.sigma_YL = sigma_YL
        self.sigma_YH = sigma_YH
        self.ymin = ymin
        self.ymax = ymax
        self.betas = betas
        self.ylb = ylb
        self.yub = yub
        self.raw = raw  # unclipped held-out predictions

    @property
    def p_true(self):
        return int(np.count_nonzero(np.asarray(self.betas)[1:]))

    def bounds(self):
        return (float(self.ybar), float(self.ymin), float(self.ymax), float(self.ylb), float(self.yub))


def fit_fold_root(est, fold, trunc_list, SSE_vec):
    """The depth-0 model of a fold, fitted on its training rows only."""
    from qelta_free.tree.leaf import transform_owned

    y_train = fold.y_train
    ybar = np.mean(y_train)
    sigma_YL, sigma_YH, ymin, ymax = est._get_leaf_sigmas(y_train)
    X_train_noNAs = est._fill_NAs(fold.X_train)
    X_test = fold.X_test
    X_test_noNAs = est._fill_NAs(X_test)
    nc_ix = est._non_constant_cols(X_train_noNAs)
    p_nc = len(nc_ix)
    scaler = est._scale_X(X_train_noNAs)
    # Each block goes as soon as the next is made: the fold's training rows
    # are the largest arrays of the fold root fit. A filled block that is a
    # copy of the fold's is scaled where it lies.
    X_train_scaled = X_train_noNAs if scaler is None else transform_owned(
        scaler, X_train_noNAs, not fold.holds(X_train_noNAs))
    del X_train_noNAs
    X_train_scaled = np.asarray(X_train_scaled)
    # The fold root model only reads the columns: all of them need no copy.
    every_col = np.array_equal(nc_ix, np.arange(X_train_scaled.shape[1]))
    X_train_nc = X_train_scaled if every_col else X_train_scaled[:, nc_ix]
    del X_train_scaled
    X_test_scaled = X_test_noNAs if scaler is None else transform_owned(
        scaler, X_test_noNAs, not np.may_share_memory(X_test_noNAs, X_test))
    del X_test_noNAs, X_test
    X_test_nc = np.asarray(X_test_scaled)[:, nc_ix]
    del X_test_scaled
    EN_tol = est.EN_tol if isinstance(est.EN_tol, float) else 0.0001
    if len(trunc_list) > 1 and fold.n2 >= est.min_samples_trunc:
        betas, ylb, yub = est._fit_leaf_model(fold.n2, p_nc, trunc_list, X_train_nc, y_train.ravel(), ymin, ymax,
                                              sigma_YL, sigma_YH, SSE_vec, scaler, nc_ix, cv=True, EN_tol=EN_tol)
    else:
        betas, ylb, yub = est._fit_leaf_model(fold.n2, p_nc, trunc_list, X_train_nc, y_train.ravel(), ymin, ymax,
                                              sigma_YL, sigma_YH, scaler=scaler, leaf_non_constant_ix=nc_ix,
                                              cv=True, EN_tol=EN_tol)
    betas = np.asarray(betas, dtype=np.float64).ravel()
    raw = betas[0] + X_test_nc @ betas[1:]
    return FoldRoot(ybar, sigma_YL, sigma_YH, ymin, ymax, betas, ylb, yub, raw)


def root_scores(est, fold, root):
    """Fold errors of the fold root model: (plain, globalTrunc, psi01, both)."""
    return _core.root_variant_scores(fold.y_test, np.asarray(root.raw, dtype=np.float64), fold.n2, root.p_true,
                                     *root.bounds(), float(est.y_LB), float(est.y_UB))


def grow_fold_tree(est, fold, depth):
    est.max_depth = depth
    # The previous fold's tree goes before this one grows, not after.
    est.root = None
    if fold.matrix is not None:
        est.root, _ = est._build_tree(fold.matrix, np.arange(fold.n2), ref_ds=fold.matrix, block_rows=fold.train_ix)
    elif fold.orders is not None:
        # The core reads only the reference's shape: a stand-in of the whole
        # data's shape, holding no values, names the rows the orders sort.
        ref = np.broadcast_to(np.float64(0.0), (fold.orders.n_rows, fold.datasetCV.shape[1]))
        est.root, _ = est._build_tree(fold.datasetCV, np.arange(fold.n2), ref_ds=ref, order_rows=fold.train_ix)
    else:
        est.root, _ = est._build_tree(fold.datasetCV, np.arange(fold.n2), ref_ds=fold.datasetCV)
    return est._get_tree_depth()


def plain_tree_score(est, fold):
    """Fold error of the current fold tree, clipped to the user's bounds."""
    pred = np.clip(np.asarray(est._predict2(fold.X_test), dtype=np.float64), est.y_LB, est.y_UB)
    return est._cv_score(fold.y_test, pred)


def tree_scores(est, fold, root):
    """Fold errors of the current fold tree under the four variants.

    The plain prediction uses ``psi`` as it stands; the leaf-mean-averaging
    one uses 0.1; ``psi`` is 1 afterwards.
    """
    X_test = fold.X_test
    pred_plain = np.asarray(est._predict2(X_test), dtype=np.float64)
    est.psi = 0.1
    pred_psi01 = np.asarray(est._predict2(X_test), dtype=np.float64)
    est.psi = 1
    return _core.tree_variant_scores(fold.y_test, pred_plain, pred_psi01, *root.bounds(), float(est.y_LB),
                                     float(est.y_UB))


# -- the shallower depths: cut the fold tree back, deepest first ------------------

def _library_method(est, name, owner):
    return getattr(type(est), name, None) is getattr(owner, name, None)


def cuts_run_in_core(est):
    """Whether the cuts of a fold can run in one core call.

    They can when the estimator uses the library's own leaf models,
    prediction and cut (a subclass overriding one of them gets its own code
    called), and the time-series switch of the leaf scaling, which changes the
    estimator mid-cut, is not in play.
    """
    try:
        from qelta_free.tree.leaf import LeafModelMixin
        from qelta_free.tree.predict import PredictionMixin
    except ImportError:
        return False
    from qelta_free.model.missing import MissingValuesMixin
    from qelta_free.selection.prune import CutMixin
    return (all(_library_method(est, m, LeafModelMixin) for m in ("_fit_leaf_model", "_get_leaf_sigmas", "_scale_X"))
            and _library_method(est, "_predict2", PredictionMixin)
            and _library_method(est, "_make_smaller_tree", CutMixin)
            and _library_method(est, "_fill_NAs", MissingValuesMixin)
            and not (est.TS and getattr(est, "notStationary", False)))


def shallower_scores_python(est, fold, root, depths, variants):
    """Scores after cutting the estimator's tree to each depth (descending), through the estimator's methods."""
    out = []
    for depth_j in depths:
        est._make_smaller_tree(est.root, int(depth_j))
        if variants:
            out.append(tree_scores(est, fold, root))
        else:
            out.append((plain_tree_score(est, fold),) * 4)
    return out


def cut_rows(nodes, p):
    """The matrix the cut nodes' blocks are rows of, and each node's row
    positions in it. Nodes of a grown tree read their blocks from the tree's
    one training matrix, which the core then reads in place; blocks assigned
    by other code are stacked into a matrix of their own."""
    from qelta_free.model.node import TrainingRows

    stored = [node.__dict__.get("ds") for node in nodes]
    if stored and all(isinstance(v, TrainingRows) and v.part == "block" and v.matrix is stored[0].matrix
                      for v in stored):
        train = stored[0].matrix
        n = train.shape[0]
        return train, [np.arange(n, dtype=np.int64) if v.rows is None else np.asarray(v.rows, dtype=np.int64)
                       for v in stored]
    blocks = [np.asarray(node.ds, dtype=np.float64).reshape(-1, p + 1) for node in nodes]
    starts = np.cumsum([0] + [b.shape[0] for b in blocks])
    train = np.asfortranarray(np.vstack(blocks)) if blocks else np.empty((0, p + 1), order="F")
    return train, [np.arange(a, b, dtype=np.int64) for a, b in zip(starts[:-1], starts[1:])]


def shallower_scores_core(est, fold, root, depths, variants):
    """The same in one core call: the cut refits, predictions and scores run
    without the interpreter. The estimator's tree itself is left uncut."""
    from qelta_free.model.node import is_leaf
    from qelta_free.selection.prune import resolve_trunc_list
    from qelta_free.tree import flat as _flat
    from qelta_free.tree.leaf import leaf_options

    p = fold.p
    psi_a = est.psi
    psi_b = 0.1 if variants else psi_a
    flats = []
    for psi in (psi_a, psi_b):
        est.psi = psi
        flats.append(_flat.flatten(est, est.root, p, p, True))
    est.psi = psi_a
    wanted = {int(d) for d in depths}
    cut = [(k, node) for k, node in enumerate(flats[0].nodes)
           if node is not None and node.d is not None and not is_leaf(node) and int(node.d) in wanted]
    train, rows = cut_rows([node for _, node in cut], p)
    candidates = [(k, int(node.d), r) for (k, node), r in zip(cut, rows)]
    tol_fixed = isinstance(est.EN_tol, float)
    opts = leaf_options(est, resolve_trunc_list(est), est.EN_tol if tol_fixed else 0.0001)
    active, value, fillable, _ = _flat.leaf_fill(est, p)
    global_clip = bool(est.truncGlobal)
    g_lo = max(est.YLB_root0, est.y_LB) if global_clip else -np.inf
    g_hi = min(est.YUB_root0, est.y_UB) if global_clip else np.inf
    bounds = root.bounds() if root is not None else (0.0, 0.0, 0.0, 0.0, 0.0)
    scores, notes = _core.score_fold_cuts(
        flats[0].arrays, flats[1].arrays, candidates, train, [int(d) for d in depths], fold.X_test, fold.y_test,
        list(bounds), float(est.y_LB), float(est.y_UB), opts, tol_fixed, float(est.Ymin_root),
        float(est.Ymax_root), bool(active), np.asarray(value, dtype=np.float64), list(fillable), float(psi_a),
        float(psi_b), global_clip, float(g_lo), float(g_hi))
    for note in notes:
        print(note)
    if not variants:
        scores = [(s[0],) * 4 for s in scores]
    return scores


def shallower_scores(est, fold, root, depths, variants):
    if not depths:
        return []
    if cuts_run_in_core(est):
        return shallower_scores_core(est, fold, root, depths, variants)
    return shallower_scores_python(est, fold, root, depths, variants)


def fold_finished(est, i, n_folds, verbose, started):
    """The end-of-fold lines; returns the start time of the next fold."""
    if verbose > 1:
        print("    Fold " + str(i + 1) + " finished in " + est._get_smart_time(time.time() - started))
    if verbose > 0:
        print(rules.progress_line(i + 1, n_folds), end="\r")
    return time.time()


def record_fold_sizes(est, n_in_folds):
    est.n_root_cv_avg = rules.round_half_even_mean(n_in_folds)
    if est.TS:
        est.n_in_folds = n_in_folds
