// The plots of `vorpel`: round ticks, units, legends, error bars and gaps; PNG and PDF through librsvg.

#include "cli_fixture.hpp"

namespace {

using namespace cli_test;
using cli_test::vorpel;  // the program, where a bare `vorpel` names it rather than the namespace

// ---- plots ----

// True when every value is an integer multiple of one step of 1, 2 or 5 times a power of ten, and
// consecutive values differ by exactly that step.
::testing::AssertionResult round_ticks(const std::vector<double>& values) {
  if (values.size() < 2) return ::testing::AssertionFailure() << "fewer than two ticks";
  const double step = values[1] - values[0];
  const double decade = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
  const double mantissa = step / decade;
  if (std::abs(mantissa - 1) > 1e-9 && std::abs(mantissa - 2) > 1e-9 && std::abs(mantissa - 5) > 1e-9) {
    return ::testing::AssertionFailure() << "step " << step << " is not 1, 2 or 5 times a power of ten";
  }
  for (std::size_t j = 0; j < values.size(); ++j) {
    const double multiple = values[j] / step;
    if (std::abs(multiple - std::round(multiple)) > 1e-6) {
      return ::testing::AssertionFailure() << values[j] << " is not a multiple of " << step;
    }
    if (j > 0 && std::abs(values[j] - values[j - 1] - step) > 1e-9 * std::abs(step)) {
      return ::testing::AssertionFailure() << "uneven ticks at " << values[j];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(CliPlot, TicksAreRoundNumbersThatCoverTheRange) {
  struct Case {
    double lo, hi;
    int at_most;
    bool extend;
    double min_step;
    std::vector<std::string> labels;  // the tick labels as drawn
    double axis_lo, axis_hi;
  };
  const Case cases[] = {
      // The odd ticks (4.771, 3.578, 9.976, 27.25) came from a range split in four.
      {0.0, 4.771, 8, true, 0.0, {"0", "1", "2", "3", "4", "5"}, 0.0, 5.0},
      {3.578, 27.25, 8, true, 0.0, {"0", "5", "10", "15", "20", "25", "30"}, 0.0, 30.0},
      {-180.0, 180.0, 9, false, 0.0, {"-150", "-100", "-50", "0", "50", "100", "150"}, -180.0, 180.0},
      // Nine ticks a hundredth apart are too many: a step of 0.02 from -0.04 to 0.06.
      {-0.0213, 0.0468, 8, true, 0.0, {"-0.04", "-0.02", "0.00", "0.02", "0.04", "0.06"}, -0.04, 0.06},
      {0.1, 0.7, 8, true, 0.0, {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7"}, 0.1, 0.7},
      {1.0, 3.0, 9, false, 1.0, {"1", "2", "3"}, 1.0, 3.0},  // bin numbers stay whole
      {1.0, 36.0, 9, false, 1.0, {"5", "10", "15", "20", "25", "30", "35"}, 1.0, 36.0},
      {-51234.0,
       -48000.0,
       8,
       true,
       0.0,
       {"-51500", "-51000", "-50500", "-50000", "-49500", "-49000", "-48500", "-48000"},
       -51500.0,
       -48000.0},
      {2.0, 2.0, 8, true, 0.0, {"1.8", "1.9", "2.0", "2.1", "2.2"}, 1.8, 2.2},  // one value: a range around it
      {0.0, 0.0, 8, true, 0.0, {"-0.6", "-0.4", "-0.2", "0.0", "0.2", "0.4", "0.6"}, -0.6, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + " to " + std::to_string(c.hi));
    const vorpel::report::plot::Ticks ticks =
        vorpel::report::plot::nice_ticks(c.lo, c.hi, c.at_most, c.extend, c.min_step);
    std::vector<std::string> labels;
    for (const double v : ticks.values) labels.push_back(vorpel::report::plot::tick_label(v, ticks.decimals));
    EXPECT_LE(static_cast<int>(ticks.values.size()), c.at_most);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(ticks.lo, c.axis_lo);
    EXPECT_EQ(ticks.hi, c.axis_hi);
  }
  // A seeded sweep of ranges: always round, never too many, the data inside the axis.
  std::uint64_t state = 12345;
  const auto uniform = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int trial = 0; trial < 2000; ++trial) {
    const double scale = std::pow(10.0, std::floor(uniform() * 12.0) - 6.0);
    const double lo = (uniform() - 0.5) * 10.0 * scale;
    const double hi = lo + uniform() * 10.0 * scale + scale * 1e-3;
    const int at_most = 5 + static_cast<int>(uniform() * 6.0);
    const bool extend = trial % 2 == 0;
    const vorpel::report::plot::Ticks ticks = vorpel::report::plot::nice_ticks(lo, hi, at_most, extend);
    SCOPED_TRACE("seed 12345, trial " + std::to_string(trial) + ": " + std::to_string(lo) + " to " +
                 std::to_string(hi));
    ASSERT_LE(static_cast<int>(ticks.values.size()), at_most);
    ASSERT_FALSE(ticks.values.empty());
    if (ticks.values.size() >= 2) {
      ASSERT_TRUE(round_ticks(ticks.values));
    }
    ASSERT_LE(ticks.lo, lo);
    ASSERT_GE(ticks.hi, hi);
  }
  EXPECT_EQ(vorpel::report::plot::tick_label(-0.0001, 2), "0.00");  // never "-0.00"
}

// The texts of <text class="CLASS" ...>TEXT</text> elements, in document order.
std::vector<std::string> texts_of_class(const std::string& svg, const std::string& cls) {
  std::vector<std::string> texts;
  const std::string open = "<text class=\"" + cls + "\"";
  for (std::size_t at = 0; (at = svg.find(open, at)) != std::string::npos; ++at) {
    const std::size_t from = svg.find('>', at) + 1;
    texts.push_back(svg.substr(from, svg.find("</text>", from) - from));
  }
  return texts;
}

std::vector<double> numbers_in(const std::vector<std::string>& texts) {
  std::vector<double> values;
  for (const std::string& t : texts) values.push_back(std::stod(t));
  return values;
}

std::size_t count_of(const std::string& text, const std::string& what, std::size_t from = 0,
                     std::size_t to = std::string::npos) {
  std::size_t n = 0;
  for (std::size_t at = from; (at = text.find(what, at)) != std::string::npos && at < to; ++at) ++n;
  return n;
}

// The small run with state bin 2 never visited: its potential of mean force has a hole.
void write_small_with_empty_bin(const fs::path& dir) {
  write_small(dir);
  std::string states;
  for (int j = 0; j < 100; ++j) states += (j % 3 == 0 ? "1\n" : "3\n");
  write_text(dir / "psi_state.dat", states);
}

TEST(CliPlot, SvgHasRoundTicksUnitsLegendCapsAndGaps) {
  Scratch scratch("plot");
  write_small_with_empty_bin(scratch / "data");
  const fs::path svg_path = scratch / "pmf.svg";
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--target-temperature", "300,450", "--target-beta", "0.9",
              "--state-range", "-180:180", "--state-bins", "3", "--plot", svg_path.string(), "--format", "json",
              "--output", (scratch / "report.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = read_text(svg_path);
  const Json json = parse_json(read_text(scratch / "report.json"));

  // Two panels, each with round ticks on both axes; the colour scale of the temperatures too. The
  // run's move matrix follows them (no range of targets, so no heat-capacity panels).
  const std::size_t moves_at = svg.find("Temperature moves between consecutive snapshots");
  ASSERT_NE(moves_at, std::string::npos);
  EXPECT_EQ(svg.find("Heat capacity C"), std::string::npos);
  const std::string two_panels = svg.substr(0, moves_at);
  const std::vector<std::string> x_ticks = texts_of_class(two_panels, "tick-x");
  const std::vector<std::string> y_ticks = texts_of_class(two_panels, "tick-y");
  const std::size_t pmf_end = svg.find("Energy histograms of the temperatures");
  ASSERT_NE(pmf_end, std::string::npos);
  const std::vector<std::string> pmf_x = texts_of_class(svg.substr(0, pmf_end), "tick-x");
  const std::vector<std::string> pmf_y = texts_of_class(svg.substr(0, pmf_end), "tick-y");
  EXPECT_TRUE(round_ticks(numbers_in(pmf_x)));
  EXPECT_TRUE(round_ticks(numbers_in(pmf_y)));
  EXPECT_TRUE(round_ticks(numbers_in({x_ticks.begin() + static_cast<std::ptrdiff_t>(pmf_x.size()), x_ticks.end()})));
  EXPECT_TRUE(round_ticks(numbers_in({y_ticks.begin() + static_cast<std::ptrdiff_t>(pmf_y.size()), y_ticks.end()})));
  // The state range is the x axis: coordinates, not bin numbers.
  EXPECT_EQ(pmf_x, (std::vector<std::string>{"-150", "-100", "-50", "0", "50", "100", "150"}));
  // With the physical kB in kcal/(mol K), beta 1.0 and 0.5 are about 503 K and 1006 K; the cold end
  // lies so close to 500 that the scale starts there.
  const std::vector<std::string> colour_ticks = texts_of_class(two_panels, "tick-colour");
  EXPECT_TRUE(round_ticks(numbers_in(colour_ticks)));
  EXPECT_EQ(colour_ticks.front(), "500");
  EXPECT_EQ(colour_ticks.back(), "1000");

  // Labels carry units.
  EXPECT_EQ(texts_of_class(svg, "axis-x"),
            (std::vector<std::string>{"state coordinate", "potential energy U (kcal/mol)", "to temperature index"}));
  EXPECT_EQ(texts_of_class(svg, "axis-y"), (std::vector<std::string>{"free energy F (kcal/mol)", "snapshots",
                                                                     "from temperature index (1 at the top)"}));
  EXPECT_EQ(texts_of_class(svg, "axis-colour"),
            (std::vector<std::string>{"temperature (K)", "fraction of the row's moves"}));
  // A legend entry for every curve.
  // A legend entry for every curve, and one for the hollow dots of bins with few separate visits.
  EXPECT_EQ(texts_of_class(svg, "legend"),
            (std::vector<std::string>{"T = 300 K", "T = 450 K", "\xCE\xB2 = 0.9 (kcal/mol)\xE2\x81\xBB\xC2\xB9",
                                      "&lt; 50 separate visits"}));
  std::size_t few = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!json["targets"][0]["pmf"]["F_i"][i].is_null() && json["pmf_bins"]["separate_visits"][i].number() < 50.0) ++few;
  }
  ASSERT_GT(few, 0u) << "the fixture should have a bin of few visits";
  EXPECT_EQ(count_of(svg, "class=\"open\"", 0, pmf_end), 3u * few);

  // Per target: two visited bins (1 and 3) with capped error bars, and no line across the empty bin.
  std::size_t curves = 0;
  for (std::size_t at = 0; (at = svg.find("<g class=\"curve\"", at)) != std::string::npos && at < pmf_end; ++at) {
    ++curves;
    const std::size_t end = svg.find("</g>", at);
    EXPECT_EQ(count_of(svg, "<polyline", at, end), 0u) << "a line across the empty bin";
    EXPECT_EQ(count_of(svg, "<circle", at, end), 2u);
  }
  EXPECT_EQ(curves, 3u);
  EXPECT_EQ(count_of(svg, "<line class=\"cap\"", 0, pmf_end), 3u * 2u * 2u);
  // Fonts that are installed with the system, never fetched.
  EXPECT_NE(svg.find("font-family=\"DejaVu Sans, "), std::string::npos);
  EXPECT_EQ(svg.find("@import"), std::string::npos);
  EXPECT_EQ(svg.find("url("), std::string::npos);

  // Without --state-range the axis is the bin number, in whole numbers; energies in kT have reduced
  // temperatures.
  const ProgramRun by_bin = vorpel({"--data", (scratch / "data").string(), "--target-beta", "0.9", "--units", "kT",
                                    "--plot", svg_path.string(), "--output", (scratch / "report.txt").string()});
  ASSERT_EQ(by_bin.status, 0) << by_bin.err;
  const std::string bins_svg = read_text(svg_path);
  const std::vector<std::string> bin_ticks =
      texts_of_class(bins_svg.substr(0, bins_svg.find("Energy histograms")), "tick-x");
  EXPECT_EQ(bin_ticks, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(texts_of_class(bins_svg, "axis-x").front(), "state bin");
  EXPECT_EQ(texts_of_class(bins_svg, "axis-y").front(), "free energy F (kT)");
  EXPECT_EQ(texts_of_class(bins_svg, "axis-colour"),
            (std::vector<std::string>{"reduced temperature", "fraction of the row's moves"}));

  // Many targets: six of them spread from the first to the last by default, the ones named by
  // --plot-temperatures, or all of them with their colours on a scale of target temperature instead
  // of a legend line each.
  const auto pmf_of_many = [&](const std::vector<std::string>& chosen) {
    std::vector<std::string> args = {"--data",
                                     (scratch / "data").string(),
                                     "--target-temperature",
                                     "520:1000:20",
                                     "--plot",
                                     svg_path.string(),
                                     "--output",
                                     (scratch / "report.txt").string()};
    args.insert(args.end(), chosen.begin(), chosen.end());
    const ProgramRun many = vorpel(args);
    EXPECT_EQ(many.status, 0) << many.err;
    const std::string many_svg = read_text(svg_path);
    return many_svg.substr(0, many_svg.find("Energy histograms"));
  };
  EXPECT_EQ(texts_of_class(pmf_of_many({}), "legend"),
            (std::vector<std::string>{"T = 520 K", "T = 620 K", "T = 720 K", "T = 800 K", "T = 900 K", "T = 1000 K",
                                      "&lt; 50 separate visits", "6 of 25 targets drawn"}));
  EXPECT_EQ(texts_of_class(pmf_of_many({"--plot-temperatures", "600,980"}), "legend"),
            (std::vector<std::string>{"T = 600 K", "T = 980 K", "&lt; 50 separate visits", "2 of 25 targets drawn"}));
  const std::string many_pmf = pmf_of_many({"--plot-temperatures", "all"});
  EXPECT_EQ(texts_of_class(many_pmf, "legend"), std::vector<std::string>{"&lt; 50 separate visits"});
  EXPECT_EQ(texts_of_class(many_pmf, "axis-colour"), std::vector<std::string>{"target temperature (K)"});
  const std::vector<std::string> target_ticks = texts_of_class(many_pmf, "tick-colour");
  EXPECT_TRUE(round_ticks(numbers_in(target_ticks)));
  ASSERT_FALSE(target_ticks.empty());
  EXPECT_EQ(target_ticks.front(), "600");
  EXPECT_EQ(target_ticks.back(), "1000");

  // The panel of a result not computed says why.
  for (const auto& [extra, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "not computed: no target (--target-beta or --target-temperature)"},
           {{"--target-beta", "0.9", "--no-state-index"}, "not computed: no state-index file"}}) {
    std::vector<std::string> args = {"--data",   (scratch / "data").string(),      "--plot", svg_path.string(),
                                     "--output", (scratch / "report.txt").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun run_without = vorpel(args);
    ASSERT_EQ(run_without.status, 0) << run_without.err;
    EXPECT_NE(read_text(svg_path).find(">" + why + "</text>"), std::string::npos) << why;
  }
  EXPECT_EQ(texts_of_class(bins_svg, "legend"),
            (std::vector<std::string>{"\xCE\xB2 = 0.9", "&lt; 50 separate visits"}));
}

TEST(CliPlot, SubscriptsAreTspansBelowTheBaseline) {
  using vorpel::report::plot::rich_text;
  EXPECT_EQ(rich_text("C_{v}/k_{B}", 10),
            "C<tspan dy=\"3.00\" font-size=\"7.50\">v</tspan><tspan dy=\"-3.00\">/k</tspan>"
            "<tspan dy=\"3.00\" font-size=\"7.50\">B</tspan>");
  // A blank after a subscript is an offset (librsvg drops a tspan's leading blank); text is escaped.
  EXPECT_EQ(rich_text("k_{B} (a<b)", 10),
            "k<tspan dy=\"3.00\" font-size=\"7.50\">B</tspan><tspan dy=\"-3.00\" dx=\"3.00\">(a&lt;b)</tspan>");
  EXPECT_EQ(rich_text("x_{1}_{2}", 10),
            "x<tspan dy=\"3.00\" font-size=\"7.50\">1</tspan><tspan dy=\"0\" font-size=\"7.50\">2</tspan>");
  EXPECT_EQ(rich_text("psi_1 and _{ unclosed", 10), "psi_1 and _{ unclosed");
}

// The x, y of every error-bar cap and dot of the SVG text `panel`, and its frame (the first rect).
struct PanelMarks {
  double left = 0, top = 0, right = 0, bottom = 0;
  std::vector<std::pair<double, double>> points;
};
PanelMarks marks_of(const std::string& panel) {
  const auto number_after = [&](const std::string& key, std::size_t from) {
    const std::size_t at = panel.find(key, from) + key.size();
    return std::stod(panel.substr(at));
  };
  PanelMarks m;
  const std::size_t frame = panel.find("<rect ");
  m.left = number_after("x=\"", frame);
  m.top = number_after("y=\"", frame);
  m.right = m.left + number_after("width=\"", frame);
  m.bottom = m.top + number_after("height=\"", frame);
  for (std::size_t at = 0; (at = panel.find("<line class=\"cap\"", at)) != std::string::npos; ++at) {
    m.points.emplace_back(number_after("x1=\"", at), number_after("y1=\"", at));
    m.points.emplace_back(number_after("x2=\"", at), number_after("y1=\"", at));
  }
  for (std::size_t at = 0; (at = panel.find("<circle cx=\"", at)) != std::string::npos; ++at) {
    m.points.emplace_back(number_after("cx=\"", at), number_after("cy=\"", at));
  }
  return m;
}

TEST(CliPlot, RangePanelsNameTheirRangeMarkThePeakAndCutNothing) {
  Scratch scratch("plot-range");
  write_small_with_empty_bin(scratch / "data");
  const fs::path svg_path = scratch / "plot.svg";
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--target-temperature", "500:1000:25", "--plot", svg_path.string(),
              "--output", (scratch / "report.txt").string(), "--state-label", "torsion psi (degrees)"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = read_text(svg_path);
  EXPECT_EQ(texts_of_class(svg, "axis-x").front(), "torsion psi (degrees)");
  const std::size_t heat = svg.find("<g class=\"axes\">", svg.find("Energy histograms"));
  const std::size_t energy = svg.find("Mean potential energy");
  const std::size_t moves = svg.find("Temperature moves");
  ASSERT_LT(heat, energy);
  const std::string heat_panel = svg.substr(heat, svg.rfind("<g class=\"axes\">", energy) - heat);
  // The legend says what the curve is; the title which errors it shows.
  const std::vector<std::string> legend = texts_of_class(heat_panel, "legend");
  ASSERT_GE(legend.size(), 2u);
  EXPECT_EQ(legend[0], "T = 500 to 1000 K");
  EXPECT_EQ(legend[1], "21 targets");
  EXPECT_NE(heat_panel.find(", one standard error (analytic)</tspan>"), std::string::npos);
  // Either a peak inside the range, marked and located, or the legend says there is none.
  ASSERT_GE(legend.size(), 3u);
  if (legend[2].starts_with("peak at ")) {
    EXPECT_EQ(count_of(heat_panel, "<line class=\"peak\"", 0, heat_panel.size()), 1u);
  } else {
    EXPECT_EQ(legend[2], "no peak inside: the");
    EXPECT_EQ(count_of(heat_panel, "<line class=\"peak\"", 0, heat_panel.size()), 0u);
  }
  // Every cap and dot of both range panels lies inside its frame, the first and last ones too (the
  // ends of the range are round numbers, where the axis would otherwise end).
  for (const std::string& panel : {heat_panel, svg.substr(svg.rfind("<g class=\"axes\">", energy), moves - energy)}) {
    const PanelMarks m = marks_of(panel);
    ASSERT_GT(m.points.size(), 40u);
    for (const auto& [x, y] : m.points) {
      EXPECT_GE(x, m.left + 1.0);
      EXPECT_LE(x, m.right - 1.0);
      EXPECT_GE(y, m.top);
      EXPECT_LE(y, m.bottom);
    }
  }
}

TEST(CliPlot, BigMoveMatrixNumbersOnlyRoundRows) {
  vorpel::study::Results a;
  a.health.transitions_ll = vorpel::Array2<std::int32_t>(40, 40);
  for (std::int32_t i = 1; i <= 40; ++i) a.health.transitions_ll(i, i) = 1;
  a.histograms.count_lm = vorpel::Array2<double>(40, 10);
  a.beta_l.assign(40, 1.0);
  const std::string svg = vorpel::report::write_svg(a);
  const std::string matrix = svg.substr(svg.find("Temperature moves"));
  // Rows numbered where the columns are (round numbers far enough apart), not all 40 over each other.
  std::vector<std::string> rows;
  for (std::size_t at = 0; (at = matrix.find("text-anchor=\"end\">", at)) != std::string::npos; ++at) {
    const std::size_t start = matrix.find('>', at) + 1;
    rows.push_back(matrix.substr(start, matrix.find('<', start) - start));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"5", "10", "15", "20", "25", "30", "35", "40"}));
  EXPECT_EQ(texts_of_class(matrix, "tick-x"), rows);
}

TEST(CliPlot, PngAndPdfAreWrittenForReal) {
  if (!vorpel::report::images_unavailable().empty()) GTEST_SKIP() << vorpel::report::images_unavailable();
  Scratch scratch("image");
  write_small(scratch / "data");
  const std::string data = (scratch / "data").string();
  std::vector<std::string> args = {"--data", data, "--target-beta", "0.9", "--output", (scratch / "r.txt").string()};
  for (const char* name : {"pmf.svg", "pmf.PNG", "pmf.pdf"}) {
    std::vector<std::string> with_plot = args;
    with_plot.insert(with_plot.end(), {"--plot", (scratch / name).string()});
    const ProgramRun run = vorpel(with_plot);
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
  }
  const std::string svg = read_text(scratch / "pmf.svg");
  const std::string png = read_text(scratch / "pmf.PNG");
  const std::string pdf = read_text(scratch / "pmf.pdf");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The image is twice the SVG's pixel size: width and height from the IHDR chunk, big-endian.
  const auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 2u * 900u);
  const std::size_t height_at = svg.find("height=\"") + 8;
  EXPECT_EQ(be32(20), 2u * static_cast<std::uint32_t>(std::stod(svg.substr(height_at))));
  EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
  EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
}

// librsvg is loaded only for a PNG or PDF plot: where it cannot be (here a file of its name that is no
// library, found first on LD_LIBRARY_PATH), vorpel still runs, and refuses such a plot with the reason.
TEST(CliPlot, WithoutAUsableLibrsvgOnlyPngAndPdfAreRefused) {
  if (std::string(vorpel::report::image_library()).empty()) GTEST_SKIP() << "built without librsvg and cairo";
  Scratch scratch("no-rsvg");
  write_small(scratch / "data");
  fs::create_directories(scratch / "lib");
  write_text(scratch / "lib" / vorpel::report::image_library(), "not a library\n");
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + (scratch / "lib").string()};
  const std::vector<std::string> args = {"--data",   (scratch / "data").string(), "--target-beta", "0.9",
                                         "--output", (scratch / "r.txt").string()};
  std::vector<std::string> svg = args;
  svg.insert(svg.end(), {"--plot", (scratch / "pmf.svg").string()});
  const ProgramRun with_svg = vorpel(svg, fs::temp_directory_path(), env);
  EXPECT_EQ(with_svg.status, 0) << with_svg.err;
  EXPECT_TRUE(fs::exists(scratch / "pmf.svg"));

  std::vector<std::string> png = args;
  png.insert(png.end(), {"--plot", (scratch / "pmf.png").string()});
  const ProgramRun with_png = vorpel(png, fs::temp_directory_path(), env);
  EXPECT_NE(with_png.status, 0);
  const std::string reason = "--plot: \"" + (scratch / "pmf.png").string() +
                             "\": PNG and PDF plots need librsvg, and " + vorpel::report::image_library() +
                             " cannot be loaded: ";
  EXPECT_EQ(with_png.err.rfind("vorpel: " + reason, 0), 0u) << with_png.err;
  EXPECT_NE(with_png.err.find("; .svg works"), std::string::npos) << with_png.err;
  EXPECT_FALSE(fs::exists(scratch / "pmf.png"));
}

}  // namespace
