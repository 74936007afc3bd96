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

// One walker's weight in each state bin it visits (bins increasing) and its total weight.
struct WalkerSums {
  std::vector<std::int32_t> bins;
  std::vector<double> x;
  double y = 0.0;
};

WalkerSums walker_sums(View2<const std::int32_t> psi_kn, View2<const double> w_kn, std::int32_t k,
                       std::vector<double>& scratch) {
  const std::int32_t N = psi_kn.extent(2);
  WalkerSums s;
  for (std::int32_t n = 1; n <= N; ++n) {
    const auto i = static_cast<std::size_t>(psi_kn(k, n) - 1);
    if (scratch[i] == 0.0 && w_kn(k, n) == 0.0) continue;
    if (scratch[i] == 0.0) s.bins.push_back(static_cast<std::int32_t>(i) + 1);
    scratch[i] = scratch[i] + w_kn(k, n);
    s.y = s.y + w_kn(k, n);
  }
  std::sort(s.bins.begin(), s.bins.end());
  for (const std::int32_t i : s.bins) {
    s.x.push_back(scratch[static_cast<std::size_t>(i - 1)]);
    scratch[static_cast<std::size_t>(i - 1)] = 0.0;
  }
  return s;
}

}  // namespace

std::vector<double> compute_walker_spread(View2<const std::int32_t> psi_kn, std::int32_t nbins,
                                          View2<const double> w_kn, double beta, const Workers& workers) {
  const std::int32_t K = psi_kn.extent(1);
  std::vector<double> spread(static_cast<std::size_t>(nbins), std::numeric_limits<double>::quiet_NaN());
  if (K < 2) return spread;
  std::vector<WalkerSums> sums_k(static_cast<std::size_t>(K));
  detail::pool_of(workers)->parallel_for(K, [&](std::int32_t k) {
    std::vector<double> scratch(static_cast<std::size_t>(nbins), 0.0);
    sums_k[static_cast<std::size_t>(k - 1)] = walker_sums(psi_kn, w_kn, k, scratch);
  });
  std::vector<double> x_i(static_cast<std::size_t>(nbins), 0.0);
  double Y = 0.0;
  for (const WalkerSums& s : sums_k) {
    for (std::size_t j = 0; j < s.bins.size(); ++j) {
      x_i[static_cast<std::size_t>(s.bins[j] - 1)] = x_i[static_cast<std::size_t>(s.bins[j] - 1)] + s.x[j];
    }
    Y = Y + s.y;
  }
  // Each walker's deviation X_ki - P_i Y_k, the linearised error its sums bring to P_i (X_ki = 0 in a bin
  // it never entered), relative to X_i so that no square underflows; their sum over walkers is 0, so
  // K/(K - 1) makes the mean square unbiased.
  std::vector<double> ss_i(static_cast<std::size_t>(nbins), 0.0);
  for (const WalkerSums& s : sums_k) {
    const double share = s.y / Y;
    std::size_t j = 0;
    for (std::int32_t i = 1; i <= nbins; ++i) {
      const auto b = static_cast<std::size_t>(i - 1);
      const bool visited = j < s.bins.size() && s.bins[j] == i;
      const double d = (visited ? s.x[j] / x_i[b] : 0.0) - share;
      ss_i[b] = ss_i[b] + d * d;
      if (visited) ++j;
    }
  }
  const double unbiased = static_cast<double>(K) / static_cast<double>(K - 1);
  for (std::size_t b = 0; b < spread.size(); ++b) {
    if (x_i[b] > 0.0) spread[b] = std::sqrt(ss_i[b] * unbiased) / beta;  // no weight at the target: no F_i to err
  }
  return spread;
}

PmfLeastErrors compute_least_pmf_errors(const Analysis& analysis, View2<const std::int32_t> psi_kn,
                                        View2<const std::int32_t> l_kn, std::int32_t nbins, double target_beta,
                                        const Workers& workers) {
  const auto of = [&](View2<const double> w_kn) {
    return PmfLeastErrors{compute_visit_floor(psi_kn, l_kn, analysis.dimensions().l, nbins, w_kn, target_beta, workers),
                          compute_bin_entries(psi_kn, nbins, w_kn, workers),
                          compute_walker_spread(psi_kn, nbins, w_kn, target_beta, workers)};
  };
  if (analysis.estimator() != Estimator::binless) return of(analysis.compute_weights(target_beta).view());
  detail::check_target_beta(target_beta, true);
  const std::shared_ptr<const detail::BinlessWeights> w = detail::Engine::of(analysis).binless_weights_at(target_beta);
  return of(w->w_kn.view());
}

}  // namespace vorpel
