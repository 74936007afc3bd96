#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.hpp"
#include "histograms.hpp"
#include "textio/error.hpp"
#include "textio/render.hpp"
#include "vorpel/checks.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel::detail {
namespace {

// Values per block of the parallel scans (a smaller array is scanned inline: waking the pool costs more
// than the scan); the first offending item is the lowest over all blocks.
constexpr std::int64_t scan_grain = 1 << 18;

}  // namespace

void check_index_range(Pool& pool, View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, std::source_location where) {
  const auto j = static_cast<std::int32_t>(pool.first_where(indices.extent(), scan_grain, [&](std::int64_t i) {
    const std::int32_t value = indices(static_cast<std::int32_t>(i));
    return value < lowest || value > highest;
  }));
  if (j == 0) return;
  throw textio::RunTimeError(std::string(what) + " " + std::to_string(indices(j)) + " of item " + std::to_string(j) +
                                 " lies outside " + std::to_string(lowest) + ".." + std::to_string(highest),
                             std::string(source), where);
}

void check_energies(Pool& pool, View2<const double> u_kn, std::string_view source, std::source_location where) {
  const View1<const double> u = u_kn.flat();
  const std::int64_t count = u.extent();
  if (count == 0) return;

  // Per block: the first non-finite item, and the first items of the lowest and the highest energy.
  struct Scan {
    std::int32_t not_finite = 0;
    std::int32_t lowest = 0;
    std::int32_t highest = 0;
  };
  std::vector<Scan> scans(static_cast<std::size_t>(blocks(count, scan_grain)));
  pool.parallel_blocks(count, scan_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    Scan& scan = scans[static_cast<std::size_t>(block - 1)];
    scan.lowest = scan.highest = static_cast<std::int32_t>(first);
    for (auto j = static_cast<std::int32_t>(first); j <= last; ++j) {
      if (!std::isfinite(u(j))) {
        scan.not_finite = j;
        return;
      }
      if (u(j) < u(scan.lowest)) scan.lowest = j;
      if (u(j) > u(scan.highest)) scan.highest = j;
    }
  });
  std::int32_t lowest = scans.front().lowest;
  std::int32_t highest = scans.front().highest;
  for (const Scan& scan : scans) {
    if (scan.not_finite != 0) {
      throw textio::RunTimeError("Energy of item " + std::to_string(scan.not_finite) +
                                     " is not finite: " + textio::free_real(u(scan.not_finite)),
                                 std::string(source), where);
    }
    // Blocks in order with strict comparisons: the first item of each extreme wins.
    if (u(scan.lowest) < u(lowest)) lowest = scan.lowest;
    if (u(scan.highest) > u(highest)) highest = scan.highest;
  }

  // The binning gives the highest energy the largest bin index; it must stay within the M bins. For a
  // range near 1e14 and above the margin added to the bin width vanishes in rounding.
  const double min_u = u(lowest);
  const double max_u = u(highest);
  const double w = energy_bin_width(min_u, max_u);
  const double top = std::floor((max_u - min_u) / w) + 1.0;
  if (!(top <= M)) {
    throw textio::RunTimeError("Energy range " + textio::free_real(min_u) + " to " + textio::free_real(max_u) +
                                   " is too wide for " + std::to_string(M) + " energy bins (highest energy at item " +
                                   std::to_string(highest) + ")",
                               std::string(source), where);
  }
}

}  // namespace vorpel::detail

namespace vorpel {

void check_index_range(View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, std::source_location where) {
  detail::check_index_range(*detail::borrow_pool(vorpel_threads()), indices, lowest, highest, what, source, where);
}

void check_energies(View2<const double> u_kn, std::string_view source, std::source_location where) {
  detail::check_energies(*detail::borrow_pool(vorpel_threads()), u_kn, source, where);
}

void check_finite(View1<const double> values, std::string_view what, std::string_view source,
                  std::source_location where) {
  const auto j = static_cast<std::int32_t>(
      detail::borrow_pool(vorpel_threads())->first_where(values.extent(), detail::scan_grain, [&](std::int64_t i) {
        return !std::isfinite(values(static_cast<std::int32_t>(i)));
      }));
  if (j == 0) return;
  throw textio::RunTimeError(
      std::string(what) + " of item " + std::to_string(j) + " is not finite: " + textio::free_real(values(j)),
      std::string(source), where);
}

std::int32_t scan_blocks(std::int64_t count, std::int64_t grain,
                         const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& scan) {
  detail::borrow_pool(vorpel_threads())->parallel_blocks(count, grain, scan);
  return detail::blocks(count, grain);
}

}  // namespace vorpel
