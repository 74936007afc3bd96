// Thermodynamics at a target: the free energy's uncertainty against a direct solve of the information
// matrix, the solver's f_l reproduced, the walker-series inflation, <U> and C_v on cases with known
// answers, and the entries' errors.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binless.hpp"
#include "binless_passes.hpp"
#include "engine.hpp"
#include "exchange.hpp"
#include "kernel_choice.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"
#include "thermodynamics.hpp"
#include "vorpel/thermodynamics.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
using vorpel::View1;
using vorpel::View2;
namespace detail = vorpel::detail;

detail::Pool& pool() {
  static detail::Pool the_pool(1);
  return the_pool;
}

void expect_bits(double actual, double expected) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(actual), std::bit_cast<std::uint64_t>(expected))
      << actual << " != " << expected;
}

// Solves A y = b by Gaussian elimination without pivoting (A symmetric positive definite).
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = i + 1; r < n; ++r) {
      const double f = a[r][i] / a[i][i];
      for (std::size_t c = i; c < n; ++c) a[r][c] -= f * a[i][c];
      b[r] -= f * b[i];
    }
  }
  std::vector<double> y(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < n; ++c) s -= a[i][c] * y[c];
    y[i] = s / a[i][i];
  }
  return y;
}

// A small run of the simulator, set up in the engine with its lines captured.
struct LiveRun {
  vorpel::sim::Run data;
  explicit LiveRun(std::int32_t replicas = 4, std::int32_t snapshots = 2000, std::uint64_t seed = 7) {
    vorpel::sim::Settings settings;
    settings.seed = seed;
    settings.replicas = replicas;
    settings.snapshots = snapshots;
    settings.tmax = 450.0;
    data = vorpel::sim::simulate(settings);
    const textio::ScopedCapture capture;
    vorpel::vorpel_initialize(data.u_kn, data.beta_l, data.l_kn);
  }
  ~LiveRun() {
    if (vorpel::vorpel_islive()) vorpel::vorpel_finalize();
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;
};

// Three temperatures over six bins, a density of states made up for the case, and 40, 25 and 35
// snapshots at the temperatures (the bins of the snapshots do not enter the uncorrelated error).
TEST(FreeEnergyCovariance, UncorrelatedErrorIsTheInverseInformationOfTheCounts) {
  const std::vector<double> beta = {1.0, 0.8, 0.6};
  const std::vector<double> u = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5};
  const std::vector<double> log_omega = {-1.0, 0.3, 1.1, 1.9, 2.2, 2.4};
  const std::vector<std::int32_t> counts = {40, 25, 35};
  Array2<std::int32_t> l_kn(1, 100);
  Array2<std::uint8_t> m_kn(1, 100);
  std::int32_t n = 1;
  for (std::int32_t l = 1; l <= 3; ++l) {
    for (std::int32_t c = 0; c < counts[static_cast<std::size_t>(l - 1)]; ++c, ++n) {
      l_kn(1, n) = l;
      m_kn(1, n) = static_cast<std::uint8_t>(1 + (n % 6));
    }
  }
  const View1<const double> beta_l(beta.data(), 3);
  const View1<const double> u_m(u.data(), 6);
  const View1<const double> log_omega_m(log_omega.data(), 6);
  const detail::FreeEnergyCovariance cov(pool(), beta_l, u_m, log_omega_m, m_kn, l_kn);

