// Elastic-net regularisation paths by cyclic coordinate descent.
//
// Objective at penalty alpha (X and y are taken as given: centre them first
// when an intercept is wanted):
//   (1/(2n)) ||y - Xw||^2 + alpha*l1_ratio*||w||_1 + 0.5*alpha*(1-l1_ratio)*||w||^2
// Both routines stop a penalty when the duality gap of the n-scaled problem
// is at most tol * ||y||^2, as scikit-learn's enet_path and celer do.
#pragma once
#include <optional>
#include <vector>

#include "common/types.hpp"

namespace qelta {

// Which path routine computes a path.
enum class PathKind { Enet = 0, Celer = 1 };

struct EnetPathOptions {
  double l1_ratio = 0.5;
  double eps = 1e-3;       // smallest / largest penalty of an automatic grid
  int n_alphas = 100;      // length of an automatic grid
  double tol = 1e-4;       // relative duality-gap tolerance
  int max_iter = 1000;     // coordinate-descent epochs per penalty (enet)
  int precompute = -1;     // enet only: -1 Gram when n > p, 0 never, 1 always
  // celer only
  int max_ws_iter = 20;    // working-set rounds per penalty
  int max_epochs = 50000;  // epochs per working-set subproblem
  int p0 = 10;             // first working-set size
  bool prune = false;      // working sets may shrink to twice the support
};

struct EnetPathResult {
  Vec alphas;               // penalties, largest first
  Mat coefs;                // n_features x n_alphas, column i at alphas[i]
  Vec dual_gaps;            // final gap of each penalty, divided by n
  std::vector<int> n_iter;  // epochs (enet) or working-set rounds (celer)
  bool converged = true;    // false when some penalty ran out of iterations
  int n_unconverged = 0;    // penalties whose descent stopped at its cap with the gap above tol
};

// Automatic penalty grid: n_alphas values from the largest useful penalty
// max|X_c^T y_c| / (n * l1_ratio) down to eps times it, evenly spaced on a
// log scale, largest first. fit_intercept centres X and y implicitly. A
// largest penalty at or below 1e-15 gives n_alphas copies of 1e-15.
// Throws std::invalid_argument for l1_ratio 0 or n_alphas < 1.
Vec enet_alpha_grid(const MatRef& X, const VecRef& y, double l1_ratio, double eps,
                    int n_alphas, bool fit_intercept);

// Elastic-net path (scikit-learn's enet_path): warm-started cyclic coordinate
// descent with gap-safe screening over `alphas` (sorted largest first) or
// over the automatic grid when `alphas` is empty; coef_init starts the first
// penalty. Non-finite X or y give NaN coefficients instead of iterating.
EnetPathResult enet_path(const MatRef& X, const VecRef& y, const EnetPathOptions& opt,
                         const std::optional<Vec>& alphas = std::nullopt,
                         const std::optional<Vec>& coef_init = std::nullopt);

// The same path by Gram descent from Q = X'X, q = X'y, y'y and the row count
// n of X, for callers that already hold the Gram matrix (sub-paths on
// column subsets take its submatrix).
EnetPathResult enet_path_gram(const Mat& Q, const Vec& q, double y_norm2, Index n,
                              const EnetPathOptions& opt,
                              const std::optional<Vec>& alphas = std::nullopt,
                              const std::optional<Vec>& coef_init = std::nullopt);

// Elastic-net path with working sets (celer's celer_path for the lasso
// problem): the same solutions within the tolerance, found by solving
// growing subproblems on the most promising features.
EnetPathResult celer_path(const MatRef& X, const VecRef& y, const EnetPathOptions& opt,
                          const std::optional<Vec>& alphas = std::nullopt,
                          const std::optional<Vec>& coef_init = std::nullopt);

// Dispatches to enet_path or celer_path.
EnetPathResult solve_path(PathKind kind, const MatRef& X, const VecRef& y,
                          const EnetPathOptions& opt,
                          const std::optional<Vec>& alphas = std::nullopt,
                          const std::optional<Vec>& coef_init = std::nullopt);

}  // namespace qelta
