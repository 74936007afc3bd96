// vorpel-simulate: writes a parallel-tempering data set of the torsion-plus-bath model, in the layout
// the analysis driver reads, together with exact.json, the model's exact answers.
//
//   vorpel-simulate [--shape NAME]... [--seed S] [--replicas K | --temperatures L] [--snapshots N]
//                   [--out DIR] [--tmin T] [--tmax T] [--bath D] [--sweeps S] [--psi-step DEG]
//                   [--bath-step X] [--burn-in STEPS] [--barrier-scale S] [--energy-offset C]
//                   [--outlier U] [--outlier-at K:N] [--surface M]
//
// Options take their value as the next argument or after '='. A shape sets several options at once
// (the options given beside it win, wherever they stand); shapes combine:
//   wide-ladder   --replicas 16 --tmin 60 --tmax 700 --bath 0: the torsion alone over a tenfold range
//   offset        --energy-offset -500000: energies near -5e5, as a solvated system's in kJ/mol
//   outlier       --outlier 1000: one stored energy far above every other
//   high-barrier  --barrier-scale 3.5: every barrier 3.5 times higher, crossed 30-50 times (K = 10, N = 10^4)
// --surface M also writes psi in degrees (psi-degrees.dat) and the first bath coordinate (bath-x1.dat),
// with exact-surface.json, their exact joint free-energy surface at 300 K on 36 x M bins.
// The summary (ladder, acceptance rates, barrier crossings, correlation of the energies) goes to
// standard output.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "datafiles.hpp"
#include "exact.hpp"
#include "exchange.hpp"
#include "model.hpp"
#include "option_value.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"

namespace {

using namespace vorpel::sim;

constexpr std::int32_t exact_panels = 4;  // 20-point panels per state bin; checked against 8
constexpr std::int32_t binned_panels = 4;

// The directory in out is joined to file names with a slash, and the default is the current
// directory.
struct Options {
  Settings settings;
  std::string out = ".";
};

struct Argument {
  std::string_view name, value;
};

std::vector<Argument> split_arguments(const std::vector<std::string_view>& args) {
  std::vector<Argument> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::string_view value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) throw textio::RunTimeError("missing value for " + std::string(name));
      value = args[++i];
    }
    out.push_back({name, value});
  }
  return out;
}

// "K:N" of --outlier-at.
void parse_place(std::string_view name, std::string_view value, Settings& s) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) throw textio::RunTimeError("--outlier-at takes REPLICA:SNAPSHOT");
  s.outlier_replica = parse<std::int32_t>(name, value.substr(0, colon));
  s.outlier_snapshot = parse<std::int32_t>(name, value.substr(colon + 1));
  if (s.outlier_replica < 1 || s.outlier_snapshot < 1)
    throw textio::RunTimeError("--outlier-at takes 1-based REPLICA:SNAPSHOT");
}

Options parse_options(const std::vector<std::string_view>& args) {
  Options options;
  Settings& s = options.settings;
  std::int32_t replicas = -1;
  std::int32_t temperatures = -1;
  const std::vector<Argument> arguments = split_arguments(args);
  for (const auto& [name, value] : arguments)
    if (name == "--shape") apply_shape(value, s);
  for (const auto& [name, value] : arguments) {
    if (name == "--shape")
      continue;
    else if (name == "--seed")
      s.seed = parse<std::uint64_t>(name, value);
    else if (name == "--replicas")
      replicas = parse<std::int32_t>(name, value);
    else if (name == "--temperatures")
      temperatures = parse<std::int32_t>(name, value);
    else if (name == "--snapshots")
      s.snapshots = parse<std::int32_t>(name, value);
    else if (name == "--out")
      options.out = std::string(value);
    else if (name == "--tmin")
      s.tmin = parse<double>(name, value);
    else if (name == "--tmax")
      s.tmax = parse<double>(name, value);
    else if (name == "--bath")
      s.bath_dimension = parse<std::int32_t>(name, value);
    else if (name == "--sweeps")
      s.sweeps = parse<std::int32_t>(name, value);
    else if (name == "--psi-step")
      s.psi_step_deg = parse<double>(name, value);
    else if (name == "--bath-step")
      s.bath_step = parse<double>(name, value);
    else if (name == "--burn-in")
      s.burn_in = parse<std::int32_t>(name, value);
    else if (name == "--barrier-scale")
      s.barrier_scale = parse<double>(name, value);
    else if (name == "--energy-offset")
      s.energy_offset = parse<double>(name, value);
    else if (name == "--outlier")
      s.outlier_energy = parse<double>(name, value);
    else if (name == "--outlier-at")
      parse_place(name, value, s);
    else if (name == "--surface")
      s.surface_bins = parse<std::int32_t>(name, value);
    else
      throw textio::RunTimeError("unknown option " + std::string(name));
  }
  if (s.surface_bins < 0) throw textio::RunTimeError("--surface takes a positive number of bins");
  if (replicas >= 0 && temperatures >= 0 && replicas != temperatures)
    throw textio::RunTimeError("one replica per temperature: --replicas and --temperatures must agree");
  if (replicas >= 0) s.replicas = replicas;
  if (temperatures >= 0) s.replicas = temperatures;
  return options;
}

