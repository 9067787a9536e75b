#include "solvers/zanil.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/arrays.hpp"
#include "common/cpu.hpp"
#include "common/folds.hpp"
#include "common/parallel.hpp"
#include "common/gram.hpp"
#include "solvers/enet_cv.hpp"
#include "solvers/turbosolve.hpp"

namespace qelta {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kActiveRel = 1e-9;  // |beta_j| above this share of max|beta| is active

// numpy.sign: NaN stays NaN, so it never equals another sign.
inline double npsign(double v) { return std::isnan(v) ? kNaN : (v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0)); }

Mat take_cols(const MatRef& X, const std::vector<Index>& cols) {
  Mat out(X.rows(), static_cast<Index>(cols.size()));
  for (size_t c = 0; c < cols.size(); ++c) out.col(static_cast<Index>(c)) = X.col(cols[c]);
  return out;
}

// Active set of a coefficient vector; a NaN maximum selects nothing.
std::vector<Index> active_set(const Eigen::Ref<const Vec>& beta) {
  double m = 0.0;
  bool nan = false;
  for (Index j = 0; j < beta.size(); ++j) {
    const double a = std::fabs(beta[j]);
    if (std::isnan(a)) nan = true;
    if (a > m) m = a;
  }
  std::vector<Index> act;
  if (nan) return act;
  const double thr = m * kActiveRel;
  for (Index j = 0; j < beta.size(); ++j)
    if (std::fabs(beta[j]) > thr) act.push_back(j);
  return act;
}

// Settings of a path call as the solvers' Python entry points default them.
EnetPathOptions path_options(PathKind kind, double l1_ratio, int n_alphas, double tol) {
  EnetPathOptions o;
  o.l1_ratio = l1_ratio;
  o.eps = 1e-3;
  o.n_alphas = n_alphas;
  o.tol = tol;
  if (kind == PathKind::Celer) {
    o.max_ws_iter = 20;
    o.max_epochs = 50000;
    o.p0 = 10;
    o.prune = true;
  } else {
    o.max_iter = 1000;
    o.precompute = -1;
  }
  return o;
}

double mean_sq(const Vec& r) { return r.size() ? r.squaredNorm() / static_cast<double>(r.size()) : kNaN; }

Vec theta_linspace(double start, double stop, int num) {
  Vec out(num);
  const double step = (stop - start) / (num - 1);
  for (int k = 0; k < num; ++k) out[k] = k * step + start;
  out[num - 1] = stop;
  return out;
}

// The shared rule table; only the l1_ratio cut for nearly square data differs.
PathKind path_kind_by_table(Index n, Index p, double l1_ratio, double l1_cut) {
  const double nd = static_cast<double>(n), pd = static_cast<double>(p);
  if (p < 50) return PathKind::Enet;
  if (0.95 * pd < nd && nd < 1.05 * pd)
    return (l1_ratio > l1_cut && n < 350) ? PathKind::Celer : PathKind::Enet;
  if (nd < 0.95 * pd) return PathKind::Celer;
  return PathKind::Enet;
}

}  // namespace

PathKind zanil_path_kind(Index n, Index p, double l1_ratio) { return path_kind_by_table(n, p, l1_ratio, 0.3); }

PathKind zanil_cv_kind(Index n, Index p, double l1_ratio) { return path_kind_by_table(n, p, l1_ratio, 0.4); }

