/*
 * Builds the pieces of an SVG plot as strings, with no state kept between calls. A caller gets
 * axis ranges and tick positions from the tick functions, puts them in a Frame and passes that to
 * the drawing functions, which map data to pixels through Frame::px and Frame::py and print every
 * position through coordinate. The ranges must therefore be final before anything is drawn, or
 * axes and data will disagree. Each drawing function returns a closed group (an empty legend gives
 * nothing), and the order in which the caller joins the groups decides what covers what. Labels go
 * through rich_text or escaped on their way into the markup.
 */
#include "vorpel/report/plot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "textio/render.hpp"

namespace vorpel::report::plot {
namespace {

constexpr double tick_length = 5.0;
constexpr double cap_half_width = 3.5;
// The legend box is 8 + 16 per row high. pmf_panel and first_panels in svg.cpp repeat these
// numbers as literals to size the panel and to put the colour bar below the legend, so change them
// together.
constexpr double legend_line = 16.0;  // height of a legend row

// Uses only the size of k, so tick_value has to divide for a negative power. Repeated
// multiplication by 10 stays exact up to 10^22, the last power of ten a double holds exactly.
double power_of_ten(int k) {
  double p = 1.0;
  for (int i = 0; i < std::abs(k); ++i) p *= 10.0;
  return p;
}

// i * m * 10^k, computed so that a decimal tick such as 0.3 is the double nearest to it: a negative
// power divides by an exact 10^-k instead of multiplying by an inexact 10^k.
double tick_value(double i, int m, int k) { return k >= 0 ? i * m * power_of_ten(k) : i * m / power_of_ten(-k); }

}  // namespace

// With `extend` the range grows outwards to whole steps; without it the range stays as given and
// the ticks lie inside. For 0 to 1 with at most 6 ticks the search starts at k = -2, where 0.01,
// 0.02 and 0.05 give 101, 51 and 21 ticks; then 0.1 gives 11 and 0.2 gives 6, which wins with one
// decimal.
Ticks nice_ticks(double lo, double hi, int at_most, bool extend, double min_step) {
  // An infinite or NaN end would reach the logarithm below and give a k that cannot be converted
  // to int.
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    lo = 0.0;
    hi = 1.0;
  }
  if (hi < lo) std::swap(lo, hi);
  // A single value has no width to divide into steps, and log10(0) is minus infinity. So 5 becomes
  // 4.5 to 5.5, and 0 becomes -0.5 to 0.5.
  if (!(hi > lo)) {
    const double half = lo != 0.0 ? std::abs(lo) * 0.1 : 0.5;
    lo -= half;
    hi += half;
  }
  // The split below divides by at_most - 1, so fewer than 2 ticks cannot be asked for.
  at_most = std::max(at_most, 2);
  // Steps grow 1, 2, 5, 10, ...; the first one that gives few enough ticks wins. Start one decade
  // below the even split so that no round step is skipped.
  int k = static_cast<int>(std::floor(std::log10((hi - lo) / (at_most - 1)))) - 1;
  constexpr double slack = 1e-9;  // an end that is a multiple of the step up to rounding is one
  while (true) {
    for (const int m : {1, 2, 5}) {
      const double step = tick_value(1.0, m, k);
      // A min_step of 1 keeps the ticks of counts and bin numbers whole: 0.5 is passed over even
      // if its ticks would fit.
      if (step < min_step) continue;
      // The ends are counted in steps, and the slack pushes each against its rounding direction.
      // 0.3 / 0.1 comes out just below 3 in doubles: as an upper end without `extend` it would
      // round down to 2 and lose the last tick.
      const double first = extend ? std::floor(lo / step + slack) : std::ceil(lo / step - slack);
      const double last = extend ? std::ceil(hi / step - slack) : std::floor(hi / step + slack);
      if (last - first + 1.0 > at_most) continue;
      Ticks ticks;
      // Each tick is computed from its whole index rather than by adding the step repeatedly, so
      // rounding errors do not pile up along the axis.
      for (double i = first; i <= last; i += 1.0) ticks.values.push_back(tick_value(i, m, k));
      // With `extend` there is at least one tick, which front() and back() rely on. Without it the
      // list can be empty: 1.2 to 1.8 with a min_step of 1 gives first = 2 and last = 1.
      ticks.lo = extend ? ticks.values.front() : lo;
      ticks.hi = extend ? ticks.values.back() : hi;
      // A step of m * 10^k needs -k digits after the point: 0.2 has k = -1 and one digit, while 20
      // has k = 1 and none.
      ticks.decimals = std::max(0, -k);
      return ticks;
    }
    ++k;
  }
}

