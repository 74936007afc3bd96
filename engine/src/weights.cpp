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

  // Raw count of every energy bin over all replicas, summed in increasing k from 0.0; the same value
  // as summing it afresh for every snapshot.
  Array1<double> h_m(detail::M);
  for (std::int32_t m = 1; m <= detail::M; ++m) {
    double total = 0.0;
    for (std::int32_t kk = 1; kk <= K; ++kk) total = total + s.h_km(kk, m);
    h_m(m) = total;
  }

  // 1. Log weights: the bin's share of the target ensemble, product subtracted first, log second.
  for (std::int32_t kk = 1; kk <= K; ++kk) {
    for (std::int32_t nn = 1; nn <= N; ++nn) {
      const std::int32_t m = s.m_kn(kk, nn);
      w(kk, nn) = (s.log_omega_m(m) - target_beta * s.u_m(m)) - std::log(h_m(m));
    }
  }

  // 2.-5. Over all K*N elements in storage order (replica fastest).
  const View1<double> flat = w.flat();
  double w_max = detail::most_negative;
  for (std::int32_t j = 1; j <= flat.extent(); ++j) {
    if (!((w_max - flat(j)) >= 0)) w_max = flat(j);
  }
  for (std::int32_t j = 1; j <= flat.extent(); ++j) flat(j) = std::exp(flat(j) - w_max);
  double total = 0.0;
  for (std::int32_t j = 1; j <= flat.extent(); ++j) total = total + flat(j);
  // One normalisation over all snapshots, by multiplication with the reciprocal.
  const double r = 1.0 / total;
  for (std::int32_t j = 1; j <= flat.extent(); ++j) flat(j) = flat(j) * r;
}

}  // namespace vorpel
