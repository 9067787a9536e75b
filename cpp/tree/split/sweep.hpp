// The sweeps over one feature's sorted rows, inside the fast scorer: the
// order in which they reach the candidates' children, and the state the
// sweeps, the batched solves and the factor updates of one feature share
// (FeatureSweep, whose steps make up score_feature_fast). Internal to
// sweep.cpp and sweep_grid.cpp.
#pragma once
#include <stdexcept>
#include <vector>

#include "tree/split/batch.hpp"
#include "tree/split/bound.hpp"
#include "tree/split/fast.hpp"
#include "tree/split/segment.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// The children of a feature's candidates in the order of one sweep: by sweep
// position (ascending for the left children, descending for the right ones),
// candidates at the same position in list order. The list holds up to three
// runs (one per kind), each ascending in position, so the order is a merge of
// the runs rather than a sort of the whole list.
// The runs of one kind each of a feature's candidate list: a list of many
// candidates does not fit the caches, so it is read for them once rather
// than at every sweep.
struct KindRuns {
  Index lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  int count = 0;
  explicit KindRuns(const std::vector<Candidate>& cands) {
    const Index nc = static_cast<Index>(cands.size());
    for (Index c = 0; c < nc;) {
      Index e = c + 1;
      while (e < nc && cands[e].kind == cands[c].kind) ++e;
      if (count == 3) throw std::logic_error("split search: more than three runs of candidate kinds");
      lo[count] = c;
      hi[count] = e;
      ++count;
      c = e;
    }
  }
};

class SweepOrder {
 public:
  SweepOrder(const std::vector<Candidate>& cands, const KindRuns& kr, bool ascending)
      : cands_(cands), asc_(ascending) {
    for (int r = 0; r < kr.count; ++r) {
      Run& run = runs_[n_runs_++];
      run.lo = kr.lo[r];
      run.hi = kr.hi[r];
      load(run);
    }
  }
  // Next candidate index, or -1 when every candidate was handed out.
  Index next() {
    int best = -1;
    for (int r = 0; r < n_runs_; ++r) {
      const Run& run = runs_[r];
      if (run.lo >= run.hi) continue;
      // Equal positions: the earlier run first, as its candidates come first in the list.
      if (best < 0 || (asc_ ? run.pos < runs_[best].pos : run.pos > runs_[best].pos)) best = r;
    }
    if (best < 0) return -1;
    Run& run = runs_[best];
    const Index c = run.at++;
    if (run.at == run.g_hi) {
      if (asc_)
        run.lo = run.g_hi;
      else
        run.hi = run.g_lo;
      load(run);
    }
    return c;
  }

 private:
  // [lo, hi): the part of the run not yet handed out; [g_lo, g_hi): its group
  // of equal positions handed out next (the first group when ascending, the
  // last one when descending), in list order from `at`.
  struct Run {
    Index lo = 0, hi = 0, g_lo = 0, g_hi = 0, at = 0, pos = 0;
  };
  void load(Run& run) const {
    if (run.lo >= run.hi) return;
    if (asc_) {
      run.g_lo = run.lo;
      run.g_hi = run.lo + 1;
      while (run.g_hi < run.hi && cands_[run.g_hi].pos == cands_[run.g_lo].pos) ++run.g_hi;
    } else {
      run.g_hi = run.hi;
      run.g_lo = run.hi - 1;
      while (run.g_lo > run.lo && cands_[run.g_lo - 1].pos == cands_[run.g_lo].pos) --run.g_lo;
    }
    run.at = run.g_lo;
    run.pos = cands_[run.g_lo].pos;
  }
  const std::vector<Candidate>& cands_;
  bool asc_;
  Run runs_[3];
  int n_runs_ = 0;
};

// One feature's fast scoring. The members are what the steps share: the
// node's rows in sweep order (held whole, or a window at a time), the
// running statistics of the sweep and of the missing rows, the batch of
// children being solved, and, where candidates are solved on a grid, which
// ones are solved and the bounds and factor updates of the others.
class FeatureSweep {
 public:
  FeatureSweep(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt, SweepScratch& scr,
               const SkipContext* skip);
  // Scores every candidate (fw.cands must not be empty).
  void run();

 private:
  struct Req {
    Index pos, cand;
    bool with_missing;
  };
  enum { kPlain, kTake, kResume };

