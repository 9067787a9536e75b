// A child's fit from its statistics and the clip range's correction of its
// error. The clip checks run per solved child, most of them settled by the
// bound alone; the rows they visit otherwise are screened per stream. A
// node far from zero ends its children's fits here too (reduced_tail), its
// clipped errors taken directly where they would cancel.
#include <algorithm>
#include <cmath>
#include <limits>

#include "solvers/turbosolve.hpp"
#include "tree/split/clip.hpp"
#include "tree/split/thinning.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

namespace {

// Clip screening: one renewal of a stream's reference costs about as much per
// row of the child as this many visits of a near row.
constexpr double kRenewRatio = 4.0;
// Radii a reduced stream's renewal takes its R from (see screen_stream).
constexpr Index kRadiusSample = 256;
// A reduced stream's renewal sorts each row to its side and adds the sure
// ones to their sums: per row about this many times a visit of a near row.
constexpr double kReducedRenewCost = 8.0;

// A reduced child's clipped error is held to round by at most kRoundFactor
// eps times the sum of the magnitudes of its terms, and may take this share
// of the walk's tolerance before the exact fit settles it.
constexpr double kRoundFactor = 16.0;
constexpr double kRoundShare = 0.1;

double auto_ridge(const std::vector<double>& diag) {
  const Index k = static_cast<Index>(diag.size());
  // Same diagonal positions as the solver's own automatic penalty.
  const std::vector<Index> pos = ridge_sample_positions(k);
  double s = 0.0;
  for (const Index i : pos) s += diag[static_cast<std::size_t>(i)];
  return kRidgeScale * s / static_cast<double>(pos.size());
}

// Margin of row i to the clip range at coefficients th, in units of the
// movement bound (see ClipTrack), less a rounding guard.
inline double clip_radius(const NodeData& nd, const double* ar, double shi, const double* th, double lo, double hi,
                          double gb) {
  const Index k = nd.kf;
  double fit = th[0], ab = std::fabs(th[0]);
  double f1 = 0.0, f2 = 0.0, f3 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  Index c = 1;
  for (; c + 3 < k; c += 4) {
    const double t0 = ar[c] * th[c], t1 = ar[c + 1] * th[c + 1];
    const double t2 = ar[c + 2] * th[c + 2], t3 = ar[c + 3] * th[c + 3];
    fit += t0;
    f1 += t1;
    f2 += t2;
    f3 += t3;
    ab += std::fabs(t0);
    a1 += std::fabs(t1);
    a2 += std::fabs(t2);
    a3 += std::fabs(t3);
  }
  for (; c < k; ++c) {
    const double t = ar[c] * th[c];
    fit += t;
    ab += std::fabs(t);
  }
  fit = (fit + f1) + (f2 + f3);
  ab = (ab + a1) + (a2 + a3);
  const double yhat = nd.ybar + fit;
  const double margin = std::min(hi - yhat, yhat - lo);
  const double g = 1e-9 * (ab + std::fabs(nd.ybar) + std::fabs(yhat)) + gb + 1e-300;
  return (margin - g) / ((nd.sh_mean + shi) * (1.0 + 1e-9));
}

// The fitted values (less the node mean) of a clip track's near rows at
// coefficients th, V rows to a vector and four vectors at a time, each column
// read once, handed to settle(f, t) for rows t on; rows past n_near (up to
// the next multiple of kVec, inside the capacity) are computed as well.
template <int V, class Settle>
QELTA_INLINE inline void near_fits(const ClipTrack& tr, const double* th, Index k, Settle& settle) {
  typedef LanesOf<V> Lanes;
  const Index nn = tr.n_near;
  const Lanes zero = Lanes{} * 0.0;
  const double* cols = tr.cols.data();
  const Index cap = tr.col_stride;
  Index t = 0;
  for (; t + 4 * V <= nn; t += 4 * V) {
    Lanes f0 = zero + th[0], f1 = f0, f2 = f0, f3 = f0;
    for (Index c = 1; c < k; ++c) {
      const double* col = cols + (c - 1) * cap + t;
      const double tc = th[c];
      f0 += ld<V>(col) * tc;
      f1 += ld<V>(col + V) * tc;
      f2 += ld<V>(col + 2 * V) * tc;
      f3 += ld<V>(col + 3 * V) * tc;
    }
    settle(f0, t);
    settle(f1, t + V);
    settle(f2, t + 2 * V);
    settle(f3, t + 3 * V);
  }
  for (; t < nn; t += V) {
    Lanes f0 = zero + th[0];
    for (Index c = 1; c < k; ++c) f0 += ld<V>(cols + (c - 1) * cap + t) * th[c];
    settle(f0, t);
  }
}

// Change of the squared error of a clip track's near rows when their fitted
// values at coefficients th are clipped (rows past n_near left out).
template <int V>
QELTA_INLINE inline double near_rows_delta_impl(const ClipTrack& tr, const double* th, Index k, double ybar,
                                                 double lo, double hi) {
  typedef LanesOf<V> Lanes;
  const Index nn = tr.n_near;
  const Lanes zero = Lanes{} * 0.0;
  Lanes acc = zero;
  auto settle = [&](const Lanes& f, Index t) {
    const Lanes yhat = ybar + f;
    Lanes cl = yhat < lo ? zero + lo : yhat;
    cl = cl > hi ? zero + hi : cl;
    const Lanes e_old = ld<V>(tr.yc.data() + t) - f;
    const Lanes e_new = ld<V>(tr.y.data() + t) - cl;
    Lanes d = e_new * e_new - e_old * e_old;
    d = cl != yhat ? d : zero;
    if (t + V > nn)
      for (int l = 0; l < V; ++l)
        if (t + l >= nn) d[l] = 0.0;
    acc += d;
  };
  near_fits<V>(tr, th, k, settle);
  double delta = 0.0;
  for (int l = 0; l < V; ++l) delta += acc[l];
  return delta;
}
QELTA_WIDTHS_DECL(double, near_rows_delta,
                  (const ClipTrack& tr, const double* th, Index k, double ybar, double lo, double hi),
                  (tr, th, k, ybar, lo, hi))
QELTA_WIDTHS_DEF(double, near_rows_delta,
                 (const ClipTrack& tr, const double* th, Index k, double ybar, double lo, double hi),
                 (tr, th, k, ybar, lo, hi))

// A reduced track's near rows at coefficients th, their fitted values (less
// the node mean) clipped to [lo, hi] (the clip range less the node mean):
// into out[0] their squared error, into out[1] the change of it that the
// clipping makes, into out[2] the sum of the two squares that change is the
// difference of, and into out[3] the sum of the absolute errors of the rows
// whose fitted value lies within df of the range or inside it (where its
// rounding reaches the error).
template <int V>
QELTA_INLINE inline void near_rows_sse_impl(const ClipTrack& tr, const double* th, Index k, double lo, double hi,
                                            double df, double* out) {
  typedef LanesOf<V> Lanes;
  const Index nn = tr.n_near;
  const Lanes zero = Lanes{} * 0.0;
  Lanes sse = zero, delta = zero, both = zero, near = zero;
  auto settle = [&](const Lanes& f, Index t) {
    Lanes cl = f < lo ? zero + lo : f;
    cl = cl > hi ? zero + hi : cl;
    const Lanes y = ld<V>(tr.yc.data() + t);
    Lanes e = y - cl, e_old = y - f;
    if (t + V > nn)
      for (int l = 0; l < V; ++l)
        if (t + l >= nn) e[l] = e_old[l] = 0.0;
    const Lanes e2 = e * e, o2 = e_old * e_old;
    sse += e2;
    delta += cl != f ? e2 - o2 : zero;
    both += cl != f ? e2 + o2 : zero;
    const Lanes a = e < zero ? -e : e;
    near += f > lo - df ? (f < hi + df ? a : zero) : zero;
  };
  near_fits<V>(tr, th, k, settle);
  for (int j = 0; j < 4; ++j) out[j] = 0.0;
  for (int l = 0; l < V; ++l) {
    out[0] += sse[l];
    out[1] += delta[l];
    out[2] += both[l];
    out[3] += near[l];
  }
}
QELTA_WIDTHS_DECL(void, near_rows_sse,
                  (const ClipTrack& tr, const double* th, Index k, double lo, double hi, double df, double* out),
                  (tr, th, k, lo, hi, df, out))
QELTA_WIDTHS_DEF(void, near_rows_sse,
                 (const ClipTrack& tr, const double* th, Index k, double lo, double hi, double df, double* out),
                 (tr, th, k, lo, hi, df, out))

// Whether a stream's screening must be renewed at coefficients th: the
// coefficients moved past its reference's reach, or the near rows piled up.
inline bool needs_renewal(const NodeData& nd, const double* th, ClipTrack& tr) {
  if (!tr.valid) return true;
  const Index q = nd.qf;
  tr.dl.resize(q);
  for (Index j = 0; j < q; ++j) tr.dl[j] = th[j + 1] - tr.th_ref[j + 1];
  const double sd = std::sqrt(lt_norm2(nd.Lm, tr.dl.data(), q)) * (1.0 + 1e-9);
  const double dc = std::fabs(th[0] - tr.th_ref[0]) * (1.0 + 1e-9);
  return !(sd <= tr.R && dc <= tr.Rc) || tr.excess > kRenewRatio * static_cast<double>(tr.n_rows);
}

// The near rows a stream keeps from its next renewal on, from the cost of
// the last one (its rows times the cost of screening one, in visits of a
// near row) over the candidates it served.
inline void retarget(ClipTrack& tr, double cost) {
  if (!tr.valid) return;
  tr.target = std::sqrt(tr.target * cost / static_cast<double>(std::max<Index>(tr.life, 1)));
  tr.target = std::min(std::max(tr.target, 16.0), 1e12);
}

// Change of the squared error of the child in_child at coefficients th when
// its fitted values are clipped.
QELTA_HOT double tracked_clip_delta(const NodeData& nd, const double* th, const ChildSet& cs, const SplitOptions& opt,
                          ClipTrack& tr) {
  const Index k = nd.kf;
  const double lo = opt.clip_lo, hi = opt.clip_hi;
  const double gb = 1e-9 * ((std::isfinite(lo) ? std::fabs(lo) : 0.0) + (std::isfinite(hi) ? std::fabs(hi) : 0.0));
  const auto& ord = *cs.order;
  const bool renew = needs_renewal(nd, th, tr);
  auto row = [&](Index r) { return cs.row(r); };
  // Rows read through the order lie at random in the records: each is asked
  // for a few rows ahead of its use, so the reads overlap instead of each
  // waiting (rows read in place stream through memory on their own).
  constexpr Index kAhead = 8;
  auto ask = [&](Index r) {
    const double* p = cs.rows + cs.via[r] * cs.stride;
    for (Index b = 0; b < k; b += 8) __builtin_prefetch(p + b);
  };
  ClipScratch& sc = *tr.scratch;
  // Rows listed in sc.pick join the near rows.
  auto take = [&](Index count) {
    tr.push_near(sc.pick.data(), count, cs.rows, cs.stride, k, [&](Index r) { return nd.y[ord[r]]; }, cs.via);
  };
  if (renew) {
    retarget(tr, static_cast<double>(tr.n_rows));
    tr.valid = true;
    tr.th_ref.assign(th, th + k);
    // The child's rows in sweep order: its present range, then the missing rows.
    const Index from = cs.lower ? 0 : cs.pos;
    const Index to = cs.lower ? cs.pos : cs.n_present;
    const Index n_miss = cs.with_missing ? nd.n - cs.n_present : 0;
    const Index m = (to - from) + n_miss;
    auto at = [&](Index t) { return t < to - from ? from + t : cs.n_present + (t - (to - from)); };
    sc.rad.resize(m);
    Index nonpos = 0;
    for (Index t = 0; t < m; ++t) {
      const Index r = at(t);
      if (cs.via && t + kAhead < m) ask(at(t + kAhead));
      sc.rad[t] = clip_radius(nd, row(r), cs.sh[r], th, lo, hi, gb);
      if (!(sc.rad[t] > 0)) ++nonpos;
    }
    tr.n_rows = m;
    tr.n_near = 0;
    tr.R = 0.0;
    if (m > 0) {
      const Index want = std::min<Index>(m, nonpos + static_cast<Index>(tr.target));
      sc.sel.assign(sc.rad.begin(), sc.rad.end());
      std::nth_element(sc.sel.begin(), sc.sel.begin() + (want - 1), sc.sel.end());
      const double r = sc.sel[want - 1];
      tr.R = r > 0 && std::isfinite(r) ? r : 0.0;
      sc.pick.resize(m);
      Index count = 0;
      for (Index t = 0; t < m; ++t) {
        sc.pick[count] = at(t);
        count += !(sc.rad[t] > tr.R);
      }
      take(count);
    }
    tr.renewed(cs.pos, nd.sh_mean);
  } else {
    // Rows that joined the child since the last screening.
    Index a = 0, b = 0;
    tr.joined(cs, a, b);
    sc.pick.resize(std::max<Index>(b - a, 0));
    Index count = 0;
    for (Index r = a; r < b; ++r) {
      if (cs.via && r + kAhead < b) ask(r + kAhead);
      sc.pick[count] = r;
      count += !(clip_radius(nd, row(r), cs.sh[r], tr.th_ref.data(), lo, hi, gb) > tr.R);
    }
    take(count);
    tr.screened(std::max<Index>(b - a, 0), cs.pos);
  }
  return near_rows_delta(tr, th, k, nd.ybar, lo, hi);
}

// A row's fitted value at coefficients th less the node mean (fit), its side
// of [lo, hi] (the clip range less the node mean: -1 below, +1 above, 0
// inside), and its distance to the nearer edge less a rounding guard.
inline double side_margin(const double* ar, const double* th, Index k, double lo, double hi, double gb, int& cls,
                          double& fit) {
  double f = th[0], ab = std::fabs(th[0]);
  for (Index c = 1; c < k; ++c) {
    const double t = ar[c] * th[c];
    f += t;
    ab += std::fabs(t);
  }
  fit = f;
  cls = f < lo ? -1 : f > hi ? 1 : 0;
  const double dist = cls < 0 ? lo - f : cls > 0 ? f - hi : std::min(hi - f, f - lo);
  return dist - (1e-9 * (ab + std::fabs(f)) + gb + 1e-300);
}

// A reduced stream's clipped error of child cs at coefficients th, whose
// error before clipping is sse_v (see ReducedTrack), and into err the bound
// of its rounding. Its screening is ClipTrack's, each row's side kept: a
// row's margin is sure while it exceeds R (sh_mean + sh_i), the movement
// bound, scaled by 1 + 1e-9 against the product's rounding.
QELTA_HOT double reduced_clipped_sse(const NodeData& nd, double sse_v, const double* th, const ChildSet& cs,
                                     const SplitOptions& opt, ReducedTrack& rt, double& err) {
  const Index k = nd.kf, K = k + 1;
  const double lo = opt.clip_lo - nd.ybar, hi = opt.clip_hi - nd.ybar;
  const double gb = 1e-9 * ((std::isfinite(lo) ? std::fabs(lo) : 0.0) + (std::isfinite(hi) ? std::fabs(hi) : 0.0));
  const double eps = std::numeric_limits<double>::epsilon();
  const double limit = reduced_round_limit(nd);
  ClipTrack& tr = rt.near;
  ClipScratch& sc = *tr.scratch;
  const auto& ord = *cs.order;
  auto scale = [&](Index r) { return (nd.sh_mean + cs.sh[r]) * (1.0 + 1e-9); };
  // Rows that must be visited whatever their margin.
  auto forced = [&](int cls) { return (rt.mode == 0 && cls != 0) || (rt.mode == 2 && cls == 0); };
  auto sure = [&](Index r, int cls) {
    const double* a = cs.row(r);
    if (cls < 0) {
      const double e = a[k] - lo;
      rt.s_lo += e * e;
    } else if (cls > 0) {
      const double e = a[k] - hi;
      rt.s_hi += e * e;
    } else if (rt.mode != 0) {
      rt.in.add_row(a, 0.0, 0.0, false);
    }
  };
  // Rows listed in sc.pick join the near rows, with their targets about the
  // node mean as the records hold them.
  auto take = [&](Index count) {
    tr.push_near(sc.pick.data(), count, cs.rows, cs.stride, k, [&](Index r) { return nd.y[ord[r]] - nd.ybar; },
                 cs.via);
  };
  int cls = 0;
  double fit = 0.0;
  if (needs_renewal(nd, th, tr)) {
    retarget(tr, kReducedRenewCost * static_cast<double>(tr.n_rows));
    tr.valid = true;
    tr.th_ref.assign(th, th + k);
    rt.in.reset(*rt.in.pk);
    rt.s_lo = rt.s_hi = 0.0;
    // The child's rows in sweep order: its present range, then the missing rows.
    const Index from = cs.lower ? 0 : cs.pos;
    const Index to = cs.lower ? cs.pos : cs.n_present;
    const Index n_miss = cs.with_missing ? nd.n - cs.n_present : 0;
    const Index m = (to - from) + n_miss;
    auto at = [&](Index t) { return t < to - from ? from + t : cs.n_present + (t - (to - from)); };
    sc.rad.resize(m);
    sc.cls.resize(m);
    Index n_out = 0;
    double cut = 0.0;
    auto margin_of = [&](Index t, double f, double ab, const double* ar) {
      cls = f < lo ? -1 : f > hi ? 1 : 0;
      const double dist = cls < 0 ? lo - f : cls > 0 ? f - hi : std::min(hi - f, f - lo);
      sc.rad[t] = dist - (1e-9 * (ab + std::fabs(f)) + gb + 1e-300);
      sc.cls[t] = static_cast<signed char>(cls);
      if (cls != 0) {
        const double e = ar[k] - f;
        cut += e * e;
        ++n_out;
      }
    };
    // Four rows at a time, each one's sums in the order side_margin takes
    // them: the four chains of additions overlap.
    Index t = 0;
    for (; t + 4 <= m; t += 4) {
      const double* a0 = cs.row(at(t));
      const double* a1 = cs.row(at(t + 1));
      const double* a2 = cs.row(at(t + 2));
      const double* a3 = cs.row(at(t + 3));
      double f0 = th[0], f1 = th[0], f2 = th[0], f3 = th[0];
      double b0 = std::fabs(th[0]), b1 = b0, b2 = b0, b3 = b0;
      for (Index c = 1; c < k; ++c) {
        const double tc = th[c];
        const double u0 = a0[c] * tc, u1 = a1[c] * tc, u2 = a2[c] * tc, u3 = a3[c] * tc;
        f0 += u0;
        f1 += u1;
        f2 += u2;
        f3 += u3;
        b0 += std::fabs(u0);
        b1 += std::fabs(u1);
        b2 += std::fabs(u2);
        b3 += std::fabs(u3);
      }
      margin_of(t, f0, b0, a0);
      margin_of(t + 1, f1, b1, a1);
      margin_of(t + 2, f2, b2, a2);
      margin_of(t + 3, f3, b3, a3);
    }
    for (; t < m; ++t) {
      const double* ar = cs.row(at(t));
      double f = th[0], ab = std::fabs(th[0]);
      for (Index c = 1; c < k; ++c) {
        const double u = ar[c] * th[c];
        f += u;
        ab += std::fabs(u);
      }
      margin_of(t, f, ab, ar);
    }
    // Few rows clipped, and the error before clipping and the clip's
    // correction of it not far larger than the error itself: the rows inside
    // add nothing, the clipped ones are visited. Otherwise the error is taken
    // directly, the inside rows through their Gram, or where its quadratic
    // form would round with the square of the fitted values' scale beyond
    // the walk's tolerance, one by one.
    const double f = fit_scale(nd, th);
    if (8 * n_out <= m && kRoundFactor * eps * (sse_v + cut) <= 0.25 * limit)
      rt.mode = 0;
    else
      rt.mode = kRoundFactor * eps * static_cast<double>(m) * f * f > 0.25 * limit ? 2 : 1;
    Index nonpos = 0;
    for (Index t = 0; t < m; ++t) {
      if (forced(sc.cls[t])) sc.rad[t] = -kInf;
      nonpos += !(sc.rad[t] > 0);
    }
    tr.n_rows = m;
    tr.n_near = 0;
    tr.R = 0.0;
    if (m > 0) {
      // R from an even sample of the radii (any R is sound): a selection over
      // every one cost as much as their screening.
      const Index want = std::min<Index>(m, nonpos + static_cast<Index>(tr.target));
      const Index step = std::max<Index>(1, m / kRadiusSample);
      sc.sel.clear();
      for (Index t = 0; t < m; t += step) sc.sel.push_back(sc.rad[t] / scale(at(t)));
      const Index ns = static_cast<Index>(sc.sel.size());
      const Index pick = std::min<Index>(ns - 1, std::max<Index>(want * ns / m, 1) - 1);
      std::nth_element(sc.sel.begin(), sc.sel.begin() + pick, sc.sel.end());
      const double r = sc.sel[pick];
      tr.R = r > 0 && std::isfinite(r) ? r : 0.0;
      sc.pick.resize(m);
      Index count = 0;
      for (Index t = 0; t < m; ++t) {
        const Index row = at(t);
        sc.pick[count] = row;
        const bool near = !(sc.rad[t] > tr.R * scale(row));
        if (!near) sure(row, sc.cls[t]);
        count += near;
      }
      take(count);
    }
    tr.renewed(cs.pos, nd.sh_mean);
  } else {
    // Rows that joined the child since the last screening.
    Index a = 0, b = 0;
    tr.joined(cs, a, b);
    sc.pick.resize(std::max<Index>(b - a, 0));
    Index count = 0;
    for (Index r = a; r < b; ++r) {
      sc.pick[count] = r;
      const double margin = side_margin(cs.row(r), tr.th_ref.data(), k, lo, hi, gb, cls, fit);
      const bool near = forced(cls) || !(margin > tr.R * scale(r));
      if (!near) sure(r, cls);
      count += near;
    }
    take(count);
    tr.screened(std::max<Index>(b - a, 0), cs.pos);
  }
  // The inside rows' error at th: [th, -1]' in [th, -1], with the sum of the
  // absolute terms for its rounding.
  const Acc& in = rt.in;
  double q_in = 0.0, q_abs = 0.0;
  if (in.n > 0) {
    const Index* rs = in.pk->rs.data();
    for (Index r = 0; r < K; ++r) {
      const double ur = r < k ? th[r] : -1.0;
      const double* Gr = in.G.data() + rs[r];
      double s = 0.5 * ur * Gr[r], sa = 0.5 * std::fabs(ur * Gr[r]);
      for (Index c = r + 1; c < K; ++c) {
        const double t = (c < k ? th[c] : -1.0) * Gr[c];
        s += t;
        sa += std::fabs(t);
      }
      q_in += 2.0 * ur * s;
      q_abs += 2.0 * std::fabs(ur) * sa;
    }
  }
  const double df = kRoundFactor * eps * fit_scale(nd, th);
  double nr[4] = {0.0, 0.0, 0.0, 0.0};
  if (rt.near.n_near > 0) near_rows_sse(rt.near, th, k, lo, hi, df, nr);
  if (rt.mode == 0) {
    err = kRoundFactor * eps * (sse_v + nr[2]) + 2.0 * df * nr[3];
    return std::max(sse_v + nr[1], 0.0);
  }
  err = kRoundFactor * eps * (q_abs + rt.s_lo + rt.s_hi + nr[0]) + 2.0 * df * nr[3];
  return std::max(q_in, 0.0) + rt.s_lo + rt.s_hi + nr[0];
}

}  // namespace

