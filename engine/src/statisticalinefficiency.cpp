#include <string>

#include "state.hpp"
#include "textio/error.hpp"

namespace vorpel::detail {

double statisticalinefficiency(View1<const double> a, View1<const double> b) {
  const std::int32_t N = a.extent();
  if (b.extent() != N) {
    // Every lag reads both series up to element N; a shorter B would be read past its end.
    throw textio::RunTimeError("statisticalinefficiency: series of " + std::to_string(N) + " and " +
                               std::to_string(b.extent()) + " values differ in length");
  }
  const double dN = static_cast<double>(N);

  // 1. Means, both divided by the same N; sums from 0.0 in increasing index order.
  double sum_a = 0.0;
  double sum_b = 0.0;
  for (std::int32_t i = 1; i <= N; ++i) sum_a = sum_a + a(i);
  for (std::int32_t i = 1; i <= N; ++i) sum_b = sum_b + b(i);
  const double mean_a = sum_a / dN;
  const double mean_b = sum_b / dN;

  // 2. Covariance. The divisor N - 1 is formed in single precision (exact up to 2^24).
  double sum_ab = 0.0;
  for (std::int32_t i = 1; i <= N; ++i) sum_ab = sum_ab + (a(i) - mean_a) * (b(i) - mean_b);
  const double sigma2 = sum_ab / static_cast<double>(static_cast<float>(N) - 1.0f);

  // 3. No fluctuation, or too short a series for any lag.
  if (sigma2 == 0.0) return 1.0;
  if (N - 1 <= 1) return 1.0;

  // 4.-9. Sparse lags t = 1, 2, 4, 7, ...; each term is weighted by the gap to the next lag.
  double g = 1.0;
  const double product = mean_a * mean_b;
  std::int32_t t = 1;
  std::int32_t dt = 1;
  while (true) {
    double s = 0.0;
    for (std::int32_t i = 1; i <= N - t; ++i) s = s + (b(i) * a(i + t) + a(i) * b(i + t));
    // The divisor 2 (N - t) is formed in single precision as well.
    const double c = (s / static_cast<double>(static_cast<float>(N - t) * 2.0f) - product) / sigma2;
    if (!(c > 0.0)) return g;  // a non-positive or NaN correlation ends the sum, unadded
    g = g + (2.0 * static_cast<double>(dt)) * (c * (1.0 - static_cast<double>(t) / dN));
    t = t + dt;
    dt = dt + 1;
    if (t >= N - 1) return g;
  }
}

}  // namespace vorpel::detail
