#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "outliers.hpp"
#include "parallel.hpp"
#include "vorpel/diagnostics.hpp"

namespace vorpel {
namespace {

double median_of(std::vector<double>& values) {
  const std::size_t n = values.size();
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 2), values.end());
  const double upper = values[n / 2];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 2));
  return 0.5 * (lower + upper);
}

// The median and robust standard deviation of one temperature's subsample (taken by value: reordered).
std::pair<double, double> robust_centre(std::vector<double> values) {
  if (values.empty()) return {std::numeric_limits<double>::quiet_NaN(), 0.0};
  const double median = median_of(values);
  double mean_deviation = 0.0;
  for (double& v : values) {
    v = std::fabs(v - median);
    mean_deviation = mean_deviation + v;
  }
  mean_deviation = mean_deviation / static_cast<double>(values.size());
  const double mad = median_of(values);
  return {median, mad > 0.0 ? 1.4826 * mad : 1.2533 * mean_deviation};
}

// Whether some temperature of the run samples `u` within its own spread. A cold walker's rare visit to a
// higher well lies far out in its own temperature's narrow distribution but among a hotter one's
// energies: it is a genuine sample, not a bad row.
bool typical_elsewhere(const std::vector<std::pair<double, double>>& centre_l, double u) {
  for (std::size_t l = 1; l < centre_l.size(); ++l) {
    const auto [median, spread] = centre_l[l];
    if (spread > 0.0 && std::fabs(u - median) / spread <= outlier_deviations) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::vector<std::pair<double, double>> energy_centres(View2<const double> u_kn, View2<const std::int32_t> l_kn,
                                                      std::int32_t L) {
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);
  const std::int32_t stride = std::max(1, N / 4096);
  std::vector<std::vector<double>> sample_l(static_cast<std::size_t>(L) + 1);
  for (std::int32_t n = 1; n <= N; n += stride) {
    for (std::int32_t k = 1; k <= K; ++k) {
      const auto l = static_cast<std::size_t>(l_kn(k, n));
      if (l >= sample_l.size()) sample_l.resize(l + 1);
      sample_l[l].push_back(u_kn(k, n));
    }
  }
  std::vector<std::pair<double, double>> centre_l(sample_l.size());
  for (std::size_t l = 1; l < sample_l.size(); ++l) centre_l[l] = robust_centre(std::move(sample_l[l]));
  return centre_l;
}

std::vector<EnergyOutlier> energy_outliers(Pool& pool, View2<const double> u_kn, View2<const std::int32_t> l_kn,
                                           std::int32_t L) {
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);
  const std::vector<std::pair<double, double>> centre_l = energy_centres(u_kn, l_kn, L);

  // Snapshots in blocks searched apart, each block's finds in storage order, joined in block order.
  constexpr std::int64_t grain = std::int64_t{1} << 12;
  std::vector<std::vector<EnergyOutlier>> found(static_cast<std::size_t>(blocks(N, grain)));
  pool.parallel_blocks(N, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const auto [median, spread] = centre_l[static_cast<std::size_t>(l_kn(k, n))];
        const double deviations = std::fabs(u_kn(k, n) - median) / spread;
        if (!(spread > 0.0) || !(deviations > outlier_deviations)) continue;
        if (typical_elsewhere(centre_l, u_kn(k, n))) continue;
        const std::int64_t item = static_cast<std::int64_t>(n - 1) * K + k;
        found[static_cast<std::size_t>(block - 1)].push_back({k, n, item, l_kn(k, n), u_kn(k, n), median, deviations});
      }
    }
  });
  std::vector<EnergyOutlier> all;
  for (const auto& in_block : found) all.insert(all.end(), in_block.begin(), in_block.end());
  return all;
}

}  // namespace detail

std::vector<EnergyOutlier> find_energy_outliers(View2<const double> u_kn, View2<const std::int32_t> l_kn,
                                                std::int32_t L, const Workers& workers) {
  return detail::energy_outliers(*detail::pool_of(workers), u_kn, l_kn, L);
}

}  // namespace vorpel
