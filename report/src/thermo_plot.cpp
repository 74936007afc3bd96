#include "thermo_plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vorpel/report/plot.hpp"

namespace vorpel::report::detail {
namespace {

using plot::coordinate;
using plot::Frame;
using study::RangeResult;
using study::TargetResult;

// The targets of one range against its own variable: value(t) and its error per target (the
// bootstrap's when the run made one), and the range's peak.
struct Series {
  std::vector<double> x, y, dy;
  std::string label;
  const Peak* peak = nullptr;
};

// "T = 300 to 600 K" and "31 targets" on a second line, or "β = 1.2 to 1.6 (kcal/mol)⁻¹, 9 targets".
std::string range_label(const Series& s, bool temperature, const PanelLayout& p) {
  const std::string unit =
      temperature ? (p.kelvin.empty() ? "" : " " + p.kelvin) : " (" + p.energy + ")\xE2\x81\xBB\xC2\xB9";
  return std::string(temperature ? "T" : "\xCE\xB2") + " = " + short_number(s.x.front()) + " to " +
         short_number(s.x.back()) + unit + "\n" + std::to_string(s.x.size()) + " targets";
}

std::vector<Series> range_series(const Results& a, const PanelLayout& p, bool heat_capacity) {
  std::vector<Series> out;
  for (const RangeResult& r : a.ranges) {
    Series s;
    for (std::size_t t = r.first; t < r.first + r.count; ++t) {
      const TargetResult& target = a.targets[t];
      const Estimate& e = heat_capacity ? target.thermo.heat_capacity : target.thermo.energy;
      s.x.push_back(r.temperature ? *target.target.temperature : target.target.beta);
      s.y.push_back(e.value);
      s.dy.push_back(!target.bootstrap ? e.error
                     : heat_capacity   ? target.bootstrap->heat_capacity
                                       : target.bootstrap->energy);
    }
    s.label = range_label(s, r.temperature, p);
    if (heat_capacity && r.peak.inside) s.peak = &r.peak;
    out.push_back(s);
  }
  return out;
}

// A dashed vertical line at a peak of C_v/k_B, and its legend line.
std::string peak_mark(const Frame& f, const Peak& peak, const std::string& colour) {
  const std::string x = coordinate(f.px(peak.location));
  return "<line class=\"peak\" x1=\"" + x + "\" y1=\"" + coordinate(f.top) + "\" x2=\"" + x + "\" y2=\"" +
         coordinate(f.top + f.height) + "\" stroke=\"" + colour + "\" stroke-width=\"1\" stroke-dasharray=\"5 4\"/>\n";
}

}  // namespace

std::string curve_panel(const Results& a, const PanelLayout& p, double top, bool heat_capacity) {
  const std::vector<Series> series = range_series(a, p, heat_capacity);
  const bool temperature = a.ranges.front().temperature;
  double x_lo = std::numeric_limits<double>::infinity();
  double x_hi = -x_lo;
  double y_lo = x_lo;
  double y_hi = -x_lo;
  for (const Series& s : series) {
    for (std::size_t j = 0; j < s.x.size(); ++j) {
      x_lo = std::min(x_lo, s.x[j]);
      x_hi = std::max(x_hi, s.x[j]);
      if (!std::isfinite(s.y[j])) continue;
      const double bar = std::isfinite(s.dy[j]) ? s.dy[j] : 0.0;
      y_lo = std::min(y_lo, s.y[j] - bar);
      y_hi = std::max(y_hi, s.y[j] + bar);
    }
  }
  Frame f{p.left, top, p.width, p.height, plot::nice_ticks(x_lo, x_hi, 9, true), {}};
  // Room for the caps of the first and last error bars inside the frame.
  f.x = plot::with_margin(f.x, x_lo, x_hi, 8.0, p.width);
  f.y = plot::nice_ticks(std::isfinite(y_lo) ? y_lo : 0.0, std::isfinite(y_hi) ? y_hi : 1.0, 8, true);
  f.y = plot::with_margin(f.y, y_lo, y_hi, 4.0, p.height);
  const std::string x_label = temperature
                                  ? (p.kelvin.empty() ? "reduced temperature T" : "temperature T (" + p.kelvin + ")")
                                  : "inverse temperature \xCE\xB2 (" + p.energy + ")\xE2\x81\xBB\xC2\xB9";
  const std::string errors = error_kind(a);
  std::string out =
      heat_capacity
          ? plot::axes(f, "Heat capacity C_{v}/k_{B}, " + errors, x_label, "heat capacity C_{v}/k_{B} (dimensionless)")
          : plot::axes(f, "Mean potential energy, " + errors, x_label, "\xE2\x9F\xA8U\xE2\x9F\xA9 (" + p.energy + ")");
  std::vector<plot::LegendEntry> entries;
  for (std::size_t s = 0; s < series.size(); ++s) {
    const std::string colour = plot::categorical_colour(s);
    out += plot::error_bars(f, series[s].x, series[s].y, series[s].dy, colour);
    out += plot::curve(f, series[s].x, series[s].y, colour, true);
    // A range whose largest C_v lies at an end shows no peak mark; the legend says why.
    entries.push_back(
        {series[s].label + (heat_capacity && !series[s].peak ? "\nno peak inside: the\nlargest is at an end" : ""),
         colour});
    if (series[s].peak) {
      out += peak_mark(f, *series[s].peak, colour);
      const std::optional<Peak>& error = a.ranges[s].peak_error;
      entries.push_back({"peak at " +
                             (error ? with_error(series[s].peak->location, error->location)
                                    : short_number(series[s].peak->location)) +
                             (temperature ? (p.kelvin.empty() ? "" : " " + p.kelvin) : ""),
                         colour, false, true});
    }
  }
  return out + plot::legend(p.side, top, entries);
}

// The L x L move counts, each row divided by its total: a cell's colour is the fraction of the moves
// from temperature i (row) that went to j (column); the diagonal holds the moves that stayed.
std::string move_panel(const Results& a, const PanelLayout& p, double top) {
  const Array2<std::int32_t>& moves = a.health.transitions_ll;
  const std::int32_t L = moves.extent(1);
  const double side = std::min(p.width, p.height);
  Frame f{p.left,
          top,
          side,
          side,
          plot::nice_ticks(0.5, L + 0.5, 9, false, 1.0),
          plot::nice_ticks(0.5, L + 0.5, 9, false, 1.0)};
  f.x.lo = f.y.lo = 0.5;
  f.x.hi = f.y.hi = L + 0.5;
  f.y.values.clear();
  // Rows run downwards: temperature 1 at the top.
  std::string out = plot::axes(f, "Temperature moves between consecutive snapshots", "to temperature index",
                               "from temperature index (1 at the top)");
  const double cell = side / std::max(L, 1);
  for (std::int32_t i = 1; i <= L; ++i) {
    double total = 0.0;
    for (std::int32_t j = 1; j <= L; ++j) total += moves(i, j);
    for (std::int32_t j = 1; j <= L; ++j) {
      const double share = total > 0.0 ? moves(i, j) / total : 0.0;
      const double x = p.left + (j - 1) * cell;
      const double y = top + (i - 1) * cell;
      out += "<rect x=\"" + coordinate(x) + "\" y=\"" + coordinate(y) + "\" width=\"" + coordinate(cell) +
             "\" height=\"" + coordinate(cell) + "\" fill=\"" +
             (moves(i, j) == 0 ? std::string("#ffffff") : plot::sequential_colour(share)) + "\"><title>" +
             std::to_string(i) + " to " + std::to_string(j) + ": " + std::to_string(moves(i, j)) +
             " moves</title></rect>\n";
      if (L <= 12 && moves(i, j) > 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2f", share);
        out += "<text x=\"" + coordinate(x + cell / 2) + "\" y=\"" + coordinate(y + cell / 2 + 4) +
               "\" font-size=\"11\" text-anchor=\"middle\" fill=\"white\">" + text + "</text>\n";
      }
    }
  }
  // Rows run downwards, so the row labels are drawn here rather than as ticks of an upward axis; on a
  // big matrix only those of the column ticks, which are round numbers far enough apart.
  std::vector<double> rows = f.x.values;
  if (cell >= 14.0) {
    rows.clear();
    for (std::int32_t i = 1; i <= L; ++i) rows.push_back(i);
  }
  for (const double v : rows) {
    out += "<text x=\"" + coordinate(p.left - 6) + "\" y=\"" + coordinate(top + (v - 0.5) * cell + 4) +
           "\" font-size=\"12\" text-anchor=\"end\">" + plot::tick_label(v, 0) + "</text>\n";
  }
  // The square matrix is narrower than the other frames: its bar keeps their distance from the frame.
  return out + plot::colour_bar(p.side - (p.width - side), top, side, 0.0, 1.0, "fraction of the row's moves");
}

std::string short_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string with_error(double value, double error) {
  if (!std::isfinite(value) || !std::isfinite(error) || !(error > 0.0)) {
    return short_number(value) + (std::isnan(error) ? " \xC2\xB1 NaN" : "");
  }
  // Two significant digits of the error as it is printed: 0.0099996 rounds to 0.010, not 0.0100.
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.1e", error);
  const int decimals = std::max(0, 1 - std::atoi(std::strchr(rounded, 'e') + 1));
  if (decimals > 12) return short_number(value) + " \xC2\xB1 " + short_number(error);
  char text[96];
  std::snprintf(text, sizeof text, "%.*f \xC2\xB1 %.*f", decimals, value, decimals, error);
  return text;
}

std::string target_name(const study::Target& target, const std::string& energy, const std::string& kelvin) {
  if (target.temperature) return "T = " + short_number(*target.temperature) + (kelvin.empty() ? "" : " " + kelvin);
  // β in inverse energy units; reduced (no unit) for energies in kT.
  const std::string beta = "\xCE\xB2 = " + short_number(target.beta);
  return kelvin.empty() ? beta : beta + " (" + energy + ")\xE2\x81\xBB\xC2\xB9";
}

std::string error_kind(const Results& a) {
  if (!a.bootstrap) return "one standard error (analytic)";
  return "one standard error (bootstrap, " + std::to_string(a.bootstrap->replicates) + " replicates)";
}

std::string thermo_panels(const Results& a, const PanelLayout& p, double top, double& height) {
  std::string out;
  double y = top;
  if (!a.ranges.empty()) {
    out += curve_panel(a, p, y, true);
    y += p.height + p.gap;
    out += curve_panel(a, p, y, false);
    y += p.height + p.gap;
  }
  if (a.health.transitions_ll.extent(1) > 0) {
    out += move_panel(a, p, y);
    y += std::min(p.width, p.height) + p.gap;
  }
  height += y - top;
  return out;
}

}  // namespace vorpel::report::detail
