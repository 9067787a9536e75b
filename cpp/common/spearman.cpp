// Spearman correlation of every pair of columns from a ranking (see
// rank_corr.hpp): the complete pairs as one matrix product, the pairs with
// gaps from integer rank counts, and the correlations of a permuted table
// from the same sort. Apart from the sorting and ranking in rank_corr.cpp.
#include "common/rank_corr.hpp"

#include "common/cpu.hpp"
#include "common/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qelta {

namespace {

// Pair pr is (a, b) with b <= a, in row-major order of the lower triangle.
inline void lower_pair(Index pr, Index& a, Index& b) {
  a = 0;
  while ((a + 1) * (a + 2) / 2 <= pr) ++a;
  b = pr - a * (a + 1) / 2;
}

// The correlation from its centred sums, as pandas forms it; NaN without spread.
inline double correlation_of(double sumx, double sumxx, double sumyy) {
  const double divisor = std::sqrt(sumxx * sumyy);
  return divisor != 0 ? sumx / divisor : NAN;
}

// The symmetric q x q matrix whose entry (a, b) is pair_value(a, b, scratch),
// pairs spread over threads; each thread keeps one Scratch for its pairs.
template <class Scratch, class PairValue>
Mat symmetric_pair_matrix(Index q, PairValue pair_value) {
  Mat result(q, q);
  const Index n_pairs = q * (q + 1) / 2;
  ItemErrors errors;
#pragma omp parallel
  {
    Scratch scratch;
#pragma omp for schedule(dynamic, 1)
    for (Index pr = 0; pr < n_pairs; ++pr) errors.run(pr, [&] {
        Index a, b;
        lower_pair(pr, a, b);
        const double value = pair_value(a, b, scratch);
        result(a, b) = result(b, a) = value;
      });
  }
  errors.rethrow();
  return result;
}

// In place, each entry becomes the sum of those up to it; the total is
// carried in a register rather than read back from the entry just written.
template <class T>
void running_sum(T* v, Index len) {
  T run = 0;
  for (Index z = 0; z < len; ++z) {
    run += v[z];
    v[z] = run;
  }
}

// Rows where both columns are finite: those missing in a, in b, in both.
Index rows_in_pair(const RankedColumns& rc, Index a, Index b) {
  const char* fb = rc.finite[b].data();
  Index both = 0;
  for (Index k : rc.nonfinite_rows[a]) both += !fb[k];
  return rc.n - static_cast<Index>(rc.nonfinite_rows[a].size()) - static_cast<Index>(rc.nonfinite_rows[b].size()) +
         both;
}

// Sum over the rows of (ua[i] - tab[sa[i]]) * (ub[i] - tba[sb[i]]), exact in
// 64-bit integers (every term is below n^2 in size).
int64_t cross_sum_scalar(const int32_t* ua, const uint32_t* sa, const int32_t* tab, const int32_t* ub,
                         const uint32_t* sb, const int32_t* tba, Index lo, Index n) {
  int64_t s4[4] = {0, 0, 0, 0};
  Index i = lo;
  for (; i + 4 <= n; i += 4)
    for (int u = 0; u < 4; ++u)
      s4[u] += static_cast<int64_t>(ua[i + u] - tab[sa[i + u]]) * (ub[i + u] - tba[sb[i + u]]);
  for (; i < n; ++i) s4[0] += static_cast<int64_t>(ua[i] - tab[sa[i]]) * (ub[i] - tba[sb[i]]);
  return (s4[0] + s4[1]) + (s4[2] + s4[3]);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same sum, eight rows at a time with the processor's gathers: the
// table reads are what the row loop waits for. Integer sums, so the result
// is the scalar loop's.
__attribute__((target("avx2"))) int64_t cross_sum_avx2(const int32_t* ua, const uint32_t* sa, const int32_t* tab,
                                                       const int32_t* ub, const uint32_t* sb, const int32_t* tba,
                                                       Index n) {
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  Index i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_sub_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ua + i)),
        _mm256_i32gather_epi32(tab, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sa + i)), 4));
    const __m256i y = _mm256_sub_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ub + i)),
        _mm256_i32gather_epi32(tba, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb + i)), 4));
    // Signed products of the even 32-bit lanes, then of the odd ones.
    even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
    odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
  }
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(even, odd));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + cross_sum_scalar(ua, sa, tab, ub, sb, tba, i, n);
}
#endif

