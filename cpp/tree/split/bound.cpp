// The bound kernels of the children between grid candidates: the factor's
// inverse, the norms through it, and the walk over the rows a child adds.
// Apart from the batched solves: they run once per grid child, not per
// child, and are tuned for the widths of their own loops.
#include <cstring>

#include "tree/split/bound.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

namespace {
// The terms of row i of N from rows j = B0 V, ..., B0 V + V - 1 of U^-1
// (those past i and below k), then from the later blocks of V rows: row j
// is zero left of its vector, so the vectors it touches are known at
// compile time, and the loop over j has no branch on them.
template <int V, int NV, int B0>
QELTA_INLINE inline void lower_inverse_terms(const double* __restrict Ui, Index cs, const double* __restrict N, Index i,
                                             Index k, LanesOf<V>* __restrict acc) {
  if constexpr (B0 < NV) {
    constexpr Index kp = NV * V;
    if ((B0 + 1) * V > i + 1 && B0 * V < k) {
#pragma GCC unroll 8
      for (int t = 0; t < V; ++t) {
        const Index j = B0 * V + t;
        if (j <= i || j >= k) continue;
        const double u = Ui[j * cs];
        const double* Nj = N + j * kp;
#pragma GCC unroll 16
        for (int b = B0; b < NV; ++b) acc[b] = acc[b] - u * ld<V>(Nj + b * V);
      }
    }
    lower_inverse_terms<V, NV, B0 + 1>(Ui, cs, N, i, k, acc);
  }
}

// N = U'^-1 for the upper triangular U: column c of N, at N + c * kp, is
// row c of U^-1, built from the last row up (zero outside the triangle and
// the k x k block). Entry (i, j) of U at U + at[i] + j cs: a copy of U
// row-major (cs = 1), or one lane of the batch's factors read in place.
// Up to 32 columns, with kp / V known at compile time: each row of N is
// built in registers, where the general loop read and wrote it back once per
// row of U. The arithmetic, and its order, is the general loop's.
template <int V, int NV>
QELTA_INLINE inline void lower_inverse_fixed(const double* __restrict U, const Index* __restrict at, Index cs,
                                             double* __restrict N, Index k) {
  typedef LanesOf<V> Lanes;
  constexpr Index kp = NV * V;
  const Lanes zero = Lanes{} * 0.0;
  const Lanes lane = lane_index<V>();
  for (Index i = k - 1; i >= 0; --i) {
    const double* Ui = U + at[i];
    const double di = static_cast<double>(i);
    Lanes acc[NV];
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) acc[b] = lane + static_cast<double>(b * V) == di ? zero + 1.0 : zero;
    lower_inverse_terms<V, NV, 0>(Ui, cs, N, i, k, acc);
    const double inv = 1.0 / Ui[i * cs];
    double* Ni = N + i * kp;
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) st(Ni + b * V, acc[b] * inv);
  }
}
template <int V>
QELTA_INLINE inline void lower_inverse_impl(const double* __restrict U, const Index* __restrict at, Index cs,
                                            double* __restrict N, Index k, Index kp) {
  switch (kp) {
    case 8: return lower_inverse_fixed<V, 8 / V>(U, at, cs, N, k);
    case 16: return lower_inverse_fixed<V, 16 / V>(U, at, cs, N, k);
    case 24: return lower_inverse_fixed<V, 24 / V>(U, at, cs, N, k);
    case 32: return lower_inverse_fixed<V, 32 / V>(U, at, cs, N, k);
    default: break;
  }
  // Up to 64 columns while a row of N still fits the registers: the wide
  // children of the factor updates (see kSegmentMinK) take one per grid child.
  if constexpr (V >= 4) {
    switch (kp) {
      case 40: return lower_inverse_fixed<V, 40 / V>(U, at, cs, N, k);
      case 48: return lower_inverse_fixed<V, 48 / V>(U, at, cs, N, k);
      case 56: return lower_inverse_fixed<V, 56 / V>(U, at, cs, N, k);
      case 64: return lower_inverse_fixed<V, 64 / V>(U, at, cs, N, k);
      default: break;
    }
  }
  const LanesOf<V> zero = LanesOf<V>{} * 0.0;
  for (Index i = k - 1; i >= 0; --i) {
    double* Ni = N + i * kp;
    const double* Ui = U + at[i];
    for (Index c = 0; c < kp; c += V) st(Ni + c, zero);
    Ni[i] = 1.0;
    for (Index j = i + 1; j < k; ++j) {
      const double u = Ui[j * cs];
      const double* Nj = N + j * kp;
      // Row j of U^-1 is zero left of j: start at the whole vector holding j.
      for (Index c = j / V * V; c < kp; c += V) st(Ni + c, ld<V>(Ni + c) - u * ld<V>(Nj + c));
    }
    const double inv = 1.0 / Ui[i * cs];
    for (Index c = 0; c < kp; c += V) st(Ni + c, ld<V>(Ni + c) * inv);
  }
}
}  // namespace

