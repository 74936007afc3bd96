#pragma once
// The command line of `vorpel`: what a user asked for, before any file is touched.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorpel/report.hpp"
#include "vorpel/study.hpp"

namespace vorpel::cli {

using study::boltzmann;
using study::kb_kcal_per_mol;
using study::kb_kj_per_mol;
using study::Units;
using study::units_name;

enum class Format { text, json, csv };

// The plot's file format, from the extension of --plot ("-", standard output, is SVG).
using report::PlotFormat;

using study::Discard;
using study::StateRange;
using study::Target;

// One axis of a free-energy surface over two coordinates, as the command line gives it.
struct SurfaceAxisOptions {
  std::string file;                  // its values: a coordinate, or 1-based state indices
  std::int32_t bins = 0;             // --bins-x, --bins-y
  std::optional<StateRange> range;   // --range-x, --range-y: the range its bins divide into equal parts
  std::optional<std::string> label;  // --label-x, --label-y: the plot's name of the coordinate
  bool operator==(const SurfaceAxisOptions&) const = default;
};

// --coordinates X,Y (two continuous coordinates, binned over their ranges) or --state-indices X,Y (two
// files of 1-based bins): the potential of mean force over the combined bin ix + bins_x * (iy - 1),
// the free-energy surface F(x, y).
struct SurfaceOptions {
  SurfaceAxisOptions x;
  SurfaceAxisOptions y;
  bool coordinates = true;  // false: the files hold state indices
  bool operator==(const SurfaceOptions&) const = default;
};

struct Options {
  std::optional<std::string> data_dir;  // --data: the conventional file names inside it
  std::optional<std::string> beta_file;
  std::optional<std::string> temperature_file;  // --temperatures: the ladder in kelvin (reduced with kT)
  bool accept_betas = false;                    // --accept-betas: inverse temperatures colder than 25 K are meant
  std::optional<std::string> energy_file;
  std::optional<std::string> temp_index_file;
  std::optional<std::string> state_index_file;
  std::optional<std::string> observable_file;
  std::optional<std::string> free_energy_file;  // --free-energies: provided_f_l
  std::optional<std::string> coordinate_file;   // --coordinate: binned into the state indices
  std::optional<std::int32_t> replicas;         // K; L when absent
  // The layout checks of a replica-exchange run: one walker per temperature in every snapshot, or W
  // (--walkers-per-temperature W, K = W*L); none for runs that are no replica exchange.
  std::optional<std::int32_t> walkers_per_temperature;
  bool not_replica_exchange = false;       // --not-replica-exchange: independent runs, simulated tempering
  std::optional<std::int32_t> state_bins;  // nbins; the largest state index when absent
  std::vector<Target> targets;             // in command-line order
  std::optional<Units> units;              // --units (or the run's own record of them); kcal/mol when absent
  std::optional<double> kb;                // --kb: wins over the constant of the units
  // The run.json (of --data DIR) that gave `units` or `kb`; absent when the command line did.
  std::optional<std::string> units_record;
  std::optional<std::string> kb_record;
  bool state_periodic_record = false;  // run.json: the import wrapped its state coordinate into the range
  Format format = Format::text;
  std::optional<std::string> output;       // the report's file; standard output when absent
  std::optional<std::string> csv_dir;      // --csv-dir: every table as DIR/<table>.csv
  std::optional<std::string> html_report;  // --report: the run report as one HTML file
  std::optional<std::string> plot;         // .svg, .png or .pdf file
  PlotFormat plot_format = PlotFormat::svg;
  // --plot-temperatures: the targets whose potential of mean force the plot draws, by temperature
  // (empty: a few spread over the targets), or every target ("all").
  std::vector<double> plot_temperatures;
  bool plot_every_target = false;
  std::optional<std::string> state_label;  // --state-label: the plot's name of the state coordinate
  std::optional<SurfaceOptions> surface;   // a free-energy surface over two coordinates; sets state_bins
  std::optional<StateRange> state_range;   // --state-range LO:HI
  std::optional<std::int32_t> threads;     // --threads (0: every core); VORPEL_THREADS when absent
  std::optional<Discard> discard;          // --discard N|auto
  std::optional<std::int32_t> bootstrap;   // --bootstrap B: replicates of the block bootstrap
  std::optional<std::uint64_t> seed;       // --seed S (only with --bootstrap; 1 when absent)
  bool no_state_index = false;             // --no-state-index: ignore psi_state.dat in --data DIR
  bool no_observable = false;              // --no-observable: ignore end-to-end-dist.dat in --data DIR
  bool periodic = false;                   // --periodic: the coordinate(s) of --coordinate(s) are angles
  bool quiet = false;                      // -q/--quiet: no progress on standard error
  // --estimator binless|binned, and --allow-outliers: the binned estimator runs despite outliers.
  Estimator estimator = Estimator::binless;
  bool allow_outliers = false;
  // --keep-outliers: the binless estimate keeps the outliers it would leave out.
  bool keep_outliers = false;
  bool help = false;
  bool version = false;

