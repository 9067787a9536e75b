"""Section 2: the closest training profile of the same leaf with a prediction in the aim's direction."""
import numpy as np
import pandas as pd

from qelta_free.explain import common
from qelta_free.explain.single.context import Closest
from qelta_free.explain.single.cut import contribution_cut
from qelta_free.explain.single.labels import join_or, sign, truncation_note
from qelta_free.model.formatting import distinct_texts, same_row

HEADING = "\U0001f539 Closest Profile"


def _untruncated(est, x):
    return float(np.ravel(est.predict(x, truncation=False))[0])


def run(ctx):
    est, say = ctx.est, ctx.say
    pred_diff_dir = "higher" if ctx.aim == "increase" else "lower"
    if not ctx.summary:
        say("")
        ctx.heading(HEADING)
        if ctx.min_diff > 0:
            say("This table compares the requested profile to the most similar one with a prediction at least "
                + str(ctx.min_diff) + " " + pred_diff_dir + " in the same cohort.")
            say("It shows how differences in attributes affect the requested prediction in the direction of "
                "interest.")
        else:
            say("This table compares the requested profile to the most similar one with a " + pred_diff_dir
                + " prediction in the same cohort.")
            say("It shows how small differences in attributes affect the requested prediction in the direction "
                "of interest.")
    table = est.df_Leaf_X_train_original_Y_Yhat
    Node_ID = table.iloc[:, 0].to_numpy()
    curr_node = est._find_leaf_node(ctx.x_array)
    ref_leaf = curr_node.node_id
    leaf_rows = np.flatnonzero(Node_ID == ref_leaf)
    all_preds = table.iloc[:, -1].to_numpy(dtype=np.float64)

    pred_truncated = truncation_note(ctx, "Your prediction", ctx.pred, curr_node)
    pred_UNtruncated = _untruncated(est, ctx.x_array) if pred_truncated else None

    if est.scaler_root is not None:
        X_scaled = est.scaler_root.transform(ctx.X_encoded_noNAs)
        x_scaled = est.scaler_root.transform(ctx.x_encoded.reshape(1, -1))[0]
    else:
        X_scaled, x_scaled = ctx.X_encoded_noNAs, ctx.x_encoded
    X_scaled = np.asarray(X_scaled, dtype=np.float64)
    x_scaled = np.asarray(x_scaled, dtype=np.float64).ravel()
    squared = np.nansum((X_scaled[leaf_rows] - x_scaled) ** 2, axis=1)
    ordered = leaf_rows[np.argsort(squared, kind="stable")]

    betas = common.full_coefficients(est, curr_node)
    result = Closest(curr_node=curr_node, ref_leaf=ref_leaf, Node_ID=Node_ID, X_encoded_scaled=X_scaled,
                     x_encoded_scaled=x_scaled, pred_truncated=pred_truncated, pred_UNtruncated=pred_UNtruncated,
                     found=False, betas=betas)

    raw = ctx.X_train_copy.to_numpy(dtype=object)
    target = ctx.pred + ctx.min_diff if ctx.aim == "increase" else ctx.pred - ctx.min_diff
    better = all_preds[ordered] >= target if ctx.aim == "increase" else all_preds[ordered] <= target
    closest_row = None
    # The nearest rows are candidates too; only a row identical to the requested one is passed over,
    # and a gap matches a gap in the same place, so a training row with gaps is passed over too.
    for row in ordered[better]:
        if not same_row(raw[row], ctx.x_array):
            closest_row = row
            break
    if closest_row is None:
        if not ctx.summary:
            if ctx.min_diff > 0:
                say("No observations with a prediction at least " + str(ctx.min_diff) + " " + pred_diff_dir
                    + " in the same cohort.")
            else:
                say("No observations with a " + pred_diff_dir + " prediction in the same cohort.")
        return result
    result.found = True
    _report(ctx, result, closest_row, raw[closest_row], float(all_preds[closest_row]), pred_diff_dir)
    return result


