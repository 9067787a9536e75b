"""Everything a reader sees of a report: its printed lines, the texts of its matplotlib charts
and the DOT sources of its diagrams, gathered as the files are written."""
import contextlib
import io
import re

# "nan", "NaN" or "None" standing as a word: how a missing value leaks into a text.
MISSING_LEAK = re.compile(r"\b(nan|none)\b", re.IGNORECASE)


class ShownText:
    def __init__(self):
        self.printed = io.StringIO()
        self.charts = []     # (file, text) of every text artist of a saved figure
        self.diagrams = []   # DOT source of every rendered diagram

    def install(self, monkeypatch):
        import matplotlib.figure
        import matplotlib.text
        import pydot

        save, render, shown = matplotlib.figure.Figure.savefig, pydot.Dot.create_png, self

        def savefig(fig, fname, *args, **kwargs):
            shown.charts += [(str(fname), t.get_text()) for t in fig.findobj(matplotlib.text.Text) if t.get_text()]
            return save(fig, fname, *args, **kwargs)

        def create_png(graph, *args, **kwargs):
            shown.diagrams.append(graph.to_string())
            return render(graph, *args, **kwargs)

        monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
        monkeypatch.setattr(pydot.Dot, "create_png", create_png)
        return self

    def run(self, call):
        with contextlib.redirect_stdout(self.printed):
            return call()

    @property
    def lines(self):
        return self.printed.getvalue().split("\n")

    def leaks(self):
        """Every printed line, chart text and diagram line in which a missing value reads nan or None."""
        found = [("printed", line) for line in self.lines if MISSING_LEAK.search(line)]
        found += [(name, text) for name, text in self.charts if MISSING_LEAK.search(text)]
        found += [("diagram", line) for dot in self.diagrams for line in dot.split("\n") if MISSING_LEAK.search(line)]
        return found
