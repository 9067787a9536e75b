// The children between grid candidates, from a solved grid child: bounds
// that let the skipping leave candidates unsolved (in the reduced form too,
// for a node far from zero), and (wide systems) the factor updates that
// solve them without a factorisation of their own.
// Apart from the sweeps because they are reached only on a grid, once per
// solved grid child, and carry most of the fast scorer's arguments.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/split/sweep.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// The children on one side of the candidates between grid candidate ci,
// solved in lane l, and its neighbour in the run, from ci's child (see
// kSegmentMinK), up to the first one the batch must solve: left in
// seg.sse as NaN. bs holds the sub's factor U, N = U'^-1, theta_s and the
// caps of the diagonal growth; npv = |N (p - P theta_s)|. Leaves the errors
// in seg.sse for take_segments.
void FeatureSweep::segment_side(int l, Index ci, bool left, Index from, Index to, double dsum0, double npv) {
  const Index kp = bs.kp, rmax = seg.rmax;
  const double* N = bs.N.data();
  const double* ths = bs.th.data();
  const double* m = bs.m.data();
  const double* cap = bs.cap.data();
  double* Z = seg.Z.data();
  double* u = seg.u.data();
  double* delta = seg.delta.data();
  double* dd = seg.dd.data();
  double* thc = seg.th.data();
  std::fill(dd, dd + kp, 0.0);
  std::fill(delta, delta + kp, 0.0);
  double E = B.yy[l] - B.zz[l], yy = B.yy[l];
  const double lam0 = B.lam[l];
  double fmax = B.fmax[l], fmin = B.fmin[l], shmax = B.shmax[l];
  Index nrows = B.nrows[l];
  // The ridge's bound: |P| <= (1 + |m|)^2 and P >= I / (1 + |m|)^2, and
  // M_s >= I / |N|_F^2 as well as >= lam_s P.
  double mm = 0.0;
  for (Index c = 1; c < k; ++c) mm += m[c] * m[c];
  double nf2 = 0.0;
  for (Index c = 0; c < k; ++c) nf2 += dot_lanes_any(N + c * kp, N + c * kp, kp);
  const double pn = (1.0 + std::sqrt(mm)) * (1.0 + std::sqrt(mm));
  const double lmin = std::max(1.0 / nf2, lam0 / pn);
  // U^-1 by columns: column j at Tn + j kp; below the triangle the zeros
  // of seg.resize stay.
  double* Tn = seg.T.data();
  for (Index j = 0; j < k; ++j)
    for (Index c = 0; c <= j; ++c) Tn[j * kp + c] = N[c * kp + j];
  const bool with_missing = B.cs[l].with_missing;
  Index cur = fw.cands[ci].pos, i = 0;
  // Rows the side can take at most, from ci's position to its farthest
  // candidate's: taken kSegmentBlock at a time into seg.A, rows
  // [i0, i0 + nb) of the segment.
  const Index far = fw.cands[left ? to - 1 : from].pos;
  const Index total = std::min(rmax, std::abs(far - cur));
  Index i0 = 0, nb = 0;
  double* A = seg.A.data();
  bool bad = false;
  // The clip check's |L'(theta - bref)| is at most |L'(theta_s - bref)|,
  // taken once here, plus Lm_norm |theta - theta_s|: near the sub that
  // settles most children without a product of their own. ns bounds the
  // rounding of theta_s + delta and of theta_s - bref.
  double ls = kInf, ns = 0.0;
  if (nd.clip_active) {
    const Index q = nd.qf;
    std::vector<double>& ds = seg.w.dl;
    ds.resize(q);
    double t2 = 0.0, s2 = 0.0;
    for (Index j = 0; j < q; ++j) {
      ds[j] = ths[j + 1] - nd.bref[j];
      t2 += ths[j + 1] * ths[j + 1];
      s2 += ds[j] * ds[j];
    }
    ls = std::sqrt(lt_norm2(nd.Lm, ds.data(), q));
    ns = std::sqrt(t2) + std::sqrt(s2);
  }
  auto take = [&](Index r) {
    if (i == i0 + nb) {
      i0 = i;
      nb = std::min(kSegmentBlock, total - i0);
      for (Index q = 0; q < nb; ++q) {
        const double* a = sweep_row(left ? r + q : r - q);
        std::copy(a, a + k, A + q * kp);
      }
      segment_block(N, Tn, kp, k, A, nb, seg.G.data(), Z, i0, seg.L.data(), rmax, seg.gg.data());
    }
    const double* a = sweep_row(r);
    const double* arow = A + (i - i0) * kp;
    const double res = a[k] - dot_lanes_any(arow, ths, kp);
    yy += a[k] * a[k];
    for (Index c = 0; c < k; ++c) {
      const double xc = a[c] + m[c];
      dd[c] += xc * xc;
    }
    const double piv = segment_row(kp, arow, res, seg.gg[i - i0], Z, i0, i, seg.L.data() + (i - i0) * rmax,
                                   seg.nl.data(), u, delta);
    // C >= I: a pivot below one is rounding gone wrong.
    bad |= !(piv >= 0.5);
    E += u[i] * u[i];
    if (nd.clip_active) {
      fmax = std::max(fmax, ford[r]);
      fmin = std::min(fmin, ford[r]);
      shmax = std::max(shmax, sord[r]);
    }
    ++i;
    ++nrows;
  };
  for (Index t = 0; t < to - from; ++t) {
    const Index cand = left ? from + t : to - 1 - t;
    const Index at = fw.cands[cand].pos;
    if (i + std::abs(at - cur) > rmax) return;
    take_rows_to(cur, at, left, take);
    if (bad) return;
    if (i == 0) continue;
    double sums[2];
    if (!segment_sums(dd, cap, ths, delta, thc, kp, sums)) return;
    const double dsum = sums[0], d2 = sums[1];
    // Rise of the data error from the sub's ridge to the candidate's, at
    // most 2 lam dl q^2 with q >= |p - P theta(lam)| over M(lam)^-1 between.
    const double lam = kRidgeScale * (dsum0 + dsum) / static_cast<double>(k);
    const double dl = std::max(0.0, lam - lam0);
    const double q0 = npv + std::sqrt(nf2 * d2) * pn;
    const double q = q0 * (1.0 + pn * dl / lmin);
    const double rise = 2.0 * lam * dl * q * q * (1.0 + 1e-6);
    if (!(rise <= 1e-14 * yy)) continue;
    FastOut fo;
    fo.sst = 1e-09;
    fo.doubt = false;
    const ChildSet cs = child_set(at, left, with_missing);
    // No clip screening by the stream's track: these children grow away
    // from ci as the sweep's would, but most are settled by sd_cap or
    // visit few rows, and the track's products and renewals cost more.
    const double dn = std::sqrt(d2);
    const double sd_cap = (ls + nd.Lm_norm * (dn + 1e-15 * (ns + dn))) * (1.0 + 1e-9);
    // |delta|^2 and |L' delta|^2 for the clip checks, as batch_tail gives
    // them for its lanes (delta: the deviation from the reference fit).
    double dd_n2[2];
    if (nd.clip_active) {
      const Index q = nd.qf;
      dd_n2[0] = diff_norm2(thc + 1, nd.bref.data(), seg.dl.data(), q);
      dd_n2[1] = lt_rows(seg.Lr.data(), seg.qp, seg.dl.data(), q, seg.ly.data());
    }
    fo = fit_tail(nd, E, 0.0, lam0, nrows, fmax, fmin, shmax, thc, fo, cs, opt, seg.w, nullptr,
                  nd.clip_active ? dd_n2 : nullptr, sd_cap);
    if (std::isfinite(fo.sse) && !fo.doubt) seg.sse[left ? 0 : 1][static_cast<std::size_t>(cand)] = fo.sse;
  }
}

