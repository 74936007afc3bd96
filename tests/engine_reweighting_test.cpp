// Series inefficiency, snapshot weights, observable expectation and potential of mean force, on tiny
// engine states filled by hand.
//
// Expected values are exact binary values where the arithmetic is exact; otherwise they are the doubles
// that the literal arithmetic (sums in increasing index order, the stated groupings, single-precision
// divisors) gives, worked out with an independent per-bin formulation of the same formulas in IEEE
// double arithmetic with the platform's exp and log. Each such derivation is summarised at the case.

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine.hpp"
#include "engine_expect.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
using vorpel::View1;
using vorpel::View2;
namespace detail = vorpel::detail;

constexpr double inf = std::numeric_limits<double>::infinity();

detail::Pool& pool() {
  static detail::Pool the_pool(1);
  return the_pool;
}
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Bit-equal, so +0.0 and -0.0 differ; any NaN matches an expected NaN.
void expect_bits(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual), std::bit_cast<std::uint64_t>(expected))
        << actual << " != " << expected;
  }
}

void expect_bits(View1<const double> actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.extent(), static_cast<std::int32_t>(expected.size()));
  for (std::int32_t i = 1; i <= actual.extent(); ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    expect_bits(actual(i), expected[static_cast<std::size_t>(i - 1)]);
  }
}

// A K by N array from K rows of N values: a(k, n) = rows[k - 1][n - 1], as a U.
template <class T, class U = T>
Array2<U> from_rows(const std::vector<std::vector<T>>& rows, std::int32_t n_if_empty = 0) {
  const auto K = static_cast<std::int32_t>(rows.size());
  const std::int32_t N = K == 0 ? n_if_empty : static_cast<std::int32_t>(rows[0].size());
  Array2<U> a(K, N);
  for (std::int32_t k = 1; k <= K; ++k) {
    for (std::int32_t n = 1; n <= N; ++n)
      a(k, n) = static_cast<U>(rows[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(n - 1)]);
  }
  return a;
}

// Energy bins 1..3 of a hand-made state; the other bins hold no snapshot.
struct EnergyBins {
  double log_omega[3];
  double u[3];
};
constexpr EnergyBins default_bins{{0.0, 1.0, 2.0}, {0.0, 0.5, 1.0}};

// Makes a live state with the energy bins m_kn (K rows of N snapshots) and their histograms, so that
// the weights follow from log_omega_m, u_m and the counts alone.
// The analysis of the hand-made state set_state() makes.
std::optional<vorpel::Analysis>& hand() {
  static std::optional<vorpel::Analysis> the_analysis;
  return the_analysis;
}
const detail::State& state() { return detail::state_of(*hand()); }

void compute_weights(double target_beta, View2<double> w) { hand()->compute_weights(target_beta, w); }
void compute_expectation(double target_beta, View2<const double> a_kn, double& A, double& dA) {
  const vorpel::Estimate e = hand()->compute_expectation(target_beta, a_kn);
  A = e.value;
  dA = e.error;
}
void compute_pmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i,
                 View1<double> df_i) {
  hand()->compute_pmf(target_beta, psi_kn, nbins, f_i, df_i);
}

void set_state(const std::vector<std::vector<std::int32_t>>& m_rows, std::int32_t n_if_empty = 0,
               const EnergyBins& bins = default_bins) {
  detail::State s;
  s.m_kn = from_rows<std::int32_t, std::uint8_t>(m_rows, n_if_empty);
  s.k = s.m_kn.extent(1);
  s.n = s.m_kn.extent(2);
  s.l = 1;
  s.u_m = Array1<double>(detail::M);
  s.log_omega_m = Array1<double>(detail::M);
  for (std::int32_t m = 1; m <= 3; ++m) {
    s.log_omega_m(m) = bins.log_omega[m - 1];
    s.u_m(m) = bins.u[m - 1];
  }
  s.h_km = Array2<double>(s.k, detail::M);
  for (std::int32_t k = 1; k <= s.k; ++k) {
    for (std::int32_t n = 1; n <= s.n; ++n) s.h_km(k, s.m_kn(k, n)) += 1.0;
  }
  vorpel::Options options;
  options.threads = 1;
  options.progress = vorpel::Progress::none();
  hand() = detail::Engine::analysis(std::move(s), options);
}

class EngineReweighting : public ::testing::Test {
 protected:
  void TearDown() override { hand().reset(); }
};

// Two replicas of 12 snapshots over three energy bins, with state bins 1..4 (replica 2 never visits
// bin 4) and an observable. Weights at beta 1.25: bin 1 0.027340383699351645, bin 2
// 0.031824018843939234, bin 3 0.07717279032763243.
const std::vector<std::vector<std::int32_t>> two_replicas_m = {{1, 2, 2, 3, 1, 1, 2, 3, 3, 2, 1, 2},
                                                               {2, 3, 3, 1, 2, 2, 1, 1, 3, 2, 2, 1}};
