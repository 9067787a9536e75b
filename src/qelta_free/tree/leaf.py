"""Leaf models: scaling, target spreads, truncation search, the leaf-model fit,
description-length pruning and the depth-0 root record.

The numeric work runs in the compiled core (``_core.leaf_*``); the methods
here convert arguments, build the scikit-learn scaler objects that nodes keep
and shape the results the callers unpack.
"""
import math

import numpy as np
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

from qelta_free import _core
from qelta_free.model.node import Node, TrainingRows
from qelta_free.model.settings import SCALING_ERROR
from qelta_free.model.settings import SCALINGS as _SCALINGS
from qelta_free.tree.flat import MUL_ADD, scaler_params


# -- helpers shared with tree growth, training and depth selection ----------------

def as_f64(a):
    """A contiguous float64 array, as the core's bindings take without a copy."""
    return np.ascontiguousarray(a, dtype=np.float64)


def as_f64_matrix(a):
    """A float64 matrix as the core's bindings read it: column-major (or row-
    major, which the binding converts once) arrays are passed as they are;
    a strided view is made column-major here, so it is copied only once."""
    a = np.asarray(a, dtype=np.float64)
    return a if a.flags.f_contiguous or a.flags.c_contiguous else np.asfortranarray(a)


def print_notes(notes):
    """Prints the core's notes in the order they arose."""
    for note in notes:
        print(note)


def trunc_settings(est):
    """The estimator's settings as the core's truncation search reads them."""
    s = _core.TruncSettings()
    s.min_samples_trunc = int(est.min_samples_trunc)
    s.TS = bool(est.TS)
    # notStationary exists only in time-series mode.
    s.not_stationary = bool(est.notStationary) if est.TS else False
    s.trunc_global = bool(est.truncGlobal)
    s.y_LB = float(getattr(est, "y_LB", -math.inf))
    s.y_UB = float(getattr(est, "y_UB", math.inf))
    if est.truncGlobal:
        s.YLB_root0 = float(est.YLB_root0)
        s.YUB_root0 = float(est.YUB_root0)
    return s


def leaf_options(est, trunc_list, tol=0.0001, mdl=None, scaling=None):
    """``_core.LeafOptions`` for one leaf of ``est``.

    ``trunc_list`` is the resolved candidate list, ``tol`` the solver
    tolerance, ``mdl`` whether pruning may run (default ``MDL_leaves``),
    ``scaling`` the option in force (default the estimator's).
    """
    o = _core.LeafOptions()
    o.scaling = est.scaling if scaling is None else scaling
    o.model = "zanil" if est.model_in_leaves == "zanil" else "adaptive"
    o.l1_ratio = float(est.l1_ratio)
    o.relax = bool(est.relax)
    o.n_alphas = int(est.n_alphas)
    o.n_folds = int(est.n_foldsEN)
    o.se = float(est.seEN)
    o.tol = float(tol)
    gamma = est.gamma
    o.gamma_cv = isinstance(gamma, str) and gamma.lower() == "cv"
    if not o.gamma_cv:
        o.gamma = float(gamma)
    o.trunc_list = _as_candidates(trunc_list)
    o.trunc = trunc_settings(est)
    o.mdl = bool(est.MDL_leaves) if mdl is None else bool(mdl)
    return o


def scaler_from_stats(stats, feature_names=None):
    """A fitted scikit-learn scaler holding the core's statistics, so that its
    ``transform`` gives exactly the scaled values the core used; None for
    "none"."""
    kind = stats["kind"]
    if kind == "none":
        return None
    if kind == "robs":
        sc = RobustScaler()
        sc.center_ = np.asarray(stats["center"])
        sc.scale_ = np.asarray(stats["scale"])
        p = sc.center_.shape[0]
    elif kind == "stds":
        sc = StandardScaler()
        sc.mean_ = np.asarray(stats["mean"])
        sc.var_ = np.asarray(stats["var"])
        sc.scale_ = np.asarray(stats["scale"])
        sc.n_samples_seen_ = np.int64(stats["n_samples_seen"])
        p = sc.mean_.shape[0]
    else:
        sc = MinMaxScaler(feature_range=(-1, 1))
        sc.min_ = np.asarray(stats["min"])
        sc.scale_ = np.asarray(stats["scale"])
        sc.data_min_ = np.asarray(stats["data_min"])
        sc.data_max_ = np.asarray(stats["data_max"])
        sc.data_range_ = np.asarray(stats["data_range"])
        sc.n_samples_seen_ = int(stats["n_samples_seen"])
        p = sc.data_min_.shape[0]
    sc.n_features_in_ = p
    if feature_names is not None:
        sc.feature_names_in_ = np.asarray(feature_names, dtype=object)
    return sc