  // p_lm, and the information matrix I = sum_l n_l (diag p_l - p_l p_l^T) with the first bin's log
  // density held fixed (any a with sum 0 sees the same variance).
  const auto p = [&](double b) {
    std::vector<double> p_m(6);
    double z = 0.0;
    for (std::size_t m = 0; m < 6; ++m) z += std::exp(log_omega[m] - b * u[m]);
    for (std::size_t m = 0; m < 6; ++m) p_m[m] = std::exp(log_omega[m] - b * u[m]) / z;
    return p_m;
  };
  std::vector<std::vector<double>> info(5, std::vector<double>(5, 0.0));
  for (std::size_t l = 0; l < 3; ++l) {
    const std::vector<double> p_m = p(beta[l]);
    for (std::size_t i = 1; i < 6; ++i) {
      for (std::size_t j = 1; j < 6; ++j) {
        info[i - 1][j - 1] += counts[l] * ((i == j ? p_m[i] : 0.0) - p_m[i] * p_m[j]);
      }
    }
  }
  for (const double target : {0.8, 0.6, 0.9, 0.5}) {
    SCOPED_TRACE(target);
    const std::vector<double> p_t = p(target);
    const std::vector<double> p_1 = p(beta[0]);
    std::vector<double> a(5);
    for (std::size_t m = 1; m < 6; ++m) a[m - 1] = p_t[m] - p_1[m];
    const std::vector<double> y = solve(info, a);
    double var = 0.0;
    for (std::size_t m = 0; m < 5; ++m) var += a[m] * y[m];
    EXPECT_NEAR(cov.uncorrelated_error(target), std::sqrt(var), 1e-12 * std::sqrt(var));
    double z = 0.0;
    double z1 = 0.0;
    for (std::size_t m = 0; m < 6; ++m) z += std::exp(log_omega[m] - target * u[m]);
    for (std::size_t m = 0; m < 6; ++m) z1 += std::exp(log_omega[m] - beta[0] * u[m]);
    EXPECT_NEAR(cov.relative(target).value, -std::log(z / z1), 1e-14);
  }
  EXPECT_EQ(cov.uncorrelated_error(1.0), 0.0);
  EXPECT_EQ(cov.relative(1.0).error, 0.0);
}

TEST(FreeEnergyCovariance, LadderTemperaturesGiveTheSolversFreeEnergies) {
  const LiveRun run;
  const std::int32_t L = run.data.beta_l.extent();
  Array1<double> f_l(L);
  Array1<double> df_l(L);
  vorpel::vorpel_getdimensionlessfreeenergies(f_l);
  vorpel::compute_free_energy_errors(run.data.l_kn, df_l);
  expect_bits(df_l(1), 0.0);
  for (std::int32_t l = 1; l <= L; ++l) {
    SCOPED_TRACE(l);
    const vorpel::Estimate e = vorpel::compute_relative_free_energy(run.data.beta_l(l), run.data.l_kn);
    expect_bits(e.value, f_l(l));
    expect_bits(e.error, df_l(l));
    if (l > 1) {
      EXPECT_GT(df_l(l), df_l(l - 1));  // further from temperature 1, less certain
    }
  }
}

// The binless estimator computes every temperature's error together (the snapshots' node shares formed
// once for all of them, the weight's total at a sampled temperature from the solution, a walker's
// temperatures in the lanes of one job): each its own target's error up to rounding, and the same bits
// for every thread count (which changes how the temperatures are split between jobs) and with the
// vector kernels or without.
TEST(FreeEnergyCovariance, BinlessErrorsOfEveryTemperatureAreThoseOfEachTarget) {
  struct Case {
    std::int32_t replicas;
    std::int32_t snapshots;
    std::int32_t threads;
    bool vectors;
  };
  const Case cases[] = {{4, 2000, 1, true},   {4, 2000, 3, true},  {10, 3000, 1, true}, {10, 3000, 3, true},
                        {10, 3000, 3, false}, {5, 60000, 1, true}, {5, 60000, 4, true}, {5, 60000, 1, false}};
  detail::KernelChoice& choice = detail::kernel_choice();
  const detail::KernelChoice saved = choice;
  std::vector<double> first;
  for (const Case c : cases) {
    SCOPED_TRACE("K = " + std::to_string(c.replicas) + ", N = " + std::to_string(c.snapshots) + ", threads " +
                 std::to_string(c.threads) + (c.vectors ? "" : ", no vectors"));
    choice.avx2 = c.vectors && saved.avx2;
    choice.avx512 = c.vectors && saved.avx512;
    vorpel::sim::Settings settings;
    settings.seed = 11;
    settings.replicas = c.replicas;
    settings.snapshots = c.snapshots;
    settings.tmax = 450.0;
    const vorpel::sim::Run data = vorpel::sim::simulate(settings);
    vorpel::Options options;
    options.threads = c.threads;
    options.progress = vorpel::Progress::none();
    options.estimator = vorpel::Estimator::binless;
    const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
    const std::int32_t L = data.beta_l.extent();
    Array1<double> df_l(L);
    vorpel::compute_free_energy_errors(analysis, data.l_kn, df_l);
    expect_bits(df_l(1), 0.0);
    for (std::int32_t l = 2; l <= L; ++l) {
      SCOPED_TRACE(l);
      const double each = vorpel::compute_relative_free_energy(analysis, data.beta_l(l), data.l_kn).error;
      EXPECT_NEAR(df_l(l), each, 1e-12 * each);
      EXPECT_GT(df_l(l), df_l(l - 1));
    }
    if (c.threads == 1 && c.vectors) {
      first.assign(df_l.data(), df_l.data() + L);
    } else {
      EXPECT_EQ(std::vector<double>(df_l.data(), df_l.data() + L), first);
    }
  }
  choice = saved;
}