int64_t cross_sum(const int32_t* ua, const uint32_t* sa, const int32_t* tab, const int32_t* ub, const uint32_t* sb,
                  const int32_t* tba, Index n) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (cpu_has_avx2()) return cross_sum_avx2(ua, sa, tab, ub, sb, tba, n);
#endif
  return cross_sum_scalar(ua, sa, tab, ub, sb, tba, 0, n);
}

// Each row's missing columns, ascending, from the columns' lists of rows.
struct RowMisses {
  std::vector<Index> begin;  // row i's at cols[begin[i], begin[i + 1])
  std::vector<char> any;     // per row: whether it misses a value
  std::vector<int32_t> cols;
};

RowMisses row_misses(const RankedColumns& rc) {
  const Index n = rc.n, q = static_cast<Index>(rc.finite.size());
  RowMisses rm;
  std::vector<Index>& miss_begin = rm.begin;
  miss_begin.assign(n + 1, 0);
  for (Index j = 0; j < q; ++j)
    for (Index k : rc.nonfinite_rows[j]) ++miss_begin[k + 1];
  for (Index i = 0; i < n; ++i) miss_begin[i + 1] += miss_begin[i];
  rm.any.resize(n);
  for (Index i = 0; i < n; ++i) rm.any[i] = miss_begin[i + 1] > miss_begin[i];
  rm.cols.resize(static_cast<std::size_t>(miss_begin[n]));
  std::vector<Index> fill(miss_begin.begin(), miss_begin.end() - 1);
  for (Index j = 0; j < q; ++j)
    for (Index k : rc.nonfinite_rows[j]) rm.cols[fill[k]++] = static_cast<int32_t>(j);
  return rm;
}

// Per column a, its count states (see spearman_with_gaps): table[a][b][s],
// the doubled count for b in state s (kept for tied columns; an untied
// column's are built pair by pair from n_states_of), and each row's state.
// Tied columns: each finite row's group of equal values (the sorted
// position where it starts; its size is kept there), and the sum of t^3 - t
// over the column's groups. Rows without a value keep state 0, whose count
// is 0.
struct GapStates {
  std::vector<std::vector<std::vector<int32_t>>> table;
  std::vector<std::vector<uint32_t>> state_of;
  std::vector<std::size_t> n_states_of;
  std::vector<std::vector<uint32_t>> group_of;
  std::vector<std::vector<uint32_t>> group_size;
  std::vector<int64_t> tie_sum;
};

void untied_states(const RankedColumns& rc, const RowMisses& rm, Index a, GapStates& gs) {
  const Index n = rc.n;
  const char* fa = rc.finite[a].data();
  const int32_t* u = rc.doubled[a].data();
  const Index nf = rc.n_finite[a];
  const std::vector<char>& misses = rm.any;
  auto& st = gs.state_of[a];
  auto& n_states_of = gs.n_states_of;
  // A row's sorted position is its rank less 1. Each row that misses a
  // value makes the next state; a row's state is the number of such
  // rows below it. Rows without a value read and write slot 0, which
  // stays 0 (no rank is 0): the loops need no branches.
  std::vector<uint32_t> below(nf + 1, 0);
  const int32_t shift = static_cast<int32_t>(n + 1);
  for (Index i = 0; i < n; ++i) {
    const Index rank = fa[i] ? (u[i] + shift) >> 1 : 0;
    below[rank] |= static_cast<uint32_t>(fa[i] & misses[i]);
  }
  running_sum(below.data(), nf + 1);
  for (Index i = 0; i < n; ++i) st[i] = below[fa[i] ? ((u[i] + shift) >> 1) - 1 : 0];
  // The tables of an untied column are built pair by pair, from its states.
  n_states_of[a] = static_cast<std::size_t>(below[nf]) + 1;
}