const std::vector<std::vector<std::int32_t>> two_replicas_psi = {{1, 1, 2, 2, 4, 1, 3, 3, 4, 2, 1, 1},
                                                                 {2, 2, 3, 1, 1, 3, 3, 2, 1, 1, 2, 2}};
const std::vector<std::vector<double>> two_replicas_a = {
    {0.5, 1.5, -1.0, 2.0, 0.25, 3.0, 1.0, -2.0, 0.0, 1.0, 2.0, 0.75},
    {1.0, 2.0, 3.0, -1.0, 0.5, 0.5, 2.0, 1.0, -0.25, 1.25, 3.0, 0.0}};

// Replicas whose energy and state bins persist for stretches, so that many correlations stay positive
// over several lags. One digit per snapshot.
const std::vector<const char*> long_m = {"3332233333333333333223111211133333333333",
                                         "1111111111111222222133332222222222222233",
                                         "2122223333333331111111111113333333333111"};
const std::vector<const char*> long_psi = {"3333333333333333333333333333333333333344",
                                           "4444444444444444444444444444444444444555",
                                           "4555554444444222221333333333333333555555"};

std::vector<std::vector<std::int32_t>> digit_rows(const std::vector<const char*>& rows) {
  std::vector<std::vector<std::int32_t>> result;
  for (const char* row : rows) {
    result.emplace_back();
    for (const char* c = row; *c != '\0'; ++c) result.back().push_back(*c - '0');
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Statistical inefficiency of a series pair

double si(const std::vector<double>& a, const std::vector<double>& b) {
  return detail::statistical_inefficiency(pool(), View1<const double>(a.data(), static_cast<std::int32_t>(a.size())),
                                          View1<const double>(b.data(), static_cast<std::int32_t>(b.size())));
}

TEST(StatisticalInefficiency, SeriesExamples) {
  struct Case {
    const char* name;
    std::vector<double> series;
    double expected;
  };
  const Case cases[] = {
      // sigma^2 = 2/7 rounded; lag 1: C = 0.12499999999999956 (0.125 up to rounding), g = 1 + 2*C*(7/8);
      // lag 2: C = -0.875 stops.
      {"1 1 2 2 1 1 2 2", {1, 1, 2, 2, 1, 1, 2, 2}, 1.2187499999999991},
      // Lags 1, 2 add C = 0.6999999999999997 and 0.4636363636363637 (weights 2 and 4); lag 4 gives
      // C = -0.11818181818181805 and stops.
      {"1 to 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3.7436363636363637},
      // Lag 1: C = 0.41666666666666674; lag 2: C = -0.1833333333333333 stops.
      {"blocks of three", {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1}, 1.7638888888888888},
      {"constant series", {2.5, 2.5, 2.5, 2.5, 2.5, 2.5}, 1.0},
      {"N = 0", {}, 1.0},
      {"N = 1", {3.0}, 1.0},
      {"N = 2, varying", {1.0, 2.0}, 1.0},
      // sigma^2 = 3, lag 1: S = 18, C = (18/4 - 4)/3 = 1/6 > 0, g = 1 + 2*(C*(2/3)); lag 2 = N - 1 is
      // not visited.
      {"N = 3, only lag 1", {0, 3, 3}, 1.2222222222222223},
      // mean 1, sigma^2 = 1, lag 1: S = 12, C = (12/12 - 1)/1 = 0 exactly, which stops; lag 2 would
      // give C = 0.2 > 0.
      {"correlation exactly 0", {0, 0, 1, 2, 2, 0, 2}, 1.0},
      // Lags 1 and 2 both add C = 0.05000000000000032; the next lag, 4, is N - 1 and is not visited
      // (visiting it would give 1.2600000000000016).
      {"no lag at N - 1", {1, 0, 2, 2, 2}, 1.2000000000000013},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_bits(si(c.series, c.series), c.expected);
  }
}

TEST(StatisticalInefficiency, SymmetricInItsArgumentsAndInTheSignOfTheCovariance) {
  const std::vector<double> a = {0.3, 1.7, 2.2, 1.9, 0.4, -0.6, 0.1, 1.1, 2.8, 2.0, 0.9};
  const std::vector<double> b = {1.0, 1.4, 2.9, 2.5, 0.2, 0.1, -0.3, 0.7, 2.2, 2.6, 1.5};
  const double g_ab = si(a, b);
  EXPECT_GT(g_ab, 1.0);  // a correlated pair: at least one term was added
  expect_bits(si(b, a), g_ab);

  // Negating one series negates the covariance and every lagged cross sum exactly.
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<double> minus_x;
  for (double v : x) minus_x.push_back(-v);
  expect_bits(si(x, minus_x), 3.7436363636363637);
  expect_bits(si(minus_x, x), 3.7436363636363637);
}

TEST(StatisticalInefficiency, ReadsStridedRows) {
  // Row 2 of a 3 by 10 array holds 1..10; the other rows would change the result if read.
  Array2<double> series(3, 10, -50.0);
  for (std::int32_t n = 1; n <= 10; ++n) series(2, n) = n;
  const View1<const double> row = series.row(2);
  expect_bits(detail::statistical_inefficiency(pool(), row, row), 3.7436363636363637);
}

TEST(StatisticalInefficiency, RejectsSeriesOfDifferentLengths) {
  try {
    si({1, 2, 3, 4}, {1, 2, 3});
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.message(), "statistical_inefficiency: series of 4 and 3 values differ in length");
  }
}

// ---------------------------------------------------------------------------------------------------
// Snapshot weights

TEST_F(EngineReweighting, WeightsOfATinyState) {
  // Log weights at beta 1.5: bin 1 (0 - 0.75) - ln 2, bin 2 (0.25 - 1.5) - ln 3, bin 3 (1.5 - 3) - ln 1;
  // bin 1 is the largest and becomes exp(0) = 1 before the normalisation.
  set_state({{1, 2, 2}, {3, 1, 2}}, 0, EnergyBins{{0.0, 0.25, 1.5}, {0.5, 1.0, 2.0}});
  Array2<double> w(2, 3);
  compute_weights(1.5, w);
  const double bin1 = 0.24051213162668483;
  const double bin2 = 0.09725198790961656;
  const double bin3 = 0.2272197730177806;
  expect_bits(w.row(1), {bin1, bin2, bin2});
  expect_bits(w.row(2), {bin3, bin1, bin2});

  // Positive, and summing to 1 within the rounding of the K*N normalised terms.
  double total = 0.0;
  for (std::size_t j = 0; j < w.size(); ++j) {
    EXPECT_GT(w.data()[j], 0.0);
    total += w.data()[j];
  }
  EXPECT_LE(std::fabs(total - 1.0), 6 * std::numeric_limits<double>::epsilon());

  // The engine state is only read: a second call gives the same bits.
  Array2<double> again(2, 3);
  compute_weights(1.5, again);
  for (std::size_t j = 0; j < w.size(); ++j) expect_bits(again.data()[j], w.data()[j]);
}

TEST_F(EngineReweighting, NonFiniteLogWeightsFollowIeeeArithmetic) {
  const double infinity = std::numeric_limits<double>::infinity();
  // A bin of log density -Inf weighs exactly +0; the other snapshots share the whole weight.
  set_state({{1, 2, 2}, {3, 1, 2}}, 0, EnergyBins{{0.0, -infinity, 1.5}, {0.5, 1.0, 2.0}});
  Array2<double> w(2, 3);
  compute_weights(1.5, w);
  for (const auto& [k, n] : {std::pair{1, 2}, std::pair{1, 3}, std::pair{2, 3}}) {
    expect_bits(w(k, n), 0.0);
  }
  expect_bits(w(1, 1), w(2, 2));  // both in bin 1
  EXPECT_GT(w(2, 1), 0.0);
  EXPECT_LE(std::fabs((w(1, 1) + w(2, 1) + w(2, 2)) - 1.0), 4 * std::numeric_limits<double>::epsilon());

  // A NaN or a +Inf log weight in an occupied bin makes the total, and so every weight, NaN.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), infinity}) {
    SCOPED_TRACE(bad);
    set_state({{1, 2, 2}, {3, 1, 3}}, 0, EnergyBins{{0.0, 0.25, bad}, {0.5, 1.0, 2.0}});
    Array2<double> v(2, 3);
    compute_weights(1.5, v);
    for (std::size_t j = 0; j < v.size(); ++j) EXPECT_TRUE(std::isnan(v.data()[j])) << j;
  }
}

TEST_F(EngineReweighting, WeightsDependOnlyOnTheEnergyBin) {
  set_state(two_replicas_m);
  Array2<double> w(2, 12);
  compute_weights(1.25, w);
  const detail::State& s = state();
  for (std::int32_t k = 1; k <= 2; ++k) {
    for (std::int32_t n = 1; n <= 12; ++n) {
      const double expected[] = {0.027340383699351645, 0.031824018843939234, 0.07717279032763243};
      SCOPED_TRACE("k " + std::to_string(k) + ", n " + std::to_string(n));
      expect_bits(w(k, n), expected[s.m_kn(k, n) - 1]);
    }
  }
}

TEST_F(EngineReweighting, AllSnapshotsInOneBinShareTheWeightEqually) {
  struct Case {
    std::int32_t bin;
    std::int32_t k;
    std::int32_t n;
  };
  for (const Case c : {Case{2, 2, 4}, Case{3, 3, 5}, Case{1, 1, 1}}) {
    SCOPED_TRACE("K " + std::to_string(c.k) + ", N " + std::to_string(c.n));
    set_state(std::vector<std::vector<std::int32_t>>(static_cast<std::size_t>(c.k),
                                                     std::vector<std::int32_t>(static_cast<std::size_t>(c.n), c.bin)));
    Array2<double> w(c.k, c.n);
    compute_weights(0.7, w);
    // exp(0) = 1 everywhere, s = K*N exactly, every weight 1.0 * (1.0 / (K*N)).
    const double expected = 1.0 * (1.0 / static_cast<double>(c.k * c.n));
    for (std::size_t j = 0; j < w.size(); ++j) expect_bits(w.data()[j], expected);
  }
}

TEST_F(EngineReweighting, RaisingBetaMovesWeightToLowerEnergies) {
  // Bins 1 and 3 with one snapshot each, the same density of states, energies 0 and 1.
  set_state({{1, 3}}, 0, EnergyBins{{0.0, 0.0, 0.0}, {0.0, 0.5, 1.0}});
  Array2<double> w(1, 2);
  compute_weights(0.0, w);
  expect_bits(w(1, 1), 0.5);
  expect_bits(w(1, 2), 0.5);
  double previous_low = 0.5;
  for (const double beta : {0.5, 1.0, 4.0}) {
    compute_weights(beta, w);
    EXPECT_GT(w(1, 1), previous_low) << beta;
    EXPECT_GT(w(1, 1), w(1, 2)) << beta;
    previous_low = w(1, 1);
  }
}

// ---------------------------------------------------------------------------------------------------
// Observable expectation

TEST_F(EngineReweighting, ExpectationOfTwoReplicas) {
  set_state(two_replicas_m);
  // Replica 1: g_xx = 1, g_xy = 4.2118980003509, g_yy = 1.568220339939267, bound 6.5678629667998605;
  // replica 2: g_xx = 1.2825335736240702, g_xy = 1.886966867846633, g_yy = 1.4949479651746873, bound
  // 2.402135537521942; neither is clamped.
  const double expected_A = 0.8807869067436517;
  const double expected_dA = 0.39096268316727273;
  const Array2<double> a_kn = from_rows(two_replicas_a);
  double A = 0.0;
  double dA = 0.0;
  compute_expectation(1.25, a_kn, A, dA);
  expect_bits(A, expected_A);
  expect_bits(dA, expected_dA);

  // A larger caller array: only rows 1..K and columns 1..N are read.
  Array2<double> wide(3, 14, 1.0e6);
  for (std::int32_t k = 1; k <= 2; ++k) {
    for (std::int32_t n = 1; n <= 12; ++n) wide(k, n) = a_kn(k, n);
  }
  compute_expectation(1.25, wide, A, dA);
  expect_bits(A, expected_A);
  expect_bits(dA, expected_dA);
}

TEST_F(EngineReweighting, ExpectationOfLongCorrelatedSeries) {
  // a(k, n) = ((7k + 5n) mod 13 - 4) / 4. g_xy is clamped in replica 1 (62.71987117308888 to
  // b = 24.704279389936985) and replica 3 (17.08929169785776 to 15.64577054941826), not in replica 2
  // (31.342094310868955 <= 48.622750870724545); unclamped, dA would be 0.08313541856796126.
  set_state(digit_rows(long_m));
  Array2<double> a_kn(3, 40);
  for (std::int32_t k = 1; k <= 3; ++k) {
    for (std::int32_t n = 1; n <= 40; ++n) a_kn(k, n) = (((k * 7 + n * 5) % 13) - 4) * 0.25;
  }
  double A = 0.0;
  double dA = 0.0;
  compute_expectation(1.25, a_kn, A, dA);
  expect_bits(A, 0.4960924129554573);
  expect_bits(dA, 0.07900606310047852);
}

TEST_F(EngineReweighting, ConstantObservableGivesItsValue) {
  // With a power of two c, x = c*y exactly, so every sum, mean, moment and inefficiency of x is c (or
  // c^2) times that of y, X = c*Y and A = c. The bound equals g_xy and the three terms under the square
  // root cancel exactly: S_xx/X^2 = S_yy/Y^2 = a and S_xy*(-2)/(Y*X) = -2a, so dA = sqrt(c^2*(a - a)) = +0.
  set_state(two_replicas_m);
  for (const double c : {2.0, -0.5, 1.0}) {
    SCOPED_TRACE(c);
    const Array2<double> a_kn(2, 12, c);
    double A = nan;
    double dA = nan;
    compute_expectation(1.25, a_kn, A, dA);
    expect_bits(A, c);
    expect_bits(dA, 0.0);
  }
}

TEST_F(EngineReweighting, ExpectationClampsTheCrossInefficiencyOnlyAboveOne) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> m_n;
    std::vector<double> a_n;
    double A;
    double dA;
  };
  const Case cases[] = {
      // g_xx = 1, g_yy = 1.3045891716910365, g_xy = 1.5513165752439346 > b = 1.2883943573302323 > 1:
      // clamped to b. Unclamped, the value under the square root is negative and dA is NaN.
      {"clamped", {1, 3, 3, 2, 1, 1, 3, 1}, {0, 3, 1, 3, 1, 2, 1, 3}, 2.045207227087024, 0.24571602951426022},
      // x = 3*y: g_xx = g_xy = g_yy = 1 and rounding makes b = 0.9999999999999998 < g_xy, but b is not
      // above 1, so g_xy stays 1. Clamping to b would give dA = 1.117587089538574e-08.
      {"bound not above 1", {1, 3, 2, 2, 2, 2, 3, 1}, {3, 3, 3, 3, 3, 3, 3, 3}, 2.9999999999999996, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_state({c.m_n});
    const Array2<double> a_kn = from_rows(std::vector<std::vector<double>>{c.a_n});
    double A = 0.0;
    double dA = 0.0;
    compute_expectation(1.0, a_kn, A, dA);
    expect_bits(A, c.A);
    expect_bits(dA, c.dA);
  }
}

