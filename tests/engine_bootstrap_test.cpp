// The seeded block bootstrap and the heat-capacity peak: the same bits for every thread count and a
// seed's own replicates, errors near the first-order ones on a simulated run, refusals; the peak of
// curves with known maxima and widths.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap_draw.hpp"
#include "exchange.hpp"
#include "rng.hpp"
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
  for (const vorpel::Estimator estimator : {vorpel::Estimator::binless, vorpel::Estimator::binned}) {
    SCOPED_TRACE(vorpel::estimator_name(estimator));
    vorpel::BootstrapInput in = input();
    in.estimator = estimator;
    const Bootstrap one = vorpel::run_bootstrap(in, 6, 42, 1);
    for (const std::int32_t threads : {2, 7, 15}) {
      SCOPED_TRACE(threads);
      expect_same(vorpel::run_bootstrap(in, 6, 42, threads), one);
    }
    // The first replicates of a longer run are the same draws: each has its own stream.
    const Bootstrap longer = vorpel::run_bootstrap(in, 9, 42, 3);
    Bootstrap head = longer;
    head.replicates.resize(6);
    expect_same(head, one);
    const Bootstrap other = vorpel::run_bootstrap(in, 6, 43, 1);
    EXPECT_NE(bits(other.replicates[0].targets[1].energy), bits(one.replicates[0].targets[1].energy));
  }
}

void expect_close(double replicate, double drawn, const char* what) {
  if (std::isinf(drawn)) {
    EXPECT_EQ(replicate, drawn) << what;
    return;
  }
  EXPECT_NEAR(replicate, drawn, 1e-12 * std::max(1.0, std::fabs(drawn))) << what;
}

// The series replicate r of b draws, copied out, and their analysis.
struct Drawn {
  Drawn(const Bootstrap& b, std::int32_t r, const vorpel::Options& options = quiet()) {
    const vorpel::sim::Run& d = run();
    std::vector<std::int32_t> source_n;
    for (std::int32_t k = 1; k <= K; ++k) {
      vorpel::detail::drawn_snapshots(42, r, k, b.block_k[static_cast<std::size_t>(k - 1)], N, source_n);
      for (std::int32_t n = 1; n <= N; ++n) {
        const std::int32_t from = source_n[static_cast<std::size_t>(n - 1)];
        u_kn(k, n) = d.u_kn(k, from);
        a_kn(k, n) = d.a_kn(k, from);
        l_kn(k, n) = d.l_kn(k, from);
        psi_kn(k, n) = d.psi_kn(k, from);
      }
    }
    analysis.emplace(u_kn, d.beta_l, l_kn, options);
  }
  static vorpel::Options quiet() {
    vorpel::Options options;
    options.progress = vorpel::Progress::none();
    return options;
  }
  std::int32_t K = run().u_kn.extent(1);
  std::int32_t N = run().u_kn.extent(2);
  vorpel::Array2<double> u_kn{K, N}, a_kn{K, N};
  vorpel::Array2<std::int32_t> l_kn{K, N}, psi_kn{K, N};
  std::optional<vorpel::Analysis> analysis;
};

