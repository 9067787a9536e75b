// Children solved from a nearby solved child's factor rather than factored
// afresh (wide systems): the scratch of one side's updates and the kernels
// that add a row to the factor's update, each at the machine's width.
#pragma once
#include <vector>

#include "tree/split/clip.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// Candidates between grid candidates solved from the grid ("sub") child's
// factor rather than factored afresh. With U'U = M_s the sub's system,
// theta_s its solution and E_s = yy - zz its penalised minimum, a candidate
// holding c more rows a_i (residuals r_i at theta_s) has, at the sub's
// ridge, M = M_s + A'A, and by Woodbury, with g_i = U'^-1 a_i and the c x c
// matrix C = I + G'G = LL',
//   E = E_s + |L^-1 r|^2,   theta = theta_s + U^-1 G L'^-1 L^-1 r.
// Row i of L is Z'a_i with Z = U^-1 G L'^-1, whose columns follow one from
// the next as the rows come in, and theta - theta_s = Z L^-1 r grows by a
// column of Z times an entry of L^-1 r: each added row costs O(k^2 + c k)
// and a candidate little more than its fit's tail, where a factorisation
// costs k^3 / 3. C >= I is well conditioned.
// The candidate's own ridge is larger than the sub's by dl; the data error
// rises with the ridge, at the rate 2 lam |p - P theta|^2 over M^-1, and a
// bound of that rise (see segment_side) must stay far below the rounding of
// the fast scores, else the batch solves the candidate. Its pivots are the
// sub's at least, so where the growth of the Gram diagonal stays within the
// cap of bound_side the candidate is out of doubt, as the batch would find.
// At forty columns the two ways cost about the same; at fifty the factors
// save about a quarter of a search that solves every candidate.
constexpr Index kSegmentMinK = 48;   // columns from which the factorisation costs more
constexpr Index kSegmentRows = 128;  // rows added to one sub child at most
constexpr Index kSegmentGrid = 32;   // grid spacing where nothing is skipped
constexpr double kSegmentPivot = 1e-6;  // least pivot^2 over its Gram diagonal of a sub child

// Rows of a segment whose g = U'^-1 a and h = U^-1 g are formed together: each
// column of U'^-1 and U^-1 read from the cache serves that many rows, where
// one row at a time is held up by the reads, not the arithmetic.
constexpr Index kSegmentBlock = 4;

struct SegmentScratch {
  Index rmax = 0, qp = 0;
  std::vector<double> Z, T, L, nl, u, A, G, gg, delta, dd, th, sse[2];
  // The clip bound's factor by rows (row r of L at Lr + r qp, zero right of
  // the diagonal) and a child's deviation from the node's reference fit.
  std::vector<double> Lr, dl, ly;
  FastWork w;
  void clip_rows(const Mat& Lm) {
    const Index q = Lm.rows();
    qp = (q + kVec - 1) / kVec * kVec;
    Lr.assign(static_cast<std::size_t>(q * qp), 0.0);
    dl.assign(static_cast<std::size_t>(qp), 0.0);
    ly.assign(static_cast<std::size_t>(qp), 0.0);
    for (Index r = 0; r < q; ++r)
      for (Index c = 0; c <= r; ++c) Lr[r * qp + c] = Lm(r, c);
  }
  void resize(Index kp, Index nc) {
    rmax = kSegmentRows;
    Z.assign(static_cast<std::size_t>(rmax * kp), 0.0);
    T.assign(static_cast<std::size_t>(kp * kp), 0.0);
    L.assign(static_cast<std::size_t>(kSegmentBlock * rmax), 0.0);
    nl.assign(static_cast<std::size_t>(rmax), 0.0);
    u.assign(static_cast<std::size_t>(rmax), 0.0);
    // Rows past the block's columns stay zero: the kernels read whole vectors.
    A.assign(static_cast<std::size_t>(kSegmentBlock * kp), 0.0);
    G.assign(static_cast<std::size_t>(kSegmentBlock * kp), 0.0);
    gg.assign(static_cast<std::size_t>(kSegmentBlock), 0.0);
    for (auto* v : {&delta, &dd, &th}) v->assign(static_cast<std::size_t>(kp), 0.0);
    for (auto& s : sse) s.assign(static_cast<std::size_t>(nc), kNaN);
  }
};

// The next rows of a segment entered into Z: each one's h = U^-1 U'^-1 a less
// its terms from the earlier columns of Z (see segment.cpp).
QELTA_WIDTHS_DECL(void, segment_block,
                  (const double* __restrict N, const double* __restrict T, Index kp, Index k, const double* __restrict A,
                   Index nb, double* __restrict G, double* __restrict Z, Index i0, double* __restrict L, Index lstep,
                   double* __restrict gg),
                  (N, T, kp, k, A, nb, G, Z, i0, L, lstep, gg))

// Row i of Z completed, with delta updated; returns the row's pivot.
QELTA_WIDTHS_DECL(double, segment_row,
                  (Index kp, const double* __restrict a, double r, double gg, double* __restrict Z, Index i0, Index i,
                   double* __restrict l, double* __restrict nl, double* __restrict u, double* __restrict delta),
                  (kp, a, r, gg, Z, i0, i, l, nl, u, delta))

// |L'd|^2 for the clip bound's factor by rows (SegmentScratch::clip_rows).
QELTA_WIDTHS_DECL(double, lt_rows,
                  (const double* __restrict Lr, Index qp, const double* __restrict d, Index q, double* __restrict y),
                  (Lr, qp, d, q, y))

// Whether a candidate solved from a factor keeps every column's diagonal
// growth below its cap; if so its theta and sums (see segment.cpp).
QELTA_WIDTHS_DECL(bool, segment_sums,
                  (const double* __restrict dd, const double* __restrict cap, const double* __restrict ths,
                   const double* __restrict delta, double* __restrict thc, Index kp, double* __restrict sums),
                  (dd, cap, ths, delta, thc, kp, sums))

// dl = a - b over q values, returning |dl|^2.
QELTA_WIDTHS_DECL(double, diff_norm2,
                  (const double* __restrict a, const double* __restrict b, double* __restrict dl, Index q), (a, b, dl, q))

// a'b over n values (a multiple of kVec), the same at every register width.
QELTA_WIDTHS_DECL(double, dot_lanes_any, (const double* __restrict a, const double* __restrict b, Index n), (a, b, n))

}  // namespace split
}  // namespace qelta
