"""Model presentation: coefficient tables, the printed report and tree diagrams."""
from qelta_free.report import coef_table, dot, plot, printed, truncated


class ReportMixin:
    """Model presentation: coefficient tables, the printed report and tree diagrams."""

    def _make_coef_summary_table(self, non_constant_ix, X_leaf_nc_ix, colnamesX, betas, curr_node, rnd,
                                 print_table=True):
        """Estimates, standard errors, t and p-values and significance codes of one linear model.

        Inserts "[Intercept]" at the front of ``colnamesX``: pass a fresh list.
        Returns (full table, coefficient positions in that list, number of
        categorical features shown, shown row labels, shown table).
        """
        return coef_table.make_coef_summary_table(self, non_constant_ix, X_leaf_nc_ix, colnamesX, betas,
                                                  curr_node, rnd, print_table)

    def print_model(self, tree=None, indent="    ", coeffs="auto", enc_table=True, rnd=2):
        """Print the fitted tree as nested questions with its leaf lines, or the depth-0 model report."""
        printed.print_model(self, tree, indent, coeffs, enc_table, rnd)

    def show_leaf_coefficients(self, leaves="all", enc_table=True, rnd=2):
        """Print the coefficient tables of the chosen leaves ("all", one id or ids), left to right."""
        printed.show_leaf_coefficients(self, leaves, enc_table, rnd)

    def _model_to_dot(self, n_coefs_to_display=2, rnd=1):
        return dot.tree_graph(self, n_coefs_to_display, rnd)

    def _model_to_dot2(self, n_coefs_to_display=2, rnd=1):
        return dot.tree_graph(self, n_coefs_to_display, rnd, path=True)

    def plot_tree(self, filename=None, indiv=False, n_coefs_to_display=2, rnd=1):
        """Render the tree diagram to a PNG file in the working directory and show it.

        ``filename``: base name without extension (default: today's date);
        with ``indiv`` the last traced root-to-leaf path is highlighted and a
        given ``filename`` is used unchanged, else it gets the prefix
        "tree_plot_". In a notebook the whole-tree view returns an IPython
        ``Image``.
        """
        printed.require_fitted(self, "plot_tree")
        return plot.plot_tree(self, filename, indiv, n_coefs_to_display, rnd)

    def _print_truncated_df(self, df, head_rows=10, tail_rows=10):
        truncated.print_truncated_df(df, head_rows, tail_rows)