// Every value of a replicate against the same value of the drawn series' analysis, which holds the
// part the run's energy and observable origins put in it (`offset`, which the replicate's value leaves
// out).
template <class Expect>
void expect_replicate(const BootstrapReplicate& replicate, const Drawn& d, const vorpel::BootstrapInput& in,
                      const Bootstrap& b, Expect expect) {
  const double origin = b.energy_origin;
  const vorpel::Analysis& drawn = *d.analysis;
  const vorpel::Array1<double>& beta_l = drawn.inverse_temperatures();
  for (std::int32_t l = 1; l <= drawn.dimensions().l; ++l) {
    expect(replicate.f_l[static_cast<std::size_t>(l - 1)], drawn.free_energies()(l), (beta_l(l) - beta_l(1)) * origin,
           "f_l");
  }
  for (std::size_t t = 0; t < in.target_beta.size(); ++t) {
    const double beta = in.target_beta[t];
    const vorpel::BootstrapTarget& at = replicate.targets[t];
    const vorpel::Thermodynamics thermo = vorpel::compute_thermodynamics(drawn, beta, d.u_kn, d.l_kn);
    expect(at.A, drawn.compute_expectation(beta, d.a_kn).value, b.observable_origin, "A");
    expect(at.energy, thermo.energy.value, origin, "<U>");
    expect(at.heat_capacity, thermo.heat_capacity.value, 0.0, "C_v");
    expect(at.free_energy, thermo.free_energy.value, (beta - beta_l(1)) * origin, "f - f_1");
    const vorpel::Pmf pmf = drawn.compute_pmf(beta, d.psi_kn, in.nbins);
    double total = 0.0;
    for (std::int32_t i = 1; i <= in.nbins; ++i) total = total + std::exp(-beta * pmf.f_i(i));
    for (std::int32_t i = 1; i <= in.nbins; ++i) {
      expect(at.f_i[static_cast<std::size_t>(i - 1)], pmf.f_i(i) + std::log(total) / beta, 0.0, "f_i");
    }
  }
}

// A binless replicate counts the snapshots it draws and solves over the run's own arrays so counted:
// its values are those of an analysis of the drawn series copied out, within the solve's own 1e-12
// (a count left out of the solve's gradient leaves it near its fine-bin start, 1e-9 off). Its blocks
// overlap, so some snapshots count several times and others not at all. Handing the run's analysis
// over, whose arrays the replicates then share, changes no bit. Its values are those of the energies
// less the run's smallest, which moves f_l and f by (beta - beta_1) times it and <U> by it, and of the
// observable less its first value.
TEST(Bootstrap, ABinlessReplicateIsTheAnalysisOfTheSeriesItDraws) {
  const vorpel::sim::Run& d = run();
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  vorpel::BootstrapInput in = input();
  in.target_beta.push_back(0.5 * (d.beta_l(1) + d.beta_l(2)));  // off the ladder: f from the weights' total
  const Bootstrap b = vorpel::run_bootstrap(in, 3, 42, 4);
  vorpel::BootstrapInput handed = in;
  handed.analysis.emplace(vorpel::Analysis(d.u_kn, d.beta_l, d.l_kn, options));
  expect_same(vorpel::run_bootstrap(std::move(handed), 3, 42, 4), b);
  EXPECT_EQ(b.energy_origin, *std::min_element(d.u_kn.data(), d.u_kn.data() + d.u_kn.size()));
  EXPECT_EQ(b.observable_origin, d.a_kn(1, 1));

  for (std::int32_t r = 1; r <= 3; ++r) {
    SCOPED_TRACE(r);
    expect_replicate(b.replicates[static_cast<std::size_t>(r - 1)], Drawn(b, r), in, b,
                     [](double replicate, double drawn, double offset, const char* what) {
                       expect_close(replicate + offset, drawn, what);
                     });
  }
}

// A binned replicate is the binned analysis of the series it draws, copied out, to the bit, though it
// draws each array only when a part of its values needs it; without an observable its A is NaN.
TEST(Bootstrap, ABinnedReplicateIsExactlyTheAnalysisOfTheSeriesItDraws) {
  vorpel::BootstrapInput in = input();
  in.estimator = vorpel::Estimator::binned;
  const Bootstrap b = vorpel::run_bootstrap(in, 2, 42, 4);
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  options.estimator = vorpel::Estimator::binned;
  for (std::int32_t r = 1; r <= 2; ++r) {
    SCOPED_TRACE(r);
    expect_replicate(b.replicates[static_cast<std::size_t>(r - 1)], Drawn(b, r, options), in, b,
                     [](double replicate, double drawn, double offset, const char* what) {
                       EXPECT_EQ(bits(replicate), bits(drawn - offset)) << what;
                     });
  }
  in.a_kn.reset();
  for (const vorpel::Estimator estimator : {vorpel::Estimator::binless, vorpel::Estimator::binned}) {
    in.estimator = estimator;
    for (const BootstrapReplicate& replicate : vorpel::run_bootstrap(in, 2, 42, 4).replicates) {
      EXPECT_TRUE(std::isnan(replicate.targets[0].A)) << vorpel::estimator_name(estimator);
    }
  }
}

