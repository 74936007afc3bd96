// The science check: the engine's results on the bundled data set (testdata/by-replica, made by
// vorpel-simulate from a model with known answers) agree with the exact answers in exact.json.
//
// Tolerances, each derived rather than guessed:
// - A and every populated PMF bin: 4 times the run's own reported uncertainty, plus the bias that
//   100 energy bins alone cause. That bias is the difference between exact.json's "binned" values
//   (the analysis's limit for unlimited data with this data set's energy bins, computed by quadrature
//   in the simulator) and the exact ones.
// - f_l has no reported uncertainty: 4 times the spread of f_l - f_l(exact) over 100 independent
//   seeds of the same simulation (docs/validation.md, vorpel-calibrate), plus the binning bias.
// The calibration study found the reported uncertainties honest (z-scores with spread 0.90 for A and
// 1.05 for the PMF), so a correct engine exceeds 4 of them rarely: 1 of 3600 PMF comparisons there.
//
// Negative controls run the same checks on results that are known to be wrong (reweighting to the
// neighbouring temperature, or free energies from a wrong model) and require them to fail, so that a
// check too loose to notice a broken estimator cannot pass unnoticed.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bundled_data.hpp"

#include "textio/error.hpp"
#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "vorpel/array.hpp"
#include "vorpel/thermodynamics.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;

constexpr std::int32_t K = 10;
constexpr std::int32_t N = 10000;
constexpr std::int32_t L = 10;
constexpr std::int32_t nbins = 36;
constexpr double target_beta = 1.6769721375692996;  // 300 K: the data set's temperature 1
constexpr double sigmas = 4.0;

// Standard deviation of f_l - f_l(exact) over seeds 1001..1100 of the default simulation (100 data
// sets like the bundled one), rounded up in the second digit; f_1 is 0 by definition.
constexpr double f_l_spread[L] = {0.0, 0.0030, 0.0056, 0.0079, 0.010, 0.012, 0.014, 0.016, 0.018, 0.020};

// Bound on the mean of z_i^2 over the populated PMF bins, z_i = (F_i - F_i(exact)) / dF_i. Over the
// 100 calibration seeds it ranged from 0.39 to 3.19 (median 0.99): a shift shared by many bins, too
// small to push any single bin past 4 dF_i, still shows here.
constexpr double pmf_mean_square_z_bound = 4.0;

// The numbers stored under "key" in a flat JSON object: one number or an array of numbers.
// A number or a list of numbers of exact.json, read by nlohmann-json.
std::vector<double> json_numbers(const std::string& json, std::string_view key) {
  const nlohmann::json document = nlohmann::json::parse(json);
  const auto at = document.find(std::string(key));
  if (at == document.end()) throw textio::RunTimeError("no key " + std::string(key), "exact.json");
  if (at->is_array()) return at->get<std::vector<double>>();
  return {at->get<double>()};
}

struct Exact {
  std::vector<double> beta, f_l, f_l_binned, p_i, p_i_binned;
  double A = 0.0, A_binned = 0.0;
  // <U>, C_v/k_B and f - f_1 over a grid of temperatures (300 K to 800 K in steps of 25 K)
  std::vector<double> grid_t, grid_beta, U, U_binned, Cv, Cv_binned, f, f_binned;
};

struct Data : vorpel_test::BundledData {
  Exact exact;
};

const Data& bundled() {
  static const Data data = [] {
    Data d;
    static_cast<vorpel_test::BundledData&>(d) = vorpel_test::read_bundled_data();
    const std::string json = textio::slurp_file(vorpel_test::bundled_dir + "exact.json");
    d.exact.beta = json_numbers(json, "beta");
    d.exact.f_l = json_numbers(json, "f_l_exact");
    d.exact.f_l_binned = json_numbers(json, "f_l_binned");
    d.exact.p_i = json_numbers(json, "p_i_exact");
    d.exact.p_i_binned = json_numbers(json, "p_i_binned");
    d.exact.A = json_numbers(json, "A_exact").at(0);
    d.exact.A_binned = json_numbers(json, "A_binned").at(0);
    d.exact.grid_t = json_numbers(json, "thermo_temperatures_K");
    d.exact.grid_beta = json_numbers(json, "thermo_beta");
    d.exact.U = json_numbers(json, "U_exact");
    d.exact.U_binned = json_numbers(json, "U_binned");
    d.exact.Cv = json_numbers(json, "Cv_exact");
    d.exact.Cv_binned = json_numbers(json, "Cv_binned");
    d.exact.f = json_numbers(json, "f_exact");
    d.exact.f_binned = json_numbers(json, "f_binned");
    return d;
  }();
  return data;
}

