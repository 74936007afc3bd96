#pragma once
// Checks of the temperature indices that say whether the data are laid out as a replica-exchange run:
// one walker per temperature (or W walkers per temperature) in every snapshot, and walkers that move.

#include <cstdint>
#include <optional>
#include <string>

#include "vorpel/array.hpp"

namespace vorpel::study::detail {

// The first snapshot that a replica-exchange run could not have written throws textio::RunTimeError
// with `source` as the path, naming the snapshot and the item. Without `walkers` (one walker per
// temperature) no temperature index may repeat within a snapshot, so with K = L every snapshot is a
// permutation of 1..L; with `walkers` = W, K must be W*L and every snapshot holds each temperature W
// times. K < L data that read as L replicas with every snapshot a permutation are refused as a wrong
// --replicas. Indices must already lie in 1..L. Runs on `threads` threads (0: every core).
void check_replica_exchange(View2<const std::int32_t> l_kn, std::int32_t L, std::optional<std::int32_t> walkers,
                            std::int32_t threads, const std::string& source);

// True when every replica keeps one temperature over all of its N >= 2 snapshots.
bool temperature_sorted(View2<const std::int32_t> l_kn);

}  // namespace vorpel::study::detail
