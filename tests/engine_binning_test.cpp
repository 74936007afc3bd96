// Energy binning, bin-indicator statistical inefficiencies and effective counts, on tiny hand-made
// inputs whose expected values are derived by hand.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin_inefficiencies.hpp"
#include "effective_counts.hpp"
#include "engine.hpp"
#include "histograms.hpp"
#include "textio/output.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
using vorpel::View1;
using vorpel::detail::M;
using vorpel::detail::State;

// The hand-made state the tests fill, and a pool of one thread.
State& state() {
  static State the_state;
  return the_state;
}
vorpel::detail::Pool& pool() {
  static vorpel::detail::Pool the_pool(1);
  return the_pool;
}

// Every test starts from, and leaves behind, an empty engine state.
class EngineBinning : public ::testing::Test {
 protected:
  void SetUp() override { state() = State{}; }
  void TearDown() override { state() = State{}; }

  // A state of K replicas and N snapshots with the arrays that binning writes.
  static State& binning_state(std::int32_t K, std::int32_t N) {
    State& s = state();
    s.k = K;
    s.n = N;
    s.u_m = Array1<double>(M);
    s.m_kn = Array2<std::uint8_t>(K, N);
    s.h_km = Array2<double>(K, M);
    return s;
  }
};

// Row k of the result holds replica k's series.
template <class T = std::int32_t>
Array2<T> series_kn(const std::vector<std::vector<std::int32_t>>& rows) {
  const auto K = static_cast<std::int32_t>(rows.size());
  const auto N = static_cast<std::int32_t>(rows.empty() ? 0 : rows.front().size());
  Array2<T> x(K, N);
  for (std::int32_t k = 1; k <= K; ++k) {
    for (std::int32_t n = 1; n <= N; ++n)
      x(k, n) = static_cast<T>(rows[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(n - 1)]);
  }
  return x;
}

struct BinInefficiencies {
  Array2<double> g_km;
  std::string printed;
};

// The bin inefficiencies of the given replicas (rows of equal length) over bin_count bins.
BinInefficiencies bin_inefficiencies(const std::vector<std::vector<std::int32_t>>& rows, std::int32_t bin_count) {
  const Array2<std::uint8_t> m_kn = series_kn<std::uint8_t>(rows);
  State& s = state();
  s.k = m_kn.extent(1);
  s.n = m_kn.extent(2);
  BinInefficiencies result{Array2<double>(s.k, bin_count, -1.0), {}};
  textio::ScopedCapture capture;
  vorpel::detail::bin_inefficiencies(pool(), vorpel::Progress::report(), m_kn.view(), bin_count, result.g_km.view());
  result.printed = capture.text();
  return result;
}

std::vector<double> row_values(const Array2<double>& a, std::int32_t k) {
  std::vector<double> values;
  for (std::int32_t j = 1; j <= a.extent(2); ++j) values.push_back(a(k, j));
  return values;
}

// ---- histogram ----

TEST_F(EngineBinning, HistogramCountsEachIndexInItsBin) {
  const std::vector<std::int32_t> empty;
  const Array2<std::int32_t> none =
      vorpel::detail::row_histograms(pool(), vorpel::View2<const std::int32_t>(empty.data(), 1, 0), 4);
  ASSERT_EQ(none.extent(2), 4);
  for (std::int32_t b = 1; b <= 4; ++b) EXPECT_EQ(none(1, b), 0) << "bin " << b;

  const std::vector<std::int32_t> series = {3, 1, 3, 3, 4, 1};
  const Array2<std::int32_t> counts =
      vorpel::detail::row_histograms(pool(), vorpel::View2<const std::int32_t>(series.data(), 1, 6), 5);
  const std::int32_t expected[] = {2, 0, 3, 1, 0};
  for (std::int32_t b = 1; b <= 5; ++b) EXPECT_EQ(counts(1, b), expected[b - 1]) << "bin " << b;
}

TEST_F(EngineBinning, HistogramOfAReplicaReadsOnlyItsOwnRow) {
  // Two replicas interleaved in storage order; row 2 holds the counts of the second one.
  const Array2<std::int32_t> x = series_kn({{1, 1, 1, 1}, {2, 3, 3, 2}});
  const Array2<std::int32_t> counts = vorpel::detail::row_histograms(pool(), x.view(), 3);
  EXPECT_EQ(counts(2, 1), 0);
  EXPECT_EQ(counts(2, 2), 2);
  EXPECT_EQ(counts(2, 3), 2);
}

