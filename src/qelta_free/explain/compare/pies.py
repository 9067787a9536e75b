"""Each profile's own prediction drivers: the contribution pies and the ranking sentence."""
from dataclasses import dataclass

import numpy as np

from qelta_free.explain.compare import effects
from qelta_free.explain.compare.cut import explained_share_cut
from qelta_free.explain.compare.frame import in_notebook

PIE_CAP = 7
PIE_SHARE_CAP = 0.9


@dataclass(frozen=True)
class PieSelection:
    names: np.ndarray     # selected names, then the Other slice label when there is one
    shap: np.ndarray      # their signed Shapley values, then the Other slice size
    values: np.ndarray    # their raw values, then an empty text
    perc_explained: float
    moves: bool           # the total absolute Shapley value is a positive number


def select(shap_vals, colnamesX_array, raw_values, prop_explained):
    abs_shap = np.abs(np.asarray(shap_vals, dtype=np.float64))
    cut = explained_share_cut(abs_shap, min(prop_explained, PIE_SHARE_CAP), PIE_CAP)
    names = colnamesX_array[cut.ix]
    shap = np.asarray(shap_vals)[cut.ix]
    values = np.asarray(raw_values)[cut.ix]
    moves = bool(np.isfinite(cut.total) and cut.total > 0)
    perc = cut.explained_perc
    if moves and perc < 100:
        n_excluded = len(shap_vals) - cut.k
        names = np.append(names, "Other (" + str(n_excluded) + ")")
        shap = np.append(shap, cut.total - cut.cumsum)
        values = np.append(values, "")
    return PieSelection(names, shap, values, perc, moves)


def ranking_lines(sel1, sel2, summary):
    same = len(sel1.names) == len(sel2.names) and np.mean(sel1.names == sel2.names) == 1
    ranking1 = " > ".join(str(n) for n in sel1.names)
    lead = "\U0001f538 " if summary else "Takeaway: "
    if same:
        line = lead + "Both profiles share the same feature importance ranking for their predictions: " + ranking1 + "."
    else:
        ranking2 = " > ".join(str(n) for n in sel2.names)
        line = (lead + "The two profiles differ in how important each factor is to their respective individual "
                "predictions. Specifically, " + ranking1 + " for the first profile, while " + ranking2
                + " for the second.")
    return ["", line] if summary else [line]


def still_lines(sel1, sel2, summary):
    """Said instead of the pies when a profile's Shapley values give nothing to share out."""
    lead = "\U0001f538 " if summary else ""
    still = [w for w, sel in (("first", sel1), ("second", sel2)) if not sel.moves]
    who = "either profile's prediction" if len(still) == 2 else "the " + still[0] + " profile's prediction"
    return [lead + "No feature moves " + who + " away from the average prediction, so no pie charts are drawn."]


def run(ctx):
    if not ctx.shap_mode:
        if not ctx.within_shap_budget:
            return None
        effects.compute_shapley(ctx)
    sv = ctx.shap
    sel1 = select(sv.shap_vals_x1, ctx.colnamesX_array, ctx.x1_array, ctx.prop_explained)
    sel2 = select(sv.shap_vals_x2, ctx.colnamesX_array, ctx.x2_array, ctx.prop_explained)
    est = ctx.est
    if sel1.moves and sel2.moves:
        if not ctx.summary:
            ctx.say("")
            args = (sel1.names, sel2.names, sel1.shap, sel2.shap, sel1.perc_explained, sel2.perc_explained)
            if in_notebook():
                ctx.say("Complementing this, the pie charts below reveal how the main prediction drivers compare "
                        "for each profile.")
                est._plot_pred_contribution_pies(*args, ctx.filename, plot=False)
                est._plot_pred_contribution_pies_plotly(*args, sel1.values, sel2.values)
            else:
                ctx.say("Complementing this, the pie charts saved to your device show how the main prediction "
                        "drivers compare for each profile.")
                est._plot_pred_contribution_pies(*args, ctx.filename)
    else:
        lines = still_lines(sel1, sel2, ctx.summary)
        ctx.say("")
        for line in lines:
            ctx.say(line)
    for line in ranking_lines(sel1, sel2, ctx.summary):
        ctx.say(line)
    return sel1, sel2
