// The binless estimator: its solution against an independent one, its invariance to the energy and
// observable origins, its convergence, and the same bits for every thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bundled_data.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/thermodynamics.hpp"

namespace {

using vorpel::Analysis;
using vorpel::Array1;
using vorpel::Array2;
using vorpel::Estimator;

constexpr double target_beta = 1.6769721375692996;
constexpr double between_beta = 1.5;  // between ladder temperatures

const vorpel_test::BundledData& bundled() {
  static const vorpel_test::BundledData d = vorpel_test::read_bundled_data();
  return d;
}

vorpel::Options quiet(Estimator estimator = Estimator::binless, std::int32_t threads = 1) {
  vorpel::Options o;
  o.threads = threads;
  o.progress = vorpel::Progress::none();
  o.estimator = estimator;
  return o;
}

// Everything an analysis gives on the bundled run, in one list, for comparisons.
struct Results {
  std::vector<double> f_l, df_l, pmf_f, pmf_df;
  double A = 0, dA = 0;
  vorpel::Thermodynamics at_target, between;
};

Results results_of(const Analysis& a, const Array2<double>& u_kn, const Array2<double>& a_kn) {
  const vorpel_test::BundledData& d = bundled();
  Results r;
  r.f_l.assign(a.free_energies().data(), a.free_energies().data() + d.L);
  Array1<double> df(d.L);
  vorpel::compute_free_energy_errors(a, d.l_kn, df);
  r.df_l.assign(df.data(), df.data() + d.L);
  const vorpel::Estimate e = a.compute_expectation(target_beta, a_kn);
  r.A = e.value;
  r.dA = e.error;
  const vorpel::Pmf p = a.compute_pmf(target_beta, d.psi_kn, 36);
  r.pmf_f.assign(p.f_i.data(), p.f_i.data() + 36);
  r.pmf_df.assign(p.df_i.data(), p.df_i.data() + 36);
  r.at_target = vorpel::compute_thermodynamics(a, target_beta, u_kn, d.l_kn);
  r.between = vorpel::compute_thermodynamics(a, between_beta, u_kn, d.l_kn);
  return r;
}

Array2<double> transformed(const Array2<double>& from, double scale, double shift) {
  Array2<double> to(from.extent(1), from.extent(2));
  for (std::size_t j = 0; j < from.size(); ++j) to.data()[j] = from.data()[j] * scale + shift;
  return to;
}

void expect_near_relative(double expected, double actual, double relative, const std::string& what) {
  EXPECT_NEAR(actual, expected, relative * std::max(1.0, std::fabs(expected))) << what;
}

// MBAR of pymbar 3.0.5 (Debian's python3-pymbar) on the bundled snapshots, relative tolerance 1e-14.
TEST(Binless, FreeEnergiesAgreeWithAnIndependentSolver) {
  const double pymbar_f_l[] = {0.0,
                               -1.25198419032485,
                               -2.49861981242037,
                               -3.73942065122753,
                               -4.97372811662113,
                               -6.20094138583507,
                               -7.42073169726959,
                               -8.63309531053483,
                               -9.83814708420111,
                               -11.0357237004678};
  const vorpel_test::BundledData& d = bundled();
  const Analysis a(d.u_kn, d.beta, d.l_kn, quiet());
  ASSERT_TRUE(a.convergence().converged);
  EXPECT_LT(a.convergence().max_delta, 1e-12);
  EXPECT_LE(a.convergence().iterations, 10);
  for (std::int32_t l = 1; l <= d.L; ++l) EXPECT_NEAR(a.free_energies()(l), pymbar_f_l[l - 1], 1e-12) << l;
}

// Without energy bins the estimates differ from the histogram's by a fraction of their errors on the
// bundled run, whose bins are narrow against its energy distributions.
TEST(Binless, AgreesWithTheBinnedEstimatorWithinErrors) {
  const vorpel_test::BundledData& d = bundled();
  const Results binless = results_of(Analysis(d.u_kn, d.beta, d.l_kn, quiet()), d.u_kn, d.a_kn);
  const Results binned = results_of(Analysis(d.u_kn, d.beta, d.l_kn, quiet(Estimator::binned)), d.u_kn, d.a_kn);
  for (std::size_t l = 1; l < binless.f_l.size(); ++l) {
    EXPECT_NEAR(binless.f_l[l], binned.f_l[l], binless.df_l[l]) << l;
    EXPECT_NEAR(binless.df_l[l], binned.df_l[l], 0.05 * binned.df_l[l]) << l;
  }
  EXPECT_NEAR(binless.A, binned.A, binless.dA);
  EXPECT_NEAR(binless.at_target.energy.value, binned.at_target.energy.value, binless.at_target.energy.error);
  EXPECT_NEAR(binless.at_target.heat_capacity.value, binned.at_target.heat_capacity.value,
              binless.at_target.heat_capacity.error);
  for (std::size_t i = 0; i < binless.pmf_f.size(); ++i) {
    EXPECT_NEAR(binless.pmf_f[i], binned.pmf_f[i], 2.0 * binless.pmf_df[i]) << i;
  }
}

// Adding c to every energy moves f_l by (beta_l - beta_1) c and <U> by c, and nothing else; an
// observable shifted moves A alone, one scaled scales A and dA.
TEST(Binless, ResultsDoNotDependOnTheEnergyOrObservableOrigin) {
  struct Case {
    double energy_shift, observable_scale, observable_shift;
  };
  const Case cases[] = {{0.0, 1.0, 10.0},   {1000.0, 1.0, 0.0}, {-1000.0, 1.0, 0.0},
                        {-5.0e5, 1.0, 0.0}, {0.0, 3.0, 0.0},    {-5.0e5, -2.0, 1.0e4}};
  const vorpel_test::BundledData& d = bundled();
  const Results base = results_of(Analysis(d.u_kn, d.beta, d.l_kn, quiet()), d.u_kn, d.a_kn);
  const vorpel::RunHealth base_health = vorpel::compute_run_health(d.u_kn, d.l_kn, d.L);
  constexpr double tolerance = 1e-9;
  for (const Case& c : cases) {
    const std::string what = "energy shift " + std::to_string(c.energy_shift) + ", observable " +
                             std::to_string(c.observable_scale) + " a + " + std::to_string(c.observable_shift);
    const Array2<double> u_kn = transformed(d.u_kn, 1.0, c.energy_shift);
    const Array2<double> a_kn = transformed(d.a_kn, c.observable_scale, c.observable_shift);
    const Analysis a(u_kn, d.beta, d.l_kn, quiet());
    EXPECT_TRUE(a.convergence().converged) << what;
    const Results r = results_of(a, u_kn, a_kn);
    for (std::size_t l = 0; l < base.f_l.size(); ++l) {
      const double moved = (d.beta(static_cast<std::int32_t>(l) + 1) - d.beta(1)) * c.energy_shift;
      expect_near_relative(base.f_l[l], r.f_l[l] - moved, tolerance, what + ", f_l " + std::to_string(l));
      expect_near_relative(base.df_l[l], r.df_l[l], tolerance, what + ", df_l " + std::to_string(l));
    }
    expect_near_relative(base.A * c.observable_scale + c.observable_shift, r.A, tolerance, what + ", A");
    expect_near_relative(base.dA * std::fabs(c.observable_scale), r.dA, tolerance, what + ", dA");
    for (std::size_t i = 0; i < base.pmf_f.size(); ++i) {
      expect_near_relative(base.pmf_f[i], r.pmf_f[i], tolerance, what + ", F_i " + std::to_string(i));
      expect_near_relative(base.pmf_df[i], r.pmf_df[i], tolerance, what + ", dF_i " + std::to_string(i));
    }
    for (const auto& [b, t] : {std::pair{&base.at_target, &r.at_target}, std::pair{&base.between, &r.between}}) {
      expect_near_relative(b->energy.value + c.energy_shift, t->energy.value, tolerance, what + ", <U>");
      expect_near_relative(b->energy.error, t->energy.error, tolerance, what + ", d<U>");
      expect_near_relative(b->heat_capacity.value, t->heat_capacity.value, tolerance, what + ", Cv");
      expect_near_relative(b->heat_capacity.error, t->heat_capacity.error, tolerance, what + ", dCv");
    }
    // The run's health: the walkers' energy inefficiencies and the discard they suggest.
    const vorpel::RunHealth health = vorpel::compute_run_health(u_kn, d.l_kn, d.L);
    for (std::int32_t k = 1; k <= d.K; ++k) {
      expect_near_relative(base_health.energy_inefficiency_k(k), health.energy_inefficiency_k(k), tolerance,
                           what + ", g_k " + std::to_string(k));
    }
    EXPECT_EQ(health.suggested_discard, base_health.suggested_discard) << what;
    expect_near_relative(base_health.effective_samples, health.effective_samples, tolerance, what + ", samples");
    const double moved = (between_beta - d.beta(1)) * c.energy_shift;
    expect_near_relative(base.between.free_energy.value, r.between.free_energy.value - moved, tolerance, what + ", f");
    expect_near_relative(base.between.free_energy.error, r.between.free_energy.error, tolerance, what + ", df");
  }
}

std::vector<std::uint64_t> bits_of(const Results& r) {
  std::vector<double> all = r.f_l;
  for (const auto* v : {&r.df_l, &r.pmf_f, &r.pmf_df}) all.insert(all.end(), v->begin(), v->end());
  for (const auto* t : {&r.at_target, &r.between}) {
    all.insert(all.end(), {t->energy.value, t->energy.error, t->heat_capacity.value, t->heat_capacity.error,
                           t->free_energy.value, t->free_energy.error});
  }
  all.insert(all.end(), {r.A, r.dA});
  std::vector<std::uint64_t> bits;
  for (const double x : all) bits.push_back(std::bit_cast<std::uint64_t>(x));
  return bits;
}

TEST(Binless, ResultsAreTheSameBitsForEveryThreadCount) {
  const vorpel_test::BundledData& d = bundled();
  const auto one = bits_of(results_of(Analysis(d.u_kn, d.beta, d.l_kn, quiet(Estimator::binless, 1)), d.u_kn, d.a_kn));
  for (const std::int32_t threads : {2, 7, 15}) {
    const Analysis a(d.u_kn, d.beta, d.l_kn, quiet(Estimator::binless, threads));
    EXPECT_EQ(bits_of(results_of(a, d.u_kn, d.a_kn)), one) << threads << " threads";
  }
}

}  // namespace
