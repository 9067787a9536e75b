"""Leaves, predictions and truncation notes of the two profiles."""
from dataclasses import dataclass
from typing import Optional

from qelta_free.explain.compare.frame import TITLE_3, heading_lines

_BOUNDS = (  # fitted-state or leaf attribute, wording, closing
    ("y_LB", "the user-defined lower bound of ", "."),
    ("y_UB", "the user-defined upper bound of ", "."),
    ("Ymin_root", "the training minimum (", ")."),
    ("Ymax_root", "the training maximum (", ")."),
    ("yLB", "the calculated leaf lower bound (", ")."),
    ("yUB", "the calculated leaf upper bound (", ")."),
)
_WHO = {1: "first", 2: "second"}


@dataclass(frozen=True)
class TruncationHit:
    attribute: str
    bound: float


def truncation_hit(est, node, pred) -> Optional[TruncationHit]:
    """The first bound the prediction equals exactly, in the order of the notes."""
    for attribute, _, _ in _BOUNDS:
        owner = node if attribute in ("yLB", "yUB") else est
        bound = getattr(owner, attribute, None)
        if bound is not None and pred == bound:
            return TruncationHit(attribute, bound)
    return None


def truncation_note(est, which, hit, rnd):
    _, wording, closing = next(b for b in _BOUNDS if b[0] == hit.attribute)
    return ("\u2139\ufe0f The " + _WHO[which] + " profile's prediction was truncated at " + wording
            + est._smart_round_str(hit.bound, decimal_places=rnd) + closing)


def run(ctx):
    est = ctx.est
    if not ctx.summary:
        for line in heading_lines(TITLE_3):
            ctx.say(line)
        ctx.say("In this section we compare head-to-head the two requested profiles and relate them to their "
                "predictions.")
        ctx.say("The table below shows how their differences in attributes affect their model predictions.")
    ctx.node_x1 = est._find_leaf_node(ctx.x1_model)
    ctx.leaf_x1 = ctx.node_x1.node_id
    ctx.node_x2 = est._find_leaf_node(ctx.x2_model)
    ctx.leaf_x2 = ctx.node_x2.node_id
    ctx.pred_x1 = est.predict(ctx.x1_model)
    ctx.pred_x2 = est.predict(ctx.x2_model)
    ctx.pred_delta = ctx.pred_x1 - ctx.pred_x2

    for which, node, pred, row in ((1, ctx.node_x1, ctx.pred_x1, ctx.x1_model),
                                   (2, ctx.node_x2, ctx.pred_x2, ctx.x2_model)):
        hit = truncation_hit(est, node, pred)
        if hit is None:
            continue
        if not ctx.summary:
            ctx.say(truncation_note(est, which, hit, ctx.rnd))
        untruncated = est.predict(row, truncation=False)
        if which == 1:
            ctx.pred_x1_truncated, ctx.pred_x1_UNtruncated = True, untruncated
        else:
            ctx.pred_x2_truncated, ctx.pred_x2_UNtruncated = True, untruncated

    if ctx.pred_x1_truncated or ctx.pred_x2_truncated:
        p1 = ctx.pred_x1_UNtruncated if ctx.pred_x1_truncated else ctx.pred_x1
        p2 = ctx.pred_x2_UNtruncated if ctx.pred_x2_truncated else ctx.pred_x2
        ctx.pred_delta_UNtruncated_float = p1 - p2
        ctx.pred_delta_UNtruncated = est._smart_round_str(ctx.pred_delta_UNtruncated_float, decimal_places=ctx.rnd)
    # The conclusion grades this difference unless the narrative settles on the untruncated one.
    ctx.concl_pred_x1, ctx.concl_pred_x2, ctx.concl_pred_delta = ctx.pred_x1, ctx.pred_x2, ctx.pred_delta
