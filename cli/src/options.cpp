/*
 * Turns command-line arguments into a checked Options value, or throws a RunTimeError that names
 * the option at fault. parse_options walks the arguments: option_of splits off an inline value,
 * the flags table handles switches, and set_value_option passes other names along tables and
 * helpers until one accepts them. The value is fetched through a callback, so a helper can decline
 * or refuse a name before consuming the next argument. After the last argument, check_options
 * tests combinations, completes a surface and computes target betas, in an order that matters
 * because finish_surface writes state_bins itself. The small text parsers are shared by these
 * paths and by the public functions that wrap them.
 */
#include "vorpel/cli/options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "textio/error.hpp"
#include "textio/render.hpp"
#include "vorpel/cli/help.hpp"
#include "vorpel/report.hpp"

namespace vorpel::cli {
namespace {

using textio::RunTimeError;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The whole text must be one decimal number; from_chars rounds correctly, so "1.6769721375692996"
// gives exactly the driver's target bits.
std::optional<double> parse_real(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Comparing ptr with end refuses trailing characters, so "1.5K" fails although 1.5 was read;
  // "1e999" fails through ec. The texts "inf" and "nan" do pass, which is why callers that need a
  // finite number test for it themselves.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

double real_above_zero(std::string_view option, std::string_view text) {
  const std::optional<double> value = parse_real(text);
  // Unparsable text, infinities, NaN, zero and negative numbers all end in the same message, so a
  // returned value can be used as a divisor or a step without another sign check.
  if (!value || !std::isfinite(*value) || !(*value > 0.0)) {
    throw RunTimeError(quoted(text) + " is not a positive finite number", std::string(option));
  }
  return *value;
}

// The whole text must be one decimal integer of at least `lowest`.
std::optional<std::int32_t> parse_integer(std::string_view text, std::int32_t lowest) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A number too large for 32 bits, such as 3000000000, sets ec instead of wrapping, and "1.5"
  // stops at the point before end. Both come back as nullopt, as does a value below `lowest`.
  if (text.empty() || ec != std::errc() || ptr != end || value < lowest) return std::nullopt;
  return value;
}

std::int32_t positive_integer(std::string_view option, std::string_view text) {
  const std::optional<std::int32_t> value = parse_integer(text, 1);
  if (!value) throw RunTimeError(quoted(text) + " is not a positive integer", std::string(option));
  return *value;
}

// Items of a comma-separated list; an empty item is an error of the option.
std::vector<std::string_view> split_list(std::string_view option, const std::string_view text) {
  // The items are views into `text`, so its characters must outlive the returned list.
  std::vector<std::string_view> items;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma the count is npos and substr takes all that remains. For "a,b" the items are
    // "a", then "b". For "a," the second pass finds an empty rest and throws, so a trailing comma
    // is refused just like a doubled one, and a returned list has at least one item.
    const std::string_view item = rest.substr(0, comma);
    if (item.empty()) throw RunTimeError("empty item in the list " + quoted(text), std::string(option));
    items.push_back(item);
    if (comma == std::string_view::npos) return items;
    rest.remove_prefix(comma + 1);
  }
}

// The slot doubles as the record that the option was given, so an Options field handled here needs
// no separate flag.
void set_once(std::optional<std::string>& slot, std::string_view option, std::string_view value) {
  if (slot) throw RunTimeError("given more than once", std::string(option));
  slot = std::string(value);
}

void set_once(std::optional<std::int32_t>& slot, std::string_view option, std::string_view value) {
  if (slot) throw RunTimeError("given more than once", std::string(option));
  // positive_integer throws before the assignment, so a bad count leaves the slot empty.
  slot = positive_integer(option, value);
}

bool same_letters(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix does not match. The casts are
  // needed because tolower is undefined for negative char values other than EOF.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

Units units_named(std::string_view option, std::string_view text) {
  // Spellings come from units_name, but this list and the message below are written by hand: a new
  // unit has to be added to both before it can be chosen.
  for (const Units units : {Units::kcal_per_mol, Units::kj_per_mol, Units::kT}) {
    if (same_letters(text, units_name(units))) return units;
  }
  throw RunTimeError(quoted(text) + " is not one of kcal/mol, kJ/mol, kT", std::string(option));
}

Estimator estimator_named(std::string_view option, std::string_view text) {
  // As with the units, an estimator missing from this list cannot be selected by name.
  for (const Estimator estimator : {Estimator::binless, Estimator::binned}) {
    if (same_letters(text, estimator_name(estimator))) return estimator;
  }
  throw RunTimeError(quoted(text) + " is not one of binless, binned", std::string(option));
}

// "unknown option", with the option of --help that was probably meant.
RunTimeError unknown_option(std::string_view name) {
  const std::optional<std::string> meant = closest_option(name);
  return RunTimeError(meant ? "unknown option; did you mean " + *meant + "? (see vorpel --help)"
                            : std::string("unknown option (see vorpel --help)"),
                      std::string(name));
}

// Options that take no value, with their short forms.
struct Flag {
  std::string_view name;
  std::string_view short_name;
  // A member pointer lets one table row say which bool to set; parse_options applies it to the
  // Options being built.
  bool Options::*slot;
};
// An empty short form means there is none, and option_of skips it. A new row here is enough for
// the parser to accept a switch.
constexpr Flag flags[] = {
    {"--help", "-h", &Options::help},
    {"--version", "", &Options::version},
    {"--quiet", "-q", &Options::quiet},
    {"--no-state-index", "", &Options::no_state_index},
    {"--no-observable", "", &Options::no_observable},
    {"--not-replica-exchange", "", &Options::not_replica_exchange},
    {"--accept-betas", "", &Options::accept_betas},
    {"--periodic", "", &Options::periodic},
    {"--allow-outliers", "", &Options::allow_outliers},
    {"--keep-outliers", "", &Options::keep_outliers},
};

std::int32_t thread_count(std::string_view option, std::string_view text) {
  // Zero is a valid request here, so this cannot go through positive_integer or the count table,
  // whose lower limit is 1.
  const std::optional<std::int32_t> value = parse_integer(text, 0);
  if (!value) throw RunTimeError(quoted(text) + " is not a number of threads (0 for every core)", std::string(option));
  return *value;
}

Discard discard_value(std::string_view option, std::string_view text) {
  // The first member tells auto from a fixed number; with auto the count is only a filler 0. A
  // plain "0" gives {false, 0}, a different setting. Unlike the unit and format names, "auto" must
  // be in lower case.
  if (text == "auto") return {true, 0};
  const std::optional<std::int32_t> value = parse_integer(text, 0);
  if (!value) throw RunTimeError(quoted(text) + " is neither a number of snapshots nor auto", std::string(option));
  return {false, *value};
}

// "LO:HI" with two finite numbers, LO < HI.
StateRange range_of(std::string_view option, std::string_view text) {
  // Splitting at the first colon is enough: in "0:1:2" the second part is "1:2", which parse_real
  // refuses because it stops at the colon. "-180:180" gives {-180, 180}, while "5:5" fails since
  // the ends must differ.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::optional<double> lo = parse_real(text.substr(0, colon));
    const std::optional<double> hi = parse_real(text.substr(colon + 1));
    if (lo && hi && std::isfinite(*lo) && std::isfinite(*hi) && *lo < *hi) return {*lo, *hi};
  }
  throw RunTimeError(quoted(text) + " is not a range LO:HI of two finite numbers with LO < HI", std::string(option));
}

// The format names in any case ("JSON", "Csv").
Format format_named(std::string_view option, std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "text") return Format::text;
  if (lower == "json") return Format::json;
  if (lower == "csv") return Format::csv;
  throw RunTimeError(quoted(text) + " is not one of text, json, csv", std::string(option));
}