void tied_states(const RankedColumns& rc, const RowMisses& rm, Index a, GapStates& gs) {
  const Index n = rc.n, q = static_cast<Index>(rc.finite.size());
  const int32_t* u = rc.doubled[a].data();
  const Index* ord = rc.order[a];
  const Index nf = rc.n_finite[a];
  const std::vector<Index>& miss_begin = rm.begin;
  const std::vector<int32_t>& miss_cols = rm.cols;
  auto& T = gs.table[a];
  auto& st = gs.state_of[a];
  auto& group_of = gs.group_of;
  auto& group_size = gs.group_size;
  auto& tie_sum = gs.tie_sum;
  std::vector<int32_t> cnt(q, 0), ing(q, 0);
  T.assign(q, {});
  auto push_state = [&](bool ingroup) {
    for (Index b = 0; b < q; ++b) T[b].push_back(2 * cnt[b] + (ingroup ? ing[b] : 0));
    return static_cast<uint32_t>(T[0].size() - 1);
  };
  uint32_t cur = push_state(false);
  std::fill(st.begin(), st.end(), 0);
  auto& grp = group_of[a];
  auto& size = group_size[a];
  grp.assign(n, 0);
  size.assign(nf, 0);
  int64_t ties = 0;
  Index r = 0;
  while (r < nf) {
    Index r2 = r + 1;
    while (r2 < nf && u[ord[r2]] == u[ord[r]]) ++r2;
    const int64_t t = r2 - r;
    ties += t * t * t - t;
    size[r] = static_cast<uint32_t>(t);
    bool any = false;
    for (Index k = r; k < r2; ++k) {
      const Index row = ord[k];
      grp[row] = static_cast<uint32_t>(r);
      for (Index x = miss_begin[row]; x < miss_begin[row + 1]; ++x) {
        ++ing[miss_cols[x]];
        any = true;
      }
    }
    // A row alone in its group never meets its own missing columns in a pair.
    const uint32_t here = (any && t > 1) ? push_state(true) : cur;
    for (Index k = r; k < r2; ++k) st[ord[k]] = here;
    if (any) {
      for (Index b = 0; b < q; ++b) {
        cnt[b] += ing[b];
        ing[b] = 0;
      }
      cur = push_state(false);
    }
    r = r2;
  }
  tie_sum[a] = ties;
}

GapStates gap_states(const RankedColumns& rc, const RowMisses& rm) {
  const Index n = rc.n, q = static_cast<Index>(rc.finite.size());
  GapStates gs;
  gs.table.resize(q);
  gs.state_of.resize(q);
  gs.n_states_of.assign(q, 0);
  gs.group_of.resize(q);
  gs.group_size.resize(q);
  gs.tie_sum.assign(q, 0);
  ItemErrors state_errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (Index a = 0; a < q; ++a) state_errors.run(a, [&] {
    gs.state_of[a].resize(n);
    if (!rc.ties[a])
      untied_states(rc, rm, a, gs);
    else
      tied_states(rc, rm, a, gs);
  });
  state_errors.rethrow();
  return gs;
}

struct PairScratch {
  std::vector<int32_t> ab, ba;
  std::vector<uint32_t> dropped;  // per group start: the pair's dropped rows in it
};

// The squared deviations of x's ranks within the pair (the rows of y's
// gaps left out), summed.
double pair_squares(const RankedColumns& rc, const GapStates& gs, Index x, Index y, Index nobs, PairScratch& buf) {
  const Index n = rc.n;
  const auto& tie_sum = gs.tie_sum;
  const auto& group_of = gs.group_of;
  const auto& group_size = gs.group_size;
  int64_t ties = 0;
  if (rc.ties[x]) {
    // The groups that lose rows to y's gaps lose them from t^3 - t.
    ties = tie_sum[x];
    const char* fx = rc.finite[x].data();
    const uint32_t* gx = group_of[x].data();
    const uint32_t* tx = group_size[x].data();
    auto& d = buf.dropped;
    if (d.size() < static_cast<std::size_t>(n)) d.assign(n, 0);
    for (Index k : rc.nonfinite_rows[y])
      if (fx[k]) ++d[gx[k]];
    for (Index k : rc.nonfinite_rows[y]) {
      if (!fx[k] || d[gx[k]] == 0) continue;
      const int64_t t = tx[gx[k]], left = t - d[gx[k]];
      ties -= (t * t * t - t) - (left * left * left - left);
      d[gx[k]] = 0;
    }
  }
  const int64_t m = nobs;
  // (m^3 - m - ties) / 3 is the sum in doubled units, four times that in ranks.
  return static_cast<double>((m * m * m - m - ties) / 3) / 4.0;
}

// Column b's count steps up by 2 at the state each of its missing rows
// makes in column a (a tied column keeps its tables from the walk).
const int32_t* pair_table(const RankedColumns& rc, const GapStates& gs, Index x, Index y, std::vector<int32_t>& buf) {
  const auto& table = gs.table;
  const auto& n_states_of = gs.n_states_of;
  const auto& state_of = gs.state_of;
  if (rc.ties[x]) return table[x][y].data();
  buf.assign(n_states_of[x], 0);
  const uint32_t* sx = state_of[x].data();
  const char* fx = rc.finite[x].data();
  for (Index k : rc.nonfinite_rows[y])
    if (fx[k]) buf[sx[k] + 1] += 2;
  running_sum(buf.data(), static_cast<Index>(buf.size()));
  return buf.data();
}