// ---- energy binning ----

TEST_F(EngineBinning, NarrowRangePutsTheTopEnergyBelowBin100) {
  // The top bin is floor(100 D / (D + 0.0010000000474974513)) + 1: the single-precision margin
  // dominates a narrow range. With the double 0.001 as margin, D = 0.001 would land in bin 51.
  struct Case {
    double range;
    std::int32_t top_bin;
  };
  const Case cases[] = {{0.001, 50}, {0.01, 91}, {0.05, 99}, {0.1, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    State& s = binning_state(1, 3);
    Array2<double> u_kn(1, 3);
    u_kn(1, 1) = c.range;
    u_kn(1, 2) = 0.0;
    u_kn(1, 3) = c.range;
    vorpel::detail::construct_histograms(pool(), u_kn.view(), s);
    EXPECT_EQ(s.m_kn(1, 1), c.top_bin);
    EXPECT_EQ(s.m_kn(1, 2), 1);  // the lowest energy always lies in bin 1
    EXPECT_EQ(s.m_kn(1, 3), c.top_bin);
    double total = 0.0;
    for (std::int32_t m = 1; m <= M; ++m) {
      const double expected = m == 1 ? 1.0 : (m == c.top_bin ? 2.0 : 0.0);
      EXPECT_EQ(s.h_km(1, m), expected) << "bin " << m;
      total += s.h_km(1, m);
    }
    EXPECT_EQ(total, 3.0);
  }
}

TEST_F(EngineBinning, EqualEnergiesAllLieInBinOne) {
  State& s = binning_state(2, 3);
  Array2<double> u_kn(2, 3, 5.0);
  vorpel::detail::construct_histograms(pool(), u_kn.view(), s);
  // Range 0: w = 0.0010000000474974513 * 0.01 = 1.0000000474974514e-05.
  const double w = 1.0000000474974514e-05;
  EXPECT_EQ(s.u_m(1), 5.0 + w * 0.5);
  EXPECT_EQ(s.u_m(1), 5.000005000000238);
  EXPECT_EQ(s.u_m(M), 5.0 + w * 99.5);
  for (std::int32_t k = 1; k <= 2; ++k) {
    for (std::int32_t n = 1; n <= 3; ++n) EXPECT_EQ(s.m_kn(k, n), 1);
    EXPECT_EQ(s.h_km(k, 1), 3.0);
    for (std::int32_t m = 2; m <= M; ++m) EXPECT_EQ(s.h_km(k, m), 0.0) << "replica " << k << " bin " << m;
  }
}

TEST_F(EngineBinning, ExtremesComeFromAllReplicas) {
  // The minimum lies in replica 2 and the maximum in replica 1: both bound the common bins.
  State& s = binning_state(2, 2);
  Array2<double> u_kn(2, 2);
  u_kn(1, 1) = 10.0;
  u_kn(2, 1) = -5.0;
  u_kn(1, 2) = 100.0;
  u_kn(2, 2) = 47.5;
  vorpel::detail::construct_histograms(pool(), u_kn.view(), s);
  EXPECT_EQ(s.m_kn(2, 1), 1);
  EXPECT_EQ(s.m_kn(1, 2), 100);
  // w = (105 + margin) * 0.01 = 1.0500000010000000...; 15 / w = 14.28..., 52.5 / w = 49.99999...
  EXPECT_EQ(s.m_kn(1, 1), 15);
  EXPECT_EQ(s.m_kn(2, 2), 50);
  EXPECT_EQ(s.h_km(1, 15), 1.0);
  EXPECT_EQ(s.h_km(1, 100), 1.0);
  EXPECT_EQ(s.h_km(2, 1), 1.0);
  EXPECT_EQ(s.h_km(2, 50), 1.0);
}

TEST_F(EngineBinning, BinCentresUseTheWidthAsWritten) {
  // Range 4: w = (4 + 0.0010000000474974513) * 0.01 = 0.04001000000047498 (0x1.47c30d307ae15p-5); a
  // division by 100 would give one ulp less, 0.04001000000047497. Centres are w * (m - 0.5) from 0.
  State& s = binning_state(1, 2);
  Array2<double> u_kn(1, 2);
  u_kn(1, 1) = 4.0;
  u_kn(1, 2) = 0.0;
  vorpel::detail::construct_histograms(pool(), u_kn.view(), s);
  EXPECT_EQ(s.u_m(1), 0.02000500000023749);
  EXPECT_EQ(s.u_m(50), 1.9804950000235113);
  EXPECT_EQ(s.u_m(100), 3.9809950000472605);
  EXPECT_EQ(s.m_kn(1, 1), 100);
}

// ---- bin inefficiencies ----

TEST_F(EngineBinning, BinInefficienciesOfTwoAlternatingSeries) {
  // N = 8, bins 1,1,2,2,1,1,2,2: mu = 0.5, 0.5, 0. Lag 1: 2 joint pairs per bin,
  // C = (2 * fl(1/7) - 0.25) / 0.25, and g = 1 + ((C * 0.875) * 2) * 1 rounds to exactly 1.25.
  // Lag 2 has no joint pair (C = -1): bins 1 and 2 stop. Bin 3 is never visited and keeps 1.0.
  const BinInefficiencies r = bin_inefficiencies({{1, 1, 2, 2, 1, 1, 2, 2}}, 3);
  EXPECT_EQ(r.printed, " Computing energy bin statistical inefficiencies...\n");
  EXPECT_EQ(row_values(r.g_km, 1), (std::vector<double>{1.25, 1.25, 1.0}));
}

TEST_F(EngineBinning, BinInefficiencyIsTheLiteralArithmeticNotTheDecimal) {
  // N = 12, bins 1,1,1,2,2,2,1,1,1,2,2,2: mu = 6 * fl(1/12) = 0.5. Lag 1: C = (4 * fl(1/11) - 0.25) /
  // 0.25 = 0.4545454545454546, g = 1 + ((C * (1 - 1/12)) * 2) * 1 = 1.8333333333333335, one ulp
  // above the double nearest 11/6 (1.8333333333333333). Lag 2: C = (2 * fl(1/10) - 0.25) / 0.25 = -0.2
  // in both bins, every bin has stopped and the loop ends.
  const BinInefficiencies r = bin_inefficiencies({{1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}}, 2);
  EXPECT_EQ(row_values(r.g_km, 1), (std::vector<double>{1.8333333333333335, 1.8333333333333335}));
}

TEST_F(EngineBinning, AZeroCorrelationDoesNotStopABin) {
  // N = 10, bins 1,1,1,2,1,1,2,2,3,2; bin 1 has mu = 0.5. Lag 1: 3 of 9 pairs, C = 1/3 (as
  // 0.33333333333333326). Lag 2: 2 of 8 pairs, 2 * 0.125 = 0.25 = mu^2, C = 0 exactly: no stop, adds 0.
  // Lag 4 (dt = 3): 2 of 6 pairs, C = 1/3 again. Lag 7: C = -1 stops. g = 1 + 2(1/3)(0.9) + 3 * 2(1/3)(0.6)
  // = 1 + 0.6 + 1.2, which the literal arithmetic gives as the double nearest 2.8; stopping at C = 0
  // would give 1.5999999999999999. Bins 2 and 3 turn negative at lag 1.
  const BinInefficiencies r = bin_inefficiencies({{1, 1, 1, 2, 1, 1, 2, 2, 3, 2}}, 3);
  EXPECT_EQ(row_values(r.g_km, 1), (std::vector<double>{2.8, 1.0, 1.0}));
}

TEST_F(EngineBinning, EveryStepRoundsInTheWrittenOrder) {
  // N = 11, bins 1,1,1,1,2,2,1,2,2,2,1 (mu = 6/11 and 5/11), lags 1, 2, 4, 7. In exact arithmetic
  // g = 56/55 and 171/55; bin 1's lag-1 correlation is exactly 0.01 in reals, so every rounding shows.
  // The expected doubles come from carrying out the steps in double precision: counts times fl(1/N),
  // joint counts times fl(1/(N - t)), ((C * (1 - t/N)) * 2) * dt added to g. Dividing by N, dividing by
  // N - t, or forming C * ((1 - t/N) * 2 * dt) each changes a last digit.
  const BinInefficiencies r = bin_inefficiencies({{1, 1, 1, 1, 2, 2, 1, 2, 2, 2, 1}}, 2);
  EXPECT_EQ(row_values(r.g_km, 1), (std::vector<double>{1.018181818181819, 3.1090909090909076}));
}

TEST_F(EngineBinning, ShortSeriesKeepInefficiencyOne) {
  // N <= 2 leaves no lag below N - 1: only the progress line, and every g is 1.
  const std::vector<std::vector<std::vector<std::int32_t>>> cases = {{{}, {}}, {{2}, {1}}, {{1, 2}, {2, 2}}};
  for (const auto& rows : cases) {
    SCOPED_TRACE(rows.front().size());
    const BinInefficiencies r = bin_inefficiencies(rows, 3);
    EXPECT_EQ(r.printed, " Computing energy bin statistical inefficiencies...\n");
    for (std::int32_t k = 1; k <= 2; ++k) EXPECT_EQ(row_values(r.g_km, k), (std::vector<double>{1.0, 1.0, 1.0}));
  }
}

TEST_F(EngineBinning, NoReplicasPrintOnlyTheProgressLine) {
  const BinInefficiencies r = bin_inefficiencies({}, 3);
  EXPECT_EQ(r.printed, " Computing energy bin statistical inefficiencies...\n");
}

TEST_F(EngineBinning, ABinHoldingEverySnapshotGetsInefficiencyOne) {
  // A constant indicator series has zero variance: mu - mu^2 is 0 for N = 8 (mu = 1, giving NaN) and a
  // rounding residue for N = 49 (mu = 49 * fl(1/49) = 0.9999999999999999, giving g near 108.8). Both
  // must come out as 1.0, and the other bins of the replica are never visited.
  for (const std::int32_t N : {8, 49}) {
    SCOPED_TRACE(N);
    const BinInefficiencies r = bin_inefficiencies({std::vector<std::int32_t>(static_cast<std::size_t>(N), 2)}, 3);
    EXPECT_EQ(row_values(r.g_km, 1), (std::vector<double>{1.0, 1.0, 1.0}));
  }
  // A single bin: every replica is constant.
  const BinInefficiencies one = bin_inefficiencies({{1, 1, 1, 1}, {1, 1, 1, 1}}, 1);
  EXPECT_EQ(one.g_km(1, 1), 1.0);
  EXPECT_EQ(one.g_km(2, 1), 1.0);
}

TEST_F(EngineBinning, ReplicasDoNotAffectEachOther) {
  // Replicas with different stopping points (one stops at lag 2, one never stops because of an
  // unvisited bin, one is constant) give each the values it gets alone.
  const std::vector<std::vector<std::int32_t>> rows = {
      {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2},
      {1, 1, 1, 2, 1, 1, 2, 2, 3, 2, 3, 3},
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
      {2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
  };
  const BinInefficiencies together = bin_inefficiencies(rows, 4);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k + 1);
    const BinInefficiencies alone = bin_inefficiencies({rows[k]}, 4);
    EXPECT_EQ(row_values(together.g_km, static_cast<std::int32_t>(k + 1)), row_values(alone.g_km, 1));
  }
  EXPECT_EQ(row_values(together.g_km, 1), (std::vector<double>{1.8333333333333335, 1.8333333333333335, 1.0, 1.0}));
  EXPECT_EQ(row_values(together.g_km, 3), (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
}

// ---- effective counts ----

// K = 2 replicas of N = 6 snapshots at L = 3 temperatures, with hand-set counts and inefficiencies.
class EffectiveCounts : public EngineBinning {
 protected:
  static constexpr std::int32_t K = 2;
  static constexpr std::int32_t N = 6;
  static constexpr std::int32_t L = 3;

  void SetUp() override {
    EngineBinning::SetUp();
    State& s = state();
    s.k = K;
    s.n = N;
    s.l = L;
    s.h_km = Array2<double>(K, M);  // every bin empty unless set below
    s.g_km = Array2<double>(K, M, 1.0);
    s.n_kl = Array2<std::int32_t>(K, L, 99);  // garbage: must be overwritten
    s.log_heff_m = Array1<double>(M, 99.0);
    s.log_neff_lm = Array2<double>(L, M, 99.0);
    // Replica 1 spends 2 snapshots at temperature 1 and 4 at 2; replica 2 spends 6 at temperature 1.
    l_kn = series_kn({{1, 2, 2, 1, 2, 2}, {1, 1, 1, 1, 1, 1}});
  }

  void run() const { vorpel::detail::effective_counts(pool(), l_kn.view(), state()); }

  Array2<std::int32_t> l_kn;
};

TEST_F(EffectiveCounts, CountsEachReplicasTemperatures) {
  run();
  const State& s = state();
  EXPECT_EQ(s.n_kl(1, 1), 2);
  EXPECT_EQ(s.n_kl(1, 2), 4);
  EXPECT_EQ(s.n_kl(1, 3), 0);
  EXPECT_EQ(s.n_kl(2, 1), 6);
  EXPECT_EQ(s.n_kl(2, 2), 0);
  EXPECT_EQ(s.n_kl(2, 3), 0);
}

TEST_F(EffectiveCounts, HistogramCountsAreDividedByTheirInefficiencies) {
  State& s = state();
  // Bin 7: counts 4 and 2 with inefficiencies 2 and 1: heff = 4/2 + 2/1 = 4.
  s.h_km(1, 7) = 4.0;
  s.h_km(2, 7) = 2.0;
  s.g_km(1, 7) = 2.0;
  // Bin 8: only replica 2, count 3 with inefficiency 1.25: the true division gives the double nearest
  // 2.4; multiplying by fl(1/1.25) would give 2.4000000000000004.
  s.h_km(2, 8) = 3.0;
  s.g_km(2, 8) = 1.25;
  run();
  EXPECT_EQ(s.log_heff_m(7), 1.3862943611198906);  // ln 4
  EXPECT_EQ(s.log_heff_m(8), std::log(2.4));
  for (std::int32_t m = 1; m <= M; ++m) {
    if (m == 7 || m == 8) continue;
    EXPECT_EQ(s.log_heff_m(m), -7.0) << "unvisited bin " << m;
  }
}

TEST_F(EffectiveCounts, SamplesPerTemperatureAreDividedByEachBinsInefficiencies) {
  State& s = state();
  s.g_km(1, 3) = 2.0;  // bin 3: replica 1 counts half
  s.g_km(2, 3) = 4.0;  // and replica 2 a quarter
  run();
  // Temperature 1: 2/1 + 6/1 = 8 in every bin but bin 3, where 2/2 + 6/4 = 2.5.
  // Temperature 2: 4/1 = 4, and 4/2 = 2 in bin 3. Temperature 3 was never visited: -7.0 throughout,
  // although every inefficiency is positive.
  for (std::int32_t m = 1; m <= M; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(s.log_neff_lm(1, m), m == 3 ? std::log(2.5) : std::log(8.0));
    EXPECT_EQ(s.log_neff_lm(2, m), m == 3 ? std::log(2.0) : std::log(4.0));
    EXPECT_EQ(s.log_neff_lm(3, m), -7.0);
  }
}

// ---- the pipeline through the set-up entry ----

TEST_F(EngineBinning, SetUpBinsAndCorrectsTheCounts) {
  // K = 1, N = 8, energies 0,0,1,1,0,0,1,1: range 1, w = (1 + margin) * 0.01, so energy 1 lies at
  // 99.9999... bin widths, in bin 100. The bin series 1,1,100,100,... has g = 1.25 in both bins as in
  // the alternating example, and heff = 4 / 1.25 = 3.2 in each.
  Array2<double> u_kn(1, 8);
  const double energies[] = {0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0};
  for (std::int32_t n = 1; n <= 8; ++n) u_kn(1, n) = energies[n - 1];
  Array1<double> beta(1, 1.0);
  Array2<std::int32_t> l_kn(1, 8, 1);
  Array1<double> f_l(1, 0.0);
  textio::ScopedCapture capture;
  vorpel::Options binned;
  binned.estimator = vorpel::Estimator::binned;
  const vorpel::Analysis analysis(u_kn, beta, l_kn, vorpel::View1<const double>(f_l.view()), binned);
  const State& s = vorpel::detail::state_of(analysis);
  for (std::int32_t n = 1; n <= 8; ++n) EXPECT_EQ(s.m_kn(1, n), energies[n - 1] == 0.0 ? 1 : 100) << n;
  EXPECT_EQ(s.g_km(1, 1), 1.25);
  EXPECT_EQ(s.g_km(1, 100), 1.25);
  for (std::int32_t m = 2; m < M; ++m) EXPECT_EQ(s.g_km(1, m), 1.0) << m;
  EXPECT_EQ(s.n_kl(1, 1), 8);
  EXPECT_EQ(s.log_heff_m(1), std::log(3.2));
  EXPECT_EQ(s.log_heff_m(100), std::log(3.2));
  EXPECT_EQ(s.log_heff_m(50), -7.0);
  EXPECT_EQ(s.log_neff_lm(1, 1), std::log(8.0 / 1.25));
  EXPECT_EQ(s.log_neff_lm(1, 50), std::log(8.0));
}

}  // namespace