// Integrated autocorrelation time 1 + 2 sum_t C(t)(1 - t/N) over every lag up to the first C(t) <= 0:
// a diagnostic of how correlated the stored snapshots are (not the analysis's estimator).
double inefficiency(const std::vector<double>& series) {
  const std::size_t n = series.size();
  double mean = 0.0;
  for (double v : series) mean += v;
  mean /= static_cast<double>(n);
  double var = 0.0;
  for (double v : series) var += (v - mean) * (v - mean);
  var /= static_cast<double>(n);
  // A constant series, or one with a single value, has no variance to divide by and counts as
  // uncorrelated.
  if (!(var > 0.0)) return 1.0;
  double g = 1.0;
  // For the series 1, 2, 3, 4 the variance is 1.25. Lag 1 gives C = 1/3 and adds 2 * 1/3 * 3/4, so
  // g = 1.5; lag 2 gives a negative C and ends the sum. The last lag tried is n - 2, so at least
  // two products are averaged. Each lag costs a pass over the series, so slowly decaying
  // correlations make this expensive.
  for (std::size_t t = 1; t + 1 < n; ++t) {
    double c = 0.0;
    for (std::size_t i = 0; i + t < n; ++i) c += (series[i] - mean) * (series[i + t] - mean);
    c = c / static_cast<double>(n - t) / var;
    if (!(c > 0.0)) break;
    g += 2.0 * c * (1.0 - static_cast<double>(t) / static_cast<double>(n));
  }
  return g;
}

void say(const std::string& line) { textio::emit(line + "\n"); }

// The pattern may use only floating-point conversions, at most three of them, because the
// arguments always reach snprintf as doubles; those the pattern doesn't use are ignored. Text
// beyond 255 characters is cut off.
std::string format(const char* pattern, double a, double b = 0.0, double c = 0.0) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
  return buffer;
}

void print_summary(const Summary& summary, const std::string& out) {
  const Settings& settings = summary.settings;
  const Run& data = summary.run;
  const std::int32_t K = settings.replicas;
  const std::int32_t N = settings.snapshots;
  say("vorpel-simulate: seed " + std::to_string(settings.seed) + ", K = L = " + std::to_string(K) +
      ", N = " + std::to_string(N) + ", bath d = " + std::to_string(settings.bath_dimension));
  say("kB = " + shortest(boltzmann) + " kcal/(mol K), so beta = " + shortest(target_beta) + " is 300 K");
  for (std::int32_t l = 1; l <= K; ++l) {
    std::string line = format("T_%-2.0f = %8.3f K  beta = %.6f", l, data.temperature_l(l), data.beta_l(l));
    if (l < K) {
      const auto i = static_cast<std::size_t>(l - 1);
      line += format("  swap %.0f<->%.0f accepted %.3f", l, l + 1,
                     static_cast<double>(data.swap_accepts[i]) / static_cast<double>(data.swap_attempts[i]));
    }
    say(line);
  }
  if (data.bath_attempts > 0)
    say(format("Metropolis acceptance: psi %.3f, bath %.3f",
               static_cast<double>(data.psi_accepts) / static_cast<double>(data.psi_attempts),
               static_cast<double>(data.bath_accepts) / static_cast<double>(data.bath_attempts)));
  else
    say(format("Metropolis acceptance: psi %.3f (no bath)",
               static_cast<double>(data.psi_accepts) / static_cast<double>(data.psi_attempts)));
  say("Barrier crossings between stored snapshots, all replicas: " + std::to_string(data.barrier_crossings));
  double g_u = 0.0;
  double g_a = 0.0;
  for (std::int32_t k = 1; k <= K; ++k) {
    std::vector<double> u(static_cast<std::size_t>(N)), a(static_cast<std::size_t>(N));
    for (std::int32_t n = 1; n <= N; ++n) {
      u[static_cast<std::size_t>(n - 1)] = data.u_kn(k, n);
      a[static_cast<std::size_t>(n - 1)] = data.a_kn(k, n);
    }
    g_u += inefficiency(u) / K;
    g_a += inefficiency(a) / K;
  }
  say(format("Mean statistical inefficiency per replica: energy %.1f, end-to-end distance %.1f", g_u, g_a));
  say("Energy range [" + shortest(summary.min_u) + ", " + shortest(summary.max_u) + "] kcal/mol");
  if (data.outlier)
    say("Outlier: replica " + std::to_string(data.outlier->replica) + ", snapshot " +
        std::to_string(data.outlier->snapshot) + " (item " + std::to_string(data.outlier->item) +
        " of energies.dat) holds " + shortest(data.outlier->energy) + " instead of " +
        shortest(data.outlier->replaced));
  say("Exact <r> at 300 K = " + shortest(summary.exact.A) + " A (binned limit " + shortest(summary.binned.A) + ")");
  say("Quadrature: largest change on doubling the panels " + shortest(summary.quadrature_change));
  say("Wrote beta.dat, energies.dat, temp_index.dat, psi_state.dat, end-to-end-dist.dat, exact.json to " + out);
}

