#pragma once
// One analysis of a user's run: which files to read, and everything the engine computed from them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorpel/array.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/cli/options.hpp"
#include "vorpel/cli/progress.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/thermodynamics.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel::cli {

// An input file and the option that named it (or "--data" for a conventional name inside DIR).
struct InputFile {
  std::string path;
  std::string option;
};

// The files of one run. The state-index and observable files are optional; `skipped` holds a reason
// for every result that cannot be computed, in the order in which the report mentions them.
struct Inputs {
  InputFile beta;
  InputFile energies;
  InputFile temp_index;
  std::optional<InputFile> state_index;
  std::optional<InputFile> observable;
  std::optional<InputFile> free_energies;

  std::vector<const InputFile*> all() const;  // every file that will be read, in reading order
};

// Resolves the per-file options over --data DIR ("DIR/beta.dat", ...). Each conventional name may be
// present as text ("beta.dat"), gzip-compressed text ("beta.dat.gz") or .npy ("beta.npy"); two forms
// of one input are refused. A required file with no source, or a --data that is not a folder, throws
// textio::RunTimeError naming the option. Optional files named by an option must exist when read;
// their conventional names are used only if present.
Inputs resolve_inputs(const Options& options);

// Bootstrap errors of one target's results (sample standard deviations over the replicates).
struct TargetBootstrap {
  double dA = 0.0;  // NaN without an observable
  double energy = 0.0;
  double heat_capacity = 0.0;
  double free_energy = 0.0;
  std::vector<double> df_i;         // of the normalised -ln(P_i)/beta, the scale dF_i refers to
  std::vector<double> df_i_lowest;  // of F_i - F_lowest, the lowest bin of the analysis
};

// The results at one target.
struct TargetResult {
  Target target;
  std::optional<double> A;          // expectation of the observable (absent without an observable file)
  std::optional<double> dA;         // its uncertainty
  std::vector<double> f_i;          // potential of mean force, state bins 1..nbins (empty without state indices)
  std::vector<double> df_i;         // its uncertainty: of the normalised bin, -ln(P_i)/beta (the lowest bin too)
  std::vector<double> df_i_lowest;  // uncertainty of F_i - F_lowest, 0 for the lowest bin itself
  Thermodynamics thermo;            // <U>, C_v/k_B and f - f_1 with their errors (from the energies alone)
  bool extrapolated = false;        // the target lies outside the sampled inverse temperatures
  std::optional<TargetBootstrap> bootstrap;  // with --bootstrap
};

// The targets of one FIRST:LAST:STEP range and the maximum of C_v/k_B over them, against the
// temperature (a --target-temperature range) or the inverse temperature (a --target-beta range).
struct RangeResult {
  std::int32_t range = 0;  // 1-based, in command-line order
  std::size_t first = 0;   // index of its first target in Analysis::targets
  std::size_t count = 0;
  bool temperature = false;
  Peak peak;
  std::optional<Peak> peak_error;  // bootstrap standard deviations of location, height and fwhm
};

struct BootstrapSettings {
  std::int32_t replicates = 0;
  std::uint64_t seed = 0;
  std::vector<std::int32_t> block_k;  // block length of every walker
  std::vector<double> df_l;           // bootstrap errors of f_l - f_1
};

// Energy histograms of the temperatures, for the plot: count_lm(l, m) snapshots recorded at
// temperature l with energy in [lowest + (m-1)*width, lowest + m*width) (the highest energy in the last
// bin). A display aid only; the analysis bins energies on its own.
struct EnergyHistograms {
  double lowest = 0.0;
  double width = 0.0;
  Array2<double> count_lm;
};

