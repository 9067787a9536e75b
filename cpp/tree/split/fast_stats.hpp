// The fast scorer's sufficient statistics: a set of rows' packed augmented
// Gram in the node-centred coordinates (Acc), which rows make up a child
// (ChildSet), and what a child's fit returns. Every kernel family of the fast
// scorer reads these; the Gram's row kernels are in gram.cpp.
#pragma once
#include <vector>

#include "tree/split/node.hpp"
#include "tree/split/simd.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// A Cholesky pivot below this fraction of its uncentred Gram diagonal loses
// too many digits to trust the fast score; the solver itself may also leave
// its regular route there, so such children are refitted exactly.
constexpr double kPivotRatio = 1e-11;
constexpr double kRidgeScale = 1e-12;

// Packed upper triangle of the augmented Gram [A yc]'[A yc] (K = k + 1
// columns, the last the target's): row r holds columns r..k contiguously, so
// that the factorisation reads rows as streams and A'yc, yc'yc need no
// arrays of their own.
struct Packed {
  Index k = 0, K = 0, size = 0;
  std::vector<Index> rs;  // entry (r, c) lies at rs[r] + c
  explicit Packed(Index k_ = 0) : k(k_), K(k_ + 1), rs(static_cast<std::size_t>(k_ + 1)) {
    Index s = 0;
    for (Index r = 0; r < K; ++r) {
      rs[r] = s - r;
      s += K - r;
    }
    size = s;
  }
  Index at(Index r, Index c) const { return rs[r] + c; }
};

// Bytes of a run's rows that the Gram's blocks take in turn (see gram_rows),
// within the first-level cache beside the blocks of the Gram.
constexpr Index kRunChunkBytes = Index(24) << 10;

// Adds the outer products of `count` rows to the upper triangle of the
// square scratch S (see gram.cpp).
QELTA_WIDTHS_DECL(void, gram_rows,
                  (double* __restrict S, Index kp, Index K, const double* __restrict v, Index step, Index count),
                  (S, kp, K, v, step, count))

// Below this many rows a run is added row by row (see Acc::add_run).
constexpr Index kRunRows = 8;

// Sufficient statistics of a set of rows in the node-centred coordinates:
// the packed augmented Gram (A'A, A'yc, yc'yc), and what the clip bound needs.
struct Acc {
  const Packed* pk = nullptr;
  Index n = 0;
  std::vector<double> G;
  double fmax = -kInf, fmin = kInf, shmax = 0.0;

  void reset(const Packed& p) {
    pk = &p;
    n = 0;
    G.assign(p.size, 0.0);
    fmax = -kInf;
    fmin = kInf;
    shmax = 0.0;
  }
  double g(Index r) const { return G[pk->at(r, pk->k)]; }
  double yy() const { return G[pk->at(pk->k, pk->k)]; }
  double gram(Index r, Index c) const { return G[pk->at(r, c)]; }
  // v: a row of A followed by its centred target (K values).
  void add_row(const double* __restrict v, double f, double sh, bool clip);
  // The range of the rows' fitted values and their largest scale, `count`
  // rows of f and sh `fstep` apart.
  void note_clip(const double* f, const double* sh, Index fstep, Index count) {
    for (Index t = 0; t < count; ++t) {
      fmax = std::max(fmax, f[t * fstep]);
      fmin = std::min(fmin, f[t * fstep]);
      shmax = std::max(shmax, sh[t * fstep]);
    }
  }
  // R rows (the first at v, the next `step` further) in one pass over the
  // triangle: each entry takes them in turn, so the sums are those of adding
  // them singly, for a single load and store of the entry. The sweeps mostly
  // move two or three rows from one solved candidate to the next.
  template <int R>
  QELTA_INLINE inline void add_rows_impl(const double* __restrict v, Index step) {
    const Index K = pk->K;
    const Index* rs = pk->rs.data();
    double* __restrict G0 = G.data();
    const double* x[R];
    for (int q = 0; q < R; ++q) x[q] = v + q * step;
    for (Index r = 0; r < K; ++r) {
      double xr[R];
      for (int q = 0; q < R; ++q) xr[q] = x[q][r];
      double* __restrict Gr = G0 + rs[r];
      for (Index c = r; c < K; ++c) {
        double g = Gr[c];
        for (int q = 0; q < R; ++q) g += xr[q] * x[q][c];
        Gr[c] = g;
      }
    }
  }
  void add_rows2(const double* v, Index step);
  void add_rows3(const double* v, Index step);
  // `count` rows in turn, the first at v with the next one `step` further
  // (negative: backwards); f and sh run alongside with step fstep. Runs of
  // kRunRows rows or more go through the square scratch S of kp x kp values
  // (see gram_rows: the same sums as adding the rows singly), and must then
  // be readable up to kp values.
  void add_run(const double* v, Index step, Index count, const double* f, const double* sh, Index fstep, bool clip,
               std::vector<double>& S, Index kp) {
    if (count < kRunRows) {
      if (count == 1) {
        add_row(v, f[0], sh[0], clip);
        return;
      }
      Index t = 0;
      if (count % 2 == 1) {
        add_rows3(v, step);
        t = 3;
      }
      for (; t < count; t += 2) add_rows2(v + t * step, step);
      n += count;
      if (clip) note_clip(f, sh, fstep, count);
      return;
    }
    n += count;
    const Index K = pk->K;
    const Index* rs = pk->rs.data();
    S.resize(static_cast<std::size_t>(kp * kp));
    for (Index r = 0; r < K; ++r) std::copy(G.begin() + rs[r] + r, G.begin() + rs[r] + K, S.begin() + r * kp + r);
    gram_rows(S.data(), kp, K, v, step, count);
    for (Index r = 0; r < K; ++r) std::copy(S.begin() + r * kp + r, S.begin() + r * kp + K, G.begin() + rs[r] + r);
    if (clip) note_clip(f, sh, fstep, count);
  }
};

struct FastOut {
  double sse, sst;
  bool doubt;
};

struct FastWork {
  std::vector<double> H, hv, z, th, dl, diagU;
};

// Which node rows belong to a child of the sweep over one feature.
struct ChildSet {
  const std::vector<Index>* order;
  const std::vector<Index>* rank;
  Index pos, n_present;
  bool lower;  // rows ranked below pos (else at or above it, present only)
  bool with_missing;
  // The node's rows in sweep order: row r of A, then its centred target, at
  // rows + r * stride (at rows + via[r] * stride where via is set: the
  // node's records read through the order); its sh at sh[r].
  const double* rows = nullptr;
  Index stride = 0;
  const double* sh = nullptr;
  const Index* via = nullptr;
  const double* row(Index r) const { return rows + (via ? via[r] : r) * stride; }
  bool operator()(Index i) const {
    const Index r = (*rank)[i];
    if (r >= n_present) return with_missing;
    return lower ? r < pos : r >= pos;
  }
};

}  // namespace split
}  // namespace qelta