  // Set-up (sweep.cpp), in the order the constructor takes them.
  void copy_rows();
  void set_up_grid();
  void order_sweeps();
  // Rows in sweep order.
  void gather_rows(RowMat& dst, Index lo, Index hi);
  void hold(Index a, Index b, bool up);
  const double* held_row(Index r) { return Aord.row(r - win_lo).data(); }
  // A windowed node's children read their rows from the records, through
  // the order, and so does a row read out of the sweep's turn: the window
  // may hold other rows then.
  ChildSet child_set(Index pos, bool left, bool with_missing) const {
    return windowed ? ChildSet{&fw.order, &rank, pos, np, left, with_missing, recs, rs, sord.data(),
                               fw.order.data()}
                    : ChildSet{&fw.order, &rank, pos, np, left, with_missing, Aord.data(), k + 1, sord.data()};
  }
  const double* sweep_row(Index r) const { return windowed ? recs + fw.order[r] * rs : Aord.row(r).data(); }
  // Solving (sweep.cpp; the steps taken per candidate are inline there, so
  // that the sweeps' loop holds them).
  inline Req request(Index c, bool left) const;
  inline void store(Index cand, bool left, const FastOut& fo);
  void flush();
  inline void evaluate(const Req& rq, bool left);
  inline void record_sst(const Req& rq, bool left, Index n_sweep, double yy_sweep, double g0_sweep);
  void sweep_dir(bool asc, bool record, int mode);
  void sweeps(bool record, int mode);
  void take_segments();
  bool mark_skipped();
  // The candidates between grid candidates (sweep_grid.cpp).
  void segment_side(int l, Index ci, bool left, Index from, Index to, double dsum0, double npv);
  void bound_side(int l, Index ci, bool left, const FastOut& fo);
  void bound_side_reduced(int l, Index ci, bool left, const FastOut& fo);

  const NodeData& nd;
  FeatureWork& fw;
  const SplitOptions& opt;
  SweepScratch& scr;
  const SkipContext* skip;
  const Index n, np, k, nc;
  std::vector<Index>& rank;  // each row's place in the sweep order, set by copy_rows
  const Packed pk;
  Acc miss, sweep;
  // The present rows in sweep order (with their centred target), copied once
  // so that both sweeps stream through memory instead of jumping between rows
  // of the node; the missing rows after them.
  RowMat& Aord;
  Vec& ford;
  Vec& sord;
  // The centred target once more, contiguous (see copy_rows).
  Vec& yord;
  // Long runs of rows join the sums through a square scratch of kp x kp
  // values, reading each row up to kp values (and the bound walk reads a
  // row's last vector whole): zero rows after the last one keep those reads
  // inside the block.
  Index kp = 0, pad_rows = 0;
  // Rows [win_lo, win_hi) of the sweep order are held, row r at Aord's row r - win_lo.
  bool windowed = false;
  Index held = 0, win_lo = 0, win_hi = 0;
  std::vector<double> run_scratch;
  const double* recs = nullptr;
  Index rs = 0;
  FastWork w;
  bool batched = false;
  // Clip screening per stream of children: [left side][with the missing rows].
  ClipTrack tracks[2][2];
  ReducedTrack rtracks[2][2];  // the same for a node far from zero
  ClipScratch clip_scratch;
  LaneBatch B;
  std::vector<double> P;
  bool skipping = false, segmenting = false, checking = false, gridded = false;
  Index grid_step = 0;
  SegmentScratch seg;
  // Bit 0: the left child is solved, bit 1: the right one.
  std::vector<char> want;  // candidates the sweeps solve (every one when empty)
  std::vector<char> grid;
  std::vector<Index> prev_grid, next_grid;
  bool bounding = false;
  BoundScratch bs;
  // A reduced grid child's factor and the sums its bounds walk (see
  // bound_side_reduced).
  struct ReducedBound {
    std::vector<double> U, N, xi, d, xbar, cap, th, wb, dd, om, z, nd, en, wt;
  } rb;
  std::vector<double> Pd;  // the penalty's augmented matrix, dense (k rows of k + 1)
  const KindRuns kind_runs;
  // Both sweeps visit every candidate, so the running sums at a solved one
  // are the same whichever others are solved. The first pair of sweeps of a
  // skipping search keeps the sums at every stride-th step of each sweep; the
  // second starts from the one before each solved candidate instead of from
  // the first row, and passes over stretches without one.
  std::vector<Acc> snap_acc[2];
  std::vector<Index> snap_ptr[2];
  Index stride = 0;
};

}  // namespace split
}  // namespace qelta
