"""Single-prediction explanation: explain."""
from qelta_free.explain import common, single
from qelta_free.explain.single.labels import color_shap


class ExplainMixin:
    """Single-prediction explanation: explain."""

    def explain(self, x_original, aim="auto", mode="report", prop_explained=0.9, min_diff=0, pred=None,
                actual=None, filename=None, rnd=2):
        """Print a sectioned report on why the row `x_original` received its prediction.

        `aim` ("auto", "increase" or "decrease") only sets the wording and
        colours; `mode` is "summary", "report" or "detailed". Charts are
        written to the working directory; `SHAP_table` keeps the row's largest
        Shapley values. Returns None.
        """
        single.explain(self, x_original, aim, mode, prop_explained, min_diff, pred, actual, filename, rnd)

    def _color_shap(self, value, aim="increase"):
        """Return a string for SHAP values using emojis instead of colors."""
        return color_shap(value, aim)

    def _size_reporter(self, pval, p, non_constant_ix, df_out, x_original, X_train_noNAs, feat_ix_in_path=None):
        return common.size_reporter(self, pval, p, non_constant_ix, df_out, x_original, X_train_noNAs,
                                    feat_ix_in_path)
