#pragma once
// The documents of a study (vorpel/study.hpp): the text report, JSON, CSV tables and plots. Pure
// functions of its Results returning the whole text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vorpel/study.hpp"

namespace vorpel::report {

using study::Results;

// The text report: for a driver report (Settings::driver_report), exactly the lines vorpel-driver
// prints for the same run, with the sources in place of its paths; every other one also states its
// units, the run's health, the uncertainties of the free energies and the thermodynamics of every target.
std::string write_text(const Results& results);
// The lines of write_text before the engine's: of the results so far as Progress::set_up gives them,
// the same lines as the finished results give.
std::string write_text_head(const Results& results);

// Every result as one JSON object: sizes, inputs, inverse temperatures, free energies with how they
// were obtained (iterations of the solver), and per target the expectation and the potential of mean
// force with uncertainties. Reals carry the shortest digits that read back to the same double;
// non-finite values (an empty state bin gives F_i = +Inf, dF_i = NaN) are null. Absent results are null.
std::string write_json(const Results& results);

// The potential-of-mean-force table, one row per target and state bin:
// target,target_beta,temperature,bin,coordinate,F_i,dF_i,dF_i_lowest,visits,few_visits,dF_i_bootstrap,
// dF_i_lowest_bootstrap. `target` numbers the targets from 1 in command-line order, `temperature` is
// the given one or 1/(kB * target_beta), `coordinate` the centre of the bin in the state range, `visits`
// the bin's effective independent visits. Reals in shortest round-trip digits, non-finite values as
// inf, -inf, nan, flags as true/false, absent values (no --state-range, no --bootstrap) as empty cells.
std::string write_csv(const Results& results);

// Every result as a tidy table, one file each, for --csv-dir:
//   free_energies.csv        l,beta,temperature,f_l,df_l,df_l_bootstrap            (per temperature)
//   targets.csv              target,target_beta,temperature,extrapolated,A,dA,energy,energy_error,
//                            heat_capacity,heat_capacity_error,free_energy,free_energy_error,
//                            dA_bootstrap,energy_error_bootstrap,heat_capacity_error_bootstrap,
//                            free_energy_error_bootstrap                            (per target)
//   pmf.csv                  write_csv's table
//   heat_capacity_peaks.csv  range,variable,first_target,last_target,location,height,fwhm,inside,
//                            location_error,height_error,fwhm_error               (per target range)
//   surface.csv              target,target_beta,temperature,x_bin,y_bin,x,y,F,dF,visits,few_visits,
//                            dF_bootstrap        (with a surface: per target and bin, x fastest)
// A table whose results were not computed has its header only.
struct CsvTable {
  std::string name;
  std::string content;
};
std::vector<CsvTable> csv_tables(const Results& results);

// What the plot shows beyond the results.
struct PlotOptions {
  // The targets whose potential of mean force is drawn, by temperature (empty: a few spread over the
  // targets, or every target with every_target).
  std::vector<double> temperatures;
  bool every_target = false;
  std::optional<std::string> state_label;  // the name of the state coordinate on its axis
};

// A standalone SVG: the potential of mean force of the targets of `options` with capped error bars, against the
// state coordinate when the settings have a state range (else the bin), broken across bins with no snapshot,
// with a legend of the targets; below it the energy histogram of every temperature on a colour scale
// of temperature, so that a user sees whether neighbouring temperatures overlap. Axis labels carry
// the run's units (temperatures in K, or reduced for kT).
std::string write_svg(const Results& results, const PlotOptions& options = {});

// What the HTML report states beyond the results: how the run was made, and what its plot shows.
struct HtmlContext {
  std::string command_line;  // the command as typed
  std::string version;       // "vorpel 0.2.0"
  PlotOptions plot;
};

// The run report as one self-contained HTML page: the warnings first, the command line and version,
// the inputs and sizes, the free energies, every target's results, the melting curve with its peak
// (for ranges of targets), the potential of mean force or the surfaces, the run's health (move
// matrix, round trips, energy inefficiencies, swaps and overlap, energy histograms) and the text
// report. Figures are inline SVG and the styles inline: nothing is fetched, no script runs; the
// layout fits a phone's width and prints. Sections have the ids warnings, run, free-energies,
// targets, melting, pmf, health and text-report.
std::string write_html(const Results& results, const HtmlContext& context);

// The plot's file format.
enum class PlotFormat { svg, png, pdf };

// The indices (into `targets`) of the targets whose potential of mean force the plot draws:
// those of --plot-temperatures (each value must be a target's temperature, 1/(kB * beta) for a beta,
// within 1e-6 of it), every target with "all", else all of up to six targets or six spread evenly
// from the first to the last. A value that is no target throws textio::RunTimeError.
std::vector<std::size_t> plotted_targets(const PlotOptions& options, const std::vector<study::Target>& targets,
                                         double kb);

// The SVG as the bytes of a file of `format`: itself, or drawn by librsvg into a PNG (at twice its
// pixel size) or a PDF (at 96 SVG units per inch). Failures throw textio::RunTimeError for "--plot".
std::string render_image(const std::string& svg, PlotFormat format);

// Why PNG and PDF plots cannot be made (this build has no librsvg and cairo, or librsvg cannot be
// loaded on this machine), so that they are refused; empty when they can. The first call loads librsvg.
std::string images_unavailable();
// The library those plots load (librsvg's soname, found by the standard library search), or "" when
// this build has none.
const char* image_library();

}  // namespace vorpel::report