namespace {

// Gram matrix of a centred training block, kept for the whole fold so the
// refits and sub-paths of every path point use its submatrices.
struct FoldGram {
  bool valid = false;
  Mat G;
  Vec q;
  double y_norm2 = 0.0;
};

FoldGram make_gram(const MatRef& X, const VecRef& y) {
  FoldGram g;
  const Index p = X.cols();
  if (X.rows() <= p) return g;
  g.G = gram(X);
  g.q = X.transpose() * y;
  g.y_norm2 = y.squaredNorm();
  g.valid = true;
  return g;
}

Mat sub_gram(const Mat& G, const std::vector<Index>& act) {
  const Index k = static_cast<Index>(act.size());
  Mat out(k, k);
  for (Index c = 0; c < k; ++c)
    for (Index r = 0; r < k; ++r) out(r, c) = G(act[r], act[c]);
  return out;
}

Vec sub_vec(const Vec& v, const std::vector<Index>& act) {
  Vec out(static_cast<Index>(act.size()));
  for (size_t a = 0; a < act.size(); ++a) out[static_cast<Index>(a)] = v[act[a]];
  return out;
}

// Least squares on the active columns (no intercept, automatic ridge), from
// the fold Gram when there is one; the columns themselves are fetched only
// when the Gram route cannot finish (an exactly singular system).
Vec active_refit(const MatRef& X, const VecRef& y, const std::vector<Index>& act, const FoldGram& g,
                 int verbose, Notes& notes) {
  if (g.valid) {
    TurbosolveResult r = turbosolve_gram(sub_gram(g.G, act), sub_vec(g.q, act), X.rows(), g.y_norm2,
                                         Ridge::automatic(), kDefaultRidgeScale, false);
    if (r.stage != Stage::NeedsDesign) {
      if (verbose > 0) notes.insert(notes.end(), r.notes.begin(), r.notes.end());
      return std::move(r.betas);
    }
  }
  return turbosolve_refit(take_cols(X, act), y, /*fit_intercept=*/false, verbose, notes);
}

// Relaxed sub-path on the active columns, warm-started at the penalised point.
EnetPathResult active_subpath(const MatRef& X, const VecRef& y, const std::vector<Index>& act,
                              const FoldGram& g, double l1_ratio, int n_alphas, double tol,
                              const Vec& alphas, const Vec& beta_a) {
  const Index n = X.rows(), p_active = static_cast<Index>(act.size());
  const PathKind kind = zanil_path_kind(n, p_active, l1_ratio);
  const EnetPathOptions o = path_options(kind, l1_ratio, n_alphas, tol);
  if (kind == PathKind::Enet && g.valid && n > p_active)
    return enet_path_gram(sub_gram(g.G, act), sub_vec(g.q, act), g.y_norm2, n, o, alphas, beta_a);
  return solve_path(kind, take_cols(X, act), y, o, alphas, beta_a);
}

// Path over all columns, reusing the Gram matrix where the path would build it.
EnetPathResult full_path(const MatRef& X, const VecRef& y, const FoldGram& g, double l1_ratio,
                         int n_alphas, double tol) {
  const PathKind kind = zanil_path_kind(X.rows(), X.cols(), l1_ratio);
  const EnetPathOptions o = path_options(kind, l1_ratio, n_alphas, tol);
  if (kind == PathKind::Enet && g.valid) return enet_path_gram(g.G, g.q, g.y_norm2, X.rows(), o);
  return solve_path(kind, X, y, o);
}

Mat path_mse_impl(const MatRef& X_train_c, const VecRef& y_train_c, const MatRef& X_test,
                  const VecRef& y_test, const MatRef& path_coefs, const VecRef& path_alphas,
                  const VecRef& Xt_mean, double yt_mean, const ZanilCVSettings& s,
                  const FoldGram& g, Notes& notes, int64_t* stops);

#if defined(__x86_64__) && defined(__GNUC__)
#define QELTA_WIDE_PATHS 1
// 256-bit versions of the loops below for the machines that have them.
// They are compiled without FMA, so every product and sum is rounded on its
// own exactly as in the 128-bit code, and each element's value is the same.
#endif

// Test predictions of a path point's refit, r = r0 + sum_a b[a] X[:, act[a]],
// and their gap to the penalised ones, d = (p0 + sum_j c[j] X[:, j]) - r,
// where zero c[j] are skipped (exact for finite rows). Each element takes
// its terms in the order of Eigen's column-by-column updates, so the numbers
// are theirs; the rows go in blocks that stay in cache while every column
// adds to both sums.
__attribute__((always_inline)) inline void refit_and_gap_body(const MatRef& X, double r0,
                                                              const std::vector<Index>& act, const Vec& b,
                                                              double p0, const Eigen::Ref<const Vec>& c, Vec& r,
                                                              Vec& d) {
  const Index n = X.rows(), p = X.cols();
  constexpr Index kRows = 512;
  for (Index lo = 0; lo < n; lo += kRows) {
    const Index m = std::min(kRows, n - lo);
    double* rr = r.data() + lo;
    double* pp = d.data() + lo;
    for (Index i = 0; i < m; ++i) rr[i] = r0;
    for (Index i = 0; i < m; ++i) pp[i] = p0;
    for (size_t a = 0; a < act.size(); ++a) {
      const double w = b[static_cast<Index>(a)];
      const double* x = X.col(act[a]).data() + lo;
      for (Index i = 0; i < m; ++i) rr[i] += w * x[i];
    }
    for (Index j = 0; j < p; ++j) {
      const double w = c[j];
      if (w == 0.0) continue;
      const double* x = X.col(j).data() + lo;
      for (Index i = 0; i < m; ++i) pp[i] += w * x[i];
    }
    for (Index i = 0; i < m; ++i) pp[i] -= rr[i];
  }
}

#ifdef QELTA_WIDE_PATHS
__attribute__((target("avx2"))) void refit_and_gap_wide(const MatRef& X, double r0, const std::vector<Index>& act,
                                                        const Vec& b, double p0, const Eigen::Ref<const Vec>& c,
                                                        Vec& r, Vec& d) {
  refit_and_gap_body(X, r0, act, b, p0, c, r, d);
}
#endif

void refit_and_gap(const MatRef& X, double r0, const std::vector<Index>& act, const Vec& b, double p0,
                   const Eigen::Ref<const Vec>& c, Vec& r, Vec& d) {
  r.resize(X.rows());
  d.resize(X.rows());
#ifdef QELTA_WIDE_PATHS
  if (cpu_has_avx2()) return refit_and_gap_wide(X, r0, act, b, p0, c, r, d);
#endif
  refit_and_gap_body(X, r0, act, b, p0, c, r, d);
}

constexpr Index kThetaChunk = 12;  // thetas per pass: the whole usual grid of 11

#ifdef QELTA_WIDE_PATHS
// The two-packet accumulators of theta_mses over rows [0, n4) (n4 a multiple
// of 4) with 4-lane vectors: lanes 0-1 take the rows of the first packet of
// each group of four, lanes 2-3 those of the second, which is the same split
// into the same sums. acc[4k .. 4k+3] = (acc0, acc1) of theta t[k].
__attribute__((target("avx2"))) void theta_sums_wide(const double* R, const double* D, const double* Y, Index n4,
                                                     const double* t, Index kn, double* acc) {
  __m256d a[kThetaChunk], tv[kThetaChunk];
  for (Index k = 0; k < kn; ++k) {
    a[k] = _mm256_setzero_pd();
    tv[k] = _mm256_set1_pd(t[k]);
  }
  for (Index i = 0; i < n4; i += 4) {
    const __m256d r = _mm256_loadu_pd(R + i), dd = _mm256_loadu_pd(D + i), y = _mm256_loadu_pd(Y + i);
    for (Index k = 0; k < kn; ++k) {
      const __m256d v = _mm256_sub_pd(_mm256_add_pd(r, _mm256_mul_pd(tv[k], dd)), y);
      a[k] = _mm256_add_pd(a[k], _mm256_mul_pd(v, v));
    }
  }
  for (Index k = 0; k < kn; ++k) _mm256_storeu_pd(acc + 4 * k, a[k]);
}
#endif

// row[k] = mean_sq((r + theta[k] * d - y).eval()) for every k in one pass
// over the rows. The squares are summed in exactly the order of Eigen's
// squaredNorm() of a freshly evaluated vector: two packet accumulators
// taking alternate packets, joined, then the odd packet, then the packet's
// lanes, then the last scalars; starting the accumulators at +0 changes
// nothing, a square being +0 or more.
void theta_mses(const Vec& r, const Vec& d, const VecRef& y, const Vec& theta, Eigen::RowVectorXd& row) {
  namespace ei = Eigen::internal;
  using Packet = ei::packet_traits<double>::type;
  constexpr Index PS = ei::packet_traits<double>::size;
  const Index n = r.size(), K = theta.size();
  if (n == 0) {
    row.setConstant(kNaN);
    return;
  }
  const double *R = r.data(), *D = d.data(), *Y = y.data();
  const Index aligned = (n / PS) * PS, aligned2 = (n / (2 * PS)) * (2 * PS);
  for (Index k0 = 0; k0 < K; k0 += kThetaChunk) {
    const Index kn = std::min(kThetaChunk, K - k0);
    Packet acc0[kThetaChunk], acc1[kThetaChunk];
    auto square_at = [&](Index i, double t) {
      const Packet v = ei::psub(
          ei::padd(ei::ploadu<Packet>(R + i), ei::pmul(ei::pset1<Packet>(t), ei::ploadu<Packet>(D + i))),
          ei::ploadu<Packet>(Y + i));
      return ei::pmul(v, v);
    };
    bool done = false;
#ifdef QELTA_WIDE_PATHS
    if (PS == 2 && cpu_has_avx2()) {
      alignas(32) double acc[4 * kThetaChunk];
      theta_sums_wide(R, D, Y, aligned2, theta.data() + k0, kn, acc);
      for (Index k = 0; k < kn; ++k) {
        acc0[k] = ei::ploadu<Packet>(acc + 4 * k);
        acc1[k] = ei::ploadu<Packet>(acc + 4 * k + PS);
      }
      done = true;
    }
#endif
    if (!done) {
      for (Index k = 0; k < kn; ++k) acc0[k] = acc1[k] = ei::pset1<Packet>(0.0);
      for (Index i = 0; i < aligned2; i += 2 * PS)
        for (Index k = 0; k < kn; ++k) {
          const double t = theta[k0 + k];
          acc0[k] = ei::padd(acc0[k], square_at(i, t));
          acc1[k] = ei::padd(acc1[k], square_at(i + PS, t));
        }
    }
    for (Index k = 0; k < kn; ++k) {
      const double t = theta[k0 + k];
      Packet a = ei::padd(acc0[k], acc1[k]);
      if (aligned > aligned2) a = ei::padd(a, square_at(aligned2, t));
      double res = ei::predux(a);
      for (Index i = aligned; i < n; ++i) {
        const double v = (R[i] + t * D[i]) - Y[i];
        res += v * v;
      }
      row[k0 + k] = res / static_cast<double>(n);
    }
  }
}

}  // namespace