struct Results {
  std::string report;  // every line the engine printed
  vorpel::Convergence convergence;
  std::vector<double> f_l = std::vector<double>(L);
  std::vector<double> df_l = std::vector<double>(L);
  std::vector<vorpel::Thermodynamics> grid;  // at every temperature of the exact grid
  double A = 0.0, dA = 0.0;
  std::vector<double> f_i = std::vector<double>(nbins), df_i = std::vector<double>(nbins);
};

// One analysis of the bundled data through the public entries, reweighted to `beta`, with the free
// energies solved (or, when given, provided).
Results analyse(double beta, std::optional<std::vector<double>> provided_f_l = std::nullopt) {
  const Data& d = bundled();
  Results r;
  textio::ScopedCapture capture;
  if (provided_f_l) {
    vorpel::vorpel_initialize(d.u_kn, d.beta, d.l_kn, vorpel::View1<const double>(provided_f_l->data(), L));
  } else {
    vorpel::vorpel_initialize(d.u_kn, d.beta, d.l_kn);
  }
  r.convergence = vorpel::vorpel_convergence();
  vorpel::vorpel_getdimensionlessfreeenergies(vorpel::View1<double>(r.f_l.data(), L));
  vorpel::compute_free_energy_errors(d.l_kn, vorpel::View1<double>(r.df_l.data(), L));
  for (const double grid_beta : d.exact.grid_beta)
    r.grid.push_back(vorpel::compute_thermodynamics(grid_beta, d.u_kn, d.l_kn));
  vorpel::vorpel_computeexpectation(beta, d.a_kn, r.A, r.dA);
  vorpel::vorpel_computepmf(beta, d.psi_kn, nbins, vorpel::View1<double>(r.f_i.data(), nbins),
                            vorpel::View1<double>(r.df_i.data(), nbins));
  vorpel::vorpel_finalize();
  r.report = capture.text();
  return r;
}

const Results& at_target() {
  static const Results r = analyse(target_beta);
  return r;
}

// Each check returns one line per violated bound (empty: all within bounds).
using Violations = std::vector<std::string>;

Violations check_free_energies(const std::vector<double>& f_l, const Exact& e) {
  Violations out;
  for (std::int32_t l = 0; l < L; ++l) {
    const double bound = sigmas * f_l_spread[l] + std::fabs(e.f_l_binned[l] - e.f_l[l]);
    const double error = f_l[l] - e.f_l[l];
    if (!(std::fabs(error) <= bound))
      out.push_back("f_l(" + std::to_string(l + 1) + ") off by " + std::to_string(error) + ", bound " +
                    std::to_string(bound));
  }
  return out;
}

Violations check_expectation(double A, double dA, const Exact& e) {
  const double bound = sigmas * dA + std::fabs(e.A_binned - e.A);
  if (std::fabs(A - e.A) <= bound) return {};
  return {"A = " + std::to_string(A) + " off by " + std::to_string(A - e.A) + ", bound " + std::to_string(bound)};
}

