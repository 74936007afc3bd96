#include <cassert>
#include <cstdint>

#include "state.hpp"
#include "textio/output.hpp"
#include "textio/render.hpp"

namespace vorpel::detail {
namespace {

// Statistical inefficiency g_m of every bin-indicator series of one replica: m_n holds its N bin
// indices (1..B), g_m receives its B values. Reads and writes nothing else, so replicas are independent.
//
// Running each replica to its own stop gives bit-identical results to one lag loop over all replicas
// that stops when every bin of every replica has stopped: up to this replica's stop both visit the same
// lags with the same arithmetic, and the further lags of the joint loop touch only stopped bins, which
// never change. (Bins the replica never visits never stop; they add exact zeros at every lag.)
void replica_bin_inefficiencies(View1<const std::int32_t> m_n, std::int32_t B, View1<double> g_m) {
  const std::int32_t N = m_n.extent();

  // 1. Mean occupancy, multiplied by the reciprocal 1/N formed once.
  const Array1<std::int32_t> counts = histogram(m_n, B);
  const double inv_n = 1.0 / static_cast<double>(N);
  Array1<double> mu_m(B);
  for (std::int32_t m = 1; m <= B; ++m) mu_m(m) = static_cast<double>(counts(m)) * inv_n;

  // 2. Every g starts at 1. A bin holding all N snapshots has a constant indicator series: its
  // variance mu - mu^2 is zero (or a rounding residue), so its correlation would be 0/0 = NaN, which
  // never passes the stop test and would spread into g. Such a bin is stopped from the start instead.
  Array1<std::uint8_t> stopped_m(B);
  std::int32_t running = B;  // bins not yet stopped
  for (std::int32_t m = 1; m <= B; ++m) {
    g_m(m) = 1.0;
    if (counts(m) == N) {
      stopped_m(m) = 1;
      --running;
    }
  }
  if (N - 1 <= 1) return;

  // 3. Lags t = 1, 2, 4, 7, ... (gap dt growing by one), none at or beyond N - 1; N > 2 here, so lag 1
  // is always evaluated unless every bin has already stopped.
  Array1<double> c_m(B);
  std::int32_t t = 1;
  std::int32_t dt = 1;
  while (running > 0 && t < N - 1) {
    // Joint occupancy: one pass over the N - t pairs serves every bin.
    c_m.fill(0.0);
    for (std::int32_t n = 1; n <= N - t; ++n) {
      const std::int32_t m = m_n(n);
      if (m == m_n(n + t)) c_m(m) += 1.0;
    }
    const double inv_pairs = 1.0 / static_cast<double>(N - t);
    const double factor = 1.0 - static_cast<double>(t) / static_cast<double>(N);
    const double gap = static_cast<double>(dt);
    for (std::int32_t m = 1; m <= B; ++m) {
      if (stopped_m(m) != 0) continue;  // a stopped bin's g is final
      double c = c_m(m) * inv_pairs;
      const double mu = mu_m(m);
      if (mu != 0.0) c = (c - mu * mu) / (mu - mu * mu);
      // The lag whose correlation first turns negative adds nothing; zero does not stop.
      if (c < 0.0) {
        stopped_m(m) = 1;
        --running;
        continue;
      }
      g_m(m) = g_m(m) + ((c * factor) * 2.0) * gap;
    }
    t = t + dt;
    dt = dt + 1;
  }
}

}  // namespace

void computebinstatinefficiencies(View2<const std::int32_t> m_kn, std::int32_t bin_count,
                                  View2<double> g_km) {
  textio::emit(textio::ListLine().text("Computing energy bin statistical inefficiencies...").str());
  const State& s = state();
  assert(m_kn.extent(1) == s.k && m_kn.extent(2) == s.n);
  assert(g_km.extent(1) == s.k && g_km.extent(2) == bin_count);
  for (std::int32_t k = 1; k <= s.k; ++k) replica_bin_inefficiencies(m_kn.row(k), bin_count, g_km.row(k));
}

}  // namespace vorpel::detail
