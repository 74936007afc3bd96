// The run's health on walkers made by hand: moves, swaps, round trips, overlap, and the discard that
// an initial transient calls for.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vorpel/diagnostics.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array2;

template <class T>
Array2<T> from_rows(const std::vector<std::vector<T>>& rows) {
  Array2<T> a(static_cast<std::int32_t>(rows.size()), static_cast<std::int32_t>(rows[0].size()));
  for (std::int32_t k = 1; k <= a.extent(1); ++k) {
    for (std::int32_t n = 1; n <= a.extent(2); ++n) a(k, n) = rows[k - 1][n - 1];
  }
  return a;
}

// Walker 1 leaves temperature 1 at snapshot 1, reaches 3 at 3 and is back at 5: a trip ends there; its
// second climb never returns. Walker 2 starts at the top, which does not count, leaves 1 at snapshot 4,
// reaches 3 at 6 and is back at 8. Each walker ends one trip, so there is no time between two ends.
TEST(RunHealth, MovesSwapsAndRoundTripsOfTwoWalkers) {
  const Array2<std::int32_t> l_kn = from_rows<std::int32_t>({{1, 2, 3, 2, 1, 2, 3, 3}, {3, 2, 1, 1, 2, 3, 2, 1}});
  // Temperature 1 only below 5, 2 and 3 share their values: no overlap, then complete overlap.
  Array2<double> u_kn(2, 8);
  for (std::int32_t n = 1; n <= 8; ++n) {
    for (std::int32_t k = 1; k <= 2; ++k) u_kn(k, n) = l_kn(k, n) == 1 ? 1.0 + 0.1 * n : 10.0;
  }
  const vorpel::RunHealth h = vorpel::compute_run_health(u_kn, l_kn, 3);
  const std::vector<std::vector<std::int32_t>> moves = {{1, 3, 0}, {3, 0, 3}, {0, 3, 1}};
  for (std::int32_t i = 1; i <= 3; ++i) {
    for (std::int32_t j = 1; j <= 3; ++j) EXPECT_EQ(h.transitions_ll(i, j), moves[i - 1][j - 1]) << i << "," << j;
  }
  // Intervals with a move between 1 and 2: n = 1, 2, 4, 5, 7 (of 7); between 2 and 3: n = 1, 2, 3, 5, 6.
  EXPECT_DOUBLE_EQ(h.swap_fraction(1), 5.0 / 7.0);
  EXPECT_DOUBLE_EQ(h.swap_fraction(2), 5.0 / 7.0);
  EXPECT_EQ(h.round_trips_k(1), 1);
  EXPECT_EQ(h.round_trips_k(2), 1);
  EXPECT_TRUE(std::isnan(h.mean_round_trip_time));
  EXPECT_EQ(h.overlap(1), 0.0);
  EXPECT_DOUBLE_EQ(h.overlap(2), 1.0);
  EXPECT_LT(h.overlap(1), vorpel::poor_overlap);
  EXPECT_EQ(h.suggested_discard, 0);  // too short to search
}

// The round-trip time is the time between a walker's ends of trips, not the time from its last visit to
// temperature 1: walker 1 ends trips at snapshots 5, 9 and 16 (intervals 4 and 7), walker 2 at 7 and 9
// (interval 2), after lingering at 1 before each climb.
TEST(RunHealth, RoundTripTimeIsTheTimeBetweenCompletedTrips) {
  const Array2<std::int32_t> l_kn = from_rows<std::int32_t>(
      {{1, 2, 3, 2, 1, 2, 3, 2, 1, 1, 1, 1, 1, 2, 3, 1}, {2, 1, 1, 1, 3, 3, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1}});
  const Array2<double> u_kn(2, 16);
  const vorpel::RunHealth h = vorpel::compute_run_health(u_kn, l_kn, 3);
  EXPECT_EQ(h.round_trips_k(1), 3);
  EXPECT_EQ(h.round_trips_k(2), 2);
  EXPECT_DOUBLE_EQ(h.mean_round_trip_time, (4.0 + 7.0 + 2.0) / 3.0);
}

