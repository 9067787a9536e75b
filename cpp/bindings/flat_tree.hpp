// The flat tree that the prediction module lays out in Python, read from its
// dict of flat arrays. Shared by the prediction and the fold-scoring bindings.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "predict/predict.hpp"

namespace qelta_bind {

template <typename T>
std::vector<T> flat_field(const pybind11::dict& d, const char* key) {
  namespace py = pybind11;
  if (!d.contains(key)) throw py::key_error(std::string("flat tree lacks '") + key + "'");
  // One buffer copy: element-wise conversion of a sequence would cost a Python call per entry.
  auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(d[key]);
  if (!a || a.ndim() != 1) throw py::value_error(std::string("flat tree field '") + key + "' is not a flat array");
  return std::vector<T>(a.data(), a.data() + a.size());
}

inline qelta::FlatTree flat_tree_from(const pybind11::dict& d) {
  qelta::FlatTree t;
  t.kind = flat_field<int32_t>(d, "kind");
  t.feature = flat_field<qelta::Index>(d, "feature");
  t.threshold = flat_field<double>(d, "threshold");
  t.left = flat_field<qelta::Index>(d, "left");
  t.right = flat_field<qelta::Index>(d, "right");
  t.leaf = flat_field<qelta::Index>(d, "leaf");
  t.intercept = flat_field<double>(d, "intercept");
  t.coef_begin = flat_field<qelta::Index>(d, "coef_begin");
  t.scale_kind = flat_field<int32_t>(d, "scale_kind");
  t.clip_lo = flat_field<double>(d, "clip_lo");
  t.clip_hi = flat_field<double>(d, "clip_hi");
  t.mode = flat_field<int32_t>(d, "mode");
  t.ybar = flat_field<double>(d, "ybar");
  t.fpval = flat_field<double>(d, "fpval");
  t.lb = flat_field<double>(d, "lb");
  t.ub = flat_field<double>(d, "ub");
  t.error = flat_field<int32_t>(d, "error");
  t.col = flat_field<qelta::Index>(d, "col");
  t.beta = flat_field<double>(d, "beta");
  t.shift = flat_field<double>(d, "shift");
  t.factor = flat_field<double>(d, "factor");
  return t;
}

}  // namespace qelta_bind
