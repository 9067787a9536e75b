// The segment kernels: rows added to a grid child's factor by the Woodbury
// update, a block of rows at a time, and the sums a child so solved needs
// for its clip check. Apart from the batched solves because they run per
// added row, with their own register blocking.
#include <algorithm>
#include <cmath>
#include <utility>

#include "tree/split/segment.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

namespace {

// a'b over n values (a multiple of kVec), in kVec partial sums (value c in
// sum c mod kVec) added in a fixed order: the same at every register width.
template <int V>
QELTA_INLINE inline double dot_lanes(const double* __restrict a, const double* __restrict b, Index n) {
  typedef LanesOf<V> Lanes;
  constexpr int H = kVec / V;
  Lanes acc[H];
  for (int h = 0; h < H; ++h) acc[h] = Lanes{} * 0.0;
  for (Index c = 0; c < n; c += kVec)
    for (int h = 0; h < H; ++h) acc[h] += ld<V>(a + c + h * V) * ld<V>(b + c + h * V);
  double s[kVec];
  for (int h = 0; h < H; ++h)
    for (int l = 0; l < V; ++l) s[h * V + l] = acc[h][l];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Four dot products a'b_q over n values (b_q = b + q step), each in the
// order of dot_lanes: loading a once for the four.
template <int V>
QELTA_INLINE inline void dot4_lanes(const double* __restrict a, const double* __restrict b, Index step, Index n,
                                    double* __restrict out) {
  typedef LanesOf<V> Lanes;
  constexpr int H = kVec / V;
  Lanes acc[4][H];
  for (int q = 0; q < 4; ++q)
    for (int h = 0; h < H; ++h) acc[q][h] = Lanes{} * 0.0;
  for (Index c = 0; c < n; c += kVec)
    for (int h = 0; h < H; ++h) {
      const Lanes x = ld<V>(a + c + h * V);
      for (int q = 0; q < 4; ++q) acc[q][h] += x * ld<V>(b + q * step + c + h * V);
    }
  for (int q = 0; q < 4; ++q) {
    double s[kVec];
    for (int h = 0; h < H; ++h)
      for (int l = 0; l < V; ++l) s[h * V + l] = acc[q][h][l];
    out[q] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  }
}

// y[c] += f_0 x_0[c] + ... over R vectors x_q = x + q step, in turn, for
// c in [from, n), in one pass.
template <int V, int R>
QELTA_INLINE inline void axpy_pass(double* __restrict y, const double* __restrict f, const double* __restrict x,
                                   Index step, Index from, Index n) {
  typedef LanesOf<V> Lanes;
  double fq[R];
  for (int q = 0; q < R; ++q) fq[q] = f[q];
  for (Index c = from; c < n; c += V) {
    Lanes t = ld<V>(y + c);
    for (int q = 0; q < R; ++q) t += fq[q] * ld<V>(x + q * step + c);
    st(y + c, t);
  }
}

// The same over `cnt` vectors, four a pass: each entry's sum still taken in
// turn.
template <int V>
QELTA_INLINE inline void axpy_rows(double* __restrict y, const double* __restrict f, const double* __restrict x,
                                   Index step, Index cnt, Index from, Index n) {
  Index q = 0;
  for (; q + 4 <= cnt; q += 4) axpy_pass<V, 4>(y, f + q, x + q * step, step, from, n);
  switch (cnt - q) {
    case 1: axpy_pass<V, 1>(y, f + q, x + q * step, step, from, n); break;
    case 2: axpy_pass<V, 2>(y, f + q, x + q * step, step, from, n); break;
    case 3: axpy_pass<V, 3>(y, f + q, x + q * step, step, from, n); break;
    default: break;
  }
}

// y_r (+)= sum over c in [c0, c1) of (-)f_r[c] x_c for R rows side by side
// over CV vectors of lanes: each x_c loaded once for the R rows, the sums
// held in registers. Each lane's sum is taken in turn over c, as axpy_rows
// takes it, so a row's result is the one a row at a time gives.
template <int V, int R, int CV, bool Neg>
QELTA_INLINE inline void rows_chunk(double* __restrict y, Index ystep, const double* __restrict f, Index fstep,
                                    const double* __restrict x, Index xstep, Index c0, Index c1, bool add) {
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0;
  Lanes acc[R][CV];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) acc[r][v] = add ? ld<V>(y + r * ystep + v * V) : zero;
  for (Index c = c0; c < c1; ++c) {
    const double* xc = x + c * xstep;
    Lanes xv[CV];
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) xv[v] = ld<V>(xc + v * V);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const double fr = Neg ? -f[r * fstep + c] : f[r * fstep + c];
#pragma GCC unroll 4
      for (int v = 0; v < CV; ++v) acc[r][v] += fr * xv[v];
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) st(y + r * ystep + v * V, acc[r][v]);
}

