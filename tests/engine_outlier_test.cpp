// The binless estimator on data with one bad energy, and from a start far from its solution. A far
// energy must neither coarsen the bins and nodes laid over the others (which lost the solve at 10^6
// and put 10^-3 errors into the uncertainties at 10^4) nor move any result: it carries no weight at
// the targets, so the run with it gives what the run without it gives, up to the one snapshot it
// replaced.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exchange.hpp"
#include "model.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/thermodynamics.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
namespace sim = vorpel::sim;

constexpr std::int32_t nbins = sim::state_bins;

vorpel::Options quiet() {
  vorpel::Options o;
  o.threads = 2;
  o.progress = vorpel::Progress::none();
  o.estimator = vorpel::Estimator::binless;
  return o;
}

// Every result of one analysis at one target: values and errors side by side.
struct Result {
  std::string what;
  double value = 0.0;
  double error = 0.0;
};

std::vector<Result> results_of(const sim::Run& data, const vorpel::Analysis& a, const std::vector<double>& targets) {
  std::vector<Result> out;
  const std::int32_t L = data.beta_l.extent();
  Array1<double> df_l(L);
  vorpel::compute_free_energy_errors(a, data.l_kn, df_l);
  for (std::int32_t l = 2; l <= L; ++l) out.push_back({"f_" + std::to_string(l), a.free_energies()(l), df_l(l)});
  for (const double beta : targets) {
    const std::string at = " at beta " + std::to_string(beta);
    const vorpel::Estimate e = a.compute_expectation(beta, data.a_kn);
    out.push_back({"A" + at, e.value, e.error});
    const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(a, beta, data.u_kn, data.l_kn);
    out.push_back({"<U>" + at, t.energy.value, t.energy.error});
    out.push_back({"C_v" + at, t.heat_capacity.value, t.heat_capacity.error});
    out.push_back({"f" + at, t.free_energy.value, t.free_energy.error});
    const vorpel::Pmf p = a.compute_pmf(beta, data.psi_kn, nbins);
    for (std::int32_t i = 2; i <= nbins; ++i) out.push_back({"F_" + std::to_string(i) + at, p.f_i(i), p.df_i(i)});
  }
  return out;
}

sim::Settings run_settings(std::optional<double> outlier) {
  sim::Settings s;
  s.seed = 7;
  s.snapshots = 3000;
  s.outlier_energy = outlier;
  s.outlier_replica = 4;
  return s;
}

// The bulk's energies lie between 1 and 45. Above it, an energy is to the estimator's equations a
// sample of the hottest temperature whatever its size (its terms there are 1, elsewhere 0), so every
// result at these targets is the same for every size up to rounding, which also shows the far energy
// is taken exactly. Below it, an energy is a sample of the coldest temperature with weight 1/N_1
// there whatever its energy, so <U> and C_v at and below that temperature move with it (the outlier
// warning names it) and f_l move by about 1/N_1 (a tenth of their errors here, less with more data);
// at the other targets it weighs nothing.
TEST(BinlessOutlier, OneFarEnergyMovesNoResultBeyondASmallFractionOfItsError) {
  struct Case {
    double energy;
    bool coldest;     // whether the coldest temperature is a target
    double fraction;  // of each error, by which a value may differ from the clean run's
  };
  const sim::Run clean_data = sim::simulate(run_settings(std::nullopt));
  const double beta_1 = clean_data.beta_l(1);
  const double beta_between = 0.5 * (clean_data.beta_l(3) + clean_data.beta_l(4));
  const vorpel::Analysis clean_analysis(clean_data.u_kn, clean_data.beta_l, clean_data.l_kn, quiet());
  ASSERT_TRUE(clean_analysis.convergence().converged);
  std::vector<Result> first_above;
  for (const Case c : {Case{1e3, true, 0.05}, Case{1e4, true, 0.05}, Case{1e6, true, 0.05}, Case{1e10, true, 0.05},
                       Case{-1e3, false, 0.1}}) {
    SCOPED_TRACE("outlier " + std::to_string(c.energy));
    const std::vector<double> targets =
        c.coldest ? std::vector<double>{beta_1, beta_between} : std::vector<double>{beta_between};
    const std::vector<Result> clean = results_of(clean_data, clean_analysis, targets);
    const sim::Run data = sim::simulate(run_settings(c.energy));
    const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, quiet());
    EXPECT_TRUE(analysis.convergence().converged);
    EXPECT_LT(analysis.convergence().max_delta, 1e-12);
    const std::vector<Result> with = results_of(data, analysis, targets);
    ASSERT_EQ(with.size(), clean.size());
    if (c.energy > 0.0 && first_above.empty()) first_above = with;
    for (std::size_t r = 0; r < with.size(); ++r) {
      SCOPED_TRACE(clean[r].what);
      if (clean[r].error == 0.0) {  // f at temperature 1: 0 by definition
        EXPECT_EQ(with[r].value, clean[r].value);
        EXPECT_EQ(with[r].error, 0.0);
        continue;
      }
      ASSERT_TRUE(std::isfinite(clean[r].error) && clean[r].error > 0.0);
      EXPECT_NEAR(with[r].value, clean[r].value, c.fraction * clean[r].error);
      EXPECT_NEAR(with[r].error, clean[r].error, 0.01 * clean[r].error);
      if (c.energy > 0.0) {
        EXPECT_NEAR(with[r].value, first_above[r].value, 1e-10 * (std::fabs(first_above[r].value) + clean[r].error));
        EXPECT_NEAR(with[r].error, first_above[r].error, 1e-10 * first_above[r].error);
      }
    }
  }
}

