#include "document.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorpel/diagnostics.hpp"

namespace vorpel::python {
namespace {

namespace py = pybind11;
using study::Results;
using study::TargetResult;

py::object none() { return py::none(); }

// Bytes that are not UTF-8 (a path may hold any) become U+FFFD, as in the JSON text.
py::object text(std::string_view value) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

py::object text_or_none(const std::optional<std::string>& value) { return value ? text(*value) : none(); }

// JSON has no infinity or NaN: null.
py::object real(double value) { return std::isfinite(value) ? py::object(py::float_(value)) : none(); }

py::list reals(std::span<const double> values) {
  py::list out;
  for (const double v : values) out.append(real(v));
  return out;
}

// A 1-based engine array (extent(), operator()(i)) as a list.
template <class Values>
py::list list_of(const Values& values) {
  py::list out;
  for (std::int32_t i = 1; i <= values.extent(); ++i) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(values(i))>>) {
      out.append(values(i));
    } else {
      out.append(real(values(i)));
    }
  }
  return out;
}

py::dict diagnostics(const Results& a) {
  const RunHealth& h = a.health;
  py::list transitions;
  for (std::int32_t i = 1; i <= h.transitions_ll.extent(1); ++i) {
    py::list row;
    for (std::int32_t j = 1; j <= h.transitions_ll.extent(2); ++j) row.append(h.transitions_ll(i, j));
    transitions.append(row);
  }
  py::dict out;
  out["transitions"] = transitions;
  out["swap_fraction"] = list_of(h.swap_fraction);
  out["round_trips"] = list_of(h.round_trips_k);
  out["mean_round_trip_time"] = real(h.mean_round_trip_time);
  out["round_trip_time_definition"] = text(round_trip_definition);
  out["energy_inefficiency"] = list_of(h.energy_inefficiency_k);
  out["overlap"] = list_of(h.overlap);
  out["poor_overlap_below"] = real(poor_overlap);
  out["suggested_discard"] = h.suggested_discard;
  out["effective_samples"] = real(h.effective_samples);
  out["effective_samples_all"] = real(h.effective_samples_all);
  out["discarded"] = a.discarded;
  return out;
}

py::dict error_of(double error) { return py::dict(py::arg("error") = real(error)); }

py::object target_bootstrap(const TargetResult& r) {
  if (!r.bootstrap) return none();
  const study::TargetBootstrap& b = *r.bootstrap;
  py::dict out;
  out["energy"] = error_of(b.energy);
  out["heat_capacity"] = error_of(b.heat_capacity);
  out["free_energy"] = error_of(b.free_energy);
  out["expectation"] = r.expectation ? py::object(py::dict(py::arg("dA") = real(b.expectation))) : none();
  if (r.f_i.empty()) {
    out["pmf"] = none();
  } else {
    py::list bound;
    for (const bool flag : b.df_i_lower_bound) bound.append(flag);
    out["pmf"] = py::dict(py::arg("dF_i") = reals(b.df_i), py::arg("dF_i_lowest") = reals(b.df_i_lowest),
                          py::arg("dF_i_lower_bound") = bound);
  }
  return out;
}

py::dict peak(const Peak& p) {
  return py::dict(py::arg("location") = real(p.location), py::arg("height") = real(p.height),
                  py::arg("fwhm") = real(p.fwhm));
}

py::list ranges(const Results& a) {
  py::list out;
  for (const study::RangeResult& r : a.ranges) {
    py::dict range;
    range["range"] = r.range;
    range["first_target"] = r.first + 1;
    range["targets"] = r.count;
    range["variable"] = r.temperature ? "temperature" : "beta";
    range["heat_capacity_peak"] = peak(r.peak);
    range["inside"] = r.peak.inside;
    range["bootstrap"] = r.peak_error ? py::object(peak(*r.peak_error)) : none();
    out.append(range);
  }
  return out;
}

py::object pmf_bins(const Results& a) {
  if (a.bin_visits.empty()) return none();
  py::list flagged;
  for (std::size_t i = 0; i < a.bin_entries.size(); ++i) {
    if (a.flagged_bin(i)) flagged.append(i + 1);
  }
  const vorpel::study::Settings& s = a.settings;
  return py::dict(
      py::arg("bins") = a.nbins,
      py::arg("range") = s.state_range ? py::object(reals(std::vector{s.state_range->lo, s.state_range->hi})) : none(),
      py::arg("centres") = reals(vorpel::study::axis_centres({a.nbins, s.state_range, ""})),
      py::arg("coordinate") = s.state_coordinate, py::arg("periodic") = s.state_periodic,
      py::arg("effective_visits") = reals(a.bin_visits), py::arg("separate_visits") = reals(a.bin_entries),
      py::arg("few_visits_below") = real(few_visits), py::arg("flagged") = flagged);
}

// Values of a surface's bins (x fastest) as NX lists of NY, as NumPy's F[ix, iy] reads them.
template <class Cell>
py::object grid(const study::SurfaceGrid& g, std::size_t size, const Cell& cell) {
  if (size < static_cast<std::size_t>(g.x.bins) * static_cast<std::size_t>(g.y.bins)) return none();
  py::list out;
  for (std::int32_t ix = 0; ix < g.x.bins; ++ix) {
    py::list column;
    for (std::int32_t iy = 0; iy < g.y.bins; ++iy) column.append(cell(static_cast<std::size_t>(ix + g.x.bins * iy)));
    out.append(column);
  }
  return out;
}