def _plain_library_scaler(scaler):
    """Whether `scaler` is one of the scaler kinds the leaves fit, with the
    default options ``scaler_from_stats`` leaves on them."""
    kind = type(scaler)
    if kind is RobustScaler:
        return scaler.with_centering and scaler.with_scaling and scaler.copy
    if kind is StandardScaler:
        return scaler.with_mean and scaler.with_std and scaler.copy
    if kind is MinMaxScaler:
        return not scaler.clip and scaler.copy
    return False


def transform_owned(scaler, X, owned):
    """``scaler.transform(X)``: the same values in the same memory layout.

    For the leaves' own scalers on a float64 array the arithmetic runs in
    place, on X itself when the caller `owned` it (nothing else reads it),
    else on a copy, so that a large block is not copied and checked again.
    """
    if not (isinstance(X, np.ndarray) and X.dtype == np.float64 and X.ndim == 2 and _plain_library_scaler(scaler)):
        return scaler.transform(X)
    # The shift and factor the flat predictor applies, which reproduce the transform.
    params, error = scaler_params(scaler, np.arange(X.shape[1]), X.shape[1])
    if error is not None:
        return scaler.transform(X)  # its own error
    kind, shift, factor = params[:3]
    out = X if owned and X.flags.writeable else np.array(X, copy=True)
    # The operations scikit-learn's transforms apply, in their order.
    if kind == MUL_ADD:
        out *= factor
        out += shift
    else:
        out -= shift
        out /= factor
    return out


def scaler_vectors(scaling, scaler):
    """(centre, scale) vectors that unscaling reads from ``scaler`` under the
    option ``scaling``; (None, None) without a scaler."""
    if scaler is None:
        return None, None
    if scaling == "robs":
        return as_f64(scaler.center_), as_f64(scaler.scale_)
    if scaling == "stds":
        return as_f64(scaler.mean_), as_f64(scaler.scale_)
    if scaling == "minmaxs":
        return as_f64(scaler.data_min_), as_f64(scaler.data_range_)
    if scaling == "none":
        return None, None
    raise ValueError(SCALING_ERROR)


def leaf_node_fields(est, r, trunc_list, scaled=None):
    """Node keyword fields of one leaf from the core's ``leaf_fit`` result
    ``r`` (trunc_list: the resolved candidates the fit used). The caller adds
    ``y_leaf``, ``row_indices``, ``X_node`` and ``node_id``, and prints
    ``r["notes"]`` (and the constant-leaf note outside cross-validation).
    ``scaled``, when given, stands for ``r["X_scaled"]`` (the tree's growth
    does not keep the scaled blocks: its nodes recompute them when read)."""
    sL, sH, ymin, ymax = (np.float64(v) for v in r["spreads"])
    scaling_off = est.scaling == "none"
    return dict(
        betas=r["betas"],
        betas_orig=None if r["constant_leaf"] else r["betas_orig"],
        p_true=int(r["p_true"]),
        R2=r["R2"] if r["R2_defined"] else "-",
        Fpval=r["Fpval"],
        SSE=r["SSE"],
        Y_hat=r["Y_hat"],
        ybar=r["ybar"],
        yLB=r["yLB"],
        yUB=r["yUB"],
        ymin=ymin,
        ymax=ymax,
        sigma_yL=sL,
        sigma_yH=sH,
        trunc_star=0.1 if r["constant_leaf"] else _t_star_value(trunc_list, r["trunc_star"]),
        n=int(r["n"]),
        X_node_scaled=None if scaling_off else (r["X_scaled"] if scaled is None else scaled),
        scaler=None if scaling_off else scaler_from_stats(r["scaler"]),
        nc_ix=np.asarray(r["nc_ix"], dtype=np.intp),
        topfeat=est.colnamesX[r["top"][0]],
        topcor=float(r["top"][1]),
        keepEN=bool(r["keepEN"]),
        zanil_feats=[] if r["constant_leaf"] else np.asarray(r["zanil_feats"], dtype=np.intp),
    )


def _as_candidates(trunc_list):
    return [float(t) for t in trunc_list]


def _as_index_list(ix):
    return None if ix is None else [int(i) for i in np.asarray(ix).ravel()]


