// The heat map of a free-energy surface: each bin coloured by F on the viridis scale (a colour bar in
// energy units beside it), contour lines at the bar's round energies, bins never visited hatched and
// bins of few independent visits marked.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "thermo_plot.hpp"
#include "vorpel/report/plot.hpp"

namespace vorpel::report::detail {
namespace {

using plot::coordinate;
using plot::Frame;

plot::Ticks axis_ticks(const study::SurfaceAxis& axis) {
  if (axis.range) return plot::nice_ticks(axis.range->lo, axis.range->hi, 8, false);
  plot::Ticks ticks = plot::nice_ticks(1.0, axis.bins, 8, false, 1.0);
  ticks.lo = 0.5;
  ticks.hi = axis.bins + 0.5;
  return ticks;
}

// The edges of bin i (0-based) of an axis.
std::pair<double, double> bin_edges(const study::SurfaceAxis& axis, std::int32_t i) {
  const double lo = axis.range ? axis.range->lo : 0.5;
  const double width = axis.range ? (axis.range->hi - axis.range->lo) / axis.bins : 1.0;
  return {lo + i * width, lo + (i + 1) * width};
}

std::string hatch_pattern(const std::string& id) {
  return "<defs><pattern id=\"" + id +
         "\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\"><rect width=\"6\" height=\"6\" "
         "fill=\"#f4f4f4\"/><path d=\"M0,6L6,0\" stroke=\"#b0b0b0\" stroke-width=\"1\"/></pattern></defs>\n";
}

std::string cell_rect(const Frame& f, const study::SurfaceGrid& g, std::int32_t ix, std::int32_t iy,
                      const std::string& fill, const std::string& tip) {
  const auto [x0, x1] = bin_edges(g.x, ix);
  const auto [y0, y1] = bin_edges(g.y, iy);
  // Half a pixel of overlap hides the seams between neighbouring cells.
  return "<rect x=\"" + coordinate(f.px(x0)) + "\" y=\"" + coordinate(f.py(y1)) + "\" width=\"" +
         coordinate(f.px(x1) - f.px(x0) + 0.5) + "\" height=\"" + coordinate(f.py(y0) - f.py(y1) + 0.5) + "\" fill=\"" +
         fill + "\"><title>" + plot::escaped(tip) + "</title></rect>\n";
}

std::string key_line(double left, double y, const std::string& text) {
  return "<text class=\"surface-key\" x=\"" + coordinate(left) + "\" y=\"" + coordinate(y) +
         "\" font-size=\"12\" fill=\"#333\">" + plot::escaped(text) + "</text>\n";
}

}  // namespace

std::string surface_panel(const Results& a, std::size_t target, const PanelLayout& p, double top) {
  const study::SurfaceGrid& g = *a.settings.surface;
  const study::TargetResult& r = a.targets[target];
  Frame f{p.left, top, p.width, p.height, axis_ticks(g.x), axis_ticks(g.y)};
  // The colours span the bins whose F is trustworthy: a handful of single-visit tail bins would
  // otherwise stretch the bar and squeeze the wells into its darkest colours. Bins above it take the
  // top colour (the key says so).
  double highest = 0.0, highest_sampled = 0.0;
  for (std::size_t i = 0; i < r.f_i.size(); ++i) {
    if (!std::isfinite(r.f_i[i])) continue;
    highest = std::max(highest, r.f_i[i]);
    if (i < a.bin_entries.size() && !a.flagged_bin(i)) highest_sampled = std::max(highest_sampled, r.f_i[i]);
  }
  const double top_value = highest_sampled > 0.0 ? highest_sampled : highest;
  const plot::Ticks scale = plot::nice_ticks(0.0, top_value > 0.0 ? top_value : 1.0, 7, true);
  const bool clipped = highest > scale.hi;
  const std::string pattern = "empty-bin-" + std::to_string(target + 1);
  std::string out = "<g class=\"surface\">\n" + hatch_pattern(pattern);
  std::string marks;
  // The marks of few visits stay small beside the cells of a fine grid.
  const std::string radius = coordinate(std::clamp(std::min(f.width / g.x.bins, f.height / g.y.bins) / 8.0, 1.0, 2.5));
  const std::vector<double> x = study::axis_centres(g.x);
  const std::vector<double> y = study::axis_centres(g.y);
  for (std::int32_t iy = 0; iy < g.y.bins; ++iy) {
    for (std::int32_t ix = 0; ix < g.x.bins; ++ix) {
      const std::size_t i = static_cast<std::size_t>(ix + g.x.bins * iy);
      const double value = i < r.f_i.size() ? r.f_i[i] : std::numeric_limits<double>::infinity();
      const std::string at = g.x.label + " = " + short_number(x[static_cast<std::size_t>(ix)]) + ", " + g.y.label +
                             " = " + short_number(y[static_cast<std::size_t>(iy)]) + ": ";
      if (!std::isfinite(value)) {
        out += cell_rect(f, g, ix, iy, "url(#" + pattern + ")", at + "never visited");
        continue;
      }
      const double visits = i < a.bin_visits.size() ? a.bin_visits[i] : 0.0;
      out += cell_rect(f, g, ix, iy, plot::viridis_colour(value / scale.hi),
                       at + "F = " + short_number(value) + " \xC2\xB1 " + short_number(r.df_i[i]) + " " + p.energy +
                           ", " + short_number(visits) + " independent visits");
      if (a.flagged_bin(i)) {
        marks += "<circle cx=\"" + coordinate(f.px(x[static_cast<std::size_t>(ix)])) + "\" cy=\"" +
                 coordinate(f.py(y[static_cast<std::size_t>(iy)])) + "\" r=\"" + radius +
                 "\" class=\"open\" fill=\"white\" stroke=\"#222\" stroke-width=\"0.7\"/>\n";
      }
    }
  }
  // The levels are the colour bar's inner ticks: each line sits where its colour changes.
  std::vector<double> levels = plot::nice_ticks(0.0, scale.hi, 7, false).values;
  levels.erase(std::remove_if(levels.begin(), levels.end(), [&](double v) { return v <= 0.0 || v >= scale.hi; }),
               levels.end());
  out += plot::contour_lines(f, x, y, r.f_i, levels, "#ffffff") + marks + "</g>\n";
  out += plot::axes(f, "Free-energy surface at " + target_name(r.target, p.energy, p.kelvin), g.x.label, g.y.label);
  out +=
      plot::colour_bar(p.side, top, p.height, 0.0, scale.hi, "free energy F (" + p.energy + ")", plot::viridis_colour);
  const double step = levels.size() >= 2 ? levels[1] - levels[0] : scale.hi;
  // "every 1 energy unit" where no --units names them.
  const bool one_unit = step == 1.0 && p.energy.ends_with(" units");
  out += key_line(p.left, top + p.height + 58,
                  "white lines every " + short_number(step) + " " +
                      (one_unit ? p.energy.substr(0, p.energy.size() - 1) : p.energy) +
                      "; hatched: never visited; \xE2\x97\x8B: entered fewer than " + short_number(few_visits) +
                      " times (error untrustworthy)");
  if (clipped) {
    out += key_line(p.left, top + p.height + 74,
                    "bins above " + short_number(scale.hi) + " " + p.energy + " (all of few visits) in the top colour");
  }
  return out;
}

}  // namespace vorpel::report::detail
