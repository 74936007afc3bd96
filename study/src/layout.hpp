#pragma once
// Checks of the temperature indices that say whether the data are laid out as a replica-exchange run:
// one walker per temperature (or W walkers per temperature) in every snapshot, and walkers that move.

#include <cstdint>
#include <optional>
#include <string>

#include "vorpel/array.hpp"
#include "vorpel/workers.hpp"

namespace vorpel::study::detail {

// The first snapshot that a replica-exchange run could not have written throws textio::RunTimeError
// with `source` as the path, naming the snapshot and the item. Without `walkers` (one walker per
// temperature) no temperature index may repeat within a snapshot, so with K = L every snapshot is a
// permutation of 1..L; with `walkers` = W, K must be W*L and every snapshot holds each temperature W
// times. K < L data that read as L replicas with every snapshot a permutation are refused as a wrong
// --replicas. Indices must already lie in 1..L. Runs on `workers`.
void check_replica_exchange(View2<const std::int32_t> l_kn, std::int32_t L, std::optional<std::int32_t> walkers,
                            const Workers& workers, const std::string& source);

// True when every replica keeps one temperature over all of its N >= 2 snapshots.
bool temperature_sorted(View2<const std::int32_t> l_kn);

// A per-snapshot file written one row per replica (numpy.savetxt of a [K, N] array) while the
// temperature indices are laid out right: read the other way (walker j / N + 1 at snapshot j % N + 1
// instead of walker j % K + 1 at snapshot j / K + 1) walker k's series is contiguous and each value
// meets its own snapshot's temperature. Two measures under both readings: how much of the variance the
// temperature index explains (eta squared; of the values by temperature, or for state indices of the
// temperatures by state bin), and for reals over layout_snapshots snapshots each walker's mean lag-1
// autocorrelation. The warning, naming `source` and the fix, when the other reading is clearly the
// more likely: eta squared layout_chance_factor times what chance gives and half that times the run
// reading's, or an autocorrelation above layout_level and layout_margin above the run reading's; else
// empty. The measures read the first layout_window snapshots (all of a shorter run): enough to tell,
// and quick on any size. l_kn holds the temperature indices (1..L), x_kn's state indices lie in
// 1..nbins.
inline constexpr std::int32_t layout_window = 16384;
inline constexpr double layout_chance_factor = 10.0;
inline constexpr double layout_margin = 0.3;
inline constexpr double layout_level = 0.4;
inline constexpr std::int32_t layout_snapshots = 100;
std::string row_layout_warning(View2<const double> x_kn, const std::string& source, View2<const std::int32_t> l_kn,
                               std::int32_t L);
std::string row_layout_warning(View2<const std::int32_t> x_kn, const std::string& source,
                               View2<const std::int32_t> l_kn, std::int32_t L, std::int32_t nbins);

}  // namespace vorpel::study::detail
