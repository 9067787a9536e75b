// One registration function per area of the core; module.cpp calls them all.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qelta_bind {

// Row positions as an int64 array, copied straight from the vector: going
// through a list would make one Python integer per row, and the small-object
// heap keeps those pages long after the integers are gone.
template <class I>
pybind11::array_t<int64_t> index_array(const std::vector<I>& v) {
  pybind11::array_t<int64_t> out(static_cast<pybind11::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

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
