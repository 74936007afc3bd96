#include <cmath>
#include <string>

#include "state.hpp"
#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {

void vorpel_computeweights(double target_beta, View2<double> w) {
  const detail::State& s = detail::live_state();
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  if (w.extent(1) != K || w.extent(2) != N) {
    throw textio::RunTimeError("w is " + std::to_string(w.extent(1)) + " by " + std::to_string(w.extent(2)) +
                               ", not K by N = " + std::to_string(K) + " by " + std::to_string(N));
  }
  constexpr std::int32_t M = detail::M;

  // A snapshot's log weight depends on its energy bin alone, so the logarithm and the exponential are
  // taken once per bin: the same operations on the same operands give the same bits as per snapshot.
  // Raw count of every bin over all replicas, summed in increasing k from 0.0.
  Array1<double> log_w_m(M);
  for (std::int32_t m = 1; m <= M; ++m) {
    double h_m = 0.0;
    for (std::int32_t k = 1; k <= K; ++k) h_m = h_m + s.h_km(k, m);
    // 1. The bin's share of the target ensemble: the product subtracted first, the logarithm second.
    // (An empty bin gives -Inf or NaN here, but no snapshot looks it up.)
    log_w_m(m) = (s.log_omega_m(m) - target_beta * s.u_m(m)) - std::log(h_m);
  }

  // 2. Maximum over all K*N log weights in storage order (replica fastest), as a running value that
  // stays while (running - w) >= 0.
  const View1<double> flat = w.flat();
  const View1<const std::int32_t> m_flat = s.m_kn.view().flat();
  double w_max = detail::most_negative;
  for (std::int32_t j = 1; j <= flat.extent(); ++j) {
    const double log_w = log_w_m(m_flat(j));
    if (!((w_max - log_w) >= 0)) w_max = log_w;
  }

  // 3.-4. Exponentials (once per bin), and their total over all elements in storage order.
  Array1<double> e_m(M);
  for (std::int32_t m = 1; m <= M; ++m) e_m(m) = std::exp(log_w_m(m) - w_max);
  double total = 0.0;
  for (std::int32_t j = 1; j <= flat.extent(); ++j) {
    flat(j) = e_m(m_flat(j));
    total = total + flat(j);
  }

  // 5. One normalisation over all snapshots, by multiplication with the reciprocal.
  const double r = 1.0 / total;
  for (std::int32_t j = 1; j <= flat.extent(); ++j) flat(j) = flat(j) * r;
}

}  // namespace vorpel
