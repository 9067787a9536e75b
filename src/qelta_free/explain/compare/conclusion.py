"""The closing line: the similarity against the size of the prediction difference."""
from qelta_free.explain.compare.frame import TITLE_7, heading_lines

_SIZES = ((1, "very large", " prediction difference, in this case."),
          (0.5, "large", " prediction difference, in this case."),
          (0.2, "moderate", " prediction difference overall, in this case."),
          (0.05, "small", " prediction difference overall, in this case."))
_SMALLEST = ("very small", " prediction difference overall, in this case.")


def size_words(abs_pred_delta, non_neg_pred):
    r = abs_pred_delta / non_neg_pred
    for bound, word, ending in _SIZES:
        if r > bound:
            return word, ending
    return _SMALLEST


def conclusion_line(sim_qualitative, pred_x1, pred_x2, pred_delta, summary):
    starter = "\U0001f538 Conclusion: " if summary else ""
    if pred_x2 != 0:
        non_neg_pred = abs(pred_x2)
    elif pred_x1 != 0:
        non_neg_pred = abs(pred_x1)
    else:
        return (starter + "In this case, a " + sim_qualitative
                + " profile similarity didn't yield any measurable prediction difference overall.")
    word, ending = size_words(abs(pred_delta), non_neg_pred)
    return starter + sim_qualitative.capitalize() + " profile similarity translates into a " + word + ending


def run(ctx):
    if ctx.summary:
        ctx.say("")
    else:
        for line in heading_lines(TITLE_7):
            ctx.say(line)
    ctx.say(conclusion_line(ctx.sim_qualitative, ctx.concl_pred_x1, ctx.concl_pred_x2, ctx.concl_pred_delta,
                            ctx.summary))
