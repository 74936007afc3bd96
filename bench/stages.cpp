// vorpel-stages: where a full-results run spends its time, stage by stage, through the library.
//
//   vorpel-stages DIR --target-beta B [--threads 1,15] [--estimator binless|binned] [--bootstrap R]
//                 [--repeats R] [--stages NAME,NAME...]
//
// Reads DIR as `vorpel --data DIR` does, then for each thread count times every stage of the run that
// `vorpel --format json` makes: the checks, the run health (with the discard search), the state bins'
// visits, the set-up (binning and bin inefficiencies or the binless solve, with the free energies),
// the free-energy errors, the weights, the expectation, the PMF and the thermodynamics at the target,
// and with --bootstrap the bootstrap of R replicates. Each stage's time is the fastest of R runs of it
// (the bootstrap runs once), as [wall, CPU] seconds. Prints one JSON object per thread count, with the
// machine's load average. --stages times only the stages named (the set-up runs all the same).

#include <sys/resource.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "textio/error.hpp"
#include "vorpel/bootstrap.hpp"
#include "vorpel/checks.hpp"
#include "vorpel/cli/inputs.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/study.hpp"
#include "vorpel/thermodynamics.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using namespace vorpel;

std::vector<std::int32_t> counts(std::string_view text) {
  std::vector<std::int32_t> values;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || value < 1)
      throw textio::RunTimeError("bad thread count '" + std::string(part) + "'");
    values.push_back(value);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return values;
}

// CPU seconds of every thread of the process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and CPU seconds of the fastest of `repeats` runs of body.
struct Timing {
  double wall = std::numeric_limits<double>::infinity();
  double cpu = 0.0;
};
Timing fastest(std::int32_t repeats, const std::function<void()>& body) {
  Timing best;
  for (std::int32_t r = 0; r < repeats; ++r) {
    const double cpu = cpu_seconds();
    const std::int64_t start = bench::now_ns();
    body();
    const double wall = bench::seconds_since(start);
    if (wall < best.wall) best = {wall, cpu_seconds() - cpu};
  }
  return best;
}

struct Settings {
  std::string folder;
  double target_beta = 0.0;
  std::vector<std::int32_t> threads = {1};
  Estimator estimator = Estimator::binless;
  std::int32_t bootstrap = 0;
  std::int32_t repeats = 1;
  std::vector<std::string> stages;  // empty: every stage
  bool wanted(std::string_view stage) const {
    return stages.empty() || std::find(stages.begin(), stages.end(), stage) != stages.end();
  }
};

Settings parse(const std::vector<std::string_view>& args) {
  Settings s;
  if (args.empty()) throw textio::RunTimeError("usage: vorpel-stages DIR --target-beta B [options]");
  s.folder = std::string(args[0]);
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw textio::RunTimeError("missing value for " + std::string(args[i]));
    const std::string name(args[i]);
    const std::string value(args[i + 1]);
    if (name == "--target-beta")
      s.target_beta = std::stod(value);
    else if (name == "--threads")
      s.threads = counts(value);
    else if (name == "--estimator")
      s.estimator = value == "binned" ? Estimator::binned : Estimator::binless;
    else if (name == "--bootstrap")
      s.bootstrap = std::stoi(value);
    else if (name == "--repeats")
      s.repeats = std::max(1, std::stoi(value));
    else if (name == "--stages")
      for (std::string_view rest = value; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        s.stages.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    else
      throw textio::RunTimeError("unknown option " + name);
  }
  return s;
}

template <class T>
View2<const T> kn(const study::InputArray<T>& input, std::int32_t K) {
  return View2<const T>(input.values.data(), K, static_cast<std::int32_t>(input.values.size()) / K);
}

void run(const Settings& s) {
  vorpel_setthreads(s.threads.front());
  std::int64_t start = bench::now_ns();
  cli::Options options;
  options.data_dir = s.folder;
  const study::RunData data = study::read_run_data(cli::resolve_inputs(options), vorpel_threads());
  const double read_s = bench::seconds_since(start);
  const auto L = static_cast<std::int32_t>(data.beta_l.values.size());
  const std::int32_t K = L;
  const View1<const double> beta(data.beta_l.values.data(), L);
  const View2<const double> u_kn = kn(data.u_kn, K);
  const View2<const std::int32_t> l_kn = kn(data.l_kn, K);
  const View2<const std::int32_t> psi_kn = kn(*data.psi_kn, K);
  const View2<const double> a_kn = kn(*data.a_kn, K);
  std::int32_t nbins = 0;
  for (const std::int32_t i : data.psi_kn->values) nbins = std::max(nbins, i);

  for (const std::int32_t threads : s.threads) {
    vorpel_setthreads(threads);
    std::string line = "{\"threads\": " + std::to_string(threads) + ", \"estimator\": \"" +
                       std::string(estimator_name(s.estimator)) + "\", \"read_first_s\": " + std::to_string(read_s);
    const auto stage = [&](const char* name, const std::function<void()>& body) {
      if (!s.wanted(name)) return;
      const Timing t = fastest(s.repeats, body);
      line += std::string(", \"") + name + "\": [" + std::to_string(t.wall) + ", " + std::to_string(t.cpu) + "]";
    };
    // The outliers are found with the checks, as the study does, and handed to the analysis (which
    // looks for them itself when the checks are not timed).
    std::optional<std::vector<std::int64_t>> outlier_items;
    stage("check", [&] {
      check_energies(u_kn, "u");
      check_index_range(l_kn.flat(), 1, L, "Temperature index", "l");
      check_index_range(psi_kn.flat(), 1, nbins, "State index", "psi");
      check_finite(a_kn.flat(), "Observable", "a");
      outlier_items.emplace();
      for (const EnergyOutlier& o : find_energy_outliers(u_kn, l_kn, L, threads)) outlier_items->push_back(o.item);
    });
    stage("health", [&] { (void)compute_run_health(u_kn, l_kn, L, threads); });
    stage("bin_visits", [&] { (void)compute_bin_visits(psi_kn, nbins, threads); });
    Options engine;
    engine.threads = threads;
    engine.progress = Progress::none();
    engine.estimator = s.estimator;
    engine.outlier_items = outlier_items;
    std::optional<Analysis> analysis;
    stage("set_up_and_solve", [&] { analysis.emplace(u_kn, beta, l_kn, engine); });
    if (!analysis) analysis.emplace(u_kn, beta, l_kn, engine);
    Array1<double> df_l(L);
    stage("free_energy_errors", [&] { compute_free_energy_errors(*analysis, l_kn, df_l.view()); });
    stage("weights", [&] { (void)analysis->compute_weights(s.target_beta); });
    stage("expectation", [&] { (void)analysis->compute_expectation(s.target_beta, a_kn); });
    stage("pmf", [&] { (void)analysis->compute_pmf(s.target_beta, psi_kn, nbins); });
    stage("thermodynamics", [&] { (void)compute_thermodynamics(*analysis, s.target_beta, u_kn, l_kn); });
    if (s.bootstrap > 0) {
      const BootstrapInput input{u_kn, beta, l_kn, std::nullopt, psi_kn, nbins, a_kn, {s.target_beta}, s.estimator};
      if (s.wanted("bootstrap")) {
        const Timing t = fastest(1, [&] { (void)run_bootstrap(input, s.bootstrap, 1, threads); });
        line += ", \"bootstrap\": [" + std::to_string(t.wall) + ", " + std::to_string(t.cpu) + "]";
      }
    }
    double load[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
      std::fclose(f);
    }
    line += ", \"load\": " + std::to_string(load[0]) + "}";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return textio::guarded_main([&] { run(parse(args)); });
}
