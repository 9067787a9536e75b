// The search of one node, as the public entries call it.
#pragma once
#include "tree/split/node.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// Best split of the node `block` (row_indices[i]: the position in the
// reference matrix of block row i; the reference matrix is only checked for
// its shape, ref_rows x ref_cols). A pass with thinned candidate lists comes
// first unless every candidate is to be kept; where the walk finds the bound
// behind the thinning broken, the search runs again with every one kept.
SplitRecord search_node(const NodeRows& block, const IVec& row_indices, Index ref_rows, Index ref_cols,
                        const IMatRef& sorted_ix, const SplitOptions& opt);

}  // namespace split
}  // namespace qelta
