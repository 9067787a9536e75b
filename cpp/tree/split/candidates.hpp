// A feature's split candidates: their compact records, the per-feature work
// list both scorers fill, and the candidates' making from the feature's
// sorted order. Shared by the scorers, the thinning rule and the walk.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tree/split/node.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// A large node has millions of candidates: the record stays small, and the
// rare solver notes live aside.
struct Candidate {
  double threshold = kNoThreshold;
  // scores: fast (or exact in exact mode)
  double sse_l = 0, sse_r = 0, sst_l = 1e-09, sst_r = 1e-09;
  int32_t pos = 0;  // sorted present rows [0, pos) take part in the left side (see kMaxNodeRows)
  int8_t kind = 0;
  // One byte for the flags: with them the record takes 48 bytes, not 56.
  bool doubt_l : 1, doubt_r : 1;
  bool exact : 1;
  bool skipped : 1;  // never solved: a bound shows that thinning drops it
  Candidate() : doubt_l(false), doubt_r(false), exact(false), skipped(false) {}
};

struct FeatureWork {
  Index feature = -1;
  std::vector<Index> order;  // node rows: present values ascending, then missing ones (while scored)
  Index n_present = 0;
  std::vector<Candidate> cands;
  // Exact children's solver notes (left, then right) by candidate, where any.
  std::unordered_map<Index, Notes> notes;
  // Once thinned (see thin_candidates): how many candidates the feature had,
  // and before each kept one (then after the last) how many were left out.
  Index n_total = 0;
  bool thinned = false;
  std::vector<Index> gaps;
  // Children's systems solved, and candidates left unsolved (see score_feature_fast).
  Index n_solved = 0, n_skipped = 0;
  // Children solved from their grid child's factor (see kSegmentMinK); when
  // checked against the batch, the largest difference of the two errors
  // over the child's total sum of squares, and the children the batch found
  // in doubt.
  Index n_segment = 0, segment_doubt = 0;
  double segment_gap = 0.0;

  // Hands the memory of `other` back by swapping this (empty) work into it.
  void swap_into(FeatureWork& other) {
    order.swap(other.order);
    cands.swap(other.cands);
    notes.swap(other.notes);
    gaps.swap(other.gaps);
    n_present = other.n_present = 0;
    n_total = other.n_total = 0;
    thinned = other.thinned = false;
    n_solved = other.n_solved = 0;
    n_skipped = other.n_skipped = 0;
    n_segment = other.n_segment = 0;
    segment_doubt = other.segment_doubt = 0;
    segment_gap = other.segment_gap = 0.0;
  }
};

// Row sets of one candidate, in block order. A threshold's left side holds
// the present values up to it (the sorted rows [0, pos) are exactly those),
// so the sides are read off the feature's values: the sorted order need not
// outlive the scoring.
void candidate_rows(const NodeData& nd, const FeatureWork& fw, const Candidate& c, std::vector<Index>& left,
                    std::vector<Index>& right);

// The candidates of feature j of the node (thinned to every second value
// where the thinning rule says so, the row guard applied), with the node's
// rows in the feature's sweep order. inv maps reference positions to node
// rows (-1: not in the node).
void generate_candidates(const NodeData& nd, const NodeRows& block, Index j, const std::vector<Index>& inv,
                         const IMatRef& sorted_ix, const SplitOptions& opt, FeatureWork& fw);

}  // namespace split
}  // namespace qelta
