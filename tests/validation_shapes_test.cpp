// The science check on the shapes of real engines' data, simulated in memory with their exact answers:
// a wide ladder without a bath (16 temperatures, 60-700 K), energies near -5e5 (as GROMACS writes
// them) and one stored energy far outside its distribution. Every result must lie within `sigmas` of
// its own reported error from the exact answer (binless, the default estimator) or from the limit
// that 100 energy bins reach with unlimited data (binned: its bias is not an error of the
// uncertainty). The calibration over 100 seeds (docs/validation.md) gives rms z near 1, so a correct
// estimator exceeds 4.5 errors about once in 150000 comparisons.
//
// The controls show the checks can fail: on the wide ladder the binned estimator misses the exact
// cold-end free energies by many of its errors, which is the bias the binless estimator removes.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exact.hpp"
#include "exchange.hpp"
#include "model.hpp"
#include "program_run.hpp"
#include "scratch_folder.hpp"
#include "textio/reader.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/thermodynamics.hpp"

namespace {

using vorpel::Array1;
using vorpel::Estimator;
namespace sim = vorpel::sim;

constexpr double sigmas = 4.5;
constexpr std::int32_t nbins = sim::state_bins;
constexpr std::int32_t panels = 4;

// Temperatures (K) of the thermodynamics checks, beta formed as the simulator's ladder forms it.
const std::vector<double> check_temperatures = {60.0, 100.0, 200.0, 300.0, 450.0, 700.0};

// The answers a result is held to: the exact ones or the 100-energy-bin limit, for one data set.
struct Reference {
  Array1<double> f_l;
  double A = 0.0;
  Array1<double> F_i;  // -ln P_i / beta at the target, P_i normalised
  sim::Thermodynamics thermo;
};

struct Case {
  sim::Settings settings;
  sim::Run run;
  Array1<double> grid_beta;
  Reference exact, binned;
};

Array1<double> free_energies_of(const Array1<double>& p_i, double beta) {
  Array1<double> F(p_i.extent());
  for (std::int32_t i = 1; i <= p_i.extent(); ++i) F(i) = -std::log(p_i(i)) / beta;
  return F;
}

Case make_case(const sim::Settings& settings, const std::vector<double>& temperatures) {
  Case c{settings, sim::simulate(settings), Array1<double>(0), {}, {}};
  std::vector<double> inside;
  for (double t : temperatures)
    if (t >= settings.tmin && t <= settings.tmax) inside.push_back(t);
  c.grid_beta = Array1<double>(static_cast<std::int32_t>(inside.size()));
  for (std::int32_t g = 1; g <= c.grid_beta.extent(); ++g)
    c.grid_beta(g) = sim::target_beta * (sim::reference_temperature / inside[static_cast<std::size_t>(g - 1)]);
  double min_u = INFINITY;
  double max_u = -INFINITY;
  for (const double u : c.run.u_kn.elements()) {
    min_u = std::fmin(min_u, u);
    max_u = std::fmax(max_u, u);
  }
  const sim::Model model = settings.model();
  const sim::Answers exact = sim::exact_answers(c.run.beta_l, model, sim::target_beta, panels);
  const sim::Answers binned = sim::binned_limit(c.run.beta_l, model, sim::target_beta, min_u, max_u, panels);
  c.exact = {exact.f_l, exact.A, free_energies_of(exact.p_i, sim::target_beta),
             sim::exact_thermodynamics(c.grid_beta, c.run.beta_l(1), model, panels)};
  c.binned = {binned.f_l, binned.A, free_energies_of(binned.p_i, sim::target_beta),
              sim::binned_thermodynamics(c.run.beta_l, model, c.grid_beta, min_u, max_u, panels)};
  return c;
}

// Each check returns one line per violated bound (empty: all within bounds).
using Violations = std::vector<std::string>;

void check(Violations& out, const std::string& what, double value, double error, double reference) {
  if (!(error > 0.0 && std::isfinite(error)) || !(std::fabs(value - reference) <= sigmas * error))
    out.push_back(what + " = " + std::to_string(value) + " +- " + std::to_string(error) + " against " +
                  std::to_string(reference) + " (z = " + std::to_string((value - reference) / error) + ")");
}

// f_l (l >= 2), A and the PMF at the target, <U>, C_v/k_B and f - f_1 over the case's grid.
Violations compare(const Case& c, Estimator estimator, const Reference& ref, bool thermodynamics = true) {
  vorpel::Options options;
  options.estimator = estimator;
  options.progress = vorpel::Progress::none();
  const vorpel::Analysis analysis(c.run.u_kn, c.run.beta_l, c.run.l_kn, options);
  Violations out;
  if (!analysis.convergence().converged) out.push_back("the free energies did not converge");
  const std::int32_t L = c.run.beta_l.extent();
  Array1<double> df_l(L);
  vorpel::compute_free_energy_errors(analysis, c.run.l_kn, df_l);
  for (std::int32_t l = 2; l <= L; ++l)
    check(out, "f_" + std::to_string(l), analysis.free_energies()(l), df_l(l), ref.f_l(l));
  const vorpel::Estimate e = analysis.compute_expectation(sim::target_beta, c.run.a_kn);
  check(out, "A", e.value, e.error, ref.A);
  const vorpel::Pmf pmf = analysis.compute_pmf(sim::target_beta, c.run.psi_kn, nbins);
  double total = 0.0;
  for (std::int32_t i = 1; i <= nbins; ++i)
    if (std::isfinite(pmf.f_i(i))) total += std::exp(-sim::target_beta * pmf.f_i(i));
  for (std::int32_t i = 1; i <= nbins; ++i)
    check(out, "F_" + std::to_string(i), pmf.f_i(i) + std::log(total) / sim::target_beta, pmf.df_i(i), ref.F_i(i));
  if (!thermodynamics) return out;
  for (std::int32_t g = 1; g <= c.grid_beta.extent(); ++g) {
    const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(analysis, c.grid_beta(g), c.run.u_kn, c.run.l_kn);
    const std::string at = " at beta " + std::to_string(c.grid_beta(g));
    check(out, "<U>" + at, t.energy.value, t.energy.error, ref.thermo.energy(g));
    check(out, "C_v/k_B" + at, t.heat_capacity.value, t.heat_capacity.error, ref.thermo.heat_capacity(g));
    if (g > 1 || c.grid_beta(g) != c.run.beta_l(1))
      check(out, "f - f_1" + at, t.free_energy.value, t.free_energy.error, ref.thermo.free_energy(g));
  }
  return out;
}

// The same results of the binless estimator, each held to its bootstrap error.
Violations compare_bootstrap(const Case& c, const Reference& ref, std::int32_t replicates) {
  vorpel::BootstrapInput in{c.run.u_kn,          c.run.beta_l, c.run.l_kn,        std::nullopt,
                            c.run.psi_kn.view(), nbins,        c.run.a_kn.view(), {sim::target_beta}};
  for (std::int32_t g = 1; g <= c.grid_beta.extent(); ++g) in.target_beta.push_back(c.grid_beta(g));
  const vorpel::Bootstrap b = vorpel::run_bootstrap(in, replicates, 1, 0);
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  const vorpel::Analysis analysis(c.run.u_kn, c.run.beta_l, c.run.l_kn, options);
  using Replicate = vorpel::BootstrapReplicate;
  Violations out;
  for (std::size_t l = 1; l < b.replicates[0].f_l.size(); ++l) {
    const double error = vorpel::bootstrap_error(b, [l](const Replicate& r) { return r.f_l[l]; });
    const auto at = static_cast<std::int32_t>(l) + 1;
    check(out, "f_" + std::to_string(at), analysis.free_energies()(at), error, ref.f_l(at));
  }
  check(out, "A", analysis.compute_expectation(sim::target_beta, c.run.a_kn).value,
        vorpel::bootstrap_error(b, [](const Replicate& r) { return r.targets[0].A; }), ref.A);
  const vorpel::Pmf pmf = analysis.compute_pmf(sim::target_beta, c.run.psi_kn, nbins);
  double total = 0.0;
  for (std::int32_t i = 1; i <= nbins; ++i) total += std::exp(-sim::target_beta * pmf.f_i(i));
  for (std::size_t i = 0; i < static_cast<std::size_t>(nbins); ++i) {
    const auto bin = static_cast<std::int32_t>(i) + 1;
    check(out, "F_" + std::to_string(bin), pmf.f_i(bin) + std::log(total) / sim::target_beta,
          vorpel::bootstrap_error(b, [i](const Replicate& r) { return r.targets[0].f_i[i]; }), ref.F_i(bin));
  }
  for (std::size_t g = 1; g < b.replicates[0].targets.size(); ++g) {
    const auto at = static_cast<std::int32_t>(g);
    const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(analysis, c.grid_beta(at), c.run.u_kn, c.run.l_kn);
    const std::string where = " at beta " + std::to_string(c.grid_beta(at));
    check(out, "<U>" + where, t.energy.value,
          vorpel::bootstrap_error(b, [g](const Replicate& r) { return r.targets[g].energy; }), ref.thermo.energy(at));
    check(out, "C_v/k_B" + where, t.heat_capacity.value,
          vorpel::bootstrap_error(b, [g](const Replicate& r) { return r.targets[g].heat_capacity; }),
          ref.thermo.heat_capacity(at));
    if (c.grid_beta(at) != c.run.beta_l(1))  // f_1 - f_1 is 0 in every replicate
      check(out, "f - f_1" + where, t.free_energy.value,
            vorpel::bootstrap_error(b, [g](const Replicate& r) { return r.targets[g].free_energy; }),
            ref.thermo.free_energy(at));
  }
  return out;
}

std::string joined(const Violations& v) {
  std::string text;
  for (const std::string& line : v) text += line + "\n";
  return text;
}

// 16 temperatures from 60 K to 700 K, the torsion alone: U = V(psi), narrow energy distributions.
const Case& wide_ladder() {
  static const Case c = [] {
    sim::Settings s;
    s.seed = 11;
    s.replicas = 16;
    s.tmin = 60.0;
    s.tmax = 700.0;
    s.bath_dimension = 0;
    s.snapshots = 10000;
    return make_case(s, check_temperatures);
  }();
  return c;
}

// The bundled data set's model with every stored energy 5e5 lower.
const Case& shifted_origin() {
  static const Case c = [] {
    sim::Settings s;
    s.seed = 12;
    s.snapshots = 4000;
    s.energy_offset = -5e5;
    return make_case(s, check_temperatures);
  }();
  return c;
}

// The bundled data set's model with one stored energy of 1000 (the others below 45) at replica 3,
// snapshot 2000 of 4000.
const Case& one_outlier() {
  static const Case c = [] {
    sim::Settings s;
    s.seed = 13;
    s.snapshots = 4000;
    s.outlier_energy = 1000.0;
    s.outlier_replica = 3;
    s.outlier_snapshot = 2000;
    return make_case(s, {300.0, 400.0});
  }();
  return c;
}

TEST(ValidationShapes, TheSimulatedRunsHaveTheirShapes) {
  const Case& wide = wide_ladder();
  EXPECT_EQ(wide.run.beta_l.extent(), 16);
  EXPECT_NEAR(wide.run.temperature_l(16) / wide.run.temperature_l(1), 700.0 / 60.0, 1e-12);
  EXPECT_EQ(wide.grid_beta.extent(), 6);
  const Case& shifted = shifted_origin();
  for (const double u : shifted.run.u_kn.elements()) ASSERT_TRUE(u > -5.0001e5 && u < -4.999e5) << u;
  // The shift is in the exact answers as well: f_l gains (beta_l - beta_1) c.
  EXPECT_NEAR(shifted.exact.f_l(10), -11.0474 + (shifted.run.beta_l(10) - shifted.run.beta_l(1)) * -5e5, 1e-3);
  const Case& outlier = one_outlier();
  ASSERT_TRUE(outlier.run.outlier.has_value());
  EXPECT_EQ(outlier.run.u_kn(3, 2000), 1000.0);
  EXPECT_EQ(outlier.run.outlier->item, 1999 * 10 + 3);
}

TEST(ValidationShapes, WideLadderBinlessAgreesWithExact) {
  const Violations v = compare(wide_ladder(), Estimator::binless, wide_ladder().exact);
  EXPECT_TRUE(v.empty()) << joined(v);
}

// The ladder on which blocks of the energy's correlation length alone gave errors 15-20% too small:
// the bootstrap's errors, too, must hold the exact answers.
TEST(ValidationShapes, WideLadderBootstrapErrorsHoldTheExactAnswers) {
  const Violations v = compare_bootstrap(wide_ladder(), wide_ladder().exact, 40);
  EXPECT_TRUE(v.empty()) << joined(v);
}

TEST(ValidationShapes, WideLadderBinnedAgreesWithItsBinnedLimit) {
  const Violations v = compare(wide_ladder(), Estimator::binned, wide_ladder().binned);
  EXPECT_TRUE(v.empty()) << joined(v);
}

TEST(ValidationShapes, EnergiesNearMinusFiveHundredThousandAgreeWithExact) {
  const Violations v = compare(shifted_origin(), Estimator::binless, shifted_origin().exact);
  EXPECT_TRUE(v.empty()) << joined(v);
}

// At 300 K and 400 K the outlier carries no weight; what it must not do is spoil the free energies,
// the expectation, the PMF or the thermodynamics there (the binned estimator's 100 bins would span
// 0 to 1000 kcal/mol, with every other energy in the first five).
TEST(ValidationShapes, OneOutlierDoesNotDistortTheBinlessEstimates) {
  const Violations v = compare(one_outlier(), Estimator::binless, one_outlier().exact);
  EXPECT_TRUE(v.empty()) << joined(v);
}

// The outlier check names the one bad energy and nothing else: a cold walker's rare visits to a higher
// well lie far out in its own narrow distribution but are ordinary at hotter temperatures, and the
// shifted origin moves only the medians.
TEST(ValidationShapes, OnlyTheBadEnergyIsAnOutlier) {
  const auto outliers = [](const Case& c) {
    return vorpel::find_energy_outliers(c.run.u_kn, c.run.l_kn, c.run.beta_l.extent());
  };
  EXPECT_TRUE(outliers(wide_ladder()).empty());
  EXPECT_TRUE(outliers(shifted_origin()).empty());
  const std::vector<vorpel::EnergyOutlier> found = outliers(one_outlier());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].walker, 3);
  EXPECT_EQ(found[0].snapshot, 2000);
}

