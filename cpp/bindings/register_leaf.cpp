#include "bindings/register.hpp"

namespace qelta_bind {
void register_leaf(pybind11::module_& m) {}
}  // namespace qelta_bind
