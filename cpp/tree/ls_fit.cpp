/*
 * Runs one turbosolve call without its error sum and keeps only the coefficients and, if verbose,
 * the notes.
 */
#include "tree/ls_fit.hpp"

#include "solvers/turbosolve.hpp"

namespace qelta {
namespace tree_detail {

Vec ls_fit_intercept(const MatRef& D, const VecRef& y, int verbose, Notes& notes) {
  TurbosolveResult r = turbosolve(D, y, /*fit_intercept=*/true, /*ridge=*/true, 1e-12, /*want_sse=*/false);
  if (verbose > 0) notes.insert(notes.end(), r.notes.begin(), r.notes.end());
  // A member of a local is not moved implicitly, so plain r.betas would be copied.
  return std::move(r.betas);
}

}  // namespace tree_detail
}  // namespace qelta