// The same over lanes [0, kv) (kv a multiple of V), three vectors at a
// time; span(lo, hi) gives the range of c whose x_c can be nonzero somewhere
// in lanes [lo, hi).
template <int V, int R, bool Neg, class Span>
QELTA_INLINE inline void rows_times(double* __restrict y, Index ystep, const double* __restrict f, Index fstep,
                                    const double* __restrict x, Index xstep, Index kv, bool add, const Span& span) {
  constexpr int CV = 3;
  const Index nv = kv / V;
  Index b = 0;
  for (; b + CV <= nv; b += CV) {
    const auto cr = span(b * V, (b + CV) * V);
    rows_chunk<V, R, CV, Neg>(y + b * V, ystep, f, fstep, x + b * V, xstep, cr.first, cr.second, add);
  }
  const auto cr = span(b * V, kv);
  switch (nv - b) {
    case 1: rows_chunk<V, R, 1, Neg>(y + b * V, ystep, f, fstep, x + b * V, xstep, cr.first, cr.second, add); break;
    case 2: rows_chunk<V, R, 2, Neg>(y + b * V, ystep, f, fstep, x + b * V, xstep, cr.first, cr.second, add); break;
    default: break;
  }
}

// Up to four rows at a time: past that the sums no longer fit the registers.
template <int V, bool Neg, class Span>
QELTA_INLINE inline void rows_times_all(double* __restrict y, Index ystep, const double* __restrict f, Index fstep,
                                        const double* __restrict x, Index xstep, Index kv, Index nrows, bool add,
                                        const Span& span) {
  Index r = 0;
  for (; r + 4 <= nrows; r += 4)
    rows_times<V, 4, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span);
  switch (nrows - r) {
    case 1: rows_times<V, 1, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span); break;
    case 2: rows_times<V, 2, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span); break;
    case 3: rows_times<V, 3, Neg>(y + r * ystep, ystep, f + r * fstep, fstep, x, xstep, kv, add, span); break;
    default: break;
  }
}

// out[r ostep + j] = a_r'z_j for R rows a_r (astep apart) and the z_j, j < nz
// (kp apart), each in the order of dot_lanes over lanes [0, kv), the zero
// lanes past them left out; each z_j loaded once for the R rows.
template <int V, int R>
QELTA_INLINE inline void dots_rows(const double* __restrict A, Index astep, const double* __restrict Z, Index nz,
                                   Index kp, Index kv, double* __restrict out, Index ostep) {
  typedef LanesOf<V> Lanes;
  constexpr int H = kVec / V;
  for (Index j = 0; j < nz; ++j) {
    const double* z = Z + j * kp;
    Lanes acc[R][H];
    for (int r = 0; r < R; ++r)
      for (int h = 0; h < H; ++h) acc[r][h] = Lanes{} * 0.0;
    for (Index c = 0; c < kv; c += kVec)
      for (int h = 0; h < H; ++h) {
        if (c + h * V >= kv) break;
        const Lanes zv = ld<V>(z + c + h * V);
        for (int r = 0; r < R; ++r) acc[r][h] += ld<V>(A + r * astep + c + h * V) * zv;
      }
    for (int r = 0; r < R; ++r) {
      double s[kVec];
      for (int h = 0; h < H; ++h)
        for (int l = 0; l < V; ++l) s[h * V + l] = acc[r][h][l];
      out[r * ostep + j] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }
  }
}

