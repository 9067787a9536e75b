"""The profile comparison table: listed effects, the other factors and the predictions."""
from dataclasses import dataclass

import numpy as np
import pandas as pd

from qelta_free.explain.compare.cut import explained_share_cut
from qelta_free.model.formatting import distinct_texts

TABLE_CAP = 9
OVER_BUDGET = ("\n\u26a0\ufe0f Requested profiles fall in different leaves, and the number of features exceeds 250, "
               "more than what SHAP explainer can handle.")


@dataclass
class TableRecord:
    k: int
    ix: np.ndarray                 # listed columns, largest absolute effect first
    names: list                    # names of the listed features
    effects: list                  # their signed effects, then the other-factors sum
    orig_vals_x1: np.ndarray
    orig_vals_x2: np.ndarray
    prop_left_out: float
    others_sum: float
    frame: pd.DataFrame
    trunc_explainer: str

    @property
    def names_array(self):
        return np.array(self.names)


def _sign(x):
    return "+" if x > 0 else ""


def _cells(fmt, v1, v2):
    """The two profiles' cells of one row: "missing", or texts that tell two different values apart."""
    if pd.isna(v1) or pd.isna(v2):
        return tuple("missing" if pd.isna(v) else fmt(v) for v in (v1, v2))
    return tuple(distinct_texts([v1, v2], fmt))


def build(ctx):
    est, p = ctx.est, ctx.p
    fmt = lambda v, **kw: est._smart_round_str(v, decimal_places=ctx.rnd, **kw)  # noqa: E731
    effects = np.asarray(ctx.delta_feat_contributions, dtype=np.float64)
    cut = explained_share_cut(np.abs(effects), ctx.prop_explained, TABLE_CAP)
    k, ix = cut.k, cut.ix
    prop_left_out = residual_perc = others_sum = 0.0
    if cut.total != 0:
        prop_left_out = 1 - cut.cumsum / cut.total
        if prop_left_out < 1e-06:
            prop_left_out = 0.0
        else:
            residual_perc = prop_left_out * 100
    outside = np.array(sorted(set(range(p)) - set(int(i) for i in ix)), dtype=np.intp)
    if len(outside) and prop_left_out > 0:
        others_sum = float(np.sum(effects[outside]))
    listed_effects = list(effects[ix]) + [others_sum]
    names = list(ctx.colnamesX_array[ix])
    orig1, orig2 = ctx.x1_array[ix], ctx.x2_array[ix]
    labels = list(names)
    num_left_out = p - k
    if num_left_out >= 2:
        labels.append(str(num_left_out) + " other factors")

    col1, col2, col3 = [], [], []
    for j in range(len(labels)):
        value = fmt(listed_effects[j])
        if j < k:
            a, b = _cells(fmt, orig1[j], orig2[j])
            col1.append(a)
            col2.append(b)
        else:
            col1.append("")
            col2.append("")
            if residual_perc > 0:
                value += " (" + str(round(residual_perc)) + "%)"
        col3.append(_sign(listed_effects[j]) + value)

    a, b = _cells(fmt, ctx.pred_x1, ctx.pred_x2)
    col1.append(a)
    col2.append(b)
    col3.append(_sign(ctx.pred_delta) + fmt(ctx.pred_delta))
    labels.append("Prediction")
    trunc_explainer = ""
    if ctx.pred_x1_truncated or ctx.pred_x2_truncated:
        labels.append("Prediction (w/o truncation)")
        if np.sign(ctx.pred_delta) != np.sign(ctx.pred_delta_UNtruncated_float):
            trunc_explainer = ", if we ignore prediction truncation"
        a, b = _cells(fmt, ctx.pred_x1_UNtruncated if ctx.pred_x1_truncated else ctx.pred_x1,
                      ctx.pred_x2_UNtruncated if ctx.pred_x2_truncated else ctx.pred_x2)
        col1.append(a)
        col2.append(b)
        col3.append(ctx.pred_delta_UNtruncated)
    frame = pd.DataFrame({"Profile 1": col1, "Profile 2": col2, "Effect": col3}, index=labels)
    return TableRecord(k=k, ix=ix, names=names, effects=listed_effects, orig_vals_x1=orig1, orig_vals_x2=orig2,
                       prop_left_out=prop_left_out, others_sum=others_sum, frame=frame,
                       trunc_explainer=trunc_explainer)


def run(ctx):
    """Builds and prints the table; False when no effect vector exists (the narrative is skipped too)."""
    if ctx.delta_feat_contributions is None:
        if not ctx.summary:
            ctx.say(OVER_BUDGET)
        return False
    ctx.table = build(ctx)
    if not ctx.summary:
        ctx.say("")
        ctx.say("Profile comparison table:")
        ctx.say("")
        ctx.say(ctx.table.frame.to_string())
    return True