ZanilChoice zanil_choose(const std::vector<Mat>& cube, const Vec& theta_grid, double se_mult,
                         bool fewer_rows_than_cols) {
  if (cube.empty()) throw std::invalid_argument("the error cube needs at least one fold");
  const Index rows = cube[0].rows(), cols = cube[0].cols();
  if (rows == 0 || cols == 0) throw std::invalid_argument("the error cube is empty");
  if (theta_grid.size() != cols)
    throw std::invalid_argument("theta_grid must hold one value per column of the error cube");
  for (const Mat& m : cube)
    if (m.rows() != rows || m.cols() != cols)
      throw std::invalid_argument("every fold of the error cube must have the same shape");
  const double K = static_cast<double>(cube.size());

  Mat avg = Mat::Zero(rows, cols);
  for (const Mat& m : cube) avg += m;
  avg /= K;

  // First minimum in row-major order; the first NaN wins, as numpy's argmin.
  Index mr = 0, mc = 0;
  bool found_nan = false;
  for (Index r = 0; r < rows && !found_nan; ++r)
    for (Index c = 0; c < cols; ++c) {
      const double v = avg(r, c);
      if (std::isnan(v)) {
        mr = r, mc = c, found_nan = true;
        break;
      }
      if (v < avg(mr, mc)) mr = r, mc = c;
    }

  double threshold = avg(mr, mc);
  if (se_mult > 0) {
    double ss = 0.0;
    for (const Mat& m : cube) {
      const double d = m(mr, mc) - avg(mr, mc);
      ss += d * d;
    }
    const double se = std::sqrt(ss / (K - 1)) / std::sqrt(K);
    threshold = avg(mr, mc) + se_mult * se;
  }

  for (Index r = 0; r < rows; ++r) {
    Index best = -1;
    double best_err = 0.0;
    for (Index c = 0; c < cols; ++c) {
      const double v = avg(r, c);
      if (!(v <= threshold)) continue;
      if (best < 0 || v < best_err || (v == best_err && !fewer_rows_than_cols)) {
        best = c;
        best_err = v;
      }
    }
    if (best >= 0) return {r, best, theta_grid[best]};
  }
  return {mr, mc, theta_grid[mc]};
}