// The correlation of columns a and b over the rows where both have a value.
double gap_pair(const RankedColumns& rc, const GapStates& gs, Index a, Index b, PairScratch& buf) {
  const Index n = rc.n;
  const auto& doubled = rc.doubled;
  const auto& state_of = gs.state_of;
  if (a == b) {
    // A column against itself: the three sums are one, s / sqrt(s * s) is
    // 1 exactly, and without spread (one group of equal values) NaN.
    const int32_t* ua = doubled[a].data();
    const char* fa = rc.finite[a].data();
    const int32_t one_group = static_cast<int32_t>(rc.n_finite[a] - n);
    bool spread = false;
    for (Index i = 0; i < n && !spread; ++i) spread = fa[i] && ua[i] != one_group;
    return spread ? 1.0 : NAN;
  }
  const Index nobs = rows_in_pair(rc, a, b);
  if (nobs < 1) return NAN;
  const int32_t* tab = pair_table(rc, gs, a, b, buf.ab);
  const int32_t* tba = pair_table(rc, gs, b, a, buf.ba);
  const uint32_t* sa = state_of[a].data();
  const uint32_t* sb = state_of[b].data();
  const int32_t* ua = doubled[a].data();
  const int32_t* ub = doubled[b].data();
  // Below 2^53, so the conversion is exact.
  const double sxy = static_cast<double>(cross_sum(ua, sa, tab, ub, sb, tba, n));
  // Centred on the pair's own mean rank: less nobs (nobs - n)^2.
  const double shift = static_cast<double>(nobs) * static_cast<double>(nobs - n) * static_cast<double>(nobs - n);
  return correlation_of((sxy - shift) / 4.0, pair_squares(rc, gs, a, b, nobs, buf), pair_squares(rc, gs, b, a, nobs, buf));
}

// Spearman correlations of every pair of columns when some have gaps.
//
// In doubled units (integers), the rank of row i in column a among the rows
// of the pair (a, b) is its full rank less the rows finite in a and missing
// in b below it in a (those in its own group of equal values count half).
// Walking a in ascending order these counts, for every b at once, change only
// at rows that miss some value: each column keeps the list of its count
// vectors ("states"), stored per b so that one pair reads two short tables,
// and each row the index of its state. A pair's cross sum is then one pass
// over the rows with two table reads per row; a row outside the pair adds
// nothing (its rank and its state's count are 0 in the column it misses).
// The sums of squares need no pass: the pair's ranks of a column are the
// average ranks of nobs rows, whose squared deviations sum to
// (nobs^3 - nobs - sum over groups of equal values of (t^3 - t)) / 12,
// with t a group's rows within the pair. Every term is an integer below n^2
// in size and every partial sum below n^3, so while n^3 fits in the 53 bits
// of a double all sums are exact in any order: pandas' sums to the bit.
Mat spearman_with_gaps(const RankedColumns& rc) {
  const Index q = static_cast<Index>(rc.finite.size());
  if (rc.doubled.size() != static_cast<std::size_t>(q))
    throw std::logic_error("spearman_with_gaps: the ranking carries no doubled ranks");
  const RowMisses rm = row_misses(rc);
  const GapStates gs = gap_states(rc, rm);
  return symmetric_pair_matrix<PairScratch>(
      q, [&](Index a, Index b, PairScratch& buf) -> double { return gap_pair(rc, gs, a, b, buf); });
}

}  // namespace

