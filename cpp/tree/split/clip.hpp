// One child's fit from its statistics, and the clip range applied to its
// fitted values: the bound that settles most children without reading a
// row, and the screening of the rows it leaves in doubt (ClipTrack; for a
// node far from zero, ReducedTrack). The sweep and the factor updates both
// end a child's fit here.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "tree/split/fast_stats.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// The lists of one screening pass over a child's rows, an entry per row. The
// four streams of a feature renew their references one at a time, so they
// share one set rather than holding four, each as long as the node. (cls: a
// reduced stream's side of each row, see ReducedTrack.)
struct ClipScratch {
  std::vector<double> rad, sel;
  std::vector<Index> pick;
  std::vector<signed char> cls;
};

// Rows of one stream of children (one sweep direction, with or without the
// missing rows) whose fitted values could leave the clip range. From one
// threshold to the next a child gains a few rows and its coefficients move
// little, so fitted values at a reference solution th_ref bound those of the
// following candidates: with dc the change of intercept and dl that of the
// slopes, row i moves by at most |dc| + sh_i * |L' dl|. While |L' dl| <= R and
// |dc| <= R * sh_mean, a row whose margin to the clip range at th_ref exceeds
// R * (sh_mean + sh_i) cannot be clipped, so only the others are revisited.
// The reference is renewed when the coefficients move further; R is chosen so
// that the kept rows and the renewals cost about the same.
struct ClipTrack {
  bool valid = false;
  std::vector<double> th_ref, dl;
  double R = 0.0, Rc = 0.0;
  Index seen = 0;  // sweep position up to which the child's rows were screened
  Index life = 0;  // candidates served since the last renewal
  // Rows that join the child later are screened against the old reference
  // and pile up near it: their visits beyond the count kept at the renewal,
  // summed over the candidates served, buy one renewal at kRenewRatio visits
  // per row of the child.
  Index near0 = 0;
  double excess = 0.0;
  double target = 64.0;
  Index n_rows = 0;  // rows of the child screened since the last renewal, and at it
  ClipScratch* scratch = nullptr;  // shared with the feature's other streams
  // The near rows, copied column by column so that their fitted values take
  // one vectorised pass: column c of A (c >= 1) at cols[(c - 1) * col_stride + t].
  // The columns lie a line more than the capacity apart: at a power-of-two
  // distance they all fell in the same few sets of the first-level cache, and
  // copying a row in (a value to each column) missed it at every value.
  Index n_near = 0, cap = 0, col_stride = 0;
  std::vector<double> cols, y, yc;

  // The child's rows that joined since the last screening: sweep positions
  // [a, b) of a child at position pos.
  void joined(const ChildSet& cs, Index& a, Index& b) const {
    a = cs.lower ? seen : cs.pos;
    b = cs.lower ? cs.pos : seen;
  }
  // The bookkeeping once a renewal has kept its near rows (R set), at sweep
  // position pos, and once the `count` rows that joined since are screened.
  void renewed(Index pos, double sh_mean) {
    Rc = R * sh_mean;
    seen = pos;
    life = 0;
    near0 = n_near;
    excess = 0.0;
  }
  void screened(Index count, Index pos) {
    n_rows += count;
    seen = pos;
    ++life;
    excess += static_cast<double>(n_near - near0);
  }
  // Room for `more` near rows beyond n_near.
  void reserve(Index more, Index k) {
    if (n_near + more <= cap) return;
    Index nc = std::max<Index>(64, 2 * cap);
    while (nc < n_near + more) nc *= 2;
    const Index ns = nc + kVec;
    std::vector<double> grown(static_cast<std::size_t>((k - 1) * ns));
    for (Index c = 1; c < k; ++c)
      std::copy(cols.begin() + (c - 1) * col_stride, cols.begin() + (c - 1) * col_stride + n_near,
                grown.begin() + (c - 1) * ns);
    cols.swap(grown);
    cap = nc;
    col_stride = ns;
    y.resize(nc);
    yc.resize(nc);
  }
  // The rows at rows + r * stride for r in rs[0, count), with their targets
  // target(r). The targets are read in a pass of their own: their loads miss
  // the caches, and with no branch between them they overlap.
  template <class Target>
  void push_near(const Index* rs, Index count, const double* rows, Index stride, Index k, const Target& target,
                 const Index* via = nullptr) {
    reserve(count, k);
    double* __restrict yn = y.data() + n_near;
    for (Index t = 0; t < count; ++t) yn[t] = target(rs[t]);
    double* __restrict ycn = yc.data() + n_near;
    double* __restrict cn = cols.data() + n_near;
    for (Index t = 0; t < count; ++t) {
      const double* a = rows + (via ? via[rs[t]] : rs[t]) * stride;
      for (Index c = 1; c < k; ++c) cn[(c - 1) * col_stride + t] = a[c];
      ycn[t] = a[k];
    }
    n_near += count;
  }
};