namespace {

Mat path_mse_impl(const MatRef& X_train_c, const VecRef& y_train_c, const MatRef& X_test,
                  const VecRef& y_test, const MatRef& path_coefs, const VecRef& path_alphas,
                  const VecRef& Xt_mean, double yt_mean, const ZanilCVSettings& s,
                  const FoldGram& g, Notes& notes, int64_t* stops) {
  const Index n_alphas = s.n_alphas, n_thetas = s.theta_grid.size();
  const Index n_train = X_train_c.rows(), p = X_train_c.cols();
  if (path_coefs.rows() != p || path_coefs.cols() < n_alphas || path_alphas.size() < n_alphas)
    throw std::invalid_argument("the path must hold n_alphas points over the training columns");
  Mat results = Mat::Zero(n_alphas, n_thetas);

  const Mat coefs = path_coefs.leftCols(n_alphas);
  // Penalised test predictions, only for the points that need them: those
  // with an empty or a repeated active set never do.
  // Zero coefficients are skipped, which is exact for finite test rows.
  auto pen_pred = [&](Index i) -> Vec {
    Vec out = Vec::Constant(X_test.rows(), yt_mean - coefs.col(i).dot(Xt_mean));
    for (Index j = 0; j < p; ++j)
      if (coefs(j, i) != 0.0) out.noalias() += coefs(j, i) * X_test.col(j);
    return out;
  };

  std::map<std::vector<Index>, Eigen::RowVectorXd> cache;
  // Shared by the path points: the refit's test predictions and their gap
  // to the penalised ones.
  Vec refit, gap;
  for (Index i = 0; i < n_alphas; ++i) {
    const std::vector<Index> act = active_set(coefs.col(i));
    const Index p_active = static_cast<Index>(act.size());
    if (p_active == 0) {
      results.row(i).setConstant(mean_sq((yt_mean - y_test.array()).matrix()));
      continue;
    }
    auto hit = cache.find(act);
    if (hit != cache.end()) {
      results.row(i) = hit->second;
      continue;
    }
    Eigen::RowVectorXd row(n_thetas);
    Vec beta_a(p_active);
    for (Index a = 0; a < p_active; ++a) beta_a[a] = coefs(act[a], i);
    if (n_train > p_active) {
      const Vec b_ols = active_refit(X_train_c, y_train_c, act, g, 1, notes);
      bool agree = true;
      for (Index a = 0; a < p_active; ++a)
        if (!(npsign(beta_a[a]) == npsign(b_ols[a]))) agree = false;
      if (agree) {
        double off = yt_mean;
        for (Index a = 0; a < p_active; ++a) off -= Xt_mean[act[a]] * b_ols[a];
        refit_and_gap(X_test, off, act, b_ols, yt_mean - coefs.col(i).dot(Xt_mean), coefs.col(i), refit, gap);
        theta_mses(refit, gap, y_test, s.theta_grid, row);
      } else {
        const Vec relaxed = s.theta_grid * path_alphas[i];
        const EnetPathResult sub = active_subpath(X_train_c, y_train_c, act, g, s.l1_ratio,
                                                  s.n_alphas, s.cv_tol, relaxed, beta_a);
        if (stops) *stops += sub.n_unconverged;
        Mat full = Mat::Zero(p, sub.coefs.cols());
        for (Index a = 0; a < p_active; ++a) full.row(act[a]) = sub.coefs.row(a);
        Mat pred = X_test * full;
        const Vec icpt = (yt_mean - (full.transpose() * Xt_mean).array()).matrix();
        pred.rowwise() += icpt.transpose();
        for (Index k = 0; k < n_thetas && k < pred.cols(); ++k)
          row[k] = mean_sq((pred.col(k) - y_test).eval());
      }
    } else {
      row.setConstant(mean_sq((pen_pred(i) - y_test).eval()));
    }
    cache.emplace(act, row);
    results.row(i) = row;
  }
  return results;
}

}  // namespace

