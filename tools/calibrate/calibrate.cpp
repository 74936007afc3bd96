// vorpel-calibrate: runs the simulator for many seeds, analyses every data set with the engine in
// memory (the same values the files would hold: they are written in round-trip form) and writes one
// table of results beside the exact answers, in the layout of calibrate.py (which does the same
// through the vorpel program), for summarize_calibration.py and summarize.py.
//
//   vorpel-calibrate [--shape NAME]... [--first-seed S] [--seeds COUNT] [--snapshots N] [--bootstrap B]
//                    [--out FILE] [--estimator binless|binned]
//
// The weighted-histogram study of docs/validation.md and tools/calibrate/broken_estimators.sh use
// --estimator binned (their faults are in its code).
//
// Table rows, tab-separated: seed, quantity, index, value, uncertainty, exact, binned.
//   A  0  <A>        dA     A_exact     A_binned     (at 300 K)
//   f  l  f_l        df_l   f_l exact   f_l binned   (l >= 2)
//   F  i  F_i        dF_i   F_i exact   F_i binned   (F_i = -ln P_i / beta at 300 K, sum P_i = 1)
//   U, Cv, ft  T     <U>, C_v/k_B, f - f_1 at T = tmin, tmin + 100 K, ... up to tmax (T in K; f - f_1
//                    not at tmin, where it is 0), each with its error
// With --bootstrap B (seed 1 of the bootstrap for every data set) the same rows again, named bA, bf,
// bF, bU, bCv, bft, with the bootstrap's error as the uncertainty.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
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

namespace {

using namespace vorpel::sim;
using vorpel::Array1;
using vorpel::BootstrapReplicate;

constexpr std::int32_t panels = 4;

struct Options {
  std::uint64_t first_seed = 1001;
  std::int32_t count = 40;
  Settings settings;
  std::string out = "calibration.tsv";
  std::int32_t replicates = 0;
  vorpel::Estimator estimator = vorpel::Estimator::binless;
};

// Shapes first, so that the options beside them win wherever they stand.
Options parse_options(const std::vector<std::string_view>& args) {
  if (args.size() % 2 != 0) throw textio::RunTimeError("every option needs a value");
  Options o;
  for (std::size_t i = 0; i < args.size(); i += 2)
    if (args[i] == "--shape") apply_shape(args[i + 1], o.settings);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    const std::string_view value = args[i + 1];
    if (name == "--shape")
      continue;
    else if (name == "--first-seed")
      o.first_seed = parse<std::uint64_t>(name, value);
    else if (name == "--seeds")
      o.count = parse<std::int32_t>(name, value);
    else if (name == "--snapshots")
      o.settings.snapshots = parse<std::int32_t>(name, value);
    else if (name == "--out")
      o.out = std::string(value);
    else if (name == "--bootstrap")
      o.replicates = parse<std::int32_t>(name, value);
    else if (name == "--estimator" && (value == "binless" || value == "binned"))
      o.estimator = value == "binless" ? vorpel::Estimator::binless : vorpel::Estimator::binned;
    else
      throw textio::RunTimeError("unknown option " + std::string(name) + " " + std::string(value));
  }
  return o;
}

// -ln P_i / beta with P_i normalised over the bins: undoes the shift of the potential of mean force.
Array1<double> unshifted(const Array1<double>& f_i, double beta) {
  double total = 0.0;
  for (std::int32_t i = 1; i <= f_i.extent(); ++i)
    if (std::isfinite(f_i(i))) total += std::exp(-beta * f_i(i));
  Array1<double> out(f_i.extent());
  for (std::int32_t i = 1; i <= f_i.extent(); ++i) out(i) = f_i(i) + std::log(total) / beta;
  return out;
}

Array1<double> from_probabilities(const Array1<double>& p_i, double beta) {
  Array1<double> out(p_i.extent());
  for (std::int32_t i = 1; i <= p_i.extent(); ++i) out(i) = -std::log(p_i(i)) / beta;
  return out;
}

// The answers one data set's results are set beside: exact and the 100-energy-bin limit.
struct Reference {
  Answers exact, binned;
  Array1<double> F_exact, F_binned;
  Thermodynamics thermo_exact, thermo_binned;
};

Reference reference(const Settings& settings, const Run& data, const Array1<double>& grid_beta) {
  double min_u = std::numeric_limits<double>::infinity();
  double max_u = -std::numeric_limits<double>::infinity();
  for (const double u : data.u_kn.elements()) {
    min_u = std::min(min_u, u);
    max_u = std::max(max_u, u);
  }
  const Model model = settings.model();
  Reference r{exact_answers(data.beta_l, model, target_beta, panels),
              binned_limit(data.beta_l, model, target_beta, min_u, max_u, panels),
              {},
              {},
              exact_thermodynamics(grid_beta, data.beta_l(1), model, panels),
              binned_thermodynamics(data.beta_l, model, grid_beta, min_u, max_u, panels)};
  r.F_exact = from_probabilities(r.exact.p_i, target_beta);
  r.F_binned = from_probabilities(r.binned.p_i, target_beta);
  return r;
}

// One result with the error it is judged by, as a function of the replicate for the bootstrap.
struct Result {
  std::string quantity;
  std::int32_t index;
  double value, error, exact, binned;
  std::function<double(const BootstrapReplicate&)> in_replicate;
};

