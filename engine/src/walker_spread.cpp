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

namespace {

// Cells of every walker's sums beyond which they are kept sparse, walker by walker (a surface of many
// bins); below it, dense, in blocks of snapshots read in storage order.
constexpr std::int64_t dense_cells = std::int64_t{1} << 20;
constexpr std::int64_t dense_block_cells = std::int64_t{1} << 24;  // over every block's partial sums

// x_ki (walker k's weight in bin i, K by nbins) and y_k, from blocks of snapshots in storage order
// whose partial sums are added in block order: the same bits for every thread count.
void dense_sums(View2<const std::int32_t> psi_kn, View2<const double> w_kn, std::int32_t nbins, const Workers& workers,
                std::vector<double>& x_ki, std::vector<double>& y_k) {
  const std::int32_t K = psi_kn.extent(1);
  const auto count = static_cast<std::int64_t>(psi_kn.size());
  const std::int64_t cells = static_cast<std::int64_t>(K) * (nbins + 1);
  const std::int64_t grain = std::max<std::int64_t>({std::int64_t{1} << 16, K, count * cells / dense_block_cells});
  const std::int32_t block_count = detail::blocks(count, grain);
  std::vector<double> partial(static_cast<std::size_t>(block_count * cells), 0.0);
  detail::pool_of(workers)->parallel_blocks(
      count, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
        double* sums = partial.data() + static_cast<std::size_t>(block - 1) * static_cast<std::size_t>(cells);
        for (std::int64_t j = first - 1; j < last; ++j) {
          const std::int64_t k = j % K;
          const double w = w_kn.data()[j];
          double* row = sums + k * (nbins + 1);
          row[psi_kn.data()[j]] = row[psi_kn.data()[j]] + w;  // bins 1..nbins; 0 holds the walker's total
          row[0] = row[0] + w;
        }
      });
  x_ki.assign(static_cast<std::size_t>(K) * static_cast<std::size_t>(nbins), 0.0);
  y_k.assign(static_cast<std::size_t>(K), 0.0);
  for (std::int32_t block = 0; block < block_count; ++block) {
    const double* sums = partial.data() + static_cast<std::size_t>(block) * static_cast<std::size_t>(cells);
    for (std::int32_t k = 0; k < K; ++k) {
      const double* row = sums + static_cast<std::int64_t>(k) * (nbins + 1);
      y_k[static_cast<std::size_t>(k)] = y_k[static_cast<std::size_t>(k)] + row[0];
      double* x = x_ki.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(nbins);
      for (std::int32_t i = 0; i < nbins; ++i) x[i] = x[i] + row[i + 1];
    }
  }
}

// The same sums walker by walker, kept for the bins each walker visits.
std::vector<WalkerSums> sparse_sums(View2<const std::int32_t> psi_kn, View2<const double> w_kn, std::int32_t nbins,
                                    const Workers& workers) {
  std::vector<WalkerSums> sums_k(static_cast<std::size_t>(psi_kn.extent(1)));
  detail::pool_of(workers)->parallel_for(psi_kn.extent(1), [&](std::int32_t k) {
    std::vector<double> scratch(static_cast<std::size_t>(nbins), 0.0);
    sums_k[static_cast<std::size_t>(k - 1)] = walker_sums(psi_kn, w_kn, k, scratch);
  });
  return sums_k;
}

}  // namespace

std::vector<double> compute_walker_spread(View2<const std::int32_t> psi_kn, std::int32_t nbins,
                                          View2<const double> w_kn, double beta, const Workers& workers) {
  const std::int32_t K = psi_kn.extent(1);
  std::vector<double> spread(static_cast<std::size_t>(nbins), std::numeric_limits<double>::quiet_NaN());
  if (K < 2) return spread;
  std::vector<WalkerSums> sums_k;
  if (static_cast<std::int64_t>(K) * nbins <= dense_cells) {
    std::vector<double> x_ki, y_k;
    dense_sums(psi_kn, w_kn, nbins, workers, x_ki, y_k);
    sums_k.resize(static_cast<std::size_t>(K));
    for (std::int32_t k = 0; k < K; ++k) {
      WalkerSums& s = sums_k[static_cast<std::size_t>(k)];
      s.y = y_k[static_cast<std::size_t>(k)];
      for (std::int32_t i = 0; i < nbins; ++i) {
        const double x =
            x_ki[static_cast<std::size_t>(k) * static_cast<std::size_t>(nbins) + static_cast<std::size_t>(i)];
        if (x == 0.0) continue;
        s.bins.push_back(i + 1);
        s.x.push_back(x);
      }
    }
  } else {
    sums_k = sparse_sums(psi_kn, w_kn, nbins, workers);
  }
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
