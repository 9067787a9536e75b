"""Profile comparison: compare."""
from qelta_free.explain.compare import run_compare


class CompareMixin:
    """Profile comparison: compare."""

    def compare(self, x1, x2, mode="report", prop_explained=1.0, filename=None, rnd=2):
        """Explain why the profiles `x1` and `x2` receive different predictions.

        Prints a sectioned report (`mode`: "summary", "report" or "detailed")
        and writes its charts to the working directory, their names ending in
        `filename` (today's date when none). `prop_explained` is the share of
        the total that the listed features explain; `rnd` the decimals of the
        reported numbers. Returns None.
        """
        run_compare(self, x1, x2, mode, prop_explained, filename, rnd)
