#pragma once
// vorpel::Analysis: one multistate analysis of a parallel-tempering run, as a value: binless (every
// snapshot's own energy, the default) or over 100 energy bins (the driver's weighted histogram).
//
// The constructor takes the run (energies, inverse temperatures, temperature indices, optionally the
// free energies) and solves the dimensionless free energies; the methods then reweight to any target
// inverse temperature. An analysis owns everything it needs: it copies what it keeps from the caller's
// arrays during the constructor and never refers to them afterwards.
//
// Conventions: every index is 1-based; two-dimensional arrays are column-major with the replica index
// first (K by N for per-snapshot arrays, all K replicas of snapshot 1 first), which is also the order
// of the values in the input files; reals are doubles, integers 32-bit.
//
// Exact numbers: every result is the same bits for every thread count, every run and every platform
// with IEEE doubles and the same std::exp/std::log.
//
// Errors: input that would read or write outside an array, or spread garbage through every result,
// throws textio::RunTimeError naming the argument and the 1-based item (a temperature index outside
// 1..L, a non-finite energy, a state index outside 1..nbins, a target inverse temperature that is not
// finite or negative, arrays of the wrong shape, K*N of 2^31 snapshots or more). Memory exhaustion
// throws std::bad_alloc. Nothing else is checked: a failed convergence, an empty state bin or an
// observable that is not a number show in the results (see each method).
//
// Threads: several analyses live at once and run from different threads. One analysis may be used
// from several threads at once as well: its const methods change nothing but its pool, whose loops
// then run one after the other. set_threads and set_progress must not overlap another call.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorpel/array.hpp"
#include "vorpel/workers.hpp"

namespace vorpel {

namespace detail {
struct Engine;
}

// Where an analysis reports. Both members may be empty (nothing is reported).
struct Progress {
  // Every report line, ending in '\n': the dimension line, the pipeline's progress lines and the
  // free-energy iteration's report, exactly as the report prints them. Called on the thread that made
  // the call.
  std::function<void(std::string_view line)> line;
  // How far a long loop has come: done runs from 0.0 (called once when the loop starts) to 1.0
  // (called once when it ends), never decreasing, in coarse steps (a replica at a time). `stage` is
  // "energy bin statistical inefficiencies", "expectation" or "potential of mean force". Called from
  // any of the analysis's threads, one call at a time within one method call (methods called at once
  // from several threads report at once).
  std::function<void(std::string_view stage, double done)> fraction;
  // Set (from any thread) to stop the analysis: its long loops look at the flag between pieces of work
  // (a replica's lag sums, an iteration of the free-energy solve, a bootstrap replicate) and throw
  // Cancelled. Null: never stopped.
  std::shared_ptr<const std::atomic<bool>> cancel = nullptr;

  // Lines to textio::report_stream() at the time of each line (standard output unless captured).
  static Progress report();
  // Nothing reported.
  static Progress none() { return {}; }
};

// How the free energies and everything reweighted are estimated. binless: the multistate equations
// over every snapshot's own energy, solved to full double precision (the default). binned: the
// weighted-histogram iteration over 100 energy bins with per-bin inefficiencies, the driver's numbers.
enum class Estimator { binless, binned };

// "binless" or "binned".
std::string_view estimator_name(Estimator estimator);

// Thrown by an analysis whose Progress::cancel was set.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The analysis was cancelled"; }
};

struct Options {
  // Threads of the estimators: 0 for every core, otherwise the count, at most four per core (larger
  // counts are lowered to that). Results do not depend on it.
  std::int32_t threads = 0;
  // Threads shared with the run's other stages: when set, the analysis runs on them and `threads` is
  // not used (set_threads then changes them for every holder). Copies of the analysis have their own.
  std::optional<Workers> workers;
  Progress progress = Progress::report();
  Estimator estimator = Estimator::binless;
  // The owner of u_kn's and l_kn's values, handed over by a caller that reads the energies no more
  // (null: nothing handed over, the analysis copies what it keeps). The analysis then keeps the
  // storage alive and works in it rather than beside it: it reads the temperature indices where they
  // lie, and the binless estimator overwrites u_kn's values with the energies relative to their
  // smallest, its own working array. u_kn's values must be writable; neither array may change, nor
  // may u_kn be read, while the analysis or a copy of it lives.
  std::shared_ptr<void> storage;
  // The binless estimator leaves out every energy that find_energy_outliers names (vorpel/diagnostics.hpp:
  // far outside the distribution of its temperature and of every other, a bad row rather than a
  // sample): such a snapshot gets weight 0 in every result and no temperature counts it. Kept, the
  // equations give an energy below every other the weight 1/N_1 at the coldest temperature whatever its
  // size (one above every other, 1/N_L at the hottest). true keeps every snapshot; the binned estimator
  // always does.
  bool keep_outliers = false;
  // The items to leave out (1-based, in storage order, as EnergyOutlier::item) when the caller has
  // found the outliers already; unset, the analysis runs the check on its own energies.
  std::optional<std::vector<std::int64_t>> outlier_items = std::nullopt;
};

