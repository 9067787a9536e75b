// The leaf models' single point of contact with the solvers, so the leaf code
// does not depend on their signatures.
#pragma once
#include "common/types.hpp"

namespace qelta {

// Least squares with an intercept and the automatic ridge (scale 1e-12),
// intercept first. Fallback notes go to `notes` when verbose > 0.
Vec refit_least_squares(const MatRef& X, const VecRef& y, int verbose, Notes& notes);

}  // namespace qelta