std::string tick_label(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string out = text;
  // A small negative value can round to a zero that keeps its sign: -0.001 at two decimals prints
  // as "-0.00" and leaves here as "0.00".
  if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

std::string coordinate(double value) { return tick_label(value, 2); }

// Works on one character at a time, so the ampersands it writes are not escaped again. The single
// quote passes unchanged, which means the result belongs in element text or in a double-quoted
// attribute.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

std::string rich_text(const std::string& text, double font_size) {
  const std::string shift = coordinate(0.3 * font_size);
  std::string out;
  bool lowered = false;  // the last piece was a subscript
  for (std::size_t start = 0;;) {
    const std::size_t open = text.find("_{", start);
    // An opening "_{" without a closing brace leaves `close` at npos, and the rest of the text is
    // then printed literally as the last piece.
    const std::size_t close = open == std::string::npos ? open : text.find('}', open);
    const std::string plain = escaped(text.substr(start, close == std::string::npos ? close : open - start));
    // An empty piece between two adjacent subscripts writes nothing and leaves `lowered` set, so
    // the second subscript gets dy 0 and does not sink further.
    if (lowered && !plain.empty()) {
      // librsvg drops a tspan's leading blank, even a no-break one: the gap is an offset instead.
      const bool blank = plain[0] == ' ';
      out += "<tspan dy=\"-" + shift + "\"" + (blank ? " dx=\"" + coordinate(0.3 * font_size) + "\"" : "") + ">" +
             plain.substr(blank ? 1 : 0) + "</tspan>";
      lowered = false;
    } else {
      out += plain;
    }
    if (close == std::string::npos) return out;
    out += "<tspan dy=\"" + (lowered ? std::string("0") : shift) + "\" font-size=\"" + coordinate(0.75 * font_size) +
           "\">" + escaped(text.substr(open + 2, close - open - 2)) + "</tspan>";
    lowered = true;
    start = close + 1;
  }
}

// Only lo and hi of the axis can change, and only outwards. The tick values and decimals stay, so
// the labels remain round numbers even though the ends no longer are.
Ticks with_margin(Ticks axis, double data_lo, double data_hi, double margin, double length) {
  if (!std::isfinite(data_lo) || !std::isfinite(data_hi) || !(length > 2.0 * margin)) return axis;
  // Solve for the range [lo, hi] in which data_lo and data_hi sit `margin` pixels from the ends, then
  // keep the wider of that and the ticks' own range at each end.
  const double per_pixel = (axis.hi - axis.lo) / length;
  const double lo = std::min(axis.lo, data_lo - margin * per_pixel);
  const double hi = std::max(axis.hi, data_hi + margin * per_pixel);
  axis.lo = lo;
  axis.hi = hi;
  return axis;
}

// Linear without clamping: a value outside the range lands outside the frame. Both mappings divide
// by the axis width, so hi must differ from lo.
double Frame::px(double value) const { return left + (value - x.lo) / (x.hi - x.lo) * width; }
// SVG y grows downwards, hence the subtraction from the bottom edge. With top 50, height 300 and a
// range of 0 to 10, the value 0 maps to 350 and 10 maps to 50.
double Frame::py(double value) const { return top + height - (value - y.lo) / (y.hi - y.lo) * height; }

std::string axes(const Frame& f, const std::string& title, const std::string& x_label, const std::string& y_label) {
  const std::string bottom = coordinate(f.top + f.height);
  std::string out = "<g class=\"axes\">\n";
  out += "<rect x=\"" + coordinate(f.left) + "\" y=\"" + coordinate(f.top) + "\" width=\"" + coordinate(f.width) +
         "\" height=\"" + coordinate(f.height) + "\" fill=\"none\" stroke=\"#333\" stroke-width=\"1\"/>\n";
  out += "<text class=\"title\" x=\"" + coordinate(f.left) + "\" y=\"" + coordinate(f.top - 14) +
         "\" font-size=\"16\" font-weight=\"bold\">" + rich_text(title, 16) + "</text>\n";
  for (const double v : f.x.values) {
    const std::string x = coordinate(f.px(v));
    out += "<line x1=\"" + x + "\" y1=\"" + bottom + "\" x2=\"" + x + "\" y2=\"" +
           coordinate(f.top + f.height - tick_length) + "\" stroke=\"#333\"/>\n";
    out += "<text class=\"tick-x\" x=\"" + x + "\" y=\"" + coordinate(f.top + f.height + 17) +
           "\" font-size=\"12\" text-anchor=\"middle\">" + tick_label(v, f.x.decimals) + "</text>\n";
  }
  for (const double v : f.y.values) {
    const std::string y = coordinate(f.py(v));
    out += "<line x1=\"" + coordinate(f.left) + "\" y1=\"" + y + "\" x2=\"" + coordinate(f.left + tick_length) +
           "\" y2=\"" + y + "\" stroke=\"#333\"/>\n";
    out += "<text class=\"tick-y\" x=\"" + coordinate(f.left - 7) + "\" y=\"" + coordinate(f.py(v) + 4) +
           "\" font-size=\"12\" text-anchor=\"end\">" + tick_label(v, f.y.decimals) + "</text>\n";
  }
  out += "<text class=\"axis-x\" x=\"" + coordinate(f.left + f.width / 2) + "\" y=\"" +
         coordinate(f.top + f.height + 40) + "\" font-size=\"14\" text-anchor=\"middle\">" + rich_text(x_label, 14) +
         "</text>\n";
  // The same point serves as text position and as centre of rotation, so the label turns in place;
  // moving one without the other would swing it away.
  const std::string yx = coordinate(f.left - 58);
  const std::string yy = coordinate(f.top + f.height / 2);
  out += "<text class=\"axis-y\" x=\"" + yx + "\" y=\"" + yy + "\" font-size=\"14\" text-anchor=\"middle\" " +
         "transform=\"rotate(-90 " + yx + " " + yy + ")\">" + rich_text(y_label, 14) + "</text>\n";
  return out + "</g>\n";
}

std::string curve(const Frame& f, const std::vector<double>& x, const std::vector<double>& y, const std::string& colour,
                  bool dots, const std::vector<bool>& open) {
  std::string out = "<g class=\"curve\" stroke=\"" + colour + "\" fill=\"none\" stroke-width=\"1.5\">\n";
  std::string points;
  std::size_t in_segment = 0;
  // Ends the current run of finite points. A run of one point gives no polyline, so such a point
  // shows only if `dots` is set: y = 1, 2, NaN, 4 draws one line over the first two and leaves 4
  // to its dot.
  const auto flush = [&] {
    if (in_segment >= 2) out += "<polyline points=\"" + points + "\"/>\n";
    points.clear();
    in_segment = 0;
  };
  // Circles are collected apart and appended after the last polyline, because SVG paints later
  // elements over earlier ones: the white fill of a hollow dot then hides the line beneath it.
  std::string marks;
  for (std::size_t j = 0; j < x.size() && j < y.size(); ++j) {
    if (!std::isfinite(x[j]) || !std::isfinite(y[j])) {
      flush();  // a gap: nothing is known between the neighbours of this point
      continue;
    }
    points += (in_segment ? " " : "") + coordinate(f.px(x[j])) + "," + coordinate(f.py(y[j]));
    ++in_segment;
    if (dots) {
      // `open` may be shorter than the data or empty; points beyond its end get filled dots.
      const bool hollow = j < open.size() && open[j];
      marks += "<circle cx=\"" + coordinate(f.px(x[j])) + "\" cy=\"" + coordinate(f.py(y[j])) +
               (hollow ? "\" r=\"3\" class=\"open\" fill=\"white\" stroke=\"" + colour + "\" stroke-width=\"1.2\"/>\n"
                       : "\" r=\"2.5\"/>\n");
    }
  }
  flush();
  if (!marks.empty()) out += "<g fill=\"" + colour + "\" stroke=\"none\">\n" + marks + "</g>\n";
  return out + "</g>\n";
}

std::string error_bars(const Frame& f, const std::vector<double>& x, const std::vector<double>& y,
                       const std::vector<double>& dy, const std::string& colour) {
  std::string out = "<g class=\"error-bars\" stroke=\"" + colour + "\" stroke-width=\"1.2\">\n";
  for (std::size_t j = 0; j < x.size() && j < y.size() && j < dy.size(); ++j) {
    // An unknown or negative error draws no bar. An error of zero does draw one, with both caps on
    // the point itself.
    if (!std::isfinite(x[j]) || !std::isfinite(y[j]) || !std::isfinite(dy[j]) || dy[j] < 0.0) continue;
    const std::string cx = coordinate(f.px(x[j]));
    // The caps are offset in pixels after the mapping, so their width does not depend on the scale
    // of the x axis.
    const std::string left = coordinate(f.px(x[j]) - cap_half_width);
    const std::string right = coordinate(f.px(x[j]) + cap_half_width);
    const std::string low = coordinate(f.py(y[j] - dy[j]));
    const std::string high = coordinate(f.py(y[j] + dy[j]));
    out += "<line x1=\"" + cx + "\" y1=\"" + low + "\" x2=\"" + cx + "\" y2=\"" + high + "\"/>\n";
    out += "<line class=\"cap\" x1=\"" + left + "\" y1=\"" + low + "\" x2=\"" + right + "\" y2=\"" + low + "\"/>\n";
    out += "<line class=\"cap\" x1=\"" + left + "\" y1=\"" + high + "\" x2=\"" + right + "\" y2=\"" + high + "\"/>\n";
  }
  return out + "</g>\n";
}

namespace {

// The points where `level` crosses the edges of one grid square, corners in order (i, j), (i+1, j),
// (i+1, j+1), (i, j+1); edge e runs from corner e to corner e + 1. Two crossings make one piece, four
// (a saddle) two, paired as the value at the centre says.
std::string square_pieces(const Frame& f, const double (&cx)[4], const double (&cy)[4], const double (&cz)[4],
                          double level) {
  std::vector<std::pair<double, double>> crossings;
  std::vector<int> edges;
  for (int e = 0; e < 4; ++e) {
    const int p = e;
    const int q = (e + 1) % 4;
    // A corner exactly at the level counts as above. An edge is used only if its ends fall on
    // different sides, so the division below never meets equal values, and going round the square
    // gives 0, 2 or 4 crossings.
    if ((cz[p] >= level) == (cz[q] >= level)) continue;
    // Linear interpolation along the edge: values 1 and 3 with level 1.5 give u = 0.25, a quarter
    // of the way from p to q.
    const double u = (level - cz[p]) / (cz[q] - cz[p]);
    crossings.emplace_back(cx[p] + u * (cx[q] - cx[p]), cy[p] + u * (cy[q] - cy[p]));
    edges.push_back(e);
  }
  const auto piece = [&](std::size_t a, std::size_t b) {
    return "M" + coordinate(f.px(crossings[a].first)) + "," + coordinate(f.py(crossings[a].second)) + "L" +
           coordinate(f.px(crossings[b].first)) + "," + coordinate(f.py(crossings[b].second));
  };
  if (crossings.size() == 2) return piece(0, 1);
  if (crossings.size() != 4) return {};
  // Corner 0 above the level with the centre: it joins corner 2, and the pieces cut off corners 1 and 3.
  const bool centre_above = (cz[0] + cz[1] + cz[2] + cz[3]) / 4.0 >= level;
  // With four crossings, crossing e lies on edge e, so piece(0, 1) cuts off corner 1 and piece(2,
  // 3) corner 3. Values 4, 0, 4, 0 at level 1 have a centre of 2, above like corner 0, and take
  // this branch.
  if ((cz[0] >= level) == centre_above) return piece(0, 1) + piece(2, 3);
  return piece(3, 0) + piece(1, 2);
}

}  // namespace

// `z` holds one value per grid point with x running fastest, z[i + nx * j], and must cover all
// x.size() * y.size() points.
std::string contour_lines(const Frame& f, const std::vector<double>& x, const std::vector<double>& y,
                          const std::vector<double>& z, const std::vector<double>& levels, const std::string& colour) {
  std::string out = "<g class=\"contour\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1\">\n";
  const std::size_t nx = x.size();
  for (const double level : levels) {
    std::string path;
    // Adding 1 on the left instead of subtracting on the right keeps the unsigned comparison right
    // for an empty grid; fewer than two points along an axis give no squares.
    for (std::size_t j = 0; j + 1 < y.size(); ++j) {
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const double cz[4] = {z[i + nx * j], z[i + 1 + nx * j], z[i + 1 + nx * (j + 1)], z[i + nx * (j + 1)]};
        // A square with a non-finite corner is left out, so contour lines stop at the edge of the
        // unvisited bins.
        if (!std::all_of(std::begin(cz), std::end(cz), [](double v) { return std::isfinite(v); })) continue;
        const double cx[4] = {x[i], x[i + 1], x[i + 1], x[i]};
        const double cy[4] = {y[j], y[j], y[j + 1], y[j + 1]};
        path += square_pieces(f, cx, cy, cz, level);
      }
    }
    if (!path.empty()) out += "<path d=\"" + path + "\"><title>" + textio::shortest(level) + "</title></path>\n";
  }
  return out + "</g>\n";
}

