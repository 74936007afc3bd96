#pragma once
// Engine internals: the state of one analysis and the way in from a vorpel::Analysis. Not installed;
// estimators beside the engine's own and the white-box tests include it. The pipeline's procedures and
// the estimators are in the headers named for them (histograms.hpp, weights.hpp, expectation.hpp, ...).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/array.hpp"

namespace vorpel::detail {

// Number of energy bins: a fixed literal of the engine, never derived from the data.
inline constexpr std::int32_t M = 100;

// Running extremes start at the largest finite doubles.
inline constexpr double most_negative = -1.7976931348623157e+308;
inline constexpr double most_positive = 1.7976931348623157e+308;

// A K-by-N array that analyses share, read-only: a bootstrap's replicates use the run's own, and an
// analysis the caller's storage handed over to it.
template <class T>
class SharedArray2 {
 public:
  SharedArray2() = default;
  explicit SharedArray2(Array2<T> values) {
    auto owned = std::make_shared<const Array2<T>>(std::move(values));
    values_ = owned->view();
    owner_ = std::move(owned);
  }
  // Values that `owner` keeps alive.
  SharedArray2(View2<const T> values, std::shared_ptr<const void> owner) : values_(values), owner_(std::move(owner)) {}
  View2<const T> view() const { return values_; }
  const T& operator()(std::int32_t i, std::int32_t j) const { return values_(i, j); }
  std::int32_t extent(int dim) const { return values_.extent(dim); }

 private:
  View2<const T> values_;
  std::shared_ptr<const void> owner_;
};

// What the binless estimator keeps beside the pipeline's state (empty for the binned estimator). The
// sampled temperatures are those with snapshots, in increasing index; the first is the reference of
// the solve (its f' is 0). Primed free energies are those of the energies x = U - origin.
struct BinlessState {
  double f_x_1 = 0.0;               // f'_1, of temperature 1
  double origin = 0.0;              // the smallest energy of the snapshots kept
  SharedArray2<double> x_kn;        // (1:K, 1:N) energies relative to the origin (0 for a snapshot left out)
  Array2<double> log_d_kn;          // ln sum over sampled j of N_j exp(f'_j - beta_j x_kn) at the solution
  SharedArray2<std::int32_t> l_kn;  // temperature index of every snapshot
  // (1:K, 1:N) how many times each snapshot counts: 0 for an outlier left out, and in a bootstrap
  // replicate the times it was drawn (0 for one left out); empty: every snapshot once. The solve, the
  // values and the errors are sums over snapshots, so a replicate is the run's snapshots so counted, and
  // a snapshot counted 0 is in none of them: its x is never looked at, and its term of a walker's time
  // series is 0 (the series keeps its time axis).
  Array2<std::uint16_t> c_kn;
  std::vector<std::int64_t> left_out;  // the items (1-based, storage order) counted 0 in the run, increasing
  // Snapshot j's count (1-based, storage order): a factor on its terms, exact, and 1 for a whole run.
  double count(std::int64_t j) const { return c_kn.size() == 0 ? 1.0 : static_cast<double>(c_kn.data()[j - 1]); }
  std::vector<std::int32_t> sampled;  // the sampled temperatures
  Array1<double> beta_s;              // their inverse temperatures,
  Array1<double> n_s;                 // their numbers of snapshots,
  Array1<double> log_c_s;             // f'_j + ln N_j at the solution
  Array2<double> q_ss;                // sum over snapshots of W'_j W'_m, W'_j = N_j exp(f'_j - beta_j x) / D
  Array2<double> hinv_ss;             // inverse of the Hessian over the sampled temperatures but the first
  // The bulk's span of the energies x (bulk_span in binless_passes.hpp), kept by the solve: its
  // per-temperature medians take a serial pass.
  std::optional<std::pair<double, double>> bulk;
  // Every energy a node of its own in the errors' tables (NodeTerms): their terms exact, the reference
  // the interpolated tables are held to.
  bool exact_terms = false;
};

// What the pipeline leaves for the estimators: everything depends on the set-up's input alone.
struct State {
  Estimator estimator = Estimator::binned;
  // Binless estimates without their first-order errors (NaN): a bootstrap replicate needs the values
  // alone, and the errors' passes are most of an estimate's cost.
  bool values_only = false;
  BinlessState binless;
  std::int32_t k = 0;  // K, replicas
  std::int32_t n = 0;  // N, snapshots per replica
  std::int32_t l = 0;  // L, temperatures
  Convergence convergence;

