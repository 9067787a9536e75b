/*
 * Exposes fold construction, rank correlation, random row orders and table helpers as free
 * functions without state between calls. Sizes are checked and Python objects read under the GIL,
 * which most of the heavier functions then release around the core call and take back before
 * building their result. Several large results are not copied at the end: a numpy array is
 * allocated first and the core fills it through a pointer or an Eigen map, so the array's
 * column-major layout has to match what the core writes.
 */
#include <omp.h>
#include <algorithm>
#include <optional>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "common/arrays.hpp"
#include "common/folds.hpp"
#include "common/rank_corr.hpp"
#include "common/shuffle.hpp"

namespace py = pybind11;

namespace qelta_bind {

namespace {
// Each fold becomes a tuple of two int64 arrays that own their data, so the list stays valid after
// the folds are destroyed. It creates Python objects and therefore has to be called with the GIL
// held.
py::list folds_to_list(const std::vector<qelta::Fold>& folds) {
  py::list out;
  for (const auto& f : folds) out.append(py::make_tuple(index_array(f.train), index_array(f.test)));
  return out;
}
}  // namespace

void register_common(py::module_& m) {
  m.def("max_threads", []() { return omp_get_max_threads(); },
        "Threads an OpenMP region of the core would use now.");
  m.def(
      "kfold_splits",
      [](qelta::Index n, int n_splits, bool shuffle, uint32_t seed) {
        // n = 0 is let through to the core, while a negative n is stopped here before it can be
        // used as a length.
        check::at_least("kfold_splits", "n", n, 0);
        std::vector<qelta::Fold> folds;
        {
          py::gil_scoped_release release;
          folds = qelta::kfold_splits(n, n_splits, shuffle, seed);
        }
        return folds_to_list(folds);
      },
      py::arg("n"), py::arg("n_splits"), py::arg("shuffle") = true, py::arg("seed") = 123u,
      "List of (train, test) index arrays equal to KFold(n_splits, shuffle, random_state=seed).split.");
  m.def(
      "spearman_matrix",
      [](const qelta::MatRef& X) {
        // The release lasts until the lambda returns. pybind11 converts the returned matrix to a
        // numpy array after that, when the GIL is held again.
        py::gil_scoped_release release;
        return qelta::spearman_matrix(X);
      },
      py::arg("X"),
      "Pairwise Spearman correlation of the columns of X over the rows where both are finite, as\n"
      "pandas' DataFrame.corr(method='spearman') computes it.");
  m.def(
      "standardize_columns",
      [](const qelta::MatRef& X) {
        // numpy's allocation: a large table comes on huge pages, with few faults.
        py::array_t<double, py::array::f_style> z({X.rows(), X.cols()});
        qelta::Vec mean, sd;
        {
          py::gil_scoped_release release;
          // mean and sd are filled by reference, while the standardized table goes straight into
          // z's buffer through the map. This avoids holding the table twice.
          qelta::standardize_columns_into(X, mean, sd, Eigen::Map<qelta::Mat>(z.mutable_data(), X.rows(), X.cols()));
        }
        // Moving the two vectors lets pybind11 take over their buffers instead of copying them.
        return py::make_tuple(std::move(mean), std::move(sd), z);
      },
      py::arg("X"),
      "(mean, sd, Z): each column's mean and population standard deviation over its non-NaN entries\n"
      "(0 and 1 where a column has no value, sd 1 where it is 0) and the table (X - mean) / sd.");
  m.def(
      "gather_rows",
      [](const qelta::StridedMatRef& X, const py::array_t<qelta::Index, py::array::c_style | py::array::forcecast>& rows,
         const std::optional<qelta::StridedVecRef>& y) {
        // The positions are read below as m consecutive entries from a raw pointer, with m taken
        // from the first dimension, so another number of dimensions would not describe the buffer
        // correctly.
        if (rows.ndim() != 1) throw py::value_error("gather_rows: rows must be a 1-D array of row positions");
        const qelta::Index m = rows.shape(0);
        // numpy's allocation, as the caller keeps the block.
        py::array_t<double, py::array::f_style> out({m, X.cols() + (y ? 1 : 0)});
        {
          py::gil_scoped_release release;
          // out.shape(1) already counts the column for y: with 3 listed rows and 4 columns in X
          // the block is 3 by 4 without y and 3 by 5 with it. A null pointer tells the core that
          // there is no y.
          qelta::gather_rows_into(X, y ? &*y : nullptr, rows.data(), m,
                                  Eigen::Map<qelta::Mat>(out.mutable_data(), m, out.shape(1)));
        }
        return out;
      },
      py::arg("X"), py::arg("rows"), py::arg("y") = py::none(),
      "Column-major float64 block of the listed rows of X (any layout), in the order listed, with the\n"
      "listed entries of y as a last column when y is given.");
  m.def(
      "spearman_with_null",
      [](const qelta::MatRef& X, const py::object& null_perm) {
        qelta::Mat corr;
        const qelta::Index n = X.rows(), q = X.cols();
        py::array_t<qelta::Index, py::array::f_style> order({n, q});
        // The optional lets the ranking be constructed inside the block without the GIL and still
        // outlive it, because the permuted matrix further down reuses it instead of sorting again.
        std::optional<qelta::RankedColumns> ranked;
        {
          py::gil_scoped_release release;
          ranked.emplace(qelta::rank_columns(X, order.mutable_data()));
          corr = qelta::spearman_matrix(*ranked);
        }
        // None stays in the second place of the tuple when no permutation is given, so callers can
        // unpack three items either way.
        py::object null_out = py::none();
        if (!null_perm.is_none()) {
          // A callable is asked only now, so that the caller can draw the row
          // orders on a thread of its own while the columns are ranked.
          const py::object given = PyCallable_Check(null_perm.ptr()) ? null_perm() : null_perm;
          // Column-major int64 orders (what the caller draws) are read in place;
          // the array keeps any converted copy alive while the core reads it.
          const auto held = py::array_t<qelta::Index, py::array::f_style | py::array::forcecast>::ensure(given);
          // ensure returns an empty handle instead of throwing when the conversion fails, so held
          // is tested before its dimensions are read.
          if (!held || held.ndim() != 2)
            throw py::value_error("spearman_with_null: null_perm must be a 2-D array of row indices");
          const Eigen::Map<const qelta::IndexMat> perm(held.data(), held.shape(0), held.shape(1));
          qelta::Mat null_corr;
          {
            py::gil_scoped_release release;
            null_corr = qelta::spearman_matrix_permuted(*ranked, perm);
          }
          null_out = py::cast(std::move(null_corr));
        }
        return py::make_tuple(std::move(corr), null_out, order);
      },
      py::arg("X"), py::arg("null_perm") = py::none(),
      "(corr, null_corr, order): spearman_matrix of X; with null_perm (n x columns row indices, or a\n"
      "callable returning them, called once X is ranked), that of the table whose column j holds\n"
      "X[null_perm[:, j], j], from the same sort; and the stable ascending row order of each column\n"
      "(missing and infinite values last).");
  m.def(
      "time_series_splits",
      [](qelta::Index n, int n_splits) {
        check::at_least("time_series_splits", "n", n, 0);
        // This call keeps the GIL throughout, as the split and the list building are one
        // expression.
        return folds_to_list(qelta::time_series_splits(n, n_splits));
      },
      py::arg("n"), py::arg("n_splits"),
      "List of (train, test) index arrays equal to TimeSeriesSplit(n_splits).split.");
  m.def(
      "generator_permutations",
      [](qelta::Index n, qelta::Index q, const py::dict& state) {
        check::at_least("generator_permutations", "n", n, 0);
        check::at_least("generator_permutations", "q", q, 0);
        if (py::str(state["bit_generator"]).cast<std::string>() != "PCG64")
          throw py::value_error("generator_permutations: the state of a PCG64 bit generator is needed");
        // 128-bit words arrive as Python integers, taken in 64-bit halves.
        const py::int_ mask64(0xffffffffffffffffULL);
        // A cast to uint64_t refuses a Python integer that does not fit, hence the shift and the
        // mask. For 2^64 + 5, hi is 1 and lo is 5, and (1 << 64) | 5 restores the value. hi is
        // widened before the shift because shifting a 64-bit value by 64 is undefined.
        auto word = [&](const py::object& v) {
          const py::object hi = v.attr("__rshift__")(64), lo = v.attr("__and__")(mask64);
          return (static_cast<unsigned __int128>(hi.cast<uint64_t>()) << 64) | lo.cast<uint64_t>();
        };
        const py::dict inner = state["state"];
        qelta::Pcg64 gen;
        gen.state = word(inner["state"]);
        gen.inc = word(inner["inc"]);
        // numpy serves 32-bit draws from halves of a 64-bit word and keeps the unused half in
        // these two fields. Dropping them would put the orders out of step with numpy whenever a
        // half is waiting. The dict is only read, so the caller's own generator does not advance.
        gen.has_uint32 = state["has_uint32"].cast<int>() != 0;
        gen.uinteger = state["uinteger"].cast<uint32_t>();
        py::array_t<qelta::Index, py::array::f_style> out({n, q});
        {
          py::gil_scoped_release release;
          qelta::generator_permutations(n, q, gen, out.mutable_data());
        }
        return out;
      },
      py::arg("n"), py::arg("q"), py::arg("state"),
      "n x q row orders (column-major): column j is the j-th numpy Generator.permutation(n) drawn\n"
      "from a PCG64 generator whose bit_generator.state is state.");
  m.def("legacy_shuffled_range",
        [](qelta::Index n, uint32_t seed) {
          check::at_least("legacy_shuffled_range", "n", n, 0);
          return qelta::legacy_shuffled_range(n, seed);
        },
        py::arg("n"), py::arg("seed"),
        "numpy.random.RandomState(seed).shuffle(arange(n)).");
  m.def("sse",
        [](const qelta::VecRef& y, const qelta::VecRef& y_hat) {
          check::same("sse", "the length of y", y.size(), "the length of y_hat", y_hat.size());
          py::gil_scoped_release release;
          return qelta::sse(y, y_hat);
        },
        py::arg("y"), py::arg("y_hat"));
  // The call guard releases the GIL around the C++ call alone, after X has been converted and
  // before the result is.
  m.def("non_constant_cols", &qelta::non_constant_cols, py::arg("X"), py::call_guard<py::gil_scoped_release>());
  m.def(
      "fill_nans",
      [](qelta::Mat X, const std::vector<qelta::Index>& cols, const qelta::Vec& fill) {
        check::same("fill_nans", "the number of columns to fill", static_cast<qelta::Index>(cols.size()),
                    "the number of fill values", fill.size());
        // The positions index columns of X in the core, so -1 or X.cols() is refused here. With 3
        // columns, cols {0, 2} and fill {1.5, 0} fill the first and the last.
        check::positions("fill_nans", "cols", cols, X.cols(), "columns of X");
        {
          py::gil_scoped_release release;
          // X was taken by value, so filling in place changes the converted copy and leaves the
          // caller's array as it was.
          qelta::fill_nans_inplace(X, cols, fill);
        }
        return X;
      },
      py::arg("X"), py::arg("cols"), py::arg("fill"),
      "Copy of X with NaN in column cols[k] replaced by fill[k].");
}

}  // namespace qelta_bind