TEST_F(EngineReweighting, ExpectationWithoutReplicasIsNotANumber) {
  set_state({}, 5);
  const Array2<double> a_kn(0, 5);
  double A = 0.0;
  double dA = 0.0;
  compute_expectation(1.0, a_kn, A, dA);
  EXPECT_TRUE(std::isnan(A));
  EXPECT_TRUE(std::isnan(dA));
}

// ---------------------------------------------------------------------------------------------------
// Potential of mean force

struct Pmf {
  Array1<double> f_i;
  Array1<double> df_i;
};

Pmf run_pmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins) {
  Pmf result{Array1<double>(nbins, -7.0), Array1<double>(nbins, -7.0)};
  compute_pmf(target_beta, psi_kn, nbins, result.f_i, result.df_i);
  return result;
}

TEST_F(EngineReweighting, PmfEqualWeightsExample) {
  // K = 1, N = 8, every weight 0.125. Bins 1 and 2: xbar = 0.0625, var_x = 0.00390625, cov = 0;
  // g_xx = 1 + 2*(1/7)*(7/8) = 1.25; cov = 0 leaves C_xy unnormalised, and the NaN bound never caps.
  // P = 0.5, dP = sqrt(0.25 * 0.15625) = 0.19764235376052372, dP/P = 0.39528470752104744 exactly.
  set_state({{1, 1, 1, 1, 1, 1, 1, 1}});
  const Array2<std::int32_t> psi_kn = from_rows<std::int32_t>({{1, 1, 2, 2, 1, 1, 2, 2}});
  for (const double beta : {1.0, 2.0, 1.6769721375692996}) {
    SCOPED_TRACE(beta);
    const Pmf pmf = run_pmf(beta, psi_kn, 3);
    expect_bits(pmf.f_i, {0.0, 0.0, inf});
    expect_bits(pmf.df_i, {0.39528470752104744 / beta, 0.39528470752104744 / beta, nan});
  }
  expect_bits(run_pmf(2.0, psi_kn, 3).df_i(1), 0.19764235376052372);
}