TEST(RunHealth, OneTemperatureHasNoTripsAndNoPairs) {
  const Array2<std::int32_t> l_kn = from_rows<std::int32_t>({{1, 1, 1, 1}});
  const Array2<double> u_kn = from_rows<double>({{1.0, 2.0, 1.0, 2.0}});
  const vorpel::RunHealth h = vorpel::compute_run_health(u_kn, l_kn, 1);
  EXPECT_EQ(h.transitions_ll(1, 1), 3);
  EXPECT_EQ(h.swap_fraction.extent(), 0);
  EXPECT_EQ(h.overlap.extent(), 0);
  EXPECT_EQ(h.round_trips_k(1), 0);
  EXPECT_TRUE(std::isnan(h.mean_round_trip_time));
}

// A walker that starts far from equilibrium and relaxes over its first 100 of 800 snapshots: the
// suggestion drops the transient (and not much more), and gains effective samples by doing so.
TEST(RunHealth, AnInitialTransientIsDiscarded) {
  const std::int32_t N = 800;
  Array2<std::int32_t> l_kn(2, N);
  Array2<double> u_kn(2, N);
  std::uint64_t state = 12345;
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= 2; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double noise = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
      l_kn(k, n) = k;
      u_kn(k, n) = noise + (n <= 100 ? 0.2 * (100 - n) : 0.0);
    }
  }
  const vorpel::RunHealth h = vorpel::compute_run_health(u_kn, l_kn, 2);
  EXPECT_GE(h.suggested_discard, 95);  // the last few offsets, 0.2 * (100 - n), lie within the noise
  // Counts of nearby starts of 700 white-noise snapshots differ by a few percent: a few dozen more.
  EXPECT_LE(h.suggested_discard, 200);
  EXPECT_GT(h.effective_samples, 2.0 * h.effective_samples_all);
  EXPECT_GT(h.energy_inefficiency_k(1), 10.0);  // the transient's correlation
}

// K walkers of AR(1) energies (inefficiency near 19) whose first `hot` snapshots lie `height`
// standard deviations high, the temperature indices cycling over the walkers.
struct HotStart {
  static constexpr std::int32_t K = 4;
  static constexpr std::int32_t N = 10000;
  Array2<std::int32_t> l_kn{K, N};
  Array2<double> u_kn{K, N};

  HotStart(std::int32_t hot, double height) {
    std::uint64_t state = 2027;
    const double rho = 0.9;
    std::vector<double> x(K, 0.0);
    for (std::int32_t n = 1; n <= N; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        double gauss = 0.0;  // Irwin-Hall: 12 uniforms, mean 0, variance 1
        for (int i = 0; i < 12; ++i) {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          gauss += static_cast<double>(state >> 11) * 0x1.0p-53;
        }
        x[static_cast<std::size_t>(k - 1)] =
            rho * x[static_cast<std::size_t>(k - 1)] + std::sqrt(1 - rho * rho) * (gauss - 6.0);
        l_kn(k, n) = 1 + (k + n) % K;
        u_kn(k, n) = x[static_cast<std::size_t>(k - 1)] + (n <= hot ? height : 0.0);
      }
    }
  }
};

// A hot start: every walker's first 1100 of 10000 snapshots lie 3 standard deviations high. The search
// cuts the whole hot start and little more, where steps of N/40 = 250 could only land on 1000 (a hot
// tail left) or 1250 and later.
TEST(RunHealth, AHotStartIsCutWholly) {
  const std::int32_t K = HotStart::K;
  const std::int32_t hot = 1100;
  const HotStart run(hot, 3.0);
  const Array2<std::int32_t>& l_kn = run.l_kn;
  const Array2<double>& u_kn = run.u_kn;
  const vorpel::RunHealth h = vorpel::compute_run_health(u_kn, l_kn, K);
  EXPECT_GE(h.suggested_discard, hot);
  EXPECT_LE(h.suggested_discard, hot + 2 * 30);  // two blocks: the estimated inefficiencies are 20 to 30
  const vorpel::RunHealth quick = vorpel::compute_run_health(u_kn, l_kn, K, 1, false);
  EXPECT_EQ(quick.suggested_discard, 0);
  EXPECT_EQ(quick.energy_inefficiency_k(1), h.energy_inefficiency_k(1));

  // The same run with energies near -5e5: the same inefficiencies (to the digits its values keep) and
  // the same discard, where sums of products of the raw energies would keep no digit of them.
  Array2<double> far = u_kn;
  for (double& u : far.elements()) u -= 5e5;
  const vorpel::RunHealth offset = vorpel::compute_run_health(far, l_kn, K);
  EXPECT_EQ(offset.suggested_discard, h.suggested_discard);
  for (std::int32_t k = 1; k <= K; ++k) {
    EXPECT_NEAR(offset.energy_inefficiency_k(k), h.energy_inefficiency_k(k), 1e-6 * h.energy_inefficiency_k(k));
  }
}

