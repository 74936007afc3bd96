// vorpel-scale: one scaling point through the library API, for each of several thread counts.
//
//   vorpel-scale --replicas K --snapshots N [--threads 1,15] [--data DIR] [--seed S] [--results]
//                [--stages [--repeats R]]
//
// Without --data the K = L replicas are simulated in memory; with it the five files of DIR are read
// (the time of the reading is reported apart). Prints one JSON object per line: the data set, then one
// per thread count with the machine's parallel ceiling at that moment, the stage times in seconds, the
// peak resident memory of the analysis (total, and above what the process held before it) and a
// checksum of every result's bits; --results adds the results themselves (shortest round-trip
// digits), --stages the time of each engine stage re-run on its own (the fastest of R runs).

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"
#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using namespace vorpel::bench;

std::int32_t number(std::string_view name, std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
    throw textio::RunTimeError("bad value '" + std::string(text) + "' for " + std::string(name));
  return value;
}

std::string shortest(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;
  std::string text(buffer, end);
  if (text == "inf") return "\"+Inf\"";
  if (text == "-inf") return "\"-Inf\"";
  if (text == "nan" || text == "-nan") return "\"NaN\"";
  return text;
}

// The machine's own limit at this moment: how many times the work of one thread the given number of
// threads get done at once, on a loop that touches no memory. On a shared host this falls below the
// thread count when other guests are busy, and bounds any speed-up measured in the same minute.
double ceiling(std::int32_t threads) {
  const auto spin = [] {
    volatile double sink = 0.0;
    double x = 1.0;
    for (std::int32_t i = 0; i < 100000000; ++i) x = x * 1.0000001 + 1e-9;
    sink = x;
    (void)sink;
  };
  std::int64_t start = now_ns();
  spin();
  const double one = seconds_since(start);
  start = now_ns();
  std::vector<std::thread> pool;
  for (std::int32_t t = 0; t < threads; ++t) pool.emplace_back(spin);
  for (std::thread& t : pool) t.join();
  return static_cast<double>(threads) * one / seconds_since(start);
}

std::string list(const std::vector<double>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + shortest(values[i]);
  return text + "]";
}

void run(const std::vector<std::string_view>& args) {
  std::int32_t K = 10;
  std::int32_t N = 10000;
  std::uint64_t seed = 1;
  std::vector<std::int32_t> threads = {1};
  std::string folder;
  bool results = false;
  bool stages = false;
  std::int32_t repeats = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (name == "--results" || name == "--stages") {
      (name == "--results" ? results : stages) = true;
      continue;
    }
    if (i + 1 >= args.size()) throw textio::RunTimeError("missing value for " + std::string(name));
    const std::string_view value = args[++i];
    if (name == "--replicas")
      K = number(name, value);
    else if (name == "--snapshots")
      N = number(name, value);
    else if (name == "--seed")
      seed = static_cast<std::uint64_t>(number(name, value));
    else if (name == "--repeats")
      repeats = std::max(1, number(name, value));
    else if (name == "--data")
      folder = std::string(value);
    else if (name == "--threads") {
      threads.clear();
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        threads.push_back(number(name, rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else
      throw textio::RunTimeError("unknown option " + std::string(name));
  }

  const std::int64_t start = now_ns();
  const DataSet data = folder.empty() ? simulated(K, N, seed) : read_folder(folder, K, N);
  const double load_s = seconds_since(start);
  std::printf(
      "{\"K\": %d, \"N\": %d, \"source\": \"%s\", \"load_s\": %.4f, \"unvisited_bins\": %d, "
      "\"inputs_rss_mb\": %.1f}\n",
      K, N, folder.empty() ? "simulated" : folder.c_str(), load_s, unvisited_bins(data),
      static_cast<double>(current_rss()) / 1048576.0);
  std::fflush(stdout);

  for (const std::int32_t count : threads) {
    vorpel::vorpel_setthreads(count);
    const double machine = ceiling(vorpel::vorpel_threads());
    const std::int64_t before = current_rss();
    const bool reset = reset_peak();
    const Analysis r = analyse(data);
    const std::int64_t peak = peak_rss();
    const double engine_s = r.initialize_s + r.expectation_s + r.pmf_s;
    std::printf(
        "{\"threads\": %d, \"machine_ceiling\": %.1f, \"initialize_s\": %.4f, \"expectation_s\": %.4f, \"pmf_s\": "
        "%.4f, "
        "\"engine_s\": %.4f, \"peak_rss_mb\": %.1f, \"analysis_peak_above_start_mb\": %s, "
        "\"checksum\": \"%016llx\"",
        vorpel::vorpel_threads(), machine, r.initialize_s, r.expectation_s, r.pmf_s, engine_s,
        static_cast<double>(peak) / 1048576.0,
        reset ? std::to_string(static_cast<double>(peak - before) / 1048576.0).c_str() : "null",
        static_cast<unsigned long long>(r.checksum()));
    if (results) {
      std::printf(", \"f_l\": %s, \"A\": %s, \"dA\": %s, \"f_i\": %s, \"df_i\": %s", list(r.f_l).c_str(),
                  shortest(r.A).c_str(), shortest(r.dA).c_str(), list(r.f_i).c_str(), list(r.df_i).c_str());
    }
    if (stages) {
      const StageTimes t = time_stages(data, repeats);
      std::printf(
          ", \"stages_s\": {\"histograms\": %.4f, \"bininefficiencies\": %.4f, \"effectivecounts\": %.4f, "
          "\"freeenergies\": %.4f, \"weights\": %.4f, \"expectation\": %.4f, \"pmf\": %.4f}",
          t.histograms_s, t.bininefficiencies_s, t.effectivecounts_s, t.freeenergies_s, t.weights_s, t.expectation_s,
          t.pmf_s);
    }
    std::printf("}\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return textio::guarded_main([&] { run(args); });
}
