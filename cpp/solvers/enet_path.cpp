/*
 * Computes elastic-net solutions over a descending list of penalties, each descent starting from
 * the coefficients of the previous penalty. The descents work on the objective multiplied by n, so
 * penalties are scaled up on the way in and gaps divided by n on the way out. One descent keeps
 * the residual R = y - Xw current, the other keeps Qw = Q w; both must match w whenever a gap is
 * computed, because gaps decide stopping and screening. The working-set path reuses the residual
 * descent on chosen columns and checks the gap over all columns itself.
 */
#include "solvers/enet_path.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "common/gram.hpp"

namespace qelta {
namespace {

constexpr double kDblEps = std::numeric_limits<double>::epsilon();
constexpr double kResolution = 1e-15;  // numpy's finfo(float64).resolution
const double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double fsign(double f) { return f == 0.0 ? 0.0 : (f > 0.0 ? 1.0 : -1.0); }
inline double fmax2(double x, double y) { return x > y ? x : y; }

// numpy.geomspace(start, stop, num): powers of ten over a linspace of the
// exponents, with both ends set exactly.
Vec geomspace(double start, double stop, int num) {
  Vec out(num);
  if (num <= 0) return out;
  const double a = std::log10(start), b = std::log10(stop);
  // For start 1, stop 0.001 and num 4 the exponents are 0, -1, -2, -3, giving 1, 0.1, 0.01, 0.001.
  // A single point has no step, which also avoids dividing by zero.
  const double step = num > 1 ? (b - a) / (num - 1) : 0.0;
  for (int k = 0; k < num; ++k) out[k] = std::pow(10.0, a + k * step);
  // Going through log10 and pow can miss the ends by a rounding error, so both are overwritten.
  out[0] = start;
  if (num > 1) out[num - 1] = stop;
  return out;
}

// Duality gap of the n-scaled problem 0.5||R||^2 + a||w||_1 + b/2||w||^2
// with the dual point R scaled into the feasible set.
double gap_formulation_a(double alpha, double beta, double w_l1, double w_l2sq, double r_norm2,
                         double ry, double dual_norm, bool gap_smaller_eps) {
  const double primal = 0.5 * (r_norm2 + beta * w_l2sq) + alpha * w_l1;
  // R is a feasible dual point only if no |X_j'R - beta*w_j| exceeds alpha; otherwise it is shrunk
  // until the largest equals alpha. With one column x = 1, y = 3, w = 0, alpha = 1, beta = 0, the
  // dual norm is 3 and the scale 1/3: primal 4.5, dual -0.5 + 3 = 2.5, gap 2.
  const double scale = dual_norm > alpha ? alpha / dual_norm : 1.0;
  const double dual = -0.5 * scale * scale * (r_norm2 + beta * w_l2sq) + scale * ry;
  double gap = primal - dual;
  // Near the optimum the difference of two nearly equal objectives is only
  // accurate to a few ulps of the primal; call that converged.
  if (gap_smaller_eps && std::fabs(gap) <= 2 * kDblEps * primal) gap = 0.0;
  return gap;
}

struct Gap {
  double gap;
  double dual_norm;
};

// The gap without an l1 penalty, where dn is ||X'R||^2 (the dual norm
// reported with it); a pure least-squares problem (beta 0) reports dn as
// the gap too.
Gap gap_no_l1(double beta, double w_l2sq, double r_norm2, double ry, double dn, bool gap_smaller_eps) {
  // The dual below divides by beta, so it exists only with a ridge term. The squared gradient norm
  // serves instead, as it is zero exactly at a least-squares solution.
  if (beta == 0) return {dn, dn};
  const double primal = 0.5 * (r_norm2 + beta * w_l2sq);
  const double dual = -0.5 * r_norm2 + ry - 1.0 / (2 * beta) * dn;
  double gap = primal - dual;
  if (gap_smaller_eps && std::fabs(gap) <= 2 * kDblEps * primal) gap = 0.0;
  return {gap, dn};
}

// Gap over the columns `cols` of X (the others hold zero coefficients).
// Fills XtA[j] = X_j'R - beta*w_j for j in cols.
Gap gap_naive(const MatRef& X, const VecRef& y, const Vec& w, const Vec& R, Vec& XtA,
              const std::vector<Index>& cols, double alpha, double beta, bool gap_smaller_eps) {
  double w_l2sq = 0.0;
  if (beta > 0)
    for (Index j : cols) w_l2sq += w[j] * w[j];
  const double r_norm2 = R.squaredNorm();
  const double ry = R.dot(y);
  if (alpha == 0) {
    double dn = 0.0;
    for (Index j : cols) {
      XtA[j] = X.col(j).dot(R);
      dn += XtA[j] * XtA[j];
    }
    return gap_no_l1(beta, w_l2sq, r_norm2, ry, dn, gap_smaller_eps);
  }
  double dn = 0.0, w_l1 = 0.0;
  bool first = true;
  for (Index j : cols) {
    XtA[j] = X.col(j).dot(R) - beta * w[j];
    const double a = std::fabs(XtA[j]);
    if (first || a > dn) dn = a;
    first = false;
    w_l1 += std::fabs(w[j]);
  }
  return {gap_formulation_a(alpha, beta, w_l1, w_l2sq, r_norm2, ry, dn, gap_smaller_eps), dn};
}

// The gap is in n-scaled units. n_iter is 0 when the starting point already met the tolerance.
struct CdOut {
  double gap;
  int n_iter;
  bool converged;
};

// Cyclic coordinate descent on the columns `cols`, residual R = y - Xw kept
// up to date, with gap-safe screening. tol_abs is an absolute gap bound.
CdOut cd_naive(const MatRef& X, const VecRef& y, Vec& w, Vec& R, const Vec& norm2,
               const std::vector<Index>& cols, double alpha, double beta, double tol_abs,
               double d_w_tol, int max_iter, bool do_screening, bool early_stopping,
               double y_norm2) {
  // On entry R must equal y - Xw and w must be zero outside cols, since neither the gap nor the
  // sweeps look at other columns. Both w and R are updated in place and stay consistent on return,
  // which lets the next penalty continue from them.
  const Index p = X.cols();
  Vec XtA = Vec::Zero(p);
  // The screening radius and the scaled dual point need a positive l1 penalty; without one no
  // feature can be ruled out.
  if (alpha == 0) do_screening = false;
  Gap g = gap_naive(X, y, w, R, XtA, cols, alpha, beta, false);
  if (early_stopping && g.gap <= tol_abs) return {g.gap, 0, true};

  std::vector<Index> active = cols;
  std::vector<char> excluded(p, 0);
  auto screen = [&](bool first) {
    // The optimal dual point lies within this radius of the current one. The absolute value and
    // the small multiple of y_norm2 keep the radius valid when rounding makes the gap tiny or
    // negative.
    const double radius = std::sqrt(2 * (std::fabs(g.gap) + 4 * kDblEps * y_norm2)) / alpha;
    std::vector<Index> next;
    next.reserve(cols.size());
    for (Index j : cols) {
      // A zero column adds nothing to R, so its coefficient can be cleared without correcting the
      // residual.
      if (first && norm2[j] == 0) {
        w[j] = 0;
        excluded[j] = 1;
        continue;
      }
      // Exclusion is final within one call: later screens only shrink the active set.
      if (!first && excluded[j]) continue;
      const double xj_theta = XtA[j] / fmax2(alpha, g.dual_norm);
      // Scaled distance of feature j from the point where its constraint binds; beyond the radius
      // its optimal coefficient must be zero. With alpha 1, gap 0.02, norm2 1 and beta 0 the
      // radius is about 0.2, so XtA[j] = 0.5 with a dual norm of at most 1 gives 0.5 and the
      // feature is dropped.
      const double d_j = (1 - std::fabs(xj_theta)) / std::sqrt(norm2[j] + beta);
      if (d_j <= radius) {
        next.push_back(j);
        excluded[j] = 0;
      } else {
        if (w[j] != 0) {
          // Clearing a nonzero coefficient must give its contribution back to the residual, or R
          // no longer equals y - Xw.
          R.noalias() += w[j] * X.col(j);
          w[j] = 0;
        }
        excluded[j] = 1;
      }
    }
    active.swap(next);
  };
  if (do_screening) screen(true);

  for (int it = 0; it < max_iter; ++it) {
    double w_max = 0.0, d_w_max = 0.0;
    for (Index j : active) {
      if (norm2[j] == 0.0) continue;
      const double w_j = w[j];
      // Correlation of column j with the residual as if feature j were absent: adding w_j *
      // norm2[j] cancels its own part in R without touching the vector.
      const double tmp = X.col(j).dot(R) + w_j * norm2[j];
      // Soft-thresholding gives the exact minimiser in this coordinate. With tmp -5, alpha 2,
      // norm2 1 and beta 0.5 the result is -(5 - 2) / 1.5 = -2; any |tmp| up to alpha gives zero.
      w[j] = fsign(tmp) * fmax2(std::fabs(tmp) - alpha, 0.0) / (norm2[j] + beta);
      if (w[j] != w_j) R.noalias() += (w_j - w[j]) * X.col(j);
      d_w_max = fmax2(d_w_max, std::fabs(w[j] - w_j));
      w_max = fmax2(w_max, std::fabs(w[j]));
    }
    // A gap costs a pass over all of cols, so it waits until the largest step is small relative to
    // the largest coefficient: 0.0005 against 10 is 5e-5 and passes a d_w_tol of 1e-4. Testing
    // w_max first avoids 0/0. With at most one active feature a single sweep is already exact for
    // that set, and the last sweep is checked so that the reported gap is not left over from an
    // earlier one.
    if (w_max == 0.0 || d_w_max / w_max <= d_w_tol || it == max_iter - 1 || active.size() <= 1) {
      g = gap_naive(X, y, w, R, XtA, cols, alpha, beta, true);
      if (g.gap <= tol_abs) return {g.gap, it + 1, true};
      // The gap and XtA were just refreshed together, and the screen needs both from the same
      // residual.
      if (do_screening) screen(false);
    }
  }
  return {g.gap, max_iter, false};
}

Gap gap_gram(const Vec& w, double alpha, double beta, const Vec& Qw, const Vec& q, double y_norm2,
             Vec& XtA, bool gap_smaller_eps) {
  // Residual quantities come from expanding ||y - Xw||^2, so neither X nor y is needed. For x = 1,
  // y = 3, w = 2 this gives r_norm2 = 9 + 4 - 12 = 1 and ry = 9 - 6 = 3, the same as from R = 1.
  const Index p = w.size();
  const double w_l2sq = beta > 0 ? w.squaredNorm() : 0.0;
  const double q_dot_w = w.dot(q);
  const double wQw = w.dot(Qw);
  const double r_norm2 = y_norm2 + wQw - 2.0 * q_dot_w;
  const double ry = y_norm2 - q_dot_w;
  if (alpha == 0) {
    XtA = q - Qw;
    const double dn = XtA.squaredNorm();
    return gap_no_l1(beta, w_l2sq, r_norm2, ry, dn, gap_smaller_eps);
  }
  double dn = 0.0;
  for (Index j = 0; j < p; ++j) {
    XtA[j] = q[j] - Qw[j] - beta * w[j];
    const double a = std::fabs(XtA[j]);
    if (j == 0 || a > dn) dn = a;
  }
  return {gap_formulation_a(alpha, beta, w.lpNorm<1>(), w_l2sq, r_norm2, ry, dn, gap_smaller_eps),
          dn};
}

// The same descent on the Gram matrix Q = X'X, q = X'y, Qw = Q w kept up to
// date: each coordinate costs O(p) instead of O(n).
CdOut cd_gram(const Mat& Q, const Vec& q, double y_norm2, Vec& w, Vec& Qw, double alpha,
              double beta, double tol_abs, double d_w_tol, int max_iter) {
  // Qw must equal Q w on entry and is kept so through sweeps and screening, just as R is in the
  // residual descent.
  const Index p = w.size();
  Vec XtA = Vec::Zero(p);
  bool do_screening = alpha != 0;
  Gap g = gap_gram(w, alpha, beta, Qw, q, y_norm2, XtA, false);
  // A singular Q may give a negative gap; only trust a non-negative one.
  if (0 <= g.gap && g.gap <= tol_abs) return {g.gap, 0, true};

  std::vector<Index> active(p);
  std::iota(active.begin(), active.end(), Index(0));
  std::vector<char> excluded(p, 0);
  auto screen = [&](bool first) {
    const double radius = std::sqrt(2 * (std::fabs(g.gap) + 4 * kDblEps * y_norm2)) / alpha;
    std::vector<Index> next;
    next.reserve(p);
    for (Index j = 0; j < p; ++j) {
      if (first && Q(j, j) == 0) {
        w[j] = 0;
        excluded[j] = 1;
        continue;
      }
      if (!first && excluded[j]) continue;
      const double xj_theta = XtA[j] / fmax2(alpha, g.dual_norm);
      const double d_j = (1 - std::fabs(xj_theta)) / std::sqrt(Q(j, j) + beta);
      if (d_j <= radius) {
        next.push_back(j);
        excluded[j] = 0;
      } else {
        if (w[j] != 0) {
          // Qw holds the fitted part rather than the remainder, so a dropped coefficient is
          // subtracted here where the residual version adds.
          Qw.noalias() -= w[j] * Q.col(j);
          w[j] = 0;
        }
        excluded[j] = 1;
      }
    }
    active.swap(next);
  };
  if (do_screening) screen(true);

  for (int it = 0; it < max_iter; ++it) {
    double w_max = 0.0, d_w_max = 0.0;
    for (Index j : active) {
      const double qjj = Q(j, j);
      if (qjj == 0.0) continue;
      const double w_j = w[j];
      // q[j] - Qw[j] equals X_j'R, so this is the same partial correlation as in the residual
      // descent, read from memory instead of computed by a dot product.
      const double tmp = q[j] - Qw[j] + w_j * qjj;
      w[j] = fsign(tmp) * fmax2(std::fabs(tmp) - alpha, 0.0) / (qjj + beta);
      if (w[j] != w_j) Qw.noalias() += (w[j] - w_j) * Q.col(j);
      const double d = std::fabs(w[j] - w_j);
      if (d > d_w_max) d_w_max = d;
      if (std::fabs(w[j]) > w_max) w_max = std::fabs(w[j]);
    }
    if (w_max == 0.0 || d_w_max / w_max <= d_w_tol || it == max_iter - 1 || active.size() <= 1) {
      g = gap_gram(w, alpha, beta, Qw, q, y_norm2, XtA, true);
      if (g.gap <= tol_abs) return {g.gap, it + 1, true};
      if (do_screening) screen(false);
    }
  }
  return {g.gap, max_iter, false};
}

void check_inputs(const MatRef& X, const VecRef& y, const std::optional<Vec>& alphas,
                  const std::optional<Vec>& coef_init) {
  if (y.size() != X.rows())
    throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows but y has " +
                                std::to_string(y.size()) + " values");
  if (alphas && alphas->size() == 0)
    throw std::invalid_argument("alphas must hold at least one penalty");
  if (coef_init && coef_init->size() != X.cols())
    throw std::invalid_argument("coef_init must hold one value per column of X");
}

// Non-finite data would only grind through every iteration to NaN.
bool nan_result(const MatRef& X, const VecRef& y, const Vec& alphas, EnetPathResult& res) {
  if (X.allFinite() && y.allFinite()) return false;
  res.alphas = alphas;
  res.coefs = Mat::Constant(X.cols(), alphas.size(), kNaN);
  res.dual_gaps = Vec::Constant(alphas.size(), kNaN);
  // No descent runs, so the iteration counts are zero and n_unconverged stays untouched although
  // converged turns false.
  res.n_iter.assign(alphas.size(), 0);
  res.converged = false;
  return true;
}


// Warm-started Gram descent over the penalties of `grid`.
void gram_path(const Mat& Q, const Vec& q, double y_norm2, Index n, const Vec& grid,
               const EnetPathOptions& opt, Vec& w, EnetPathResult& res) {
  // res must arrive with coefs, dual_gaps and n_iter already sized for the grid. w holds the start
  // for the first penalty and the solution of the last one afterwards.
  const Index k = grid.size();
  const double nd = static_cast<double>(n);
  const double tol_abs = opt.tol * y_norm2;
  // One full product is enough for the whole path, because the descent keeps Qw in step with w
  // from one penalty to the next.
  Vec Qw = Q * w;
  for (Index i = 0; i < k; ++i) {
    // Multiplying by n matches the unscaled sums in Q and q: penalty 0.1 with l1_ratio 0.5 and 100
    // rows gives l1 = l2 = 5.
    const double l1 = grid[i] * opt.l1_ratio * nd, l2 = grid[i] * (1.0 - opt.l1_ratio) * nd;
    CdOut o = cd_gram(Q, q, y_norm2, w, Qw, l1, l2, tol_abs, opt.tol, opt.max_iter);
    res.coefs.col(i) = w;
    res.dual_gaps[i] = o.gap / nd;
    res.n_iter[i] = o.n_iter;
    res.converged = res.converged && o.converged;
    res.n_unconverged += o.converged ? 0 : 1;
  }
}

Vec grid_from_xy(const Vec& xy, Index n, double l1_ratio, double eps, int n_alphas) {
  // The largest squared entry of X'y gives the smallest penalty at which all coefficients are
  // zero. For xy = (3, -4), n = 2 and l1_ratio 0.5, m is 16 and alpha_max is 4 / 1 = 4.
  double m = 0.0;
  for (Index j = 0; j < xy.size(); ++j) {
    const double s = xy[j] * xy[j];
    // The isnan test lets a NaN in; after that no comparison can replace it, so bad data yields a
    // NaN grid instead of a plausible one.
    if (j == 0 || s > m || std::isnan(s)) m = s;
  }
  const double alpha_max = std::sqrt(m) / (static_cast<double>(n) * l1_ratio);
  if (alpha_max <= kResolution) return Vec::Constant(n_alphas, kResolution);
  return geomspace(alpha_max, alpha_max * eps, n_alphas);
}

}  // namespace