std::string legend(double left, double top, const std::vector<LegendEntry>& entries) {
  if (entries.empty()) return {};
  // The labels are split before anything is drawn, because the box comes first in the markup and
  // needs the number of rows and the longest line.
  std::vector<std::vector<std::string>> lines;
  std::size_t longest = 0;
  std::size_t rows = 0;
  for (const LegendEntry& e : entries) {
    lines.emplace_back();
    // The `<=` gives an empty label one empty line, so each entry keeps a row for its symbol.
    // "a\nb" gives two lines, and start then stands at 4, past the size of 3.
    for (std::size_t start = 0; start <= e.label.size();) {
      const std::size_t stop = std::min(e.label.find('\n', start), e.label.size());
      lines.back().push_back(e.label.substr(start, stop - start));
      longest = std::max(longest, stop - start);
      start = stop + 1;
    }
    rows += lines.back().size();
  }
  // The text is not measured: 6.5 pixels per byte is an estimate, and the bytes of any subscript
  // markup count too. A longest line of 10 gives a width of 99.
  const double width = 34.0 + 6.5 * static_cast<double>(longest);
  std::string out = "<g class=\"legend-box\">\n<rect x=\"" + coordinate(left) + "\" y=\"" + coordinate(top) +
                    "\" width=\"" + coordinate(width) + "\" height=\"" +
                    coordinate(8.0 + legend_line * static_cast<double>(rows)) + "\" fill=\"white\" stroke=\"#999\"/>\n";
  std::size_t row = 0;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    // The symbol sits beside the first line of its label; `row` advances only in the text loop
    // below, once per line.
    const double y = top + 4.0 + legend_line * (static_cast<double>(row) + 0.5);
    if (entries[j].open_dot) {
      out += "<circle cx=\"" + coordinate(left + 15) + "\" cy=\"" + coordinate(y) +
             "\" r=\"3\" fill=\"white\" stroke=\"" + entries[j].colour + "\" stroke-width=\"1.2\"/>\n";
    } else {
      out += "<line x1=\"" + coordinate(left + 6) + "\" y1=\"" + coordinate(y) + "\" x2=\"" + coordinate(left + 24) +
             "\" y2=\"" + coordinate(y) + "\" stroke=\"" + entries[j].colour + "\" stroke-width=\"2\"" +
             (entries[j].dashed ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
    }
    for (const std::string& line : lines[j]) {
      const double line_y = top + 4.0 + legend_line * (static_cast<double>(row++) + 0.5);
      out += "<text class=\"legend\" x=\"" + coordinate(left + 29) + "\" y=\"" + coordinate(line_y + 4) +
             "\" font-size=\"12\">" + rich_text(line, 12) + "</text>\n";
    }
  }
  return out + "</g>\n";
}

