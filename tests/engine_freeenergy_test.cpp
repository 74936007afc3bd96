// Log-sum, density of states and the free-energy iteration on tiny hand-made states.
//
// Most states here are built so that every log-sum is dominated by one term: the others lie at least
// 100 below it, their exponentials vanish beside 1.0, and the log-sum is exactly the largest term.
// All values are then small integers or binary fractions, and the expected results are exact.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "density_of_states.hpp"
#include "engine.hpp"
#include "free_energies.hpp"
#include "textio/output.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
using vorpel::View1;
using vorpel::detail::M;
using vorpel::detail::State;

// The hand-made state the tests fill.
State& state() {
  static State the_state;
  return the_state;
}

constexpr double inf = std::numeric_limits<double>::infinity();

double logsum_of(const std::vector<double>& a) {
  return vorpel::detail::log_sum(View1<const double>(a.data(), static_cast<std::int32_t>(a.size())));
}

TEST(Logsum, Table) {
  struct Case {
    const char* name;
    std::vector<double> a;
    double expected;
  };
  const Case cases[] = {
      {"empty", {}, -inf},
      {"negative infinities", {-inf, -inf}, -inf},
      {"two zeros", {0.0, 0.0}, 0.6931471805599453},
      {"no overflow", {1000.0, 1000.0}, 1000.6931471805599},
      {"no underflow", {-1000.0, -1000.0}, -999.3068528194401},
      {"one element", {-3.25}, -3.25},
      {"largest finite", {1.7976931348623157e+308}, 1.7976931348623157e+308},
      {"most negative finite", {-1.7976931348623157e+308}, -1.7976931348623157e+308},
      {"smallest subnormal", {4.9406564584124654e-324}, 4.9406564584124654e-324},
      {"a negative infinity beside a value", {-inf, 5.0, -inf}, 5.0},
      {"others far below the maximum", {-200.0, 7.5, -300.0}, 7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logsum_of(c.a), c.expected);
  }
  // Positive infinity becomes the maximum and exp(inf - inf) is NaN.
  EXPECT_TRUE(std::isnan(logsum_of({0.0, inf})));
}

TEST(Logsum, ReadsAStridedView) {
  // Every second element of the storage: 0 and 0 (the 1000s in between are skipped).
  const std::vector<double> storage = {0.0, 1000.0, 0.0, 1000.0};
  EXPECT_EQ(vorpel::detail::log_sum(View1<const double>(storage.data(), 2, 2)), 0.6931471805599453);
}

// Engine state for the density of states and the free-energy iteration: L temperatures, and every bin
// preset to log_heff = 0, log_neff = 0, u = 0 unless a test sets it.
State& make_state(const std::vector<double>& beta) {
  State& s = state();
  s = State{};
  const auto L = static_cast<std::int32_t>(beta.size());
  s.l = L;
  s.beta_l = Array1<double>(L);
  for (std::int32_t l = 1; l <= L; ++l) s.beta_l(l) = beta[static_cast<std::size_t>(l - 1)];
  s.u_m = Array1<double>(M);
  s.log_heff_m = Array1<double>(M);
  s.log_neff_lm = Array2<double>(L, M);
  s.log_omega_m = Array1<double>(M);
  s.f_l = Array1<double>(L);
  return s;
}

// Runs the iteration and returns what it printed.
std::string solve() {
  textio::ScopedCapture capture;
  vorpel::detail::solve_free_energies(state(), vorpel::Progress::report());
  return capture.text();
}

class EngineFreeEnergy : public ::testing::Test {
 protected:
  void SetUp() override { state() = State{}; }
  void TearDown() override { state() = State{}; }
};

// ---- density of states ----

// L = 2, beta = (1, 0.5). Bin 1 (like every bin not set): both terms 0, log-sum ln 2. Bin 2: u = 4,
// log_neff = (2, -1000), log_heff = 3: terms (2 - 4, -1000 - 2) = (-2, -1002), log-sum -2.
State& density_state() {
  State& s = state();
  s.u_m(2) = 4.0;
  s.log_neff_lm(1, 2) = 2.0;
  s.log_neff_lm(2, 2) = -1000.0;
  s.log_heff_m(2) = 3.0;
  return s;
}

