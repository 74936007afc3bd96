/*
 * Fills a DataSet from the simulator or from text files, then runs it through the engine and
 * measures time, memory and result bits. analyse goes through the library's global calls, from
 * vorpel_initialize to vorpel_finalize, so one run must end before the next begins. time_stages
 * instead builds its own analysis object and repeats the internal stages on a copied state. The
 * memory readings cover the whole process, so a caller resets the peak just before the phase it
 * wants to measure.
 */
#include "common.hpp"

#include <bit>
#include <chrono>
#include <fstream>
#include <span>
#include <sstream>

#include "bin_inefficiencies.hpp"
#include "effective_counts.hpp"
#include "engine.hpp"
#include "exchange.hpp"
#include "free_energies.hpp"
#include "histograms.hpp"
#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel::bench {

DataSet simulated(std::int32_t K, std::int32_t N, std::uint64_t seed) {
  sim::Settings settings;
  settings.seed = seed;
  settings.replicas = K;
  settings.snapshots = N;
  settings.sweeps = 1;
  sim::Run run = sim::simulate(settings);
  DataSet data;
  data.k = K;
  data.n = N;
  data.beta_l = std::move(run.beta_l);
  data.u_kn = std::move(run.u_kn);
  data.l_kn = std::move(run.l_kn);
  data.psi_kn = std::move(run.psi_kn);
  data.a_kn = std::move(run.a_kn);
  return data;
}

// The arrays get their full K or K*N size before reading, because the reader fills the spans it is
// handed and K and N are not derived from the files.
DataSet read_folder(const std::string& folder, std::int32_t K, std::int32_t N) {
  DataSet data;
  data.k = K;
  data.n = N;
  data.beta_l = Array1<double>(K);
  data.u_kn = Array2<double>(K, N);
  data.l_kn = Array2<std::int32_t>(K, N);
  data.psi_kn = Array2<std::int32_t>(K, N);
  data.a_kn = Array2<double>(K, N);
  textio::read_file(folder + "/beta.dat", data.beta_l.elements());
  textio::read_file(folder + "/energies.dat", data.u_kn.elements());
  textio::read_file(folder + "/temp_index.dat", data.l_kn.elements());
  textio::read_file(folder + "/psi_state.dat", data.psi_kn.elements());
  textio::read_file(folder + "/end-to-end-dist.dat", data.a_kn.elements());
  return data;
}

// Runs only the binning stage, on a state whose dimensions and arrays are set by hand here, so no
// analysis is set up. The result lies between 0 and K*M.
std::int32_t unvisited_bins(const DataSet& data) {
  detail::Pool pool(0);
  detail::State s;
  s.k = data.k;
  s.n = data.n;
  s.u_m = Array1<double>(detail::M);
  s.m_kn = Array2<std::uint8_t>(data.k, data.n);
  s.h_km = Array2<double>(data.k, detail::M);
  detail::construct_histograms(pool, data.u_kn, s);
  std::int32_t count = 0;
  for (std::size_t j = 0; j < s.h_km.size(); ++j) count += s.h_km.data()[j] == 0.0 ? 1 : 0;
  return count;
}

// The steady clock ignores wall-clock adjustments; its value has meaning only as a difference from
// another reading.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double seconds_since(std::int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) * 1e-9; }

Analysis analyse(const DataSet& data) {
  Analysis r;
  textio::ScopedCapture quiet;
  std::int64_t start = now_ns();
  vorpel_initialize(data.u_kn, data.beta_l, data.l_kn);
  r.initialize_s = seconds_since(start);
  // Fetching the free energies and sizing the buffers below happen between timed sections, so they
  // count towards none of the timings.
  r.f_l.resize(static_cast<std::size_t>(data.k));
  vorpel_getdimensionlessfreeenergies(View1<double>(r.f_l.data(), data.k));

  start = now_ns();
  vorpel_computeexpectation(target_beta, data.a_kn, r.A, r.dA);
  r.expectation_s = seconds_since(start);

  r.f_i.resize(nbins);
  r.df_i.resize(nbins);
  start = now_ns();
  vorpel_computepmf(target_beta, data.psi_kn, nbins, View1<double>(r.f_i.data(), nbins),
                    View1<double>(r.df_i.data(), nbins));
  r.pmf_s = seconds_since(start);
  vorpel_finalize();
  return r;
}

StageTimes time_stages(const DataSet& data, std::int32_t repeats) {
  StageTimes t{};
  Options options;
  options.threads = vorpel_threads();
  options.progress = Progress::none();
  const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
  // Each stage again on a copy of the analysis's state, the fastest of `repeats` runs.
  detail::State s = detail::state_of(analysis);
  detail::Pool& pool = detail::pool_of(analysis);
  const auto fastest = [&](double& seconds, const auto& stage) {
    for (std::int32_t r = 0; r < repeats; ++r) {
      const std::int64_t start = now_ns();
      stage();
      const double elapsed = seconds_since(start);
      // The first run must always be stored, since the time starts at zero and no later run could
      // beat that. Runs of 0.5, 0.3 and 0.4 s leave 0.3.
      if (r == 0 || elapsed < seconds) seconds = elapsed;
    }
  };
  fastest(t.histograms_s, [&] { detail::construct_histograms(pool, data.u_kn, s); });
  fastest(t.bininefficiencies_s,
          [&] { detail::bin_inefficiencies(pool, options.progress, s.m_kn.view(), detail::M, s.g_km.view()); });
  fastest(t.effectivecounts_s, [&] { detail::effective_counts(pool, data.l_kn, s); });
  fastest(t.freeenergies_s, [&] { detail::solve_free_energies(s, options.progress); });
  Array2<double> w(data.k, data.n);
  // From here on the stages use the finished analysis itself, not the copied state that the
  // earlier stages rewrite.
  fastest(t.weights_s, [&] { analysis.compute_weights(target_beta, w); });
  fastest(t.expectation_s, [&] { analysis.compute_expectation(target_beta, data.a_kn); });
  fastest(t.pmf_s, [&] { analysis.compute_pmf(target_beta, data.psi_kn, nbins); });
  return t;
}

// Hashes bit patterns, so 0.0 and -0.0 give different sums even though they compare equal. Timings
// stay out, which lets runs with different thread counts be compared.
std::uint64_t Analysis::checksum() const {
  std::uint64_t hash = 14695981039346656037ull;
  const auto add = [&](double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int byte = 0; byte < 8; ++byte) {
      // Takes the lowest byte first by shifting, so the sum does not depend on the machine's byte
      // order.
      hash ^= (bits >> (8 * byte)) & 0xffu;
      hash *= 1099511628211ull;
    }
  };
  for (const double v : f_l) add(v);
  add(A);
  add(dA);
  for (const double v : f_i) add(v);
  for (const double v : df_i) add(v);
  return hash;
}

namespace {

std::int64_t status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      // With key "VmRSS", the line "VmRSS:   2048 kB" is cut after the colon and yields 2048,
      // which the callers turn into 2097152 bytes.
      std::istringstream fields(line.substr(key.size() + 1));
      std::int64_t kb = 0;
      fields >> kb;
      return kb;
    }
  }
  return -1;
}

}  // namespace

std::int64_t current_rss() { return status_kb("VmRSS") * 1024; }
std::int64_t peak_rss() { return status_kb("VmHWM") * 1024; }

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Flushing forces the write now, so that a refusal by the kernel shows in the returned stream
  // state.
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace vorpel::bench
