/*
 * Builds lists of train and test row positions for cross-validation. kfold_splits puts the rows in
 * plain or seeded random order, cuts that order into consecutive test blocks, and uses a byte mask
 * to turn each block and its complement back into ascending lists. time_series_splits needs no
 * mask, since both of its lists are contiguous ranges. No state outlives a call, so equal
 * arguments give equal folds.
 */
#include "common/folds.hpp"

#include "common/shuffle.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

namespace qelta {
namespace {

// numpy's legacy random_interval; a 64-bit draw takes the high word first.
uint64_t random_interval(std::mt19937& gen, uint64_t max) {
  return masked_interval(
      max, [&] { return gen(); },
      [&] {
        // The high word needs its own statement: the operands of | have no fixed evaluation order,
        // so two draws in one expression could swap halves.
        const uint64_t hi = gen();
        return (hi << 32) | gen();
      });
}

// The positions where the mask is `want`, ascending; `count` of them. Sized
// at once and filled without a branch (the mask is random for shuffled folds).
std::vector<Index> to_sorted(const std::vector<char>& mask, bool want, Index count) {
  // The extra slot takes the writes made after the last match, when w equals count. For mask {1,
  // 0, 0}, want true and count 1, rows 1 and 2 both land in slot 1, which the final resize drops.
  // A count below the real number of matches would write past the end.
  std::vector<Index> out(static_cast<std::size_t>(count) + 1);
  Index* dst = out.data();
  Index w = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    dst[w] = static_cast<Index>(i);
    w += static_cast<bool>(mask[i]) == want;
  }
  out.resize(static_cast<std::size_t>(count));
  return out;
}

}  // namespace

std::vector<Index> legacy_shuffled_range(Index n, uint32_t seed) {
  std::vector<Index> idx(static_cast<std::size_t>(n));
  std::iota(idx.begin(), idx.end(), Index{0});
  // std::mt19937's seeding is the reference init_genrand, which is what
  // numpy's legacy seeding does for an integer seed.
  std::mt19937 gen(seed);
  // Going from the top down fixes which bound each draw gets; another direction would give a
  // different permutation for the same seed.
  for (Index i = n - 1; i >= 1; --i) {
    const auto j = static_cast<Index>(random_interval(gen, static_cast<uint64_t>(i)));
    std::swap(idx[static_cast<std::size_t>(i)], idx[static_cast<std::size_t>(j)]);
  }
  return idx;
}

std::vector<Fold> kfold_splits(Index n, int n_splits, bool shuffle, uint32_t seed) {
  if (n_splits < 2)
    throw std::invalid_argument(
        "k-fold cross-validation requires at least one train/test split by setting n_splits=2 "
        "or more, got n_splits=" + std::to_string(n_splits) + ".");
  // Together with the check above this leaves base at 1 or more, so no test fold is empty.
  if (n_splits > n)
    throw std::invalid_argument("Cannot have number of splits n_splits=" + std::to_string(n_splits) +
                                " greater than the number of samples: n_samples=" +
                                std::to_string(n) + ".");
  std::vector<Index> order;
  if (shuffle) {
    order = legacy_shuffled_range(n, seed);
  } else {
    order.resize(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), Index{0});
  }
  std::vector<Fold> folds;
  folds.reserve(static_cast<std::size_t>(n_splits));
  const Index base = n / n_splits;
  const Index extra = n % n_splits;
  Index start = 0;
  std::vector<char> in_test(static_cast<std::size_t>(n), 0);
  for (int k = 0; k < n_splits; ++k) {
    // The first extra folds take one row more: 10 rows in 3 splits give sizes 4, 3, 3 starting at
    // 0, 4, 7.
    const Index size = base + (k < extra ? 1 : 0);
    for (Index i = start; i < start + size; ++i) in_test[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = 1;
    folds.push_back(Fold{to_sorted(in_test, false, n - size), to_sorted(in_test, true, size)});
    // Clearing just this block's rows leaves the mask all zero for the next fold without refilling
    // n entries.
    for (Index i = start; i < start + size; ++i) in_test[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = 0;
    start += size;
  }
  return folds;
}

std::vector<Fold> time_series_splits(Index n, int n_splits) {
  if (n_splits < 2)
    throw std::invalid_argument(
        "k-fold cross-validation requires at least one train/test split by setting n_splits=2 "
        "or more, got n_splits=" + std::to_string(n_splits) + ".");
  const Index n_folds = static_cast<Index>(n_splits) + 1;
  if (n_folds > n)
    throw std::invalid_argument("Cannot have number of folds=" + std::to_string(n_folds) +
                                " greater than the number of samples=" + std::to_string(n) + ".");
  const Index test_size = n / n_folds;
  std::vector<Fold> folds;
  // The remainder goes to the first training range: 10 rows and 3 splits give test_size 2 and test
  // starts 4, 6, 8. The check above keeps test_size at 1 or more, without which this loop would
  // not advance.
  for (Index test_start = n - n_splits * test_size; test_start < n; test_start += test_size) {
    Fold f;
    f.train.resize(static_cast<std::size_t>(test_start));
    std::iota(f.train.begin(), f.train.end(), Index{0});
    f.test.resize(static_cast<std::size_t>(test_size));
    std::iota(f.test.begin(), f.test.end(), test_start);
    folds.push_back(std::move(f));
  }
  return folds;
}

int usable_fold_count(Index n, int requested) {
  if (n < 4) return 2;
  // Capping at n / 2 leaves at least two rows in each k-fold test block: 9 rows with 5 requested
  // give 4 folds of 3, 2, 2, 2.
  return static_cast<int>(std::min<Index>(requested, n / 2));
}

}  // namespace qelta
