// A fitted leaf as the dict the Python leaf helpers read; the leaf and the
// tree-growth bindings both hand leaves over in this form.
#pragma once
#include <pybind11/pybind11.h>

#include "leaf/leaf_fit.hpp"

namespace qelta_bind {

pybind11::dict leaf_fit_dict(const qelta::LeafFitResult& r);

}  // namespace qelta_bind
