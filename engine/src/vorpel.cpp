/*
 * Keeps one process-wide analysis behind free functions, so that callers need not hold an Analysis
 * object themselves. Set-up builds the analysis from the requested settings and stores it; the
 * computing entries then forward to it and throw while none is live. Entries that use the stored
 * analysis hold an EntryGuard for their whole run, whereas the thread count and estimator are
 * atomics that can be changed without it.
 */
#include "vorpel/vorpel.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine.hpp"
#include "parallel.hpp"
#include "textio/error.hpp"
#include "vorpel/thermodynamics.hpp"

namespace vorpel {
namespace {

// The default analysis of the vorpel_* entries.
struct Default {
  std::optional<Analysis> live;  // holds a borrowed pool: successive set-ups reuse its helpers
  Dimensions dimensions;
  std::function<void(std::string_view, double)> fraction;  // for the next set-up
};

// Built on first use, so it does not depend on the initialisation order of other statics. It does
// no locking itself: exclusive access comes from the caller's EntryGuard.
Default& default_analysis() {
  static Default the_default;
  return the_default;
}

std::atomic<std::int32_t> requested_threads{1};
std::atomic<Estimator> requested_estimator{Estimator::binned};

// Set while a vorpel_* entry runs: the entries share one analysis, so a call from another thread
// meanwhile is refused instead of reading or replacing it under the running call.
std::atomic<bool> entry_running{false};

// The reference lasts only until the next set-up or finalize replaces or destroys the analysis, so
// callers use it under their guard and do not keep it.
Analysis& live_analysis() {
  std::optional<Analysis>& live = default_analysis().live;
  if (!live) throw textio::RunTimeError("The engine has no live set-up: call vorpel_initialize first");
  return *live;
}

}  // namespace

namespace detail {

// The exchange sets the flag and returns its old value in one step, so of two simultaneous calls
// exactly one sees false and proceeds. A refused call throws from the constructor, so its
// destructor never runs and the flag stays set for the call that owns it. The guard is not
// re-entrant: an entry called from inside another on the same thread is refused too.
EntryGuard::EntryGuard(std::string_view entry) {
  if (entry_running.exchange(true, std::memory_order_acquire)) {
    throw textio::RunTimeError(std::string(entry) +
                               " was called while another vorpel_* call runs in another thread: these entries "
                               "share one analysis and must not overlap (use a vorpel::Analysis per thread)");
  }
}

EntryGuard::~EntryGuard() { entry_running.store(false, std::memory_order_release); }

}  // namespace detail

using detail::EntryGuard;

void vorpel_initialize(View2<const double> u_kn, View1<const double> beta, View2<const std::int32_t> l_kn,
                       std::optional<View1<const double>> provided_f_l) {
  const EntryGuard guard("vorpel_initialize");
  Default& d = default_analysis();
  Options options;
  options.threads = requested_threads.load();
  options.estimator = requested_estimator.load();
  // Copied, not moved: the same callback serves later set-ups until it is replaced.
  options.progress.fraction = d.fraction;
  // Built in a local first: if set_up throws, the previous analysis and its dimensions remain in
  // place.
  Analysis analysis =
      detail::Engine::set_up(detail::borrow_pool(options.threads), u_kn, beta, l_kn, provided_f_l, options);
  // Read before the move below, which leaves the local analysis unspecified.
  d.dimensions = analysis.dimensions();
  d.live = std::move(analysis);
}

// Takes effect at the next vorpel_initialize; a live analysis is not touched.
void vorpel_setestimator(Estimator estimator) { requested_estimator.store(estimator); }

Estimator vorpel_estimator() { return requested_estimator.load(); }

void vorpel_finalize() {
  const EntryGuard guard("vorpel_finalize");
  Default& d = default_analysis();
  if (!d.live) throw textio::RunTimeError("Deallocated a bad pointer");
  d.live.reset();
}

bool vorpel_islive() {
  const EntryGuard guard("vorpel_islive");
  return default_analysis().live.has_value();
}

// Needs no live analysis: after vorpel_finalize it still gives the sizes of the last successful
// set-up.
Dimensions vorpel_dimensions() {
  const EntryGuard guard("vorpel_dimensions");
  return default_analysis().dimensions;
}

Convergence vorpel_convergence() {
  const EntryGuard guard("vorpel_convergence");
  return live_analysis().convergence();
}

// A longer array is accepted and its tail left alone: with L = 8 and 10 values, elements 9 and 10
// keep their contents. A shorter one is refused before anything is written.
void vorpel_getdimensionlessfreeenergies(View1<double> f_l_out) {
  const EntryGuard guard("vorpel_getdimensionlessfreeenergies");
  const Array1<double>& f_l = live_analysis().free_energies();
  if (f_l_out.extent() < f_l.extent()) {
    throw textio::RunTimeError("The free-energy array holds " + std::to_string(f_l_out.extent()) +
                               " values, fewer than L = " + std::to_string(f_l.extent()));
  }
  for (std::int32_t i = 1; i <= f_l.extent(); ++i) f_l_out(i) = f_l(i);
}

void vorpel_computeweights(double target_beta, View2<double> w) {
  const EntryGuard guard("vorpel_computeweights");
  Analysis& analysis = live_analysis();
  // Applied at each computation, so a vorpel_setthreads made after the set-up counts without a new
  // one.
  analysis.set_threads(requested_threads.load());
  analysis.compute_weights(target_beta, w);
}

void vorpel_computeexpectation(double target_beta, View2<const double> a_kn, double& A, double& dA) {
  const EntryGuard guard("vorpel_computeexpectation");
  Analysis& analysis = live_analysis();
  analysis.set_threads(requested_threads.load());
  const Estimate e = analysis.compute_expectation(target_beta, a_kn);
  // Assigned only once the estimate is complete, so a throw leaves both outputs as they were.
  A = e.value;
  dA = e.error;
}

void vorpel_computepmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i,
                       View1<double> df_i) {
  const EntryGuard guard("vorpel_computepmf");
  Analysis& analysis = live_analysis();
  analysis.set_threads(requested_threads.load());
  analysis.compute_pmf(target_beta, psi_kn, nbins, f_i, df_i);
}

