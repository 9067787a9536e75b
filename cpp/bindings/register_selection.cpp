/*
 * Binds the scoring of held-out folds: a single error, the depth-0 variants, the variants of a
 * whole tree, and score_fold_cuts, which scores a tree cut to several depths. The root's five
 * figures are packed into a FoldRoot by make_root, and the scores of the four variants leave as
 * one tuple in a fixed order through scores_tuple. Inputs are checked and converted first, and the
 * scoring itself runs with the GIL released. score_fold_cuts takes the LeafOptions class that
 * register_leaf exposes, so that class must be registered before the function can be called.
 */
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/flat_tree.hpp"
#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "common/arrays.hpp"
#include "selection/fold_kernel.hpp"
#include "selection/fold_scores.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {
// Five doubles in a row are easy to swap, and the compiler would not notice. The order is ybar,
// ymin, ymax, ylb, yub, and score_fold_cuts relies on the same order in its root list.
qelta::FoldRoot make_root(double ybar, double ymin, double ymax, double ylb, double yub) {
  qelta::FoldRoot r;
  r.ybar = ybar;
  r.ymin = ymin;
  r.ymax = ymax;
  r.ylb = ylb;
  r.yub = yub;
  return r;
}
// The order (plain, global_trunc, psi01, both) is what the docstrings promise to Python, and
// root_variant_predictions uses it for its arrays too.
py::tuple scores_tuple(const qelta::VariantScores& s) {
  return py::make_tuple(s.plain, s.global_trunc, s.psi01, s.both);
}

}  // namespace