std::vector<Result> analyse(const Options& o, const Run& data, const Array1<double>& grid_t,
                            const Array1<double>& grid_beta, const Reference& ref) {
  vorpel::Options options;
  options.estimator = o.estimator;
  options.progress = vorpel::Progress::none();
  options.threads = 1;  // one thread: the harness runs the seeds in parallel processes
  const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
  std::vector<Result> out;
  const std::int32_t L = data.beta_l.extent();
  Array1<double> df_l(L);
  vorpel::compute_free_energy_errors(analysis, data.l_kn, df_l);
  for (std::int32_t l = 2; l <= L; ++l) {
    out.push_back({"f", l, analysis.free_energies()(l), df_l(l), ref.exact.f_l(l), ref.binned.f_l(l),
                   [l](const BootstrapReplicate& r) { return r.f_l[static_cast<std::size_t>(l - 1)]; }});
  }
  const vorpel::Estimate e = analysis.compute_expectation(target_beta, data.a_kn);
  out.push_back({"A", 0, e.value, e.error, ref.exact.A, ref.binned.A,
                 [](const BootstrapReplicate& r) { return r.targets[0].A; }});
  const vorpel::Pmf pmf = analysis.compute_pmf(target_beta, data.psi_kn, state_bins);
  const Array1<double> F = unshifted(pmf.f_i, target_beta);
  for (std::int32_t i = 1; i <= state_bins; ++i) {
    out.push_back({"F", i, F(i), pmf.df_i(i), ref.F_exact(i), ref.F_binned(i),
                   [i](const BootstrapReplicate& r) { return r.targets[0].f_i[static_cast<std::size_t>(i - 1)]; }});
  }
  for (std::int32_t g = 1; g <= grid_beta.extent(); ++g) {
    const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(analysis, grid_beta(g), data.u_kn, data.l_kn);
    const auto T = static_cast<std::int32_t>(std::lround(grid_t(g)));
    const auto at = static_cast<std::size_t>(g);  // targets[0] is the 300 K of A and the PMF
    out.push_back({"U", T, t.energy.value, t.energy.error, ref.thermo_exact.energy(g), ref.thermo_binned.energy(g),
                   [at](const BootstrapReplicate& r) { return r.targets[at].energy; }});
    out.push_back({"Cv", T, t.heat_capacity.value, t.heat_capacity.error, ref.thermo_exact.heat_capacity(g),
                   ref.thermo_binned.heat_capacity(g),
                   [at](const BootstrapReplicate& r) { return r.targets[at].heat_capacity; }});
    if (g > 1) {
      out.push_back({"ft", T, t.free_energy.value, t.free_energy.error, ref.thermo_exact.free_energy(g),
                     ref.thermo_binned.free_energy(g),
                     [at](const BootstrapReplicate& r) { return r.targets[at].free_energy; }});
    }
  }
  return out;
}

void run(const std::vector<std::string_view>& args) {
  Options o = parse_options(args);
  std::ofstream table(o.out, std::ios::binary | std::ios::trunc);
  if (!table) throw textio::RunTimeError("cannot open for writing", o.out);
  table << "seed\tquantity\tindex\tvalue\tuncertainty\texact\tbinned\n# estimator: "
        << vorpel::estimator_name(o.estimator) << "\n";
  // Every fourth temperature of the simulator's 25 K grid, beta formed as its ladder forms it.
  const Settings& s = o.settings;
  const auto grid = static_cast<std::int32_t>(std::floor((s.tmax - s.tmin) / 100.0 + 1e-9)) + 1;
  Array1<double> grid_t(grid), grid_beta(grid);
  for (std::int32_t g = 1; g <= grid; ++g) {
    grid_t(g) = s.tmin + 100.0 * (g - 1);
    grid_beta(g) = target_beta * (reference_temperature / grid_t(g));
  }
  for (std::int32_t c = 0; c < o.count; ++c) {
    o.settings.seed = o.first_seed + static_cast<std::uint64_t>(c);
    const Run data = simulate(o.settings);
    const std::vector<Result> results = analyse(o, data, grid_t, grid_beta, reference(o.settings, data, grid_beta));
    const auto row = [&](const std::string& quantity, const Result& r, double error) {
      table << o.settings.seed << '\t' << quantity << '\t' << r.index << '\t' << shortest(r.value) << '\t'
            << shortest(error) << '\t' << shortest(r.exact) << '\t' << shortest(r.binned) << '\n';
    };
    for (const Result& r : results) row(r.quantity, r, r.error);
    if (o.replicates > 0) {
      vorpel::BootstrapInput input{data.u_kn,          data.beta_l, data.l_kn,        std::nullopt,
                                   data.psi_kn.view(), state_bins,  data.a_kn.view(), {target_beta}};
      input.estimator = o.estimator;
      for (std::int32_t g = 1; g <= grid; ++g) input.target_beta.push_back(grid_beta(g));
      const vorpel::Bootstrap b = vorpel::run_bootstrap(input, o.replicates, 1, 1);
      for (const Result& r : results) row("b" + r.quantity, r, vorpel::bootstrap_error(b, r.in_replicate));
    }
    table.flush();
    textio::emit("seed " + std::to_string(o.settings.seed) + " done\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return textio::guarded_main([&] { run(args); });
}
