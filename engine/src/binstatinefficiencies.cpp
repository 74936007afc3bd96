#include <cassert>
#include <cstdint>
#include <vector>

#include "parallel.hpp"
#include "state.hpp"
#include "textio/report.hpp"

namespace vorpel::detail {
namespace {

// Working arrays of one replica, one set per worker thread, reused for every replica it computes.
struct BinWorkspace {
  Array1<std::int32_t> m_n;      // the replica's bin indices, contiguous
  Array1<std::int32_t> active;   // snapshots n whose bin is still running, in increasing n
  Array1<std::int64_t> joint_m;  // joint occupancy counts of the current lag
  Array1<double> mu_m;
  Array1<double> g_m;
  Array1<std::uint8_t> stopped_m;
  BinWorkspace(std::int32_t n, std::int32_t b)
      : m_n(n), active(n), joint_m(b), mu_m(b), g_m(b), stopped_m(b) {}
};

// Statistical inefficiency of every bin-indicator series of one replica: m_n holds its N bin indices
// (1..B), the B values are left in ws.g_m. Reads and writes nothing else, so replicas are independent.
//
// Running each replica to its own stop gives bit-identical results to one lag loop over all replicas
// that stops when every bin of every replica has stopped: up to this replica's stop both visit the same
// lags with the same arithmetic, and the further lags of the joint loop touch only stopped bins, which
// never change. A bin the replica never visits has a joint count of 0 at every lag, so its correlation
// is exactly 0 and every term it adds is +0.0: its g stays exactly 1.0 however many lags run, and it is
// left out from the start instead of keeping the loop running to N - 1.
void replica_bin_inefficiencies(View1<const std::int32_t> m_n, BinWorkspace& ws) {
  const std::int32_t N = m_n.extent();
  const std::int32_t B = ws.g_m.extent();
  for (std::int32_t n = 1; n <= N; ++n) ws.m_n(n) = m_n(n);

  // 1. Mean occupancy, multiplied by the reciprocal 1/N formed once.
  const Array1<std::int32_t> counts = histogram(ws.m_n.view(), B);
  const double inv_n = 1.0 / static_cast<double>(N);
  for (std::int32_t m = 1; m <= B; ++m) ws.mu_m(m) = static_cast<double>(counts(m)) * inv_n;

  // 2. Every g starts at 1. A bin holding all N snapshots has a constant indicator series: its
  // variance mu - mu^2 is zero (or a rounding residue), so its correlation would be 0/0 = NaN, which
  // never passes the stop test and would spread into g. Such a bin is stopped from the start instead,
  // and so is an unvisited bin (see above).
  std::int32_t running = 0;  // bins not yet stopped
  for (std::int32_t m = 1; m <= B; ++m) {
    ws.g_m(m) = 1.0;
    const bool stopped = counts(m) == 0 || counts(m) == N;
    ws.stopped_m(m) = stopped ? 1 : 0;
    if (!stopped) ++running;
  }
  if (N - 1 <= 1) return;

  // Only snapshots in a running bin can add to a running bin's joint count.
  std::int32_t nactive = 0;
  for (std::int32_t n = 1; n <= N; ++n) {
    if (ws.stopped_m(ws.m_n(n)) == 0) ws.active(++nactive) = n;
  }

  // 3. Lags t = 1, 2, 4, 7, ... (gap dt growing by one), none at or beyond N - 1.
  std::int32_t t = 1;
  std::int32_t dt = 1;
  while (running > 0 && t < N - 1) {
    // Joint occupancy: the number of n <= N - t with both snapshots in bin m. The literal sum adds 1.0
    // per pair, which is exact below 2^53, so an integer count converted once gives the same double.
    // Raw pointers: this is the innermost loop of the whole analysis (about K N sqrt(2N) steps).
    ws.joint_m.fill(0);
    const std::int32_t* bins = ws.m_n.data();  // bins[n - 1] is m_n(n)
    const std::int32_t* positions = ws.active.data();
    std::int64_t* joint = ws.joint_m.data();  // joint[m - 1] is joint_m(m)
    const std::int32_t last = N - t;
    for (std::int32_t j = 0; j < nactive; ++j) {
      const std::int32_t n = positions[j];
      if (n > last) break;  // positions are increasing
      const std::int32_t m = bins[n - 1];
      if (m == bins[n - 1 + t]) ++joint[m - 1];
    }

    const double inv_pairs = 1.0 / static_cast<double>(N - t);
    const double factor = 1.0 - static_cast<double>(t) / static_cast<double>(N);
    const double gap = static_cast<double>(dt);
    bool any_stopped = false;
    for (std::int32_t m = 1; m <= B; ++m) {
      if (ws.stopped_m(m) != 0) continue;  // a stopped bin's g is final
      double c = static_cast<double>(ws.joint_m(m)) * inv_pairs;
      const double mu = ws.mu_m(m);
      c = (c - mu * mu) / (mu - mu * mu);  // mu != 0 for every running bin
      // The lag whose correlation first turns negative adds nothing; zero does not stop.
      if (c < 0.0) {
        ws.stopped_m(m) = 1;
        --running;
        any_stopped = true;
        continue;
      }
      ws.g_m(m) = ws.g_m(m) + ((c * factor) * 2.0) * gap;
    }
    if (any_stopped) {
      std::int32_t kept = 0;
      for (std::int32_t j = 1; j <= nactive; ++j) {
        const std::int32_t n = ws.active(j);
        if (ws.stopped_m(ws.m_n(n)) == 0) ws.active(++kept) = n;
      }
      nactive = kept;
    }
    t = t + dt;
    dt = dt + 1;
  }
}

}  // namespace

void computebinstatinefficiencies(View2<const std::int32_t> m_kn, std::int32_t bin_count,
                                  View2<double> g_km) {
  textio::print_text("Computing energy bin statistical inefficiencies...");
  const State& s = state();
  assert(m_kn.extent(1) == s.k && m_kn.extent(2) == s.n);
  assert(g_km.extent(1) == s.k && g_km.extent(2) == bin_count);
  // Replicas are independent: each worker runs whole replicas with its own workspace and writes only
  // that replica's row of g_km.
  PerWorker workspaces(s.k, [&] { return BinWorkspace(s.n, bin_count); });
  parallelfor(s.k, [&](std::int32_t k) {
    BinWorkspace& ws = workspaces.local();
    replica_bin_inefficiencies(m_kn.row(k), ws);
    const View1<double> g_m = g_km.row(k);
    for (std::int32_t m = 1; m <= bin_count; ++m) g_m(m) = ws.g_m(m);
  });
}

}  // namespace vorpel::detail
