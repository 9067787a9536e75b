"""The prediction difference in one sentence, with the factors that drive it."""
from dataclasses import dataclass

import numpy as np
import pandas as pd

from qelta_free.explain.common import is_categorical
from qelta_free.model.formatting import distinct_texts

SAME_PREDICTION = ("The second profile, despite not being identical to the first profile, is close enough to "
                   "warrant the same prediction")


@dataclass(frozen=True)
class NarrativeRecord:
    pred_x1: float
    pred_x2: float
    pred_delta: float
    phrases: list          # every listed factor's phrase, in table order
    selected: list         # the phrases whose effect points the way of the difference
    relevant_diff_sum: float
    sentence: str


def arrow(value):
    return "\u2b06" if value > 0 else ("=" if value == 0 else "\u2b07")


def factor_phrase(name, orig_val, orig_val_x2, arrow_text, categorical):
    tail = " (" + arrow_text + ")"
    if pd.isna(orig_val):
        return "missing " + name + tail
    if pd.isna(orig_val_x2):
        return "not missing " + name + tail
    if categorical:
        if orig_val != orig_val_x2:
            return name + " being '" + str(orig_val) + "' instead of '" + str(orig_val_x2) + "'" + tail
        return "the same value of " + name + tail
    if orig_val > orig_val_x2:
        return "higher " + name + tail
    if orig_val == orig_val_x2:
        return "identical " + name + tail
    return "lower " + name + tail


def difference_words(pred_x1, pred_x2, fmt):
    """(percentage, qualifier, bracket) of the first prediction against the second."""
    pred2_zero = pred_x2 == 0
    perc = pred_x1 if pred2_zero else (pred_x1 - pred_x2) / abs(pred_x2) * 100
    qualifier = " slightly" if abs(perc) < 10 else ""
    if pred2_zero:
        bracket = ("(+" if perc > 0 else "(") + fmt(pred_x1) + ") "
    else:
        bracket = ("(+" if perc > 0 else "(") + str(round(float(perc))) + "%) "
    return perc, qualifier, bracket


def sentence(intro, pred_x1, pred_x2, pred_delta, selected, relevant_diff_sum, fmt, trunc_explainer=""):
    if pred_delta == 0:
        return SAME_PREDICTION + trunc_explainer + "."
    perc, qualifier, bracket = difference_words(pred_x1, pred_x2, fmt)
    direction, action = ("higher", "increase") if pred_delta > 0 else ("lower", "reduce")
    head = (intro + " is" + qualifier + " " + direction + " " + bracket + "than that of the second ("
            + distinct_texts([pred_x1, pred_x2], fmt)[1] + ")" + trunc_explainer)
    if not selected:
        # No listed factor points the way of the difference: the others together outweigh them.
        return head + ". No factor listed in the table pushes the first prediction in that direction on its own."
    if len(selected) == 1:
        factors, verb = selected[0], ", which " + action + "s"
    else:
        if len(selected) == 2:
            factors = selected[0] + " and " + selected[1]
        else:
            factors = ", ".join(selected[:-1]) + ", or " + selected[-1]
        verb = ", which together " + action
    return (head + ". This outcome is influenced by " + factors + verb + " the first prediction by "
            + fmt(abs(relevant_diff_sum)) + ".")


def compose(ctx):
    est, table = ctx.est, ctx.table
    def fmt(v, use_compact=True):
        return est._smart_round_str(v, decimal_places=ctx.rnd, use_compact=use_compact)
    pred_x1, pred_x2, pred_delta = ctx.pred_x1, ctx.pred_x2, ctx.pred_delta
    if table.trunc_explainer:
        # Truncation flips the sign of the difference: the whole sentence follows the untruncated one.
        if ctx.pred_x1_truncated:
            pred_x1 = ctx.pred_x1_UNtruncated
        if ctx.pred_x2_truncated:
            pred_x2 = ctx.pred_x2_UNtruncated
        pred_delta = ctx.pred_delta_UNtruncated_float
    effects = np.asarray(table.effects[:table.k], dtype=np.float64)
    phrases = []
    for j in range(table.k):
        name = str(table.names[j])
        categorical = is_categorical(est, table.ix[j])
        phrases.append(factor_phrase(name, table.orig_vals_x1[j], table.orig_vals_x2[j], arrow(effects[j]),
                                     categorical))
    relevant = effects > 0 if pred_delta > 0 else effects < 0
    selected = [ph for ph, keep in zip(phrases, relevant) if keep]
    relevant_diff_sum = float(np.sum(effects[relevant]))
    pred_x1_text = distinct_texts([pred_x1, pred_x2], fmt)[0]
    if ctx.summary:
        intro = "\U0001f538 The first profile's prediction (" + pred_x1_text + ")"
    else:
        intro = "Takeaway: The first profile's prediction (" + pred_x1_text + ")"
    text = sentence(intro, pred_x1, pred_x2, pred_delta, selected, relevant_diff_sum, fmt, table.trunc_explainer)
    return NarrativeRecord(pred_x1, pred_x2, pred_delta, phrases, selected, relevant_diff_sum, text)


def run(ctx):
    rec = compose(ctx)
    ctx.concl_pred_x1, ctx.concl_pred_x2, ctx.concl_pred_delta = rec.pred_x1, rec.pred_x2, rec.pred_delta
    ctx.say("")
    ctx.say(rec.sentence)
    return rec
