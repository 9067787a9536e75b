"""The importance table: one share per feature, optionally signed."""
import numpy as np
import pandas as pd


def importance_tables(rel_importance, feature_colors, names, show_direction):
    """(df_out in feature order, df_out_sorted_final in decreasing share)."""
    rel_importance = np.asarray(rel_importance, dtype=np.float64)
    if show_direction:
        colors = np.asarray(feature_colors, dtype=np.float64)
        df_out = pd.DataFrame({"Importance": rel_importance, "Signed Importance": rel_importance * np.sign(colors),
                               "colors": colors}, index=names)
    else:
        df_out = pd.DataFrame({"Importance": rel_importance}, index=names)
    # Stable, so equal shares keep the feature order; undefined shares go last.
    sorted_final = df_out.sort_values("Importance", ascending=False, kind="stable", na_position="last")
    if show_direction:
        sorted_final = sorted_final.drop(columns="Importance")
    return df_out, sorted_final