namespace {

// Sum over the rows of (rank(i, a) - mean)(rank(i, b) - mean) for columns
// without gaps, mean (n + 1) / 2, in blocks of rows in parallel, each centred
// in a buffer of its own; exact partial sums (see exact_rank_sums) add up to
// the same values however the blocks fall to threads.
template <class Rank>
Mat centred_rank_gram(Index n, Index qc, const Rank& rank_of) {
  Mat gram = Mat::Zero(qc, qc);
  if (qc == 0 || n == 0) return gram;
  const double mean = (static_cast<double>(n) + 1.0) / 2.0;
  constexpr Index kBlock = 8192;
  const Index n_blocks = (n + kBlock - 1) / kBlock;
  std::vector<Mat> part(n_blocks);
  ItemErrors gram_errors;
#pragma omp parallel
  {
    Mat centred(std::min(kBlock, n), qc);
#pragma omp for schedule(dynamic, 1)
    for (Index blk = 0; blk < n_blocks; ++blk) gram_errors.run(blk, [&] {
        const Index lo = blk * kBlock, len = std::min(kBlock, n - lo);
        for (Index s = 0; s < qc; ++s)
          for (Index r = 0; r < len; ++r) centred(r, s) = rank_of(lo + r, s) - mean;
        // The product is symmetric: only its lower triangle is formed.
        part[blk] = Mat::Zero(qc, qc);
        part[blk].selfadjointView<Eigen::Lower>().rankUpdate(centred.topRows(len).transpose());
    });
  }
  gram_errors.rethrow();
  for (const Mat& m : part) gram += m;
  gram.triangularView<Eigen::StrictlyUpper>() = gram.transpose();
  return gram;
}

}  // namespace

Mat spearman_matrix(const RankedColumns& rc) {
  const Index n = rc.n, q = static_cast<Index>(rc.finite.size());
  const auto& finite = rc.finite;
  const auto& n_finite = rc.n_finite;
  const Mat& full_rank = rc.full_rank;
  const bool exact = exact_rank_sums(n);
  bool gaps = false;
  for (Index j = 0; j < q; ++j) gaps |= n_finite[j] < n;
  if (exact && gaps) return spearman_with_gaps(rc);

  // Complete columns, centred, for the matrix product.
  std::vector<Index> complete;
  if (exact)
    for (Index j = 0; j < q; ++j)
      if (n_finite[j] == n) complete.push_back(j);
  std::vector<Index> slot(q, -1);
  for (std::size_t s = 0; s < complete.size(); ++s) slot[complete[s]] = static_cast<Index>(s);
  const Index qc = static_cast<Index>(complete.size());
  const Mat gram = centred_rank_gram(n, qc, [&](Index i, Index s) { return full_rank(i, complete[s]); });

  struct DroppedBelow {
    std::vector<GroupPos> a, b;
  };
  return symmetric_pair_matrix<DroppedBelow>(q, [&](Index a, Index b, DroppedBelow& below) -> double {
        if (slot[a] >= 0 && slot[b] >= 0)
          return correlation_of(gram(slot[a], slot[b]), gram(slot[a], slot[a]), gram(slot[b], slot[b]));
        const auto& fa = finite[a];
        const auto& fb = finite[b];
        Index nobs = 0;
        if (n_finite[a] == n && n_finite[b] == n) {
          nobs = n;
        } else {
          nobs = rows_in_pair(rc, a, b);
        }
        double value = NAN;
        if (nobs >= 1) {
          // A row's rank among the pair's rows is its full rank less the
          // pair's dropped rows of its column (finite there, missing in the
          // other column): all those in lower groups of equal values, and half
          // of those in its own group. below[p] counts the dropped rows whose
          // group starts before sorted position p.
          const bool a_full = nobs == n_finite[a];
          const bool b_full = nobs == n_finite[b];
          auto dropped_below = [&](Index col, Index other, std::vector<GroupPos>& below) {
            below.assign(n_finite[col] + 1, 0);
            for (Index k : rc.nonfinite_rows[other])
              if (finite[col][k]) ++below[rc.group_lo[col][k] + 1];
            for (Index p = 1; p <= n_finite[col]; ++p) below[p] += below[p - 1];
          };
          if (!a_full) dropped_below(a, b, below.a);
          if (!b_full) dropped_below(b, a, below.b);
          const auto& lo_a = rc.group_lo[a];
          const auto& hi_a = rc.group_hi[a];
          const auto& lo_b = rc.group_lo[b];
          const auto& hi_b = rc.group_hi[b];
          const double* ra = full_rank.col(a).data();
          const double* rb = full_rank.col(b).data();
          const double mean = (static_cast<double>(nobs) + 1.0) / 2.0;
          auto centred = [&](Index i, double& vx, double& vy) {
            // A row alone in its group has no dropped row beside it.
            double px = ra[i], py = rb[i];
            if (!a_full) {
              const GroupPos lo = lo_a[i], hi = hi_a[i];
              px -= hi == lo + 1 ? static_cast<double>(below.a[lo])
                                 : static_cast<double>(below.a[lo] + below.a[hi]) / 2.0;
            }
            if (!b_full) {
              const GroupPos lo = lo_b[i], hi = hi_b[i];
              py -= hi == lo + 1 ? static_cast<double>(below.b[lo])
                                 : static_cast<double>(below.b[lo] + below.b[hi]) / 2.0;
            }
            vx = px - mean;
            vy = py - mean;
          };
          double sumx = 0.0, sumxx = 0.0, sumyy = 0.0;
          if (exact) {
            // Exact sums: any order gives pandas' values.
            // Four independent running sums of each kind, one per row mod 4.
            double sx[4] = {0, 0, 0, 0}, sxx[4] = {0, 0, 0, 0}, syy[4] = {0, 0, 0, 0};
            Index i = 0;
            for (; i + 4 <= n; i += 4)
              for (int u = 0; u < 4; ++u) {
                if (!(fa[i + u] && fb[i + u])) continue;
                double vx, vy;
                centred(i + u, vx, vy);
                sx[u] += vx * vy;
                sxx[u] += vx * vx;
                syy[u] += vy * vy;
              }
            for (; i < n; ++i) {
              if (!(fa[i] && fb[i])) continue;
              double vx, vy;
              centred(i, vx, vy);
              sx[0] += vx * vy;
              sxx[0] += vx * vx;
              syy[0] += vy * vy;
            }
            sumx = (sx[0] + sx[1]) + (sx[2] + sx[3]);
            sumxx = (sxx[0] + sxx[1]) + (sxx[2] + sxx[3]);
            sumyy = (syy[0] + syy[1]) + (syy[2] + syy[3]);
          } else {
            for (Index i = 0; i < n; ++i) {
              if (!(fa[i] && fb[i])) continue;
              double vx, vy;
              centred(i, vx, vy);
              sumx += vx * vy;
              sumxx += vx * vx;
              sumyy += vy * vy;
            }
          }
          value = correlation_of(sumx, sumxx, sumyy);
        }
        return value;
    });
}

