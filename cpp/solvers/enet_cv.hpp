// Cross-validated elastic net (scikit-learn's ElasticNetCV for one l1_ratio).
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "common/folds.hpp"
#include "common/types.hpp"
#include "solvers/enet_path.hpp"

namespace qelta {

struct EnetCVOptions {
  double l1_ratio = 0.5;
  double eps = 1e-3;
  int n_alphas = 100;             // automatic grid length (ignored with alphas)
  std::optional<Vec> alphas;      // given penalties (sorted largest first)
  bool fit_intercept = true;      // centre each training part and the refit data
  double tol = 1e-4;
  int max_iter = 1000;
  PathKind path = PathKind::Enet;  // routine of the fold paths and the refit
  // Working-set settings when path is Celer.
  int max_ws_iter = 20;
  int p0 = 10;
  bool prune = true;
};

struct EnetCVResult {
  double alpha = 0.0;   // chosen penalty (alpha_)
  Index best_index = 0; // its position in alphas
  Vec alphas;           // the grid (alphas_), largest first
  Mat mse_path;         // n_alphas x n_folds held-out mean squared errors
  Vec coef;             // refit coefficients on all rows
  double intercept = 0.0;
  double dual_gap = 0.0;
  int n_iter = 0;
  int64_t n_unconverged = 0;  // descents stopped at their cap above tol, folds and refit
};

// Grid from all rows (centred when fit_intercept), one path per fold on
// its training rows (centred the same way), mean squared test error per
// penalty and fold, the penalty with the smallest fold-averaged error
// (first on ties), and a refit on all rows from zero coefficients without
// a Gram matrix. Folds run in parallel; the result does not depend on the
// thread count. Throws std::invalid_argument on shape mismatch or empty
// folds, std::runtime_error when no averaged error is finite.
EnetCVResult enet_cv(const MatRef& X, const VecRef& y, const std::vector<Fold>& folds,
                     const EnetCVOptions& opt);

}  // namespace qelta
