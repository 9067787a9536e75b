// Gram accumulation: rows added to a set's packed augmented Gram, one to
// three at a time through the triangle, and long runs through a square
// scratch in register blocks. The hot loop of every sweep.
#include <algorithm>
#include <cstdlib>

#include "tree/split/fast_stats.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// Adds the outer products of `count` rows (the first at v, the next `step`
// further; each row readable up to kp values, kp = K rounded up to whole
// pairs of vectors) to the upper triangle of S, a square scratch of kp rows
// of kp values. Each entry takes the rows one by one in order, so the sums are
// exactly those of adding the rows singly to the packed triangle; but four
// rows and two vectors of columns of S stay in registers through all the
// rows, where a pass over the packed triangle per row was mostly loads,
// stores and the ends of short loops. Entries left of the diagonal and past
// K, up to the end of K's last vector, are computed and ignored; the vectors
// past it (where kp rounds K up further) are left alone.
template <int V>
QELTA_INLINE inline void gram_rows_chunk(double* __restrict S, Index kp, Index K, const double* __restrict v,
                                         Index step, Index count) {
  typedef LanesOf<V> Lanes;
  const Index kq = (K + V - 1) / V * V;
  for (Index r0 = 0; r0 < kq; r0 += 4) {
    double* S0 = S + r0 * kp;
    double* S1 = S0 + kp;
    double* S2 = S1 + kp;
    double* S3 = S2 + kp;
    // From the vector holding column r0 on: an odd count of vectors ends in
    // a block of one.
    Index c = r0 / V * V;
    for (; c + 2 * V <= kq; c += 2 * V) {
      Lanes a00 = ld<V>(S0 + c), a01 = ld<V>(S0 + c + V), a10 = ld<V>(S1 + c), a11 = ld<V>(S1 + c + V);
      Lanes a20 = ld<V>(S2 + c), a21 = ld<V>(S2 + c + V), a30 = ld<V>(S3 + c), a31 = ld<V>(S3 + c + V);
      for (Index t = 0; t < count; ++t) {
        const double* x = v + t * step;
        const Lanes x0 = ld<V>(x + c), x1 = ld<V>(x + c + V);
        const double b0 = x[r0], b1 = x[r0 + 1], b2 = x[r0 + 2], b3 = x[r0 + 3];
        a00 += b0 * x0;
        a01 += b0 * x1;
        a10 += b1 * x0;
        a11 += b1 * x1;
        a20 += b2 * x0;
        a21 += b2 * x1;
        a30 += b3 * x0;
        a31 += b3 * x1;
      }
      st(S0 + c, a00);
      st(S0 + c + V, a01);
      st(S1 + c, a10);
      st(S1 + c + V, a11);
      st(S2 + c, a20);
      st(S2 + c + V, a21);
      st(S3 + c, a30);
      st(S3 + c + V, a31);
    }
    if (c < kq) {
      Lanes a0 = ld<V>(S0 + c), a1 = ld<V>(S1 + c), a2 = ld<V>(S2 + c), a3 = ld<V>(S3 + c);
      for (Index t = 0; t < count; ++t) {
        const double* x = v + t * step;
        const Lanes x0 = ld<V>(x + c);
        a0 += x[r0] * x0;
        a1 += x[r0 + 1] * x0;
        a2 += x[r0 + 2] * x0;
        a3 += x[r0 + 3] * x0;
      }
      st(S0 + c, a0);
      st(S1 + c, a1);
      st(S2 + c, a2);
      st(S3 + c, a3);
    }
  }
}
// Rows a chunk at a time: every block of S passes over all of a chunk's rows,
// and a long run's rows no longer stayed in the first-level cache from one
// block to the next. Each entry still takes the rows in order.
template <int V>
QELTA_INLINE inline void gram_rows_impl(double* __restrict S, Index kp, Index K, const double* __restrict v,
                                        Index step, Index count) {
  const Index row_bytes = static_cast<Index>(sizeof(double)) * std::abs(step);
  if (count * row_bytes <= kRunChunkBytes) {
    gram_rows_chunk<V>(S, kp, K, v, step, count);
    return;
  }
  // Chunks of about equal length: a short last one would cost a pass over S.
  const Index most = std::max<Index>(kRunChunkBytes / row_bytes, 8);
  const Index chunks = (count + most - 1) / most, chunk = (count + chunks - 1) / chunks;
  for (Index t = 0; t < count; t += chunk)
    gram_rows_chunk<V>(S, kp, K, v + t * step, step, std::min(chunk, count - t));
}
QELTA_WIDTHS_DEF(void, gram_rows,
                 (double* __restrict S, Index kp, Index K, const double* __restrict v, Index step, Index count),
                 (S, kp, K, v, step, count))

QELTA_HOT void Acc::add_row(const double* __restrict v, double f, double sh, bool clip) {
  ++n;
  add_rows_impl<1>(v, 0);
  if (clip) note_clip(&f, &sh, 0, 1);
}
QELTA_HOT void Acc::add_rows2(const double* v, Index step) { add_rows_impl<2>(v, step); }
QELTA_HOT void Acc::add_rows3(const double* v, Index step) { add_rows_impl<3>(v, step); }

}  // namespace split
}  // namespace qelta