// The clip bound of a child whose fitted values are c0 + f_i + (x_i - m)'delta
// (delta = th less the node's reference coefficients): the second term is at
// most sh_i |L' delta|, so where c0 + [fmin, fmax] widened by shmax |L' delta|
// stays inside [lo, hi] no fitted value leaves it (settled). Otherwise sd is
// |L' delta|, spread and guard the widening and its rounding, and up_ok /
// dn_ok whether the upper and lower edges hold all the same.
// dd_n2: |delta|^2 and |L' delta|^2 as batch_tail took them, where given;
// sd_cap: a bound of |L' delta| the caller had at hand.
struct ClipBound {
  bool settled;
  double sd, spread, guard;
  bool up_ok, dn_ok;
};
QELTA_INLINE inline ClipBound clip_bound(const NodeData& nd, double c0, double lo, double hi, double fmax, double fmin,
                                         double shmax, const double* th, FastWork& w, const double* dd_n2,
                                         double sd_cap) {
  const Index q = nd.qf;
  ClipBound cb;
  if (!dd_n2) {
    w.dl.resize(q);
    for (Index j = 0; j < q; ++j) w.dl[j] = th[j + 1] - nd.bref[j];
  }
  // |L' delta| <= Lm_norm |delta| settles most children without the product.
  double dd = 0.0;
  if (dd_n2)
    dd = dd_n2[0];
  else
    for (Index j = 0; j < q; ++j) dd += w.dl[j] * w.dl[j];
  double sd = nd.Lm_norm * std::sqrt(dd) * (1.0 + 1e-9);
  auto inside = [&](double s) {
    const double spread0 = shmax * s;
    const double guard0 = 1e-9 * (std::fabs(c0) + std::fabs(fmax) + std::fabs(fmin) + spread0) + 1e-300;
    return c0 + fmax + spread0 + guard0 < hi && c0 + fmin - spread0 - guard0 > lo;
  };
  // sd_cap often settles the child where the norm bound does not, without the product.
  if (inside(sd) || (sd_cap < sd && inside(sd_cap))) {
    cb.settled = true;
    return cb;
  }
  sd = std::sqrt(dd_n2 ? dd_n2[1] : lt_norm2(nd.Lm, w.dl.data(), q)) * (1.0 + 1e-9);
  cb.sd = sd;
  cb.spread = shmax * sd;
  cb.guard = 1e-9 * (std::fabs(c0) + std::fabs(fmax) + std::fabs(fmin) + cb.spread) + 1e-300;
  cb.up_ok = c0 + fmax + cb.spread + cb.guard < hi;
  cb.dn_ok = c0 + fmin - cb.spread - cb.guard > lo;
  cb.settled = cb.up_ok && cb.dn_ok;
  return cb;
}

