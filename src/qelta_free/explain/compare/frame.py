"""Report modes, titles and section headings of the comparison report."""
from qelta_free.model.display import file_stem as chart_suffix, in_notebook, today  # noqa: F401 - the sections' shared view

MODES = ("summary", "report", "detailed")

TITLE_SUMMARY = "\U0001f4cb QELTA\u2122 Profile Comparison Executive Summary"
TITLE_1 = "\U0001f538 Profile Similarity"
TITLE_2 = "\U0001f538 Feature Differences at a Glance"
TITLE_3 = "\U0001f538 Prediction Difference Analysis"
TITLE_4 = "\U0001f538 Root-to-Leaf Path"
TITLE_5 = "\U0001f538 Model Coefficients"
TITLE_6 = "\U0001f538 Additional Graphical Summaries"
TITLE_7 = "\U0001f538 Conclusion"


def check_mode(mode):
    mode = mode.lower()
    if mode not in MODES:
        raise ValueError("mode must be one of {'summary', 'report', 'detailed'}.")
    return mode


def report_title(mode):
    if mode == "summary":
        return TITLE_SUMMARY
    adj0 = "In-Depth " if mode == "detailed" else ""
    return "\U0001f5c2 QELTA\u2122 " + adj0 + "Profile Comparison Report"


def title_lines(mode):
    title = report_title(mode)
    return ["", title, "=" * len(title)]


def heading_lines(title):
    # len counts code points, so the emoji and the trade mark count one each.
    return ["", title, "-" * len(title)]

