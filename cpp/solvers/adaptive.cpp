/*
 * Runs the whole adaptive fit on one set of folds: a ridge pilot gives a coefficient per column,
 * weights_for turns these into penalties weights, and fit_candidate solves the elastic net on the
 * reweighted columns and rates it by BIC. Without a fixed gamma this is repeated for each
 * candidate power and the lowest BIC is kept. Sharing the folds between candidates makes their
 * errors comparable. The winner's coefficients belong to the scaled columns and are divided by the
 * weights at the end.
 */
#include "solvers/adaptive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/folds.hpp"
#include "solvers/ridge_cv.hpp"

namespace qelta {
namespace {

// |c| ** g as numpy computes an array to a scalar power: square roots and
// squares take the exact fast paths, other powers go through pow.
double abs_pow(double c, double g) {
  const double a = std::abs(c);
  if (g == 0.5) return std::sqrt(a);
  if (g == 2.0) return a * a;
  if (g == 1.0) return a;
  return std::pow(a, g);
}

Vec weights_for(const Vec& pilot, double g) {
  Vec w(pilot.size());
  // A pilot of 0.25 with g 0.5 gives 1 / 0.5 = 2, so weak columns shrink more. A zero pilot gives
  // +inf for g > 0, but weight 1 for g = 0, because pow(0, 0) is 1.
  for (Index j = 0; j < pilot.size(); ++j) w(j) = 1.0 / abs_pow(pilot(j), g);
  return w;
}

struct Candidate {
  EnetCVResult net;
  double bic = std::numeric_limits<double>::quiet_NaN();
};

Candidate fit_candidate(const MatRef& X, const VecRef& y, const Vec& weights,
                        const std::vector<Fold>& folds, const EnetCVOptions& eo) {
  // Column division (not multiplication by |pilot| ** g) keeps the rounding
  // of the Python estimator; a +inf weight zeroes its column.
  const Mat X_w = X.array().rowwise() / weights.transpose().array();
  Candidate c;
  c.net = enet_cv(X_w, y, folds, eo);
  // Each row of mse_path is one penalty, so this averages over the folds.
  const Vec mean_mse = c.net.mse_path.rowwise().mean();
  // numpy's min: any NaN makes the minimum NaN.
  double best_mse = std::numeric_limits<double>::infinity();
  for (Index i = 0; i < mean_mse.size(); ++i) {
    // std::min(best, NaN) would return best and hide the NaN, hence the explicit test.
    if (std::isnan(mean_mse(i))) {
      best_mse = mean_mse(i);
      break;
    }
    best_mse = std::min(best_mse, mean_mse(i));
  }
  const auto n = static_cast<double>(X.rows());
  const auto n_coefs = static_cast<double>((c.net.coef.array() != 0.0).count());
  // With 100 rows, an error of 0.5 and 3 non-zeros this is 100 * -0.693 + 4.605 * 3, about -55.5.
  // The intercept is not counted.
  c.bic = n * std::log(best_mse) + std::log(n) * n_coefs;
  return c;
}

}  // namespace

AdaptiveResult adaptive_fit(const MatRef& X, const VecRef& y, const AdaptiveOptions& opt) {
  const Index n = X.rows();
  if (y.size() != n)
    throw std::invalid_argument("adaptive_fit: X has " + std::to_string(n) + " rows but y has " +
                                std::to_string(y.size()) + " values");
  AdaptiveResult res;
  res.n_folds = usable_fold_count(n, opt.cv_n_folds);
  const std::vector<Fold> folds =
      opt.ts ? time_series_splits(n, res.n_folds) : kfold_splits(n, res.n_folds, true, 123u);

  const RidgeCVResult pilot = ridge_cv(
      X, y, std::vector<double>(kPilotAlphas.begin(), kPilotAlphas.end()), opt.fit_intercept, folds);
  res.pilot_alpha = pilot.alpha;
  res.pilot_coef = pilot.coef;
  res.pilot_intercept = pilot.intercept;

  EnetCVOptions eo;
  eo.l1_ratio = opt.l1_ratio;
  eo.eps = opt.eps;
  eo.n_alphas = opt.n_alphas;
  eo.alphas = opt.alphas;
  eo.fit_intercept = opt.fit_intercept;
  eo.tol = opt.tol;
  eo.max_iter = opt.max_iter;
  eo.path = PathKind::Enet;

  Candidate best;
  Vec best_weights;
  if (!opt.gamma) {
    res.bic.resize(static_cast<Index>(kGammaCandidates.size()));
    double best_bic = std::numeric_limits<double>::infinity();
    bool found = false;
    for (std::size_t k = 0; k < kGammaCandidates.size(); ++k) {
      const double g = kGammaCandidates[k];
      Vec w = weights_for(pilot.coef, g);
      Candidate c = fit_candidate(X, y, w, folds, eo);
      res.bic(static_cast<Index>(k)) = c.bic;
      // Strict: on equal criteria the smaller power stays; NaN never wins.
      if (c.bic < best_bic) {
        best_bic = c.bic;
        res.gamma = g;
        best = std::move(c);
        best_weights = std::move(w);
        found = true;
      }
    }
    // Reached when every BIC was NaN or +inf, since neither is below the starting value.
    if (!found)
      throw std::invalid_argument(
          "AdaptiveNetCV: no gamma candidate (0, 0.5, 1, 2) gave a finite cross-validated "
          "error; X or y holds missing or infinite values");
  } else {
    res.gamma = *opt.gamma;
    res.bic.resize(1);
    best_weights = weights_for(pilot.coef, res.gamma);
    best = fit_candidate(X, y, best_weights, folds, eo);
    res.bic(0) = best.bic;
  }

  res.weights = std::move(best_weights);
  // Must run before net_coef takes over best.net.coef below, and after the weights have been moved
  // into res. A +inf weight turns a finite net coefficient into 0, so a column the pilot dropped
  // stays out.
  res.coef = best.net.coef.array() / res.weights.array();
  res.intercept = best.net.intercept;
  res.alpha = best.net.alpha;
  res.alphas = std::move(best.net.alphas);
  res.net_coef = std::move(best.net.coef);
  res.mse_path = std::move(best.net.mse_path);
  return res;
}

}  // namespace qelta