// The control: the binned estimator's cold-end free energies on the wide ladder are off the exact
// answers by many of their errors (its 100 bins are too coarse for energy distributions this
// narrow: over 100 seeds of this size f_2 by -10.4 and f_3 by -7.2 errors on average, as its
// 100-bin limit predicts), so the comparison with the exact answers can fail.
TEST(ValidationShapesCanFail, WideLadderBinnedMissesTheExactColdEnd) {
  const Violations v = compare(wide_ladder(), Estimator::binned, wide_ladder().exact, false);
  std::int32_t free_energies = 0;
  for (const std::string& line : v) free_energies += line.rfind("f_", 0) == 0 ? 1 : 0;
  EXPECT_GE(free_energies, 2) << joined(v);
}

// vorpel-simulate's shapes through the program: exact.json names what each shape changed, options
// beside a shape win wherever they stand, and shapes combine.
class SimulatorShapes : public vorpel_test::ScratchFolderTest {
 protected:
  SimulatorShapes() : ScratchFolderTest("vorpel-simulator-shapes") {}

  vorpel_test::ProgramRun simulate(std::vector<std::string> args) const {
    args.insert(args.end(), {"--out", dir_.string()});
    return vorpel_test::run_program(VORPEL_SIMULATE_PATH, args, dir_);
  }
  nlohmann::json exact() const { return nlohmann::json::parse(textio::slurp_file((dir_ / "exact.json").string())); }
  std::vector<double> energies(std::size_t count) const {
    std::vector<double> u(count);
    textio::read_file((dir_ / "energies.dat").string(), u);
    return u;
  }
};

