/*
 * Works out how many replicas a run has and refuses studies too large to hold, before their
 * results are allocated. The checks compare counts of targets and state bins with fixed bounds and
 * the snapshots, then an estimate of the results' bytes with the machine's memory. The first one
 * that fails throws, with the option to change as the error's path.
 */
#include "sizes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "textio/error.hpp"

namespace vorpel::study::detail {
namespace {

using textio::RunTimeError;

// Bytes of the results and their documents, measured on the bundled run (a text report takes about 72
// bytes a bin, JSON 90, the CSV tables and the plot 185): per bin, and per bin of every target.
constexpr double bytes_per_bin = 64.0;
constexpr double bytes_per_target_bin = 192.0;

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
  return text;
}

std::string counted(std::int64_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// The product is taken in doubles, so it cannot overflow a long. Where the system does not tell
// its page count or size, infinity makes the memory check pass whatever the need.
double physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page)
                               : std::numeric_limits<double>::infinity();
}

}  // namespace

// An explicit replica count is returned as it is, without a comparison with W*L.
std::int32_t replicas_of(const Settings& settings, std::int32_t L) {
  if (settings.replicas) return *settings.replicas;
  const std::int64_t W = settings.walkers_per_temperature.value_or(1);
  const std::int64_t K = W * L;  // both at most 2^31 - 1: no overflow in 64 bits
  if (K > std::numeric_limits<std::int32_t>::max()) {
    throw RunTimeError(std::to_string(W) + " walkers at each of the L = " + std::to_string(L) +
                           " temperatures make K = " + std::to_string(K) + " replicas, more than 2147483647",
                       "--walkers-per-temperature");
  }
  return static_cast<std::int32_t>(K);
}

double results_bytes(const Settings& settings, std::int64_t L, std::int64_t nbins) {
  const auto targets = static_cast<double>(settings.targets.size());
  const auto bins = static_cast<double>(nbins);
  // Every bootstrap replicate keeps its f_l and, at every target, four scalars and the bins' F_i.
  const double replicates = settings.bootstrap.value_or(0);
  // With L = 10, 100 bins, 2 targets and 50 replicates: 100 * (64 + 2 * 192) = 44800, plus 50 * 8
  // * (10 + 2 * 104) = 87200, so 132000 bytes. Doubles keep huge requests from wrapping.
  return bins * (bytes_per_bin + targets * bytes_per_target_bin) +
         replicates * 8.0 * (static_cast<double>(L) + targets * (4.0 + bins));
}

void check_sizes(const Settings& settings, std::int64_t K, std::int64_t N, std::int64_t L,
                 std::optional<std::int64_t> nbins) {
  const auto targets = static_cast<std::int64_t>(settings.targets.size());
  if (targets > max_targets) {
    // One target given as a temperature is enough for the error to name that option.
    const bool temperatures = std::any_of(settings.targets.begin(), settings.targets.end(),
                                          [](const Target& t) { return t.temperature.has_value(); });
    throw RunTimeError("gives " + std::to_string(targets) +
                           " targets (every list and range counted together), more than " + std::to_string(max_targets),
                       temperatures ? "--target-temperature" : "--target-beta");
  }
  const std::int64_t snapshots = K * N;  // both within 32 bits
  if (nbins && *nbins > std::max(snapshots, min_bins_bound)) {
    throw RunTimeError(std::to_string(*nbins) + " state bins are more than the K*N = " + std::to_string(snapshots) +
                           " snapshots can fill: every bin beyond them stays empty",
                       "--state-bins");
  }
  const double needed = results_bytes(settings, L, nbins.value_or(0));
  const double available = physical_memory();
  if (needed > available) {
    // Finds which option to blame by estimating again without the bootstrap. If 40 GB falls to 25,
    // more than half remains and the state bins are named; if it falls to 10, the bootstrap is.
    Settings without = settings;
    without.bootstrap.reset();
    const double without_bootstrap = results_bytes(without, L, nbins.value_or(0));
    throw RunTimeError("the results would need about " + gigabytes(needed) + " (" +
                           counted(nbins.value_or(0), "state bin") + ", " + counted(targets, "target") + ", " +
                           counted(settings.bootstrap.value_or(0), "bootstrap replicate") +
                           "), more than the machine's " + gigabytes(available) + " of memory",
                       without_bootstrap * 2.0 > needed ? "--state-bins" : "--bootstrap");
  }
}

}  // namespace vorpel::study::detail