// On a simulated run the bootstrap's errors come out near the first-order ones (the calibration over
// 100 seeds compares both with the actual spread, docs/validation.md). On this short run (N = 3000)
// they lie between 0.90 and 1.16 of them; blocks as short as the observable's correlation (0.47 for A
// with blocks of 10 energy inefficiencies), blocks of one snapshot, or replicates that all repeat the
// data fall outside 0.7 to 1.5.
TEST(Bootstrap, ErrorsAreNearTheFirstOrderOnes) {
  const vorpel::sim::Run& d = run();
  const Bootstrap b = vorpel::run_bootstrap(input(), 40, 7, 0);
  for (std::size_t k = 0; k < b.block_k.size(); ++k) EXPECT_GE(b.block_k[k], 40);  // 40 g, g >= 1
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
    EXPECT_GT(boot / analytic, 0.7) << boot << " against " << analytic;
    EXPECT_LT(boot / analytic, 1.5) << boot << " against " << analytic;
  }
}

// One temperature, so that A is the plain mean of every snapshot, and every walker's energy and
// observable one AR(1) series (correlation rho^t, variance 1): the variance of A is known exactly. The
// blocks (40 g, cut at N / 4) lose a quarter of it to the walkers' own means, which spread_scale puts
// back. Averaged over 8 runs of 100 replicates the bootstrap's variance of A came out 0.94 to 1.10 of
// the exact one for ten generator seeds, the uncorrected spread's 0.71 to 0.82.
TEST(Bootstrap, TheVarianceOfACorrelatedMeanIsItsExactVariance) {
  constexpr std::int32_t K = 16;
  constexpr std::int32_t N = 2000;
  constexpr double rho = 0.9;
  constexpr std::int32_t runs = 8;
  // Var(mean of one walker) = (1 / N) [(1 + rho) / (1 - rho) - 2 rho (1 - rho^N) / (N (1 - rho)^2)].
  const double exact =
      ((1.0 + rho) / (1.0 - rho) - 2.0 * rho * (1.0 - std::pow(rho, N)) / (N * (1.0 - rho) * (1.0 - rho))) / N / K;
  vorpel::sim::Xoshiro256ss random(6);
  vorpel::sim::NormalSource normal;
  double ratio = 0.0;
  for (std::int32_t run = 0; run < runs; ++run) {
    vorpel::Array2<double> u_kn(K, N);
    const vorpel::Array2<std::int32_t> l_kn(K, N, 1);
    for (std::int32_t k = 1; k <= K; ++k) {
      double x = normal.next(random);
      for (std::int32_t n = 1; n <= N; ++n) {
        u_kn(k, n) = x;
        x = rho * x + std::sqrt(1.0 - rho * rho) * normal.next(random);
      }
    }
    const vorpel::Array1<double> beta_l(1, 1.0);
    const vorpel::BootstrapInput in{u_kn, beta_l, l_kn, std::nullopt, std::nullopt, 0, u_kn.view(), {1.0}};
    const Bootstrap b = vorpel::run_bootstrap(in, 100, static_cast<std::uint64_t>(run) + 1, 0);
    EXPECT_GT(b.spread_scale, 1.1);
    const double error = vorpel::bootstrap_error(b, [](const BootstrapReplicate& r) { return r.targets[0].A; });
    ratio += error * error / exact / runs;
  }
  EXPECT_NEAR(ratio, 1.0, 0.1);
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
