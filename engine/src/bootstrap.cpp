#include "vorpel/bootstrap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binless.hpp"
#include "bootstrap_draw.hpp"
#include "engine.hpp"
#include "outliers.hpp"
#include "parallel.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/thermodynamics.hpp"

namespace vorpel {
namespace {

// Block length per unit of a walker's energy inefficiency g (g = 1 + 2 tau, tau the integrated
// correlation time). A block of b snapshots keeps the correlations within it and loses about
// sum_t t C(t) / b of the variance at its joins; the observable and the walkers' passage through the
// ladder stay correlated 2 to 4 times longer than the energy, with long tails, so the errors still grew
// by 2 to 5% from 10 g to 40 g on the wide ladder (docs/validation.md, "The bootstrap's blocks").
constexpr double block_per_inefficiency = 40.0;

// At least this many blocks per walker: with fewer, the spread rests on too few independent pieces and
// the centring correction (spread_scale) grows past 4/3.
constexpr std::int32_t min_blocks = 4;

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
    // The largest multiple of count that fits, so every remainder is equally likely below it. For
    // count = 10, UINT64_MAX ends in 5, so the limit ends in 0 and the top values are redrawn. A
    // count of 0 would divide by zero.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % count;
    while (true) {
      const std::uint64_t x = next();
      if (x < limit) return x % count;
    }
  }

 private:
  std::uint64_t state_;
};

}  // namespace

namespace detail {

void drawn_snapshots(std::uint64_t seed, std::int32_t r, std::int32_t k, std::int32_t b, std::int32_t N,
                     std::vector<std::int32_t>& source_n) {
  source_n.resize(static_cast<std::size_t>(N));
  Stream stream(seed, static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(k));
  // Blocks wrap from snapshot N to 1, so that every snapshot is drawn equally often and a replicate's
  // mean is the walker's own on average (the premise of spread_scale).
  for (std::int32_t n = 0; n < N; n += b) {
    const auto start = static_cast<std::int32_t>(stream.below(static_cast<std::uint64_t>(N)));
    for (std::int32_t j = 0; j < b && n + j < N; ++j) source_n[static_cast<std::size_t>(n + j)] = (start + j) % N + 1;
  }
}

}  // namespace detail