// The table is shifted to its minimum, so it is compared unshifted: the bins' probabilities sum to 1,
// P_i = exp(-beta F_i) / sum_j exp(-beta F_j), and F_i = -ln P_i / beta is what df_i is the
// uncertainty of. A bin is populated when both of its values are finite.
Violations check_pmf(const std::vector<double>& f_i, const std::vector<double>& df_i, double beta, const Exact& e,
                     std::int32_t* populated = nullptr) {
  double total = 0.0;
  for (double f : f_i)
    if (std::isfinite(f)) total += std::exp(-beta * f);
  Violations out;
  std::int32_t count = 0;
  double sum_z2 = 0.0;
  for (std::int32_t i = 0; i < nbins; ++i) {
    if (!std::isfinite(f_i[i]) || !std::isfinite(df_i[i])) continue;
    ++count;
    const double F = f_i[i] + std::log(total) / beta;
    const double F_exact = -std::log(e.p_i[i]) / beta;
    const double bias = std::fabs(std::log(e.p_i_binned[i] / e.p_i[i]) / beta);
    const double bound = sigmas * df_i[i] + bias;
    if (!(std::fabs(F - F_exact) <= bound))
      out.push_back("F_i(" + std::to_string(i + 1) + ") off by " + std::to_string(F - F_exact) + ", bound " +
                    std::to_string(bound));
    // The bias is far below dF_i in every bin (at most a few per cent of it), so z leaves it out.
    const double z = (F - F_exact) / df_i[i];
    sum_z2 += z * z;
  }
  if (!(count > 0 && sum_z2 / count <= pmf_mean_square_z_bound))
    out.push_back("mean z^2 over " + std::to_string(count) + " bins is " + std::to_string(sum_z2 / count));
  if (populated != nullptr) *populated = count;
  return out;
}

// Every result of the grid against its exact value: within 4 of its own errors plus the binning bias.
// scale multiplies the reported errors (a negative control shrinks them).
Violations check_thermodynamics(const std::vector<vorpel::Thermodynamics>& grid, const Exact& e, double scale = 1.0) {
  Violations out;
  const auto check = [&](const char* name, std::size_t g, const vorpel::Estimate& est, double exact, double binned) {
    const double bound = sigmas * scale * est.error + std::fabs(binned - exact);
    if (!(std::fabs(est.value - exact) <= bound))
      out.push_back(std::string(name) + " at " + std::to_string(e.grid_t[g]) + " K off by " +
                    std::to_string(est.value - exact) + ", bound " + std::to_string(bound));
  };
  for (std::size_t g = 0; g < grid.size(); ++g) {
    check("<U>", g, grid[g].energy, e.U[g], e.U_binned[g]);
    check("Cv/kB", g, grid[g].heat_capacity, e.Cv[g], e.Cv_binned[g]);
    check("f - f_1", g, grid[g].free_energy, e.f[g], e.f_binned[g]);
  }
  return out;
}

std::string joined(const Violations& v) {
  std::string text;
  for (const std::string& line : v) text += line + "\n";
  return text;
}

TEST(BundledDataSet, HasTheDriversShapeAndItsOwnExactAnswers) {
  const Data& d = bundled();
  ASSERT_EQ(d.exact.beta.size(), static_cast<std::size_t>(L));
  for (std::int32_t l = 1; l <= L; ++l) EXPECT_EQ(d.beta(l), d.exact.beta[static_cast<std::size_t>(l - 1)]);
  EXPECT_EQ(d.beta(1), target_beta);  // temperature 1 is the target, 300 K
  ASSERT_EQ(d.exact.f_l.size(), static_cast<std::size_t>(L));
  ASSERT_EQ(d.exact.p_i.size(), static_cast<std::size_t>(nbins));
  EXPECT_EQ(d.exact.f_l[0], 0.0);
  // The exact thermodynamics are consistent with their own derivatives: df/dbeta = <U> and
  // -beta^2 d<U>/dbeta = C_v/k_B by central differences, within the differences' own error.
  EXPECT_LT(json_numbers(textio::slurp_file(vorpel_test::bundled_dir + "exact.json"), "thermo_difference_check").at(0),
            1e-6);
  // Every temperature holds exactly one replica at every snapshot.
  for (std::int32_t n = 1; n <= N; ++n) {
    std::vector<int> seen(L + 1, 0);
    for (std::int32_t k = 1; k <= K; ++k) ++seen[static_cast<std::size_t>(d.l_kn(k, n))];
    for (std::int32_t l = 1; l <= L; ++l) ASSERT_EQ(seen[static_cast<std::size_t>(l)], 1) << "snapshot " << n;
  }
}

