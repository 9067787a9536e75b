#include "tree/ls_fit.hpp"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/QR>
#include <cmath>

namespace qelta {
namespace tree_detail {

// Interim route until the shared solver is available: the Gram system with an
// intercept row and the automatic ridge, Cholesky with a symmetric fallback,
// then a least-squares solve on the design.
Vec ls_fit_intercept(const MatRef& D, const VecRef& y, int verbose, Notes& notes) {
  const Index n = D.rows(), p = D.cols(), k = p + 1;
  Mat ATA(k, k);
  Vec ATy(k);
  ATA(0, 0) = static_cast<double>(n);
  const Vec sx = D.colwise().sum().transpose();
  ATA.block(0, 1, 1, p) = sx.transpose();
  ATA.block(1, 0, p, 1) = sx;
  ATA.block(1, 1, p, p) = D.transpose() * D;
  ATy(0) = y.sum();
  ATy.tail(p) = D.transpose() * y;
  ATA.diagonal().array() += 1e-12 * ATA.diagonal().mean();
  if (k < 10) {
    Eigen::FullPivLU<Mat> lu(ATA);
    if (lu.isInvertible()) return lu.solve(ATy);
  } else {
    Eigen::LLT<Mat> llt(ATA);
    if (llt.info() == Eigen::Success) return llt.solve(ATy);
    Eigen::LDLT<Mat> ldlt(ATA);
    if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
      if (verbose > 0) notes.push_back("Gram matrix is not singular but severely ill-conditioned");
      return ldlt.solve(ATy);
    }
  }
  Mat A(n, k);
  A.col(0).setOnes();
  A.rightCols(p) = D;
  if (verbose > 0) notes.push_back("Singular Gram and not enough ridge penalty. Fallback solver triggered.");
  return A.completeOrthogonalDecomposition().solve(y);
}

}  // namespace tree_detail
}  // namespace qelta
