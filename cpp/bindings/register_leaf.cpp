/*
 * Registers the leaf-model functions and their two settings classes with pybind11, converting
 * between Python values and C++ types on the way in and out. The usual path is to check shapes,
 * gather unscaling data with fill_unscale where coefficients go back to original units, run the
 * numerical call with the GIL released, and build the dict or tuple once the GIL is held again.
 * Scaler statistics share one dict layout and spreads one tuple order, so what one function
 * returns can be passed to another. Work arrays come in by value and go back to Python as part of
 * the result.
 */
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <optional>

#include "bindings/leaf_dict.hpp"
#include "bindings/checks.hpp"
#include "bindings/register.hpp"
#include "leaf/leaf_fit.hpp"

namespace py = pybind11;
using namespace qelta;

namespace qelta_bind {

namespace {

// The strings go out in the statistics dict and the LeafOptions scaling property, and come back in
// through parse_scaling. A name changed here must also be known there, or the dict from
// stats_to_dict could no longer be read by stats_from_dict.
std::string scaling_name(Scaling k) {
  switch (k) {
    case Scaling::Robust: return "robs";
    case Scaling::Standard: return "stds";
    case Scaling::MinMax: return "minmaxs";
    case Scaling::None: return "none";
  }
  // Reached only when k holds a value outside the four enumerators; without it such a call would
  // run off the end of a function that must return a string.
  return "none";
}

// The key names are a contract with stats_from_dict, which reads the same ten keys back, so a key
// renamed or added here has to change there too. It creates Python objects and therefore needs the
// GIL.
py::dict stats_to_dict(const ScalerStats& st) {
  py::dict d;
  d["kind"] = scaling_name(st.kind);
  d["n_samples_seen"] = st.n_samples_seen;
  d["center"] = st.center;
  d["scale"] = st.scale;
  d["mean"] = st.mean;
  d["var"] = st.var;
  d["data_min"] = st.data_min;
  d["data_max"] = st.data_max;
  d["data_range"] = st.data_range;
  d["min"] = st.min;
  return d;
}

// Inverse of stats_to_dict. All ten keys must be present whatever the kind, because looking up a
// missing one raises KeyError; a vector that does not apply is given as an empty array.
ScalerStats stats_from_dict(const py::dict& d) {
  ScalerStats st;
  st.kind = parse_scaling(d["kind"].cast<std::string>());
  st.n_samples_seen = d["n_samples_seen"].cast<Index>();
  st.center = d["center"].cast<Vec>();
  st.scale = d["scale"].cast<Vec>();
  st.mean = d["mean"].cast<Vec>();
  st.var = d["var"].cast<Vec>();
  st.data_min = d["data_min"].cast<Vec>();
  st.data_max = d["data_max"].cast<Vec>();
  st.data_range = d["data_range"].cast<Vec>();
  st.min = d["min"].cast<Vec>();
  return st;
}

// The centre and scale vectors the unscaling reads, placed where the kind
// looks for them.
ScalerStats stats_from_vectors(Scaling kind, const Vec& centre, const Vec& scale) {
  // Fields the switch leaves alone keep their ScalerStats defaults. The result therefore serves
  // unscaling only and is not a full set of fitted statistics: n_samples_seen and var, for
  // instance, are not filled.
  ScalerStats st;
  st.kind = kind;
  switch (kind) {
    case Scaling::Robust: st.center = centre, st.scale = scale; break;
    case Scaling::Standard: st.mean = centre, st.scale = scale; break;
    // For min-max scaling the pair means minimum and range, not centre and spread. A column
    // running from 2 to 10 comes in as centre 2 and scale 8, and data_max stays unset.
    case Scaling::MinMax: st.data_min = centre, st.data_range = scale; break;
    // Without scaling there is no place for the vectors, so both are dropped and only the kind is
    // kept.
    case Scaling::None: break;
  }
  return st;
}

// Fills the struct by position, so the tuple has to list the four values in the order in which
// LeafSpreads declares them. The tuple that leaf_spreads returns is meant to be passed back in
// here unchanged.
LeafSpreads spreads_from_tuple(const std::tuple<double, double, double, double>& t) {
  return {std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
}

// Used for the result of leaf_get_trunc and for the t_star and trunc_star entries, so Python sees
// (value, index, repaired) in the same order in all three.
py::tuple choice_tuple(const TruncChoice& t) { return py::make_tuple(t.value, t.index, t.repaired); }

// Shared by leaf_fit_leaf_model and leaf_finish_leaf_model, which each add their work array under
// sse_buf afterwards. Call it only once the GIL is held again.
py::dict model_result_dict(const LeafModelResult& r) {
  py::dict d;
  d["betas"] = r.betas;
  d["betas_orig"] = r.betas_orig;
  d["sse"] = r.sse;
  d["y_hat_star"] = r.y_hat_star;
  d["nonzero_betas_ix"] = r.nonzero_betas_ix;
  d["cols_ix"] = r.cols_ix;
  d["yLB"] = r.yLB;
  d["yUB"] = r.yUB;
  d["t_star"] = choice_tuple(r.t_star);
  d["keepEN"] = r.keepEN;
  d["notes"] = r.notes;
  return d;
}

// Owns the data that info points to. After fill_unscale, info.stats and info.nc_ix may hold the
// addresses of the stats and nc members of this same object, so it must outlive the numerical call
// and must not be copied or moved in between: a copy's info would still point into the first
// object.
struct UnscaleArgs {
  ScalerStats stats;
  std::vector<Index> nc;
  UnscaleInfo info;
};

// Builds the unscaling data from the option text, the scaler's centre and
// scale vectors (None: no scaler) and the optional column map of the
// n_coefs coefficients.
void fill_unscale(const char* fn, UnscaleArgs& a, const std::string& scaling, const std::optional<Vec>& centre,
                  const std::optional<Vec>& scale, const std::optional<std::vector<Index>>& nc_ix, Index n_coefs) {
  // Starting from the default info means that a call without a scaler ends here with nothing set.
  a.info = UnscaleInfo{};
  // One missing vector is enough to count as no scaler. The scaling text is not parsed in that
  // case, and the column map is neither checked nor stored.
  if (!centre || !scale) return;
  check::same(fn, "length of centre", centre->size(), "length of scale", scale->size());
  // With a map, the coefficients cover only some of the scaler's columns. For a scaler of 5
  // columns and 3 coefficients, a map of 0, 2, 4 has the required length 3, and its entries are
  // checked against the 5 columns. Without a map the same call would fail below, because 5 centres
  // do not match 3 coefficients.
  if (nc_ix) {
    check::same(fn, "length of nc_ix", static_cast<Index>(nc_ix->size()), "the number of coefficients", n_coefs);
    check::positions(fn, "nc_ix", *nc_ix, centre->size(), "columns of the scaler");
  } else if (centre->size() > 0) {
    // Without a map, coefficient i belongs to scaler column i, so the lengths must agree. An empty
    // centre skips this check, which lets a caller pass empty vectors with any number of
    // coefficients.
    check::same(fn, "length of centre", centre->size(), "the number of coefficients", n_coefs);
  }
  const Scaling kind = parse_scaling(scaling);
  a.stats = stats_from_vectors(kind, *centre, *scale);
  a.info.kind = kind;
  a.info.stats = &a.stats;
  if (nc_ix) {
    // The map is copied into the struct first, so that the pointer set next refers to memory the
    // struct itself owns.
    a.nc = *nc_ix;
    a.info.nc_ix = &a.nc;
  }
}

}  // namespace

// Stands outside the unnamed namespace, unlike the helpers above, so other source files can call
// it too. It creates Python objects throughout and needs the GIL, which is why leaf_fit calls it
// after its release block has closed.
py::dict leaf_fit_dict(const LeafFitResult& r) {
  py::dict d;
  d["n"] = r.n;
  d["p"] = r.p;
  // Same order as the tuple from leaf_spreads, so this entry can serve as the spreads argument of
  // the other bindings.
  d["spreads"] = py::make_tuple(r.spreads.sigma_L, r.spreads.sigma_H, r.spreads.ymin, r.spreads.ymax);
  d["ybar"] = r.ybar;
  d["constant_leaf"] = r.constant_leaf;
  d["nc_ix"] = r.nc_ix;
  // Same layout that leaf_scaler_transform takes, so new rows can be scaled with the statistics of
  // this fit.
  d["scaler"] = stats_to_dict(r.scaler);
  d["X_scaled"] = r.X_scaled;
  d["betas"] = r.betas;
  d["betas_orig"] = r.betas_orig;
  d["p_true"] = r.p_true;
  d["SSE"] = r.SSE;
  d["SST"] = r.SST;
  d["SSR"] = r.SSR;
  d["R2_defined"] = r.R2_defined;
  d["R2"] = r.R2;
  d["Fpval"] = r.Fpval;
  d["Y_hat"] = r.Y_hat;
  d["yLB"] = r.yLB;
  d["yUB"] = r.yUB;
  d["trunc_star"] = choice_tuple(r.trunc_star);
  d["keepEN"] = r.keepEN;
  d["zanil_feats"] = r.zanil_feats;
  d["pruned"] = r.pruned;
  d["top"] = py::make_tuple(r.top.index, r.top.cor);
  d["notes"] = r.notes;
  return d;
}

void register_leaf(py::module_& m) {
  py::class_<TruncSettings>(m, "TruncSettings", "Estimator settings read by the truncation search and the bounds.")
      .def(py::init<>())
      .def_readwrite("min_samples_trunc", &TruncSettings::min_samples_trunc)
      .def_readwrite("TS", &TruncSettings::TS)
      .def_readwrite("not_stationary", &TruncSettings::not_stationary)
      .def_readwrite("trunc_global", &TruncSettings::trunc_global)
      .def_readwrite("y_LB", &TruncSettings::y_LB)
      .def_readwrite("y_UB", &TruncSettings::y_UB)
      .def_readwrite("YLB_root0", &TruncSettings::YLB_root0)
      .def_readwrite("YUB_root0", &TruncSettings::YUB_root0);

  // The scaling and model options are enums in C++ and plain text in Python. Their getters and
  // setters translate on each access, so no enum type has to be registered; the other fields are
  // bound directly.
  py::class_<LeafOptions>(m, "LeafOptions", "Options of one leaf-model fit, resolved by the caller.")
      .def(py::init<>())
      .def_property(
          "scaling", [](const LeafOptions& o) { return scaling_name(o.scaling); },
          [](LeafOptions& o, const std::string& s) { o.scaling = parse_scaling(s); })
      .def_property(
          "model", [](const LeafOptions& o) { return std::string(o.model == LeafModelKind::Zanil ? "zanil" : "adaptive"); },
          [](LeafOptions& o, const std::string& s) {
            // Any text other than "zanil" selects the adaptive model, and the getter then reports
            // "adaptive" whatever text was assigned.
            o.model = s == "zanil" ? LeafModelKind::Zanil : LeafModelKind::Adaptive;
          })
      .def_readwrite("l1_ratio", &LeafOptions::l1_ratio)
      .def_readwrite("relax", &LeafOptions::relax)
      .def_readwrite("n_alphas", &LeafOptions::n_alphas)
      .def_readwrite("n_folds", &LeafOptions::n_folds)
      .def_readwrite("se", &LeafOptions::se)
      .def_readwrite("tol", &LeafOptions::tol)
      .def_readwrite("gamma_cv", &LeafOptions::gamma_cv)
      .def_readwrite("gamma", &LeafOptions::gamma)
      .def_readwrite("trunc_list", &LeafOptions::trunc_list)
      .def_readwrite("trunc", &LeafOptions::trunc)
      .def_readwrite("mdl", &LeafOptions::mdl)
      .def_readwrite("verbose", &LeafOptions::verbose);

  m.def(
      "leaf_scaler_fit",
      [](const std::string& scaling, const MatRef& X) {
        const Scaling kind = parse_scaling(scaling);
        ScalerStats st;
        {
          // The inner block limits how long the GIL is given up: it ends before stats_to_dict
          // runs, because building a dict needs the GIL.
          py::gil_scoped_release release;
          st = fit_scaler(kind, X);
        }
        return stats_to_dict(st);
      },
      py::arg("scaling"), py::arg("X"),
      "Scaler statistics (scikit-learn attribute names) of the scaling option fitted on X.");
  m.def(
      "leaf_scaler_transform",
      [](const py::dict& stats, const MatRef& X) {
        const ScalerStats st = stats_from_dict(stats);
        // Empty vectors are let through, since a scaling kind need not fill every statistic. A
        // vector that does hold values must have one per column of X: with 4 columns, a scale of
        // length 3 is refused before the transform can index past its end.
        for (const Vec* v : {&st.center, &st.scale, &st.mean, &st.var, &st.data_min, &st.data_max, &st.data_range,
                             &st.min})
          if (v->size() > 0)
            check::same("leaf_scaler_transform", "length of statistics vector", v->size(), "columns of X",
                        X.cols());
        // Released only after the dict has been read. The return value is computed without the
        // GIL; the destructor takes it back before pybind11 converts the matrix to a numpy array.
        py::gil_scoped_release release;
        return scaler_transform(st, X);
      },
      py::arg("stats"), py::arg("X"), "X transformed by fitted scaler statistics.");
  m.def(
      "leaf_unscale_betas",
      [](const std::string& scaling, double intercept, const Vec& coefs, const std::optional<Vec>& centre,
         const std::optional<Vec>& scale, const std::optional<std::vector<Index>>& nc_ix) {
        UnscaleArgs a;
        // If centre or scale is None, the kind and both pointers passed on in the next line are
        // simply the defaults of UnscaleInfo.
        fill_unscale("leaf_unscale_betas", a, scaling, centre, scale, nc_ix, coefs.size());
        return unscale_betas(a.info.kind, intercept, coefs, a.info.stats, a.info.nc_ix);
      },
      py::arg("scaling"), py::arg("intercept"), py::arg("coefs"), py::arg("centre"), py::arg("scale"),
      py::arg("nc_ix") = py::none(), "Scaled-space model in original units, intercept first.");
  m.def(
      "leaf_spreads",
      [](const VecRef& y) {
        const LeafSpreads s = leaf_spreads(y);
        return py::make_tuple(s.sigma_L, s.sigma_H, s.ymin, s.ymax);
      },
      py::arg("y"), "(sigma_YL, sigma_YH, Ymin, Ymax) of a target vector.");
  m.def(
      "leaf_get_trunc",
      [](const std::vector<double>& trunc_list, bool has_active, const std::tuple<double, double, double, double>& sp,
         const VecRef& y, const VecRef& y_hat, Vec buf, const TruncSettings& s) {
        check::same("leaf_get_trunc", "length of y", y.size(), "length of y_hat", y_hat.size());
        // Tells the caller whether the search runs for these inputs, worked out from the lengths,
        // has_active and the settings rather than read from the result of get_trunc.
        const bool searched = trunc_search_runs(y.size(), static_cast<Index>(trunc_list.size()), has_active, s);
        TruncChoice t;
        {
          py::gil_scoped_release release;
          // The work array was taken by value, so this call works on a private copy. Changes made
          // to it reach Python only as the last item of the returned tuple; the caller's own array
          // stays as it was.
          t = get_trunc(trunc_list, has_active, spreads_from_tuple(sp), y, y_hat, &buf, s);
        }
        return py::make_tuple(choice_tuple(t), searched, buf);
      },
      py::arg("trunc_list"), py::arg("has_active"), py::arg("spreads"), py::arg("y"), py::arg("y_hat"),
      py::arg("sse_buf"), py::arg("settings"),
      "((t*, candidate index, repaired), searched, work array) of the truncation search.");
  m.def(
      "leaf_y_hat_star",
      [](const Vec& betas, const MatRef& X, const std::vector<double>& trunc_list,
         const std::tuple<double, double, double, double>& sp, const VecRef& y, Vec buf, const TruncSettings& s) {
        // One entry more than X has columns, because the intercept comes first: 3 columns need 4
        // betas. This also guarantees at least one entry, without which the tail of size minus one
        // below would be invalid.
        check::same("leaf_y_hat_star", "length of betas", betas.size(), "columns of X + 1", X.cols() + 1);
        check::same("leaf_y_hat_star", "rows of X", X.rows(), "length of y", y.size());
        // The intercept is cut off before looking for active columns, so a model made of an
        // intercept alone counts as having none. The answer takes the place of the has_active
        // argument that leaf_get_trunc receives from its caller.
        const bool searched = trunc_search_runs(y.size(), static_cast<Index>(trunc_list.size()),
                                                !active_columns(betas.tail(betas.size() - 1)).empty(), s);
        Vec out;
        {
          py::gil_scoped_release release;
          out = y_hat_star(betas, X, trunc_list, spreads_from_tuple(sp), y, &buf, s);
        }
        return py::make_tuple(out, searched, buf);
      },
      py::arg("betas"), py::arg("X"), py::arg("trunc_list"), py::arg("spreads"), py::arg("y"), py::arg("sse_buf"),
      py::arg("settings"), "(clipped fitted values, searched, work array) of a scaled-space model.");
  m.def(
      "leaf_fit_leaf_model",
      [](const MatRef& X, const VecRef& y, Index n, const std::tuple<double, double, double, double>& sp,
         const LeafOptions& opt, Vec buf, const std::string& scaling, const std::optional<Vec>& centre,
         const std::optional<Vec>& scale, const std::optional<std::vector<Index>>& nc_ix, bool short_form) {
        check::same("leaf_fit_leaf_model", "rows of X_scaled", X.rows(), "length of y", y.size());
        UnscaleArgs a;
        // The short form skips the unscaling data altogether: the scaler arguments are not
        // checked, and a.info goes to the fit with its defaults.
        if (!short_form) fill_unscale("leaf_fit_leaf_model", a, scaling, centre, scale, nc_ix, X.cols());
        // An empty array is how Python says that there is no work array; the fit then gets a null
        // pointer instead of a zero-length buffer. The sse_buf entry is still returned, as an
        // empty array.
        const bool has_buf = buf.size() > 0;
        LeafModelResult r;
        {
          py::gil_scoped_release release;
          r = fit_leaf_model(X, y, n, spreads_from_tuple(sp), opt, has_buf ? &buf : nullptr, a.info, short_form);
        }
        py::dict d = model_result_dict(r);
        d["sse_buf"] = buf;
        return d;
      },
      py::arg("X_scaled"), py::arg("y"), py::arg("n"), py::arg("spreads"), py::arg("options"), py::arg("sse_buf"),
      py::arg("scaling"), py::arg("centre"), py::arg("scale"), py::arg("nc_ix"), py::arg("short_form"),
      "Leaf model result of the options' regressor on the scaled columns.");
  m.def(
      "leaf_finish_leaf_model",
      [](const MatRef& X, const VecRef& y, double intercept, const Vec& coefs, bool keepEN,
         const std::tuple<double, double, double, double>& sp, const LeafOptions& opt, Vec buf,
         const std::string& scaling, const std::optional<Vec>& centre, const std::optional<Vec>& scale,
         const std::optional<std::vector<Index>>& nc_ix, bool short_form) {
        const char* fn = "leaf_finish_leaf_model";
        check::same(fn, "rows of X_scaled", X.rows(), "length of y", y.size());
        // Here the intercept is a separate argument, so coefs has exactly one entry per column.
        // This differs from leaf_mdl_prune, whose leaf_betas includes the intercept: for 3
        // columns, 3 coefs here but 4 betas there.
        check::same(fn, "length of coefs", coefs.size(), "columns of X_scaled", X.cols());
        UnscaleArgs a;
        if (!short_form) fill_unscale(fn, a, scaling, centre, scale, nc_ix, X.cols());
        // Same convention as in leaf_fit_leaf_model: an empty array becomes a null pointer.
        const bool has_buf = buf.size() > 0;
        LeafModelResult r;
        {
          py::gil_scoped_release release;
          r = finish_leaf_model(X, y, intercept, coefs, keepEN, spreads_from_tuple(sp), opt, has_buf ? &buf : nullptr,
                                a.info, short_form);
        }
        py::dict d = model_result_dict(r);
        d["sse_buf"] = buf;
        return d;
      },
      py::arg("X_scaled"), py::arg("y"), py::arg("intercept"), py::arg("coefs"), py::arg("keepEN"), py::arg("spreads"),
      py::arg("options"), py::arg("sse_buf"), py::arg("scaling"), py::arg("centre"), py::arg("scale"),
      py::arg("nc_ix"), py::arg("short_form"), "Leaf model result of a given model on the scaled columns.");
  m.def(
      "leaf_mdl_prune",
      [](const std::vector<Index>& cols_ix, const Vec& leaf_betas, const Vec& leaf_betas_orig, const Vec& leaf_y_hat,
         double leaf_sse, const MatRef& X, const VecRef& y, const std::vector<double>& trunc_list,
         const std::tuple<double, double, double, double>& sp, const TruncSettings& s, Vec buf,
         const std::string& scaling, const std::optional<Vec>& centre, const std::optional<Vec>& scale,
         const std::optional<std::vector<Index>>& nc_ix, std::optional<double> sst, int verbose) {
        const char* fn = "leaf_mdl_prune";
        check::same(fn, "rows of X", X.rows(), "length of y", y.size());
        check::same(fn, "length of leaf_y_hat", leaf_y_hat.size(), "length of y", y.size());
        check::same(fn, "length of leaf_betas", leaf_betas.size(), "columns of X + 1", X.cols() + 1);
        // Entries are positions among the columns of X, not positions in leaf_betas, where the
        // intercept shifts each coefficient by one: column 2 belongs to leaf_betas[3].
        check::positions(fn, "cols_ix", cols_ix, X.cols(), "columns of X");
        UnscaleArgs a;
        // With no columns listed the scaler arguments are left unread, so they are not checked
        // either, and mdl_prune receives the default kind and pointers.
        if (!cols_ix.empty()) fill_unscale(fn, a, scaling, centre, scale, nc_ix, X.cols());
        MdlResult r;
        {
          py::gil_scoped_release release;
          // Unlike the two leaf-model bindings above, this one passes the work array's address
          // even when the array is empty. An sst of None goes through as an empty optional.
          r = mdl_prune(cols_ix, leaf_betas, leaf_betas_orig, leaf_y_hat, leaf_sse, X, y, trunc_list,
                        spreads_from_tuple(sp), &buf, s, a.info.kind, a.info.stats, a.info.nc_ix, sst, verbose);
        }
        py::dict d;
        d["betas"] = r.betas;
        d["betas_orig"] = r.betas_orig;
        d["p_true"] = r.p_true;
        d["y_hat"] = r.y_hat;
        d["sse"] = r.sse;
        d["ssr"] = r.ssr;
        d["active"] = r.active;
        d["notes"] = r.notes;
        d["sse_buf"] = buf;
        return d;
      },
      py::arg("cols_ix"), py::arg("leaf_betas"), py::arg("leaf_betas_orig"), py::arg("leaf_y_hat"),
      py::arg("leaf_sse"), py::arg("X"), py::arg("y"), py::arg("trunc_list"), py::arg("spreads"), py::arg("settings"),
      py::arg("sse_buf"), py::arg("scaling"), py::arg("centre"), py::arg("scale"), py::arg("nc_ix"), py::arg("sst"),
      py::arg("verbose") = 1, "Description-length pruning of a leaf model.");
  m.def("leaf_mdl_score", &mdl_score, py::arg("n"), py::arg("k"), py::arg("sse"), py::arg("floor") = 1e-12);
  m.def("leaf_mdl_floor", [](const Vec& y) { return mdl_floor(y); }, py::arg("y"));
  m.def("leaf_f_upper_tail", &f_upper_tail, py::arg("F"), py::arg("dfn"), py::arg("dfd"),
        "1 - CDF of the F distribution at F.");
  m.def("leaf_f_test_pvalue", &f_test_pvalue, py::arg("n"), py::arg("p_true"), py::arg("ssr"), py::arg("sse"),
        py::arg("leaf_rule"), "F-test p-value of a linear model.");
  m.def("leaf_target_correlations",
        [](const MatRef& X, const VecRef& y) {
          check::same("leaf_target_correlations", "rows of X", X.rows(), "length of y", y.size());
          // The release lasts until the function returns, which is fine because only C++ values
          // are handled from here on. The length check stands before it.
          py::gil_scoped_release release;
          return target_correlations(X, y);
        },
        py::arg("X"), py::arg("y"), "Pearson correlation of each column of X with y (NaN as 0).");
  m.def(
      "leaf_top_correlated",
      [](const MatRef& X, const VecRef& y) {
        check::same("leaf_top_correlated", "rows of X", X.rows(), "length of y", y.size());
        TopCorrelated t;
        {
          py::gil_scoped_release release;
          t = top_correlated(X, y);
        }
        return py::make_tuple(t.index, t.cor);
      },
      py::arg("X"), py::arg("y"), "(column, signed correlation) most correlated with y.");
  m.def(
      "leaf_fit",
      [](const MatRef& X, const VecRef& y, const LeafOptions& opt) {
        check::same("leaf_fit", "rows of X", X.rows(), "length of y", y.size());
        LeafFitResult r;
        {
          py::gil_scoped_release release;
          r = fit_leaf(X, y, opt);
        }
        return leaf_fit_dict(r);
      },
      py::arg("X"), py::arg("y"), py::arg("options"),
      "Everything a leaf node holds, for a NaN-filled feature block and its target.");
}

}  // namespace qelta_bind
