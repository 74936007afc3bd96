#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

#include "bin_inefficiencies.hpp"
#include "lag_jobs.hpp"
#include "textio/error.hpp"
#include "textio/render.hpp"

namespace vorpel::detail {
namespace {

// Statistical inefficiency of every bin-indicator series of one replica k: m_kn(k, :) holds its N bin
// indices (1..B), the B values go to g_km(k, :). Reads and writes nothing else, so replicas are
// independent. The object and its arrays are reused for the next replica.
//
// Running each replica to its own stop gives bit-identical results to one lag loop over all replicas
// that stops when every bin of every replica has stopped: up to this replica's stop both visit the same
// lags with the same arithmetic, and the further lags of the joint loop touch only stopped bins, which
// never change. A bin the replica never visits has a joint count of 0 at every lag, so its correlation
// is exactly 0 and every term it adds is +0.0: its g stays exactly 1.0 however many lags run, and it is
// left out from the start instead of keeping the loop running to N - 1.
class BinInefficiencyJob final : public LagJob, public LagSeries {
 public:
  static constexpr std::int32_t bytes_per_value = 5;  // m_n_ and active_
  BinInefficiencyJob(View2<const std::uint8_t> m_kn, View2<double> g_km)
      : m_kn_(m_kn),
        g_km_(g_km),
        m_n_(m_kn.extent(2)),
        active_(m_kn.extent(2)),
        counts_m_(g_km.extent(2)),
        mu_m_(g_km.extent(2)),
        g_m_(g_km.extent(2)),
        stopped_m_(g_km.extent(2)) {}

  void start(std::int32_t k) { k_ = k; }

  // The replica's bins, contiguous.
  void copy(std::int64_t first, std::int64_t last) override {
    const View1<const std::uint8_t> m_n = m_kn_.row(k_);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) m_n_(n) = m_n(n);
  }

  void prepare() override {
    const std::int32_t N = m_n_.extent();
    const std::int32_t B = g_m_.extent();
    // Occupancy counts.
    counts_m_.fill(0);
    for (std::int32_t n = 1; n <= N; ++n) counts_m_(m_n_(n)) += 1;

    // 1. Mean occupancy, multiplied by the reciprocal 1/N formed once.
    const double inv_n = 1.0 / static_cast<double>(N);
    for (std::int32_t m = 1; m <= B; ++m) mu_m_(m) = static_cast<double>(counts_m_(m)) * inv_n;

    // 2. Every g starts at 1. A bin holding all N snapshots has a constant indicator series: its
    // variance mu - mu^2 is zero (or a rounding residue), so its correlation would be 0/0 = NaN, which
    // never passes the stop test and would spread into g. Such a bin is stopped from the start instead,
    // and so is an unvisited bin (see above).
    running_ = 0;
    for (std::int32_t m = 1; m <= B; ++m) {
      g_m_(m) = 1.0;
      const bool stopped = counts_m_(m) == 0 || counts_m_(m) == N;
      stopped_m_(m) = stopped ? 1 : 0;
      if (!stopped) ++running_;
    }

    // Only snapshots in a running bin can add to a running bin's joint count.
    nactive_ = 0;
    stale_ = 0;
    for (std::int32_t n = 1; n <= N; ++n) {
      if (stopped_m_(m_n_(n)) == 0) active_(++nactive_) = n;
    }

    // 3. Lags t = 1, 2, 4, 7, ... (gap dt growing by one), none at or beyond N - 1.
    lags_ = sparse_lags(N);
    nlags_ = running_ > 0 ? static_cast<std::int32_t>(lags_.size()) : 0;
    const std::size_t size = static_cast<std::size_t>(nlags_) * static_cast<std::size_t>(B);
    if (joint_.size() < size) joint_.resize(size);
  }

  std::int32_t series_count() const override { return 1; }
  LagSeries& series(std::int32_t) override { return *this; }

  void finish() override {
    const View1<double> g_m = g_km_.row(k_);
    for (std::int32_t m = 1; m <= g_m_.extent(); ++m) g_m(m) = g_m_(m);
  }

  std::int32_t lags() const override { return nlags_; }
  std::int32_t grain() const override { return lags_per_pass; }

