// The binless estimator: its solution against an independent one, its convergence, and the same bits
// for every thread count (its invariance to the energy and observable origins: origin_invariance_test).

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

namespace {

// N var g of a series s by its literal lag sums: rho(t) = (sum of s_q s_(q+t) / (N - t) - mean^2) /
// (ss / (N - 1)), ss the centred sum of squares, over lags t = 1, 2, 4, 7, ... (the gap growing by one
// after each) below N - 1 until the first rho that is not positive.
double literal_walker_term(const std::vector<double>& s) {
  const auto N = static_cast<std::int32_t>(s.size());
  double sum = 0.0;
  double squares = 0.0;
  for (const double v : s) {
    sum += v;
    squares += v * v;
  }
  const double mean = sum / N;
  const double ss = squares - N * mean * mean;
  if (!(ss > 0.0)) return 0.0;
  double g = 1.0;
  for (std::int32_t t = 1, dt = 1; t < N - 1; t += dt, ++dt) {
    double lagged = 0.0;
    for (std::int32_t q = 0; q + t < N; ++q)
      lagged += s[static_cast<std::size_t>(q)] * s[static_cast<std::size_t>(q + t)];
    const double rho = (lagged / (N - t) - mean * mean) / (ss / (N - 1));
    if (!(rho > 0.0)) break;
    g += 2.0 * dt * rho * (1.0 - static_cast<double>(t) / N);
  }
  return N * (ss / (N - 1)) * g;
}

}  // namespace

// The PMF's errors against every walker's linearised series (1_i - P_i) w of every bin, its lag sums
// formed literally: the joint pass over the pairs of several lags at once, which every bin shares,
// must give each bin's own sums.
TEST(Binless, PmfErrorsAreThoseOfEveryWalkersLinearisedSeries) {
  const vorpel_test::BundledData& d = bundled();
  const Analysis a(d.u_kn, d.beta, d.l_kn, quiet(Estimator::binless, 3));
  constexpr std::int32_t nbins = 36;
  const vorpel::Pmf pmf = a.compute_pmf(target_beta, d.psi_kn, nbins);
  const Array2<double> w_kn = a.compute_weights(target_beta);
  const std::int32_t K = w_kn.extent(1);
  const std::int32_t N = w_kn.extent(2);
  std::vector<double> p_i(nbins, 0.0);
  double total = 0.0;
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      p_i[static_cast<std::size_t>(d.psi_kn(k, n) - 1)] += w_kn(k, n);
      total += w_kn(k, n);
    }
  }
  for (double& p : p_i) p /= total;
  std::vector<double> s(static_cast<std::size_t>(N));
  for (std::int32_t i = 1; i <= nbins; ++i) {
    const double P = p_i[static_cast<std::size_t>(i - 1)];
    double var = 0.0;
    for (std::int32_t k = 1; k <= K; ++k) {
      for (std::int32_t n = 1; n <= N; ++n) {
        s[static_cast<std::size_t>(n - 1)] = ((d.psi_kn(k, n) == i ? 1.0 : 0.0) - P) * w_kn(k, n);
      }
      var += literal_walker_term(s);
    }
    const double df = std::sqrt(var) / total / P / target_beta;
    EXPECT_NEAR(pmf.df_i(i), df, 1e-9 * df) << "bin " << i;
  }
}