// The rows of a child the clip bound cb leaves in doubt, visit(i, side)
// called for each (side: +1 where only the upper edge can be passed, -1 the
// lower, 0 either): whichever is shorter, the rows of the node whose
// reference fit lies near a bound (in order of that fit), or the child's own
// rows. Returns false, visiting none, where that is more than `budget` rows.
template <class Visit>
QELTA_INLINE inline bool visit_near_rows(const NodeData& nd, const ClipBound& cb, double c0, double lo, double hi,
                                         Index nc, const ChildSet& in_child, double budget, Visit&& visit) {
  const double sd = cb.sd, spread = cb.spread, guard = cb.guard;
  const bool up_ok = cb.up_ok, dn_ok = cb.dn_ok;
  Index visits = 0;
  if (!up_ok) {
    const double a = hi - c0 - spread - guard;
    visits += std::partition_point(nd.f_desc.begin(), nd.f_desc.end(), [&](double v) { return !(v < a); }) -
              nd.f_desc.begin();
  }
  if (!dn_ok) {
    const double b = lo - c0 + spread + guard;
    visits += nd.f_desc.end() -
              std::partition_point(nd.f_desc.begin(), nd.f_desc.end(), [&](double v) { return !(v <= b); });
  }
  if (static_cast<double>(std::min(visits, nc)) > budget) return false;
  // Rows whose bound stays inside the range need no visit.
  auto near = [&](Index i) {
    const double fi = c0 + nd.f[i], si = nd.sh[i] * sd + guard;
    return !(fi + si < hi && fi - si > lo);
  };
  if (visits > nc) {
    const auto& ord = *in_child.order;
    const Index from = in_child.lower ? 0 : in_child.pos;
    const Index to = in_child.lower ? in_child.pos : in_child.n_present;
    for (Index r = from; r < to; ++r)
      if (near(ord[r])) visit(ord[r], 0);
    if (in_child.with_missing)
      for (Index r = in_child.n_present; r < nd.n; ++r)
        if (near(ord[r])) visit(ord[r], 0);
  } else {
    if (!up_ok)
      for (Index t = 0; t < nd.n; ++t) {
        if (c0 + nd.f_desc[t] + spread + guard < hi) break;
        const Index i = nd.by_f[t];
        if (in_child(i) && near(i)) visit(i, +1);
      }
    if (!dn_ok)
      for (Index t = nd.n - 1; t >= 0; --t) {
        if (c0 + nd.f_desc[t] - spread - guard > lo) break;
        const Index i = nd.by_f[t];
        if (in_child(i) && near(i)) visit(i, -1);
      }
  }
  return true;
}

