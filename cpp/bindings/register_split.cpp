#include "bindings/register.hpp"

namespace qelta_bind {
void register_split(pybind11::module_& m) {}
}  // namespace qelta_bind