// A start 10^8 standard deviations high (a run begun far from its equilibrium) moves the walkers' mean
// far from the rest of their series: the later suffixes' inefficiencies, centred on their own means,
// must not lose their digits to it. The count at the suggested discard is the quick run health's of
// the series cut there, and the cut is where the modest hot start's is.
TEST(RunHealth, AFarHotStartLeavesTheLaterSuffixesExact) {
  const std::int32_t hot = 1100;
  const HotStart run(hot, 1e8);
  const vorpel::RunHealth h = vorpel::compute_run_health(run.u_kn, run.l_kn, HotStart::K);
  EXPECT_GE(h.suggested_discard, hot);
  EXPECT_LE(h.suggested_discard, hot + 2 * 30);
  const std::int32_t kept = HotStart::N - h.suggested_discard;
  Array2<double> u_kn(HotStart::K, kept);
  Array2<std::int32_t> l_kn(HotStart::K, kept);
  for (std::int32_t k = 1; k <= HotStart::K; ++k) {
    for (std::int32_t n = 1; n <= kept; ++n) {
      u_kn(k, n) = run.u_kn(k, n + h.suggested_discard);
      l_kn(k, n) = run.l_kn(k, n + h.suggested_discard);
    }
  }
  const vorpel::RunHealth cut = vorpel::compute_run_health(u_kn, l_kn, HotStart::K, 1, false);
  EXPECT_NEAR(h.effective_samples, cut.effective_samples_all, 1e-9 * cut.effective_samples_all);
}

TEST(RunHealth, TheSameBitsForEveryThreadCount) {
  const std::int32_t N = 2000;
  Array2<std::int32_t> l_kn(3, N);
  Array2<double> u_kn(3, N);
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= 3; ++k) {
      l_kn(k, n) = 1 + (k + n / 7) % 3;
      u_kn(k, n) = std::sin(0.01 * n * k) + 0.1 * l_kn(k, n);
    }
  }
  const vorpel::RunHealth one = vorpel::compute_run_health(u_kn, l_kn, 3, 1);
  for (const std::int32_t threads : {2, 7, 15}) {
    const vorpel::RunHealth many = vorpel::compute_run_health(u_kn, l_kn, 3, threads);
    EXPECT_EQ(many.suggested_discard, one.suggested_discard);
    EXPECT_EQ(many.effective_samples, one.effective_samples);
    for (std::int32_t k = 1; k <= 3; ++k) EXPECT_EQ(many.energy_inefficiency_k(k), one.energy_inefficiency_k(k));
  }
}

// Bin 1 of 0,0,0,1,1,1,... is the complement of bin 2: both indicator series have the inefficiency
// 1.7638888888888888 (1 + 2 * 5/12 * 11/12, stopping at lag 2), so 6 snapshots count as 6 / 1.76...;
// an unvisited bin has none.
TEST(BinVisits, SnapshotsOverTheInefficiencyOfTheIndicator) {
  const Array2<std::int32_t> psi_kn = from_rows<std::int32_t>({{2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1}});
  const std::vector<double> visits = vorpel::compute_bin_visits(psi_kn, 3, 1);
  ASSERT_EQ(visits.size(), 3u);
  const double g = 1.0 + 2.0 * (5.0 / 12.0) * (11.0 / 12.0);
  EXPECT_DOUBLE_EQ(visits[0], 6.0 / g);
  EXPECT_DOUBLE_EQ(visits[1], 6.0 / g);
  EXPECT_EQ(visits[2], 0.0);
  // Two walkers add their visits, in walker order, the same for every thread count.
  const Array2<std::int32_t> two = from_rows<std::int32_t>({{1, 2, 1, 2, 3, 3, 1, 2}, {3, 3, 3, 3, 1, 1, 2, 2}});
  const std::vector<double> one_thread = vorpel::compute_bin_visits(two, 3, 1);
  EXPECT_EQ(vorpel::compute_bin_visits(two, 3, 7), one_thread);
}

}  // namespace
