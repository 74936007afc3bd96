#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "binless.hpp"
#include "engine.hpp"
#include "parallel.hpp"
#include "vorpel/diagnostics.hpp"
#include "weights.hpp"

namespace vorpel {
namespace {

constexpr std::int64_t spread_snapshots = std::int64_t{1} << 18;

// Count, mean and sum of squared deviations of a set of values, merged exactly as the pooled set's
// (Chan, Golub and LeVeque): walkers' parts combine in walker order, the same bits for any threads.
struct Spread {
  double count = 0.0;
  double mean = 0.0;
  double m2 = 0.0;

  void add(double x) {
    count += 1.0;
    const double delta = x - mean;
    mean = mean + delta / count;
    m2 = m2 + delta * (x - mean);
  }
  void merge(const Spread& other) {
    if (other.count == 0.0) return;
    const double total = count + other.count;
    const double delta = other.mean - mean;
    mean = mean + delta * (other.count / total);
    m2 = m2 + other.m2 + delta * delta * (count * (other.count / total));
    count = total;
  }
  double deviation() const { return count > 1.0 ? std::sqrt(m2 / count) : 0.0; }
};

}  // namespace

std::vector<double> compute_log_weight_spread(View2<const std::int32_t> l_kn, std::int32_t L, View2<const double> w_kn,
                                              const Workers& workers) {
  const std::int32_t K = w_kn.extent(1);
  const std::int32_t N = w_kn.extent(2);
  // A spread is a property of the temperature's energy distribution, which a quarter of a million
  // snapshots fix to a fraction of a percent: larger runs are read at a stride (the same snapshots of
  // every walker), which spares most of the logarithms.
  const auto stride =
      static_cast<std::int32_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(K) * N / spread_snapshots));
  std::vector<std::vector<Spread>> part_k(static_cast<std::size_t>(K));
  detail::pool_of(workers)->parallel_for(K, [&](std::int32_t k) {
    std::vector<Spread>& part = part_k[static_cast<std::size_t>(k - 1)];
    part.assign(static_cast<std::size_t>(L), Spread{});
    for (std::int32_t n = 1; n <= N; n += stride) {
      // A weight that underflowed to 0 carries nothing at the target, and has no logarithm.
      if (w_kn(k, n) > 0.0) part[static_cast<std::size_t>(l_kn(k, n) - 1)].add(std::log(w_kn(k, n)));
    }
  });
  std::vector<Spread> total(static_cast<std::size_t>(L));
  for (const std::vector<Spread>& part : part_k) {
    for (std::size_t l = 0; l < part.size(); ++l) total[l].merge(part[l]);
  }
  std::vector<double> out(static_cast<std::size_t>(L));
  for (std::size_t l = 0; l < total.size(); ++l) out[l] = total[l].deviation();
  return out;
}

std::vector<double> compute_visit_floor(View2<const std::int32_t> psi_kn, View2<const std::int32_t> l_kn,
                                        std::int32_t L, std::int32_t nbins, View2<const double> w_kn, double beta,
                                        const Workers& workers) {
  const std::int32_t K = psi_kn.extent(1);
  const std::int32_t N = psi_kn.extent(2);
  const std::vector<double> visits = compute_bin_entries(psi_kn, nbins, w_kn);
  const std::vector<double> s_l = compute_log_weight_spread(l_kn, L, w_kn, workers);
  // Each bin's spread: that of its snapshots' temperatures, averaged under the target's weights.
  std::vector<double> weight(static_cast<std::size_t>(nbins), 0.0);
  std::vector<double> spread(weight);
  for (std::int32_t n = 1; n <= N; ++n) {  // in storage order
    for (std::int32_t k = 1; k <= K; ++k) {
      const auto i = static_cast<std::size_t>(psi_kn(k, n) - 1);
      weight[i] = weight[i] + w_kn(k, n);
      spread[i] = spread[i] + w_kn(k, n) * s_l[static_cast<std::size_t>(l_kn(k, n) - 1)];
    }
  }
  std::vector<double> floor(static_cast<std::size_t>(nbins), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < floor.size(); ++i) {
    if (!(visits[i] > 0.0) || !(weight[i] > 0.0)) continue;  // never entered, or no weight at the target
    const double s = spread[i] / weight[i];
    const double relative_variance = (1.0 + s * s) / visits[i];
    floor[i] = std::sqrt(relative_variance + 0.25 * relative_variance * relative_variance) / beta;
  }
  return floor;
}

std::vector<double> compute_visit_floor(const Analysis& analysis, View2<const std::int32_t> psi_kn,
                                        View2<const std::int32_t> l_kn, std::int32_t nbins, double target_beta,
                                        const Workers& workers) {
  const std::int32_t L = analysis.dimensions().l;
  if (analysis.estimator() != Estimator::binless) {
    return compute_visit_floor(psi_kn, l_kn, L, nbins, analysis.compute_weights(target_beta), target_beta, workers);
  }
  detail::check_target_beta(target_beta, true);
  const std::shared_ptr<const detail::BinlessWeights> w = detail::Engine::of(analysis).binless_weights_at(target_beta);
  return compute_visit_floor(psi_kn, l_kn, L, nbins, w->w_kn.view(), target_beta, workers);
}

}  // namespace vorpel