QELTA_HOT FastOut fit_tail(const NodeData& nd, double yy, double zz, double lam, Index nc, double fmax, double fmin,
                 double shmax, const double* th, FastOut out, const ChildSet& in_child, const SplitOptions& opt,
                 FastWork& w, ClipTrack* track, const double* dd_n2, double sd_cap) {
  const Index k = nd.kf;
  // Two partial sums each: the running sums are latency-bound otherwise.
  double ut0 = th[0], ut1 = 0.0, bb0 = 0.0, bb1 = 0.0;
  const double* m = nd.m.data();
  Index t = 1;
  for (; t + 1 < k; t += 2) {
    ut0 -= m[t - 1] * th[t];
    ut1 -= m[t] * th[t + 1];
    bb0 += th[t] * th[t];
    bb1 += th[t + 1] * th[t + 1];
  }
  for (; t < k; ++t) {
    ut0 -= m[t - 1] * th[t];
    bb0 += th[t] * th[t];
  }
  const double ut = ut0 + ut1, bb = bb0 + bb1;
  double sse_v = yy - zz - lam * (2.0 * nd.ybar * ut + ut * ut + bb);
  if (sse_v < 0) sse_v = 0.0;
  if (!std::isfinite(sse_v)) {
    out.doubt = true;
    out.sse = sse_v;
    return out;
  }
  if (nd.clip_active) {
    const double c0 = nd.ybar + th[0];
    const double lo = opt.clip_lo, hi = opt.clip_hi;
    const ClipBound cb = clip_bound(nd, c0, lo, hi, fmax, fmin, shmax, th, w, dd_n2, sd_cap);
    if (cb.settled) {
      out.sse = sse_v;
      return out;
    }
    double delta = 0.0;
    auto visit = [&](Index i, int side) {
      const double fit = row_fit(nd.A.row(i).data(), th, k);
      const double yhat = nd.ybar + fit;
      double cl = yhat;
      if (side <= 0 && cl < lo) cl = lo;
      if (side >= 0 && cl > hi) cl = hi;
      if (cl != yhat) {
        const double e_old = nd.yc[i] - fit;
        const double e_new = nd.y[i] - cl;
        delta += e_new * e_new - e_old * e_old;
      }
    };
    // Many rows near a bound: screening against the stream's own recent
    // solution is cheaper than the node-wide reference fit.
    const double budget =
        track ? 1.0 * (track->valid ? std::max<double>(track->n_near, track->target) : track->target) + 16.0
              : kInf;
    if (!visit_near_rows(nd, cb, c0, lo, hi, nc, in_child, budget, visit))
      delta = tracked_clip_delta(nd, th, in_child, opt, *track);
    sse_v += delta;
  }
  out.sse = sse_v;
  return out;
}