QELTA_WIDTHS_DEF(void, lower_inverse,
                 (const double* __restrict U, const Index* __restrict at, Index cs, double* __restrict N, Index k,
                  Index kp),
                 (U, at, cs, N, k, kp))


namespace {

// |N v| for the N of lower_inverse (t: scratch of kp values). Up to 32
// values wide (16 with the narrowest vectors) the sums stay in registers.
template <int V>
QELTA_INLINE inline double lower_norm_impl(const double* __restrict N, const double* __restrict v,
                                           double* __restrict t, Index kp) {
  typedef LanesOf<V> Lanes;
  constexpr Index R = V == 2 ? 8 : 32 / V;
  const Lanes zero = Lanes{} * 0.0;
  const Index nv = kp / V;
  if (nv <= R) {
    Lanes acc[R];
    for (Index b = 0; b < R; ++b) acc[b] = zero;
    for (Index c = 0; c < kp; ++c) {
      const double vc = v[c];
      const double* Nc = N + c * kp;
      const Index v0 = c / V;
      for (Index b = 0; b < R; ++b)
        if (b >= v0 && b < nv) acc[b] += ld<V>(Nc + b * V) * vc;
    }
    Lanes s = zero;
    for (Index b = 0; b < R; ++b) s += acc[b] * acc[b];
    return std::sqrt(lane_sum<V>(s));
  }
  for (Index j = 0; j < kp; j += V) st(t + j, zero);
  for (Index c = 0; c < kp; ++c) {
    const double vc = v[c];
    const double* Nc = N + c * kp;
    for (Index j = c / V * V; j < kp; j += V) st(t + j, ld<V>(t + j) + ld<V>(Nc + j) * vc);
  }
  Lanes s = zero;
  for (Index j = 0; j < kp; j += V) {
    const Lanes x = ld<V>(t + j);
    s += x * x;
  }
  return std::sqrt(lane_sum<V>(s));
}
}  // namespace

QELTA_WIDTHS_DEF(double, lower_norm, (const double* N, const double* v, double* t, Index kp), (N, v, t, kp))

