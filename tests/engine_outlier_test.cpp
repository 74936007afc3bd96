// The binless estimator on data with one bad energy, and from a start far from its solution. By
// default the outlier check's energies are left out (weight 0, counted at no temperature), so the run
// with one gives what the run without it gives, up to the one snapshot it replaced; kept, a far energy
// must still not coarsen the bins and nodes laid over the others (which lost the solve at 10^6 and put
// 10^-3 errors into the uncertainties at 10^4), while at the end of the ladder it weighs as a sample.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exchange.hpp"
#include "model.hpp"
#include "textio/error.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/diagnostics.hpp"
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

// The item (1-based, storage order) of the first snapshot from N/2 on of a walker at temperature l.
std::int64_t item_at_temperature(const sim::Run& data, std::int32_t l) {
  const std::int32_t K = data.l_kn.extent(1);
  for (std::int32_t n = data.l_kn.extent(2) / 2; n <= data.l_kn.extent(2); ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      if (data.l_kn(k, n) == l) return static_cast<std::int64_t>(n - 1) * K + k;
    }
  }
  return 0;
}

// One bad energy (the bulk lies between 1 and 45), below or far above the bulk, recorded at the
// coldest, a middle or the hottest temperature. To the multistate equations an energy below every
// other is a sample of the coldest temperature with weight 1/N_1 there whatever its size, and one
// above every other a sample of the hottest: kept, it shifts <U> at that end of the ladder by
// (U - <U>) / N_l, as one more sample there would. Left out (the default), the run gives exactly what
// the clean run gives with that snapshot left out, so every value stays within a small fraction of
// its error of the clean run's.
TEST(BinlessOutlier, ALeftOutEnergyChangesNoResultBeyondTheSnapshotItReplaced) {
  const sim::Run clean = sim::simulate(run_settings(std::nullopt));
  ASSERT_TRUE(vorpel::find_energy_outliers(clean.u_kn, clean.l_kn, clean.beta_l.extent()).empty());
  const std::int32_t L = clean.beta_l.extent();
  const std::vector<double> targets{clean.beta_l(1), 0.5 * (clean.beta_l(5) + clean.beta_l(6)), clean.beta_l(L)};
  const vorpel::Analysis clean_analysis(clean.u_kn, clean.beta_l, clean.l_kn, quiet());
  const std::vector<Result> clean_results = results_of(clean, clean_analysis, targets);
  for (const double energy : {-1e3, 1e3, 1e4, 1e6, 1e10}) {
    for (const std::int32_t l : {1, L / 2, L}) {
      SCOPED_TRACE("energy " + std::to_string(energy) + " at temperature " + std::to_string(l));
      const std::int64_t item = item_at_temperature(clean, l);
      ASSERT_GT(item, 0);
      sim::Run data = clean;
      data.u_kn.data()[item - 1] = energy;
      const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, quiet());
      EXPECT_EQ(analysis.left_out(), std::vector<std::int64_t>{item});
      EXPECT_TRUE(analysis.convergence().converged);
      vorpel::Options removing = quiet();
      removing.outlier_items = std::vector<std::int64_t>{item};
      const vorpel::Analysis removed(clean.u_kn, clean.beta_l, clean.l_kn, removing);
      const std::vector<Result> with = results_of(data, analysis, targets);
      const std::vector<Result> without = results_of(clean, removed, targets);
      ASSERT_EQ(with.size(), clean_results.size());
      for (std::size_t r = 0; r < with.size(); ++r) {
        SCOPED_TRACE(with[r].what);
        // The same energies, counts and indices: the same bits.
        EXPECT_EQ(with[r].value, without[r].value);
        EXPECT_EQ(with[r].error, without[r].error);
        const Result& c = clean_results[r];
        if (c.error == 0.0) continue;  // f at temperature 1: 0 by definition
        ASSERT_TRUE(std::isfinite(c.error) && c.error > 0.0);
        EXPECT_NEAR(with[r].value, c.value, 0.05 * c.error);
        EXPECT_NEAR(with[r].error, c.error, 0.03 * c.error);
      }

      vorpel::Options keeping = quiet();
      keeping.keep_outliers = true;
      const vorpel::Analysis kept(data.u_kn, data.beta_l, data.l_kn, keeping);
      EXPECT_TRUE(kept.left_out().empty());
      const double end = energy < 0.0 ? targets.front() : targets.back();
      const vorpel::Estimate u = vorpel::compute_thermodynamics(kept, end, data.u_kn, data.l_kn).energy;
      const vorpel::Estimate u_clean =
          vorpel::compute_thermodynamics(clean_analysis, end, clean.u_kn, clean.l_kn).energy;
      const std::int32_t at = energy < 0.0 ? 1 : L;
      double count = 0.0;
      for (std::int64_t j = 0; j < static_cast<std::int64_t>(data.l_kn.size()); ++j) count += data.l_kn.data()[j] == at;
      const double one_sample = (energy - u_clean.value) / count;
      EXPECT_NEAR(u.value - u_clean.value, one_sample, 0.01 * std::fabs(one_sample));
    }
  }
}