double fit_scale(const NodeData& nd, const double* th) {
  double f = std::fabs(th[0]);
  for (Index j = 0; j < nd.qf; ++j) f += nd.amax[j] * std::fabs(th[j + 1]);
  return f;
}

double reduced_round_limit(const NodeData& nd) { return kRoundShare * kMargin * nd.err_scale; }

// Each term of reduced_clipped_sse's estimate bounded row by row: a row's
// terms in the inside rows' form by (scale + |yc|)^2, its clipped error by
// (|yc| + B)^2 and its absolute error by |yc| + B, with B the larger distance
// of the node mean to an edge of the clip range.
double reduced_round_bound(const NodeData& nd, double yy, double nrows, double scale, const SplitOptions& opt) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double b = std::max(std::fabs(opt.clip_lo - nd.ybar), std::fabs(opt.clip_hi - nd.ybar));
  const double sum_abs = std::sqrt(nrows * yy) + nrows * b;
  return kRoundFactor * eps * (2.0 * nrows * scale * scale + 4.0 * yy + 2.0 * nrows * b * b) +
         2.0 * kRoundFactor * eps * scale * sum_abs;
}

QELTA_HOT FastOut reduced_tail(const NodeData& nd, double sse_v, Index nc, double fmax, double fmin, double shmax,
                               const double* th, FastOut out, const ChildSet& in_child, const SplitOptions& opt,
                               FastWork& w, ReducedTrack& track, const double* dd_n2) {
  if (sse_v < 0) sse_v = 0.0;
  if (!std::isfinite(sse_v)) {
    out.doubt = true;
    out.sse = sse_v;
    return out;
  }
  out.sse = sse_v;
  if (!nd.clip_active) return out;
  // The bound about the node mean: the clip range's edges less it are exact
  // where the target lies far from zero, and its guard stays of the rows' scale.
  const double lo = opt.clip_lo - nd.ybar, hi = opt.clip_hi - nd.ybar;
  const ClipBound cb = clip_bound(nd, th[0], lo, hi, fmax, fmin, shmax, th, w, dd_n2, kInf);
  if (cb.settled) return out;
  const double eps = std::numeric_limits<double>::epsilon();
  const double limit = reduced_round_limit(nd);
  // Few rows near a bound by the node's reference fit (see visit_near_rows):
  // their clipping's change of the error, where it does not cancel against
  // the error before clipping. Not where the stream's screening last found
  // the error to be taken directly.
  const Index k = nd.kf;
  const double df = kRoundFactor * eps * fit_scale(nd, th);
  double delta = 0.0, both = 0.0, inside = 0.0;
  auto visit = [&](Index i, int side) {
    const double fit = row_fit(nd.A.row(i).data(), th, k);
    double cl = fit;
    if (side <= 0 && cl < lo) cl = lo;
    if (side >= 0 && cl > hi) cl = hi;
    const double e_old = nd.yc[i] - fit, e_new = nd.yc[i] - cl;
    if (cl != fit) {
      delta += e_new * e_new - e_old * e_old;
      both += e_new * e_new + e_old * e_old;
    }
    if (fit > lo - df && fit < hi + df) inside += std::fabs(e_new);
  };
  const ClipTrack& tr = track.near;
  const double budget = 1.0 * (tr.valid ? std::max<double>(tr.n_near, tr.target) : tr.target) + 16.0;
  double err = kInf;
  if ((!tr.valid || track.mode == 0) && visit_near_rows(nd, cb, th[0], lo, hi, nc, in_child, budget, visit)) {
    err = kRoundFactor * eps * (sse_v + both) + 2.0 * df * inside;
    out.sse = std::max(sse_v + delta, 0.0);
  }
  if (!(err <= limit)) out.sse = reduced_clipped_sse(nd, sse_v, th, in_child, opt, track, err);
  if (!(err <= limit) || !std::isfinite(out.sse)) out.doubt = true;
  return out;
}