void register_selection(py::module_& m) {
  m.def("fold_error",
        [](const qelta::VecRef& y, const qelta::VecRef& y_hat) {
          check::same("fold_error", "length of y", y.size(), "length of y_hat", y_hat.size());
          py::gil_scoped_release release;
          return qelta::fold_error(y, y_hat);
        },
        py::arg("y"), py::arg("y_hat"),
        "SSE / SST of held-out predictions around the held-out mean; NaN for constant targets.");
  m.def(
      "root_variant_predictions",
      [](const qelta::Vec& y_test, const qelta::Vec& raw, qelta::Index n_train, qelta::Index p_true, double ybar,
         double ymin, double ymax, double ylb, double yub, double y_LB, double y_UB) {
        check::same("root_variant_predictions", "length of y_test", y_test.size(), "length of raw", raw.size());
        qelta::RootPredictions p;
        {
          py::gil_scoped_release release;
          // Two pairs of bounds differ only in spelling: ylb and yub go into the root, while y_LB
          // and y_UB are passed on as separate arguments. make_root handles plain doubles, so it
          // may run without the GIL.
          p = qelta::root_variant_predictions(y_test, raw, n_train, p_true, make_root(ybar, ymin, ymax, ylb, yub),
                                              y_LB, y_UB);
        }
        return py::make_tuple(p.plain, p.global_trunc, p.psi01, p.both);
      },
      py::arg("y_test"), py::arg("raw"), py::arg("n_train"), py::arg("p_true"), py::arg("ybar"), py::arg("ymin"),
      py::arg("ymax"), py::arg("ylb"), py::arg("yub"), py::arg("y_LB"), py::arg("y_UB"),
      "Depth-0 held-out predictions (plain, globalTrunc, psi01, both).");
  m.def(
      "root_variant_scores",
      [](const qelta::Vec& y_test, const qelta::Vec& raw, qelta::Index n_train, qelta::Index p_true, double ybar,
         double ymin, double ymax, double ylb, double yub, double y_LB, double y_UB) {
        check::same("root_variant_scores", "length of y_test", y_test.size(), "length of raw", raw.size());
        qelta::VariantScores s;
        {
          py::gil_scoped_release release;
          s = qelta::root_variant_scores(y_test, raw, n_train, p_true, make_root(ybar, ymin, ymax, ylb, yub), y_LB,
                                         y_UB);
        }
        return scores_tuple(s);
      },
      py::arg("y_test"), py::arg("raw"), py::arg("n_train"), py::arg("p_true"), py::arg("ybar"), py::arg("ymin"),
      py::arg("ymax"), py::arg("ylb"), py::arg("yub"), py::arg("y_LB"), py::arg("y_UB"),
      "Depth-0 fold errors (plain, globalTrunc, psi01, both).");
  m.def(
      "tree_variant_scores",
      [](const qelta::Vec& y_test, const qelta::Vec& pred_psi1, const qelta::Vec& pred_psi01, double ybar,
         double ymin, double ymax, double ylb, double yub, double y_LB, double y_UB) {
        // Both prediction vectors are compared with y_test, because row i of each must belong to
        // the same held-out target.
        check::same("tree_variant_scores", "length of y_test", y_test.size(), "length of pred_psi1", pred_psi1.size());
        check::same("tree_variant_scores", "length of y_test", y_test.size(), "length of pred_psi01",
                    pred_psi01.size());
        qelta::VariantScores s;
        {
          py::gil_scoped_release release;
          s = qelta::tree_variant_scores(y_test, pred_psi1, pred_psi01, make_root(ybar, ymin, ymax, ylb, yub), y_LB,
                                         y_UB);
        }
        return scores_tuple(s);
      },
      py::arg("y_test"), py::arg("pred_psi1"), py::arg("pred_psi01"), py::arg("ybar"), py::arg("ymin"),
      py::arg("ymax"), py::arg("ylb"), py::arg("yub"), py::arg("y_LB"), py::arg("y_UB"),
      "Tree fold errors (plain, globalTrunc, psi01, both).");
  m.def(
      "score_fold_cuts",
      [](const py::dict& tree_a, const py::dict& tree_b, const std::vector<py::tuple>& candidates,
         const qelta::MatRef& train, const std::vector<int>& depths, const qelta::RowMat& X_test, const qelta::Vec& y_test,
         const std::vector<double>& root, double y_LB, double y_UB, const qelta::LeafOptions& leaf, bool tol_fixed,
         double Ymin_root, double Ymax_root, bool fill_active, const qelta::Vec& fill_value,
         const std::vector<int8_t>& fillable, double psi_a, double psi_b, bool global_clip, double global_lo,
         double global_hi) {
        const char* fn = "score_fold_cuts";
        // The root arrives as a list of any length, so its size is tested here; the reads of
        // root[0] to root[4] further down depend on it.
        if (root.size() != 5) check::fail(fn, "root must be (ybar, ymin, ymax, ylb, yub)");
        check::same(fn, "rows of X_test", X_test.rows(), "length of y_test", y_test.size());
        // Only fill_value and fillable are taken here. There is no list of unfillable columns as
        // in predict_tree, so that field of the settings keeps its default.
        if (fill_active) {
          check::same(fn, "length of fill_value", fill_value.size(), "columns of X_test", X_test.cols());
          check::same(fn, "length of fillable", static_cast<qelta::Index>(fillable.size()), "columns of X_test",
                      X_test.cols());
        }
        // Not const, because both trees are moved into the scoring call below. Reading the dicts
        // needs the GIL.
        qelta::FlatTree a = flat_tree_from(tree_a), b = flat_tree_from(tree_b);
        a.validate();
        b.validate();
        std::vector<qelta::CutCandidate> cands;
        cands.reserve(candidates.size());
        // Each candidate is a tuple of flat node, depth and training rows. For example, (3, 2, [0,
        // 4, 7]) gives flat_node 3, depth 2 and rows 0, 4 and 7. The tuples are unpacked into C++
        // values here, because the scoring runs without the GIL and cannot touch Python objects.
        for (const auto& c : candidates) {
          qelta::CutCandidate cc;
          cc.flat_node = c[0].cast<qelta::Index>();
          cc.depth = c[1].cast<int>();
          // The cast goes through an Eigen vector so that a numpy array is accepted; the entries
          // are then copied, and the temporary goes away at the end of the pass.
          const qelta::IVec rows = c[2].cast<qelta::IVec>();
          cc.rows.assign(rows.data(), rows.data() + rows.size());
          // Rows index the train matrix, so they are checked against its row count while the
          // candidate is being built. In the example above, train needs at least 8 rows.
          check::positions(fn, "candidate rows", cc.rows, train.rows(), "rows of train");
          cands.push_back(std::move(cc));
        }
        // train carries one column more than X_test: with 6 columns in X_test it must have 7.
        check::same(fn, "columns of train", train.cols(), "columns of X_test + 1", X_test.cols() + 1);
        qelta::CutSettings s;
        s.leaf = leaf;
        s.tol_fixed = tol_fixed;
        s.Ymin_root = Ymin_root;
        s.Ymax_root = Ymax_root;
        s.fill.active = fill_active;
        s.fill.value = fill_value;
        s.fill.fillable = fillable;
        s.psi_a = psi_a;
        s.psi_b = psi_b;
        s.global_clip = global_clip;
        s.global_lo = global_lo;
        s.global_hi = global_hi;
        qelta::CutScores r;
        {
          py::gil_scoped_release release;
          // The trees are moved in, so a and b must not be used after this line. The candidates
          // are passed without a move and stay in memory until they are dropped below.
          r = qelta::score_fold_cuts(std::move(a), std::move(b), cands, train, depths, X_test, y_test,
                                     make_root(root[0], root[1], root[2], root[3], root[4]), y_LB, y_UB, s);
        }
        py::list scores;
        // One tuple per entry of r.scores, in the order the scoring produced them.
        for (const auto& v : r.scores) scores.append(scores_tuple(v));
        const auto result = py::make_tuple(scores, r.notes);
        // Assigning a new empty vector gives up the storage, which clear() would not have to do.
        // It comes before the next call so that the candidates' row lists are already freed when
        // that call runs. The result tuple has been built by then and does not refer to them.
        cands = std::vector<qelta::CutCandidate>();
        qelta::release_free_memory();
        return result;
      },
      py::arg("tree_a"), py::arg("tree_b"), py::arg("candidates"), py::arg("train"), py::arg("depths"), py::arg("X_test"),
      py::arg("y_test"), py::arg("root"), py::arg("y_LB"), py::arg("y_UB"), py::arg("leaf"), py::arg("tol_fixed"),
      py::arg("Ymin_root"), py::arg("Ymax_root"), py::arg("fill_active"), py::arg("fill_value"), py::arg("fillable"),
      py::arg("psi_a"), py::arg("psi_b"), py::arg("global_clip"), py::arg("global_lo"), py::arg("global_hi"),
      "Cuts a flattened fold tree to each depth (descending), refitting the cut nodes on their blocks, and\n"
      "returns ([(plain, globalTrunc, psi01, both) per depth], notes).");
}

}  // namespace qelta_bind
