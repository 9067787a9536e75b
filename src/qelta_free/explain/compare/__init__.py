"""Profile comparison: why two profiles receive different predictions.

Each section is one module over the per-call ``CompareContext``; this driver
runs them in report order.
"""
from qelta_free.explain.common import check_rnd
from qelta_free.explain.compare import (conclusion, effects, extras, glance, narrative, paths, pies, predictions,
                                        prepare, profile_similarity, table)
from qelta_free.explain.compare.context import CompareContext
from qelta_free.explain.compare.frame import check_mode, title_lines


def run_compare(est, x1, x2, mode="report", prop_explained=1.0, filename=None, rnd=2, out=print):
    mode = check_mode(mode)
    check_rnd(rnd)
    ctx = CompareContext(est=est, mode=mode, prop_explained=prop_explained, filename=filename,
                         rnd=rnd, out=out)
    ctx.x1_array, ctx.x2_array = x1, x2
    prepare.prepare(ctx)
    # Nothing is printed before the preparation has succeeded.
    for line in title_lines(ctx.mode):
        ctx.say(line)
    profile_similarity.run(ctx)
    glance.run(ctx)
    predictions.run(ctx)
    effects.run(ctx)
    if table.run(ctx):
        narrative.run(ctx)
    pies.run(ctx)
    paths.run(ctx)
    extras.run(ctx)
    conclusion.run(ctx)
    return None
