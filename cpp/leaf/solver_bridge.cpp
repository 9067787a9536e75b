#include "leaf/solver_bridge.hpp"

#include <stdexcept>

#include "leaf/leaf_fit.hpp"

namespace qelta {

Vec refit_least_squares(const MatRef& X, const VecRef& y, int verbose, Notes& notes) {
  throw std::runtime_error("least-squares solver not available in this build");
}

RegressorFit fit_leaf_regressor(const MatRef& X, const VecRef& y, Index n, const LeafOptions& opt) {
  throw std::runtime_error("leaf regressor not available in this build");
}

}  // namespace qelta