// The plot's format from its file name's extension, in any case.
PlotFormat plot_format(std::string_view option, std::string_view path) {
  // Standard output has no extension to go by, so it gets SVG.
  if (path == "-") return PlotFormat::svg;
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  std::string extension;
  // A dot counts only after the last slash. In "out.d/plot" the dot belongs to the folder, so the
  // extension stays empty and the name is refused below.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  PlotFormat format = PlotFormat::svg;
  if (extension == "png") {
    format = PlotFormat::png;
  } else if (extension == "pdf") {
    format = PlotFormat::pdf;
  } else if (extension != "svg") {
    throw RunTimeError(quoted(path) + " does not end in .svg, .png or .pdf", std::string(option));
  }
  // PNG and PDF depend on support that may be absent. Asking while the options are parsed makes
  // the refusal come before any analysis has run.
  if (format != PlotFormat::svg) {
    if (const std::string problem = report::images_unavailable(); !problem.empty()) {
      throw RunTimeError(quoted(path) + ": " + problem + "; .svg works", std::string(option));
    }
  }
  return format;
}

// The axis of a surface option ("--bins-x" is x), the surface made on first use.
SurfaceAxisOptions& surface_axis(Options& options, std::string_view option) {
  // Creating the surface here means that options.surface being set shows only that some surface
  // option was seen, perhaps just a label; finish_surface sorts out whether the two files came
  // too. Any last letter other than x selects the y axis, so callers must pass only names ending
  // in -x or -y.
  SurfaceOptions& surface = options.surface ? *options.surface : options.surface.emplace();
  return option.back() == 'x' ? surface.x : surface.y;
}

