// The search walk: every feature's candidates made and scored (in parallel,
// by either scorer), thinned where scored ahead of the walk, and walked in
// the search order, with the close calls settled by exact refits and the
// early stop. Apart from the scorers: the walk decides which candidate wins
// and when to stop, never how one is scored.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/parallel.hpp"
#include "tree/split/exact.hpp"
#include "tree/split/fast.hpp"
#include "tree/split/fast_stats.hpp"
#include "tree/split/search.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

namespace {

std::vector<Index> membership(const IVec& row_indices, Index n_ref) {
  std::vector<Index> inv(n_ref, -1);
  for (Index i = 0; i < row_indices.size(); ++i) {
    const int64_t r = row_indices[i];
    if (r < 0 || r >= n_ref) throw std::invalid_argument("split search: a row index lies outside the reference matrix");
    if (inv[r] >= 0) throw std::invalid_argument("split search: a row index appears twice");
    inv[r] = i;
  }
  return inv;
}

// One pass of the search over a node: the state the scoring threads and the
// walk share. With `thin`, each feature's candidates are thinned once scored
// (see thin_candidates), and `broken` is set when the walk finds the bound
// behind the thinning broken.
class NodeSearch {
 public:
  NodeSearch(const NodeRows& block, NodeData nd, std::vector<Index> inv, const IMatRef& sorted_ix,
             const SplitOptions& opt, bool thin)
      : block(block),
        nd(std::move(nd)),
        inv(std::move(inv)),
        sorted_ix(sorted_ix),
        opt(opt),
        thin(thin),
        p(this->nd.p),
        work(p),
        generated(p, 0) {}
  bool first_look();
  void prepare();
  void score_and_walk();
  SplitRecord finish(bool* thin_failed);

 private:
  double reduction(const Candidate& c) const { return nd.sse_parent - (c.sse_l + c.sse_r); }
  void pass_over(Index count);
  Room room_for(SweepScratch& own);
  void walk(Index j, SweepScratch& own);
  void release(Index j);
  double floor_before(Index j);
  bool worth_skipping();
  void publish(Index j, bool skipping);
  void score_item(Index it);
  void walk_ready();

