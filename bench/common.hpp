#pragma once
// Shared by the benchmark programs: data sets (simulated, or read from a folder in the driver's file
// layout), one whole analysis through the library API with its timings, and peak-memory readings.

#include <cstdint>
#include <string>
#include <vector>

#include "vorpel/array.hpp"

namespace vorpel::bench {

inline constexpr double target_beta = 1.6769721375692996;
inline constexpr std::int32_t nbins = 36;

struct DataSet {
  std::int32_t k = 0;
  std::int32_t n = 0;
  Array1<double> beta_l;
  Array2<double> u_kn;
  Array2<std::int32_t> l_kn;
  Array2<std::int32_t> psi_kn;
  Array2<double> a_kn;
};

// A replica-exchange run of the project's simulator with K = L replicas and N snapshots each, one
// Metropolis sweep between snapshots (strongly correlated snapshots, replicas walking the ladder).
DataSet simulated(std::int32_t K, std::int32_t N, std::uint64_t seed = 1);

// The five files beta.dat, energies.dat, temp_index.dat, psi_state.dat, end-to-end-dist.dat of a
// folder, read with the project's reader, for K replicas and N snapshots.
DataSet read_folder(const std::string& folder, std::int32_t K, std::int32_t N);

// (k, m) pairs with an empty histogram count after binning: bins a replica never visits.
std::int32_t unvisited_bins(const DataSet& data);

struct Analysis {
  std::vector<double> f_l;
  double A = 0.0;
  double dA = 0.0;
  std::vector<double> f_i;
  std::vector<double> df_i;
  double initialize_s = 0.0;  // vorpel_initialize: binning, bin inefficiencies, counts, free energies
  double expectation_s = 0.0;
  double pmf_s = 0.0;
  // FNV-1a over the bits of every result, in the order above.
  std::uint64_t checksum() const;
};

// The driver's engine calls on a data set (report lines captured, not printed).
Analysis analyse(const DataSet& data);

// Each engine stage timed on its own, re-run on a live set-up of the data set: binning, bin
// inefficiencies, effective counts, free-energy iteration, weights, expectation and PMF (these two
// include their call of the weights).
struct StageTimes {
  double histograms_s, bininefficiencies_s, effectivecounts_s, freeenergies_s, weights_s, expectation_s, pmf_s;
};
// Each stage of the engine run `repeats` times on its own, the fastest time of each.
StageTimes time_stages(const DataSet& data, std::int32_t repeats = 1);

double seconds_since(std::int64_t start_ns);
std::int64_t now_ns();

// Resident-set readings of this process in bytes (Linux /proc); reset_peak makes the peak the current
// resident size, so that a later peak_rss() measures one phase.
std::int64_t current_rss();
std::int64_t peak_rss();
bool reset_peak();

}  // namespace vorpel::bench
