// The exact scorer, apart from the fast one so that the reference every
// fast score is held against reads as what it is: two refits per candidate.
#include <utility>

#include "tree/split/exact.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

void rescore_exact(const NodeData& nd, FeatureWork& fw, Index ci, const SplitOptions& opt, Room room) {
  Candidate& c = fw.cands[ci];
  std::vector<Index> left, right;
  candidate_rows(nd, fw, c, left, right);
  Notes notes;
  const ExactFit l = fit_rows(nd, left, opt, notes, room);
  const ExactFit r = fit_rows(nd, right, opt, notes, room);
  if (notes.empty())
    fw.notes.erase(ci);
  else
    fw.notes[ci] = std::move(notes);
  c.sse_l = l.sse;
  c.sst_l = l.sst;
  c.sse_r = r.sse;
  c.sst_r = r.sst;
  c.doubt_l = c.doubt_r = false;
  c.exact = true;
}

void score_feature_exact(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt) {
  for (Index ci = 0; ci < static_cast<Index>(fw.cands.size()); ++ci) rescore_exact(nd, fw, ci, opt);
}

}  // namespace split
}  // namespace qelta
