/*
 * Scores each ridge penalty by its test R^2 on the folds, then refits the best one on all rows.
 * Each fold builds one CentredRidge from its training rows, which centres the data and forms a
 * single cross-product matrix; every penalty then costs one shifted solve on that matrix. The fold
 * scores fill a penalty-by-fold table whose row means decide the winner, and the final refit goes
 * through the same class.
 */
#include "solvers/ridge_cv.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/arrays.hpp"

namespace qelta {
namespace {

// Solves (A + alpha I) x = b for a symmetric positive semi-definite A. A
// singular system (only possible at alpha 0) falls back to the
// minimum-norm least-squares solution, as scikit-learn does.
Vec solve_spd_shifted(const Mat& A, const Vec& b, double alpha) {
  Mat M = A;
  M.diagonal().array() += alpha;
  // The factorisation works on its own copy, so M is still intact for the fallback below.
  Eigen::LLT<Mat> llt(M);
  if (llt.info() == Eigen::Success) return llt.solve(b);
  return M.completeOrthogonalDecomposition().solve(b);
}

// Ridge on centred data, reusing the Gram (or kernel) matrix over penalties.
class CentredRidge {
 public:
  CentredRidge(const MatRef& X, const VecRef& y, bool fit_intercept)
      : n_(X.rows()), p_(X.cols()) {
    x_offset_ = Vec::Zero(p_);
    y_offset_ = 0.0;
    if (fit_intercept && n_ > 0) {
      x_offset_ = X.colwise().mean().transpose();
      y_offset_ = y.mean();
    }
    Xc_ = X.rowwise() - x_offset_.transpose();
    yc_ = y.array() - y_offset_;
    // Picks the smaller system: 20 rows and 100 columns give a 20 x 20 matrix instead of 100 x
    // 100. Xty_ stays empty in the kernel form, so fit must branch on the same flag.
    kernel_ = p_ > n_;
    if (kernel_) {
      G_ = Xc_ * Xc_.transpose();
    } else {
      G_ = Xc_.transpose() * Xc_;
      Xty_ = Xc_.transpose() * yc_;
    }
  }

  RidgeFit fit(double alpha) const {
    RidgeFit out;
    if (kernel_) {
      // Rests on X'(XX' + alpha I)^-1 y = (X'X + alpha I)^-1 X'y, so both branches give the same
      // coefficients for alpha > 0.
      const Vec dual = solve_spd_shifted(G_, yc_, alpha);
      out.coef = Xc_.transpose() * dual;
    } else {
      out.coef = solve_spd_shifted(G_, Xty_, alpha);
    }
    // Undoes the centring; without an intercept both offsets are zero and this yields 0.
    out.intercept = y_offset_ - x_offset_.dot(out.coef);
    return out;
  }

 private:
  Index n_, p_;
  Vec x_offset_;
  double y_offset_;
  Mat Xc_;
  Vec yc_;
  bool kernel_;
  Mat G_;
  Vec Xty_;
};

}  // namespace

RidgeFit ridge_fit(const MatRef& X, const VecRef& y, double alpha, bool fit_intercept) {
  return CentredRidge(X, y, fit_intercept).fit(alpha);
}

double r2_score(const VecRef& y, const VecRef& y_hat) {
  if (y.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  const double numerator = (y - y_hat).squaredNorm();
  const double denominator = (y.array() - y.mean()).square().sum();
  if (numerator == 0.0) return 1.0;
  if (denominator == 0.0) return 0.0;
  return 1.0 - numerator / denominator;
}

RidgeCVResult ridge_cv(const MatRef& X, const VecRef& y, const std::vector<double>& alphas,
                       bool fit_intercept, const std::vector<Fold>& folds) {
  if (alphas.empty()) throw std::invalid_argument("ridge_cv: alphas must not be empty");
  // Written as a negated comparison so that a NaN penalty is rejected too.
  for (double a : alphas)
    if (!(a >= 0.0)) throw std::invalid_argument("ridge_cv: alphas must be >= 0");
  if (folds.empty()) throw std::invalid_argument("ridge_cv: at least one fold is needed");
  if (X.rows() != y.size()) throw std::invalid_argument("ridge_cv: X and y differ in length");
  // scipy's solve refuses these in RidgeCV's refit; fold fits would only
  // produce NaN scores first.
  if (!X.allFinite() || !y.allFinite())
    throw std::invalid_argument("ridge_cv: array must not contain infs or NaNs");

  const auto n_alphas = static_cast<Index>(alphas.size());
  const auto n_folds = static_cast<Index>(folds.size());
  Mat scores(n_alphas, n_folds);
  for (Index f = 0; f < n_folds; ++f) {
    const Fold& fold = folds[static_cast<std::size_t>(f)];
    const Mat X_test = take_rows(X, fold.test);
    const Vec y_test = take(y, fold.test);
    // Means come from the training rows alone, so the test rows do not influence the fit.
    const CentredRidge model(take_rows(X, fold.train), take(y, fold.train), fit_intercept);
    for (Index a = 0; a < n_alphas; ++a) {
      const RidgeFit w = model.fit(alphas[static_cast<std::size_t>(a)]);
      const Vec y_hat = (X_test * w.coef).array() + w.intercept;
      scores(a, f) = r2_score(y_test, y_hat);
    }
  }

  RidgeCVResult out;
  // One NaN fold makes a penalty's whole mean NaN; a one-row test fold does this to every penalty.
  out.mean_scores = scores.rowwise().mean();
  // The grid search ranks NaN means below every finite one; strict '>'
  // keeps the first of equal means.
  out.best_index = 0;
  bool have_finite = false;
  for (Index a = 0; a < n_alphas; ++a) {
    const double s = out.mean_scores(a);
    if (std::isnan(s)) continue;
    // Means of (NaN, 0.4, 0.6, 0.6) select index 2. Without have_finite, comparing against the NaN
    // at index 0 would always be false and index 0 would stay.
    if (!have_finite || s > out.mean_scores(out.best_index)) {
      out.best_index = a;
      have_finite = true;
    }
  }
  out.alpha = alphas[static_cast<std::size_t>(out.best_index)];
  const RidgeFit full = ridge_fit(X, y, out.alpha, fit_intercept);
  out.coef = full.coef;
  out.intercept = full.intercept;
  return out;
}

}  // namespace qelta