  Array1<double> beta_l;       // (1:L) inverse temperatures
  Array1<double> u_m;          // (1:M) energy at the centre of bin m
  Array2<std::uint8_t> m_kn;   // (1:K, 1:N) energy bin of each snapshot (M <= 255: a byte each)
  Array2<double> h_km;         // (1:K, 1:M) histogram count of replica k in bin m
  Array2<double> g_km;         // (1:K, 1:M) statistical inefficiency of bin m's indicator series
  Array2<std::int32_t> n_kl;   // (1:K, 1:L) snapshots of replica k at temperature l
  Array1<double> log_heff_m;   // (1:M) log effective histogram count
  Array2<double> log_neff_lm;  // (1:L, 1:M) log effective samples at temperature l in bin m
  Array1<double> log_omega_m;  // (1:M) log density of states
  Array1<double> f_l;          // (1:L) dimensionless free energies
};

struct BinlessWeights;

// An analysis: its state, its threads and where it reports.
struct Engine {
  State state;
  Progress progress;
  // Loops of const methods change no result, so the pool is not const. Borrowed: successive analyses
  // reuse the helper threads of those before.
  std::shared_ptr<Pool> pool;

  explicit Engine(std::int32_t threads) : pool(borrow_pool(threads)) {}
  explicit Engine(std::shared_ptr<Pool> shared) : pool(std::move(shared)) {}

  // An analysis over a state made elsewhere (by hand, in white-box tests): nothing is checked.
  static Analysis analysis(State state, const Options& options);
  // The same on a given pool (a bootstrap's replicates run on the run's).
  static Analysis analysis(State state, std::shared_ptr<Pool> pool, Progress progress);
  // The constructor's analysis on a given pool (options.threads is not used).
  static Analysis set_up(std::shared_ptr<Pool> pool, View2<const double> u_kn, View1<const double> beta_l,
                         View2<const std::int32_t> l_kn, std::optional<View1<const double>> provided_f_l,
                         const Options& options);
  static const Engine& of(const Analysis& analysis);
  static Engine& of(Analysis& analysis);

  // bin_weights(state, target_beta), kept for the last target asked for: the expectation and the
  // potential of mean force at one target share them, and their total over every snapshot is a serial
  // pass (tens of milliseconds at 10^7 snapshots).
  Array1<double> weights_at(double target_beta) const;
  // The binless estimator's weights of every snapshot, kept for the last target in the same way.
  std::shared_ptr<const BinlessWeights> binless_weights_at(double target_beta) const;

 private:
  mutable std::mutex weights_mutex_;
  mutable std::optional<std::pair<double, Array1<double>>> weights_;
  mutable std::optional<std::pair<double, std::shared_ptr<const BinlessWeights>>> binless_weights_;
};

// The smallest energy of those c_kn counts (every one when c_kn is empty), the origin the binless
// estimator measures energies from; 0 when none is counted.
double smallest_energy(Pool& pool, View2<const double> u_kn, const Array2<std::uint16_t>& c_kn = {});
// The binless estimator's energies relative to the smallest of those kept, its copy of the temperature
// indices, and the counts that leave out the snapshots of `left_out` (items, 1-based; none: no counts);
// with `storage` (Options::storage) the energies and indices are kept in the caller's storage instead.
void keep_relative_energies(Pool& pool, View2<const double> u_kn, View2<const std::int32_t> l_kn, BinlessState& b,
                            const std::vector<std::int64_t>& left_out = {},
                            const std::shared_ptr<void>& storage = nullptr);
// The binless free energies of s, whose x_kn and l_kn (and counts) are set: solved, or the provided ones.
void binless_free_energies(Pool& pool, State& s, const Progress& progress,
                           std::optional<View1<const double>> provided_f_l);

const State& state_of(const Analysis& analysis);
Pool& pool_of(const Analysis& analysis);
const Progress& progress_of(const Analysis& analysis);

// The vorpel_* entries (vorpel.cpp), for white-box tests: the default analysis, or null with no
// set-up live (not while an entry runs); and the guard each entry holds while it runs, which refuses
// to be taken twice at once.
const Analysis* default_analysis_of_entries();
class EntryGuard {
 public:
  explicit EntryGuard(std::string_view entry);
  ~EntryGuard();
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
};

// The thread count as given (0: every core), refusing a negative one.
std::int32_t checked_threads(std::int32_t count);

// Throws Cancelled when progress.cancel is set: between pieces of work of the long loops.
void check_cancelled(const Progress& progress);

// Reports a line through progress, if it takes lines.
void report_line(const Progress& progress, std::string_view line);

}  // namespace vorpel::detail
