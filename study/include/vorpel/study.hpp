#pragma once
// One study of a parallel-tempering run: what to compute (Settings), the arrays and where they came
// from (RunData), and everything computed from them (Results). analyse runs a vorpel::Analysis and
// prints nothing; the documents (text report, JSON, CSV, plots) are functions of Results (vorpel/report.hpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorpel/analysis.hpp"
#include "vorpel/array.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/coordinate.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/thermodynamics.hpp"

namespace vorpel::study {

// The energy units of a run. kT: energies already divided by kB T, so kB = 1 and temperatures are the
// reduced ones.
enum class Units { kcal_per_mol, kj_per_mol, kT };

// The molar gas constant R = N_A k_B = 6.02214076e23/mol * 1.380649e-23 J/K = 8.31446261815324 J/(mol K),
// exact since the SI of 2019; in kcal with the thermochemical calorie of 4.184 J. Each literal is the
// double nearest the exact quotient.
inline constexpr double kb_kj_per_mol = 0.00831446261815324;
inline constexpr double kb_kcal_per_mol = 0.0019872042586408316;

// "kcal/mol", "kJ/mol" or "kT", as --units takes them.
const char* units_name(Units units);
// Boltzmann's constant in the units: kB in energy per kelvin, 1 for kT.
double boltzmann(Units units);

// The energies' units as the documents name them: units_name, or "energy units" when only kB was given.
struct Settings;
std::string energy_units(const Settings& settings);

// One reweighting target. `temperature` is set when the user gave a temperature; `beta` is then
// 1/(kB * temperature).
struct Target {
  double beta = 0.0;
  std::optional<double> temperature;
  std::int32_t range = 0;  // the 1-based range (FIRST:LAST:STEP) it came from, in the order given; 0 if none
  bool operator==(const Target&) const = default;
};

// The coordinate range [lo, hi] that the state bins divide into equal parts: bin i covers
// [lo + (i-1)*(hi-lo)/nbins, lo + i*(hi-lo)/nbins]. Only the documents use it (axis, CSV).
struct StateRange {
  double lo = 0.0;
  double hi = 0.0;
  bool operator==(const StateRange&) const = default;
};

// One axis of a free-energy surface over two coordinates.
struct SurfaceAxis {
  std::int32_t bins = 0;
  std::optional<StateRange> range;  // the range its bins divide into equal parts (else the axis is the bin)
  std::string label;                // its name in the documents
  bool operator==(const SurfaceAxis&) const = default;
};

// A free-energy surface F(x, y): the potential of mean force over the combined state bin
// ix + x.bins * (iy - 1) of two coordinates, binned over their ranges (wrapped into them when
// periodic), or of two files of state indices.
struct SurfaceGrid {
  SurfaceAxis x;
  SurfaceAxis y;
  bool coordinates = true;  // false: the two inputs are 1-based state indices
  bool periodic = false;
  bool operator==(const SurfaceGrid&) const = default;
};
inline constexpr std::int64_t max_surface_bins = 10000000;

// The centre of every bin of an axis: in its range, else the bin number.
std::vector<double> axis_centres(const SurfaceAxis& axis);

// A number of initial snapshots of every walker to leave out, or the run-health suggestion.
struct Discard {
  bool automatic = false;
  std::int32_t snapshots = 0;  // when not automatic
  bool operator==(const Discard&) const = default;
};

// What analyse computes: every result, or only what the driver's report prints. The second applies
// only to a driver report without ranges (others compute everything): the report's lines, the warnings
// and `skipped` are the same, health has no discard suggestion, and df_l, bin_visits and every
// target's thermo stay empty.
enum class Extent { everything, report };

// What to compute and how: no file names, formats or destinations.
struct Settings {
  std::vector<Target> targets;        // in the order given, every beta resolved
  Units units = Units::kcal_per_mol;  // of the energies
  std::optional<double> kb;           // Boltzmann's constant given by the user (else that of the units)
  // false when kB was given without units (--kb alone): no unit names the energies, only kB's.
  bool units_named = true;
  // The run record (run.json) that gave the units or kB, for the report to say; empty: the caller did.
  std::string units_record;
  std::string kb_record;
  std::optional<std::int32_t> replicas;  // K; W*L when absent (W walkers per temperature, 1 by default)
  // The layout checks of a replica-exchange run: one walker per temperature in every snapshot, or W
  // (K = W*L); none for runs that are no replica exchange.
  std::optional<std::int32_t> walkers_per_temperature;
  bool not_replica_exchange = false;
  std::optional<std::int32_t> state_bins;  // nbins; the largest state index when absent
  std::optional<StateRange> state_range;
  // The state bins were made from a continuous coordinate over state_range (wrapped into it when
  // state_periodic), not read as indices: the documents say so.
  bool state_coordinate = false;
  bool state_periodic = false;
  // The state coordinate's name on the plots' axes and in the tables (--state-label, or the column an
  // import binned, from its run.json); absent: "state coordinate" with a range, else "state bin".
  std::optional<std::string> state_label;
  std::optional<SurfaceGrid> surface;  // the state bins are this grid's, x fastest (state_bins = NX * NY)
  std::optional<Discard> discard;
  std::optional<std::int32_t> bootstrap;     // replicates of the block bootstrap
  std::uint64_t seed = 1;                    // of the bootstrap
  std::int32_t threads = 0;                  // 0: every core; no result depends on it
  Estimator estimator = Estimator::binless;  // of the free energies and everything reweighted
  // The binned estimator runs on energies with outliers (which leave the data in a few of its bins).
  bool allow_outliers = false;
  // The binless estimate keeps the outliers (find_energy_outliers) instead of leaving them out.
  bool keep_outliers = false;
  // The ladder: beta_l holds the temperatures (each made 1/(kB T)) instead of the inverse temperatures;
  // inverse temperatures colder than 25 K (reduced: above 20) are taken as meant (else refused as
  // temperatures written in their place).
  bool temperatures_given = false;
  bool accept_betas = false;
  // Why an absent input is absent: the user asked for it to be left out (the skip notes say so).
  bool no_state_index = false;
  bool no_observable = false;
  // The report is the driver's own (a run the driver could have made): it prints exactly the driver's
  // lines, without units, run health, df_l and the other additions.
  bool driver_report = false;
  Extent extent = Extent::everything;
  // Results that only a display shows, computed when asked for: the energy histograms of the
  // temperatures (Results::histograms; empty otherwise).
  bool energy_histograms = false;