// A walker's whole series left out (a column of the energy file from another run, say) counts for
// nothing anywhere: not in the solve, the weights or the values, not in the errors' node shares, and
// its series' terms are 0. The results are those of the run without that walker.
TEST(BinlessOutlier, AWalkerLeftOutWholeGivesTheRunWithoutIt) {
  const sim::Run data = sim::simulate(run_settings(std::nullopt));
  const std::int32_t K = data.u_kn.extent(1);
  const std::int32_t N = data.u_kn.extent(2);
  constexpr std::int32_t gone = 3;
  sim::Run rest = data;
  rest.u_kn = Array2<double>(K - 1, N);
  rest.l_kn = Array2<std::int32_t>(K - 1, N);
  rest.psi_kn = Array2<std::int32_t>(K - 1, N);
  rest.a_kn = Array2<double>(K - 1, N);
  std::vector<std::int64_t> items;
  for (std::int32_t n = 1; n <= N; ++n) {
    items.push_back(static_cast<std::int64_t>(n - 1) * K + gone);
    for (std::int32_t k = 1, to = 1; k <= K; ++k) {
      if (k == gone) continue;
      rest.u_kn(to, n) = data.u_kn(k, n);
      rest.l_kn(to, n) = data.l_kn(k, n);
      rest.psi_kn(to, n) = data.psi_kn(k, n);
      rest.a_kn(to, n) = data.a_kn(k, n);
      ++to;
    }
  }
  vorpel::Options leaving = quiet();
  leaving.outlier_items = items;
  const vorpel::Analysis left(data.u_kn, data.beta_l, data.l_kn, leaving);
  const vorpel::Analysis without(rest.u_kn, rest.beta_l, rest.l_kn, quiet());
  const std::vector<double> targets{data.beta_l(1), 0.5 * (data.beta_l(5) + data.beta_l(6))};
  const std::vector<Result> a = results_of(data, left, targets);
  const std::vector<Result> b = results_of(rest, without, targets);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t r = 0; r < a.size(); ++r) {
    SCOPED_TRACE(a[r].what);
    EXPECT_NEAR(a[r].value, b[r].value, 1e-9 * (std::fabs(b[r].value) + b[r].error));
    EXPECT_NEAR(a[r].error, b[r].error, 1e-9 * b[r].error);
  }
}

// Items to leave out must lie in the run.
TEST(BinlessOutlier, AnItemToLeaveOutOutsideTheRunIsRefused) {
  const sim::Run data = sim::simulate(run_settings(std::nullopt));
  const std::int64_t snapshots = static_cast<std::int64_t>(data.u_kn.size());
  for (const std::int64_t item : {std::int64_t{0}, snapshots + 1}) {
    vorpel::Options options = quiet();
    options.outlier_items = std::vector<std::int64_t>{1, item};
    EXPECT_THROW(vorpel::Analysis(data.u_kn, data.beta_l, data.l_kn, options), textio::RunTimeError) << item;
  }
}

// A bootstrap leaves the outlier out of every replicate and of its walker's block length: the same
// replicates, bit for bit, as the clean run's with that snapshot left out. Kept, an energy below all
// others puts the origin there and every other energy far above it, where from zeros the hottest
// temperature's terms outweighed all the others' and replicates that drew it were lost (f_2 of 170
// for -1.25): every replicate still solves, near the run's own free energies.
TEST(BinlessOutlier, EveryBootstrapReplicateOfARunWithAFarEnergySolves) {
  sim::Settings settings = run_settings(-1e3);
  settings.snapshots = 10000;
  settings.outlier_replica = 1;
  const sim::Run data = sim::simulate(settings);
  settings.outlier_energy.reset();
  const sim::Run clean = sim::simulate(settings);
  const std::int64_t item = data.outlier->item;
  const std::int32_t L = data.beta_l.extent();
  const auto input = [](const sim::Run& run) {
    vorpel::BootstrapInput in;
    in.u_kn = run.u_kn;
    in.beta_l = run.beta_l;
    in.l_kn = run.l_kn;
    return in;
  };
  vorpel::BootstrapInput removing = input(clean);
  removing.outlier_items = std::vector<std::int64_t>{item};
  const vorpel::Bootstrap left_out = vorpel::run_bootstrap(input(data), 20, 1, 2);
  const vorpel::Bootstrap removed = vorpel::run_bootstrap(removing, 20, 1, 2);
  EXPECT_EQ(left_out.block_k, removed.block_k);
  ASSERT_EQ(left_out.replicates.size(), 20u);
  for (std::size_t r = 0; r < left_out.replicates.size(); ++r)
    EXPECT_EQ(left_out.replicates[r].f_l, removed.replicates[r].f_l) << r;

  Array1<double> f_l(L);
  Array1<double> df_l(L);
  vorpel::Options keeping = quiet();
  keeping.keep_outliers = true;
  {
    const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, keeping);
    for (std::int32_t l = 1; l <= L; ++l) f_l(l) = analysis.free_energies()(l);
    vorpel::compute_free_energy_errors(analysis, data.l_kn, df_l);
  }
  vorpel::BootstrapInput kept = input(data);
  kept.keep_outliers = true;
  const vorpel::Bootstrap b = vorpel::run_bootstrap(kept, 20, 1, 2);
  ASSERT_EQ(b.replicates.size(), 20u);
  for (std::size_t r = 0; r < b.replicates.size(); ++r) {
    for (std::int32_t l = 2; l <= L; ++l) {
      const double f = b.replicates[r].f_l[static_cast<std::size_t>(l - 1)] +
                       (data.beta_l(l) - data.beta_l(1)) * b.energy_origin;  // replicates leave the origin out
      EXPECT_NEAR(f, f_l(l), 6.0 * df_l(l)) << r << " " << l;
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