  const NodeRows& block;
  NodeData nd;
  const std::vector<Index> inv;
  const IMatRef& sorted_ix;
  const SplitOptions& opt;
  const bool thin;
  const Index p;
  SplitRecord rec;
  std::vector<FeatureWork> work;
  std::vector<char> generated;
  ThinBound bound;
  bool broken = false;  // the thinning's bound failed: this pass's record is void
  // The search order: features ascending, then Missingness, Missing-right,
  // Missing-left, thresholds ascending. Ties keep the earlier candidate.
  Index best_j = -1, best_c = -1;
  double best_red = -kInf;
  bool stop = false;
  std::vector<char> scored, complete;
  std::vector<SweepScratch> scratch;
  // The walking thread's sweep scratch sits idle until its next feature,
  // and is lent to the exact refits. A windowed node's sweeps hold no copy
  // of the node to lend: its refits share one of their own (the walk refits
  // one child at a time), made at a walk's first refit and kept to the next
  // refit (made afresh for each, a fit of a million rows spent a third of
  // its time faulting them in). It goes when the walk is over: few walks
  // refit at all, and held through the scoring it sat beside every
  // thread's sweeps, at the node's peak.
  Mat refit_room;
  bool own_room = false;
  // Skipping across features: once a feature before j is scored, its least
  // sum of child errors over solid candidates e bounds the best the walk
  // holds after e (at most 2 tau above it, see thin_candidates), and each
  // later step of the walk lowers the best by at most tau (the walk checks
  // it, and a broken bound voids this pass). The steps up to j are at most
  // the candidates of the features in between: counted where scored, and
  // 2 n + 1 per feature otherwise. Which features are scored when j starts
  // depends on the threads' timing, so the candidates left unsolved do too;
  // but each one left out is one the walk would neither refit nor choose,
  // so the walk's outcome does not.
  std::vector<double> feat_min;
  std::vector<Index> feat_total;
  // Skipping costs a second look at every candidate; where it has left few
  // unsolved in the features tried so far, the others are solved outright.
  Index tried_features = 0, tried = 0, skipped = 0;
  Index cursor = 0;
  bool failed = false;  // an item failed: its error is rethrown, the walk stops there
  std::exception_ptr walk_error;
  ItemErrors score_errors;
};

// Whether any candidate exists decides whether the node is fitted at all.
// This first look stops at the first feature that has one, and keeps the
// lists it made; the later ones are made where they are scored, so that
// they need not all be held at once.
bool NodeSearch::first_look() {
  bool any = false;
  for (Index j = 0; j < p && !any; ++j) {
    generate_candidates(nd, block, j, inv, sorted_ix, opt, work[j]);
    generated[j] = 1;
    any = !work[j].cands.empty();
  }
  return any;
}

// Later exact fits read the raw rows (see fit_rows): the filled copy, as
// large as the node's features, is not held through the search. A
// windowed node's goes before its records are made, which then fill the
// raw rows themselves: the two together were the set-up's peak. Leaves the
// node fitted and (fast mode) its records made, for the scoring.
void NodeSearch::prepare() {
  centre_node(nd);
  nd.reduced = far_from_zero(nd);
  fit_node(nd, opt);
  nd.err_scale = nd.sst_node;
  if (nd.reduced && std::isfinite(nd.sse_parent)) nd.err_scale = std::max(nd.sst_node, nd.sse_parent);
  if (windowed_node(nd.n, opt)) nd.Xf = Mat();
  if (!opt.exact) prepare_fast(nd, opt);
  nd.Xf = Mat();
  bound = thin_bound(nd);
  scored.assign(static_cast<std::size_t>(p), 0);
  complete.assign(static_cast<std::size_t>(p), 0);
  scratch.resize(static_cast<std::size_t>(std::max(1, omp_get_max_threads())));
  own_room = windowed_node(nd.n, opt) && !opt.exact;
  feat_min.assign(static_cast<std::size_t>(p), kInf);
  feat_total.assign(static_cast<std::size_t>(p), -1);
}

// Candidates a thinned list left out: reached, scored, and without effect.
void NodeSearch::pass_over(Index count) {
  rec.n_scored += count;
  for (Index t = 0; t < count; ++t)
    for (const auto& note : nd.notes) rec.notes.push_back(note);
}

// Where the exact refits copy a child's rows (see fit_rows), asked for at
// each refit: the scratch `own` of the walking thread, or the search's own.
Room NodeSearch::room_for(SweepScratch& own) {
  if (!own_room) return Room{own.Aord.data(), own.Aord.size()};
  if (refit_room.size() == 0) refit_room.resize(nd.n, std::max<Index>(nd.q, 1));
  return Room{refit_room.data(), refit_room.size()};
}

// The walk over feature j's candidates, in list order: each one in doubt or
// close to a decision is refitted exactly, the best kept, and the search
// stopped where a candidate's children both reach the stop level. Leaves
// best_j, best_c, best_red, stop and broken for the next feature.
void NodeSearch::walk(Index j, SweepScratch& own) {
  FeatureWork& fw = work[j];
  if (fw.thinned && !opt.exact &&
      (!std::isfinite(nd.sse_parent) || (std::isfinite(best_red) && std::fabs(best_red) > bound.cap)))
    broken = true;
  for (Index ci = 0; ci < static_cast<Index>(fw.cands.size()); ++ci) {
    if (fw.thinned) pass_over(fw.gaps[ci]);
    Candidate& c = fw.cands[ci];
    ++rec.n_scored;
    const double best_before = best_red;
    if (!c.exact) {
      bool need = c.doubt_l || c.doubt_r;
      bool near_best = false;
      const double tol = walk_tolerance(nd, best_red);
      if (!need) {
        const double red = reduction(c);
        near_best = best_j >= 0 && !(std::fabs(red - best_red) > tol);
        const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
        const bool near_stop = !(std::fabs(r2l - opt.stopping_r2) > tol / c.sst_l) ||
                               !(std::fabs(r2r - opt.stopping_r2) > tol / c.sst_r);
        need = near_best || near_stop;
      }
      if (need) {
        rescore_exact(nd, fw, ci, opt, room_for(own));
        ++rec.n_rescored;
        if (best_j >= 0) {
          Candidate& bc = work[best_j].cands[best_c];
          if (!bc.exact && !(std::fabs(reduction(c) - best_red) > tol)) {
            rescore_exact(nd, work[best_j], best_c, opt, room_for(own));
            ++rec.n_rescored;
            best_red = reduction(bc);
          }
        }
      }
    }
    for (const auto& note : nd.notes) rec.notes.push_back(note);
    const auto cn = fw.notes.find(ci);
    if (cn != fw.notes.end())
      for (const auto& note : cn->second) rec.notes.push_back(note);
    const double red = reduction(c);
    if (red > best_red) {
      best_red = red;
      best_j = j;
      best_c = ci;
    }
    if (thin && !opt.exact && std::isfinite(best_before) &&
        (!(best_red >= best_before - bound.tau / 2) || std::fabs(best_red) > bound.cap))
      broken = true;
    const double r2l = 1 - c.sse_l / c.sst_l, r2r = 1 - c.sse_r / c.sst_r;
    if (std::min(r2l, r2r) > opt.stopping_r2) {
      stop = true;
      break;
    }
  }
  if (!stop && fw.thinned) pass_over(fw.gaps.back());
}

// A walked feature's candidates dropped, unless it holds the best split.
void NodeSearch::release(Index j) {
  if (j == best_j) return;
  FeatureWork().swap_into(work[j]);
}

// An upper bound of the best split's sum of child errors when the walk
// reaches feature j, from the features before it scored so far.
double NodeSearch::floor_before(Index j) {
  double F = kInf, steps = 0.0;
  const double per_feature = 2.0 * static_cast<double>(nd.n) + 1.0;
#pragma omp critical(qelta_split_floor)
  for (Index i = j - 1; i >= 0; --i) {
    const bool done = feat_total[i] >= 0;
    steps += done ? static_cast<double>(feat_total[i]) : per_feature;
    if (done && feat_min[i] < kInf) F = std::min(F, feat_min[i] + bound.tau * (2.0 + steps));
  }
  return F;
}

// Skipping costs a second look at every candidate: worth it while it leaves
// a quarter of the candidates tried so far unsolved.
bool NodeSearch::worth_skipping() {
  bool worth = true;
#pragma omp critical(qelta_split_floor)
  worth = tried_features < 2 || 4 * skipped >= tried;
  return worth;
}

// Feature j's least solid sum and candidate count, for floor_before, and
// how much its skipping left unsolved, for worth_skipping.
void NodeSearch::publish(Index j, bool skipping) {
  double mn = kInf;
  for (const Candidate& c : work[j].cands)
    if (!c.skipped && solid_candidate(c, opt, bound.tau)) mn = std::min(mn, c.sse_l + c.sse_r);
  const Index total = static_cast<Index>(work[j].cands.size());
#pragma omp critical(qelta_split_floor)
  {
    feat_min[j] = mn;
    feat_total[j] = total;
    if (skipping) {
      ++tried_features;
      tried += total;
      skipped += work[j].n_skipped;
    }
  }
}

// Features are scored in parallel and walked in order as soon as they and
// every feature before them are done. A walked feature's candidates are
// dropped unless it holds the best split so far; one scored ahead of the
// walk waits thinned to what the walk can use.
void NodeSearch::score_and_walk() {
  const Index n_items = p;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index it = 0; it < n_items; ++it) {
    score_errors.run(it, [&] { score_item(it); });
#pragma omp critical(qelta_split_walk)
    {
      scored[it] = 1;
      walk_ready();
    }
  }
}