TEST_F(EngineReweighting, PmfOfTwoReplicas) {
  // Replica 1 caps bin 1 (g_xy = 3.3018059678108016 > b = 2.594440119415011) and bin 3 (g_xy =
  // 7.911782234864584 > b = 3.506175636401674, open through lag 7); replica 2 never visits bin 4 (g's
  // 1.0 after lag 1, NaN bound). Bin 2 has the smallest free energy and becomes exactly 0.
  set_state(two_replicas_m);
  const Array2<std::int32_t> psi_kn = from_rows(two_replicas_psi);
  const std::vector<double> f = {0.05537406335549544, 0.0, 0.25235979009180265, 0.9350057301484571};
  const std::vector<double> df = {0.29754696355834487, 0.2744925005147793, 0.3064394538756768, 0.5295199794888343};
  const Pmf pmf = run_pmf(1.25, psi_kn, 4);
  expect_bits(pmf.f_i, f);
  expect_bits(pmf.df_i, df);

  // An extra empty bin is +Inf / NaN and changes no other bin.
  const Pmf with_empty = run_pmf(1.25, psi_kn, 5);
  expect_bits(with_empty.f_i, {f[0], f[1], f[2], f[3], inf});
  expect_bits(with_empty.df_i, {df[0], df[1], df[2], df[3], nan});

  // A larger caller array: rows beyond K and columns beyond N are neither checked nor read.
  Array2<std::int32_t> wide(3, 13, 0);
  for (std::int32_t k = 1; k <= 2; ++k) {
    for (std::int32_t n = 1; n <= 12; ++n) wide(k, n) = psi_kn(k, n);
  }
  const Pmf from_wide = run_pmf(1.25, wide, 4);
  expect_bits(from_wide.f_i, f);
  expect_bits(from_wide.df_i, df);

  // Strided result arrays: every other element of a 2*nbins buffer.
  std::vector<double> f_buffer(8, -1.0);
  std::vector<double> df_buffer(8, -1.0);
  compute_pmf(1.25, psi_kn, 4, View1<double>(f_buffer.data(), 4, 2), View1<double>(df_buffer.data(), 4, 2));
  for (std::size_t i = 0; i < 4; ++i) {
    expect_bits(f_buffer[2 * i], f[i]);
    expect_bits(df_buffer[2 * i], df[i]);
    expect_bits(f_buffer[2 * i + 1], -1.0);
  }
}