// The next nb rows of a segment (A: nb rows of kp values, zero past the k
// columns), to enter as rows i0, i0 + 1, ... of Z: row i0 + r of Z gets
// h_r = U^-1 U'^-1 a_r less l_rj z_j for the earlier columns z_j, j < i0
// (row r of L: l_rj = a_r'z_j), and gg[r] = a_r'h_r; segment_row completes
// each row in turn. N: U'^-1 by columns (row c of U^-1 at N + c kp), T: U^-1
// by columns, both zero outside the triangle; G: scratch of nb rows.
template <int V>
QELTA_INLINE inline void segment_block_impl(const double* __restrict N, const double* __restrict T, Index kp, Index k,
                                            const double* __restrict A, Index nb, double* __restrict G,
                                            double* __restrict Z, Index i0, double* __restrict L, Index lstep,
                                            double* __restrict gg) {
  typedef std::pair<Index, Index> Range;
  // Lanes past the vector holding column k - 1 are zero in every operand:
  // left alone.
  const Index kv = (k + V - 1) / V * V;
  // g = U'^-1 a by columns of N, column c zero above row c; then h = U^-1 g
  // by columns of U^-1, zero below their row.
  rows_times_all<V, false>(G, kp, A, kp, N, kp, kv, nb, false,
                           [k](Index, Index hi) { return Range(0, std::min(k, hi)); });
  double* H = Z + i0 * kp;
  rows_times_all<V, false>(H, kp, G, kp, T, kp, kv, nb, false,
                           [k](Index lo, Index) { return Range(std::min(k, lo), k); });
  for (Index r = 0; r < nb; ++r) gg[r] = dot_lanes<V>(A + r * kp, H + r * kp, kp);
  if (i0 == 0) return;
  constexpr Index RD = V == 2 ? 2 : 4;
  Index r = 0;
  for (; r + RD <= nb; r += RD) dots_rows<V, RD>(A + r * kp, kp, Z, i0, kp, kv, L + r * lstep, lstep);
  for (; r < nb; ++r) dots_rows<V, 1>(A + r * kp, kp, Z, i0, kp, kv, L + r * lstep, lstep);
  rows_times_all<V, true>(H, kp, L, lstep, Z, kp, kv, nb, true, [i0](Index, Index) { return Range(0, i0); });
}
}  // namespace

QELTA_WIDTHS_DEF(void, segment_block,
                 (const double* __restrict N, const double* __restrict T, Index kp, Index k, const double* __restrict A,
                  Index nb, double* __restrict G, double* __restrict Z, Index i0, double* __restrict L, Index lstep,
                  double* __restrict gg),
                 (N, T, kp, k, A, nb, G, Z, i0, L, lstep, gg))

namespace {


// Row i of Z, begun by segment_block with the rows before i0 (a: the row,
// r: its residual at theta_s, gg = a'h, l: its row of L): row i of L,
// l_j = z_j'a, completed for j in [i0, i), z_i = (h - Z l) / l_ii,
// u_i = (r - l'u) / l_ii, and delta += u_i z_i. Returns l_ii. nl: scratch.
template <int V>
QELTA_INLINE inline double segment_row_impl(Index kp, const double* __restrict a, double r, double gg,
                                            double* __restrict Z, Index i0, Index i, double* __restrict l,
                                            double* __restrict nl, double* __restrict u, double* __restrict delta) {
  double* zi = Z + i * kp;
  Index j = i0;
  for (; j + 4 <= i; j += 4) dot4_lanes<V>(a, Z + j * kp, kp, kp, l + j);
  for (; j < i; ++j) l[j] = dot_lanes<V>(Z + j * kp, a, kp);
  double ll = 0.0, lu = 0.0;
  for (j = 0; j < i; ++j) {
    ll += l[j] * l[j];
    lu += l[j] * u[j];
  }
  for (j = i0; j < i; ++j) nl[j] = -l[j];
  axpy_rows<V>(zi, nl + i0, Z + i0 * kp, kp, i - i0, 0, kp);
  const double piv = std::sqrt(1.0 + gg - ll);
  const double ui = (r - lu) / piv;
  u[i] = ui;
  for (Index c = 0; c < kp; c += V) {
    const LanesOf<V> z = ld<V>(zi + c) / piv;
    st(zi + c, z);
    st(delta + c, ld<V>(delta + c) + ui * z);
  }
  return piv;
}
}  // namespace

