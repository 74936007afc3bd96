/*
 * Builds a single SVG page as a string, with the free-energy curves of the targets above the
 * energy histograms of the temperatures. Each panel first scans its data for the largest value,
 * sets up one axis map per direction from it, has the shared frame drawn with those maps, and then
 * appends its curves through the same maps, so ticks and data agree. Text is appended in paint
 * order, later elements lying over earlier ones.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "vorpel/cli/writers.hpp"

namespace vorpel::cli {
namespace {

// Layout of the page, in SVG user units.
constexpr double page_width = 720.0;
constexpr double panel_height = 300.0;
constexpr double margin_left = 70.0;
constexpr double margin_right = 20.0;
constexpr double pmf_top = 50.0;
// 50 + 300 + 80 = 430. The gap of 80 holds the upper panel's tick labels and axis name, which
// reach 34 below its frame, and the lower panel's title, 12 above its own.
constexpr double histogram_top = pmf_top + panel_height + 80.0;
constexpr double page_height = histogram_top + panel_height + 60.0;
constexpr double plot_width = page_width - margin_left - margin_right;

// Coordinates need no more than two decimals; labels use %g.
std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}
std::string label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// Works one character at a time, so the ampersand of an inserted entity is not escaped again.
// Apostrophes stay as they are, which suits element text and double-quoted attributes.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Maps [lo, hi] of the data onto a panel's pixel range; a degenerate range maps to its middle.
struct Axis {
  double lo, hi, from, to;
  // SVG's y grows downwards, so the vertical axes pass the panel's bottom as from and its top as
  // to. With from 350 and to 50, a value halfway up the data range lands at 200. Values outside
  // [lo, hi] are not clamped.
  double operator()(double v) const { return hi > lo ? from + (v - lo) / (hi - lo) * (to - from) : (from + to) / 2; }
};

std::string colour(std::size_t index, std::size_t count) {
  // From blue (cold, first) to red (hot, last).
  const double t = count > 1 ? static_cast<double>(index) / static_cast<double>(count - 1) : 0.0;
  char text[16];
  // Red and blue stay within 30 to 230, two hex digits each. Of three curves the middle one has t
  // = 0.5 and gets 130, 60, 130, which is #823c82; a single curve is blue.
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(30 + 200 * t), 60, static_cast<int>(230 - 200 * t));
  return text;
}

std::string frame(double top, const Axis& x, const Axis& y, const std::string& title, const std::string& x_name,
                  const std::string& y_name) {
  std::string out;
  out += "<rect x=\"" + fixed(margin_left) + "\" y=\"" + fixed(top) + "\" width=\"" + fixed(plot_width) +
         "\" height=\"" + fixed(panel_height) + "\" fill=\"none\" stroke=\"#444\"/>\n";
  out += "<text x=\"" + fixed(margin_left) + "\" y=\"" + fixed(top - 12) + "\" font-size=\"15\">" + escaped(title) +
         "</text>\n";
  // Five ticks at the quarters of each range, not at whole values: bins 1 to 36 are labelled 1,
  // 9.75, 18.5, 27.25 and 36.
  for (int tick = 0; tick <= 4; ++tick) {
    const double xv = x.lo + (x.hi - x.lo) * tick / 4.0;
    const double yv = y.lo + (y.hi - y.lo) * tick / 4.0;
    out += "<text x=\"" + fixed(x(xv)) + "\" y=\"" + fixed(top + panel_height + 16) +
           "\" font-size=\"11\" text-anchor=\"middle\">" + label(xv) + "</text>\n";
    // The extra 4 lowers the text's baseline so that the label sits roughly centred on its tick.
    out += "<text x=\"" + fixed(margin_left - 6) + "\" y=\"" + fixed(y(yv) + 4) +
           "\" font-size=\"11\" text-anchor=\"end\">" + label(yv) + "</text>\n";
  }
  out += "<text x=\"" + fixed(margin_left + plot_width / 2) + "\" y=\"" + fixed(top + panel_height + 34) +
         "\" font-size=\"12\" text-anchor=\"middle\">" + escaped(x_name) + "</text>\n";
  out += "<text x=\"16\" y=\"" + fixed(top + panel_height / 2) + "\" font-size=\"12\" text-anchor=\"middle\" "
         "transform=\"rotate(-90 16 " + fixed(top + panel_height / 2) + ")\">" + escaped(y_name) + "</text>\n";
  return out;
}

std::string pmf_panel(const Analysis& a) {
  bool any = false;
  double top_value = 0.0;
  for (const TargetResult& r : a.targets) {
    for (std::size_t i = 0; i < r.f_i.size(); ++i) {
      if (!std::isfinite(r.f_i[i])) continue;
      any = true;
      // A point without a finite uncertainty still counts towards the scale, with a bar of zero
      // length.
      const double bar = std::isfinite(r.df_i[i]) ? r.df_i[i] : 0.0;
      top_value = std::max(top_value, r.f_i[i] + bar);
    }
  }
  // At least 2 as the upper end keeps the range from collapsing when there is one bin, which then
  // lies at the left end. The inset of 10 on both sides keeps the first and last error bars off
  // the frame.
  const Axis x{1.0, static_cast<double>(std::max(a.nbins, 2)), margin_left + 10, margin_left + plot_width - 10};
  // When every free energy and bar is 0 the range becomes 0 to 1, so the points lie on the bottom
  // line instead of the panel's middle.
  const Axis y{0.0, top_value > 0.0 ? top_value : 1.0, pmf_top + panel_height, pmf_top};
  std::string out = frame(pmf_top, x, y, "Potential of mean force", "state bin", "F_i (energy units)");
  if (!any) {
    out += "<text x=\"" + fixed(margin_left + plot_width / 2) + "\" y=\"" + fixed(pmf_top + panel_height / 2) +
           "\" font-size=\"13\" text-anchor=\"middle\">not computed (see the report)</text>\n";
    // The frame and its axes are kept, but no curve or legend entry follows.
    return out;
  }
  for (std::size_t t = 0; t < a.targets.size(); ++t) {
    const TargetResult& r = a.targets[t];
    const std::string c = colour(t, a.targets.size());
    std::string points;
    std::string bars;
    for (std::size_t i = 0; i < r.f_i.size(); ++i) {
      if (!std::isfinite(r.f_i[i])) continue;  // an empty bin has no free energy to draw
      const double bin = static_cast<double>(i + 1);
      // Skipped bins add no point, so the line runs straight from the last finite bin to the next
      // one.
      points += fixed(x(bin)) + "," + fixed(y(r.f_i[i])) + " ";
      if (std::isfinite(r.df_i[i])) {
        // The lower end stops at 0, the panel's bottom: 0.3 with an uncertainty of 0.5 is drawn
        // from 0 to 0.8. The upper end fits because the scan above included it.
        bars += "<line x1=\"" + fixed(x(bin)) + "\" y1=\"" + fixed(y(std::max(0.0, r.f_i[i] - r.df_i[i]))) +
                "\" x2=\"" + fixed(x(bin)) + "\" y2=\"" + fixed(y(r.f_i[i] + r.df_i[i])) + "\"/>\n";
      }
    }
    out += "<g stroke=\"" + c + "\" fill=\"none\">\n<polyline points=\"" + points + "\"/>\n" + bars + "</g>\n";
    const std::string name = r.target.temperature ? "T = " + label(*r.target.temperature)
                                                  : "beta = " + label(r.target.beta);
    // Legend entries go down the right edge, 14 units apart, in the colour of their curve.
    out += "<text x=\"" + fixed(margin_left + plot_width - 8) + "\" y=\"" + fixed(pmf_top + 16 + 14.0 * static_cast<double>(t)) +
           "\" font-size=\"11\" text-anchor=\"end\" fill=\"" + c + "\">" + escaped(name) + "</text>\n";
  }
  return out;
}

std::string histogram_panel(const Analysis& a) {
  const EnergyHistograms& h = a.histograms;
  const std::int32_t bins = h.count_lm.extent(2);
  // Starting at 1 keeps the vertical range valid when every count is 0.
  double highest_count = 1.0;
  for (std::size_t j = 0; j < h.count_lm.size(); ++j) highest_count = std::max(highest_count, h.count_lm.data()[j]);
  // A width of 0 would collapse the axis, so it then spans one unit.
  const double hi = h.width > 0.0 ? h.lowest + h.width * bins : h.lowest + 1.0;
  const Axis x{h.lowest, hi, margin_left, margin_left + plot_width};
  const Axis y{0.0, highest_count, histogram_top + panel_height, histogram_top};
  std::string out = frame(histogram_top, x, y, "Energy histograms of the temperatures", "potential energy",
                          "snapshots");
  const double width = h.width > 0.0 ? h.width : 1.0;
  for (std::int32_t l = 1; l <= h.count_lm.extent(1); ++l) {
    std::string points;
    for (std::int32_t m = 1; m <= bins; ++m) {
      // Each count is drawn at the centre of its bin: with lowest -100 and width 2, bin 1 lies at
      // -99 and bin 2 at -97.
      points += fixed(x(h.lowest + (m - 0.5) * width)) + "," + fixed(y(h.count_lm(l, m))) + " ";
    }
    // Temperatures are numbered from 1 in count_lm but from 0 in colour and beta_l, hence l - 1.
    const std::string c = colour(static_cast<std::size_t>(l - 1), static_cast<std::size_t>(h.count_lm.extent(1)));
    out += "<polyline fill=\"none\" stroke=\"" + c + "\" points=\"" + points + "\"><title>temperature " +
           std::to_string(l) + ", beta = " + label(a.beta_l[static_cast<std::size_t>(l - 1)]) +
           "</title></polyline>\n";
  }
  return out;
}

}  // namespace

std::string write_svg(const Analysis& analysis) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The size and the viewBox are the same numbers, so one user unit is one pixel at natural size.
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(page_width) + "\" height=\"" +
         fixed(page_height) + "\" viewBox=\"0 0 " + fixed(page_width) + " " + fixed(page_height) +
         "\" font-family=\"sans-serif\">\n";
  // Must come before the panels, or the white background would cover them.
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += pmf_panel(analysis);
  out += histogram_panel(analysis);
  out += "</svg>\n";
  return out;
}

}  // namespace vorpel::cli