  // Joint occupancy: the number of n <= N - t with both snapshots in bin m. The literal sum adds 1.0 per
  // pair, which is exact below 2^53, so an integer count converted once gives the same double, and
  // counts may be added in any order. Counted over a list of snapshots that holds every snapshot of a
  // running bin (and maybe some of stopped bins, whose counts are never read), up to four lags a pass
  // reading each listed snapshot once, without a branch on the match. Raw pointers: this is the
  // innermost loop of the whole analysis (about K N sqrt(2N) steps).
  void compute(std::int32_t first, std::int32_t count) override {
    const std::size_t B = static_cast<std::size_t>(g_m_.extent());
    const std::uint8_t* bins = m_n_.data();  // bins[n - 1] is m_n(n)
    const std::int32_t* positions = active_.data();
    std::int64_t* joint[lags_per_pass];  // joint[j][m - 1]: bin m at lag first + j
    std::int32_t t[lags_per_pass];
    std::int32_t last[lags_per_pass];
    for (std::int32_t j = 0; j < count; ++j) {
      t[j] = lags_[static_cast<std::size_t>(first + j)].t;
      last[j] = m_n_.extent() - t[j];
      joint[j] = joint_.data() + static_cast<std::size_t>(first + j) * B;
      std::fill(joint[j], joint[j] + B, 0);
    }
    std::int32_t p = 0;
    if (count == lags_per_pass) {
      // Positions increase and so do the lags: the last lag ends first.
      for (; p < nactive_ && positions[p] <= last[lags_per_pass - 1]; ++p) {
        const std::int32_t q = positions[p] - 1;
        const std::uint32_t m = bins[q];
        joint[0][m - 1] += m == bins[q + t[0]];
        joint[1][m - 1] += m == bins[q + t[1]];
        joint[2][m - 1] += m == bins[q + t[2]];
        joint[3][m - 1] += m == bins[q + t[3]];
      }
    }
    for (std::int32_t j = 0; j < count; ++j) {
      for (std::int32_t r = p; r < nactive_ && positions[r] <= last[j]; ++r) {
        const std::int32_t q = positions[r] - 1;
        const std::uint32_t m = bins[q];
        joint[j][m - 1] += m == bins[q + t[j]];
      }
    }
  }

  bool consume(std::int32_t lag, bool exclusive) override {
    const std::int32_t N = m_n_.extent();
    const std::int32_t B = g_m_.extent();
    const Lag l = lags_[static_cast<std::size_t>(lag)];
    const std::int64_t* joint = joint_.data() + static_cast<std::size_t>(lag) * static_cast<std::size_t>(B);
    const double inv_pairs = 1.0 / static_cast<double>(N - l.t);
    const double factor = 1.0 - static_cast<double>(l.t) / static_cast<double>(N);
    const double gap = static_cast<double>(l.dt);
    for (std::int32_t m = 1; m <= B; ++m) {
      if (stopped_m_(m) != 0) continue;  // a stopped bin's g is final
      double c = static_cast<double>(joint[m - 1]) * inv_pairs;
      const double mu = mu_m_(m);
      c = (c - mu * mu) / (mu - mu * mu);  // mu != 0 for every running bin
      // The lag whose correlation first turns negative adds nothing; zero does not stop.
      if (c < 0.0) {
        stopped_m_(m) = 1;
        --running_;
        stale_ += counts_m_(m);
        continue;
      }
      g_m_(m) = g_m_(m) + ((c * factor) * 2.0) * gap;
    }
    // Snapshots of stopped bins only cost time in the passes: they are dropped once they make up a
    // quarter of the list, which bounds both that cost and the cost of the dropping, and only while no
    // pass is reading the list.
    if (exclusive && running_ > 0 && stale_ * 4 >= static_cast<std::int64_t>(nactive_)) {
      stale_ = 0;
      std::int32_t kept = 0;
      for (std::int32_t j = 1; j <= nactive_; ++j) {
        const std::int32_t n = active_(j);
        if (stopped_m_(m_n_(n)) == 0) active_(++kept) = n;
      }
      nactive_ = kept;
    }
    return running_ > 0;
  }

 private:
  View2<const std::uint8_t> m_kn_;
  View2<double> g_km_;
  std::int32_t k_ = 0;
  // The replica's bin indices, contiguous, as bytes (bin_count <= 255): a quarter of the memory each
  // lag pass reads for them.
  Array1<std::uint8_t> m_n_;
  Array1<std::int32_t> active_;  // in increasing n, every snapshot n whose bin is still running
  std::int32_t nactive_ = 0;
  std::int64_t stale_ = 0;  // snapshots in the list whose bin has stopped since it was last cut down
  Array1<std::int32_t> counts_m_;
  Array1<double> mu_m_;
  Array1<double> g_m_;
  Array1<std::uint8_t> stopped_m_;
  std::int32_t running_ = 0;  // bins not yet stopped
  std::vector<Lag> lags_;
  std::int32_t nlags_ = 0;
  std::vector<std::int64_t> joint_;  // joint counts of each lag, B per lag
};

}  // namespace

void bin_inefficiencies(Pool& pool, const Progress& progress, View2<const std::uint8_t> m_kn, std::int32_t bin_count,
                        View2<double> g_km) {
  report_line(progress, (textio::ListLine() << "Computing energy bin statistical inefficiencies...").str());
  assert(g_km.extent(1) == m_kn.extent(1) && g_km.extent(2) == bin_count);
  static_assert(M <= 255, "energy bins are kept as bytes");
  if (bin_count > 255) {
    throw textio::RunTimeError("bin_inefficiencies: " + std::to_string(bin_count) +
                               " bins, more than the 255 a byte holds");
  }
  const std::int32_t K = m_kn.extent(1);
  JobProgress done(progress, "energy bin statistical inefficiencies", K);
  run_lag_jobs(
      pool, K, m_kn.extent(2), [&] { return BinInefficiencyJob(m_kn, g_km); }, &done);
  done.end();
}

}  // namespace vorpel::detail