// The surface's options complete and consistent; its combined bins are the state bins.
void finish_surface(Options& options) {
  if (!options.surface) {
    if (options.periodic && !options.coordinate_file) {
      throw RunTimeError("has no use without --coordinate FILE or --coordinates X,Y", "--periodic");
    }
    return;
  }
  SurfaceOptions& s = *options.surface;
  // An empty file name marks a surface that exists only because an axis option created it.
  // set_surface_files cannot store an empty name, since split_list refuses empty items.
  if (s.x.file.empty()) {
    for (const SurfaceAxisOptions* axis : {&s.x, &s.y}) {
      const std::string letter = axis == &s.x ? "x" : "y";
      // Names one option actually given for this axis, looking at bins, then range, then label.
      // With only --range-y given, x yields an empty name and is passed over, then y yields
      // "--range-" and its letter is added.
      const std::string option = axis->bins ? "--bins-" : axis->range ? "--range-" : axis->label ? "--label-" : "";
      if (!option.empty()) {
        throw RunTimeError("has no use without --coordinates X,Y or --state-indices X,Y", option + letter);
      }
    }
  }
  const std::string option = s.coordinates ? "--coordinates" : "--state-indices";
  // These tests must come before state_bins is assigned at the end, as state_bins must still hold
  // only what the user gave. Running this function again on a completed surface would take its own
  // product for a --state-bins.
  for (const auto& [given, other] : {std::pair{options.state_index_file.has_value(), "--state-index"},
                                     std::pair{options.state_bins.has_value(), "--state-bins"},
                                     std::pair{options.state_range.has_value(), "--state-range"},
                                     std::pair{options.no_state_index, "--no-state-index"}}) {
    if (given) throw RunTimeError("contradicts " + option + " (the surface's bins are the state bins)", other);
  }
  // A bin count of 0 stands for not given; positive_integer never returns it.
  if (!s.x.bins || !s.y.bins) throw RunTimeError("needs --bins-x NX and --bins-y NY", option);
  if (s.coordinates && (!s.x.range || !s.y.range)) {
    throw RunTimeError("needs --range-x LO:HI and --range-y LO:HI, the ranges that the bins divide", option);
  }
  if (options.periodic && !s.coordinates) throw RunTimeError("wraps coordinates, not state indices", "--periodic");
  // The product is formed in 64 bits because two valid counts can exceed 32: 100000 by 100000 is
  // 10000000000.
  if (static_cast<std::int64_t>(s.x.bins) * s.y.bins > study::max_surface_bins) {
    throw RunTimeError("--bins-x times --bins-y is more than " + std::to_string(study::max_surface_bins) + " bins",
                       option);
  }
  // With 40 bins along x and 30 along y the state count becomes 1200, so code that reads
  // state_bins needs no special case for a surface.
  options.state_bins = s.x.bins * s.y.bins;
}

