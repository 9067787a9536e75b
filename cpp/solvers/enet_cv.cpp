/*
 * Chooses an elastic-net penalty by cross-validation and refits with it. The input is checked
 * first, then one descending grid is fixed for all folds, so row i of the error table means the
 * same penalty in each column. Folds run in parallel, each solving a path on its own copy of the
 * training rows and filling its own column. The fold-averaged errors then pick the penalty for a
 * final fit on all rows.
 */
#include "solvers/enet_cv.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/arrays.hpp"
#include "common/parallel.hpp"

namespace qelta {
namespace {

// max_iter bounds working-set rounds for Celer but descent epochs for Enet. Fields not set here
// keep their defaults, so the Enet folds still choose between Gram and residual descent by shape.
EnetPathOptions path_options(const EnetCVOptions& opt) {
  EnetPathOptions po;
  po.l1_ratio = opt.l1_ratio;
  po.eps = opt.eps;
  po.tol = opt.tol;
  if (opt.path == PathKind::Celer) {
    po.max_ws_iter = opt.max_iter;
    po.p0 = opt.p0;
    po.prune = opt.prune;
  } else {
    po.max_iter = opt.max_iter;
  }
  return po;
}

// Centres X and y in place when an intercept is fitted and returns the
// offsets taken off (zero without an intercept).
void centre_for_intercept(bool fit_intercept, Mat& X, Vec& y, Vec& x_off, double& y_off) {
  x_off = Vec::Zero(X.cols());
  y_off = 0.0;
  if (!fit_intercept) return;
  x_off = X.colwise().mean().transpose();
  y_off = y.mean();
  X.rowwise() -= x_off.transpose();
  y.array() -= y_off;
}

}  // namespace

EnetCVResult enet_cv(const MatRef& X, const VecRef& y, const std::vector<Fold>& folds,
                     const EnetCVOptions& opt) {
  const Index n = X.rows();
  if (y.size() != n)
    throw std::invalid_argument("X has " + std::to_string(n) + " rows but y has " +
                                std::to_string(y.size()) + " values");
  if (folds.empty()) throw std::invalid_argument("cross-validation needs at least one fold");
  for (const Fold& f : folds) {
    if (f.train.empty() || f.test.empty())
      throw std::invalid_argument("every fold needs training and test rows");
    for (Index r : f.train)
      if (r < 0 || r >= n) throw std::invalid_argument("fold row index out of range");
    for (Index r : f.test)
      if (r < 0 || r >= n) throw std::invalid_argument("fold row index out of range");
  }

  EnetCVResult res;
  if (opt.alphas) {
    if (opt.alphas->size() == 0) throw std::invalid_argument("alphas must not be empty");
    res.alphas = *opt.alphas;
    std::sort(res.alphas.data(), res.alphas.data() + res.alphas.size(), std::greater<double>());
  } else {
    res.alphas = enet_alpha_grid(X, y, opt.l1_ratio, opt.eps, opt.n_alphas, opt.fit_intercept);
  }
  const Index k = res.alphas.size();
  const Index n_folds = static_cast<Index>(folds.size());
  res.mse_path.resize(k, n_folds);
  const EnetPathOptions po = path_options(opt);
  std::vector<int64_t> fold_stops(static_cast<std::size_t>(n_folds), 0);

  ItemErrors errors;
#pragma omp parallel for schedule(dynamic)
  // An exception must not leave an OpenMP loop, so each fold body goes through errors and rethrow
  // waits until the loop is over. Folds share no written element: each one touches only column f
  // and slot f, hence no lock.
  for (Index f = 0; f < n_folds; ++f) errors.run(f, [&] {
    const Fold& fold = folds[f];
    Mat Xt = take_rows(X, fold.train);
    Vec yt = take(y, fold.train);
    Vec x_off;
    double y_off;
    centre_for_intercept(opt.fit_intercept, Xt, yt, x_off, y_off);
    const EnetPathResult path = solve_path(opt.path, Xt, yt, po, res.alphas);
    fold_stops[static_cast<std::size_t>(f)] = path.n_unconverged;
    const Mat Xs = take_rows(X, fold.test);
    const Vec ys = take(y, fold.test);
    // Test rows stay uncentred; each path point carries its own intercept.
    const Vec intercepts = (y_off - (x_off.transpose() * path.coefs).array()).transpose();
    Mat resid = Xs * path.coefs;
    for (Index i = 0; i < path.coefs.cols(); ++i)
      resid.col(i).array() += intercepts[i] - ys.array();
    res.mse_path.col(f) = resid.array().square().colwise().mean().transpose();
  });
  errors.rethrow();

  // Folds weigh equally whatever their test size: errors 1 and 3 average to 2 even with 10 and 30
  // test rows.
  const Vec mean_mse = res.mse_path.rowwise().mean();
  Index best = -1;
  for (Index i = 0; i < k; ++i)
    if (std::isfinite(mean_mse[i]) && (best < 0 || mean_mse[i] < mean_mse[best])) best = i;
  // A single NaN average is fatal even if other penalties have finite errors; an infinite one is
  // merely passed over while some finite average exists.
  if (best < 0 || (mean_mse.array().isNaN()).any())
    throw std::runtime_error("cross-validated errors are not finite: X or y holds NaN or infinity");
  res.best_index = best;
  res.alpha = res.alphas[best];

  // Refit on all rows, centred when an intercept is wanted.
  Mat Xc = X;
  // Centring works in place, so the refit needs its own copies of the caller's data.
  Vec yc = y;
  Vec x_off;
  double y_off;
  centre_for_intercept(opt.fit_intercept, Xc, yc, x_off, y_off);
  EnetPathOptions ro = po;
  ro.precompute = 0;
  Vec one(1);
  one << res.alpha;
  const EnetPathResult fit = solve_path(opt.path, Xc, yc, ro, one);
  res.coef = fit.coefs.col(0);
  // Undoes the centring: with y_off 10, x_off 2 and a coefficient of 3 the intercept is 10 - 2*3 =
  // 4.
  res.intercept = opt.fit_intercept ? y_off - x_off.dot(res.coef) : 0.0;
  res.dual_gap = fit.dual_gaps[0];
  res.n_iter = fit.n_iter[0];
  for (const int64_t s : fold_stops) res.n_unconverged += s;
  res.n_unconverged += fit.n_unconverged;
  return res;
}

}  // namespace qelta