Vec enet_alpha_grid(const MatRef& X, const VecRef& y, double l1_ratio, double eps, int n_alphas,
                    bool fit_intercept) {
  if (l1_ratio == 0)
    throw std::invalid_argument(
        "Automatic alpha grid generation is not supported for l1_ratio=0. Please supply a grid "
        "by providing your estimator with the appropriate `alphas=` argument.");
  if (n_alphas < 1) throw std::invalid_argument("n_alphas must be at least 1");
  if (y.size() != X.rows()) throw std::invalid_argument("X and y have different row counts");
  const Index n = X.rows();
  Vec xy;
  if (fit_intercept) {
    const Vec yc = y.array() - y.mean();
    const Vec x_mean = X.colwise().mean().transpose();
    // X is never copied and centred. The centred product equals X'yc - x_mean * sum(yc), and the
    // second term only removes what rounding leaves of a sum that is zero in theory.
    xy = X.transpose() * yc - x_mean * yc.sum();
  } else {
    xy = X.transpose() * y;
  }
  return grid_from_xy(xy, n, l1_ratio, eps, n_alphas);
}

EnetPathResult enet_path(const MatRef& X, const VecRef& y, const EnetPathOptions& opt,
                         const std::optional<Vec>& alphas, const std::optional<Vec>& coef_init) {
  check_inputs(X, y, alphas, coef_init);
  const Index n = X.rows(), p = X.cols();
  EnetPathResult res;
  Vec grid;
  if (alphas) {
    grid = *alphas;
    if (grid.size() > 1) std::sort(grid.data(), grid.data() + grid.size(), std::greater<double>());
  } else {
    grid = enet_alpha_grid(X, y, opt.l1_ratio, opt.eps, opt.n_alphas, false);
  }
  // This comes after the grid is built, since the NaN result still reports one column per penalty.
  if (nan_result(X, y, grid, res)) return res;
  const Index k = grid.size();
  res.alphas = grid;
  res.coefs.resize(p, k);
  res.dual_gaps.resize(k);
  res.n_iter.resize(k);
  Vec w = coef_init ? *coef_init : Vec::Zero(p);
  // Gram descent replaces work proportional to n by work proportional to p in each coordinate
  // update, which pays off when rows outnumber columns.
  const bool use_gram = opt.precompute == 1 || (opt.precompute == -1 && n > p);
  const double y_norm2 = y.squaredNorm();
  const double tol_abs = opt.tol * y_norm2;
  const double nd = static_cast<double>(n);

  if (use_gram) {
    const Mat Q = gram(X);
    const Vec q = X.transpose() * y;
    gram_path(Q, q, y_norm2, n, grid, opt, w, res);
  } else {
    Vec R = y - X * w;
    const Vec norm2 = X.colwise().squaredNorm().transpose();
    std::vector<Index> all(p);
    std::iota(all.begin(), all.end(), Index(0));
    for (Index i = 0; i < k; ++i) {
      const double l1 = grid[i] * opt.l1_ratio * nd, l2 = grid[i] * (1.0 - opt.l1_ratio) * nd;
      CdOut o = cd_naive(X, y, w, R, norm2, all, l1, l2, tol_abs, opt.tol, opt.max_iter, true, true,
                         y_norm2);
      res.coefs.col(i) = w;
      res.dual_gaps[i] = o.gap / nd;
      res.n_iter[i] = o.n_iter;
      res.converged = res.converged && o.converged;
      res.n_unconverged += o.converged ? 0 : 1;
    }
  }
  return res;
}