Mat zanil_path_mse(const MatRef& X_train_c, const VecRef& y_train_c, const MatRef& X_test,
                   const VecRef& y_test, const MatRef& path_coefs, const VecRef& path_alphas,
                   const VecRef& Xt_mean, double yt_mean, const ZanilCVSettings& s, Notes& notes) {
  if (y_train_c.size() != X_train_c.rows() || y_test.size() != X_test.rows() ||
      X_test.cols() != X_train_c.cols() || Xt_mean.size() != X_train_c.cols())
    throw std::invalid_argument("training and test blocks do not match in shape");
  const FoldGram g = make_gram(X_train_c, y_train_c);
  return path_mse_impl(X_train_c, y_train_c, X_test, y_test, path_coefs, path_alphas, Xt_mean,
                       yt_mean, s, g, notes, nullptr);
}

namespace {

// Gram of a fold's centred training rows from the Gram of all rows centred
// by the overall mean: remove the rows left out, then the fold's own mean
// shift. Centring by the overall mean first keeps the subtraction well
// conditioned, and the left-out block is the small part of the data.
FoldGram fold_gram_from_full(const Mat& Gf, const Mat& Xf, const Vec& colsum_f, const Fold& fold,
                             const Mat& Xt_c, const Vec& yt_c) {
  FoldGram g;
  const std::vector<Index>& train = fold.train;
  const Index n = Xf.rows(), p = Xf.cols(), nt = static_cast<Index>(train.size());
  if (nt <= p) return g;
  // The rows left out are the test rows (ascending), unless the fold leaves
  // some rows out of both, as time-series folds do.
  const bool complement = nt + static_cast<Index>(fold.test.size()) == n;
  std::vector<Index> rest;
  if (!complement) {
    std::vector<char> in(n, 0);
    for (Index r : train) in[r] = 1;
    for (Index r = 0; r < n; ++r)
      if (!in[r]) rest.push_back(r);
  }
  const std::vector<Index>& out = complement ? fold.test : rest;
  if (static_cast<Index>(out.size()) >= nt) return make_gram(Xt_c, yt_c);
  g.G = Gf;
  Vec d = colsum_f;
  if (!out.empty()) {
    const Mat Xo = take_rows(Xf, out);
    g.G -= gram(Xo);
    d -= Xo.colwise().sum().transpose();
  }
  d /= static_cast<double>(nt);
  g.G.selfadjointView<Eigen::Lower>().rankUpdate(d, -static_cast<double>(nt));
  g.G.triangularView<Eigen::StrictlyUpper>() = g.G.transpose();
  // The diagonal straight from the columns: a column constant on the
  // training rows must keep an exact zero (the solvers skip such columns),
  // not the rounding left by the subtraction, which may even be negative.
  g.G.diagonal() = Xt_c.colwise().squaredNorm().transpose();
  g.q = Xt_c.transpose() * yt_c;
  g.y_norm2 = yt_c.squaredNorm();
  g.valid = true;
  return g;
}

// Xf, Gf: X centred by its overall mean and its Gram matrix (Gf.valid only
// when there are more rows than columns).
ZanilCVResult perform_cv_impl(const MatRef& X, const VecRef& y, const ZanilCVSettings& s,
                              const Mat& Xf, const FoldGram& gf) {
  const Index n = X.rows(), p = X.cols();
  if (y.size() != n)
    throw std::invalid_argument("X has " + std::to_string(n) + " rows but y has " +
                                std::to_string(y.size()) + " values");
  if (s.n_alphas < 1) throw std::invalid_argument("n_alphas must be at least 1");
  if (s.theta_grid.size() < 1) throw std::invalid_argument("theta_grid must not be empty");
  const std::vector<Fold> folds =
      s.TS ? time_series_splits(n, s.cv_n_folds) : kfold_splits(n, s.cv_n_folds, true, 123u);
  const Index K = static_cast<Index>(folds.size());
  ZanilCVResult res;
  res.cube.assign(K, Mat());
  std::vector<Notes> fold_notes(K);
  std::vector<int64_t> fold_stops(static_cast<std::size_t>(K), 0);
  const Vec colsum_f = gf.valid ? Vec(Xf.colwise().sum().transpose()) : Vec();

  ItemErrors errors;
#pragma omp parallel for schedule(dynamic)
  for (Index f = 0; f < K; ++f) errors.run(f, [&] {
    const Fold& fold = folds[f];
    Mat Xt = take_rows(X, fold.train);
    const Vec yt = take(y, fold.train);
    const Vec xt_mean = Xt.colwise().mean().transpose();
    const double yt_mean = yt.mean();
    Xt.rowwise() -= xt_mean.transpose();
    const Vec yt_c = yt.array() - yt_mean;
    const FoldGram g = gf.valid ? fold_gram_from_full(gf.G, Xf, colsum_f, fold, Xt, yt_c)
                                : make_gram(Xt, yt_c);
    // The held-out rows are taken after the Gram matrix, whose own copy of
    // the left-out rows is gone by then: the two are never held together.
    const Mat Xs = take_rows(X, fold.test);
    const Vec ys = take(y, fold.test);
    EnetPathResult path = full_path(Xt, yt_c, g, s.l1_ratio, s.n_alphas, s.cv_tol);
    int64_t& stops = fold_stops[static_cast<std::size_t>(f)];
    stops = path.n_unconverged;
    // A short path repeats its last point so folds compare by position.
    const Index have = path.coefs.cols();
    if (have < s.n_alphas) {
      Mat c(p, s.n_alphas);
      Vec a(s.n_alphas);
      c.leftCols(have) = path.coefs;
      a.head(have) = path.alphas;
      for (Index i = have; i < s.n_alphas; ++i) {
        c.col(i) = path.coefs.col(have - 1);
        a[i] = path.alphas[have - 1];
      }
      path.coefs.swap(c);
      path.alphas.swap(a);
    }
    res.cube[f] = path_mse_impl(Xt, yt_c, Xs, ys, path.coefs, path.alphas, xt_mean, yt_mean, s, g,
                                fold_notes[f], &stops);
  });
  errors.rethrow();
  for (const Notes& fn : fold_notes) res.notes.insert(res.notes.end(), fn.begin(), fn.end());
  for (const int64_t st : fold_stops) res.n_unconverged += st;

  const ZanilChoice c = zanil_choose(res.cube, s.theta_grid, s.se_mult, n < p);
  res.lambda_star_idx = c.lambda_idx;
  res.theta_star = c.theta;
  return res;
}

}  // namespace

