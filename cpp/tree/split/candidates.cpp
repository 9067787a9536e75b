// The making of a feature's candidates from its sorted order, and the row
// sets of one candidate. Apart from the scorers: which candidates exist is
// one question, how each is scored another.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tree/split/candidates.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

void candidate_rows(const NodeData& nd, const FeatureWork& fw, const Candidate& c, std::vector<Index>& left,
                    std::vector<Index>& right) {
  const NodeRows& block = *nd.src;
  const Index j = fw.feature;
  left.clear();
  right.clear();
  const bool missing_left = c.kind != kMissingRight;
  const bool by_value = c.kind != kMissingness;
  const double thr = c.threshold;
  for (Index i = 0; i < nd.n; ++i) {
    const double v = block(i, j);
    const bool l = std::isnan(v) ? missing_left : (by_value && v <= thr);
    (l ? left : right).push_back(i);
  }
}

void generate_candidates(const NodeData& nd, const NodeRows& block, Index j, const std::vector<Index>& inv,
                         const IMatRef& sorted_ix, const SplitOptions& opt, FeatureWork& fw) {
  const Index n_ref = sorted_ix.rows(), n = nd.n;
  fw.feature = j;
  fw.order.clear();
  fw.order.reserve(n);
  fw.cands.clear();
  std::vector<double> vals;  // raw values in sorted order
  vals.reserve(n);
  // The positions of the sorted order point at random into the membership,
  // then into the node's row list and then into its rows: ask for each ahead
  // of its use, one stage at a time, so the reads overlap instead of each
  // waiting.
  constexpr Index kAhead = 24, kStage = kAhead / 3;
  const Index col0 = j * block.top.outerStride();
  for (Index r = 0; r < n_ref; ++r) {
    if (r + kAhead < n_ref) {
      const int64_t far = sorted_ix(r + kAhead, j);
      if (far >= 0 && far < n_ref) __builtin_prefetch(inv.data() + far);
      const int64_t mid = sorted_ix(r + 2 * kStage, j);
      if (block.rows && mid >= 0 && mid < n_ref) {
        const Index i = inv[mid];
        if (i >= 0) __builtin_prefetch(block.rows + i);
      }
      const int64_t near = sorted_ix(r + kStage, j);
      if (near >= 0 && near < n_ref) {
        const Index i = inv[near];
        if (i >= 0) __builtin_prefetch(block.top.data() + (block.rows ? block.rows[i] : i) + col0);
      }
    }
    const int64_t pos = sorted_ix(r, j);
    if (pos < 0 || pos >= n_ref)
      throw std::invalid_argument("split search: a sorted order holds a position out of range");
    const Index i = inv[pos];
    if (i < 0) continue;
    const double v = block(i, j);
    if (!vals.empty()) {
      const double prev = vals.back();
      if (std::isnan(prev) ? !std::isnan(v) : (!std::isnan(v) && v < prev))
        throw std::invalid_argument("split search: a sorted order does not sort its column of the reference matrix");
    }
    fw.order.push_back(i);
    vals.push_back(v);
  }
  if (static_cast<Index>(fw.order.size()) != n)
    throw std::invalid_argument("split search: a sorted order does not cover the node's rows");
  if (n == 0) return;
  Index np = 0;
  while (np < n && !std::isnan(vals[np])) ++np;
  fw.n_present = np;
  const Index n_nan = n - np;

  // Distinct values; a missing value counts as one.
  std::vector<double> distinct;
  for (Index r = 0; r < np; ++r)
    if (distinct.empty() || vals[r] != distinct.back()) distinct.push_back(vals[r]);
  const Index u = static_cast<Index>(distinct.size()) + (n_nan > 0 ? 1 : 0);
  if (u < 2) return;
  const bool categorical = std::find(opt.catvar.begin(), opt.catvar.end(), j) != opt.catvar.end();
  if (!categorical && should_skip(u, nd.p, opt.in_cv, opt.curr_depth, opt.max_depth)) {
    std::vector<double> kept;
    for (std::size_t r = 0; r < distinct.size(); r += 2) kept.push_back(distinct[r]);
    distinct.swap(kept);
  }
  const Index nt = distinct.size() >= 2 ? static_cast<Index>(distinct.size()) - 1 : 0;
  std::vector<double> thr(nt);
  std::vector<Index> pos(nt);
  Index ptr = 0;
  for (Index t = 0; t < nt; ++t) {
    thr[t] = (distinct[t] + distinct[t + 1]) / 2;
    while (ptr < np && vals[ptr] <= thr[t]) ++ptr;
    pos[t] = ptr;
  }
  const Index min_samples = nd.p + 1;
  auto guard = [&](Index n_left) {
    const Index n_right = n - n_left;
    if (n_left > min_samples && n_right > min_samples) return 0;
    return n_right <= min_samples ? 2 : 1;  // 2: larger thresholds cannot pass either
  };
  // Counted first, so that the list is allocated once at its size, and each
  // candidate written in place.
  auto threshold_count = [&](int kind) {
    Index count = 0;
    for (Index t = 0; t < nt; ++t) {
      const int g = guard(pos[t] + (kind == kMissingLeft ? n_nan : 0));
      if (g == 2) break;
      count += g == 0;
    }
    return count;
  };
  auto threshold_loop = [&](int kind) {
    for (Index t = 0; t < nt; ++t) {
      const Index n_left = pos[t] + (kind == kMissingLeft ? n_nan : 0);
      const int g = guard(n_left);
      if (g == 2) break;
      if (g == 1) continue;
      Candidate& c = fw.cands.emplace_back();
      c.kind = static_cast<int8_t>(kind);
      c.threshold = thr[t];
      c.pos = pos[t];
    }
  };
  // At most one candidate per threshold and kind: the list is made at its
  // size, rather than grown by doubling (and held at twice the size while it moves).
  fw.cands.reserve(static_cast<std::size_t>(n_nan > 0 ? 2 * nt + 1 : nt));
  if (n_nan > 0) {
    const bool by_missingness = guard(n_nan) == 0;
    fw.cands.reserve(static_cast<std::size_t>((by_missingness ? 1 : 0) + threshold_count(kMissingRight) +
                                              threshold_count(kMissingLeft)));
    if (by_missingness) {
      Candidate& c = fw.cands.emplace_back();
      c.kind = kMissingness;
      c.threshold = kNoThreshold;
      c.pos = 0;
    }
    threshold_loop(kMissingRight);
    threshold_loop(kMissingLeft);
  } else {
    fw.cands.reserve(static_cast<std::size_t>(threshold_count(kMissingRight)));
    threshold_loop(kMissingRight);
  }
}

}  // namespace split
}  // namespace qelta
