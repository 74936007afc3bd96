/*
 * Turns energies, inverse temperatures and temperature indices into a solved state, then answers
 * weight, expectation and PMF queries from that state. Each constructor ends in one pipeline,
 * which checks the input, stores the dimensions and branches on the estimator: binless keeps
 * energies relative to the smallest one, binned builds histograms, inefficiencies and effective
 * counts in that order. Both branches end with free energies that are solved or provided. Queries
 * read the finished state and share a one-entry cache of weights per estimator, guarded by a mutex
 * and keyed by the target's bits.
 */
#include "vorpel/analysis.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bin_inefficiencies.hpp"
#include "binless.hpp"
#include "binless_passes.hpp"
#include "checks.hpp"
#include "density_of_states.hpp"
#include "effective_counts.hpp"
#include "engine.hpp"
#include "expectation.hpp"
#include "free_energies.hpp"
#include "histograms.hpp"
#include "outliers.hpp"
#include "pmf.hpp"
#include "textio/error.hpp"
#include "textio/render.hpp"
#include "weights.hpp"

namespace vorpel {
namespace detail {
namespace {

// Inputs that would make the pipeline read or write outside its arrays are refused before anything is
// reported or kept.
void check_inputs(Pool& pool, View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
                  std::optional<View1<const double>> provided_f_l) {
  // The extents are widened to 64 bits before multiplying, so the product cannot wrap before it is
  // compared: 50000 by 50000 gives 2500000000, which exceeds 2147483647 and is refused.
  const std::int64_t K = u_kn.extent(1);
  const std::int64_t N = u_kn.extent(2);
  const std::int64_t snapshots = K * N;
  if (snapshots > std::numeric_limits<std::int32_t>::max()) {
    throw textio::RunTimeError("K*N = " + std::to_string(K) + "*" + std::to_string(N) + " = " +
                               std::to_string(snapshots) + " snapshots, more than the " +
                               std::to_string(std::numeric_limits<std::int32_t>::max()) + " one analysis holds");
  }
  // Only the number of values is tested, not the shape of l_kn, because the indices are read in
  // storage order. The test has to come before the flat view below, which would otherwise reach
  // past the end of the array.
  if (static_cast<std::int64_t>(l_kn.size()) < snapshots) {
    throw textio::RunTimeError("l_kn holds " + std::to_string(l_kn.size()) +
                               " values, fewer than K*N = " + std::to_string(snapshots));
  }
  // Covers just the first K*N values, so surplus ones are neither checked nor used. The narrowing
  // cast holds because of the snapshot limit above.
  const View1<const std::int32_t> l_flat(l_kn.data(), static_cast<std::int32_t>(snapshots));
  check_index_range(pool, l_flat, 1, beta_l.extent(), "Temperature index", "l_kn", std::source_location::current());
  check_energies(pool, u_kn, "u_kn", std::source_location::current());
  // A longer array is accepted, since only its first L values are read.
  if (provided_f_l && provided_f_l->extent() < beta_l.extent()) {
    throw textio::RunTimeError("provided_f_l holds " + std::to_string(provided_f_l->extent()) +
                               " values, fewer than L = " + std::to_string(beta_l.extent()));
  }
}

// The binless estimator, without the outliers unless they are kept: the solve, or the provided free
// energies as given.
void run_binless(Engine& e, View2<const double> u_kn, View2<const std::int32_t> l_kn,
                 std::optional<View1<const double>> provided_f_l, const Options& options) {
  // keep_outliers takes precedence over outlier_items. A list that is given replaces the search
  // even when it is empty, in which case no snapshot is left out.
  std::vector<std::int64_t> left_out;
  if (!options.keep_outliers && options.outlier_items) {
    left_out = *options.outlier_items;
  } else if (!options.keep_outliers) {
    // Relies on the pipeline having stored L in the state before it branches here.
    for (const EnergyOutlier& o : energy_outliers(*e.pool, u_kn, l_kn, e.state.l)) left_out.push_back(o.item);
  }
  // Has to precede the free energies: it sets the energy origin that provided values are shifted
  // by, as well as the relative energies and counts.
  keep_relative_energies(*e.pool, u_kn, l_kn, e.state.binless, left_out, options.storage);
  binless_free_energies(*e.pool, e.state, e.progress, provided_f_l);
}

// The pipeline: binning, bin inefficiencies, effective counts, then the free energies, solved or
// taken from the caller.
void run_pipeline(Engine& e, View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
                  std::optional<View1<const double>> provided_f_l, const Options& options) {
  // Runs before the state is touched or a line is reported, so rejected input leaves no output
  // behind.
  check_inputs(*e.pool, u_kn, beta_l, l_kn, provided_f_l);

  // 1. Dimensions from the extents (views clamp them at zero).
  State& s = e.state;
  s.k = u_kn.extent(1);
  s.n = u_kn.extent(2);
  s.l = beta_l.extent();
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  const std::int32_t L = s.l;

  // 2. The dimension line precedes any acquisition and any pipeline output.
  report_line(e.progress, (textio::ListLine() << "K = " << K << ", N = " << N << ", L = " << L).str());

  // 3. The arrays (the binless estimator keeps its own beside the free energies).
  s.beta_l = Array1<double>(L);
  s.f_l = Array1<double>(L);
  // The ladder is copied element by element into the state, so later queries do not depend on the
  // caller's array.
  for (std::int32_t i = 1; i <= L; ++i) s.beta_l(i) = beta_l(i);
  if (s.estimator == Estimator::binless) {
    // l_kn is viewed again as K by N over the same memory, whatever shape it came in; the count
    // test in check_inputs guarantees enough values. Returning afterwards leaves the histogram
    // arrays unallocated.
    run_binless(e, u_kn, View2<const std::int32_t>(l_kn.data(), K, N), provided_f_l, options);
    return;
  }
  s.u_m = Array1<double>(M);
  s.m_kn = Array2<std::uint8_t>(K, N);
  s.h_km = Array2<double>(K, M);
  s.g_km = Array2<double>(K, M);
  s.n_kl = Array2<std::int32_t>(K, L);
  s.log_heff_m = Array1<double>(M);
  s.log_neff_lm = Array2<double>(L, M);
  s.log_omega_m = Array1<double>(M);

  // 5.-7. Binning, bin inefficiencies, effective counts. The temperature indices go over as one
  // contiguous K-by-N block in storage order.
  construct_histograms(*e.pool, u_kn, s);
  // Uses the values of m_kn as bin numbers from 1 to M, so the histograms must have been built
  // first. The g_km it fills is part of the state handed to the effective counts next.
  bin_inefficiencies(*e.pool, e.progress, s.m_kn.view(), M, s.g_km.view());
  effective_counts(*e.pool, View2<const std::int32_t>(l_kn.data(), K, N), s);

  // 8. Free energies: solved, or taken from the caller.
  if (!provided_f_l) {
    solve_free_energies(s, e.progress);
    return;
  }
  report_line(
      e.progress,
      (textio::ListLine() << "Bypassing computation of dimensionless free energies to use provided f_l.").str());
  // Provided values are stored as they come, without shifting them so that the first becomes zero.
  for (std::int32_t i = 1; i <= L; ++i) s.f_l(i) = (*provided_f_l)(i);
  report_line(e.progress, textio::ListLine().reals(s.f_l.elements()).str());
  // The free energies must be in place by now, as this step works from the state alone.
  log_density_of_states(s);
}

}  // namespace

namespace {

// Counts of 1, and 0 at the items of left_out (kept in b.left_out, increasing); none without any.
void leave_out(const std::vector<std::int64_t>& left_out, std::int32_t K, std::int32_t N, BinlessState& b) {
  // Sorting and removing repeats lets the range test look at the two ends only, and lets callers
  // pass items in any order: {7, 3, 7} is kept as {3, 7}.
  b.left_out = left_out;
  std::sort(b.left_out.begin(), b.left_out.end());
  b.left_out.erase(std::unique(b.left_out.begin(), b.left_out.end()), b.left_out.end());
  // An empty count array means that every snapshot counts. Readers test its size and skip the
  // lookup, so the common case needs no K by N array.
  b.c_kn = Array2<std::uint16_t>();
  if (b.left_out.empty()) return;
  const std::int64_t snapshots = static_cast<std::int64_t>(K) * N;
  if (b.left_out.front() < 1 || b.left_out.back() > snapshots) {
    throw textio::RunTimeError("item " +
                                   std::to_string(b.left_out.front() < 1 ? b.left_out.front() : b.left_out.back()) +
                                   " to leave out lies outside the K*N = " + std::to_string(snapshots) + " snapshots",
                               "outlier_items");
  }
  b.c_kn = Array2<std::uint16_t>(K, N, 1);
  // Items are numbered from 1 in storage order, hence the step down by one: item 3 clears the
  // third count in memory.
  for (const std::int64_t item : b.left_out) b.c_kn.data()[item - 1] = 0;
}

}  // namespace

// Finds the minimum over the counted snapshots by taking one minimum per block in parallel and
// then the minimum of those, so the thread count does not affect the result. No energies at all,
// or none counted, gives 0.
double smallest_energy(Pool& pool, View2<const double> u_kn, const Array2<std::uint16_t>& c_kn) {
  const View1<const double> u = View2<const double>(u_kn.data(), u_kn.extent(1), u_kn.extent(2)).flat();
  const std::uint16_t* c = c_kn.size() == 0 ? nullptr : c_kn.data();
  constexpr std::int64_t grain = std::int64_t{1} << 16;
  std::vector<double> lowest(static_cast<std::size_t>(blocks(u.extent(), grain)), most_positive);
  pool.parallel_blocks(u.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double m = most_positive;
    for (auto j = static_cast<std::int32_t>(first); j <= last; ++j) {
      if (c == nullptr || c[j - 1] != 0) m = std::min(m, u(j));
    }
    // Each block writes its own slot, so no lock is needed. Block numbers start at 1, and so do
    // the inclusive bounds first and last.
    lowest[static_cast<std::size_t>(block - 1)] = m;
  });
  // min_element on an empty vector returns its end, which must not be dereferenced, hence the
  // separate case for no energies.
  const double m = u.extent() == 0 ? 0.0 : *std::min_element(lowest.begin(), lowest.end());
  return m == most_positive ? 0.0 : m;  // every snapshot left out
}

// Stores each energy minus the smallest counted one, together with the temperature indices.
// Without storage both go into new arrays; with it the energies are overwritten in place and the
// indices are used where they lie, which spares a second copy of the data.
void keep_relative_energies(Pool& pool, View2<const double> u_kn, View2<const std::int32_t> l_kn, BinlessState& b,
                            const std::vector<std::int64_t>& left_out, const std::shared_ptr<void>& storage) {
  const View1<const double> u = View2<const double>(u_kn.data(), u_kn.extent(1), u_kn.extent(2)).flat();
  leave_out(left_out, u_kn.extent(1), u_kn.extent(2), b);
  // A snapshot left out sits at the origin: no pass weighs it, and its energy places no bin or node.
  b.origin = smallest_energy(pool, u_kn, b.c_kn);
  const std::uint16_t* c = b.c_kn.size() == 0 ? nullptr : b.c_kn.data();
  constexpr std::int64_t grain = std::int64_t{1} << 16;
  const std::int64_t nblocks = blocks(u.extent(), grain);
  // Handed-over storage is the analysis's own: x takes the place of u, and l_kn stays where it is.
  Array2<double> x_kn(storage ? 0 : u_kn.extent(1), storage ? 0 : u_kn.extent(2));
  Array2<std::int32_t> l_copy(storage ? 0 : u_kn.extent(1), storage ? 0 : u_kn.extent(2));
  double* const x = storage ? const_cast<double*>(u_kn.data()) : x_kn.data();  // NOLINT: writable, as handed over
  // Bytes rather than vector<bool>, whose packed bits would make neighbouring blocks write to the
  // same memory.
  std::vector<std::uint8_t> changed(static_cast<std::size_t>(nblocks), 0);
  pool.parallel_blocks(u.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    bool below = false;
    for (std::int64_t j = first - 1; j < last; ++j) {
      // Reads an element before writing the same one, so it also works when x and u are the same
      // memory. With an origin of -120, an energy of -118.5 becomes 1.5 and the smallest becomes
      // 0.
      x[j] = c != nullptr && c[j] == 0 ? 0.0 : u.data()[j] - b.origin;
      // The condition is written as a negated range test so that NaN, for which both comparisons
      // are false, is caught along with negative and infinite values.
      below = below || !(x[j] >= 0.0 && x[j] <= most_positive);
    }
    if (!storage) std::copy(l_kn.data() + first - 1, l_kn.data() + last, l_copy.data() + first - 1);
    changed[static_cast<std::size_t>(block - 1)] = below ? 1 : 0;
  });
  // The estimator's bins and nodes are placed by x in 0..largest: energies that another thread changed
  // between the two passes (a caller's array read in place) must not place anything outside them.
  if (std::find(changed.begin(), changed.end(), 1) != changed.end()) {
    // Thrown only after all blocks have finished, so handed-over storage already holds relative
    // energies at this point.
    throw textio::RunTimeError("an energy changed while the analysis read it (below the smallest, or not finite)",
                               "u_kn");
  }
  if (storage) {
    // The owner pointer goes along with both views, tying the handed-over memory to the arrays
    // that refer to it.
    b.x_kn = SharedArray2<double>(View2<const double>(x, u_kn.extent(1), u_kn.extent(2)), storage);
    b.l_kn =
        SharedArray2<std::int32_t>(View2<const std::int32_t>(l_kn.data(), u_kn.extent(1), u_kn.extent(2)), storage);
  } else {
    b.x_kn = SharedArray2<double>(std::move(x_kn));
    b.l_kn = SharedArray2<std::int32_t>(std::move(l_copy));
  }
}