// What both fits of a child start from: the target's sums and the fitted
// values' range over its one or two runs, its total sum of squares, and
// (`done`) the whole answer when it has at most one row or no varying column.
struct ChildStart {
  double yy, fmax, fmin, shmax;
  FastOut out;
  bool done;
};

QELTA_INLINE inline ChildStart child_start(const Acc& a, const Acc* b, double g0, Index nc, Index q) {
  ChildStart s;
  s.yy = a.yy() + (b ? b->yy() : 0.0);
  s.fmax = b ? std::max(a.fmax, b->fmax) : a.fmax;
  s.fmin = b ? std::min(a.fmin, b->fmin) : a.fmin;
  s.shmax = b ? std::max(a.shmax, b->shmax) : a.shmax;
  const double sst = s.yy - g0 * g0 / static_cast<double>(nc);
  s.out.sst = sst > 0 ? sst : 1e-09;
  s.out.doubt = false;
  s.done = nc <= 1 || q == 0;
  if (s.done) s.out.sse = nc <= 1 ? 0.0 : std::max(0.0, sst);
  return s;
}

// The solver's ridge for a child: its scale is the Gram diagonal of the
// uncentred design [1, x], rebuilt from the node-centred Gram `gram(r, c)`.
template <class Gram>
QELTA_INLINE inline double uncentred_ridge(const NodeData& nd, FastWork& w, double ncd, Index k, const Gram& gram) {
  w.diagU.resize(k);
  w.diagU[0] = ncd;
  for (Index j = 1; j < k; ++j) {
    const double mj = nd.m[j - 1];
    w.diagU[j] = gram(j, j) + 2.0 * mj * gram(0, j) + ncd * mj * mj;
  }
  return auto_ridge(w.diagU);
}