TEST_F(EngineFreeEnergy, DensityOfStatesWithZeroFreeEnergies) {
  make_state({1.0, 0.5});
  State& s = density_state();
  // Bin 3 was never visited: the fill value -7.0 everywhere goes through the same formula.
  s.log_heff_m(3) = -7.0;
  s.log_neff_lm(1, 3) = -7.0;
  s.log_neff_lm(2, 3) = -7.0;
  vorpel::detail::log_density_of_states(state());
  EXPECT_EQ(s.log_omega_m(1), -0.6931471805599453);
  EXPECT_EQ(s.log_omega_m(2), 5.0);
  // -7 - (ln 2 + -7): the inner sum rounds to the ulp of 6.3, so the result is not -ln 2.
  EXPECT_EQ(s.log_omega_m(3), -0.6931471805599454);
  for (std::int32_t m = 4; m <= M; ++m) EXPECT_EQ(s.log_omega_m(m), -0.6931471805599453) << m;
}

TEST_F(EngineFreeEnergy, AddingAConstantToEveryFreeEnergyLowersTheDensityOfStates) {
  make_state({1.0, 0.5});
  State& s = density_state();
  vorpel::detail::log_density_of_states(state());
  const Array1<double> at_zero = s.log_omega_m;
  s.f_l(1) = 1.0;
  s.f_l(2) = 1.0;
  vorpel::detail::log_density_of_states(state());
  // Bin 2: log-sum of (-1, -1001) is -1, so 3 - (-1) = 4. Other bins: -(ln 2 + 1).
  EXPECT_EQ(s.log_omega_m(2), at_zero(2) - 1.0);
  EXPECT_EQ(s.log_omega_m(2), 4.0);
  EXPECT_EQ(s.log_omega_m(1), at_zero(1) - 1.0);
  EXPECT_EQ(s.log_omega_m(1), -1.6931471805599454);
  // The same free energies give the same result again.
  const Array1<double> once = s.log_omega_m;
  vorpel::detail::log_density_of_states(state());
  for (std::int32_t m = 1; m <= M; ++m) EXPECT_EQ(s.log_omega_m(m), once(m)) << m;
}

TEST_F(EngineFreeEnergy, DensityOfStatesAddsTheFreeEnergyBeforeSubtractingTheEnergyTerm) {
  // (log_neff + f) - beta * u with log_neff = 1e16, f = 1, beta * u = 1e16: grouped as written the
  // 1 is lost in 1e16 + 1 and the term is 0; as (log_neff - beta * u) + f it would be 1.
  State& s = make_state({1.0});
  s.log_neff_lm(1, 1) = 1.0e16;
  s.u_m(1) = 1.0e16;
  s.f_l(1) = 1.0;
  vorpel::detail::log_density_of_states(state());
  EXPECT_EQ(s.log_omega_m(1), 0.0);
}

// ---- the free-energy iteration ----

// L = 3, beta = (1, 2, 3). Each bin is dominated by one temperature d (log_neff = 0 there, -5000
// elsewhere), so log_omega_m = log_heff_m + beta_d u_m - f_d, and the new f_l is the minimum over
// the bins of K_lm + f_d with K_lm = (beta_l - beta_d) u_m - log_heff_m:
//   bin 1 (d = 1, u = 400,  log_heff = 0):     K = (0, 400, 800)
//   bin 2 (d = 1, u = 0,    log_heff = -300):  K = (300, 300, 300)
//   bin 3 (d = 1, u = -800, log_heff = -1300): K = (1300, 500, -300)
//   bin 4 (d = 3, u = 0,    log_heff = -500):  K = (500, 500, 500), plus f_3
//   bins 5..100 (d = 1, u = 0, log_heff = -3000): K = 3000
// From f = 0: f = (0, 300, -300), relative changes 1 and 1. From there bin 4 gives row 2 the value
// 500 - 300 = 200: f = (0, 200, -300), relative changes -100/200 = -0.5 and 0/-300 = -0. The signed
// maximum is -0, so max_delta = 0 and the loop converges in iteration 2 (the largest absolute change,
// 0.5, would not converge there).
State& three_temperature_state() {
  State& s = make_state({1.0, 2.0, 3.0});
  for (std::int32_t m = 1; m <= M; ++m) {
    s.log_heff_m(m) = -3000.0;
    for (std::int32_t l = 2; l <= 3; ++l) s.log_neff_lm(l, m) = -5000.0;
  }
  const struct {
    std::int32_t m;
    double u;
    double log_heff;
  } bins[] = {{1, 400.0, 0.0}, {2, 0.0, -300.0}, {3, -800.0, -1300.0}, {4, 0.0, -500.0}};
  for (const auto& b : bins) {
    s.u_m(b.m) = b.u;
    s.log_heff_m(b.m) = b.log_heff;
  }
  s.log_neff_lm(1, 4) = -5000.0;  // bin 4 belongs to temperature 3
  s.log_neff_lm(3, 4) = 0.0;
  return s;
}