std::string categorical_colour(std::size_t index) {
  static constexpr std::array<const char*, 10> palette = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                                          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  // Colours repeat after the tenth: index 10 gets the colour of index 0.
  return palette[index % palette.size()];
}

namespace {

// The colour at t in [0, 1] of a map given by equally spaced stops, linear in between.
template <std::size_t stops>
std::string interpolated(const double (&rgb)[stops][3], double t) {
  constexpr int last = static_cast<int>(stops) - 1;
  // Any non-finite t, plus infinity included, takes the first stop's colour; finite values outside
  // the range take the nearest end.
  t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
  // The cap keeps t = 1 in the last interval with u = 1, where s + 1 would otherwise run past the
  // table. With the five stops of sequential_colour, t = 0.6 gives s = 2 and u = 0.4, and the red
  // part becomes 177 + 0.4 * 48 = 196.
  const int s = std::min(static_cast<int>(t * last), last - 1);
  const double u = t * last - s;
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x",
                static_cast<int>(std::lround(rgb[s][0] + u * (rgb[s + 1][0] - rgb[s][0]))),
                static_cast<int>(std::lround(rgb[s][1] + u * (rgb[s + 1][1] - rgb[s][1]))),
                static_cast<int>(std::lround(rgb[s][2] + u * (rgb[s + 1][2] - rgb[s][2]))));
  return text;
}

}  // namespace