// Options that cannot both hold: a file named and refused, or a setting of a file that is refused.
void check_combinations(const Options& options) {
  // This runs before finish_surface, so a state_bins seen here was given by the user and is not a
  // surface's product.
  if (options.no_state_index) {
    if (options.state_index_file) throw RunTimeError("contradicts --state-index", "--no-state-index");
    if (options.state_bins) throw RunTimeError("has no use with --no-state-index", "--state-bins");
    if (options.state_range) throw RunTimeError("has no use with --no-state-index", "--state-range");
  }
  if (options.temperature_file && options.beta_file) throw RunTimeError("contradicts --beta", "--temperatures");
  if (options.not_replica_exchange && options.walkers_per_temperature) {
    throw RunTimeError("contradicts --not-replica-exchange", "--walkers-per-temperature");
  }
  if (options.no_observable && options.observable_file) {
    throw RunTimeError("contradicts --observable", "--no-observable");
  }
  // A single coordinate is turned into states by binning, so it takes the place of a state-index
  // file and needs both the range and the number of bins.
  if (options.coordinate_file) {
    if (options.state_index_file)
      throw RunTimeError("contradicts --state-index (both give the states)", "--coordinate");
    if (options.no_state_index) throw RunTimeError("contradicts --no-state-index", "--coordinate");
    if (!options.state_range || !options.state_bins) {
      throw RunTimeError("needs --state-range LO:HI and --state-bins NBINS, the bins it is binned into",
                         "--coordinate");
    }
  }
}

}  // namespace

Units units_of(const Options& options) { return options.units.value_or(Units::kcal_per_mol); }

// An explicit --kb wins over the constant of the chosen units, which in turn default to kcal/mol.
double boltzmann_constant(const Options& options) { return options.kb.value_or(boltzmann(units_of(options))); }

void resolve_targets(Options& options) {
  const double kb = boltzmann_constant(options);
  for (Target& target : options.targets) {
    // Targets given as a beta keep it. The others are computed from the stored temperature each
    // time, so repeating the call with the same constant gives the same result. With kB = 0.002
    // and a temperature of 300, beta is 1/0.6, about 1.667.
    if (!target.temperature) continue;
    // beta = 1/(kB T); a product that overflows or underflows leaves no usable target.
    target.beta = 1.0 / (kb * *target.temperature);
    // An infinite product makes beta 0, which the second test catches; a product of 0 makes beta
    // infinite, which the first one catches.
    if (!std::isfinite(target.beta) || !(target.beta > 0.0)) {
      throw RunTimeError("\"" + textio::shortest(*target.temperature) + "\" with kB = " + textio::shortest(kb) +
                             " gives a target beta that is not a positive finite number",
                         "--target-temperature");
    }
  }
}

std::vector<double> target_range(std::string_view option, std::string_view text) {
  const std::size_t first_colon = text.find(':');
  // With no colon at all, first_colon + 1 wraps from npos to 0 and the search again finds nothing,
  // so the test below covers that case too.
  const std::size_t second_colon = text.find(':', first_colon + 1);
  if (second_colon == std::string_view::npos || text.find(':', second_colon + 1) != std::string_view::npos) {
    throw RunTimeError(quoted(text) + " is not a range FIRST:LAST:STEP", std::string(option));
  }
  const double first = real_above_zero(option, text.substr(0, first_colon));
  const double last = real_above_zero(option, text.substr(first_colon + 1, second_colon - first_colon - 1));
  const double step = real_above_zero(option, text.substr(second_colon + 1));
  if (!(first <= last)) {
    throw RunTimeError("the range " + quoted(text) + " ends below its start", std::string(option));
  }
  // Steps that fit, the last one allowed to overshoot LAST by rounding only.
  const double steps = std::floor((last - first) / step + 1e-9);
  // The test is made on the double, before the cast, because converting an out-of-range double to
  // an integer is undefined. Its negated form also refuses an infinite count from a tiny step. One
  // step fewer than the limit gives exactly the limit in values.
  if (!(steps < static_cast<double>(max_range_values))) {
    throw RunTimeError(
        "the range " + quoted(text) + " gives more than " + std::to_string(max_range_values) + " targets",
        std::string(option));
  }
  const auto count = static_cast<std::int32_t>(steps) + 1;
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(count));
  // Each value is computed from the start rather than by repeated addition, so rounding errors do
  // not build up along the range.
  for (std::int32_t j = 0; j < count; ++j) values.push_back(first + static_cast<double>(j) * step);
  // Replaces a final value that misses LAST by rounding only: 0.1 + 2 * 0.1 is slightly above 0.3
  // and becomes exactly the 0.3 that was typed.
  if (std::fabs(values.back() - last) <= 1e-9 * step) values.back() = last;
  return values;
}