Mat spearman_matrix(const MatRef& X) { return spearman_matrix(rank_columns(X)); }

Mat spearman_matrix_permuted(const RankedColumns& r, const IndexMatRef& perm) {
  const Index n = r.n, q = static_cast<Index>(r.finite.size());
  bool gaps = false;
  for (Index j = 0; j < q; ++j) gaps |= r.n_finite[j] < n;
  if (gaps || !exact_rank_sums(n) || perm.rows() != n || perm.cols() != q)
    return spearman_matrix(permuted_ranking(r, perm));
  // Without gaps the permuted ranks go straight into the sums: the ranking
  // of the permuted table is never laid out. Each column's doubled ranks are
  // gathered whole (the column's ranks stay in cache while it is read at
  // random), as it is checked, then summed in blocks of rows.
  std::vector<int32_t> gathered(static_cast<std::size_t>(n) * static_cast<std::size_t>(q));
  ItemErrors errors;
#pragma omp parallel
  {
    std::vector<int32_t> u(n);
    std::vector<char> seen(n);
#pragma omp for schedule(dynamic, 1)
    for (Index j = 0; j < q; ++j) errors.run(j, [&] {
        const double* rank = r.full_rank.col(j).data();
        for (Index k = 0; k < n; ++k) u[k] = static_cast<int32_t>(2.0 * rank[k]) - static_cast<int32_t>(n + 1);
        std::fill(seen.begin(), seen.end(), 0);
        int32_t* out = gathered.data() + j * n;
        for (Index i = 0; i < n; ++i) {
          const Index k = perm(i, j);
          if (k < 0 || k >= n || seen[k]) throw std::invalid_argument("permuted_ranking: a row order is not a permutation");
          seen[k] = 1;
          out[i] = u[k];
        }
    });
  }
  errors.rethrow();
  // Centred doubled ranks, halved: the mean that the sums take off comes back.
  const double mean = (static_cast<double>(n) + 1.0) / 2.0;
  const Mat gram = centred_rank_gram(n, q, [&](Index i, Index s) { return mean + 0.5 * gathered[s * n + i]; });
  Mat result(q, q);
  for (Index a = 0; a < q; ++a)
    for (Index b = 0; b <= a; ++b) result(a, b) = result(b, a) = correlation_of(gram(a, b), gram(a, a), gram(b, b));
  return result;
}

}  // namespace qelta