// Bounds of the children on one side of the candidates between grid
// candidate ci, solved in lane l of the batch, and its neighbour in the run:
// first the factor updates where they apply (segment_side), then, skipping,
// each child's lower bound of its error, left in its score for mark_skipped.
void FeatureSweep::bound_side(int l, Index ci, bool left, const FastOut& fo) {
  if (nd.reduced) {
    bound_side_reduced(l, ci, left, fo);
    return;
  }
  const Index from = left ? ci + 1 : prev_grid[ci] + 1;
  const Index to = left ? next_grid[ci] : ci;
  if (from >= to || fo.doubt || B.failed[l] || !std::isfinite(fo.sse)) return;
  const int W = B.lanes;
  const Index* rs = pk.rs.data();
  double* U = bs.U.data();
  double* th = bs.th.data();
  double dsum0 = 0.0, ratio = kInf;
  double* cap = bs.cap.data();
  // Only the bounds read the factor whole; the factor updates read it once,
  // in lower_inverse, straight from the batch: a copy's reads, one value
  // per cache line of the batch, waited on each other.
  const bool copy = skipping;
  for (Index r = 0; r < k; ++r) {
    if (copy)
      for (Index c = r; c < k; ++c) U[r * k + c] = B.H[(rs[r] + c) * W + l];
    bs.urow[r] = copy ? r * k : rs[r] * W + l;
    th[r] = B.th[r * W + l];
    const double urr = B.H[(rs[r] + r) * W + l];
    const double piv = urr * urr;
    const double du = B.diagU[r * W + l];
    dsum0 += du;
    ratio = std::min(ratio, piv / du);
    // Growth of the Gram diagonal a column allows before its pivot could
    // fall near the doubt level.
    cap[r] = piv / (100.0 * kPivotRatio) - du;
  }
  for (Index r = k; r < bs.kp; ++r) cap[r] = kInf;
  const Index kp = bs.kp;
  lower_inverse(copy ? U : B.H.data(), bs.urow.data(), copy ? 1 : W, bs.N.data(), k, kp);
  for (Index r = 0; r < k; ++r) bs.pv[r] = Pd[r * (k + 1) + k] - dot4(Pd.data() + r * (k + 1), th, 0, k, 0.0);
  const double npv = lower_norm(bs.N.data(), bs.pv.data(), bs.t.data(), kp);
  // Near collinear children: the fresh factorisation's rounding and the
  // factor's part ways by more than the fast scores' usual last bits.
  if (segmenting && ratio >= kSegmentPivot) segment_side(l, ci, left, from, to, dsum0, npv);
  if (!skipping) return;
  // Between the positions where |N w| is taken: |N v| <= |N S|_F |S^-1 v|
  // on the diagonal scale S of M = U'U.
  // Four columns at a time: each column's sums still run in order, but as
  // four chains of additions side by side instead of one. Below the
  // diagonal U holds zeros, which add nothing to a column's sum.
  double nsf2 = 0.0;
  const double* N = bs.N.data();
  Index c = 0;
  for (; c + 4 <= k; c += 4) {
    double mcc[4] = {0.0, 0.0, 0.0, 0.0}, ncc[4] = {0.0, 0.0, 0.0, 0.0};
    for (Index r = 0; r < c + 4; ++r)
      for (int l = 0; l < 4; ++l) mcc[l] += U[r * k + c + l] * U[r * k + c + l];
    for (Index j = 0; j < kp; ++j)
      for (int l = 0; l < 4; ++l) ncc[l] += N[(c + l) * kp + j] * N[(c + l) * kp + j];
    for (int l = 0; l < 4; ++l) {
      nsf2 += mcc[l] * ncc[l];
      bs.sinv[c + l] = 1.0 / std::sqrt(mcc[l]);
    }
  }
  for (; c < k; ++c) {
    double mcc = 0.0, ncc = 0.0;
    for (Index r = 0; r <= c; ++r) mcc += U[r * k + c] * U[r * k + c];
    for (Index j = 0; j < kp; ++j) ncc += N[c * kp + j] * N[c * kp + j];
    nsf2 += mcc * ncc;
    bs.sinv[c] = 1.0 / std::sqrt(mcc);
  }
  const double nsf = std::sqrt(nsf2) * (1.0 + 1e-9);
  // The block's candidates in the order their children grow away from ci.
  const Index count = to - from;
  bs.at.resize(static_cast<std::size_t>(count));
  bs.D.resize(static_cast<std::size_t>(count));
  bs.dsum.resize(static_cast<std::size_t>(count));
  for (Index t = 0; t < count; ++t) bs.at[t] = fw.cands[left ? from + t : to - 1 - t].pos;
  // The walk reads the rows between ci's position and the farthest one:
  // held in the window, or past its size in a copy of their own, and
  // addressed from the first of them.
  Index origin = fw.cands[ci].pos;
  const double* rows = Aord.data();
  RowMat span;
  if (windowed) {
    const Index lo = left ? origin : bs.at[count - 1], hi = left ? bs.at[count - 1] : origin;
    Index base = lo;
    if (hi - lo <= held) {
      hold(lo, hi, left);
      base = win_lo;
    } else {
      span.resize(hi - lo + pad_rows, k + 1);
      gather_rows(span, lo, hi);
      rows = span.data();
    }
    origin -= base;
    for (Index t = 0; t < count; ++t) bs.at[t] -= base;
  }
  const Index done = bound_rows(rows, k + 1, k, bs, nsf, count, origin, left);
  const double tau = skip->bound.tau;
  const double s0 = std::sqrt(std::max(0.0, fo.sse - tau));
  // The solution's own rounding, generously.
  const double guard = 1e-6 * std::sqrt(std::max(0.0, B.yy[l])) + 1e-300;
  const double lam0 = B.lam[l];
  // Whether a bound keeps its child below the stop level is settled once
  // the sweeps are over: the child's total sum of squares is recorded when
  // the sweep reaches it, which may be after this batch was solved.
  for (Index t = 0; t < done; ++t) {
    Candidate& c = fw.cands[left ? from + t : to - 1 - t];
    const double lam = kRidgeScale * (dsum0 + bs.dsum[t]) / static_cast<double>(k);
    const double dl = std::fabs(lam - lam0) * (1.0 + 1e-6) + 1e-9 * lam;
    const double D = (bs.D[t] + dl * npv) * (1.0 + 1e-6) + guard;
    (left ? c.sse_l : c.sse_r) = s0 > D ? (s0 - D) * (s0 - D) : 0.0;
  }
}

