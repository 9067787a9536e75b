// The batched solves: assembly of the lanes' systems, their Cholesky
// factorisation and back substitution in vectors across the lanes, and the
// row-free part of each lane's clip check. Its own file because it is the
// fast scorer's arithmetic core and is tuned on its own.
#include <algorithm>

#include "tree/split/batch.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

QELTA_HOT void LaneBatch::load(int l, const Acc& a, const Acc* b) {
  const Index T = pk->size;
  nrows[l] = a.n + (b ? b->n : 0);
  const double n = static_cast<double>(nrows[l]);
  nn[l] = n;
  std::copy(a.G.begin(), a.G.begin() + T, stage.begin() + l * stride);
  with_missing[l] = b ? 1.0 : 0.0;
  if (b) miss = b->G.data();
  yy[l] = a.yy() + (b ? b->yy() : 0.0);
  const double g0 = a.g(0) + (b ? b->g(0) : 0.0);
  sst[l] = yy[l] - g0 * g0 / n;
  fmax[l] = b ? std::max(a.fmax, b->fmax) : a.fmax;
  fmin[l] = b ? std::min(a.fmin, b->fmin) : a.fmin;
  shmax[l] = b ? std::max(a.shmax, b->shmax) : a.shmax;
}

std::vector<double> centred_penalty(const NodeData& nd, const Packed& pk) {
  const Index k = pk.k;
  std::vector<double> P(static_cast<std::size_t>(pk.size), 0.0);
  P[pk.at(0, 0)] = 1.0;
  for (Index c = 1; c < k; ++c) P[pk.at(0, c)] = -nd.m[c - 1];
  for (Index r = 1; r < k; ++r)
    for (Index c = r; c < k; ++c) P[pk.at(r, c)] = nd.m[r - 1] * nd.m[c - 1] + (c == r ? 1.0 : 0.0);
  P[pk.at(0, k)] = -nd.ybar;
  for (Index r = 1; r < k; ++r) P[pk.at(r, k)] = nd.ybar * nd.m[r - 1];
  return P;
}

namespace {

template <int V>
QELTA_INLINE inline void assemble_lanes_impl(LaneBatch& B) {
  typedef LanesOf<V> Lanes;
  const int W = B.lanes;
  const Index k = B.pk->k, T = B.pk->size, ST = B.stride;
  const Index* rs = B.pk->rs.data();
  const double* S = B.stage.data();
  const double* M = B.miss ? B.miss : B.penalty;  // any finite values where no lane takes them
  double* h = B.H.data();
  Index t = 0;
  for (; t + V <= T; t += V) {
    for (int g = 0; g < W; g += V) {
      const Lanes wm = ld<V>(B.with_missing + g);
      Lanes r[V];
      for (int l = 0; l < V; ++l) r[l] = ld<V>(S + (g + l) * ST + t);
      transpose<V>(r);
      for (int j = 0; j < V; ++j) st(h + (t + j) * W + g, r[j] + wm * M[t + j]);
    }
  }
  for (; t < T; ++t)
    for (int l = 0; l < W; ++l) h[t * W + l] = S[l * ST + t] + B.with_missing[l] * M[t];
  const Index d0 = rs[0] * W;  // row 0: the column sums
  for (int g = 0; g < W; g += V) {
    const Lanes n = ld<V>(B.nn + g);
    Lanes dsum = n;
    st(B.diagU.data() + g, n);
    for (Index j = 1; j < k; ++j) {
      const double mj = B.m[j - 1];
      const Lanes gjj = ld<V>(h + (rs[j] + j) * W + g), g0j = ld<V>(h + d0 + j * W + g);
      const Lanes d = gjj + 2.0 * mj * g0j + n * mj * mj;
      st(B.diagU.data() + j * W + g, d);
      dsum += d;
    }
    st(B.lam + g, kRidgeScale * dsum / static_cast<double>(k));
  }
}
QELTA_WIDTHS_DECL(void, assemble_lanes, (LaneBatch & B), (B))
QELTA_WIDTHS_DEF(void, assemble_lanes, (LaneBatch & B), (B))

}  // namespace

