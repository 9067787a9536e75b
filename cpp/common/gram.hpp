// Gram matrices X^T X of tall, narrow blocks: the Gram route of the
// least-squares solvers and the elastic-net paths on leaf-sized data.
#pragma once
#include <vector>

#include "common/types.hpp"

namespace qelta {

// X^T X (p x p, both triangles) of X (n x p). Uses a register-tiled AVX2/FMA
// kernel when the processor has it (the core is built for baseline x86-64,
// where Eigen's own product stays on SSE2), else Eigen's product.
// Single-threaded; each entry is one dot product with a fixed summation
// order on a given machine.
Mat gram(const MatRef& X);

// All pairwise dot products of m columns of n values each (cols[i] points to
// n contiguous doubles): G(i, j) = cols[i] . cols[j], m x m, both triangles.
// One pass forms X^T X, X^T y, the column sums and y^T y together when the
// list is [ones, X columns..., y].
void gram_of_columns(const std::vector<const double*>& cols, Index n, Eigen::Ref<Mat> G);

// Which kernel gram uses on this machine for 8 rows or more
// ("avx2" or "eigen"; fewer rows always take Eigen's product).
const char* gram_kernel_name();

}  // namespace qelta
