#include <cmath>

#include "state.hpp"

namespace vorpel::detail {

Array1<std::int32_t> histogram(View1<const std::int32_t> indices, std::int32_t bin_count) {
  Array1<std::int32_t> counts(bin_count);  // starts at zero
  for (std::int32_t j = 1; j <= indices.extent(); ++j) counts(indices(j)) += 1;
  return counts;
}

void constructhistograms(View2<const double> u_kn) {
  State& s = state();
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);

  // 1. Extremes over all K*N energies; an empty array leaves them at the largest finite doubles.
  double min_u = most_positive;
  double max_u = most_negative;
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      const double u = u_kn(k, n);
      if (u < min_u) min_u = u;
      if (u > max_u) max_u = u;
    }
  }

  // 2. Bin width. The margin is the single-precision 0.001 widened to double, and the width is a
  // multiplication by the double nearest 0.01: both choices show in every bin index and centre.
  constexpr double margin = static_cast<double>(0.001F);  // 0.0010000000474974513
  const double w = ((max_u - min_u) + margin) * 0.01;

  // 3. Bin centres.
  for (std::int32_t m = 1; m <= M; ++m) s.u_m(m) = min_u + w * (static_cast<double>(m) - 0.5);

  // 4. Bin indices, by a true division by w. The validated energy range keeps every index in 1..M.
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      s.m_kn(k, n) = static_cast<std::int32_t>(std::floor((u_kn(k, n) - min_u) / w)) + 1;
    }
  }

  // 5. Per-replica histograms, held as doubles.
  for (std::int32_t k = 1; k <= K; ++k) {
    const Array1<std::int32_t> counts = histogram(s.m_kn.row(k), M);
    for (std::int32_t m = 1; m <= M; ++m) s.h_km(k, m) = static_cast<double>(counts(m));
  }
}

}  // namespace vorpel::detail
