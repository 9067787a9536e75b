// The fast scorer's sweeps over one feature: the node's rows copied in sweep
// order, both sweeps with their running statistics, the batching of the
// children they reach, and, where candidates are solved on a grid, the
// passes that solve the rest or leave them unsolved. The bounds and factor
// updates between grid candidates are in sweep_grid.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "tree/split/sweep.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

namespace {

// The node's rows are read in sweep order, that is at random: ask for each
// one's record (whole lines) a few rows ahead, so the reads overlap instead
// of each waiting.
constexpr Index kAhead = 8;

// A's row and yc lie side by side in the record as in Aord's row, and go
// over in whole groups of four, inline: the last group may spill into the
// next row, written after this one, or into the zero rows, cleared after
// the last (they hold at least kp - (k + 1) values).
inline void copy_row(const double* a, double* d, Index k) {
  for (Index c = 0; c <= k; c += 4) {
    const double v0 = a[c], v1 = a[c + 1], v2 = a[c + 2], v3 = a[c + 3];
    d[c] = v0;
    d[c + 1] = v1;
    d[c + 2] = v2;
    d[c + 3] = v3;
  }
}

}  // namespace

FeatureSweep::FeatureSweep(const NodeData& nd_, FeatureWork& fw_, const SplitOptions& opt_, SweepScratch& scr_,
                           const SkipContext* skip_)
    : nd(nd_),
      fw(fw_),
      opt(opt_),
      scr(scr_),
      skip(skip_),
      n(nd_.n),
      np(fw_.n_present),
      k(nd_.kf),
      nc(static_cast<Index>(fw_.cands.size())),
      rank(scr_.rank),
      pk(nd_.kf),
      Aord(scr_.Aord),
      ford(scr_.ford),
      sord(scr_.sord),
      yord(scr_.yord),
      kind_runs(fw_.cands) {
  copy_rows();
  set_up_grid();
  order_sweeps();
}

// The node's rows in sweep order: rank, the held rows, the contiguous
// target, f and sh, and the missing rows' statistics. Leaves the solving's
// set-up to set_up_grid.
void FeatureSweep::copy_rows() {
  rank.resize(n);
  miss.reset(pk);
  const Index two_v = 2 * simd_width();
  kp = (k + 1 + two_v - 1) / two_v * two_v;
  pad_rows = (kp - (k + 1) + k) / (k + 1);
  windowed = windowed_node(n, opt);
  held = !windowed ? n : opt.window_rows > 0 ? opt.window_rows : kWindowRows;
  win_lo = 0;
  win_hi = windowed ? 0 : n;
  Aord.resize(held + pad_rows, k + 1);
  ford.resize(n);
  sord.resize(n);
  // The sweeps' running sums of the target pass over every row, and reading
  // it out of the rows took a line per row.
  yord.resize(n);
  recs = nd.rec.get();
  rs = nd.rs;
  for (Index r = 0; r < n; ++r) {
    const Index i = fw.order[r];
    rank[i] = r;
    if (r + kAhead < n) {
      const double* ahead = recs + fw.order[r + kAhead] * rs;
      for (Index b = 0; b < rs; b += 8) __builtin_prefetch(ahead + b);
    }
    const double* a = recs + i * rs;
    if (!windowed) copy_row(a, Aord.row(r).data(), k);
    yord[r] = a[k];
    ford[r] = nd.clip_active ? a[k + 1] : 0.0;
    sord[r] = nd.clip_active ? a[k + 2] : 0.0;
  }
  if (windowed) {
    for (Index r = np; r < n; ++r) miss.add_row(recs + fw.order[r] * rs, ford[r], sord[r], nd.clip_active);
  } else {
    Aord.bottomRows(pad_rows).setZero();
    for (Index r = np; r < n; ++r) miss.add_row(Aord.row(r).data(), ford[r], sord[r], nd.clip_active);
  }
}