// Solves the free energies, or takes the caller's and derives the rest of the binless state from
// them. Needs the origin and relative energies that keep_relative_energies sets.
void binless_free_energies(Pool& pool, State& s, const Progress& progress,
                           std::optional<View1<const double>> provided_f_l) {
  BinlessState& b = s.binless;
  if (!provided_f_l) {
    solve_binless(pool, s, progress);
    return;
  }
  // Lowering every energy by the origin changes f_l by beta_l times the origin; measured against
  // the first temperature, that leaves the difference in beta. With betas 1 and 1.5, origin -100
  // and a provided f_2 of -40, the shifted value is -40 + 50 = 10, while f_1 is unchanged.
  for (std::int32_t i = 1; i <= s.l; ++i) s.f_l(i) = (*provided_f_l)(i) - (s.beta_l(i) - s.beta_l(1)) * b.origin;
  provide_binless(pool, s);
  // The caller's values are copied again instead of shifting back, because undoing the shift in
  // floating point could change their last bits.
  for (std::int32_t i = 1; i <= s.l; ++i) s.f_l(i) = (*provided_f_l)(i);
  report_line(
      progress,
      (textio::ListLine() << "Bypassing computation of dimensionless free energies to use provided f_l.").str());
  report_line(progress, textio::ListLine().reals(s.f_l.elements()).str());
}