// An energy below all others puts the origin there and every other energy far above it, where from
// zeros the hottest temperature's terms outweighed all the others' and the replicates that drew it
// were lost (f_2 of 170 for -1.25). Every replicate solves, near the run's own free energies.
TEST(BinlessOutlier, EveryBootstrapReplicateOfARunWithAFarEnergySolves) {
  sim::Settings settings = run_settings(-1e3);
  settings.snapshots = 10000;
  settings.outlier_replica = 1;
  const sim::Run data = sim::simulate(settings);
  const std::int32_t L = data.beta_l.extent();
  Array1<double> f_l(L);
  Array1<double> df_l(L);
  {
    const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, quiet());
    for (std::int32_t l = 1; l <= L; ++l) f_l(l) = analysis.free_energies()(l);
    vorpel::compute_free_energy_errors(analysis, data.l_kn, df_l);
  }
  vorpel::BootstrapInput input;
  input.u_kn = data.u_kn;
  input.beta_l = data.beta_l;
  input.l_kn = data.l_kn;
  const vorpel::Bootstrap b = vorpel::run_bootstrap(input, 20, 1, 2);
  for (std::size_t r = 0; r < b.replicates.size(); ++r) {
    for (std::int32_t l = 2; l <= L; ++l) {
      const double moved = (data.beta_l(l) - data.beta_l(1)) * b.energy_origin;  // replicates leave it out
      EXPECT_NEAR(b.replicates[r].f_l[static_cast<std::size_t>(l - 1)] + moved, f_l(l), 6.0 * df_l(l)) << r << " " << l;
    }
  }
}

// Temperatures of Gamma-distributed energies, density of states U^(a - 1): f_l - f_1 = a ln(beta_l /
// beta_1) exactly. With a = 10^6 over a ladder that keeps neighbours' energies overlapping, the free
// energies span about 9000 (as a large solvated system's do): the solve must reach them, to within
// their errors, in its bounded iterations.
TEST(BinlessOutlier, TheSolveReachesFreeEnergiesThousandsApart) {
  constexpr double a = 1e6;
  constexpr std::int32_t L = 10;
  constexpr std::int32_t N = 2000;
  Array1<double> beta_l(L);
  for (std::int32_t l = 1; l <= L; ++l) beta_l(l) = std::pow(1.0 - 1.0 / std::sqrt(a), l - 1);
  Array2<double> u_kn(L, N);
  Array2<std::int32_t> l_kn(L, N);
  std::mt19937_64 random(17);
  for (std::int32_t k = 1; k <= L; ++k) {
    std::gamma_distribution<double> energy(a, 1.0 / beta_l(k));
    for (std::int32_t n = 1; n <= N; ++n) {
      u_kn(k, n) = energy(random);
      l_kn(k, n) = k;  // one walker per temperature: independent samples
    }
  }
  const vorpel::Analysis analysis(u_kn, beta_l, l_kn, quiet());
  ASSERT_TRUE(analysis.convergence().converged);
  Array1<double> df_l(L);
  vorpel::compute_free_energy_errors(analysis, l_kn, df_l);
  EXPECT_LT(analysis.free_energies()(L), -8000.0);
  for (std::int32_t l = 2; l <= L; ++l) {
    SCOPED_TRACE(l);
    EXPECT_NEAR(analysis.free_energies()(l), a * std::log(beta_l(l) / beta_l(1)), 5.0 * df_l(l));
  }
}

}  // namespace