namespace {

Options replicate_options(const BootstrapInput& in, std::int32_t threads) {
  Options options;
  options.threads = threads;
  options.progress = Progress::none();
  options.progress.cancel = in.cancel;
  options.estimator = in.estimator;
  return options;
}

// What a replicate computes at every target: each part needs arrays of its own.
enum Parts : unsigned { thermodynamics_part = 1, expectation_part = 2, pmf_part = 4, every_part = 7 };

// The origins taken out of a replicate's values: `energy` is 0 for an analysis of energies already
// relative to the run's smallest.
struct Origins {
  double energy = 0.0;
  double observable = 0.0;
};

// <a> - origin: the binless estimator's is a weighted mean of a - origin, which keeps its digits where
// a lies far from 0.
double expectation_less(const Analysis& analysis, double beta, View2<const double> a_kn, double origin) {
  if (analysis.estimator() != Estimator::binless) return analysis.compute_expectation(beta, a_kn).value - origin;
  return detail::binless_expectation(detail::pool_of(analysis), detail::progress_of(analysis),
                                     detail::state_of(analysis), *detail::Engine::of(analysis).binless_weights_at(beta),
                                     a_kn, std::nullopt, origin)
      .value;
}

// The values a replicate gives at every target, of the parts asked for, from its analysis and the
// arrays its snapshots index (those of the parts not asked for are not read), less what the origins
// put in them.
void add_values(const BootstrapInput& in, const Analysis& analysis, Origins origin, unsigned parts,
                View2<const double> u_kn, View2<const std::int32_t> l_kn, View2<const std::int32_t> psi_kn,
                View2<const double> a_kn, BootstrapReplicate& out) {
  out.targets.resize(in.target_beta.size());
  for (std::size_t j = 0; j < in.target_beta.size(); ++j) {
    const double beta = in.target_beta[j];
    BootstrapTarget& t = out.targets[j];
    if ((parts & expectation_part) != 0) {
      t.A = in.a_kn ? expectation_less(analysis, beta, a_kn, origin.observable)
                    : std::numeric_limits<double>::quiet_NaN();
    }
    if ((parts & thermodynamics_part) != 0) {
      const Thermodynamics thermo = compute_thermodynamics(analysis, beta, u_kn, l_kn);
      t.energy = thermo.energy.value - origin.energy;
      t.heat_capacity = thermo.heat_capacity.value;
      t.free_energy = thermo.free_energy.value - (beta - in.beta_l(1)) * origin.energy;
    }
    if ((parts & pmf_part) != 0 && in.psi_kn) {
      // Back to the normalised scale: P_i = exp(-beta f_i) / sum_j exp(-beta f_j), summed in i.
      const Pmf p = analysis.compute_pmf(beta, psi_kn, in.nbins);
      double total = 0.0;
      for (std::int32_t i = 1; i <= in.nbins; ++i) total = total + std::exp(-beta * p.f_i(i));
      for (std::int32_t i = 1; i <= in.nbins; ++i) t.f_i.push_back(p.f_i(i) + std::log(total) / beta);
    }
  }
}

// The free energies of a replicate's analysis, with the part of the energy origin taken out as
// add_values does.
BootstrapReplicate replicate_of(const BootstrapInput& in, const Analysis& analysis, double origin) {
  BootstrapReplicate out;
  const Array1<double>& f_l = analysis.free_energies();
  for (std::int32_t l = 1; l <= f_l.extent(); ++l) {
    out.f_l.push_back(f_l(l) - (in.beta_l(l) - in.beta_l(1)) * origin);
  }
  return out;
}

// The series replicate r draws from `from`: to(k, n) = from(k, source), every walker's sources drawn
// apart on the pool's threads (redrawn for each array rather than kept, K*N indices).
template <class T>
Array2<T> drawn_series(detail::Pool& pool, View2<const T> from, const std::vector<std::int32_t>& block_k,
                       std::uint64_t seed, std::int32_t r) {
  const std::int32_t K = from.extent(1);
  const std::int32_t N = from.extent(2);
  Array2<T> to(K, N);
  pool.parallel_for(K, [&](std::int32_t k) {
    std::vector<std::int32_t> source_n;
    detail::drawn_snapshots(seed, r, k, block_k[static_cast<std::size_t>(k - 1)], N, source_n);
    for (std::int32_t n = 1; n <= N; ++n) to(k, n) = from(k, source_n[static_cast<std::size_t>(n - 1)]);
  });
  return to;
}

// A binned replicate: its own copies of the drawn series in their drawn order, since the energy bins'
// inefficiencies, and so the free energies themselves, depend on the order. Each copy lives only for
// the parts that read it: the energies and temperature indices for the set-up and the
// thermodynamics, then the observable, then the state indices.
BootstrapReplicate binned_replicate(const BootstrapInput& in, Origins origin, const std::vector<std::int32_t>& block_k,
                                    std::uint64_t seed, std::int32_t r, const std::shared_ptr<detail::Pool>& pool) {
  const std::int32_t K = in.u_kn.extent(1);
  const std::int32_t N = in.u_kn.extent(2);
  Array2<double> u_kn = drawn_series<double>(*pool, in.u_kn, block_k, seed, r);
  Array2<std::int32_t> l_kn =
      drawn_series<std::int32_t>(*pool, View2<const std::int32_t>(in.l_kn.data(), K, N), block_k, seed, r);
  Analysis analysis =
      detail::Engine::set_up(pool, u_kn, in.beta_l, l_kn, in.provided_f_l, replicate_options(in, pool->threads()));
  detail::Engine::of(analysis).state.values_only = true;  // every replicate's errors would go unused
  BootstrapReplicate out = replicate_of(in, analysis, origin.energy);
  add_values(in, analysis, origin, thermodynamics_part, u_kn, l_kn, {}, {}, out);
  u_kn = Array2<double>();
  l_kn = Array2<std::int32_t>();
  add_values(in, analysis, origin, expectation_part, {}, {}, {},
             in.a_kn ? drawn_series<double>(*pool, *in.a_kn, block_k, seed, r) : Array2<double>(), out);
  if (in.psi_kn) {
    const View2<const std::int32_t> psi_kn(in.psi_kn->data(), K, N);
    add_values(in, analysis, origin, pmf_part, {}, {}, drawn_series<std::int32_t>(*pool, psi_kn, block_k, seed, r), {},
               out);
  }
  return out;
}

// How many times replicate r draws each snapshot: every walker's counts apart on the pool's threads
// (a row of its own, contiguous), then laid out K by N in blocks of snapshots; 0 for a snapshot the
// run's counts `kept` leave out (none: every snapshot kept).
Array2<std::uint16_t> drawn_counts(detail::Pool& pool, const std::vector<std::int32_t>& block_k, std::uint64_t seed,
                                   std::int32_t r, std::int32_t K, std::int32_t N, const Array2<std::uint16_t>& kept) {
  std::vector<std::vector<std::uint16_t>> count_k(static_cast<std::size_t>(K));
  pool.parallel_for(K, [&](std::int32_t k) {
    std::vector<std::int32_t> source_n;
    detail::drawn_snapshots(seed, r, k, block_k[static_cast<std::size_t>(k - 1)], N, source_n);
    std::vector<std::uint16_t>& count_n = count_k[static_cast<std::size_t>(k - 1)];
    count_n.assign(static_cast<std::size_t>(N), 0);
    for (const std::int32_t n : source_n) {
      std::uint16_t& c = count_n[static_cast<std::size_t>(n - 1)];
      if (c == UINT16_MAX) {
        throw textio::RunTimeError("bootstrap replicate " + std::to_string(r) + " draws snapshot " + std::to_string(n) +
                                   " of walker " + std::to_string(k) + " more than " + std::to_string(UINT16_MAX) +
                                   " times");
      }
      ++c;
    }
  });
  Array2<std::uint16_t> c_kn(K, N);
  pool.parallel_blocks(N, 4096, [&](std::int32_t, std::int64_t first, std::int64_t last) {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const std::uint16_t c = count_k[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(n - 1)];
        c_kn(k, n) = kept.size() != 0 && kept(k, n) == 0 ? 0 : c;
      }
    }
  });
  return c_kn;
}