QELTA_WIDTHS_DEF(double, segment_row,
                 (Index kp, const double* __restrict a, double r, double gg, double* __restrict Z, Index i0, Index i,
                  double* __restrict l, double* __restrict nl, double* __restrict u, double* __restrict delta),
                 (kp, a, r, gg, Z, i0, i, l, nl, u, delta))

namespace {

// |L'd|^2 for the rows Lr of segment scratch's clip_rows (d: q values). The
// children solved from a factor take one each where the cheap bounds leave
// their clip check in doubt, most of them: a product per column of L would be
// one chain of dependent additions each, where here the sums of L'd stay in
// registers across the rows and each row is one pass of vectors.
template <int V, int NV, int RB>
QELTA_INLINE inline void lt_rows_terms(const double* __restrict Lr, const double* __restrict d, Index q,
                                       LanesOf<V>* __restrict acc) {
  // Rows RB V, ..., RB V + V - 1 reach the vectors up to RB: known at
  // compile time, so each row is one straight pass.
  if constexpr (RB < NV) {
    constexpr Index qp = NV * V;
    if (RB * V >= q) return;
    const Index r1 = std::min<Index>(q, (RB + 1) * V);
    for (Index r = RB * V; r < r1; ++r) {
      const double dr = d[r];
      const double* row = Lr + r * qp;
#pragma GCC unroll 16
      for (int b = 0; b <= RB; ++b) acc[b] += dr * ld<V>(row + b * V);
    }
    lt_rows_terms<V, NV, RB + 1>(Lr, d, q, acc);
  }
}
template <int V, int NV>
QELTA_INLINE inline double lt_rows_fixed(const double* __restrict Lr, const double* __restrict d, Index q) {
  typedef LanesOf<V> Lanes;
  Lanes acc[NV];
#pragma GCC unroll 16
  for (int b = 0; b < NV; ++b) acc[b] = Lanes{} * 0.0;
  lt_rows_terms<V, NV, 0>(Lr, d, q, acc);
  Lanes s = acc[0] * acc[0];
#pragma GCC unroll 16
  for (int b = 1; b < NV; ++b) s += acc[b] * acc[b];
  return lane_sum<V>(s);
}
template <int V>
QELTA_INLINE inline double lt_rows_impl(const double* __restrict Lr, Index qp, const double* __restrict d, Index q,
                                        double* __restrict y) {
  switch (qp / V) {
    case 1: return lt_rows_fixed<V, 1>(Lr, d, q);
    case 2: return lt_rows_fixed<V, 2>(Lr, d, q);
    case 3: return lt_rows_fixed<V, 3>(Lr, d, q);
    case 4: return lt_rows_fixed<V, 4>(Lr, d, q);
    case 5: return lt_rows_fixed<V, 5>(Lr, d, q);
    case 6: return lt_rows_fixed<V, 6>(Lr, d, q);
    case 7: return lt_rows_fixed<V, 7>(Lr, d, q);
    case 8: return lt_rows_fixed<V, 8>(Lr, d, q);
    case 10: return lt_rows_fixed<V, 10>(Lr, d, q);
    case 12: return lt_rows_fixed<V, 12>(Lr, d, q);
    case 14: return lt_rows_fixed<V, 14>(Lr, d, q);
    case 16: return lt_rows_fixed<V, 16>(Lr, d, q);
    default: break;
  }
  // Wider: the sums in memory (y: qp values).
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0;
  for (Index c = 0; c < qp; c += V) st(y + c, zero);
  for (Index r = 0; r < q; ++r) {
    const double dr = d[r];
    const double* row = Lr + r * qp;
    for (Index c = 0; c <= r; c += V) st(y + c, ld<V>(y + c) + dr * ld<V>(row + c));
  }
  Lanes s = zero;
  for (Index c = 0; c < qp; c += V) s += ld<V>(y + c) * ld<V>(y + c);
  return lane_sum<V>(s);
}
}  // namespace