QELTA_HOT FastOut fast_fit(const NodeData& nd, const Acc& a, const Acc* b, const ChildSet& in_child,
                           const SplitOptions& opt, FastWork& w, ClipTrack* track) {
  const Index k = nd.kf, q = nd.qf, kk = k * k;
  const Index nc = a.n + (b ? b->n : 0);
  const double ncd = static_cast<double>(nc);
  w.H.resize(kk);
  w.hv.resize(k);
  double* H = w.H.data();
  for (Index r = 0; r < k; ++r) {
    for (Index c = r; c < k; ++c) H[r * k + c] = a.gram(r, c) + (b ? b->gram(r, c) : 0.0);
    w.hv[r] = a.g(r) + (b ? b->g(r) : 0.0);
  }
  const ChildStart st = child_start(a, b, w.hv[0], nc, q);
  if (st.done) return st.out;
  const double yy = st.yy, fmax = st.fmax, fmin = st.fmin, shmax = st.shmax;
  FastOut out = st.out;
  const double lam = uncentred_ridge(nd, w, ncd, k, [H, k](Index r, Index c) { return H[r * k + c]; });
  // The solver's penalty lam * (b0^2 + |b|^2) on the uncentred coefficients,
  // written in the centred ones theta = (a, b), b0 = a + ybar - m'b.
  H[0] += lam;
  for (Index c = 1; c < k; ++c) H[c] -= lam * nd.m[c - 1];
  for (Index r = 1; r < k; ++r) {
    const double lmr = lam * nd.m[r - 1];
    double* Hr = H + r * k;
    const double* mm = nd.m.data() - 1;
    for (Index c = r; c < k; ++c) Hr[c] += lmr * mm[c];
    Hr[r] += lam;
  }
  w.hv[0] -= lam * nd.ybar;
  for (Index j = 1; j < k; ++j) w.hv[j] += lam * nd.ybar * nd.m[j - 1];
  // Upper Cholesky factor in place (H = U'U), with U'z = hv carried along.
  double zz = 0.0;
  for (Index j = 0; j < k; ++j) {
    double* Hj = H + j * k;
    const double d = Hj[j];
    if (!(d > kPivotRatio * w.diagU[j])) {
      out.doubt = true;
      if (!(d > 0)) {
        out.sse = kNaN;
        return out;
      }
    }
    const double ujj = std::sqrt(d);
    const double inv = 1.0 / ujj;
    Hj[j] = ujj;
    for (Index c = j + 1; c < k; ++c) Hj[c] *= inv;
    const double zj = w.hv[j] * inv;
    w.hv[j] = zj;
    zz += zj * zj;
    double* hv = w.hv.data();
    for (Index r = j + 1; r < k; ++r) {
      const double ur = Hj[r];
      double* __restrict Hr = H + r * k;
      const double* __restrict Hjr = Hj;
#pragma GCC ivdep
      for (Index c = r; c < k; ++c) Hr[c] -= ur * Hjr[c];
      hv[r] -= ur * zj;
    }
  }
  w.th.resize(k);
  double* th = w.th.data();
  for (Index j = k - 1; j >= 0; --j) {
    const double* Hj = H + j * k;
    // Four partial sums: the dot product is latency-bound otherwise.
    double s0 = w.hv[j], s1 = 0.0, s2 = 0.0, s3 = 0.0;
    Index c = j + 1;
    for (; c + 3 < k; c += 4) {
      s0 -= Hj[c] * th[c];
      s1 -= Hj[c + 1] * th[c + 1];
      s2 -= Hj[c + 2] * th[c + 2];
      s3 -= Hj[c + 3] * th[c + 3];
    }
    for (; c < k; ++c) s0 -= Hj[c] * th[c];
    th[j] = ((s0 + s1) + (s2 + s3)) / Hj[j];
  }
  return fit_tail(nd, yy, zz, lam, nc, fmax, fmin, shmax, w.th.data(), out, in_child, opt, w, track);
}

