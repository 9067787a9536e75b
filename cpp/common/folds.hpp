// Cross-validation fold splitters that reproduce scikit-learn's KFold and
// TimeSeriesSplit index for index, so fold-based results can be checked
// against the Python library and do not change when moved into the core.
#pragma once
#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace qelta {

struct Fold {
  std::vector<Index> train;  // ascending row positions
  std::vector<Index> test;   // ascending row positions
};

// numpy.random.RandomState(seed).shuffle(arange(n)): MT19937 with numpy's
// legacy integer seeding and its masked-rejection bounded draws.
std::vector<Index> legacy_shuffled_range(Index n, uint32_t seed);

// KFold(n_splits, shuffle, random_state=seed).split over n rows.
// Throws std::invalid_argument with scikit-learn's message on bad counts.
std::vector<Fold> kfold_splits(Index n, int n_splits, bool shuffle, uint32_t seed);

// TimeSeriesSplit(n_splits).split over n rows (no gap, no size caps).
std::vector<Fold> time_series_splits(Index n, int n_splits);

// Folds the leaf solvers can use on n rows: 2 below 4 rows, else
// min(requested, n / 2).
int usable_fold_count(Index n, int requested);

}  // namespace qelta
