// Gram matrices X'X of tall, narrow blocks: the dominant cost of the
// elastic-net paths and relaxed refits on leaf-sized data.
#pragma once
#include "common/types.hpp"

namespace qelta {

// X'X (p x p, both triangles filled) of a column-major X. Uses AVX2/FMA dot
// products when the CPU has them (checked at run time), else Eigen; the two
// agree to rounding. Deterministic for a given machine and thread count.
Mat gram(const MatRef& X);

}  // namespace qelta
