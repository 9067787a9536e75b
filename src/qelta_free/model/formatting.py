"""Number and time formatting shared by every report.

Rounding is Python's ``round``: the multiple of 10**-k nearest to the exact
binary value, ties to even. numpy scalars are turned into Python numbers
first, because numpy's own rounding scales the value and can land on the
other side of a tie.
"""
import numbers

import numpy as np
import pandas as pd

# What a reader sees wherever a value or a category is missing: sentences,
# tables, chart labels and diagrams alike, never "nan", "NaN" or "None".
MISSING_TEXT = "missing"


def as_python_number(x):
    if isinstance(x, np.integer):
        return int(x)
    if isinstance(x, np.floating):
        return float(x)
    return x


def smart_round_str(x, decimal_places=2, threshold=100.0, scientific_threshold=1000000.0,
                    tiny_threshold=0.001, scientific_places=2, use_compact=True):
    if not isinstance(x, numbers.Number) or isinstance(x, (bool, np.bool_)):
        return str(x)
    x = as_python_number(x)
    if x == 0:
        return "0"
    ax = abs(x)
    if 0 < ax < tiny_threshold:
        return f"{x:.{scientific_places}e}"
    if use_compact:
        for divisor, suffix in ((1000000000, "B"), (1000000, "M"), (1000, "K")):
            if ax >= divisor:
                return f"{round(x / divisor, 1):.1f}{suffix}"
    elif ax >= scientific_threshold:
        return f"{x:.{scientific_places}e}"
    if ax >= threshold:
        return str(round(x))
    return f"{x:.{decimal_places}f}"


def distinct_texts(values, fmt):
    """Texts of values shown side by side through ``fmt``, telling different values apart.

    The compact form rounds to one decimal of a thousand, so two years such
    as 2011 and 2007 would both read "2.0K" beside each other; when two
    different values would read alike, all are written in full instead. Where
    the full form still writes two different numbers alike (Unix seconds a day
    apart are both 1.70e+09; 150.2 and 150.4 are both 150), the numbers that
    share a text take as many digits as tell them apart, and the others keep
    their text.
    """
    texts = [fmt(v) for v in values]
    if not _clashes(values, texts):
        return texts
    texts = [fmt(v, use_compact=False) for v in values]
    for group in _clashes(values, texts):
        if all(_is_plain_number(values[i]) for i in group):
            for i, text in zip(group, _telling_apart([float(values[i]) for i in group])):
                texts[i] = text
    return texts


def _clashes(values, texts):
    """Positions grouped by shared text, for each text that two different values share."""
    by_text = {}
    for i, text in enumerate(texts):
        by_text.setdefault(text, []).append(i)
    return [group for group in by_text.values()
            if any(values[a] != values[b] for a in group for b in group if a < b)]


def _is_plain_number(x):
    return (isinstance(x, numbers.Real) and not isinstance(x, (bool, np.bool_))
            and bool(np.isfinite(float(x))))


def _telling_apart(numbers_):
    """Texts of these numbers with the fewest digits that write different numbers differently."""
    if all(v.is_integer() and abs(v) < 1e15 for v in numbers_):
        return [str(int(v)) for v in numbers_]
    for digits in range(18):
        texts = [_with_digits(v, digits) for v in numbers_]
        if not _clashes(numbers_, texts):
            return texts
    return [repr(v) for v in numbers_]


def _with_digits(v, digits):
    if v == 0:
        return "0"
    if 0.001 <= abs(v) < 1e15:
        return f"{v:.{digits}f}"
    return f"{v:.{digits + 2}e}"


def precision_round(number, digits=3):
    number = as_python_number(number)
    if isinstance(number, float) and not np.isfinite(number):
        # No exponent to read; the value is its own best rounding.
        return number
    exponent = int(f"{number:.6e}".split("e")[1])
    return round(number, digits - exponent)


def get_smart_time(secs_elapsed, rnd=2):
    secs_elapsed = as_python_number(secs_elapsed)
    s = round(secs_elapsed, rnd)
    if s < 60:
        return "1 second." if s == 1 else f"{s} seconds."
    if s < 3600:
        m = round(secs_elapsed / 60, rnd)
        return "1 minute." if m == 1 else f"{m} minutes."
    h = round(secs_elapsed / 3600, rnd)
    return "1 hour." if h == 1 else f"{h} hours."


def is_missing(value):
    """A single value that is missing in any of the forms tables carry (NaN, None, pd.NA, NaT)."""
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def same_value(a, b):
    """Two single values that read as the same: equal, or both missing."""
    if is_missing(a) or is_missing(b):
        return is_missing(a) and is_missing(b)
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def same_row(a, b):
    """Two rows of equal length whose values are the same in every position, a gap matching a gap."""
    return len(a) == len(b) and all(same_value(u, v) for u, v in zip(a, b))
