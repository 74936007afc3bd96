#include "vorpel/bootstrap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "parallel.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/thermodynamics.hpp"

namespace vorpel {
namespace {

// Block length per unit of a walker's energy inefficiency g (g = 1 + 2 tau, tau the integrated
// correlation time). Over 30 seeds of the bundled model, blocks of g snapshots gave bootstrap errors
// of the expectation and of f_l about half and three quarters of the actual spread; 10 g brings them
// within 0.8..1.3 of it (docs/validation.md), and longer blocks change little.
constexpr double block_per_inefficiency = 10.0;

// splitmix64: a stream per (seed, replicate, walker), whatever thread draws it.
class Stream {
 public:
  Stream(std::uint64_t seed, std::uint64_t replicate, std::uint64_t walker)
      : state_(seed ^ (0x9E3779B97F4A7C15ULL * (2 * replicate + 1)) ^ (0xD1B54A32D192ED03ULL * (2 * walker + 1))) {
    next();
  }
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in 0..count-1 (count >= 1), without bias: draws in the top incomplete range are redrawn.
  std::uint64_t below(std::uint64_t count) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % count;
    while (true) {
      const std::uint64_t x = next();
      if (x < limit) return x % count;
    }
  }

 private:
  std::uint64_t state_;
};

template <class T>
void gather(View2<const T> from, View2<T> to, std::int32_t k, const std::vector<std::int32_t>& source_n) {
  for (std::size_t j = 0; j < source_n.size(); ++j) to(k, static_cast<std::int32_t>(j) + 1) = from(k, source_n[j]);
}

BootstrapReplicate replicate(const BootstrapInput& in, const std::vector<std::int32_t>& block_k, std::uint64_t seed,
                             std::int32_t r, std::int32_t threads) {
  const std::int32_t K = in.u_kn.extent(1);
  const std::int32_t N = in.u_kn.extent(2);
  Array2<double> u_kn(K, N);
  Array2<std::int32_t> l_kn(K, N);
  Array2<std::int32_t> psi_kn(in.psi_kn ? K : 0, in.psi_kn ? N : 0);
  Array2<double> a_kn(in.a_kn ? K : 0, in.a_kn ? N : 0);
  const View2<const std::int32_t> l_in(in.l_kn.data(), K, N);
  std::vector<std::int32_t> source_n(static_cast<std::size_t>(N));
  for (std::int32_t k = 1; k <= K; ++k) {
    Stream stream(seed, static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(k));
    const std::int32_t b = block_k[static_cast<std::size_t>(k - 1)];
    for (std::int32_t n = 0; n < N; n += b) {
      const auto start = static_cast<std::int32_t>(stream.below(static_cast<std::uint64_t>(N - b + 1))) + 1;
      for (std::int32_t j = 0; j < b && n + j < N; ++j) source_n[static_cast<std::size_t>(n + j)] = start + j;
    }
    gather<double>(in.u_kn, u_kn, k, source_n);
    gather<std::int32_t>(l_in, l_kn, k, source_n);
    if (in.psi_kn) gather<std::int32_t>(View2<const std::int32_t>(in.psi_kn->data(), K, N), psi_kn, k, source_n);
    if (in.a_kn) gather<double>(*in.a_kn, a_kn, k, source_n);
  }

  Options options;
  options.threads = threads;
  options.progress = Progress::none();
  options.progress.cancel = in.cancel;
  options.estimator = in.estimator;
  Analysis analysis(u_kn, in.beta_l, l_kn, in.provided_f_l, options);
  detail::Engine::of(analysis).state.values_only = true;  // every replicate's errors would go unused
  BootstrapReplicate out;
  const Array1<double>& f_l = analysis.free_energies();
  out.f_l.assign(f_l.data(), f_l.data() + f_l.extent());
  for (const double beta : in.target_beta) {
    BootstrapTarget& t = out.targets.emplace_back();
    t.A = in.a_kn ? analysis.compute_expectation(beta, a_kn).value : std::numeric_limits<double>::quiet_NaN();
    const Thermodynamics thermo = compute_thermodynamics(analysis, beta, u_kn, l_kn);
    t.energy = thermo.energy.value;
    t.heat_capacity = thermo.heat_capacity.value;
    t.free_energy = thermo.free_energy.value;
    if (in.psi_kn) {
      // Back to the normalised scale: P_i = exp(-beta f_i) / sum_j exp(-beta f_j), summed in i.
      const Pmf pmf = analysis.compute_pmf(beta, psi_kn, in.nbins);
      double total = 0.0;
      for (std::int32_t i = 1; i <= in.nbins; ++i) total = total + std::exp(-beta * pmf.f_i(i));
      for (std::int32_t i = 1; i <= in.nbins; ++i) t.f_i.push_back(pmf.f_i(i) + std::log(total) / beta);
    }
  }
  return out;
}

// Each replicate in flight holds copies of the run's arrays (24 bytes a replica-snapshot with all four)
// and its analysis, so one replicate per thread multiplied the run's memory by the thread count. An
// analysis spreads its own loops over threads nearly as well as replicates side by side would, so at
// most one replicate per this many threads is in flight, each analysis on a share of the threads.
constexpr std::int32_t threads_per_replicate = 4;

// Runs run(r, threads) for r = 1..replicates, on `threads` threads in all: a few replicates at once,
// each on threads of its own (an analysis started inside a pool's task would run on one thread). Each
// replicate's results are the same bits whatever its thread count. The failure of the lowest replicate
// that failed is rethrown after every replicate in flight has ended.
void run_replicates(std::int32_t threads, std::int32_t replicates,
                    const std::function<void(std::int32_t r, std::int32_t threads)>& run) {
  const std::int32_t in_flight = std::clamp(threads / threads_per_replicate, 1, replicates);
  const std::int32_t each = std::max(1, threads / in_flight);
  std::vector<std::exception_ptr> failure(static_cast<std::size_t>(replicates));
  const auto lane = [&](std::int32_t first) {
    for (std::int32_t r = first; r <= replicates; r += in_flight) {
      try {
        run(r, each);
      } catch (...) {
        failure[static_cast<std::size_t>(r - 1)] = std::current_exception();
        return;
      }
    }
  };
  std::vector<std::thread> lanes;
  for (std::int32_t first = 2; first <= in_flight; ++first) {
    try {
      lanes.emplace_back(lane, first);
    } catch (const std::system_error&) {  // no thread to be had: the lane runs here, now
      lane(first);
    }
  }
  lane(1);
  for (std::thread& t : lanes) t.join();
  for (const std::exception_ptr& f : failure) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace

Bootstrap run_bootstrap(const BootstrapInput& input, std::int32_t replicates, std::uint64_t seed,
                        const Workers& workers, const std::function<void(double done)>& progress) {
  if (replicates < 2) {
    throw textio::RunTimeError("a bootstrap needs at least 2 replicates, not " + std::to_string(replicates));
  }
  const std::int32_t K = input.u_kn.extent(1);
  const std::int32_t N = input.u_kn.extent(2);
  const std::size_t snapshots = static_cast<std::size_t>(K) * static_cast<std::size_t>(N);
  if (input.l_kn.size() < snapshots || (input.psi_kn && input.psi_kn->size() < snapshots) ||
      (input.a_kn && (input.a_kn->extent(1) < K || input.a_kn->extent(2) < N))) {
    throw textio::RunTimeError("the per-snapshot arrays of a bootstrap must hold K*N = " + std::to_string(snapshots) +
                               " values each");
  }
  detail::Pool& pool = *detail::pool_of(workers);
  Bootstrap b;
  b.seed = seed;
  for (std::int32_t k = 1; k <= K; ++k) {
    Array1<double> u_n(N);
    double sum = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) sum = sum + input.u_kn(k, n);
    // Centred, so that the block length does not depend on the energies' origin.
    const double mean = sum / static_cast<double>(N);
    for (std::int32_t n = 1; n <= N; ++n) u_n(n) = input.u_kn(k, n) - mean;
    const double g = detail::statistical_inefficiency(pool, u_n, u_n);
    b.block_k.push_back(
        std::clamp(static_cast<std::int32_t>(std::ceil(block_per_inefficiency * g)), 1, std::max(N, 1)));
  }
  b.replicates.resize(static_cast<std::size_t>(replicates));
  std::atomic<std::int32_t> finished = 0;
  run_replicates(pool.threads(), replicates, [&](std::int32_t r, std::int32_t each) {
    if (input.cancel && input.cancel->load(std::memory_order_relaxed)) throw Cancelled();
    b.replicates[static_cast<std::size_t>(r - 1)] = replicate(input, b.block_k, seed, r, each);
    const std::int32_t done = ++finished;
    if (progress) progress(static_cast<double>(done) / replicates);
  });
  return b;
}

}  // namespace vorpel
