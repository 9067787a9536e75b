"""Argument checks, the prepared row, the title block and the aim line."""
import numpy as np
import pandas as pd

from qelta_free.explain import common
from qelta_free.explain.single.context import Prepared
from qelta_free.model import lazy
from qelta_free.model.formatting import distinct_texts

empirical = lazy.module("statsmodels.distributions.empirical_distribution")

AIMS = ("auto", "increase", "decrease")
MODES = ("summary", "report", "detailed")

_FEATURE_WORDS = ("very high ", "high ", "medium ", "low ", "very low ")
_VALUE_WORDS = ("very high", "high", "moderate", "low", "very low")


def band(q, words):
    for edge, word in zip((0.9, 0.6, 0.4, 0.1), words):
        if q > edge:
            return word
    return words[-1]


def midrank(ecdf_l, ecdf_r, v):
    return (ecdf_l(v) + ecdf_r(v)) / 2


def check_arguments(aim, mode):
    aim = aim.lower()
    if aim not in AIMS:
        raise ValueError("aim must be one of {'auto', 'increase', 'decrease'}.")
    mode = mode.lower()
    if mode not in MODES:
        raise ValueError("mode must be one of {'summary', 'report', 'detailed'}.")
    return aim, mode


def row_prediction(est, x_array, pred):
    """The model's prediction of the row as a Python float; the caller's `pred` must equal it."""
    pred_theory = np.ravel(est.predict(x_array))
    pred_theory = float(pred_theory[0]) if pred_theory.size == 1 else float("nan")
    if not np.isfinite(pred_theory):
        numeric = [j for j in range(len(x_array)) if not common.is_categorical(est, j)]
        missing = [str(est.colnamesX[j]) for j in numeric if pd.isna(x_array[j])]
        if missing and est.stat_vals is None:
            cause = ("x_original misses values of " + ", ".join(missing)
                     + ", which the training data never missed, so the model has no value to fill them with")
        else:
            cause = "the row could not be routed or evaluated by the tree"
        raise ValueError("The model's prediction for x_original is not a number: " + cause + ".")
    if pred is None:
        return pred_theory
    if pred != pred_theory:
        raise ValueError("Prediction supplied is " + str(pred) + " but should be " + str(pred_theory) + ".")
    return float(pred)


def feature_adjectives(est, x_array, X_encoded_noNAs):
    out = []
    cats = common.categorical_positions(est)
    for j, v in enumerate(x_array):
        if j in cats:
            out.append("missing" if pd.isna(v) else v)
            continue
        if pd.isna(v):
            out.append("missing ")
            continue
        column = X_encoded_noNAs[:, j]
        q = midrank(empirical.ECDF(column, side="left"), empirical.ECDF(column, side="right"), float(v))
        out.append(band(q, _FEATURE_WORDS))
    return out


