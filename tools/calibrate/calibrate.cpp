// vorpel-calibrate: runs the simulator for many seeds, analyses every data set with the engine in
// memory (the same values the files would hold: they are written in round-trip form) and writes one
// table of results beside the exact answers, for summarize.py to turn into the calibration study.
//
//   vorpel-calibrate [--first-seed S] [--seeds COUNT] [--snapshots N] [--bootstrap B] [--out FILE]
//                    [--estimator binless|binned]
//
// The weighted-histogram study of docs/validation.md and tools/calibrate/broken_estimators.sh use
// --estimator binned; calibrate.py calibrates both estimators through the vorpel program.
//
// Table rows, tab-separated: seed, quantity, index, value, uncertainty, exact, binned.
//   A  0  <A>        dA     A_exact     A_binned
//   f  l  f_l        df_l   f_l exact   f_l binned
//   F  i  F_i        dF_i   F_i exact   F_i binned   (F_i = -ln P_i / beta, unshifted, sum P_i = 1)
//   U, Cv, ft  g     <U>, C_v/k_B, f - f_1 at grid temperature g (300 K + 100 K (g - 1), g = 1..6),
//                    each with its error
// With --bootstrap B (seed 1 of the bootstrap for every data set) the same rows again, named bA, bf,
// bF, bU, bCv, bft, with the bootstrap's error as the uncertainty.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles.hpp"
#include "exact.hpp"
#include "exchange.hpp"
#include "model.hpp"
#include "option_value.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/thermodynamics.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using namespace vorpel::sim;
using vorpel::Array1;
using vorpel::sim::Thermodynamics;

// -ln P_i / beta with P_i normalised over the bins: undoes the shift of the potential of mean force.
Array1<double> unshifted(const Array1<double>& f_i, double beta) {
  double total = 0.0;
  for (std::int32_t i = 1; i <= f_i.extent(); ++i) total += std::exp(-beta * f_i(i));
  Array1<double> out(f_i.extent());
  for (std::int32_t i = 1; i <= f_i.extent(); ++i) out(i) = f_i(i) + std::log(total) / beta;
  return out;
}

Array1<double> from_probabilities(const Array1<double>& p_i, double beta) {
  Array1<double> out(p_i.extent());
  for (std::int32_t i = 1; i <= p_i.extent(); ++i) out(i) = -std::log(p_i(i)) / beta;
  return out;
}