// The batch, and where candidates are solved on a grid, the grid, the
// candidates' neighbours on it and the bounds' scratch. Leaves the sweeps'
// order of the candidates to order_sweeps.
void FeatureSweep::set_up_grid() {
  batched = nd.qf > 0 && k <= 1000;
  if (batched) {
    P = centred_penalty(nd, pk);
    B.reset(pk, P, nd.m.data());
    if (nd.reduced) B.use_reduced();
  }
  // Skipping: grid candidates (every kGrid-th of each run, and its last) are
  // solved first; the others are then solved unless their bounds show that
  // thinning drops them.
  skipping = skip != nullptr && batched;
  // Candidates between grid candidates solved from the grid child's factor
  // (see kSegmentMinK; the ordinary system's factor, not the reduced form's);
  // checking: solved by the batch too, and compared.
  segmenting = batched && !skipping && !nd.reduced && opt.segment != 0 && k >= kSegmentMinK;
  checking = segmenting && opt.segment == 2;
  gridded = skipping || segmenting;
  // Without the bounds, a closer grid: a row added to a grid child costs
  // O(k^2 + c k) after c others, so halving the spacing saves more than the
  // extra grid children cost to factor.
  grid_step = skipping ? kGrid : kSegmentGrid;
  if (gridded) {
    grid.assign(static_cast<std::size_t>(nc), 0);
    prev_grid.assign(static_cast<std::size_t>(nc), -1);
    next_grid.assign(static_cast<std::size_t>(nc), nc);
    for (int run = 0; run < kind_runs.count; ++run) {
      const Index c0 = kind_runs.lo[run], e = kind_runs.hi[run];
      for (Index c = c0; c < e; ++c) grid[c] = (c - c0) % grid_step == 0 || c == e - 1 ? 3 : 0;
      Index last = c0 - 1;
      for (Index c = c0; c < e; ++c) {
        prev_grid[c] = last;
        if (grid[c]) last = c;
      }
      Index nxt = e;
      for (Index c = e - 1; c >= c0; --c) {
        next_grid[c] = nxt;
        if (grid[c]) nxt = c;
      }
    }
    want = grid;
    // Unsolved candidates count as in doubt until a bound clears them; their
    // scores hold the children's lower bounds (NaN: none) until then.
    for (Candidate& c : fw.cands) {
      c.doubt_l = c.doubt_r = true;
      c.sse_l = c.sse_r = kNaN;
    }
    bs.resize(k, nd.m.data());
    if (segmenting) {
      seg.resize(bs.kp, nc);
      if (nd.clip_active) seg.clip_rows(nd.Lm);
    }
    Pd.assign(static_cast<std::size_t>(k * (k + 1)), 0.0);
    for (Index r = 0; r < k; ++r)
      for (Index c = 0; c <= k; ++c) Pd[r * (k + 1) + c] = P[r <= c ? pk.at(r, c) : pk.at(c, r)];
  }
}

