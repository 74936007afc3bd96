#pragma once
// The command line of `vorpel`: what a user asked for, before any file is touched.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorpel::cli {

// Boltzmann's constant in kcal/(mol K) by default: the value that makes the bundled run's target
// inverse temperature 1.6769721375692996 correspond to 300 K exactly (1/(kb * 300) gives those bits).
inline constexpr double default_kb = 1.0 / (300.0 * 1.6769721375692996);

enum class Format { text, json, csv };

// One reweighting target. `temperature` is set when the user gave a temperature; `beta` is then
// 1/(kb * temperature).
struct Target {
  double beta = 0.0;
  std::optional<double> temperature;
};

// The coordinate range [lo, hi] that the state bins divide into equal parts: bin i covers
// [lo + (i-1)*(hi-lo)/nbins, lo + i*(hi-lo)/nbins]. Only the outputs use it (axis, CSV).
struct StateRange {
  double lo = 0.0;
  double hi = 0.0;
};

struct Options {
  std::optional<std::string> data_dir;  // --data: the conventional file names inside it
  std::optional<std::string> beta_file;
  std::optional<std::string> energy_file;
  std::optional<std::string> temp_index_file;
  std::optional<std::string> state_index_file;
  std::optional<std::string> observable_file;
  std::optional<std::string> free_energy_file;  // --free-energies: provided_f_l
  std::optional<std::int32_t> replicas;         // K; L when absent
  std::optional<std::int32_t> state_bins;       // nbins; the largest state index when absent
  std::vector<Target> targets;                  // in command-line order
  double kb = default_kb;
  Format format = Format::text;
  std::optional<std::string> output;  // the report's file; standard output when absent
  std::optional<std::string> plot;    // .svg, .png or .pdf file
  std::optional<StateRange> state_range;  // --state-range LO:HI
  std::optional<std::int32_t> threads;    // --threads (0: every core); VORPEL_THREADS when absent
  bool no_state_index = false;            // --no-state-index: ignore psi_state.dat in --data DIR
  bool no_observable = false;             // --no-observable: ignore end-to-end-dist.dat in --data DIR
  bool quiet = false;                     // -q/--quiet: no progress on standard error
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. Both "--name value" and "--name=value" are accepted,
// and -h, -q for --help, --quiet; --target-beta and --target-temperature may repeat and take
// comma-separated lists. Failures throw
// textio::RunTimeError whose path is the option (or the stray argument) and whose message says what
// is wrong with it.
Options parse_options(std::span<const std::string_view> args);

// The --help and --version texts, each ending in a line feed.
std::string help_text();
std::string version_text();

}  // namespace vorpel::cli