// The binless thermodynamics carry the energy's, the squared deviation's and the free energy's series
// in the lanes of one job per walker: each the bits of its estimate computed on its own (the free
// energy's error, centred by another route, within rounding), for every thread count, with the vector
// kernels or without, and with an outlier left out of every series.
TEST(Thermodynamics, BinlessMomentsTogetherAreEachOnItsOwn) {
  struct Case {
    std::optional<double> outlier;
    std::int32_t threads;
    bool vectors;
  };
  const Case cases[] = {{std::nullopt, 1, true}, {std::nullopt, 3, true}, {std::nullopt, 3, false}, {-400.0, 2, true}};
  detail::KernelChoice& choice = detail::kernel_choice();
  const detail::KernelChoice saved = choice;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads" + (c.vectors ? "" : ", no vectors") +
                 (c.outlier ? ", an outlier" : ""));
    choice.avx2 = c.vectors && saved.avx2;
    choice.avx512 = c.vectors && saved.avx512;
    vorpel::sim::Settings settings;
    settings.seed = 17;
    settings.replicas = 6;
    settings.snapshots = 5000;
    settings.outlier_energy = c.outlier;
    const vorpel::sim::Run data = vorpel::sim::simulate(settings);
    vorpel::Options options;
    options.threads = c.threads;
    options.progress = vorpel::Progress::none();
    options.estimator = vorpel::Estimator::binless;
    const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
    const detail::State& s = detail::state_of(analysis);
    detail::Pool& run_pool = detail::pool_of(analysis);
    for (const double beta : {data.beta_l(1), 0.5 * (data.beta_l(2) + data.beta_l(3))}) {
      SCOPED_TRACE(beta);
      const detail::BinlessWeights& w = *detail::Engine::of(analysis).binless_weights_at(beta);
      const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(analysis, beta, data.u_kn, data.l_kn);
      const vorpel::Progress none = vorpel::Progress::none();
      const vorpel::Estimate energy = detail::binless_expectation(run_pool, none, s, w, s.binless.x_kn.view());
      const vorpel::Estimate spread =
          detail::binless_expectation(run_pool, none, s, w, s.binless.x_kn.view(), energy.value);
      const vorpel::Estimate f = detail::binless_free_energy(run_pool, s, w, beta);
      expect_bits(t.energy.value, energy.value + s.binless.origin);
      expect_bits(t.energy.error, energy.error);
      expect_bits(t.heat_capacity.value, beta * beta * spread.value);
      expect_bits(t.heat_capacity.error, beta * beta * spread.error);
      expect_bits(t.free_energy.value, f.value);
      EXPECT_NEAR(t.free_energy.error, f.error, 1e-12 * f.error);
      EXPECT_TRUE(std::isfinite(t.energy.error) && t.energy.error > 0.0);
    }
  }
  choice = saved;
}