// Keeps the weights of the latest target only, so a run of queries at one temperature computes
// them once. The lock is held during the computation, so threads asking for the same target wait
// and reuse it. Returning a copy keeps the result valid when another target replaces the entry.
Array1<double> Engine::weights_at(double target_beta) const {
  const std::lock_guard<std::mutex> lock(weights_mutex_);
  // Targets with the same bits have the same weights.
  if (!weights_ || std::bit_cast<std::uint64_t>(weights_->first) != std::bit_cast<std::uint64_t>(target_beta)) {
    weights_.emplace(target_beta, bin_weights(state, target_beta));
  }
  return weights_->second;
}

// Works like weights_at, but hands out shared ownership instead of a copy, since these weights
// include a value per snapshot. A caller's pointer stays valid after the cache moves on to another
// target.
std::shared_ptr<const BinlessWeights> Engine::binless_weights_at(double target_beta) const {
  const std::lock_guard<std::mutex> lock(weights_mutex_);
  if (!binless_weights_ ||
      std::bit_cast<std::uint64_t>(binless_weights_->first) != std::bit_cast<std::uint64_t>(target_beta)) {
    binless_weights_.emplace(target_beta,
                             std::make_shared<const BinlessWeights>(binless_weights(*pool, state, target_beta)));
  }
  return binless_weights_->second;
}

