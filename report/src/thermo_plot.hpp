#pragma once
// The plot's panels of the thermodynamics and of the run's health, below the potential of mean force
// and the energy histograms.

#include <string>
#include <vector>

#include "vorpel/report.hpp"
#include "vorpel/study.hpp"

namespace vorpel::report::detail {

using study::Results;

// Page layout the panels follow (SVG user units).
struct PanelLayout {
  double left;         // the frames' left edge
  double width;        // their width
  double side;         // left edge of the legends beside them
  double height;       // of one panel
  double gap;          // between panels, for titles and axis labels
  std::string energy;  // energy units of the axis labels
  std::string kelvin;  // temperature unit, empty for reduced temperatures
};

// A number in at most six significant digits, for labels ("NaN", "+Inf", "-Inf" otherwise).
std::string short_number(double value);

// "1.234 ± 0.012": the value to the second significant digit of its error.
std::string with_error(double value, double error);

// "T = 300 K", or "β = 1.6 (kcal/mol)⁻¹" for a target given as an inverse temperature.
std::string target_name(const study::Target& target, const std::string& energy, const std::string& kelvin);

// Which errors the plot's bars show: the bootstrap's when the run made one, else the analytic ones.
std::string error_kind(const Results& analysis);

// With a range of targets: C_v/k_B and <U> against the range's temperature (or beta) with error bars,
// one curve per range; always: the matrix of temperature moves between consecutive snapshots, each
// row as fractions of its moves. Returns the SVG of the panels from `top` down and adds their height
// (gaps included) to `height`.
std::string thermo_panels(const Results& analysis, const PanelLayout& layout, double top, double& height);

// One panel of thermo_panels from `top`: C_v/k_B (heat_capacity) or <U> against the targets of every
// range (the analysis has ranges), or the move matrix.
std::string curve_panel(const Results& analysis, const PanelLayout& layout, double top, bool heat_capacity);
std::string move_panel(const Results& analysis, const PanelLayout& layout, double top);

// The plot's panels one by one, each a standalone SVG (for the HTML report): "pmf" (or the surfaces),
// "histograms", "heat-capacity" and "energy" (with ranges), "moves".
struct Figure {
  std::string id;
  std::string svg;
};
std::vector<Figure> figures(const Results& analysis, const PlotOptions& options);

// The heat map of the free-energy surface of target `target` (analysis.settings.surface set): a frame of the
// layout's width and height from `top`, the colour bar beside it and a key below.
std::string surface_panel(const Results& analysis, std::size_t target, const PanelLayout& layout, double top);

}  // namespace vorpel::report::detail