bool driver_invocation(const Options& options) {
  // The driver's form has exactly one target, given as a beta, and a text report.
  if (options.targets.size() != 1 || options.targets[0].temperature || options.format != Format::text) return false;
  // Everything the driver's run could have had; any other field set makes the two differ.
  Options driver;
  driver.data_dir = options.data_dir;
  driver.beta_file = options.beta_file;
  driver.energy_file = options.energy_file;
  driver.temp_index_file = options.temp_index_file;
  driver.state_index_file = options.state_index_file;
  driver.observable_file = options.observable_file;
  driver.state_bins = options.state_bins;
  driver.targets = options.targets;
  driver.output = options.output;
  driver.plot = options.plot;
  driver.plot_format = options.plot_format;
  driver.plot_temperatures = options.plot_temperatures;
  driver.plot_every_target = options.plot_every_target;
  driver.state_label = options.state_label;
  driver.csv_dir = options.csv_dir;
  driver.html_report = options.html_report;
  driver.state_range = options.state_range;  // the plot's axis and the CSV only
  driver.threads = options.threads;
  // The driver's layout with either estimator; its bytes with the binned one (the report names the other).
  driver.estimator = options.estimator;
  driver.allow_outliers = options.allow_outliers;
  driver.keep_outliers = options.keep_outliers;
  driver.quiet = options.quiet;
  // Fields not copied above keep their defaults in `driver`, so setting one of them, such as --kb
  // or --bootstrap, makes the comparison fail. A new option that should not change this answer has
  // to be copied as well.
  return options == driver;
}

