#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "textio/error.hpp"
#include "thermo_plot.hpp"
#include "vorpel/report.hpp"
#include "vorpel/report/plot.hpp"

namespace vorpel::report {
namespace {

using plot::coordinate;
using plot::Frame;
using study::EnergyHistograms;
using study::StateRange;
using study::Target;
using study::TargetResult;
using study::Units;
using study::units_name;

// Layout of the page, in SVG user units (pixels at 96 dpi).
constexpr double page_width = 900.0;
constexpr double margin_left = 90.0;
constexpr double plot_width = 560.0;
constexpr double side_left = margin_left + plot_width + 24.0;  // legend and colour bar
constexpr double panel_height = 300.0;
constexpr double first_top = 50.0;
constexpr double panel_gap = 100.0;
constexpr const char* font_family = "DejaVu Sans, Liberation Sans, Arial, sans-serif";

// Units of the axis labels: the run's energy units; temperatures in kelvin, or reduced (no unit)
// when the energies are in kT.
struct Labels {
  std::string energy;
  std::string temperature;  // empty for reduced temperatures
};

Labels labels_of(const Results& a) {
  if (a.units == Units::kT) return {units_name(a.units), ""};
  return {study::energy_units(a.settings), "K"};
}

using detail::error_kind;
using detail::short_number;

std::string target_name(const Target& target, const Labels& units) {
  return detail::target_name(target, units.energy, units.temperature);
}

// The range of a colour scale over values in [lo, hi]: an end just beside a round number (300.08 K)
// moves onto it, so that the scale starts at a tick.
std::pair<double, double> scale_range(double lo, double hi) {
  const plot::Ticks ticks = plot::nice_ticks(lo, hi, 6, false);
  if (hi > lo && ticks.values.size() >= 2) {
    const double step = ticks.values[1] - ticks.values[0];
    const double below = std::floor(lo / step) * step;
    const double above = std::ceil(hi / step) * step;
    const double span = hi - lo;
    if (lo - below < 0.02 * span) lo = below;
    if (above - hi < 0.02 * span) hi = above;
  }
  return {lo, hi};
}

// Beyond this many targets a legend line each would fill the page: a colour scale of their
// temperatures takes its place.
constexpr std::size_t most_legend_targets = 12;

std::string note(const Frame& f, const std::string& text) {
  return "<text x=\"" + coordinate(f.left + f.width / 2) + "\" y=\"" + coordinate(f.top + f.height / 2) +
         "\" font-size=\"14\" text-anchor=\"middle\" fill=\"#555\">" + plot::escaped(text) + "</text>\n";
}

std::vector<double> pmf_errors(const TargetResult& r) {
  return r.bootstrap && !r.bootstrap->df_i.empty() ? r.bootstrap->df_i : r.df_i;
}

double temperature_of(const Target& target, double kb) {
  return target.temperature ? *target.temperature : 1.0 / (kb * target.beta);
}

// The x of every state bin: its centre in --state-range, else its number; and the axis over them.
std::vector<double> bin_positions(std::size_t bins, const std::optional<StateRange>& range, Frame& f) {
  std::vector<double> x(bins);
  if (range) {
    const double lo = range->lo;
    const double width = (range->hi - lo) / static_cast<double>(bins);
    for (std::size_t i = 0; i < bins; ++i) x[i] = lo + (static_cast<double>(i) + 0.5) * width;
    f.x = plot::nice_ticks(lo, range->hi, 9, false);
  } else {
    for (std::size_t i = 0; i < bins; ++i) x[i] = static_cast<double>(i + 1);
    f.x = plot::nice_ticks(1.0, static_cast<double>(bins), 9, false, 1.0);
    f.x.lo = 0.5;
    f.x.hi = static_cast<double>(bins) + 0.5;
  }
  return x;
}

// The y axis over the shown curves and their error bars, from 0 (the lowest bin), with room for the
// bars that dip below it.
bool pmf_axis(const Results& a, const std::vector<std::size_t>& shown, Frame& f) {
  double lowest = 0.0;
  double highest = -std::numeric_limits<double>::infinity();
  for (const std::size_t t : shown) {
    const TargetResult& r = a.targets[t];
    const std::vector<double> df = pmf_errors(r);
    for (std::size_t i = 0; i < r.f_i.size(); ++i) {
      if (!std::isfinite(r.f_i[i])) continue;
      const double bar = i < df.size() && std::isfinite(df[i]) ? df[i] : 0.0;
      lowest = std::min(lowest, r.f_i[i] - bar);
      highest = std::max(highest, r.f_i[i] + bar);
    }
  }
  const bool any = highest > -std::numeric_limits<double>::infinity();
  // A dip of a few per cent keeps the axis starting at 0 rather than a whole step lower.
  const double axis_low = any && lowest < 0.0 && -lowest < 0.05 * highest ? 0.0 : lowest;
  f.y = plot::nice_ticks(axis_low, any ? highest : 1.0, 8, true);
  f.y = plot::with_margin(f.y, lowest, any ? highest : 1.0, 4.0, f.height);
  return any;
}

// The potential of mean force of the chosen targets: points with capped error bars, lines only
// between neighbouring bins that were visited.
std::string pmf_panel(const Results& a, const PlotOptions& options, const Labels& units, double top, double height) {
  const auto bins = static_cast<std::size_t>(std::max(a.nbins, 1));
  Frame f{margin_left, top, plot_width, height, {}, {}};
  const std::vector<double> x = bin_positions(bins, a.settings.state_range, f);
  std::vector<Target> targets;
  for (const TargetResult& r : a.targets) targets.push_back(r.target);
  const std::vector<std::size_t> shown = plotted_targets(options, targets, a.kb);
  const bool any = pmf_axis(a, shown, f);
  const std::string x_label = options.state_label      ? *options.state_label
                              : a.settings.state_label ? *a.settings.state_label
                              : a.settings.state_range ? "state coordinate"
                                                       : "state bin";
  std::string out =
      plot::axes(f, "Potential of mean force, " + error_kind(a), x_label, "free energy F (" + units.energy + ")");
  if (!any) {
    const char* why = a.nbins == 0        ? "not computed: no state-index file"
                      : a.targets.empty() ? "not computed: no target (--target-beta or --target-temperature)"
                                          : "no state bin was visited";
    return out + note(f, why);
  }

  // Bins with few separate visits have error bars that cannot be trusted: hollow dots.
  std::vector<bool> few(bins, false);
  bool any_few = false;
  for (std::size_t i = 0; i < bins && i < a.bin_entries.size(); ++i) {
    few[i] = a.bin_entries[i] < few_visits;
    any_few = any_few || (few[i] && std::isfinite(a.targets.front().f_i[i]));
  }
  // A few curves: a colour and a legend line each. Many: colours on a scale of their temperatures.
  const bool scale = shown.size() > most_legend_targets;
  std::vector<double> temperature_t;
  for (const std::size_t t : shown) temperature_t.push_back(temperature_of(a.targets[t].target, a.kb));
  const auto [coldest, hottest] = std::minmax_element(temperature_t.begin(), temperature_t.end());
  const auto [lo, hi] = scale_range(*coldest, *hottest);
  std::vector<plot::LegendEntry> entries;
  for (std::size_t j = 0; j < shown.size(); ++j) {
    const TargetResult& r = a.targets[shown[j]];
    const std::string colour = !scale ? plot::categorical_colour(j)
                                      : plot::sequential_colour(hi > lo ? (temperature_t[j] - lo) / (hi - lo) : 0.5);
    out += plot::error_bars(f, x, r.f_i, pmf_errors(r), colour);
    out += plot::curve(f, x, r.f_i, colour, true, few);
    if (!scale) entries.push_back({target_name(r.target, units), colour});
  }
  if (any_few) entries.push_back({"< " + short_number(few_visits) + " separate visits", "#555", true});
  if (shown.size() < a.targets.size()) {
    entries.push_back(
        {std::to_string(shown.size()) + " of " + std::to_string(a.targets.size()) + " targets drawn", "none"});
  }
  out += plot::legend(side_left, top, entries);
  if (!scale) return out;
  const double legend_height = entries.empty() ? 0.0 : 8.0 + 16.0 * static_cast<double>(entries.size()) + 12.0;
  return out + plot::colour_bar(side_left, top + legend_height, height - legend_height, lo, hi,
                                units.temperature.empty() ? "target temperature (reduced)"
                                                          : "target temperature (" + units.temperature + ")");
}

// The energy histogram of every temperature, coloured by temperature on one scale.
std::string histogram_panel(const Results& a, const Labels& units, double top) {
  const EnergyHistograms& h = a.histograms;
  const std::int32_t bins = h.count_lm.extent(2);
  const double width = h.width > 0.0 ? h.width : 1.0;
  double highest_count = 1.0;
  for (std::size_t j = 0; j < h.count_lm.size(); ++j) highest_count = std::max(highest_count, h.count_lm.data()[j]);

  Frame f{margin_left, top, plot_width, panel_height, {}, {}};
  f.x = plot::nice_ticks(h.lowest, h.lowest + width * bins, 9, true);
  f.y = plot::nice_ticks(0.0, highest_count, 7, true, 1.0);
  std::string out =
      plot::axes(f, "Energy histograms of the temperatures", "potential energy U (" + units.energy + ")", "snapshots");

  std::vector<double> temperature_l;
  for (const double beta : a.beta_l) temperature_l.push_back(1.0 / (a.kb * beta));
  const auto [coldest, hottest] = std::minmax_element(temperature_l.begin(), temperature_l.end());
  double lo = coldest == temperature_l.end() ? 0.0 : *coldest;
  double hi = hottest == temperature_l.end() ? 1.0 : *hottest;
  std::tie(lo, hi) = scale_range(lo, hi);

  std::vector<double> x(static_cast<std::size_t>(bins));
  for (std::int32_t m = 1; m <= bins; ++m) x[static_cast<std::size_t>(m - 1)] = h.lowest + (m - 0.5) * width;
  for (std::int32_t l = 1; l <= h.count_lm.extent(1); ++l) {
    std::vector<double> y(static_cast<std::size_t>(bins));
    for (std::int32_t m = 1; m <= bins; ++m) y[static_cast<std::size_t>(m - 1)] = h.count_lm(l, m);
    const double t_l = temperature_l[static_cast<std::size_t>(l - 1)];
    const std::string colour = plot::sequential_colour(hi > lo ? (t_l - lo) / (hi - lo) : 0.5);
    out += "<g><title>temperature " + std::to_string(l) + ": T = " + short_number(t_l) +
           (units.temperature.empty() ? "" : " " + units.temperature) +
           ", beta = " + short_number(a.beta_l[static_cast<std::size_t>(l - 1)]) + "</title>\n" +
           plot::curve(f, x, y, colour, false) + "</g>\n";
  }
  return out + plot::colour_bar(
                   side_left, top, panel_height, lo, hi,
                   units.temperature.empty() ? "reduced temperature" : "temperature (" + units.temperature + ")");
}

}  // namespace

std::vector<std::size_t> plotted_targets(const PlotOptions& options, const std::vector<Target>& targets, double kb) {
  std::vector<std::size_t> shown;
  if (options.temperatures.empty()) {
    // Six at most by default: more curves hide each other at the barriers.
    const std::size_t n = targets.size();
    const std::size_t count = options.every_target ? n : std::min<std::size_t>(n, 6);
    for (std::size_t j = 0; j < count; ++j) {
      shown.push_back(count == n ? j : (j * (n - 1) + (count - 1) / 2) / (count - 1));
    }
    return shown;
  }
  for (const double wanted : options.temperatures) {
    std::size_t nearest = targets.size();
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (std::abs(temperature_of(targets[t], kb) - wanted) <= 1e-6 * wanted) nearest = t;
    }
    if (nearest == targets.size()) {
      throw textio::RunTimeError(short_number(wanted) +
                                     " is not the temperature of a target (--target-temperature "
                                     "or --target-beta)",
                                 "--plot-temperatures");
    }
    if (std::find(shown.begin(), shown.end(), nearest) == shown.end()) shown.push_back(nearest);
  }
  return shown;
}