// The binless passes' own exponential against the library's over the range they use, and its vector
// lanes against its scalar loop: a snapshot's terms and ln D the same bits either way, and the solve's
// pass over a block of snapshots (their ln D, the sums of c ln D and of c W'_j) the same bits as the
// snapshots' terms one at a time, summed in their order, for every kernel. The energies reach far
// enough for terms below the cut, the temperatures fill no whole vector, and some snapshots count 0.
TEST(BinlessExponential, IsWithinAFewUlpOfTheLibrarysAndTheSameBitsInEveryLane) {
  double worst = 0.0;
  for (std::int32_t i = 0; i <= 400000; ++i) {
    const double d = -40.0 * i / 400000.0;
    const double exact = std::exp(d);
    worst = std::max(worst, std::fabs(detail::exp_term(d) - exact) / exact);
  }
  EXPECT_LT(worst, 5e-16);
  expect_bits(detail::exp_term(0.0), 1.0);
  EXPECT_EQ(detail::exp_term(-40.000001), 0.0);
  EXPECT_EQ(detail::exp_term(-1e300), 0.0);

  detail::BinlessState b;
  const std::int32_t S = 21;  // not a multiple of four: padded lanes, and three vectors of eight
  b.n_s = Array1<double>(S);
  b.beta_s = Array1<double>(S);
  b.log_c_s = Array1<double>(S);
  for (std::int32_t j = 1; j <= S; ++j) {
    b.n_s(j) = 1000.0;
    b.beta_s(j) = 0.5 + 0.07 * j;
    b.log_c_s(j) = 3.0 * j - 0.2 * j * j;
  }
  constexpr std::int32_t snapshots = 2000;
  std::vector<double> x(snapshots);
  std::vector<std::uint16_t> c(snapshots);
  for (std::int32_t i = 0; i < snapshots; ++i) {
    x[static_cast<std::size_t>(i)] = 0.05 * i;
    c[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i % 4);
  }
  detail::KernelChoice& choice = detail::kernel_choice();
  const detail::KernelChoice saved = choice;
  struct Kernel {
    const char* name;
    bool avx2;
    bool avx512;
  };
  std::vector<std::vector<double>> scalar_terms;
  for (const Kernel kernel :
       {Kernel{"scalar", false, false}, Kernel{"AVX2", true, false}, Kernel{"AVX-512", true, true}}) {
    if ((kernel.avx2 && !saved.avx2) || (kernel.avx512 && !saved.avx512)) continue;
    SCOPED_TRACE(kernel.name);
    choice.avx2 = kernel.avx2;
    choice.avx512 = kernel.avx512;
    detail::SnapshotTerms t(b);
    std::vector<std::vector<double>> terms;
    std::vector<double> g_expected(static_cast<std::size_t>(S), 0.0);
    double objective_expected = 0.0;
    for (std::int32_t i = 0; i < snapshots; ++i) {
      const double log_d = t.at(x[static_cast<std::size_t>(i)]);
      std::vector<double> row(t.e(), t.e() + S);
      row.push_back(log_d);
      terms.push_back(row);
      const double ci = c[static_cast<std::size_t>(i)];
      if (ci == 0.0) continue;
      objective_expected = objective_expected + ci * log_d;
      for (std::int32_t j = t.first(); j <= t.last(); ++j) {
        g_expected[static_cast<std::size_t>(j)] = g_expected[static_cast<std::size_t>(j)] + ci * t.e()[j];
      }
    }
    if (scalar_terms.empty()) scalar_terms = terms;
    EXPECT_EQ(terms, scalar_terms);

    constexpr double untouched = -12345.0;
    std::vector<double> log_d(snapshots, untouched);
    std::vector<double> g(static_cast<std::size_t>(t.padded()), 0.0);
    const double objective = t.add({x.data(), c.data(), snapshots, log_d.data()}, g.data());
    expect_bits(objective, objective_expected);
    for (std::int32_t j = 0; j < t.padded(); ++j) {
      expect_bits(g[static_cast<std::size_t>(j)], j < S ? g_expected[static_cast<std::size_t>(j)] : 0.0);
    }
    for (std::int32_t i = 0; i < snapshots; ++i) {
      const auto n = static_cast<std::size_t>(i);
      expect_bits(log_d[n], c[n] == 0 ? untouched : scalar_terms[n].back());
    }
  }
  choice = saved;
}

