// Many children's systems solved at once: a batch of lanes, each child's
// packed system interleaved entry by entry, factorised and solved in
// vectors across the lanes, and the part of the clip check that reads no
// rows. The sweep fills a batch and flushes it; the factor updates read
// the solved batch's factors in place. A node far from zero solves its
// lanes in the reduced form (batch_reduced), whose factors its bounds read.
#pragma once
#include <new>
#include <vector>

#include "tree/split/clip.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// Many small systems at once: up to kLanes children's Gram systems are
// interleaved entry by entry, so every step of the factorisation is a few
// vector operations over the lanes instead of a short loop over one matrix.
// The factorisation is a chain of dependent steps: two vectors of lanes per
// step (two independent halves) keep the arithmetic units busy through each
// step's latency while the batch fits the first-level cache; wider systems
// take eight lanes (see LaneBatch::reset and batch_solve_impl).
constexpr int kLanes = 16;

// Storage starting on a cache line. The batch's arrays are read a vector at a
// time, a whole line per entry with eight lanes; from the allocator's usual
// 16-byte alignment (and a large block's, 16 bytes past a page) half of the
// factorisation's loads straddled two lines, costing about a quarter of its
// time once the systems outgrow the first-level cache.
template <class T>
struct LineAlloc {
  typedef T value_type;
  static constexpr std::align_val_t kLine{64};
  LineAlloc() = default;
  template <class U>
  LineAlloc(const LineAlloc<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kLine); }
  template <class U>
  bool operator==(const LineAlloc<U>&) const { return true; }
  template <class U>
  bool operator!=(const LineAlloc<U>&) const { return false; }
};
typedef std::vector<double, LineAlloc<double>> LineVec;

struct LaneBatch {
  int count = 0;
  int lanes = kLanes;  // lanes in use: kLanes, or kVec for wide systems
  const Packed* pk = nullptr;
  LineVec H, th, diagU, dl;  // entry-major, lane-minor
  // Each lane's sweep statistics as loaded (lane-major, a lane every `stride`
  // values: whole lines, so that the assembly's vector loads never straddle
  // two), with the missing rows' statistics to add where with_missing is 1,
  // and the penalty matrix.
  LineVec stage;
  Index stride = 0;
  double with_missing[kLanes];
  const double* miss = nullptr;
  const double* penalty = nullptr;
  const double* m = nullptr;  // the node's column means
  double yy[kLanes], nn[kLanes], fmax[kLanes], fmin[kLanes], shmax[kLanes];
  double lam[kLanes], zz[kLanes], sst[kLanes];
  // |dl|^2 and |L' dl|^2 of each lane's clip bound, where batch_tail has
  // taken the latter (has_n2): lane l's pair at dd_n2[2 l].
  double dd_n2[2 * kLanes];
  bool has_n2[kLanes];
  bool doubt[kLanes], failed[kLanes];
  Index nrows[kLanes];
  Index cand[kLanes];
  bool left[kLanes];
  ChildSet cs[kLanes];
  // A node far from zero solves each lane in the reduced form (see
  // reduced_fit): the q x q system B = C + lam I of the child's own centred
  // columns, its right-hand sides c and xbar beside it (entry (r, c) at
  // ro[r] + c, c up to q + 1), factored in place into U'U with U'^-1 c and
  // U'^-1 xbar left in those two columns. bd: B's diagonal before the
  // factorisation; dm: the child's column means in the node's centred
  // coordinates; sse0: the error before clipping; rr: the level r the slopes
  // leave to the intercept.
  bool reduced = false;
  std::vector<Index> ro;
  LineVec R, bd, dm, sol;
  double sse0[kLanes], rr[kLanes];