// The potential of mean force, or for a surface the heat map of every target drawn; adds the height
// taken, gaps included, to `height`.
std::string first_panels(const Results& a, const PlotOptions& options, const Labels& units, double& height) {
  if (a.settings.surface && !a.targets.empty()) {
    constexpr double map_width = 460.0;
    constexpr double map_height = 420.0;
    const detail::PanelLayout layout{
        margin_left, map_width, margin_left + map_width + 24.0, map_height, panel_gap, units.energy, units.temperature};
    std::vector<Target> targets;
    for (const TargetResult& r : a.targets) targets.push_back(r.target);
    std::string out;
    for (const std::size_t t : plotted_targets(options, targets, a.kb)) {
      out += detail::surface_panel(a, t, layout, first_top + height);
      height += map_height + panel_gap + 20.0;
    }
    return out;
  }
  // The legend sits beside the potential of mean force; a long one makes the panel taller.
  const double pmf_height =
      std::max(panel_height, 8.0 + 16.0 * static_cast<double>(std::min(a.targets.size(), most_legend_targets) + 2));
  height += pmf_height + panel_gap;
  return pmf_panel(a, options, units, first_top, pmf_height);
}

std::string write_svg(const Results& analysis, const PlotOptions& options) {
  const Labels units = labels_of(analysis);
  double first_height = 0.0;
  const std::string first = first_panels(analysis, options, units, first_height);
  const double histogram_top = first_top + first_height;
  double extra = 0.0;
  const std::string more = detail::thermo_panels(
      analysis, {margin_left, plot_width, side_left, panel_height, panel_gap, units.energy, units.temperature},
      histogram_top + panel_height + panel_gap, extra);
  const double page_height = histogram_top + panel_height + 70.0 + extra;

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coordinate(page_width) + "\" height=\"" +
         coordinate(page_height) + "\" viewBox=\"0 0 " + coordinate(page_width) + " " + coordinate(page_height) +
         "\" font-family=\"" + font_family + "\">\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += first;
  out += histogram_panel(analysis, units, histogram_top);
  out += more;
  out += "</svg>\n";
  return out;
}