// A binless replicate: how many times it draws each snapshot, over the run's own energies and indices
// (`base`), whose arrays every replicate shares. Its values are the binless values of the drawn series
// (sums over snapshots in storage order, each snapshot's terms times its count, so they may differ from
// those of the series copied out in the last bits), of the energies relative to the run's origin: the
// origin is never added in, so a far one (-5e5) costs no digits of their spread.
BootstrapReplicate binless_replicate(const BootstrapInput& in, const detail::State& base, double observable_origin,
                                     const std::vector<std::int32_t>& block_k, std::uint64_t seed, std::int32_t r,
                                     const std::shared_ptr<detail::Pool>& pool) {
  const std::int32_t K = base.k;
  const std::int32_t N = base.n;
  detail::State s;
  s.estimator = Estimator::binless;
  s.values_only = true;  // every replicate's errors would go unused
  s.k = K;
  s.n = N;
  s.l = base.l;
  s.beta_l = base.beta_l;
  s.f_l = Array1<double>(s.l);
  s.binless.origin = 0.0;
  s.binless.x_kn = base.binless.x_kn;
  s.binless.l_kn = base.binless.l_kn;
  s.binless.c_kn = drawn_counts(*pool, block_k, seed, r, K, N, base.binless.c_kn);
  const Options options = replicate_options(in, pool->threads());
  std::optional<Array1<double>> provided_x_l;
  if (in.provided_f_l) {
    provided_x_l.emplace(s.l);
    const double origin = base.binless.origin;
    for (std::int32_t l = 1; l <= s.l; ++l)
      (*provided_x_l)(l) = (*in.provided_f_l)(l) - (s.beta_l(l) - s.beta_l(1)) * origin;
  }
  detail::binless_free_energies(*pool, s, options.progress,
                                provided_x_l ? std::optional<View1<const double>>(provided_x_l->view()) : std::nullopt);
  const Analysis analysis = detail::Engine::analysis(std::move(s), pool, options.progress);
  BootstrapReplicate out = replicate_of(in, analysis, 0.0);
  add_values(in, analysis, {0.0, observable_origin}, every_part, in.u_kn,
             View2<const std::int32_t>(in.l_kn.data(), K, N),
             in.psi_kn ? View2<const std::int32_t>(in.psi_kn->data(), K, N) : View2<const std::int32_t>(),
             in.a_kn ? *in.a_kn : View2<const double>(), out);
  return out;
}

// The snapshots a binless run leaves out: the outliers, unless they are kept.
std::vector<std::int64_t> left_out_items(const BootstrapInput& in, detail::Pool& pool) {
  std::vector<std::int64_t> items;
  if (in.keep_outliers) return items;
  if (in.outlier_items) return *in.outlier_items;
  const View2<const std::int32_t> l_kn(in.l_kn.data(), in.u_kn.extent(1), in.u_kn.extent(2));
  for (const EnergyOutlier& o : detail::energy_outliers(pool, in.u_kn, l_kn, in.beta_l.extent())) {
    items.push_back(o.item);
  }
  return items;
}

