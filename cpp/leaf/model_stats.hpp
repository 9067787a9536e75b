// Fit statistics of a linear model: R², the F test and the feature most
// correlated with the target.
#pragma once
#include "common/types.hpp"

namespace qelta {

// 1 - CDF of the F distribution with (dfn, dfd) degrees of freedom at F
// (Boost.Math); 1 for F <= 0 and 0 for F = +inf.
double f_upper_tail(double F, double dfn, double dfd);

// F-test p-value of a model with p_true features on n rows: 1 when p_true is
// 0; for a saturated model (n - p_true - 1 <= 0) 1 under `leaf_rule` and 0
// otherwise (the root model record); otherwise 1 - CDF at
// (SSR / p_true) / (SSE / (n - p_true - 1)). With `leaf_rule` an error of at
// most 1e-12 also gives 1 (a leaf fitted exactly). An undefined F (0/0)
// gives 1.
double f_test_pvalue(Index n, Index p_true, double ssr, double sse, bool leaf_rule);

// Pearson correlations of every column of X with y as numpy's corrcoef gives
// them (clipped to [-1, 1]); a constant column, or a constant y, gives 0.
Vec target_correlations(const MatRef& X, const VecRef& y);

struct TopCorrelated {
  Index index = 0;  // column position; the earliest among equal |correlation|
  double cor = 0;   // signed correlation
};

// The column most correlated with y in absolute value. X must have a column.
TopCorrelated top_correlated(const MatRef& X, const VecRef& y);

}  // namespace qelta
