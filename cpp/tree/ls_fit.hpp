// Least-squares fit with an intercept and the solver's automatic ridge, as
// split scoring uses it for the node and child blocks.
#pragma once
#include "common/types.hpp"

namespace qelta {
namespace tree_detail {

// Coefficients (intercept first) of the fit of y on the columns of D; solver
// notes are appended to `notes` when verbose > 0.
Vec ls_fit_intercept(const MatRef& D, const VecRef& y, int verbose, Notes& notes);

}  // namespace tree_detail
}  // namespace qelta
