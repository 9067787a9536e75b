"""Signed effect labels, phrase joining and the truncation notes."""
import numpy as np


def color_shap(value, aim="increase"):
    text = str(value)
    if text.startswith("-"):
        sign, kind = "", "negative"
    elif text == "0":
        sign, kind = "", "zero"
    else:
        sign, kind = "+", "positive"
    if kind == "zero":
        emoji = "\U0001f7e1"
    elif (kind == "positive") == (aim == "increase"):
        emoji = "\U0001f7e2"
    else:
        emoji = "\U0001f534"
    return sign + text + " " + emoji


def join_or(phrases):
    """a; a and b; a, b, or c."""
    if len(phrases) == 1:
        return phrases[0]
    if len(phrases) == 2:
        return phrases[0] + " and " + phrases[1]
    return ", ".join(phrases[:-1]) + ", or " + phrases[-1]


def join_and_comma(phrases):
    """a; a, and b; a, b, and c."""
    if len(phrases) == 1:
        return phrases[0]
    return ", ".join(phrases[:-1]) + ", and " + phrases[-1]


def join_and(phrases):
    """a; a and b; a, b and c."""
    if len(phrases) <= 1:
        return "".join(phrases)
    return ", ".join(phrases[:-1]) + " and " + phrases[-1]


def sign(value):
    return 0 if value == 0 or np.isnan(value) else (1 if value > 0 else -1)


_SUBJECT_STARTS = ("user-defined lower bound of ", "user-defined upper bound of ", "training minimum (",
                   "training maximum (", "calculated leaf lower bound (", "calculated leaf upper bound (")
_SUBJECT_ENDS = (".", ".", ").", ").", ").", ").")


def truncation_note(ctx, subject, value, leaf):
    """True when `value` lies exactly on one of the six bounds; names the first one outside summary mode."""
    est = ctx.est
    bounds = (est.y_LB, est.y_UB, est.Ymin_root, est.Ymax_root, leaf.yLB, leaf.yUB)
    for start, end, bound in zip(_SUBJECT_STARTS, _SUBJECT_ENDS, bounds):
        try:
            hit = bool(value == bound)
        except (TypeError, ValueError):
            hit = False
        if hit:
            if not ctx.summary:
                ctx.say("\u2139\ufe0f " + subject + " was truncated at the " + start + ctx.fmt(bound) + end)
            return True
    return False