// Long enough for passes of four lags; the same bits with the state bins read as bytes or as integers.
TEST_F(EngineReweighting, PmfOfLongCorrelatedSeries) {
  struct Case {
    const char* name;
    std::vector<const char*> m_kn;
    std::vector<const char*> psi_kn;
    std::vector<double> f;
    std::vector<double> df;
  };
  const Case cases[] = {
      // Sums stay open up to lag 22 (replica 1 bin 3: g_xx = 15.678646810893305, replica 2 bin 4:
      // g_xx = 20.9293822356033); both bins are capped (g_xy 11.647018886929459 to 9.788354665257781
      // and 39.04880807632959 to 37.90850163585416). Replica 2's weights have g_yy = 24.92306396955754.
      {"K = 3, N = 40",
       long_m,
       long_psi,
       {3.4069293640778193, 1.9975226834703437, 0.0, 0.03999202887608111, 1.0189247963959815},
       {0.8002072466964014, 0.7723525663975009, 0.18412069368522502, 0.15145948823505107, 0.3955099744583107}},
      // Here the last bits of df also depend on the cross terms: C_xy/(N - t) taken as a product with
      // the reciprocal, (C_xy*(1 - t/N))*2*dt, and (var_x/N)*g_xx, (cov/N)*g_xy in that grouping.
      {"K = 2, N = 36",
       {"221222113222333333333332222222223331", "331121113332222222221111122211112233"},
       {"441111133333333333444433444444411111", "333344222333112222111111111224434444"},
       {0.24045623750003886, 0.9484401145340416, 0.0, 0.1746480003553582},
       {0.38398749337466304, 0.399791137101987, 0.2896126910264066, 0.22638100637662376}},
  };
  for (const Case& c : cases) {
    set_state(digit_rows(c.m_kn));
    for (const vorpel::detail::KernelChoice& choice : vorpel_test::kernel_variants()) {
      SCOPED_TRACE(std::string(c.name) + ", " + vorpel_test::describe(choice));
      const vorpel_test::ScopedKernelChoice variant(choice);
      const Pmf pmf = run_pmf(1.25, from_rows(digit_rows(c.psi_kn)), static_cast<std::int32_t>(c.f.size()));
      expect_bits(pmf.f_i, c.f);
      expect_bits(pmf.df_i, c.df);
    }
  }
}