  // kb if given, else that of the units.
  double boltzmann_constant() const;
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
  // u_kn's values are the analysis's to overwrite, and their storage and l_kn's its to keep (they are
  // no caller's, and nothing reads the energies after it): a binless analysis without a bootstrap then
  // keeps its working energies in their place rather than beside them (vorpel::Options::storage).
  bool energies_disposable = false;
};

struct Results;

// Where an analysis reports while it runs. Every member may be empty.
struct Progress {
  std::function<void(const std::string& name)> stage;  // a new stage of the work begins
  // How far the current stage (or its `part`) has come, 0 to 1; from any of the analysis's threads.
  std::function<void(double done, std::string_view part)> fraction;
  // Set (from any thread) to stop the analysis between pieces of work: analyse then throws
  // vorpel::Cancelled. Null: never stopped.
  std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
  // The results so far just before the engine's set-up, all that the text report prints before the
  // engine's lines (report::write_text_head), then each of those lines as the engine reports it
  // (ending in '\n'); from the analysis's thread. The report's later lines come from the finished
  // Results only.
  std::function<void(const Results& so_far)> set_up = nullptr;
  std::function<void(std::string_view line)> line = nullptr;
};

// Where the inputs came from: the source of every array (absent ones empty).
struct Sources {
  std::string beta_l;
  std::string u_kn;
  std::string l_kn;
  std::optional<std::string> psi_kn;
  std::optional<std::string> a_kn;
  std::optional<std::string> f_l;
};

// Bootstrap errors of one target's results (sample standard deviations over the replicates, times
// the block bootstrap's centring correction).
struct TargetBootstrap {
  double expectation = 0.0;  // NaN without an observable
  double energy = 0.0;
  double heat_capacity = 0.0;
  double free_energy = 0.0;
  std::vector<double> df_i;         // of the normalised -ln(P_i)/beta, the scale dF_i refers to
  std::vector<double> df_i_lowest;  // of F_i - F_lowest, the lowest bin of the analysis
  // Bins that some replicate left empty: their df_i (and df_i_lowest) are the spread over the
  // replicates that visit them, a lower bound of the error.
  std::vector<bool> df_i_lower_bound;
};

// The results at one target.
struct TargetResult {
  Target target;
  std::optional<Estimate> expectation;  // A and dA of the observable (absent without an observable)
  std::vector<double> f_i;              // potential of mean force, state bins 1..nbins (empty without state indices)
  std::vector<double> df_i;             // its uncertainty: of the normalised bin, -ln(P_i)/beta (the lowest bin too)
  std::vector<double> df_i_lowest;      // uncertainty of F_i - F_lowest, 0 for the lowest bin itself
  // The least dF_i the bin's separate visits support at the target (compute_visit_floor: from their
  // effective number under the target's weights and the spread of those weights; empty when no
  // uncertainty is given); df_i of a flagged bin (fewer than few_visits separate visits) is at least
  // this, and so is that of a bin whose visits weigh at the target as fewer than 10 (effective_visits:
  // compute_bin_entries under the target's weights). df_i_walkers is the error the spread between the
  // walkers shows (compute_walker_spread); the binless estimator's df_i are at least that.
  // df_i_estimated is the estimator's own, which the driver's report prints.
  std::vector<double> df_i_floor;
  std::vector<double> effective_visits;
  std::vector<double> df_i_walkers;
  std::vector<double> df_i_estimated;
  Thermodynamics thermo;      // <U>, C_v/k_B and f - f_1 with their errors (from the energies alone)
  bool extrapolated = false;  // the target lies outside the sampled inverse temperatures
  std::optional<TargetBootstrap> bootstrap;
};

// The targets of one FIRST:LAST:STEP range and the maximum of C_v/k_B over them, against the
// temperature (a temperature range) or the inverse temperature (a beta range).
struct RangeResult {
  std::int32_t range = 0;  // 1-based, in the order given
  std::size_t first = 0;   // index of its first target in Results::targets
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

struct Results {
  Settings settings;  // those of the analysis
  Sources sources;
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
  Convergence convergence;                // iterations = 0 when the free energies were provided
  std::vector<std::string> engine_lines;  // the engine's report of its set-up, each line ending in '\n'
  std::vector<TargetResult> targets;
  std::vector<RangeResult> ranges;
  std::optional<BootstrapSettings> bootstrap;
  RunHealth health;                 // of the whole run, before any discard
  std::vector<double> bin_visits;   // effective independent visits of every state bin (empty without them)
  std::vector<double> bin_entries;  // separate visits of every state bin, after any discard (empty without)
  // Bin i (0-based) was entered, but fewer than few_visits times: its error rests on a handful of
  // crossings. A bin never entered is not flagged: its F is +Inf, with no error to distrust.
  bool flagged_bin(std::size_t i) const {
    return i < bin_entries.size() && bin_entries[i] > 0.0 && bin_entries[i] < few_visits;
  }
  std::int32_t discarded = 0;         // initial snapshots of every walker left out; n counts the rest
  std::vector<std::string> skipped;   // what was not computed, and why
  std::vector<std::string> warnings;  // what makes results doubtful
  EnergyHistograms histograms;
  // The energies the outlier check named in the run as given (before any discard), and how many of
  // them no result uses: every one for the binless estimator unless Settings::keep_outliers (those in
  // the discarded snapshots are gone with them, the rest get weight 0), none for the binned one. Run
  // health and the energy histograms see a left-out energy as its temperature's median.
  std::int32_t outliers_found = 0;
  std::int32_t outliers_left_out = 0;
};

// Checks the arrays, runs the engine and collects the results. Sizes come from the data: L from beta_l,
// K from settings.replicas or W*L, N from u_kn; the other per-snapshot arrays must hold exactly K*N
// values. Every failure throws textio::RunTimeError naming the source and the 1-based item. Touches no
// global: analyses run at once on several threads, each on settings.threads threads of its own.
Results analyse(const Settings& settings, const RunData& data, const Progress& progress = {});

// An input file and the option that named it (or "--data" for a conventional name inside DIR).
struct InputFile {
  std::string path;
  std::string option;
};

// The files of one run. The state-index, observable and free-energy files are optional.
struct Inputs {
  InputFile beta;
  InputFile energies;
  InputFile temp_index;
  std::optional<InputFile> state_index;
  std::optional<InputFile> observable;
  std::optional<InputFile> free_energies;
  // A surface over two coordinates: state_index is its x input and surface_y its y input, combined
  // into the state index of the grid's bins as they are read.
  std::optional<SurfaceGrid> surface;
  std::optional<InputFile> surface_y;
  // state_index is a continuous coordinate (reals) binned into these bins as it is read.
  std::optional<CoordinateBins> coordinate;

  std::vector<const InputFile*> all() const;  // every file that will be read, in reading order
};

// Reads every input file whole (its size comes from the data) on `threads` threads, each with its path
// as the source: text (with '#' comment lines and an optional first line of column names), gzip-
// compressed text, or .npy. Malformed files throw textio::RunTimeError naming the file, the line and
// field, and the 1-based item ("energies.dat:500:4 (item 3996)"). Each file is a stage of `progress`.
RunData read_run_data(const Inputs& inputs, std::int32_t threads = 1, const Progress& progress = {});

// read_run_data, then analyse. With `read`, the arrays read are moved there instead of freed. Without
// a stage display, a driver report (Extent::report) reads the state indices and the observable while
// the engine sets up, with the same outcome, failures included, and frees the energies, the
// temperature indices and the observable as soon as nothing needs them (`read` then keeps the rest).
// The energies read are disposable (RunData::energies_disposable): when the analysis reused them,
// `read` holds no u_kn values (their storage is kept, to be freed with it).
Results analyse_files(const Settings& settings, const Inputs& inputs, const Progress& progress = {},
                      RunData* read = nullptr);

}  // namespace vorpel::study
