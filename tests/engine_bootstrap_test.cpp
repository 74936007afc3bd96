// The seeded block bootstrap and the heat-capacity peak: the same bits for every thread count and a
// seed's own replicates, errors near the first-order ones on a simulated run, refusals; the peak of
// curves with known maxima and widths.

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "exchange.hpp"
#include "textio/error.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/thermodynamics.hpp"

namespace {

using vorpel::Bootstrap;
using vorpel::BootstrapReplicate;

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

const vorpel::sim::Run& run() {
  static const vorpel::sim::Run data = [] {
    vorpel::sim::Settings settings;
    settings.seed = 21;
    settings.replicas = 4;
    settings.snapshots = 3000;
    settings.tmax = 450.0;
    return vorpel::sim::simulate(settings);
  }();
  return data;
}

vorpel::BootstrapInput input() {
  const vorpel::sim::Run& d = run();
  return {d.u_kn, d.beta_l, d.l_kn, std::nullopt, d.psi_kn.view(), 36, d.a_kn.view(), {d.beta_l(1), d.beta_l(3)}};
}

void expect_same(const Bootstrap& a, const Bootstrap& b) {
  ASSERT_EQ(a.replicates.size(), b.replicates.size());
  EXPECT_EQ(a.block_k, b.block_k);
  for (std::size_t r = 0; r < a.replicates.size(); ++r) {
    for (std::size_t l = 0; l < a.replicates[r].f_l.size(); ++l) {
      EXPECT_EQ(bits(a.replicates[r].f_l[l]), bits(b.replicates[r].f_l[l]));
    }
    for (std::size_t t = 0; t < a.replicates[r].targets.size(); ++t) {
      const vorpel::BootstrapTarget& x = a.replicates[r].targets[t];
      const vorpel::BootstrapTarget& y = b.replicates[r].targets[t];
      EXPECT_EQ(bits(x.A), bits(y.A));
      EXPECT_EQ(bits(x.energy), bits(y.energy));
      EXPECT_EQ(bits(x.heat_capacity), bits(y.heat_capacity));
      EXPECT_EQ(bits(x.free_energy), bits(y.free_energy));
      ASSERT_EQ(x.f_i.size(), y.f_i.size());
      for (std::size_t i = 0; i < x.f_i.size(); ++i) EXPECT_EQ(bits(x.f_i[i]), bits(y.f_i[i]));
    }
  }
}

TEST(Bootstrap, TheSameBitsForEveryThreadCountAndADifferentDrawForAnotherSeed) {
  const Bootstrap one = vorpel::run_bootstrap(input(), 6, 42, 1);
  for (const std::int32_t threads : {2, 7, 15}) {
    SCOPED_TRACE(threads);
    expect_same(vorpel::run_bootstrap(input(), 6, 42, threads), one);
  }
  // The first replicates of a longer run are the same draws: each has its own stream.
  const Bootstrap longer = vorpel::run_bootstrap(input(), 9, 42, 3);
  Bootstrap head = longer;
  head.replicates.resize(6);
  expect_same(head, one);
  const Bootstrap other = vorpel::run_bootstrap(input(), 6, 43, 1);
  EXPECT_NE(bits(other.replicates[0].targets[1].energy), bits(one.replicates[0].targets[1].energy));
}

// On a simulated run the bootstrap's errors come out near the first-order ones (the calibration over
// 30 seeds compares both with the actual spread, docs/validation.md). On this short run (N = 3000)
// they lie between 0.47 (the observable, whose correlation outlasts the energy's blocks) and 0.93 of
// them; blocks of one snapshot, or replicates that all repeat the data, fall far outside 0.4 to 2.
TEST(Bootstrap, ErrorsAreNearTheFirstOrderOnes) {
  const vorpel::sim::Run& d = run();
  const Bootstrap b = vorpel::run_bootstrap(input(), 40, 7, 0);
  for (std::size_t k = 0; k < b.block_k.size(); ++k) EXPECT_GE(b.block_k[k], 10);  // 10 g, g >= 1
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  const vorpel::Analysis analysis(d.u_kn, d.beta_l, d.l_kn, options);
  const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(analysis, d.beta_l(3), d.u_kn, d.l_kn);
  const vorpel::Estimate e = analysis.compute_expectation(d.beta_l(1), d.a_kn);
  const double boot_u = vorpel::bootstrap_error(b, [](const BootstrapReplicate& r) { return r.targets[1].energy; });
  const double boot_cv =
      vorpel::bootstrap_error(b, [](const BootstrapReplicate& r) { return r.targets[1].heat_capacity; });
  const double boot_f =
      vorpel::bootstrap_error(b, [](const BootstrapReplicate& r) { return r.targets[1].free_energy; });
  const double boot_a = vorpel::bootstrap_error(b, [](const BootstrapReplicate& r) { return r.targets[0].A; });
  const double boot_f1 = vorpel::bootstrap_error(b, [](const BootstrapReplicate& r) { return r.f_l[0]; });
  EXPECT_EQ(boot_f1, 0.0);  // f_1 = 0 in every replicate
  for (const auto& [boot, analytic] : {std::pair{boot_u, t.energy.error}, std::pair{boot_cv, t.heat_capacity.error},
                                       std::pair{boot_f, t.free_energy.error}, std::pair{boot_a, e.error}}) {
    EXPECT_GT(boot / analytic, 0.4) << boot << " against " << analytic;
    EXPECT_LT(boot / analytic, 2.0) << boot << " against " << analytic;
  }
}

TEST(Bootstrap, RefusesTooFewReplicatesAndShortArrays) {
  EXPECT_THROW(vorpel::run_bootstrap(input(), 1, 1, 1), textio::RunTimeError);
  vorpel::BootstrapInput in = input();
  const vorpel::Array2<std::int32_t> short_l(2, 10);
  in.l_kn = short_l;
  EXPECT_THROW(vorpel::run_bootstrap(in, 4, 1, 1), textio::RunTimeError);
}

// A Gaussian bump sampled every 10 units: the parabola's vertex and the interpolated half-height
// crossings land near the true maximum and FWHM = 2 sqrt(2 ln 2) sigma; the x may run either way.
TEST(Peak, FindsTheMaximumAndWidthOfABump) {
  const double centre = 347.0;
  const double sigma = 40.0;
  std::vector<double> x, y;
  for (double t = 200.0; t <= 500.0; t += 10.0) {
    x.push_back(t);
    y.push_back(2.0 + 10.0 * std::exp(-0.5 * (t - centre) * (t - centre) / (sigma * sigma)));
  }
  const vorpel::Peak p = vorpel::find_peak(x, y);
  EXPECT_TRUE(p.inside);
  EXPECT_NEAR(p.location, centre, 0.5);
  EXPECT_NEAR(p.height, 12.0, 0.02);
  // Half of 12 is 6 = 2 + 10 exp(-d^2 / (2 sigma^2)): d = sigma sqrt(2 ln 2.5).
  EXPECT_NEAR(p.fwhm, 2.0 * sigma * std::sqrt(2.0 * std::log(2.5)), 0.5);
  const std::vector<double> rx(x.rbegin(), x.rend()), ry(y.rbegin(), y.rend());
  const vorpel::Peak q = vorpel::find_peak(rx, ry);
  EXPECT_EQ(bits(q.fwhm), bits(q.fwhm));
  EXPECT_NEAR(q.location, p.location, 1e-9);
  EXPECT_NEAR(q.fwhm, p.fwhm, 1e-9);
}

TEST(Peak, AMaximumAtAnEndOrAWidePeakHasNoWidth) {
  const vorpel::Peak falling =
      vorpel::find_peak(std::vector<double>{300, 400, 500}, std::vector<double>{11.0, 10.8, 10.5});
  EXPECT_FALSE(falling.inside);
  EXPECT_EQ(falling.location, 300.0);
  EXPECT_EQ(falling.height, 11.0);
  EXPECT_TRUE(std::isnan(falling.fwhm));
  const vorpel::Peak flat = vorpel::find_peak(std::vector<double>{1, 2, 3}, std::vector<double>{5.0, 6.0, 5.5});
  EXPECT_TRUE(flat.inside);
  EXPECT_TRUE(std::isnan(flat.fwhm));  // never below 3 on either side
  const double nan = std::nan("");
  const vorpel::Peak gaps = vorpel::find_peak(std::vector<double>{1, 2, 3}, std::vector<double>{nan, 4.0, nan});
  EXPECT_EQ(gaps.location, 2.0);
  EXPECT_FALSE(gaps.inside);
  EXPECT_TRUE(std::isnan(vorpel::find_peak(std::vector<double>{}, std::vector<double>{}).location));
}

}  // namespace
