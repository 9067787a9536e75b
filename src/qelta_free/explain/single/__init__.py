"""The single-prediction explanation: a frame and one module per report section."""
from qelta_free.explain.single import closest, conclusion, extremes, frame, key_factors, path


def explain(est, x_original, aim="auto", mode="report", prop_explained=0.9, min_diff=0, pred=None, actual=None,
            filename=None, rnd=2, say=print):
    ctx, ecdf_y = frame.prepare(est, x_original, aim, mode, prop_explained, min_diff, pred, actual, filename, rnd,
                                say)
    frame.title_block(ctx, actual, ecdf_y)
    ctx.aim = frame.resolve_aim(ctx, ctx.aim)
    section1 = key_factors.run(ctx)
    section2 = closest.run(ctx)
    section3 = path.run(ctx, section2)
    extremes.run(ctx, section2, section1, section3)
    conclusion.run(ctx, section1, section3)
