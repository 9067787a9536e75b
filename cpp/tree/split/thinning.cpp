// The thinning of a scored feature's candidate list (the rule itself is in
// thinning.hpp).
#include <unordered_map>
#include <utility>

#include "tree/split/thinning.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

void thin_candidates(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt, const ThinBound& bound) {
  const Index nc = static_cast<Index>(fw.cands.size());
  fw.n_total = nc;
  fw.thinned = true;
  fw.gaps.clear();
  fw.order = std::vector<Index>();
  std::vector<Candidate> kept;
  std::unordered_map<Index, Notes> notes;
  Index gap = 0;
  // Upper bound on the sum of child errors whose reduction the running best
  // is known to reach (fast); least such sum so far (exact).
  double floor_s = kInf;
  for (Index i = 0; i < nc; ++i) {
    const Candidate& c = fw.cands[i];
    const auto cn = fw.notes.find(i);
    // A skipped candidate (see score_feature_fast) is one the walk neither
    // refits nor chooses: dropped unscored, it leaves the floor alone.
    if (c.skipped || thin_step(c, cn != fw.notes.end(), opt, bound.tau, floor_s)) {
      ++gap;
      continue;
    }
    if (cn != fw.notes.end()) notes[static_cast<Index>(kept.size())] = std::move(cn->second);
    fw.gaps.push_back(gap);
    gap = 0;
    kept.push_back(c);
  }
  fw.gaps.push_back(gap);
  fw.cands.swap(kept);
  fw.notes.swap(notes);
}

}  // namespace split
}  // namespace qelta