EnetPathResult celer_path(const MatRef& X, const VecRef& y, const EnetPathOptions& opt,
                          const std::optional<Vec>& alphas, const std::optional<Vec>& coef_init) {
  check_inputs(X, y, alphas, coef_init);
  // The automatic grid divides by l1_ratio, and the ranking of features relies on an l1
  // constraint, so pure ridge is refused.
  if (opt.l1_ratio <= 0 || opt.l1_ratio > 1)
    throw std::invalid_argument("l1_ratio must be in (0, 1] for the working-set path");
  const Index n = X.rows(), p = X.cols();
  const double nd = static_cast<double>(n);
  EnetPathResult res;
  Vec grid;
  if (alphas) {
    grid = *alphas;
    std::sort(grid.data(), grid.data() + grid.size(), std::greater<double>());
  } else {
    const double alpha_max = p > 0 ? (X.transpose() * y).cwiseAbs().maxCoeff() / nd : 0.0;
    grid = (alpha_max / opt.l1_ratio) * geomspace(1.0, opt.eps, opt.n_alphas).array();
  }
  if (nan_result(X, y, grid, res)) return res;
  const Index k = grid.size();
  res.alphas = grid;
  res.coefs.resize(p, k);
  res.dual_gaps.resize(k);
  res.n_iter.resize(k);

  Vec w = coef_init ? *coef_init : Vec::Zero(p);
  Vec R = y - X * w;
  const Vec norm2 = X.colwise().squaredNorm().transpose();
  const double y_norm2 = y.squaredNorm();
  const double tol_abs = opt.tol * y_norm2;
  std::vector<Index> all(p);
  std::iota(all.begin(), all.end(), Index(0));
  Vec XtA = Vec::Zero(p);
  std::vector<double> prio(p);
  std::vector<Index> order(p);

  for (Index i = 0; i < k; ++i) {
    const double l1 = grid[i] * opt.l1_ratio * nd, l2 = grid[i] * (1.0 - opt.l1_ratio) * nd;
    Index nnz = (w.array() != 0.0).count();
    // The first penalty starts from p0 features or the initial support if larger. Later penalties
    // start from the inherited support alone, because neighbouring solutions tend to share it.
    Index ws_size = i == 0 ? std::max<Index>(opt.p0, nnz) : std::max<Index>(nnz, 1);
    Gap g{0.0, 0.0};
    bool conv = false;
    int rounds = 0;
    for (int t = 0; t < opt.max_ws_iter; ++t) {
      rounds = t + 1;
      // Convergence is judged over all columns, since a small gap on the working set says nothing
      // about the features left out.
      g = gap_naive(X, y, w, R, XtA, all, l1, l2, true);
      if (g.gap <= tol_abs) {
        conv = true;
        break;
      }
      // Features already in the model always stay; the others rank by how
      // close their dual constraint is to binding.
      const double denom = fmax2(l1, g.dual_norm);
      for (Index j = 0; j < p; ++j) {
        if (w[j] != 0)
          prio[j] = -std::numeric_limits<double>::infinity();
        else if (norm2[j] == 0 || denom == 0)
          prio[j] = std::numeric_limits<double>::infinity();
        else
          prio[j] = (1 - std::fabs(XtA[j]) / denom) / std::sqrt(norm2[j] + l2);
      }
      nnz = (w.array() != 0.0).count();
      // With pruning the set follows the support: 3 nonzero features and p0 10 give 10, while 8
      // give 16. Without it the size doubles each round.
      if (t > 0) ws_size = opt.prune ? std::max<Index>(2 * nnz, opt.p0) : 2 * ws_size;
      if (t == opt.max_ws_iter - 1) ws_size = p;  // last round: the whole problem
      // Keeps at least one feature when there is one, and never more than p, so the range copied
      // from order stays within bounds.
      ws_size = std::clamp<Index>(ws_size, std::min<Index>(1, p), p);
      std::iota(order.begin(), order.end(), Index(0));
      // A stable sort breaks equal priorities by column index, which keeps the choice of working
      // set deterministic.
      std::stable_sort(order.begin(), order.end(),
                       [&](Index a, Index b) { return prio[a] < prio[b]; });
      std::vector<Index> ws(order.begin(), order.begin() + ws_size);
      // Back to column order, so the sweeps do not follow the priority ranking.
      std::sort(ws.begin(), ws.end());
      // Early subproblems need not be solved tightly: a gap of 10 with tol_abs 1 asks for 3, and a
      // gap of 2 asks for 1 because 0.6 lies below the final tolerance.
      const double tol_in = fmax2(0.3 * g.gap, tol_abs);
      // The result is ignored because it covers only the working set; the next full gap decides.
      // Screening is off, as the set is already a selection.
      cd_naive(X, y, w, R, norm2, ws, l1, l2, tol_in, opt.tol, opt.max_epochs, false, true, y_norm2);
    }
    // When the rounds run out, g predates the last descent, so the gap is measured again and may
    // still pass.
    if (!conv) {
      g = gap_naive(X, y, w, R, XtA, all, l1, l2, true);
      conv = g.gap <= tol_abs;
    }
    res.coefs.col(i) = w;
    res.dual_gaps[i] = g.gap / nd;
    // Counts the round that only confirms convergence, so a warm start that is already good enough
    // reports 1.
    res.n_iter[i] = rounds;
    res.converged = res.converged && conv;
    res.n_unconverged += conv ? 0 : 1;
  }
  return res;
}

