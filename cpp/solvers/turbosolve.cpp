#include "solvers/turbosolve.hpp"

#include "common/gram.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qelta {

const char* const kNoteIllConditioned = "Gram matrix is not singular but severely ill-conditioned";
const char* const kNoteSingularNoRidge = "Singular Gram and no ridge penalty. Fallback solver triggered.";
const char* const kNoteSingularLowRidge = "Singular Gram and not enough ridge penalty. Fallback solver triggered.";

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::WideNumpy: return "wide_numpy";
    case Stage::WideScipy: return "wide_scipy";
    case Stage::Direct: return "direct";
    case Stage::Cholesky: return "cholesky";
    case Stage::SymmetricFallback: return "symmetric_fallback";
    case Stage::LstsqFallback: return "lstsq_fallback";
    case Stage::NeedsDesign: return "needs_design";
  }
  return "unknown";
}

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Above this many design entries the wide route switches from numpy's
// lstsq (rcond = eps * max(n, k)) to SciPy's (rcond = eps).
constexpr Index kScipyLstsqEntries = 8300;

void check_shapes(const MatRef& X, const VecRef& y) {
  if (y.size() != X.rows())
    throw std::invalid_argument("turbosolve: y has " + std::to_string(y.size()) + " values but X has " +
                                std::to_string(X.rows()) + " rows");
}

Mat design_matrix(const MatRef& X, bool fit_intercept) {
  if (!fit_intercept) return X;
  Mat A(X.rows(), X.cols() + 1);
  A.col(0).setOnes();
  A.rightCols(X.cols()) = X;
  return A;
}

double average_energy(const Mat& ATA) {
  const Index k = ATA.rows();
  if (k == 0) return std::numeric_limits<double>::quiet_NaN();  // numpy's mean of nothing
  if (k <= 1000) return ATA.diagonal().mean();
  double sum = 0.0;
  for (const Index pos : ridge_sample_positions(k)) sum += ATA(pos, pos);
  return sum / 1001.0;
}

void add_ridge(Mat& ATA, const Ridge& ridge, double ridge_scale) {
  if (ridge.kind == Ridge::Kind::Off || !(ridge_scale > 0.0)) return;
  const double penalty = ridge.kind == Ridge::Kind::Auto ? ridge_scale * average_energy(ATA) : ridge.value;
  ATA.diagonal().array() += penalty;
}

// The Gram stages on a penalised system (ATA is consumed). Returns false when
// both the factorisation and the symmetric solve reject it, which is where
// the design matrix is needed.
bool solve_gram_stages(Mat& ATA, const VecRef& ATy, TurbosolveResult& out) {
  const Index k = ATA.rows();
  if (k < 10) {
    if (!lu_solve_gesv(std::move(ATA), ATy, out.betas)) return false;
    out.stage = Stage::Direct;
    return true;
  }
  Eigen::LLT<Mat, Eigen::Lower> llt(ATA);
  if (llt.info() == Eigen::Success) {
    out.betas = ATy;
    llt.matrixL().solveInPlace(out.betas);
    llt.matrixU().solveInPlace(out.betas);
    out.stage = Stage::Cholesky;
    return true;
  }
  const SymSolve sym = sym_solve_sytrf(std::move(ATA), ATy, out.betas);
  if (sym.singular) return false;
  out.stage = Stage::SymmetricFallback;
  out.sym_rcond = sym.rcond;
  out.notes.emplace_back(kNoteIllConditioned);
  return true;
}

}  // namespace

std::vector<Index> ridge_sample_positions(Index k) {
  std::vector<Index> pos;
  if (k <= 1000) {
    for (Index i = 0; i < k; ++i) pos.push_back(i);
    return pos;
  }
  // linspace multiplies each index by the step (no accumulation) and pins
  // the last point to the stop value; the cast to intp truncates.
  const double step = static_cast<double>(k - 1) / 1000.0;
  for (Index i = 0; i < 1000; ++i) pos.push_back(static_cast<Index>(static_cast<double>(i) * step));
  pos.push_back(k - 1);
  return pos;
}

bool turbosolve_is_wide(Index n, Index k) {
  if (!(n < k)) return false;
  if (k > 2000) return true;
  if (n == 0) throw std::domain_error("turbosolve: X has no rows");
  return static_cast<double>(k) / static_cast<double>(n) > 5.0;
}