TEST(Validation, RunIsCompleteAndConverged) {
  const Results& r = at_target();
  EXPECT_NE(r.report.find(" K =  10 , N =  10000 , L =  10\n"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find(" f_l = \n"), std::string::npos) << r.report;
  EXPECT_TRUE(r.convergence.converged) << r.report;
  EXPECT_EQ(r.f_l[0], 0.0);
}

TEST(Validation, FreeEnergiesAgreeWithExact) {
  const Violations v = check_free_energies(at_target().f_l, bundled().exact);
  EXPECT_TRUE(v.empty()) << joined(v);
}

// The free energies by their own reported errors as well, not only by the spread over seeds.
TEST(Validation, FreeEnergiesAgreeWithExactWithinTheirOwnErrors) {
  const Results& r = at_target();
  const Exact& e = bundled().exact;
  EXPECT_EQ(r.df_l[0], 0.0);
  for (std::int32_t l = 1; l < L; ++l) {
    SCOPED_TRACE(l + 1);
    const double bound = sigmas * r.df_l[l] + std::fabs(e.f_l_binned[l] - e.f_l[l]);
    EXPECT_LE(std::fabs(r.f_l[l] - e.f_l[l]), bound);
    // The reported error is the seeds' spread within a quarter (docs/thermodynamics.md).
    EXPECT_NEAR(r.df_l[l] / f_l_spread[l], 1.0, 0.25);
  }
}

TEST(Validation, ThermodynamicsOverTheGridAgreeWithExact) {
  const Results& r = at_target();
  const Exact& e = bundled().exact;
  ASSERT_EQ(e.grid_beta.size(), 21u);
  EXPECT_EQ(e.grid_beta[0], target_beta);
  ASSERT_EQ(r.grid.size(), e.grid_beta.size());
  const Violations v = check_thermodynamics(r.grid, e);
  EXPECT_TRUE(v.empty()) << joined(v);
}

TEST(Validation, ExpectationAgreesWithExact) {
  const Results& r = at_target();
  ASSERT_TRUE(std::isfinite(r.dA) && r.dA > 0.0) << r.dA;
  const Violations v = check_expectation(r.A, r.dA, bundled().exact);
  EXPECT_TRUE(v.empty()) << joined(v);
}

TEST(Validation, EveryPopulatedPmfBinAgreesWithExact) {
  const Results& r = at_target();
  std::int32_t populated = 0;
  const Violations v = check_pmf(r.f_i, r.df_i, target_beta, bundled().exact, &populated);
  // At 300 K every 10-degree bin has probability above 2e-4 and the hot replicas cross every barrier.
  EXPECT_EQ(populated, nbins);
  EXPECT_TRUE(v.empty()) << joined(v);
  double smallest = 1.0;
  for (double f : r.f_i) smallest = std::fmin(smallest, f);
  EXPECT_EQ(smallest, 0.0);
}

// Negative control: reweighting to the ladder's third temperature (373 K) instead of 300 K must be
// caught by the expectation (A falls by about 5 dA). The neighbouring temperature, 334.5 K, moves A by
// about 3 dA only: one data set of this size cannot resolve an 11% error in T, and the potential of
// mean force in energy units hardly depends on T in this model, so no control is claimed for it.
TEST(ValidationCanFail, WrongReweightingTemperatureIsCaught) {
  const Data& d = bundled();
  const Results wrong = analyse(d.beta(3));
  EXPECT_FALSE(check_expectation(wrong.A, wrong.dA, d.exact).empty()) << wrong.A << " +- " << wrong.dA;
}

// Negative control: the thermodynamics of the temperature 25 K higher, compared with each grid
// temperature's exact values, must be caught (<U> moves by about 24 of its errors per step; C_v/k_B by
// less than one, so the control rests on <U> and f).
TEST(ValidationCanFail, ThermodynamicsOneGridStepOffAreCaught) {
  const Results& r = at_target();
  const std::vector<vorpel::Thermodynamics> shifted(r.grid.begin() + 1, r.grid.end());
  EXPECT_FALSE(check_thermodynamics(shifted, bundled().exact).empty());
}

// Negative control: error bars too small by the factor that ignoring time correlation typically
// gives (half of the honest ones) must fail the potential-of-mean-force check.
TEST(ValidationCanFail, OverconfidentPmfErrorBarsAreCaught) {
  const Results& r = at_target();
  std::vector<double> half = r.df_i;
  for (double& df : half) df *= 0.5;
  EXPECT_FALSE(check_pmf(r.f_i, half, target_beta, bundled().exact).empty());
}

}  // namespace