namespace {

// One parse of the command line: the options so far, and what may be given only once that they do
// not show.
struct Parse {
  Options options;
  bool format_given = false;
  bool estimator_given = false;
  // Kept across repeated target options so that each range gets a number of its own, from 1 up.
  // Targets listed singly carry 0.
  std::int32_t ranges = 0;  // FIRST:LAST:STEP target ranges so far
};

// The value of the option being parsed, read (inline or as the next argument) when first asked for:
// an option that is refused before its value is read names that refusal, not a missing value.
using Value = std::function<std::string_view()>;

// Options that take a file, a folder or a name, given once.
struct TextOption {
  std::string_view name;
  // The empty optional means not given, which is what set_once relies on to refuse a repeat.
  std::optional<std::string> Options::*slot;
};
constexpr TextOption text_options[] = {
    {"--data", &Options::data_dir},
    {"--beta", &Options::beta_file},
    {"--temperatures", &Options::temperature_file},
    {"--energies", &Options::energy_file},
    {"--temp-index", &Options::temp_index_file},
    {"--state-index", &Options::state_index_file},
    {"--observable", &Options::observable_file},
    {"--coordinate", &Options::coordinate_file},
    {"--free-energies", &Options::free_energy_file},
    {"--output", &Options::output},
    {"--report", &Options::html_report},
    {"--csv-dir", &Options::csv_dir},
    {"--state-label", &Options::state_label},
};

// Options that take a count of at least 1, given once.
struct CountOption {
  std::string_view name;
  std::optional<std::int32_t> Options::*slot;
};
// --bootstrap and --threads are handled elsewhere because their lower limits are 2 and 0.
constexpr CountOption count_options[] = {
    {"--replicas", &Options::replicas},
    {"--walkers-per-temperature", &Options::walkers_per_temperature},
    {"--state-bins", &Options::state_bins},
};

void set_plot_temperatures(Options& options, std::string_view name, const Value& value) {
  // A successful call leaves either the flag set or at least one temperature stored, since
  // split_list never returns an empty list. These two fields therefore show a repeat without an
  // extra marker.
  if (options.plot_every_target || !options.plot_temperatures.empty()) {
    throw RunTimeError("given more than once", std::string(name));
  }
  const std::string_view text = value();
  if (text == "all") {
    options.plot_every_target = true;
    return;
  }
  // Single values and ranges may be mixed: "300,310:330:10" stores 300, 310, 320 and 330 in that
  // order.
  for (const std::string_view item : split_list(name, text)) {
    if (item.find(':') != std::string_view::npos) {
      const std::vector<double> range = target_range(name, item);
      options.plot_temperatures.insert(options.plot_temperatures.end(), range.begin(), range.end());
    } else {
      options.plot_temperatures.push_back(real_above_zero(name, item));
    }
  }
}

// --coordinates X,Y or --state-indices X,Y: the two inputs of a surface.
void set_surface_files(Options& options, std::string_view name, const Value& value) {
  SurfaceOptions& surface = options.surface ? *options.surface : options.surface.emplace();
  // The file name is tested rather than the surface, which may already exist because --bins-x or
  // another axis option came first. A second use of the same option is a repeat; the other one of
  // the pair is a contradiction.
  if (!surface.x.file.empty()) {
    throw RunTimeError(surface.coordinates == (name == "--coordinates")
                           ? "given more than once"
                           : "contradicts " + std::string(surface.coordinates ? "--coordinates" : "--state-indices"),
                       std::string(name));
  }
  const std::vector<std::string_view> files = split_list(name, value());
  if (files.size() != 2) throw RunTimeError("takes two files, X,Y", std::string(name));
  surface.x.file = files[0];
  surface.y.file = files[1];
  surface.coordinates = name == "--coordinates";
}

// --bins-x/y, --range-x/y, --label-x/y: one axis of a surface. False for another option.
bool set_surface_axis(Options& options, std::string_view name, const Value& value) {
  // The value is read only inside a branch whose name matched. Returning false thus leaves the
  // next argument unconsumed for the helper that is tried afterwards.
  if (name == "--bins-x" || name == "--bins-y") {
    SurfaceAxisOptions& axis = surface_axis(options, name);
    if (axis.bins) throw RunTimeError("given more than once", std::string(name));
    axis.bins = positive_integer(name, value());
  } else if (name == "--range-x" || name == "--range-y") {
    SurfaceAxisOptions& axis = surface_axis(options, name);
    if (axis.range) throw RunTimeError("given more than once", std::string(name));
    axis.range = range_of(name, value());
  } else if (name == "--label-x" || name == "--label-y") {
    set_once(surface_axis(options, name).label, name, value());
  } else {
    return false;
  }
  return true;
}

std::uint64_t seed_value(std::string_view name, std::string_view text) {
  std::uint64_t seed = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
  // from_chars accepts no minus sign for an unsigned type, so "-1" is refused rather than wrapped
  // to a huge seed. Empty text sets ec and needs no test of its own.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    throw RunTimeError(quoted(text) + " is not a seed (an integer from 0 to 18446744073709551615)", std::string(name));
  }
  return seed;
}

