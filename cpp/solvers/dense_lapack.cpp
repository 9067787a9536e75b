/*
 * Solves dense systems by three routes and reports failure where the caller needs to switch route.
 * lu_solve_gesv and cholesky_lower_potrf factor once and return false on a bad pivot.
 * sym_solve_sytrf factors the upper triangle in place, and sytrs_upper then serves both the final
 * solve and the repeated solves inside inverse_norm1_estimate. lstsq_min_norm reduces its matrix
 * by QR to a small square factor, which min_norm_square solves with a rank cut. The symmetric
 * factor and its pivot vector form a pair: neither can be read without the other.
 */
#include "solvers/dense_lapack.hpp"

#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qelta {

namespace {

// idamax over |v(i)|, i in [begin, end): the first position of the largest
// magnitude; a NaN never wins unless it stands first, as in the reference BLAS.
template <typename F>
Index first_argmax_abs(Index begin, Index end, F&& at) {
  // The range must not be empty, because the element at begin is read unconditionally.
  Index best = begin;
  double best_v = std::abs(at(begin));
  for (Index i = begin + 1; i < end; ++i) {
    const double v = std::abs(at(i));
    if (v > best_v) {
      best_v = v;
      best = i;
    }
  }
  return best;
}

// dsytrs for the upper Bunch-Kaufman factor held in A with LAPACK's 1-based
// signed pivots: overwrites x = A^{-1} x.
void sytrs_upper(const Mat& A, const std::vector<Index>& ipiv, Vec& x) {
  const Index n = A.rows();
  // Solve U D w = b, walking the blocks from the bottom.
  Index k = n - 1;
  while (k >= 0) {
    // A positive entry marks a 1x1 block and a negative one a 2x2 block covering k - 1 and k. The
    // stored index is 1-based so that row 0 also has a sign.
    if (ipiv[k] > 0) {
      const Index kp = ipiv[k] - 1;
      if (kp != k) std::swap(x(k), x(kp));
      const double xk = x(k);
      for (Index i = 0; i < k; ++i) x(i) -= xk * A(i, k);
      x(k) /= A(k, k);
      k -= 1;
    } else {
      const Index kp = -ipiv[k] - 1;
      if (kp != k - 1) std::swap(x(k - 1), x(kp));
      const double xk = x(k), xkm1 = x(k - 1);
      for (Index i = 0; i < k - 1; ++i) x(i) -= xk * A(i, k);
      for (Index i = 0; i < k - 1; ++i) x(i) -= xkm1 * A(i, k - 1);
      // The 2x2 block is solved after dividing through by its off-diagonal entry. For the block [1
      // 2; 2 1] and right side (5, 4): akm1 = ak = 0.5, denom = -0.75, bkm1 = 2.5, bk = 2, which
      // gives x = (1, 2).
      const double akm1k = A(k - 1, k);
      const double akm1 = A(k - 1, k - 1) / akm1k;
      const double ak = A(k, k) / akm1k;
      const double denom = akm1 * ak - 1.0;
      const double bkm1 = x(k - 1) / akm1k;
      const double bk = x(k) / akm1k;
      x(k - 1) = (ak * bkm1 - bk) / denom;
      x(k) = (akm1 * bk - bkm1) / denom;
      k -= 2;
    }
  }
  // Solve U^T x = w, walking the blocks from the top.
  k = 0;
  while (k < n) {
    if (ipiv[k] > 0) {
      // In this pass the interchange follows the elimination, the reverse of the first pass,
      // because the transposed factors are applied in the opposite order.
      x(k) -= A.col(k).head(k).dot(x.head(k));
      const Index kp = ipiv[k] - 1;
      if (kp != k) std::swap(x(k), x(kp));
      k += 1;
    } else {
      x(k) -= A.col(k).head(k).dot(x.head(k));
      x(k + 1) -= A.col(k + 1).head(k).dot(x.head(k));
      // Here k is the upper row of the pair. Both rows hold the same pivot entry, so reading it at
      // k is enough.
      const Index kp = -ipiv[k] - 1;
      if (kp != k) std::swap(x(k), x(kp));
      k += 2;
    }
  }
}

double asum(const Vec& v) { return v.cwiseAbs().sum(); }

// dlacn2 (Hager/Higham) estimate of ||A^{-1}||_1 for the symmetric factor:
// A^{-1} is symmetric, so both products of the estimator are one sytrs.
double inverse_norm1_estimate(const Mat& F, const std::vector<Index>& ipiv) {
  const Index n = F.rows();
  const int itmax = 5;
  // Starts from the uniform vector, then moves to the unit vector whose column of the inverse
  // looks largest. Each column's 1-norm is a lower bound of the wanted norm, so the estimate can
  // fall short of it.
  Vec x = Vec::Constant(n, 1.0 / static_cast<double>(n));
  sytrs_upper(F, ipiv, x);
  if (n == 1) return std::abs(x(0));
  double est = asum(x);
  std::vector<int> isgn(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    x(i) = x(i) >= 0.0 ? 1.0 : -1.0;
    isgn[static_cast<std::size_t>(i)] = static_cast<int>(x(i));
  }
  sytrs_upper(F, ipiv, x);
  Index j = first_argmax_abs(0, n, [&](Index i) { return x(i); });
  int iter = 2;
  for (;;) {
    x.setZero();
    x(j) = 1.0;
    sytrs_upper(F, ipiv, x);
    const double estold = est;
    est = asum(x);
    bool same_signs = true;
    for (Index i = 0; i < n; ++i) {
      const int xs = x(i) >= 0.0 ? 1 : -1;
      if (xs != isgn[static_cast<std::size_t>(i)]) {
        same_signs = false;
        break;
      }
    }
    // A repeated sign pattern would lead to the same column again, and an estimate that did not
    // grow means the climb is over.
    if (same_signs || est <= estold) break;
    for (Index i = 0; i < n; ++i) {
      x(i) = x(i) >= 0.0 ? 1.0 : -1.0;
      isgn[static_cast<std::size_t>(i)] = static_cast<int>(x(i));
    }
    sytrs_upper(F, ipiv, x);
    const Index jlast = j;
    j = first_argmax_abs(0, n, [&](Index i) { return x(i); });
    // Goes on only if another column promises more than the last one, and for a bounded number of
    // rounds.
    if (x(jlast) != std::abs(x(j)) && iter < itmax) {
      ++iter;
      continue;
    }
    break;
  }
  // Alternating test vector: guards against the estimator's blind spots.
  double altsgn = 1.0;
  for (Index i = 0; i < n; ++i) {
    // For n = 3 the vector is 1, -1.5, 2. The division by n - 1 relies on the early return for n =
    // 1.
    x(i) = altsgn * (1.0 + static_cast<double>(i) / static_cast<double>(n - 1));
    altsgn = -altsgn;
  }
  sytrs_upper(F, ipiv, x);
  const double temp = 2.0 * (asum(x) / static_cast<double>(3 * n));
  return temp > est ? temp : est;
}

// Minimum-norm solution of the small square system R x = c by the SVD of R.
Vec min_norm_square(const Mat& R, const Vec& c, double rcond) {
  Eigen::BDCSVD<Mat> svd(R, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Vec& s = svd.singularValues();
  Vec coef = svd.matrixU().transpose() * c;
  // The cut is relative to the largest singular value: with values 10 and 0.001 and rcond 1e-3 the
  // threshold is 0.01, so the second direction is dropped. Setting its coefficient to 0 rather
  // than dividing is what keeps the norm minimal.
  const double tol = s.size() > 0 ? rcond * s(0) : 0.0;
  for (Index i = 0; i < s.size(); ++i) coef(i) = s(i) > tol ? coef(i) / s(i) : 0.0;
  return svd.matrixV() * coef;
}

}  // namespace

bool lu_solve_gesv(Mat A, const VecRef& b, Vec& x) {
  const Index n = A.rows();
  if (A.cols() != n || b.size() != n) throw std::invalid_argument("lu_solve_gesv: shapes do not match");
  std::vector<Index> piv(static_cast<std::size_t>(n));
  const double sfmin = std::numeric_limits<double>::min();
  for (Index j = 0; j < n; ++j) {
    const Index p = first_argmax_abs(j, n, [&](Index i) { return A(i, j); });
    piv[static_cast<std::size_t>(j)] = p;
    if (A(p, j) == 0.0) return false;
    // Swaps the full row, including the multipliers already stored left of the diagonal. That is
    // why all interchanges can be applied to b first and the two triangular solves run afterwards.
    if (p != j) A.row(j).swap(A.row(p));
    const Index rest = n - j - 1;
    const double pivot = A(j, j);
    // Below the smallest normal number the reciprocal could overflow, so such a pivot divides
    // directly.
    if (std::abs(pivot) >= sfmin)
      A.col(j).tail(rest) *= 1.0 / pivot;
    else
      A.col(j).tail(rest) /= pivot;
    A.bottomRightCorner(rest, rest).noalias() -= A.col(j).tail(rest) * A.row(j).tail(rest);
  }
  x = b;
  for (Index j = 0; j < n; ++j) {
    const Index p = piv[static_cast<std::size_t>(j)];
    if (p != j) std::swap(x(j), x(p));
  }
  A.triangularView<Eigen::UnitLower>().solveInPlace(x);
  A.triangularView<Eigen::Upper>().solveInPlace(x);
  return true;
}

bool cholesky_lower_potrf(const MatRef& A, Mat& L) {
  Eigen::LLT<Mat, Eigen::Lower> llt(A);
  // Eigen stops on x <= 0 and carries a NaN pivot on, which is potrf's rule.
  if (llt.info() != Eigen::Success) return false;
  L = llt.matrixL();
  return true;
}

SymSolve sym_solve_sytrf(Mat A, const VecRef& b, Vec& x) {
  const Index n = A.rows();
  if (A.cols() != n || b.size() != n) throw std::invalid_argument("sym_solve_sytrf: shapes do not match");
  SymSolve out;
  if (n == 0) {
    x = Vec(0);
    return out;
  }
  // 1-norm of the symmetric matrix from its upper triangle, before factoring.
  double anorm = 0.0;
  for (Index j = 0; j < n; ++j) {
    double colsum = 0.0;
    for (Index i = 0; i < n; ++i) colsum += std::abs(i <= j ? A(i, j) : A(j, i));
    // The isnan test lets a NaN sum in, and no later finite sum can replace it since comparisons
    // with NaN are false. It then reaches rcond, provided no pivot was flagged singular.
    if (colsum > anorm || std::isnan(colsum)) anorm = colsum;
  }

  // About 0.64, the Bunch-Kaufman constant that balances element growth between one 1x1 step and
  // one 2x2 step.
  const double alpha = (1.0 + std::sqrt(17.0)) / 8.0;
  std::vector<Index> ipiv(static_cast<std::size_t>(n));
  Index k = n - 1;
  while (k >= 0) {
    Index kstep = 1;
    Index kp = k;
    const double absakk = std::abs(A(k, k));
    Index imax = 0;
    double colmax = 0.0;
    if (k > 0) {
      imax = first_argmax_abs(0, k, [&](Index i) { return A(i, k); });
      colmax = std::abs(A(imax, k));
    }
    // Nothing can be eliminated with this column. The loop still finishes the other columns, but
    // the function returns before the solve.
    if (std::max(absakk, colmax) == 0.0 || std::isnan(absakk)) {
      out.singular = true;
      kp = k;
    } else {
      if (absakk >= alpha * colmax) {
        kp = k;
      } else {
        double rowmax = 0.0;
        // Row imax of the symmetric matrix is stored in two parts: right of the diagonal along the
        // row, and above it in column imax. For finite entries rowmax is at least colmax, because
        // A(imax, k) is scanned, so the ratio below has no zero divisor.
        if (imax + 1 <= k) {
          const Index jmax = first_argmax_abs(imax + 1, k + 1, [&](Index j) { return A(imax, j); });
          rowmax = std::abs(A(imax, jmax));
        }
        if (imax > 0) {
          const Index jmax = first_argmax_abs(0, imax, [&](Index i) { return A(i, imax); });
          rowmax = std::max(rowmax, std::abs(A(jmax, imax)));
        }
        // With a diagonal of 1, colmax 2 and rowmax 4 the first test fails (1 < 1.28), but this
        // one passes (1 >= 0.64) and no interchange is needed.
        if (absakk >= alpha * colmax * (colmax / rowmax)) {
          kp = k;
        } else if (std::abs(A(imax, imax)) >= alpha * rowmax) {
          kp = imax;
        } else {
          kp = imax;
          kstep = 2;
        }
      }
      const Index kk = k - kstep + 1;
      if (kp != kk) {
        // A symmetric interchange of kp and kk within the upper triangle. Entries between the two
        // indices would land below the diagonal, so that stretch of column kk is exchanged with
        // row kp instead.
        for (Index i = 0; i < kp; ++i) std::swap(A(i, kk), A(i, kp));
        for (Index j = kp + 1; j < kk; ++j) std::swap(A(j, kk), A(kp, j));
        std::swap(A(kk, kk), A(kp, kp));
        if (kstep == 2) std::swap(A(k - 1, k), A(kp, k));
      }
      if (kstep == 1) {
        // Subtracts the outer product of column k divided by the pivot. The column is scaled to
        // multipliers only after the update, which needs its original values.
        const double r1 = 1.0 / A(k, k);
        for (Index j = 0; j < k; ++j) {
          if (A(j, k) != 0.0) {
            const double t = -r1 * A(j, k);
            for (Index i = 0; i <= j; ++i) A(i, j) += A(i, k) * t;
          }
        }
        A.col(k).head(k) *= r1;
      } else if (k > 1) {
        double d12 = A(k - 1, k);
        const double d22 = A(k - 1, k - 1) / d12;
        const double d11 = A(k, k) / d12;
        const double t = 1.0 / (d11 * d22 - 1.0);
        d12 = t / d12;
        // Must run downwards: row j of the two pivot columns is overwritten with multipliers at
        // the end of its pass, and the remaining passes read only rows above it.
        for (Index j = k - 2; j >= 0; --j) {
          const double wkm1 = d12 * (d11 * A(j, k - 1) - A(j, k));
          const double wk = d12 * (d22 * A(j, k) - A(j, k - 1));
          for (Index i = j; i >= 0; --i) A(i, j) -= A(i, k) * wk + A(i, k - 1) * wkm1;
          A(j, k) = wk;
          A(j, k - 1) = wkm1;
        }
      }
    }
    if (kstep == 1) {
      ipiv[static_cast<std::size_t>(k)] = kp + 1;
    } else {
      ipiv[static_cast<std::size_t>(k)] = -(kp + 1);
      ipiv[static_cast<std::size_t>(k - 1)] = -(kp + 1);
    }
    k -= kstep;
  }
  if (out.singular) return out;

  // sycon: a zero 1x1 block means rcond 0; otherwise estimate ||A^{-1}||_1.
  out.rcond = 0.0;
  bool zero_block = false;
  for (Index i = n - 1; i >= 0; --i)
    if (ipiv[static_cast<std::size_t>(i)] > 0 && A(i, i) == 0.0) zero_block = true;
  if (anorm > 0.0 && !zero_block) {
    const double ainvnm = inverse_norm1_estimate(A, ipiv);
    // A norm of 4 and an inverse norm of 2.5 give 0.4 / 4 = 0.1. Dividing twice avoids forming a
    // product that could overflow.
    if (ainvnm != 0.0) out.rcond = (1.0 / ainvnm) / anorm;
  } else if (std::isnan(anorm)) {
    out.rcond = anorm;
  }
  // A tiny rcond does not stop the solve; it is reported next to x for the caller to judge.
  x = b;
  sytrs_upper(A, ipiv, x);
  return out;
}

Vec lstsq_min_norm(const MatRef& A, const VecRef& b, double rcond) {
  const Index n = A.rows(), k = A.cols();
  if (b.size() != n) throw std::invalid_argument("lstsq: A and b differ in their number of rows");
  if (n == 0 || k == 0) return Vec::Zero(k);
  if (!A.allFinite()) throw LinAlgError("SVD did not converge in Linear Least Squares");
  // gelsd reduces a strongly rectangular problem to its triangular factor
  // first; the singular values (and so the rank decision) are those of A.
  if (n >= k) {
    Eigen::HouseholderQR<Mat> qr(A);
    const Mat R = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
    // The entries of the rotated b beyond the first k are the part no x can fit, so they are left
    // out.
    const Vec qtb = (qr.householderQ().transpose() * b).head(k);
    return min_norm_square(R, qtb, rcond);
  }
  // Wide: A^T = Q R, so A = R^T Q^T and the minimum-norm x lies in range(Q).
  Eigen::HouseholderQR<Mat> qr(A.transpose());
  const Mat Rt = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>().transpose();
  const Vec z = min_norm_square(Rt, b, rcond);
  // z holds the coordinates of x along the first n columns of Q. Zeros for the remaining
  // directions add no length, which keeps the solution the shortest one.
  Vec zfull = Vec::Zero(k);
  zfull.head(n) = z;
  return qr.householderQ() * zfull;
}

}  // namespace qelta