// The clip screening of a stream of children of a node far from zero. Its
// fits may sit far from the target's level (the solver's penalty shrinks the
// intercept), and then most rows are clipped: their error is the distance of
// their target to the bound, whatever the fit, and the error before clipping
// and the clip's correction cancel to far less than either. At the reference
// th_ref (see ClipTrack), a row surely below the range, surely above it, or
// surely inside it while the coefficients stay within R keeps its side, and
// the rows near a bound are visited. How the others count (mode, chosen at
// each renewal): 0, with few rows clipped and little to cancel, as ClipTrack
// counts them (the rows inside add nothing to the error before clipping,
// every clipped row is visited); 1, the clipped error taken directly, rows
// surely clipped adding the squares of their distance to the bound (s_lo,
// s_hi) and rows surely inside their augmented Gram [a, yc] (in), whose
// quadratic form at the child's coefficients is their error; 2, the same
// with the inside rows visited one by one, where that form would round with
// the square of the fitted values' scale beyond the walk's tolerance.
struct ReducedTrack {
  ClipTrack near;  // the reference, the rows visited and the renewals' bookkeeping
  Acc in;
  double s_lo = 0.0, s_hi = 0.0;
  int mode = 0;
};

// init + sum of a[i] * b[i] over [from, to), in four partial sums: one running
// sum is latency-bound, and the clip checks take many short products per
// candidate.
inline double dot4(const double* __restrict a, const double* __restrict b, Index from, Index to, double init) {
  double s0 = init, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  Index i = from;
  for (; i + 3 < to; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < to; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Fitted value of a row of A at centred coefficients th, less the node mean.
inline double row_fit(const double* a, const double* th, Index k) { return dot4(a, th, 1, k, th[0]); }

// |L' d|^2 for the lower triangular L (q x q, column-major) of the clip bound.
inline double lt_norm2(const Mat& L, const double* d, Index q) {
  double s2 = 0.0;
  for (Index c = 0; c < q; ++c) {
    const double s = dot4(L.col(c).data(), d, c, q, 0.0);
    s2 += s * s;
  }
  return s2;
}

// SSE of a solved child system (theta = th, z'z = zz), with the clip range
// applied to the child's fitted values. track: the stream's clip screening,
// where it may take over; dd_n2: |delta|^2 and |L' delta|^2 where the caller
// took them; sd_cap: a bound of |L' delta| the caller had at hand.
FastOut fit_tail(const NodeData& nd, double yy, double zz, double lam, Index nc, double fmax, double fmin,
                 double shmax, const double* th, FastOut out, const ChildSet& in_child, const SplitOptions& opt,
                 FastWork& w, ClipTrack* track = nullptr, const double* dd_n2 = nullptr, double sd_cap = kInf);

// Fit of the child whose statistics are a (+ b when given).
FastOut fast_fit(const NodeData& nd, const Acc& a, const Acc* b, const ChildSet& in_child, const SplitOptions& opt,
                 FastWork& w, ClipTrack* track);

// The same fit for features far from zero next to the solver's ridge, the
// uncentred intercept's penalty eliminated in closed form (see clip.cpp).
FastOut reduced_fit(const NodeData& nd, const Acc& a, const Acc* b, const ChildSet& in_child,
                    const SplitOptions& opt, FastWork& w, ReducedTrack* track);

// The end of a reduced child's fit: its error before clipping sse_v (final
// where the clip bound settles the child) and centred coefficients th, the
// clipped error taken directly otherwise (see ReducedTrack), and the doubt
// where its rounding could reach the walk's tolerance.
FastOut reduced_tail(const NodeData& nd, double sse_v, Index nc, double fmax, double fmin, double shmax, const double* th,
                     FastOut out, const ChildSet& in_child, const SplitOptions& opt, FastWork& w,
                     ReducedTrack& track, const double* dd_n2 = nullptr);

// Largest sum of a fitted value's terms |th0| + sum |(x_j - m_j) th_j| over
// the node's rows: the scale its rounding goes with.
double fit_scale(const NodeData& nd, const double* th);

// Bound of the rounding of a reduced child's clipped error, from the sum of
// squares yy of its centred targets, its rows, the scale of its fitted values
// (fit_scale) and the width of the clip range: what reduced_tail's own
// estimate can reach, for a child not solved.
double reduced_round_bound(const NodeData& nd, double yy, double nrows, double scale, const SplitOptions& opt);

// The share of the walk's tolerance a reduced child's rounding may take.
double reduced_round_limit(const NodeData& nd);

}  // namespace split
}  // namespace qelta