// Sets up an analysis on an existing pool. If the pipeline throws, the unique_ptr releases the
// half-built engine and no Analysis comes into being.
Analysis Engine::set_up(std::shared_ptr<Pool> pool, View2<const double> u_kn, View1<const double> beta_l,
                        View2<const std::int32_t> l_kn, std::optional<View1<const double>> provided_f_l,
                        const Options& options) {
  auto engine = std::make_unique<Engine>(std::move(pool));
  engine->progress = options.progress;
  engine->state.estimator = options.estimator;
  run_pipeline(*engine, u_kn, beta_l, l_kn, provided_f_l, options);
  return Analysis(std::move(engine));
}

}  // namespace detail

Analysis::Analysis(View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
                   const Options& options)
    : Analysis(u_kn, beta_l, l_kn, std::nullopt, options) {}

Analysis::Analysis(View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
                   View1<const double> provided_f_l, const Options& options)
    : Analysis(u_kn, beta_l, l_kn, std::optional<View1<const double>>(provided_f_l), options) {}

Analysis::Analysis(View2<const double> u_kn, View1<const double> beta_l, View2<const std::int32_t> l_kn,
                   std::optional<View1<const double>> provided_f_l, const Options& options)
    : engine_(options.workers ? std::make_unique<detail::Engine>(detail::pool_of(*options.workers))
                              : std::make_unique<detail::Engine>(detail::checked_threads(options.threads))) {
  // Progress and estimator must be set before the pipeline runs, because it reports through the
  // one and branches on the other.
  engine_->progress = options.progress;
  engine_->state.estimator = options.estimator;
  detail::run_pipeline(*engine_, u_kn, beta_l, l_kn, provided_f_l, options);
}

Analysis::Analysis(std::unique_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}