def _report(ctx, result, row, x_closest, pred_closest, pred_diff_dir):
    est, say, fmt = ctx.est, ctx.say, ctx.fmt
    pred = ctx.pred
    pred_delta_closest = pred - pred_closest
    closest_truncated = truncation_note(ctx, "The closest profile's prediction", pred_closest, result.curr_node)
    closest_UNtruncated = _untruncated(est, x_closest) if closest_truncated else None
    any_trunc = result.pred_truncated or closest_truncated
    if any_trunc:
        a = result.pred_UNtruncated if result.pred_truncated else pred
        b = closest_UNtruncated if closest_truncated else pred_closest
        delta_un = a - b
        delta_un_text = fmt(delta_un)

    # A training row, so its encoded and filled form is already in the training table.
    x_closest_noNAs = ctx.X_encoded_noNAs[row]
    effects = common.without_noise((result.betas[1:] * (ctx.x_encoded_noNAs - x_closest_noNAs)).ravel())
    cut = contribution_cut(effects, list(ctx.colnamesX_noInt), ctx.prop_explained, ctx.aim, 9, section1=False)

    names, requested, closest, value_list = [], [], [], []
    for j in cut.shown:
        names.append(str(ctx.colnamesX_noInt[j]))
        pair = [ctx.x_array[j], x_closest[j]]
        texts = ["missing" if pd.isna(v) else fmt(v) for v in pair]
        if not any(pd.isna(v) for v in pair):
            texts = distinct_texts(pair, fmt)
        requested.append(texts[0])
        closest.append(texts[1])
        value_list.append(ctx.label(fmt(effects[j])))
    if cut.has_residual:
        names.append(cut.names[-1])
        requested.append("")
        closest.append("")
        text = fmt(cut.others_sum)
        if cut.residual_contrib_perc > 0:
            text += " (" + str(int(round(cut.residual_contrib_perc))) + "%)"
        value_list.append(ctx.label(text))
    names.append("Prediction")
    texts = distinct_texts([pred, pred_closest], fmt)
    requested.append(texts[0])
    closest.append(texts[1])
    value_list.append(ctx.label(fmt(pred_delta_closest)))
    trunc_explainer = ""
    if any_trunc:
        names.append("Prediction (w/o truncation)")
        texts = distinct_texts([result.pred_UNtruncated if result.pred_truncated else pred,
                                closest_UNtruncated if closest_truncated else pred_closest], fmt)
        requested.append(texts[0])
        closest.append(texts[1])
        value_list.append(ctx.label(delta_un_text))
        if sign(float(pred_delta_closest)) != sign(delta_un):
            trunc_explainer = ", if we ignore prediction truncation"
    frame = pd.DataFrame({"Requested": requested, "Closest": closest, "Effect": value_list}, index=names)
    if not ctx.summary:
        say("")
        say("Closest profile comparison table:")
        say("")
        say(frame.to_string())

    # The sentence speaks of the untruncated predictions when truncation hides the gap's direction.
    if trunc_explainer:
        if result.pred_truncated:
            pred = result.pred_UNtruncated
        if closest_truncated:
            pred_closest = closest_UNtruncated
    pred_delta = pred - pred_closest
    pred_delta_w = "higher" if pred_delta > 0 else ("equal" if pred_delta == 0 else "lower")
    relevant_sign = "-" if ctx.aim == "increase" else "+"
    phrases, phrases_v2 = [], []
    for i, j in enumerate(cut.shown):
        name = str(ctx.colnamesX_noInt[j])
        orig, other = ctx.x_array[j], x_closest[j]
        against = value_list[i][0] == relevant_sign
        if pd.isna(orig):
            phrase, phrase_v2 = "missing " + name, name + " were not missing"
        elif pd.isna(other):
            phrase, phrase_v2 = "not missing " + name, name + " were missing"
        elif ctx.is_categorical(j) and orig != other:
            phrase = name + " being '" + str(orig) + "' (instead of '" + str(other) + "')"
            phrase_v2 = name + " were '" + str(other) + "' (instead of '" + str(orig) + "')"
        elif ctx.is_categorical(j):
            phrase, phrase_v2 = "the same value of " + name, "a different value of " + name
        elif orig > other:
            phrase, phrase_v2 = "higher " + name, name + " were lower"
        else:
            phrase, phrase_v2 = "lower " + name, name + " were higher"
        phrases.append(phrase)
        if against:
            phrases_v2.append(phrase_v2)

    pred2_zero = pred_closest == 0
    perc = pred if pred2_zero else (pred - pred_closest) / abs(pred_closest) * 100
    qualifier = qualifier2 = ""
    if abs(perc) < 10:
        qualifier = "slightly "
        if pred2_zero:
            qualifier2 = ("(+" if perc > 0 else "(") + fmt(pred) + ") "
        else:
            qualifier2 = ("(+" if perc > 0 else "(") + str(int(round(perc))) + "%) "
    pred_text, closest_pred_text = distinct_texts([pred, pred_closest], fmt)
    qualifier0 = " (" + pred_text + ")" if (not ctx.summary or not ctx.within_budget) else ""

    say("")
    if pred_delta == 0:
        say("The closest profile, despite not being identical to the requested profile, is close enough to "
            "warrant the same prediction.")
        return
    lead = ctx.intro_sec2 + qualifier0
    closest_text = " than that of its closest profile with a " + pred_diff_dir + " one (" + closest_pred_text + ")"
    if (pred_delta > 0 and ctx.aim == "increase") or (pred_delta < 0 and ctx.aim != "increase"):
        if not phrases_v2:
            say(lead + " already is " + pred_delta_w + closest_text + trunc_explainer + ". This difference is "
                + cut.adverb + "explained by " + join_or(phrases) + ".")
        else:
            say(lead + " already is " + pred_delta_w + closest_text + trunc_explainer + ". It could be even "
                + pred_delta_w + " if " + join_or(phrases_v2) + ".")
    elif phrases_v2:
        say(lead + " is " + qualifier + pred_delta_w + " " + qualifier2 + closest_text.lstrip() + trunc_explainer
            + ". This gap could be reduced if " + join_or(phrases_v2) + ".")
