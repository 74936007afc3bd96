#pragma once
// Pieces of the SVG plots: round-number ticks, framed panels with labelled axes, curves with gaps,
// error bars with caps, legends and colour scales. Every function returns SVG text.

#include <cstddef>
#include <string>
#include <vector>

namespace vorpel::report::plot {

// Ticks at the multiples of a round step (1, 2 or 5 times a power of ten) in an axis range.
struct Ticks {
  double lo = 0.0;  // the axis range
  double hi = 1.0;
  int decimals = 0;  // digits after the point that every tick label needs
  std::vector<double> values;
};

// At most `at_most` (>= 2) ticks over [lo, hi] with the smallest round step that allows it. With
// `extend` the axis range grows to the enclosing multiples of the step (for data ranges); without it,
// the range stays [lo, hi] and the ticks are the multiples inside it (for a range the user gave). An
// empty or non-finite range becomes a small range around its value. Steps below `min_step` are not
// used (1 keeps the ticks of bin numbers on whole numbers).
Ticks nice_ticks(double lo, double hi, int at_most, bool extend, double min_step = 0.0);

// The tick's text: fixed notation with `decimals` digits, "0" for a negative zero.
std::string tick_label(double value, int decimals);

// Numbers in SVG attributes (two decimals) and text with &, <, >, " escaped.
std::string coordinate(double value);
std::string escaped(const std::string& text);

// Text for an SVG <text> element of `font_size`: escaped, and each "_{...}" a subscript (a smaller
// tspan below the baseline), so that "C_{v}/k_{B}" reads as C-sub-v over k-sub-B.
std::string rich_text(const std::string& text, double font_size);

// The axis range widened, where needed, so that data from `data_lo` to `data_hi` lie at least
// `margin` pixels inside an axis `length` pixels long: no dot or error-bar cap is cut by the frame.
// The ticks stay where they are.
Ticks with_margin(Ticks axis, double data_lo, double data_hi, double margin, double length);

// A panel: its box on the page, in SVG user units, and the axis ranges drawn in it.
struct Frame {
  double left = 0.0;
  double top = 0.0;
  double width = 0.0;
  double height = 0.0;
  Ticks x;
  Ticks y;
  double px(double value) const;  // page coordinates of a data value
  double py(double value) const;
};

// The box, grid-free tick marks with labels (class "tick-x", "tick-y"), the title and the axis labels
// (class "axis-x", "axis-y").
std::string axes(const Frame& frame, const std::string& title, const std::string& x_label, const std::string& y_label);

// A line through the points in order, broken wherever a value is not finite (nothing is drawn across
// it), with a dot at every finite point; with `open` (one flag per point) a flagged point's dot is
// hollow.
std::string curve(const Frame& frame, const std::vector<double>& x, const std::vector<double>& y,
                  const std::string& colour, bool dots, const std::vector<bool>& open = {});

// A vertical bar from y - dy to y + dy with a cap at each end, for every point with finite y and dy.
std::string error_bars(const Frame& frame, const std::vector<double>& x, const std::vector<double>& y,
                       const std::vector<double>& dy, const std::string& colour);

// Contour lines of z over the grid of points (x[i], y[j]), z x fastest (z[i + x.size() * j]), at each
// of `levels`, by marching squares: straight pieces across every grid square whose corners are finite
// and lie on both sides of a level (a saddle split by the value at its centre). One path per level
// (class "contour").
std::string contour_lines(const Frame& frame, const std::vector<double>& x, const std::vector<double>& y,
                          const std::vector<double>& z, const std::vector<double>& levels, const std::string& colour);

struct LegendEntry {
  std::string label;
  std::string colour;
  bool open_dot = false;  // the swatch is a hollow dot (what `curve` draws for a flagged point), not a line
  bool dashed = false;    // the swatch is a dashed line
};
// A legend box whose top-left corner is (left, top), one swatch and label per entry (class "legend"); a
// '\n' in a label continues it on another line.
std::string legend(double left, double top, const std::vector<LegendEntry>& entries);

// Colours: a categorical palette for a few curves and a sequential scale (t in [0, 1], cold to hot).
std::string categorical_colour(std::size_t index);
std::string sequential_colour(double t);
// The perceptually uniform viridis map (t in [0, 1], dark blue to yellow), for heat maps.
std::string viridis_colour(double t);

// A vertical colour bar for values in [lo, hi] at (left, top) with round-number ticks and a label.
// `colour` maps [0, 1] to a colour (sequential_colour by default).
std::string colour_bar(double left, double top, double height, double lo, double hi, const std::string& label,
                       std::string (*colour)(double) = sequential_colour);

}  // namespace vorpel::report::plot