  bool operator==(const Options&) const = default;
};

// The units in effect (kcal/mol when none were given) and Boltzmann's constant: --kb if given, else
// that of the units.
Units units_of(const Options& options);
double boltzmann_constant(const Options& options);

// Sets beta = 1/(kB T) of every target given as a temperature, with the kB in effect. parse_options
// calls it; a caller that changes the units or kB afterwards (from a run's own record) calls it again.
// A temperature whose beta is not a positive finite number throws textio::RunTimeError.
void resolve_targets(Options& options);

// True for a command line that vorpel-driver could have made: input files, --state-bins, exactly one
// --target-beta, the text report, its destination. Such a run prints the driver's bytes; every other
// one also states its units. Any option not listed here, including ones added later, makes it false.
bool driver_invocation(const Options& options);

// The values FIRST, FIRST + STEP, FIRST + 2 STEP, ... up to LAST of the range text "FIRST:LAST:STEP"
// (each a positive finite number, FIRST <= LAST): LAST is included when a step lands on it within
// rounding (1e-9 of a step), and is then LAST exactly. Each value is FIRST + j * STEP, never a running
// sum. More than max_range_values values, or a malformed text, throws textio::RunTimeError naming
// `option`.
inline constexpr std::int32_t max_range_values = 100000;
std::vector<double> target_range(std::string_view option, std::string_view text);

// Parses the arguments after the program name. Both "--name value" and "--name=value" are accepted,
// and -h, -q for --help, --quiet; --target-beta and --target-temperature may repeat and take
// comma-separated lists whose items are values or ranges FIRST:LAST:STEP (see target_range). Failures throw
// textio::RunTimeError whose path is the option (or the stray argument) and whose message says what
// is wrong with it.
Options parse_options(std::span<const std::string_view> args);

// The values of one --target-beta or --target-temperature (`option`), as parse_options takes them:
// a comma-separated list of positive numbers and ranges FIRST:LAST:STEP; `ranges` counts the ranges
// so far and numbers each new one. Temperatures get their beta from resolve_targets.
std::vector<Target> parse_targets(std::string_view option, std::string_view text, std::int32_t& ranges);

// The value texts of parse_options, each failure a textio::RunTimeError naming `option`: a positive
// finite number, a unit (any case), a range "LO:HI" with LO < HI.
double positive_real(std::string_view option, std::string_view text);
Units parse_units(std::string_view option, std::string_view text);
StateRange parse_state_range(std::string_view option, std::string_view text);
Estimator parse_estimator(std::string_view option, std::string_view text);

// The checks of a whole set of options that parse_options makes once every one is read (options that
// contradict each other or have no use without another), then resolve_targets: for options set
// field by field (Python).
void check_options(Options& options);

// The --help and --version texts, each ending in a line feed.
std::string help_text();
std::string version_text();

}  // namespace vorpel::cli
