// Cross-validated ridge regression with given penalties and folds, equal to
// scikit-learn's RidgeCV(alphas, fit_intercept, cv=folds).
//
// Ridge objective at penalty alpha: ||y - Xw - b||^2 + alpha * ||w||^2 (the
// penalty is not scaled by n, and the intercept b is not penalised).
#pragma once
#include <vector>

#include "common/folds.hpp"
#include "common/types.hpp"

namespace qelta {

struct RidgeFit {
  Vec coef;
  double intercept = 0.0;
};

struct RidgeCVResult {
  double alpha = 0.0;      // chosen penalty
  Index best_index = 0;    // its position in the given penalties
  Vec mean_scores;         // mean test R^2 over the folds, one per penalty
  Vec coef;                // refit on all rows at the chosen penalty
  double intercept = 0.0;
};

// Ridge fit of y on X at one penalty (scikit-learn's Ridge with the Cholesky
// solver): centres X and y when fit_intercept, then solves the normal
// equations, or their kernel form when X has more columns than rows.
RidgeFit ridge_fit(const MatRef& X, const VecRef& y, double alpha, bool fit_intercept);

// scikit-learn's r2_score on one fold: NaN below two rows; a constant target
// gives 1 when predicted exactly, else 0.
double r2_score(const VecRef& y, const VecRef& y_hat);

// Cross-validated ridge over `alphas` (each >= 0) and `folds`. Each penalty
// scores the mean over folds of the test R^2 (RidgeCV's default scorer when
// folds are given, as in its grid search); the highest mean wins, the first
// of equal means, NaN means rank last and all-NaN picks the first penalty.
// The winner is refitted on all rows. Throws std::invalid_argument for an
// empty or negative penalty list, no folds, or NaN / infinite X or y.
RidgeCVResult ridge_cv(const MatRef& X, const VecRef& y, const std::vector<double>& alphas,
                       bool fit_intercept, const std::vector<Fold>& folds);

}  // namespace qelta