py::object grid_reals(const study::SurfaceGrid& g, const std::vector<double>& values) {
  return grid(g, values.size(), [&](std::size_t i) { return real(values[i]); });
}

py::dict axis(const study::SurfaceAxis& axis) {
  return py::dict(
      py::arg("bins") = axis.bins,
      py::arg("range") = axis.range ? py::object(reals(std::vector{axis.range->lo, axis.range->hi})) : none(),
      py::arg("centres") = reals(study::axis_centres(axis)), py::arg("label") = text(axis.label));
}

py::object surface(const Results& a) {
  if (!a.settings.surface) return none();
  const study::SurfaceGrid& g = *a.settings.surface;
  py::dict out;
  out["coordinates"] = g.coordinates;
  out["periodic"] = g.periodic;
  out["x"] = axis(g.x);
  out["y"] = axis(g.y);
  out["effective_visits"] = grid_reals(g, a.bin_visits);
  out["flagged"] = grid(g, a.bin_entries.size(), [&](std::size_t i) { return a.flagged_bin(i); });
  return out;
}

py::object target_surface(const Results& a, const TargetResult& r) {
  if (!a.settings.surface) return none();
  const study::SurfaceGrid& g = *a.settings.surface;
  return py::dict(py::arg("F") = grid_reals(g, r.f_i), py::arg("dF") = grid_reals(g, r.df_i),
                  py::arg("dF_bootstrap") = r.bootstrap ? grid_reals(g, r.bootstrap->df_i) : none());
}

py::dict value_error(const char* name, const Estimate& e) {
  py::dict out;
  out[name] = real(e.value);
  out["error"] = real(e.error);
  return out;
}

py::dict target(const Results& a, const TargetResult& r) {
  py::dict out;
  out["target_beta"] = real(r.target.beta);
  out["temperature"] = r.target.temperature ? real(*r.target.temperature) : none();
  out["extrapolated"] = r.extrapolated;
  out["expectation"] =
      r.expectation
          ? py::object(py::dict(py::arg("A") = real(r.expectation->value), py::arg("dA") = real(r.expectation->error)))
          : none();
  out["energy"] = value_error("mean", r.thermo.energy);
  out["heat_capacity"] = value_error("value", r.thermo.heat_capacity);
  out["free_energy"] = value_error("f", r.thermo.free_energy);
  out["bootstrap"] = target_bootstrap(r);
  out["pmf"] = a.sources.psi_kn ? py::object(py::dict(py::arg("F_i") = reals(r.f_i), py::arg("dF_i") = reals(r.df_i),
                                                      py::arg("dF_i_lowest") = reals(r.df_i_lowest),
                                                      py::arg("dF_i_floor") = reals(r.df_i_floor),
                                                      py::arg("dF_i_estimated") = reals(r.df_i_estimated)))
                                : none();
  out["surface"] = target_surface(a, r);
  return out;
}

py::dict free_energies(const Results& a) {
  py::dict out;
  out["provided"] = a.provided_f_l;
  out["converged"] = a.provided_f_l ? none() : py::bool_(a.convergence.converged);
  out["iterations"] = a.convergence.iterations;
  out["max_delta"] = a.provided_f_l ? none() : real(a.convergence.max_delta);
  out["f_l"] = reals(a.f_l);
  out["df_l"] = reals(a.df_l);
  out["bootstrap"] = a.bootstrap ? py::object(py::dict(py::arg("df_l") = reals(a.bootstrap->df_l))) : none();
  return out;
}

py::object bootstrap(const Results& a) {
  if (!a.bootstrap) return none();
  return py::dict(py::arg("replicates") = a.bootstrap->replicates, py::arg("seed") = a.bootstrap->seed,
                  py::arg("block_lengths") = py::cast(a.bootstrap->block_k));
}

py::list texts(const std::vector<std::string>& values) {
  py::list out;
  for (const std::string& v : values) out.append(text(v));
  return out;
}

}  // namespace

py::dict document(const Results& a) {
  py::dict out;
  out["program"] = "vorpel";
  py::dict inputs;
  inputs["beta"] = text(a.sources.beta_l);
  inputs["energies"] = text(a.sources.u_kn);
  inputs["temp_index"] = text(a.sources.l_kn);
  inputs["state_index"] = text_or_none(a.sources.psi_kn);
  inputs["observable"] = text_or_none(a.sources.a_kn);
  inputs["free_energies"] = text_or_none(a.sources.f_l);
  out["inputs"] = inputs;
  out["sizes"] = py::dict(py::arg("K") = a.k, py::arg("N") = a.n, py::arg("L") = a.l, py::arg("energy_bins") = 100,
                          py::arg("state_bins") = a.sources.psi_kn ? py::object(py::int_(a.nbins)) : none());
  out["units"] = a.settings.units_named ? text(study::units_name(a.units)) : none();
  out["kb"] = real(a.kb);
  out["estimator"] = text(estimator_name(a.settings.estimator));
  out["beta_l"] = reals(a.beta_l);
  out["free_energies"] = free_energies(a);
  py::list targets;
  for (const TargetResult& r : a.targets) targets.append(target(a, r));
  out["targets"] = targets;
  out["ranges"] = ranges(a);
  out["pmf_bins"] = pmf_bins(a);
  out["surface"] = surface(a);
  out["bootstrap"] = bootstrap(a);
  out["diagnostics"] = diagnostics(a);
  out["skipped"] = texts(a.skipped);
  out["warnings"] = texts(a.warnings);
  return out;
}

}  // namespace vorpel::python