// Every snapshot stored twice in a row: twice the counts, but no more information. The uncorrelated
// error shrinks by sqrt(2); the walkers' inefficiencies (about 2 more) keep the reported error.
TEST(FreeEnergyCovariance, DuplicatedSnapshotsAddNoInformation) {
  double single = 0.0;
  double single_uncorrelated = 0.0;
  vorpel::sim::Run data;
  double beta_t = 0.0;
  {
    const LiveRun run(4, 3000, 11);
    data = run.data;
    beta_t = data.beta_l(4);
    const detail::State& s = detail::state_of(*detail::default_analysis_of_entries());
    single = vorpel::compute_relative_free_energy(beta_t, data.l_kn).error;
    single_uncorrelated = detail::FreeEnergyCovariance(pool(), s.beta_l, s.u_m, s.log_omega_m, s.m_kn, data.l_kn)
                              .uncorrelated_error(beta_t);
  }
  const std::int32_t K = data.u_kn.extent(1);
  const std::int32_t N = data.u_kn.extent(2);
  Array2<double> u2(K, 2 * N);
  Array2<std::int32_t> l2(K, 2 * N);
  for (std::int32_t n = 1; n <= 2 * N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      u2(k, n) = data.u_kn(k, (n + 1) / 2);
      l2(k, n) = data.l_kn(k, (n + 1) / 2);
    }
  }
  {
    const textio::ScopedCapture capture;
    vorpel::vorpel_initialize(u2, data.beta_l, l2);
  }
  const detail::State& s = detail::state_of(*detail::default_analysis_of_entries());
  const double doubled = vorpel::compute_relative_free_energy(beta_t, l2).error;
  const double doubled_uncorrelated =
      detail::FreeEnergyCovariance(pool(), s.beta_l, s.u_m, s.log_omega_m, s.m_kn, l2).uncorrelated_error(beta_t);
  vorpel::vorpel_finalize();
  EXPECT_NEAR(doubled_uncorrelated / single_uncorrelated, 1.0 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(doubled / single, 1.0, 0.08);
  EXPECT_GT(single, 1.5 * single_uncorrelated);  // the simulator's walkers are correlated
}

// One temperature, target at it: every snapshot carries the same weight, so <U> is the plain mean and
// C_v/k_B is beta^2 times the population variance (the divisor N, as a weighted average).
TEST(Thermodynamics, OneTemperatureIsThePlainMeanAndVariance) {
  const std::vector<double> u = {1.0, 2.0, 4.0, 1.0, 2.0, 4.0, 3.0, 3.0};
  Array2<double> u_kn(1, 8);
  Array2<std::int32_t> l_kn(1, 8);
  for (std::int32_t n = 1; n <= 8; ++n) {
    u_kn(1, n) = u[static_cast<std::size_t>(n - 1)];
    l_kn(1, n) = 1;
  }
  Array1<double> beta(1);
  beta(1) = 0.5;
  {
    const textio::ScopedCapture capture;
    vorpel::vorpel_initialize(u_kn, beta, l_kn);
  }
  const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(0.5, u_kn, l_kn);
  vorpel::vorpel_finalize();
  EXPECT_DOUBLE_EQ(t.energy.value, 2.5);
  EXPECT_DOUBLE_EQ(t.heat_capacity.value, 0.25 * 1.25);  // mean of (u - 2.5)^2 is 10/8
  EXPECT_GT(t.energy.error, 0.0);
  EXPECT_GT(t.heat_capacity.error, 0.0);
  expect_bits(t.free_energy.value, 0.0);
  expect_bits(t.free_energy.error, 0.0);
}

