/*
 * Creates the _core extension module: importing it runs the nine registration functions in turn,
 * each receiving the same module object.
 */
#include "bindings/register.hpp"

PYBIND11_MODULE(_core, m) {
  m.doc() = "Numeric core of qelta_free (internal).";
  qelta_bind::register_common(m);
  qelta_bind::register_lstsq(m);
  qelta_bind::register_enet(m);
  qelta_bind::register_adaptive(m);
  qelta_bind::register_leaf(m);
  qelta_bind::register_split(m);
  qelta_bind::register_predict(m);
  qelta_bind::register_selection(m);
  qelta_bind::register_explain(m);
}