TEST_F(SimulatorShapes, WideLadderWithOffsetCombineAndAnOptionBesideThemWins) {
  const vorpel_test::ProgramRun run =
      simulate({"--tmax", "600", "--shape", "wide-ladder", "--shape=offset", "--snapshots", "20"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json e = exact();
  EXPECT_EQ(e["replicas"], 16);
  EXPECT_EQ(e["bath_dimension"], 0);
  EXPECT_EQ(e["energy_offset"], -5e5);
  EXPECT_EQ(e["temperatures_K"].front(), 60.0);
  EXPECT_DOUBLE_EQ(e["temperatures_K"].back().get<double>(), 600.0);
  EXPECT_FALSE(e.contains("outlier_item"));
  EXPECT_FALSE(e.contains("barrier_scale"));
  for (const double u : energies(16 * 20)) ASSERT_TRUE(u > -5e5 && u < -5e5 + 10.0) << u;
}

TEST_F(SimulatorShapes, HelpPrintsUsageAndOutMakesItsFolder) {
  const vorpel_test::ProgramRun help = vorpel_test::run_program(VORPEL_SIMULATE_PATH, {"--help"}, dir_);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: vorpel-simulate [--shape NAME]...", 0), 0u) << help.out;
  const std::filesystem::path nested = dir_ / "a" / "b";
  const vorpel_test::ProgramRun run =
      vorpel_test::run_program(VORPEL_SIMULATE_PATH, {"--snapshots", "20", "--out", nested.string()}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(nested / "exact.json"));
}

TEST_F(SimulatorShapes, TheOutlierSitsWhereExactJsonSays) {
  const vorpel_test::ProgramRun run = simulate({"--shape", "outlier", "--snapshots", "30", "--outlier-at", "4:7"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json e = exact();
  EXPECT_EQ(e["outlier_replica"], 4);
  EXPECT_EQ(e["outlier_snapshot"], 7);
  EXPECT_EQ(e["outlier_item"], 6 * 10 + 4);
  EXPECT_EQ(e["outlier_energy"], 1000.0);
  const std::vector<double> u = energies(10 * 30);
  for (std::size_t j = 0; j < u.size(); ++j) EXPECT_EQ(u[j] == 1000.0, j == 6 * 10 + 3) << "item " << j + 1;
  EXPECT_LT(e["outlier_replaced_energy"].get<double>(), 60.0);
  EXPECT_NE(run.out.find("Outlier: replica 4, snapshot 7 (item 64 of energies.dat) holds 1000"), std::string::npos)
      << run.out;
}

TEST_F(SimulatorShapes, HighBarriersAreCrossedRarely) {
  const vorpel_test::ProgramRun plain = simulate({"--snapshots", "2000"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(exact().contains("barrier_crossings"));
  const vorpel_test::ProgramRun run = simulate({"--shape", "high-barrier", "--snapshots", "2000"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json e = exact();
  EXPECT_EQ(e["barrier_scale"], 3.5);
  // The bundled settings cross a barrier about 800 times in 2000 snapshots; 3.5 times higher, a few.
  EXPECT_LT(e["barrier_crossings"].get<int>(), 40);
  EXPECT_NE(plain.out.find("Barrier crossings"), std::string::npos);
}

TEST_F(SimulatorShapes, UnknownShapesAndBadPlacesAreRefused) {
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Refusal> cases = {
      {{"--shape", "narrow"}, "unknown shape 'narrow' (wide-ladder, offset, outlier or high-barrier)"},
      {{"--outlier", "1e3", "--outlier-at", "3"}, "--outlier-at takes REPLICA:SNAPSHOT"},
      {{"--outlier", "1e3", "--outlier-at", "11:1", "--snapshots", "5"}, "must lie inside the run"},
      {{"--barrier-scale", "0"}, "the barrier scale must be positive"},
      {{"--bath", "3"}, "the bath dimension must be 0 or even"},
  };
  for (const Refusal& c : cases) {
    const vorpel_test::ProgramRun run = simulate(c.args);
    EXPECT_NE(run.status, 0) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