void LaneBatch::assemble() { assemble_lanes(*this); }

namespace {

// The last R columns of row j from column c, each entry's products of the rows
// above in two partial sums (even and odd rows: one running sum is bound by
// its latency), all R columns in one pass over those rows; divided by the
// row's pivot inv on the way out where it is known by then.
template <int V, int NH, int R>
QELTA_INLINE inline void row_tail(double* __restrict H, const Index* rs, int W, Index j, Index c, const double* pc,
                                  const LanesOf<V>* lm, const LanesOf<V>* inv = nullptr) {
  typedef LanesOf<V> Lanes;
  double* e = H + (rs[j] + c) * W;
  Lanes a0[R][NH], a1[R][NH];
  for (int q = 0; q < R; ++q)
    for (int h = 0; h < NH; ++h) {
      a0[q][h] = ld<V>(e + q * W + h * V) + lm[h] * pc[q];
      a1[q][h] = Lanes{} * 0.0;
    }
  Index i = 0;
  for (; i + 1 < j; i += 2) {
    const double* Hi = H + rs[i] * W;
    const double* Hn = H + rs[i + 1] * W;
    for (int h = 0; h < NH; ++h) {
      const Lanes u = ld<V>(Hi + j * W + h * V), un = ld<V>(Hn + j * W + h * V);
      for (int q = 0; q < R; ++q) {
        a0[q][h] -= u * ld<V>(Hi + (c + q) * W + h * V);
        a1[q][h] -= un * ld<V>(Hn + (c + q) * W + h * V);
      }
    }
  }
  for (; i < j; ++i) {
    const double* Hi = H + rs[i] * W;
    for (int h = 0; h < NH; ++h) {
      const Lanes u = ld<V>(Hi + j * W + h * V);
      for (int q = 0; q < R; ++q) a0[q][h] -= u * ld<V>(Hi + (c + q) * W + h * V);
    }
  }
  for (int q = 0; q < R; ++q)
    for (int h = 0; h < NH; ++h) {
      const Lanes a = a0[q][h] + a1[q][h];
      st(e + q * W + h * V, inv ? a * inv[h] : a);
    }
}

// Cholesky factorisation U'U of every lane's system, row by row: each entry of
// row j is finished in registers (four columns at a time) from the rows above
// it, and the target column carried along gives z = U'^-1 A'yc. Then the
// coefficients theta by back substitution.
// The lanes go through in NP parts of NH vectors each, the number of vectors
// whose sums fit the registers. The parts take each row in turn: the next row
// waits for a row's pivot (a square root and a division), and meanwhile the
// other parts' sums keep the arithmetic units busy. The back substitution, a
// chain of divisions, takes every lane at once for the same reason.
template <int V, int NH, int NP>
QELTA_INLINE inline void batch_solve_parts(LaneBatch& B) {
  typedef LanesOf<V> Lanes;
  constexpr int NV = NH * NP, W = NV * V;
  const Index k = B.pk->k, K = B.pk->K;
  const Index* rs = B.pk->rs.data();
  const Lanes zero = Lanes{} * 0.0, one = zero + 1.0;
  // Each entry's first read adds the lane's ridge lam times the penalty entry.
  const double* P = B.penalty;
  Lanes lam[NV], zz[NV], doubt[NV], failed[NV];  // vector v holds lanes v V on; doubt, failed: 1 where set
  for (int v = 0; v < NV; ++v) {
    lam[v] = ld<V>(B.lam + v * V);
    zz[v] = doubt[v] = failed[v] = zero;
  }
  for (Index j = 0; j < k; ++j) {
    for (int part = 0; part < NP; ++part) {
      double* H = B.H.data() + part * NH * V;  // column c of row j at Hj + c * W, half h V * h further
      const double* dU = B.diagU.data() + part * NH * V;
      const Lanes* lm = lam + part * NH;
      double* Hj = H + rs[j] * W;
      // The pivot, its flags and 1 / U_jj for the row's other entries.
      Lanes inv[NH];
      auto pivot = [&](const Lanes* piv) {
        for (int h = 0; h < NH; ++h) {
          const int v = part * NH + h;
          Lanes d = piv[h];
          const Lanes lim = ld<V>(dU + j * W + h * V) * kPivotRatio;
          doubt[v] = d > lim ? doubt[v] : one;
          failed[v] = d > zero ? failed[v] : one;
          d = d > zero ? d : one;
          const Lanes uj = lanes_sqrt<V>(d);
          inv[h] = one / uj;
          st(Hj + j * W + h * V, uj);
        }
      };
      Index c = j;
      // Most rows: the first block of four holds the diagonal, and the pivot
      // is taken from it at once, so that its square root and division run
      // while the row's other blocks are summed, and each entry is divided
      // by it on its way out instead of in a pass of its own over the row.
      const bool early = c + 3 < K;
      for (; c + 3 < K; c += 4) {
        double* e = Hj + c * W;
        const double* pc = P + rs[j] + c;
        Lanes a0[NH], a1[NH], a2[NH], a3[NH];
        for (int h = 0; h < NH; ++h) {
          a0[h] = ld<V>(e + h * V) + lm[h] * pc[0];
          a1[h] = ld<V>(e + W + h * V) + lm[h] * pc[1];
          a2[h] = ld<V>(e + 2 * W + h * V) + lm[h] * pc[2];
          a3[h] = ld<V>(e + 3 * W + h * V) + lm[h] * pc[3];
        }
        for (Index i = 0; i < j; ++i) {
          const double* Hi = H + rs[i] * W;
          const double* uic = Hi + c * W;
          for (int h = 0; h < NH; ++h) {
            const Lanes u = ld<V>(Hi + j * W + h * V);
            a0[h] -= u * ld<V>(uic + h * V);
            a1[h] -= u * ld<V>(uic + W + h * V);
            a2[h] -= u * ld<V>(uic + 2 * W + h * V);
            a3[h] -= u * ld<V>(uic + 3 * W + h * V);
          }
        }
        if (c == j) {
          pivot(a0);
        } else {
          for (int h = 0; h < NH; ++h) st(e + h * V, a0[h] * inv[h]);
        }
        for (int h = 0; h < NH; ++h) {
          st(e + W + h * V, a1[h] * inv[h]);
          st(e + 2 * W + h * V, a2[h] * inv[h]);
          st(e + 3 * W + h * V, a3[h] * inv[h]);
        }
      }
      const double* pc = P + rs[j] + c;
      const Lanes* scale = early ? inv : nullptr;
      switch (K - c) {
        case 1: row_tail<V, NH, 1>(H, rs, W, j, c, pc, lm, scale); break;
        case 2: row_tail<V, NH, 2>(H, rs, W, j, c, pc, lm, scale); break;
        case 3: row_tail<V, NH, 3>(H, rs, W, j, c, pc, lm, scale); break;
        default: break;
      }
      if (!early) {
        Lanes piv[NH];
        for (int h = 0; h < NH; ++h) piv[h] = ld<V>(Hj + j * W + h * V);
        pivot(piv);
        for (Index cc = j + 1; cc < K; ++cc)
          for (int h = 0; h < NH; ++h) st(Hj + cc * W + h * V, ld<V>(Hj + cc * W + h * V) * inv[h]);
      }
      for (int h = 0; h < NH; ++h) {
        const Lanes z = ld<V>(Hj + k * W + h * V);
        zz[part * NH + h] += z * z;
      }
    }
  }
  const double* H = B.H.data();
  double* th = B.th.data();
  for (Index j = k - 1; j >= 0; --j) {
    const double* Hj = H + rs[j] * W;
    Lanes s0[NV], s1[NV];
    for (int v = 0; v < NV; ++v) {
      s0[v] = ld<V>(Hj + k * W + v * V);
      s1[v] = zero;
    }
    Index c = j + 1;
    for (; c + 1 < k; c += 2)
      for (int v = 0; v < NV; ++v) {
        s0[v] -= ld<V>(Hj + c * W + v * V) * ld<V>(th + c * W + v * V);
        s1[v] -= ld<V>(Hj + (c + 1) * W + v * V) * ld<V>(th + (c + 1) * W + v * V);
      }
    for (; c < k; ++c)
      for (int v = 0; v < NV; ++v) s0[v] -= ld<V>(Hj + c * W + v * V) * ld<V>(th + c * W + v * V);
    for (int v = 0; v < NV; ++v) st(th + j * W + v * V, (s0[v] + s1[v]) / ld<V>(Hj + j * W + v * V));
  }
  for (int v = 0; v < NV; ++v)
    for (int l = 0; l < V; ++l) {
      B.zz[v * V + l] = zz[v][l];
      B.doubt[v * V + l] = doubt[v][l] != 0.0;
      B.failed[v * V + l] = failed[v][l] != 0.0;
    }
}
// Sixteen lanes go through as two vectors at a time (two independent halves
// keep the arithmetic units busy through each step's latency). Eight lanes
// (wide systems) go through as one vector of eight or two narrower ones.
// Either way a part's four columns of sums stay within the registers.
template <int V>
QELTA_INLINE inline void batch_solve_impl(LaneBatch& B) {
  constexpr int NH8 = V == 8 ? 1 : 2;
  if (B.lanes == kLanes)
    batch_solve_parts<V, 2, kLanes / (2 * V)>(B);
  else
    batch_solve_parts<V, NH8, kVec / (NH8 * V)>(B);
}

}  // namespace