TEST_F(EngineFreeEnergy, ConvergesAndReportsTheMeasuredChange) {
  State& s = three_temperature_state();
  EXPECT_EQ(solve(),
            " Computing dimensionless free energies...\n"
            "Converged to tolerance of  0.00E+00 in        2 iterations.\n"
            " f_l = \n"
            " 0. 200. -300.\n");
  EXPECT_EQ(s.f_l(1), 0.0);
  EXPECT_FALSE(std::signbit(s.f_l(1)));  // -0 - -0 is +0
  EXPECT_EQ(s.f_l(2), 200.0);
  EXPECT_EQ(s.f_l(3), -300.0);
  EXPECT_TRUE(s.convergence.converged);
  EXPECT_EQ(s.convergence.iterations, 2);
  EXPECT_EQ(s.convergence.max_delta, 0.0);
  // The density of states of the last iteration's starting f = (0, 300, -300): bin 4 gives
  // -500 - (0 + f_3) = -200, bin 1 gives 0 + 400 = 400.
  EXPECT_EQ(s.log_omega_m(4), -200.0);
  EXPECT_EQ(s.log_omega_m(1), 400.0);
}

TEST_F(EngineFreeEnergy, OnlyAChangeBelowTheToleranceStops) {
  // The same construction with huge values, all integers below 2^53 so that every step stays exact.
  // TOLERANCE = q * 2^-40 with the integer q = 10995116. For a step p (q or q - 1) the iterates are
  //   from f = 0:           (0, A, F) with A = -2^40 + p, F = -2^41 - 1100 (relative changes 1, 1),
  //   from (0, A, F):       (0, B, F) with B = -2^40: r_2 = (B - A) / B = p / 2^40, r_3 = 0,
  //   from (0, B, F):       (0, B, F) again, max_delta = 0.
  // p = q gives max_delta = TOLERANCE exactly in iteration 2, which must not stop (stopping at
  // max_delta <= TOLERANCE, or comparing against the double 1.0e-5, would). p = q - 1 gives
  // 9.99999883788405e-06, which stops; dividing by the previous value instead of the new one would
  // give more than TOLERANCE there and not stop.
  const double q = 9.999999747378752e-06 * 0x1p40;
  ASSERT_EQ(q, 10995116.0);
  struct Case {
    double p;
    const char* report;
    std::int32_t iterations;
    double max_delta;
  };
  const Case cases[] = {
      {q, "Converged to tolerance of  0.00E+00 in        3 iterations.\n", 3, 0.0},
      {q - 1.0, "Converged to tolerance of  1.00E-05 in        2 iterations.\n", 2, 9.99999883788405e-06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    State& s = make_state({1.0, 2.0, 3.0});
    for (std::int32_t m = 1; m <= M; ++m) {
      s.log_heff_m(m) = -3000.0;
      for (std::int32_t l = 2; l <= 3; ++l) s.log_neff_lm(l, m) = -0x1p45;
    }
    // Bin 1 (temperature 1): K = (0, 400, 800), pins f_1. Bin 2 (temperature 1):
    // K = (2p + 1100, A, F). Bin 3 (temperature 3): K = (.., 2^40 + 1100, ..), giving f_2 = B once f_3 = F.
    s.u_m(1) = 400.0;
    s.log_heff_m(1) = 0.0;
    s.u_m(2) = -0x1p40 - c.p - 1100.0;
    s.log_heff_m(2) = -(2.0 * c.p + 1100.0);
    s.u_m(3) = -0x1p40 - 500.0;
    s.log_heff_m(3) = -600.0;
    s.log_neff_lm(1, 3) = -0x1p45;
    s.log_neff_lm(3, 3) = 0.0;
    EXPECT_EQ(solve(), std::string(" Computing dimensionless free energies...\n") + c.report +
                           " f_l = \n"
                           " 0. -1.099511627776E+12 -2.199023256652E+12\n");
    EXPECT_EQ(s.convergence.iterations, c.iterations);
    EXPECT_EQ(s.convergence.max_delta, c.max_delta);
    EXPECT_EQ(s.f_l(2), -0x1p40);
    EXPECT_EQ(s.f_l(3), -0x1p41 - 1100.0);
  }
}

TEST_F(EngineFreeEnergy, StartsFromZeroWhateverFreeEnergiesItHeld) {
  // Starting from the first iterate itself would converge in iteration 1; the reset to zero makes the
  // first iteration a change of 1 and the answer comes in iteration 2 as before.
  State& s = three_temperature_state();
  s.f_l(1) = 0.0;
  s.f_l(2) = 300.0;
  s.f_l(3) = -300.0;
  const std::string printed = solve();
  EXPECT_NE(printed.find(" in        2 iterations.\n"), std::string::npos) << printed;
  EXPECT_EQ(s.f_l(2), 200.0);
}

TEST_F(EngineFreeEnergy, FirstIterationNeverConverges) {
  // L = 2, beta = (1, 2); bin 1 at u = 3 dominates: every iteration gives f = (0, (2 - 1) * 3) = (0, 3).
  // Iteration 1 changes f_2 from 0 to 3 (relative change 1); iteration 2 repeats it exactly.
  State& s = make_state({1.0, 2.0});
  s.u_m(1) = 3.0;
  for (std::int32_t m = 1; m <= M; ++m) {
    s.log_neff_lm(2, m) = -1000.0;
    if (m > 1) s.log_heff_m(m) = -200.0;
  }
  EXPECT_EQ(solve(),
            " Computing dimensionless free energies...\n"
            "Converged to tolerance of  0.00E+00 in        2 iterations.\n"
            " f_l = \n"
            " 0. 3.\n");
  EXPECT_EQ(s.convergence.iterations, 2);
}

TEST_F(EngineFreeEnergy, WithoutAMeasurableChangeItRunsOutOfIterations) {
  // With L = 1 no temperature enters the measure; with two equal inverse temperatures f_2 = f_1 = 0
  // after every shift, every ratio is 0/0 and is passed over. Either way max_delta is the largest
  // finite double in all 1000 iterations.
  struct Case {
    const char* name;
    std::vector<double> beta;
    const char* f_line;
  };
  const Case cases[] = {{"one temperature", {1.0}, " 0.\n"}, {"equal temperatures", {0.5, 0.5}, " 0. 0.\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State& s = make_state(c.beta);
    for (std::int32_t m = 1; m <= M; ++m) s.u_m(m) = 0.25 * m;
    s.f_l.fill(5.0);
    EXPECT_EQ(solve(), std::string(" Computing dimensionless free energies...\n"
                                   " WARNING: Did not converge to within specified tolerance.\n"
                                   "max_delta =  1.80+308, TOLERANCE =  1.00E-05, MAXITS =     1000\n"
                                   " f_l = \n") +
                           c.f_line);
    EXPECT_FALSE(s.convergence.converged);
    EXPECT_EQ(s.convergence.iterations, 1000);
    EXPECT_EQ(s.convergence.max_delta, 1.7976931348623157e+308);
    EXPECT_EQ(s.f_l(1), 0.0);
    EXPECT_FALSE(std::signbit(s.f_l(1)));
  }
}

}  // namespace
