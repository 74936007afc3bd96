#include <cmath>

#include "effective_counts.hpp"
#include "histograms.hpp"

namespace vorpel::detail {
namespace {

// Stands for the logarithm of a count that is not positive: a finite value, so the density of states
// combines it by subtraction and log-sum-exp like any real logarithm.
constexpr double fill_value = -7.0;

double log_or_fill(double count) { return count > 0.0 ? std::log(count) : fill_value; }

}  // namespace

void effective_counts(Pool& pool, View2<const std::int32_t> l_kn, State& s) {
  const std::int32_t K = s.k;
  const std::int32_t L = s.l;

  // 1.-2. Snapshots of each replica at each temperature (indices already validated to lie in 1..L).
  s.n_kl = row_histograms(pool, l_kn, L);

  // 3.-4. Effective histogram: sum over k in increasing order from 0.0 of a true division per term.
  for (std::int32_t m = 1; m <= M; ++m) {
    double heff = 0.0;
    for (std::int32_t k = 1; k <= K; ++k) heff = heff + s.h_km(k, m) / s.g_km(k, m);
    s.log_heff_m(m) = log_or_fill(heff);
  }

  // 5.-6. Effective samples of temperature l in bin m, summed the same way.
  for (std::int32_t m = 1; m <= M; ++m) {
    for (std::int32_t l = 1; l <= L; ++l) {
      double neff = 0.0;
      for (std::int32_t k = 1; k <= K; ++k) neff = neff + static_cast<double>(s.n_kl(k, l)) / s.g_km(k, m);
      s.log_neff_lm(l, m) = log_or_fill(neff);
    }
  }
}

}  // namespace vorpel::detail