std::string sequential_colour(double t) {
  // Deep blue (cold) through purple and red to orange (hot); every stop stays dark enough on white.
  static constexpr double stops[][3] = {{13, 8, 135}, {106, 0, 168}, {177, 42, 144}, {225, 100, 98}, {242, 150, 40}};
  return interpolated(stops, t);
}

std::string viridis_colour(double t) {
  // viridis at every eighth of its range (matplotlib's table).
  static constexpr double stops[][3] = {{68, 1, 84},    {71, 45, 123}, {59, 82, 139},  {44, 114, 142}, {33, 145, 140},
                                        {40, 174, 128}, {94, 201, 98}, {173, 220, 48}, {253, 231, 37}};
  return interpolated(stops, t);
}

std::string colour_bar(double left, double top, double height, double lo, double hi, const std::string& label,
                       std::string (*colour)(double)) {
  constexpr int steps = 64;
  constexpr double width = 14.0;
  std::string out = "<g class=\"colour-bar\">\n";
  // Each strip takes the colour at its middle, and its extra half pixel of height covers the seam
  // to the next one. The outline is drawn afterwards so that it stays on top.
  for (int s = 0; s < steps; ++s) {
    // Top is hot: the highest value at the top, as on the y axis.
    const double t = 1.0 - (s + 0.5) / steps;
    out += "<rect x=\"" + coordinate(left) + "\" y=\"" + coordinate(top + height * s / steps) + "\" width=\"" +
           coordinate(width) + "\" height=\"" + coordinate(height / steps + 0.5) + "\" fill=\"" + colour(t) + "\"/>\n";
  }
  out += "<rect x=\"" + coordinate(left) + "\" y=\"" + coordinate(top) + "\" width=\"" + coordinate(width) +
         "\" height=\"" + coordinate(height) + "\" fill=\"none\" stroke=\"#333\"/>\n";
  Ticks ticks = nice_ticks(lo, hi, 6, false);
  if (!(hi > lo)) ticks.values = {lo};  // one value: one tick, in the middle
  for (const double v : ticks.values) {
    // Ticks are placed by the `lo` and `hi` passed in, the range the strips show, and not by
    // ticks.lo and ticks.hi, which nice_ticks widens for a single value.
    const double y = hi > lo ? top + height * (hi - v) / (hi - lo) : top + height / 2;
    out += "<line x1=\"" + coordinate(left + width) + "\" y1=\"" + coordinate(y) + "\" x2=\"" +
           coordinate(left + width + 4) + "\" y2=\"" + coordinate(y) + "\" stroke=\"#333\"/>\n";
    out += "<text class=\"tick-colour\" x=\"" + coordinate(left + width + 7) + "\" y=\"" + coordinate(y + 4) +
           "\" font-size=\"12\">" + tick_label(v, ticks.decimals) + "</text>\n";
  }
  const std::string lx = coordinate(left + width + 62);
  const std::string ly = coordinate(top + height / 2);
  out += "<text class=\"axis-colour\" x=\"" + lx + "\" y=\"" + ly + "\" font-size=\"14\" text-anchor=\"middle\" " +
         "transform=\"rotate(-90 " + lx + " " + ly + ")\">" + rich_text(label, 14) + "</text>\n";
  return out + "</g>\n";
}

}  // namespace vorpel::report::plot
