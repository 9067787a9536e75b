"""Section 5: the top drivers of the prediction in one sentence."""
from qelta_free.explain import common
from qelta_free.model.formatting import MISSING_TEXT, is_missing

HEADING = "\U0001f539 Conclusion"


def run(ctx, key_factors, path):
    est, say = ctx.est, ctx.say
    if ctx.within_budget and not key_factors.skip_section1:
        names, values, adjectives = key_factors.top_names, key_factors.top_values, key_factors.top_adjectives
        positions = key_factors.top_positions
    else:
        names, values, positions = path.ranked_names, path.ranked_values, path.ranked_positions
        adjectives = [ctx.adjectives[j] for j in positions]
    names, values, adjectives, positions = names[:3], values[:3], adjectives[:3], positions[:3]
    nameY = common.target_name(est)
    phrases = []
    for adj, feat, value, j in zip(adjectives, names, values, positions):
        arrow = "\u2b06" if value > 0 else "\u2b07"
        if ctx.is_categorical(j) and is_missing(ctx.x_array[j]):
            # A gap is no category: unquoted, so it does not read as one named "missing".
            phrases.append(str(feat) + " (" + MISSING_TEXT + ": " + nameY + " " + arrow + ")")
        elif ctx.is_categorical(j):
            phrases.append(str(feat) + " ('" + str(adj) + "': " + nameY + " " + arrow + ")")
        else:
            phrases.append(str(adj) + str(feat) + " (" + nameY + " " + arrow + ")")
    n_rep = len(phrases)
    if n_rep == 0:
        if ctx.summary:
            say("")
        say("QELTA\u2122 identifies no clearly dominant factors.")
        return
    if ctx.summary:
        starter = "\U0001f539 Conclusion: "
        say("")
    else:
        say("")
        ctx.heading(HEADING)
        starter = ""
    if n_rep == 1:
        joined = phrases[0]
    elif n_rep == 2:
        joined = phrases[0] + " and " + phrases[1]
    else:
        joined = phrases[0] + ", " + phrases[1] + ", and " + phrases[2]
    tail = (" as the top driver of this prediction" if n_rep == 1
            else " as the top " + str(n_rep) + " drivers of this prediction")
    say(starter + "Across multiple perspectives, QELTA\u2122 identifies " + joined + tail
        + " \u2014 providing transparent insights for informed decision-making.")
