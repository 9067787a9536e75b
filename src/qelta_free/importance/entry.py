"""The estimator's importance report: data choice, dispatch and the later stages."""
import numpy as np
import pandas as pd

from qelta_free.importance.engine import FeatureImportance, refuse_infinite
from qelta_free.importance.ghost import ghost_importance
from qelta_free.importance.table import importance_tables
from qelta_free.importance.training_data import correlation_kind, data_train_of, training_arrays
from qelta_free.report.printed import require_fitted
from qelta_free.tree.predict import by_training_names
from qelta_free.tree.row_input import refuse_sparse, without_removed_columns

KINDS = ("direct", "systemic", "model_class")
_KIND_WORDS = {"direct": "Direct", "systemic": "Systemic", "model_class": "Model-Class"}
_TITLE_PREFIX = "\U0001f4ca QELTA\u2122 "


def _new_rows(est, X, y):
    """The new rows encoded as a float matrix, and their targets; the caller's objects stay unchanged."""
    refuse_sparse(X, "X")
    refuse_sparse(y, "y")
    arrays = isinstance(X, np.ndarray), isinstance(y, np.ndarray)
    if arrays[0] != arrays[1]:
        raise ValueError(_mixed_kinds_message(X, y))
    # A frame carrying the training names is read by name, as predict reads it.
    if arrays[0]:
        X_tab = without_removed_columns(est, X)
    else:
        X_tab = by_training_names(without_removed_columns(est, pd.DataFrame(X)), est.colnamesX)
    if np.ndim(X_tab) != 2:
        raise ValueError(f"X must be two-dimensional (rows by features); it has {np.ndim(X_tab)} dimension(s)")
    p = len(est.colnamesX)
    if X_tab.shape[1] != p:
        raise ValueError(f"X has {X_tab.shape[1]} columns; the model expects {p}, one per training feature "
                         "in training order")
    if X_tab.shape[0] == 0:
        raise ValueError("X has no rows: importance is measured on at least one row")
    y_vec = np.ravel(np.asarray(y))
    if len(y_vec) != X_tab.shape[0]:
        raise ValueError(f"y has {len(y_vec)} values for {X_tab.shape[0]} rows of X: give one target per row")
    values = np.asarray(X_tab, dtype=object) if est.catvar is not None else np.asarray(X_tab)
    if values.dtype == object:
        # pandas' nullable columns mark a gap by pd.NA, which the cast to floats refuses:
        # read as NaN, as predict reads it.
        values = np.where(pd.isna(values), np.nan, values)
    if est.catvar is not None:
        values = est.fitted_encoder.transform(values)
    values = np.array(values, dtype=np.float64)
    refuse_infinite(values, est.colnamesX)
    return values, np.asarray(y_vec, dtype=np.float64)


def _kind(obj):
    if isinstance(obj, np.ndarray):
        return "a numpy array"
    if isinstance(obj, (pd.DataFrame, pd.Series)):
        return f"a pandas {type(obj).__name__}"
    return f"a {type(obj).__name__}"


def _mixed_kinds_message(X, y):
    """The refusal of an array beside a table: rows and targets would pair by labels on one side only."""
    if isinstance(y, np.ndarray):
        way_out = ("pd.Series(y, index=X.index) for y on the rows of X" if isinstance(X, pd.DataFrame)
                   else "y as a pandas Series on the rows of X")
    else:
        way_out = "pd.DataFrame(X) for X as a table"
    return (f"X and y must be of one kind: X is {_kind(X)} but y is {_kind(y)}; give {way_out}, "
            "or both as numpy arrays.")


def _one_feature(est, data_train, rnd):
    method, word = correlation_kind(est)
    print(f"Only 1 feature present. Reporting {word} correlation with response:")
    cormat = data_train.corr(method=method)
    value = np.round(cormat.iloc[-1, 0], rnd)
    return pd.DataFrame({"Correlation": [value]}, index=[list(est.colnamesX)[0]])


def _title(kind):
    if kind == "model_class":
        title = _TITLE_PREFIX + "Model-Class Variable Importance (Ghost Variable Method)"
    else:
        title = _TITLE_PREFIX + _KIND_WORDS[kind] + " Variable Importance ('One Permutation Is All You Need')"
    print(title)
    print("=" * len(title))


def _engine_kind(est, kind, X_, y_, metric, perm_optimal, prescreen, corr_quantile, plot, filename):
    fi = FeatureImportance()
    # X_ is a read-only view of the training table or the encoded copy of new
    # rows made for this call: the engine needs no copy of its own (a fresh
    # table of this size costs several predictions).
    fi._fit_table(est._predict2, X_, list(est.colnamesX), perm_optimal, prescreen)
    _title(kind)
    if kind == "direct":
        rel_importance = fi.direct_importance(metric=metric)
    else:
        rel_importance = fi.systemic_importance(metric=metric, corr_quantile=corr_quantile, plot_heatmap=plot,
                                                filename=filename)
    est.importance_local = fi.local_importance_matrix
    colors = np.zeros(fi.p_orig)
    colors[fi.mask_used_] = fi.colors_toPlot
    est.feature_colors = colors
    return rel_importance


def run_importance(est, kind="direct", X=None, y=None, metric="mae", show_direction=False, perm_optimal=True,
                   prescreen=False, corr_quantile=0.95, corAnalysis=False, plot=True, ALE_plot="auto",
                   filename=None, rnd=2):
    from qelta_free.importance import ale_grid, bar_chart, marginal

    if kind not in KINDS:
        raise ValueError("kind must be one of {'direct', 'systemic', 'model_class'}")
    require_fitted(est, "importance")
    X_enc, y_train = training_arrays(est)
    # Built only for the stages that read it: a copy of the training table costs
    # as much as a few predictions.
    data_train = None
    if (X is None) != (y is None):
        raise ValueError("X and y go together: give both (new rows and their targets) or neither (training data)")
    if X is None:
        X_, y_ = X_enc, y_train
    else:
        X_, y_ = _new_rows(est, X, y)
    n, p = X_.shape
    if p == 1:
        return _one_feature(est, data_train_of(X_enc, y_train, est), rnd)
    if p < 1:
        raise ValueError("No features detected.")
    ale_feats = ale_grid.requested_features(ALE_plot, p)
    print()
    IMP = None
    if kind == "model_class":
        _title(kind)
        IMP, rel_importance = ghost_importance(est, X_, y_, show_direction)
    else:
        rel_importance = _engine_kind(est, kind, X_, y_, metric, perm_optimal, prescreen, corr_quantile, plot,
                                      filename)
    kind_word = _KIND_WORDS[kind]
    df_out, df_final = importance_tables(rel_importance, est.feature_colors, list(est.colnamesX), show_direction)
    if ale_feats == "auto":
        ale_feats = ale_grid.auto_features(kind, p, IMP if kind == "model_class" else rel_importance)
    if (ale_feats or corAnalysis) and data_train is None:
        data_train = data_train_of(X_enc, y_train, est)
    if ale_feats:
        ale_grid.ale_stage(est, ale_feats, data_train, filename)
    if plot:
        df_final = bar_chart.importance_bar_chart(df_final, kind_word, p, show_direction, filename)
    if corAnalysis:
        marginal.correlation_analysis(est, kind_word, df_out, data_train, rnd)
    return df_final.round(rnd)
