/*
 * Exposes three radar-axis ordering functions to Python through one shared helper. def_order wraps
 * a function pointer in a lambda that compares the two lengths, computes the order with the GIL
 * released and hands the positions back as a numpy array. register_explain calls it once per
 * function, so the three share argument names and error text.
 */
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/register.hpp"
#include "explain/axis_order.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {
using OrderFn = std::vector<qelta::Index> (*)(const qelta::Vec&, const qelta::Vec&);

void def_order(py::module_& m, const char* name, OrderFn fn, const char* doc) {
  m.def(
      name,
      [fn](const qelta::Vec& v1, const qelta::Vec& v2) {
        if (v1.size() != v2.size()) throw py::value_error("values1 and values2 must have the same length");
        std::vector<qelta::Index> order;
        {
          py::gil_scoped_release release;
          order = fn(v1, v2);
        }
        // Runs after the inner block has taken the GIL back, since building a numpy array needs
        // it.
        return py::array(py::cast(order));
      },
      py::arg("values1"), py::arg("values2"), doc);
}
}  // namespace

void register_explain(py::module_& m) {
  def_order(m, "radar_axis_order", &qelta::radar_axis_order,
            "Positions in radar axis order: every ordering scored up to 9 features, a greedy walk beyond.");
  def_order(m, "radar_axis_order_exhaustive", &qelta::radar_axis_order_exhaustive,
            "Positions of the lexicographically first ordering with the smallest circular-jump score.");
  def_order(m, "radar_axis_order_greedy", &qelta::radar_axis_order_greedy,
            "Positions in greedy nearest-neighbour order from the largest mean value.");
}

}  // namespace qelta_bind