QELTA_WIDTHS_DEF(void, batch_solve, (LaneBatch & B), (B))

namespace {

// The reduced form of every lane at once, NG vectors of V lanes side by
// side: each step of the factorisation waits on the step before, and the
// other vectors' arithmetic fills that wait. The arithmetic of each lane is
// reduced_fit's, in its order but for the factorisation's sums (taken row by
// row here, column by column there).
template <int V, int NG>
QELTA_INLINE inline void batch_reduced_groups(LaneBatch& B, double ybar) {
  typedef LanesOf<V> Lanes;
  constexpr int W = NG * V;
  const Index k = B.pk->k, q = k - 1, Q2 = q + 2;
  const Index* rs = B.pk->rs.data();
  const Index* ro = B.ro.data();
  const double* H = B.H.data();
  double* R = B.R.data();
  double* bd = B.bd.data();
  double* dm = B.dm.data();
  double* bc = B.sol.data();
  double* ux = bc + q * W;
  const double* m = B.m;
  const Lanes zero = Lanes{} * 0.0, one = zero + 1.0;
  auto gram = [&](Index r, Index c, int v) { return ld<V>(H + (rs[r] + c) * W + v * V); };
  auto at = [&](Index r, Index c, int v) { return R + (ro[r] + c) * W + v * V; };
  Lanes n[NG], lam[NG], t[NG], doubt[NG], failed[NG];
  for (int v = 0; v < NG; ++v) {
    n[v] = ld<V>(B.nn + v * V);
    lam[v] = ld<V>(B.lam + v * V);
    t[v] = gram(0, k, v);
    doubt[v] = failed[v] = zero;
  }
  // The child's own centring: d its mean of the node-centred columns.
  for (Index j = 0; j < q; ++j)
    for (int v = 0; v < NG; ++v) st(dm + j * W + v * V, gram(0, j + 1, v) / n[v]);
  for (Index r = 0; r < q; ++r) {
    for (int v = 0; v < NG; ++v) {
      const Lanes g0r = gram(0, r + 1, v);
      for (Index c = r; c < q; ++c) {
        Lanes a = gram(r + 1, c + 1, v) - g0r * ld<V>(dm + c * W + v * V);
        if (c == r) {
          a += lam[v];
          st(bd + r * W + v * V, a);
        }
        st(at(r, c, v), a);
      }
      const Lanes dr = ld<V>(dm + r * W + v * V);
      st(at(r, q, v), gram(r + 1, k, v) - dr * t[v]);
      st(at(r, q + 1, v), m[r] + dr);
    }
  }
  // U'U = B row by row, U'^-1 c and U'^-1 xbar carried along; a pivot that
  // lost too many digits against its diagonal entry is left to the exact fit.
  for (Index j = 0; j < q; ++j) {
    Lanes inv[NG];
    for (int v = 0; v < NG; ++v) inv[v] = one;
    for (Index c = j; c < Q2; ++c) {
      Lanes a[NG];
      for (int v = 0; v < NG; ++v) a[v] = ld<V>(at(j, c, v));
      for (Index i = 0; i < j; ++i)
        for (int v = 0; v < NG; ++v) a[v] -= ld<V>(at(i, j, v)) * ld<V>(at(i, c, v));
      if (c == j) {
        for (int v = 0; v < NG; ++v) {
          Lanes d = a[v];
          const Lanes lim = ld<V>(bd + j * W + v * V) * kPivotRatio;
          doubt[v] = d > lim ? doubt[v] : one;
          failed[v] = d > zero ? failed[v] : one;
          d = d > zero ? d : one;
          const Lanes u = lanes_sqrt<V>(d);
          inv[v] = one / u;
          st(at(j, j, v), u);
        }
      } else {
        for (int v = 0; v < NG; ++v) st(at(j, c, v), a[v] * inv[v]);
      }
    }
  }
  for (int v = 0; v < NG; ++v) {
    Lanes czc = zero, t1x = zero;
    for (Index j = 0; j < q; ++j) {
      const Lanes zc = ld<V>(at(j, q, v)), zx = ld<V>(at(j, q + 1, v));
      czc += zc * zc;
      t1x += zx * zx;
    }
    for (Index j = q - 1; j >= 0; --j) {
      Lanes sc = ld<V>(at(j, q, v)), sx = ld<V>(at(j, q + 1, v));
      for (Index c = j + 1; c < q; ++c) {
        const Lanes u = ld<V>(at(j, c, v));
        sc -= u * ld<V>(bc + c * W + v * V);
        sx -= u * ld<V>(ux + c * W + v * V);
      }
      const Lanes ujj = ld<V>(at(j, j, v));
      st(bc + j * W + v * V, sc / ujj);
      st(ux + j * W + v * V, sx / ujj);
    }
    const Lanes nl = n[v] + lam[v];
    const Lanes mu = n[v] * lam[v] / nl;
    const Lanes ybc = t[v] / n[v];
    const Lanes e = ybar + ybc;
    Lanes s1 = zero;
    for (Index j = 0; j < q; ++j) s1 += (m[j] + ld<V>(dm + j * W + v * V)) * ld<V>(bc + j * W + v * V);
    const Lanes t1 = mu * t1x;
    const Lanes r = (e - s1) / (one + t1);
    Lanes bb = zero, db = zero;
    double* th = B.th.data() + v * V;
    for (Index j = 0; j < q; ++j) {
      const Lanes b = ld<V>(bc + j * W + v * V) + (mu * r) * ld<V>(ux + j * W + v * V);
      bb += b * b;
      db += ld<V>(dm + j * W + v * V) * b;
      st(th + (j + 1) * W, b);
    }
    st(th, ybc - lam[v] * r / nl - db);
    const Lanes yyc = ld<V>(B.yy + v * V) - t[v] * ybc;
    st(B.sse0 + v * V, (yyc - czc) + mu * r * r * (t1 + lam[v] / nl) - lam[v] * bb);
    st(B.rr + v * V, r);
    st(B.zz + v * V, czc);
    for (int l = 0; l < V; ++l) {
      B.doubt[v * V + l] = doubt[v][l] != 0.0;
      B.failed[v * V + l] = failed[v][l] != 0.0;
    }
  }
}
template <int V>
QELTA_INLINE inline void batch_reduced_impl(LaneBatch& B, double ybar) {
  if (B.lanes == kLanes)
    batch_reduced_groups<V, kLanes / V>(B, ybar);
  else
    batch_reduced_groups<V, kVec / V>(B, ybar);
}

}  // namespace