namespace detail {

std::vector<Figure> figures(const Results& a, const PlotOptions& options) {
  const Labels units = labels_of(a);
  const PanelLayout layout{margin_left, plot_width,   side_left,        panel_height,
                           panel_gap,   units.energy, units.temperature};
  // A panel drawn from the page's first top, in an SVG of its own as tall as it needs.
  const auto figure = [&](const std::string& id, const std::string& panel, double height) {
    const double page_height = first_top + height + 70.0;
    return Figure{id, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coordinate(page_width) + "\" height=\"" +
                          coordinate(page_height) + "\" viewBox=\"0 0 " + coordinate(page_width) + " " +
                          coordinate(page_height) + "\" font-family=\"" + font_family + "\" role=\"img\">\n" +
                          "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n" + panel + "</svg>\n"};
  };
  std::vector<Figure> out;
  double first_height = 0.0;
  const std::string first = first_panels(a, options, units, first_height);
  out.push_back(figure(a.settings.surface ? "surfaces" : "pmf", first, first_height - panel_gap));
  out.push_back(figure("histograms", histogram_panel(a, units, first_top), panel_height));
  if (!a.ranges.empty()) {
    out.push_back(figure("heat-capacity", curve_panel(a, layout, first_top, true), panel_height));
    out.push_back(figure("energy", curve_panel(a, layout, first_top, false), panel_height));
  }
  if (a.health.transitions_ll.extent(1) > 0) {
    out.push_back(figure("moves", move_panel(a, layout, first_top), std::min(layout.width, layout.height)));
  }
  return out;
}

}  // namespace detail

}  // namespace vorpel::report
