// Dense factorisations that fail exactly when the LAPACK drivers behind
// numpy/SciPy fail. Eigen's own decompositions never report failure on a
// singular or indefinite matrix, but the solvers choose their fallback route
// by those failures, so the decision rules have to be the LAPACK ones.
#pragma once
#include <stdexcept>
#include <string>

#include "common/types.hpp"

namespace qelta {

// The failure that numpy.linalg.LinAlgError / scipy.linalg.LinAlgError signal.
// The bindings translate it to numpy.linalg.LinAlgError.
class LinAlgError : public std::runtime_error {
 public:
  explicit LinAlgError(const std::string& what) : std::runtime_error(what) {}
};

// Solves A x = b by LU with partial pivoting (gesv). Returns false, leaving x
// unspecified, when a pivot is exactly zero (getrf's info > 0); a NaN pivot is
// not zero, so NaN input gives NaN output instead of a failure.
bool lu_solve_gesv(Mat A, const VecRef& b, Vec& x);

// Lower Cholesky factor of A (potrf): only the lower triangle is read.
// Returns false when a pivot is <= 0; a NaN pivot does not fail (the OpenBLAS
// potrf that numpy/SciPy ship carries NaN on instead of reporting it).
bool cholesky_lower_potrf(const MatRef& A, Mat& L);

// Result of the symmetric-indefinite solve.
struct SymSolve {
  bool singular = false;  // a 1x1 pivot block was exactly zero or NaN
  double rcond = 0.0;     // reciprocal 1-norm condition estimate (sycon)
};

// Solves A x = b for symmetric A by Bunch-Kaufman pivoting on the upper
// triangle (sytrf + sycon + sytrs, the route of scipy.linalg.solve with
// assume_a='sym'). `singular` follows sytrf's info > 0: x is then unspecified.
SymSolve sym_solve_sytrf(Mat A, const VecRef& b, Vec& x);

// Minimum-norm least-squares solution of A x = b (gelsd): singular values at
// or below rcond * (largest singular value) count as zero. Throws LinAlgError
// ("SVD did not converge in Linear Least Squares") when A holds NaN or
// infinity, as numpy does; NaN only in b gives NaN coefficients.
Vec lstsq_min_norm(const MatRef& A, const VecRef& b, double rcond);

}  // namespace qelta
