/*
 * Builds the JSON tree of a study's results, one subtree per helper, which json_document assembles
 * at the end. Keys come out in the order they are listed here, since Document is an ordered
 * object. A part that was not computed becomes null under its key instead of dropping out, so the
 * top-level keys are the same in each run. Infinities and NaN become null through real, and the
 * engine's arrays counted from 1 become JSON arrays counted from 0.
 */
#include "vorpel/report/document.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vorpel/diagnostics.hpp"

namespace vorpel::report {
namespace {

using study::Results;
using study::TargetResult;

Document null() { return Document(nullptr); }

// JSON has no infinity or NaN.
Document real(double value) { return std::isfinite(value) ? Document(value) : null(); }

Document reals(std::span<const double> values) {
  Document out = Document::array();
  out.get_ref<Document::array_t&>().reserve(values.size());
  for (const double v : values) out.push_back(real(v));
  return out;
}

// A 1-based engine array (extent(), operator()(i)).
template <class Values>
Document list_of(const Values& values) {
  Document out = Document::array();
  for (std::int32_t i = 1; i <= values.extent(); ++i) {
    // The element type decides at compile time: counts stay JSON integers, and other values go
    // through real, so a NaN among them becomes null.
    if constexpr (std::is_integral_v<std::decay_t<decltype(values(i))>>) {
      out.push_back(values(i));
    } else {
      out.push_back(real(values(i)));
    }
  }
  return out;
}

Document text_or_null(const std::optional<std::string>& value) { return value ? Document(*value) : null(); }

Document range_of(const std::optional<study::StateRange>& range) {
  return range ? reals(std::vector{range->lo, range->hi}) : null();
}

Document diagnostics(const Results& a) {
  const RunHealth& h = a.health;
  Document transitions = Document::array();
  // Rows and columns keep the engine's order but not its base: transitions_ll(2, 3) ends up at
  // transitions[1][2].
  for (std::int32_t i = 1; i <= h.transitions_ll.extent(1); ++i) {
    Document row = Document::array();
    for (std::int32_t j = 1; j <= h.transitions_ll.extent(2); ++j) row.push_back(h.transitions_ll(i, j));
    transitions.push_back(std::move(row));
  }
  // The overlap threshold and the round-trip definition are written beside the figures, so that a
  // reader of the document can interpret them without the code's constants.
  return {{"transitions", std::move(transitions)},
          {"swap_fraction", list_of(h.swap_fraction)},
          {"round_trips", list_of(h.round_trips_k)},
          {"mean_round_trip_time", real(h.mean_round_trip_time)},
          {"round_trip_time_definition", std::string(round_trip_definition)},
          {"energy_inefficiency", list_of(h.energy_inefficiency_k)},
          {"overlap", list_of(h.overlap)},
          {"poor_overlap_below", real(poor_overlap)},
          {"suggested_discard", h.suggested_discard},
          {"effective_samples", real(h.effective_samples)},
          {"effective_samples_all", real(h.effective_samples_all)},
          {"discarded", a.discarded}};
}

// The double braces matter: nlohmann::json takes a list of pairs that each start with a string as
// an object, whereas the single pair alone would become an array of two elements.
Document error_of(double error) { return {{"error", real(error)}}; }

Document target_bootstrap(const TargetResult& r) {
  if (!r.bootstrap) return null();
  const study::TargetBootstrap& b = *r.bootstrap;
  Document pmf = null();
  // With no f_i the whole pmf entry stays null rather than an object of empty arrays.
  if (!r.f_i.empty()) {
    Document bound = Document::array();
    for (const bool flag : b.df_i_lower_bound) bound.push_back(flag);
    pmf = {{"dF_i", reals(b.df_i)}, {"dF_i_lowest", reals(b.df_i_lowest)}, {"dF_i_lower_bound", std::move(bound)}};
  }
  // The target's own expectation decides between object and null, because the bootstrap's figure
  // is a plain number that cannot say it is absent.
  return {{"energy", error_of(b.energy)},
          {"heat_capacity", error_of(b.heat_capacity)},
          {"free_energy", error_of(b.free_energy)},
          {"expectation", r.expectation ? Document{{"dA", real(b.expectation)}} : null()},
          {"pmf", std::move(pmf)}};
}

Document peak(const Peak& p) {
  return {{"location", real(p.location)}, {"height", real(p.height)}, {"fwhm", real(p.fwhm)}};
}

Document ranges(const Results& a) {
  Document out = Document::array();
  for (const study::RangeResult& r : a.ranges) {
    // first is 0-based and first_target 1-based: first = 2 with count = 5 is written as
    // first_target 3 and targets 5, meaning targets 3 to 7.
    out.push_back({{"range", r.range},
                   {"first_target", r.first + 1},
                   {"targets", r.count},
                   {"variable", r.temperature ? "temperature" : "beta"},
                   {"heat_capacity_peak", peak(r.peak)},
                   {"inside", r.peak.inside},
                   {"bootstrap", r.peak_error ? peak(*r.peak_error) : null()}});
  }
  return out;
}

Document pmf_bins(const Results& a) {
  if (a.bin_visits.empty()) return null();
  Document flagged = Document::array();
  for (std::size_t i = 0; i < a.bin_entries.size(); ++i) {
    // Bin numbers count from 1, so flags at i = 0 and i = 4 give [1, 5]; surface writes its flags
    // as a grid of booleans instead.
    if (a.flagged_bin(i)) flagged.push_back(i + 1);
  }
  const study::Settings& s = a.settings;
  return {{"bins", a.nbins},
          {"range", range_of(s.state_range)},
          {"centres", reals(study::axis_centres({a.nbins, s.state_range, ""}))},
          {"coordinate", s.state_coordinate},
          {"periodic", s.state_periodic},
          {"effective_visits", reals(a.bin_visits)},
          {"separate_visits", reals(a.bin_entries)},
          {"few_visits_below", real(few_visits)},
          {"flagged", std::move(flagged)}};
}

// Values of a surface's bins (x fastest) as NX arrays of NY, as NumPy's F[ix, iy] reads them.
template <class Cell>
Document grid(const study::SurfaceGrid& g, std::size_t size, const Cell& cell) {
  // A missing or short vector gives null, which keeps cell from being called past its end: a grid
  // of 10 by 8 needs 80 values. The casts come before the product so that it is formed in
  // std::size_t.
  if (size < static_cast<std::size_t>(g.x.bins) * static_cast<std::size_t>(g.y.bins)) return null();
  Document out = Document::array();
  for (std::int32_t ix = 0; ix < g.x.bins; ++ix) {
    Document column = Document::array();
    // Storage runs x fastest but the output nests y inside x: with 10 x bins, ix = 3 and iy = 2
    // read index 23 and land at [3][2].
    for (std::int32_t iy = 0; iy < g.y.bins; ++iy) column.push_back(cell(static_cast<std::size_t>(ix + g.x.bins * iy)));
    out.push_back(std::move(column));
  }
  return out;
}

Document grid_reals(const study::SurfaceGrid& g, const std::vector<double>& values) {
  return grid(g, values.size(), [&](std::size_t i) { return real(values[i]); });
}

Document axis(const study::SurfaceAxis& axis) {
  return {{"bins", axis.bins},
          {"range", range_of(axis.range)},
          {"centres", reals(study::axis_centres(axis))},
          {"label", axis.label}};
}

// The grid of a free-energy surface, with the visits of its bins; each target holds its values.
Document surface(const Results& a) {
  if (!a.settings.surface) return null();
  const study::SurfaceGrid& g = *a.settings.surface;
  return {{"coordinates", g.coordinates},
          {"periodic", g.periodic},
          {"x", axis(g.x)},
          {"y", axis(g.y)},
          {"effective_visits", grid_reals(g, a.bin_visits)},
          {"flagged", grid(g, a.bin_entries.size(), [&](std::size_t i) { return Document(a.flagged_bin(i)); })}};
}

Document target_surface(const Results& a, const TargetResult& r) {
  if (!a.settings.surface) return null();
  const study::SurfaceGrid& g = *a.settings.surface;
  return {{"F", grid_reals(g, r.f_i)},
          {"dF", grid_reals(g, r.df_i)},
          {"dF_bootstrap", r.bootstrap ? grid_reals(g, r.bootstrap->df_i) : null()}};
}

// A result and its error under the document's own names for them.
Document value_error(const char* name, const Estimate& e) { return {{name, real(e.value)}, {"error", real(e.error)}}; }

Document target(const Results& a, const TargetResult& r) {
  Document pmf = null();
  // The state index input decides whether there is a pmf object; a vector left empty inside it
  // appears as an empty array.
  if (a.sources.psi_kn) {
    pmf = {{"F_i", reals(r.f_i)},
           {"dF_i", reals(r.df_i)},
           {"dF_i_lowest", reals(r.df_i_lowest)},
           {"dF_i_floor", reals(r.df_i_floor)},
           {"dF_i_walkers", reals(r.df_i_walkers)},
           {"effective_visits_at_target", reals(r.effective_visits)},
           {"dF_i_estimated", reals(r.df_i_estimated)}};
  }
  // temperature is null unless the target was given as one, while the CSV tables fill that gap
  // with 1/(kB beta).
  return {{"target_beta", real(r.target.beta)},
          {"temperature", r.target.temperature ? real(*r.target.temperature) : null()},
          {"extrapolated", r.extrapolated},
          {"expectation",
           r.expectation ? Document{{"A", real(r.expectation->value)}, {"dA", real(r.expectation->error)}} : null()},
          {"energy", value_error("mean", r.thermo.energy)},
          {"heat_capacity", value_error("value", r.thermo.heat_capacity)},
          {"free_energy", value_error("f", r.thermo.free_energy)},
          {"bootstrap", target_bootstrap(r)},
          {"pmf", std::move(pmf)},
          {"surface", target_surface(a, r)}};
}

Document free_energies(const Results& a) {
  // With provided free energies, converged and max_delta are null, but iterations is still written
  // as it stands.
  return {{"provided", a.provided_f_l},
          {"converged", a.provided_f_l ? null() : Document(a.convergence.converged)},
          {"iterations", a.convergence.iterations},
          {"max_delta", a.provided_f_l ? null() : real(a.convergence.max_delta)},
          {"f_l", reals(a.f_l)},
          {"df_l", reals(a.df_l)},
          {"bootstrap", a.bootstrap ? Document{{"df_l", reals(a.bootstrap->df_l)}} : null()}};
}

Document bootstrap(const Results& a) {
  if (!a.bootstrap) return null();
  // Only the settings of the resampling are here; the errors it gave sit with the free energies,
  // targets and ranges they belong to.
  return {
      {"replicates", a.bootstrap->replicates}, {"seed", a.bootstrap->seed}, {"block_lengths", a.bootstrap->block_k}};
}

Document inputs(const study::Sources& s) {
  return {{"beta", s.beta_l},
          {"energies", s.u_kn},
          {"temp_index", s.l_kn},
          {"state_index", text_or_null(s.psi_kn)},
          {"observable", text_or_null(s.a_kn)},
          {"free_energies", text_or_null(s.f_l)}};
}

}  // namespace

Document json_document(const Results& a) {
  Document targets = Document::array();
  // Targets keep their order, so element t of this array is target t + 1 in the CSV tables.
  for (const TargetResult& r : a.targets) targets.push_back(target(a, r));
  // targets is moved into the tree, so nothing may rely on its contents afterwards. state_bins is
  // null without a state index input, and units is null when the settings do not mark the units as
  // named.
  return {{"program", "vorpel"},
          {"inputs", inputs(a.sources)},
          {"sizes",
           {{"K", a.k},
            {"N", a.n},
            {"L", a.l},
            {"energy_bins", 100},
            {"state_bins", a.sources.psi_kn ? Document(a.nbins) : null()}}},
          {"units", a.settings.units_named ? Document(study::units_name(a.units)) : null()},
          {"kb", real(a.kb)},
          {"estimator", std::string(estimator_name(a.settings.estimator))},
          {"outliers", {{"found", a.outliers_found}, {"left_out", a.outliers_left_out}}},
          {"beta_l", reals(a.beta_l)},
          {"free_energies", free_energies(a)},
          {"targets", std::move(targets)},
          {"ranges", ranges(a)},
          {"pmf_bins", pmf_bins(a)},
          {"surface", surface(a)},
          {"bootstrap", bootstrap(a)},
          {"diagnostics", diagnostics(a)},
          {"skipped", a.skipped},
          {"warnings", a.warnings}};
}

}  // namespace vorpel::report