// C_v/k_B = -beta^2 d<U>/dbeta: the heat capacity of a simulated run matches the slope of its own
// <U> (both from the same density of states) within their errors, and its error is that of an
// expectation, so it is not zero.
TEST(Thermodynamics, HeatCapacityIsTheSlopeOfTheEnergy) {
  const LiveRun run(4, 4000, 3);
  const double beta = run.data.beta_l(2);
  const double h = 1e-3 * beta;
  const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(beta, run.data.u_kn, run.data.l_kn);
  const vorpel::Thermodynamics lo = vorpel::compute_thermodynamics(beta - h, run.data.u_kn, run.data.l_kn);
  const vorpel::Thermodynamics hi = vorpel::compute_thermodynamics(beta + h, run.data.u_kn, run.data.l_kn);
  const double slope = -(beta * beta) * (hi.energy.value - lo.energy.value) / (2.0 * h);
  EXPECT_NEAR(t.heat_capacity.value, slope, 3.0 * t.heat_capacity.error);
  EXPECT_GT(t.heat_capacity.error, 0.0);
  EXPECT_NEAR(t.heat_capacity.value, 11.0, 1.0);  // 20 bath coordinates and the torsion
}

// The heat capacity is beta^2 times the expectation of (U - <U>)^2: the squared deviations formed on
// the fly give the bits of that array handed to the expectation.
TEST(Thermodynamics, HeatCapacityIsTheExpectationOfTheSquaredDeviation) {
  const LiveRun run(5, 3000, 11);
  for (const double beta : {run.data.beta_l(1), 0.5 * (run.data.beta_l(2) + run.data.beta_l(3))}) {
    const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(beta, run.data.u_kn, run.data.l_kn);
    Array2<double> d_kn(run.data.u_kn.extent(1), run.data.u_kn.extent(2));
    for (std::size_t j = 0; j < d_kn.size(); ++j) {
      const double u = run.data.u_kn.data()[j];
      d_kn.data()[j] = (u - t.energy.value) * (u - t.energy.value);
    }
    double A = 0.0;
    double dA = 0.0;
    vorpel::vorpel_computeexpectation(beta, d_kn, A, dA);
    expect_bits(t.heat_capacity.value, (beta * beta) * A);
    expect_bits(t.heat_capacity.error, (beta * beta) * dA);
  }
}

TEST(Thermodynamics, EntriesRefuseWhatTheyCannotUse) {
  Array2<std::int32_t> l_kn(1, 4);
  Array1<double> df_l(2);
  EXPECT_THROW(vorpel::compute_free_energy_errors(l_kn, df_l), textio::RunTimeError);  // no set-up
  const LiveRun run(2, 200);
  Array2<std::int32_t> short_l(2, 100);
  EXPECT_THROW(vorpel::compute_relative_free_energy(1.0, short_l), textio::RunTimeError);
  Array2<std::int32_t> bad_l = run.data.l_kn;
  bad_l(2, 7) = 3;
  try {
    vorpel::compute_relative_free_energy(1.0, bad_l);
    ADD_FAILURE() << "no error";
  } catch (const textio::RunTimeError& e) {
    EXPECT_EQ(e.message(), "Temperature index 3 of item 14 lies outside 1..2");
  }
  Array1<double> df_1(1);
  EXPECT_THROW(vorpel::compute_free_energy_errors(run.data.l_kn, df_1), textio::RunTimeError);
  Array2<double> short_u(2, 100);
  EXPECT_THROW(vorpel::compute_thermodynamics(1.0, short_u, run.data.l_kn), textio::RunTimeError);
}

}  // namespace