// The expectation and the PMF share the weights of their target; whatever was computed before, each
// result must be that of its own target and its own set-up.
TEST_F(EngineReweighting, ResultsDoNotDependOnTheTargetsComputedBefore) {
  const Array2<std::int32_t> psi_kn = from_rows(digit_rows(long_psi));
  Array2<double> x_kn(3, 40);
  for (std::int32_t k = 1; k <= 3; ++k) {
    for (std::int32_t n = 1; n <= 40; ++n) x_kn(k, n) = static_cast<double>((k * 7 + n * 3) % 11) - 4.0;
  }
  const auto fresh = [&](double beta) {
    set_state(digit_rows(long_m));
    double A = 0.0;
    double dA = 0.0;
    compute_expectation(beta, x_kn, A, dA);
    Pmf pmf = run_pmf(beta, psi_kn, 5);
    return std::make_pair(std::vector<double>{A, dA}, std::move(pmf));
  };
  const auto [at_1, pmf_1] = fresh(1.25);
  const auto [at_2, pmf_2] = fresh(0.5);

  set_state(digit_rows(long_m));
  Pmf pmf = run_pmf(0.5, psi_kn, 5);  // the other target first
  double A = 0.0;
  double dA = 0.0;
  compute_expectation(1.25, x_kn, A, dA);
  expect_bits(A, at_1[0]);
  expect_bits(dA, at_1[1]);
  pmf = run_pmf(1.25, psi_kn, 5);
  expect_bits(pmf.f_i, std::vector<double>(pmf_1.f_i.elements().begin(), pmf_1.f_i.elements().end()));
  expect_bits(pmf.df_i, std::vector<double>(pmf_1.df_i.elements().begin(), pmf_1.df_i.elements().end()));
  compute_expectation(0.5, x_kn, A, dA);
  expect_bits(A, at_2[0]);
  expect_bits(dA, at_2[1]);

  // A new set-up with other energies at the same target: its own weights, not the last ones.
  set_state({{1, 1, 1, 1, 1, 1, 1, 1}});  // equal weights, as in the example above
  const Array2<std::int32_t> psi_8 = from_rows<std::int32_t>({{1, 1, 2, 2, 1, 1, 2, 2}});
  expect_bits(run_pmf(0.5, psi_8, 3).df_i(1), 0.39528470752104744 / 0.5);
}

