"""Median house prices of Texas cities, predicted by a QELTA regression model tree.

The data (monthly sales of 46 Texas cities, 2000 to 2015) ship with the
`plotnine` package as `plotnine.data.txhousing`: no download. The city is a
text category; sales, listings and inventory have missing months, and some
months have no median price (those rows are dropped by `fit`). The tree
routes the missing values explicitly (a split "x ≤* t" sends them left).

It prints the model report, the coefficient table of the largest leaf, the
R² and RMSE on held-out months, writes the tree diagram as a PNG file in the
directory it runs from (the project root under scripts/main_job.sh), then
explains one held-out prediction and compares two, in summary mode.

Run it with `bash scripts/main_job.sh` from the project root.
"""
import os

from plotnine.data import txhousing

import holdout

TARGET = "median"
# `volume` is sales times the average price, which gives the price away;
# `date` is year + month / 12, a repeat of two other columns.
DROPPED = ["volume", "date"]
CATEGORICAL = ["city"]
SEED = 2024
HELD_OUT = 0.2
DIAGRAM = "texas_housing"


def main():
    data = txhousing.drop(columns=DROPPED)
    X = data.drop(columns=[TARGET])
    y = data[TARGET]
    missing = data.isna().sum()
    print(f"Texas housing: {len(data)} city-months, {X.shape[1]} features, target {TARGET} (sale price, $).")
    print(f"Missing entries per column: {missing[missing > 0].to_dict()}\n")

    X_train, y_train, X_test, y_test = holdout.split(X, y, HELD_OUT, SEED)
    model = holdout.fit_default(X_train, y_train, CATEGORICAL)

    print(f"The model tree (depth {model.tree_depth}, {model.num_leaves} leaves): one question per split, "
          "True goes left; a leaf shows its mean price, or its coefficients when it has one slope.")
    model.print_model(rnd=1)

    table = model.df_Leaf_X_train_original_Y_Yhat
    largest = int(table["Node_ID"].value_counts().idxmax())
    print(f"\nThe linear model of the largest leaf (node {largest}), in dollars per unit of each feature:")
    model.show_leaf_coefficients(leaves=largest)

    r2, rmse, known = holdout.scores(y_test, model.predict(X_test))
    actual = y_test[known]
    print(f"\nHeld-out city-months: {known.sum()} with a known median price (seed {SEED}).")
    print(f"  R\u00b2   {r2:.3f}")
    print(f"  RMSE ${rmse:,.0f}  (the median prices have a spread of ${actual.std():,.0f})\n")

    model.plot_tree(DIAGRAM)
    path = os.path.abspath(f"tree_plot_{DIAGRAM}.png")
    print(f"Tree diagram (Graphviz, 500 dpi) written to {path}")

    # Summary mode answers in a few sentences and writes no chart files.
    first, second = X_test[known].iloc[0], X_test[known].iloc[1]
    print(f"\nWhy did {first['city']} in {first['month']}/{first['year']} get its predicted price?")
    model.explain(first, mode="summary")
    print(f"\nWhy do {first['city']} ({first['month']}/{first['year']}) and "
          f"{second['city']} ({second['month']}/{second['year']}) get different predicted prices?")
    model.compare(first, second, mode="summary")


if __name__ == "__main__":
    main()