struct Analysis {
  Inputs inputs;
  std::string report;  // the text report, the lines vorpel-driver prints for the same run
  std::int32_t k = 0;
  std::int32_t n = 0;
  std::int32_t l = 0;
  std::int32_t nbins = 0;             // 0 without state indices
  Units units = Units::kcal_per_mol;  // of the energies
  double kb = kb_kcal_per_mol;        // Boltzmann's constant in them (the one that made temperatures betas)
  std::vector<double> beta_l;
  std::vector<double> f_l;
  std::vector<double> df_l;  // uncertainty of f_l - f_1 (df_l[0] = 0)
  bool provided_f_l = false;
  Convergence convergence;  // iterations = 0 when the free energies were provided
  std::vector<TargetResult> targets;
  std::vector<RangeResult> ranges;
  std::optional<BootstrapSettings> bootstrap;  // with --bootstrap
  RunHealth health;                            // of the whole run, before any discard
  std::vector<double> bin_visits;              // effective independent visits of every state bin (empty without them)
  std::int32_t discarded = 0;         // initial snapshots of every walker left out (--discard); n counts the rest
  std::vector<std::string> skipped;   // what was not computed, and why
  std::vector<std::string> warnings;  // what makes results doubtful, for standard error and the JSON
  EnergyHistograms histograms;
};

// One input array in storage order and the name its error messages give as the source (a path, or a
// caller's own label such as "u_kn"). `owner` keeps `values` alive; it is empty when the caller does.
template <class T>
struct InputArray {
  std::span<const T> values;
  std::string source;
  std::shared_ptr<const void> owner;
  std::optional<std::int32_t> rows;  // K of a source that is a [K, N] array (checked against the run's K)
};

// The arrays of one run, as read from files or handed over by a caller. The per-snapshot arrays hold
// K*N values each in storage order (replica fastest, the order of the text files); nothing is checked
// until analyse.
struct RunData {
  InputArray<double> beta_l;
  InputArray<double> u_kn;
  InputArray<std::int32_t> l_kn;
  std::optional<InputArray<std::int32_t>> psi_kn;
  std::optional<InputArray<double>> a_kn;
  std::optional<InputArray<double>> f_l;  // given free energies: the iteration is skipped
};

// Reads every input file whole (its size comes from the data) on `threads` threads, each with its path
// as the source: text (with '#' comment lines and an optional first line of column names), gzip-
// compressed text, or .npy. Malformed files throw textio::RunTimeError naming the file, the line and
// field, and the 1-based item ("energies.dat:500:4 (item 3996)"). With `progress`, each file is a
// stage of the display.
RunData read_run_data(const Inputs& inputs, std::int32_t threads = 1, ProgressDisplay* progress = nullptr);

// What analyse computes: every result, or only what the text report prints. The second applies only to
// command lines whose report is the driver's (driver_invocation, without ranges; others compute
// everything): the report's lines, the warnings and `skipped` are the same, health has no discard
// suggestion, and df_l, bin_visits, histograms and every target's thermo stay empty.
enum class Extent { everything, report };

// Checks the arrays, runs the engine and collects the results. Sizes come from the data: L from beta_l,
// K from --replicas or L, N from u_kn; the other per-snapshot arrays must hold exactly K*N values. The
// report lines (the driver's, with the sources in place of its paths) are captured into `report`, never
// written out here; `echo`, when given, sees each line as it is written (a live view of the report).
// Every failure throws textio::RunTimeError naming the source and the 1-based item, with no engine
// set-up left live. `inputs` of the result stays empty. Runs on the engine's threads
// (vorpel_setthreads). With `progress`, the checks, the free energies and each target are stages of
// the display.
Analysis analyse(const Options& options, const RunData& data, ProgressDisplay* progress = nullptr,
                 const std::function<void(std::string_view line)>& echo = {}, Extent extent = Extent::everything);

// Takes the thread count from --threads or VORPEL_THREADS, then read_run_data and analyse, with
// `inputs` recorded in the result. With `read`, the arrays read are moved there instead of freed.
// Without a display, a driver-like report (Extent::report) reads the state indices and the observable
// while the engine sets up, with the same outcome, failures included, and frees the energies, the
// temperature indices and the observable as soon as nothing needs them (`read` then keeps the rest).
Analysis run_analysis(const Options& options, const Inputs& inputs, ProgressDisplay* progress = nullptr,
                      Extent extent = Extent::everything, RunData* read = nullptr);

}  // namespace vorpel::cli
