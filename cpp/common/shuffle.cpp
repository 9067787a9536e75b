#include "common/shuffle.hpp"

#include <utility>
#include <vector>

namespace qelta {

void generator_permutations(Index n, Index q, Pcg64& gen, Index* out) {
  if (n <= 0 || q <= 0) return;
  std::vector<Index> p(static_cast<std::size_t>(n));
  for (Index j = 0; j < q; ++j) {
    Index* col = out + j * n;
    // numpy's Fisher-Yates from the last position down. The draws come first,
    // each into the slot it is for: accepting a draw without a branch keeps
    // the rejections from stalling the loop.
    if (n - 1 <= static_cast<Index>(0xffffffffLL)) {
      Index i = n - 1;
      while (i >= 1) {
        const uint32_t top = static_cast<uint32_t>(i);
        const uint32_t mask = 0xffffffffu >> __builtin_clz(top);
        const uint32_t v = gen.next32() & mask;
        col[i] = v;
        i -= static_cast<Index>(v <= top);
      }
    } else {
      for (Index i = n - 1; i >= 1; --i)
        col[i] = static_cast<Index>(masked_interval(
            static_cast<uint64_t>(i), [&] { return gen.next32(); }, [&] { return gen.next64(); }));
    }
    // Position i is final once step i is done: later steps swap below it.
    for (Index i = 0; i < n; ++i) p[i] = i;
    for (Index i = n - 1; i >= 1; --i) {
      std::swap(p[i], p[col[i]]);
      col[i] = p[i];
    }
    col[0] = p[0];
  }
}

}  // namespace qelta