ZanilCVResult zanil_perform_cv(const MatRef& X, const VecRef& y, const ZanilCVSettings& s) {
  if (y.size() != X.rows())
    throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows but y has " +
                                std::to_string(y.size()) + " values");
  Mat Xf = X;
  if (X.rows() > 0) Xf.rowwise() -= X.colwise().mean();
  const Vec yf = y.size() ? Vec(y.array() - y.mean()) : Vec(y);
  const FoldGram gf = make_gram(Xf, yf);
  return perform_cv_impl(X, y, s, Xf, gf);
}

ZanilResult zanil_fit(const MatRef& X, const VecRef& y, const ZanilOptions& opt) {
  const Index n = X.rows(), p = X.cols();
  if (y.size() != n)
    throw std::invalid_argument("X has " + std::to_string(n) + " rows but y has " +
                                std::to_string(y.size()) + " values");
  if (n == 0) throw std::invalid_argument("Zanil needs at least one row");
  ZanilResult res;
  res.n_samples = n;
  res.n_features = p;
  res.cv_n_folds = usable_fold_count(n, opt.cv_n_folds);
  res.relaxed = opt.relax;

  const Vec x_mean = X.colwise().mean().transpose();
  const double y_mean = y.mean();
  // Copied and centred in one pass (the same differences).
  Mat Xc = X.rowwise() - x_mean.transpose();
  const Vec yc = y.array() - y_mean;

  if (!opt.relax) {
    const std::vector<Fold> folds = opt.TS ? time_series_splits(n, res.cv_n_folds)
                                           : kfold_splits(n, res.cv_n_folds, true, 123u);
    EnetCVOptions co;
    co.l1_ratio = opt.l1_ratio;
    co.n_alphas = 50;
    co.fit_intercept = false;
    co.tol = opt.tol ? *opt.tol : 1e-4;
    co.path = zanil_cv_kind(n, p, opt.l1_ratio);
    co.max_iter = co.path == PathKind::Celer ? 100 : 1000;
    co.prune = true;
    const EnetCVResult cv = enet_cv(Xc, yc, folds, co);
    res.n_unconverged = cv.n_unconverged;
    res.coef = cv.coef;
    res.intercept = y_mean - x_mean.dot(res.coef);
    return res;
  }

  if (static_cast<double>(p) > 15.0 * static_cast<double>(n)) {
    const double ratio = std::log(static_cast<double>(p)) / std::sqrt(static_cast<double>(n));
    const double theta_min = std::clamp(0.5 * ratio, 0.01, 1.0);
    res.theta_grid = theta_linspace(1.0, theta_min, 6);
    res.main_tol = 1e-4;
    res.cv_tol = 1e-4;
  } else {
    res.theta_grid = theta_linspace(1.0, 0.0, 11);
    res.theta_grid[10] = 1e-9;
    res.main_tol = 1e-4;
    res.cv_tol = 1e-3;
  }
  if (opt.tol) {
    res.main_tol = std::min(1e-4, *opt.tol);
    res.cv_tol = *opt.tol;
  }
  res.n_thetas = static_cast<int>(res.theta_grid.size());

  ZanilCVSettings s;
  s.l1_ratio = opt.l1_ratio;
  s.n_alphas = opt.n_alphas;
  s.theta_grid = res.theta_grid;
  s.cv_n_folds = res.cv_n_folds;
  s.TS = opt.TS;
  s.cv_tol = res.cv_tol;
  s.se_mult = opt.se_mult;
  const FoldGram g = make_gram(Xc, yc);
  ZanilCVResult cv = perform_cv_impl(X, y, s, Xc, g);
  res.notes = std::move(cv.notes);
  res.n_unconverged = cv.n_unconverged;
  Index lam = cv.lambda_star_idx;
  const double theta = cv.theta_star;
  res.theta_star = theta;

  const EnetPathResult main = full_path(Xc, yc, g, opt.l1_ratio, opt.n_alphas, res.main_tol);
  res.n_unconverged += main.n_unconverged;
  if (lam >= main.coefs.cols()) lam = main.coefs.cols() - 1;
  res.lambda_star_idx = lam;

  const Vec beta = main.coefs.col(lam);
  const std::vector<Index> act = active_set(beta);
  const Index p_active = static_cast<Index>(act.size());
  res.coef = Vec::Zero(p);
  if (p_active == 0) {
    res.intercept = y_mean;
    return res;
  }
  Vec beta_a(p_active);
  for (Index a = 0; a < p_active; ++a) beta_a[a] = beta[act[a]];
  Vec final_a;
  if (n > p_active) {
    const Vec b_ols = active_refit(Xc, yc, act, g, opt.verbose, res.notes);
    bool agree = true;
    for (Index a = 0; a < p_active; ++a)
      if (!(npsign(beta_a[a]) == npsign(b_ols[a]))) agree = false;
    if (agree) {
      final_a = theta * beta_a + (1 - theta) * b_ols;
    } else {
      const Vec relaxed = res.theta_grid * main.alphas[lam];
      const EnetPathResult sub = active_subpath(Xc, yc, act, g, opt.l1_ratio, opt.n_alphas,
                                                res.main_tol, relaxed, beta_a);
      res.n_unconverged += sub.n_unconverged;
      Index idx = 0;
      for (Index k = 1; k < res.theta_grid.size(); ++k)
        if (std::fabs(res.theta_grid[k] - theta) < std::fabs(res.theta_grid[idx] - theta)) idx = k;
      final_a = sub.coefs.col(std::min<Index>(idx, sub.coefs.cols() - 1));
    }
  } else {
    final_a = beta_a;
  }
  for (Index a = 0; a < p_active; ++a) res.coef[act[a]] = final_a[a];
  res.intercept = y_mean - x_mean.dot(res.coef);
  return res;
}

}  // namespace qelta
