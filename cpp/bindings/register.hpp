// One registration function per area of the core; module.cpp calls them all.
#pragma once
#include <pybind11/pybind11.h>

namespace qelta_bind {
void register_common(pybind11::module_& m);     // folds, array kernels, threads
void register_lstsq(pybind11::module_& m);      // turbosolve
void register_enet(pybind11::module_& m);       // elastic-net paths, their CV, Zanil
void register_adaptive(pybind11::module_& m);   // ridge CV, adaptive elastic net
void register_leaf(pybind11::module_& m);       // leaf models
void register_split(pybind11::module_& m);      // split search, tree growth
void register_predict(pybind11::module_& m);    // prediction
void register_selection(pybind11::module_& m);  // depth selection folds
void register_explain(pybind11::module_& m);    // radar axis order
}  // namespace qelta_bind
