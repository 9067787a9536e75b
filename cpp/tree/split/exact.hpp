// The exact scorer: every child refitted on its own rows. It scores every
// candidate in exact mode, and settles the fast scorer's close calls.
#pragma once
#include "tree/split/candidates.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// Candidate ci of fw refitted exactly (room: memory lent for the copy of a
// child's rows, see Room); its solver notes kept in fw.notes.
void rescore_exact(const NodeData& nd, FeatureWork& fw, Index ci, const SplitOptions& opt, Room room = {});

void score_feature_exact(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt);

}  // namespace split
}  // namespace qelta