// Fit of the child whose statistics are a (+ b when given), for features
// far from zero next to the solver's ridge: the penalty lam * (b0^2 + |b|^2)
// of the uncentred intercept b0 is not written into the centred system
// (where lam m m' would swamp it) but eliminated in closed form. With the
// child's own centred Gram C, cross products c, means xbar (raw) and e (raw
// target), and B = C + lam I, the intercept's elimination leaves the rank-one
// term mu xbar xbar' (mu = n lam / (n + lam)) on B, which Sherman-Morrison
// takes apart: with bc = B^-1 c, ux = B^-1 xbar, s1 = xbar'bc,
// t1 = mu xbar'ux and r = (e - s1) / (1 + t1) = e - xbar'b,
//   b   = bc + mu r ux,
//   SSE = (yy_c - c'bc) + mu r^2 (t1 + lam / (n + lam)) - lam |b|^2,
// every term of which is of the size of the errors themselves.
QELTA_HOT FastOut reduced_fit(const NodeData& nd, const Acc& a, const Acc* b, const ChildSet& in_child,
                              const SplitOptions& opt, FastWork& w, ReducedTrack* track) {
  const Index k = nd.kf, q = nd.qf;
  const Index nc = a.n + (b ? b->n : 0);
  const double ncd = static_cast<double>(nc);
  auto gram = [&](Index r, Index c) { return a.gram(r, c) + (b ? b->gram(r, c) : 0.0); };
  auto gy = [&](Index r) { return a.g(r) + (b ? b->g(r) : 0.0); };
  const double g0 = gy(0);
  const ChildStart st = child_start(a, b, g0, nc, q);
  if (st.done) return st.out;
  const double yy = st.yy, fmax = st.fmax, fmin = st.fmin, shmax = st.shmax;
  FastOut out = st.out;
  const double lam = uncentred_ridge(nd, w, ncd, k, gram);
  // The child's own centring: d its mean of the node-centred columns.
  Vec d(q), c(q), xbar(q);
  const double t = g0, ybc = t / ncd;
  for (Index j = 0; j < q; ++j) {
    d[j] = gram(0, j + 1) / ncd;
    c[j] = gy(j + 1) - d[j] * t;
    xbar[j] = nd.m[j] + d[j];
  }
  const double yyc = yy - t * ybc;
  Mat L(q, q);
  for (Index r = 0; r < q; ++r)
    for (Index cc = r; cc < q; ++cc) L(cc, r) = gram(r + 1, cc + 1) - gram(0, r + 1) * d[cc];
  for (Index j = 0; j < q; ++j) L(j, j) += lam;
  // Lower Cholesky factor of B in place. The exact fit of such a node
  // factors the same centred system (see fit_design_far): a pivot that lost
  // too many digits against its own diagonal entry is left to it.
  for (Index j = 0; j < q; ++j) {
    const double bjj = L(j, j);
    double dj = bjj;
    for (Index r = 0; r < j; ++r) dj -= L(j, r) * L(j, r);
    if (!(dj > kPivotRatio * bjj)) {
      out.doubt = true;
      if (!(dj > 0)) {
        out.sse = kNaN;
        return out;
      }
    }
    const double ljj = std::sqrt(dj);
    L(j, j) = ljj;
    for (Index i = j + 1; i < q; ++i) {
      double v = L(i, j);
      for (Index r = 0; r < j; ++r) v -= L(i, r) * L(j, r);
      L(i, j) = v / ljj;
    }
  }
  auto forward = [&](Vec& v) {
    for (Index i = 0; i < q; ++i) {
      double x = v[i];
      for (Index r = 0; r < i; ++r) x -= L(i, r) * v[r];
      v[i] = x / L(i, i);
    }
  };
  auto backward = [&](Vec& v) {
    for (Index i = q - 1; i >= 0; --i) {
      double x = v[i];
      for (Index r = i + 1; r < q; ++r) x -= L(r, i) * v[r];
      v[i] = x / L(i, i);
    }
  };
  Vec zc = c, ux = xbar;
  forward(zc);
  forward(ux);
  const double czc = zc.squaredNorm(), t1x = ux.squaredNorm();
  Vec bc = zc;
  backward(bc);
  backward(ux);
  const double mu = ncd * lam / (ncd + lam);
  const double e = nd.ybar + ybc;
  const double s1 = xbar.dot(bc);
  const double t1 = mu * t1x;
  const double r = (e - s1) / (1.0 + t1);
  Vec bv = bc + (mu * r) * ux;
  double sse_v = (yyc - czc) + mu * r * r * (t1 + lam / (ncd + lam)) - lam * bv.squaredNorm();
  if (!std::isfinite(sse_v)) {
    out.doubt = true;
    out.sse = sse_v;
    return out;
  }
  // Centred coefficients for the clip checks: fitted value = ybar + th0 + (x - m)'b.
  w.th.resize(k);
  w.th[0] = ybc - lam * r / (ncd + lam) - d.dot(bv);
  for (Index j = 0; j < q; ++j) w.th[j + 1] = bv[j];
  return reduced_tail(nd, sse_v, nc, fmax, fmin, shmax, w.th.data(), out, in_child, opt, w, *track);
}

}  // namespace split
}  // namespace qelta
