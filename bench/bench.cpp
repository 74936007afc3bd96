// vorpel-bench: Google Benchmark cases for the reader (against the raw file read), each engine stage
// and the whole run on the bundled data, and the analysis through the library API on simulated data
// of N = 1e4, 1e5, 1e6 snapshots and K = L = 10 or 32 replicas. Run from anywhere; the bundled data
// is found through its absolute path. The engine cases take the thread count as their last argument.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bin_inefficiencies.hpp"
#include "common.hpp"
#include "effective_counts.hpp"
#include "engine.hpp"
#include "free_energies.hpp"
#include "histograms.hpp"
#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using namespace vorpel;
using namespace vorpel::bench;

const std::string bundled = std::string(VORPEL_TESTDATA_DIR) + "/by-replica/";

struct File {
  const char* name;
  bool integers;
  std::size_t values;
};
constexpr File files[] = {{"beta.dat", false, 10},
                          {"energies.dat", false, 100000},
                          {"temp_index.dat", true, 100000},
                          {"psi_state.dat", true, 100000},
                          {"end-to-end-dist.dat", false, 100000}};

// ---- reading ----

// The raw read: the whole file into memory with the reader's own file read, no parsing.
void BM_RawFileRead(benchmark::State& st) {
  const File& file = files[st.range(0)];
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::string text = textio::slurp_file(bundled + file.name);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.SetLabel(file.name);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// The reader: open, read whole, parse every value into the array.
void BM_ReadFile(benchmark::State& st) {
  const File& file = files[st.range(0)];
  std::vector<double> reals(file.values);
  std::vector<std::int32_t> integers(file.values);
  const std::size_t bytes = textio::slurp_file(bundled + file.name).size();
  for (auto _ : st) {
    if (file.integers) {
      textio::read_file(bundled + file.name, std::span<std::int32_t>(integers));
    } else {
      textio::read_file(bundled + file.name, std::span<double>(reals));
    }
    benchmark::ClobberMemory();
  }
  st.SetLabel(file.name);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// All five files of the default run, raw and parsed: the reference of the whole-run ratio.
void BM_RawReadFiveFiles(benchmark::State& st) {
  for (auto _ : st) {
    for (const File& file : files) benchmark::DoNotOptimize(textio::slurp_file(bundled + file.name).size());
  }
}

void BM_ReadFiveFiles(benchmark::State& st) {
  for (auto _ : st) {
    const DataSet data = read_folder(bundled, 10, 10000);
    benchmark::DoNotOptimize(data.u_kn.data());
  }
}

// ---- engine stages and the whole run on the bundled data ----

const DataSet& bundled_data() {
  static const DataSet data = read_folder(bundled, 10, 10000);
  return data;
}

// An analysis of the bundled data with the case's thread count, for the stages to be re-run on.
vorpel::Analysis set_up(const DataSet& data, benchmark::State& st) {
  Options options;
  options.threads = static_cast<std::int32_t>(st.range(0));
  options.progress = Progress::none();
  return vorpel::Analysis(data.u_kn, data.beta_l, data.l_kn, options);
}

void BM_StageHistograms(benchmark::State& st) {
  const DataSet& data = bundled_data();
  const vorpel::Analysis analysis = set_up(data, st);
  detail::State s = detail::state_of(analysis);
  for (auto _ : st) detail::construct_histograms(detail::pool_of(analysis), data.u_kn, s);
}

void BM_StageBinInefficiencies(benchmark::State& st) {
  const vorpel::Analysis analysis = set_up(bundled_data(), st);
  detail::State s = detail::state_of(analysis);
  for (auto _ : st) {
    detail::bin_inefficiencies(detail::pool_of(analysis), Progress::none(), s.m_kn.view(), detail::M, s.g_km.view());
  }
}

void BM_StageEffectiveCounts(benchmark::State& st) {
  const DataSet& data = bundled_data();
  const vorpel::Analysis analysis = set_up(data, st);
  detail::State s = detail::state_of(analysis);
  for (auto _ : st) detail::effective_counts(detail::pool_of(analysis), data.l_kn, s);
}

void BM_StageFreeEnergies(benchmark::State& st) {
  const vorpel::Analysis analysis = set_up(bundled_data(), st);
  detail::State s = detail::state_of(analysis);
  for (auto _ : st) detail::solve_free_energies(s, Progress::none());
}

void BM_StageExpectation(benchmark::State& st) {
  const DataSet& data = bundled_data();
  const vorpel::Analysis analysis = set_up(data, st);
  for (auto _ : st) benchmark::DoNotOptimize(analysis.compute_expectation(target_beta, data.a_kn).error);
}

void BM_StagePmf(benchmark::State& st) {
  const DataSet& data = bundled_data();
  const vorpel::Analysis analysis = set_up(data, st);
  Array1<double> f_i(nbins);
  Array1<double> df_i(nbins);
  for (auto _ : st) {
    analysis.compute_pmf(target_beta, data.psi_kn, nbins, f_i, df_i);
    benchmark::ClobberMemory();
  }
}

// What vorpel-driver does, in process: read the five files, the four engine calls, report captured.
void BM_WholeRun(benchmark::State& st) {
  vorpel_setthreads(static_cast<std::int32_t>(st.range(0)));
  if (vorpel_islive()) vorpel_finalize();
  for (auto _ : st) {
    const DataSet data = read_folder(bundled, 10, 10000);
    const bench::Analysis r = analyse(data);
    benchmark::DoNotOptimize(r.A);
  }
}

// ---- scaling on simulated data through the library API ----

const DataSet& simulated_data(std::int32_t K, std::int32_t N) {
  static std::map<std::pair<std::int32_t, std::int32_t>, std::unique_ptr<DataSet>> cache;
  std::unique_ptr<DataSet>& data = cache[{K, N}];
  if (!data) data = std::make_unique<DataSet>(simulated(K, N));
  return *data;
}

// Arguments: N, K, threads. Counters: the analysis's peak resident memory above what the process held
// when it started (the inputs and every cached data set) and the bins some replica never visits.
void BM_Scaling(benchmark::State& st) {
  const auto N = static_cast<std::int32_t>(st.range(0));
  const auto K = static_cast<std::int32_t>(st.range(1));
  vorpel_setthreads(static_cast<std::int32_t>(st.range(2)));
  if (vorpel_islive()) vorpel_finalize();
  const DataSet& data = simulated_data(K, N);
  const std::int64_t before = current_rss();
  reset_peak();
  for (auto _ : st) {
    const bench::Analysis r = analyse(data);
    benchmark::DoNotOptimize(r.A);
  }
  st.counters["peak_MB_above_start"] = static_cast<double>(peak_rss() - before) / 1048576.0;
  st.counters["unvisited_km"] = unvisited_bins(data);
}

BENCHMARK(BM_RawFileRead)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadFiveFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFiveFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageHistograms)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageBinInefficiencies)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageEffectiveCounts)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageFreeEnergies)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageExpectation)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StagePmf)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeRun)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scaling)
    ->ArgsProduct({{10000, 100000, 1000000}, {10, 32}, {1, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