QELTA_WIDTHS_DEF(void, batch_reduced, (LaneBatch & B, double ybar), (B, ybar))

namespace {

template <int V>
QELTA_INLINE inline void batch_tail_impl(const NodeData& nd, LaneBatch& B, const SplitOptions& opt, double* sse,
                                      bool* settled) {
  const int W = B.lanes;
  const Index k = nd.kf, q = nd.qf;
  typedef LanesOf<V> Lanes;
  const Lanes zero = Lanes{} * 0.0, one = zero + 1.0;
  auto vabs = [&](const Lanes& v) { return v < zero ? -v : v; };
  auto vsqrt = [](const Lanes& v) { return lanes_sqrt<V>(v); };
  if (nd.clip_active) B.dl.resize(static_cast<std::size_t>(q * W));
  for (int l = 0; l < W; ++l) B.has_n2[l] = false;
  // Lane l of half g at offset g + l of each entry.
  for (int g = 0; g < W; g += V) {
    const double* th = B.th.data() + g;
    Lanes ut = ld<V>(th), bb = zero;
    for (Index t = 1; t < k; ++t) {
      const Lanes v = ld<V>(th + t * W);
      ut -= nd.m[t - 1] * v;
      bb += v * v;
    }
    Lanes e = B.reduced ? ld<V>(B.sse0 + g)
                        : ld<V>(B.yy + g) - ld<V>(B.zz + g) - ld<V>(B.lam + g) * (2.0 * nd.ybar * ut + ut * ut + bb);
    e = e < zero ? zero : e;
    st(sse + g, e);
    // 1 where the error is finite and, with clipping, the bound settles it.
    Lanes ok = e - e == zero ? one : zero;
    if (nd.clip_active) {
      const double lo = opt.clip_lo, hi = opt.clip_hi;
      double* dl = B.dl.data() + g;
      Lanes dd = zero;
      for (Index j = 0; j < q; ++j) {
        const Lanes d = ld<V>(th + (j + 1) * W) - nd.bref[j];
        st(dl + j * W, d);
        dd += d * d;
      }
      const Lanes c0 = nd.ybar + ld<V>(th);
      const Lanes fmax = ld<V>(B.fmax + g), fmin = ld<V>(B.fmin + g), shmax = ld<V>(B.shmax + g);
      auto inside = [&](const Lanes& sd) {
        const Lanes spread = shmax * sd;
        const Lanes guard = 1e-9 * (vabs(c0) + vabs(fmax) + vabs(fmin) + spread) + 1e-300;
        const Lanes up = c0 + fmax + spread + guard, dn = c0 + fmin - spread - guard;
        return up < hi ? (dn > lo ? one : zero) : zero;
      };
      // |L' delta| <= Lm_norm |delta| settles most children without the product.
      Lanes pass = inside(nd.Lm_norm * vsqrt(dd) * (1.0 + 1e-9));
      bool any = false;
      for (int l = 0; l < V; ++l) any |= ok[l] != 0.0 && pass[l] == 0.0;
      if (any) {
        Lanes n2 = zero;
        for (Index c = 0; c < q; ++c) {
          const double* Lc = nd.Lm.col(c).data();
          Lanes s0 = zero, s1 = zero;
          Index r = c;
          for (; r + 1 < q; r += 2) {
            s0 += Lc[r] * ld<V>(dl + r * W);
            s1 += Lc[r + 1] * ld<V>(dl + (r + 1) * W);
          }
          for (; r < q; ++r) s0 += Lc[r] * ld<V>(dl + r * W);
          const Lanes sc = s0 + s1;
          n2 += sc * sc;
        }
        // Kept for fit_tail: the lanes it takes over need the same bound.
        for (int l = 0; l < V; ++l) {
          B.dd_n2[2 * (g + l)] = dd[l];
          B.dd_n2[2 * (g + l) + 1] = n2[l];
          B.has_n2[g + l] = true;
        }
        const Lanes p1 = inside(vsqrt(n2) * (1.0 + 1e-9));
        pass = pass != zero ? pass : p1;
      }
      ok = pass != zero ? ok : zero;
    }
    for (int l = 0; l < V; ++l) settled[g + l] = ok[l] != 0.0;
  }
}

}  // namespace

QELTA_WIDTHS_DEF(void, batch_tail,
                 (const NodeData& nd, LaneBatch& B, const SplitOptions& opt, double* sse, bool* settled),
                 (nd, B, opt, sse, settled))

}  // namespace split
}  // namespace qelta
