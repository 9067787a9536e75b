#include "bindings/register.hpp"

namespace qelta_bind {
void register_enet(pybind11::module_& m) {}
}  // namespace qelta_bind
