// Scores of one cross-validation fold: the fold error and the four
// truncation variants that progressive depth selection compares.
#pragma once
#include "common/types.hpp"

namespace qelta {

// Fold error of held-out predictions: SSE / SST around the held-out targets'
// own mean (1 - R²). Held-out targets that are all equal (two or more rows)
// leave R² undefined and give NaN; a single row gives inf or NaN by IEEE
// division. NaN in the predictions gives NaN.
double fold_error(const VecRef& y, const VecRef& y_hat);

// Values of the depth-0 model of a fold, fitted on its training rows, that
// the truncation variants clip with.
struct FoldRoot {
  double ybar = 0.0;                 // training mean
  double ymin = 0.0, ymax = 0.0;     // training target range
  double ylb = 0.0, yub = 0.0;       // the fold root model's own bounds
};

// Fold errors of one model under the four variants, in the order
// plain, global truncation, leaf-mean averaging (psi 0.1), combined.
struct VariantScores {
  double plain = 0.0, global_trunc = 0.0, psi01 = 0.0, both = 0.0;
};

// Clipped predictions of the depth-0 fold root model under the four variants.
// raw: unclipped held-out predictions; n_train, p_true: training rows and
// nonzero slopes of the model (for the F test that blends toward the mean).
struct RootPredictions {
  Vec plain, global_trunc, psi01, both;
};
RootPredictions root_variant_predictions(const VecRef& y_test, const VecRef& raw, Index n_train, Index p_true,
                                         const FoldRoot& root, double y_LB, double y_UB);
VariantScores root_variant_scores(const VecRef& y_test, const VecRef& raw, Index n_train, Index p_true,
                                  const FoldRoot& root, double y_LB, double y_UB);

// Fold errors of a tree under the four variants. pred_psi1 / pred_psi01: the
// tree's held-out predictions made with psi 1 and psi 0.1.
VariantScores tree_variant_scores(const VecRef& y_test, const VecRef& pred_psi1, const VecRef& pred_psi01,
                                  const FoldRoot& root, double y_LB, double y_UB);

}  // namespace qelta