constexpr const char* usage =
    "usage: vorpel-simulate [--shape NAME]... [--seed S] [--replicas K | --temperatures L] [--snapshots N]\n"
    "                       [--out DIR] [--tmin T] [--tmax T] [--bath D] [--sweeps S] [--psi-step DEG]\n"
    "                       [--bath-step X] [--burn-in STEPS] [--barrier-scale S] [--energy-offset C]\n"
    "                       [--outlier U] [--outlier-at K:N] [--surface M]\n"
    "Writes a parallel-tempering run of the torsion-plus-bath model to DIR (made if missing), with exact.json,\n"
    "its exact answers. Shapes: wide-ladder, offset, outlier, high-barrier.\n";

void run(const std::vector<std::string_view>& args) {
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    std::fputs(usage, stdout);
    return;
  }
  const Options options = parse_options(args);
  std::error_code made;
  std::filesystem::create_directories(options.out, made);  // a failure shows as the first file's error
  const Settings& settings = options.settings;
  const Run data = simulate(settings);

  double min_u = std::numeric_limits<double>::infinity();
  double max_u = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < data.u_kn.size(); ++j) {
    min_u = std::min(min_u, data.u_kn.data()[j]);
    max_u = std::max(max_u, data.u_kn.data()[j]);
  }
  const Model model = settings.model();
  const Answers exact = exact_answers(data.beta_l, model, target_beta, exact_panels);
  const Answers binned = binned_limit(data.beta_l, model, target_beta, min_u, max_u, binned_panels);
  const double change = quadrature_change(data.beta_l, model, target_beta, exact_panels);

  // Thermodynamics over the ladder's span in steps of 25 K, beta as the ladder forms it (300 K is the
  // target bit for bit).
  const auto grid_count = static_cast<std::int32_t>(std::floor((settings.tmax - settings.tmin) / 25.0 + 1e-9)) + 1;
  vorpel::Array1<double> grid_t(grid_count), grid_beta(grid_count);
  for (std::int32_t g = 1; g <= grid_count; ++g) {
    grid_t(g) = settings.tmin + 25.0 * (g - 1);
    grid_beta(g) = target_beta * (reference_temperature / grid_t(g));
  }
  const double beta_1 = data.beta_l(1);
  const Thermodynamics thermo_exact = exact_thermodynamics(grid_beta, beta_1, model, exact_panels);
  const Thermodynamics thermo_binned =
      binned_thermodynamics(data.beta_l, model, grid_beta, min_u, max_u, binned_panels);
  const double thermo_check = thermodynamics_difference_check(grid_beta, beta_1, model, exact_panels);

  write_data_files(options.out, data);
  const Summary summary{settings, data,   exact,     binned,       min_u,         max_u,
                        change,   grid_t, grid_beta, thermo_exact, thermo_binned, thermo_check};
  write_exact_json(options.out + "/exact.json", summary);
  if (settings.surface_bins > 0)
    write_surface_files(options.out, data, exact_surface(data, exact, target_beta, settings.surface_bins));
  print_summary(summary, options.out);
  if (settings.surface_bins > 0)
    say("Wrote psi-degrees.dat, bath-x1.dat, exact-surface.json (36 x " + std::to_string(settings.surface_bins) +
        " bins) to " + options.out);
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. The views point into argv, which outlives them.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Errors thrown while parsing or simulating surface inside guarded_main, whose result becomes
  // the exit status.
  return textio::guarded_main([&] { run(args); });
}
