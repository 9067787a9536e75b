// Fitting the sparse linear model of one leaf (or of the depth-0 root model):
// the regressor, its truncation constant and bounds, clipped fitted values,
// unscaling, description-length pruning and the leaf's fit statistics.
//
// Everything here is plain C++ on Eigen and safe to call from several threads
// at once (no shared state); tree growth fits leaves in parallel through
// fit_leaf.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "leaf/mdl.hpp"
#include "leaf/model_stats.hpp"
#include "leaf/scaling.hpp"
#include "leaf/spreads.hpp"
#include "leaf/truncation.hpp"

namespace qelta {

enum class LeafModelKind { Zanil, Adaptive };

// The estimator's options as one leaf sees them, already resolved by the
// caller: scaling is "none" once a non-stationary time series switched it off,
// tol is EN_tol or its depth rule, trunc_list the resolved candidate list,
// mdl is MDL_leaves and not inside cross-validation.
struct LeafOptions {
  Scaling scaling = Scaling::Robust;
  LeafModelKind model = LeafModelKind::Zanil;  // model_in_leaves "zanil" or anything else
  double l1_ratio = 0.99;
  bool relax = true;
  int n_alphas = 50;     // Zanil n_alphas; AdaptiveNetCV alphas
  int n_folds = 5;       // n_foldsEN
  double se = 1.0;       // seEN, used from 10 rows on
  double tol = 1e-4;     // EN_tol
  bool gamma_cv = true;  // AdaptiveNetCV gamma "cv" (any case)
  double gamma = 1.0;    // the fixed power otherwise
  std::vector<double> trunc_list;
  TruncSettings trunc;   // min_samples_trunc, TS, notStationary, truncGlobal, y_LB/y_UB, YLB_root0/YUB_root0
  bool mdl = true;
  int verbose = 1;       // > 0 keeps the least-squares fallback notes of the pruning refits
};

// What the leaf regressor gave: intercept, coefficients and, for a relaxed
// Zanil, its relaxation weight.
struct RegressorFit {
  double intercept = 0;
  Vec coefs;
  std::optional<double> theta_star;
  Notes notes;
};

// Fits the leaf regressor of opt.model on (X, y); `n` decides the mean model
// (below 3 rows) and Zanil's standard-error rule (se only from 10 rows on).
// Throws std::runtime_error when the solver is not part of this build.
RegressorFit fit_leaf_regressor(const MatRef& X, const VecRef& y, Index n, const LeafOptions& opt);

// Unscaling data of a model: the option's kind, the scaler's statistics and
// the scaler column of each model column (empty: all of them, in order).
struct UnscaleInfo {
  Scaling kind = Scaling::None;
  const ScalerStats* stats = nullptr;
  const std::vector<Index>* nc_ix = nullptr;
};

// The leaf model result: the model on the columns of X_scaled.
struct LeafModelResult {
  Vec betas;                         // p + 1, scaled space, intercept first
  Vec betas_orig;                    // original units (empty in the short form)
  double sse = 0;                    // error of y_hat_star
  Vec y_hat_star;                    // fitted values clipped to the effective bounds
  std::vector<Index> nonzero_betas_ix;  // 0, then cols_ix + 1
  std::vector<Index> cols_ix;        // active columns, ascending
  double yLB = 0, yUB = 0;           // leaf bounds after the crossing repair (user bounds only)
  TruncChoice t_star;                // t* and its candidate index (-1: fixed or repaired value)
  bool keepEN = true;                // false only for a Zanil whose relaxation weight is below 0.1
  Notes notes;
};

// Fits the model of one leaf on its scaled columns X_scaled (n rows), picks
// t*, repairs crossing bounds, clips and, unless `short_form`, unscales.
// sse_vec: the search work array (may be null).
LeafModelResult fit_leaf_model(const MatRef& X_scaled, const VecRef& y, Index n, const LeafSpreads& sp,
                               const LeafOptions& opt, Vec* sse_vec, const UnscaleInfo& unscale,
                               bool short_form = false);

// Same from a given model (intercept, coefs, keepEN) instead of a regressor fit.
LeafModelResult finish_leaf_model(const MatRef& X_scaled, const VecRef& y, double intercept, const VecRef& coefs,
                                  bool keepEN, const LeafSpreads& sp, const LeafOptions& opt, Vec* sse_vec,
                                  const UnscaleInfo& unscale, bool short_form = false);

// Everything a leaf Node holds, for one block of rows.
struct LeafFitResult {
  Index n = 0;                 // rows
  Index p = 0;                 // varying columns (= nc_ix.size())
  LeafSpreads spreads;         // sigma_yL, sigma_yH, ymin, ymax
  double ybar = 0;
  bool constant_leaf = false;  // no varying column: the mean alone (print the constant-leaf note outside CV)
  std::vector<Index> nc_ix;    // varying columns of X, ascending
  ScalerStats scaler;          // fitted on all columns of X; kind None when scaling is "none"
  Mat X_scaled;                // all columns of X transformed (a copy of X with scaling "none")
  Vec betas;                   // p + 1 on the scaled varying columns (pruned when pruning ran);
                               // the mean alone for a constant leaf
  Vec betas_orig;              // original units; empty for a constant leaf
  Index p_true = 0;
  double SSE = 0, SST = 0, SSR = 0;
  bool R2_defined = false;     // false: R2 is "-" (SST <= 1e-12)
  double R2 = 0;               // max(SSR / SST, 0)
  double Fpval = 1;
  Vec Y_hat;                   // clipped fitted values (the mean, unclipped, for a constant leaf)
  double yLB = 0, yUB = 0;
  TruncChoice trunc_star;      // constant leaf: 0.1
  bool keepEN = false;
  std::vector<Index> zanil_feats;  // active columns of the leaf model before pruning, positions within nc_ix
  bool pruned = false;         // description-length pruning ran
  TopCorrelated top;           // column of X most correlated with y (index into X's columns)
  Notes notes;
};

// The whole leaf for tree growth: X is the leaf's feature block with missing
// values already filled (all columns), y its target. Spreads, varying
// columns, scaler on all columns, the model on the scaled varying columns,
// pruning when opt.mdl and the model dropped its elastic-net part, R², F test
// and top-correlated column. Plain C++: call it with the GIL released, from
// several threads at once if wanted. Throws std::invalid_argument on shape
// errors; solver errors propagate. X is taken by value and becomes the
// scaled block (X_scaled): a caller done with its block moves it in.
LeafFitResult fit_leaf(Mat X, const VecRef& y, const LeafOptions& opt);

}  // namespace qelta