// Feature `it` made (unless the first look made it), scored and thinned (or
// readied whole for the walk).
void NodeSearch::score_item(Index it) {
  const Index j = it;
  if (!generated[j]) generate_candidates(nd, block, j, inv, sorted_ix, opt, work[j]);
  if (opt.exact) score_feature_exact(nd, work[j], opt);
  if (!opt.exact) {
    const bool skipping = thin && opt.skip_bounded && worth_skipping();
    SkipContext ctx{bound, [&] { return floor_before(j); }};
    SweepScratch& own = scratch[static_cast<std::size_t>(omp_get_thread_num())];
    score_feature_fast(nd, work[j], opt, own, skipping ? &ctx : nullptr);
    // A windowed node's per-row scratch, held idle, would sit beside the
    // walk's refits and the other threads' scoring: it goes, and the next
    // feature faults in its own, little beside a sweep of that many rows.
    if (windowed_node(nd.n, opt)) own = SweepScratch();
    if (thin && opt.skip_bounded) publish(j, skipping);
  }
  if (thin) {
    thin_candidates(nd, work[j], opt, bound);
  } else {
    work[j].n_total = static_cast<Index>(work[j].cands.size());
    work[j].order = std::vector<Index>();  // the sides are read off the values (see candidate_rows)
  }
  complete[it] = 1;
}