GramSystem gram_system(const MatRef& X, const VecRef& y, bool fit_intercept) {
  check_shapes(X, y);
  const Index n = X.rows(), p = X.cols();
  const Index k = p + (fit_intercept ? 1 : 0);
  // One pass over the rows: the Gram matrix of [1, X, y] holds ATA, ATy
  // (its last row) and y'y (its last diagonal entry). The intercept's
  // entries are then dot products with ones, i.e. n, the column sums of X
  // and the sum of y.
  const Vec ones = fit_intercept ? Vec::Ones(n) : Vec();
  std::vector<const double*> cols;
  cols.reserve(static_cast<std::size_t>(k + 1));
  if (fit_intercept) cols.push_back(ones.data());
  for (Index j = 0; j < p; ++j) cols.push_back(X.data() + j * X.outerStride());
  cols.push_back(y.data());
  Mat G(k + 1, k + 1);
  gram_of_columns(cols, n, G);
  GramSystem g;
  g.n = n;
  g.ATA = G.topLeftCorner(k, k);
  g.ATy = G.row(k).head(k).transpose();
  g.yty = G(k, k);
  if (fit_intercept) g.ATA(0, 0) = static_cast<double>(n);  // exact whatever the kernel
  return g;
}

TurbosolveResult turbosolve(const MatRef& X, const VecRef& y, bool fit_intercept, const Ridge& ridge,
                            double ridge_scale, bool want_sse) {
  check_shapes(X, y);
  const Index n = X.rows(), p = X.cols();
  const Index k = p + (fit_intercept ? 1 : 0);
  TurbosolveResult out;

  if (turbosolve_is_wide(n, k)) {
    const Mat A = design_matrix(X, fit_intercept);
    const bool scipy = n * k > kScipyLstsqEntries;
    out.betas = lstsq_min_norm(A, y, scipy ? kEps : kEps * static_cast<double>(std::max(n, k)));
    out.stage = scipy ? Stage::WideScipy : Stage::WideNumpy;
  } else {
    GramSystem g = gram_system(X, y, fit_intercept);
    add_ridge(g.ATA, ridge, ridge_scale);
    if (!solve_gram_stages(g.ATA, g.ATy, out)) {
      // Notes of a stage that did not finish are dropped: the symmetric
      // solve did not succeed, so its note was never added.
      const Mat A = design_matrix(X, fit_intercept);
      out.betas = lstsq_min_norm(A, y, kEps * static_cast<double>(std::max(n, k)));
      out.stage = Stage::LstsqFallback;
      out.notes.emplace_back(ridge.kind == Ridge::Kind::Off ? kNoteSingularNoRidge : kNoteSingularLowRidge);
    }
  }

  if (want_sse) {
    Vec residuals = y;
    if (fit_intercept) {
      residuals.noalias() -= X * out.betas.tail(p);
      residuals.array() -= out.betas(0);
    } else {
      residuals.noalias() -= X * out.betas;
    }
    out.sse = residuals.dot(residuals);
  }
  return out;
}

TurbosolveResult turbosolve(const MatRef& X, const VecRef& y, bool fit_intercept, bool ridge, double ridge_scale,
                            bool want_sse) {
  return turbosolve(X, y, fit_intercept, ridge ? Ridge::automatic() : Ridge::off(), ridge_scale, want_sse);
}

Vec turbosolve_refit(const MatRef& X, const VecRef& y, bool fit_intercept, int verbose, Notes& notes) {
  TurbosolveResult r = turbosolve(X, y, fit_intercept, Ridge::automatic(), kDefaultRidgeScale, /*want_sse=*/false);
  if (verbose > 0) notes.insert(notes.end(), r.notes.begin(), r.notes.end());
  return std::move(r.betas);
}

TurbosolveResult turbosolve_gram(const MatRef& ATA, const VecRef& ATy, Index n, double yty, const Ridge& ridge,
                                 double ridge_scale, bool want_sse) {
  const Index k = ATA.rows();
  if (ATA.cols() != k || ATy.size() != k)
    throw std::invalid_argument("turbosolve_gram: ATA must be k x k and ATy of length k");
  TurbosolveResult out;
  if (turbosolve_is_wide(n, k)) {
    out.stage = Stage::NeedsDesign;
    return out;
  }
  Mat work = ATA;
  add_ridge(work, ridge, ridge_scale);
  if (!solve_gram_stages(work, ATy, out)) {
    out.betas.resize(0);
    out.notes.clear();
    out.stage = Stage::NeedsDesign;
    return out;
  }
  if (want_sse) out.sse = yty - 2.0 * out.betas.dot(ATy) + out.betas.dot(ATA * out.betas);
  return out;
}

}  // namespace qelta