// The options of the analysis itself: what to compute, and how. False for another option.
bool set_analysis_option(Parse& p, std::string_view name, const Value& value) {
  Options& options = p.options;
  // Called ahead of value(), so a repeated option is refused before it consumes another argument.
  const auto once = [&](bool given) {
    if (given) throw RunTimeError("given more than once", std::string(name));
  };
  if (name == "--state-range") {
    once(options.state_range.has_value());
    options.state_range = range_of(name, value());
  } else if (name == "--estimator") {
    once(p.estimator_given);
    p.estimator_given = true;
    options.estimator = estimator_named(name, value());
  } else if (name == "--bootstrap") {
    set_once(options.bootstrap, name, value());
    // A count of 1 passes set_once, whose limit is 1, and is stopped here. check_options has the
    // same test for options that were not parsed.
    if (*options.bootstrap < 2) throw RunTimeError("needs at least 2 replicates", std::string(name));
  } else if (name == "--seed") {
    once(options.seed.has_value());
    options.seed = seed_value(name, value());
  } else if (name == "--discard") {
    once(options.discard.has_value());
    options.discard = discard_value(name, value());
  } else if (name == "--threads") {
    once(options.threads.has_value());
    options.threads = thread_count(name, value());
  } else if (name == "--target-beta" || name == "--target-temperature") {
    // Target options may be repeated and mixed; their targets are appended in command-line order.
    // p.ranges goes in by reference so that numbering continues from one option to the next.
    const std::vector<Target> targets = parse_targets(name, value(), p.ranges);
    options.targets.insert(options.targets.end(), targets.begin(), targets.end());
  } else if (name == "--kb") {
    once(options.kb.has_value());
    options.kb = real_above_zero(name, value());
  } else if (name == "--units") {
    once(options.units.has_value());
    options.units = units_named(name, value());
  } else {
    return false;
  }
  return true;
}

// Every option that takes a value.
void set_value_option(Parse& p, std::string_view name, const Value& value) {
  Options& options = p.options;
  for (const TextOption& o : text_options) {
    if (name == o.name) return set_once(options.*(o.slot), name, value());
  }
  for (const CountOption& o : count_options) {
    if (name == o.name) return set_once(options.*(o.slot), name, value());
  }
  if (name == "--plot") {
    set_once(options.plot, name, value());
    // The format is derived from the stored path, so value() is called just once; a second call
    // could consume a further argument.
    options.plot_format = plot_format(name, *options.plot);
  } else if (name == "--plot-temperatures") {
    set_plot_temperatures(options, name, value);
  } else if (name == "--coordinates" || name == "--state-indices") {
    set_surface_files(options, name, value);
  } else if (name == "--format") {
    if (p.format_given) throw RunTimeError("given more than once", std::string(name));
    p.format_given = true;
    options.format = format_named(name, value());
  } else if (!set_surface_axis(options, name, value) && !set_analysis_option(p, name, value)) {
    throw unknown_option(name);
  }
}

// The option an argument names (its short form made long) and its inline value (--name=value).
std::pair<std::string_view, std::optional<std::string_view>> option_of(std::string_view arg) {
  for (const Flag& f : flags) {
    // Only a whole argument matches a short form: "-q" becomes "--quiet", but "-q=1" does not and
    // ends up as an unknown option.
    if (!f.short_name.empty() && arg == f.short_name) arg = f.name;
  }
  if (arg.size() < 3 || arg.substr(0, 2) != "--") {
    // A number such as "-5" is a stray value, not a misspelt option, and gets the message for an
    // unexpected argument; "-z" gets the one for an unknown option.
    if (arg.size() > 1 && arg[0] == '-' && !parse_real(arg)) throw unknown_option(arg);
    throw RunTimeError("unexpected argument (options start with --; see vorpel --help)", std::string(arg));
  }
  // The split is at the first equals sign, so "--output=a=b" has the value "a=b". "--output="
  // yields an empty inline value, which parse_options reports as missing.
  if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
    return {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  return {arg, std::nullopt};
}

}  // namespace

Options parse_options(std::span<const std::string_view> args) {
  Parse p;
  for (std::size_t a = 0; a < args.size(); ++a) {
    const auto [name, inline_value] = option_of(args[a]);
    const auto flag = std::find_if(std::begin(flags), std::end(flags), [&](const Flag& f) { return name == f.name; });
    if (flag != std::end(flags)) {
      if (inline_value) throw RunTimeError("takes no value", std::string(name));
      // Repeating a switch just sets the same bool again and is allowed, unlike repeating an
      // option handled by set_once.
      p.options.*(flag->slot) = true;
      continue;
    }
    // Every other option takes one value, inline or as the next argument. A next argument that is an
    // option itself means the value was forgotten.
    const Value value = [&, name = name, inline_value = inline_value]() -> std::string_view {
      if (inline_value) {
        if (inline_value->empty()) throw RunTimeError("missing value", std::string(name));
        return *inline_value;
      }
      // Only a leading "--" counts as the next option, so "--output -" and values with a single
      // minus are accepted. A value that does begin with "--" can be given inline, after an equals
      // sign.
      if (a + 1 >= args.size() || args[a + 1].substr(0, 2) == "--") {
        throw RunTimeError("missing value", std::string(name));
      }
      return args[++a];
    };
    set_value_option(p, name, value);
  }
  // This step also fills in fields, namely the surface's state_bins and the betas of temperature
  // targets, so the options are incomplete until it has returned.
  check_options(p.options);
  return p.options;
}