// Walks every feature that is scored and has every one before it walked.
// Runs in the walk's critical section.
void NodeSearch::walk_ready() {
  try {
    while (!failed && !walk_error && cursor < p && scored[cursor]) {
      const Index item = cursor++;
      if (!complete[item]) {
        failed = true;
        break;
      }
      const Index w = item;
      rec.n_evaluated += static_cast<int64_t>(work[w].n_total);
      rec.n_solved += static_cast<int64_t>(work[w].n_solved);
      rec.n_skipped += static_cast<int64_t>(work[w].n_skipped);
      rec.n_segment += static_cast<int64_t>(work[w].n_segment);
      rec.segment_doubt += static_cast<int64_t>(work[w].segment_doubt);
      rec.segment_gap = std::max(rec.segment_gap, work[w].segment_gap);
      const Index prev_best = best_j;
      if (!stop) {
        SweepScratch& own = scratch[static_cast<std::size_t>(omp_get_thread_num())];
        walk(w, own);
      }
      if (prev_best >= 0 && prev_best != best_j) release(prev_best);
      release(w);
    }
    refit_room = Mat();
  } catch (...) {
    walk_error = std::current_exception();
  }
}

// The record of the best split, its scores exact whichever scorer found it;
// empty, with *thin_failed set, where the walk found the thinning's bound
// broken.
SplitRecord NodeSearch::finish(bool* thin_failed) {
  score_errors.rethrow();
  if (walk_error) std::rethrow_exception(walk_error);
  if (broken) {
    *thin_failed = true;
    return SplitRecord();
  }
  if (best_j < 0) return rec;
  FeatureWork& fw = work[best_j];
  Candidate& c = fw.cands[best_c];
  // Past the scoring only the raw rows are read: the fast scorer's copy of
  // the node and the other threads' scratch go before the last refit, which
  // borrows the first thread's.
  nd.rec.reset();
  scratch.resize(1);
  if (!c.exact) {
    // The record carries exact numbers whichever scorer found it.
    SplitOptions quiet = opt;
    quiet.verbose = 0;
    rescore_exact(nd, fw, best_c, quiet, room_for(scratch[0]));
  }
  rec.found = true;
  rec.split_type = c.kind;
  rec.feature_index = best_j;
  rec.threshold = c.threshold;
  candidate_rows(nd, fw, c, rec.left_rows, rec.right_rows);
  rec.sse_red = reduction(c);
  rec.betas = nd.betas;
  rec.r2_left = 1 - c.sse_l / c.sst_l;
  rec.r2_right = 1 - c.sse_r / c.sst_r;
  return rec;
}

// The reference matrix is only checked for its shape (ref_rows x ref_cols):
// the node's values are read from `block`. With `thin`, each feature's
// candidates are thinned once scored (see thin_candidates); `*thin_failed`
// is set when the walk finds the bound behind the thinning broken, and the
// record must then be discarded.
SplitRecord search_pass(const NodeRows& block, const IVec& row_indices, Index ref_rows, Index ref_cols,
                        const IMatRef& sorted_ix, const SplitOptions& opt, bool thin, bool* thin_failed) {
  if (row_indices.size() != block.n)
    throw std::invalid_argument("split search: one row index per block row is needed");
  if (ref_cols != block.top.cols())
    throw std::invalid_argument("split search: the block and the reference matrix differ in columns");
  if (block.n > kMaxNodeRows) throw std::invalid_argument("split search: a node holds at most 2^31 - 1 rows");
  NodeData nd = prepare_node(block, opt);
  nd.src = &block;
  if (sorted_ix.rows() != ref_rows || sorted_ix.cols() < nd.p)
    throw std::invalid_argument("split search: one sorted order per feature of the reference matrix is needed");
  std::vector<Index> inv = membership(row_indices, ref_rows);
  NodeSearch search(block, std::move(nd), std::move(inv), sorted_ix, opt, thin);
  if (!search.first_look()) return SplitRecord();
  search.prepare();
  search.score_and_walk();
  return search.finish(thin_failed);
}

}  // namespace

SplitRecord search_node(const NodeRows& block, const IVec& row_indices, Index ref_rows, Index ref_cols,
                        const IMatRef& sorted_ix, const SplitOptions& opt) {
  bool thin_failed = false;
  if (!opt.keep_all_candidates) {
    SplitRecord rec = search_pass(block, row_indices, ref_rows, ref_cols, sorted_ix, opt, true, &thin_failed);
    if (!thin_failed) return rec;
  }
  return search_pass(block, row_indices, ref_rows, ref_cols, sorted_ix, opt, false, &thin_failed);
}

}  // namespace split
}  // namespace qelta