// State bins are kept as bytes when every bin fits one, as integers otherwise: the bins in use must
// give the same bits either way, and the bins beyond them are empty.
TEST_F(EngineReweighting, PmfOfManyStateBinsMatchesFewStateBins) {
  set_state(digit_rows(long_m));
  const Array2<std::int32_t> psi_kn = from_rows(digit_rows(long_psi));
  const Pmf few = run_pmf(1.25, psi_kn, 5);
  const Pmf many = run_pmf(1.25, psi_kn, 300);
  for (std::int32_t i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    expect_bits(many.f_i(i), few.f_i(i));
    expect_bits(many.df_i(i), few.df_i(i));
  }
  expect_bits(many.f_i(300), inf);
  expect_bits(many.df_i(300), nan);
}

TEST_F(EngineReweighting, PmfVisitsNoLagAtNMinusOne) {
  // N = 8: bin 1's sum is still open after lag 4 (g_xx = 1.3499999999999996, g_xy = 2.876050943366423),
  // but the next lag, 7, is N - 1 and is not visited; visiting it would give df_1 = 0.6387870605272564.
  // Bin 2 is capped (g_xy = 1.4045084942666395 to b = 1.3991822950600774).
  set_state({{2, 1, 3, 3, 3, 3, 3, 3}});
  const Pmf pmf = run_pmf(1.25, from_rows<std::int32_t>({{2, 2, 2, 1, 2, 1, 1, 2}}), 2);
  expect_bits(pmf.f_i, {0.9598059448240487, 0.0});
  expect_bits(pmf.df_i, {0.634104552209885, 0.17072107525249952});
}

TEST_F(EngineReweighting, PmfCapsTheCrossInefficiencyOnlyAboveOne) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> m_n;
    std::vector<std::int32_t> psi_n;
    std::int32_t nbins;
    std::vector<double> f;
    std::vector<double> df;
  };
  const Case cases[] = {
      // Bin 2: g_xx = g_yy = 1, g_xy = 15.375280848169286 (lags 1, 2, 4, 7) > b = 2.8704468002440873:
      // capped. Uncapped, df_2 would be 0.7441016293993372. Bin 1 (b = 1.3837832340224836, g_xy = 1)
      // is not.
      {"capped",
       {3, 1, 3, 1, 1, 3, 3, 3, 1, 3},
       {2, 2, 1, 2, 1, 1, 1, 1, 2, 1},
       2,
       {0.0, 0.7375087002576006},
       {0.2154608290787254, 0.4985596892425731}},
      // Every snapshot in bin 1: g_xx = g_xy = g_yy = 1 and rounding gives b = 0.9999999999999999 < g_xy;
      // not capped since b is not above 1. Capping would give df = 7.450580596923828e-09.
      {"bound not above 1", {2, 2, 1, 2, 3, 2}, {1, 1, 1, 1, 1, 1}, 1, {0.0}, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_state({c.m_n});
    const Pmf pmf = run_pmf(1.0, from_rows(std::vector<std::vector<std::int32_t>>{c.psi_n}), c.nbins);
    expect_bits(pmf.f_i, c.f);
    expect_bits(pmf.df_i, c.df);
  }
}

TEST_F(EngineReweighting, PmfOfShortSeriesVisitsNoLag) {
  // N = 2: every g is 1.0. Replica 1 has one snapshot in each bin, replica 2 both in bin 2.
  set_state({{1, 2}, {2, 3}});
  const Pmf pmf = run_pmf(1.25, from_rows<std::int32_t>({{1, 2}, {2, 2}}), 2);
  expect_bits(pmf.f_i, {1.0184986113118721, 0.0});
  expect_bits(pmf.df_i, {0.559059751425712, 0.15651206398136988});
}

TEST_F(EngineReweighting, PmfWithoutReplicasIsNotANumber) {
  set_state({}, 4);
  const Pmf pmf = run_pmf(1.0, Array2<std::int32_t>(0, 4), 3);
  expect_bits(pmf.f_i, {nan, nan, nan});
  expect_bits(pmf.df_i, {nan, nan, nan});
}

// ---------------------------------------------------------------------------------------------------
// Entry checks