// The copy gets its own pool with the same thread count, even if the source runs on shared
// workers. Cached weights are not carried over, so the first query on the copy computes them
// again.
Analysis::Analysis(const Analysis& other) : engine_(std::make_unique<detail::Engine>(other.threads())) {
  engine_->state = other.engine_->state;
  engine_->progress = other.engine_->progress;
}

Analysis::Analysis(Analysis&& other) noexcept = default;

Analysis& Analysis::operator=(const Analysis& other) {
  // The copy is completed before it is moved in, so an exception while copying leaves this
  // analysis as it was.
  if (this != &other) *this = Analysis(other);
  return *this;
}

Analysis& Analysis::operator=(Analysis&& other) noexcept = default;

Analysis::~Analysis() = default;

std::string_view estimator_name(Estimator estimator) { return estimator == Estimator::binless ? "binless" : "binned"; }

Estimator Analysis::estimator() const { return engine_->state.estimator; }

Dimensions Analysis::dimensions() const {
  const detail::State& s = engine_->state;
  return {s.k, s.n, s.l};
}

const Array1<double>& Analysis::inverse_temperatures() const { return engine_->state.beta_l; }

const Array1<double>& Analysis::free_energies() const { return engine_->state.f_l; }

const Convergence& Analysis::convergence() const { return engine_->state.convergence; }

// Item numbers start at 1, in increasing order without repeats, as leave_out stores them during a
// binless set-up.
const std::vector<std::int64_t>& Analysis::left_out() const { return engine_->state.binless.left_out; }

Array2<double> Analysis::compute_weights(double target_beta) const {
  Array2<double> w(engine_->state.k, engine_->state.n);
  compute_weights(target_beta, w);
  return w;
}

void Analysis::compute_weights(double target_beta, View2<double> w) const {
  const detail::State& s = engine_->state;
  // The shape must match exactly, unlike that of l_kn, and is tested before any weights are
  // computed.
  if (w.extent(1) != s.k || w.extent(2) != s.n) {
    throw textio::RunTimeError("w is " + std::to_string(w.extent(1)) + " by " + std::to_string(w.extent(2)) +
                               ", not K by N = " + std::to_string(s.k) + " by " + std::to_string(s.n));
  }
  detail::check_target_beta(target_beta, true);
  if (s.estimator == Estimator::binless) {
    // Holding the pointer keeps the weights alive during the copy, even if another thread asks for
    // a different target meanwhile.
    const auto weights = engine_->binless_weights_at(target_beta);
    const View1<const double> from = weights->w_kn.view().flat();
    const View1<double> to = w.flat();
    for (std::int32_t j = 1; j <= to.extent(); ++j) to(j) = from(j);
    return;
  }
  detail::fill_weights(*engine_->pool, s, engine_->weights_at(target_beta), w);
}

Estimate Analysis::compute_expectation(double target_beta, View2<const double> a_kn) const {
  detail::check_target_beta(target_beta, true);
  const detail::State& s = engine_->state;
  if (s.estimator == Estimator::binless) {
    // The temporary pointer lives until the end of the full expression, so the weights outlast the
    // call that reads them.
    return detail::binless_expectation(*engine_->pool, engine_->progress, s, *engine_->binless_weights_at(target_beta),
                                       a_kn);
  }
  return detail::expectation(*engine_->pool, engine_->progress, s, engine_->weights_at(target_beta), a_kn);
}

Pmf Analysis::compute_pmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins) const {
  // The result owns both arrays; the overload below writes into them through views.
  Pmf result{Array1<double>(nbins), Array1<double>(nbins)};
  compute_pmf(target_beta, psi_kn, nbins, result.f_i, result.df_i);
  return result;
}

void Analysis::compute_pmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i,
                           View1<double> df_i) const {
  detail::check_target_beta(target_beta, false);
  const detail::State& s = engine_->state;
  if (s.estimator == Estimator::binless) {
    detail::binless_pmf(*engine_->pool, engine_->progress, s, *engine_->binless_weights_at(target_beta), target_beta,
                        psi_kn, nbins, f_i, df_i);
    return;
  }
  detail::pmf(*engine_->pool, engine_->progress, s, engine_->weights_at(target_beta), target_beta, psi_kn, nbins, f_i,
              df_i);
}

// On an analysis built from shared workers this changes the count for every holder of those
// workers, because the pool is the same object.
void Analysis::set_threads(std::int32_t count) { engine_->pool->set_threads(detail::checked_threads(count)); }

std::int32_t Analysis::threads() const { return engine_->pool->threads(); }

void Analysis::set_progress(Progress progress) { engine_->progress = std::move(progress); }

}  // namespace vorpel
