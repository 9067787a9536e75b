// One registration function per area of the core; module.cpp calls them all.
#pragma once
#include <pybind11/pybind11.h>

namespace qelta_bind {
void register_common(pybind11::module_& m);
void register_solvers(pybind11::module_& m);
void register_leaf(pybind11::module_& m);
void register_tree(pybind11::module_& m);
void register_predict(pybind11::module_& m);
void register_selection(pybind11::module_& m);
}  // namespace qelta_bind