// This and the next three functions give code outside this unit the parsers from the unnamed
// namespace, with the same limits and error texts as the command line.
double positive_real(std::string_view option, std::string_view text) { return real_above_zero(option, text); }

Units parse_units(std::string_view option, std::string_view text) { return units_named(option, text); }

StateRange parse_state_range(std::string_view option, std::string_view text) { return range_of(option, text); }

Estimator parse_estimator(std::string_view option, std::string_view text) { return estimator_named(option, text); }

void check_options(Options& options) {
  // Counts set field by field get the parser's checks.
  for (const auto& [count, option] :
       {std::pair{options.replicas, "--replicas"},
        std::pair{options.walkers_per_temperature, "--walkers-per-temperature"},
        std::pair{options.state_bins, "--state-bins"}, std::pair{options.bootstrap, "--bootstrap"}}) {
    if (count && *count < 1) throw RunTimeError(quoted(std::to_string(*count)) + " is not a positive integer", option);
  }
  if (options.bootstrap && *options.bootstrap < 2) throw RunTimeError("needs at least 2 replicates", "--bootstrap");
  // The combinations are checked on what was given, before finish_surface derives state_bins from
  // a surface.
  check_combinations(options);
  finish_surface(options);
  for (const auto& [given, option] :
       {std::pair{options.plot_every_target || !options.plot_temperatures.empty(), "--plot-temperatures"},
        std::pair{options.state_label.has_value(), "--state-label"}}) {
    // An HTML report counts as well as --plot, so either one justifies these options.
    if (given && !options.plot && !options.html_report) {
      throw RunTimeError("shapes the plot only: give --plot FILE (or --report FILE)", option);
    }
  }
  if (options.seed && !options.bootstrap) throw RunTimeError("seeds the bootstrap only: give --bootstrap B", "--seed");

  // kB converts temperatures only: with none to convert, a --kb would be silently unused.
  if (options.kb && !options.temperature_file &&
      std::none_of(options.targets.begin(), options.targets.end(),
                   [](const Target& target) { return target.temperature.has_value(); })) {
    throw RunTimeError(
        "only converts --target-temperature and --temperatures values, and none is given (a --target-beta "
        "is already in the inverse units of the energies)",
        "--kb");
  }
  // Comes last, once the combinations have been accepted; it needs the final units and kB.
  resolve_targets(options);
}

std::vector<Target> parse_targets(std::string_view option, std::string_view text, std::int32_t& ranges) {
  // Any other option name makes the numbers betas, so the name passed in decides their meaning and
  // not just the error text.
  const bool is_temperature = option == "--target-temperature";
  std::vector<Target> targets;
  for (const std::string_view item : split_list(option, text)) {
    std::vector<double> numbers;
    std::int32_t range = 0;
    if (item.find(':') != std::string_view::npos) {
      numbers = target_range(option, item);
      // With the counter at 0, "300,310:330:10" gives 300 the range number 0 and 310, 320 and 330
      // the number 1, and leaves the counter at 1 for the next call.
      range = ++ranges;
    } else {
      numbers.push_back(real_above_zero(option, item));
    }
    for (const double number : numbers) {
      if (is_temperature)
        targets.push_back({0.0, number, range});  // beta once kB is known
      else
        targets.push_back({number, std::nullopt, range});
    }
  }
  return targets;
}

// The text brings its own newline, so execute can emit it as it is.
std::string version_text() { return std::string("vorpel ") + VORPEL_VERSION + "\n"; }

}  // namespace vorpel::cli