namespace {

// The rows of one side's block, from sweep position `from` on (upwards or
// downwards), taken in until each of the `count` positions at[] is reached:
// there D[i] bounds |N w| with w the sum of a_r * (y_r - a_r' th) over the
// rows taken (|N w| itself at every kCheck-th position, and in between that
// value plus |N S|_F |S^-1 (w - w_then)| with S^-1 = sinv, nsf = |N S|_F),
// and dsum[i] is the sum of the uncentred Gram diagonal they add. Stops at
// the first position where a column's diagonal growth reaches its cap;
// returns how many positions were done.
template <int V>
QELTA_INLINE inline Index bound_rows_wide(const double* __restrict rows, Index stride, Index k, BoundScratch& bs,
                                          double nsf, Index count, Index from, bool up) {
  // The bound between exact norms is loose by about the condition of M on
  // its diagonal scale: with ill-conditioned children every norm is taken.
  const Index kCheck = nsf <= 3.0 * std::sqrt(static_cast<double>(k)) ? 4 : 1;
  const Index kp = bs.kp;
  double* w = bs.w.data();
  double* wcp = bs.wcp.data();
  double* dd = bs.dd.data();
  const double* th = bs.th.data();
  const double* m = bs.m.data();
  const double* cap = bs.cap.data();
  const double* sinv = bs.sinv.data();
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0;
  for (Index j = 0; j < kp; j += V) {
    st(w + j, zero);
    st(dd + j, zero);
  }
  Index cur = from;
  // Whole vectors of a row are read in place; its last partial one is read
  // whole (the row's target and the next row, or the block's zero rows,
  // follow it) and the values past the row are masked off in the register:
  // filled lane by lane through the stack, it waited on those stores.
  const Index k8 = k / V * V;  // whole vectors of the row
  const Lanes lane = lane_index<V>();
  const double n_tail = static_cast<double>(k - k8);
  auto take = [&](Index r) {
    const double* src = rows + r * stride;
    const Lanes tail = lane < n_tail ? ld<V>(src + k8) : zero;
    Lanes f = zero;
    for (Index c = 0; c < k8; c += V) f += ld<V>(src + c) * ld<V>(th + c);
    if (k8 < kp) f += tail * ld<V>(th + k8);
    const double res = src[k] - lane_sum<V>(f);
    auto update = [&](Index c, const Lanes& ac) {
      st(w + c, ld<V>(w + c) + res * ac);
      const Lanes x = ac + ld<V>(m + c);
      st(dd + c, ld<V>(dd + c) + x * x);
    };
    for (Index c = 0; c < k8; c += V) update(c, ld<V>(src + c));
    if (k8 < kp) update(k8, tail);
  };
  double Dcp = 0.0;
  for (Index i = 0; i < count; ++i) {
    take_rows_to(cur, bs.at[i], up, take);
    Lanes s = zero, over = zero;
    for (Index c = 0; c < kp; c += V) {
      const Lanes d = ld<V>(dd + c);
      s += d;
      over += d < ld<V>(cap + c) ? zero : zero + 1.0;
    }
    if (lane_sum<V>(over) != 0.0) return i;
    bs.dsum[i] = lane_sum<V>(s);
    if (i % kCheck == 0) {
      Dcp = lower_norm_impl<V>(bs.N.data(), w, bs.t.data(), kp);
      std::memcpy(wcp, w, static_cast<std::size_t>(kp) * sizeof(double));
      bs.D[i] = Dcp;
    } else {
      Lanes x2 = zero;
      for (Index c = 0; c < kp; c += V) {
        const Lanes v = (ld<V>(w + c) - ld<V>(wcp + c)) * ld<V>(sinv + c);
        x2 += v * v;
      }
      bs.D[i] = Dcp + nsf * std::sqrt(lane_sum<V>(x2));
    }
  }
  return count;
}

// The same walk for systems of up to 32 columns, with the row width kp / V
// known at compile time: w and the diagonal growth stay in registers from
// row to row instead of going through memory, and the norm's triangle needs
// no test per vector. The arithmetic, and its order, is bound_rows_wide's.
template <int V, int NV>
QELTA_INLINE inline Index bound_rows_fixed(const double* __restrict rows, Index stride, Index k, BoundScratch& bs,
                                           double nsf, Index count, Index from, bool up) {
  typedef LanesOf<V> Lanes;
  constexpr Index kp = NV * V;
  const Index kCheck = nsf <= 3.0 * std::sqrt(static_cast<double>(k)) ? 4 : 1;
  const double* th = bs.th.data();
  const double* m = bs.m.data();
  const double* cap = bs.cap.data();
  const double* sinv = bs.sinv.data();
  const double* N = bs.N.data();
  const Lanes zero = Lanes{} * 0.0;
  // w and the diagonal growth stay in registers; w at the last exact norm
  // (read only between norms) lives in memory, so that with sixteen
  // registers the other two need not go there.
  Lanes w[NV], dd[NV];
  double* wcp = bs.wcp.data();
#pragma GCC unroll 16
  for (int b = 0; b < NV; ++b) w[b] = dd[b] = zero;
  const Index kb = k / V;  // whole vectors of the row; vector kb holds the rest
  const Index k8 = kb * V;
  // The rest is read as a whole vector and masked, as in bound_rows_wide.
  const Lanes lane = lane_index<V>();
  const double n_tail = static_cast<double>(k - k8);
  Index cur = from;
  auto take = [&](Index r) {
    const double* src = rows + r * stride;
    const Lanes tail = lane < n_tail ? ld<V>(src + k8) : zero;
    Lanes f = zero;
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b)
      if (b < kb) f += ld<V>(src + b * V) * ld<V>(th + b * V);
    if (k8 < kp) f += tail * ld<V>(th + k8);
    const double res = src[k] - lane_sum<V>(f);
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) {
      if (b > kb || (b == kb && k8 == kp)) continue;
      const Lanes ac = b < kb ? ld<V>(src + b * V) : tail;
      w[b] += res * ac;
      const Lanes x = ac + ld<V>(m + b * V);
      dd[b] += x * x;
    }
  };
  double Dcp = 0.0;
  for (Index i = 0; i < count; ++i) {
    take_rows_to(cur, bs.at[i], up, take);
    Lanes s = zero, over = zero;
#pragma GCC unroll 16
    for (int b = 0; b < NV; ++b) {
      s += dd[b];
      over += dd[b] < ld<V>(cap + b * V) ? zero : zero + 1.0;
    }
    if (lane_sum<V>(over) != 0.0) return i;
    bs.dsum[i] = lane_sum<V>(s);
    if (i % kCheck == 0) {
      Lanes acc[NV];
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) acc[b] = zero;
#pragma GCC unroll 32
      for (int c = 0; c < kp; ++c) {
        const double vc = w[c / V][c % V];
        const double* Nc = N + c * kp;
#pragma GCC unroll 16
        for (int b = c / V; b < NV; ++b) acc[b] += ld<V>(Nc + b * V) * vc;
      }
      Lanes s2 = zero;
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) s2 += acc[b] * acc[b];
      Dcp = std::sqrt(lane_sum<V>(s2));
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) st(wcp + b * V, w[b]);
      bs.D[i] = Dcp;
    } else {
      Lanes x2 = zero;
#pragma GCC unroll 16
      for (int b = 0; b < NV; ++b) {
        const Lanes v = (w[b] - ld<V>(wcp + b * V)) * ld<V>(sinv + b * V);
        x2 += v * v;
      }
      bs.D[i] = Dcp + nsf * std::sqrt(lane_sum<V>(x2));
    }
  }
  return count;
}
template <int V>
QELTA_INLINE inline Index bound_rows_impl(const double* __restrict rows, Index stride, Index k, BoundScratch& bs,
                                          double nsf, Index count, Index from, bool up) {
  switch (bs.kp) {
    case 8: return bound_rows_fixed<V, 8 / V>(rows, stride, k, bs, nsf, count, from, up);
    case 16: return bound_rows_fixed<V, 16 / V>(rows, stride, k, bs, nsf, count, from, up);
    case 24: return bound_rows_fixed<V, 24 / V>(rows, stride, k, bs, nsf, count, from, up);
    case 32: return bound_rows_fixed<V, 32 / V>(rows, stride, k, bs, nsf, count, from, up);
    default: return bound_rows_wide<V>(rows, stride, k, bs, nsf, count, from, up);
  }
}
}  // namespace

QELTA_WIDTHS_DEF(Index, bound_rows,
                 (const double* __restrict rows, Index stride, Index k, BoundScratch& bs, double nsf, Index count,
                  Index from, bool up),
                 (rows, stride, k, bs, nsf, count, from, up))

}  // namespace split
}  // namespace qelta