void run(const std::vector<std::string_view>& args) {
  std::uint64_t first_seed = 1001;
  std::int32_t count = 40;
  Settings settings;
  std::string out = "calibration.tsv";
  std::int32_t replicates = 0;
  vorpel::Estimator estimator = vorpel::Estimator::binless;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--first-seed")
      first_seed = parse<std::uint64_t>(args[i], args[i + 1]);
    else if (args[i] == "--seeds")
      count = parse<std::int32_t>(args[i], args[i + 1]);
    else if (args[i] == "--snapshots")
      settings.snapshots = parse<std::int32_t>(args[i], args[i + 1]);
    else if (args[i] == "--out")
      out = std::string(args[i + 1]);
    else if (args[i] == "--bootstrap")
      replicates = parse<std::int32_t>(args[i], args[i + 1]);
    else if (args[i] == "--estimator" && (args[i + 1] == "binless" || args[i + 1] == "binned"))
      estimator = args[i + 1] == "binless" ? vorpel::Estimator::binless : vorpel::Estimator::binned;
    else
      throw textio::RunTimeError("unknown option " + std::string(args[i]));
  }
  if (args.size() % 2 != 0) throw textio::RunTimeError("every option needs a value");

  std::ofstream table(out, std::ios::binary | std::ios::trunc);
  if (!table) throw textio::RunTimeError("cannot open for writing", out);
  table << "seed\tquantity\tindex\tvalue\tuncertainty\texact\tbinned\n";
  auto row = [&table](std::uint64_t seed, const char* what, std::int32_t index, double value, double error,
                      double exact, double binned) {
    table << seed << '\t' << what << '\t' << index << '\t' << shortest(value) << '\t' << shortest(error) << '\t'
          << shortest(exact) << '\t' << shortest(binned) << '\n';
  };

  for (std::int32_t s = 0; s < count; ++s) {
    settings.seed = first_seed + static_cast<std::uint64_t>(s);
    const Run data = simulate(settings);
    double min_u = std::numeric_limits<double>::infinity();
    double max_u = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < data.u_kn.size(); ++j) {
      min_u = std::min(min_u, data.u_kn.data()[j]);
      max_u = std::max(max_u, data.u_kn.data()[j]);
    }
    const Answers exact = exact_answers(data.beta_l, settings.model(), target_beta, 4);
    const Answers binned = binned_limit(data.beta_l, settings.model(), target_beta, min_u, max_u, 4);

    const std::int32_t L = data.beta_l.extent();
    constexpr std::int32_t grid = 6;
    Array1<double> grid_beta(grid);
    for (std::int32_t g = 1; g <= grid; ++g) grid_beta(g) = target_beta * (reference_temperature / (200.0 + 100.0 * g));
    const Thermodynamics thermo_exact = exact_thermodynamics(grid_beta, data.beta_l(1), settings.model(), 4);
    const Thermodynamics thermo_binned =
        binned_thermodynamics(data.beta_l, settings.model(), grid_beta, min_u, max_u, 4);

    vorpel::Options options;
    options.threads = 0;
    options.estimator = estimator;
    options.progress = vorpel::Progress::none();
    const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
    const Array1<double>& f_l = analysis.free_energies();
    Array1<double> df_l(L);
    vorpel::compute_free_energy_errors(analysis, data.l_kn, df_l);
    const vorpel::Expectation expectation = analysis.compute_expectation(target_beta, data.a_kn);
    const double A = expectation.A;
    const double dA = expectation.dA;
    const vorpel::Pmf pmf = analysis.compute_pmf(target_beta, data.psi_kn, state_bins);
    row(settings.seed, "A", 0, A, dA, exact.A, binned.A);
    for (std::int32_t l = 1; l <= L; ++l) row(settings.seed, "f", l, f_l(l), df_l(l), exact.f_l(l), binned.f_l(l));
    const Array1<double> F = unshifted(pmf.f_i, target_beta);
    const Array1<double> F_exact = from_probabilities(exact.p_i, target_beta);
    const Array1<double> F_binned = from_probabilities(binned.p_i, target_beta);
    for (std::int32_t i = 1; i <= state_bins; ++i)
      row(settings.seed, "F", i, F(i), pmf.df_i(i), F_exact(i), F_binned(i));
    std::vector<vorpel::Thermodynamics> thermo;
    for (std::int32_t g = 1; g <= grid; ++g) {
      thermo.push_back(vorpel::compute_thermodynamics(analysis, grid_beta(g), data.u_kn, data.l_kn));
      const vorpel::Thermodynamics& t = thermo.back();
      row(settings.seed, "U", g, t.energy.value, t.energy.error, thermo_exact.energy(g), thermo_binned.energy(g));
      row(settings.seed, "Cv", g, t.heat_capacity.value, t.heat_capacity.error, thermo_exact.heat_capacity(g),
          thermo_binned.heat_capacity(g));
      row(settings.seed, "ft", g, t.free_energy.value, t.free_energy.error, thermo_exact.free_energy(g),
          thermo_binned.free_energy(g));
    }
    if (replicates > 0) {
      vorpel::BootstrapInput input{data.u_kn,          data.beta_l, data.l_kn,        std::nullopt,
                                   data.psi_kn.view(), state_bins,  data.a_kn.view(), {target_beta}};
      input.estimator = estimator;
      for (std::int32_t g = 1; g <= grid; ++g) input.target_beta.push_back(grid_beta(g));
      const vorpel::Bootstrap b = vorpel::run_bootstrap(input, replicates, 1, 0);
      using vorpel::BootstrapReplicate;
      row(settings.seed, "bA", 0, A,
          vorpel::bootstrap_error(b, [](const BootstrapReplicate& r) { return r.targets[0].A; }), exact.A, binned.A);
      for (std::int32_t l = 1; l <= L; ++l) {
        const auto i = static_cast<std::size_t>(l - 1);
        row(settings.seed, "bf", l, f_l(l),
            vorpel::bootstrap_error(b, [i](const BootstrapReplicate& r) { return r.f_l[i]; }), exact.f_l(l),
            binned.f_l(l));
      }
      for (std::int32_t i = 1; i <= state_bins; ++i) {
        const auto j = static_cast<std::size_t>(i - 1);
        row(settings.seed, "bF", i, F(i),
            vorpel::bootstrap_error(b, [j](const BootstrapReplicate& r) { return r.targets[0].f_i[j]; }), F_exact(i),
            F_binned(i));
      }
      for (std::int32_t g = 1; g <= grid; ++g) {
        const auto t = static_cast<std::size_t>(g);
        const vorpel::Thermodynamics& th = thermo[t - 1];
        row(settings.seed, "bU", g, th.energy.value,
            vorpel::bootstrap_error(b, [t](const BootstrapReplicate& r) { return r.targets[t].energy; }),
            thermo_exact.energy(g), thermo_binned.energy(g));
        row(settings.seed, "bCv", g, th.heat_capacity.value,
            vorpel::bootstrap_error(b, [t](const BootstrapReplicate& r) { return r.targets[t].heat_capacity; }),
            thermo_exact.heat_capacity(g), thermo_binned.heat_capacity(g));
        row(settings.seed, "bft", g, th.free_energy.value,
            vorpel::bootstrap_error(b, [t](const BootstrapReplicate& r) { return r.targets[t].free_energy; }),
            thermo_exact.free_energy(g), thermo_binned.free_energy(g));
      }
    }
    textio::emit("seed " + std::to_string(settings.seed) + ": A = " + shortest(A) + " +- " + shortest(dA) + " (exact " +
                 shortest(exact.A) + ")\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return textio::guarded_main([&] { run(args); });
}
