// Adaptive elastic net: a cross-validated ridge pilot, columns reweighted by
// |pilot coefficient| ** gamma, and a cross-validated elastic net on the
// reweighted columns whose coefficients are mapped back to the input
// columns. The same algorithm as the Python AdaptiveNetCV, for callers that
// run without the interpreter (the tree's leaf fits).
#pragma once
#include <array>
#include <optional>

#include "common/types.hpp"
#include "solvers/enet_cv.hpp"

namespace qelta {

// Penalties of the ridge pilot and the powers tried by the gamma search.
inline constexpr std::array<double, 8> kPilotAlphas = {0.01, 0.1, 0.5, 1.0, 5.0, 10.0, 50.0, 100.0};
inline constexpr std::array<double, 4> kGammaCandidates = {0.0, 0.5, 1.0, 2.0};

struct AdaptiveOptions {
  double l1_ratio = 0.5;
  std::optional<double> gamma;  // fixed power; empty searches kGammaCandidates by BIC
  int n_alphas = 50;            // elastic-net grid length (ignored with alphas)
  std::optional<Vec> alphas;    // given elastic-net penalties
  int cv_n_folds = 5;           // requested folds, lowered by usable_fold_count
  double eps = 1e-3;
  bool fit_intercept = true;
  int max_iter = 100;
  double tol = 1e-4;
  bool ts = false;              // forward-chaining folds instead of shuffled KFold(seed 123)
};

struct AdaptiveResult {
  double intercept = 0.0;   // intercept of the elastic net, unchanged
  Vec coef;                 // coefficients on the input columns
  double gamma = 0.0;       // power used (the winner after a search)
  Vec weights;              // 1 / |pilot coef| ** gamma; +inf for a zero pilot at gamma > 0
  int n_folds = 0;          // folds used; the caller's cv_n_folds becomes this
  // Pilot ridge.
  double pilot_alpha = 0.0;
  Vec pilot_coef;
  double pilot_intercept = 0.0;
  // Winning elastic net on the reweighted columns.
  double alpha = 0.0;       // its chosen penalty
  Vec alphas;               // its penalty grid, largest first
  Vec net_coef;             // its coefficients (on X / weights)
  Mat mse_path;             // its n_alphas x n_folds held-out errors
  // n * log(lowest mean CV error) + log(n) * non-zeros: one per candidate
  // of a search, or the single value of a fixed power.
  Vec bic;
};

// Adaptive elastic net on (X, y), equal to AdaptiveNetCV(...).fit(X, y) with
// the same options. A search keeps the first candidate with the strictly
// lowest BIC. Throws std::invalid_argument for mismatched shapes, bad fold
// counts, non-finite data (as the pilot ridge does) and when no candidate's
// BIC is below +inf; the elastic net's own errors propagate.
AdaptiveResult adaptive_fit(const MatRef& X, const VecRef& y, const AdaptiveOptions& opt);

}  // namespace qelta
