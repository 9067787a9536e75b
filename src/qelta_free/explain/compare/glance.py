"""Feature differences at a glance: the largest differences in the root model's scale."""
from dataclasses import dataclass

import numpy as np
import pandas as pd

from qelta_free.explain.compare.cut import explained_share_cut
from qelta_free.explain.common import is_categorical
from qelta_free.explain.compare.frame import TITLE_2, heading_lines, in_notebook
from qelta_free.model.formatting import distinct_texts

GLANCE_CAP = 10


@dataclass(frozen=True)
class GlanceRecord:
    ix: np.ndarray
    names: np.ndarray
    explained_diff: float
    entries: list          # difference texts of the kept features whose given values differ
    n_positive: int        # features whose scaled difference is above 0
    total: float


def difference_text(name, x, y, categorical, fmt):
    """The text of one kept feature, or None when its two given values read the same."""
    if str(x) == str(y):
        return None
    x_missing, y_missing = pd.isna(x), pd.isna(y)
    if x_missing and not y_missing:
        return name + " (missing vs. " + (str(y) if categorical else fmt(y)) + ")"
    if not x_missing and y_missing:
        return name + " (" + (str(x) if categorical else fmt(x)) + " vs. missing)"
    if categorical:
        if x != y:
            return name + " being '" + str(x) + "' instead of '" + str(y) + "'"
        return "the same value of " + name
    a, b = distinct_texts([x, y], fmt)
    return name + " (" + a + " vs. " + b + ")"


def qualifiers(n, p, m):
    if not n < p:
        return "", "all "
    if n < m:
        return "", "at least "
    if n > m:
        return "meaningfully ", ""
    return "", ""


def closing_sentence(entries, p, m, summary):
    n = len(entries)
    if n == 0:
        # Reached when the kept features read the same in both profiles (both missing, say).
        if summary:
            return "\U0001f538 Concretely, they do not differ in the given values of their most different features."
        return "Takeaway: The two profiles do not differ in the given values of their most different features."
    adverb, adverb2 = qualifiers(n, p, m)
    listed = entries[0] if n == 1 else str(n) + " factors: " + ", ".join(entries[:-1]) + ", and " + entries[-1]
    if summary:
        return "\U0001f538 Concretely, they differ " + adverb + "in " + listed + "."
    return "Takeaway: The two profiles differ " + adverb + "in " + adverb2 + listed + "."


def measure(ctx):
    est = ctx.est
    abs_delta_feat = np.abs(np.asarray(ctx.x1_encoded_scaled, dtype=np.float64)
                            - np.asarray(ctx.x2_encoded_scaled, dtype=np.float64))
    cut = explained_share_cut(abs_delta_feat, ctx.prop_explained, GLANCE_CAP)
    ix = cut.ix
    fmt = lambda v, **kw: est._smart_round_str(v, decimal_places=ctx.rnd, **kw)  # noqa: E731
    entries = []
    for j in ix:
        name = ctx.colnamesX_array[j]
        categorical = is_categorical(est, j)
        text = difference_text(str(name), ctx.x1_array[j], ctx.x2_array[j], categorical, fmt)
        if text is not None:
            entries.append(text)
    return GlanceRecord(ix=ix, names=ctx.colnamesX_array[ix], explained_diff=cut.explained_perc,
                        entries=entries, n_positive=int(np.sum(abs_delta_feat > 0)), total=cut.total)


def run(ctx):
    rec = measure(ctx)
    if not ctx.summary:
        for line in heading_lines(TITLE_2):
            ctx.say(line)
        if rec.total > 0:
            type_plot = "dumbbell" if len(rec.names) < 3 else "radar"
            if in_notebook():
                ctx.say("The " + type_plot + " plot below reveals the main feature differences between the two "
                        "requested profiles.")
            else:
                ctx.say("The " + type_plot + " plot saved to your device shows the main feature differences "
                        "between the two requested profiles.")
            ctx.est._plot_profile_comparison(
                rec.names, np.asarray(ctx.x1_encoded_noNAs)[rec.ix], np.asarray(ctx.x2_encoded_noNAs)[rec.ix],
                ctx.sim_qualitative, rec.explained_diff, np.asarray(ctx.mins)[rec.ix],
                np.asarray(ctx.maxs)[rec.ix], ctx.filename)
        else:
            # Every difference is zero once missing values are filled: a chart would share out 0/0.
            ctx.say("No chart is drawn: the two profiles coincide in every feature the model sees.")
    ctx.say("")
    ctx.say(closing_sentence(rec.entries, ctx.p, rec.n_positive, ctx.summary))
    return rec
