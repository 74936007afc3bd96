#pragma once
// A seeded moving-block bootstrap over walkers: every replicate resamples each walker's series in
// blocks of its own correlation length and repeats the whole analysis, so the spread of a result over
// the replicates estimates its uncertainty without the first-order formulas.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "vorpel/analysis.hpp"
#include "vorpel/array.hpp"
#include "vorpel/workers.hpp"

namespace vorpel {

// The run and what to compute in every replicate. Views must outlive the call; shapes and index ranges
// as for vorpel::Analysis (psi_kn with nbins, a_kn optional).
struct BootstrapInput {
  View2<const double> u_kn;
  View1<const double> beta_l;
  View2<const std::int32_t> l_kn;
  std::optional<View1<const double>> provided_f_l;
  std::optional<View2<const std::int32_t>> psi_kn;
  std::int32_t nbins = 0;
  std::optional<View2<const double>> a_kn;
  std::vector<double> target_beta;
  Estimator estimator = Estimator::binless;
  // Set to stop the bootstrap: every replicate, and the loops inside it, look at it (Cancelled).
  std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
  // The run's own analysis of these arrays with this estimator, handed over if the caller is done with
  // it: binless replicates then share its energies and indices, and the rest of it is freed before they
  // start. Without it the bootstrap makes what they share itself.
  std::optional<Analysis> analysis = std::nullopt;
  // As Options::keep_outliers and Options::outlier_items: a binless bootstrap leaves the outliers out
  // of every replicate (and of the block lengths) unless they are kept. With `analysis` handed over,
  // the snapshots it left out are left out instead.
  bool keep_outliers = false;
  std::optional<std::vector<std::int64_t>> outlier_items = std::nullopt;
};

// One replicate's results: the free energies, and per target the expectation (NaN without a_kn),
// <U>, C_v/k_B, f - f_1 and the normalised potential of mean force -ln(P_i)/beta (unshifted, empty
// without psi_kn). The values that an origin moves are those of the energies less
// Bootstrap::energy_origin, f_l - (beta_l - beta_1) origin, <U> - origin and f - f_1 - (beta - beta_1)
// origin, and A less Bootstrap::observable_origin, so that their spread keeps its digits however far
// from 0 the energies and the observable lie.
struct BootstrapTarget {
  double A = 0.0;
  double energy = 0.0;
  double heat_capacity = 0.0;
  double free_energy = 0.0;
  std::vector<double> f_i;
};
struct BootstrapReplicate {
  std::vector<double> f_l;
  std::vector<BootstrapTarget> targets;
};

struct Bootstrap {
  std::uint64_t seed = 0;
  // Block length of every walker: 40 times its energy's statistical inefficiency g_k, rounded up (at
  // least 1, at most N / 4), many times the span over which its snapshots stay correlated.
  std::vector<std::int32_t> block_k;
  std::vector<BootstrapReplicate> replicates;
  // A result's error is its spread over the replicates times this, sqrt(sum b_k / sum b_k (1 - b_k / N)):
  // the variance that blocks centred on each walker's own mean cannot show.
  double spread_scale = 1.0;
  // What every replicate's values leave out: the run's smallest energy, and its first value of the
  // observable (0 without one).
  double energy_origin = 0.0;
  double observable_origin = 0.0;
};

// replicates >= 2 replicates, seed any value. Replicate r resamples walker k from its own random stream
// (a function of seed, r and k only): ceil(N / b_k) block starts drawn uniformly from 1..N, a block
// running on past N from snapshot 1, the blocks joined and cut at N; the temperature index, state
// index and observable of a snapshot go with its energy. A binless replicate counts how many times it
// draws each snapshot and solves over the run's arrays so counted (no copies); a binned one copies the
// drawn series, whose order its energy-bin inefficiencies need. Replicates run one after another, each
// on every thread of `workers`, and every result is the same bits for every thread count. Throws
// textio::RunTimeError for bad input, as the analysis does. `progress`, when given, is told the
// fraction of the replicates done after each one, on the calling thread; it changes no result.
Bootstrap run_bootstrap(BootstrapInput input, std::int32_t replicates, std::uint64_t seed, const Workers& workers,
                        const std::function<void(double done)>& progress = {});

// Sample standard deviation (divisor B - 1, sums in replicate order) of value(replicate) over the
// replicates, times b.spread_scale; NaN if any value is not finite.
template <class Value>
double bootstrap_error(const Bootstrap& b, const Value& value) {
  const auto count = static_cast<double>(b.replicates.size());
  double sum = 0.0;
  for (const BootstrapReplicate& r : b.replicates) sum = sum + value(r);
  const double mean = sum / count;
  double ss = 0.0;
  for (const BootstrapReplicate& r : b.replicates) ss = ss + (value(r) - mean) * (value(r) - mean);
  const double sd = b.spread_scale * std::sqrt(ss / (count - 1.0));
  return std::isfinite(sd) ? sd : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace vorpel
