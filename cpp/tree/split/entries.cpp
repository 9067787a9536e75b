// The split search's public entries (tree/split_search.hpp): the search on a
// node given in any of its forms, the scoring of one given split, and the
// small helpers the bindings and the tree growth share with the search.
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "common/arrays.hpp"
#include "tree/split/search.hpp"
#include "tree/split/simd.hpp"

namespace qelta {

using split::ExactFit;
using split::fit_rows;
using split::NodeData;
using split::NodeRows;
using split::prepare_node;
using split::search_node;

SplitRecord best_split(const MatRef& block, const IVec& row_indices, const MatRef& ref_ds, const IMatRef& sorted_ix,
                       const SplitOptions& opt) {
  return search_node(NodeRows{block, nullptr, block.rows()}, row_indices, ref_ds.rows(), ref_ds.cols(), sorted_ix,
                     opt);
}

SplitRecord best_split_sized(const MatRef& block, const IVec& row_indices, Index ref_rows, const IMatRef& sorted_ix,
                             const SplitOptions& opt) {
  return search_node(NodeRows{block, nullptr, block.rows()}, row_indices, ref_rows, block.cols(), sorted_ix, opt);
}

SplitRecord best_split_rows(const MatRef& top, const std::vector<Index>& rows, const IVec& row_indices,
                            const MatRef& ref_ds, const IMatRef& sorted_ix, const SplitOptions& opt) {
  for (const Index r : rows)
    if (r < 0 || r >= top.rows()) throw std::invalid_argument("split search: a node row lies outside the block");
  return search_node(NodeRows{top, rows.data(), static_cast<Index>(rows.size())}, row_indices, ref_ds.rows(),
                     ref_ds.cols(), sorted_ix, opt);
}

SplitRecord best_split_local(const MatRef& top, const std::vector<Index>& rows, const IMatRef& order,
                             const SplitOptions& opt) {
  for (const Index r : rows)
    if (r < 0 || r >= top.rows()) throw std::invalid_argument("split search: a node row lies outside the block");
  const Index n = static_cast<Index>(rows.size());
  IVec idx(n);
  for (Index r = 0; r < n; ++r) idx[r] = r;
  return search_node(NodeRows{top, rows.data(), n}, idx, n, top.cols(), order, opt);
}

SplitScore score_split(const MatRef& node, const MatRef& left, const MatRef& right, const SplitOptions& opt) {
  if (left.cols() != node.cols() || right.cols() != node.cols())
    throw std::invalid_argument("split scoring: the three blocks differ in columns");
  Mat all(node.rows() + left.rows() + right.rows(), node.cols());
  all << node, left, right;
  const MatRef all_ref(all);
  const NodeRows src{all_ref, nullptr, all.rows()};
  NodeData nd = prepare_node(src, opt);
  nd.src = &src;
  // Varying columns come from the node block alone.
  Mat node_f = nd.X().topRows(node.rows());
  nd.nc = non_constant_cols(node_f);
  nd.q = static_cast<Index>(nd.nc.size());
  nd.k = nd.q + 1;
  // Far from zero or not as the search would find the node itself.
  if (node.rows() > 1 && nd.q > 0) {
    const NodeRows node_src{node, nullptr, node.rows()};
    NodeData own = prepare_node(node_src, opt);
    own.nc = nd.nc;
    own.q = nd.q;
    own.k = nd.k;
    split::centre_node(own);
    nd.reduced = split::far_from_zero(own);
  }
  std::vector<Index> rn(node.rows()), rl(left.rows()), rr(right.rows());
  std::iota(rn.begin(), rn.end(), Index(0));
  std::iota(rl.begin(), rl.end(), node.rows());
  std::iota(rr.begin(), rr.end(), node.rows() + left.rows());
  SplitScore out;
  const ExactFit fn = fit_rows(nd, rn, opt, out.notes);
  const ExactFit fl = fit_rows(nd, rl, opt, out.notes);
  const ExactFit fr = fit_rows(nd, rr, opt, out.notes);
  out.betas = fn.betas;
  out.sse_red = fn.sse - (fl.sse + fr.sse);
  out.r2_left = 1 - fl.sse / fl.sst;
  out.r2_right = 1 - fr.sse / fr.sst;
  return out;
}

// ------------------------------------------------------------- public helpers

int split_vector_width() { return split::simd_width(); }

double fast_sst(const VecRef& y) {
  const Index n = y.size();
  if (n <= 1) return 1e-09;
  double s2 = 0.0, s1 = 0.0;
  for (Index i = 0; i < n; ++i) {
    s2 += y[i] * y[i];
    s1 += y[i];
  }
  const double mean2 = s1 * s1 / static_cast<double>(n);
  double s = s2 - mean2;
  // The one-pass difference keeps about 16 - log10(mean2 / s) digits: a
  // target far from zero for its spread (prices, elevations in millimetres)
  // leaves none, and its children's R2 then decide the early stop at random.
  // There the sums are taken again about one of the values, which keeps a
  // constant target's sum at exactly zero.
  if (!(mean2 <= kSstCancel * s)) {
    const double c = y[0];
    double d2 = 0.0, d1 = 0.0;
    for (Index i = 0; i < n; ++i) {
      const double d = y[i] - c;
      d2 += d * d;
      d1 += d;
    }
    s = d2 - d1 * d1 / static_cast<double>(n);
  }
  return s > 0 ? s : 1e-09;
}

Vec unique_sorted_values(const VecRef& sorted) {
  std::vector<double> out;
  if (sorted.size() == 0) throw std::invalid_argument("unique values: the list is empty");
  double last = sorted[0];
  out.push_back(last);
  bool seen_nan = false;
  for (Index i = 1; i < sorted.size(); ++i) {
    const double v = sorted[i];
    if (std::isnan(v)) {
      if (!seen_nan) {
        out.push_back(v);
        seen_nan = true;
        last = v;
      }
    } else if (v != last) {
      out.push_back(v);
      last = v;
    }
  }
  return Eigen::Map<Vec>(out.data(), static_cast<Index>(out.size()));
}

bool should_skip(Index u, Index p, bool in_cv, int d, int max_depth) {
  if (in_cv) return u > 10;
  const double scale = std::ldexp(1.0, d);
  const double ud = static_cast<double>(u), pd = static_cast<double>(p);
  if (d == 0 || d + 1 == max_depth) return ud > 250.0 / scale && ud * pd > 1000.0 / scale;
  return ud > 25.0 / scale && ud * pd > 100.0 / scale;
}

Reduction sse_reduction(const VecRef& y, const VecRef& y_hat, const VecRef& y_left, const VecRef& y_hat_left,
                        const VecRef& y_right, const VecRef& y_hat_right) {
  const double sp = sse(y, y_hat), sl = sse(y_left, y_hat_left), sr = sse(y_right, y_hat_right);
  Reduction r;
  r.sse_red = sp - (sl + sr);
  r.r2_left = 1 - sl / fast_sst(y_left);
  r.r2_right = 1 - sr / fast_sst(y_right);
  return r;
}

}  // namespace qelta
