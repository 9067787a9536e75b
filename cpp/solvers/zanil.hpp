// Zanil: relaxed elastic net whose penalty index and relaxation weight theta
// are chosen together by cross-validation; the leaf regressor of the tree.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "solvers/enet_path.hpp"

namespace qelta {

struct ZanilOptions {
  double l1_ratio = 0.95;
  bool relax = true;
  int n_alphas = 50;
  int cv_n_folds = 5;            // requested; the fit lowers it for few rows
  double se_mult = 1.0;
  std::optional<double> tol;     // none: built-in tolerances
  bool TS = false;               // forward-chaining folds instead of shuffled
  int verbose = 1;               // verbosity of the full-data least-squares refit
};

// What the cross-validation reads from a fitted-to-be estimator.
struct ZanilCVSettings {
  double l1_ratio = 0.95;
  int n_alphas = 50;
  Vec theta_grid;                // non-increasing, first value 1
  int cv_n_folds = 5;
  bool TS = false;
  double cv_tol = 1e-3;
  double se_mult = 1.0;
};

struct ZanilChoice {
  Index lambda_idx = 0;  // penalty index (row of the error grid)
  Index theta_col = 0;   // column of the error grid
  double theta = 1.0;    // theta_grid[theta_col]
};

struct ZanilCVResult {
  Index lambda_star_idx = 0;
  double theta_star = 1.0;
  std::vector<Mat> cube;  // one n_alphas x n_thetas error grid per fold
  Notes notes;            // fallback notes of the least-squares refits
  int64_t n_unconverged = 0;  // descents stopped at their cap above tol (fold paths and sub-paths)
};

struct ZanilResult {
  Vec coef;
  double intercept = 0.0;
  Index n_samples = 0, n_features = 0;
  int cv_n_folds = 0;                      // effective fold count
  bool relaxed = true;                     // the fields below are set only then
  std::optional<Index> lambda_star_idx;
  std::optional<double> theta_star;
  Vec theta_grid;
  double main_tol = 0.0, cv_tol = 0.0;
  int n_thetas = 0;
  Notes notes;
  // Coordinate descents of every path of the fit (folds, main path, relaxed
  // sub-paths) that stopped at their iteration cap with the gap above tol.
  int64_t n_unconverged = 0;
};

// Path routine for a fold or sub-path of n rows and p columns (rule table:
// p < 50 enet; 0.95p < n < 1.05p: celer when l1_ratio > 0.3 and n < 350,
// else enet; n < 0.95p celer; otherwise enet).
PathKind zanil_path_kind(Index n, Index p, double l1_ratio);

// Class of the non-relaxed cross-validated elastic net: the same table with
// a cut of 0.4 on l1_ratio.
PathKind zanil_cv_kind(Index n, Index p, double l1_ratio);

// One-standard-error choice on the error cube (one grid per fold): the
// smallest penalty index whose fold-averaged error is within se_mult
// standard errors of the minimum; among its tied thetas the first when
// fewer_rows_than_cols, else the last. A NaN minimum returns its position.
ZanilChoice zanil_choose(const std::vector<Mat>& cube, const Vec& theta_grid, double se_mult,
                         bool fewer_rows_than_cols);

// Held-out errors of one fold: row i, column k is the test MSE of path point
// i relaxed by theta_grid[k]; repeated active sets reuse the first row.
// Fallback notes of the refits are appended to notes.
Mat zanil_path_mse(const MatRef& X_train_c, const VecRef& y_train_c, const MatRef& X_test,
                   const VecRef& y_test, const MatRef& path_coefs, const VecRef& path_alphas,
                   const VecRef& Xt_mean, double yt_mean, const ZanilCVSettings& s, Notes& notes);

// Cross-validation of the penalty index and theta over the folds of the
// uncentred X, y (folds in parallel; independent of the thread count).
// Throws std::invalid_argument when the rows cannot make the folds.
ZanilCVResult zanil_perform_cv(const MatRef& X, const VecRef& y, const ZanilCVSettings& s);

// Full fit: everything the Python estimator stores. Reentrant (no shared
// state): callers may fit many at once from their own OpenMP loop, where
// the inner fold loop then runs on the calling thread. Throws
// std::invalid_argument on mismatched shapes or too few rows for the folds.
ZanilResult zanil_fit(const MatRef& X, const VecRef& y, const ZanilOptions& opt);

}  // namespace qelta