void vorpel_setthreads(std::int32_t count) {
  if (count < 0) {
    throw textio::RunTimeError("The thread count is " + std::to_string(count) +
                               ": expected 0 (every core) or a positive number");
  }
  requested_threads = detail::resolved_threads(count);
}

std::int32_t vorpel_threads() { return requested_threads.load(); }

textio::ReadSettings vorpel_readsettings() { return vorpel_readsettings(vorpel_threads()); }

textio::ReadSettings vorpel_readsettings(std::int32_t threads) { return read_settings(threads); }

// Guarded, unlike the atomic settings, because a std::function cannot be replaced while a set-up
// copies it.
void vorpel_setprogressfraction(std::function<void(std::string_view stage, double done)> fraction) {
  const EntryGuard guard("vorpel_setprogressfraction");
  default_analysis().fraction = std::move(fraction);
}

void vorpel_setthreadsfromenvironment(std::source_location where) {
  vorpel_setthreads(threads_from_environment(where));
}

Thermodynamics compute_thermodynamics(double target_beta, View2<const double> u_kn, View2<const std::int32_t> l_kn) {
  const EntryGuard guard("compute_thermodynamics");
  // Picks the overload that takes an Analysis, which is why the guard is not entered twice.
  return compute_thermodynamics(live_analysis(), target_beta, u_kn, l_kn);
}

Estimate compute_relative_free_energy(double target_beta, View2<const std::int32_t> l_kn) {
  const EntryGuard guard("compute_relative_free_energy");
  return compute_relative_free_energy(live_analysis(), target_beta, l_kn);
}

void compute_free_energy_errors(View2<const std::int32_t> l_kn, View1<double> df_l_out) {
  const EntryGuard guard("compute_free_energy_errors");
  compute_free_energy_errors(live_analysis(), l_kn, df_l_out);
}

namespace detail {

// Null when nothing is live. No guard is taken, so the caller must make sure that no set-up or
// finalize runs while the pointer is in use.
const Analysis* default_analysis_of_entries() {
  const std::optional<Analysis>& live = default_analysis().live;
  return live ? &*live : nullptr;
}

}  // namespace detail
}  // namespace vorpel
