"""Marginal importance (each feature's correlation with the target alone) and
the correlation analysis that sets it beside the model's importance."""
import numpy as np
import pandas as pd

from qelta_free.importance.training_data import correlation_kind, data_train_of, training_arrays
from qelta_free.report.printed import require_fitted

_TITLES = {
    "pearson": "QELTA\u2122 Variable Individual Importance Scores (by Pearson's rho)",
    "kendall": "QELTA\u2122 Variable Individual Importance Scores (by Kendall's tau)",
}


def _undefined_note(names):
    if names:
        print(f"\u2139\ufe0f Note: no defined correlation with the target (a constant column or target) for "
              f"{names}; left out of the marginal shares.")


def marginal_shares(est):
    """(shares in feature order, names without a defined correlation, method)."""
    method, _ = correlation_kind(est)
    data_train = data_train_of(*training_arrays(est), est)
    corsvsY = data_train.corr(method=method).iloc[-1, :-1].to_numpy(dtype=np.float64)
    AbscorsvsY = np.abs(corsvsY)
    undefined = [nm for nm, c in zip(est.colnamesX, corsvsY) if np.isnan(c)]
    # Undefined correlations would turn every share into NaN; they are left out of the total.
    total = np.nansum(AbscorsvsY) if len(undefined) < len(corsvsY) else np.nan
    return AbscorsvsY / total, undefined, method


def var_imp_marg(est, plot=True, rnd=2):
    require_fitted(est, "varImpMarg")
    imp, undefined, method = marginal_shares(est)
    _undefined_note(undefined)
    df_cors = pd.DataFrame({"Importance": imp}, index=list(est.colnamesX))
    df_cors_sorted = df_cors.sort_values("Importance", ascending=False, kind="stable", na_position="last")
    if plot:
        from qelta_free.importance.bar_chart import marginal_bar_chart

        marginal_bar_chart(df_cors_sorted, _TITLES[method])
    return df_cors_sorted.round(rnd)


def top_count(p):
    return int(min(max(5, round(p / 2)), 20, p))


def _lists(A, B, a_share, b_share, p, rnd):
    """The four lists; features without a defined marginal share are in none."""
    rank_A = {f: i for i, f in enumerate(A)}
    rank_B = {f: i for i, f in enumerate(B)}
    small = 10.0 ** (-rnd)
    half = (p - 1) / 2
    lists = [], [], [], []
    for f in B:
        a, b = a_share[f], b_share[f]
        rA, rB = rank_A[f], rank_B[f]
        if ((rA - rB > half or b / max(a, 1e-16) > 5) and b > 1 / p and a < 1 / p
                and (rA + 1 > p / 2 or a < small)):
            lists[0].append(f)
    for f in A:
        if f not in rank_B:
            continue
        a, b = a_share[f], b_share[f]
        rA, rB = rank_A[f], rank_B[f]
        if (rB - rA > half or a / max(b, 1e-16) > 5) and a > 1 / p and b < 1 / p:
            lists[1].append(f)
        distance = abs(rB - rA)
        if distance < half and a > 1 / p and b > 1 / p:
            lists[2].append(f)
        elif (distance < half and a < 1 / p and b < 1 / p and (rA + 1 > p / 2 or a < small)
              and (rB + 1 > p / 2 or b < small)):
            lists[3].append(f)
    return lists


def correlation_analysis(est, kind_word, df_out, data_train, rnd):
    p = len(df_out)
    print("Stage 1: " + kind_word + " Variable Importance - Completed")
    method, cor_type = correlation_kind(est)
    cormat = data_train.corr(method=method)
    print("Stage 2: " + cor_type + " Correlation Analysis")
    corsvsY = np.round(cormat.iloc[-1, :-1].to_numpy(dtype=np.float64), rnd)
    df_cors = pd.DataFrame({"tmp": corsvsY, "Abs. corr": np.round(np.abs(corsvsY), rnd)}, index=list(est.colnamesX))
    df_cors_sorted = df_cors.sort_values("Abs. corr", ascending=False, kind="stable").drop(columns="Abs. corr")
    top = top_count(p)
    df_cors_sorted.columns = [f"Top {top} features with largest {cor_type} correlation with target"]
    print(df_cors_sorted.iloc[:top])
    df_out_sorted = df_out.sort_values("Importance", ascending=False, kind="stable")
    A = list(df_out_sorted.index)
    marg = var_imp_marg(est, plot=False, rnd=9)
    defined = marg["Importance"].notna()
    B = list(marg.index[defined])
    lists = _lists(A, B, df_out_sorted["Importance"].to_dict(), marg["Importance"].to_dict(), p, rnd)
    print("Stage 3: QELTA\u2122 Analysis Integration with " + kind_word + " Variable Importance")
    print("Important variables in isolation but less so given the rest:")
    print(lists[0])
    print("(Might be strongly correlated with 1 or more covariates in the model)")
    print("Important variables given the rest of the covariates in the model, but found less important based on "
          "their marginal correlation:")
    print(lists[1])
    print("Important variables both marginally and conditionally:")
    print(lists[2])
    print("Less important variables both marginally and conditionally:")
    print(lists[3])
