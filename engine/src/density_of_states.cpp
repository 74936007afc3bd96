#include <cmath>

#include "density_of_states.hpp"

namespace vorpel::detail {

double log_sum(View1<const double> a) {
  // 1. Running maximum from the most negative finite double. The test keeps the running value only
  // when (running - a_i) >= 0, so an element of -Inf never replaces it and a NaN element always does.
  double x_max = most_negative;
  for (std::int32_t i = 1; i <= a.extent(); ++i) {
    if (!((x_max - a(i)) >= 0.0)) x_max = a(i);
  }
  // 2.-3. Shifted exponentials summed in increasing i from 0.0: the largest term is exactly 1.
  double sum = 0.0;
  for (std::int32_t i = 1; i <= a.extent(); ++i) sum = sum + std::exp(a(i) - x_max);
  // 4. An empty vector gives log(0) + x_max = -Inf.
  return std::log(sum) + x_max;
}

void log_density_of_states(State& s) {
  const std::int32_t L = s.l;
  Array1<double> t_l(L);
  for (std::int32_t m = 1; m <= M; ++m) {
    // (log Neff + f) first, then the product subtracted: the grouping shows in the last bits.
    for (std::int32_t l = 1; l <= L; ++l) {
      t_l(l) = (s.log_neff_lm(l, m) + s.f_l(l)) - s.beta_l(l) * s.u_m(m);
    }
    s.log_omega_m(m) = s.log_heff_m(m) - log_sum(t_l);
  }
}

}  // namespace vorpel::detail