def _t_star_value(trunc_list, choice):
    value, index, repaired = choice
    if index >= 0:
        return trunc_list[index]
    if not repaired and value in (999.0, 100.0):
        return int(value)
    return value


def _work_buffer(SSE_vec, T):
    buf = np.zeros(T)
    if SSE_vec is not None:
        k = min(len(SSE_vec), T)
        buf[:k] = np.asarray(SSE_vec[:k], dtype=np.float64)
    return buf


def _write_back(SSE_vec, buf, searched):
    # The work array is the caller's: the search writes into it in place.
    if not searched:
        return
    if SSE_vec is None:
        raise TypeError("'NoneType' object does not support item assignment")
    SSE_vec[:len(buf)] = buf


def _search_runs(settings, n, T, has_active):
    if n < settings.min_samples_trunc or (settings.TS and settings.not_stationary):
        return False
    return has_active and T >= 2


class LeafModelMixin:
    """Leaf-model routines of ``QELTARegressor``: they read the estimator's
    options and fitted state at call time and store nothing on it."""

    def _scale_X(self, X):
        scaling = self.scaling
        if scaling not in _SCALINGS:
            raise ValueError(SCALING_ERROR)
        if scaling == "none":
            return None
        names = None
        if hasattr(X, "columns") and all(isinstance(c, str) for c in X.columns):
            names = list(X.columns)
        stats = _core.leaf_scaler_fit(scaling, as_f64_matrix(X))
        return scaler_from_stats(stats, names)

    def _unscale_betas(self, intercept, coefs, p, scaler, non_constant_ix=None):
        coefs = np.asarray(coefs, dtype=np.float64).ravel()
        if coefs.shape[0] != p:
            raise ValueError(f"coefs holds {coefs.shape[0]} entries, p is {p}")
        if scaler is None:
            return np.concatenate(([float(intercept)], coefs))
        centre, scale = scaler_vectors(self.scaling, scaler)
        if centre is None:
            return np.concatenate(([float(intercept)], coefs))
        return _core.leaf_unscale_betas(self.scaling, float(intercept), coefs, centre, scale,
                                        _as_index_list(non_constant_ix))

    def _get_trunc(self, trunc_list, cols_ix, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, Y, Y_hat,
                   SSE_vec=None):
        settings = trunc_settings(self)
        Y = as_f64(Y).ravel()
        T = len(trunc_list)
        choice, searched, buf = _core.leaf_get_trunc(
            _as_candidates(trunc_list), len(cols_ix) > 0,
            (leaf_sigma_YL, leaf_sigma_YH, leaf_Ymin, leaf_Ymax), Y, as_f64(Y_hat).ravel(),
            _work_buffer(SSE_vec, T), settings)
        _write_back(SSE_vec, buf, searched)
        return _t_star_value(trunc_list, choice)

    def _get_Y_hat_star(self, betas, X, trunc_list, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, Y, SSE_vec):
        settings = trunc_settings(self)
        T = len(trunc_list)
        y_hat, searched, buf = _core.leaf_y_hat_star(
            as_f64(betas).ravel(), as_f64_matrix(X), _as_candidates(trunc_list),
            (leaf_sigma_YL, leaf_sigma_YH, leaf_Ymin, leaf_Ymax), as_f64(Y).ravel(),
            _work_buffer(SSE_vec, T), settings)
        _write_back(SSE_vec, buf, searched)
        return y_hat

    def _fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH,
                        SSE_vec=None, scaler=None, leaf_non_constant_ix=None, EN_tol=0.0001, cv=False):
        opts = leaf_options(self, trunc_list, EN_tol)
        Y = as_f64(Y).ravel()
        X_scaled = as_f64_matrix(X_scaled).reshape(len(Y), p)
        centre, scale = (None, None) if cv else scaler_vectors(self.scaling, scaler)
        T = len(trunc_list)
        r = _core.leaf_fit_leaf_model(
            X_scaled, Y, int(n), (leaf_sigma_YL, leaf_sigma_YH, leaf_Ymin, leaf_Ymax), opts,
            _work_buffer(SSE_vec, T), self.scaling if centre is not None else "none", centre, scale,
            _as_index_list(leaf_non_constant_ix), bool(cv))
        print_notes(r["notes"])
        _write_back(SSE_vec, r["sse_buf"], _search_runs(opts.trunc, len(Y), T, len(r["cols_ix"]) > 0))
        if cv:
            return r["betas"], r["yLB"], r["yUB"]
        cols_ix = np.asarray(r["cols_ix"], dtype=np.intp)
        return (r["betas"], r["betas_orig"], r["sse"], r["y_hat_star"],
                np.asarray(r["nonzero_betas_ix"], dtype=np.intp), cols_ix, r["yLB"], r["yUB"],
                _t_star_value(trunc_list, r["t_star"]), r["keepEN"])

    def _get_leaf_sigmas(self, Y):
        values = _core.leaf_spreads(as_f64(Y).ravel())
        return tuple(np.float64(v) for v in values)

    def _get_topcorfeat(self, dataset_noNAs):
        data = np.asarray(dataset_noNAs, dtype=np.float64)
        X, y = data[:, :-1], data[:, -1]
        names = self.colnamesX
        if len(names) != X.shape[1]:
            raise ValueError(f"{len(names)} feature names for {X.shape[1]} feature columns")
        if X.shape[1] == 0:
            raise IndexError("no feature column to correlate with the target")
        index, cor = _core.leaf_top_correlated(X, y)
        return names[index], float(cor)

    def MDL_coef_pruning(self, cols_ix, leaf_betas, leaf_betas_orig, leaf_Y_hat, leaf_SSE, n, p, leaf_X, leaf_y,
                         trunc_list, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, SSE_vec, scaler,
                         leaf_non_constant_ix=None, SST=None):
        cols = _as_index_list(cols_ix)
        if not cols:
            SSR = None if SST is None else SST - leaf_SSE
            return leaf_betas, leaf_betas_orig, 0, leaf_Y_hat, leaf_SSE, SSR
        settings = trunc_settings(self)
        centre, scale = scaler_vectors(self.scaling, scaler)
        T = len(trunc_list)
        leaf_y = as_f64(leaf_y).ravel()
        r = _core.leaf_mdl_prune(
            cols, as_f64(leaf_betas).ravel(), as_f64(leaf_betas_orig).ravel(), as_f64(leaf_Y_hat).ravel(),
            float(leaf_SSE), as_f64_matrix(leaf_X), leaf_y, _as_candidates(trunc_list),
            (leaf_sigma_YL, leaf_sigma_YH, leaf_Ymin, leaf_Ymax), settings, _work_buffer(SSE_vec, T),
            self.scaling if centre is not None else "none", centre, scale,
            _as_index_list(leaf_non_constant_ix), None if SST is None else float(SST), 1)
        print_notes(r["notes"])
        _write_back(SSE_vec, r["sse_buf"], len(cols) > 1 and _search_runs(settings, len(leaf_y), T, True))
        return r["betas"], r["betas_orig"], int(r["p_true"]), r["y_hat"], r["sse"], r["ssr"]

    def _generate_rootNode(self, Y_copy, n, dataset, dataset_noNAs, X_noNAs_LM_scaled, scaler, keepEN, zanil_feats):
        y = np.asarray(Y_copy, dtype=np.float64).ravel()
        ybar = np.mean(y)
        # The features of the Dataset matrix itself, held by reference (and pickled once with it).
        X_node = dataset.iloc[:, :-1] if hasattr(dataset, "iloc") else TrainingRows(dataset, None, "X")
        nc_ix = self.root_nc_ix
        topfeat, topcor = self._get_topcorfeat(dataset_noNAs)
        p_true = int(np.count_nonzero(np.asarray(self.betas_LM)[1:]))
        SST = n * np.var(y)
        SSR = SST - self.SSE_LM
        if SST > 0:
            R2 = max(SSR / SST, 0)
        else:
            R2 = "-"
        Fpval = _core.leaf_f_test_pvalue(int(n), p_true, float(SSR), float(self.SSE_LM), False)
        if p_true > 0 and n - p_true - 1 > 0:
            Fpval = self._precision_round(Fpval)
        self.root = Node(split_type=None, feature_index=None, threshold=None, left=None, right=None, SSE_red=None,
                         betas=self.betas_LM, betas_orig=self.betas_LM_orig, p_true=p_true, R2=R2, Fpval=Fpval,
                         SSE=self.SSE_LM, Y_hat=self.Y_hat_LM, y_leaf=Y_copy, ybar=ybar,
                         yLB=max(self.YLB_root, self.y_LB), yUB=min(self.YUB_root, self.y_UB), trunc_star=self.trunc,
                         n=n, row_indices=self.row_indices, X_node=X_node, X_node_scaled=X_noNAs_LM_scaled,
                         scaler=scaler, nc_ix=nc_ix, topfeat=topfeat, topcor=topcor, keepEN=keepEN,
                         zanil_feats=zanil_feats)