QELTA_WIDTHS_DEF(double, lt_rows,
                 (const double* __restrict Lr, Index qp, const double* __restrict d, Index q, double* __restrict y),
                 (Lr, qp, d, q, y))

namespace {


// A candidate solved from a factor: whether every column's growth dd of the
// Gram diagonal stays below its cap, and if so sums[0] = the growth's sum,
// theta = theta_s + delta and sums[1] = |delta|^2 (over kp values, zero or
// below their caps past k). Each sum in V partial sums: one running sum
// waited on each of its additions.
template <int V>
QELTA_INLINE inline bool segment_sums_impl(const double* __restrict dd, const double* __restrict cap,
                                           const double* __restrict ths, const double* __restrict delta,
                                           double* __restrict thc, Index kp, double* __restrict sums) {
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0, one = zero + 1.0;
  Lanes over = zero, ds = zero, d2 = zero;
  for (Index c = 0; c < kp; c += V) {
    const Lanes d = ld<V>(dd + c);
    over += d < ld<V>(cap + c) ? zero : one;
    ds += d;
  }
  if (lane_sum<V>(over) != 0.0) return false;
  for (Index c = 0; c < kp; c += V) {
    const Lanes e = ld<V>(delta + c);
    st(thc + c, ld<V>(ths + c) + e);
    d2 += e * e;
  }
  sums[0] = lane_sum<V>(ds);
  sums[1] = lane_sum<V>(d2);
  return true;
}
}  // namespace

QELTA_WIDTHS_DEF(bool, segment_sums,
                 (const double* __restrict dd, const double* __restrict cap, const double* __restrict ths,
                  const double* __restrict delta, double* __restrict thc, Index kp, double* __restrict sums),
                 (dd, cap, ths, delta, thc, kp, sums))

namespace {


// dl = a - b over q values, returning |dl|^2 (in V partial sums).
template <int V>
QELTA_INLINE inline double diff_norm2_impl(const double* __restrict a, const double* __restrict b,
                                           double* __restrict dl, Index q) {
  typedef LanesOf<V> Lanes;
  Lanes s = Lanes{} * 0.0;
  Index j = 0;
  for (; j + V <= q; j += V) {
    const Lanes d = ld<V>(a + j) - ld<V>(b + j);
    st(dl + j, d);
    s += d * d;
  }
  double t = lane_sum<V>(s);
  for (; j < q; ++j) {
    dl[j] = a[j] - b[j];
    t += dl[j] * dl[j];
  }
  return t;
}
}  // namespace

QELTA_WIDTHS_DEF(double, diff_norm2,
                 (const double* __restrict a, const double* __restrict b, double* __restrict dl, Index q), (a, b, dl, q))

namespace {


template <int V>
QELTA_INLINE inline double dot_lanes_any_impl(const double* __restrict a, const double* __restrict b, Index n) {
  return dot_lanes<V>(a, b, n);
}
}  // namespace

QELTA_WIDTHS_DEF(double, dot_lanes_any, (const double* __restrict a, const double* __restrict b, Index n), (a, b, n))

}  // namespace split
}  // namespace qelta