// The extents of the run.
struct Dimensions {
  std::int32_t k = 0;  // K, replicas
  std::int32_t n = 0;  // N, snapshots per replica
  std::int32_t l = 0;  // L, temperatures
};

// How the free-energy solve ended. With provided free energies: not converged, 0 iterations.
// binned: iterations run, counting the converging one (at most 1000), and max_delta the relative
// change of the last one. binless: Newton iterations (at most 100), and max_delta the largest change
// of a dimensionless f_l that the next Newton step would make, converged below 1e-12.
struct Convergence {
  bool converged = false;
  std::int32_t iterations = 0;
  double max_delta = 0.0;
  // The largest absolute change of a dimensionless f_l in the last iteration (binned), or max_delta.
  double max_change = 0.0;
};

// A result and its uncertainty (one standard error): the one value type of every result, the
// expectations, the thermodynamics and the free energies alike.
struct Estimate {
  double value = 0.0;
  double error = 0.0;
  bool operator==(const Estimate&) const = default;
};
// The former name of an expectation's result, whose A and dA are now value and error.
using Expectation [[deprecated("vorpel::Estimate: A and dA are now value and error")]] = Estimate;

// The potential of mean force over nbins state bins, in energy units (multiples of 1/target_beta).
struct Pmf {
  Array1<double> f_i;   // free energy of state bin i, the smallest 0; +Inf for an empty bin
  Array1<double> df_i;  // uncertainty of f_i; NaN for an empty bin
};

class Analysis {
 public:
  // Sets up the analysis of K replicas of N snapshots at L temperatures and solves the dimensionless
  // free energies. K and N are the extents of u_kn, L the extent of beta_l (any may be 0). l_kn holds
  // the 1-based temperature index (1..L) of every snapshot: at least K*N values, taken in storage order.
  // With provided_f_l (at least L values; the first L are used) the free-energy iteration is bypassed.
  // Reports the dimension line, the pipeline's progress lines and the free energies through
  // options.progress, after the input has been checked.
  Analysis(View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
           const Options& options = {});
  Analysis(View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
           View1<const double> provided_f_l, const Options& options = {});
  Analysis(View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
           std::optional<View1<const double>> provided_f_l, const Options& options);

  // Copies hold their own results and their own threads. A moved-from analysis may only be destroyed
  // or assigned to.
  Analysis(const Analysis& other);
  Analysis(Analysis&& other) noexcept;
  Analysis& operator=(const Analysis& other);
  Analysis& operator=(Analysis&& other) noexcept;
  ~Analysis();

  Dimensions dimensions() const;
  Estimator estimator() const;
  // The inverse temperatures beta_l(1..L), as given.
  const Array1<double>& inverse_temperatures() const;
  // The dimensionless free energies f_l(1..L), f_l(1) = 0 (solved), or the provided values.
  const Array1<double>& free_energies() const;
  const Convergence& convergence() const;
  // The items (1-based, storage order) of the snapshots the binless estimator left out (Options::
  // keep_outliers), increasing; empty when it kept every one, and for the binned estimator.
  const std::vector<std::int64_t>& left_out() const;

  // The normalised weight of every snapshot at target_beta (finite, not negative), summing to 1 over
  // all K*N snapshots. Binned, a snapshot's weight is that of its energy bin.
  Array2<double> compute_weights(double target_beta) const;
  // The same into w, which must be exactly K by N.
  void compute_weights(double target_beta, View2<double> w) const;

  // Expectation A of the observable a_kn (at least K by N; rows 1..K, columns 1..N are read) at
  // target_beta (finite, not negative) as `value`, and its uncertainty dA as `error`, from the time
  // correlation of every replica's series, the replicas taken as independent (binless: one
  // inefficiency per replica, of the linearised series (a - A) w; binned: three, of a w, w and their
  // cross term). K = 0 gives NaN for both; an observable value that is not a number makes both NaN.
  Estimate compute_expectation(double target_beta, View2<const double> a_kn) const;

  // Potential of mean force at target_beta (finite and positive) over nbins >= 1 state bins. psi_kn
  // (at least K by N) holds the 1-based state bin (1..nbins) of every snapshot. Memory grows with the
  // bins the snapshots visit, not with nbins.
  Pmf compute_pmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins) const;
  // The same into f_i and df_i, which hold exactly nbins values each.
  void compute_pmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i,
                   View1<double> df_i) const;

  // The thread count (0: every core), as in Options.
  void set_threads(std::int32_t count);
  std::int32_t threads() const;
  void set_progress(Progress progress);

 private:
  friend struct detail::Engine;
  explicit Analysis(std::unique_ptr<detail::Engine> engine);
  std::unique_ptr<detail::Engine> engine_;
};

}  // namespace vorpel