EnetPathResult solve_path(PathKind kind, const MatRef& X, const VecRef& y,
                          const EnetPathOptions& opt, const std::optional<Vec>& alphas,
                          const std::optional<Vec>& coef_init) {
  return kind == PathKind::Celer ? celer_path(X, y, opt, alphas, coef_init)
                                 : enet_path(X, y, opt, alphas, coef_init);
}

}  // namespace qelta

namespace qelta {

EnetPathResult enet_path_gram(const Mat& Q, const Vec& q, double y_norm2, Index n,
                              const EnetPathOptions& opt, const std::optional<Vec>& alphas,
                              const std::optional<Vec>& coef_init) {
  // n cannot be recovered from Q, yet it scales penalties and gaps, so it must be the row count of
  // the X behind Q.
  const Index p = Q.rows();
  if (Q.cols() != p || q.size() != p) throw std::invalid_argument("Gram matrix and X'y do not match");
  if (alphas && alphas->size() == 0) throw std::invalid_argument("alphas must hold at least one penalty");
  if (coef_init && coef_init->size() != p)
    throw std::invalid_argument("coef_init must hold one value per column of X");
  EnetPathResult res;
  Vec grid;
  if (alphas) {
    grid = *alphas;
    if (grid.size() > 1) std::sort(grid.data(), grid.data() + grid.size(), std::greater<double>());
  } else {
    if (opt.l1_ratio == 0)
      throw std::invalid_argument("Automatic alpha grid generation is not supported for l1_ratio=0.");
    grid = grid_from_xy(q, n, opt.l1_ratio, opt.eps, opt.n_alphas);
  }
  const Index k = grid.size();
  // y_norm2 is tested too because it sets the absolute tolerance and enters each gap.
  if (!Q.allFinite() || !q.allFinite() || !std::isfinite(y_norm2)) {
    res.alphas = grid;
    res.coefs = Mat::Constant(p, k, kNaN);
    res.dual_gaps = Vec::Constant(k, kNaN);
    res.n_iter.assign(k, 0);
    res.converged = false;
    return res;
  }
  res.alphas = grid;
  res.coefs.resize(p, k);
  res.dual_gaps.resize(k);
  res.n_iter.resize(k);
  Vec w = coef_init ? *coef_init : Vec::Zero(p);
  gram_path(Q, q, y_norm2, n, grid, opt, w, res);
  return res;
}

}  // namespace qelta