TEST_F(EngineReweighting, EntriesRejectInputOutsideTheirArrays) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
    std::string path;
  };
  const std::string not_live = "The engine has no live set-up: call vorpel_initialize first";
  Array2<double> w(2, 12);
  Array2<double> w_short(2, 11);
  Array2<double> w_long(3, 12);
  const Array2<double> a_kn = from_rows(two_replicas_a);
  const Array2<double> a_short(2, 11);
  const Array2<double> a_narrow(1, 12);
  const Array2<std::int32_t> psi_kn = from_rows(two_replicas_psi);
  const Array2<std::int32_t> psi_short(2, 11, 1);
  Array2<std::int32_t> psi_zero = from_rows(two_replicas_psi);
  psi_zero(1, 2) = 0;  // item 3
  Array2<std::int32_t> psi_wide(3, 12, 1);
  psi_wide(2, 5) = 5;  // item 2 + 4*3 = 14 of the caller's 3-row array
  psi_wide(3, 1) = 0;  // row 3 lies beyond K and is not checked
  Array1<double> f_i(4);
  Array1<double> df_i(4);
  Array1<double> five(5);
  Array1<double> three(3);
  double A = 0.0;
  double dA = 0.0;

  const Case cases[] = {
      {"weights, wrong N", [&] { compute_weights(1.0, w_short); }, "w is 2 by 11, not K by N = 2 by 12", ""},
      {"weights, wrong K", [&] { compute_weights(1.0, w_long); }, "w is 3 by 12, not K by N = 2 by 12", ""},
      {"expectation, short a_kn", [&] { compute_expectation(1.0, a_short, A, dA); },
       "a_kn is 2 by 11, smaller than K by N = 2 by 12", ""},
      {"expectation, narrow a_kn", [&] { compute_expectation(1.0, a_narrow, A, dA); },
       "a_kn is 1 by 12, smaller than K by N = 2 by 12", ""},
      {"pmf, no bins", [&] { compute_pmf(1.0, psi_kn, 0, View1<double>(), View1<double>()); },
       "nbins is 0, fewer than 1 state bin", ""},
      {"pmf, short psi_kn", [&] { compute_pmf(1.0, psi_short, 4, f_i, df_i); },
       "psi_kn is 2 by 11, smaller than K by N = 2 by 12", ""},
      {"pmf, long f_i", [&] { compute_pmf(1.0, psi_kn, 4, five, df_i); }, "f_i holds 5 values, not nbins = 4", ""},
      {"pmf, short df_i", [&] { compute_pmf(1.0, psi_kn, 4, f_i, three); }, "df_i holds 3 values, not nbins = 4", ""},
      {"pmf, state index 0", [&] { compute_pmf(1.0, psi_zero, 4, f_i, df_i); },
       "State index 0 of item 3 lies outside 1..4", "psi_kn"},
      {"pmf, state index above nbins in a wider array", [&] { compute_pmf(1.0, psi_wide, 4, f_i, df_i); },
       "State index 5 of item 14 lies outside 1..4", "psi_kn"},
      {"pmf, 36 bins",
       [&] {
         Array2<std::int32_t> psi(2, 12, 36);
         psi(1, 2) = 0;
         Array1<double> f36(36);
         Array1<double> df36(36);
         compute_pmf(1.0, psi, 36, f36, df36);
       },
       "State index 0 of item 3 lies outside 1..36", "psi_kn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(two_replicas_m);
    w.fill(-3.0);
    f_i.fill(-3.0);
    try {
      c.call();
      ADD_FAILURE() << "no error; expected: " << c.message;
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.path(), c.path);
    }
    // Rejected before anything is computed.
    EXPECT_EQ(w(1, 1), -3.0);
    EXPECT_EQ(f_i(1), -3.0);
  }

  // Every entry needs a live set-up.
  const std::function<void()> entries[] = {
      [&] { vorpel::vorpel_computeweights(1.0, w); },
      [&] { vorpel::vorpel_computeexpectation(1.0, a_kn, A, dA); },
      [&] { vorpel::vorpel_computepmf(1.0, psi_kn, 4, f_i, df_i); },
  };
  ASSERT_FALSE(vorpel::vorpel_islive());
  for (const auto& entry : entries) {
    try {
      entry();
      ADD_FAILURE() << "no error without a live set-up";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message(), not_live);
      EXPECT_EQ(error.path(), "");
    }
  }
}

// The state-bin scan runs in blocks of snapshots on the pool; the item reported is still the first
// offending one in storage order, whichever block a thread finishes first, and rows beyond K are not
// read.
TEST_F(EngineReweighting, PmfReportsTheFirstBadStateIndexInStorageOrderForEveryThreadCount) {
  constexpr std::int32_t N = 50000;  // several blocks of snapshots
  set_state({std::vector<std::int32_t>(N, 1), std::vector<std::int32_t>(N, 2)});
  Array2<std::int32_t> psi_kn(3, N, 1);  // the caller's array has a third row
  psi_kn(3, 5) = 99;                     // beyond K: never read
  psi_kn(1, 20000) = 7;                  // item 1 + 19999 * 3 = 59998: the first
  psi_kn(2, 20000) = 9;
  psi_kn(2, 45000) = 0;  // a later block
  Array1<double> f_i(4);
  Array1<double> df_i(4);
  for (const std::int32_t threads : {1, 4, 15}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    hand()->set_threads(threads);
    try {
      compute_pmf(1.0, psi_kn, 4, f_i, df_i);
      ADD_FAILURE() << "no error";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message(), "State index 7 of item 59998 lies outside 1..4");
      EXPECT_EQ(error.path(), "psi_kn");
    }
  }
}

}  // namespace
