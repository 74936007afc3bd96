#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "textio/render.hpp"
#include "vorpel/report.hpp"

namespace vorpel::report {
namespace {

using study::RangeResult;
using study::TargetBootstrap;
using study::TargetResult;
using study::units_name;

// A JSON string. Bytes that are not UTF-8 (a path may hold any) become U+FFFD: the document always
// parses, and the rest of the path stays readable.
std::string string_value(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON has no infinity or NaN.
std::string real_value(double value) { return std::isfinite(value) ? textio::shortest(value) : "null"; }

std::string reals_value(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ", ") + real_value(values[i]);
  return out + "]";
}

template <class T>
std::string list_value(View1<const T> values) {
  std::string out = "[";
  for (std::int32_t i = 1; i <= values.extent(); ++i) {
    out += (i == 1 ? "" : ", ");
    if constexpr (std::is_integral_v<T>) {
      out += std::to_string(values(i));
    } else {
      out += real_value(values(i));
    }
  }
  return out + "]";
}

std::string diagnostics_value(const Results& a) {
  const RunHealth& h = a.health;
  std::string out = "{\n";
  out += "    \"transitions\": [";
  for (std::int32_t i = 1; i <= h.transitions_ll.extent(1); ++i) {
    out += (i == 1 ? "" : ", ");
    out += list_value(
        View1<const std::int32_t>(&h.transitions_ll(i, 1), h.transitions_ll.extent(2), h.transitions_ll.extent(1)));
  }
  out += "],\n";
  out += "    \"swap_fraction\": " + list_value<double>(h.swap_fraction) + ",\n";
  out += "    \"round_trips\": " + list_value<std::int32_t>(h.round_trips_k) + ",\n";
  out += "    \"mean_round_trip_time\": " + real_value(h.mean_round_trip_time) + ",\n";
  out += "    \"round_trip_time_definition\": " + string_value(round_trip_definition) + ",\n";
  out += "    \"energy_inefficiency\": " + list_value<double>(h.energy_inefficiency_k) + ",\n";
  out += "    \"overlap\": " + list_value<double>(h.overlap) + ",\n";
  out += "    \"poor_overlap_below\": " + real_value(poor_overlap) + ",\n";
  out += "    \"suggested_discard\": " + std::to_string(h.suggested_discard) + ",\n";
  out += "    \"effective_samples\": " + real_value(h.effective_samples) + ",\n";
  out += "    \"effective_samples_all\": " + real_value(h.effective_samples_all) + ",\n";
  out += "    \"discarded\": " + std::to_string(a.discarded) + "\n";
  return out + "  }";
}

std::string flags_value(const std::vector<bool>& flags) {
  std::string out = "[";
  for (std::size_t i = 0; i < flags.size(); ++i) out += std::string(i == 0 ? "" : ", ") + (flags[i] ? "true" : "false");
  return out + "]";
}

std::string target_bootstrap_value(const TargetResult& r) {
  if (!r.bootstrap) return "null";
  const TargetBootstrap& b = *r.bootstrap;
  std::string out = "{\"energy\": {\"error\": " + real_value(b.energy) +
                    "}, \"heat_capacity\": {\"error\": " + real_value(b.heat_capacity) +
                    "}, \"free_energy\": {\"error\": " + real_value(b.free_energy) + "}, \"expectation\": ";
  out += r.expectation ? "{\"dA\": " + real_value(b.expectation) + "}" : std::string("null");
  out += ", \"pmf\": ";
  out += r.f_i.empty() ? std::string("null")
                       : "{\"dF_i\": " + reals_value(b.df_i) + ", \"dF_i_lowest\": " + reals_value(b.df_i_lowest) +
                             ", \"dF_i_lower_bound\": " + flags_value(b.df_i_lower_bound) + "}";
  return out + "}";
}

std::string peak_value(const Peak& p) {
  return "{\"location\": " + real_value(p.location) + ", \"height\": " + real_value(p.height) +
         ", \"fwhm\": " + real_value(p.fwhm) + "}";
}

std::string ranges_value(const Results& a) {
  std::string out = "[";
  for (std::size_t i = 0; i < a.ranges.size(); ++i) {
    const RangeResult& r = a.ranges[i];
    out += (i == 0 ? "\n    {" : ",\n    {");
    out += "\"range\": " + std::to_string(r.range) + ", \"first_target\": " + std::to_string(r.first + 1) +
           ", \"targets\": " + std::to_string(r.count) +
           ", \"variable\": " + string_value(r.temperature ? "temperature" : "beta") +
           ",\n     \"heat_capacity_peak\": " + peak_value(r.peak) +
           ", \"inside\": " + (r.peak.inside ? "true" : "false") +
           ",\n     \"bootstrap\": " + (r.peak_error ? peak_value(*r.peak_error) : std::string("null")) + "}";
  }
  return out + (a.ranges.empty() ? "]" : "\n  ]");
}

std::string pmf_bins_value(const Results& a) {
  if (a.bin_visits.empty()) return "null";
  std::string flagged = "[";
  for (std::size_t i = 0; i < a.bin_entries.size(); ++i) {
    if (a.flagged_bin(i)) flagged += (flagged.size() > 1 ? ", " : "") + std::to_string(i + 1);
  }
  const study::Settings& s = a.settings;
  const study::SurfaceAxis axis{a.nbins, s.state_range, ""};
  return "{\"bins\": " + std::to_string(a.nbins) +
         ", \"range\": " + (s.state_range ? reals_value(std::vector{s.state_range->lo, s.state_range->hi}) : "null") +
         ", \"centres\": " + reals_value(study::axis_centres(axis)) +
         ", \"coordinate\": " + (s.state_coordinate ? "true" : "false") +
         ", \"periodic\": " + (s.state_periodic ? "true" : "false") +
         ",\n    \"effective_visits\": " + reals_value(a.bin_visits) +
         ", \"separate_visits\": " + reals_value(a.bin_entries) + ", \"few_visits_below\": " + real_value(few_visits) +
         ", \"flagged\": " + flagged + "]}";
}

// Values of a surface's bins (x fastest) as NX arrays of NY, as NumPy's F[ix, iy] reads them.
template <class Cell>
std::string grid_value(const study::SurfaceGrid& g, std::size_t size, const Cell& cell) {
  if (size < static_cast<std::size_t>(g.x.bins) * static_cast<std::size_t>(g.y.bins)) return "null";
  std::string out = "[";
  for (std::int32_t ix = 0; ix < g.x.bins; ++ix) {
    out += ix == 0 ? "[" : ", [";
    for (std::int32_t iy = 0; iy < g.y.bins; ++iy) {
      out += std::string(iy == 0 ? "" : ", ") + cell(static_cast<std::size_t>(ix + g.x.bins * iy));
    }
    out += "]";
  }
  return out + "]";
}

std::string grid_reals(const study::SurfaceGrid& g, const std::vector<double>& values) {
  return grid_value(g, values.size(), [&](std::size_t i) { return real_value(values[i]); });
}

std::string axis_value(const study::SurfaceAxis& axis) {
  return "{\"bins\": " + std::to_string(axis.bins) +
         ", \"range\": " + (axis.range ? reals_value(std::vector{axis.range->lo, axis.range->hi}) : "null") +
         ", \"centres\": " + reals_value(study::axis_centres(axis)) + ", \"label\": " + string_value(axis.label) + "}";
}

// The grid of a free-energy surface, with the visits of its bins; each target holds its values.
std::string surface_value(const Results& a) {
  if (!a.settings.surface) return "null";
  const study::SurfaceGrid& g = *a.settings.surface;
  const std::string flagged =
      grid_value(g, a.bin_entries.size(), [&](std::size_t i) { return a.flagged_bin(i) ? "true" : "false"; });
  return std::string("{\"coordinates\": ") + (g.coordinates ? "true" : "false") +
         ", \"periodic\": " + (g.periodic ? "true" : "false") + ",\n    \"x\": " + axis_value(g.x) +
         ",\n    \"y\": " + axis_value(g.y) + ",\n    \"effective_visits\": " + grid_reals(g, a.bin_visits) +
         ",\n    \"flagged\": " + flagged + "}";
}

std::string target_surface_value(const Results& a, const TargetResult& r) {
  if (!a.settings.surface) return "null";
  return "{\"F\": " + grid_reals(*a.settings.surface, r.f_i) + ", \"dF\": " + grid_reals(*a.settings.surface, r.df_i) +
         ", \"dF_bootstrap\": " + (r.bootstrap ? grid_reals(*a.settings.surface, r.bootstrap->df_i) : "null") + "}";
}

std::string bootstrap_value(const Results& a) {
  if (!a.bootstrap) return "null";
  std::string out = "{\"replicates\": " + std::to_string(a.bootstrap->replicates) +
                    ", \"seed\": " + std::to_string(a.bootstrap->seed) + ", \"block_lengths\": [";
  for (std::size_t k = 0; k < a.bootstrap->block_k.size(); ++k) {
    out += (k == 0 ? "" : ", ") + std::to_string(a.bootstrap->block_k[k]);
  }
  return out + "]}";
}

std::string file_value(const std::optional<std::string>& source) { return source ? string_value(*source) : "null"; }

}  // namespace

std::string write_json(const Results& a) {
  std::string out = "{\n";
  out += "  \"program\": \"vorpel\",\n";
  out += "  \"inputs\": {\n";
  out += "    \"beta\": " + string_value(a.sources.beta_l) + ",\n";
  out += "    \"energies\": " + string_value(a.sources.u_kn) + ",\n";
  out += "    \"temp_index\": " + string_value(a.sources.l_kn) + ",\n";
  out += "    \"state_index\": " + file_value(a.sources.psi_kn) + ",\n";
  out += "    \"observable\": " + file_value(a.sources.a_kn) + ",\n";
  out += "    \"free_energies\": " + file_value(a.sources.f_l) + "\n";
  out += "  },\n";
  out += "  \"sizes\": {\"K\": " + std::to_string(a.k) + ", \"N\": " + std::to_string(a.n) +
         ", \"L\": " + std::to_string(a.l) +
         ", \"energy_bins\": 100, \"state_bins\": " + (a.sources.psi_kn ? std::to_string(a.nbins) : "null") + "},\n";
  out += std::string("  \"units\": ") + (a.settings.units_named ? string_value(units_name(a.units)) : "null") + ",\n";
  out += "  \"kb\": " + real_value(a.kb) + ",\n";
  out += std::string("  \"estimator\": ") + string_value(std::string(estimator_name(a.settings.estimator))) + ",\n";
  out += "  \"beta_l\": " + reals_value(a.beta_l) + ",\n";
  out += "  \"free_energies\": {\n";
  out += std::string("    \"provided\": ") + (a.provided_f_l ? "true" : "false") + ",\n";
  out += std::string("    \"converged\": ") +
         (a.provided_f_l            ? "null"
          : a.convergence.converged ? "true"
                                    : "false") +
         ",\n";
  out += "    \"iterations\": " + std::to_string(a.convergence.iterations) + ",\n";
  out += "    \"max_delta\": " + (a.provided_f_l ? std::string("null") : real_value(a.convergence.max_delta)) + ",\n";
  out += "    \"f_l\": " + reals_value(a.f_l) + ",\n";
  out += "    \"df_l\": " + reals_value(a.df_l) + ",\n";
  out += "    \"bootstrap\": " +
         (a.bootstrap ? "{\"df_l\": " + reals_value(a.bootstrap->df_l) + "}" : std::string("null")) + "\n";
  out += "  },\n";
  out += "  \"targets\": [";
  for (std::size_t t = 0; t < a.targets.size(); ++t) {
    const TargetResult& r = a.targets[t];
    out += t == 0 ? "\n" : ",\n";
    out += "    {\n";
    out += "      \"target_beta\": " + real_value(r.target.beta) + ",\n";
    out += "      \"temperature\": " + (r.target.temperature ? real_value(*r.target.temperature) : "null") + ",\n";
    out += std::string("      \"extrapolated\": ") + (r.extrapolated ? "true" : "false") + ",\n";
    out += "      \"expectation\": " +
           (r.expectation
                ? "{\"A\": " + real_value(r.expectation->value) + ", \"dA\": " + real_value(r.expectation->error) + "}"
                : std::string("null")) +
           ",\n";
    const Thermodynamics& th = r.thermo;
    out += "      \"energy\": {\"mean\": " + real_value(th.energy.value) +
           ", \"error\": " + real_value(th.energy.error) + "},\n";
    out += "      \"heat_capacity\": {\"value\": " + real_value(th.heat_capacity.value) +
           ", \"error\": " + real_value(th.heat_capacity.error) + "},\n";
    out += "      \"free_energy\": {\"f\": " + real_value(th.free_energy.value) +
           ", \"error\": " + real_value(th.free_energy.error) + "},\n";
    out += "      \"bootstrap\": " + target_bootstrap_value(r) + ",\n";
    if (a.sources.psi_kn) {
      out += "      \"pmf\": {\n";
      out += "        \"F_i\": " + reals_value(r.f_i) + ",\n";
      out += "        \"dF_i\": " + reals_value(r.df_i) + ",\n";
      out += "        \"dF_i_lowest\": " + reals_value(r.df_i_lowest) + ",\n";
      out += "        \"dF_i_floor\": " + reals_value(r.df_i_floor) + ",\n";
      out += "        \"dF_i_estimated\": " + reals_value(r.df_i_estimated) + "\n";
      out += "      },\n";
    } else {
      out += "      \"pmf\": null,\n";
    }
    out += "      \"surface\": " + target_surface_value(a, r) + "\n";
    out += "    }";
  }
  out += a.targets.empty() ? "],\n" : "\n  ],\n";
  out += "  \"ranges\": " + ranges_value(a) + ",\n";
  out += "  \"pmf_bins\": " + pmf_bins_value(a) + ",\n";
  out += "  \"surface\": " + surface_value(a) + ",\n";
  out += "  \"bootstrap\": " + bootstrap_value(a) + ",\n";
  out += "  \"diagnostics\": " + diagnostics_value(a) + ",\n";
  out += "  \"skipped\": [";
  for (std::size_t s = 0; s < a.skipped.size(); ++s) out += (s == 0 ? "" : ", ") + string_value(a.skipped[s]);
  out += "],\n";
  out += "  \"warnings\": [";
  for (std::size_t w = 0; w < a.warnings.size(); ++w) out += (w == 0 ? "" : ", ") + string_value(a.warnings[w]);
  out += "]\n";
  out += "}\n";
  return out;
}

}  // namespace vorpel::report