// The same bounds for a node far from zero, its children solved in the
// reduced form. The argument of bound_side holds in any coordinates of the
// child's coefficients; here they are centred on the grid ("sub") child's own
// means xbar, where its Gram is diag(n, C) and rows are [1, x - xbar]. With
// the intercept's row and column eliminated, M_s^-1 needs only the reduced
// system's factor U'U = B = C + lam I and the rank-one term mu xbar xbar'
// that Sherman-Morrison takes apart: for w = (w0, om),
//   |w|^2 = w0^2 / (n + lam) + (Q - p^2 / T) + (p + kap T)^2 / (T (1 + mu T)),
// with zeta = U'^-1 om, xi = U'^-1 xbar, Q = |zeta|^2, p = xi'zeta, T = |xi|^2
// and kap = lam w0 / (n + lam): sums of terms of the size of the result, each
// of them nonnegative, where the intercept's elimination in the node's
// coordinates would cancel. A row adds (r, (x - xbar) r) with r its residual
// at the sub's solution; the ridge's growth dl adds dl times the penalty's
// gradient (b0, b - xbar b0). B's pivots only grow with it (its centred Gram
// grows with every row, its ridge too), so the growth of B's diagonal is
// capped as bound_side caps the Gram's. A child whose clipped error could
// round beyond what reduced_tail allows without a doubt (reduced_round_bound,
// for any coefficients the bound admits) keeps no bound.
QELTA_HOT void FeatureSweep::bound_side_reduced(int l, Index ci, bool left, const FastOut& fo) {
  const Index from = left ? ci + 1 : prev_grid[ci] + 1;
  const Index to = left ? next_grid[ci] : ci;
  if (from >= to || fo.doubt || B.failed[l] || !std::isfinite(fo.sse)) return;
  const int W = B.lanes;
  const Index q = k - 1;
  const Index* ro = B.ro.data();
  for (auto* v : {&rb.xi, &rb.d, &rb.xbar, &rb.cap, &rb.wb, &rb.dd, &rb.om, &rb.z, &rb.nd, &rb.en, &rb.wt})
    v->assign(static_cast<std::size_t>(q), 0.0);
  rb.U.assign(static_cast<std::size_t>(q * q), 0.0);
  rb.N.assign(static_cast<std::size_t>(q * q), 0.0);
  rb.th.assign(static_cast<std::size_t>(k), 0.0);
  double* __restrict U = rb.U.data();
  double* __restrict N = rb.N.data();
  double* xi = rb.xi.data();
  double* d = rb.d.data();
  double* xbar = rb.xbar.data();
  double* cap = rb.cap.data();
  double* th = rb.th.data();
  double T = 0.0, dsum0 = 0.0;
  for (Index r = 0; r < q; ++r) {
    for (Index c = r; c < q; ++c) U[r * q + c] = B.R[(ro[r] + c) * W + l];
    xi[r] = B.R[(ro[r] + q + 1) * W + l];
    T += xi[r] * xi[r];
    d[r] = B.dm[r * W + l];
    xbar[r] = nd.m[r] + d[r];
    // Growth of B's diagonal a column allows before its pivot could fall
    // near the doubt level.
    cap[r] = U[r * q + r] * U[r * q + r] / (100.0 * kPivotRatio) - B.bd[r * W + l];
  }
  for (Index j = 0; j < k; ++j) {
    th[j] = B.th[j * W + l];
    dsum0 += B.diagU[j * W + l];
  }
  // N = U'^-1, lower triangular, by columns (column c at N + c q).
  for (Index c = 0; c < q; ++c) {
    N[c * q + c] = 1.0 / U[c * q + c];
    for (Index i = c + 1; i < q; ++i) {
      double v = 0.0;
      for (Index r = c; r < i; ++r) v -= U[r * q + i] * N[c * q + r];
      N[c * q + i] = v / U[i * q + i];
    }
  }
  const double n = B.nn[l], lam0 = B.lam[l], nl = n + lam0, mu = n * lam0 / nl;
  const double eps = std::numeric_limits<double>::epsilon();
  double* __restrict z = rb.z.data();
  // |(w0, om)|^2 in M_s^-1 for zeta = U'^-1 om (in z), each term rounded up.
  auto norm2_of = [&](double w0) {
    double Q = 0.0, p = 0.0;
    for (Index i = 0; i < q; ++i) {
      Q += z[i] * z[i];
      p += xi[i] * z[i];
    }
    const double kap = lam0 * w0 / nl;
    double out = w0 * w0 / nl + 4.0 * eps * Q;
    if (T > 0) {
      out += std::max(0.0, Q - p * p / T);
      const double s = std::fabs(p + kap * T) + 4.0 * eps * (std::fabs(p) + std::fabs(kap) * T);
      out += s * s / (T * (1.0 + mu * T));
    } else {
      out += Q;
    }
    return out * (1.0 + 1e-12);
  };
  // z = N om.
  auto apply_n = [&](const double* om) {
    std::fill(z, z + q, 0.0);
    for (Index c = 0; c < q; ++c) {
      const double v = om[c];
      const double* Nc = N + c * q;
      for (Index i = c; i < q; ++i) z[i] += Nc[i] * v;
    }
  };
  double* om = rb.om.data();
  // The penalty's gradient at the sub's solution, for the ridge's growth.
  const double b0 = n * B.rr[l] / nl;
  double fr = std::fabs(b0);
  for (Index j = 0; j < q; ++j) {
    om[j] = th[j + 1] - xbar[j] * b0;
    fr += std::fabs(xbar[j]) * std::fabs(th[j + 1]);
  }
  apply_n(om);
  const double npv = std::sqrt(norm2_of(b0));
  // The norms of the node coordinates' unit vectors: |v| <= sum |v_j| en_j
  // bounds a change v of (w0, wb) between the exact norms, and D en_j the
  // move of coefficient j, which bounds that of the fitted values' scale
  // (fit_scale) by D ks.
  double* en = rb.en.data();
  for (Index j = 0; j < q; ++j) om[j] = -d[j];
  apply_n(om);
  const double en0 = std::sqrt(norm2_of(1.0));
  double ks = en0;
  for (Index j = 0; j < q; ++j) {
    std::fill(om, om + q, 0.0);
    om[j] = 1.0;
    apply_n(om);
    en[j] = std::sqrt(norm2_of(0.0));
    ks += nd.amax[j] * en[j];
  }
  // N d, for zeta = N wb - w0 N d.
  double* Nd = rb.nd.data();
  apply_n(d);
  std::copy(z, z + q, Nd);
  const double f_s = fit_scale(nd, th);
  const double tau = skip->bound.tau;
  const double s0 = std::sqrt(std::max(0.0, fo.sse - tau));
  // The solution's own rounding, generously: of the targets' scale, and of
  // the scale of the terms its fitted values are summed from (those round
  // at that scale's last digits, amplified no more than the system's
  // condition allows).
  const double guard = 1e-6 * std::sqrt(std::max(0.0, B.yy[l])) + 1e-12 * std::sqrt(n) * (f_s + fr) + 1e-300;
  const double limit = reduced_round_limit(nd);
  // Over the rows added: the residuals' sum w0 and products wb with the
  // node-centred columns, the squares about the sub's means (the growth of
  // B's diagonal) and the uncentred squares (the ridge's growth).
  double* __restrict wb = rb.wb.data();
  double* __restrict dd = rb.dd.data();
  double* __restrict wt = rb.wt.data();
  const double* __restrict m = nd.m.data();
  double w0 = 0.0, du = 0.0, yy = B.yy[l], added = 0.0;
  auto take = [&](Index r) {
    const double* __restrict a = sweep_row(r);
    double res = a[k] - th[0], g = 1.0;
    for (Index j = 1; j < k; ++j) res -= a[j] * th[j];
    w0 += res;
    for (Index j = 0; j < q; ++j) {
      const double x = a[j + 1], xs = x - d[j], xu = x + m[j];
      wb[j] += x * res;
      dd[j] += xs * xs;
      g += xu * xu;
    }
    du += g;
    yy += a[k] * a[k];
    added += 1.0;
  };
  // Exact norms every kCheck-th candidate, the ones between bounded from the
  // last by the unit vectors' norms.
  constexpr Index kCheck = 4;
  double d_then = 0.0, w0_then = 0.0;
  Index cur = fw.cands[ci].pos;
  for (Index t = 0; t < to - from; ++t) {
    Candidate& c = fw.cands[left ? from + t : to - 1 - t];
    take_rows_to(cur, c.pos, left, take);
    const double lam = kRidgeScale * (dsum0 + du) / static_cast<double>(k);
    const double dl = std::fabs(lam - lam0) * (1.0 + 1e-6) + 1e-9 * lam;
    bool within = true;
    for (Index j = 0; j < q; ++j) within &= dd[j] + dl < cap[j];
    if (!within) return;
    double dw;
    if (t % kCheck == 0) {
      // zeta = N (wb - d w0).
      for (Index i = 0; i < q; ++i) z[i] = -w0 * Nd[i];
      for (Index cc = 0; cc < q; ++cc) {
        const double v = wb[cc];
        const double* Nc = N + cc * q;
        for (Index i = cc; i < q; ++i) z[i] += Nc[i] * v;
      }
      d_then = std::sqrt(norm2_of(w0));
      w0_then = w0;
      std::copy(wb, wb + q, wt);
      dw = d_then;
    } else {
      double v = std::fabs(w0 - w0_then) * en0;
      for (Index j = 0; j < q; ++j) v += std::fabs(wb[j] - wt[j]) * en[j];
      dw = d_then + v * (1.0 + 1e-9);
    }
    const double D = (dw + dl * npv) * (1.0 + 1e-6) + guard;
    double lb = s0 > D ? (s0 - D) * (s0 - D) : 0.0;
    // A child the fast scorer could put in doubt is not one the walk leaves alone.
    if (nd.clip_active && !(reduced_round_bound(nd, yy, n + added, (f_s + D * ks) * (1.0 + 1e-6), opt) <= limit))
      lb = kNaN;
    (left ? c.sse_l : c.sse_r) = lb;
  }
}

}  // namespace split
}  // namespace qelta