def prepare(est, x_original, aim, mode, prop_explained, min_diff, pred, actual, filename, rnd, say=print):
    """Checks the arguments and prepares the row; prints nothing."""
    est._require_fitted("explain")
    aim, mode = check_arguments(aim, mode)
    common.check_rnd(rnd)
    x_array = common.normalise_row(est, x_original)
    # predict would give a number for such a row, but no section could rank or place it.
    common.check_finite(est, x_array, "x_original")
    pred = row_prediction(est, x_array, pred)

    colnamesX = est._get_names(est.colnamesX)
    p = int(est.p_root)
    colnamesX_noInt = np.asarray(est.colnamesX)
    X_encoded, x_encoded, X_train_copy = est._get_X_encoded(x_array)
    X_encoded = np.asarray(X_encoded.to_numpy() if hasattr(X_encoded, "to_numpy") else X_encoded, dtype=np.float64)
    x_encoded = common.as_float_row(x_encoded)
    NAs_present = bool(np.isnan(X_encoded).any())
    fill = common.fill_values(est, X_encoded)
    X_encoded_noNAs = common.fill_missing(X_encoded, fill) if NAs_present else X_encoded
    # The row is filled whether or not training missed values, so no effect is NaN.
    x_encoded_noNAs = common.fill_missing(x_encoded, fill)

    adjectives = feature_adjectives(est, x_array, X_encoded_noNAs)
    table = est.df_Leaf_X_train_original_Y_Yhat
    y_train = table.iloc[:, -2].to_numpy(dtype=np.float64)
    fitted = table.iloc[:, -1].to_numpy(dtype=np.float64)
    ecdf_y = (empirical.ECDF(y_train, side="left"), empirical.ECDF(y_train, side="right"))
    adjective_y_hat = band(midrank(*ecdf_y, pred), _VALUE_WORDS)
    within_budget = common.within_shap_budget(p)
    summary = mode == "summary"
    ctx = Prepared(
        est=est, say=say, x_original=x_original, x_array=x_array, colnamesX=colnamesX, p=p,
        colnamesX_noInt=colnamesX_noInt, X_encoded=X_encoded, x_encoded=x_encoded,
        X_train_copy=X_train_copy, NAs_present=NAs_present, fill=fill, X_encoded_noNAs=X_encoded_noNAs,
        x_encoded_noNAs=x_encoded_noNAs, adjectives=adjectives, pred=pred, adjective_y_hat=adjective_y_hat,
        median_pred=float(np.median(fitted)), aim=aim, mode=mode,
        intro_sec1="\U0001f539 This prediction" if summary else "Summary: This prediction",
        intro_sec2=("Summary: Your prediction" if not summary
                    else ("\U0001f539 It" if within_budget else "\U0001f539 Your prediction")),
        intro_sec3="\U0001f539" if summary else "Summary:",
        intro_sec4="\U0001f539" if summary else "Summary:",
        prop_explained=prop_explained, min_diff=min_diff, filename=filename, rnd=rnd, within_budget=within_budget)
    return ctx, ecdf_y


def title_block(ctx, actual, ecdf_y):
    say, fmt, nameY = ctx.say, ctx.fmt, common.target_name(ctx.est)
    if ctx.summary:
        title = "\U0001f4cb QELTA\u2122 Prediction Executive Summary"
        say("")
        say(title)
        say("=" * len(title))
        return
    title = "\U0001f5c2 QELTA\u2122 " + ("In-Depth " if ctx.mode == "detailed" else "") + "Prediction Report"
    say("")
    say(title)
    say("=" * len(title))
    say("")
    say("\U0001f4c8 Predicted " + nameY + ": " + fmt(ctx.pred) + " (" + ctx.adjective_y_hat + ")")
    if actual is None:
        return
    adjective_y = band(midrank(*ecdf_y, actual), _VALUE_WORDS)
    say("\u2705 Actual " + nameY + ": " + fmt(actual) + " (" + adjective_y + ")")
    if actual == 0:
        say("\u2139\ufe0f Discrepancy: " + fmt(ctx.pred))
        return
    delta = (ctx.pred - actual) / abs(actual) * 100
    size = abs(delta)
    if size < 10:
        mark = "\u2728"
    elif size < 50:
        mark = "\u2139\ufe0f"
    elif size < 100:
        mark = "\u26a0\ufe0f"
    else:
        mark = "\U0001f6a8"
    say(mark + " Discrepancy: " + fmt(delta) + "%")


def resolve_aim(ctx, aim_given):
    """Prints the aim lines and returns the resolved aim."""
    say, fmt = ctx.say, ctx.fmt
    say("")
    aim = aim_given
    if aim_given == "auto":
        pred_text, median_text = distinct_texts([ctx.pred, ctx.median_pred], fmt)
        if ctx.pred <= ctx.median_pred:
            aim = "increase"
            say("\u2139\ufe0f Aim: auto (set to 'increase', as the requested prediction (" + pred_text
                + ") is not above the median prediction (" + median_text + ")).")
        else:
            aim = "decrease"
            say("\u2139\ufe0f Aim: auto (set to 'decrease', as the requested prediction (" + pred_text
                + ") is above the median prediction (" + median_text + ")).")
    else:
        say("\u2139\ufe0f Aim: " + aim_given)
    if ctx.summary:
        say("(This parameter only affects text phrasing; all analyses remain neutral.)")
    else:
        say("(This parameter only affects text phrasing and the color choice (\U0001f7e2/\U0001f534) for "
            "positive and negative effects; all numerical and graphical analyses remain neutral.)")
    return aim