  void reset(const Packed& p, const std::vector<double>& P, const double* means) {
    pk = &p;
    penalty = P.data();
    m = means;
    count = 0;
    // Two halves while a batch's systems fit about half the first-level cache.
    lanes = p.size * kLanes * static_cast<Index>(sizeof(double)) <= (Index(32) << 10) ? kLanes : kVec;
    stride = (p.size + kVec - 1) / kVec * kVec;
    // An odd number of lines per lane: at an even number (256 values at twenty
    // features) the lanes that assemble() reads side by side fell in a few
    // sets of the first-level cache.
    if (stride / kVec % 2 == 0) stride += kVec;
    stage.assign(stride * kLanes, 0.0);
    H.assign(p.size * kLanes, 0.0);
    th.assign(p.k * kLanes, 0.0);
    diagU.assign(p.k * kLanes, 0.0);
  }
  // The lanes' systems in the reduced form from now on (see `reduced`).
  void use_reduced() {
    reduced = true;
    const Index q = pk->k - 1, Q2 = q + 2;
    ro.assign(static_cast<std::size_t>(q), 0);
    Index s = 0;
    for (Index r = 0; r < q; ++r) {
      ro[r] = s - r;
      s += Q2 - r;
    }
    R.assign(static_cast<std::size_t>(s * lanes), 0.0);
    bd.assign(static_cast<std::size_t>(q * lanes), 0.0);
    dm.assign(static_cast<std::size_t>(q * lanes), 0.0);
    sol.assign(static_cast<std::size_t>(2 * q * lanes), 0.0);
  }
  // Lane l takes the child whose statistics are a (+ b): they are staged for
  // assemble().
  void load(int l, const Acc& a, const Acc* b);
  // Unused lanes repeat lane 0 so that every lane holds a solvable system.
  void pad() {
    const Index T = pk->size;
    for (int l = count; l < lanes; ++l) {
      std::copy(stage.begin(), stage.begin() + T, stage.begin() + l * stride);
      with_missing[l] = with_missing[0];
      nn[l] = nn[0];
      yy[l] = yy[0];
      sst[l] = sst[0];
      fmax[l] = fmax[0];
      fmin[l] = fmin[0];
      shmax[l] = shmax[0];
    }
  }
  // The lanes' systems, interleaved entry by entry: sweep statistics, plus the
  // missing rows' where taken, and each child's automatic ridge, from the
  // Gram diagonal of the uncentred design [1, x] (the factorisation adds it
  // as it reads each entry for the first time). V entries of V lanes (V the
  // register width) go through registers at a time and are written as whole lines: one
  // scattered store per entry and lane stalls once the systems outgrow the
  // first-level cache (about thirty features).
  void assemble();
};

// The solver's penalty lam * (b0^2 + |b|^2) on the uncentred coefficients,
// written in the centred ones theta = (a, b), b0 = a + ybar - m'b, as the
// packed augmented matrix whose lam-multiple is added to a child's system.
std::vector<double> centred_penalty(const NodeData& nd, const Packed& pk);

// Cholesky factorisation U'U of every lane's system and the coefficients
// theta by back substitution (see batch.cpp).
QELTA_WIDTHS_DECL(void, batch_solve, (LaneBatch & B), (B))

// Every lane's system in the reduced form (see LaneBatch::reduced and
// reduced_fit): assembled from the lanes' Gram systems as assemble() leaves
// them, factored, and solved for the centred coefficients and the error
// before clipping; ybar is the node's mean target.
QELTA_WIDTHS_DECL(void, batch_reduced, (LaneBatch & B, double ybar), (B, ybar))

// The part of fit_tail that reads no rows, for every lane at once: each
// child's squared error before clipping, and whether the clip bound alone
// shows that no fitted value leaves the clip range (then that error stands).
// Lanes left unsettled go through fit_tail one by one. A reduced batch's
// errors before clipping are its own (sse0).
QELTA_WIDTHS_DECL(void, batch_tail,
                  (const NodeData& nd, LaneBatch& B, const SplitOptions& opt, double* sse, bool* settled),
                  (nd, B, opt, sse, settled))

}  // namespace split
}  // namespace qelta