// The run's binless energies, indices and counts (the outliers it leaves out) for the replicates to
// share: the run's analysis's own, whose other per-snapshot arrays (ln D, the last target's weights)
// are freed with it; or made here.
detail::State binless_base(BootstrapInput& in, detail::Pool& pool) {
  detail::State base;
  const std::int32_t K = in.u_kn.extent(1);
  const std::int32_t N = in.u_kn.extent(2);
  if (in.analysis && in.analysis->estimator() == Estimator::binless) {
    const detail::State& run = detail::state_of(*in.analysis);
    if (run.k == K && run.n == N && run.l == in.beta_l.extent()) {
      base.binless.x_kn = run.binless.x_kn;
      base.binless.l_kn = run.binless.l_kn;
      base.binless.origin = run.binless.origin;
      base.binless.c_kn = run.binless.c_kn;
      base.binless.left_out = run.binless.left_out;
    }
  }
  in.analysis.reset();
  if (base.binless.x_kn.extent(1) != K || base.binless.x_kn.extent(2) != N) {
    detail::keep_relative_energies(pool, in.u_kn, View2<const std::int32_t>(in.l_kn.data(), K, N), base.binless,
                                   left_out_items(in, pool));
  }
  base.k = K;
  base.n = N;
  base.l = in.beta_l.extent();
  base.beta_l = Array1<double>(base.l);
  for (std::int32_t l = 1; l <= base.l; ++l) base.beta_l(l) = in.beta_l(l);
  return base;
}

// Every walker's block length from its energy, and the factor that undoes the centring: a walker's
// resampled blocks scatter about its own mean, so their spread misses the variance of that mean, b_k / N
// of the walker's share (the batch-means (m - 1) / m). The shares are taken in proportion to b_k (walkers
// of one ladder are alike; a slower one has the longer blocks and the larger share). A snapshot that
// `kept` counts 0 (an outlier left out) is a term 0 of its walker's centred series, as in the errors:
// one bad energy would otherwise make the walker look uncorrelated.
void choose_blocks(detail::Pool& pool, View2<const double> u_kn, const Array2<std::uint16_t>& kept, Bootstrap& b) {
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);
  const auto counts = [&](std::int32_t k, std::int32_t n) { return kept.size() == 0 || kept(k, n) != 0; };
  double total = 0.0;
  double kept_share = 0.0;
  for (std::int32_t k = 1; k <= K; ++k) {
    Array1<double> u_n(N);
    double sum = 0.0;
    std::int32_t terms = 0;
    for (std::int32_t n = 1; n <= N; ++n) {
      if (!counts(k, n)) continue;
      sum = sum + u_kn(k, n);
      ++terms;
    }
    // Centred, so that the block length does not depend on the energies' origin.
    const double mean = terms > 0 ? sum / static_cast<double>(terms) : 0.0;
    for (std::int32_t n = 1; n <= N; ++n) u_n(n) = counts(k, n) ? u_kn(k, n) - mean : 0.0;
    const double g = detail::statistical_inefficiency(pool, u_n, u_n);
    const std::int32_t block =
        std::clamp(static_cast<std::int32_t>(std::ceil(block_per_inefficiency * g)), 1, std::max(N / min_blocks, 1));
    b.block_k.push_back(block);
    total = total + block;
    kept_share = kept_share + block * (1.0 - static_cast<double>(block) / N);
  }
  b.spread_scale = std::sqrt(total / kept_share);
}

}  // namespace

Bootstrap run_bootstrap(BootstrapInput input, std::int32_t replicates, std::uint64_t seed, const Workers& workers,
                        const std::function<void(double done)>& progress) {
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
  const std::shared_ptr<detail::Pool>& lease = detail::pool_of(workers);
  detail::Pool& pool = *lease;
  Bootstrap b;
  b.seed = seed;
  // One replicate at a time, each on every thread of the pool: an analysis spreads its passes over the
  // threads about as well as replicates side by side would, and holds one replicate's arrays at a time.
  const bool binless = input.estimator == Estimator::binless;
  const detail::State base = binless ? binless_base(input, pool) : detail::State();
  input.analysis.reset();
  b.energy_origin = binless ? base.binless.origin : detail::smallest_energy(pool, input.u_kn);
  choose_blocks(pool, input.u_kn, base.binless.c_kn, b);
  b.observable_origin = input.a_kn && input.a_kn->size() > 0 ? (*input.a_kn)(1, 1) : 0.0;
  b.replicates.resize(static_cast<std::size_t>(replicates));
  for (std::int32_t r = 1; r <= replicates; ++r) {
    if (input.cancel && input.cancel->load(std::memory_order_relaxed)) throw Cancelled();
    b.replicates[static_cast<std::size_t>(r - 1)] =
        binless ? binless_replicate(input, base, b.observable_origin, b.block_k, seed, r, lease)
                : binned_replicate(input, {b.energy_origin, b.observable_origin}, b.block_k, seed, r, lease);
    if (progress) progress(static_cast<double>(r) / replicates);
  }
  return b;
}

}  // namespace vorpel