// Each sweep's order of the candidates, merged once for every pass: a
// resumed pass then goes straight to the stretches it solves in. Leaves the
// sweeps themselves to run().
void FeatureSweep::order_sweeps() {
  stride = std::max<Index>(kGrid, nc / 128 + 1);
  if (static_cast<std::uint64_t>(nc) > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("split search: a feature has more candidates than a sweep can order");
  for (int d = 0; d < 2; ++d) {
    std::vector<std::uint32_t>& steps = scr.steps[d];
    steps.resize(static_cast<std::size_t>(nc));
    SweepOrder order(fw.cands, kind_runs, d == 0);
    for (Index st = 0; st < nc; ++st) steps[static_cast<std::size_t>(st)] = static_cast<std::uint32_t>(order.next());
  }
}

// Rows [lo, hi) of the sweep order into dst, from its first row, and zero
// rows after them.
void FeatureSweep::gather_rows(RowMat& dst, Index lo, Index hi) {
  for (Index r = lo; r < hi; ++r) {
    if (r + kAhead < hi) {
      const double* ahead = recs + fw.order[r + kAhead] * rs;
      for (Index b = 0; b < rs; b += 8) __builtin_prefetch(ahead + b);
    }
    copy_row(recs + fw.order[r] * rs, dst.row(r - lo).data(), k);
  }
  dst.middleRows(hi - lo, pad_rows).setZero();
}

// Makes the window hold rows [a, b) (at most `held` of them), moved on in
// the direction the caller walks, with up to kGatherRows taken in at once.
void FeatureSweep::hold(Index a, Index b, bool up) {
  if (a >= win_lo && b <= win_hi) return;
  const Index ahead = std::min(held, kGatherRows);
  win_lo = up ? a : std::max<Index>(0, std::min(a, b - ahead));
  win_hi = up ? std::min(n, std::max(b, a + ahead)) : b;
  gather_rows(Aord, win_lo, win_hi);
}

// Left children take the missing rows unless they stay right; right
// children take them exactly when they stay right.
inline FeatureSweep::Req FeatureSweep::request(Index c, bool left) const {
  const Candidate& cd = fw.cands[c];
  const bool right_missing = cd.kind == kMissingRight;
  return Req{cd.pos, c, left ? !right_missing : right_missing};
}

// A child's fast score into its candidate, for the walk.
inline void FeatureSweep::store(Index cand, bool left, const FastOut& fo) {
  Candidate& c = fw.cands[cand];
  if (left) {
    c.sse_l = fo.sse;
    c.sst_l = fo.sst;
    c.doubt_l = fo.doubt;
  } else {
    c.sse_r = fo.sse;
    c.sst_r = fo.sst;
    c.doubt_r = fo.doubt;
  }
}

// The batch solved, each lane's child stored, and where the grid's bounds
// are taken, the children between its grid candidate and the next bounded.
// Leaves the batch empty for the sweep's next children.
void FeatureSweep::flush() {
  if (B.count == 0) return;
  B.pad();
  B.assemble();
  if (nd.reduced)
    batch_reduced(B, nd.ybar);
  else
    batch_solve(B);
  double tail_sse[kLanes];
  bool settled[kLanes];
  batch_tail(nd, B, opt, tail_sse, settled);
  w.th.resize(k);
  for (int l = 0; l < B.count; ++l) {
    FastOut fo;
    fo.sst = B.sst[l] > 0 ? B.sst[l] : 1e-09;
    fo.doubt = B.doubt[l];
    if (B.failed[l]) {
      fo.doubt = true;
      fo.sse = kNaN;
    } else if (settled[l]) {
      fo.sse = tail_sse[l];
    } else if (nd.reduced) {
      for (Index t = 0; t < k; ++t) w.th[t] = B.th[t * B.lanes + l];
      fo = reduced_tail(nd, B.sse0[l], B.nrows[l], B.fmax[l], B.fmin[l], B.shmax[l], w.th.data(), fo, B.cs[l], opt, w,
                        rtracks[B.left[l]][B.cs[l].with_missing], B.has_n2[l] ? B.dd_n2 + 2 * l : nullptr);
    } else {
      for (Index t = 0; t < k; ++t) w.th[t] = B.th[t * B.lanes + l];
      fo = fit_tail(nd, B.yy[l], B.zz[l], B.lam[l], B.nrows[l], B.fmax[l], B.fmin[l], B.shmax[l], w.th.data(),
                    fo, B.cs[l], opt, w, &tracks[B.left[l]][B.cs[l].with_missing],
                    B.has_n2[l] ? B.dd_n2 + 2 * l : nullptr);
    }
    store(B.cand[l], B.left[l], fo);
    if (bounding) bound_side(l, B.cand[l], B.left[l], fo);
  }
  B.count = 0;
}

// The child of request rq at the sweep's current sums: solved at once where
// it cannot go in a batch, else loaded into the next lane (the batch flushed
// when full). Leaves the sums untouched for the sweep's next step.
inline void FeatureSweep::evaluate(const Req& rq, bool left) {
  ++fw.n_solved;
  const ChildSet cs = child_set(rq.pos, left, rq.with_missing);
  const Acc* extra = rq.with_missing ? &miss : nullptr;
  const Index nrows = sweep.n + (extra ? extra->n : 0);
  if (!batched || nrows <= 1) {
    store(rq.cand, left, nd.reduced ? reduced_fit(nd, sweep, extra, cs, opt, w, &rtracks[left][rq.with_missing])
                                    : fast_fit(nd, sweep, extra, cs, opt, w, &tracks[left][rq.with_missing]));
    return;
  }
  const int l = B.count++;
  B.load(l, sweep, extra);
  B.cand[l] = rq.cand;
  B.left[l] = left;
  B.cs[l] = cs;
  if (B.count == B.lanes) flush();
}

// The children's total sums of squares, as the solver's batch forms them,
// recorded for every candidate the sweep reaches, solved or not.
inline void FeatureSweep::record_sst(const Req& rq, bool left, Index n_sweep, double yy_sweep, double g0_sweep) {
  const Acc* extra = rq.with_missing ? &miss : nullptr;
  const double nrows = static_cast<double>(n_sweep + (extra ? extra->n : 0));
  const double yy = yy_sweep + (extra ? extra->yy() : 0.0);
  const double g0 = g0_sweep + (extra ? extra->g(0) : 0.0);
  const double sst = yy - g0 * g0 / nrows;
  Candidate& c = fw.cands[rq.cand];
  (left ? c.sst_l : c.sst_r) = sst > 0 ? sst : 1e-09;
}

// One sweep (ascending: the left children; descending: the right ones) over
// the candidates' positions, solving the wanted children. A plain pass
// solves every wanted one from the first row; kTake keeps snapshots of the
// sums every stride-th step, which a kResume pass starts from. Leaves the
// batch flushed, every wanted child of the direction scored.
void FeatureSweep::sweep_dir(bool asc, bool record, int mode) {
  const int d = asc ? 0 : 1;
  const std::uint32_t* steps = scr.steps[d].data();
  std::vector<Index> wanted_steps;
  if (mode == kResume) {
    for (Index st = 0; st < nc; ++st)
      if (want[steps[st]] & (asc ? 1 : 2)) wanted_steps.push_back(st);
    if (wanted_steps.empty()) return;
  }
  std::size_t wi = 0;
  bool live = mode != kResume;
  sweep.reset(pk);
  Index ptr = asc ? 0 : np;
  // The rows up to ptr are counted in n_run and in the target's sums yy_run
  // and g0_run at once; they join the Gram (rows up to in_g) only where a
  // candidate is solved or the sums are kept, several rows to a pass. The
  // Gram's target entries are then set from those running sums, so every
  // pass, whichever candidates it solves, sees the same values.
  Index in_g = ptr, n_run = 0;
  double yy_run = 0.0, g0_run = 0.0;
  const Index yy_at = pk.at(k, k), g0_at = pk.at(0, k);
  // A run's rows join a window at a time: add_run takes them one by one
  // in order however the run is cut, so the sums are the same.
  auto settle_sums = [&] {
    while (asc && in_g < ptr) {
      hold(in_g, in_g + 1, true);
      const Index to = std::min(ptr, win_hi);
      sweep.add_run(held_row(in_g), k + 1, to - in_g, ford.data() + in_g, sord.data() + in_g, 1, nd.clip_active,
                    run_scratch, kp);
      in_g = to;
    }
    while (!asc && in_g > ptr) {
      hold(in_g - 1, in_g, false);
      const Index to = std::max(ptr, win_lo);
      sweep.add_run(held_row(in_g - 1), -(k + 1), in_g - to, ford.data() + in_g - 1, sord.data() + in_g - 1, -1,
                    nd.clip_active, run_scratch, kp);
      in_g = to;
    }
    in_g = ptr;
    sweep.G[static_cast<std::size_t>(yy_at)] = yy_run;
    sweep.G[static_cast<std::size_t>(g0_at)] = g0_run;
  };
  // Counts the rows from ptr up to (or down to) position `to`. The sums
  // run in locals: kept where the lambdas share them, each addition waited
  // on the store of the one before.
  auto count_rows = [&](Index to) {
    const double* yo = yord.data();
    double yy = yy_run, g0 = g0_run;
    if (asc && ptr < to) {
      for (Index r = ptr; r < to; ++r) {
        const double yc = yo[r];
        yy += yc * yc;
        g0 += yc;
      }
      n_run += to - ptr;
      ptr = to;
    } else if (!asc && ptr > to) {
      for (Index r = ptr; r > to;) {
        const double yc = yo[--r];
        yy += yc * yc;
        g0 += yc;
      }
      n_run += ptr - to;
      ptr = to;
    }
    yy_run = yy;
    g0_run = g0;
  };
  // Step st of the sweep is step `phase` of stretch `block` of the snapshots.
  Index st = 0, phase = 0, block = 0;
  auto step = [&] {
    ++st;
    if (++phase == stride) {
      phase = 0;
      ++block;
    }
  };
  for (; st < nc; step()) {
    const Index c = static_cast<Index>(steps[st]);
    if (mode == kResume) {
      while (wi < wanted_steps.size() && wanted_steps[wi] < st) ++wi;
      if (wi == wanted_steps.size()) break;
      if (phase == 0) {
        if (wanted_steps[wi] >= st + stride) {
          live = false;
        } else if (!live) {
          sweep = snap_acc[d][static_cast<std::size_t>(block)];
          ptr = in_g = snap_ptr[d][static_cast<std::size_t>(block)];
          n_run = sweep.n;
          yy_run = sweep.yy();
          g0_run = sweep.g(0);
          live = true;
        }
      }
      if (!live) {
        // On to the stretch of the next solved step, which starts live.
        const Index next = wanted_steps[wi] / stride;
        st = next * stride - 1;
        phase = stride - 1;
        block = next - 1;
        continue;
      }
    }
    const Req rq = request(c, asc);
    count_rows(rq.pos);
    if (mode == kTake && phase == 0) {
      settle_sums();
      snap_acc[d].push_back(sweep);
      snap_ptr[d].push_back(ptr);
    }
    if (record) record_sst(rq, asc, n_run, yy_run, g0_run);
    if (want.empty() || (want[c] & (asc ? 1 : 2))) {
      settle_sums();
      evaluate(rq, asc);
    }
  }
  flush();
}

// Both directions, each stream's clip screening starting afresh.
void FeatureSweep::sweeps(bool record, int mode) {
  for (auto& side : tracks)
    for (auto& tr : side) {
      tr = ClipTrack();
      tr.scratch = &clip_scratch;
    }
  if (nd.reduced)
    for (auto& side : rtracks)
      for (auto& rt : side) {
        rt = ReducedTrack();
        rt.near.scratch = &clip_scratch;
        rt.in.reset(pk);
      }
  sweep_dir(true, record, mode);
  sweep_dir(false, record, mode);
}

// The candidates solved from their grid child are taken as they are, or,
// checking, compared with the batch's solution once it is there. Leaves in
// `want` only the children the batch must still solve.
void FeatureSweep::take_segments() {
  if (!segmenting) return;
  for (Index i = 0; i < nc; ++i) {
    if (!want[i]) continue;
    Candidate& c = fw.cands[i];
    for (int side = 0; side < 2; ++side) {
      const double e = seg.sse[side][static_cast<std::size_t>(i)];
      if (!(want[i] & (1 << side)) || std::isnan(e)) continue;
      ++fw.n_segment;
      if (checking) {
        const double sse = side == 0 ? c.sse_l : c.sse_r, sst = side == 0 ? c.sst_l : c.sst_r;
        fw.segment_gap = std::max(fw.segment_gap, std::fabs(e - sse) / sst);
        if (side == 0 ? c.doubt_l : c.doubt_r) ++fw.segment_doubt;
        continue;
      }
      (side == 0 ? c.sse_l : c.sse_r) = e;
      (side == 0 ? c.doubt_l : c.doubt_r) = false;
      want[i] = static_cast<char>(want[i] & ~(1 << side));
    }
  }
}

// The skipping's decisions once the grid candidates are solved and every
// other one bounded. In list order, with an upper bound F of the best
// split's sum of child errors when the walk reaches the candidate (see
// thin_candidates): a grid candidate takes the thinning step (nondecreasing
// in the floor), a skipped one leaves it alone (the walk neither refits nor
// chooses it, so the best stays), and one still to be solved raises it by at
// most tau. Leaves in `want` the candidates still to solve, and returns
// whether there are any.
bool FeatureSweep::mark_skipped() {
  const double tau = skip->bound.tau;
  // A child's lower bound (NaN: none) keeps it out of doubt when it keeps
  // the child below the stop level, with the walk's tolerance to spare.
  auto below_stop = [&](double lb, double sst) {
    return lb > sst * (1.0 - opt.stopping_r2) + 2.0 * tau + 1e-9 * (std::fabs(sst) + lb);
  };
  double F = skip->floor_before();
  bool any = false;
  for (Index i = 0; i < nc; ++i) {
    Candidate& c = fw.cands[i];
    want[i] = 0;
    if (!grid[i]) {
      c.doubt_l = !below_stop(c.sse_l, c.sst_l);
      c.doubt_r = !below_stop(c.sse_r, c.sst_r);
    }
    if (grid[i]) {
      thin_step(c, false, opt, tau, F);
    } else if (!c.doubt_l && !c.doubt_r && c.sse_l + c.sse_r - 2.0 * tau > F + 2.0 * tau) {
      c.skipped = true;
      ++fw.n_skipped;
    } else {
      want[i] = 3;
      any = true;
      F += tau;
    }
  }
  return any;
}

// Without a grid, one pair of sweeps solves every child. On a grid, the
// first pair solves the grid children (bounding or factor-updating the
// others from them), and a resumed pair solves what is left.
void FeatureSweep::run() {
  if (!gridded) {
    sweeps(false, kPlain);
    return;
  }
  bounding = true;
  sweeps(true, kTake);
  bounding = false;
  if (!skipping) {
    for (Index i = 0; i < nc; ++i) want[i] = grid[i] ? 0 : 3;
    if (!checking) take_segments();
    // A resumed pass with nothing left to solve returns at once.
    sweeps(false, kResume);
    if (checking) take_segments();
    return;
  }
  const bool any = mark_skipped();
  if (!checking) take_segments();
  if (any) sweeps(false, kResume);
  if (checking) take_segments();
}

void score_feature_fast(const NodeData& nd, FeatureWork& fw, const SplitOptions& opt, SweepScratch& scr,
                        const SkipContext* skip) {
  if (fw.cands.empty()) return;
  FeatureSweep(nd, fw, opt, scr, skip).run();
}

}  // namespace split
}  // namespace qelta
